// gdi32 bitmaps, palettes and drawing through their thunks, pixel by pixel
// on small buffers: fills, frames, pixels, lines, blits in every depth pair,
// DIB sections, bitmaps and palettes.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <random>
#include <vector>

#include "runtime/guest_memory.h"
#include "tests/winui/gdi32_fixture.h"
#include "winui/gdi32.h"

namespace {

// GetPixel's answer for a point outside the bitmap and for a DC that has no pixels to read. The
// same bits passed as a coordinate mean -1.
constexpr u32 kClrInvalid = 0xFFFFFFFF;
// GDI raster operation codes. The copying blits below write their own code, 0xCC0020 (source
// copy), in place.
constexpr u32 kBlackness = 0x42, kWhiteness = 0xFF0062, kPatCopy = 0xF00021;

// The argument is a COLORREF with red in the low byte, while 32-bit pixels hold red in bits 16 to
// 23. So brush(0x0000FF) shows up in a buffer as 0xFF0000.
u32 brush(u32 colour) { return run_stdcall("CreateSolidBrush", {colour}).eax; }

TEST_F(Gdi, FillRectSortsCornersAndClipsToTheDc) {
    HostDc host(12, 12, 32);
    // The corners come in reverse order. Once sorted, right and bottom are exclusive: columns and
    // rows 0 to 9 turn red, and 10 stays 0 on both axes.
    gdi("FillRect", {host.hdc, put_rect(10, 10, 0, 0), brush(0x0000FF)});
    EXPECT_EQ(host.at(0, 0), 0xFF0000u);
    EXPECT_EQ(host.at(9, 9), 0xFF0000u);
    EXPECT_EQ(host.at(10, 9), 0u);
    EXPECT_EQ(host.at(9, 10), 0u);
    // Left and right both overhang the 12 pixel wide DC, so the fill must cover row 11 from its
    // first to its last column.
    gdi("FillRect", {host.hdc, put_rect(-5, 11, 40, 12), brush(0x00FF00)});
    EXPECT_EQ(host.at(0, 11), 0x00FF00u);
    EXPECT_EQ(host.at(11, 11), 0x00FF00u);
    // A null brush, an invalid brush (a system colour plus one), a null
    // rectangle and an invalid DC fill nothing and still answer 1.
    const u32 null_brush = gdi("GetStockObject", {kNullBrushId});
    EXPECT_EQ(gdi("FillRect", {host.hdc, put_rect(0, 0, 1, 1), null_brush}), 1u);
    EXPECT_EQ(gdi("FillRect", {host.hdc, put_rect(0, 0, 1, 1), 6}), 1u);
    EXPECT_EQ(gdi("FillRect", {host.hdc, 0, brush(0)}), 1u);
    EXPECT_EQ(gdi("FillRect", {host.hdc, 0x1000, brush(0)}), 1u);
    EXPECT_EQ(gdi("FillRect", {0, put_rect(0, 0, 1, 1), brush(0)}), 1u);
    // A black fill from one of the brush(0) calls would have turned this pixel 0. It still has the
    // red of the first fill.
    EXPECT_EQ(host.at(0, 0), 0xFF0000u);
    // put_rect only serves to lay out 32-bit words here. The first three stand for the LOGBRUSH
    // style, colour and hatch, and style 1 is the null brush, so the colour 0x123456 must not be
    // painted.
    const u32 indirect_null = gdi("CreateBrushIndirect", {put_rect(1, 0x123456, 0, 0)});
    gdi("FillRect", {host.hdc, put_rect(0, 0, 1, 1), indirect_null});
    EXPECT_EQ(host.at(0, 0), 0xFF0000u);
}

TEST_F(Gdi, FramesRectanglesAndPatterns) {
    HostDc host(6, 6, 32);
    // The frame is one pixel thick and lies inside the rectangle: with right and bottom at 4, its
    // far edges are column 3 and row 3.
    gdi("FrameRect", {host.hdc, put_rect(0, 0, 4, 4), brush(0x0000FF)});
    const char* frame =
        "XXXX"
        "X..X"
        "X..X"
        "XXXX";
    for (i32 y = 0; y < 4; ++y)
        for (i32 x = 0; x < 4; ++x)
            EXPECT_EQ(host.at(x, y), frame[y * 4 + x] == 'X' ? 0xFF0000u : 0u) << x << "," << y;

    // Without a brush the interior is white, without a pen the edges black.
    HostDc r(5, 5, 32, 0x11);
    // No pen or brush has been selected into this DC yet, so this call shows what Rectangle uses
    // by default.
    gdi("Rectangle", {r.hdc, 0, 0, 4, 4});
    EXPECT_EQ(r.at(0, 0), 0u);
    EXPECT_EQ(r.at(1, 1), 0xFFFFFFu);
    // Right and bottom are exclusive, so the rectangle ends at 3 and this pixel keeps the 0x11
    // filler bytes the DC was created with.
    EXPECT_EQ(r.at(4, 4), 0x11111111u);
    gdi("SelectObject", {r.hdc, brush(0x00FF00)});
    // The pen asks for width 3 but the edge is one pixel wide: the right edge is column 3, and a
    // wider one would also cover pixel 2,2, which is expected to show the brush.
    gdi("SelectObject", {r.hdc, gdi("CreatePen", {0, 3, 0xFF0000})});
    gdi("Rectangle", {r.hdc, 0, 0, 4, 4});
    EXPECT_EQ(r.at(0, 2), 0x0000FFu);
    EXPECT_EQ(r.at(2, 2), 0x00FF00u);
    gdi("SelectObject", {r.hdc, gdi("GetStockObject", {kNullPenId})});
    gdi("SelectObject", {r.hdc, gdi("GetStockObject", {kNullBrushId})});
    // The centre is still green from the last call. Clearing it makes any interior painted by the
    // next Rectangle visible.
    gdi("SetPixel", {r.hdc, 2, 2, 0});
    gdi("Rectangle", {r.hdc, 0, 0, 4, 4});
    EXPECT_EQ(r.at(2, 2), 0u);
    // The edge keeps the blue of the earlier pen, so the null pen drew nothing over it.
    EXPECT_EQ(r.at(0, 0), 0x0000FFu);
    // One pixel: the edges paint over the interior.
    gdi("SelectObject", {r.hdc, gdi("GetStockObject", {kBlackPenId})});
    gdi("Rectangle", {r.hdc, 4, 4, 5, 5});
    EXPECT_EQ(r.at(4, 4), 0u);

    HostDc p(3, 1, 32);
    gdi("SelectObject", {p.hdc, brush(0x0000FF)});
    gdi("PatBlt", {p.hdc, 0, 0, 1, 1, kWhiteness});
    // This operation paints with the brush selected above, while whiteness and blackness ignore
    // it.
    gdi("PatBlt", {p.hdc, 1, 0, 1, 1, kPatCopy});
    // Pixel 2 is made white first, because the buffer starts out as zeros and blackness alone
    // would leave no trace.
    gdi("PatBlt", {p.hdc, 2, 0, 1, 1, kWhiteness});
    gdi("PatBlt", {p.hdc, 2, 0, 1, 1, kBlackness});
    EXPECT_EQ(p.at(0, 0), 0xFFFFFFu);
    EXPECT_EQ(p.at(1, 0), 0xFF0000u);
    EXPECT_EQ(p.at(2, 0), 0u);
    EXPECT_EQ(gdi("PatBlt", {0, 0, 0, 1, 1, kBlackness}), 1u);
}

TEST_F(Gdi, PixelsAreWrittenConvertedAndReadRaw) {
    // Each case gives the COLORREF handed to SetPixel and the raw value the pixel then holds. At
    // 32 bits red and blue swap places, so 0x123456 is stored as 0x563412. At 8 bits the pixel
    // takes bits 16 to 23 of the COLORREF, here 0x12, and not a grey level as the blits do.
    const struct {
        i32 bits;
        bool rgb555;
        u32 colorref;
        u32 stored;
    } cases[] = {
        {8, false, 0x00123456, 0x12},    {16, false, 0x000000FF, 0xF800},
        {16, false, 0x0000FF00, 0x07E0}, {16, true, 0x000000FF, 0x7C00},
        {16, true, 0x0000FF00, 0x03E0},  {32, false, 0x00123456, 0x00563412},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.colorref);
        // Compression 3 means the three table entries are the colour masks, which select 5-6-5. A
        // 16-bit section without masks is 5-5-5. The negative height makes the section top-down.
        DibDc d = c.bits == 16 && !c.rgb555 ? make_dib_dc(2, -2, 16, {0xF800, 0x07E0, 0x001F}, 3)
                                            : make_dib_dc(2, -2, static_cast<u16>(c.bits));
        // The extra high byte comes back in the answer, but must not reach the stored pixel that
        // the next check reads.
        EXPECT_EQ(gdi("SetPixel", {d.hdc, 1, 1, c.colorref | 0x02000000}), c.colorref | 0x02000000);
        // GetPixel answers the stored value as it is and does not turn it back into a COLORREF:
        // 0xF800 for 5-6-5 red, not 0x0000FF.
        EXPECT_EQ(gdi("GetPixel", {d.hdc, 1, 1}), c.stored);
        // The section is 2 pixels wide, so x = 2 is the first column outside. The next check takes
        // x = -1, just outside on the other side.
        EXPECT_EQ(gdi("GetPixel", {d.hdc, 2, 0}), kClrInvalid);
        EXPECT_EQ(gdi("GetPixel", {d.hdc, 0xFFFFFFFF, 0}), kClrInvalid);
    }
    EXPECT_EQ(gdi("GetPixel", {0, 0, 0}), kClrInvalid);
    // A new memory DC has no bitmap with pixels selected, so even 0,0 lies outside.
    EXPECT_EQ(gdi("GetPixel", {gdi("CreateCompatibleDC", {0}), 0, 0}), kClrInvalid);
}

