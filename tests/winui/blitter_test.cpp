// Blt and BltFast: fills, clipping, stretching, colour keys, overlapping
// copies within one surface, raw depth changes and presenting the primary.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "tests/winui/ddraw_fixture.h"

using namespace ddtest;

namespace {

// Calls the DirectDraw surface methods by name on surfaces in guest memory and reads the pixels
// back to compare them with the expected rule. The fixture's helpers lay out the rectangles,
// colour keys and effect structures as guest bytes, and a Surface keeps the pixel address and
// pitch so that a test can read and write without going through the calls under test. Presents are
// counted by a global hook that the fixture sets before each test and clears after it.
constexpr u32 kBltColorFill = 0x400, kBltKeySrc = 0x8000, kBltKeySrcOverride = 0x10000;
constexpr u32 kBltFastSrcColorKey = 1, kBltFastDestColorKey = 2;
constexpr u32 kCkeyColorSpace = 1, kCkeySrcBlt = 8;

// The hook is a plain function without arguments, so its count has to live outside the fixture.
// SetUp zeroes it.
u32 presents = 0;
void count_present() { ++presents; }

class Blitter : public DirectDraw {
protected:
    void SetUp() override {
        // The base comes first and the hook last, so a present made while the base sets up is not
        // counted.
        DirectDraw::SetUp();
        presents = 0;
        ddraw_present_hook = count_present;
    }
    void TearDown() override { ddraw_present_hook = nullptr; }

    struct Surface {
        GuestAddress object;
        GuestAddress pixels;
        i32 width, height, bits, pitch;
        u32 at(i32 x, i32 y) const {
            // The pitch is in bytes and x in pixels: at 16 bits with a pitch of 16, pixel (3, 2)
            // is at 2 * 16 + 3 * 2 = 38. Nothing checks the range, so x and y must lie on the
            // surface.
            const GuestAddress a = pixels + u32(y * pitch + x * (bits / 8));
            switch (bits) {
                case 8:
                    return guest_read8(a);
                case 16:
                    return guest_read16(a);
                default:
                    return guest_read32(a);
            }
        }
        void set(i32 x, i32 y, u32 v) const {
            const GuestAddress a = pixels + u32(y * pitch + x * (bits / 8));
            // The value is cut to the surface's depth; a depth other than 8 or 16 is written as 32
            // bits.
            switch (bits) {
                case 8:
                    return guest_write8(a, u8(v));
                case 16:
                    return guest_write16(a, u16(v));
                default:
                    return guest_write32(a, v);
            }
        }
    };

    Surface make(i32 w, i32 h, i32 bits) {
        Surface s{offscreen(w, h, bits), 0, w, h, bits, 0};
        // Address and pitch are asked of the surface once it exists; the pitch is not worked out
        // from the width, as rows may be padded.
        s.pixels = pixels_of(s.object);
        s.pitch = i32(pitch_of(s.object));
        return s;
    }

    // Every pixel holds a value from its position, so moves show.
    static void pattern(const Surface& s) {
        // Neighbours differ but values repeat: (7, 0) and (0, 1) both hold 7. A shift by one
        // column changes a value by 1, a shift by one row by 7, until the mask wraps it.
        for (i32 y = 0; y < s.height; ++y)
            for (i32 x = 0; x < s.width; ++x) s.set(x, y, u32(y * 7 + x) & 0xFF);
    }

    // Right and bottom are exclusive, so a rectangle with equal left and right is empty.
    static GuestAddress rect(i32 l, i32 t, i32 r, i32 b) {
        const i32 v[4] = {l, t, r, b};
        return put_guest_bytes(v, 16);
    }

    static GuestAddress fx_fill(u32 colour) {
        // A DDBLTFX of 100 bytes: its size comes first and the fill colour is at 80. The source
        // key, at 92 and 96, is left to the test that needs it.
        const GuestAddress fx = alloc_guest_buffer(100);
        guest_write32(fx, 100);
        guest_write32(fx + 80, colour);
        return fx;
    }

