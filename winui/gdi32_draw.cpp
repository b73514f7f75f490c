// gdi32 bitmaps, palettes and drawing: brushes and pens, bitmaps and DIB
// sections, palettes, rectangle fills, pixels, lines and blits with
// stretching and format conversion. Palettes never change what is drawn.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "runtime/guest_access.h"
#include "runtime/guest_memory.h"
#include "runtime/shim.h"
#include "winui/gdi32.h"
#include "winui/gdi32_internal.h"
#include "winui/gdi32_shims.h"

namespace {

// Bitmaps the guest sizes are refused past these: the largest DirectDraw
// surface is 8192 x 8192 x 32 bits, 256 MiB.
constexpr i64 kMaxBitmapSide = 16384;
// The side limit alone would still admit 16384 x 16384 x 32 bits, which is 1 GiB, so the creation
// shims check the byte size as well.
constexpr u64 kMaxBitmapBytes = 256ull << 20;
constexpr u32 kMaxDibEntries = 8192;
// These two raster operations ignore the brush in PatBlt; any other code fills with the colour of
// the selected brush.
constexpr u32 kBlackness = 0x42;
constexpr u32 kWhiteness = 0xFF0062;
constexpr u32 kBiBitfields = 3;
constexpr u32 kBsNull = 1;

// Ties a bitmap handle to the guest heap block behind it. CreateDIBSection adds a record and
// delete_dib_entry removes it and frees the block, because the bitmap object itself is created as
// not owning its pixels.
struct DibSection {
    u32 handle;
    u8* pixels;  // the guest heap block
    i32 width, height;
    bool top_down;
};

std::vector<DibSection> dib_sections;
// Handed out and counted up when the GDI object table is full, so that the section still has a
// handle under which delete_dib_entry can find its block. The value lies far outside the ranges of
// the DC, object and font handles.
u32 fallback_dib_handle = 0xD1B00001;

bool drawable_bits(i32 bits) { return bits == 8 || bits == 16 || bits == 32; }

// The gate before pixels are touched: it accepts a null dc and answers false for it. The
// reachability test comes last because the pixel span it computes needs a real depth and positive
// sides. Pass write = false for a DC that is only read.
bool drawable(const DeviceContext* dc, bool write = true) {
    return dc && dc->pixels && drawable_bits(dc->bits) && dc->width > 0 && dc->height > 0 &&
           dc_pixels_reachable(*dc, write);
}

// Saturates instead of wrapping, so a rectangle reaching past the 32-bit range keeps its
// direction: 2147483647 + 10 stays 2147483647 and does not turn into a negative edge.
i32 clamp32(i64 v) { return static_cast<i32>(std::clamp<i64>(v, INT32_MIN, INT32_MAX)); }

// No bounds are checked here, so x and y must already lie inside the DC. The pitch is negative for
// bottom-up bitmaps, where dc.pixels points at the top row and later rows sit at lower addresses.
u8* pixel_at(const DeviceContext& dc, i32 x, i32 y) {
    return dc.pixels + static_cast<ptrdiff_t>(y) * dc.pitch +
           static_cast<ptrdiff_t>(x) * (dc.bits / 8);
}

// Widens a channel to 8 bits by repeating its top bits at the bottom, so both ends of the scale
// are kept: 31 becomes 255 and 0 stays 0, while 16 becomes 128 | 4 = 132.
u32 widen5(u32 v) { return v << 3 | v >> 2; }
u32 widen6(u32 v) { return v << 2 | v >> 4; }

// A raw pixel of the DC as 0x00RRGGBB.
u32 pixel_to_rgb(const DeviceContext& dc, u32 v) {
    // Without a colour table an 8-bit value is read as a grey level: 0x40 becomes 0x404040. The
    // 16-bit layouts differ in green, which has five bits in 555 and six in 565.
    switch (dc.bits) {
        case 16:
            if (dc.rgb555)
                return widen5((v >> 10) & 31) << 16 | widen5((v >> 5) & 31) << 8 | widen5(v & 31);
            return widen5((v >> 11) & 31) << 16 | widen6((v >> 5) & 63) << 8 | widen5(v & 31);
        case 8:
            return dc.colour_table ? dc.colour_table[v & 0xFF] & 0xFFFFFF : (v & 0xFF) * 0x010101;
        default:
            return v & 0xFFFFFF;
    }
}

// Takes 0x00RRGGBB, the order pixel_to_rgb produces, and not the 0x00BBGGRR order that
// colour_to_pixel takes. Mixing the two up swaps red and blue.
u32 rgb_to_pixel(const DeviceContext& dc, u32 rgb) {
    const u32 r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
    switch (dc.bits) {
        case 16:
            if (dc.rgb555) return (r >> 3) << 10 | (g >> 3) << 5 | b >> 3;
            return (r >> 3) << 11 | (g >> 2) << 5 | b >> 3;
        case 8:
            // Weighted brightness. The weights add up to 256, so the shift by 8 brings white back
            // to exactly 255 and the result always fits in a byte.
            return (r * 77 + g * 151 + b * 28) >> 8;
        default:
            return rgb;
    }
}

// Pixel bytes of a DC: [*low, *high).
void pixel_span(const DeviceContext& dc, const u8** low, const u8** high) {
    // With a negative pitch the last row is the lowest in memory, hence the min and max below. For
    // 2 x 3 pixels of 32 bits, pitch -8 and pixels at offset 16, last is -16 and the span is [0,
    // 24). Padding after the final row is left out.
    const ptrdiff_t last = static_cast<ptrdiff_t>(dc.height - 1) * dc.pitch;
    const u8* first_row = std::min(dc.pixels, dc.pixels + last);
    *low = first_row;
    *high =
        std::max(dc.pixels, dc.pixels + last) + static_cast<ptrdiff_t>(dc.width) * (dc.bits / 8);
}

// Compares whole spans, so two areas side by side in one buffer count as overlapping even when
// they share no pixel. That costs gdi_blit an ordered pass or a copy but never gives a wrong
// picture.
bool pixels_overlap(const DeviceContext& a, const DeviceContext& b) {
    const u8 *a_low, *a_high, *b_low, *b_high;
    pixel_span(a, &a_low, &a_high);
    pixel_span(b, &b_low, &b_high);
    return a_low < b_high && b_low < a_high;
}

// Half open, and empty whenever first >= end. The functions below may return first greater than
// end, so test for emptiness that way and not with first == end.
struct Span {
    i64 first, end;
};

// The device coordinates [first, end) along x or y that a pixel may have:
// inside the DC and, when set, its clip rectangle.
Span device_range(const DeviceContext& dc, bool along_x) {
    i64 low = 0, high = along_x ? dc.width : dc.height;
    if (dc.clip) {
        low = std::max<i64>(low, along_x ? dc.clip_left : dc.clip_top);
        high = std::min<i64>(high, along_x ? dc.clip_right : dc.clip_bottom);
    }
    return {low, high};
}

// The steps n of [0, count) whose coordinate origin + step n (step 1 or -1)
// lies in range.
Span steps_within(i64 origin, i64 step, i64 count, Span range) {
    // Solves the range for n. Walking down from origin 5 into [0, 4) with count 10 gives steps 2
    // to 5, which are the coordinates 3 to 0; the + 1 terms appear because the end of the range is
    // exclusive.
    if (step > 0)
        return {std::max<i64>(0, range.first - origin), std::min(count, range.end - origin)};
    return {std::max<i64>(0, origin - range.end + 1), std::min(count, origin - range.first + 1)};
}

Span inside_steps(i64 origin, i64 count, const DeviceContext& dc, bool along_x) {
    return steps_within(origin, 1, count, device_range(dc, along_x));
}

// The walk of LineTo (Bresenham from (x0, y0) to (x1, y1), both ends
// drawn: err = dx - dy, step x when 2 err >= -dy, step y when dx >= 2 err)
// in closed form. The major coordinate moves at every step; after n steps
// the minor one has moved floor((2 n minor + major) / (2 major)) times, so
// any point of the walk can be had without walking up to it.
class LineWalk {
public:
    LineWalk(i64 x0, i64 y0, i64 x1, i64 y1)
        : x0_(x0),
          y0_(y0),
          dx_(std::abs(x1 - x0)),
          dy_(std::abs(y1 - y0)),
          sx_(x0 < x1 ? 1 : -1),
          sy_(y0 < y1 ? 1 : -1),
          x_major_(dx_ >= dy_) {}

