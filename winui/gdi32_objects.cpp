// gdi32 objects and device contexts: the DC and object tables, selection and
// deletion, stock objects, clip regions, saved states, attributes, origins,
// GetDeviceCaps and the GDI screen frame.
#include <cstdlib>
#include <cstring>

#include "runtime/guest_access.h"
#include "runtime/shim.h"
#include "winui/coord_math.h"
#include "winui/gdi32.h"
#include "winui/gdi32_internal.h"
#include "winui/gdi32_shims.h"

void (*gdi_present_hook)() = nullptr;

namespace {

constexpr u32 kStockIds = 20;
constexpr u32 kWhiteBrush = 0;
constexpr u32 kBlackPen = 7;
constexpr u32 kSimpleRegion = 2;
constexpr u32 kNullRegion = 1;
constexpr u32 kRegionError = 0;

DeviceContext dcs[kDcSlots];
// One saved state per DC slot; cleared with the slot, so a later DC in the
// same slot cannot bring back pixels that belonged to an earlier one.
DeviceContext saved[kDcSlots];
bool saved_used[kDcSlots];
GdiObject objects[kGdiObjectSlots];
u32 stock[kStockIds];

struct ScreenFrame {
    u8* pixels;
    i32 width, height, pitch, bits;
    u32 counter;
} screen;

struct BasicFrame {
    u8* pixels;
    i32 width, height;
} basic;

// Both ends are included, so the stock font counts as a font handle here, although DeleteObject
// leaves it out of its own range test.
bool is_font_handle(u32 h) { return h >= kFontHandleBase && h <= kStockFont; }

// Entries that are still 0 belong to stock objects nobody has asked for yet. They are skipped so
// that handle 0 never passes as stock.
bool is_stock(u32 handle) {
    for (u32 h : stock)
        if (h && h == handle) return true;
    return false;
}

// Takes the lowest free slot and returns kDcHandleBase plus its index, or 0 when the table is
// full. The record is reset first, so a reused handle starts with default attributes and not those
// of the DC that had it before.
u32 dc_new() {
    for (u32 slot = 0; slot < kDcSlots; ++slot) {
        if (dcs[slot].used) continue;
        DeviceContext& dc = dcs[slot];
        dc = DeviceContext{};
        dc.used = true;
        dc.font = kStockFont;
        dc.background_colour = kWhite;
        dc.background_mode = kOpaque;
        return kDcHandleBase + slot;
    }
    return 0;
}

// The frame's geometry is copied, not referenced. That is why gdi_set_screen_frame has to run this
// again for each DC marked as screen whenever the frame changes.
void bind_to_screen(DeviceContext& dc) {
    dc.pixels = screen.pixels;
    dc.width = screen.width;
    dc.height = screen.height;
    dc.pitch = screen.pitch;
    dc.bits = screen.bits;
    dc.screen = true;
}

// Resets the live record and its saved state together. The mask accepts 4096 handles from
// kDcHandleBase, so the index relies on kDcSlots being at least that large.
void free_dc(u32 hdc) {
    if ((hdc & 0xFFFFF000) != kDcHandleBase) return;
    const u32 slot = hdc - kDcHandleBase;
    dcs[slot] = DeviceContext{};
    saved[slot] = DeviceContext{};
    saved_used[slot] = false;
}

// Null is a valid way for the guest to say it does not want the old point.
void write_point(GuestAddress point, i32 x, i32 y) {
    if (!point) return;
    const i32 xy[2] = {x, y};
    guest_copy_out(point, xy, sizeof xy);
}

}  // namespace

// Returns null for a handle outside the DC range and for a slot that is not in use. The pointer
// leads straight into the table, so after free_dc it refers to a reset record, and later perhaps
// to another DC.
DeviceContext* dc_record(u32 hdc) {
    if ((hdc & 0xFFFFF000) != kDcHandleBase) return nullptr;
    DeviceContext& dc = dcs[hdc - kDcHandleBase];
    return dc.used ? &dc : nullptr;
}

// Same contract as dc_record, over 8192 handles from kGdiObjectBase; kGdiObjectSlots has to cover
// them.
GdiObject* gdi_object(u32 handle) {
    if ((handle & 0xFFFFE000) != kGdiObjectBase) return nullptr;
    GdiObject& o = objects[handle - kGdiObjectBase];
    return o.used ? &o : nullptr;
}

