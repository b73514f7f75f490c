// Painting and the update region, the rectangle functions, cursors and the
// fixed resource handles, the clipboard, system metrics and colours,
// message boxes, the keyboard queries, the text functions and the shims
// that only answer.
#include <cstring>
#include <string>

#include "runtime/guest_access.h"
#include "runtime/guest_memory.h"
#include "runtime/kernel32_runtime.h"
#include "runtime/log.h"
#include "runtime/modules.h"
#include "runtime/shim.h"
#include "winui/coord_math.h"
#include "winui/gdi32.h"
#include "winui/user32_internal.h"
#include "winui/user32_shims.h"

// May stay null. SetCursorPos tests it before each call.
void (*mouse_warp_hook)(i32, i32) = nullptr;

namespace {

constexpr u32 kMaxCursors = 16;
// The answer of load_cursor whenever a cursor cannot be taken from the module. It has no entry in
// cursor_table, so cursor_record_for_handle gives null for it.
constexpr u32 kSystemCursor = 0x1C000002;

CursorRecord cursor_table[kMaxCursors];
// Counts the loaded cursors and is also the next free slot. Entries are not given back, so handles
// stay valid once issued.
u32 cursor_count = 0;
u32 cursor_current = 0;
i32 cursor_display_count = 0;
// Holds the value the guest passed for clipboard format 1, not a copy of the text behind it.
u32 clipboard_text = 0;

u32 arg(u32 k) { return shim_arg(k); }

// Matches the Win32 RECT layout and is copied as raw bytes, so the order and size of the fields
// must not change.
struct Rect {
    i32 l, t, r, b;
};

bool get_rect(u32 address, Rect* r) { return guest_copy_in(r, address, sizeof *r); }
bool put_rect(u32 address, const Rect& r) { return guest_copy_out(address, &r, sizeof r); }

// The PC keyboard's set 1 codes of the virtual keys that have one.
u32 scan_code_of(u32 vk) {
    static const u8 kLetters[26] = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17,
                                    0x24, 0x25, 0x26, 0x32, 0x31, 0x18, 0x19, 0x10, 0x13,
                                    0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};
    if (vk >= 'A' && vk <= 'Z') return kLetters[vk - 'A'];
    // Zero is handled apart because its key comes after 9 on the keyboard: '9' gives 0x0A and '0'
    // gives 0x0B.
    if (vk == '0') return 0x0B;
    if (vk >= '1' && vk <= '9') return 0x02 + (vk - '1');
    // F1 to F10 have consecutive codes, so 0x70 gives 0x3B and 0x79 gives 0x44. F11 and F12 lie
    // outside that run and are in the switch.
    if (vk >= 0x70 && vk <= 0x79) return 0x3B + (vk - 0x70);
    switch (vk) {
        case 0x08:
            return 0x0E;
        case 0x09:
            return 0x0F;
        case 0x0D:
            return 0x1C;
        case 0x10:
            return 0x2A;
        case 0x11:
            return 0x1D;
        case 0x12:
            return 0x38;
        case 0x1B:
            return 0x01;
        case 0x20:
            return 0x39;
        case 0x21:
            return 0x49;
        case 0x22:
            return 0x51;
        case 0x23:
            return 0x4F;
        case 0x24:
            return 0x47;
        case 0x25:
            return 0x4B;
        case 0x26:
            return 0x48;
        case 0x27:
            return 0x4D;
        case 0x28:
            return 0x50;
        case 0x2D:
            return 0x52;
        case 0x2E:
            return 0x53;
        case 0x7A:
            return 0x57;
        case 0x7B:
            return 0x58;
    }
    // Zero means that the key has no code here; MapVirtualKeyA relies on this value not being a
    // real code.
    return 0;
}

