// A thread's end never waits and leaves nothing of it behind. A worker makes
// a window and ends while the main thread holds a child of it: the main
// thread's wait for the worker comes back at once, the worker's windows and
// the child go with it, and sends to any of them, from the main thread or a
// third one, answer 0 with ERROR_INVALID_WINDOW_HANDLE at once. A child made
// below a window that is being destroyed is refused. Last, the main thread
// ends through ExitThread while a worker waits to send to its window: the
// send answers at once and the worker ends the process.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "guest.h"

#define WM_MAKE_WINDOW (WM_USER + 1)

// What the worker of one case made, and what its window's procedure made
// when it was asked on the worker's way out.
static struct {
    HANDLE ready, go;
    HWND top;
    HWND made;
} job;

static LRESULT CALLBACK top_proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == WM_USER) return 42;
    if (m == WM_MAKE_WINDOW) {
        job.made = CreateWindowExA(0, "EndTop", "made on the way out", 0, 0, 0, 5, 5, 0, 0, 0, 0);
        return 1;
    }
    return DefWindowProcA(h, m, w, l);
}

// The main thread's child of the worker's window asks that window for a new
// one as it goes, when asking is on.
static int ask_on_destroy;
static LRESULT CALLBACK child_proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == WM_DESTROY && ask_on_destroy) SendMessageA(job.top, WM_MAKE_WINDOW, 0, 0);
    return DefWindowProcA(h, m, w, l);
}

static DWORD WINAPI worker(void* parameter) {
    (void)parameter;
    job.top = CreateWindowExA(0, "EndTop", "worker", 0, 0, 0, 10, 10, 0, 0, 0, 0);
    SetEvent(job.ready);
    CHECK_EQ(WaitForSingleObject(job.go, 15000), WAIT_OBJECT_0);
    return 0;
}

// A send to window that must answer at once: 0, ERROR_INVALID_WINDOW_HANDLE.
static void send_to_gone(HWND window) {
    if (!window) return;
    CHECK(!IsWindow(window));
    SetLastError(0);
    CHECK_EQ(SendMessageA(window, WM_USER, 1, 2), 0);
    CHECK_EQ(GetLastError(), (DWORD)ERROR_INVALID_WINDOW_HANDLE);
}

static HWND gone[3];

static void send_to_all_gone(void) {
    for (unsigned i = 0; i < sizeof gone / sizeof gone[0]; ++i) send_to_gone(gone[i]);
}

static DWORD WINAPI third_sender(void* parameter) {
    (void)parameter;
    send_to_all_gone();
    return 0;
}

static const struct {
    const char* name;
    int ask_on_destroy;
    int third_thread_sends;
} cases[] = {
    {"the main thread waits for the worker", 0, 0},
    {"the child asks the worker's window for a window as it goes", 1, 0},
    {"the same, a third thread sending afterwards", 1, 1},
};

static void worker_ends(unsigned i) {
    memset(&job, 0, sizeof job);
    ask_on_destroy = cases[i].ask_on_destroy;
    job.ready = CreateEventA(0, 1, 0, 0);
    job.go = CreateEventA(0, 1, 0, 0);
    HANDLE thread = CreateThread(0, 0, worker, 0, 0, 0);
    CHECK(thread != 0);
    CHECK_EQ(WaitForSingleObject(job.ready, 15000), WAIT_OBJECT_0);
    // The worker does not read its queue: the child does not notify it.
    HWND child = CreateWindowExA(WS_EX_NOPARENTNOTIFY, "EndChild", "main's", WS_CHILD, 0, 0, 5, 5,
                                 job.top, (HMENU)7, 0, 0);
    CHECK(child != 0);
    CHECK(GetParent(child) == job.top);
    SetEvent(job.go);
    CHECK_EQ(WaitForSingleObject(thread, 15000), WAIT_OBJECT_0);
    gone[0] = job.top;
    gone[1] = child;
    gone[2] = job.made;
    if (cases[i].third_thread_sends) {
        HANDLE third = CreateThread(0, 0, third_sender, 0, 0, 0);
        CHECK(third != 0);
        CHECK_EQ(WaitForSingleObject(third, 15000), WAIT_OBJECT_0);
        CloseHandle(third);
    } else {
        send_to_all_gone();
    }
    guest_print("%s: the worker's windows and the child are gone\n", cases[i].name);
    CloseHandle(thread);
    CloseHandle(job.ready);
    CloseHandle(job.go);
}