// Hands out the lowest free slot, cleared and marked used, and the caller then fills in the kind
// and its fields. The handle is written on failure too, as 0, so callers can test either result.
GdiObject* gdi_object_new(u32* handle) {
    for (u32 slot = 0; slot < kGdiObjectSlots; ++slot) {
        if (objects[slot].used) continue;
        objects[slot] = GdiObject{};
        objects[slot].used = true;
        *handle = kGdiObjectBase + slot;
        return &objects[slot];
    }
    *handle = 0;
    return nullptr;
}

u32 make_brush(u32 colour, u32 style) {
    u32 h;
    GdiObject* o = gdi_object_new(&h);
    if (!o) return 0;
    o->kind = kKindBrush;
    o->colour = colour;
    // Brushes and pens keep their style in the field that a region uses for its left edge, so the
    // kind must be checked before reading it.
    o->style_or_left = static_cast<i32>(style);
    return h;
}

u32 make_pen(u32 style, i32 width, u32 colour) {
    u32 h;
    GdiObject* o = gdi_object_new(&h);
    if (!o) return 0;
    o->kind = kKindPen;
    o->colour = colour;
    o->style_or_left = static_cast<i32>(style);
    o->width_or_top = width;
    return h;
}

// Four ids share the one stock font, and ids from kStockIds up give 0. The others are created on
// first request and remembered in stock, so repeated calls return the same handle.
u32 gdi_stock_object(u32 id) {
    if (id == 10 || id == 12 || id == 13 || id == 17) return kStockFont;
    if (id >= kStockIds) return 0;
    if (stock[id]) return stock[id];
    // Indexed directly by the stock id: id 0 gives 0xFFFFFF, id 2 gives 0x808080 and id 4 gives 0.
    static const u32 kBrushGreys[] = {0xFFFFFF, 0xC0C0C0, 0x808080, 0x404040, 0};
    u32 h;
    // Ids without a case of their own, such as 9 or 18, end in the last branch and get a 0xC0C0C0
    // brush.
    if (id <= 4)
        h = make_brush(kBrushGreys[id], 0);
    else if (id == 5)
        h = make_brush(0, kNullStyle);
    else if (id == 6)
        h = make_pen(0, 1, 0xFFFFFF);
    else if (id == 7)
        h = make_pen(0, 1, 0);
    else if (id == 8)
        h = make_pen(kNullStyle, 1, 0);
    else
        h = make_brush(0xC0C0C0, 0);
    // If the object table was full this stores 0, which counts as not made yet, so the next
    // request tries again.
    stock[id] = h;
    return h;
}

// The DC borrows the pixels. Releasing it clears the record but does not free them, so the caller
// must keep them alive for as long as the DC can draw.
u32 dc_on_pixels(u8* pixels, i32 width, i32 height, i32 pitch, i32 bits) {
    const u32 h = dc_new();
    if (!h) return 0;
    DeviceContext& dc = *dc_record(h);
    dc.pixels = pixels;
    dc.width = width;
    dc.height = height;
    dc.pitch = pitch;
    dc.bits = bits;
    return h;
}

void dc_release(u32 hdc) {
    // The lookup makes releasing an unknown or already released handle do nothing.
    if (dc_record(hdc)) free_dc(hdc);
}

// Before a screen frame is set, the DC still gets a valid handle but is not bound to any pixels.
u32 dc_for_window() {
    const u32 h = dc_new();
    if (h && screen.pixels) bind_to_screen(*dc_record(h));
    return h;
}

// Saved states are searched as well as live DCs; otherwise RestoreDC could bring back a pointer to
// pixels that DeleteObject has freed. Pixels and sizes are cleared together, so the drawing checks
// in text_out reject such a DC.
void detach_bitmap_everywhere(u32 handle) {
    auto detach = [handle](DeviceContext& dc) {
        if (dc.bitmap != handle) return;
        dc.bitmap = 0;
        dc.pixels = nullptr;
        dc.colour_table = nullptr;
        dc.width = dc.height = dc.pitch = 0;
    };
    for (u32 slot = 0; slot < kDcSlots; ++slot) {
        if (dcs[slot].used) detach(dcs[slot]);
        if (saved_used[slot]) detach(saved[slot]);
    }
}

