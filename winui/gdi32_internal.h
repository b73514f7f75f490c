// The records and tables the gdi32 source files share. Only gdi32 code (and
// its tests and benchmark) includes this; everyone else uses winui/gdi32.h.
#pragma once

#include <SDL_ttf.h>

#include <string>
#include <vector>

#include "runtime/kernel32_runtime.h"
#include "runtime/types.h"
#include "winui/coord_math.h"
#include "winui/gdi32.h"

enum GdiKind : u32 {
    kKindBrush = 1,
    kKindPen = 2,
    kKindBitmap = 3,
    kKindPalette = 4,
    kKindRegion = 5,
};

constexpr u32 kNullStyle = 5;  // BS_NULL brushes and PS_NULL pens alike
constexpr u32 kOpaque = 2;
constexpr u32 kWhite = 0xFFFFFF;

struct GdiObject {
    bool used;
    u32 kind;
    u32 colour;  // COLORREF of brushes and pens
    // Brushes and pens: style and width; regions: left, top, right, bottom.
    i32 style_or_left;
    i32 width_or_top;
    u8* pixels;  // bitmaps: first row in display order
    i32 width_or_right;
    i32 height_or_bottom;
    i32 pitch;  // negative for bottom-up DIBs
    i32 bits;
    bool owns_pixels;
    u32* colours;  // colour table (0x00RRGGBB) or palette entries (COLORREF)
    u32 entry_count;
    bool rgb555;
};

struct DeviceContext {
    bool used;
    u8* pixels;  // null: nothing is drawn
    i32 width, height, pitch, bits;
    u32 font;
    u32 text_colour;
    u32 background_colour;
    u32 brush, pen, palette;
    u32 background_mode;
    u32 text_align;
    i32 window_x, window_y, viewport_x, viewport_y;
    i32 position_x, position_y;
    bool screen;
    bool rgb555;
    u32* colour_table;
    u32 bitmap;
    bool clip;
    i32 clip_left, clip_top, clip_right, clip_bottom;
};

// The failure of a shim whose guest pointer reaches uncommitted memory:
// last error 998 (ERROR_NOACCESS) and the shim's failure value.
inline u32 bad_pointer(u32 value) { return win32_fail(998, value); }

// The record of a valid DC handle, else null.
DeviceContext* dc_record(u32 hdc);
// The record of a used object slot, else null.
GdiObject* gdi_object(u32 handle);
// The lowest free object slot, zeroed and marked used, with its handle; null
// when the table is full.
GdiObject* gdi_object_new(u32* handle);
u32 gdi_stock_object(u32 id);
// Counts drawing on a screen DC.
void gdi_screen_changed();
// Whether device point (x, y) of the DC passes its clip test.
inline bool dc_clip_ok(const DeviceContext& dc, i32 x, i32 y) {
    return !dc.clip ||
           (x >= dc.clip_left && x < dc.clip_right && y >= dc.clip_top && y < dc.clip_bottom);
}
inline i32 dc_device_x(const DeviceContext& dc, i32 x) {
    return wrap_sub(wrap_add(x, dc.viewport_x), dc.window_x);
}
inline i32 dc_device_y(const DeviceContext& dc, i32 y) {
    return wrap_sub(wrap_add(y, dc.viewport_y), dc.window_y);
}

// Drawing (gdi32_draw.cpp).
// Whether the DC's pixels can be read (and written, with write): always for
// host memory; for guest memory (a surface's, a DIB section's) only while
// all of it is still committed, so a DC over memory the game gave back
// draws nothing.
bool dc_pixels_reachable(const DeviceContext& dc, bool write);
u32 colour_to_pixel(const DeviceContext& dc, u32 colorref);
void put_pixel(const DeviceContext& dc, i32 x, i32 y, u32 value);
u32 get_pixel(const DeviceContext& dc, i32 x, i32 y);
void gdi_fill_rect(DeviceContext* dc, i32 left, i32 top, i32 right, i32 bottom, u32 colour);
void gdi_blit(DeviceContext* dst, i32 dx, i32 dy, i32 dw, i32 dh, DeviceContext* src, i32 sx,
              i32 sy, i32 sw, i32 sh);
u32 make_gdi_bitmap(i32 width, i32 height, i32 bits, u8* pixels, bool top_down,
                    const u8* colour_table, u32 colour_count, bool rgb555);
bool delete_dib_entry(u32 handle);
// Detaches a bitmap about to be freed from every DC and saved DC state.
void detach_bitmap_everywhere(u32 handle);

// Fonts (gdi32_fonts.cpp).
struct FontRecord {
    bool used;
    i32 height;  // lfHeight
    i32 weight;
    u32 italic;
    u32 quality;
    char face[32];
    TTF_Font* font;  // opened on first use and kept
    bool no_antialias;
    bool synthetic_bold;
    u32 underline;
};

// The record a DC's selected font names: a used slot, else the default font.
FontRecord* font_record(u32 handle);
bool font_slot_used(u32 handle);
void font_close_slot(u32 handle);
TTF_Font* font_open(FontRecord* record);
// The pixel size a LOGFONT height asks for, before 0 becomes 11.
i32 font_pixel_size(i32 height);

// Where font_file_for_face looks once the registered faces do not answer: a
// font-config style matcher given "Family:style=Style" (null: none), then
// the file names in the folders, each ending in '/'. Tests point it at
// folders of their own.
using FontMatcher = std::string (*)(const char* pattern);
struct FontSearch {
    FontMatcher matcher;
    std::vector<std::string> folders;
};
void font_search_set(const FontSearch& search);
FontSearch font_search_default();
// fontconfig's best match for a pattern, as fc-match answers it, or "".
std::string fontconfig_match(const char* pattern);

// Text (gdi32_text.cpp).
void text_out(u32 hdc, i32 x, i32 y, const char* text, i32 count);
u32 blend_pixel(const DeviceContext& dc, u32 below, u32 colour, u32 coverage);
void draw_glyph_surface(u8* coverage, i32 width, i32 height, i32 offset, SDL_Surface* surface);