    // Points 0 to steps() inclusive.
    i64 steps() const { return std::max(dx_, dy_); }

    // For a walk from (0, 0) to (5, 2) the minor coordinate at n = 0 to 5 is 0, 0, 1, 1, 2, 2. At
    // n = steps() the formula yields exactly the minor distance, so the walk ends on the requested
    // point.
    void point(i64 n, i64* x, i64* y) const {
        if (x_major_) {
            *x = x0_ + sx_ * n;
            *y = y0_ + sy_ * minor_moves(n, dy_, dx_);
        } else {
            *x = x0_ + sx_ * minor_moves(n, dx_, dy_);
            *y = y0_ + sy_ * n;
        }
    }

    // The steps whose point, moved by (ox, oy), lies inside the DC and its
    // clip. Both coordinates are monotonic in n, so they are one run.
    Span inside(const DeviceContext& dc, i64 ox, i64 oy) const {
        const i64 count = steps() + 1;
        // The major coordinate moves by one at each step, so its part of the answer comes straight
        // from arithmetic. This run then bounds the search for the minor coordinate.
        const Span run = x_major_ ? steps_within(x0_ + ox, sx_, count, device_range(dc, true))
                                  : steps_within(y0_ + oy, sy_, count, device_range(dc, false));
        if (run.first >= run.end) return run;
        // The minor coordinate: where it enters the range and where it
        // leaves it again, by bisection.
        const Span range = device_range(dc, !x_major_);
        const i64 step = x_major_ ? sy_ : sx_;
        auto minor_at = [&](i64 n) {
            i64 x, y;
            point(n, &x, &y);
            return x_major_ ? y + oy : x + ox;
        };
        // Both predicates turn true once and stay true along the walk, which is what first_step
        // needs. The visible run goes from the first step that has entered to the first that is
        // gone. A line that never enters gives run.end for both, and one that starts beyond the
        // range gives run.first for both, so each comes out empty.
        auto entered = [&](i64 n) {
            return step > 0 ? minor_at(n) >= range.first : minor_at(n) < range.end;
        };
        auto gone = [&](i64 n) {
            return step > 0 ? minor_at(n) >= range.end : minor_at(n) < range.first;
        };
        return {first_step(run.first, run.end, entered), first_step(run.first, run.end, gone)};
    }

private:
    static i64 minor_moves(i64 n, i64 minor, i64 major) {
        // A line whose two ends coincide has no major distance. It is still one point, and this
        // keeps the division below from dividing by zero.
        if (major == 0) return 0;
        using i128 = __int128;
        // Ends anywhere in the 32-bit range can be almost 2^32 apart, so 2 * n * minor can reach
        // about 2^65, more than 64 bits hold.
        return static_cast<i64>((i128{2} * n * minor + major) / (i128{2} * major));
    }
    // The first n of [first, end) where a predicate that turns true once and
    // stays true holds, else end.
    template <class Pred>
    static i64 first_step(i64 first, i64 end, Pred holds) {
        while (first < end) {
            const i64 mid = first + (end - first) / 2;
            if (holds(mid))
                end = mid;
            else
                first = mid + 1;
        }
        return first;
    }