bool gdi_screen_frame(u8** pixels, i32* width, i32* height, i32* pitch, i32* bits, u32* counter) {
    // Without a frame the outputs are left untouched, so callers must test the result before
    // reading them.
    if (!screen.pixels) return false;
    *pixels = screen.pixels;
    *width = screen.width;
    *height = screen.height;
    *pitch = screen.pitch;
    *bits = screen.bits;
    if (counter) *counter = screen.counter;
    return true;
}

void gdi_set_screen_frame(u8* pixels, i32 width, i32 height, i32 pitch, i32 bits) {
    screen.pixels = pixels;
    screen.width = width;
    screen.height = height;
    screen.pitch = pitch;
    screen.bits = bits;
    // Raised even if the same pixels are set again, so a reader comparing counters sees every call
    // as a change.
    ++screen.counter;
    for (u32 slot = 0; slot < kDcSlots; ++slot) {
        if (dcs[slot].used && dcs[slot].screen) bind_to_screen(dcs[slot]);
        // A state saved under the old frame is moved to the new one here, so RestoreDC does not
        // return to the old pixels or size.
        if (saved_used[slot] && saved[slot].screen) bind_to_screen(saved[slot]);
    }
}

// For changes to the content of the same frame: the counter moves but no DC needs binding again.
void gdi_screen_changed() { ++screen.counter; }

void gdi_present_now() {
    // Raised before the hook runs, so a hook that calls gdi_screen_frame already sees the new
    // value.
    ++screen.counter;
    if (gdi_present_hook) gdi_present_hook();
}

// Kept apart from screen: setting it neither rebinds DCs nor moves the counter. GetDeviceCaps
// reports its size.
void basic_frame_set(u8* pixels, i32 width, i32 height) { basic = {pixels, width, height}; }

u8* basic_frame_get(i32* width, i32* height) {
    *width = basic.width;
    *height = basic.height;
    return basic.pixels;
}

// Shims.

void CreateCompatibleDC() { shim_return(dc_new(), 1); }

void DeleteDC() {
    dc_release(shim_arg(1));
    shim_return(1, 1);
}

// The window argument is not read. Each call takes another DC slot, so it needs a matching
// ReleaseDC, or the table fills up and the result becomes 0.
void GetDC() { shim_return(dc_for_window(), 1); }

void ReleaseDC() {
    // The DC is the second argument; the window in the first is not used.
    dc_release(shim_arg(2));
    shim_return(1, 2);
}

// Returns the object of the same kind that was selected before, so the guest can put it back
// later. Fonts are handled first because their handles have their own range and records outside
// the object table.
void SelectObject() {
    const u32 hdc = shim_arg(1), obj = shim_arg(2);
    DeviceContext* dc = dc_record(hdc);
    if (is_font_handle(obj)) {
        if (!dc) return shim_return(kStockFont, 2);
        const u32 previous = dc->font;
        dc->font = obj;
        return shim_return(previous, 2);
    }
    GdiObject* o = gdi_object(obj);
    // A bad DC or object is answered with the white stock brush handle and changes no selection.
    if (!dc || !o) return shim_return(gdi_stock_object(kWhiteBrush), 2);
    u32 previous;
    switch (o->kind) {
        case kKindBitmap:
            previous = dc->bitmap ? dc->bitmap : gdi_stock_object(kWhiteBrush);
            // The bitmap's description is copied into the DC, so drawing needs no object lookup.
            // These copies are what detach_bitmap_everywhere must clear before the bitmap goes
            // away.
            dc->pixels = o->pixels;
            dc->width = o->width_or_right;
            dc->height = o->height_or_bottom;
            dc->pitch = o->pitch;
            dc->bits = o->bits;
            dc->rgb555 = o->rgb555;
            dc->colour_table = o->colours;
            dc->bitmap = obj;
            // Once a bitmap is selected the DC no longer follows the screen; with the flag left
            // set, the next gdi_set_screen_frame would replace the bitmap's pixels.
            dc->screen = false;
            break;
        case kKindPen:
            previous = dc->pen ? dc->pen : gdi_stock_object(kBlackPen);
            dc->pen = obj;
            break;
        case kKindBrush:
            previous = dc->brush ? dc->brush : gdi_stock_object(kWhiteBrush);
            dc->brush = obj;
            break;
        // Regions arrive here and are not selected; SelectClipRgn is the call that applies them.
        default:
            previous = gdi_stock_object(kWhiteBrush);
            break;
    }
    shim_return(previous, 2);
}