TEST_F(Gdi, BottomUpDibRowsLieBackwardsInTheBuffer) {
    // The positive height makes the section bottom-up. Its 3 byte rows are padded to 4, so the
    // bottom row is at offset 0 and the top row at offset 4.
    DibDc d = make_dib_dc(3, 2, 8);
    ASSERT_NE(d.bits, 0u);
    // Two padded rows take 8 bytes, yet the block must have at least 12. The copy of 12 bytes
    // below relies on this.
    EXPECT_EQ(heap_block_length(guest_ptr(d.bits)) >= 12u, true);
    // An 8-bit pixel stores bits 16 to 23 of the colour, so the value to look for in the bytes is
    // 0xAB.
    gdi("SetPixel", {d.hdc, 0, 0, 0x00AB0000});
    gdi("SetPixel", {d.hdc, 2, 1, 0x00CD0000});
    u8 bytes[12];
    ASSERT_TRUE(guest_copy_in(bytes, d.bits, 12));
    // Pixel 0,0 is the start of the top row, at offset 4. Pixel 2,1 is in the bottom row, at
    // offset 0 + 2.
    EXPECT_EQ(bytes[4], 0xAB);
    EXPECT_EQ(bytes[2], 0xCD);
    EXPECT_EQ(bytes[0], 0);
}

TEST_F(Gdi, LinesWalkBresenhamWithBothEnds) {
    const GuestAddress old = put_guest_word(0);
    const char* want =
        "XX..."
        "..XX."
        ".....";
    HostDc white(5, 3, 32, 0xFF);
    gdi("MoveToEx", {white.hdc, 0, 0, 0});
    // With dx = 3 and dy = 1 the error starts at 2 and the walk visits 0,0, 1,0, 2,1 and 3,1. The
    // end point is drawn as well. The DC starts white because the default pen is black.
    EXPECT_EQ(gdi("LineTo", {white.hdc, 3, 1}), 1u);
    for (i32 y = 0; y < 3; ++y)
        for (i32 x = 0; x < 5; ++x)
            EXPECT_EQ(white.at(x, y), want[y * 5 + x] == 'X' ? 0u : 0xFFFFFFFFu) << x << "," << y;
    // The current position moved to the end; a null pen moves it too.
    u32 xy[2];
    // MoveToEx writes the previous position through its last argument, so this move reports where
    // LineTo left off, at 3,1.
    gdi("MoveToEx", {white.hdc, 4, 2, old});
    // Only four bytes are copied, so xy[0] is the one element with a value at this point.
    guest_copy_in(xy, old, 4);
    EXPECT_EQ(xy[0], 3u);
    gdi("SelectObject", {white.hdc, gdi("GetStockObject", {kNullPenId})});
    gdi("LineTo", {white.hdc, 0, 2});
    // This pixel is in the middle of the line from 4,2 to 0,2 and would have turned black under
    // the default pen.
    EXPECT_EQ(white.at(2, 2), 0xFFFFFFFFu);
    EXPECT_EQ(gdi("MoveToEx", {white.hdc, 0, 0, old}), 1u);
    // A DC without pixels still keeps a current position: LineTo draws nothing but moves it to
    // 7,8, and the next MoveToEx reports that.
    const u32 blind = gdi("CreateCompatibleDC", {0});
    gdi("LineTo", {blind, 7, 8});
    gdi("MoveToEx", {blind, 0, 0, old});
    guest_copy_in(xy, old, 8);
    EXPECT_EQ(xy[0], 7u);
    EXPECT_EQ(xy[1], 8u);
}

// Every depth pair of a blit, with the expected pixels worked out here.
u32 widen(u32 v, int bits) { return bits == 5 ? (v << 3 | v >> 2) : (v << 2 | v >> 4); }

// rgb555 has a meaning only at 16 bits, where false stands for 5-6-5. Other depths leave it false.
struct Format {
    i32 bits;
    bool rgb555;
};

// Turns a raw pixel into 0xRRGGBB. Together with from_rgb it gives the expected result of a
// converting blit: the source format goes to RGB, then RGB to the target format.
u32 to_rgb(Format f, u32 v, const std::vector<u32>& table) {
    if (f.bits == 32) return v & 0xFFFFFF;
    // Without a table the index itself is the grey level, so 0x12 becomes 0x121212. With a table
    // the index is not checked, so samples must stay below the table's size.
    if (f.bits == 8) return table.empty() ? v * 0x010101 : table[v];
    // Three equal fields give a grey: 0x4631 splits into 17, 17 and 17, each widened to 140, and
    // becomes 0x8C8C8C.
    if (f.rgb555)
        return widen(v >> 10 & 31, 5) << 16 | widen(v >> 5 & 31, 5) << 8 | widen(v & 31, 5);
    // Green has one bit more than the others: 0x8631 splits into 16, 49 and 17, which widen to
    // 0x84, 0xC7 and 0x8C.
    return widen(v >> 11 & 31, 5) << 16 | widen(v >> 5 & 63, 6) << 8 | widen(v & 31, 5);
}

// The way back from 0xRRGGBB to a raw pixel. Fields are cut, not rounded, so a 16-bit value that
// was widened returns to itself.
u32 from_rgb(Format f, u32 rgb) {
    const u32 r = rgb >> 16 & 255, g = rgb >> 8 & 255, b = rgb & 255;
    if (f.bits == 32) return rgb;
    // The weights add up to 256, so white stays 255 and a grey keeps its level. Pure red gives 255
    // * 77 >> 8 = 76.
    if (f.bits == 8) return (r * 77 + g * 151 + b * 28) >> 8;
    if (f.rgb555) return (r >> 3) << 10 | (g >> 3) << 5 | b >> 3;
    return (r >> 3) << 11 | (g >> 2) << 5 | b >> 3;
}

// A 5-6-5 section passes its masks where other formats pass colours, so the table argument has no
// effect for it.
DibDc dib_of(Format f, i32 w, i32 h, const std::vector<u32>& table) {
    if (f.bits == 16 && !f.rgb555) return make_dib_dc(w, h, 16, {0xF800, 0x07E0, 0x001F}, 3);
    return make_dib_dc(w, h, static_cast<u16>(f.bits), table);
}

// Writes a raw pixel straight into the section's memory, so the source of a blit does not depend
// on SetPixel's own conversion. It holds for top-down sections only.
void put_raw(const DibDc& d, Format f, i32 w, i32 h, i32 x, i32 y, u32 v) {
    // Top-down sections: row y starts at y * row bytes.
    const u32 row = static_cast<u32>(((w * f.bits + 31) / 32) * 4);
    (void)h;
    // Copies the low 1, 2 or 4 bytes of v, which are the pixel itself on a little-endian host.
    guest_copy_out(d.bits + y * row + x * (f.bits / 8), &v, f.bits / 8);
}