    u32 blt(const Surface& d, GuestAddress dr, const Surface* s, GuestAddress sr, u32 flags,
            GuestAddress fx = 0) {
        // A null Surface goes to the guest as address 0, as does a rectangle left out, which
        // stands for the whole surface.
        return call("IDirectDrawSurface::Blt", {d.object, dr, s ? s->object : 0, sr, flags, fx});
    }
    u32 blt_fast(const Surface& d, i32 x, i32 y, const Surface& s, GuestAddress sr, u32 trans) {
        return call("IDirectDrawSurface::BltFast", {d.object, u32(x), u32(y), s.object, sr, trans});
    }
    // A range, unless flags leave DDCKEY_COLORSPACE out.
    void set_key(const Surface& s, u32 low, u32 high, u32 flags = kCkeySrcBlt | kCkeyColorSpace) {
        const u32 key[2] = {low, high};
        call("IDirectDrawSurface::SetColorKey", {s.object, flags, put_guest_bytes(key, 8)});
    }
};

TEST_F(Blitter, ColourFillIsClippedAndTruncatedToTheDepth) {
    const Surface s8 = make(16, 16, 8);
    pattern(s8);
    // A fill without an effects structure still succeeds, and fills with 0.
    EXPECT_EQ(blt(s8, 0, nullptr, 0, kBltColorFill), 0u);
    for (i32 y = 0; y < 16; ++y)
        for (i32 x = 0; x < 16; ++x) ASSERT_EQ(s8.at(x, y), 0u);
    // Only columns and rows 0 to 4 are on the surface, and 0x1A7 loses its high bits to become
    // 0xA7. The last two checks look just past the right and bottom edges.
    blt(s8, rect(-10, -10, 5, 5), nullptr, 0, kBltColorFill, fx_fill(0x1A7));
    EXPECT_EQ(s8.at(0, 0), 0xA7u);
    EXPECT_EQ(s8.at(4, 4), 0xA7u);
    EXPECT_EQ(s8.at(5, 4), 0u);
    EXPECT_EQ(s8.at(4, 5), 0u);

    const Surface s16 = make(4, 4, 16);
    blt(s16, 0, nullptr, 0, kBltColorFill, fx_fill(0x12345678));
    EXPECT_EQ(s16.at(3, 3), 0x5678u);
}

TEST_F(Blitter, StretchTakesSourceColumnsByTruncation) {
    const Surface src = make(320, 200, 8);
    pattern(src);
    const Surface dst = make(640, 400, 8);
    blt(dst, 0, &src, 0, 0);
    // At twice the size, (101, 57) comes from (50, 28) and the last pixel (639, 399) from (319,
    // 199).
    for (const auto& [x, y] : {std::pair{0, 0}, {1, 1}, {639, 399}, {101, 57}, {300, 200}})
        EXPECT_EQ(dst.at(x, y), src.at(x / 2, y / 2)) << x << "," << y;

    const Surface narrow = make(3, 1, 8);
    narrow.set(0, 0, 10), narrow.set(1, 0, 11), narrow.set(2, 0, 12);
    const Surface two = make(2, 1, 8);
    // Column 1 comes from 1 * 3 / 2 = 1 and so holds 11; rounding up would give column 2 and 12.
    blt(two, 0, &narrow, 0, 0);
    EXPECT_EQ(two.at(0, 0), 10u);
    EXPECT_EQ(two.at(1, 0), 11u);
}

// A key set as a colour space is a range; without DDCKEY_COLORSPACE it is
// the low value alone, whatever the high one holds.
TEST_F(Blitter, ColourKeyIsARangeWithHighRaisedToLow) {
    struct Case {
        u32 low, high, flags;
        std::vector<u32> transparent;
    } cases[] = {{5, 3, kCkeySrcBlt | kCkeyColorSpace, {5}},
                 {0, 0, kCkeySrcBlt | kCkeyColorSpace, {0}},
                 {3, 6, kCkeySrcBlt | kCkeyColorSpace, {3, 4, 5, 6}},
                 {3, 6, kCkeySrcBlt, {3}},
                 {2, 0xCDCDCDCD, kCkeySrcBlt, {2}}};
    for (const Case& c : cases) {
        const Surface src = make(8, 1, 8);
        // Each source pixel holds its own column number, so a column left at 0xEE tells which
        // value the key hid.
        for (i32 x = 0; x < 8; ++x) src.set(x, 0, u32(x));
        set_key(src, c.low, c.high, c.flags);
        const Surface dst = make(8, 1, 8);
        blt(dst, 0, nullptr, 0, kBltColorFill, fx_fill(0xEE));
        blt_fast(dst, 0, 0, src, 0, kBltFastSrcColorKey);
        for (u32 x = 0; x < 8; ++x) {
            const bool hidden =
                std::find(c.transparent.begin(), c.transparent.end(), x) != c.transparent.end();
            EXPECT_EQ(dst.at(i32(x), 0), hidden ? 0xEEu : x)
                << c.low << "-" << c.high << " flags " << c.flags << " @" << x;
        }
    }
}

TEST_F(Blitter, KeysComeFromTheSourceOrTheOverride) {
    const Surface src = make(4, 1, 8);
    for (i32 x = 0; x < 4; ++x) src.set(x, 0, u32(x));
    set_key(src, 1, 1);
    const Surface dst = make(4, 1, 8);
    auto reset = [&] { blt(dst, 0, nullptr, 0, kBltColorFill, fx_fill(0xEE)); };

    reset();
    blt_fast(dst, 0, 0, src, 0, kBltFastDestColorKey);  // destination keys do not exist
    // The source's own key of 1 is not applied either, as the source key flag was not given.
    EXPECT_EQ(dst.at(1, 0), 1u);
    reset();
    blt(dst, 0, &src, 0, kBltKeySrc);
    EXPECT_EQ(dst.at(1, 0), 0xEEu);
    EXPECT_EQ(dst.at(2, 0), 2u);
    reset();
    const GuestAddress fx = fx_fill(0);
    // The low and high of the source key inside the structure. This range of 2 to 3 replaces the
    // surface's key of 1, so pixel 1 is copied again.
    guest_write32(fx + 92, 2);
    guest_write32(fx + 96, 3);
    blt(dst, 0, &src, 0, kBltKeySrcOverride, fx);
    EXPECT_EQ(dst.at(1, 0), 1u);
    EXPECT_EQ(dst.at(2, 0), 0xEEu);
    EXPECT_EQ(dst.at(3, 0), 0xEEu);
}

// Within one surface the result is that of a copy through a separate buffer.
TEST_F(Blitter, SameSurfaceOverlapsCopyAsThroughABuffer) {
    // Moving down by 10, a plain copy from the top would read rows it had already overwritten;
    // moving up by 5 also clips the first five source rows. The last case overlaps while the
    // widths differ.
    struct Case {
        i32 dst_top;
        bool stretch;
    } cases[] = {{10, false}, {-5, false}, {3, true}};
    for (const Case& c : cases) {
        const Surface s = make(32, 120, 8);
        pattern(s);
        std::vector<u32> before(32 * 120);
        for (i32 y = 0; y < 120; ++y)
            for (i32 x = 0; x < 32; ++x) before[size_t(y * 32 + x)] = s.at(x, y);
        const i32 dw = c.stretch ? 31 : 32;
        blt(s, rect(0, c.dst_top, dw, c.dst_top + 100), &s, rect(0, 0, 32, 100), 0);
        for (i32 j = 0; j < 100; ++j) {
            const i32 y = c.dst_top + j;
            if (y < 0 || y >= 120) continue;
            for (i32 k = 0; k < dw; ++k) {
                // For a width of 31, k * 32 / 31 is k for each k from 0 to 30, so no column shifts
                // and only source column 31 is dropped.
                const i32 u = k * 32 / dw;
                ASSERT_EQ(s.at(k, y), before[size_t(j * 32 + u)])
                    << "top " << c.dst_top << " row " << y << " col " << k;
            }
        }
        // The destination ends before row -5 + 100 = 95, so that row keeps its old pixels.
        if (c.dst_top == -5) {
            EXPECT_EQ(s.at(0, 95), before[size_t(95 * 32)]);  // untouched
        }
    }
}

TEST_F(Blitter, DepthsChangeRawWithoutConversion) {
    const Surface src = make(2, 1, 32);
    src.set(0, 0, 0x00ABCDEF);
    src.set(1, 0, 0x12345678);
    const Surface dst = make(2, 1, 16);
    // Only the low 16 bits survive: 0x00ABCDEF becomes 0xCDEF, with no regard to colour channels.
    // Going wider, the byte 0x80 is filled up with zeros.
    blt(dst, 0, &src, 0, 0);
    EXPECT_EQ(dst.at(0, 0), 0xCDEFu);
    EXPECT_EQ(dst.at(1, 0), 0x5678u);
    const Surface wide = make(2, 1, 32);
    const Surface bytes = make(2, 1, 8);
    bytes.set(0, 0, 0x80);
    blt(wide, 0, &bytes, 0, 0);
    EXPECT_EQ(wide.at(0, 0), 0x80u);
}

TEST_F(Blitter, ClippedFastCopyAtTheEdges) {
    const Surface src = make(8, 8, 16);
    pattern(src);
    const Surface dst = make(8, 8, 16);
    // Columns 6 and 7 and rows 0 to 5 are left after clipping, and (x, y) comes from (x - 6, y +
    // 2). The zero checks just outside rely on a new surface starting out as zeros.
    blt_fast(dst, 6, -2, src, 0, 0);
    EXPECT_EQ(dst.at(6, 0), src.at(0, 2));
    EXPECT_EQ(dst.at(7, 5), src.at(1, 7));
    EXPECT_EQ(dst.at(5, 0), 0u);
    EXPECT_EQ(dst.at(6, 6), 0u);
    blt_fast(dst, -100000, 0x7FFFFFF0, src, 0, 0);  // nothing inside, nothing written
}

TEST_F(Blitter, MissingSourcesAndDegenerateRectangles) {
    const Surface s = make(4, 4, 8);
    EXPECT_EQ(call("IDirectDrawSurface::BltFast", {s.object, 0, 0, 0, 0, 0}), 0x80070057u);
    pattern(s);
    // With neither a source nor the fill flag, Blt reports success and draws nothing: (1, 1) keeps
    // the pattern's 7 + 1 = 8.
    EXPECT_EQ(blt(s, 0, nullptr, 0, 0), 0u);
    EXPECT_EQ(s.at(1, 1), 8u);
}

TEST_F(Blitter, ABlitIntoThePrimaryPresentsOncePerCall) {
    set_mode(64, 32, 8);
    // The pixel address is left at 0, so p serves only as a blit target; at and set must not be
    // used on it.
    Surface p{primary(false), 0, 64, 32, 8, 64};
    const Surface src = make(16, 16, 8);
    set_key(src, 0, 0);
    const Surface* none = nullptr;
    struct Case {
        const char* what;
        GuestAddress dr, sr;
        const Surface* s;
        u32 flags;
        u32 moves;
    } cases[] = {
        {"fill", 0, 0, none, kBltColorFill, 1},
        {"copy", rect(0, 0, 16, 16), 0, &src, 0, 1},
        {"stretch", rect(0, 0, 64, 32), 0, &src, 0, 1},
        {"keyed", rect(0, 0, 16, 16), 0, &src, kBltKeySrc, 1},
        {"degenerate", rect(5, 5, 5, 9), 0, &src, 0, 0},
        {"no source", 0, 0, none, 0, 0},
    };
    for (const Case& c : cases) {
        // Differences are compared, so what setting the mode and creating the primary did to the
        // counts does not matter.
        const u32 before = ddraw_change_counter(), hooks = presents;
        blt(p, c.dr, c.s, c.sr, c.flags);
        EXPECT_EQ(ddraw_change_counter() - before, c.moves) << c.what;
        EXPECT_EQ(presents - hooks, c.moves) << c.what;
    }
    const u32 before = ddraw_change_counter();
    blt_fast(p, 3, 3, src, 0, kBltFastSrcColorKey);
    EXPECT_EQ(ddraw_change_counter() - before, 1u);
}

}  // namespace

