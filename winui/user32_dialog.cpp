// The dialog manager: templates become dialogs, the modal loop, keyboard
// navigation, the dialog class's procedure and the dialog item shims. A
// dialog's control is the first used window, in slot order, whose parent
// is the dialog and whose control id is the one asked for.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "runtime/guest_access.h"
#include "runtime/kernel32_runtime.h"
#include "runtime/log.h"
#include "runtime/modules.h"
#include "runtime/shim.h"
#include "winui/coord_math.h"
#include "winui/user32_internal.h"
#include "winui/user32_shims.h"

namespace {

constexpr u32 kBmGetCheck = 0xF0;
constexpr u32 kBmSetCheck = 0xF1;
constexpr u32 kErrorInvalidWindowHandle = 1400;

u32 arg(u32 k) { return shim_arg(k); }

constexpr u32 kDsSetFont = 0x40;
constexpr u32 kDsCenter = 0x800;
constexpr u32 kWsTabStop = 0x10000;
constexpr u32 kWmInitDialog = 0x110;
constexpr u32 kWmCommand = 0x111;
constexpr u32 kWmGetDlgCode = 0x87;

// A template is resource data the game supplies: every read is checked
// against its size and against guest memory, and the whole template is
// read before any window is made.
struct TemplateReader {
    GuestAddress base;
    u32 size;
    u32 at = 0;
    // Once false it stays false: later reads return zero and do not move, so the parser can read
    // on and test it at the end.
    bool ok = true;

    bool take(void* out, u32 n) {
        // Testing n against size first keeps size - n from wrapping, as it would for a 2-byte read
        // from a 1-byte template.
        if (!ok || n > size || at > size - n || !guest_copy_in(out, base + at, n))
            return ok = false;
        at += n;
        return true;
    }
    u16 u16_() {
        u16 v = 0;
        take(&v, 2);
        return v;
    }
    u32 u32_() {
        u32 v = 0;
        take(&v, 4);
        return v;
    }
    // An ordinal (0xFFFF then the value) or a NUL-terminated string of
    // 16-bit characters, kept as 8-bit text up to keep characters.
    void field(std::string* text, u32* ordinal, u32 keep) {
        text->clear();
        *ordinal = 0;
        u16 c = u16_();
        if (c == 0xFFFF) {
            *ordinal = u16_();
            return;
        }
        // A failed read ends the loop too, so a string with no terminator stops at the end of the
        // template.
        while (ok && c != 0) {
            // Characters beyond the limit are still consumed, which leaves the cursor after the
            // terminator. A limit of 0 therefore skips the string.
            if (text->size() < keep) text->push_back(c < 256 ? static_cast<char>(c) : '?');
            c = u16_();
        }
    }
    void align4() {
        // Alignment goes by guest address, not by offset: base 0x1002 with 4 bytes read stands at
        // 0x1006 and needs 2 more. The outer mask turns a pad of 4 into 0.
        const u32 pad = (4 - ((base + at) & 3)) & 3;
        if (pad > size - at) {
            ok = false;
            return;
        }
        at += pad;
    }
};

// Dialog units become pixels at fixed ratios, rounded toward zero: 100 units are 150 pixels across
// and 162 down.
i32 dlu_x(i32 v) { return v * 6 / 4; }
i32 dlu_y(i32 v) { return v * 13 / 8; }

u32 dialog_item(u32 dialog, u32 id) {
    for (const WindowRecord& w : window_table)
        if (w.used && w.parent == dialog && w.id == id) return w.handle;
    return 0;
}

}  // namespace