// Takes set 1 scan codes, written in decimal. Null tells GetKeyNameTextA to try key_char_of, which
// covers the keys named by a single character.
const char* key_name_of(u32 scan) {
    static const char* const kFKeys[] = {"F1", "F2", "F3", "F4", "F5",
                                         "F6", "F7", "F8", "F9", "F10"};
    if (scan >= 59 && scan <= 68) return kFKeys[scan - 59];
    switch (scan) {
        case 1:
            return "Esc";
        case 14:
            return "Backspace";
        case 15:
            return "Tab";
        case 28:
            return "Enter";
        case 29:
            return "Ctrl";
        case 42:
            return "Shift";
        case 54:
            return "Right Shift";
        case 56:
            return "Alt";
        case 57:
            return "Space";
        case 58:
            return "Caps Lock";
        case 71:
            return "Home";
        case 72:
            return "Up";
        case 73:
            return "Page Up";
        case 75:
            return "Left";
        case 77:
            return "Right";
        case 79:
            return "End";
        case 80:
            return "Down";
        case 81:
            return "Page Down";
        case 82:
            return "Insert";
        case 83:
            return "Delete";
        case 87:
            return "F11";
        case 88:
            return "F12";
    }
    return nullptr;
}

// Each range is as long as its string, so the index stays inside it: code 16 gives 'Q' and code 27
// gives ']'. Zero means no character.
char key_char_of(u32 scan) {
    if (scan >= 2 && scan <= 13) return "1234567890-="[scan - 2];
    if (scan >= 16 && scan <= 27) return "QWERTYUIOP[]"[scan - 16];
    if (scan >= 30 && scan <= 41) return "ASDFGHJKL;'`"[scan - 30];
    if (scan == 43) return '\\';
    if (scan >= 44 && scan <= 53) return "ZXCVBNM,./"[scan - 44];
    return 0;
}

// A cursor is found in two steps: the group resource, type 12, names an image, and the image, type
// 1, holds the pixels. The first image of the group is used. A failure at either step gives the
// system cursor and leaves the table unchanged.
u32 load_cursor(u32 instance, u32 name) {
    // A name above 0xFFFF is a pointer to a string rather than a number, and such names are not
    // looked up.
    if (instance == 0 || name > 0xFFFF || cursor_count == kMaxCursors) return kSystemCursor;
    u32 size = 0;
    const u32 group_entry = resource_find(instance, name, 12);
    const u32 group = group_entry ? resource_data(instance, group_entry, &size) : 0;
    u16 id;
    // The group starts with a 6-byte header and 14-byte entries. The first entry's id is its last
    // two bytes, at offset 18, hence the minimum of 20.
    if (!group || size < 20 || !guest_get(group + 18, &id)) return kSystemCursor;
    const u32 entry = resource_find(instance, id, 1);
    const u32 data = entry ? resource_data(instance, entry, &size) : 0;
    // The 308 bytes are a 4-byte hot spot, a 40-byte bitmap header, 8 bytes for two colours and
    // two masks of 128 bytes each.
    const u8* c = data && size >= 308 ? guest_span(data, 308) : nullptr;
    if (!c) return kSystemCursor;
    i32 w, h;
    u16 bits, hx, hy;
    std::memcpy(&hx, c, 2);
    std::memcpy(&hy, c + 2, 2);
    std::memcpy(&w, c + 8, 4);
    std::memcpy(&h, c + 12, 4);
    std::memcpy(&bits, c + 18, 2);
    // The height covers both masks stacked, so a cursor 32 rows high is stored as 64.
    if (w != 32 || h != 64 || bits != 1) return kSystemCursor;
    CursorRecord& r = cursor_table[cursor_count];
    r.handle = 0x1C100000 + cursor_count;
    r.hot_x = hx;
    r.hot_y = hy;
    // Bitmap rows are stored bottom up, so they are turned over here: row 0 of the XOR mask comes
    // from offset 52 + 124 = 176. The AND mask starts 128 bytes later, at 180.
    for (u32 row = 0; row < 32; ++row) {
        std::memcpy(r.xor_mask + 4 * row, c + 52 + 4 * (31 - row), 4);
        std::memcpy(r.and_mask + 4 * row, c + 180 + 4 * (31 - row), 4);
    }
    // Raised after the record is complete, so the earlier returns do not use up a slot.
    ++cursor_count;
    return r.handle;
}

