// Window classes and the window shims: registration, creation and
// destruction, window words, showing, moving, enabling, relations, focus,
// capture, activation and geometry.
#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/guest_access.h"
#include "runtime/kernel32_runtime.h"
#include "runtime/shim.h"
#include "winui/coord_math.h"
#include "winui/user32_internal.h"
#include "winui/user32_shims.h"

// Keeps the window classes and carries out the guest's window calls on the records of
// window_table. A class is known by its slot here: windows store the slot as class_index, and the
// guest gets it as an atom. The shims read their arguments by position from 1 and finish with
// shim_return, giving the result and the argument count. Built-in classes are registered on the
// first call that registers, queries or creates. Calls that send messages save the handle first
// and look the record up again, since a handler may destroy the window.
WindowClass class_table[kMaxClasses];
// Slots below this are in use. Registration only appends or overwrites in place, so a slot number
// keeps its meaning.
u32 class_count = 0;

namespace {

constexpr u32 kErrorAccessDenied = 5;
constexpr u32 kErrorInvalidWindowHandle = 1400;

bool builtins_registered = false;

u32 arg(u32 k) { return shim_arg(k); }

// A class argument from the guest: an atom, or a string copied into text.
// Answers false for a string pointer that does not read.
bool class_argument(u32 value, std::string* text, const char** name) {
    if (value < 0x10000) {
        *name = as_atom(value);
        return true;
    }
    // On success name points into text, so the caller must keep text alive and unchanged for as
    // long as it uses name.
    if (!guest_string(value, text, 0x10000)) return false;
    *name = text->c_str();
    return true;
}

bool put_rect(u32 address, i32 l, i32 t, i32 r, i32 b) {
    const i32 rect[4] = {l, t, r, b};
    return guest_copy_out(address, rect, sizeof rect);
}

// Serves both record layouts through the offsets it is given. WNDCLASSEXA starts with a size word,
// which moves the fields by 4, for example the name from 36 to 40, and one more word at its end
// brings the size from 40 to 48.
void register_class_from(u32 record, u32 style_at, u32 proc_at, u32 extra_at, u32 inst_at,
                         u32 name_at, u32 size) {
    register_builtin_classes();
    const u8* r = guest_span(record, size);
    if (!r) return shim_return(0, 1);
    auto field = [&](u32 at) {
        u32 v;
        std::memcpy(&v, r + at, 4);
        return v;
    };
    std::string name;
    const u32 name_ptr = field(name_at);
    if (name_ptr < 0x10000)
        name.assign(1, '?');  // an atom; = "?" draws GCC 12's false overlap warning
    else if (!guest_string(name_ptr, &name, 0x10000))
        return shim_return(0, 1);
    const i32 slot = register_window_class(name.c_str(), field(proc_at), field(style_at),
                                           field(extra_at), field(inst_at), kClassKindGame);
    // The slot is negative when the table is full. Slot 0 is a valid class, so the test is on the
    // sign and not on zero.
    shim_return(slot < 0 ? 0 : kClassAtomBase + static_cast<u32>(slot), 1);
}

// Finds the sibling nearest to a bound, with both bounds excluded. Among siblings 3, 5 and 9,
// after = 5 with the smallest wanted gives 9, and before = 5 with the largest wanted gives 3. Null
// means there is none.
const WindowRecord* first_by_sequence(u32 parent, i32 after, i32 before, bool largest) {
    const WindowRecord* best = nullptr;
    for (const WindowRecord& w : window_table) {
        if (!w.used || w.parent != parent || w.sequence <= after || w.sequence >= before) continue;
        if (!best || (largest ? w.sequence > best->sequence : w.sequence < best->sequence))
            best = &w;
    }
    return best;
}

// Common body of GetWindowLongA and SetWindowLongA; both answer the value held before the call. A
// write only stores the word: it sends no message and marks no repaint.
void window_long(bool write) {
    const u32 argc = write ? 3 : 2;
    WindowRecord* w = window_record(arg(1));
    if (!w) return shim_return(0, argc);
    const i32 index = static_cast<i32>(arg(2));
    const u32 value = arg(3);
    u32* field = nullptr;
    switch (index) {
        case -4:
            field = &w->wndproc;
            break;
        case -6:
            field = &w->instance;
            break;
        case -8:
            // No window hangs below itself, or below one that is gone or going.
            if (write && !may_hang_below(value, w->handle))
                return shim_return(win32_fail(kErrorInvalidWindowHandle, 0), argc);
            // One index serves two relations: a child's parent is read or replaced, and for a
            // window without a parent it is the owner.
            field = w->parent ? &w->parent : &w->owner;
            break;
        case -12:
            field = &w->id;
            break;
        case -16:
            field = &w->style;
            break;
        case -20:
            field = &w->ex_style;
            break;
        case -21:
            field = &w->user_data;
            break;
    }
    // In a dialog, offsets 0, 4 and 8 are the message result, the dialog procedure and the user
    // word, kept in fields of their own. In other classes the same offsets fall through to the
    // extra bytes below.
    if (!field && w->class_kind == kClassKindDialog && index >= 0 && index <= 8)
        field = index == 0 ? &w->dlg_result : index == 4 ? &w->dlg_proc : &w->dlg_user;
    if (!field && index >= 0 && index <= 127) {
        // The offset is rounded down to a whole word: 6 reads the word at 4, and 127 the one at
        // 124. Four bytes from there end at 127, so the extra array needs 128 bytes.
        const u32 at = static_cast<u32>(index) & ~3u;
        u32 old;
        std::memcpy(&old, w->extra + at, 4);
        if (write) std::memcpy(w->extra + at, &value, 4);
        return shim_return(old, argc);
    }
    if (!field) return shim_return(0, argc);
    const u32 old = *field;
    if (write) *field = value;
    shim_return(old, argc);
}

// The point is in the parent's client coordinates. Outside the parent the answer is 0; inside it
// but on no child, it is the parent itself. Where children overlap, the lowest sequence wins, the
// same order in which first_by_sequence finds the top window.
void child_from_point(u32 argc) {
    const WindowRecord* p = window_record(arg(1));
    const i32 x = static_cast<i32>(arg(2)), y = static_cast<i32>(arg(3));
    if (!p || x < 0 || x >= p->width || y < 0 || y >= p->height) return shim_return(0, argc);
    const WindowRecord* best = nullptr;
    for (const WindowRecord& c : window_table) {
        if (!c.used || c.parent != p->handle) continue;
        // Guest-chosen positions and sizes may add up past the i32 range, where plain signed
        // addition is undefined; wrap_add keeps the sum defined.
        if (x < c.x || x >= wrap_add(c.x, c.width) || y < c.y || y >= wrap_add(c.y, c.height))
            continue;
        if (!best || c.sequence < best->sequence) best = &c;
    }
    shim_return(best ? best->handle : p->handle, argc);
}

}  // namespace