    i64 x0_, y0_, dx_, dy_, sx_, sy_;
    bool x_major_;
};

// Returns null when no object slot is free and then leaves pixels alone: the caller that allocated
// them has to free them. The handle may be used only when an object came back.
GdiObject* new_bitmap(u32* handle, i32 width, i32 height, i32 bits, u8* pixels, i32 pitch,
                      bool owns) {
    GdiObject* o = gdi_object_new(handle);
    if (!o) return nullptr;
    o->kind = kKindBitmap;
    // Other depths keep their memory but have no pixels GDI can draw on.
    o->pixels = drawable_bits(bits) ? pixels : nullptr;
    o->width_or_right = width;
    o->height_or_bottom = height;
    o->pitch = pitch;
    o->bits = bits;
    o->owns_pixels = owns;
    return o;
}

// Checks the kind as well as the handle, so a palette shim given a bitmap or brush handle acts as
// if there were no palette.
GdiObject* palette(u32 handle) {
    GdiObject* o = gdi_object(handle);
    return o && o->kind == kKindPalette ? o : nullptr;
}

// The colour of a selected brush or pen of the given kind, or fallback when
// the handle names none; *null is set for a null-style one.
u32 tool_colour(u32 handle, u32 kind, u32 fallback, bool* null) {
    const GdiObject* o = gdi_object(handle);
    *null = false;
    // The fallback is a visible tool, since *null stays false here. Rectangle relies on this to
    // fill white and outline in black when the DC has no usable brush or pen.
    if (!o || o->kind != kind) return fallback;
    *null = static_cast<u32>(o->style_or_left) == kNullStyle;
    return o->colour;
}

// The right and bottom edges are exclusive, so the frame lies wholly inside the rectangle: from
// left 10 to right 20 the vertical lines are columns 10 and 19. The corners are painted twice with
// the same colour.
void frame_edges(DeviceContext* dc, i32 left, i32 top, i32 right, i32 bottom, u32 colour) {
    gdi_fill_rect(dc, left, top, right, clamp32(i64{top} + 1), colour);
    gdi_fill_rect(dc, left, clamp32(i64{bottom} - 1), right, bottom, colour);
    gdi_fill_rect(dc, left, top, clamp32(i64{left} + 1), bottom, colour);
    gdi_fill_rect(dc, clamp32(i64{right} - 1), top, right, bottom, colour);
}

bool read_rect(GuestAddress at, i32 (&r)[4]) { return at && guest_copy_in(r, at, sizeof r); }

}  // namespace

bool dc_pixels_reachable(const DeviceContext& dc, bool write) {
    const u8* base = guest_reservation_base();
    // Pixels outside the guest reservation are host memory, which the guest's own memory calls do
    // not manage, so only addresses within it go on to the range check.
    if (!base || dc.pixels < base || dc.pixels >= base + kGuestSpaceSize) return true;
    // Guest memory the game may have given back since the DC was made.
    const u8 *low, *high;
    pixel_span(dc, &low, &high);
    const u64 length = static_cast<u64>(high - low);
    // A negative pitch can put the lowest row in front of the reservation even though dc.pixels is
    // inside it. Both tests must pass before the narrowing casts below, which would otherwise
    // check a different range.
    if (low < base || length > 0xFFFFFFFFu) return false;
    const GuestAddress at = static_cast<GuestAddress>(low - base);
    const u32 n = static_cast<u32>(length);
    return write ? guest_range_writable(at, n) : guest_range_ok(at, n);
}

u32 colour_to_pixel(const DeviceContext& dc, u32 c) {
    // The input is a COLORREF, with red in the low byte. Pure red, 0x0000FF, becomes 0xFF0000 at
    // 32 bits, 0xF800 in 565 and 0x7C00 in 555.
    const u32 r = c & 0xFF, g = (c >> 8) & 0xFF, b = (c >> 16) & 0xFF;
    switch (dc.bits) {
        case 16:
            if (dc.rgb555) return (r >> 3) << 10 | (g >> 3) << 5 | b >> 3;
            return (r >> 3) << 11 | (g >> 2) << 5 | b >> 3;
        case 8:
            return b;
        default:
            return r << 16 | g << 8 | b;
    }
}

// Like pixel_at, this trusts the caller to have checked the bounds and the clip. The memcpy keeps
// the store valid when the pixel address is not aligned for its size.
void put_pixel(const DeviceContext& dc, i32 x, i32 y, u32 value) {
    u8* p = pixel_at(dc, x, y);
    if (dc.bits == 8) {
        *p = static_cast<u8>(value);
    } else if (dc.bits == 16) {
        const u16 v = static_cast<u16>(value);
        std::memcpy(p, &v, 2);
    } else {
        std::memcpy(p, &value, 4);
    }
}

u32 get_pixel(const DeviceContext& dc, i32 x, i32 y) {
    const u8* p = pixel_at(dc, x, y);
    if (dc.bits == 8) return *p;
    if (dc.bits == 16) {
        u16 v;
        std::memcpy(&v, p, 2);
        return v;
    }
    u32 v;
    std::memcpy(&v, p, 4);
    return v;
}

// Takes logical coordinates, with right and bottom exclusive, and a COLORREF. Callers need not
// check the DC: a null or undrawable one is ignored.
void gdi_fill_rect(DeviceContext* dc, i32 left, i32 top, i32 right, i32 bottom, u32 colour) {
    if (!drawable(dc)) return;
    // The origins are applied in 64 bits because guest coordinates may sit at either end of the
    // 32-bit range. The corners are then put in order, so a rectangle given backwards fills the
    // same area, and cut to the DC before the loops, which keeps their length bounded by its size.
    const i64 ox = i64{dc->viewport_x} - dc->window_x, oy = i64{dc->viewport_y} - dc->window_y;
    i64 x0 = left + ox, x1 = right + ox, y0 = top + oy, y1 = bottom + oy;
    if (x0 > x1) std::swap(x0, x1);
    if (y0 > y1) std::swap(y0, y1);
    x0 = std::max<i64>(x0, 0);
    y0 = std::max<i64>(y0, 0);
    x1 = std::min<i64>(x1, dc->width);
    y1 = std::min<i64>(y1, dc->height);
    const u32 value = colour_to_pixel(*dc, colour);
    for (i64 y = y0; y < y1; ++y)
        for (i64 x = x0; x < x1; ++x)
            if (dc_clip_ok(*dc, static_cast<i32>(x), static_cast<i32>(y)))
                put_pixel(*dc, static_cast<i32>(x), static_cast<i32>(y), value);
    if (dc->screen) gdi_screen_changed();
}

