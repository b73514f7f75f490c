// DirectDraw at 640 x 480 x 8 with a modal dialog over it: a timer of the
// game's window moves a sprite on the primary while DialogBoxParamA runs,
// so the picture must stay live through the dialog's modal loop. Enter
// ends the dialog with 42, Escape with 7; the result and the timer ticks
// seen during the dialog are printed at the end.
#include <ddraw.h>
#include <windows.h>

#include "../common/ddraw_guest.h"
#include "guest.h"

enum { kWidth = 640, kHeight = 480, kSprite = 32 };
enum { kBlack, kWhite, kBlue, kMagenta };

static IDirectDrawSurface* primary;
static int ticks, in_dialog, dialog_ticks;

static void fill(int l, int t, int r, int b, DWORD colour) {
    RECT rect = {l, t, r, b};
    DDBLTFX fx;
    memset(&fx, 0, sizeof fx);
    fx.dwSize = sizeof fx;
    fx.dwFillColor = colour;
    IDirectDrawSurface_Blt(primary, &rect, 0, 0, DDBLT_COLORFILL | DDBLT_WAIT, &fx);
}

static void draw_frame(void) {
    const int x = (ticks * 8) % (kWidth - kSprite);
    fill(0, 0, kWidth, kHeight, kBlue);
    fill(x, 300, x + kSprite, 300 + kSprite, kMagenta);
}

static LRESULT CALLBACK window_proc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
    if (m == WM_TIMER) {
        ++ticks;
        if (in_dialog) ++dialog_ticks;
        draw_frame();
        return 0;
    }
    return DefWindowProcA(w, m, wp, lp);
}

static INT_PTR CALLBACK dialog_proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    (void)l;
    if (m == WM_INITDIALOG) {
        guest_print("dialog\n");  // a window test's cue that the keys will be read
        return TRUE;
    }
    if (m == WM_COMMAND && (LOWORD(w) == IDOK || LOWORD(w) == IDCANCEL)) {
        EndDialog(h, LOWORD(w) == IDOK ? 42 : 7);
        return TRUE;
    }
    return FALSE;
}

int guest_main(void) {
    HINSTANCE self = GetModuleHandleA(0);
    WNDCLASSA wc;
    memset(&wc, 0, sizeof wc);
    wc.lpfnWndProc = window_proc;
    wc.hInstance = self;
    wc.lpszClassName = "ModalDialogGame";
    CHECK(RegisterClassA(&wc) != 0);
    HWND window = CreateWindowExA(0, "ModalDialogGame", "game", WS_POPUP | WS_VISIBLE, 0, 0, kWidth,
                                  kHeight, 0, 0, self, 0);
    CHECK(window != 0);

    IDirectDraw* dd = ddraw_exclusive(window, kWidth, kHeight);
    primary = ddraw_primary(dd, 0);
    PALETTEENTRY colours[256];
    memset(colours, 0, sizeof colours);
    const PALETTEENTRY used[] = {
        {0, 0, 0, 0}, {255, 255, 255, 0}, {0, 0, 200, 0}, {255, 0, 255, 0}};
    memcpy(colours, used, sizeof used);
    IDirectDrawPalette* palette = 0;
    CHECK_EQ(IDirectDraw_CreatePalette(dd, DDPCAPS_8BIT | DDPCAPS_ALLOW256, colours, &palette, 0),
             DD_OK);
    CHECK_EQ(IDirectDrawSurface_SetPalette(primary, palette), DD_OK);
    draw_frame();

    CHECK_EQ(SetTimer(window, 1, 20, 0), (UINT_PTR)1);
    in_dialog = 1;
    const INT_PTR result = DialogBoxParamA(self, MAKEINTRESOURCEA(1), window, dialog_proc, 0);
    in_dialog = 0;
    KillTimer(window, 1);
    guest_print("result %d, the picture moved during the dialog %d\n", (int)result,
                dialog_ticks > 1 ? 1 : 0);
    IDirectDrawSurface_Release(primary);
    return guest_checks_failed();
}