void DeleteObject() {
    const u32 h = shim_arg(1);
    // The upper bound is exclusive, which keeps the stock font from being closed.
    if (h >= kFontHandleBase && h < kStockFont) {
        if (font_slot_used(h)) font_close_slot(h);
        return shim_return(1, 1);
    }
    GdiObject* o = gdi_object(h);
    // Win32 keeps stock objects alive whatever the program deletes.
    if (o && is_stock(h)) return shim_return(1, 1);
    if (!o) {
        delete_dib_entry(h);
        return shim_return(1, 1);
    }
    // Has to come before the pixels are freed, while live and saved DCs may still point at them.
    if (o->kind == kKindBitmap) detach_bitmap_everywhere(h);
    // Owned pixels must come from malloc, and the colours from new[], to match how they are
    // released here. Pens, brushes and regions own no pixels and take the other branch.
    if (o->owns_pixels)
        std::free(o->pixels);
    else
        delete_dib_entry(h);
    delete[] o->colours;
    *o = GdiObject{};
    shim_return(1, 1);
}

void GetStockObject() { shim_return(gdi_stock_object(shim_arg(1)), 1); }

namespace {

// The corners go into fields shared with other kinds and are stored unsorted. A reversed rectangle
// is accepted and later counts as empty in SelectClipRgn.
u32 make_region(i32 left, i32 top, i32 right, i32 bottom) {
    u32 h;
    GdiObject* o = gdi_object_new(&h);
    if (!o) return 0;
    o->kind = kKindRegion;
    o->style_or_left = left;
    o->width_or_top = top;
    o->width_or_right = right;
    o->height_or_bottom = bottom;
    return h;
}

}  // namespace

void CreateRectRgn() {
    shim_return(make_region(static_cast<i32>(shim_arg(1)), static_cast<i32>(shim_arg(2)),
                            static_cast<i32>(shim_arg(3)), static_cast<i32>(shim_arg(4))),
                4);
}

void CreateRectRgnIndirect() {
    i32 r[4];
    // A null rectangle gives plain 0, while one that cannot be read goes through bad_pointer.
    if (!shim_arg(1)) return shim_return(0, 1);
    if (!guest_copy_in(r, shim_arg(1), sizeof r)) return shim_return(bad_pointer(0), 1);
    shim_return(make_region(r[0], r[1], r[2], r[3]), 1);
}

void SelectClipRgn() {
    DeviceContext* dc = dc_record(shim_arg(1));
    if (!dc) return shim_return(kRegionError, 2);
    const GdiObject* o = gdi_object(shim_arg(2));
    // Handle 0, or one that is not a region, removes clipping altogether.
    if (!o || o->kind != kKindRegion) {
        dc->clip = false;
        return shim_return(kSimpleRegion, 2);
    }
    // The rectangle is copied, so the guest may delete the region afterwards without changing the
    // clip.
    dc->clip = true;
    dc->clip_left = o->style_or_left;
    dc->clip_top = o->width_or_top;
    dc->clip_right = o->width_or_right;
    dc->clip_bottom = o->height_or_bottom;
    // Right and bottom are exclusive: left 10 with right 10 is empty. Clipping stays on in that
    // case, which is different from having no region.
    const bool empty = dc->clip_left >= dc->clip_right || dc->clip_top >= dc->clip_bottom;
    shim_return(empty ? kNullRegion : kSimpleRegion, 2);
}

void SaveDC() {
    const u32 hdc = shim_arg(1);
    const DeviceContext* dc = dc_record(hdc);
    if (!dc) return shim_return(0, 1);
    // There is one level per DC, so a second SaveDC replaces the first. The copy includes the
    // pixel binding, which is why the frame and bitmap code also updates saved.
    saved[hdc - kDcHandleBase] = *dc;
    saved_used[hdc - kDcHandleBase] = true;
    shim_return(1, 1);
}

void RestoreDC() {
    const u32 hdc = shim_arg(1);
    DeviceContext* dc = dc_record(hdc);
    if (!dc) return shim_return(0, 2);
    // The requested level is not read. The saved state stays in place, so restoring twice gives
    // the same state twice; with nothing saved the DC is unchanged and the call still returns 1.
    if (saved_used[hdc - kDcHandleBase]) *dc = saved[hdc - kDcHandleBase];
    shim_return(1, 2);
}

