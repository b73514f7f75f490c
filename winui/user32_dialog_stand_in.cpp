// The dialog entry points until the dialog manager comes: each answers its
// Win32 failure and says once that it is not served.
#include "runtime/kernel32_runtime.h"
#include "runtime/shim.h"
#include "winui/user32_shims.h"

namespace {

// ERROR_CALL_NOT_IMPLEMENTED
constexpr u32 kNotImplemented = 120;

void not_served(const char* name, u32 failure, u32 arg_words) {
    shim_not_served(name);
    shim_return(win32_fail(kNotImplemented, failure), arg_words);
}

}  // namespace

namespace user32 {

void CreateDialogParamA() { not_served("CreateDialogParamA", 0, 5); }
void CreateDialogIndirectParamA() { not_served("CreateDialogIndirectParamA", 0, 5); }
void DialogBoxParamA() { not_served("DialogBoxParamA", 0xFFFFFFFF, 5); }
void DialogBoxIndirectParamA() { not_served("DialogBoxIndirectParamA", 0xFFFFFFFF, 5); }
void EndDialog() { not_served("EndDialog", 0, 2); }
void IsDialogMessageA() { not_served("IsDialogMessageA", 0, 2); }
void GetDlgItem() { not_served("GetDlgItem", 0, 2); }
void GetDlgCtrlID() { not_served("GetDlgCtrlID", 0, 1); }
void SendDlgItemMessageA() { not_served("SendDlgItemMessageA", 0, 5); }
void SetDlgItemTextA() { not_served("SetDlgItemTextA", 0, 3); }
void GetDlgItemTextA() { not_served("GetDlgItemTextA", 0, 4); }
void CheckDlgButton() { not_served("CheckDlgButton", 0, 3); }
void IsDlgButtonChecked() { not_served("IsDlgButtonChecked", 0, 2); }
void GetNextDlgTabItem() { not_served("GetNextDlgTabItem", 0, 3); }

}  // namespace user32