void case_change(bool upper) {
    const u32 a = arg(1);
    auto change = [upper](u8 ch) -> u8 {
        if (upper && ch >= 'a' && ch <= 'z') return ch - 32;
        if (!upper && ch >= 'A' && ch <= 'Z') return ch + 32;
        return ch;
    };
    // A value up to 0xFFFF is a character instead of an address. Its low byte alone is changed, so
    // 0x61 becomes 0x41 when upper is set.
    if (a <= 0xFFFF) return shim_return((a & ~0xFFu) | change(static_cast<u8>(a)), 1);
    u32 n;
    // The string is changed in place in guest memory. If it cannot be read it stays as it is, and
    // the address is still the answer.
    if (guest_strlen_ok(a, &n))
        if (u8* s = guest_span(a, n))
            for (u32 i = 0; i < n; ++i) s[i] = change(s[i]);
    shim_return(a, 1);
}

void copy_unchanged() {
    const u32 src = arg(1), dst = arg(2), n = arg(3);
    if (src != dst && n) {
        const u8* s = guest_span(src, n);
        u8* d = guest_span(dst, n);
        // The guest's two ranges may overlap, which memmove allows and memcpy does not.
        if (s && d) std::memmove(d, s, n);
    }
    shim_return(1, 3);
}

void message_box_line(u32 caption, u32 text) {
    std::string c, t;
    if (caption) guest_string(caption, &c, 0x10000);
    if (text) guest_string(text, &t, 0x10000);
    hle_log("[MessageBox] %s: %s", c.c_str(), t.c_str());
}

u32 format_into(u32 out, u32 format, u32 args) {
    std::string f;
    if (!guest_string(format, &f, 0x10000)) return 0;
    char buffer[1024];
    const int n = guest_format(buffer, sizeof buffer, f.c_str(), args);
    // At most 1023 characters and the terminator are copied out. A negative result copies a single
    // byte, as length is then 0.
    const u32 length = n < 0 ? 0 : static_cast<u32>(n) < sizeof buffer ? n : sizeof buffer - 1;
    if (!guest_copy_out(out, buffer, length + 1)) return 0;
    return static_cast<u32>(n);
}

void update_now(u32 root) {
    // Painting runs guest code that may create or destroy windows, so the handles are gathered
    // before the first message is sent.
    u32 collected[kMaxWindows];
    u32 count = 0;
    for (const WindowRecord& w : window_table)
        if (w.used && w.paint_pending && window_visible_chain(&w) &&
            window_is_within(w.handle, root))
            collected[count++] = w.handle;
    for (u32 i = 0; i < count; ++i) {
        send_message(collected[i], kWmPaint, 0, 0);
        // The window may be gone after its paint message, so the record is looked up again. A
        // window of the game class keeps its pending flag here.
        WindowRecord* w = window_record(collected[i]);
        if (w && w->class_kind != kClassKindGame) w->paint_pending = 0;
    }
}

}  // namespace

u32 current_cursor() { return cursor_current; }
// The cursor shows from 0 upwards, so it is visible at the start, and one ShowCursor(0) hides it.
bool cursor_shown() { return cursor_display_count >= 0; }

const CursorRecord* cursor_record_for_handle(u32 handle) {
    for (u32 i = 0; i < cursor_count; ++i)
        if (cursor_table[i].handle == handle) return &cursor_table[i];
    return nullptr;
}

