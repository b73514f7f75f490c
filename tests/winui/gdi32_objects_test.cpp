// gdi32 objects and device contexts through their thunks: the tables, DC
// creation and release, selection, deletion, stock objects, clipping, saved
// states, attributes, origins and the screen frame.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "runtime/boot_tables.h"
#include "tests/winui/gdi32_fixture.h"
#include "winui/gdi32.h"

namespace {

// GetPixel's answer for a DC with no pixels behind it. With all 32 bits set, it cannot equal a
// 24-bit colour.
constexpr u32 kClrInvalid = 0xFFFFFFFF;

// Counts the entries before the one with a null name. That entry ends the table and is not part of
// the length.
u32 table_length(const ShimTable* t) {
    u32 n = 0;
    while (t[n].name) ++n;
    return n;
}

// Walks to the null-named end entry and gives the first shim whose name matches exactly, or null
// if the name is absent.
ShimFn shim_of(const ShimTable* t, const char* name) {
    for (; t->name; ++t)
        if (std::strcmp(t->name, name) == 0) return t->shim;
    return nullptr;
}

TEST(Gdi32Tables, AreWholeInTheirBootPlacesWithTheirAliases) {
    // The two tables are compared by address, so moving either to another index of boot_tables
    // fails here even if its contents are unchanged.
    EXPECT_EQ(boot_tables[4].table, gdi32_table);
    EXPECT_EQ(boot_tables[5].table, gdi32_dib_table);
    // The lengths are asserted, not just expected: a shorter table must stop the test before entry
    // 63 or entry 2 is read past its end.
    ASSERT_EQ(table_length(gdi32_table), 64u);
    ASSERT_EQ(table_length(gdi32_dib_table), 3u);
    EXPECT_STREQ(gdi32_table[0].name, "CreateSolidBrush");
    EXPECT_STREQ(gdi32_table[21].name, "FillRect");
    EXPECT_STREQ(gdi32_table[44].name, "GetDC");
    EXPECT_STREQ(gdi32_table[63].name, "TextOutA");
    EXPECT_STREQ(gdi32_dib_table[0].name, "GetDeviceCaps");
    EXPECT_STREQ(gdi32_dib_table[2].name, "StretchDIBits");
    // An alias has its own name but shares the function pointer of the call it stands for.
    EXPECT_EQ(shim_of(gdi32_table, "SetPixelV"), shim_of(gdi32_table, "SetPixel"));
    EXPECT_EQ(shim_of(gdi32_table, "AnimatePalette"), shim_of(gdi32_table, "SetPaletteEntries"));
    EXPECT_EQ(shim_of(gdi32_table, "GetTextExtentPointA"),
              shim_of(gdi32_table, "GetTextExtentPoint32A"));
}

TEST_F(Gdi, DcsTakeTheLowestSlotAndRunOut) {
    // A DC handle is 0x0DC10000 plus its slot index, so the first two DCs show slots 0 and 1.
    const u32 a = gdi("CreateCompatibleDC", {0});
    const u32 b = gdi("GetDC", {0x10010});
    EXPECT_EQ(a, 0x0DC10000u);
    EXPECT_EQ(b, 0x0DC10001u);
    EXPECT_EQ(gdi("DeleteDC", {a}), 1u);
    // Slot 0 is free again while slot 1 is still taken. The window DC therefore gets handle `a`
    // back: the search starts at the bottom, not after the last slot given out.
    EXPECT_EQ(dc_for_window(), a);
    EXPECT_EQ(gdi("ReleaseDC", {0, b}), 1u);
    EXPECT_EQ(gdi("DeleteDC", {0}), 1u);
    // The window DC still holds slot 0, so kDcSlots - 1 more DCs fill the table, the released slot
    // 1 included. A DC on null pixels takes a slot like any other. Once the table is full,
    // creation answers 0.
    for (u32 i = 1; i < kDcSlots; ++i) ASSERT_NE(dc_on_pixels(nullptr, 0, 0, 0, 32), 0u);
    EXPECT_EQ(gdi("CreateCompatibleDC", {0}), 0u);
    EXPECT_EQ(dc_for_window(), 0u);
}

TEST_F(Gdi, SelectObjectAnswersByKind) {
    const u32 dc = gdi("CreateCompatibleDC", {0});
    const u32 white = gdi("GetStockObject", {kWhiteBrushId});
    const u32 bitmap = gdi("CreateCompatibleBitmap", {dc, 4, 4});
    // A fresh DC had no bitmap: the answer is the white brush, and selecting
    // it back selects the brush and leaves the bitmap in place.
    EXPECT_EQ(gdi("SelectObject", {dc, bitmap}), white);
    EXPECT_EQ(gdi("SelectObject", {dc, white}), white);
    // SetPixel answers the colour as it was passed, with red in the low byte. GetPixel answers the
    // stored pixel, with red in bits 16 to 23: 0x0000FF goes in and 0x00FF0000 comes out. Reading
    // it back also shows that the bitmap is still selected.
    EXPECT_EQ(gdi("SetPixel", {dc, 1, 1, 0x0000FF}), 0x0000FFu);
    EXPECT_EQ(gdi("GetPixel", {dc, 1, 1}), 0x00FF0000u);

    // Pens and fonts are each remembered apart from the brush, so the answer is the previous
    // object of the same kind. A fresh DC starts with the black pen and kStockFont.
    const u32 pen = gdi("CreatePen", {0, 1, 0x123456});
    EXPECT_EQ(gdi("SelectObject", {dc, pen}), gdi("GetStockObject", {kBlackPenId}));
    EXPECT_EQ(gdi("SelectObject", {dc, gdi("GetStockObject", {kNullPenId})}), pen);
    EXPECT_EQ(gdi("SelectObject", {dc, gdi("GetStockObject", {kSystemFontId})}), kStockFont);
    // This test creates no font, yet 0x0DF10005 is selected and the next call answers it as the
    // previous font.
    EXPECT_EQ(gdi("SelectObject", {dc, 0x0DF10005}), kStockFont);
    EXPECT_EQ(gdi("SelectObject", {dc, kStockFont}), 0x0DF10005u);
    // For a DC handle that names no open DC, a font selection answers kStockFont, while the bitmap
    // selection at the end of this test answers the white brush.
    EXPECT_EQ(gdi("SelectObject", {0x0DC10FFF, 0x0DF10005}), kStockFont);
    // Palettes, regions and anything invalid select nothing.
    const u32 region = gdi("CreateRectRgn", {0, 0, 1, 1});
    // The loop takes one region, the null handle and two values that name no object. The DC's
    // brush is still the white one, and that is the answer, not 0.
    for (u32 other : {region, 0u, 0x0DB11FFFu, 0x12345678u}) {
        SCOPED_TRACE(other);
        EXPECT_EQ(gdi("SelectObject", {dc, other}), white);
    }
    EXPECT_EQ(gdi("SelectObject", {0, bitmap}), white);
}

TEST_F(Gdi, StockObjectsAreMadeOnceAndFontsAreTheStockFont) {
    // This id answers a brush here: FillRect paints 0xC0C0C0 with it below. The ids 10, 12, 13 and
    // 17 answer kStockFont instead.
    const u32 grey = gdi("GetStockObject", {kAnsiFixedFontId});
    EXPECT_EQ(gdi("GetStockObject", {kAnsiFixedFontId}), grey);
    EXPECT_NE(grey, kStockFont);
    for (u32 id : {10u, 12u, 13u, 17u}) EXPECT_EQ(gdi("GetStockObject", {id}), kStockFont);
    // An id outside the known stock objects answers 0.
    EXPECT_EQ(gdi("GetStockObject", {20}), 0u);
    HostDc host(2, 1, 32);
    gdi("FillRect", {host.hdc, put_rect(0, 0, 1, 1), grey});
    gdi("FillRect", {host.hdc, put_rect(1, 0, 2, 1), gdi("GetStockObject", {kBlackBrushId})});
    EXPECT_EQ(host.at(0, 0), 0xC0C0C0u);
    EXPECT_EQ(host.at(1, 0), 0u);
}

// Deleting a stock object used to free its slot under the stock cache, so a
// later object took the slot and GetStockObject answered it.
TEST_F(Gdi, DeletingAStockObjectKeepsIt) {
    const u32 white = gdi("GetStockObject", {kWhiteBrushId});
    // The call reports success although the object stays.
    EXPECT_EQ(gdi("DeleteObject", {white}), 1u);
    const u32 red = gdi("CreateSolidBrush", {0x0000FF});
    EXPECT_NE(red, white);
    EXPECT_EQ(gdi("GetStockObject", {kWhiteBrushId}), white);
    // An equal handle would not show that the brush kept its colour, so it is also used to paint.
    HostDc host(1, 1, 32);
    gdi("FillRect", {host.hdc, put_rect(0, 0, 1, 1), white});
    EXPECT_EQ(host.at(0, 0), 0xFFFFFFu);
}

// A DC kept the pixel pointer of a bitmap deleted under it, and RestoreDC
// could bring one back; both now let go of the freed pixels.
TEST_F(Gdi, ADeletedBitmapLeavesEveryDcAndSavedState) {
    const u32 dc = gdi("CreateCompatibleDC", {0});
    const u32 bitmap = gdi("CreateCompatibleBitmap", {dc, 8, 8});
    gdi("SelectObject", {dc, bitmap});
    // The saved state holds the bitmap too, so its pixels can now be reached from two places: the
    // live DC and the saved copy. DeleteObject has to clear both.
    EXPECT_EQ(gdi("SaveDC", {dc}), 1u);
    EXPECT_EQ(gdi("GetPixel", {dc, 0, 0}), 0u);
    EXPECT_EQ(gdi("DeleteObject", {bitmap}), 1u);
    EXPECT_EQ(gdi("GetPixel", {dc, 0, 0}), kClrInvalid);
    // 0xFFFFFFFF is -1, the most recent saved state. Restoring it succeeds but leaves the DC
    // without pixels.
    EXPECT_EQ(gdi("RestoreDC", {dc, 0xFFFFFFFF}), 1u);
    EXPECT_EQ(gdi("GetPixel", {dc, 0, 0}), kClrInvalid);
    // A write must be dropped as well: through a kept pointer it would land in freed memory.
    gdi("SetPixel", {dc, 0, 0, 0xFFFFFF});
    EXPECT_EQ(gdi("GetPixel", {dc, 0, 0}), kClrInvalid);
}

TEST_F(Gdi, AFreedDcSlotForgetsItsSavedState) {
    const u32 first = gdi("CreateCompatibleDC", {0});
    gdi("SetTextColor", {first, 0x123456});
    gdi("SaveDC", {first});
    gdi("DeleteDC", {first});
    const u32 second = gdi("CreateCompatibleDC", {0});
    // The rest proves something only if the second DC sits in the slot the first one left, hence
    // the assertion.
    ASSERT_EQ(second, first);
    gdi("SetTextColor", {second, 0x777});
    // With nothing saved for this DC, RestoreDC still answers 1 and changes nothing. A state left
    // over from the first DC would bring back 0x123456.
    EXPECT_EQ(gdi("RestoreDC", {second, 1}), 1u);
    EXPECT_EQ(gdi("GetTextColor", {second}), 0x777u);
    EXPECT_EQ(gdi("SaveDC", {0}), 0u);
    EXPECT_EQ(gdi("RestoreDC", {0, 1}), 0u);
}

TEST_F(Gdi, SaveAndRestoreKeepOneLevel) {
    const u32 dc = gdi("CreateCompatibleDC", {0});
    gdi("SetBkColor", {dc, 1});
    gdi("SaveDC", {dc});
    gdi("SetBkColor", {dc, 2});
    // The second save replaces the first. RestoreDC with level 1 therefore gives colour 2, where a
    // stack of states would give colour 1.
    gdi("SaveDC", {dc});
    gdi("SetBkColor", {dc, 3});
    gdi("RestoreDC", {dc, 1});
    EXPECT_EQ(gdi("GetBkColor", {dc}), 2u);
}

TEST_F(Gdi, ClipRegionsAreRectanglesInDeviceCoordinates) {
    HostDc host(4, 4, 32);
    const u32 white = gdi("GetStockObject", {kWhiteBrushId});
    EXPECT_EQ(gdi("SelectClipRgn", {host.hdc, gdi("CreateRectRgn", {1, 1, 3, 3})}), 2u);
    // The fill from -1 to 4 becomes device columns 0 to 5, while the region set before stays at 1
    // to 3. If it moved with the origin it would cover 2 to 4, and pixel (1, 1) would stay 0. The
    // right and bottom edges are exclusive, so column 3 and row 3 are not painted.
    gdi("SetViewportOrgEx", {host.hdc, 1, 0, 0});
    gdi("FillRect", {host.hdc, put_rect(-1, 0, 4, 4), white});
    EXPECT_EQ(host.at(0, 0), 0u);
    EXPECT_EQ(host.at(1, 1), 0xFFFFFFu);
    EXPECT_EQ(host.at(2, 2), 0xFFFFFFu);
    EXPECT_EQ(host.at(3, 2), 0u);
    EXPECT_EQ(host.at(1, 3), 0u);

    // A region whose right edge is left of its left edge clips everything.
    EXPECT_EQ(gdi("SelectClipRgn", {host.hdc, gdi("CreateRectRgn", {3, 0, 0, 4})}), 1u);
    // 0xFFFFFFFF is x = -1, which the viewport origin of 1 moves to device column 0.
    gdi("SetPixel", {host.hdc, 0xFFFFFFFF, 0, 0xFFFFFF});
    EXPECT_EQ(host.at(0, 0), 0u);
    // Region 0, a brush or a free slot turn clipping off.
    EXPECT_EQ(gdi("SelectClipRgn", {host.hdc, white}), 2u);
    gdi("SetPixel", {host.hdc, 0xFFFFFFFF, 0, 0xFFFFFF});
    EXPECT_EQ(host.at(0, 0), 0xFFFFFFu);
    EXPECT_EQ(gdi("SelectClipRgn", {0, 0}), 0u);

    const GuestAddress rect = put_rect(5, 6, 7, 8);
    const u32 indirect = gdi("CreateRectRgnIndirect", {rect});
    EXPECT_NE(indirect, 0u);
    // A null address and 0x1000 both make no region, and the answer is 0.
    EXPECT_EQ(gdi("CreateRectRgnIndirect", {0}), 0u);
    EXPECT_EQ(gdi("CreateRectRgnIndirect", {0x1000}), 0u);
}

TEST_F(Gdi, AttributesAnswerThePreviousValueOrTheirDefault) {
    const u32 dc = gdi("CreateCompatibleDC", {0});
    // `fresh` is what the first set on a new DC answers and `invalid` what a bad DC handle gives.
    // SetTextAlign has no getter here, so its row skips those checks.
    const struct {
        const char* set;
        const char* get;
        u32 fresh;
        u32 invalid;
    } cases[] = {
        {"SetTextColor", "GetTextColor", 0, 0},
        {"SetBkColor", "GetBkColor", 0xFFFFFF, 0xFFFFFF},
        {"SetBkMode", "GetBkMode", 2, 2},
        {"SetTextAlign", nullptr, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.set);
        EXPECT_EQ(gdi(c.set, {dc, 0x1234}), c.fresh);
        // The answer 0x1234 shows that the value was stored as given, for the background mode and
        // alignment too, with no check of its range.
        EXPECT_EQ(gdi(c.set, {dc, 7}), 0x1234u);
        EXPECT_EQ(gdi(c.set, {0, 7}), c.invalid);
        if (c.get) {
            EXPECT_EQ(gdi(c.get, {dc}), 7u);
            EXPECT_EQ(gdi(c.get, {0x0DC10FFF}), c.invalid);
        }
    }
}

TEST_F(Gdi, OriginsMovePointsAndAnswerTheOldOrigin) {
    HostDc host(16, 1, 32);
    // Eight filler bytes, the size of a POINT, so that a call which writes no old origin is
    // noticed.
    const GuestAddress old = put_guest_bytes("\xDD\xDD\xDD\xDD\xDD\xDD\xDD\xDD", 8);
    EXPECT_EQ(gdi("SetViewportOrgEx", {host.hdc, 10, 0, old}), 1u);
    gdi("SetPixel", {host.hdc, 0, 0, 0x0000FF});
    EXPECT_EQ(host.at(10, 0), 0xFF0000u);
    // The old origin written back is (10, 0), the one being replaced, and not the new (3, 4).
    EXPECT_EQ(gdi("SetViewportOrgEx", {host.hdc, 3, 4, old}), 1u);
    i32 xy[2];
    guest_copy_in(xy, old, 8);
    EXPECT_EQ(xy[0], 10);
    EXPECT_EQ(xy[1], 0);
    gdi("SetWindowOrgEx", {host.hdc, 1, 1, 0});
    const i32 pts[4] = {0, 0, 10, 20};
    const GuestAddress points = put_guest_bytes(pts, sizeof pts);
    // Each point has the viewport origin taken off and the window origin added. The second one,
    // (10, 20), gives 10 - 3 + 1 = 8 and 20 - 4 + 1 = 17.
    EXPECT_EQ(gdi("DPtoLP", {host.hdc, points, 2}), 1u);
    guest_copy_in(xy, points + 8, 8);
    EXPECT_EQ(xy[0], 8);
    EXPECT_EQ(xy[1], 17);
    EXPECT_EQ(gdi("DPtoLP", {host.hdc, 0, 5}), 1u);
    // Without a DC the call still answers 1 and writes an origin of 0. `old` held 10 until now, so
    // the 0 must come from this call.
    EXPECT_EQ(gdi("SetWindowOrgEx", {0, 1, 1, old}), 1u);
    guest_copy_in(xy, old, 8);
    EXPECT_EQ(xy[0], 0);
}

// Origins at the ends of the range: DPtoLP's sums wrap as on Windows.
TEST_F(Gdi, DPtoLPWrapsAtTheEndsOfTheRange) {
    HostDc host(16, 1, 32);
    // Expected is x - viewport_x + window_x modulo 2^32. In the first row 0 + 2^31 + (2^31 - 1) is
    // 2^32 - 1, which reads as -1. Signed overflow is undefined in C++, so such sums need unsigned
    // arithmetic.
    struct Case {
        i32 viewport_x, window_x, x, expected;
    } cases[] = {
        {INT32_MIN, INT32_MAX, 0, -1},
        {INT32_MAX, INT32_MIN, 0, 1},
        {0, INT32_MAX, INT32_MAX, -2},
        {0, 1, INT32_MAX, INT32_MIN},
        {1, 0, INT32_MIN, INT32_MAX},
    };
    for (const Case& c : cases) {
        gdi("SetViewportOrgEx", {host.hdc, static_cast<u32>(c.viewport_x), 0, 0});
        gdi("SetWindowOrgEx", {host.hdc, static_cast<u32>(c.window_x), 0, 0});
        const i32 pt[2] = {c.x, 5};
        const GuestAddress point = put_guest_bytes(pt, sizeof pt);
        EXPECT_EQ(gdi("DPtoLP", {host.hdc, point, 1}), 1u);
        i32 xy[2];
        guest_copy_in(xy, point, 8);
        EXPECT_EQ(xy[0], c.expected) << c.viewport_x << " " << c.window_x << " " << c.x;
        EXPECT_EQ(xy[1], 5);
    }
}

TEST_F(Gdi, DeviceCapsDescribeA640By480By32Screen) {
    EXPECT_EQ(gdi("GetDeviceCaps", {0, 8}), 640u);
    EXPECT_EQ(gdi("GetDeviceCaps", {0, 10}), 480u);
    EXPECT_EQ(gdi("GetDeviceCaps", {0, 12}), 32u);
    EXPECT_EQ(gdi("GetDeviceCaps", {0, 14}), 1u);
    EXPECT_EQ(gdi("GetDeviceCaps", {0, 88}), 0u);
    // 640 by 480 holds only while no frame is set; after that the sizes come from the frame.
    std::vector<u32> frame(800 * 600);
    basic_frame_set(reinterpret_cast<u8*>(frame.data()), 800, 600);
    EXPECT_EQ(gdi("GetDeviceCaps", {0, 8}), 800u);
    EXPECT_EQ(gdi("GetDeviceCaps", {0, 10}), 600u);
    EXPECT_EQ(gdi("SetGraphicsMode", {0, 2}), 1u);
    EXPECT_EQ(gdi("ModifyWorldTransform", {0, 0, 1}), 1u);
}

// Counted at namespace scope because the hook takes no argument that could carry a counter.
int presents = 0;
void count_present() { ++presents; }

TEST_F(Gdi, ScreenDcsDrawOnTheScreenFrameAndPresentAfterBlits) {
    u8* pixels;
    i32 w, h, pitch, bits;
    EXPECT_FALSE(gdi_screen_frame(&pixels, &w, &h, &pitch, &bits));
    // GetDC succeeds without a frame, but the DC it gives has no pixels.
    const u32 before = gdi("GetDC", {0});
    EXPECT_EQ(gdi("GetPixel", {before, 0, 0}), kClrInvalid);

    // Two buffers of the same size: `screen` is opened on the first and then the second replaces
    // it. A DC that kept its pixel pointer would paint into `first`. The pitch of 16 is 4 pixels
    // of 4 bytes.
    std::vector<u32> first(4 * 3, 0), frame(4 * 3, 0);
    gdi_set_screen_frame(reinterpret_cast<u8*>(first.data()), 4, 3, 16, 32);
    const u32 screen = gdi("GetDC", {0});
    gdi_set_screen_frame(reinterpret_cast<u8*>(frame.data()), 4, 3, 16, 32);
    u32 counter = 0, later = 0;
    ASSERT_TRUE(gdi_screen_frame(&pixels, &w, &h, &pitch, &bits, &counter));
    EXPECT_EQ(w, 4);
    EXPECT_EQ(bits, 32);
    // A screen DC follows the frame; one opened without a frame stays blind.
    const u32 white = gdi("GetStockObject", {kWhiteBrushId});
    gdi("FillRect", {screen, put_rect(0, 0, 1, 1), white});
    gdi("FillRect", {before, put_rect(1, 0, 2, 1), white});
    EXPECT_EQ(frame[0], 0xFFFFFFu);
    EXPECT_EQ(frame[1], 0u);
    EXPECT_EQ(first[0], 0u);
    gdi_screen_frame(&pixels, &w, &h, &pitch, &bits, &later);
    // Two fills were made but the counter moved by one: the fill through the blind DC does not
    // count.
    EXPECT_EQ(later, counter + 1);

    gdi_present_hook = count_present;
    HostDc source(2, 2, 32, 0x7F);
    const u32 screen_dc = dc_for_window();
    gdi("SetPixel", {screen_dc, 3, 2, 0xFFFFFF});
    EXPECT_EQ(presents, 0);
    // Only the blit calls the hook; the SetPixel before it did not. Row 1, column 1 of a frame 4
    // pixels wide is index 5, and the source pixel arrives there whole, top byte included.
    gdi("BitBlt", {screen_dc, 1, 1, 2, 2, source.hdc, 0, 0, 0xCC0020});
    EXPECT_EQ(presents, 1);
    EXPECT_EQ(frame[5], 0x7F7F7F7Fu);
    gdi_present_now();
    EXPECT_EQ(presents, 2);
    // The hook is global and would otherwise go on being called by later tests.
    gdi_present_hook = nullptr;
}

}  // namespace
