// The host-side records of DirectDraw surfaces, shared by the DirectDraw
// shims and the blitter. A surface's guest object holds only a checked id:
// geometry and pixel addresses stay here, out of the guest's reach.
#pragma once

#include "runtime/types.h"

struct SurfaceRecord {
    u32 object;  // guest address of the COM object
    i32 width;
    i32 height;
    i32 bits;  // 8, 16 (RGB565), 24 or 32 (XRGB8888)
    i32 pitch;
    u32 pixels;      // guest address of the pixels now shown
    u32 allocation;  // the block we own, 0 when the game gave the memory
    u32 allocation_size;
    u32 caps;
    bool primary;
    u32 lock_count;
    SurfaceRecord* attached;
    bool holds_attached;  // one reference of attached's object is ours
    u32 palette;          // guest address of the palette object, 0 for none
    u32 clipper;
    bool key_set;
    u32 key_low;
    u32 key_high;
};

// The record of a live surface object of ours, else null.
SurfaceRecord* surface_of(u32 object);
// Host view of the surface's pixels (height rows of pitch bytes), or null
// when that memory is no longer committed guest memory.
u8* surface_pixels(const SurfaceRecord& s);
bool surface_is_primary(const SurfaceRecord* s);
// The counter moves and the present hook runs.
void ddraw_present_primary();
bool ddraw_tracing();
// The bytes a row of width pixels needs at a depth.
inline i64 row_bytes(i32 width, i32 bits) { return i64{width} * (bits / 8); }

// Guest layout of DDSURFACEDESC.
namespace ddsd {
constexpr u32 kSize = 0, kFlags = 4, kHeight = 8, kWidth = 12, kPitch = 16, kBackBufferCount = 20,
              kRefreshRate = 24, kSurface = 36, kCkSrcBlt = 64, kPixelFormat = 72, kCaps = 104;
constexpr u32 kRecordSize = 108;
}  // namespace ddsd

constexpr u32 kDdOk = 0;
constexpr u32 kDdErrInvalidParams = 0x80070057;