TEST_F(Gdi, BlitsConvertBetweenEveryDepthPair) {
    // The order matters: row s of the samples below is written in formats[s], so the two lists
    // must be changed together.
    const Format formats[] = {{8, false}, {16, false}, {16, true}, {32, false}};
    const std::vector<u32> table = {0x000000, 0xFF0000, 0x00FF00, 0x0000FF, 0x123456, 0xFFFFFF};
    const u32 samples[][4] = {
        {0, 1, 3, 4},                      // 8-bit indexes
        {0xF800, 0x07E0, 0x001F, 0x8631},  // 5-6-5
        {0x7C00, 0x03E0, 0x001F, 0x4631},  // 5-5-5
        {0x00FF0000, 0x0000FF00, 0x000000FF, 0x00123456},
    };
    for (int s = 0; s < 4; ++s) {
        for (int t = 0; t < 4; ++t) {
            for (bool with_table : {true, false}) {
                const Format from = formats[s], to = formats[t];
                // The table only matters to an 8-bit source. Other sources run once per target,
                // which makes 8 + 12 = 20 blits.
                if (from.bits != 8 && !with_table) continue;
                SCOPED_TRACE(testing::Message() << from.bits << (from.rgb555 ? "/555" : "")
                                                << " to " << to.bits << (to.rgb555 ? "/555" : "")
                                                << (with_table ? "" : " without a table"));
                const std::vector<u32> colours = with_table ? table : std::vector<u32>{};
                DibDc src = dib_of(from, 4, -1, colours);
                if (from.bits == 8 && !with_table) {
                    // An 8-bit DC without a colour table reads grey levels.
                    src.hdc = dc_on_pixels(guest_ptr(src.bits), 4, 1, 4, 8);
                }
                DibDc dst = dib_of(to, 4, -1, {});
                for (i32 i = 0; i < 4; ++i) put_raw(src, from, 4, 1, i, 0, samples[s][i]);
                EXPECT_EQ(gdi("BitBlt", {dst.hdc, 0, 0, 4, 1, src.hdc, 0, 0, 0xCC0020}), 1u);
                for (i32 i = 0; i < 4; ++i) {
                    const u32 rgb = to_rgb(from, samples[s][i], colours);
                    // Equal formats copy the stored value untouched. 8 bits to 8 bits is left out
                    // because it still goes through the colours: with the table, index 1 is red
                    // and arrives as grey 76, not as 1.
                    const bool raw =
                        from.bits == to.bits && from.bits != 8 && from.rgb555 == to.rgb555;
                    EXPECT_EQ(gdi("GetPixel", {dst.hdc, static_cast<u32>(i), 0}),
                              raw ? samples[s][i] : from_rgb(to, rgb))
                        << "pixel " << i;
                }
            }
        }
    }
}

TEST_F(Gdi, WideningOfSixteenBitFields) {
    // The expected values below are written out by hand and do not come from widen, so an error in
    // that helper could not hide here. A full field must reach 0xFF, where a plain shift would
    // stop at 0xF8.
    DibDc src = make_dib_dc(2, -1, 16, {0xF800, 0x07E0, 0x001F}, 3);
    DibDc dst = make_dib_dc(2, -1, 32);
    put_raw(src, {16, false}, 2, 1, 0, 0, 0xF800);
    put_raw(src, {16, false}, 2, 1, 1, 0, 0x07E0);
    gdi("BitBlt", {dst.hdc, 0, 0, 2, 1, src.hdc, 0, 0, 0xCC0020});
    EXPECT_EQ(gdi("GetPixel", {dst.hdc, 0, 0}), 0x00FF0000u);
    EXPECT_EQ(gdi("GetPixel", {dst.hdc, 1, 0}), 0x0000FF00u);
}

TEST_F(Gdi, StretchBltRepeatsAndClips) {
    HostDc src(2, 2, 32);
    // The four source pixels are numbered 1 to 4 in reading order, which lets the expected value
    // be computed from the position.
    src.set(0, 0, 1);
    src.set(1, 0, 2);
    src.set(0, 1, 3);
    src.set(1, 1, 4);
    HostDc dst(5, 4, 32, 0xEE);
    gdi("StretchBlt", {dst.hdc, 0, 0, 4, 4, src.hdc, 0, 0, 2, 2, 0xCC0020});
    // Each source pixel covers a 2 by 2 square of the target. For example 3,2 comes from source
    // 1,1, and 1 + 1 + 2 = 4.
    for (i32 y = 0; y < 4; ++y)
        for (i32 x = 0; x < 4; ++x) EXPECT_EQ(dst.at(x, y), 1u + x / 2 + 2 * (y / 2)) << x << y;
    // The stretch is 4 wide, so column 4 keeps the filler.
    EXPECT_EQ(dst.at(4, 0), 0xEEEEEEEEu);
    // Parts outside either DC are skipped; no source DC draws nothing.
    gdi("BitBlt", {dst.hdc, 3, 3, 4, 4, src.hdc, 1, 1, 0xCC0020});
    EXPECT_EQ(dst.at(3, 3), 4u);
    // Blackness needs no source pixels, yet without a source DC the call still leaves the target
    // as it was.
    gdi("BitBlt", {dst.hdc, 0, 0, 4, 4, 0, 0, 0, kBlackness});
    EXPECT_EQ(dst.at(0, 0), 1u);
}

// A blit within one DC used to run forwards only, so a scroll right or down
// copied pixels it had just written.
TEST_F(Gdi, OverlappingBlitsWithinOneDcReadTheOldPixels) {
    // Target corner, source corner, target size, source size. The first three rows move the
    // picture right, down and both, the fourth up and left, the fifth down and left. The last two
    // enlarge 3 by 3 to 6 by 6 and shrink 5 by 5 to 3 by 3, all with overlapping areas.
    const struct {
        i32 dx, dy, sx, sy, dw, dh, sw, sh;
    } cases[] = {
        {1, 0, 0, 0, 4, 4, 4, 4}, {0, 1, 0, 0, 4, 4, 4, 4}, {1, 1, 0, 0, 4, 4, 4, 4},
        {0, 0, 1, 1, 4, 4, 4, 4}, {0, 1, 1, 0, 4, 4, 4, 4}, {0, 0, 0, 0, 6, 6, 3, 3},
        {1, 1, 0, 0, 3, 3, 5, 5},
    };
    for (int variant = 0; variant < 4; ++variant) {
        // The two low bits of variant switch row order and clipping independently, which gives all
        // four combinations.
        const bool bottom_up = variant & 1, clipped = variant & 2;
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message()
                         << c.dx << "," << c.dy << " from " << c.sx << "," << c.sy
                         << (bottom_up ? " bottom-up" : "") << (clipped ? " clipped" : ""));
            const i32 n = 6;
            DibDc d = make_dib_dc(n, bottom_up ? n : -n, 32);
            // A clip region takes the pixel-by-pixel path instead of row moves.
            if (clipped) gdi("SelectClipRgn", {d.hdc, gdi("CreateRectRgn", {0, 0, 6, 6})});
            // The picture as it was before the blit. Every expected pixel is looked up here, never
            // in the DC, which the blit has changed by then.
            std::vector<u32> before(n * n);
            for (i32 y = 0; y < n; ++y)
                for (i32 x = 0; x < n; ++x) {
                    // Values run from 1 to 0x56 without a repeat, so a pixel copied from the wrong
                    // place is noticed, and each fits in the one byte kept below.
                    before[y * n + x] = static_cast<u32>(0x10 * y + x + 1);
                    // The shift puts the value in the blue byte of the COLORREF, which is the low
                    // byte of a 32-bit pixel.
                    gdi("SetPixel", {d.hdc, static_cast<u32>(x), static_cast<u32>(y),
                                     (before[y * n + x] & 0xFF) << 16});
                    // The value is read back, so the later comparison is between two answers of
                    // GetPixel.
                    before[y * n + x] =
                        gdi("GetPixel", {d.hdc, static_cast<u32>(x), static_cast<u32>(y)});
                }
            gdi("StretchBlt",
                {d.hdc, static_cast<u32>(c.dx), static_cast<u32>(c.dy), static_cast<u32>(c.dw),
                 static_cast<u32>(c.dh), d.hdc, static_cast<u32>(c.sx), static_cast<u32>(c.sy),
                 static_cast<u32>(c.sw), static_cast<u32>(c.sh), 0xCC0020});
            for (i32 j = 0; j < c.dh; ++j)
                for (i32 i = 0; i < c.dw; ++i) {
                    const i32 x = c.dx + i, y = c.dy + j;
                    // The source position is rounded down. Shrinking 5 columns to 3 takes columns
                    // 0, 1 and 3, as 5 * 2 / 3 = 3.
                    const i32 u = c.sx + c.sw * i / c.dw, v = c.sy + c.sh * j / c.dh;
                    // None of the rectangles listed above reaches past 6, so this only matters
                    // once a case that does is added.
                    if (x >= n || y >= n || u >= n || v >= n) continue;
                    EXPECT_EQ(gdi("GetPixel", {d.hdc, static_cast<u32>(x), static_cast<u32>(y)}),
                              before[v * n + u])
                        << x << "," << y;
                }
        }
    }
}

