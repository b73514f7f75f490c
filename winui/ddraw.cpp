// DirectDraw: the two DirectDraw objects, surfaces, palettes and clippers.
//
// Every object is a COM object of com_object_new; the guest object holds a
// checked id and nothing the host trusts. Pixels live in guest memory (the
// game writes them straight after Lock) and the host reaches them only
// through a span check of the record's guest address, so a surface whose
// memory the game gave back draws nothing instead of faulting the host.
#include "winui/ddraw.h"

#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/boot_tables.h"
#include "runtime/com.h"
#include "runtime/guest_access.h"
#include "runtime/guest_memory.h"
#include "runtime/kernel32_runtime.h"
#include "runtime/log.h"
#include "runtime/mach.h"
#include "runtime/shim.h"
#include "runtime/small_libraries.h"
#include "winui/ddraw_surface.h"
#include "winui/gdi32.h"
#include "winui/presenter.h"
#include "winui/user32.h"

// Answers a guest program's DirectDraw calls from host records. An entry reads its arguments by
// position, turns object handles into records through com_object_state, and answers through
// shim_return with a result and its argument count. The display mode, the shared objects and the
// shown surface sit in dd, and make_objects must have filled in its vtables before an object is
// created. Unlock, Flip, ReleaseDC and palette changes meet in ddraw_present_primary, which steps
// a counter and calls the hook below; the host then fetches pixels and palette with
// ddraw_primary_frame.
void (*ddraw_present_hook)() = nullptr;
// Nonzero makes S_GetCaps report the primary as video memory instead of system memory. The caps
// stored in the record, and so those in a surface description, do not change.
i32 primary_in_video_memory = 0;

// Declared outside the unnamed namespace so that they have external linkage and kSurfaceMethods
// can take their addresses.
void IDirectDrawSurface_Blt();
void IDirectDrawSurface_BltFast();

namespace {

// The top bit is set in each of these values, so a guest that tests only the sign of a result sees
// a failure.
constexpr u32 kENoInterface = 0x80004002;
constexpr u32 kDdErrNotFound = 0x887600FF;
constexpr u32 kDdErrNoClipperAttached = 0x88760082;
constexpr u32 kDdErrNoColorKey = 0x887600D7;
constexpr u32 kDdErrNoPaletteAttached = 0x8876023C;
constexpr u32 kDdErrCantCreateDc = 0x887602E5;

// Bits of a description's flags word; a set bit says that the matching field holds a value.
constexpr u32 kDdsdCaps = 0x1, kDdsdHeight = 0x2, kDdsdWidth = 0x4, kDdsdPitch = 0x8,
              kDdsdBackBufferCount = 0x20, kDdsdLpSurface = 0x800, kDdsdPixelFormat = 0x1000,
              kDdsdCkSrcBlt = 0x10000;
// kCapsComplexFlip is two bits, 0x8 and 0x10, which CreateSurface copies together from the
// primary's request to its back buffer.
constexpr u32 kCapsBackBuffer = 0x4, kCapsComplexFlip = 0x18, kCapsFrontBuffer = 0x20,
              kCapsOffscreenPlain = 0x40, kCapsPrimary = 0x200, kCapsSystemMemory = 0x800,
              kCapsTexture = 0x1000, kCapsVisible = 0x8000, kCapsVideoMemory = 0x4000,
              kCapsLocalVidMem = 0x10000000;
constexpr u32 kDdCkeyColorSpace = 1, kDdCkeySrcBlt = 8;
// At 32 bits a pixel the largest surface is 8192 rows of 32768 bytes, 268435456 in total, so a
// size within this limit plus the slack still fits the 32-bit guest heap request.
constexpr i32 kMaxSurfaceSide = 8192;
// Extra bytes after the last row. They count in allocation_size but not in the span surface_pixels
// checks, so height times pitch remains the drawable part.
constexpr u32 kSurfaceSlack = 65536;
// 256 entries of 4 bytes take 1024 bytes; the palette code here reads and writes only that part of
// the block.
constexpr u32 kPaletteBlock = 1028;
constexpr u32 kMaxRecordSize = 4096;  // larger than any published record

// DDCAPS offsets.
constexpr u32 kCapsCaps = 4, kCapsCKeyCaps = 12, kCapsPalCaps = 24, kCapsVidMemTotal = 60,
              kCapsVidMemFree = 64, kCapsDdsCaps = 132, kCapsDefaultSize = 316;

// Owns its block: palette_final_release gives it back to the guest heap together with the record.
struct PaletteRecord {
    u32 entries;  // guest address of the 1028-byte block
};
// The window is kept as the game passed it and handed back unchanged; it is 0 until SetHWnd.
struct ClipperRecord {
    u32 window;
};
struct DirectDrawRecord {
    int which;
};

// Declared early because the type descriptors below take their addresses.
void surface_final_release(GuestAddress object, void* state);
void palette_final_release(GuestAddress object, void* state);
void clipper_final_release(GuestAddress object, void* state);

constexpr Guid kIidDirectDrawPalette = {
    0x6C14DB84, 0xA733, 0x11CE, {0xA5, 0x21, 0x00, 0x20, 0xAF, 0x0B, 0xE5, 0x60}};
constexpr Guid kIidDirectDrawClipper = {
    0x6C14DB85, 0xA733, 0x11CE, {0xA5, 0x21, 0x00, 0x20, 0xAF, 0x0B, 0xE5, 0x60}};

// The DirectDraw objects have no release function because their records are members of dd and are
// not heap memory. Their interface list is empty, as is the surfaces', because both have a
// QueryInterface of their own here.
const ComObjectType kDirectDrawType = {"IDirectDraw", {}, nullptr};
const ComObjectType kSurfaceType = {"IDirectDrawSurface", {}, surface_final_release};
// Palettes and clippers use the generic com_query_interface, so the interface they serve is named
// in the descriptor.
const ComObjectType kPaletteType = {
    "IDirectDrawPalette", {&kIidDirectDrawPalette}, palette_final_release};
const ComObjectType kClipperType = {
    "IDirectDrawClipper", {&kIidDirectDrawClipper}, clipper_final_release};

// State shared by the whole process. Both DirectDraw objects see the same mode and the same
// primary.
struct DdState {
    // These values are what GetDisplayMode reports, and what a primary is sized by, until the game
    // sets a mode.
    i32 mode_width = 640, mode_height = 480, mode_bits = 16;
    // repaint_pending carries a size change over to the creation of the next primary, since that
    // is when there is a surface to repaint onto.
    bool mode_set = false, repaint_pending = false;
    // Not a counted reference: surface_destroy must clear it before the record is deleted.
    SurfaceRecord* primary = nullptr;
    // Lets the host see that the picture may have changed by comparing two readings. It is
    // unsigned and may wrap, so compare for equality and not for order.
    u32 change_counter = 0;
    // -1 means the environment has not been asked yet; afterwards it is 0 or 1.
    int trace = -1;
    bool made = false;
    GuestAddress dd_vtable = 0, dd2_vtable = 0, surface_vtable = 0, palette_vtable = 0,
                 clipper_vtable = 0;
    GuestAddress dd_object = 0, dd2_object = 0;
    // Guest copies of the driver's description and name, made at the first enumeration and kept
    // for later ones.
    GuestAddress enum_name = 0, enum_driver = 0;
    DirectDrawRecord records[2] = {{1}, {2}};
};
DdState dd;
// The host records of live objects. Never destroyed: what the game never
// releases lives, still reachable, until the process ends.
struct LiveRecords {
    std::vector<SurfaceRecord*> surfaces;
    std::vector<PaletteRecord*> palettes;
    std::vector<ClipperRecord*> clippers;
};
LiveRecords& live = *new LiveRecords;

// The record must be in the list: erasing at end() is undefined. This is why the create methods
// add a record to its list before any failure path can call the final release function.
template <class T>
void forget(std::vector<T*>& list, T* record) {
    list.erase(std::find(list.begin(), list.end(), record));
}

// surface_create needs this before the method tables it reads can be defined.
void make_objects();

u32 real_clock() { return monotonic_ms(); }
void real_sleep(u64 ns) {
    // nanosleep refuses a nanosecond part of a billion or more, so whole seconds are split off:
    // 1500000000 becomes 1 s and 500000000 ns.
    timespec t{static_cast<time_t>(ns / 1000000000u), static_cast<long>(ns % 1000000000u)};
    nanosleep(&t, nullptr);
}
// Time goes through these two pointers so that ddraw_set_clock can replace the clock and the sleep
// together.
u32 (*clock_ms)() = real_clock;
void (*sleep_ns)(u64) = real_sleep;

// Arguments count from 1. In an object's method argument 1 is the object itself, so the first
// declared parameter is arg(2).
GuestAddress arg(u32 k) { return shim_arg(k); }

bool put32(GuestAddress at, u32 value) { return guest_put<u32>(at, value); }

// Null when the first argument is not a live surface, so callers test the result before using it.
SurfaceRecord* self_surface() { return surface_of(shim_arg(1)); }

void move_counter() { ++dd.change_counter; }

// The pixel format fields of a depth into a DDPIXELFORMAT already cleared.
void write_pixel_format(u8* pf, i32 bits) {
    // 0x40 marks an RGB format and 0x60 adds the flag for 8-bit palette indices. Palettised pixels
    // have no channel masks, so these stay 0 at 8 bits.
    u32 flags = 0x40, r = 0, g = 0, b = 0;
    if (bits == 8) {
        flags = 0x60;
    } else if (bits == 16) {
        // Five bits of red, six of green and five of blue.
        r = 0xF800, g = 0x07E0, b = 0x001F;
    } else if (bits == 24 || bits == 32) {
        r = 0xFF0000, g = 0xFF00, b = 0xFF;
    }
    // In record order: size, flags, four-character code, bit count, then the three masks. These
    // are 28 of the 32 bytes; the last word is not written, which is why the caller must clear the
    // record first.
    const u32 words[] = {32, flags, 0, static_cast<u32>(bits), r, g, b};
    std::memcpy(pf, words, sizeof words);
}

// Host view of a record whose first word is its dwSize: the bytes after it
// that are to be cleared (size - 4 when size >= minimum, else minimum - 4),
// or null when they are not committed or the size is absurd.
u8* sized_record(GuestAddress at, u32 minimum, u32* cleared) {
    // The size comes from the guest and later bounds a memset, so it is limited before use. With a
    // minimum of 100, a stated size of 20 gives a view of 100 bytes with 96 to clear, and 200
    // gives 200 with 196. The size word itself is left as the game wrote it.
    u32 size = 0;
    if (!guest_get(at, &size) || size > kMaxRecordSize) return nullptr;
    const u32 total = size >= minimum ? size : minimum;
    u8* view = guest_span(at, total);
    if (!view) return nullptr;
    *cleared = total - 4;
    return view;
}

// A surface's pixels hold height rows of pitch bytes.
u64 surface_bytes(i32 height, i32 pitch) { return u64(height) * u32(pitch); }

}  // namespace

