// Shared set-up of the DirectDraw and blitter tests: a DirectDraw object and
// surfaces made through the shims, as a game makes them.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "runtime/boot_tables.h"
#include "runtime/com.h"
#include "runtime/guest_access.h"
#include "runtime/guest_memory.h"
#include "tests/support/shim_harness.h"
#include "winui/ddraw.h"

namespace ddtest {

// Drives DirectDraw for tests by running its shims by name with guest addresses as arguments and
// reading the answers back out of guest memory. SetUp makes the object that the other helpers pass
// as their first argument. The surface makers fill a guest DDSURFACEDESC and hand it to one common
// creation call, while the readers ask the shim for a fresh description on each use. A primary is
// described without a size, so a test sets the display mode first.
constexpr u32 kDdsdCaps = 1, kDdsdHeight = 2, kDdsdWidth = 4, kDdsdPitch = 8,
              kDdsdBackBufferCount = 0x20, kDdsdLpSurface = 0x800, kDdsdPixelFormat = 0x1000,
              kDdsdCkSrcBlt = 0x10000;
constexpr u32 kCapsPrimary = 0x200, kCapsFlip = 0x10, kCapsComplex = 0x8;

inline u32 word_at(GuestAddress at) { return guest_read32(at); }

// A zeroed DDSURFACEDESC with dwSize 108.
inline GuestAddress surface_desc() {
    const GuestAddress d = alloc_guest_buffer(108);
    guest_write32(d, 108);
    return d;
}

class DirectDraw : public testing::Test {
protected:
    void SetUp() override {
        // Comes first because the calls below place words in guest memory.
        guest_memory_reserve();
        harness_register(ddraw_table);
        const GuestAddress out = put_guest_word(0);
        ASSERT_EQ(run_stdcall("DirectDrawCreate", {0, out, 0}).eax, 0u);
        ddraw = word_at(out);
        ASSERT_NE(ddraw, 0u);
    }

    // Returns eax, which is a status for most methods but the reference count for AddRef and
    // Release.
    u32 call(const char* method, std::initializer_list<u32> args) {
        return run_stdcall(method, args).eax;
    }

    // A failed ASSERT leaves only this helper; the test that called it runs on.
    void set_mode(i32 w, i32 h, i32 bits) {
        ASSERT_EQ(call("IDirectDraw::SetDisplayMode", {ddraw, u32(w), u32(h), u32(bits)}), 0u);
    }

    // An off-screen surface of the given size and depth.
    GuestAddress offscreen(i32 w, i32 h, i32 bits, u32* result = nullptr) {
        const GuestAddress d = surface_desc();
        guest_write32(d + 4, kDdsdWidth | kDdsdHeight | kDdsdPixelFormat);
        guest_write32(d + 8, u32(h));
        guest_write32(d + 12, u32(w));
        // The pixel format starts at 72 and its bit count lies 12 bytes in, hence 84.
        guest_write32(d + 84, u32(bits));
        return create(d, result);
    }

    GuestAddress primary(bool back_buffer, u32* result = nullptr) {
        const GuestAddress d = surface_desc();
        guest_write32(d + 4, kDdsdCaps | (back_buffer ? kDdsdBackBufferCount : 0));
        // The count is written in both cases, but only the flag set above makes it valid.
        guest_write32(d + 20, 3);
        guest_write32(d + 104, kCapsPrimary | (back_buffer ? kCapsFlip | kCapsComplex : 0));
        return create(d, result);
    }

    // The out word starts at 0, so a creation that writes no surface returns 0. The status goes to
    // result when the caller wants it.
    GuestAddress create(GuestAddress desc, u32* result) {
        const GuestAddress out = put_guest_word(0);
        const u32 hr = call("IDirectDraw::CreateSurface", {ddraw, desc, out, 0});
        if (result) *result = hr;
        return word_at(out);
    }

    // The status is not checked here: a result of 0 means no attached surface was handed out.
    GuestAddress attached(GuestAddress surface) {
        const GuestAddress out = put_guest_word(0);
        const GuestAddress caps = put_guest_word(4);
        call("IDirectDrawSurface::GetAttachedSurface", {surface, caps, out});
        return word_at(out);
    }

    // The surface's description as GetSurfaceDesc answers it.
    std::vector<u8> describe(GuestAddress surface) {
        const GuestAddress d = surface_desc();
        EXPECT_EQ(call("IDirectDrawSurface::GetSurfaceDesc", {surface, d}), 0u);
        std::vector<u8> bytes(108);
        guest_copy_in(bytes.data(), d, 108);
        return bytes;
    }
    static u32 field(const std::vector<u8>& d, u32 offset) {
        u32 v;
        std::memcpy(&v, d.data() + offset, 4);
        return v;
    }
    // A guest address, not a host pointer. Flip exchanges it between partners, so ask again after
    // one.
    u32 pixels_of(GuestAddress surface) { return field(describe(surface), 36); }
    u32 pitch_of(GuestAddress surface) { return field(describe(surface), 16); }

    // A table is 256 entries of four bytes. Without colours the shim gets address 0 instead of a
    // table.
    GuestAddress palette(const u8* colours = nullptr) {
        const GuestAddress table = colours ? put_guest_bytes(colours, 1024) : 0;
        const GuestAddress out = put_guest_word(0);
        EXPECT_EQ(call("IDirectDraw::CreatePalette", {ddraw, 0x44, table, out, 0}), 0u);
        return word_at(out);
    }

    GuestAddress ddraw = 0;
};

}  // namespace ddtest