TEST_F(Gdi, DibSectionsOfOtherDepthsHaveNoDrawablePixels) {
    // For these depths a section gets a handle and memory, but its DC behaves as if it had no
    // pixels.
    for (u16 bits : {1, 4, 24}) {
        SCOPED_TRACE(bits);
        DibDc d = make_dib_dc(8, 8, bits);
        EXPECT_NE(d.bitmap, 0u);
        ASSERT_NE(d.bits, 0u);
        gdi("FillRect", {d.hdc, put_rect(0, 0, 8, 8), brush(0xFFFFFF)});
        gdi("SetPixel", {d.hdc, 7, 7, 0xFFFFFF});
        EXPECT_EQ(gdi("GetPixel", {d.hdc, 0, 0}), kClrInvalid);
        // Sized for the deepest case: 24 bits give 24 bytes a row, so 8 rows and 4 more bytes make
        // 196.
        u8 bytes[8 * 3 * 8 + 4];
        // The padded rows plus four bytes behind them, so a write just past the picture is seen
        // too. At 1 and 4 bits that is 8 rows of 4 bytes plus 4, or 36.
        const u32 size = static_cast<u32>(((8 * bits + 31) / 32) * 4 * 8 + 4);
        ASSERT_TRUE(guest_copy_in(bytes, d.bits, size));
        for (u32 i = 0; i < size; ++i) ASSERT_EQ(bytes[i], 0) << i;
        EXPECT_EQ(gdi("DeleteObject", {d.bitmap}), 1u);
    }
}

// Sizes from the guest used to be multiplied in 32 bits, so a huge bitmap
// got a tiny host buffer that drawing then overran.
TEST_F(Gdi, BitmapSizesAndDepthsAreChecked) {
    const GuestAddress out = put_guest_word();
    // Zero or negative widths, a zero height, unsupported depths and sizes that overflow. 0x10000
    // by 0x10000 at 32 bits needs 2^34 bytes, which is 0 in 32-bit arithmetic. INT32_MIN has no
    // positive counterpart to serve as a top-down height. The last one needs only 100000 bytes, so
    // its width alone must be refused.
    const struct {
        i32 width, height;
        u16 bits;
    } refused[] = {
        {0, 4, 32},
        {-4, 4, 32},
        {4, 0, 32},
        {4, 4, 0},
        {4, 4, 12},
        {4, 4, 64},
        {0x10000, 0x10000, 32},
        {0x7FFFFFFF, 2, 32},
        {2, INT32_MIN, 8},
        {100000, 1, 8},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(testing::Message() << r.width << "x" << r.height << "x" << r.bits);
        EXPECT_EQ(
            gdi("CreateDIBSection", {0, put_bitmap_info(r.width, r.height, r.bits), 0, out, 0, 0}),
            0u);
    }
    EXPECT_EQ(gdi("CreateDIBSection", {0, 0, 0, out, 0, 0}), 0u);
    EXPECT_EQ(gdi("CreateDIBSection", {0, 0x1000, 0, out, 0, 0}), 0u);
    EXPECT_EQ(gdi("CreateCompatibleBitmap", {0, 0x10000, 0x10000}), 0u);
    EXPECT_EQ(gdi("CreateCompatibleBitmap", {0, 0x7FFFFFFF, 0x7FFFFFFF}), 0u);
    EXPECT_EQ(gdi("CreateBitmap", {0x10000, 0x10000, 1, 32, 0}), 0u);
    // The byte size is again 2^34, and here the row alone, 0x40000000 * 4, already wraps to 0.
    EXPECT_EQ(gdi("CreateBitmap", {0x40000000, 4, 1, 32, 0}), 0u);
    EXPECT_EQ(gdi("CreateBitmap", {4, 0, 1, 32, 0}), 0u);
    // CreateBitmap refuses a width of -1, whereas CreateCompatibleBitmap below raises it to 1.
    EXPECT_EQ(gdi("CreateBitmap", {0xFFFFFFFF, 4, 1, 32, 0}), 0u);
    EXPECT_EQ(gdi("CreateBitmap", {4, 4, 1, 12, 0}), 0u);

    // Sizes below 2 become 1; 24 bits become 32, 1 bit becomes 8.
    const u32 dc = gdi("CreateCompatibleDC", {0});
    // Width -1 and height 0 both become 1, so the bitmap has the single pixel 0,0 and x = 1 is
    // outside.
    const u32 tiny = gdi("CreateCompatibleBitmap", {0, 0xFFFFFFFF, 0});
    ASSERT_NE(tiny, 0u);
    gdi("SelectObject", {dc, tiny});
    EXPECT_EQ(gdi("GetPixel", {dc, 0, 0}), 0u);
    EXPECT_EQ(gdi("GetPixel", {dc, 1, 0}), kClrInvalid);
    // Unlike a 24-bit DIB section, this bitmap can be drawn on, and its pixel reads back in the
    // 32-bit layout with red and blue swapped.
    const u32 wide = gdi("CreateBitmap", {4, 4, 1, 24, 0});
    gdi("SelectObject", {dc, wide});
    gdi("SetPixel", {dc, 3, 3, 0x123456});
    EXPECT_EQ(gdi("GetPixel", {dc, 3, 3}), 0x563412u);
    // The pixel holds a whole byte, 0xAB, which shows the 1-bit request got 8 bits per pixel.
    gdi("SelectObject", {dc, gdi("CreateBitmap", {3, 1, 1, 1, 0})});
    gdi("SetPixel", {dc, 2, 0, 0x00AB0000});
    EXPECT_EQ(gdi("GetPixel", {dc, 2, 0}), 0xABu);
}

TEST_F(Gdi, DibSectionsRecordTheirMemoryAndFallBackWhenTheTableIsFull) {
    const GuestAddress out = put_guest_word();
    const u32 dib = gdi("CreateDIBSection", {0, put_bitmap_info(4, 4, 32), 0, out, 0, 0});
    u32 bits = 0;
    guest_get(out, &bits);
    ASSERT_NE(bits, 0u);
    // The pixel memory is a block of the guest heap for as long as the bitmap exists. DeleteObject
    // gives it back, as the check after the deletion shows.
    EXPECT_TRUE(is_heap_block(guest_ptr(bits)));
    gdi("DeleteObject", {dib});
    EXPECT_FALSE(is_heap_block(guest_ptr(bits)));

    // Uses up the handle table: make_brush answers 0 once no entry is left. Everything after this
    // loop runs with a full table.
    while (make_brush(0, 0) != 0) {
    }
    const u32 fallback = gdi("CreateDIBSection", {0, put_bitmap_info(2, 2, 8), 0, out, 0, 0});
    // Sections still get a handle when the table is full, numbered upwards from 0xD1B00001.
    // Brushes and palettes have no such way out and answer 0 at the end of the test.
    EXPECT_EQ(fallback, 0xD1B00001u);
    EXPECT_EQ(gdi("CreateDIBSection", {0, put_bitmap_info(2, 2, 8), 0, 0, 0, 0}), 0xD1B00002u);
    // The second section was created with a null output pointer, so this still reads the address
    // of the first one's memory.
    guest_get(out, &bits);
    EXPECT_TRUE(is_heap_block(guest_ptr(bits)));
    EXPECT_EQ(gdi("DeleteObject", {fallback}), 1u);
    EXPECT_FALSE(is_heap_block(guest_ptr(bits)));
    EXPECT_EQ(gdi("CreateSolidBrush", {0}), 0u);
    EXPECT_EQ(gdi("CreatePalette", {0}), 0u);
}