// ---- shared with the blitter ----

SurfaceRecord* surface_of(u32 object) {
    return static_cast<SurfaceRecord*>(com_object_state(object, &kSurfaceType));
}

// The span is looked up again at each call, because the game can release or replace the memory
// between calls; do not keep the pointer. A 640x480 surface with a pitch of 1280 needs 614400
// bytes.
u8* surface_pixels(const SurfaceRecord& s) {
    const u64 bytes = surface_bytes(s.height, s.pitch);
    if (s.pixels == 0 || bytes > 0xFFFFFFFFu) return nullptr;
    return guest_span(s.pixels, static_cast<u32>(bytes));
}

// The null test matters: without it a failed lookup would equal dd.primary whenever there is no
// primary.
bool surface_is_primary(const SurfaceRecord* s) { return s && s == dd.primary; }

// The counter moves before the hook runs, so a hook that reads it already sees the new value.
void ddraw_present_primary() {
    move_counter();
    if (ddraw_present_hook) ddraw_present_hook();
}

bool ddraw_tracing() {
    // The environment is read once and the answer kept, so setting HLE_DDTRACE after the first
    // call has no effect.
    if (dd.trace < 0) dd.trace = std::getenv("HLE_DDTRACE") ? 1 : 0;
    return dd.trace == 1;
}

// ---- host side ----

bool ddraw_primary_frame(u8** pixels, i32* width, i32* height, i32* pitch, i32* bits, u8** palette,
                         u32* change_counter) {
    // The outputs are written only after both checks have passed; on false they keep what the
    // caller had in them.
    if (!dd.primary) return false;
    const SurfaceRecord& p = *dd.primary;
    u8* view = surface_pixels(p);
    if (!view) return false;
    *pixels = view;
    *width = p.width;
    *height = p.height;
    *pitch = p.pitch;
    *bits = p.bits;
    // Stays null when no live palette is attached. The handle is looked up for each frame, so a
    // palette destroyed in the meantime gives null and not a stale pointer.
    u8* entries = nullptr;
    if (auto* pal = static_cast<PaletteRecord*>(com_object_state(p.palette, &kPaletteType)))
        entries = guest_span(pal->entries, 1024);
    *palette = entries;
    // The counter is optional: a caller that does not need it passes null.
    if (change_counter) *change_counter = dd.change_counter;
    return true;
}

bool ddraw_surface_info(u32 object, u8** pixels, i32* width, i32* height, i32* pitch, i32* bits) {
    const SurfaceRecord* s = object ? surface_of(object) : nullptr;
    // Unlike ddraw_primary_frame, this succeeds for a live surface even when its memory is gone.
    // The caller must test the returned pixel pointer for null.
    if (!s) return false;
    *pixels = surface_pixels(*s);
    *width = s->width;
    *height = s->height;
    *pitch = s->pitch;
    *bits = s->bits;
    return true;
}

void ddraw_display_mode(i32* width, i32* height, i32* bits) {
    *width = dd.mode_width;
    *height = dd.mode_height;
    *bits = dd.mode_bits;
}

u32 ddraw_change_counter() { return dd.change_counter; }

// Null for either argument puts the real function back, so two nulls undo an earlier replacement.
void ddraw_set_clock(u32 (*ms)(), void (*sleep)(u64)) {
    clock_ms = ms ? ms : real_clock;
    sleep_ns = sleep ? sleep : real_sleep;
}

namespace {

// Gives the pixels as a guest address where ddraw_surface_info gives a host pointer, and does not
// check that the memory is still there. make_objects registers it as the surface info provider.
int movie_surface_info(GuestAddress object, u32* pixels, u32* width, u32* height, u32* pitch,
                       u32* bits) {
    const SurfaceRecord* s = object ? surface_of(object) : nullptr;
    if (!s) return 0;
    *pixels = s->pixels;
    *width = static_cast<u32>(s->width);
    *height = static_cast<u32>(s->height);
    *pitch = static_cast<u32>(s->pitch);
    *bits = static_cast<u32>(s->bits);
    return 1;
}

// Each side is judged alone: a width of 800 or at least 1024, and a height of 600 or at least 768.
// So 1280x720 fails on its height, and 640x480 fails too and has to be inserted directly.
bool qualifies(i32 w, i32 h) { return (w >= 1024 || w == 800) && (h >= 768 || h == 600); }

// Keeps the list sorted by width, then height, without duplicates. A mode that comes when the list
// is full is dropped, so the order of the calls decides which ones get in.
void insert_mode(ModeSize* list, i32* count, i32 w, i32 h) {
    if (*count >= kMaxDisplayModes) return;
    i32 at = 0;
    while (at < *count && (list[at].width < w || (list[at].width == w && list[at].height < h)))
        ++at;
    if (at < *count && list[at].width == w && list[at].height == h) return;
    // Moves from the end down so that no entry is overwritten before it has been copied. Putting
    // 800x600 between 640x480 and 1024x768 moves only the last one.
    for (i32 i = *count; i > at; --i) list[i] = list[i - 1];
    list[at] = {w, h};
    ++*count;
}

}  // namespace