namespace user32 {

void InvalidateRect() {
    const u32 h = arg(1);
    if (h == 0) {
        invalidate_top_windows();
        return shim_return(1, 3);
    }
    WindowRecord* w = window_record(h);
    if (!w) return shim_return(0, 3);
    // Without a rectangle from the guest, the whole window area from 0, 0 to its width and height
    // is added.
    Rect r{0, 0, w->width, w->height};
    if (arg(2) && !get_rect(arg(2), &r)) return shim_return(0, 3);
    add_update_rect(w, r.l, r.t, r.r, r.b);
    shim_return(1, 3);
}

void ValidateRect() {
    WindowRecord* w = window_record(arg(1));
    if (!w) return shim_return(0, 2);
    w->paint_pending = 0;
    shim_return(1, 2);
}

void GetUpdateRect() {
    const WindowRecord* w = window_record(arg(1));
    const bool pending = w && w->paint_pending;
    // Reading the region does not clear the pending state, and a window with nothing pending
    // reports an empty rectangle.
    const Rect r = pending ? Rect{w->update_left, w->update_top, w->update_right, w->update_bottom}
                           : Rect{0, 0, 0, 0};
    if (arg(2) && !put_rect(arg(2), r)) return shim_return(0, 3);
    shim_return(pending ? 1 : 0, 3);
}

void RedrawWindow() {
    const u32 h = arg(1), flags = arg(4);
    WindowRecord* w = window_record(h);
    if (!w) return shim_return(0, 4);
    // The order matters when flags are combined: 0x101 first marks the window and then paints it
    // at once, while bit 8 clears the window's own mark before painting is considered.
    if (flags & 1) invalidate_window(w, (flags & 0x80) != 0);
    if (flags & 8) w->paint_pending = 0;
    if (flags & 0x100) update_now(h);
    shim_return(1, 4);
}

void UpdateWindow() {
    const u32 h = arg(1);
    WindowRecord* w = window_record(h);
    if (!w) return shim_return(0, 1);
    // The paint message is sent directly instead of being queued, so the window has been painted
    // when this returns.
    if (w->paint_pending && window_visible_chain(w)) send_message(h, kWmPaint, 0, 0);
    // The old pointer may be stale after guest code has run; if the window was destroyed
    // meanwhile, the answer is 0.
    w = window_record(h);
    if (!w) return shim_return(0, 1);
    if (w->class_kind != kClassKindGame) w->paint_pending = 0;
    shim_return(1, 1);
}

void BeginPaint() {
    const u32 paint = arg(2);
    WindowRecord* w = window_record(arg(1));
    u8 record[64] = {};
    // The address is tested before the device context is taken, so this failure leaves no context
    // to release.
    if (paint && !guest_range_ok(paint, sizeof record)) return shim_return(win32_fail(998, 0), 2);
    const u32 dc = dc_for_window();
    if (paint) {
        // In the guest's 64-byte PAINTSTRUCT, the context is at offset 0 and the update rectangle
        // at offset 8. The remaining bytes stay zero.
        std::memcpy(record, &dc, 4);
        if (w) {
            const Rect r{w->update_left, w->update_top, w->update_right, w->update_bottom};
            std::memcpy(record + 8, &r, sizeof r);
        }
        guest_copy_out(paint, record, sizeof record);
    }
    // Cleared after the update rectangle has been copied out; from here on the window no longer
    // counts as waiting to be painted.
    if (w) w->paint_pending = 0;
    shim_return(dc, 2);
}

void EndPaint() {
    u32 dc;
    // The context is read back from the first field of the structure that BeginPaint filled.
    if (arg(2) && guest_get(arg(2), &dc)) dc_release(dc);
    shim_return(1, 2);
}

void CopyRect() {
    Rect r;
    if (arg(1) && arg(2) && get_rect(arg(2), &r)) put_rect(arg(1), r);
    shim_return(1, 2);
}

void SetRectEmpty() {
    if (arg(1)) put_rect(arg(1), Rect{0, 0, 0, 0});
    shim_return(1, 1);
}

void SetRect() {
    if (arg(1))
        put_rect(arg(1), Rect{static_cast<i32>(arg(2)), static_cast<i32>(arg(3)),
                              static_cast<i32>(arg(4)), static_cast<i32>(arg(5))});
    shim_return(1, 5);
}

void OffsetRect() {
    Rect r;
    const i32 dx = static_cast<i32>(arg(2)), dy = static_cast<i32>(arg(3));
    if (arg(1) && get_rect(arg(1), &r))
        put_rect(arg(1), Rect{wrap_add(r.l, dx), wrap_add(r.t, dy), wrap_add(r.r, dx),
                              wrap_add(r.b, dy)});
    shim_return(1, 3);
}

void InflateRect() {
    Rect r;
    const i32 dx = static_cast<i32>(arg(2)), dy = static_cast<i32>(arg(3));
    if (arg(1) && get_rect(arg(1), &r))
        put_rect(arg(1), Rect{wrap_sub(r.l, dx), wrap_sub(r.t, dy), wrap_add(r.r, dx),
                              wrap_add(r.b, dy)});
    shim_return(1, 3);
}

void PtInRect() {
    Rect r;
    const i32 x = static_cast<i32>(arg(2)), y = static_cast<i32>(arg(3));
    // The right and bottom edges lie outside: a rectangle from 0 to 10 contains 9 but not 10.
    const bool in = arg(1) && get_rect(arg(1), &r) && r.l <= x && x < r.r && r.t <= y && y < r.b;
    shim_return(in ? 1 : 0, 3);
}

void EqualRect() {
    Rect a, b;
    const bool eq = arg(1) && arg(2) && get_rect(arg(1), &a) && get_rect(arg(2), &b) &&
                    a.l == b.l && a.t == b.t && a.r == b.r && a.b == b.b;
    shim_return(eq ? 1 : 0, 2);
}

void IsRectEmpty() {
    Rect r;
    // A null or unreadable address also counts as empty, as does a rectangle whose edges are
    // crossed.
    const bool empty = !arg(1) || !get_rect(arg(1), &r) || r.l >= r.r || r.t >= r.b;
    shim_return(empty ? 1 : 0, 1);
}

void IntersectRect() {
    Rect a, b;
    if (!get_rect(arg(2), &a) || !get_rect(arg(3), &b)) return shim_return(win32_fail(998, 0), 3);
    // Takes the larger of the near edges and the smaller of the far ones: 0 to 10 and 6 to 20 give
    // 6 to 10. Both inputs are read before writing, so the result may overwrite one of them.
    Rect r{a.l > b.l ? a.l : b.l, a.t > b.t ? a.t : b.t, a.r < b.r ? a.r : b.r,
           a.b < b.b ? a.b : b.b};
    const bool some = r.l < r.r && r.t < r.b;
    // Rectangles that merely touch share no area, and the result is then set to zeros rather than
    // left with crossed edges.
    if (!some) r = Rect{0, 0, 0, 0};
    if (arg(1)) put_rect(arg(1), r);
    shim_return(some ? 1 : 0, 3);
}

void UnionRect() {
    Rect a, b;
    if (!get_rect(arg(2), &a) || !get_rect(arg(3), &b)) return shim_return(win32_fail(998, 0), 3);
    const Rect r{a.l < b.l ? a.l : b.l, a.t < b.t ? a.t : b.t, a.r > b.r ? a.r : b.r,
                 a.b > b.b ? a.b : b.b};
    if (arg(1)) put_rect(arg(1), r);
    shim_return(1, 3);
}

void LoadCursorA() { shim_return(load_cursor(arg(1), arg(2)), 2); }

void SetCursor() {
    const u32 old = cursor_current;
    cursor_current = arg(1);
    shim_return(old, 1);
}

void GetCursor() { shim_return(cursor_current, 0); }

void ShowCursor() {
    // Calls add up: after two hides it takes two shows before the cursor is visible again.
    cursor_display_count = wrap_add(cursor_display_count, arg(1) ? 1 : -1);
    shim_return(static_cast<u32>(cursor_display_count), 1);
}

void ClipCursor() { shim_return(1, 1); }

void GetCursorPos() {
    const i32 pt[2] = {pointer_x, pointer_y};
    if (arg(1) && !guest_copy_out(arg(1), pt, sizeof pt)) return shim_return(win32_fail(998, 0), 1);
    shim_return(1, 1);
}

void SetCursorPos() {
    set_pointer_position(static_cast<i32>(arg(1)), static_cast<i32>(arg(2)));
    // The hook gets the stored position instead of the raw arguments, so it must run after
    // set_pointer_position.
    if (mouse_warp_hook) mouse_warp_hook(pointer_x, pointer_y);
    shim_return(1, 2);
}

// These loaders read no resource and answer a fixed handle each.
void LoadIconA() { shim_return(0x1C000001, 2); }
void LoadImageA() { shim_return(0x1C000003, 6); }
void LoadBitmapA() { shim_return(0x1C000004, 2); }
void LoadAcceleratorsA() { shim_return(0x1C000005, 2); }
// Zero says that the message was not an accelerator, so the usual guest loop goes on to translate
// and dispatch it.
void TranslateAcceleratorA() { shim_return(0, 3); }

void OpenClipboard() { shim_return(1, 1); }
void CloseClipboard() { shim_return(1, 0); }

void EmptyClipboard() {
    clipboard_text = 0;
    shim_return(1, 0);
}

void SetClipboardData() {
    // Format 1, plain text, is kept. Other formats are answered as accepted but not stored.
    if (arg(1) == 1) clipboard_text = arg(2);
    shim_return(arg(2), 2);
}

void GetClipboardData() { shim_return(arg(1) == 1 ? clipboard_text : 0, 1); }

void GetSystemMetrics() {
    // An index that is not listed answers 0.
    u32 v = 0;
    switch (arg(1)) {
        case 0:
        case 16:
        case 78:
            v = static_cast<u32>(desktop_width);
            break;
        case 1:
        case 17:
        case 79:
            v = static_cast<u32>(desktop_height);
            break;
        case 2:
        case 3:
            v = 16;
            break;
        case 4:
            v = 19;
            break;
        case 5:
        case 6:
        case 19:
        case 75:
        case 80:
            v = 1;
            break;
        case 7:
        case 8:
        case 43:
            v = 3;
            break;
        case 11:
        case 12:
        case 13:
        case 14:
            v = 32;
            break;
        case 32:
        case 33:
        case 36:
        case 37:
            v = 4;
            break;
    }
    shim_return(v, 1);
}

void GetSysColor() {
    const u32 i = arg(1);
    // Colours are in the Win32 order of blue, green and red from high to low, so 0x808000 is half
    // blue and half green with no red.
    shim_return(i == 8 ? 0x000000 : i == 5 ? 0xFFFFFF : i == 1 ? 0x808000 : 0xC0C0C0, 1);
}

void MessageBoxA() {
    // The guest passes the text before the caption, while the log line takes the caption first.
    message_box_line(arg(3), arg(2));
    const u32 group = arg(4) & 0xF;
    // The buttons decide the answer as if the user had clicked: 6 is Yes for groups 3 and 4, 4 is
    // Retry for group 5 and 1 is OK.
    shim_return(group == 3 || group == 4 ? 6 : group == 5 ? 4 : 1, 4);
}

void MessageBoxIndirectA() {
    u32 params[5] = {};
    if (!guest_copy_in(params, arg(1), sizeof params)) return shim_return(win32_fail(998, 0), 1);
    // The fourth and fifth words of the guest's structure are the text and the caption; the words
    // after them are not read.
    message_box_line(params[4], params[3]);
    shim_return(1, 1);
}

void GetKeyState() {
    const u8 b = key_state[arg(1) & 0xFF];
    // A held key sets the high bits, so the result is negative as a 16-bit value. The low bit is
    // the toggle state: a byte of 0x81 gives 0xFF81.
    shim_return(((b & 0x80) ? 0xFF80u : 0u) | (b & 1u), 1);
}

void GetAsyncKeyState() { shim_return((key_state[arg(1) & 0xFF] & 0x80) ? 0x8000 : 0, 1); }

void GetKeyboardState() {
    if (!guest_copy_out(arg(1), key_state, sizeof key_state))
        return shim_return(win32_fail(998, 0), 1);
    shim_return(1, 1);
}

void MapVirtualKeyA() {
    const u32 code = arg(1);
    u32 v = 0;
    switch (arg(2)) {
        case 0:
            v = scan_code_of(code & 0xFF);
            break;
        case 1:
            // Code 0 is excluded because scan_code_of returns it for keys without a code, and the
            // first of those would match. Otherwise the lowest matching key wins: 0x1C gives 0x0D.
            if (code)
                for (u32 vk = 1; vk < 256 && !v; ++vk)
                    if (scan_code_of(vk) == code) v = vk;
            break;
        case 2:
            v = key_to_char(code, 0) & 0xFF;
            break;
    }
    shim_return(v, 2);
}

void GetKeyNameTextA() {
    // The scan code sits in the bits from 16 up of a key message's lparam: 0x001C0000 gives 28,
    // which is named Enter.
    const u32 scan = (arg(1) >> 16) & 0x7F, size = arg(3);
    // Size 0 has to leave here, since size - 1 below would wrap to a huge number.
    if (size == 0) return shim_return(0, 3);
    std::string name;
    if (const char* n = key_name_of(scan))
        name = n;
    else if (const char c = key_char_of(scan))
        name = std::string(1, c);
    if (name.size() > size - 1) name.resize(size - 1);
    if (!guest_copy_out(arg(2), name.c_str(), static_cast<u32>(name.size()) + 1))
        return shim_return(0, 3);
    shim_return(static_cast<u32>(name.size()), 3);
}

void ToAscii() {
    u8 shift_byte = 0;
    // Shift is taken from the state array the guest passes, not from key_state. A null array means
    // unshifted.
    if (arg(3) && !guest_get(arg(3) + 0x10, &shift_byte)) return shim_return(0, 5);
    const u32 ch = key_to_char(arg(1), (shift_byte & 0x80) ? 1 : 0);
    if (ch && arg(4) && guest_put<u16>(arg(4), static_cast<u16>(ch))) return shim_return(1, 5);
    shim_return(0, 5);
}

void CharUpperA() { case_change(true); }
void CharLowerA() { case_change(false); }
void CharToOemBuffA() { copy_unchanged(); }
void OemToCharBuffA() { copy_unchanged(); }

void wsprintfA() {
    // This function takes a variable number of arguments, so the guest removes them itself. The
    // values to format start 12 bytes up, past the return address and the two fixed arguments, and
    // the shim pops just the return address.
    guest_cpu.eax = format_into(arg(1), arg(2), guest_cpu.esp + 12);
    guest_cpu.esp += 4;
}

void wvsprintfA() { shim_return(format_into(arg(1), arg(2), arg(3)), 3); }

void DrawTextA() {
    const u32 text = arg(2), rect = arg(4);
    i32 length = static_cast<i32>(arg(3));
    // A negative length means that the text ends at its zero byte; unreadable or null text counts
    // as length 0.
    if (length < 0) {
        u32 n = 0;
        length = text && guest_strlen_ok(text, &n) ? static_cast<i32>(n) : 0;
    }
    Rect r;
    // With bit 0x400 the rectangle is resized to fit the text, at 6 by 13 pixels a character on
    // one line: "Hello" gives 30 by 13.
    if ((arg(5) & 0x400) && rect && get_rect(rect, &r)) {
        r.r = wrap_add(r.l, wrap_mul(6, length));
        r.b = wrap_add(r.t, 13);
        put_rect(rect, r);
    }
    shim_return(13, 5);
}

// The shims from here on have no effect beyond their answer. The second number is the function's
// argument count and must match it, since these functions remove their own arguments from the
// guest stack.
void RegisterHotKey() { shim_return(1, 4); }
void UnregisterHotKey() { shim_return(1, 2); }
void WinHelpA() { shim_return(0, 4); }
void WaitForInputIdle() { shim_return(0, 2); }
void MessageBeep() { shim_return(1, 1); }
void LockWindowUpdate() { shim_return(1, 1); }
void GetWindowContextHelpId() { shim_return(0, 1); }
void ImmGetContext() { shim_return(0, 1); }
void ImmAssociateContext() { shim_return(0, 2); }
void ImmFourArguments() { shim_return(0, 4); }
void ImmTwoArguments() { shim_return(1, 2); }

}  // namespace user32
