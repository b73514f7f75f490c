// The dialog item shims and EndDialog. A dialog's control is the first
// used window, in slot order, whose parent is the dialog and whose control
// id is the one asked for.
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

namespace user32 {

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