// A 1920x1080 desktop passes at 100 and 125 percent, giving 1920x1080 and 1536x864; 1280x720 and
// smaller steps do not qualify. With the four classic sizes, which all fit, the result is 640x480,
// 800x600, 1024x768, 1280x960, 1536x864 and 1920x1080.
i32 display_mode_list(i32 W, i32 H, ModeSize out[kMaxDisplayModes]) {
    i32 count = 0;
    // A desktop outside this range, including the 0x0 passed when its size is unknown, gets the
    // fixed table further down.
    if (W >= 640 && W <= 3840 && H >= 480 && H <= 2160) {
        for (const i32 p : {100, 125, 150, 200, 250, 300, 400}) {
            // Clearing the low bit rounds each side down to an even number: 1366 at 125 percent is
            // 1092, and an odd 1093 would become 1092 as well.
            const i32 w = (W * 100 / p) & ~1, h = (H * 100 / p) & ~1;
            if (qualifies(w, h)) insert_mode(out, &count, w, h);
        }
        // The 100 percent step has rounded an odd desktop down, so its exact size is added too:
        // 1921x1081 lists both 1920x1080 and itself.
        if (((W | H) & 1) && qualifies(W, H)) insert_mode(out, &count, W, H);
        for (const ModeSize m : {ModeSize{1280, 960}, {1024, 768}, {800, 600}, {640, 480}})
            if (m.width <= W && m.height <= H) insert_mode(out, &count, m.width, m.height);
        return count;
    }
    // The table is filtered by qualifies like the scaled sizes, so rows such as 1280x720 do not
    // reach the list.
    static const ModeSize kSizes[] = {
        {640, 480},   {800, 600},   {1024, 768},  {1152, 864},  {1280, 720},  {1280, 768},
        {1280, 800},  {1280, 960},  {1280, 1024}, {1360, 768},  {1366, 768},  {1440, 900},
        {1600, 900},  {1600, 1200}, {1680, 1050}, {1920, 1080}, {1920, 1200}, {2560, 1080},
        {2560, 1440}, {2560, 1600}, {3440, 1440}, {3840, 1600}, {3840, 2160}};
    insert_mode(out, &count, 640, 480);
    for (const ModeSize& m : kSizes)
        if (qualifies(m.width, m.height)) insert_mode(out, &count, m.width, m.height);
    return count;
}

// The caller checks the size and depth first. Running out of guest memory ends the program here,
// so callers do not test the returned handle for 0.
u32 surface_create(i32 width, i32 height, i32 bits, u32 caps, bool primary) {
    make_objects();
    // Rows are padded to a multiple of 4 bytes: 101 pixels at 24 bits take 303 bytes and get a
    // pitch of 304.
    const i32 pitch = static_cast<i32>((row_bytes(width, bits) + 3) & ~i64{3});
    const u64 bytes = surface_bytes(height, pitch) + kSurfaceSlack;
    // A size that does not fit in 32 bits would be cut to a smaller block by the cast, so it is
    // treated as a failed allocation.
    void* block = bytes <= 0xFFFFFFFFu ? guest_heap_alloc(static_cast<u32>(bytes), true) : nullptr;
    if (!block) win32hle_fatal("no guest memory for a %dx%d surface", width, height);
    auto* s = new SurfaceRecord{};
    s->width = width;
    s->height = height;
    s->bits = bits;
    s->pitch = pitch;
    s->allocation = to_guest(block);
    s->allocation_size = static_cast<u32>(bytes);
    s->pixels = s->allocation;
    s->caps = caps;
    s->primary = primary;
    // From here the object carries the record as its state, and surface_final_release deletes the
    // record when the last reference goes.
    s->object = com_object_new(dd.surface_vtable, &kSurfaceType, s);
    if (!s->object) win32hle_fatal("no guest memory for a %dx%d surface", width, height);
    live.surfaces.push_back(s);
    return s->object;
}

namespace {

void palette_release_ref(GuestAddress palette) {
    // The handle may be 0 or name a palette that is already gone; only a live palette is released.
    if (com_object_state(palette, &kPaletteType)) com_object_release(palette);
}

// A surface holds one reference of what it attached (the primary its back
// buffer, AddAttachedSurface its argument), so the game's own references
// keep an attached surface alive after its holder has gone and the last of
// them destroys it. No record keeps pointing at a destroyed one.
void surface_destroy(SurfaceRecord* s) {
    // The host must stop seeing this surface before its memory goes, and the counter tells it that
    // the picture has changed.
    if (s == dd.primary) {
        dd.primary = nullptr;
        move_counter();
    }
    // Taken out before the loop and before any release, because releasing the attached surface can
    // enter this function again and walk the same list.
    forget(live.surfaces, s);
    // A back buffer points at its primary without holding a reference, so such pointers are
    // cleared by search. The hold flag goes too, or a later release would act on a null
    // attachment.
    for (SurfaceRecord* other : live.surfaces) {
        if (other->attached != s) continue;
        other->attached = nullptr;
        other->holds_attached = false;
    }
    // When a primary goes, its back buffer's pointer is already null. Dropping the held reference
    // then destroys the back buffer in a nested call, unless the game has a reference of its own.
    SurfaceRecord* held = s->holds_attached ? s->attached : nullptr;
    s->attached = nullptr;
    if (held) com_object_release(held->object);
    palette_release_ref(s->palette);
    // Freed by allocation and not by pixels, since Flip swaps pixels between surfaces. It is 0
    // when the game supplied the memory, which is not ours to free.
    if (s->allocation) guest_heap_free(guest_ptr(s->allocation));
    delete s;
}

void release_attached(SurfaceRecord* s) {
    // The record is detached before the release, because the release may destroy the other surface
    // and run surface_destroy, which must not find a half-removed link.
    SurfaceRecord* held = s->holds_attached ? s->attached : nullptr;
    s->attached = nullptr;
    s->holds_attached = false;
    if (held) com_object_release(held->object);
}

void surface_final_release(GuestAddress, void* state) {
    surface_destroy(static_cast<SurfaceRecord*>(state));
}

// Also called directly by DD_CreatePalette when no object could be made, so it relies on the
// record alone and ignores the handle.
void palette_final_release(GuestAddress, void* state) {
    auto* p = static_cast<PaletteRecord*>(state);
    if (p->entries) guest_heap_free(guest_ptr(p->entries));
    forget(live.palettes, p);
    delete p;
}

void clipper_final_release(GuestAddress, void* state) {
    auto* c = static_cast<ClipperRecord*>(state);
    forget(live.clippers, c);
    delete c;
}

// ---- the objects ----

GuestAddress dd_object_for(u32 data1) {
    // Only the first 32 bits of the interface id are compared: 0 is IUnknown, 0x6C14DB80
    // IDirectDraw and 0xB3A6F3E0 IDirectDraw2. A result of 0 means the interface is not served.
    if (data1 == 0x00000000 || data1 == 0x6C14DB80) return dd.dd_object;
    if (data1 == 0xB3A6F3E0) return dd.dd2_object;
    return 0;
}

// The DirectDraw objects are shared and never freed: the host keeps one
// reference of its own, so the count the game sees is one less.
u32 dd_visible_count(GuestAddress object) {
    // With only the host's reference the count is 1 and the game sees 0; after one
    // DirectDrawCreate it is 2 and the game sees 1. A count of 0 is kept at 0 so that the
    // subtraction cannot wrap.
    const u32 count = com_object_ref_count(object);
    return count ? count - 1 : 0;
}

}  // namespace

// Each call hands out the same object with one more reference. The output pointer is checked
// before the count moves, so a refused call leaves it as it was.
void DirectDrawCreate() {
    const GuestAddress out = arg(2);
    make_objects();
    if (!dd.dd_object) return shim_return(kEOutOfMemory, 3);
    if (!guest_range_ok(out, 4) || out == 0) return shim_return(kDdErrInvalidParams, 3);
    com_object_add_ref(dd.dd_object);
    put32(out, dd.dd_object);
    shim_return(kDdOk, 3);
}

void DirectDrawEnumerateA() {
    const GuestAddress callback = arg(1), context = arg(2);
    if (!dd.enum_name) {
        dd.enum_name = guest_strdup("Primary Display Driver");
        dd.enum_driver = guest_strdup("display");
    }
    // In callback order: a null driver id, which stands for the primary display, then description,
    // name and the caller's context. There is one driver to report, so the callback's answer does
    // not matter.
    const u32 args[] = {0, dd.enum_name, dd.enum_driver, context};
    call_guest(callback, 4, args);
    shim_return(kDdOk, 2);
}

