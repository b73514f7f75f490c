// The default window procedure and the hle.* procedures of the built-in
// classes: Button, Static, Edit and the MDI client (lists are in
// user32_list.cpp, the common controls in user32_common_controls.cpp, the
// dialog class in user32_dialog.cpp). They keep the control's state, answer
// its messages and notify the parent, and draw nothing themselves.
#include <cstring>
#include <string>

#include "runtime/guest_access.h"
#include "runtime/guest_memory.h"
#include "runtime/shim.h"
#include "winui/user32_internal.h"
#include "winui/user32_shims.h"

namespace {

// Answers window messages for the built-in controls from the window's record: its text, its style
// bits and its control_state words. Guest code comes in through builtin_proc_table, where
// procedure adapts a C++ window procedure to the shim interface, and the button, static, edit and
// MDI procedures pass what they don't handle to default_window_proc. repaint_window only marks a
// record for a later WM_PAINT, and notices go to the parent as WM_COMMAND. The parent's handler
// may destroy the control during such a send, so a record must be looked up again by handle before
// it is used after one.
constexpr u32 kWmEraseBkgnd = 0x14;
constexpr u32 kWmMouseActivate = 0x21;
constexpr u32 kWmDrawItem = 0x2B;
constexpr u32 kWmSetFont = 0x30;
constexpr u32 kWmGetFont = 0x31;
constexpr u32 kWmNcHitTest = 0x84;
constexpr u32 kWmGetDlgCode = 0x87;
constexpr u32 kWmCommand = 0x111;
constexpr u32 kWmSysCommand = 0x112;
constexpr u32 kWmCtlColorFirst = 0x132;
constexpr u32 kWmCtlColorLast = 0x138;
constexpr u32 kWmLButtonDown = 0x201;
constexpr u32 kWmLButtonUp = 0x202;
constexpr u32 kWmLButtonDblClk = 0x203;
constexpr u32 kWmMdiCreate = 0x220;
constexpr u32 kWmMdiGetActive = 0x229;

constexpr u32 kScClose = 0xF060;
// A brush value behind which no GDI object stands.
constexpr u32 kControlBrush = 0x0DB00001;

constexpr u32 kBsPushButton = 0;
constexpr u32 kBsDefPushButton = 1;
constexpr u32 kBsAutoCheckBox = 3;
constexpr u32 kBsRadioButton = 4;
constexpr u32 kBsAuto3State = 6;
constexpr u32 kBsGroupBox = 7;
constexpr u32 kBsAutoRadioButton = 9;
constexpr u32 kBsOwnerDraw = 11;
constexpr u32 kBmGetCheck = 0xF0;
constexpr u32 kBmSetCheck = 0xF1;
constexpr u32 kBmGetState = 0xF2;
constexpr u32 kBmSetState = 0xF3;
constexpr u32 kBmSetStyle = 0xF4;
constexpr u32 kBmClick = 0xF5;

constexpr u32 kOdtButton = 4;
constexpr u32 kOdtStatic = 5;
constexpr u32 kOdsSelected = 1;
constexpr u32 kOdsDisabled = 4;
constexpr u32 kOdsFocus = 0x10;

constexpr u32 kSsOwnerDraw = 0x0D;
constexpr u32 kSsNotify = 0x100;
constexpr u32 kStmSetImage = 0x172;
constexpr u32 kStmGetImage = 0x173;

constexpr u32 kEsMultiline = 4;
constexpr u32 kEsReadOnly = 0x800;
constexpr u32 kEmGetSel = 0xB0;
constexpr u32 kEmSetSel = 0xB1;
constexpr u32 kEmGetModify = 0xB8;
constexpr u32 kEmGetLineCount = 0xBA;
constexpr u32 kEmReplaceSel = 0xC2;
constexpr u32 kEmLimitText = 0xC5;
constexpr u32 kEmSetReadOnly = 0xCF;
constexpr u32 kEmGetLimitText = 0xD5;
constexpr u32 kEnSetFocus = 0x100;
constexpr u32 kEnKillFocus = 0x200;
constexpr u32 kEnChange = 0x300;
constexpr u32 kEnUpdate = 0x400;
constexpr u32 kDefaultTextLimit = 0x7FFFFFFE;

constexpr u32 kVkSpace = 0x20;
constexpr u32 kVkEnd = 0x23;
constexpr u32 kVkHome = 0x24;
constexpr u32 kVkLeft = 0x25;
constexpr u32 kVkRight = 0x27;
constexpr u32 kVkDelete = 0x2E;

// Longest text a record holds, without the terminator. set_text writes the terminator at text[n],
// so with n at 511 the array needs 512 bytes.
constexpr u32 kMaxText = 511;

void set_text(WindowRecord* w, const std::string& text) {
    const size_t n = text.size() < kMaxText ? text.size() : kMaxText;
    std::memcpy(w->text, text.data(), n);
    w->text[n] = 0;
}

u32 text_length(const WindowRecord* w) { return static_cast<u32>(std::strlen(w->text)); }

// Mouse messages pack x and y as signed 16-bit halves. A release just left of the window may carry
// 0x0005FFFF, which has to read as x = -1, y = 5 and not as x = 65535.
i32 low_signed(u32 v) { return static_cast<i16>(v & 0xFFFF); }
i32 high_signed(u32 v) { return static_cast<i16>(v >> 16); }

u32& state(WindowRecord* w, u32 word) { return w->control_state[word]; }

// Button.

u32 button_type(const WindowRecord* w) { return w->style & 0xF; }

// Shared end of a mouse click, the space bar and BM_CLICK. The auto types change their own check
// word; for the others the check is left to the parent, which can send BM_SETCHECK. Returns the
// parent's answer to WM_COMMAND, or 0 without a parent.
u32 click_button(WindowRecord* w) {
    const u32 handle = w->handle;
    const u32 type = button_type(w);
    if (type == kBsAutoRadioButton) {
        // Radio buttons exclude each other among the children of one parent. Without a live parent
        // the scan is left out, because unrelated top-level windows also share the parent value 0.
        if (window_record(w->parent)) {
            for (WindowRecord& o : window_table) {
                if (!o.used || o.handle == handle || o.parent != w->parent) continue;
                if (o.class_kind != kClassKindButton) continue;
                const u32 t = button_type(&o);
                if ((t != kBsRadioButton && t != kBsAutoRadioButton) ||
                    state(&o, kControlCheck) == 0)
                    continue;
                state(&o, kControlCheck) = 0;
                repaint_window(&o);
            }
        }
        state(w, kControlCheck) = 1;
    } else if (type == kBsAuto3State) {
        state(w, kControlCheck) = (state(w, kControlCheck) + 1) % 3;
    } else if (type == kBsAutoCheckBox) {
        // Any nonzero check word counts as checked, so 2 goes to 0 instead of wrapping below zero.
        state(w, kControlCheck) = 1 - (state(w, kControlCheck) ? 1 : 0);
    }
    // The repaint mark comes before the send, since w may no longer stand for this button once the
    // parent's procedure has run.
    repaint_window(w);
    if (!window_record(w->parent)) return 0;
    return send_message(w->parent, kWmCommand, w->id, handle);
}

// Works on two state words, check and pressed. A mouse press only sets the pressed word and takes
// the capture; the click itself is made on release, by click_button.
u32 button_proc(u32 window, u32 message, u32 wparam, u32 lparam) {
    WindowRecord* w = window_record(window);
    if (!w) return 0;
    const u32 type = button_type(w);
    switch (message) {
        case kWmSetFocus:
        case kWmKillFocus:
        case kWmEnable:
            repaint_window(w);
            return 0;
        case kWmPaint:
            if (type == kBsOwnerDraw) {
                u32 s = state(w, kControlPressed) ? kOdsSelected : 0;
                if (w->style & kWsDisabled) s |= kOdsDisabled;
                if (focus_window == window) s |= kOdsFocus;
                send_draw_item(w, kOdtButton, 0, s, 0, 0, w->width, w->height);
                // The parent may have destroyed the button while drawing it, so the paint mark is
                // cleared only on a record that is found again.
                if ((w = window_record(window))) w->paint_pending = 0;
                return 0;
            }
            break;
        case kWmGetDlgCode:
            if (type == kBsPushButton || type == kBsOwnerDraw) return 0x2000;
            if (type == kBsDefPushButton) return 0x10;
            if (type == kBsRadioButton || type == kBsAutoRadioButton) return 0x40;
            return 0;
        case kBmGetCheck:
            return state(w, kControlCheck);
        case kBmSetCheck:
            state(w, kControlCheck) = wparam;
            repaint_window(w);
            return 0;
        case kBmGetState:
            return (state(w, kControlPressed) ? 4u : 0u) | state(w, kControlCheck) |
                   (focus_window == window ? 8u : 0u);
        case kBmSetState:
            state(w, kControlPressed) = wparam != 0;
            repaint_window(w);
            return 0;
        case kBmSetStyle:
            // Only the low half is replaced, so the visible and disabled bits in the high half
            // survive. The button type sits in the lowest four bits and changes with it.
            w->style = (w->style & 0xFFFF0000) | (wparam & 0xFFFF);
            repaint_window(w);
            return 0;
        case kBmClick:
            click_button(w);
            return 0;
        case kWmKeyUp:
            if (wparam == kVkSpace) click_button(w);
            return 0;
        case kWmLButtonDown:
        case kWmLButtonDblClk:
            if (type == kBsGroupBox) return 0;
            // The capture brings the release here even when the pointer has left the button;
            // without it the pressed word could stay set. set_focus may run guest code, hence the
            // new lookup.
            state(w, kControlPressed) = 1;
            capture_window = window;
            set_focus(window);
            if ((w = window_record(window))) repaint_window(w);
            return 0;
        case kWmLButtonUp: {
            // The press is remembered, then the pressed word and the capture are cleared before
            // click_button, so the parent finds the button already up while it handles the
            // command.
            const bool was_pressed = state(w, kControlPressed) != 0;
            state(w, kControlPressed) = 0;
            if (capture_window == window) capture_window = 0;
            repaint_window(w);
            const i32 x = low_signed(lparam), y = high_signed(lparam);
            // A release outside the button cancels the click. The range is half open: on a button
            // 80 wide, x = 79 clicks and x = 80 does not.
            if (was_pressed && x >= 0 && x < w->width && y >= 0 && y < w->height) click_button(w);
            return 0;
        }
    }
    return default_window_proc(window, message, wparam, lparam);
}

// Static.

u32 static_proc(u32 window, u32 message, u32 wparam, u32 lparam) {
    WindowRecord* w = window_record(window);
    if (!w) return 0;
    switch (message) {
        case kWmPaint:
            if ((w->style & 0x1F) == kSsOwnerDraw) {
                send_draw_item(w, kOdtStatic, 0, 0, 0, 0, w->width, w->height);
                if ((w = window_record(window))) w->paint_pending = 0;
                return 0;
            }
            break;
        case kWmNcHitTest:
            // Without the notify style the answer is -1, HTTRANSPARENT, which leaves the mouse to
            // whatever lies beneath; with it the answer is 1, HTCLIENT.
            return (w->style & kSsNotify) ? 1 : 0xFFFFFFFF;
        case kStmSetImage: {
            // The image handle lives in the first four extra bytes, the same word window_long
            // reaches at index 0. The old handle is returned and not freed here.
            u32 old;
            std::memcpy(&old, w->extra, 4);
            std::memcpy(w->extra, &lparam, 4);
            return old;
        }
        case kStmGetImage: {
            u32 image;
            std::memcpy(&image, w->extra, 4);
            return image;
        }
        case kWmLButtonDown:
            if ((w->style & kSsNotify) && window_record(w->parent))
                send_message(w->parent, kWmCommand, w->id & 0xFFFF, window);
            return 0;
    }
    return default_window_proc(window, message, wparam, lparam);
}

// Edit.

// The selection words may be left beyond the text by a WM_SETTEXT that went
// to the default procedure, so every edit of the text clamps them first.
void clamp_selection(WindowRecord* w) {
    const u32 length = text_length(w);
    u32& s = state(w, kControlSelStart);
    u32& e = state(w, kControlSelEnd);
    if (s > length) s = length;
    if (e > length) e = length;
    if (s > e) std::swap(s, e);
}

// The text is in the record and the selection is two offsets into it, s up to e, with s == e for a
// bare caret. s and e refer to the record's own words, so assigning them changes the control.
// length is measured at entry and is out of date once a case has changed the text.
u32 edit_proc(u32 window, u32 message, u32 wparam, u32 lparam) {
    WindowRecord* w = window_record(window);
    if (!w) return 0;
    u32& s = state(w, kControlSelStart);
    u32& e = state(w, kControlSelEnd);
    const u32 length = text_length(w);
    switch (message) {
        case kWmSetFocus:
            notify_parent(w, kEnSetFocus);
            if ((w = window_record(window))) repaint_window(w);
            return 0;
        case kWmKillFocus:
            notify_parent(w, kEnKillFocus);
            if ((w = window_record(window))) repaint_window(w);
            return 0;
        case kWmSetText: {
            std::string text;
            if (lparam && !guest_string(lparam, &text, 0x10000)) return 0;
            set_text(w, text);
            // The caret goes to the end of the text as stored, which set_text may have cut. The
            // parent is told last, since its handler may destroy the control.
            s = e = text_length(w);
            repaint_window(w);
            notify_parent(w, kEnChange);
            return 1;
        }
        case kWmPaint:
            w->paint_pending = 0;
            return 0;
        case kWmGetDlgCode:
            // Arrows, characters and the selection, never Tab: Tab must leave a
            // single-line field for the next control of a dialog.
            return 0x89 | ((w->style & kEsMultiline) ? 4u : 0u);
        case kEmGetSel:
            // Either pointer may be null. The result carries both ends as well: a selection from 2
            // to 5 gives 0x00050002.
            if (wparam) guest_put<u32>(wparam, s);
            if (lparam) guest_put<u32>(lparam, e);
            return (e << 16) | (s & 0xFFFF);
        case kEmSetSel: {
            if (static_cast<i32>(wparam) < 0) {
                s = e = length;
                return 0;
            }
            // A negative end means the end of the text, so 0 and -1 select everything. The ends
            // may come in either order: with five characters, 7 and 3 become 5 and 3 and are
            // stored as 3 and 5.
            u32 end = static_cast<i32>(lparam) < 0 ? length : lparam;
            if (end > length) end = length;
            const u32 start = wparam > length ? length : wparam;
            s = start < end ? start : end;
            e = start < end ? end : start;
            return 0;
        }
        case kEmGetModify:
            return 0;
        case kEmGetLineCount:
            return 1;
        case kEmReplaceSel: {
            std::string inserted;
            if (lparam && !guest_string(lparam, &inserted, 0x10000)) return 0;
            // substr throws when its start lies past the end of the string, so the offsets must be
            // inside the text before it is split.
            clamp_selection(w);
            std::string text(w->text);
            const u32 start = s;
            text = text.substr(0, s) + inserted + text.substr(e);
            set_text(w, text);
            // Replacing 1 to 3 of "hello" with "XY" gives "hXYlo" and the caret 1 + 2 = 3. If
            // set_text cut the text, the caret stops at the new end.
            const u32 caret = start + static_cast<u32>(inserted.size());
            s = e = caret < text_length(w) ? caret : text_length(w);
            notify_parent(w, kEnChange);
            return 0;
        }
        case kEmLimitText:
            // In this procedure only typed characters are held to the limit; WM_SETTEXT and
            // EM_REPLACESEL are bounded by kMaxText alone.
            state(w, kControlTextLimit) = wparam ? wparam : kDefaultTextLimit;
            return 0;
        case kEmSetReadOnly:
            if (wparam)
                w->style |= kEsReadOnly;
            else
                w->style &= ~kEsReadOnly;
            return 1;
        case kEmGetLimitText:
            return state(w, kControlTextLimit);
        case kWmKeyDown:
            clamp_selection(w);
            if (wparam == kVkEnd) {
                s = e = length;
            } else if (wparam == kVkHome) {
                s = e = 0;
            } else if (wparam == kVkLeft) {
                if (s > 0) s = e = s - 1;
            } else if (wparam == kVkRight) {
                if (s < length) s = e = s + 1;
            } else if (wparam == kVkDelete && s < length) {
                // The count takes in the terminator: in "abc" with s = 1, 3 - 1 = 2 bytes move
                // down and leave "ac".
                std::memmove(w->text + s, w->text + s + 1, length - s);
                if (e > text_length(w)) e = text_length(w);
                notify_parent(w, kEnChange);
                if (!(w = window_record(window))) return 0;
            }
            repaint_window(w);
            return 0;
        case kWmChar: {
            if (w->style & kEsReadOnly) return 0;
            clamp_selection(w);
            std::string text(w->text);
            if (s < e) {
                text.erase(s, e - s);
                e = s;
            }
            if (wparam == 8) {
                if (s > 0) {
                    text.erase(s - 1, 1);
                    s = e = s - 1;
                }
            } else {
                // Control characters are refused, and so is a character without room: 510
                // characters take one more, 511 do not. The room is measured after a selection is
                // taken out, so a full field can still be typed over.
                if (wparam <= 31 || text.size() + 1 >= 512 ||
                    text.size() >= state(w, kControlTextLimit)) {
                    set_text(w, text);
                    return 0;
                }
                text.insert(text.begin() + s, static_cast<char>(wparam));
                s = e = s + 1;
            }
            set_text(w, text);
            repaint_window(w);
            notify_parent(w, kEnUpdate);
            if ((w = window_record(window))) notify_parent(w, kEnChange);
            return 0;
        }
        case kWmLButtonDown:
            set_focus(window);
            return 0;
    }
    return default_window_proc(window, message, wparam, lparam);
}

// The MDI client.

u32 mdi_client_proc(u32 window, u32 message, u32 wparam, u32 lparam) {
    const WindowRecord* w = window_record(window);
    if (!w) return 0;
    if (message == kWmMdiCreate && lparam) {
        u32 f[9];
        if (!guest_copy_in(f, lparam, sizeof f)) return 0;
        std::string class_text, title;
        const char* class_name = as_atom(f[0]);
        // A value below 0x10000 is an atom and must not be read as an address. A real name is
        // copied to class_text, which has to live until create_window returns.
        if (f[0] >= 0x10000) {
            if (!guest_string(f[0], &class_text, 0x10000)) return 0;
            class_name = class_text.c_str();
        }
        if (f[1] && !guest_string(f[1], &title, 0x10000)) return 0;
        return create_window(0x40, class_name, f[1] ? title.c_str() : nullptr, f[7] | 0x50000000,
                             static_cast<i32>(f[3]), static_cast<i32>(f[4]), static_cast<i32>(f[5]),
                             static_cast<i32>(f[6]), window, 0, f[2], f[8]);
    }
    if (message == kWmMdiGetActive) {
        for (const WindowRecord& c : window_table)
            if (c.used && c.parent == window) return c.handle;
        return 0;
    }
    return default_window_proc(window, message, wparam, lparam);
}

// Wraps a window procedure as a shim. The guest's four arguments are window, message, wparam and
// lparam in that order, and the 4 given with the result is their count.
template <u32 (*Proc)(u32, u32, u32, u32)>
void procedure() {
    shim_return(Proc(shim_arg(1), shim_arg(2), shim_arg(3), shim_arg(4)), 4);
}

}  // namespace