void gdi_blit(DeviceContext* dst, i32 dx, i32 dy, i32 dw, i32 dh, DeviceContext* src, i32 sx,
              i32 sy, i32 sw, i32 sh) {
    if (!drawable(dst) || !drawable(src, false) || dw <= 0 || dh <= 0) return;
    // Equal layouts let the bytes move without conversion. 8-bit pairs are excluded because each
    // side may have its own colour table, so the same index can mean different colours.
    const bool raw = dst->bits == src->bits && dst->bits != 8 && dst->rgb555 == src->rgb555;
    const bool stretch = sw != dw || sh != dh;
    if (dst->screen) gdi_screen_changed();

    // A blit within one buffer reads every source pixel before it is
    // overwritten: a plain shift runs in the order of the shift, anything
    // else reads from a copy of the source.
    DeviceContext source = *src;
    std::vector<u8> copy;
    bool rows_down = false, columns_down = false;
    if (pixels_overlap(*dst, *src)) {
        if (!stretch && dst->pitch == src->pitch && dst->bits == src->bits) {
            auto address = [](const DeviceContext& dc, i32 x, i32 y) {
                return reinterpret_cast<intptr_t>(dc.pixels) + intptr_t{y} * dc.pitch +
                       intptr_t{x} * (dc.bits / 8);
            };
            // Moving to a later address must copy the last pixels first, or the start of the run
            // would overwrite source pixels not yet read. Scrolling one row down with a positive
            // pitch thus starts at the bottom row; with a negative pitch later rows lie at lower
            // addresses, and the row order flips.
            const bool later = address(*dst, dx, dy) > address(*src, sx, sy);
            columns_down = later;
            rows_down = later == (dst->pitch > 0);
        } else {
            const u8 *low, *high;
            pixel_span(*src, &low, &high);
            // Without host memory for the copy the blit draws nothing.
            try {
                copy.assign(low, high);
            } catch (const std::bad_alloc&) {
                return;
            }
            // Keeps the offset of the first row within the span, so a bottom-up source with its
            // negative pitch still addresses the same pixels inside the copy.
            source.pixels = copy.data() + (src->pixels - low);
        }
    }

    // Only the destination rows and columns inside the DC and its clip are
    // visited; every other one would be skipped pixel by pixel anyway.
    const Span rows = inside_steps(dy, dh, *dst, false), cols = inside_steps(dx, dw, *dst, true);
    // Source column of each visited destination column, -1 outside the source.
    thread_local std::vector<i32> source_columns;
    // The table is kept per thread and only resized, so repeated blits reuse its memory. It is
    // indexed from cols.first, not from the left edge of the destination rectangle.
    if (cols.first < cols.end && rows.first < rows.end) {
        source_columns.resize(static_cast<size_t>(cols.end - cols.first));
        for (i64 i = cols.first; i < cols.end; ++i) {
            // The step i counts from the unclipped left edge, so clipping hides part of the
            // picture without shifting or rescaling it. Stretching 4 source columns to 8 from sx =
            // 0, destination column 5 reads source column 4 * 5 / 8 = 2.
            const i64 u = sw == dw ? i64{sx} + i : i64{sx} + (i64{sw} * i) / dw;
            source_columns[static_cast<size_t>(i - cols.first)] =
                u >= 0 && u < source.width ? static_cast<i32>(u) : -1;
        }
    }
    const i64 bytes = dst->bits / 8;
    for (i64 n = rows.first; n < rows.end; ++n) {
        const i64 j = rows_down ? rows.end - 1 - (n - rows.first) : n;
        const i64 y = i64{dy} + j;
        const i64 v = sh == dh ? i64{sy} + j : i64{sy} + (i64{sh} * j) / dh;
        // Destination rows that have no source row keep what they showed before; the same holds
        // for columns marked -1 in the table.
        if (v < 0 || v >= source.height) continue;
        if (raw && !stretch && !dst->clip) {
            // The columns inside both DCs, moved as one run.
            const i64 first = std::max(cols.first, -i64{sx});
            // Column i reads source column sx + i, so i runs from -sx up to source.width - sx.
            // With sx = -3 the first three destination columns are skipped. The move has to be a
            // memmove because source and destination may share the row.
            const i64 end = std::min(cols.end, source.width - i64{sx});
            if (first < end)
                std::memmove(pixel_at(*dst, static_cast<i32>(dx + first), static_cast<i32>(y)),
                             pixel_at(source, static_cast<i32>(sx + first), static_cast<i32>(v)),
                             static_cast<size_t>((end - first) * bytes));
            continue;
        }
        // The visited columns lie inside the clip already.
        const u8* source_row = pixel_at(source, 0, static_cast<i32>(v));
        u8* row = pixel_at(*dst, 0, static_cast<i32>(y));
        const i32* table = source_columns.data();
        auto each_column = [&](auto pixel) {
            for (i64 m = cols.first; m < cols.end; ++m) {
                // The row order alone does not protect a shift within one row: moving right by one
                // pixel has to run from the right end, or the first pixel would be smeared across
                // the row.
                const i64 i = columns_down ? cols.end - 1 - (m - cols.first) : m;
                const i32 u = table[i - cols.first];
                if (u >= 0) pixel(i64{dx} + i, u);
            }
        };
        if (raw && bytes == 4) {
            each_column(
                [&](i64 x, i32 u) { std::memcpy(row + 4 * x, source_row + 4 * i64{u}, 4); });
        } else if (raw) {
            each_column(
                [&](i64 x, i32 u) { std::memcpy(row + 2 * x, source_row + 2 * i64{u}, 2); });
        } else {
            each_column([&](i64 x, i32 u) {
                const u32 value = get_pixel(source, u, static_cast<i32>(v));
                put_pixel(*dst, static_cast<i32>(x), static_cast<i32>(y),
                          rgb_to_pixel(*dst, pixel_to_rgb(source, value)));
            });
        }
    }
    // The hook runs after the last row is written, so a presenter sees the finished blit.
    if (dst->screen && gdi_present_hook) gdi_present_hook();
}

