// The emulated gdi32: device contexts over host pixels, GDI objects, the GDI
// screen frame and TrueType text. These are the host operations other parts
// of winui call; the shims themselves are reached through the gdi32 tables.
#pragma once

#include <string>

#include "runtime/types.h"

// DC handles are 0x0DC10000 + slot, GDI objects 0x0DB10000 + slot, fonts
// 0x0DF10000 + slot; 0x0DF10400 names the built-in default font.
constexpr u32 kDcHandleBase = 0x0DC10000;
constexpr u32 kDcSlots = 4096;
constexpr u32 kGdiObjectBase = 0x0DB10000;
constexpr u32 kGdiObjectSlots = 8192;
constexpr u32 kFontHandleBase = 0x0DF10000;
constexpr u32 kFontSlots = 1024;
constexpr u32 kStockFont = kFontHandleBase + kFontSlots;

// A new DC drawing on the given pixels (8, 16 or 32 bits per pixel), or 0
// when every DC slot is used. IDirectDrawSurface::GetDC opens its DC here.
u32 dc_on_pixels(u8* pixels, i32 width, i32 height, i32 pitch, i32 bits);
// Frees a DC made by any of the DC calls; other values are ignored.
void dc_release(u32 hdc);
// A new DC on the GDI screen frame, as GetDC makes it (no pixels without a
// frame), or 0 when the table is full. BeginPaint opens its DC here.
u32 dc_for_window();

// The GDI screen frame; false when none is set. counter may be null.
bool gdi_screen_frame(u8** pixels, i32* width, i32* height, i32* pitch, i32* bits,
                      u32* counter = nullptr);
// Stores the frame, moves its change counter and rebinds every screen DC.
void gdi_set_screen_frame(u8* pixels, i32 width, i32 height, i32 pitch, i32 bits);
// Moves the change counter and calls gdi_present_hook.
void gdi_present_now();
// Called after a blit onto a screen DC; the presenter sets it.
extern void (*gdi_present_hook)();

// The 32-bit frame a presenter may register for GetDeviceCaps and
// StretchDIBits; basic_frame_get answers its pixels (null when none).
void basic_frame_set(u8* pixels, i32 width, i32 height);
u8* basic_frame_get(i32* width, i32* height);

// New objects, or 0 when the object table is full.
u32 make_brush(u32 colour, u32 style);
u32 make_pen(u32 style, i32 width, u32 colour);
// A bitmap over given pixels (pitch width * bits / 8); with owns_pixels they
// are freed with the object (they must come from malloc).
u32 make_bitmap_on_pixels(i32 width, i32 height, i32 bits, u8* pixels, bool owns_pixels);

// The host path of the font file for a Windows face, or "" when none is
// readable. The presenter's menu finds its font here.
std::string font_file_for_face(const char* face, bool bold, bool italic);
