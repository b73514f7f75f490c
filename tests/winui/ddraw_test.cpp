// DirectDraw objects, surfaces, palettes and the primary frame, through the
// shims as a game calls them.
#include "winui/ddraw.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "runtime/com.h"
#include "tests/winui/ddraw_fixture.h"
#include "winui/gdi32_internal.h"

using namespace ddtest;

namespace {

// Calls the DirectDraw shims as a game would and checks three things: the status, what was written
// to guest memory, and what the host-side queries report. The fixture counts calls of the present
// hook, which the tests set against the change counter to tell a change of the primary from one
// off screen. Tests that replace the clock, the desktop size or the video memory flag set them
// back themselves, because these live outside the fixture.
u32 presents = 0;
void count_present() { ++presents; }

// Code 255 in DirectDraw's own error range, answered when a surface has no attached partner.
constexpr u32 kDdErrNotFound = 0x887600FF;

class Surfaces : public DirectDraw {
protected:
    void SetUp() override {
        DirectDraw::SetUp();
        // Zeroed before the hook goes in, so each test counts from 0 whatever ran before it.
        presents = 0;
        ddraw_present_hook = count_present;
    }
    // Unhooks, so that nothing is counted outside these tests. The DirectDraw fixture has no
    // TearDown of its own to call.
    void TearDown() override { ddraw_present_hook = nullptr; }
};

// A second create hands out the same address with one more reference, so the releases answer 1 and
// then 0. A further release stays at 0 instead of wrapping, and AddRef brings the same object back
// to 1.
TEST_F(Surfaces, DirectDrawObjectIsSharedAndNeverFreed) {
    const GuestAddress out = put_guest_word(0);
    ASSERT_EQ(call("DirectDrawCreate", {0, out, 0}), 0u);
    EXPECT_EQ(word_at(out), ddraw);
    EXPECT_EQ(call("IDirectDraw::Release", {ddraw}), 1u);
    EXPECT_EQ(call("IDirectDraw::Release", {ddraw}), 0u);
    EXPECT_EQ(call("IDirectDraw::Release", {ddraw}), 0u);
    EXPECT_EQ(call("IDirectDraw::AddRef", {ddraw}), 1u);
}

TEST_F(Surfaces, QueryInterfaceGoesByTheFirstGuidField) {
    const Guid dd2 = {0xB3A6F3E0, 0x2B43, 0x11CF, {0xA2, 0xDE, 0, 0xAA, 0, 0xB9, 0x33, 0x56}};
    // Shares only its first field with IDirectDraw's real id; the rest is wrong on purpose, and
    // the query must still succeed.
    const Guid dd_odd = {0x6C14DB80, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    const Guid other = {0x12345678, 0, 0, {}};
    const GuestAddress out = put_guest_word(0);
    ASSERT_EQ(call("IDirectDraw::QueryInterface", {ddraw, put_guest_bytes(&dd2, 16), out}), 0u);
    const GuestAddress second = word_at(out);
    // Each interface version has its own address; asking the second for the first leads back to
    // ddraw.
    EXPECT_NE(second, ddraw);
    ASSERT_EQ(call("IDirectDraw2::QueryInterface", {second, put_guest_bytes(&dd_odd, 16), out}),
              0u);
    EXPECT_EQ(word_at(out), ddraw);
    EXPECT_EQ(call("IDirectDraw::QueryInterface", {ddraw, put_guest_bytes(&other, 16), out}),
              0x80004002u);
    // The word still held ddraw from the query before, so 0 proves that a refusal clears it.
    EXPECT_EQ(word_at(out), 0u);
}

TEST_F(Surfaces, PitchIsRowBytesRoundedToFour) {
    struct Case {
        i32 width, bits;
        u32 pitch;
    } cases[] = {{1, 24, 4}, {3, 16, 8}, {640, 8, 640}, {5, 8, 8}, {7, 32, 28}};
    for (const Case& c : cases) {
        const GuestAddress s = offscreen(c.width, 4, c.bits);
        ASSERT_NE(s, 0u);
        EXPECT_EQ(pitch_of(s), c.pitch) << c.width << "x" << c.bits;
    }
}

TEST_F(Surfaces, SizesOutsideOneTo8192AreRefused) {
    u32 hr = 0;
    EXPECT_EQ(offscreen(0, 10, 8, &hr), 0u);
    EXPECT_EQ(hr, kEInvalidArg);
    EXPECT_EQ(offscreen(8193, 10, 8, &hr), 0u);
    EXPECT_EQ(hr, kEInvalidArg);
    // Both limits at once: at 8 bits this surface needs 8192 * 8192 bytes, 64 MiB of pixels.
    EXPECT_NE(offscreen(8192, 8192, 8, &hr), 0u);
    EXPECT_EQ(hr, 0u);
}

TEST_F(Surfaces, CapsOfPrimaryBackBufferAndOffscreen) {
    set_mode(640, 480, 8);
    const GuestAddress p = primary(true);
    const GuestAddress back = attached(p);
    const GuestAddress off = offscreen(8, 8, 8);
    // The primary, flip and complex bits, then system memory (0x800), visible (0x8000) and front
    // buffer (0x20).
    EXPECT_EQ(field(describe(p), 104), 0x200u | 0x18 | 0x800 | 0x8000 | 0x20);
    // The partner shares flip and complex, but carries the back buffer bit 4 and neither the front
    // buffer nor the visible bit.
    EXPECT_EQ(field(describe(back), 104), 0x18u | 0x804);
    EXPECT_EQ(field(describe(off), 104), 0x840u);

    const GuestAddress caps = put_guest_word(0);
    // The flag is read when GetCaps runs, not when the surface is made: the existing primary now
    // reports video memory (0x4000) in place of system memory (0x800). Once the flag is cleared,
    // its description says system memory again.
    primary_in_video_memory = 1;
    ASSERT_EQ(call("IDirectDrawSurface::GetCaps", {p, caps}), 0u);
    primary_in_video_memory = 0;
    EXPECT_EQ(word_at(caps) & 0x4800u, 0x4000u);
    EXPECT_EQ(field(describe(p), 104) & 0x4800u, 0x800u);
}

TEST_F(Surfaces, PrimaryTakesTheModeAndMakesOneBackBufferThatFlips) {
    set_mode(320, 200, 8);
    const GuestAddress p = primary(true);
    const auto d = describe(p);
    EXPECT_EQ(field(d, 12), 320u);
    EXPECT_EQ(field(d, 8), 200u);
    EXPECT_EQ(field(d, 84), 8u);
    const GuestAddress back = attached(p);
    ASSERT_NE(back, 0u);
    // The fixture asks for three back buffers, yet the partner of the first is the primary again,
    // so the chain has just two surfaces.
    EXPECT_EQ(attached(back), p);
    const u32 front_pixels = pixels_of(p), back_pixels = pixels_of(back);
    ASSERT_EQ(call("IDirectDrawSurface::Flip", {p, 0, 0}), 0u);
    // A flip exchanges the pixel addresses and leaves the two surface objects where they are. With
    // two in the chain, the second flip restores the start.
    EXPECT_EQ(pixels_of(p), back_pixels);
    EXPECT_EQ(pixels_of(back), front_pixels);
    call("IDirectDrawSurface::Flip", {p, 0, 0});
    EXPECT_EQ(pixels_of(p), front_pixels);
}

TEST_F(Surfaces, LockAnswersThePixelsAtTheRectangle) {
    const GuestAddress s = offscreen(640, 480, 16);
    const GuestAddress d = surface_desc();
    const i32 rect[4] = {10, 20, 30, 40};
    ASSERT_EQ(call("IDirectDrawSurface::Lock", {s, put_guest_bytes(rect, 16), d, 1, 0}), 0u);
    // The rectangle is left, top, right, bottom. A row is 640 * 2 = 1280 bytes, so row 20 and
    // column 10 lie 20 * 1280 + 10 * 2 = 25620 bytes in.
    EXPECT_EQ(word_at(d + 36), pixels_of(s) + 20 * 1280 + 20);
    // Without a description there is nowhere to put the pointer, so the call is refused.
    EXPECT_EQ(call("IDirectDrawSurface::Lock", {s, 0, 0, 1, 0}), kEInvalidArg);
}

// A rectangle outside the surface would answer memory outside it: the
// answer is DDERR_INVALIDPARAMS with the pointer cleared.
TEST_F(Surfaces, LockRefusesRectanglesOutsideTheSurface) {
    const GuestAddress s = offscreen(64, 32, 8);
    // In turn: one column too wide, a negative left edge, one row past the bottom, right before
    // left, and a top so large that multiplying it by the 64-byte pitch overflows 32 bits.
    const i32 bad[][4] = {{0, 0, 65, 32},
                          {-1, 0, 10, 10},
                          {0, 30, 10, 33},
                          {10, 0, 5, 5},
                          {0, 0x7FFFFFF0, 4, 0x7FFFFFFF}};
    for (const auto& r : bad) {
        const GuestAddress d = surface_desc();
        // Preset, so that the 0 expected below can only come from the shim clearing the pointer.
        guest_write32(d + 36, kUntouched);
        EXPECT_EQ(call("IDirectDrawSurface::Lock", {s, put_guest_bytes(r, 16), d, 1, 0}),
                  kEInvalidArg)
            << r[0] << "," << r[1] << "-" << r[2] << "," << r[3];
        EXPECT_EQ(word_at(d + 36), 0u);
    }
    // Right and bottom are exclusive, so a rectangle equal to the surface's size is still inside.
    const i32 whole[4] = {0, 0, 64, 32};
    EXPECT_EQ(
        call("IDirectDrawSurface::Lock", {s, put_guest_bytes(whole, 16), surface_desc(), 1, 0}),
        0u);
}

// The caps value of a DDCAPS belongs in ddsCaps, not in the raster-op words.
TEST_F(Surfaces, GetCapsWritesSurfaceCapsAtDdsCaps) {
    // Filled with a sentinel, so that a word the shim fails to write does not pass for a zero.
    const GuestAddress caps = sentinel_buffer(316);
    guest_write32(caps, 316);
    ASSERT_EQ(call("IDirectDraw::GetCaps", {ddraw, caps, 0}), 0u);
    EXPECT_EQ(word_at(caps + 4), 0x04400240u);
    // Total video memory, 256 MiB, followed by the free part, 192 MiB.
    EXPECT_EQ(word_at(caps + 60), 0x10000000u);
    EXPECT_EQ(word_at(caps + 64), 0x0C000000u);
    // The raster-op words are eight, from 100 up to 131; ddsCaps begins right after them at 132.
    for (u32 rop = 100; rop < 132; rop += 4) EXPECT_EQ(word_at(caps + rop), 0u) << rop;
    EXPECT_EQ(word_at(caps + 132), 0x4A50u);
    EXPECT_EQ(word_at(caps), 316u);
}

TEST_F(Surfaces, GameMemoryMustHoldTheGeometry) {
    // Exactly 16 rows of 64 bytes, so the geometry accepted below fills the block to its last
    // byte.
    const GuestAddress memory = alloc_guest_buffer(64 * 16);
    const GuestAddress d = surface_desc();
    guest_write32(d + 4, kDdsdWidth | kDdsdHeight | kDdsdPixelFormat | kDdsdLpSurface | kDdsdPitch);
    guest_write32(d + 8, 16);
    guest_write32(d + 12, 64);
    guest_write32(d + 84, 8);
    guest_write32(d + 36, memory);
    guest_write32(d + 16, 32);  // a pitch below the row's 64 bytes
    u32 hr = 0;
    EXPECT_EQ(create(d, &hr), 0u);
    EXPECT_EQ(hr, kEInvalidArg);
    guest_write32(d + 16, 64);
    const GuestAddress s = create(d, &hr);
    ASSERT_EQ(hr, 0u);
    // The surface draws straight into the game's block; it gets no memory of its own.
    EXPECT_EQ(pixels_of(s), memory);
}

// SetSurfaceDesc may not give the owned block a geometry it cannot hold.
TEST_F(Surfaces, SetSurfaceDescRefusesAGeometryLargerThanTheMemory) {
    // Owns 16 * 16 = 256 bytes, far less than the 4096 * 4096 asked for below without any new
    // memory.
    const GuestAddress s = offscreen(16, 16, 8);
    const GuestAddress d = surface_desc();
    guest_write32(d + 4, kDdsdWidth | kDdsdHeight | kDdsdPitch);
    guest_write32(d + 8, 4096);
    guest_write32(d + 12, 4096);
    guest_write32(d + 16, 4096);
    EXPECT_EQ(call("IDirectDrawSurface3::SetSurfaceDesc", {s, d, 0}), kEInvalidArg);
    // A refused description changes nothing: the old width still stands.
    EXPECT_EQ(field(describe(s), 12), 16u);

    const GuestAddress small = alloc_guest_buffer(100 * 10);
    guest_write32(d + 4, kDdsdWidth | kDdsdHeight | kDdsdPitch | kDdsdLpSurface);
    guest_write32(d + 36, small);
    // Bringing its own memory does not help when the block has 1000 bytes and the geometry needs
    // 16 MiB. The size of the guest block counts, not merely that a pointer was given.
    EXPECT_EQ(call("IDirectDrawSurface3::SetSurfaceDesc", {s, d, 0}), kEInvalidArg);
    // Now 10 rows of 100 bytes, exactly the 1000 bytes of the new block.
    guest_write32(d + 8, 10);
    guest_write32(d + 12, 100);
    guest_write32(d + 16, 100);
    ASSERT_EQ(call("IDirectDrawSurface3::SetSurfaceDesc", {s, d, 0}), 0u);
    const auto desc = describe(s);
    EXPECT_EQ(field(desc, 36), small);
    EXPECT_EQ(field(desc, 12), 100u);
}

// The guest can write its surface object whole: the host follows nothing
// in it but the checked id.
TEST_F(Surfaces, AForgedSurfaceObjectIsNoSurface) {
    const GuestAddress s = offscreen(16, 16, 8);
    const GuestAddress fake = alloc_guest_buffer(64);
    for (u32 i = 0; i < 64; i += 4) guest_write32(fake + i, 0x41414141);
    // Points a word inside the surface object at a block of nonsense. Both ways in must notice:
    // the shim answers an error and the host-side query false.
    guest_write32(s + 8, fake);
    EXPECT_EQ(call("IDirectDrawSurface::Lock", {s, 0, surface_desc(), 1, 0}), kEInvalidArg);
    u8* pixels;
    i32 w, h, pitch, bits;
    EXPECT_FALSE(ddraw_surface_info(s, &pixels, &w, &h, &pitch, &bits));
}

// Releasing the primary must not destroy a back buffer the game still holds,
// and no surface may keep pointing at a destroyed partner.
TEST_F(Surfaces, BackBufferLivesUntilItsLastRelease) {
    set_mode(64, 32, 8);
    const GuestAddress p = primary(true);
    const GuestAddress back = attached(p);
    ASSERT_NE(back, 0u);
    // The primary goes with its last reference, while the back buffer stays because attached gave
    // the game a reference to it.
    EXPECT_EQ(call("IDirectDrawSurface::Release", {p}), 0u);
    u8* pixels;
    i32 w, h, pitch, bits;
    ASSERT_TRUE(ddraw_surface_info(back, &pixels, &w, &h, &pitch, &bits));
    // The link to the destroyed primary is gone, so there is no partner to answer.
    EXPECT_EQ(
        call("IDirectDrawSurface::GetAttachedSurface", {back, put_guest_word(4), put_guest_word()}),
        kDdErrNotFound);
    // Flipping a surface that has no partner succeeds; there is nothing to exchange.
    EXPECT_EQ(call("IDirectDrawSurface::Flip", {back, 0, 0}), 0u);
    EXPECT_EQ(call("IDirectDrawSurface::Release", {back}), 0u);
    EXPECT_FALSE(ddraw_surface_info(back, &pixels, &w, &h, &pitch, &bits));
}

TEST_F(Surfaces, AnOverReleasedBackBufferLeavesNoDanglingPartner) {
    set_mode(64, 32, 8);
    const GuestAddress p = primary(true);
    const GuestAddress back = attached(p);
    call("IDirectDrawSurface::Release", {back});
    call("IDirectDrawSurface::Release", {back});  // one more than the game got
    u8* pixels;
    i32 w, h, pitch, bits;
    // The back buffer is destroyed although its primary still lives, so the primary must have
    // dropped its link to it.
    EXPECT_FALSE(ddraw_surface_info(back, &pixels, &w, &h, &pitch, &bits));
    const u32 before = pixels_of(p);
    EXPECT_EQ(call("IDirectDrawSurface::Flip", {p, 0, 0}), 0u);
    // With the partner gone, the flip succeeds but leaves the primary on its own pixels.
    EXPECT_EQ(pixels_of(p), before);
    EXPECT_EQ(
        call("IDirectDrawSurface::GetAttachedSurface", {p, put_guest_word(4), put_guest_word()}),
        kDdErrNotFound);
    EXPECT_EQ(call("IDirectDrawSurface::Release", {p}), 0u);
}

TEST_F(Surfaces, TheChangeCounterMovesOnEveryChangeOfThePrimary) {
    set_mode(64, 32, 8);
    const GuestAddress p = primary(true);
    const GuestAddress off = offscreen(8, 8, 8);
    const GuestAddress pal = palette();
    const GuestAddress other_pal = palette();
    const u8 entry[4] = {1, 2, 3, 0};
    // One call per row, with the number of steps that both the change counter and the present hook
    // must move. The rows run in order on the same objects. Locking changes nothing yet; unlocking
    // does. The entry change hits a palette that no surface uses and counts all the same.
    struct Step {
        const char* what;
        std::vector<u32> args;
        u32 moves;
    } steps[] = {
        {"IDirectDrawSurface::Flip", {p, 0, 0}, 1},
        {"IDirectDrawSurface::Unlock", {p, 0}, 1},
        {"IDirectDrawSurface::Unlock", {off, 0}, 0},
        {"IDirectDrawSurface::Lock", {p, 0, surface_desc(), 1, 0}, 0},
        {"IDirectDrawSurface::SetPalette", {p, pal}, 1},
        {"IDirectDrawSurface::SetPalette", {off, pal}, 0},
        {"IDirectDrawPalette::SetEntries", {other_pal, 0, 5, 1, put_guest_bytes(entry, 4)}, 1},
        {"IDirectDrawSurface::ReleaseDC", {p, 0}, 1},
        {"IDirectDrawSurface::ReleaseDC", {off, 0}, 0},
    };
    for (const Step& s : steps) {
        // Only differences are compared, since setting up the surfaces may already have moved the
        // counter.
        const u32 counter = ddraw_change_counter(), hooks = presents;
        run_stdcall(s.what, s.args.data(), s.args.size());
        EXPECT_EQ(ddraw_change_counter() - counter, s.moves) << s.what;
        EXPECT_EQ(presents - hooks, s.moves) << s.what;
    }
    const u32 counter = ddraw_change_counter(), hooks = presents;
    // Comes last because the rows above need the primary. Its end counts as a change, so a reader
    // of the counter can notice it, but the hook stays quiet.
    call("IDirectDrawSurface::Release", {p});
    EXPECT_EQ(ddraw_change_counter() - counter, 1u);
    EXPECT_EQ(presents, hooks);
}

TEST_F(Surfaces, PrimaryFrameShowsPixelsAndPalette) {
    set_mode(32, 16, 8);
    u8 colours[1024] = {};
    // Entries are four bytes each with red first, so this is the red of entry 7 and comes back at
    // byte 28.
    colours[4 * 7] = 200;
    const GuestAddress p = primary(false);
    u8* pixels;
    i32 w, h, pitch, bits;
    // Starts as a pointer that is not null, so the null expected below shows that the call wrote
    // it.
    u8* entries = reinterpret_cast<u8*>(1);
    ASSERT_TRUE(ddraw_primary_frame(&pixels, &w, &h, &pitch, &bits, &entries));
    EXPECT_EQ(entries, nullptr);
    call("IDirectDrawSurface::SetPalette", {p, palette(colours)});
    u32 counter = 0;
    ASSERT_TRUE(ddraw_primary_frame(&pixels, &w, &h, &pitch, &bits, &entries, &counter));
    EXPECT_EQ(w, 32);
    EXPECT_EQ(h, 16);
    EXPECT_EQ(bits, 8);
    // The frame gives a host pointer to the same bytes that the guest sees, not a copy.
    EXPECT_EQ(pixels, guest_ptr(pixels_of(p)));
    ASSERT_NE(entries, nullptr);
    EXPECT_EQ(entries[28], 200);
    EXPECT_EQ(counter, ddraw_change_counter());
    call("IDirectDrawSurface::Release", {p});
    // Without a primary there is no frame to show.
    EXPECT_FALSE(ddraw_primary_frame(&pixels, &w, &h, &pitch, &bits, &entries));
}

// GDI draws into the surface's own pixels; releasing the primary's DC
// presents it.
TEST_F(Surfaces, GetDcDrawsIntoTheSurface) {
    // The fixture registers only the DirectDraw shims; drawing through the DC needs those of GDI
    // as well.
    harness_register(gdi32_table);
    set_mode(64, 32, 8);
    const GuestAddress p = primary(false);
    const GuestAddress out = put_guest_word(0);
    ASSERT_EQ(call("IDirectDrawSurface::GetDC", {p, out}), 0u);
    const u32 dc = word_at(out);
    ASSERT_NE(dc, 0u);
    run_stdcall("SetPixel", {dc, 3, 2, 0x00420000});  // 8 bits take the blue byte
    // Row 2 of 64 bytes plus column 3 is byte 131.
    EXPECT_EQ(guest_read8(pixels_of(p) + 2 * 64 + 3), 0x42);
    const u32 counter = ddraw_change_counter();
    EXPECT_EQ(call("IDirectDrawSurface::ReleaseDC", {p, dc}), 0u);
    EXPECT_EQ(ddraw_change_counter(), counter + 1);
}

TEST_F(Surfaces, GdiTextThroughGetDc) {
    harness_register(gdi32_table);
    // Fixes the folder that fonts are looked for in, so the face does not depend on the host's own
    // search.
    font_search_set({nullptr, {"/usr/share/fonts/truetype/liberation/"}});
    const GuestAddress s = offscreen(160, 24, 16);
    const u32 pixels = pixels_of(s);
    // The fill differs from the text colour, 1. A row is 320 bytes, already a multiple of four, so
    // the pixels can be counted through without gaps.
    for (u32 i = 0; i < 160 * 24; ++i) guest_write16(pixels + 2 * i, 5);
    const GuestAddress out = put_guest_word(0);
    ASSERT_EQ(call("IDirectDrawSurface::GetDC", {s, out}), 0u);
    const u32 dc = word_at(out);
    // The negative height asks for 18 pixel characters and 700 for bold. Quality 3 turns smoothing
    // off, so inked pixels have the text colour exactly and can be counted by equality.
    const u32 font = run_stdcall("CreateFontA", {u32(-18), 0, 0, 0, 700, 0, 0, 0, 0, 0, 0, 3, 0,
                                                 put_guest_string("Arial")})
                         .eax;
    run_stdcall("SelectObject", {dc, font});
    // Mode 1 is transparent: the background between the strokes is left alone.
    run_stdcall("SetBkMode", {dc, 1});
    // Blue is 8 of 255; keeping its top five bits gives 8 >> 3 = 1.
    run_stdcall("SetTextColor", {dc, 0x080000});  // RGB565 0x0001
    EXPECT_NE(run_stdcall("TextOutA", {dc, 4, 2, put_guest_string("DirectDraw"), 10}).eax, 0u);
    call("IDirectDrawSurface::ReleaseDC", {s, dc});
    u32 inked = 0;
    for (u32 i = 0; i < 160 * 24; ++i) inked += guest_read16(pixels + 2 * i) == 1;
    EXPECT_GT(inked, 50u);
}

TEST_F(Surfaces, PaletteEntriesStayWithin256) {
    const GuestAddress pal = palette();
    const GuestAddress out = sentinel_buffer(16);
    // 250 + 7 = 257 is one entry too many, while 252 + 4 = 256 below just fits.
    EXPECT_EQ(call("IDirectDrawPalette::GetEntries", {pal, 0, 250, 7, out}), kEInvalidArg);
    // In 32 bits 0xFFFFFFFF + 2 wraps to 1, so checking only the sum would let this start through.
    EXPECT_EQ(call("IDirectDrawPalette::SetEntries", {pal, 0, 0xFFFFFFFF, 2, out}), kEInvalidArg);
    EXPECT_EQ(call("IDirectDrawPalette::GetEntries", {pal, 0, 252, 4, out}), 0u);
    // A palette made without colours reads as zeros, which must replace the sentinel.
    EXPECT_EQ(word_at(out), 0u);
}

TEST_F(Surfaces, ColourKeysAndAttachedObjects) {
    const GuestAddress s = offscreen(8, 8, 8);
    const u32 key[2] = {5, 9};
    const GuestAddress out = alloc_guest_buffer(8);
    // A new surface has no source key, and asking for one is an error, not a key of 0.
    EXPECT_EQ(call("IDirectDrawSurface::GetColorKey", {s, 8, out}), 0x887600D7u);
    // DDCKEY_SRCBLT alone keys the low value; with DDCKEY_COLORSPACE the range stays.
    for (const auto& [flags, high] : {std::pair{8u, 5u}, {9u, 9u}}) {
        call("IDirectDrawSurface::SetColorKey", {s, flags, put_guest_bytes(key, 8)});
        ASSERT_EQ(call("IDirectDrawSurface::GetColorKey", {s, 8, out}), 0u);
        EXPECT_EQ(word_at(out), 5u) << flags;
        EXPECT_EQ(word_at(out + 4), high) << flags;
        // The description repeats the source key, its low value at 64 and its high value at 68.
        EXPECT_EQ(field(describe(s), 68), high) << flags;
    }
    EXPECT_EQ(field(describe(s), 64), 5u);
    // A key given at creation has no colour-space flag either: a garbage high
    // value keys nothing more.
    const GuestAddress d = surface_desc();
    guest_write32(d + 4, kDdsdWidth | kDdsdHeight | kDdsdPixelFormat | kDdsdCkSrcBlt);
    guest_write32(d + 8, 8);
    guest_write32(d + 12, 8);
    guest_write32(d + 84, 8);
    guest_write32(d + 64, 3);
    guest_write32(d + 68, 0xCDCDCDCD);
    const GuestAddress keyed = create(d, nullptr);
    ASSERT_EQ(call("IDirectDrawSurface::GetColorKey", {keyed, 8, out}), 0u);
    EXPECT_EQ(word_at(out), 3u);
    EXPECT_EQ(word_at(out + 4), 3u);
    // A null key removes the one set before, so the query fails again as on a new surface.
    call("IDirectDrawSurface::SetColorKey", {s, 8, 0});
    EXPECT_EQ(call("IDirectDrawSurface::GetColorKey", {s, 8, out}), 0x887600D7u);
    EXPECT_EQ(call("IDirectDrawSurface::GetPalette", {s, out}), 0x8876023Cu);
    EXPECT_EQ(call("IDirectDrawSurface::GetClipper", {s, out}), 0x88760082u);
}

TEST_F(Surfaces, DisplayModeAndGetDisplayMode) {
    set_mode(800, 600, 16);
    i32 w, h, b;
    ddraw_display_mode(&w, &h, &b);
    EXPECT_EQ(w, 800);
    const GuestAddress d = surface_desc();
    ASSERT_EQ(call("IDirectDraw::GetDisplayMode", {ddraw, d}), 0u);
    // Height, width, pitch and pixel format (0x100E) plus the refresh rate, 0x40000.
    EXPECT_EQ(word_at(d + 4), 0x4100Eu);
    // 800 pixels of 2 bytes; the word at 88 is the red mask of RGB565.
    EXPECT_EQ(word_at(d + 16), 1600u);
    EXPECT_EQ(word_at(d + 88), 0xF800u);
}

// Turns the filled part of the fixed array into pairs, which the tests can compare whole.
std::vector<std::pair<i32, i32>> modes(i32 w, i32 h) {
    ModeSize list[kMaxDisplayModes];
    const i32 n = display_mode_list(w, h, list);
    std::vector<std::pair<i32, i32>> out;
    for (i32 i = 0; i < n; ++i) out.push_back({list[i].width, list[i].height});
    return out;
}

TEST(DisplayModeList, FromTheDesktop) {
    using V = std::vector<std::pair<i32, i32>>;
    EXPECT_EQ(modes(1920, 1080),
              (V{{640, 480}, {800, 600}, {1024, 768}, {1280, 960}, {1536, 864}, {1920, 1080}}));
    // 767 rows are one short of 1024 x 768, and everything larger drops out with it.
    EXPECT_EQ(modes(1365, 767), (V{{640, 480}, {800, 600}}));
    // A desktop of 0 x 0 sets no limit, so the whole list comes back.
    const V none = modes(0, 0);
    EXPECT_EQ(none.size(), 22u);
    EXPECT_EQ(none.front(), (std::pair<i32, i32>{640, 480}));
    for (const auto& m : none) EXPECT_NE(m, (std::pair<i32, i32>{1280, 720}));
}

u32 enum_calls = 0;
// Answers 1, which lets the enumeration go on, so the count covers every mode offered.
void EnumCallback() {
    ++enum_calls;
    shim_return(1, 2);
}
const ShimTable kTestCallbacks[] = {{"test.EnumModes", EnumCallback}, {nullptr, nullptr}};

TEST_F(Surfaces, EnumDisplayModesFiltersByTheDescription) {
    harness_register(kTestCallbacks);
    // Fixes the desktop size, so the counts do not depend on the machine's screen.
    setenv("HLE_DESKTOP", "1920x1080", 1);
    const u32 callback = shim_thunk_by_name("test.EnumModes");
    enum_calls = 0;
    call("IDirectDraw::EnumDisplayModes", {ddraw, 0, 0, 0, callback});
    // The six sizes listed for a 1920 x 1080 desktop, each in three depths. A null description
    // filters nothing.
    EXPECT_EQ(enum_calls, 18u);
    const GuestAddress d = surface_desc();
    guest_write32(d + 4, kDdsdPixelFormat);
    guest_write32(d + 84, 24);
    enum_calls = 0;
    call("IDirectDraw::EnumDisplayModes", {ddraw, 0, d, 0, callback});
    // 24 bits is not among the depths offered, so the filter leaves no mode.
    EXPECT_EQ(enum_calls, 0u);
    guest_write32(d + 4, kDdsdPixelFormat | kDdsdWidth);
    guest_write32(d + 84, 16);
    guest_write32(d + 12, 800);
    call("IDirectDraw::EnumDisplayModes", {ddraw, 0, d, 0, callback});
    // Only 800 x 600 in 16 bits matches. The count needs no reset first, because the filter before
    // it left it at 0.
    EXPECT_EQ(enum_calls, 1u);
    unsetenv("HLE_DESKTOP");
}

// Outside the test because the sleep function is a lambda without captures and can reach only
// globals.
u64 slept = 0;
TEST_F(Surfaces, WaitForVerticalBlankSleepsToTheNextSixteenMilliseconds) {
    ddraw_set_clock([] { return 1005u; }, [](u64 ns) { slept = ns; });
    EXPECT_EQ(call("IDirectDraw::WaitForVerticalBlank", {ddraw, 1, 0}), 0u);
    // The next multiple of 16 is 1008, so the wait is 16 - 13 = 3 milliseconds, given in
    // nanoseconds.
    EXPECT_EQ(slept, 3000000u);  // 1005 mod 16 = 13
    const GuestAddress line = put_guest_word();
    set_mode(640, 480, 8);
    call("IDirectDraw::GetScanLine", {ddraw, line});
    // The line follows from the clock and the mode's height: 1005 * 29 = 29145, and 29145 mod 480
    // = 345.
    EXPECT_EQ(word_at(line), 1005u * 29 % 480);
    // Takes the fixed clock out again, so later tests do not run on it.
    ddraw_set_clock(nullptr, nullptr);
}

}  // namespace
