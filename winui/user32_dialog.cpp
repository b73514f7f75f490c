// The dialog item shims and EndDialog. A dialog's control is the first
// used window, in slot order, whose parent is the dialog and whose control
// id is the one asked for.
#include <algorithm>

#include "runtime/guest_access.h"
#include "runtime/shim.h"
#include "winui/user32_internal.h"
#include "winui/user32_shims.h"

namespace {

constexpr u32 kBmGetCheck = 0xF0;
constexpr u32 kBmSetCheck = 0xF1;

u32 arg(u32 k) { return shim_arg(k); }

u32 dialog_item(u32 dialog, u32 id) {
    for (const WindowRecord& w : window_table)
        if (w.used && w.parent == dialog && w.id == id) return w.handle;
    return 0;
}

}  // namespace

u32 dialog_proc(u32 window, u32 message, u32 wparam, u32 lparam) {
    WindowRecord* w = window_record(window);
    if (!w) return 0;
    u32 result = 0;
    if (w->dlg_proc) {
        result = call_window_proc(w->dlg_proc, window, message, wparam, lparam);
        if (!(w = window_record(window))) return result;
    }
    if (result != 0) {
        const bool own_answer = message == 0x110 || (message >= 0x132 && message <= 0x138) ||
                                message == 0x2E || message == 0x2F || message == 0x37 ||
                                message == 0x39;
        return own_answer ? result : w->dlg_result;
    }
    switch (message) {
        case kWmPaint:
            w->paint_pending = 0;
            return 0;
        case 0x87:
            return 0;
        case 0x14:
            return 1;
        case kWmClose:
            ring_append(window, 0x111, 2, 0, w->owner_thread);
            return 0;
    }
    return default_window_proc(window, message, wparam, lparam);
}

u32 next_tab_item(u32 dialog, u32 control, bool backward) {
    const WindowRecord* order[256];
    u32 n = 0;
    for (const WindowRecord& w : window_table)
        if (w.used && w.parent == dialog && n < 256) order[n++] = &w;
    std::stable_sort(order, order + n, [](const WindowRecord* a, const WindowRecord* b) {
        return a->sequence < b->sequence;
    });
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

void GetNextDlgTabItem() { shim_return(next_tab_item(arg(1), arg(2), arg(3) != 0), 3); }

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
    shim_return(send_message(dialog_item(arg(1), arg(2)), arg(3), arg(4), arg(5)), 5);
}

void SetDlgItemTextA() {
    const u32 item = dialog_item(arg(1), arg(2));
    shim_return(item ? send_message(item, kWmSetText, 0, arg(3)) : 0, 3);
}

void GetDlgItemTextA() {
    const u32 item = dialog_item(arg(1), arg(2));
    if (item) return shim_return(send_message(item, kWmGetText, arg(4), arg(3)), 4);
    if (arg(4) != 0) guest_put<u8>(arg(3), 0);
    shim_return(0, 4);
}

void CheckDlgButton() {
    const u32 item = dialog_item(arg(1), arg(2));
    if (item) send_message(item, kBmSetCheck, arg(3), 0);
    shim_return(item ? 1 : 0, 3);
}

void IsDlgButtonChecked() {
    const u32 item = dialog_item(arg(1), arg(2));
    shim_return(item ? send_message(item, kBmGetCheck, 0, 0) : 0, 2);
}

}  // namespace user32