u32 make_gdi_bitmap(i32 width, i32 height, i32 bits, u8* pixels, bool top_down,
                    const u8* colour_table, u32 colour_count, bool rgb555) {
    // DIB rows are padded to whole 32-bit words: 5 pixels of 24 bits are 120 bits, which round up
    // to 4 words or 16 bytes.
    const i32 row = static_cast<i32>(((i64{width} * bits + 31) / 32) * 4);
    u8* first = pixels;
    i32 pitch = row;
    // A bottom-up DIB stores its last row first. Pointing at the end of the block and stepping
    // backwards lets the rest of the code treat row 0 as the top for both kinds.
    if (!top_down && pixels) {
        first = pixels + static_cast<ptrdiff_t>(height - 1) * row;
        pitch = -row;
    }
    u32 h;
    GdiObject* o = new_bitmap(&h, width, height, bits, first, pitch, false);
    if (!o) return 0;
    if (bits <= 8) {
        // The table has 256 entries whatever the depth, zeroed first, so indexes past colour_count
        // read as black and never run off the end. Each quad is blue, green, red and a spare byte,
        // which loads as 0x00RRGGBB once the spare byte is masked off.
        o->colours = new u32[256]();
        o->entry_count = 256;
        for (u32 i = 0; i < std::min<u32>(colour_count, 256); ++i) {
            u32 quad;
            std::memcpy(&quad, colour_table + 4 * i, 4);
            o->colours[i] = quad & 0xFFFFFF;
        }
    }
    o->rgb555 = bits == 16 && rgb555;
    return h;
}

// When this answers 0 the pixels still belong to the caller, even with owns_pixels set, because no
// object exists to free them.
u32 make_bitmap_on_pixels(i32 width, i32 height, i32 bits, u8* pixels, bool owns_pixels) {
    u32 h;
    if (!new_bitmap(&h, width, height, bits, pixels, width * bits / 8, owns_pixels)) return 0;
    return h;
}

// Answers whether the handle had a block to free. The last record is moved into the gap, so the
// list order is not kept, and the function returns at once because the loop cannot go on after the
// list has shrunk.
bool delete_dib_entry(u32 handle) {
    for (DibSection& d : dib_sections) {
        if (d.handle != handle || !d.pixels) continue;
        guest_heap_free(d.pixels);
        d = dib_sections.back();
        dib_sections.pop_back();
        return true;
    }
    return false;
}

// Shims: brushes and pens.

void CreateSolidBrush() { shim_return(make_brush(shim_arg(1), 0), 1); }

// Shim arguments count from 1, and the last number given to shim_return is the parameter count of
// the Win32 call: 2 here, for the hatch and the colour. It has to be right on every return path.
void CreateHatchBrush() { shim_return(make_brush(shim_arg(2), 0), 2); }

void CreateBrushIndirect() {
    // A null pointer is not an error here: the zeroed defaults then make a solid black brush. Only
    // a non-null address that cannot be read is refused.
    u32 brush[3] = {0, 0, 0};  // lbStyle, lbColor, lbHatch
    if (shim_arg(1) && !guest_copy_in(brush, shim_arg(1), sizeof brush))
        return shim_return(bad_pointer(0), 1);
    shim_return(make_brush(brush[1], brush[0] == kBsNull ? kNullStyle : 0), 1);
}

void CreatePen() {
    shim_return(make_pen(shim_arg(1), static_cast<i32>(shim_arg(2)), shim_arg(3)), 3);
}

void CreatePenIndirect() {
    // The defaults, a black pen of width 1, serve a null pointer. The width is a POINT in the
    // guest structure, which is why the colour is the fourth word and not the third.
    u32 pen[4] = {0, 1, 0, 0};  // lopnStyle, lopnWidth.x, .y, lopnColor
    if (shim_arg(1) && !guest_copy_in(pen, shim_arg(1), sizeof pen))
        return shim_return(bad_pointer(0), 1);
    shim_return(make_pen(pen[0], static_cast<i32>(pen[1]), pen[3]), 1);
}

// Shims: bitmaps.

void CreateCompatibleBitmap() {
    // Zero and negative sides become 1, so such a request yields a one-pixel line or dot instead
    // of a failure. The result has 32 bits per pixel whatever the depth of the DC.
    const i64 w = std::max<i64>(static_cast<i32>(shim_arg(2)), 1);
    const i64 h = std::max<i64>(static_cast<i32>(shim_arg(3)), 1);
    const u64 size = static_cast<u64>(w) * static_cast<u64>(h) * 4;
    if (w > kMaxBitmapSide || h > kMaxBitmapSide || size > kMaxBitmapBytes)
        return shim_return(0, 3);
    u8* pixels = static_cast<u8*>(std::calloc(size, 1));
    if (!pixels) return shim_return(0, 3);
    u32 handle;
    if (!new_bitmap(&handle, static_cast<i32>(w), static_cast<i32>(h), 32, pixels,
                    static_cast<i32>(w * 4), true)) {
        // No object took ownership, so the block must be freed by hand on this path; on success it
        // goes with the bitmap.
        std::free(pixels);
        return shim_return(0, 3);
    }
    shim_return(handle, 3);
}

void CreateBitmap() {
    const i64 w = static_cast<i32>(shim_arg(1)), h = static_cast<i32>(shim_arg(2));
    i32 bits = static_cast<i32>(shim_arg(4));
    // Depths below 9 are stored as one byte per pixel and 24 bits as 32, which leaves only depths
    // that GDI drawing here can handle. Others, such as 12, are refused below.
    if (bits < 9) bits = 8;
    if (bits == 24) bits = 32;
    const u64 size = static_cast<u64>(w) * static_cast<u64>(h) * static_cast<u64>(bits / 8);
    if (!drawable_bits(bits) || w <= 0 || h <= 0 || w > kMaxBitmapSide || h > kMaxBitmapSide ||
        size > kMaxBitmapBytes)
        return shim_return(0, 5);
    u8* pixels = static_cast<u8*>(std::calloc(size, 1));
    if (!pixels) return shim_return(0, 5);
    u32 handle;
    if (!new_bitmap(&handle, static_cast<i32>(w), static_cast<i32>(h), bits, pixels,
                    static_cast<i32>(w * bits / 8), true)) {
        std::free(pixels);
        return shim_return(0, 5);
    }
    shim_return(handle, 5);
}