namespace {

void DD_QueryInterface() {
    const GuestAddress riid = arg(2), out = arg(3);
    if (ddraw_tracing()) {
        // Zeroed first so that an unreadable id is logged as zeros; the real check comes after the
        // trace.
        Guid g{};
        guid_read(riid, &g);
        char text[kGuidTextSize];
        guid_format(g, text);
        hle_log("[ddraw] IDirectDraw::QueryInterface %s", text);
    }
    Guid iid;
    if (!guid_read(riid, &iid) || !guest_range_ok(out, 4) || out == 0)
        return shim_return(kDdErrInvalidParams, 3);
    // Either object answers for both interfaces, so a game can move between the two versions
    // through QueryInterface.
    const GuestAddress answer = dd_object_for(iid.data1);
    if (!answer) {
        char text[kGuidTextSize];
        guid_format(iid, text);
        hle_log("[ddraw] QueryInterface(%s): not served", text);
        put32(out, 0);
        return shim_return(kENoInterface, 3);
    }
    com_object_add_ref(answer);
    put32(out, answer);
    shim_return(kDdOk, 3);
}

void DD_AddRef() {
    const GuestAddress self = arg(1);
    if (!com_object_state(self, &kDirectDrawType)) return shim_return(0, 1);
    com_object_add_ref(self);
    shim_return(dd_visible_count(self), 1);
}

void DD_Release() {
    const GuestAddress self = arg(1);
    if (!com_object_state(self, &kDirectDrawType)) return shim_return(0, 1);
    // The last reference is the host's. A game that releases too often gets 0 and the object stays
    // alive.
    if (com_object_ref_count(self) > 1) com_object_release(self);
    shim_return(dd_visible_count(self), 1);
}

void DD_Ok0() { shim_return(kDdOk, 1); }
// Succeeds without calling the callback, which to the game means that no surface matched.
void DD_EnumSurfaces() { shim_return(kDdOk, 5); }
void DD_Initialize() { shim_return(kDdOk, 2); }

void DD_CreateClipper() {
    const GuestAddress out = arg(3);
    // Checked before anything is created, so a bad pointer cannot leave behind an object whose
    // handle the game never received.
    if (!guest_range_ok(out, 4) || out == 0) return shim_return(kDdErrInvalidParams, 4);
    auto* c = new ClipperRecord{};
    live.clippers.push_back(c);
    const GuestAddress object = com_object_new(dd.clipper_vtable, &kClipperType, c);
    if (!object) {
        clipper_final_release(0, c);
        return shim_return(kEOutOfMemory, 4);
    }
    put32(out, object);
    shim_return(kDdOk, 4);
}

void DD_CreatePalette() {
    const GuestAddress table = arg(3), out = arg(4);
    if (!guest_range_ok(out, 4) || out == 0) return shim_return(kDdErrInvalidParams, 5);
    // A game may pass no table; the palette then starts with 256 zero entries. The table is copied
    // before the allocation, so an unreadable one returns with nothing to undo.
    u8 colours[1024] = {};
    if (table && !guest_copy_in(colours, table, 1024)) return shim_return(kDdErrInvalidParams, 5);
    void* block = guest_heap_alloc(kPaletteBlock, true);
    if (!block) return shim_return(kEOutOfMemory, 5);
    std::memcpy(block, colours, sizeof colours);
    auto* p = new PaletteRecord{to_guest(block)};
    live.palettes.push_back(p);
    const GuestAddress object = com_object_new(dd.palette_vtable, &kPaletteType, p);
    if (!object) {
        palette_final_release(0, p);
        return shim_return(kEOutOfMemory, 5);
    }
    put32(out, object);
    shim_return(kDdOk, 5);
}

void DD_CreateSurface() {
    const GuestAddress desc = arg(2), out = arg(3);
    u8 d[ddsd::kRecordSize];
    // The description is copied once and only the copy is read, so the values that were checked
    // are the values used.
    if (!guest_copy_in(d, desc, sizeof d) || !guest_range_ok(out, 4) || out == 0)
        return shim_return(kDdErrInvalidParams, 4);
    auto field = [&](u32 offset) {
        u32 v;
        std::memcpy(&v, d + offset, 4);
        return v;
    };
    const u32 flags = field(ddsd::kFlags);
    const u32 c = (flags & kDdsdCaps) ? field(ddsd::kCaps) : 0;
    const bool primary = (c & kCapsPrimary) != 0;
    // A primary takes its size and depth from the current mode; whatever the description says
    // about them is ignored.
    i32 width = dd.mode_width, height = dd.mode_height, bits = dd.mode_bits;
    if (!primary) {
        // Read as signed, so a value of 0x80000000 or more turns negative and fails the check for
        // less than 1.
        width = static_cast<i32>(field(ddsd::kWidth));
        height = static_cast<i32>(field(ddsd::kHeight));
        // Offset 12 in the pixel format is the bit count, after size, flags and four-character
        // code.
        if (flags & kDdsdPixelFormat) bits = static_cast<i32>(field(ddsd::kPixelFormat + 12));
    }
    if (width < 1 || width > kMaxSurfaceSide || height < 1 || height > kMaxSurfaceSide) {
        hle_log("[ddraw] CreateSurface %dx%d: no", width, height);
        return shim_return(kEInvalidArg, 4);
    }
    if (bits != 8 && bits != 16 && bits != 24 && bits != 32) {
        hle_log("[ddraw] CreateSurface %dx%d %d bpp: no", width, height, bits);
        return shim_return(kEInvalidArg, 4);
    }
    // Memory of the game's must hold the geometry the surface will claim.
    const GuestAddress game_memory = (flags & kDdsdLpSurface) ? field(ddsd::kSurface) : 0;
    i32 game_pitch = static_cast<i32>((row_bytes(width, bits) + 3) & ~i64{3});
    if (game_memory) {
        if (flags & kDdsdPitch) game_pitch = static_cast<i32>(field(ddsd::kPitch));
        // The pitch is widened as unsigned, so a negative one counts as a huge size; the
        // comparison with row_bytes refuses it as well.
        const u64 bytes = surface_bytes(height, game_pitch);
        if (game_pitch < row_bytes(width, bits) || bytes > 0xFFFFFFFFu ||
            !guest_range_ok(game_memory, static_cast<u32>(bytes))) {
            hle_log("[ddraw] CreateSurface %dx%d: no", width, height);
            return shim_return(kEInvalidArg, 4);
        }
    }

    // Every surface is system memory, whatever kind was asked for. A request of 0x4040, offscreen
    // in video memory, is stored as 0x840.
    u32 caps = (c & ~(kCapsSystemMemory | kCapsVideoMemory | kCapsLocalVidMem)) | kCapsSystemMemory;
    if (!primary && !(c & kCapsTexture)) caps |= kCapsOffscreenPlain;
    // Taken before the visible and front buffer bits are added, so the log line shows the caps
    // without them.
    const u32 logged_caps = caps;
    if (primary) caps |= kCapsVisible | kCapsFrontBuffer;

    const GuestAddress object = surface_create(width, height, bits, caps, primary);
    SurfaceRecord* s = surface_of(object);
    // A description has no DDCKEY_COLORSPACE to give: as with SetColorKey
    // without it, the key is its low value alone, whatever the high one
    // holds. Destination keys are never used.
    if (flags & kDdsdCkSrcBlt) {
        s->key_set = true;
        s->key_low = s->key_high = field(ddsd::kCkSrcBlt);
    }
    // surface_create has already allocated a block of its own. It is given back and the allocation
    // zeroed, so that surface_destroy will not try to free the game's memory.
    if (game_memory) {
        guest_heap_free(guest_ptr(s->allocation));
        s->allocation = 0;
        s->allocation_size = 0;
        s->pixels = game_memory;
        s->pitch = game_pitch;
    }
    if (primary) {
        // The newest primary is the one shown. It is stored before the windows are invalidated, so
        // it is already in place when they come to repaint.
        dd.primary = s;
        move_counter();
        if (dd.repaint_pending) {
            dd.repaint_pending = false;
            invalidate_top_windows();
        }
        // Any count above 0 gives a single back buffer.
        if ((flags & kDdsdBackBufferCount) && field(ddsd::kBackBufferCount) != 0) {
            const GuestAddress back =
                surface_create(width, height, bits,
                               (c & kCapsComplexFlip) | kCapsSystemMemory | kCapsBackBuffer, false);
            SurfaceRecord* b = surface_of(back);
            // The two surfaces point at each other, but only the primary holds a reference, the
            // one the back buffer was created with. If both held one, neither count could reach 0.
            s->attached = b;
            s->holds_attached = true;
            b->attached = s;
        }
    }
    if (primary || ddraw_tracing())
        hle_log("[ddraw] CreateSurface %dx%d %d bpp caps 0x%X%s -> 0x%08X", width, height, bits,
                logged_caps, primary ? " primary" : "", object);
    put32(out, object);
    shim_return(kDdOk, 4);
}

void DD_DuplicateSurface() { shim_return(kENotImpl, 3); }

void DD_EnumDisplayModes() {
    const GuestAddress desc = arg(3), context = arg(4), callback = arg(5);
    // With no description the flags stay 0 and none of the filters applies.
    u32 filter_flags = 0, want_w = 0, want_h = 0, want_bits = 0;
    if (desc) {
        u8 d[ddsd::kRecordSize];
        if (!guest_copy_in(d, desc, sizeof d)) return shim_return(kDdErrInvalidParams, 5);
        std::memcpy(&filter_flags, d + ddsd::kFlags, 4);
        std::memcpy(&want_w, d + ddsd::kWidth, 4);
        std::memcpy(&want_h, d + ddsd::kHeight, 4);
        std::memcpy(&want_bits, d + ddsd::kPixelFormat + 12, 4);
    }
    i32 dw = 0, dh = 0;
    // An unknown desktop is passed on as 0x0, which makes display_mode_list use its fixed table.
    if (!desktop_size(&dw, &dh)) dw = dh = 0;
    ModeSize modes[kMaxDisplayModes];
    const i32 count = display_mode_list(dw, dh, modes);
    // Each description takes scratch memory until the reset after the loops, so the mark must be
    // taken before the first and restored on the way out.
    const u32 mark = scratch_mark();
    bool stop = false;
    for (const i32 depth : {8, 16, 32}) {
        for (i32 i = 0; i < count && !stop; ++i) {
            const ModeSize m = modes[i];
            if ((filter_flags & kDdsdWidth) && want_w != u32(m.width)) continue;
            if ((filter_flags & kDdsdHeight) && want_h != u32(m.height)) continue;
            if ((filter_flags & kDdsdPixelFormat) && want_bits != u32(depth)) continue;
            u8 d[ddsd::kRecordSize] = {};
            // 0x4100E flags height, width, pitch, pixel format and refresh rate. Height comes
            // before width in the record, and the pitch of 1024 pixels at 16 bits is 2048.
            const u32 words[] = {ddsd::kRecordSize, 0x4100E, u32(m.height), u32(m.width),
                                 u32(depth * m.width / 8)};
            std::memcpy(d, words, sizeof words);
            const u32 refresh = 60;
            std::memcpy(d + ddsd::kRefreshRate, &refresh, 4);
            write_pixel_format(d + ddsd::kPixelFormat, depth);
            const GuestAddress at = scratch_copy(d, sizeof d);
            const u32 args[] = {at, context};
            const u32 answer = call_guest(callback, 2, args);
            if (ddraw_tracing())
                hle_log("[ddraw] EnumDisplayModes -> 0x%08X: %dx%dx%d", callback, m.width, m.height,
                        depth);
            // An answer of 0 cancels the enumeration. The inner loop tests the flag before its
            // first step, so the remaining depths call nothing either.
            if (answer == 0) stop = true;
        }
    }
    scratch_reset(mark);
    shim_return(kDdOk, 5);
}

void DD_GetCaps() {
    // The driver and the emulation record get the same answer. Either pointer may be null and is
    // then skipped.
    for (const GuestAddress at : {arg(2), arg(3)}) {
        if (!at) continue;
        u32 size = 0;
        if (!guest_get(at, &size) || size > kMaxRecordSize)
            return shim_return(kDdErrInvalidParams, 3);
        // A size word of 0 is taken as the full 316-byte record. A stated size must reach past the
        // free video memory field, 68 bytes, because the writes below are not tested one by one.
        const u32 total = size ? size : kCapsDefaultSize;
        u8* view = guest_span(at, total);
        if (!view || total < kCapsVidMemFree + 4) return shim_return(kDdErrInvalidParams, 3);
        std::memset(view + 4, 0, total - 4);
        auto set = [&](u32 offset, u32 value) { std::memcpy(view + offset, &value, 4); };
        set(kCapsCaps, 0x04400240);
        set(kCapsCKeyCaps, 0x200);
        set(kCapsPalCaps, 0x44);
        set(kCapsVidMemTotal, 0x10000000);
        set(kCapsVidMemFree, 0x0C000000);
        // The surface caps belong in ddsCaps, after the eight raster-op words.
        if (total >= kCapsDdsCaps + 4) set(kCapsDdsCaps, 0x4A50);
    }
    shim_return(kDdOk, 3);
}

void DD_GetDisplayMode() {
    u32 cleared = 0;
    u8* view = sized_record(arg(2), ddsd::kRecordSize, &cleared);
    if (!view) return shim_return(kDdErrInvalidParams, 2);
    std::memset(view + 4, 0, cleared);
    // Written from offset 4 so that the game's size word survives. The flags are the ones a listed
    // mode has, and height again comes before width.
    const u32 words[] = {0x4100E, u32(dd.mode_height), u32(dd.mode_width),
                         u32(dd.mode_width * dd.mode_bits / 8)};
    std::memcpy(view + 4, words, sizeof words);
    const u32 refresh = 60;
    std::memcpy(view + ddsd::kRefreshRate, &refresh, 4);
    write_pixel_format(view + ddsd::kPixelFormat, dd.mode_bits);
    shim_return(kDdOk, 2);
}

void DD_GetFourCCCodes() {
    if (arg(2)) put32(arg(2), 0);
    shim_return(kDdOk, 3);
}

void DD_GetGDISurface() {
    const GuestAddress out = arg(2);
    if (!dd.primary) return shim_return(kDdErrNotFound, 2);
    // The reference is added only once the handle has reached the game; a failed write leaves the
    // count alone.
    if (!put32(out, dd.primary->object)) return shim_return(kDdErrInvalidParams, 2);
    com_object_add_ref(dd.primary->object);
    shim_return(kDdOk, 2);
}

void DD_GetMonitorFrequency() {
    if (arg(2)) put32(arg(2), 60);
    shim_return(kDdOk, 2);
}

void DD_GetScanLine() {
    // A made-up beam position that moves 29 lines a millisecond: at 100 ms and a height of 480 it
    // is 2900 modulo 480, which is 20. max keeps a height of 0 from becoming a division by zero.
    if (arg(2)) put32(arg(2), (clock_ms() * 29u) % u32(std::max(dd.mode_height, 1)));
    shim_return(kDdOk, 2);
}

void DD_GetVerticalBlankStatus() {
    // In blank for one millisecond out of 16, in step with the period DD_WaitForVerticalBlank
    // sleeps to.
    if (arg(2)) put32(arg(2), clock_ms() % 16 == 0 ? 1 : 0);
    shim_return(kDdOk, 2);
}

void DD_SetCooperativeLevel() {
    if (ddraw_tracing()) hle_log("[ddraw] SetCooperativeLevel(0x%X)", arg(3));
    shim_return(kDdOk, 3);
}

void set_display_mode(i32 w, i32 h, i32 bits) {
    // Only a change of size after an earlier call asks for a repaint; the first mode set and a
    // change of depth alone do not. It must be tested before the new size is stored.
    if (dd.mode_set && (w != dd.mode_width || h != dd.mode_height)) dd.repaint_pending = true;
    dd.mode_width = w;
    dd.mode_height = h;
    dd.mode_bits = bits;
    dd.mode_set = true;
    resize_desktop_windows(w, h);
    hle_log("[ddraw] SetDisplayMode(%dx%dx%d)", w, h, bits);
}

void DD_SetDisplayMode() {
    set_display_mode(i32(arg(2)), i32(arg(3)), i32(arg(4)));
    shim_return(kDdOk, 4);
}

void DD2_SetDisplayMode() {
    set_display_mode(i32(arg(2)), i32(arg(3)), i32(arg(4)));
    // This version has two more parameters, refresh rate and flags. They are not used, but the
    // argument count has to include them.
    shim_return(kDdOk, 6);
}

void DD_WaitForVerticalBlank() {
    const u32 m = clock_ms();
    mach_block();
    // Sleeps to the next multiple of 16 ms: at 37 ms the remainder is 5 and the wait 11 ms.
    // Exactly on a multiple it waits a full period. The block and unblock calls around it must
    // stay paired.
    sleep_ns(16000000u - u64(m % 16) * 1000000u);
    mach_unblock();
    shim_return(kDdOk, 3);
}

void DD2_GetAvailableVidMem() {
    // The same total and free figures as GetCaps, 256 MB and 192 MB, so the two answers agree.
    if (arg(3)) put32(arg(3), 0x10000000);
    if (arg(4)) put32(arg(4), 0x0C000000);
    shim_return(kDdOk, 4);
}

// ---- surfaces ----

bool is_surface_iid(u32 data1) {
    // IUnknown and the first three surface versions are served by the same object, so its one
    // vtable carries the later versions' methods after the first one's.
    return data1 == 0x00000000 || data1 == 0x6C14DB81 || data1 == 0x57805885 || data1 == 0xDA044E00;
}

void S_QueryInterface() {
    const GuestAddress self = arg(1), riid = arg(2), out = arg(3);
    Guid iid;
    if (!surface_of(self)) return shim_return(kDdErrInvalidParams, 3);
    if (!guid_read(riid, &iid) || !guest_range_ok(out, 4) || out == 0)
        return shim_return(kDdErrInvalidParams, 3);
    if (!is_surface_iid(iid.data1)) {
        char text[kGuidTextSize];
        guid_format(iid, text);
        hle_log("[ddraw] Surface::QueryInterface(%s): not served", text);
        put32(out, 0);
        return shim_return(kENoInterface, 3);
    }
    com_object_add_ref(self);
    put32(out, self);
    shim_return(kDdOk, 3);
}

void S_Release() { shim_return(com_object_release(arg(1)), 1); }

void S_AddAttachedSurface() {
    SurfaceRecord* s = self_surface();
    SurfaceRecord* other = surface_of(arg(2));
    if (s && other && other != s) {
        // The new reference is taken before the old one is dropped. When the same surface is
        // attached again, the old one might be the last and would destroy it. A surface cannot be
        // attached to itself.
        com_object_add_ref(other->object);
        release_attached(s);
        s->attached = other;
        s->holds_attached = true;
    }
    shim_return(kDdOk, 2);
}

void S_DeleteAttachedSurface() {
    if (SurfaceRecord* s = self_surface()) release_attached(s);
    shim_return(kDdOk, 3);
}

}  // namespace