namespace {

// Set<attribute>: the previous value, or fallback for an invalid DC.
template <u32 DeviceContext::*Field, u32 Fallback>
void set_attribute() {
    DeviceContext* dc = dc_record(shim_arg(1));
    if (!dc) return shim_return(Fallback, 2);
    const u32 previous = dc->*Field;
    dc->*Field = shim_arg(2);
    shim_return(previous, 2);
}

// The fallbacks passed in below agree with the defaults dc_new sets, so a bad DC reads like a
// fresh one for background colour and mode.
template <u32 DeviceContext::*Field, u32 Fallback>
void get_attribute() {
    const DeviceContext* dc = dc_record(shim_arg(1));
    shim_return(dc ? dc->*Field : Fallback, 1);
}

template <i32 DeviceContext::*X, i32 DeviceContext::*Y>
void set_origin() {
    DeviceContext* dc = dc_record(shim_arg(1));
    // The old origin must be written out before the new one is stored. A bad DC reports 0, 0.
    write_point(shim_arg(4), dc ? dc->*X : 0, dc ? dc->*Y : 0);
    if (dc) {
        dc->*X = static_cast<i32>(shim_arg(2));
        dc->*Y = static_cast<i32>(shim_arg(3));
    }
    shim_return(1, 4);
}

}  // namespace

void SetTextColor() { set_attribute<&DeviceContext::text_colour, 0>(); }
void SetBkColor() { set_attribute<&DeviceContext::background_colour, kWhite>(); }
void SetBkMode() { set_attribute<&DeviceContext::background_mode, kOpaque>(); }
void SetTextAlign() { set_attribute<&DeviceContext::text_align, 0>(); }
void GetTextColor() { get_attribute<&DeviceContext::text_colour, 0>(); }
void GetBkColor() { get_attribute<&DeviceContext::background_colour, kWhite>(); }
void GetBkMode() { get_attribute<&DeviceContext::background_mode, kOpaque>(); }

void SetViewportOrgEx() { set_origin<&DeviceContext::viewport_x, &DeviceContext::viewport_y>(); }
void SetWindowOrgEx() { set_origin<&DeviceContext::window_x, &DeviceContext::window_y>(); }

void DPtoLP() {
    const DeviceContext* dc = dc_record(shim_arg(1));
    const GuestAddress points = shim_arg(2);
    const i32 count = static_cast<i32>(shim_arg(3));
    if (dc && count > 0) {
        // Device to logical is a pure shift with no scaling: with window_x 100 and viewport_x 30
        // the offset is 70, so device 5 becomes logical 75. text_out applies the opposite shift.
        const i32 ox = wrap_sub(dc->window_x, dc->viewport_x);
        const i32 oy = wrap_sub(dc->window_y, dc->viewport_y);
        // Points past committed memory are left alone, like the ones before a null array.
        for (i32 i = 0; i < count; ++i) {
            i32 p[2];
            // A point is two 32-bit values, so point 3 starts 24 bytes in. Each is converted in
            // place, and points handled before a stop stay converted.
            const GuestAddress at = points + 8u * static_cast<u32>(i);
            if (!points || !guest_copy_in(p, at, sizeof p)) break;
            p[0] = wrap_add(p[0], ox);
            p[1] = wrap_add(p[1], oy);
            guest_copy_out(at, p, sizeof p);
        }
    }
    shim_return(1, 3);
}

// The DC argument is not read, so every DC gets the same answers, and an index not listed gives 0.
void GetDeviceCaps() {
    constexpr u32 kHorzRes = 8, kVertRes = 10, kBitsPixel = 12, kPlanes = 14;
    u32 answer = 0;
    switch (shim_arg(2)) {
        case kHorzRes:
            // 640 by 480 is reported until a basic frame with a positive size is set.
            answer = basic.width > 0 ? static_cast<u32>(basic.width) : 640;
            break;
        case kVertRes:
            answer = basic.height > 0 ? static_cast<u32>(basic.height) : 480;
            break;
        case kBitsPixel:
            // Fixed, whatever depth the screen frame or the DC has.
            answer = 32;
            break;
        case kPlanes:
            answer = 1;
            break;
    }
    shim_return(answer, 2);
}

// This call and ModifyWorldTransform report success without storing anything, so drawing and
// DPtoLP work with origins alone.
void SetGraphicsMode() { shim_return(1, 2); }
void ModifyWorldTransform() { shim_return(1, 3); }