// Draws nothing and sends nothing: the whole client area becomes due, and the WM_PAINT handlers
// clear the mark again.
void repaint_window(WindowRecord* w) {
    w->paint_pending = 1;
    w->update_left = w->update_top = 0;
    w->update_right = w->width;
    w->update_bottom = w->height;
}

// The code goes into the high word of wparam and the id into the low one: EN_CHANGE from control 5
// is 0x03000005, with the control's handle as lparam. The send may destroy the control, so the
// caller must look its record up again before further use.
u32 notify_parent(const WindowRecord* w, u32 code) {
    if (!window_record(w->parent)) return 0;
    return send_message(w->parent, kWmCommand, (code << 16) | (w->id & 0xFFFF), w->handle);
}

// Lays out a DRAWITEMSTRUCT, twelve words or 48 bytes, in scratch memory whose address the parent
// gets as lparam. Item data is 0 for an index outside the list.
u32 send_draw_item(const WindowRecord* w, u32 type, u32 item, u32 item_state, i32 l, i32 t, i32 r,
                   i32 b) {
    if (!window_record(w->parent)) return 0;
    const u32 mark = scratch_mark();
    const u32 data = item < w->list_count && w->list_items ? w->list_items[item].data : 0;
    const u32 fields[12] = {type,
                            w->id,
                            item,
                            1,
                            item_state,
                            w->handle,
                            0x0DC00001,
                            static_cast<u32>(l),
                            static_cast<u32>(t),
                            static_cast<u32>(r),
                            static_cast<u32>(b),
                            data};
    const u32 at = scratch_copy(fields, sizeof fields);
    const u32 parent = w->parent, id = w->id;
    const u32 answer = send_message(parent, kWmDrawItem, id, at);
    // The scratch space is given back only after the send, because the parent reads the structure
    // during it; at must not be used from here on.
    scratch_reset(mark);
    return answer;
}

