// A modal dialog from the resources run by DialogBoxParamA over an owner
// window. The dialog procedure fills the sorted list and the combo box,
// records every WM_DRAWITEM and, on OK, what the keys the test injects
// made of the controls: "Hi" typed into the name, Tab, Down in the list,
// Tab, Down in the combo, Tab, Space on "Hard", Tab, Space on "Sound",
// Tab to the owner-drawn button (drawn again with the focus), then Enter.
#include <windows.h>

#include "guest.h"
#include "ids.h"

static HWND owner;
static char draws[8][40];
static int draw_count;

static void report(HWND h) {
    char name[32];
    const UINT got = GetDlgItemTextA(h, IDC_NAME, name, sizeof name);
    guest_print("name %u \"%s\"\n", got, name);
    const int list = (int)SendDlgItemMessageA(h, IDC_LIST, LB_GETCURSEL, 0, 0);
    char item[32] = "";
    SendDlgItemMessageA(h, IDC_LIST, LB_GETTEXT, list, (LPARAM)item);
    guest_print("list %d \"%s\"\n", list, item);
    const int combo = (int)SendDlgItemMessageA(h, IDC_COMBO, CB_GETCURSEL, 0, 0);
    item[0] = 0;
    SendDlgItemMessageA(h, IDC_COMBO, CB_GETLBTEXT, combo, (LPARAM)item);
    guest_print("combo %d \"%s\"\n", combo, item);
    guest_print("radio %u %u check %u\n", IsDlgButtonChecked(h, IDC_RADIO_A),
                IsDlgButtonChecked(h, IDC_RADIO_B), IsDlgButtonChecked(h, IDC_CHECK));
    guest_print("owner enabled during the dialog %d\n", IsWindowEnabled(owner) ? 1 : 0);
}

static INT_PTR CALLBACK settings_proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    switch (m) {
        case WM_INITDIALOG: {
            guest_print("init param %d\n", (int)l);
            static const char* const levels[] = {"Wolf", "Bear", "Lynx", "Owl"};
            for (int i = 0; i < 4; ++i)
                SendDlgItemMessageA(h, IDC_LIST, LB_ADDSTRING, 0, (LPARAM)levels[i]);
            static const char* const sizes[] = {"Small", "Medium", "Large"};
            for (int i = 0; i < 3; ++i)
                SendDlgItemMessageA(h, IDC_COMBO, CB_ADDSTRING, 0, (LPARAM)sizes[i]);
            SendDlgItemMessageA(h, IDC_LIST, LB_SETCURSEL, 0, 0);
            SendDlgItemMessageA(h, IDC_COMBO, CB_SETCURSEL, 0, 0);
            CheckDlgButton(h, IDC_RADIO_A, BST_CHECKED);
            SetFocus(GetDlgItem(h, IDC_NAME));
            return FALSE;
        }
        case WM_DRAWITEM: {
            const DRAWITEMSTRUCT* d = (const DRAWITEMSTRUCT*)l;
            if (draw_count < 8)
                guest_snprintf(draws[draw_count++], sizeof draws[0], "%u/%u/%u/%x", d->CtlType,
                               d->CtlID, d->itemAction, d->itemState);
            return TRUE;
        }
        case WM_COMMAND:
            if (LOWORD(w) == IDOK) {
                report(h);
                EndDialog(h, 42);
                return TRUE;
            }
            if (LOWORD(w) == IDCANCEL) {
                EndDialog(h, 7);
                return TRUE;
            }
            return FALSE;
    }
    return FALSE;
}

int guest_main(void) {
    HINSTANCE self = GetModuleHandleA(0);
    WNDCLASSA wc;
    memset(&wc, 0, sizeof wc);
    wc.lpfnWndProc = DefWindowProcA;
    wc.hInstance = self;
    wc.lpszClassName = "DialogOwner";
    CHECK(RegisterClassA(&wc) != 0);
    owner = CreateWindowExA(0, "DialogOwner", "Owner", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 320,
                            240, 0, 0, self, 0);
    CHECK(owner != 0);
    guest_print("owner enabled before %d\n", IsWindowEnabled(owner) ? 1 : 0);
    const INT_PTR result =
        DialogBoxParamA(self, MAKEINTRESOURCEA(IDD_SETTINGS), owner, settings_proc, 1234);
    guest_print("result %d\n", (int)result);
    for (int i = 0; i < draw_count; ++i) guest_print("draw %s\n", draws[i]);
    guest_print("owner enabled after %d\n", IsWindowEnabled(owner) ? 1 : 0);
    CHECK(DestroyWindow(owner));
    return guest_checks_failed();
}
