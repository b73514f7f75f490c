// gdi32 text: TextOutA with blending, alignment, background mode and
// clipping, and the measuring calls. Every call renders afresh through
// SDL2_ttf; nothing is cached but the open fonts.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/guest_access.h"
#include "runtime/shim.h"
#include "winui/gdi32.h"
#include "winui/gdi32_internal.h"
#include "winui/gdi32_shims.h"

namespace {

constexpr i32 kTextMax = 1023;
// Text boxes past this many pixels are not drawn (a screen holds far fewer).
constexpr u64 kMaxCoverage = 16u << 20;
constexpr u32 kTaRight = 0x2, kTaCenter = 0x6, kTaBottom = 0x8, kTaBaseline = 0x18;

// At most kTextMax bytes of the guest's text, cut at a NUL and at the end of
// committed memory.
std::string guest_text(GuestAddress address, i32 count) {
    if (!address || count <= 0) return "";
    // The limit is applied before asking how much is committed, so a huge count costs no more than
    // kTextMax bytes. The result may be shorter than count.
    const u32 n = guest_bytes_committed(address, static_cast<u32>(std::min(count, kTextMax)));
    std::string s(n, '\0');
    if (!guest_copy_in(s.data(), address, n)) return "";
    // The buffer may hold bytes after a NUL; cutting there makes the string's size agree with what
    // SDL2_ttf reads from c_str().
    s.resize(strnlen(s.c_str(), n));
    return s;
}

// The two calls return different formats: Solid an 8-bit palette surface, Blended a 32-bit one
// with coverage in alpha. draw_glyph_surface tells them apart by pixel size. The caller frees the
// surface.
SDL_Surface* render(const FontRecord& f, const char* text) {
    const SDL_Color white = {255, 255, 255, 255};
    return f.no_antialias ? TTF_RenderText_Solid(f.font, text, white)
                          : TTF_RenderText_Blended(f.font, text, white);
}

void merge(std::vector<u8>& coverage, i32 w, i32 h, i32 offset, const FontRecord& f,
           const char* text) {
    // If rendering fails, the coverage keeps what it has and the rest of the text goes on.
    if (SDL_Surface* s = render(f, text)) {
        draw_glyph_surface(coverage.data(), w, h, offset, s);
        SDL_FreeSurface(s);
    }
}

// The text's coverage (w x h) as TextOutA draws it; false when it cannot be
// measured.
bool text_coverage(const FontRecord& f, const std::string& text, i32 count,
                   std::vector<u8>* coverage, i32* w, i32* h) {
    int width = 0, height = 0;
    if (TTF_SizeText(f.font, text.c_str(), &width, &height) != 0) return false;
    // Synthetic bold widens every character by one column, and the last one's second strike needs
    // one more: a count of 3 adds 4 columns.
    if (f.synthetic_bold) width += std::min(count, kTextMax) + 1;
    // Multiplied in 64 bits so that a large box cannot wrap round to a small number and pass the
    // limit.
    if (static_cast<u64>(width) * static_cast<u64>(height) > kMaxCoverage) return false;
    *w = width;
    *h = height;
    coverage->assign(static_cast<size_t>(width) * static_cast<size_t>(height), 0);
    // Empty text succeeds with blank coverage.
    if (width <= 0 || height <= 0 || text.empty()) return true;
    if (!f.synthetic_bold) {
        merge(*coverage, width, height, 0, f, text.c_str());
        return true;
    }
    // Bold text is built one character at a time, each drawn twice with the second strike one
    // pixel to the right. With an advance of 7, a character at column 0 also marks from column 1,
    // and the next starts at column 8.
    i32 column = 0;
    for (const char c : text) {
        const char one[2] = {c, 0};
        int minx, maxx, miny, maxy, advance;
        if (TTF_GlyphMetrics(f.font, static_cast<u8>(c), &minx, &maxx, &miny, &maxy, &advance) !=
            0) {
            int ignored;
            // Without glyph metrics the width of the one-character string serves as the advance,
            // and if that fails too the character adds just the bold column.
            if (TTF_SizeText(f.font, one, &advance, &ignored) != 0) advance = 0;
        }
        merge(*coverage, width, height, column, f, one);
        merge(*coverage, width, height, column + 1, f, one);
        column += advance + 1;
    }
    return true;
}

}  // namespace