// On failure the output may be partly filled, so a caller must discard it when this returns false.
bool parse_dialog_template(GuestAddress address, u32 size, DialogTemplate* t) {
    TemplateReader r{address, size};
    const u16 first = r.u16_(), second = r.u16_();
    // The words 1 and 0xFFFF mark the extended layout; anything else is read as the plain one,
    // where the same four bytes are the style.
    const bool ex = r.ok && first == 1 && second == 0xFFFF;
    r.at = 0;
    // The probe may have failed on a tiny template. Clearing the flag is harmless, since the real
    // reads meet the same bounds and fail again.
    r.ok = true;
    std::string skipped;
    u32 ordinal = 0;
    u32 count;
    if (ex) {
        r.at = 8;
        // The two layouts hold the style and extended style in opposite orders, here and in each
        // item.
        t->ex_style = r.u32_();
        t->style = r.u32_();
    } else {
        t->style = r.u32_();
        t->ex_style = r.u32_();
    }
    count = r.u16_();
    t->x = static_cast<i16>(r.u16_());
    t->y = static_cast<i16>(r.u16_());
    t->cx = static_cast<i16>(r.u16_());
    t->cy = static_cast<i16>(r.u16_());
    // Read just to step over it, as is the font name below; the fields after it have no fixed
    // offset.
    r.field(&skipped, &ordinal, 0);
    r.field(&t->class_name, &t->class_ordinal, 63);
    r.field(&t->title, &ordinal, 255);
    // The font block exists only with this style bit, and the extended layout has two more words
    // in it. Misjudging either would shift every item that follows.
    if (t->style & kDsSetFont) {
        r.u16_();
        if (ex) {
            r.u16_();
            r.u16_();
        }
        r.field(&skipped, &ordinal, 0);
    }
    // The count comes from the data, so the flag also ends the loop: a count of 65535 in a short
    // template stops at the first failed read.
    for (u32 i = 0; i < count && r.ok; ++i) {
        DialogItemTemplate it{};
        r.align4();
        if (ex) {
            r.u32_();
            it.ex_style = r.u32_();
            it.style = r.u32_();
        } else {
            it.style = r.u32_();
            it.ex_style = r.u32_();
        }
        it.x = static_cast<i16>(r.u16_());
        it.y = static_cast<i16>(r.u16_());
        it.cx = static_cast<i16>(r.u16_());
        it.cy = static_cast<i16>(r.u16_());
        it.id = ex ? r.u32_() : r.u16_();
        r.field(&it.class_name, &it.class_ordinal, 63);
        r.field(&it.title, &it.title_ordinal, 255);
        const u16 data = r.u16_();
        if (data && r.ok) {
            // This is an address inside the template, not a copy, so the template must stay in
            // guest memory while the controls are created.
            it.create_param = address + r.at;
            // The control is handed a pointer to it, so all of it must be there.
            if (data > size - r.at || !guest_range_ok(it.create_param, data))
                r.ok = false;
            else
                r.at += data;
        }
        // An item is added only once all its parts have been read.
        if (r.ok) t->items.push_back(std::move(it));
    }
    return r.ok;
}

