// Apart from ddraw_guest.c: only programs that import user32 link it.
#include "ddraw_guest.h"
#include "guest.h"

static LRESULT CALLBACK plain_window_proc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
    return DefWindowProcA(w, m, wp, lp);
}

HWND ddraw_plain_window(const char* class_name, int width, int height) {
    WNDCLASSA wc;
    memset(&wc, 0, sizeof wc);
    wc.lpfnWndProc = plain_window_proc;
    wc.lpszClassName = class_name;
    // Registration fails if the program already has a class of this name, so each call needs a new
    // one.
    CHECK(RegisterClassA(&wc) != 0);
    // A popup without border or caption, so the client area is the full width x height.
    HWND window = CreateWindowExA(0, class_name, class_name, WS_POPUP | WS_VISIBLE, 0, 0, width,
                                  height, 0, 0, 0, 0);
    CHECK(window != 0);
    return window;
}