TEST_F(Gdi, ColourTablesChangeWhatLaterBlitsRead) {
    DibDc src = make_dib_dc(2, -1, 8, {0x112233, 0x445566});
    DibDc dst = make_dib_dc(2, -1, 32);
    const u8 indexes[2] = {0, 1};
    guest_copy_out(src.bits, indexes, 2);
    // The top byte of a colour table entry is not part of the colour: 0xFFAABBCC is later read as
    // 0xAABBCC.
    const u32 quads[2] = {0xFFAABBCC, 0x00DDEEFF};
    // The count is cut at the end of the 256 entries: from 255 only one of five fits. From 256
    // nothing fits, and the answer is 0.
    EXPECT_EQ(gdi("SetDIBColorTable", {src.hdc, 255, 5, put_guest_bytes(quads, 8)}), 1u);
    // Entry 1 becomes 0xAABBCC and entry 0 keeps 0x112233, which is what the blit below must find.
    // Entry 2 may be written although the section was created with two colours.
    EXPECT_EQ(gdi("SetDIBColorTable", {src.hdc, 1, 2, put_guest_bytes(quads, 8)}), 2u);
    EXPECT_EQ(gdi("SetDIBColorTable", {src.hdc, 256, 1, put_guest_bytes(quads, 8)}), 0u);
    EXPECT_EQ(gdi("SetDIBColorTable", {src.hdc, 0, 1, 0}), 0u);
    // This DC is 32 bits deep and has no colour table to set.
    EXPECT_EQ(gdi("SetDIBColorTable", {dst.hdc, 0, 1, put_guest_bytes(quads, 8)}), 0u);
    gdi("BitBlt", {dst.hdc, 0, 0, 2, 1, src.hdc, 0, 0, 0xCC0020});
    EXPECT_EQ(gdi("GetPixel", {dst.hdc, 0, 0}), 0x112233u);
    EXPECT_EQ(gdi("GetPixel", {dst.hdc, 1, 0}), 0xAABBCCu);
}

// Lays out a LOGPALETTE in guest memory: version 0x300, a 16-bit count, then red, green, blue and
// a zero flags byte for each colour. Red comes first, the reverse of the byte order in a DIB
// colour table.
GuestAddress put_log_palette(const std::vector<u32>& rgb) {
    std::vector<u8> bytes(4 + 4 * rgb.size());
    bytes[0] = 0x00;
    bytes[1] = 0x03;
    bytes[2] = static_cast<u8>(rgb.size());
    bytes[3] = static_cast<u8>(rgb.size() >> 8);
    for (size_t i = 0; i < rgb.size(); ++i) {
        bytes[4 + 4 * i] = static_cast<u8>(rgb[i] >> 16);
        bytes[5 + 4 * i] = static_cast<u8>(rgb[i] >> 8);
        bytes[6 + 4 * i] = static_cast<u8>(rgb[i]);
    }
    return put_guest_bytes(bytes.data(), static_cast<u32>(bytes.size()));
}

TEST_F(Gdi, PalettesKeepEntriesAndAnswerCounts) {
    const u32 pal = gdi("CreatePalette", {put_log_palette({0xFF0000, 0x00FF00, 0x0000FF})});
    ASSERT_NE(pal, 0u);
    const GuestAddress out = sentinel_buffer(16);
    // Asks for entries 1 to 4 of a palette with three colours. The answer is still 4, because it
    // is limited by the 256 entry table and not by the colours in use. Entries not set read as
    // zero, as e[8] shows for entry 3.
    EXPECT_EQ(gdi("GetPaletteEntries", {pal, 1, 4, out}), 4u);
    u8 e[16];
    guest_copy_in(e, out, 16);
    EXPECT_EQ(e[0], 0);
    EXPECT_EQ(e[1], 0xFF);
    EXPECT_EQ(e[4 + 2], 0xFF);
    EXPECT_EQ(e[8], 0);
    // From 254 only two entries remain. With a null buffer the call just answers the count.
    EXPECT_EQ(gdi("GetPaletteEntries", {pal, 254, 9, 0}), 2u);
    EXPECT_EQ(gdi("GetPaletteEntries", {pal, 256, 1, out}), 0u);
    EXPECT_EQ(gdi("GetPaletteEntries", {pal, 0, 0, out}), 0u);
    EXPECT_EQ(gdi("GetPaletteEntries", {0, 0, 1, out}), 0u);

    const u32 dc = gdi("CreateCompatibleDC", {0});
    // SelectPalette answers the palette selected before: none the first time, then pal itself.
    EXPECT_EQ(gdi("SelectPalette", {dc, pal, 0}), 0u);
    EXPECT_EQ(gdi("SelectPalette", {dc, pal, 0}), pal);
    EXPECT_EQ(gdi("SelectPalette", {0, pal, 0}), 0u);
    // RealizePalette answers the number of entries in use, and the checks below use it to watch
    // that number change.
    EXPECT_EQ(gdi("RealizePalette", {dc}), 3u);
    const u8 entry[8] = {1, 2, 3, 0, 4, 5, 6, 0};
    // Writing entries 4 and 5 raises the count from 3 to 6, though entry 3 was not set.
    EXPECT_EQ(gdi("SetPaletteEntries", {pal, 4, 2, put_guest_bytes(entry, 8)}), 2u);
    EXPECT_EQ(gdi("RealizePalette", {dc}), 6u);
    // Of the two entries only 255 fits, so the answer is 1, and the count grows to 256.
    EXPECT_EQ(gdi("AnimatePalette", {pal, 255, 2, put_guest_bytes(entry, 8)}), 1u);
    EXPECT_EQ(gdi("RealizePalette", {dc}), 256u);
    // A size above 256 succeeds, but the count stops at 256.
    EXPECT_EQ(gdi("ResizePalette", {pal, 1000}), 1u);
    EXPECT_EQ(gdi("RealizePalette", {dc}), 256u);
    EXPECT_EQ(gdi("ResizePalette", {pal, 2}), 1u);
    EXPECT_EQ(gdi("RealizePalette", {dc}), 2u);
    // With null data the call still answers 3 and raises the count from 2 to 3.
    EXPECT_EQ(gdi("SetPaletteEntries", {pal, 0, 3, 0}), 3u);
    EXPECT_EQ(gdi("RealizePalette", {dc}), 3u);
    EXPECT_EQ(gdi("SetPaletteEntries", {0, 0, 1, put_guest_bytes(entry, 8)}), 0u);
    EXPECT_EQ(gdi("RealizePalette", {0}), 0u);

    EXPECT_EQ(gdi("GetSystemPaletteEntries", {dc, 0, 256, out}), 0u);
    // The request for 2 is not taken over: the getter below still answers 1.
    EXPECT_EQ(gdi("SetSystemPaletteUse", {dc, 2}), 1u);
    EXPECT_EQ(gdi("GetSystemPaletteUse", {dc}), 1u);
    EXPECT_EQ(gdi("UpdateColors", {dc}), 1u);
    EXPECT_EQ(gdi("CreatePalette", {0x1000}), 0u);
}