// The DDSURFACEDESC of a surface into guest memory: false when the record
// is not committed.
bool fill_surface_desc(GuestAddress at, const SurfaceRecord& r) {
    u32 cleared = 0;
    u8* view = sized_record(at, ddsd::kRecordSize, &cleared);
    if (!view) return false;
    std::memset(view + 4, 0, cleared);
    // 0x180F is caps, height, width, pitch, surface pointer and pixel format.
    u32 flags = 0x180F;
    if (r.key_set) flags |= kDdsdCkSrcBlt;
    const u32 words[] = {flags, u32(r.height), u32(r.width), u32(r.pitch)};
    std::memcpy(view + 4, words, sizeof words);
    // This is the guest address from the record, not a host pointer. S_Lock replaces it when only
    // a rectangle is locked.
    std::memcpy(view + ddsd::kSurface, &r.pixels, 4);
    if (r.key_set) {
        std::memcpy(view + ddsd::kCkSrcBlt, &r.key_low, 4);
        std::memcpy(view + ddsd::kCkSrcBlt + 4, &r.key_high, 4);
    }
    write_pixel_format(view + ddsd::kPixelFormat, r.bits);
    std::memcpy(view + ddsd::kCaps, &r.caps, 4);
    return true;
}

namespace {

void S_EnumAttachedSurfaces() {
    SurfaceRecord* s = self_surface();
    const GuestAddress context = arg(2), callback = arg(3);
    if (s && s->attached) {
        const u32 mark = scratch_mark();
        const GuestAddress desc = scratch_alloc(ddsd::kRecordSize);
        // The size word must be in place first, because fill_surface_desc reads it to learn how
        // much it may clear.
        guest_put<u32>(desc, ddsd::kRecordSize);
        fill_surface_desc(desc, *s->attached);
        const GuestAddress object = s->attached->object;
        // The callback receives a counted reference, as COM expects for an interface pointer that
        // is handed out.
        com_object_add_ref(object);
        const u32 args[] = {object, desc, context};
        call_guest(callback, 3, args);
        scratch_reset(mark);
    }
    shim_return(kDdOk, 3);
}

void S_GetAttachedSurface() {
    SurfaceRecord* s = self_surface();
    const GuestAddress out = arg(3);
    if (!guest_range_ok(out, 4) || out == 0) return shim_return(kDdErrInvalidParams, 3);
    if (!s || !s->attached) {
        // Cleared so that a program which skips the result does not go on with an old pointer.
        put32(out, 0);
        return shim_return(kDdErrNotFound, 3);
    }
    com_object_add_ref(s->attached->object);
    put32(out, s->attached->object);
    shim_return(kDdOk, 3);
}

void S_NotImpl1() { shim_return(kENotImpl, 2); }
void S_NotImpl2() { shim_return(kENotImpl, 3); }
void S_NotImpl5() { shim_return(kENotImpl, 6); }
void S_BltBatch() { shim_return(kENotImpl, 4); }
void S_Ok0() { shim_return(kDdOk, 1); }
void S_Ok1() { shim_return(kDdOk, 2); }
void S_Ok2() { shim_return(kDdOk, 3); }
void S_Ok3() { shim_return(kDdOk, 4); }

void S_Flip() {
    SurfaceRecord* s = self_surface();
    if (s && s->attached) {
        // Only the addresses change places. Each record keeps its allocation, so each block is
        // still freed by the surface that allocated it.
        std::swap(s->pixels, s->attached->pixels);
        // Geometry follows the pixels only when both are alike, which a
        // flip chain always is; a mismatched attachment must not hand the
        // presenter a block smaller than the shown size.
        if (s->pitch != s->attached->pitch || s->height != s->attached->height)
            std::swap(s->pixels, s->attached->pixels);
        else if (surface_is_primary(s))
            ddraw_present_primary();
    }
    shim_return(kDdOk, 3);
}

void S_GetCaps() {
    SurfaceRecord* s = self_surface();
    const GuestAddress out = arg(2);
    if (s && out) {
        u32 caps = s->caps;
        if (primary_in_video_memory && (caps & kCapsPrimary))
            caps = (caps & ~kCapsSystemMemory) | kCapsVideoMemory;
        if (!put32(out, caps)) return shim_return(kDdErrInvalidParams, 2);
    }
    shim_return(kDdOk, 2);
}

void S_GetClipper() {
    SurfaceRecord* s = self_surface();
    // The handle is looked up again each time, so a clipper that no longer exists counts as none
    // attached.
    if (!s || !com_object_state(s->clipper, &kClipperType))
        return shim_return(kDdErrNoClipperAttached, 2);
    if (!put32(arg(2), s->clipper)) return shim_return(kDdErrInvalidParams, 2);
    com_object_add_ref(s->clipper);
    shim_return(kDdOk, 2);
}

void S_GetColorKey() {
    SurfaceRecord* s = self_surface();
    // Source keys for blits are the only kind stored, so a question about another kind is answered
    // as if no key were set.
    if (!s || arg(2) != kDdCkeySrcBlt || !s->key_set) return shim_return(kDdErrNoColorKey, 3);
    const u32 key[2] = {s->key_low, s->key_high};
    if (!guest_copy_out(arg(3), key, sizeof key)) return shim_return(kDdErrInvalidParams, 3);
    shim_return(kDdOk, 3);
}

void S_GetDC() {
    SurfaceRecord* s = self_surface();
    const GuestAddress out = arg(2);
    if (s && out) {
        if (!guest_range_ok(out, 4)) return shim_return(kDdErrInvalidParams, 2);
        u8* pixels = surface_pixels(*s);
        // The device context works directly on the surface's pixels. When that memory is gone the
        // game gets 0 and an error.
        const u32 dc = pixels ? dc_on_pixels(pixels, s->width, s->height, s->pitch, s->bits) : 0;
        put32(out, dc);
        if (!dc) return shim_return(kDdErrCantCreateDc, 2);
    }
    shim_return(kDdOk, 2);
}

void S_ReleaseDC() {
    dc_release(arg(2));
    // Drawing through the device context ends here, so this is when the primary can be shown.
    if (surface_is_primary(self_surface())) ddraw_present_primary();
    shim_return(kDdOk, 2);
}

void S_GetPalette() {
    SurfaceRecord* s = self_surface();
    if (!s || !com_object_state(s->palette, &kPaletteType))
        return shim_return(kDdErrNoPaletteAttached, 2);
    if (!put32(arg(2), s->palette)) return shim_return(kDdErrInvalidParams, 2);
    com_object_add_ref(s->palette);
    shim_return(kDdOk, 2);
}

void S_GetPixelFormat() {
    SurfaceRecord* s = self_surface();
    u8* view = guest_span(arg(2), 32);
    if (!s || !view) return shim_return(kDdErrInvalidParams, 2);
    // write_pixel_format leaves the last word alone, so the 32 bytes are cleared first.
    std::memset(view, 0, 32);
    write_pixel_format(view, s->bits);
    shim_return(kDdOk, 2);
}

void S_GetSurfaceDesc() {
    SurfaceRecord* s = self_surface();
    if (!s || !fill_surface_desc(arg(2), *s)) return shim_return(kDdErrInvalidParams, 2);
    shim_return(kDdOk, 2);
}

void S_Lock() {
    SurfaceRecord* s = self_surface();
    const GuestAddress rect = arg(2), desc = arg(3);
    if (!desc || !s) return shim_return(kEInvalidArg, 5);
    // Left, top, right and bottom, with right and bottom exclusive; an edge equal to the width or
    // height is still inside.
    i32 r[4] = {0, 0, s->width, s->height};
    if (rect) {
        // A rectangle outside the surface would hand out memory past it. The
        // pointer is cleared, so a program that tests it stops there instead
        // of writing through what it held before.
        if (!guest_copy_in(r, rect, sizeof r) || r[0] < 0 || r[1] < 0 || r[2] > s->width ||
            r[3] > s->height || r[0] > r[2] || r[1] > r[3]) {
            guest_put<u32>(desc + ddsd::kSurface, 0);
            return shim_return(kDdErrInvalidParams, 5);
        }
    }
    if (!fill_surface_desc(desc, *s)) return shim_return(kDdErrInvalidParams, 5);
    if (rect) {
        // Moves the pointer to the rectangle's corner: with a pitch of 1280 at 16 bits, left 10
        // and top 2 add 2560 + 20 = 2580 bytes. It must follow fill_surface_desc, which writes the
        // start of the surface.
        const u32 at = s->pixels + u32(r[1]) * u32(s->pitch) + u32(r[0]) * u32(s->bits / 8);
        guest_put<u32>(desc + ddsd::kSurface, at);
    }
    ++s->lock_count;
    if (ddraw_tracing())
        hle_log("[ddraw] Lock 0x%08X (%dx%d%s) in sub_%08X", s->object, s->width, s->height,
                surface_is_primary(s) ? " primary" : "", guest_cpu.last_call_site);
    shim_return(kDdOk, 5);
}

void S_Unlock() {
    SurfaceRecord* s = self_surface();
    if (s) {
        // An Unlock without a Lock leaves the count at 0 instead of wrapping, and still presents
        // the primary.
        if (s->lock_count) --s->lock_count;
        if (surface_is_primary(s)) ddraw_present_primary();
    }
    shim_return(kDdOk, 2);
}

void S_SetClipper() {
    SurfaceRecord* s = self_surface();
    const GuestAddress clipper = arg(2);
    if (s) {
        // 0 means detach; another value must be a live clipper, or the call fails and the current
        // one stays.
        if (clipper && !com_object_state(clipper, &kClipperType))
            return shim_return(kDdErrInvalidParams, 2);
        if (clipper) com_object_add_ref(clipper);
        s->clipper = clipper;
    }
    shim_return(kDdOk, 2);
}

void S_SetColorKey() {
    SurfaceRecord* s = self_surface();
    const u32 flags = arg(2);
    const GuestAddress key = arg(3);
    // Other kinds of key are accepted without being stored. A null key pointer with the source
    // flag removes the key.
    if (s && (flags & kDdCkeySrcBlt)) {
        if (key) {
            u32 k[2];
            if (!guest_copy_in(k, key, sizeof k)) return shim_return(kDdErrInvalidParams, 3);
            // Only a key given as a colour space is a range; else the high
            // value is whatever the program left there.
            s->key_set = true;
            s->key_low = k[0];
            s->key_high = (flags & kDdCkeyColorSpace) ? k[1] : k[0];
        } else {
            s->key_set = false;
        }
    }
    shim_return(kDdOk, 3);
}

void S_SetPalette() {
    SurfaceRecord* s = self_surface();
    const GuestAddress palette = arg(2);
    if (s) {
        if (palette && !com_object_state(palette, &kPaletteType))
            return shim_return(kDdErrInvalidParams, 2);
        if (palette) com_object_add_ref(palette);
        s->palette = palette;
        // New colours change the picture without a pixel being written, so the primary is
        // presented again.
        if (surface_is_primary(s)) ddraw_present_primary();
    }
    shim_return(kDdOk, 2);
}

void S_GetDDInterface() {
    if (!put32(arg(2), dd.dd_object)) return shim_return(kDdErrInvalidParams, 2);
    shim_return(kDdOk, 2);
}

// Only memory of the game's may carry a new geometry, and only when it holds
// that geometry whole: the owned block was sized for the old one.
void S_SetSurfaceDesc() {
    SurfaceRecord* s = self_surface();
    u8 d[ddsd::kRecordSize];
    if (!s || !guest_copy_in(d, arg(2), sizeof d)) return shim_return(kDdErrInvalidParams, 3);
    u32 flags, surface, pitch, width, height;
    std::memcpy(&flags, d + ddsd::kFlags, 4);
    std::memcpy(&surface, d + ddsd::kSurface, 4);
    std::memcpy(&pitch, d + ddsd::kPitch, 4);
    std::memcpy(&width, d + ddsd::kWidth, 4);
    std::memcpy(&height, d + ddsd::kHeight, 4);
    const bool new_memory = (flags & kDdsdLpSurface) && surface != 0;
    // Fields that are not flagged keep the surface's values, so the checks below see the complete
    // new geometry. 64 bits hold the products without overflow.
    const i64 w = (flags & kDdsdWidth) ? i64(i32(width)) : s->width;
    const i64 h = (flags & kDdsdHeight) ? i64(i32(height)) : s->height;
    const i64 p = (flags & kDdsdPitch) ? i64(i32(pitch)) : s->pitch;
    const bool geometry = (flags & (kDdsdWidth | kDdsdHeight | kDdsdPitch)) != 0;
    if (geometry) {
        if (!new_memory || w < 1 || w > kMaxSurfaceSide || h < 1 || h > kMaxSurfaceSide ||
            p < row_bytes(i32(w), s->bits))
            return shim_return(kDdErrInvalidParams, 3);
    }
    if (new_memory) {
        // Runs even when only the pointer changes: the new memory must hold the current size.
        // Nothing in the record is written until each check has passed, so a refused call leaves
        // the surface as it was.
        const u64 bytes = u64(h) * u64(p);
        if (bytes > 0xFFFFFFFFu || !guest_range_ok(surface, u32(bytes)))
            return shim_return(kDdErrInvalidParams, 3);
        s->pixels = surface;
    }
    s->width = i32(w);
    s->height = i32(h);
    s->pitch = i32(p);
    shim_return(kDdOk, 3);
}

// ---- palettes and clippers ----

void P_Release() { shim_return(com_object_release(arg(1)), 1); }

void P_GetCaps() {
    // 4 is the capability bit for a palette of 256 entries.
    if (arg(2)) put32(arg(2), 4);
    shim_return(kDdOk, 2);
}

u8* palette_range(GuestAddress object, u32 base, u32 count) {
    auto* p = static_cast<PaletteRecord*>(com_object_state(object, &kPaletteType));
    // Added in 64 bits, so a huge base cannot wrap round to a small sum. Base 250 with 6 entries
    // is accepted and with 7 refused.
    if (!p || u64{base} + count > 256) return nullptr;
    return guest_span(p->entries, 1024) + 4 * base;
}

void P_GetEntries() {
    const u32 base = arg(3), count = arg(4);
    u8* entries = palette_range(arg(1), base, count);
    if (!entries) return shim_return(kEInvalidArg, 5);
    // The range check holds count to 256, so this copies at most 1024 bytes.
    if (!guest_copy_out(arg(5), entries, 4 * count)) return shim_return(kEInvalidArg, 5);
    shim_return(kDdOk, 5);
}

void P_SetEntries() {
    const u32 base = arg(3), count = arg(4);
    u8* entries = palette_range(arg(1), base, count);
    if (!entries) return shim_return(kEInvalidArg, 5);
    // Copies straight into the palette's block: base 10 with 3 entries replaces bytes 40 to 51.
    if (!guest_copy_in(entries, arg(5), 4 * count)) return shim_return(kEInvalidArg, 5);
    // Done for any palette, without looking whether it is the primary's.
    ddraw_present_primary();
    shim_return(kDdOk, 5);
}

void P_Initialize() { shim_return(kDdOk, 4); }

ClipperRecord* clipper_of(GuestAddress object) {
    return static_cast<ClipperRecord*>(com_object_state(object, &kClipperType));
}

void C_Release() { shim_return(com_object_release(arg(1)), 1); }

void C_GetClipList() {
    if (arg(4)) put32(arg(4), 0);
    shim_return(kENotImpl, 4);
}

void C_GetHWnd() {
    ClipperRecord* c = clipper_of(arg(1));
    if (!c || !put32(arg(2), c->window)) return shim_return(kDdErrInvalidParams, 2);
    shim_return(kDdOk, 2);
}

void C_Initialize() { shim_return(kDdOk, 3); }

void C_IsClipListChanged() {
    if (arg(2)) put32(arg(2), 0);
    shim_return(kDdOk, 2);
}

void C_SetClipList() { shim_return(kDdOk, 3); }

void C_SetHWnd() {
    if (ClipperRecord* c = clipper_of(arg(1))) c->window = arg(3);
    shim_return(kDdOk, 3);
}

// The rows both versions share, in the order of the published interface. COM callers reach a
// method by its slot and not by its name, so a row moved or left out would send later calls to the
// wrong function.
#define DD_ENTRIES(P)                                                                             \
    {P "QueryInterface", DD_QueryInterface}, {P "AddRef", DD_AddRef}, {P "Release", DD_Release},  \
        {P "Compact", DD_Ok0}, {P "CreateClipper", DD_CreateClipper},                             \
        {P "CreatePalette", DD_CreatePalette}, {P "CreateSurface", DD_CreateSurface},             \
        {P "DuplicateSurface", DD_DuplicateSurface}, {P "EnumDisplayModes", DD_EnumDisplayModes}, \
        {P "EnumSurfaces", DD_EnumSurfaces}, {P "FlipToGDISurface", DD_Ok0},                      \
        {P "GetCaps", DD_GetCaps}, {P "GetDisplayMode", DD_GetDisplayMode},                       \
        {P "GetFourCCCodes", DD_GetFourCCCodes}, {P "GetGDISurface", DD_GetGDISurface},           \
        {P "GetMonitorFrequency", DD_GetMonitorFrequency}, {P "GetScanLine", DD_GetScanLine},     \
        {P "GetVerticalBlankStatus", DD_GetVerticalBlankStatus}, {P "Initialize", DD_Initialize}, \
        {P "RestoreDisplayMode", DD_Ok0}, {                                                       \
        P "SetCooperativeLevel", DD_SetCooperativeLevel                                           \
    }

const ShimTable kDirectDrawMethods[] = {
    DD_ENTRIES("IDirectDraw::"),
    {"IDirectDraw::SetDisplayMode", DD_SetDisplayMode},
    {"IDirectDraw::WaitForVerticalBlank", DD_WaitForVerticalBlank},
    {nullptr, nullptr},
};

// Differs from the first version in the longer SetDisplayMode and in the extra method, which has
// to come last.
const ShimTable kDirectDraw2Methods[] = {
    DD_ENTRIES("IDirectDraw2::"),
    {"IDirectDraw2::SetDisplayMode", DD2_SetDisplayMode},
    {"IDirectDraw2::WaitForVerticalBlank", DD_WaitForVerticalBlank},
    {"IDirectDraw2::GetAvailableVidMem", DD2_GetAvailableVidMem},
    {nullptr, nullptr},
};

// One table for three surface versions: the later ones only append methods, so callers of the
// first find theirs in the usual slots.
const ShimTable kSurfaceMethods[] = {
    {"IDirectDrawSurface::QueryInterface", S_QueryInterface},
    {"IDirectDrawSurface::AddRef", com_add_ref},
    {"IDirectDrawSurface::Release", S_Release},
    {"IDirectDrawSurface::AddAttachedSurface", S_AddAttachedSurface},
    {"IDirectDrawSurface::AddOverlayDirtyRect", S_NotImpl1},
    {"IDirectDrawSurface::Blt", IDirectDrawSurface_Blt},
    {"IDirectDrawSurface::BltBatch", S_BltBatch},
    {"IDirectDrawSurface::BltFast", IDirectDrawSurface_BltFast},
    {"IDirectDrawSurface::DeleteAttachedSurface", S_DeleteAttachedSurface},
    {"IDirectDrawSurface::EnumAttachedSurfaces", S_EnumAttachedSurfaces},
    {"IDirectDrawSurface::EnumOverlayZOrders", S_Ok3},
    {"IDirectDrawSurface::Flip", S_Flip},
    {"IDirectDrawSurface::GetAttachedSurface", S_GetAttachedSurface},
    {"IDirectDrawSurface::GetBltStatus", S_Ok1},
    {"IDirectDrawSurface::GetCaps", S_GetCaps},
    {"IDirectDrawSurface::GetClipper", S_GetClipper},
    {"IDirectDrawSurface::GetColorKey", S_GetColorKey},
    {"IDirectDrawSurface::GetDC", S_GetDC},
    {"IDirectDrawSurface::GetFlipStatus", S_Ok1},
    {"IDirectDrawSurface::GetOverlayPosition", S_NotImpl2},
    {"IDirectDrawSurface::GetPalette", S_GetPalette},
    {"IDirectDrawSurface::GetPixelFormat", S_GetPixelFormat},
    {"IDirectDrawSurface::GetSurfaceDesc", S_GetSurfaceDesc},
    {"IDirectDrawSurface::Initialize", S_Ok2},
    {"IDirectDrawSurface::IsLost", S_Ok0},
    {"IDirectDrawSurface::Lock", S_Lock},
    {"IDirectDrawSurface::ReleaseDC", S_ReleaseDC},
    {"IDirectDrawSurface::Restore", S_Ok0},
    {"IDirectDrawSurface::SetClipper", S_SetClipper},
    {"IDirectDrawSurface::SetColorKey", S_SetColorKey},
    {"IDirectDrawSurface::SetOverlayPosition", S_NotImpl2},
    {"IDirectDrawSurface::SetPalette", S_SetPalette},
    {"IDirectDrawSurface::Unlock", S_Unlock},
    {"IDirectDrawSurface::UpdateOverlay", S_NotImpl5},
    {"IDirectDrawSurface::UpdateOverlayDisplay", S_NotImpl1},
    {"IDirectDrawSurface::UpdateOverlayZOrder", S_NotImpl2},
    {"IDirectDrawSurface2::GetDDInterface", S_GetDDInterface},
    {"IDirectDrawSurface2::PageLock", S_Ok1},
    {"IDirectDrawSurface2::PageUnlock", S_Ok1},
    {"IDirectDrawSurface3::SetSurfaceDesc", S_SetSurfaceDesc},
    {nullptr, nullptr},
};

const ShimTable kPaletteMethods[] = {
    {"IDirectDrawPalette::QueryInterface", com_query_interface},
    {"IDirectDrawPalette::AddRef", com_add_ref},
    {"IDirectDrawPalette::Release", P_Release},
    {"IDirectDrawPalette::GetCaps", P_GetCaps},
    {"IDirectDrawPalette::GetEntries", P_GetEntries},
    {"IDirectDrawPalette::Initialize", P_Initialize},
    {"IDirectDrawPalette::SetEntries", P_SetEntries},
    {nullptr, nullptr},
};

const ShimTable kClipperMethods[] = {
    {"IDirectDrawClipper::QueryInterface", com_query_interface},
    {"IDirectDrawClipper::AddRef", com_add_ref},
    {"IDirectDrawClipper::Release", C_Release},
    {"IDirectDrawClipper::GetClipList", C_GetClipList},
    {"IDirectDrawClipper::GetHWnd", C_GetHWnd},
    {"IDirectDrawClipper::Initialize", C_Initialize},
    {"IDirectDrawClipper::IsClipListChanged", C_IsClipListChanged},
    {"IDirectDrawClipper::SetClipList", C_SetClipList},
    {"IDirectDrawClipper::SetHWnd", C_SetHWnd},
    {nullptr, nullptr},
};

void make_objects() {
    // Callers run this on every use; after the first success it returns at once.
    if (dd.made) return;
    dd.dd_vtable = com_make_vtable(kDirectDrawMethods);
    dd.dd2_vtable = com_make_vtable(kDirectDraw2Methods);
    dd.surface_vtable = com_make_vtable(kSurfaceMethods);
    dd.palette_vtable = com_make_vtable(kPaletteMethods);
    dd.clipper_vtable = com_make_vtable(kClipperMethods);
    // The host's own reference keeps each object for the process.
    dd.dd_object = com_object_new(dd.dd_vtable, &kDirectDrawType, &dd.records[0]);
    dd.dd2_object = com_object_new(dd.dd2_vtable, &kDirectDrawType, &dd.records[1]);
    set_surface_info_provider(movie_surface_info);
    // Set only when both objects exist, so a call after a failure tries again, and
    // DirectDrawCreate reports out of memory when its object is still 0.
    dd.made = dd.dd_object && dd.dd2_object;
}

}  // namespace

// The functions a game finds by name in the library. The methods are reached through the vtables
// of the objects it receives.
const ShimTable ddraw_table[] = {
    {"DirectDrawCreate", DirectDrawCreate},
    {"DirectDrawEnumerateA", DirectDrawEnumerateA},
    {nullptr, nullptr},
};