// The dialog is created hidden, then given its controls, then sent its init message, and only then
// shown. Game code can run at several of these steps and destroy the dialog, hence the repeated
// lookups. The result is 0 if the template is malformed, creation fails or the dialog is gone by
// the end.
u32 create_dialog_from_template(u32 instance, GuestAddress address, u32 size, u32 parent,
                                u32 procedure, u32 init_param, bool modal) {
    register_builtin_classes();
    DialogTemplate t{};
    if (!parse_dialog_template(address, size, &t)) {
        hle_log("[user32] dialog template at %X is malformed", address);
        return 0;
    }
    const i32 width = dlu_x(t.cx), height = dlu_y(t.cy);
    const WindowRecord* p = window_record(parent);
    i32 x, y;
    // A dialog is centred on the desktop if its style asks for it, or if it is neither a child nor
    // has a live parent to be placed against.
    if ((t.style & kDsCenter) || (!(t.style & kWsChild) && !p)) {
        x = wrap_sub(desktop_width, width) / 2;
        y = wrap_sub(desktop_height, height) / 2;
    } else {
        x = dlu_x(t.x);
        y = dlu_y(t.y);
        if (!(t.style & kWsChild) && p) {
            i32 ox, oy;
            // A non-child dialog is placed in screen coordinates, so the parent's origin is added;
            // a child's position stays relative to its parent.
            window_screen_origin(p, &ox, &oy);
            x = wrap_add(x, ox);
            y = wrap_add(y, oy);
        }
    }
    const char* class_name = !t.class_name.empty() ? t.class_name.c_str()
                             : t.class_ordinal     ? as_atom(t.class_ordinal)
                                                   : "#32770";
    // The visible bit is held back so that the dialog does not appear before its controls exist
    // and its init message has been handled.
    const u32 dialog = create_window(t.ex_style, class_name, t.title.c_str(), t.style & ~kWsVisible,
                                     x, y, width, height, parent, 0, instance, init_param);
    WindowRecord* d = window_record(dialog);
    if (!d) return 0;
    d->dlg_proc = procedure;
    // With the dialog kind, translate_and_dispatch clears the pending paint after dispatch, which
    // it does not do for a window of the game kind.
    if (d->class_kind == kClassKindGame) d->class_kind = kClassKindDialog;
    for (const DialogItemTemplate& it : t.items) {
        const char* cls =
            !it.class_name.empty() ? it.class_name.c_str() : as_atom(it.class_ordinal);
        const u32 c = create_window(it.ex_style | kWsExNoParentNotify, cls,
                                    it.title_ordinal ? nullptr : it.title.c_str(),
                                    it.style | kWsChild, dlu_x(it.x), dlu_y(it.y), dlu_x(it.cx),
                                    dlu_y(it.cy), dialog, it.id, instance, it.create_param);
        // A control that cannot be created is logged and passed over; the rest of the dialog is
        // still built.
        if (!c) {
            hle_log("[user32] dialog control %u (%s) not created", it.id,
                    it.class_name.empty() ? "atom" : it.class_name.c_str());
            continue;
        }
        // A numeric title is no text, so the control was created with a null title and gets the
        // number in the first four bytes of its extra data.
        if (it.title_ordinal)
            if (WindowRecord* cw = window_record(c)) std::memcpy(cw->extra, &it.title_ordinal, 4);
    }
    if (!window_record(dialog)) return 0;
    u32 first = 0;
    // The default focus is the first enabled tab stop in slot order, whereas next_tab_item goes by
    // sequence.
    for (const WindowRecord& w : window_table)
        if (w.used && w.parent == dialog && (w.style & kWsTabStop) && !(w.style & kWsDisabled)) {
            first = w.handle;
            break;
        }
    // A nonzero answer asks for the default focus; zero leaves the focus as the procedure set it.
    // The handler may also have destroyed the control.
    if (send_message(dialog, kWmInitDialog, first, init_param) != 0 && is_window(first))
        set_focus(first);
    // A modal dialog is shown even if its template lacks the visible bit, since its loop would
    // otherwise wait on a window nobody can see.
    if ((d = window_record(dialog)) && ((t.style & kWsVisible) || modal)) {
        d->style |= kWsVisible;
        invalidate_window(d, true);
        send_message(dialog, kWmShowWindow, 1, 0);
        if (!(t.style & kWsChild) && is_window(dialog)) active_window = dialog;
    }
    return window_record(dialog) ? dialog : 0;
}