// A start of 256 or more used to wrap the count and write past the table.
TEST_F(Gdi, PaletteWritesPastTheTableAreRefused) {
    const u32 pal = gdi("CreatePalette", {put_log_palette({0x123456})});
    const std::vector<u8> entries(1024, 0xAB);
    // 1024 bytes are 256 entries, more than any call here asks for, so a refusal is due to the
    // start index and not to short input.
    const GuestAddress in = put_guest_bytes(entries.data(), 1024);
    // 256 is the first index past the table. The largest start would wrap round to a small index
    // if a count were added to it in 32 bits.
    for (u32 start : {256u, 257u, 0x10000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(start);
        EXPECT_EQ(gdi("SetPaletteEntries", {pal, start, 1, in}), 0u);
        EXPECT_EQ(gdi("AnimatePalette", {pal, start, 4, in}), 0u);
    }
    const u32 dc = gdi("CreateCompatibleDC", {0});
    gdi("SelectPalette", {dc, pal, 0});
    // The count is still the one entry the palette was created with, so no refused write has
    // raised it.
    EXPECT_EQ(gdi("RealizePalette", {dc}), 1u);
}

TEST_F(Gdi, NearestPaletteIndexTakesTheFirstOfEqualBest) {
    const u32 pal =
        gdi("CreatePalette", {put_log_palette({0x000000, 0x202020, 0x404040, 0x202020})});
    // 0x30 is 0x10 away from both 0x20 and 0x40, and the lower index wins. In the next check
    // entries 1 and 3 are the same colour, and again the first is taken.
    EXPECT_EQ(gdi("GetNearestPaletteIndex", {pal, 0x00303030}), 1u);
    EXPECT_EQ(gdi("GetNearestPaletteIndex", {pal, 0x00212121}), 1u);
    EXPECT_EQ(gdi("GetNearestPaletteIndex", {pal, 0x00FFFFFF}), 2u);
    EXPECT_EQ(gdi("GetNearestPaletteIndex", {0, 0}), 0u);
    EXPECT_EQ(gdi("GetNearestPaletteIndex", {gdi("CreatePalette", {0}), 0}), 0u);
}

TEST_F(Gdi, StretchDIBitsDrawsOnlyIntoTheBasicFrame) {
    const u32 src[4] = {1, 2, 3, 4};
    const GuestAddress bits = put_guest_bytes(src, sizeof src);
    const GuestAddress info = put_bitmap_info(2, 2, 32);
    // No frame is set yet, so nothing is drawn. The answer is the source height, and for a height
    // of -3 in the next call it is 3.
    EXPECT_EQ(gdi("StretchDIBits", {0, 0, 0, 4, 4, 0, 0, 2, 2, bits, info, 0, 0xCC0020}), 2u);
    EXPECT_EQ(gdi("StretchDIBits", {0, 0, 0, 4, 4, 0, 0, 2, 0xFFFFFFFD, bits, info, 0, 0}), 3u);
    std::vector<u32> frame(4 * 4, 0);
    // The frame is handed over as a pointer into the vector, so the vector must not be resized
    // while calls can still draw into it.
    basic_frame_set(reinterpret_cast<u8*>(frame.data()), 4, 4);
    gdi("StretchDIBits", {0, 0, 0, 4, 4, 0, 0, 2, 2, bits, info, 0, 0xCC0020});
    // Bottom-up bits: the first source row is the frame's bottom.
    EXPECT_EQ(frame[0], 3u);
    // The upper source row in memory is 1, 2 and the lower is 3, 4. Doubled and bottom-up, the
    // frame starts with 3, 3, 4, 4 and ends with 1, 1, 2, 2.
    EXPECT_EQ(frame[3], 4u);
    EXPECT_EQ(frame[15], 2u);
    // The bits address cannot be read, so the frame must keep its earlier picture.
    gdi("StretchDIBits", {0, 0, 0, 4, 4, 0, 0, 2, 2, 0x1000, info, 0, 0xCC0020});
    EXPECT_EQ(frame[0], 3u);
}

}  // namespace