u32 default_window_proc(u32 window, u32 message, u32 wparam, u32 lparam) {
    WindowRecord* w = window_record(window);
    if (!w) return 0;
    switch (message) {
        case kWmSetText: {
            std::string text;
            if (lparam && !guest_string(lparam, &text, 0x10000)) return 0;
            set_text(w, text);
            return 1;
        }
        case kWmGetText: {
            if (wparam == 0) return 0;
            u32 n = text_length(w);
            // wparam counts the terminator: a buffer of 4 gets "Hel" out of "Hello" plus the zero,
            // and the answer is 3. A size of 0 has already returned, so the subtraction can't
            // wrap.
            if (n > wparam - 1) n = wparam - 1;
            u8* out = guest_span_writable(lparam, n + 1);
            if (!out) return 0;
            std::memcpy(out, w->text, n);
            out[n] = 0;
            return n;
        }
        case kWmGetTextLength:
            return text_length(w);
        case kWmPaint:
            w->paint_pending = 0;
            return 0;
        case kWmClose:
            destroy_window(window);
            return 0;
        case kWmEraseBkgnd:
        case kWmMouseActivate:
        case kWmNcCreate:
        case kWmNcHitTest:
            // One value answers four questions: the background is erased, the click may activate,
            // creation goes on, and the point is in the client area.
            return 1;
        case kWmSetFont:
            w->font = wparam;
            return 0;
        case kWmGetFont:
            return w->font;
        case kWmSysCommand:
            // Windows uses the low four bits of the command itself, so 0xF063 still means close.
            // Sending WM_CLOSE lets the window's own procedure decide whether to go.
            if ((wparam & 0xFFF0) == kScClose) send_message(window, kWmClose, 0, 0);
            return 0;
    }
    if (message >= kWmCtlColorFirst && message <= kWmCtlColorLast) return kControlBrush;
    return 0;
}

// register_builtin_classes registers this table and then finds each procedure by its name, so a
// name changed here must change there too. The null pair ends the table.
const ShimTable builtin_proc_table[] = {
    {"hle.DefWindowProc", procedure<default_window_proc>},
    {"hle.Button", procedure<button_proc>},
    {"hle.Static", procedure<static_proc>},
    {"hle.Edit", procedure<edit_proc>},
    {"hle.ListBox", procedure<list_box_proc>},
    {"hle.ComboBox", procedure<combo_box_proc>},
    {"hle.Trackbar", procedure<trackbar_proc>},
    {"hle.Progress", procedure<progress_proc>},
    {"hle.Hotkey", procedure<hotkey_proc>},
    {"hle.ListView", procedure<list_view_proc>},
    {"hle.Dialog", procedure<dialog_proc>},
    {"hle.MDIClient", procedure<mdi_client_proc>},
    {nullptr, nullptr},
};