namespace {

// A key press that yields a character queues a character message and is then dispatched itself, so
// the window handles the key before the character. Bit 0x80 of key_state[0x10] selects the shifted
// character.
void translate_and_dispatch(const MessageRecord& m) {
    if (m.message == kWmKeyDown || m.message == kWmSysKeyDown) {
        const u32 ch = key_to_char(m.wparam, (key_state[0x10] & 0x80) ? 1 : 0);
        if (ch)
            ring_append(m.window, m.message == kWmKeyDown ? kWmChar : kWmSysChar, ch, m.lparam,
                        thread_for_window(m.window));
    }
    const WindowRecord* w = window_record(m.window);
    if (!w) return;
    call_window_proc(w->wndproc, m.window, m.message, m.wparam, m.lparam);
    // The procedure may have destroyed the window, so it is looked up again. Windows not of the
    // game kind count as painted even if a replacement procedure left the flag set.
    if (m.message == kWmPaint)
        if (WindowRecord* live = window_record(m.window))
            if (live->class_kind != kClassKindGame) live->paint_pending = 0;
}

// Returns 1 when the message has been dealt with, dispatch included, and 0 when it does not belong
// to the dialog and the caller still has to dispatch it.
u32 dialog_key_navigation(u32 dialog, const MessageRecord& m) {
    if (!window_record(dialog)) return 0;
    if (m.window != dialog) {
        const WindowRecord* w = window_record(m.window);
        u32 depth = 0;
        // The walk up the parents is capped at the table size, so a loop in the parent links
        // cannot hang it.
        while (w && w->handle != dialog && depth++ < kMaxWindows)
            w = w->parent ? window_record(w->parent) : nullptr;
        if (!w) return 0;
    }
    if (m.message == kWmKeyDown) {
        // The focused window is asked which keys it wants for itself. Bit 2 or 4 keeps Tab from
        // navigation, and bit 4 also keeps Enter and Escape.
        const u32 code =
            focus_window ? send_message(focus_window, kWmGetDlgCode, m.wparam, 0) & 0xFF : 0;
        if (m.wparam == 9 && !(code & 6)) {
            const u32 next = next_tab_item(dialog, focus_window, (key_state[0x10] & 0x80) != 0);
            if (next) set_focus(next);
            return 1;
        }
        // Enter sends command 1 unless a button whose style bits under 0x0E are clear has the
        // focus; then its own id goes out, so such a button with id 7 sends 7.
        if (m.wparam == 0x0D && !(code & 4)) {
            u32 wp = 1, lp = 0;
            if (const WindowRecord* f = window_record(focus_window)) {
                lp = f->handle;
                if (f->class_kind == kClassKindButton && (f->style & 0x0E) == 0) wp = f->id;
            }
            send_message(dialog, kWmCommand, wp, lp);
            return 1;
        }
        if (m.wparam == 0x1B && !(code & 4)) {
            send_message(dialog, kWmCommand, 2, 0);
            return 1;
        }
    }
    translate_and_dispatch(m);
    return 1;
}

// Runs until the dialog is ended or destroyed, or a quit message arrives. The owner is disabled
// meanwhile, and the dialog is destroyed here, not by EndDialog.
u32 run_modal_dialog(u32 dialog) {
    WindowRecord* d = window_record(dialog);
    if (!d) return 0xFFFFFFFF;
    const u32 owner = d->parent ? d->parent : d->owner;
    bool was_enabled = false;
    const bool owner_live = is_window(owner);
    if (WindowRecord* o = window_record(owner)) {
        // Remembered so that an owner already disabled, say by an outer modal dialog, is not
        // enabled at the end.
        was_enabled = !(o->style & kWsDisabled);
        o->style |= kWsDisabled;
    }
    u32 result;
    for (;;) {
        d = window_record(dialog);
        if (!d) {
            result = 0xFFFFFFFF;
            break;
        }
        // Tested before waiting, so a dialog ended during its init message returns at once instead
        // of blocking for input.
        if (d->dlg_ended) {
            result = d->dlg_end_result;
            break;
        }
        MessageRecord m{};
        wait_message(&m, 0, 0, 0);
        if (m.message == kWmQuit) {
            // The quit message was taken off the queue here, so it is posted again for the loop
            // that called this one.
            post_quit(current_guest_thread_id(), static_cast<i32>(m.wparam));
            d = window_record(dialog);
            result = d ? d->dlg_end_result : 0xFFFFFFFF;
            break;
        }
        if (!dialog_key_navigation(dialog, m)) translate_and_dispatch(m);
        if (!is_window(dialog)) {
            result = 0xFFFFFFFF;
            break;
        }
    }
    // The owner is enabled before the dialog is destroyed, so it can take input again by the time
    // it becomes active.
    if (owner_live && was_enabled)
        if (WindowRecord* o = window_record(owner)) o->style &= ~kWsDisabled;
    destroy_window(dialog);
    if (is_window(owner)) active_window = owner;
    return result;
}

// The template of a named dialog resource, or 0 with the "no dialog" line.
GuestAddress find_dialog(const char* shim, u32 instance, u32 name, u32* size) {
    u32 entry = resource_find(instance, name, 5);
    // A template missing from the given module is looked for once more under instance 0; if the
    // instance was already 0, the search would be the same.
    if (!entry && instance) entry = resource_find(0, name, 5);
    const GuestAddress data = entry ? resource_data(instance, entry, size) : 0;
    if (!data) hle_log("[user32] %s: no dialog %u", shim, name);
    return data;
}

// An in-memory template has no size of its own: guest memory bounds it.
constexpr u32 kUnsized = 0x7FFFFFFF;

}  // namespace