// Mixes each colour field linearly: coverage 0 gives back the old field, and 128 between 0 and 255
// gives (0 * 127 + 255 * 128) / 255 = 128. Full coverage returns the ink unchanged without mixing.
u32 blend_pixel(const DeviceContext& dc, u32 below, u32 colour, u32 coverage) {
    if (coverage >= 255) return colour;
    const u32 k = coverage, kk = 255 - coverage;
    auto mix = [k, kk](u32 a, u32 b) { return (a * kk + b * k) / 255; };
    if (dc.bits == 16) {
        // The 5-6-5 split serves 5-5-5 pixels too: only the green field
        // boundary differs, by one bit that mixes the same way.
        return mix((below >> 11) & 31, (colour >> 11) & 31) << 11 |
               mix((below >> 5) & 63, (colour >> 5) & 63) << 5 | mix(below & 31, colour & 31);
    }
    return mix((below >> 16) & 0xFF, (colour >> 16) & 0xFF) << 16 |
           mix((below >> 8) & 0xFF, (colour >> 8) & 0xFF) << 8 | mix(below & 0xFF, colour & 0xFF);
}

void draw_glyph_surface(u8* coverage, i32 width, i32 height, i32 offset, SDL_Surface* s) {
    if (SDL_LockSurface(s) != 0) return;
    const int bytes = s->format->BytesPerPixel;
    for (i32 r = 0; r < std::min(height, s->h); ++r) {
        const u8* row = static_cast<const u8*>(s->pixels) + static_cast<ptrdiff_t>(r) * s->pitch;
        for (i32 c = 0; c < s->w; ++c) {
            // Summed in 64 bits so a far-off offset cannot overflow before the range test.
            const i64 column = i64{offset} + c;
            if (column < 0 || column >= width) continue;
            u32 value;
            if (bytes == 4) {
                u32 pixel;
                std::memcpy(&pixel, row + 4 * c, 4);
                value = (pixel & s->format->Amask) >> s->format->Ashift;
            } else {
                // In a palette surface index 0 is background and anything else is ink, so coverage
                // is all or nothing.
                value = row[c] ? 255 : 0;
            }
            u8& cell = coverage[static_cast<size_t>(r) * width + column];
            // Keeping the larger value lets the two bold strikes overlap without the second one
            // erasing the first.
            cell = std::max<u8>(cell, static_cast<u8>(value));
        }
    }
    SDL_UnlockSurface(s);
}

// Draws in two stages: text_coverage builds a mask of the whole text, then each mask cell is
// placed, clipped and blended. A DC without usable pixels, a depth other than 16 or 32, or a font
// that does not open draws nothing.
void text_out(u32 hdc, i32 x, i32 y, const char* text, i32 count) {
    const DeviceContext* dc = dc_record(hdc);
    if (!dc || !dc->pixels || dc->width <= 0 || dc->height <= 0 || count <= 0 ||
        (dc->bits != 16 && dc->bits != 32) || !dc_pixels_reachable(*dc, true))
        return;
    FontRecord* f = font_record(dc->font);
    if (!font_open(f)) return;
    std::vector<u8> coverage;
    i32 w, h;
    if (!text_coverage(*f, text, count, &coverage, &w, &h)) return;

    i64 shift_x = 0, shift_y = 0;
    // Centre (0x6) contains the right bit (0x2), and baseline (0x18) contains the bottom bit
    // (0x8). The wider value must therefore be compared in full first, or centred text would be
    // taken as right-aligned.
    if ((dc->text_align & kTaCenter) == kTaCenter)
        shift_x = w / 2;
    else if (dc->text_align & kTaRight)
        shift_x = w;
    if ((dc->text_align & kTaBaseline) == kTaBaseline)
        shift_y = TTF_FontAscent(f->font);
    else if (dc->text_align & kTaBottom)
        shift_y = h;
    // Logical to device, then alignment: x 50, viewport_x 10, window_x 0 and a centred width of 41
    // give 50 + 10 - 0 - 20 = 40. The sum is 64-bit, so extreme guest coordinates fall outside the
    // DC instead of wrapping into it.
    const i64 left = i64{x} + dc->viewport_x - dc->window_x - shift_x;
    const i64 top = i64{y} + dc->viewport_y - dc->window_y - shift_y;
    const u32 ink = colour_to_pixel(*dc, dc->text_colour);
    const u32 paper = colour_to_pixel(*dc, dc->background_colour);
    const bool opaque = dc->background_mode == kOpaque;
    for (i32 r = 0; r < h; ++r) {
        const i64 py = top + r;
        if (py < 0 || py >= dc->height) continue;
        for (i32 c = 0; c < w; ++c) {
            const i64 px = left + c;
            if (px < 0 || px >= dc->width) continue;
            // The clip rectangle is tested against device pixels, after the origins have been
            // applied.
            if (!dc_clip_ok(*dc, static_cast<i32>(px), static_cast<i32>(py))) continue;
            const u32 k = coverage[static_cast<size_t>(r) * w + c];
            // Opaque mode writes every cell of the box, blending ink over paper without reading
            // what was there. Transparent mode leaves cells with no coverage alone and blends the
            // rest with the existing pixel.
            if (opaque)
                put_pixel(*dc, static_cast<i32>(px), static_cast<i32>(py),
                          blend_pixel(*dc, paper, ink, k));
            else if (k)
                put_pixel(
                    *dc, static_cast<i32>(px), static_cast<i32>(py),
                    blend_pixel(*dc, get_pixel(*dc, static_cast<i32>(px), static_cast<i32>(py)),
                                ink, k));
        }
    }
}

