// Sends to the windows of a worker thread that never reads its queue and
// then ends: each send that waits returns 0 once the worker is gone (its
// windows go with it), and every later send fails at once with
// ERROR_INVALID_WINDOW_HANDLE, instead of waiting for ever.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "guest.h"

#define CONTROL_ID 5

struct job {
    HANDLE ready;
    HWND parent;
    HWND control;
};

static LRESULT CALLBACK proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == WM_USER) return 42;
    // Nothing of the worker's may run for its windows once it has ended.
    if (m == WM_DESTROY || m == WM_NCDESTROY) guest_print("message %u for a window\n", m);
    return DefWindowProcA(h, m, w, l);
}

static DWORD WINAPI worker(void* parameter) {
    struct job* j = parameter;
    j->parent = CreateWindowExA(0, "Dead", "worker", 0, 0, 0, 10, 10, 0, 0, 0, 0);
    j->control = CreateWindowExA(0, "Dead", "control", WS_CHILD, 0, 0, 5, 5, j->parent,
                                 (HMENU)CONTROL_ID, 0, 0);
    SetEvent(j->ready);
    // Long enough for the main thread's send to be waiting when this ends.
    Sleep(300);
    return 0;
}

static char text[16];

// Each way of sending that waits for the window's thread.
static LRESULT send_user(struct job* j) { return SendMessageA(j->parent, WM_USER, 1, 2); }
static LRESULT send_dlg_item(struct job* j) {
    return SendDlgItemMessageA(j->parent, CONTROL_ID, WM_USER, 0, 0);
}
static LRESULT set_text(struct job* j) { return SetWindowTextA(j->parent, "new"); }
static LRESULT get_text(struct job* j) {
    text[0] = 'x';
    return GetWindowTextA(j->control, text, sizeof text);
}
static LRESULT set_dlg_text(struct job* j) { return SetDlgItemTextA(j->parent, CONTROL_ID, "x"); }
static LRESULT button_checked(struct job* j) { return IsDlgButtonChecked(j->parent, CONTROL_ID); }

static const struct {
    const char* name;
    LRESULT (*send)(struct job*);
} sends[] = {
    {"SendMessageA", send_user},        {"SendDlgItemMessageA", send_dlg_item},
    {"SetWindowTextA", set_text},       {"GetWindowTextA", get_text},
    {"SetDlgItemTextA", set_dlg_text},  {"IsDlgButtonChecked", button_checked},
};

int guest_main(void) {
    WNDCLASSA wc;
    memset(&wc, 0, sizeof wc);
    wc.lpfnWndProc = proc;
    wc.lpszClassName = "Dead";
    CHECK(RegisterClassA(&wc) != 0);
    for (unsigned i = 0; i < sizeof sends / sizeof sends[0]; ++i) {
        struct job j;
        memset(&j, 0, sizeof j);
        j.ready = CreateEventA(0, 1, 0, 0);
        HANDLE thread = CreateThread(0, 0, worker, &j, 0, 0);
        CHECK(thread != 0);
        CHECK_EQ(WaitForSingleObject(j.ready, 10000), WAIT_OBJECT_0);
        CHECK(IsWindow(j.parent));
        // Waits while the worker lives, and no longer.
        CHECK_EQ(sends[i].send(&j), 0);
        CHECK_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
        CHECK(!IsWindow(j.parent));
        CHECK(!IsWindow(j.control));
        SetLastError(0);
        CHECK_EQ(SendMessageA(j.parent, WM_USER, 0, 0), 0);
        CHECK_EQ(GetLastError(), (DWORD)ERROR_INVALID_WINDOW_HANDLE);
        guest_print("%s to an ended thread's window: 0\n", sends[i].name);
        CloseHandle(thread);
        CloseHandle(j.ready);
    }
    return guest_checks_failed();
}