void CreateDIBSection() {
    const GuestAddress info = shim_arg(2), bits_out = shim_arg(4);
    struct {
        u32 size;
        i32 width, height;
        u16 planes, bit_count;
        u32 compression, size_image, x_ppm, y_ppm, clr_used, clr_important;
    } header;
    static_assert(sizeof header == 40);
    if (!info) return shim_return(0, 6);
    if (!guest_copy_in(&header, info, sizeof header)) return shim_return(bad_pointer(0), 6);
    const i32 bits = header.bit_count;
    // The height is widened before abs because the most negative 32-bit value has no positive
    // counterpart in 32 bits. Its sign is read again later to tell a top-down section from a
    // bottom-up one.
    const i64 width = header.width, height = std::abs(i64{header.height});
    const u64 row = static_cast<u64>(((width * bits + 31) / 32) * 4);
    const u64 size = static_cast<u64>(height) * row + 4;
    const bool known_depth =
        bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
    if (!known_depth || width <= 0 || height == 0 || width > kMaxBitmapSide ||
        height > kMaxBitmapSide || size > kMaxBitmapBytes)
        return shim_return(0, 6);

    u8 table[256 * 4] = {};
    u32 count = 0;
    if (bits <= 8) {
        // A colour count of zero means a full table for the depth, so 16 entries at 4 bits. The
        // cap at 256 keeps the copy within the local table however large a count the guest gives.
        count = header.clr_used & 0xFFFFFF;
        if (count == 0) count = 1u << bits;
        count = std::min<u32>(count, 256);
        // The colours follow the header at the size it states, not at a fixed 40 bytes. The sum is
        // taken in 64 bits so that a huge size cannot wrap round to a low address; an unreadable
        // table leaves all the colours black.
        const u64 at = u64{info} + header.size;
        if (at > 0xFFFFFFFFull || !guest_copy_in(table, static_cast<u32>(at), 4 * count)) count = 0;
    }
    bool rgb555 = true;
    if (bits == 16 && header.compression == kBiBitfields) {
        u32 green = 0;
        // The three channel masks follow the 40-byte header, so green is at offset 44. A mask of
        // 0x07E0 is six bits wide and means 565; any other value keeps 555, the default for 16-bit
        // DIBs.
        if (guest_get(info + 44, &green) && (green & 0xFFFF) == 0x07E0) rgb555 = false;
    }

    u8* pixels = static_cast<u8*>(guest_heap_alloc(static_cast<u32>(size), true));
    const bool top_down = header.height < 0;
    u32 handle = make_gdi_bitmap(static_cast<i32>(width), static_cast<i32>(height), bits, pixels,
                                 top_down, table, count, rgb555);
    if (!handle) handle = fallback_dib_handle++;
    if (dib_sections.size() < kMaxDibEntries)
        dib_sections.push_back(
            {handle, pixels, static_cast<i32>(width), static_cast<i32>(height), top_down});
    if (bits_out) guest_put<u32>(bits_out, pixels ? to_guest(pixels) : 0);
    shim_return(handle, 6);
}

void SetDIBColorTable() {
    const DeviceContext* dc = dc_record(shim_arg(1));
    const u32 start = shim_arg(2), count = shim_arg(3);
    const GuestAddress colours = shim_arg(4);
    GdiObject* o = dc ? gdi_object(dc->bitmap) : nullptr;
    // Works on the bitmap selected into the DC. Refusing start above 255 keeps 256 - start from
    // going below 1; with start 250 and count 20, six entries are set and 6 is returned.
    if (!o || o->kind != kKindBitmap || !o->colours || start > 255) return shim_return(0, 4);
    const u32 n = std::min(count, 256 - start);
    std::vector<u32> quads(n);
    if (n && !colours) return shim_return(0, 4);
    if (n && !guest_copy_in(quads.data(), colours, 4 * n)) return shim_return(bad_pointer(0), 4);
    for (u32 i = 0; i < n; ++i) o->colours[start + i] = quads[i] & 0xFFFFFF;
    shim_return(n, 4);
}

// Shims: palettes.

void CreatePalette() {
    const GuestAddress log = shim_arg(1);
    u16 head[2] = {0, 0};  // palVersion, palNumEntries
    if (log && !guest_copy_in(head, log, sizeof head)) return shim_return(bad_pointer(0), 1);
    // The count is read first and capped, so the second copy never overruns entries. A null log
    // leaves it at 0 and gives an empty palette.
    const u32 n = std::min<u32>(head[1], 256);
    u8 entries[256 * 4];
    if (n && !guest_copy_in(entries, log + 4, 4 * n)) return shim_return(bad_pointer(0), 1);
    u32 h;
    GdiObject* o = gdi_object_new(&h);
    if (!o) return shim_return(0, 1);
    o->kind = kKindPalette;
    // Room for all 256 entries is made at once, so SetPaletteEntries and ResizePalette can raise
    // entry_count without reallocating. Palette colours are kept as 0x00BBGGRR, unlike the
    // 0x00RRGGBB of a bitmap's colour table.
    o->colours = new u32[256]();
    o->entry_count = n;
    for (u32 i = 0; i < n; ++i)
        o->colours[i] = entries[4 * i] | entries[4 * i + 1] << 8 | entries[4 * i + 2] << 16;
    shim_return(h, 1);
}

void GetPaletteEntries() {
    const GdiObject* o = palette(shim_arg(1));
    const u32 start = shim_arg(2), count = shim_arg(3);
    const GuestAddress out = shim_arg(4);
    if (!o || count == 0 || start >= 256) return shim_return(0, 4);
    const u32 n = std::min(count, 256 - start);
    if (out) {
        // The fourth byte of each entry, the flags, stays zero from the vector's initialisation,
        // since palettes here do not store it.
        std::vector<u8> bytes(4 * n);
        for (u32 i = 0; i < n; ++i) {
            const u32 c = o->colours[start + i];
            bytes[4 * i] = c & 0xFF;
            bytes[4 * i + 1] = (c >> 8) & 0xFF;
            bytes[4 * i + 2] = (c >> 16) & 0xFF;
        }
        if (!guest_copy_out(out, bytes.data(), 4 * n)) return shim_return(bad_pointer(0), 4);
    }
    shim_return(n, 4);
}

