// DirectDraw: the objects, surfaces and palettes the game draws through, and
// the one picture the host shows, the primary surface's frame.
#pragma once

#include "runtime/types.h"

// The primary's picture: 1 with its pixels (host view of guest memory),
// size, pitch, depth, its palette's 256 PALETTEENTRY values (null without a
// palette) and the change counter; 0 without a primary (outputs untouched).
// change_counter may be null.
bool ddraw_primary_frame(u8** pixels, i32* width, i32* height, i32* pitch, i32* bits, u8** palette,
                         u32* change_counter = nullptr);
// 1 with the surface's values when object is a live surface of ours, else 0.
bool ddraw_surface_info(u32 object, u8** pixels, i32* width, i32* height, i32* pitch, i32* bits);
void ddraw_display_mode(i32* width, i32* height, i32* bits);
// The change counter alone (0 at start).
u32 ddraw_change_counter();

struct ModeSize {
    i32 width;
    i32 height;
};
constexpr i32 kMaxDisplayModes = 32;
// The modes offered for a desktop size, sorted and without duplicates.
i32 display_mode_list(i32 desktop_width, i32 desktop_height, ModeSize out[kMaxDisplayModes]);

// A new surface with its own pixels; answers its object's guest address.
u32 surface_create(i32 width, i32 height, i32 bits, u32 caps, bool primary);

// Called each time the primary is presented; filled by the presenter.
extern void (*ddraw_present_hook)();
// Set by the host: GetCaps of the primary then answers video memory.
extern i32 primary_in_video_memory;

// Time seam of the vertical-blank entries: the millisecond clock and the
// sleep of WaitForVerticalBlank. Null restores the real ones.
void ddraw_set_clock(u32 (*ms_clock)(), void (*sleep_ns)(u64 nanoseconds));