// The game's dialog procedure sees each message first, and a zero answer from it brings in the
// default handling below.
u32 dialog_proc(u32 window, u32 message, u32 wparam, u32 lparam) {
    WindowRecord* w = window_record(window);
    if (!w) return 0;
    u32 result = 0;
    if (w->dlg_proc) {
        result = call_window_proc(w->dlg_proc, window, message, wparam, lparam);
        if (!(w = window_record(window))) return result;
    }
    if (result != 0) {
        // For these messages the returned value is the answer itself; 0x110 is one, and
        // create_dialog_from_template tests it. For others nonzero just means handled, and the
        // answer is taken from dlg_result.
        const bool own_answer = message == 0x110 || (message >= 0x132 && message <= 0x138) ||
                                message == 0x2E || message == 0x2F || message == 0x37 ||
                                message == 0x39;
        return own_answer ? result : w->dlg_result;
    }
    switch (message) {
        case kWmPaint:
            w->paint_pending = 0;
            return 0;
        // The dialog itself claims no keys, so Tab, Enter and Escape still navigate when it has
        // the focus.
        case 0x87:
            return 0;
        case 0x14:
            return 1;
        case kWmClose:
            // Closing queues the same command 2 that Escape sends and destroys nothing, which
            // leaves the decision to the dialog procedure.
            ring_append(window, 0x111, 2, 0, w->owner_thread);
            return 0;
    }
    return default_window_proc(window, message, wparam, lparam);
}

// Finds the next visible, enabled tab stop among the dialog's direct children, wrapping at the
// ends. If none qualifies, the control passed in is returned, even if it is 0.
u32 next_tab_item(u32 dialog, u32 control, bool backward) {
    const WindowRecord* order[256];
    u32 n = 0;
    for (const WindowRecord& w : window_table)
        if (w.used && w.parent == dialog && n < 256) order[n++] = &w;
    // Tab order follows the sequence numbers, not the slots; equal numbers keep slot order because
    // the sort is stable.
    std::stable_sort(order, order + n, [](const WindowRecord* a, const WindowRecord* b) {
        return a->sequence < b->sequence;
    });
    // It stays -1 if the control is not a direct child, and the search then starts from the first
    // child, or from the last when going backward.
    i64 c = -1;
    for (u32 i = 0; i < n; ++i)
        if (order[i]->handle == control) c = i;
    for (u32 k = 1; k <= n; ++k) {
        i64 at;
        if (c < 0)
            at = backward ? static_cast<i64>(n) - k : k - 1;
        else
            at = backward ? ((c - k) % n + n) % n : (c + k) % n;
        const WindowRecord* w = order[at];
        if ((w->style & 0x10000) && !(w->style & kWsDisabled) && window_visible_chain(w))
            return w->handle;
    }
    return control;
}