// Registering a known name overwrites its slot, so windows that already carry this class_index see
// the new values. Answers the slot, or -1 when a new name finds the table full.
i32 register_window_class(const char* name, u32 wndproc, u32 style, u32 wnd_extra, u32 instance,
                          u32 kind) {
    i32 slot = find_window_class(name);
    if (slot < 0) {
        if (class_count == kMaxClasses) return -1;
        slot = static_cast<i32>(class_count++);
    }
    WindowClass& c = class_table[slot];
    // An atom is a small number cast to a pointer, and copying a name from it would read a bad
    // address.
    if (!is_atom(name)) {
        std::strncpy(c.name, name, sizeof c.name - 1);
        c.name[sizeof c.name - 1] = 0;
    }
    c.wndproc = wndproc;
    c.style = style;
    c.wnd_extra = wnd_extra;
    c.instance = instance;
    c.reserved = 0;
    c.kind = kind;
    return slot;
}

// Runs once, before the first guest class is stored. Registered later, the built-ins would
// overwrite a guest class of the same name. The shim table must go in before the loop, which asks
// for each procedure's thunk by name.
void register_builtin_classes() {
    if (builtins_registered) return;
    builtins_registered = true;
    shim_register_table(builtin_proc_table);
    struct Builtin {
        const char* name;
        const char* proc;
        u32 extra, kind;
    };
    // Each row gives name, procedure, extra bytes and kind. The kind numbers must agree with the
    // kClassKind constants that window_long and click_button compare against.
    static const Builtin kBuiltins[] = {
        {"#32770", "hle.Dialog", 30, 2},
        {"Button", "hle.Button", 0, 3},
        {"Static", "hle.Static", 0, 4},
        {"Edit", "hle.Edit", 0, 5},
        {"ListBox", "hle.ListBox", 0, 6},
        {"ComboBox", "hle.ComboBox", 0, 7},
        {"ScrollBar", "hle.DefWindowProc", 0, 8},
        {"msctls_trackbar32", "hle.Trackbar", 0, 9},
        {"msctls_progress32", "hle.Progress", 0, 10},
        {"msctls_hotkey32", "hle.Hotkey", 0, 11},
        {"SysListView32", "hle.ListView", 0, 12},
        {"mdiclient", "hle.MDIClient", 4, 1},
        {"MDICLIENT", "hle.MDIClient", 4, 1},
    };
    for (const Builtin& b : kBuiltins)
        register_window_class(b.name, shim_thunk_by_name(b.proc), 0, b.extra, 0, b.kind);
}