void SetPaletteEntries() {
    GdiObject* o = palette(shim_arg(1));
    const u32 start = shim_arg(2), count = shim_arg(3);
    const GuestAddress in = shim_arg(4);
    if (!o || start >= 256) return shim_return(0, 4);
    const u32 n = std::min(count, 256 - start);
    if (in) {
        std::vector<u8> bytes(4 * n);
        if (!guest_copy_in(bytes.data(), in, 4 * n)) return shim_return(bad_pointer(0), 4);
        for (u32 i = 0; i < n; ++i)
            o->colours[start + i] = bytes[4 * i] | bytes[4 * i + 1] << 8 | bytes[4 * i + 2] << 16;
    }
    o->entry_count =
        std::max<u32>(o->entry_count, static_cast<u32>(std::min<u64>(u64{start} + count, 256)));
    shim_return(n, 4);
}

void GetNearestPaletteIndex() {
    const GdiObject* o = palette(shim_arg(1));
    const u32 c = shim_arg(2);
    u32 best = 0;
    u64 best_distance = UINT64_MAX;
    for (u32 i = 0; o && i < o->entry_count; ++i) {
        auto delta = [](u32 a, u32 b, u32 shift) {
            const i64 d = i64((a >> shift) & 0xFF) - i64((b >> shift) & 0xFF);
            return static_cast<u64>(d * d);
        };
        const u32 e = o->colours[i];
        const u64 distance = delta(e, c, 0) + delta(e, c, 8) + delta(e, c, 16);
        // The strict comparison keeps the lowest index among equally near colours. For c =
        // 0x0000C0 and the entries black and 0x0000FF the distances are 36864 and 3969, so index 1
        // wins. No palette or an empty one answers 0.
        if (distance < best_distance) {
            best_distance = distance;
            best = i;
        }
    }
    shim_return(best, 2);
}

void SelectPalette() {
    DeviceContext* dc = dc_record(shim_arg(1));
    if (!dc) return shim_return(0, 3);
    const u32 previous = dc->palette;
    // The handle is stored without a check; RealizePalette looks it up again and answers 0 when it
    // names no palette.
    dc->palette = shim_arg(2);
    shim_return(previous, 3);
}

void RealizePalette() {
    const DeviceContext* dc = dc_record(shim_arg(1));
    const GdiObject* o = dc ? palette(dc->palette) : nullptr;
    shim_return(o ? o->entry_count : 0, 1);
}

void ResizePalette() {
    if (GdiObject* o = palette(shim_arg(1))) o->entry_count = std::min<u32>(shim_arg(2), 256);
    shim_return(1, 2);
}

void GetSystemPaletteEntries() { shim_return(0, 4); }
void SetSystemPaletteUse() { shim_return(1, 2); }
void GetSystemPaletteUse() { shim_return(1, 1); }
void UpdateColors() { shim_return(1, 1); }

// Shims: rectangles, pixels and lines.

void FillRect() {
    DeviceContext* dc = dc_record(shim_arg(1));
    const GdiObject* brush = gdi_object(shim_arg(3));
    i32 r[4];
    if (dc && brush && static_cast<u32>(brush->style_or_left) != kNullStyle &&
        read_rect(shim_arg(2), r))
        gdi_fill_rect(dc, r[0], r[1], r[2], r[3], brush->colour);
    shim_return(1, 3);
}

void FrameRect() {
    DeviceContext* dc = dc_record(shim_arg(1));
    const GdiObject* brush = gdi_object(shim_arg(3));
    i32 r[4];
    if (dc && brush && read_rect(shim_arg(2), r))
        frame_edges(dc, r[0], r[1], r[2], r[3], brush->colour);
    shim_return(1, 3);
}

void Rectangle() {
    DeviceContext* dc = dc_record(shim_arg(1));
    const i32 left = static_cast<i32>(shim_arg(2)), top = static_cast<i32>(shim_arg(3));
    const i32 right = static_cast<i32>(shim_arg(4)), bottom = static_cast<i32>(shim_arg(5));
    if (dc) {
        bool null;
        const u32 fill = tool_colour(dc->brush, kKindBrush, kWhite, &null);
        // The fill stays one pixel inside each edge, leaving the border to the pen: from left 10
        // to right 20 it covers columns 11 to 18. A null brush leaves the inside untouched and a
        // null pen leaves out the frame.
        if (!null)
            gdi_fill_rect(dc, clamp32(i64{left} + 1), clamp32(i64{top} + 1),
                          clamp32(i64{right} - 1), clamp32(i64{bottom} - 1), fill);
        const u32 edge = tool_colour(dc->pen, kKindPen, 0, &null);
        if (!null) frame_edges(dc, left, top, right, bottom, edge);
    }
    shim_return(1, 5);
}

void PatBlt() {
    DeviceContext* dc = dc_record(shim_arg(1));
    const i32 x = static_cast<i32>(shim_arg(2)), y = static_cast<i32>(shim_arg(3));
    const i32 w = static_cast<i32>(shim_arg(4)), h = static_cast<i32>(shim_arg(5));
    const u32 rop = shim_arg(6);
    if (dc) {
        u32 colour;
        if (rop == kBlackness) {
            colour = 0;
        } else if (rop == kWhiteness) {
            colour = kWhite;
        } else {
            const GdiObject* brush = gdi_object(dc->brush);
            colour = brush && brush->kind == kKindBrush ? brush->colour : kWhite;
        }
        gdi_fill_rect(dc, x, y, clamp32(i64{x} + w), clamp32(i64{y} + h), colour);
    }
    shim_return(1, 6);
}

void SetPixel() {
    const DeviceContext* dc = dc_record(shim_arg(1));
    const u32 colour = shim_arg(4);
    if (drawable(dc)) {
        const i64 x = i64{static_cast<i32>(shim_arg(2))} + dc->viewport_x - dc->window_x;
        const i64 y = i64{static_cast<i32>(shim_arg(3))} + dc->viewport_y - dc->window_y;
        // The sums are compared in 64 bits before they are narrowed, so a far-off coordinate
        // cannot wrap back into the DC. The colour is returned even when nothing is plotted.
        if (x >= 0 && x < dc->width && y >= 0 && y < dc->height &&
            dc_clip_ok(*dc, static_cast<i32>(x), static_cast<i32>(y)))
            put_pixel(*dc, static_cast<i32>(x), static_cast<i32>(y), colour_to_pixel(*dc, colour));
    }
    shim_return(colour, 4);
}