// Shims.

void TextOutA() {
    const i32 count = static_cast<i32>(shim_arg(5));
    const std::string text = guest_text(shim_arg(4), count);
    if (shim_arg(4))
        text_out(shim_arg(1), static_cast<i32>(shim_arg(2)), static_cast<i32>(shim_arg(3)),
                 text.c_str(), count);
    // The guest is told of success even when nothing could be drawn.
    shim_return(1, 5);
}

void GetTextExtentPoint32A() {
    const DeviceContext* dc = dc_record(shim_arg(1));
    const GuestAddress string_at = shim_arg(2), size_at = shim_arg(4);
    i32 count = static_cast<i32>(shim_arg(3));
    // A null string is measured as empty text: width 0 and the font's full height.
    if (!string_at) count = 0;
    FontRecord* f = font_record(dc ? dc->font : kStockFont);
    i32 size[2];
    if (TTF_Font* font = font_open(f)) {
        if (count > 0) {
            int w = 0, h = 0;
            if (TTF_SizeText(font, guest_text(string_at, count).c_str(), &w, &h) != 0) w = h = 0;
            // Adds one column per character for bold, without the extra final column that
            // text_coverage reserves.
            if (f->synthetic_bold) w += std::min(count, kTextMax);
            size[0] = w;
            size[1] = h;
        } else {
            size[0] = 0;
            size[1] = TTF_FontHeight(font);
        }
    } else {
        // With no font, a fixed cell is assumed: 10 characters measure 60 by 13. The unsigned
        // product keeps a huge count from being a signed overflow.
        size[0] = static_cast<i32>(static_cast<u32>(count) * 6);
        size[1] = 13;
    }
    if (size_at) guest_copy_out(size_at, size, sizeof size);
    shim_return(1, 4);
}

void GetTextMetricsA() {
    const DeviceContext* dc = dc_record(shim_arg(1));
    const GuestAddress out = shim_arg(2);
    if (!out) return shim_return(0, 2);
    FontRecord* f = font_record(dc ? dc->font : kStockFont);
    TTF_Font* font = font_open(f);
    // Used when the font cannot be opened; 10 + 3 agrees with the height of 13 that
    // GetTextExtentPoint32A falls back to.
    i32 a = 10, d = 3, x_width = 6, w_width = 12;
    if (font) {
        int ignored;
        a = TTF_FontAscent(font);
        // SDL2_ttf gives the descent as a negative number below the baseline, while the guest's
        // structure wants it positive.
        d = -TTF_FontDescent(font);
        if (TTF_SizeText(font, "x", &x_width, &ignored) != 0) x_width = 6;
        if (TTF_SizeText(font, "W", &w_width, &ignored) != 0) w_width = 12;
    }
    const i32 o = font && f->synthetic_bold ? 1 : 0;
    const i32 e = font_pixel_size(f->height);
    // Laid out by byte offset as the guest's 32-bit TEXTMETRICA. Fields not set below, such as
    // external leading at 16, stay 0.
    u8 tm[56] = {};
    auto put = [&tm](u32 at, i32 v) { std::memcpy(tm + at, &v, 4); };
    put(0, a + d);
    put(4, a);
    put(8, d);
    // Internal leading is the part of the height beyond the em size: 13 + 3 with an em of 12 gives
    // 4. It is held at 0 if the em is taller.
    put(12, e < a + d ? a + d - e : 0);
    put(20, o + x_width);
    put(24, o + w_width);
    put(28, f->weight ? f->weight : 400);
    put(32, o);
    put(36, 96);
    put(40, 96);
    tm[44] = 32;
    tm[45] = 255;
    tm[46] = 31;
    tm[47] = 32;
    tm[48] = static_cast<u8>(f->italic);
    tm[49] = static_cast<u8>(f->underline);
    tm[51] = 0x27;
    if (!guest_copy_out(out, tm, sizeof tm)) return shim_return(bad_pointer(0), 2);
    shim_return(1, 2);
}