namespace user32 {

void CreateDialogParamA() {
    u32 size = 0;
    const GuestAddress t = find_dialog("CreateDialogParamA", arg(1), arg(2), &size);
    // A modeless dialog returns its handle at once, and its messages depend on the game's own
    // loop.
    shim_return(t ? create_dialog_from_template(arg(1), t, size, arg(3), arg(4), arg(5), false) : 0,
                5);
}

void CreateDialogIndirectParamA() {
    shim_return(
        create_dialog_from_template(arg(1), arg(2), kUnsized, arg(3), arg(4), arg(5), false), 5);
}

void DialogBoxParamA() {
    u32 size = 0;
    const GuestAddress t = find_dialog("DialogBoxParamA", arg(1), arg(2), &size);
    const u32 d =
        t ? create_dialog_from_template(arg(1), t, size, arg(3), arg(4), arg(5), true) : 0;
    // A dialog that could not be created answers -1, as does one destroyed before it was ended.
    shim_return(d ? run_modal_dialog(d) : 0xFFFFFFFF, 5);
}

void DialogBoxIndirectParamA() {
    const u32 d =
        create_dialog_from_template(arg(1), arg(2), kUnsized, arg(3), arg(4), arg(5), true);
    shim_return(d ? run_modal_dialog(d) : 0xFFFFFFFF, 5);
}

void IsDialogMessageA() {
    MessageRecord m{};
    if (!guest_copy_in(&m, arg(2), 16)) return shim_return(0, 2);
    // A nonzero answer means the message has already been dispatched, so the game must not
    // dispatch it again.
    shim_return(dialog_key_navigation(arg(1), m), 2);
}

void GetNextDlgTabItem() { shim_return(next_tab_item(arg(1), arg(2), arg(3) != 0), 3); }

// This only marks and hides the dialog. The modal loop sees the mark on its next pass, then
// destroys the window and returns the result, so the calling handler can finish with the dialog
// still alive.
void EndDialog() {
    WindowRecord* w = window_record(arg(1));
    if (!w) return shim_return(0, 2);
    w->dlg_ended = 1;
    w->dlg_end_result = arg(2);
    w->style &= ~kWsVisible;
    shim_return(1, 2);
}

void GetDlgItem() { shim_return(dialog_item(arg(1), arg(2)), 2); }

void GetDlgCtrlID() {
    const WindowRecord* w = window_record(arg(1));
    shim_return(w ? w->id : 0, 1);
}

void SendDlgItemMessageA() {
    const u32 item = dialog_item(arg(1), arg(2));
    bool answered;
    // A zero answer may be genuine, so the separate flag tells whether the control answered at
    // all.
    const u32 answer = send_message_answered(item, arg(3), arg(4), arg(5), &answered);
    if (item && !answered) set_last_error(kErrorInvalidWindowHandle);
    shim_return(answer, 5);
}

void SetDlgItemTextA() {
    const u32 item = dialog_item(arg(1), arg(2));
    shim_return(item ? send_message(item, kWmSetText, 0, arg(3)) : 0, 3);
}

void GetDlgItemTextA() {
    const u32 item = dialog_item(arg(1), arg(2));
    // The text message takes the size first and the buffer second, the reverse of this call's
    // arguments.
    if (item) return shim_return(send_message(item, kWmGetText, arg(4), arg(3)), 4);
    // With no such control the game still gets an empty string, unless its buffer has no room even
    // for the terminator.
    if (arg(4) != 0) guest_put<u8>(arg(3), 0);
    shim_return(0, 4);
}

void CheckDlgButton() {
    const u32 item = dialog_item(arg(1), arg(2));
    // The state is changed by message, so it passes through the button's own procedure;
    // IsDlgButtonChecked reads it back the same way.
    if (item) send_message(item, kBmSetCheck, arg(3), 0);
    shim_return(item ? 1 : 0, 3);
}

void IsDlgButtonChecked() {
    const u32 item = dialog_item(arg(1), arg(2));
    shim_return(item ? send_message(item, kBmGetCheck, 0, 0) : 0, 2);
}

}  // namespace user32