void GetPixel() {
    const DeviceContext* dc = dc_record(shim_arg(1));
    const i32 x = static_cast<i32>(shim_arg(2)), y = static_cast<i32>(shim_arg(3));
    if (!drawable(dc, false) || x < 0 || x >= dc->width || y < 0 || y >= dc->height)
        return shim_return(0xFFFFFFFF, 3);
    shim_return(get_pixel(*dc, x, y), 3);
}

void MoveToEx() {
    DeviceContext* dc = dc_record(shim_arg(1));
    if (dc) {
        // The old position goes out before the new one is stored, so the guest gets the point it
        // is leaving. Positions are logical; LineTo adds the origins only when it draws.
        if (const GuestAddress point = shim_arg(4)) {
            const i32 xy[2] = {dc->position_x, dc->position_y};
            guest_copy_out(point, xy, sizeof xy);
        }
        dc->position_x = static_cast<i32>(shim_arg(2));
        dc->position_y = static_cast<i32>(shim_arg(3));
    }
    shim_return(1, 4);
}

void LineTo() {
    DeviceContext* dc = dc_record(shim_arg(1));
    const i32 x = static_cast<i32>(shim_arg(2)), y = static_cast<i32>(shim_arg(3));
    if (!dc) return shim_return(1, 3);
    bool null;
    const u32 colour = tool_colour(dc->pen, kKindPen, 0, &null);
    if (drawable(dc) && !null) {
        const LineWalk walk(dc->position_x, dc->position_y, x, y);
        // The offset is added to finished points and not to the ends, so the pattern of steps
        // depends only on the logical line and stays the same when the origin moves.
        const i64 ox = i64{dc->viewport_x} - dc->window_x, oy = i64{dc->viewport_y} - dc->window_y;
        const u32 value = colour_to_pixel(*dc, colour);
        // Only the run of points inside the DC is walked: a line from one
        // end of the coordinate range to the other plots a few hundred.
        const Span run = walk.inside(*dc, ox, oy);
        for (i64 n = run.first; n < run.end; ++n) {
            i64 px, py;
            walk.point(n, &px, &py);
            px += ox, py += oy;
            if (dc_clip_ok(*dc, static_cast<i32>(px), static_cast<i32>(py)))
                put_pixel(*dc, static_cast<i32>(px), static_cast<i32>(py), value);
        }
    }
    // The position moves to the end even when a null pen or an undrawable DC meant that nothing
    // was plotted, so a chain of LineTo calls keeps its shape.
    dc->position_x = x;
    dc->position_y = y;
    shim_return(1, 3);
}

// Shims: blits.

void BitBlt() {
    const i32 w = static_cast<i32>(shim_arg(4)), h = static_cast<i32>(shim_arg(5));
    gdi_blit(dc_record(shim_arg(1)), static_cast<i32>(shim_arg(2)), static_cast<i32>(shim_arg(3)),
             w, h, dc_record(shim_arg(6)), static_cast<i32>(shim_arg(7)),
             static_cast<i32>(shim_arg(8)), w, h);
    shim_return(1, 9);
}

void StretchBlt() {
    gdi_blit(dc_record(shim_arg(1)), static_cast<i32>(shim_arg(2)), static_cast<i32>(shim_arg(3)),
             static_cast<i32>(shim_arg(4)), static_cast<i32>(shim_arg(5)), dc_record(shim_arg(6)),
             static_cast<i32>(shim_arg(7)), static_cast<i32>(shim_arg(8)),
             static_cast<i32>(shim_arg(9)), static_cast<i32>(shim_arg(10)));
    shim_return(1, 11);
}

// Draws only into the basic frame, which nothing in this system registers.
void StretchDIBits() {
    const i32 dest_x = static_cast<i32>(shim_arg(2)), dest_y = static_cast<i32>(shim_arg(3));
    const i32 dest_w = static_cast<i32>(shim_arg(4)), dest_h = static_cast<i32>(shim_arg(5));
    const i32 src_w = static_cast<i32>(shim_arg(8));
    const i64 src_h = std::abs(i64{static_cast<i32>(shim_arg(9))});
    const u32 answer = static_cast<u32>(src_h);
    const GuestAddress bits = shim_arg(10), info = shim_arg(11);
    i32 frame_w, frame_h;
    u32* frame = reinterpret_cast<u32*>(basic_frame_get(&frame_w, &frame_h));
    i32 bi_height = 0;
    // A negative width counts as zero, and the size limit is tested before the cast to 32 bits, so
    // the span asked for is never a truncated one. Source pixels are taken as four bytes each.
    const u64 bytes = static_cast<u64>(src_w > 0 ? src_w : 0) * static_cast<u64>(src_h) * 4;
    const u8* pixels = nullptr;
    if (frame && dest_w > 0 && dest_h > 0 && src_w > 0 && src_h > 0 && bytes <= kMaxBitmapBytes &&
        guest_get(info + 8, &bi_height))
        pixels = guest_span(bits, static_cast<u32>(bytes));
    if (pixels) {
        for (i64 i = 0; i < dest_h; ++i) {
            const i64 y = i64{dest_y} + i;
            if (y < 0 || y >= frame_h) continue;
            i64 row = i64{src_h} * i / dest_h;
            // A positive header height means that the rows are stored bottom-up. Stretching 2 rows
            // to 4 picks rows 0, 0, 1, 1, which this turns into 1, 1, 0, 0.
            if (bi_height > 0) row = src_h - 1 - row;
            for (i64 j = 0; j < dest_w; ++j) {
                const i64 x = i64{dest_x} + j;
                if (x < 0 || x >= frame_w) continue;
                std::memcpy(&frame[y * frame_w + x],
                            pixels + 4 * (row * src_w + j * src_w / dest_w), 4);
            }
        }
    }
    shim_return(answer, 13);
}