namespace {

// Destination rectangles across the whole coordinate range, stretched,
// mirrored by a source offset, keyed, or within one surface: the pixels
// inside come out as the per-pixel rule gives (destination column k takes
// source column sl + k sw / dw), and the blit visits only the surface.
TEST_F(Blitter, HugeRectanglesDrawOnlyTheSurfaceAndFollowTheRule) {
    constexpr i32 kMin = INT32_MIN, kMax = INT32_MAX;
    // The full range is 4294967295 wide, more than an i32 holds. In the first case the visible
    // pixels all map to source (2, 2). In the sixth, column 8 maps to -2147483648 + 2147483647 =
    // -1, just off the source, and the other columns miss it too, so nothing is drawn.
    const struct Case {
        i32 dl, dt, dr, db, sl, st, sr, sb;
        bool key, same;
    } cases[] = {
        {kMin, kMin, kMax, kMax, 0, 0, 4, 4, false, false},
        {kMin, kMin, kMax, kMax, 0, 0, 4, 4, true, false},
        {kMin, kMin, kMax, kMax, 0, 0, 4, 4, false, true},
        {-5, -3, 400000000, 400000000, 0, 0, 4, 4, false, false},
        {-200000000, 0, 200000000, 12, 1, 0, 3, 4, false, false},
        {0, kMin, 16, kMax, kMin, 0, kMax, 4, false, false},
        {kMin + 1, kMin + 1, kMax, kMax, -1000, -1000, 1000, 1000, false, false},
        // Same size, same depth: the clipped row copy.
        {kMin, kMin, 0, 0, kMin, kMin, 0, 0, false, false},
        {-2, -1, kMax, kMax, -2, -1, kMax, kMax, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.dl << "," << c.dt << "-" << c.dr << "," << c.db << " from " << c.sl << ","
                     << c.st << "-" << c.sr << "," << c.sb << (c.key ? " keyed" : "")
                     << (c.same ? " same surface" : ""));
        const Surface src = make(4, 4, 16), dst = make(16, 12, 16);
        const Surface& from = c.same ? dst : src;
        pattern(src);
        for (i32 y = 0; y < 12; ++y)
            for (i32 x = 0; x < 16; ++x) dst.set(x, y, u32(0x8000 + y * 16 + x));
        set_key(from, 3, 5);
        // Both copies are taken before the blit, since in the same-surface case it overwrites the
        // pixels it reads.
        std::vector<u32> before, source;
        for (i32 y = 0; y < 12; ++y)
            for (i32 x = 0; x < 16; ++x) before.push_back(dst.at(x, y));
        for (i32 y = 0; y < from.height; ++y)
            for (i32 x = 0; x < from.width; ++x) source.push_back(from.at(x, y));
        EXPECT_EQ(blt(dst, rect(c.dl, c.dt, c.dr, c.db), &from, rect(c.sl, c.st, c.sr, c.sb),
                      c.key ? kBltKeySrc : 0),
                  0u);
        // Widened before subtracting, as the difference can overflow an i32. The products below
        // stay unsigned because two factors near 2^32 fit in a u64 but not in an i64.
        const u64 dw = u64(i64{c.dr} - c.dl), dh = u64(i64{c.db} - c.dt);
        const u64 sw = u64(i64{c.sr} - c.sl), sh = u64(i64{c.sb} - c.st);
        for (i32 y = 0; y < 12; ++y)
            for (i32 x = 0; x < 16; ++x) {
                // The old pixel stays wherever the point is outside the destination, maps outside
                // the source, or is hidden by the key.
                u32 want = before[size_t(y * 16 + x)];
                const i64 k = i64{x} - c.dl, j = i64{y} - c.dt;
                if (k >= 0 && u64(k) < dw && j >= 0 && u64(j) < dh) {
                    const i64 u = c.sl + i64(u64(k) * sw / dw), v = c.st + i64(u64(j) * sh / dh);
                    if (u >= 0 && u < from.width && v >= 0 && v < from.height) {
                        const u32 value = source[size_t(v * from.width + u)];
                        if (!(c.key && value >= 3 && value <= 5)) want = value;
                    }
                }
                ASSERT_EQ(dst.at(x, y), want) << x << "," << y;
            }
        call("IDirectDrawSurface::Release", {src.object});
        call("IDirectDrawSurface::Release", {dst.object});
    }
}

}  // namespace
