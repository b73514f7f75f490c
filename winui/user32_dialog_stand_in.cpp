// The dialog entry points that build and run dialogs, until the dialog
// manager comes: each answers its Win32 failure and says once that it is
// not served.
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
void IsDialogMessageA() { not_served("IsDialogMessageA", 0, 2); }

}  // namespace user32
