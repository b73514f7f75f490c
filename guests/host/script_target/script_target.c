// A window with a message loop and a DirectDraw primary for the host's script
// driver: every key, button and pointer move it receives is logged as a
// "[guest]" line, and a watched word at 0x4F0010 is logged when a poke
// changes it. The snapshot range from 0x4F0000 holds a known pattern.
//
// It runs until it receives Escape.
#include <ddraw.h>
#include <windows.h>

#include "../../ddraw/common/ddraw_guest.h"
#include "guest.h"

enum { kWidth = 640, kHeight = 480 };
#define SNAP_BASE 0x4F0000u
#define SNAP_SIZE 0x100000u
#define WATCHED 0x10u

static LRESULT CALLBACK window_proc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
    if (guest_log_input(m, wp, lp)) return 0;
    return DefWindowProcA(w, m, wp, lp);
}

int guest_main(void) {
    WNDCLASSA wc;
    memset(&wc, 0, sizeof wc);
    wc.lpfnWndProc = window_proc;
    wc.lpszClassName = "ScriptTarget";
    CHECK(RegisterClassA(&wc) != 0);
    HWND window = CreateWindowExA(0, "ScriptTarget", "script", WS_POPUP | WS_VISIBLE, 0, 0, kWidth,
                                  kHeight, 0, 0, 0, 0);
    CHECK(window != 0);
    SetFocus(window);

    IDirectDraw* dd = ddraw_exclusive(window, kWidth, kHeight);
    IDirectDrawSurface* primary = ddraw_primary(dd, 0);

    BYTE* snap =
        (BYTE*)VirtualAlloc((void*)SNAP_BASE, SNAP_SIZE, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    CHECK_EQ((DWORD)snap, SNAP_BASE);
    if (!snap) return guest_checks_failed();
    for (DWORD i = 0; i < SNAP_SIZE; ++i) snap[i] = (BYTE)(i * 7 + i / 4096);
    volatile DWORD* watched = (volatile DWORD*)(snap + WATCHED);
    DWORD seen = *watched;
    guest_log("ready");

    MSG m;
    int quit = 0;
    while (!quit) {
        while (PeekMessageA(&m, 0, 0, 0, PM_REMOVE)) {
            if (m.message == WM_QUIT || (m.message == WM_KEYDOWN && m.wParam == VK_ESCAPE))
                quit = 1;
            TranslateMessage(&m);
            DispatchMessageA(&m);
        }
        if (*watched != seen) {
            seen = *watched;
            guest_log("poked %u", (unsigned)seen);
        }
        Sleep(5);
    }
    guest_log("done");
    IDirectDrawSurface_Release(primary);
    return guest_checks_failed();
}