// While a window goes, its child's WM_DESTROY tries to make another child of
// it, in a slot below the child's that the teardown has already passed.
static HWND going, made_below;
static DWORD made_below_error;
static LRESULT CALLBACK late_child_proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == WM_DESTROY) {
        SetLastError(0);
        made_below =
            CreateWindowExA(0, "EndChild", "late", WS_CHILD, 0, 0, 2, 2, going, (HMENU)9, 0, 0);
        made_below_error = GetLastError();
    }
    return DefWindowProcA(h, m, w, l);
}

static void child_made_during_teardown(void) {
    going = CreateWindowExA(0, "EndTop", "going", 0, 0, 0, 10, 10, 0, 0, 0, 0);
    HWND lower = CreateWindowExA(0, "EndTop", "lower", 0, 0, 0, 10, 10, 0, 0, 0, 0);
    HWND child = CreateWindowExA(WS_EX_NOPARENTNOTIFY, "LateChild", "child", WS_CHILD, 0, 0, 5, 5,
                                 going, (HMENU)8, 0, 0);
    CHECK(going && lower && child);
    DestroyWindow(lower);
    made_below = (HWND)1;
    CHECK(DestroyWindow(going));
    CHECK(made_below == 0);
    CHECK_EQ(made_below_error, (DWORD)ERROR_INVALID_WINDOW_HANDLE);
    CHECK(!IsWindow(going));
    CHECK(!IsWindow(child));
    // A new window in the freed slot has no child from before.
    HWND next = CreateWindowExA(0, "EndTop", "next", 0, 0, 0, 10, 10, 0, 0, 0, 0);
    CHECK(next != 0);
    CHECK(GetWindow(next, GW_CHILD) == 0);
    DestroyWindow(next);
    guest_print("a child made while its parent goes: refused, error %lu\n", made_below_error);
}

// The main thread's own end, through ExitThread.
static HANDLE main_exiting;
static HWND main_window;

static DWORD WINAPI outliving_worker(void* parameter) {
    (void)parameter;
    CHECK_EQ(WaitForSingleObject(main_exiting, 15000), WAIT_OBJECT_0);
    // Sent while the main thread may still be on its way out: it never
    // answers, and its end gives the send back.
    SetLastError(0);
    CHECK_EQ(SendMessageA(main_window, WM_USER, 1, 2), 0);
    CHECK_EQ(GetLastError(), (DWORD)ERROR_INVALID_WINDOW_HANDLE);
    CHECK(!IsWindow(main_window));
    send_to_gone(main_window);
    guest_print("the main thread's ExitThread: its window is gone\n");
    ExitProcess(guest_checks_failed() ? 1 : 0);
    return 0;
}

static void register_class(const char* name, WNDPROC procedure) {
    WNDCLASSA wc;
    memset(&wc, 0, sizeof wc);
    wc.lpfnWndProc = procedure;
    wc.lpszClassName = name;
    CHECK(RegisterClassA(&wc) != 0);
}

int guest_main(void) {
    register_class("EndTop", top_proc);
    register_class("EndChild", child_proc);
    register_class("LateChild", late_child_proc);
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; ++i) worker_ends(i);
    child_made_during_teardown();

    main_window = CreateWindowExA(0, "EndTop", "main", 0, 0, 0, 10, 10, 0, 0, 0, 0);
    CHECK(main_window != 0);
    main_exiting = CreateEventA(0, 1, 0, 0);
    CHECK(CreateThread(0, 0, outliving_worker, 0, 0, 0) != 0);
    SetEvent(main_exiting);
    ExitThread(0);
    return 1;
}