namespace user32 {

void RegisterClassA() { register_class_from(arg(1), 0, 4, 12, 16, 36, 40); }
void RegisterClassExA() { register_class_from(arg(1), 4, 8, 16, 20, 40, 48); }

void GetClassInfoA() {
    register_builtin_classes();
    std::string text;
    const char* name = nullptr;
    const i32 slot = class_argument(arg(2), &text, &name) ? find_window_class(name) : -1;
    if (slot < 0) return shim_return(0, 3);
    const WindowClass& c = class_table[slot];
    u32 record[10] = {};
    // The words follow WNDCLASSA. The class extra bytes, icon, cursor, brush and menu stay 0, and
    // the name field gives back the caller's own pointer or atom.
    record[0] = c.style;
    record[1] = c.wndproc;
    record[3] = c.wnd_extra;
    record[4] = c.instance;
    record[9] = arg(2);
    shim_return(guest_copy_out(arg(3), record, sizeof record) ? 1 : 0, 3);
}

void GetClassNameA() {
    const WindowRecord* w = window_record(arg(1));
    const u32 max = arg(3);
    if (!w || max == 0) return shim_return(0, 3);
    const char* name = class_table[w->class_index].name;
    u32 n = static_cast<u32>(std::strlen(name));
    // max counts the terminator: with 4, "Button" becomes "But" plus the zero, and the answer is
    // 3.
    if (n > max - 1) n = max - 1;
    u8* out = guest_span(arg(2), n + 1);
    if (!out) return shim_return(0, 3);
    std::memcpy(out, name, n);
    out[n] = 0;
    shim_return(n, 3);
}

void CreateWindowExA() {
    register_builtin_classes();
    std::string class_text, title;
    const char* class_name = nullptr;
    if (!class_argument(arg(2), &class_text, &class_name)) return shim_return(0, 12);
    const char* window_name = nullptr;
    if (arg(3) >= 0x10000) {
        if (!guest_string(arg(3), &title, 0x10000)) return shim_return(0, 12);
        window_name = title.c_str();
    }
    shim_return(create_window(arg(1), class_name, window_name, arg(4), static_cast<i32>(arg(5)),
                              static_cast<i32>(arg(6)), static_cast<i32>(arg(7)),
                              static_cast<i32>(arg(8)), arg(9), arg(10), arg(11), arg(12)),
                12);
}

void DestroyWindow() {
    const WindowRecord* w = window_record(arg(1));
    if (!w) return shim_return(win32_fail(kErrorInvalidWindowHandle, 0), 1);
    // Only a window's own thread destroys it, as on Windows.
    if (window_of_other_thread(w)) return shim_return(win32_fail(kErrorAccessDenied, 0), 1);
    destroy_window(arg(1));
    shim_return(1, 1);
}

void CloseWindow() { shim_return(is_window(arg(1)) ? 1 : 0, 1); }
void BringWindowToTop() { shim_return(is_window(arg(1)) ? 1 : 0, 1); }

void SetWindowTextA() {
    // The text travels as a message so that the window's procedure can act on it; an edit control
    // also moves its caret and tells its parent.
    shim_return(is_window(arg(1)) ? send_message(arg(1), kWmSetText, 0, arg(2)) : 0, 2);
}

void GetWindowTextA() {
    // The call takes buffer then size, while WM_GETTEXT wants the size in wparam and the buffer in
    // lparam, hence the swap.
    if (is_window(arg(1))) return shim_return(send_message(arg(1), kWmGetText, arg(3), arg(2)), 3);
    if (arg(3) != 0) guest_put<u8>(arg(2), 0);
    shim_return(0, 3);
}

void GetWindowTextLengthA() {
    shim_return(is_window(arg(1)) ? send_message(arg(1), kWmGetTextLength, 0, 0) : 0, 1);
}

void GetWindowLongA() { window_long(false); }
void SetWindowLongA() { window_long(true); }

void ShowWindow() {
    const u32 h = arg(1), cmd = arg(2);
    WindowRecord* w = window_record(h);
    if (!w) return shim_return(0, 2);
    const bool was = (w->style & kWsVisible) != 0;
    const bool show = cmd != 0;
    if (!show && was) {
        // The exposed area is worked out while the window is still marked visible; the bit is
        // cleared after that.
        invalidate_exposed_area(w);
        w->style &= ~kWsVisible;
    } else if (show) {
        w->style |= kWsVisible;
    }
    if (was != show) {
        send_message(h, kWmShowWindow, show ? 1 : 0, 0);
        if (!(w = window_record(h))) return shim_return(was ? 1 : 0, 2);
        if (show) invalidate_window(w, true);
    }
    // Only a top-level window is activated, and not for the commands 4 and 8, which show a window
    // without activating it.
    if (show && w->parent == 0 && cmd != 4 && cmd != 8 && active_window != h) {
        const u32 old = active_window;
        // The variable changes before the messages go out, so a handler that asks for the active
        // window gets the new one.
        active_window = h;
        send_message(h, kWmActivateApp, 1, 0);
        send_message(h, kWmNcActivate, 1, 0);
        send_message(h, kWmActivate, 1, old);
        // A handler may already have put the focus on a control inside the window, and that choice
        // is kept.
        if (is_window(h) && (focus_window == 0 || !window_is_within(focus_window, h))) set_focus(h);
    }
    shim_return(was ? 1 : 0, 2);
}

void SetWindowPos() {
    const u32 h = arg(1), flags = arg(7);
    WindowRecord* w = window_record(h);
    if (!w) return shim_return(0, 7);
    const i32 x = static_cast<i32>(arg(3)), y = static_cast<i32>(arg(4));
    const i32 cx = static_cast<i32>(arg(5)), cy = static_cast<i32>(arg(6));
    const bool nosize = flags & 1, nomove = flags & 2;
    // Flag 1 keeps the size and flag 2 keeps the position. With both set nothing is moved, and
    // only the show and hide flags below take effect.
    if (!nosize && !nomove)
        set_window_pos(w, x, y, cx, cy, true, true);
    else if (nomove && !nosize)
        set_window_pos(w, 0, 0, cx, cy, false, true);
    else if (nosize && !nomove)
        set_window_pos(w, x, y, 0, 0, true, false);
    if ((w = window_record(h))) {
        if (flags & 0x40) {
            w->style |= kWsVisible;
            invalidate_window(w, true);
        }
        // Hiding is handled after showing, so a call with both flags leaves the window hidden.
        if (flags & 0x80) w->style &= ~kWsVisible;
    }
    shim_return(1, 7);
}

void MoveWindow() {
    WindowRecord* w = window_record(arg(1));
    if (!w) return shim_return(0, 6);
    set_window_pos(w, static_cast<i32>(arg(2)), static_cast<i32>(arg(3)), static_cast<i32>(arg(4)),
                   static_cast<i32>(arg(5)), true, true);
    shim_return(1, 6);
}

// The 1 is just a nonzero handle with no list behind it. DeferWindowPos moves its window at once,
// so EndDeferWindowPos has nothing left to do.
void BeginDeferWindowPos() { shim_return(1, 1); }

void DeferWindowPos() {
    const u32 info = arg(1), flags = arg(8);
    WindowRecord* w = window_record(arg(2));
    if (w && (flags & 3) != 3)
        set_window_pos(w, static_cast<i32>(arg(4)), static_cast<i32>(arg(5)),
                       static_cast<i32>(arg(6)), static_cast<i32>(arg(7)), !(flags & 2),
                       !(flags & 1));
    shim_return(info ? info : 1, 8);
}

void EndDeferWindowPos() { shim_return(1, 1); }

void EnableWindow() {
    const u32 h = arg(1);
    WindowRecord* w = window_record(h);
    if (!w) return shim_return(0, 2);
    const bool was_disabled = (w->style & kWsDisabled) != 0;
    const bool enable = arg(2) != 0;
    if (enable)
        w->style &= ~kWsDisabled;
    else
        w->style |= kWsDisabled;
    // The two flags are opposites, so equal values mean a change: disabled before and now enabled,
    // or enabled before and now disabled. A call that changes nothing sends no message.
    if (was_disabled == enable) {
        if (!enable && focus_window == h) focus_window = 0;
        send_message(h, kWmEnable, enable ? 1 : 0, 0);
    }
    shim_return(was_disabled ? 1 : 0, 2);
}

void IsWindowEnabled() {
    const WindowRecord* w = window_record(arg(1));
    shim_return(w && !(w->style & kWsDisabled) ? 1 : 0, 1);
}

void IsWindowVisible() {
    const WindowRecord* w = window_record(arg(1));
    shim_return(w && window_visible_chain(w) ? 1 : 0, 1);
}

void IsWindow() { shim_return(is_window(arg(1)) ? 1 : 0, 1); }

void AdjustWindowRect() { shim_return(1, 3); }
void AdjustWindowRectEx() { shim_return(1, 4); }
void GetDesktopWindow() { shim_return(kDesktopWindow, 0); }
void GetParent() { shim_return(parent_or_owner(arg(1)), 1); }

void GetWindow() {
    const WindowRecord* w = window_record(arg(1));
    if (!w) return shim_return(0, 2);
    const WindowRecord* r = nullptr;
    // Commands 2 and 3 step to the next and previous sibling by sequence, 4 gives the owner and 5
    // the first child. Other values leave r null and answer 0.
    switch (arg(2)) {
        case 2:
            r = first_by_sequence(w->parent, w->sequence, INT32_MAX, false);
            break;
        case 3:
            r = first_by_sequence(w->parent, INT32_MIN, w->sequence, true);
            break;
        case 4:
            return shim_return(w->owner, 2);
        case 5:
            r = first_by_sequence(w->handle, INT32_MIN, INT32_MAX, false);
            break;
    }
    shim_return(r ? r->handle : 0, 2);
}

void GetTopWindow() {
    const WindowRecord* r = first_by_sequence(arg(1), INT32_MIN, INT32_MAX, false);
    shim_return(r ? r->handle : 0, 1);
}

void EnumChildWindows() {
    const u32 parent = arg(1), proc = arg(2), lparam = arg(3);
    // The handles are gathered before the first callback, because guest code may create or destroy
    // windows and so change the table during the walk. Windows gone by their turn are skipped, and
    // a callback that answers 0 ends it.
    std::vector<u32> found;
    if (parent)
        for (const WindowRecord& w : window_table)
            if (w.used && w.handle != parent && window_is_within(w.handle, parent))
                found.push_back(w.handle);
    for (u32 h : found) {
        if (!is_window(h)) continue;
        const u32 args[2] = {h, lparam};
        if (call_guest(proc, 2, args) == 0) break;
    }
    shim_return(1, 3);
}

void FindWindowA() {
    std::string class_text, title;
    const char* class_name = nullptr;
    i32 cls = -1;
    if (arg(1)) {
        if (!class_argument(arg(1), &class_text, &class_name)) return shim_return(0, 2);
        cls = find_window_class(class_name);
        if (cls < 0) return shim_return(0, 2);
    }
    if (arg(2) && !guest_string(arg(2), &title, 0x10000)) return shim_return(0, 2);
    // Only windows without a parent are candidates. A null class or title matches anything, while
    // an empty title string matches only a window whose text is empty.
    for (const WindowRecord& w : window_table) {
        if (!w.used || w.parent) continue;
        if (cls >= 0 && w.class_index != static_cast<u32>(cls)) continue;
        if (arg(2) && title != w.text) continue;
        return shim_return(w.handle, 2);
    }
    shim_return(0, 2);
}

void GetFocus() { shim_return(focus_window, 0); }

void SetFocus() {
    const u32 old = focus_window;
    if (arg(1) == 0 || is_window(arg(1))) set_focus(arg(1));
    shim_return(old, 1);
}

void GetCapture() { shim_return(capture_window, 0); }

void SetCapture() {
    const u32 old = capture_window;
    capture_window = arg(1);
    shim_return(old, 1);
}

void ReleaseCapture() {
    const u32 old = capture_window;
    // The capture is cleared before the message, so a handler that asks for it finds none.
    capture_window = 0;
    if (is_window(old)) send_message(old, kWmCaptureChanged, 0, 0);
    shim_return(1, 0);
}

void GetActiveWindow() { shim_return(active_window, 0); }
// Foreground and active window are one variable, so SetForegroundWindow also changes what
// GetActiveWindow answers.
void GetForegroundWindow() { shim_return(active_window, 0); }

void SetActiveWindow() {
    const u32 old = active_window;
    if (is_window(arg(1))) active_window = arg(1);
    shim_return(old, 1);
}

void SetForegroundWindow() {
    if (is_window(arg(1))) active_window = arg(1);
    shim_return(1, 1);
}

void GetClientRect() {
    const WindowRecord* w = window_record(arg(1));
    if (!w) return shim_return(0, 2);
    if (arg(2) && !put_rect(arg(2), 0, 0, w->width, w->height)) return shim_return(0, 2);
    shim_return(1, 2);
}

void GetWindowRect() {
    i32 l, t, r, b;
    if (!window_screen_rect(arg(1), &l, &t, &r, &b)) return shim_return(0, 2);
    shim_return(put_rect(arg(2), l, t, r, b) ? 1 : 0, 2);
}

void ClientToScreen() {
    const WindowRecord* w = window_record(arg(1));
    i32 pt[2];
    if (!w || !guest_copy_in(pt, arg(2), sizeof pt)) return shim_return(0, 2);
    i32 ox, oy;
    window_screen_origin(w, &ox, &oy);
    pt[0] = wrap_add(pt[0], ox);
    pt[1] = wrap_add(pt[1], oy);
    shim_return(guest_copy_out(arg(2), pt, sizeof pt) ? 1 : 0, 2);
}

void ScreenToClient() {
    const WindowRecord* w = window_record(arg(1));
    i32 pt[2];
    if (!w || !guest_copy_in(pt, arg(2), sizeof pt)) return shim_return(0, 2);
    i32 ox, oy;
    window_screen_origin(w, &ox, &oy);
    pt[0] = wrap_sub(pt[0], ox);
    pt[1] = wrap_sub(pt[1], oy);
    shim_return(guest_copy_out(arg(2), pt, sizeof pt) ? 1 : 0, 2);
}

void MapWindowPoints() {
    i32 fx = 0, fy = 0, tx = 0, ty = 0;
    if (const WindowRecord* f = window_record(arg(1))) window_screen_origin(f, &fx, &fy);
    if (const WindowRecord* t = window_record(arg(2))) window_screen_origin(t, &tx, &ty);
    // A handle without a record counts as the screen, with origin 0, 0. From a window at 100, 50
    // to one at 30, 20 the offset is 70, 30, and the point 5, 5 becomes 75, 35.
    const i32 dx = wrap_sub(fx, tx), dy = wrap_sub(fy, ty);
    const u32 count = arg(4);
    // The bound keeps count * 8 inside 32 bits: 0x10000000 points make 0x80000000 bytes, while
    // 0x20000000 would wrap to 0 and pass as an empty span.
    if (count && count <= 0x10000000) {
        if (u8* p = guest_span(arg(3), count * 8)) {
            for (u32 i = 0; i < count; ++i) {
                i32 pt[2];
                std::memcpy(pt, p + 8 * i, 8);
                pt[0] = wrap_add(pt[0], dx);
                pt[1] = wrap_add(pt[1], dy);
                std::memcpy(p + 8 * i, pt, 8);
            }
        }
    }
    // The offset is the answer, y in the high word. The mask keeps a negative dx out of it: dx =
    // -1 and dy = 2 give 0x0002FFFF.
    shim_return((static_cast<u32>(dy) << 16) | (static_cast<u32>(dx) & 0xFFFF), 4);
}

void WindowFromPoint() {
    i32 cx, cy;
    shim_return(hit_test(static_cast<i32>(arg(1)), static_cast<i32>(arg(2)), &cx, &cy), 2);
}

// The point is passed by value as two arguments, which makes three with the window; the Ex form
// has one more for its flags.
void ChildWindowFromPoint() { child_from_point(3); }
void ChildWindowFromPointEx() { child_from_point(4); }

}  // namespace user32