namespace {

TEST_F(Gdi, GuestPointersIntoNothingFailWithErrorNoAccess) {
    // An address that is neither null nor readable. The difference matters: SetPaletteEntries
    // answers its count for null data, as tested above, but must fail for this pointer.
    constexpr u32 kNowhere = 0x00001000;
    // The palette and the 8-bit DC are valid, so in the cases that use them the bad pointer is the
    // only reason to fail.
    const u32 pal = gdi("CreatePalette", {put_log_palette({0x123456})});
    const DibDc eight = make_dib_dc(2, 2, 8);
    const struct {
        const char* name;
        std::vector<u32> args;
    } cases[] = {
        {"CreateRectRgnIndirect", {kNowhere}},
        {"CreateBrushIndirect", {kNowhere}},
        {"CreatePenIndirect", {kNowhere}},
        {"CreateDIBSection", {0, kNowhere, 0, 0, 0, 0}},
        {"CreatePalette", {kNowhere}},
        {"GetPaletteEntries", {pal, 0, 4, kNowhere}},
        {"SetPaletteEntries", {pal, 0, 4, kNowhere}},
        {"SetDIBColorTable", {eight.hdc, 0, 1, kNowhere}},
        {"GetTextMetricsA", {0, kNowhere}},
        {"AddFontResourceA", {kNowhere}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ShimCall r = call_stdcall(c.name, c.args.data(), c.args.size());
        EXPECT_EQ(r.eax, 0u);
        // 998 is ERROR_NO_ACCESS.
        EXPECT_EQ(r.last_error, 998u);
    }
    // Calls that answer success whatever they are given keep the last error.
    const ShimCall fill = call_stdcall("FillRect", {eight.hdc, kNowhere, brush(0)});
    EXPECT_EQ(fill.eax, 1u);
    EXPECT_EQ(fill.last_error, kStaleError);
}

}  // namespace

namespace {

// Lines that start or end outside the DC plot exactly the points of the
// whole walk that fall inside, worked out here by walking every point.
TEST_F(Gdi, LinesCrossingTheEdgesPlotTheirInsidePoints) {
    const struct {
        i32 x0, y0, x1, y1;
    } lines[] = {
        {-3, -3, 8, 8},  {-20, 2, 30, 3},    {2, -40, 3, 40},     {9, -1, -4, 6},
        {-5, -1, 9, -1}, {0, 0, 1000000, 3}, {-1000000, 4, 2, 0}, {6, 6, 7, 9},
    };
    for (const auto& l : lines) {
        SCOPED_TRACE(testing::Message() << l.x0 << "," << l.y0 << " to " << l.x1 << "," << l.y1);
        HostDc host(5, 5, 32);
        // Negative coordinates travel as their 32-bit pattern, since call arguments are unsigned
        // words.
        gdi("MoveToEx", {host.hdc, static_cast<u32>(l.x0), static_cast<u32>(l.y0), 0});
        gdi("SelectObject", {host.hdc, gdi("CreatePen", {0, 1, 0xFFFFFF})});
        gdi("LineTo", {host.hdc, static_cast<u32>(l.x1), static_cast<u32>(l.y1)});
        bool want[5][5] = {};
        i64 x = l.x0, y = l.y0;
        const i64 dx = std::abs(i64{l.x1} - l.x0), dy = std::abs(i64{l.y1} - l.y0);
        i64 err = dx - dy;
        // The loop plots a point, then steps along x, y or both until it reaches the end point.
        // Both conditions must use the e2 taken before err changes, otherwise diagonal steps would
        // be lost.
        for (;;) {
            if (x >= 0 && x < 5 && y >= 0 && y < 5) want[y][x] = true;
            if (x == l.x1 && y == l.y1) break;
            const i64 e2 = 2 * err;
            if (e2 >= -dy) {
                err -= dy;
                x += l.x0 < l.x1 ? 1 : -1;
            }
            if (dx >= e2) {
                err += dx;
                y += l.y0 < l.y1 ? 1 : -1;
            }
        }
        for (i32 j = 0; j < 5; ++j)
            for (i32 i = 0; i < 5; ++i)
                EXPECT_EQ(host.at(i, j), want[j][i] ? 0xFFFFFFu : 0u) << i << "," << j;
    }
}

}  // namespace

namespace {

// Huge, mirrored and ordinary rectangles mapped into small DCs. The blits
// visit only the part inside the DC and its clip; what they write there
// must be what the per-pixel rule gives, worked out here for every pixel of
// the DC from the step that covers it.
constexpr i32 kMin = INT32_MIN, kMax = INT32_MAX;

// One of the pool's extremes a sixth of the time, else a small value.
i32 pick(std::mt19937& rng, std::initializer_list<i32> pool, i32 small_low, i32 small_high) {
    // Each call takes a varying number of values from rng, so adding, removing or reordering calls
    // to pick changes every later round.
    if (rng() % 6 == 0)
        return pool.begin()[std::uniform_int_distribution<size_t>(0, pool.size() - 1)(rng)];
    return std::uniform_int_distribution<i32>(small_low, small_high)(rng);
}

TEST_F(Gdi, ClippedBlitsWriteWhatThePerPixelRuleGives) {
    // The fixed seed makes a failing round repeatable with the same standard library. The
    // distributions may give other values with another one.
    std::mt19937 rng(34);
    const Format formats[] = {{8, false}, {16, false}, {32, false}};
    int drawn = 0;
    for (int round = 0; round < 2000; ++round) {
        // The two indexes go through all nine depth pairs in every nine rounds.
        const Format sf = formats[round % 3], df = formats[(round / 3) % 3];
        const i32 dx = pick(rng, {kMin, kMin + 1, -1000000, 1000000, kMax - 1, kMax}, -5, 6);
        const i32 dy = pick(rng, {kMin, -1000000, kMax}, -4, 5);
        // The pools for the target size include 0 and -1, with which a blit must draw nothing.
        const i32 dw = pick(rng, {kMax, kMax - 1, 1000000000, 0, -1}, 1, 14);
        const i32 dh = pick(rng, {kMax, 1000000000, 0}, 1, 12);
        const i32 sx = pick(rng, {kMin, -1000000, kMax}, -2, 5);
        const i32 sy = pick(rng, {kMin, kMax}, -2, 4);
        const bool same_size = round % 5 == 0;
        // Negative source sizes mirror the picture. With equal sizes the round uses BitBlt, which
        // takes no source size.
        const i32 sw = same_size ? dw : pick(rng, {kMax, kMin, -kMax, 1000000000}, -7, 7);
        const i32 sh = same_size ? dh : pick(rng, {kMax, kMin, -kMax}, -6, 6);
        const bool clipped = round % 4 == 1;
        const i32 clip[4] = {pick(rng, {kMin}, -2, 6), pick(rng, {kMin}, -2, 6),
                             pick(rng, {kMax}, 0, 11), pick(rng, {kMax}, 0, 9)};
        SCOPED_TRACE(testing::Message()
                     << "round " << round << ": " << sf.bits << " to " << df.bits << " bits, " << dx
                     << "," << dy << " " << dw << "x" << dh << " from " << sx << "," << sy << " "
                     << sw << "x" << sh << (clipped ? " clipped" : ""));

        constexpr i32 kDw = 9, kDh = 7, kSw = 6, kSh = 5;
        HostDc src(kSw, kSh, sf.bits), dst(kDw, kDh, df.bits, 0x5A);
        for (i32 y = 0; y < kSh; ++y)
            for (i32 x = 0; x < kSw; ++x) src.set(x, y, static_cast<u32>(rng()));
        // A copy of the DC's pixels before the blit, the expected value wherever nothing may be
        // drawn.
        const HostDc before = dst;
        u32 region = 0;
        if (clipped) {
            region = gdi("CreateRectRgn", {static_cast<u32>(clip[0]), static_cast<u32>(clip[1]),
                                           static_cast<u32>(clip[2]), static_cast<u32>(clip[3])});
            gdi("SelectClipRgn", {dst.hdc, region});
        }
        if (same_size)
            gdi("BitBlt", {dst.hdc, static_cast<u32>(dx), static_cast<u32>(dy),
                           static_cast<u32>(dw), static_cast<u32>(dh), src.hdc,
                           static_cast<u32>(sx), static_cast<u32>(sy), 0xCC0020});
        else
            gdi("StretchBlt",
                {dst.hdc, static_cast<u32>(dx), static_cast<u32>(dy), static_cast<u32>(dw),
                 static_cast<u32>(dh), src.hdc, static_cast<u32>(sx), static_cast<u32>(sy),
                 static_cast<u32>(sw), static_cast<u32>(sh), 0xCC0020});
        if (region) gdi("DeleteObject", {region});

        for (i32 y = 0; y < kDh; ++y)
            for (i32 x = 0; x < kDw; ++x) {
                u32 want = before.at(x, y);
                // 64 bits are needed: with dx = INT32_MIN the difference exceeds 2^31 and does not
                // fit in an i32.
                const i64 i = i64{x} - dx, j = i64{y} - dy;
                const bool inside_clip =
                    !clipped || (x >= clip[0] && x < clip[2] && y >= clip[1] && y < clip[3]);
                if (dw > 0 && dh > 0 && inside_clip && i >= 0 && i < dw && j >= 0 && j < dh) {
                    // A mirrored source starts at sx and goes down: sx = 5, sw = -6 and dw = 6
                    // read columns 5, 4, 3 and so on. The division cuts towards zero. Both factors
                    // stay within 2^31, so the product fits in 64 bits.
                    const i64 u = i64{sx} + i64{sw} * i / dw, v = i64{sy} + i64{sh} * j / dh;
                    if (u >= 0 && u < kSw && v >= 0 && v < kSh) {
                        const u32 raw = src.at(static_cast<i32>(u), static_cast<i32>(v));
                        // This test has no 5-5-5 format, so equal depth means equal format. 8 bits
                        // to 8 bits may take the conversion, since a grey level v comes back as v
                        // * 256 >> 8 = v.
                        const bool same = sf.bits == df.bits && sf.bits != 8;
                        // A host DC has no colour table: 8 bits are grey levels.
                        want = same ? raw : from_rgb(df, to_rgb(sf, raw, {}));
                    }
                }
                ASSERT_EQ(dst.at(x, y), want) << x << "," << y;
            }
        // Counts pixels that changed, so that the final check can tell a real run from one where
        // each rectangle missed the DC.
        for (i32 y = 0; y < kDh; ++y)
            for (i32 x = 0; x < kDw; ++x) drawn += dst.at(x, y) != before.at(x, y);
        // The handle table is limited, so the DCs and the region of each round are deleted before
        // the next of the 2000 rounds.
        gdi("DeleteDC", {src.hdc});
        gdi("DeleteDC", {dst.hdc});
    }
    // The rounds draw something often enough to show the rule at work.
    EXPECT_GT(drawn, 2000);
}

}  // namespace

namespace {

// The points of LineTo's walk, every one of them, as the loop it describes.
template <class Plot>
void walk_line(i64 x0, i64 y0, i64 x1, i64 y1, Plot plot) {
    // Calls plot for each point from one end to the other, both included. That makes max(dx, dy) +
    // 1 points, and exactly one when the ends are equal. The 64-bit type leaves room for 2 * err
    // even when the ends are 2^32 apart.
    const i64 dx = std::abs(x1 - x0), dy = std::abs(y1 - y0);
    i64 err = dx - dy, x = x0, y = y0;
    for (;;) {
        plot(x, y);
        if (x == x1 && y == y1) break;
        const i64 e2 = 2 * err;
        if (e2 >= -dy) {
            err -= dy;
            x += x0 < x1 ? 1 : -1;
        }
        if (dx >= e2) {
            err += dx;
            y += y0 < y1 ? 1 : -1;
        }
    }
}

// Lines up to millions of points long, each seen through a small DC placed
// (by its viewport origin) at a random point of the walk, sometimes clipped:
// exactly the walk's points inside are drawn.
TEST_F(Gdi, LongLinesDrawTheirWalksPointsInsideTheDc) {
    std::mt19937 rng(3434);
    constexpr i32 kW = 7, kH = 5;
    for (int round = 0; round < 120; ++round) {
        // Half of the rounds use short lines, the other half lines up to millions of points long.
        const i32 reach = round < 60 ? 40 : 1000000;
        std::uniform_int_distribution<i32> coordinate(-reach, reach);
        const i32 x0 = coordinate(rng), y0 = coordinate(rng);
        // Steep, flat, diagonal and single-point lines all come up.
        i32 x1 = coordinate(rng), y1 = coordinate(rng);
        // These adjustments build on each other, so their order counts. A multiple of 13 gives a
        // flat line in even rounds and a single point in odd ones. Round 0 meets all three
        // conditions and ends as a single point.
        if (round % 7 == 0) y1 = y0 + (x1 - x0);
        if (round % 11 == 0) x1 = x0;
        if (round % 13 == 0) y1 = y0, x1 = round % 2 ? x0 : x1;
        // The length is needed before the walk in order to choose a point on it. The assertion
        // after the walk confirms the formula.
        const i64 count = std::max(std::abs(i64{x1} - x0), std::abs(i64{y1} - y0)) + 1;
        const i64 chosen = std::uniform_int_distribution<i64>(0, count - 1)(rng);
        i64 n = 0, cx = 0, cy = 0;
        walk_line(x0, y0, x1, y1, [&](i64 x, i64 y) {
            if (n++ == chosen) cx = x, cy = y;
        });
        ASSERT_EQ(n, count);
        // Moves the chosen point to 3,2, the middle of the 7 by 5 DC. It also lies within the clip
        // region, so every round has at least one pixel to draw.
        const i32 ox = static_cast<i32>(3 - cx), oy = static_cast<i32>(2 - cy);
        const bool clipped = round % 3 == 1;
        SCOPED_TRACE(testing::Message() << "round " << round << ": " << x0 << "," << y0 << " to "
                                        << x1 << "," << y1 << " origin " << ox << "," << oy);
        HostDc host(kW, kH, 32);
        gdi("SetViewportOrgEx", {host.hdc, static_cast<u32>(ox), static_cast<u32>(oy), 0});
        const u32 region = gdi("CreateRectRgn", {1, 0, 6, 4});
        if (clipped) gdi("SelectClipRgn", {host.hdc, region});
        const u32 pen = gdi("CreatePen", {0, 1, 0xFFFFFF});
        gdi("SelectObject", {host.hdc, pen});
        gdi("MoveToEx", {host.hdc, static_cast<u32>(x0), static_cast<u32>(y0), 0});
        gdi("LineTo", {host.hdc, static_cast<u32>(x1), static_cast<u32>(y1)});
        bool want[kH][kW] = {};
        walk_line(x0, y0, x1, y1, [&](i64 x, i64 y) {
            // The walk is in logical coordinates. The origin is added first, and the DC's edges
            // and the clip region are then compared in device coordinates.
            const i64 px = x + ox, py = y + oy;
            if (px < 0 || px >= kW || py < 0 || py >= kH) return;
            if (clipped && (px < 1 || px >= 6 || py >= 4)) return;
            want[py][px] = true;
        });
        for (i32 y = 0; y < kH; ++y)
            for (i32 x = 0; x < kW; ++x)
                ASSERT_EQ(host.at(x, y), want[y][x] ? 0xFFFFFFu : 0u) << x << "," << y;
        gdi("DeleteObject", {pen});
        gdi("DeleteObject", {region});
        gdi("DeleteDC", {host.hdc});
    }
}

// Lines across the whole coordinate range: what they draw in a 6 x 6 DC is
// known from their slope (a slope-2 line moves x on every second row, first
// at its second point, as the small line from 0,0 to 3,6 shows).
TEST_F(Gdi, LinesAcrossTheWholeCoordinateRange) {
    std::vector<std::pair<i64, i64>> slope_two;
    walk_line(0, 0, 3, 6, [&](i64 x, i64 y) { slope_two.emplace_back(x, y); });
    // These lines have about 2^32 points, too many to walk here, so the pictures are written out.
    // In the slope-2 line y = 0 is point 2^31, at x = -2^30 + 2^30 = 0, and the next point is at x
    // = 1. In the last line x + y is -1 at every point, so x and y are never both inside the DC.
    const struct {
        i32 x0, y0, x1, y1;
        const char* want;
    } lines[] = {
        {kMin, kMin, kMax, kMax,
         "X....."
         ".X...."
         "..X..."
         "...X.."
         "....X."
         ".....X"},
        {kMax, 2, kMin, 2,
         "......"
         "......"
         "XXXXXX"
         "......"
         "......"
         "......"},
        {4, kMin, 4, kMax,
         "....X."
         "....X."
         "....X."
         "....X."
         "....X."
         "....X."},
        // dx = 2^31 - 1, dy = 2 dx: point n is at x = -2^30 + (n + 1) / 2.
        {-(1 << 30), kMin, (1 << 30) - 1, kMax - 1,
         "X....."
         ".X...."
         ".X...."
         "..X..."
         "..X..."
         "...X.."},
        {kMin, kMax, kMax, kMin,
         "......"
         "......"
         "......"
         "......"
         "......"
         "......"},
    };
    // The slope-2 rows agree with the small line's walk.
    for (const auto& [x, y] : slope_two)
        if (y < 6) {
            // Index 3 is the slope-2 line, so its place in the table must not change. The small
            // walk's seventh point, 3,6, falls below the 6 rows and is skipped.
            EXPECT_EQ(lines[3].want[6 * y + x], 'X') << x << "," << y;
        }
    for (const auto& l : lines) {
        SCOPED_TRACE(testing::Message() << l.x0 << "," << l.y0 << " to " << l.x1 << "," << l.y1);
        HostDc host(6, 6, 32);
        const u32 pen = gdi("CreatePen", {0, 1, 0xFFFFFF});
        gdi("SelectObject", {host.hdc, pen});
        gdi("MoveToEx", {host.hdc, static_cast<u32>(l.x0), static_cast<u32>(l.y0), 0});
        EXPECT_EQ(gdi("LineTo", {host.hdc, static_cast<u32>(l.x1), static_cast<u32>(l.y1)}), 1u);
        for (i32 y = 0; y < 6; ++y)
            for (i32 x = 0; x < 6; ++x)
                EXPECT_EQ(host.at(x, y), l.want[6 * y + x] == 'X' ? 0xFFFFFFu : 0u)
                    << x << "," << y;
        gdi("DeleteObject", {pen});
        gdi("DeleteDC", {host.hdc});
    }
}

}  // namespace

namespace {

// A DIB section whose memory the game gives back (HeapFree of the bits, a
// large block with a region of its own): every drawing call on its DC, and
// every blit from it, draws nothing and answers as for a DC without pixels.
TEST_F(Gdi, ADcOverMemoryGivenBackDrawsNothing) {
    // 200 by 200 pixels of 4 bytes make 160000 bytes, the large block this test depends on.
    const DibDc gone = make_dib_dc(200, -200, 32);
    ASSERT_NE(gone.bits, 0u);
    HostDc host(4, 4, 32, 0x11);
    guest_heap_free(guest_ptr(gone.bits));
    // The precondition of the test: if the range could still be read after the free, the calls
    // below would not meet missing memory at all.
    ASSERT_FALSE(guest_range_ok(gone.bits, 4));
    const u32 white = brush(0xFFFFFF);
    EXPECT_EQ(gdi("FillRect", {gone.hdc, put_rect(0, 0, 10, 10), white}), 1u);
    EXPECT_EQ(gdi("PatBlt", {gone.hdc, 0, 0, 10, 10, kWhiteness}), 1u);
    EXPECT_EQ(gdi("Rectangle", {gone.hdc, 0, 0, 10, 10}), 1u);
    // SetPixel answers the colour it was given even though nothing is stored, while GetPixel has
    // nothing to read and answers the invalid value.
    EXPECT_EQ(gdi("SetPixel", {gone.hdc, 1, 1, 0xFF}), 0xFFu);
    EXPECT_EQ(gdi("GetPixel", {gone.hdc, 1, 1}), kClrInvalid);
    gdi("MoveToEx", {gone.hdc, 0, 0, 0});
    EXPECT_EQ(gdi("LineTo", {gone.hdc, 9, 9}), 1u);
    EXPECT_EQ(gdi("BitBlt", {gone.hdc, 0, 0, 4, 4, host.hdc, 0, 0, 0xCC0020}), 1u);
    // The one call here that draws on the host DC. Its source has no memory, so the pixels checked
    // at the end must still be the 0x11 filler.
    EXPECT_EQ(gdi("StretchBlt", {host.hdc, 0, 0, 4, 4, gone.hdc, 0, 0, 8, 8, 0xCC0020}), 1u);
    const GuestAddress text = put_guest_bytes("text", 4);
    EXPECT_EQ(gdi("TextOutA", {gone.hdc, 0, 0, text, 4}), 1u);
    for (i32 y = 0; y < 4; ++y)
        for (i32 x = 0; x < 4; ++x) EXPECT_EQ(host.at(x, y), 0x11111111u);
    gdi("DeleteDC", {gone.hdc});
    gdi("DeleteDC", {host.hdc});
}

}  // namespace
