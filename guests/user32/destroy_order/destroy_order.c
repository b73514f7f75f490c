// A parent's teardown comes before that of its other thread's children. The
// main thread destroys its window P while a worker, in its message loop, has
// a child C of it and a child G of C. Whatever P's WM_DESTROY does (sleeps,
// waits for the worker to read its queue, sends to the worker's window), C
// and G hear WM_DESTROY and WM_NCDESTROY from the worker only after P's
// WM_NCDESTROY, though they leave the tree at once. Then 200 rounds of the
// plain case, each checked. The host's log gets each message heard with the
// id of the thread that heard it.
#include <windows.h>

#include "../common/user32_guest.h"
#include "guest.h"

enum { WM_MAKE = WM_APP + 1, WM_PING = WM_APP + 2, WM_ANSWER = WM_APP + 3 };
enum { kNothing, kSleep, kWait, kSend };

static DWORD main_id, worker_id;
static HANDLE made, pinged, done;
static HWND parent, worker_top, child, grandchild;
static int in_destroy;

// The teardown messages heard, in order, with the thread that heard them.
static struct {
    char who;
    UINT message;
    DWORD thread;
} heard[16];
static int heard_count;

static void note(char who, UINT message) {
    if (heard_count < 16) {
        heard[heard_count].who = who;
        heard[heard_count].message = message;
        heard[heard_count].thread = GetCurrentThreadId();
        ++heard_count;
    }
}

static LRESULT CALLBACK parent_proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == WM_DESTROY || m == WM_NCDESTROY) note('P', m);
    if (m == WM_DESTROY) {
        switch (in_destroy) {
            case kSleep:
                Sleep(100);
                break;
            case kWait:
                // The worker reads its queue to answer this.
                CHECK(PostThreadMessageA(worker_id, WM_PING, 0, 0));
                CHECK_EQ(WaitForSingleObject(pinged, 15000), WAIT_OBJECT_0);
                break;
            case kSend:
                CHECK_EQ(SendMessageA(worker_top, WM_ANSWER, 0, 0), 7);
                break;
        }
    }
    return DefWindowProcA(h, m, w, l);
}

static LRESULT CALLBACK child_proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == WM_DESTROY || m == WM_NCDESTROY) note(h == child ? 'C' : 'G', m);
    if (m == WM_NCDESTROY && h == grandchild) SetEvent(done);
    return DefWindowProcA(h, m, w, l);
}

static LRESULT CALLBACK top_proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == WM_ANSWER) return 7;
    return DefWindowProcA(h, m, w, l);
}

// Makes C and G below P when asked, answers pings, until its WM_QUIT.
static DWORD WINAPI worker(void* parameter) {
    (void)parameter;
    worker_top = CreateWindowExA(0, "OrderTop", "worker", 0, 0, 0, 10, 10, 0, 0, 0, 0);
    MSG m;
    PeekMessageA(&m, 0, 0, 0, PM_NOREMOVE);
    SetEvent(made);
    while (GetMessageA(&m, 0, 0, 0) > 0) {
        if (m.hwnd == 0 && m.message == WM_MAKE) {
            child = CreateWindowExA(WS_EX_NOPARENTNOTIFY, "OrderChild", "C", WS_CHILD, 0, 0, 5, 5,
                                    parent, (HMENU)1, 0, 0);
            grandchild = CreateWindowExA(WS_EX_NOPARENTNOTIFY, "OrderChild", "G", WS_CHILD, 0, 0,
                                         2, 2, child, (HMENU)2, 0, 0);
            SetEvent(made);
        } else if (m.hwnd == 0 && m.message == WM_PING) {
            SetEvent(pinged);
        } else {
            DispatchMessageA(&m);
        }
    }
    DestroyWindow(worker_top);
    return 0;
}

static const struct {
    char who;
    UINT message;
    int on_main;
} wanted[] = {
    {'P', WM_DESTROY, 1}, {'P', WM_NCDESTROY, 1}, {'C', WM_DESTROY, 0},
    {'C', WM_NCDESTROY, 0}, {'G', WM_DESTROY, 0}, {'G', WM_NCDESTROY, 0},
};
enum { kWanted = sizeof wanted / sizeof wanted[0] };

// One destroy of P over the worker's C and G; answers whether every message
// came in the wanted order, each on the wanted thread.
static int destroy_in_order(int what) {
    in_destroy = what;
    heard_count = 0;
    child = grandchild = 0;
    parent = CreateWindowExA(0, "OrderParent", "P", 0, 0, 0, 20, 20, 0, 0, 0, 0);
    CHECK(parent != 0);
    CHECK(PostThreadMessageA(worker_id, WM_MAKE, 0, 0));
    CHECK_EQ(WaitForSingleObject(made, 15000), WAIT_OBJECT_0);
    CHECK(child && grandchild);
    CHECK(DestroyWindow(parent));
    // Out of the tree at once, told later.
    CHECK(!IsWindow(child));
    CHECK(!IsWindow(grandchild));
    CHECK_EQ(WaitForSingleObject(done, 15000), WAIT_OBJECT_0);
    int in_order = heard_count == kWanted;
    for (int i = 0; in_order && i < kWanted; ++i)
        in_order = heard[i].who == wanted[i].who && heard[i].message == wanted[i].message &&
                   (heard[i].thread == main_id) == wanted[i].on_main &&
                   (heard[i].thread == worker_id) == !wanted[i].on_main;
    return in_order;
}

static const char* name_of(UINT message) {
    return message == WM_DESTROY ? "WM_DESTROY" : "WM_NCDESTROY";
}

static void print_heard(const char* what) {
    char line[512];
    int at = guest_snprintf(line, sizeof line, "%s:", what);
    for (int i = 0; i < heard_count && at < (int)sizeof line; ++i) {
        at += guest_snprintf(line + at, sizeof line - at, "%s %c %s on %s", i ? "," : "",
                             heard[i].who, name_of(heard[i].message),
                             heard[i].thread == main_id     ? "main"
                             : heard[i].thread == worker_id ? "worker"
                                                            : "another thread");
        guest_log("%s: %c %s heard on thread %lu", what, heard[i].who, name_of(heard[i].message),
                  heard[i].thread);
    }
    guest_print("%s\n", line);
}

int guest_main(void) {
    register_class("OrderParent", parent_proc);
    register_class("OrderChild", child_proc);
    register_class("OrderTop", top_proc);
    main_id = GetCurrentThreadId();
    made = CreateEventA(0, 0, 0, 0);
    pinged = CreateEventA(0, 0, 0, 0);
    done = CreateEventA(0, 0, 0, 0);
    HANDLE thread = CreateThread(0, 0, worker, 0, 0, &worker_id);
    CHECK(thread != 0);
    CHECK_EQ(WaitForSingleObject(made, 15000), WAIT_OBJECT_0);
    guest_log("main thread %lu, worker %lu", main_id, worker_id);

    static const struct {
        const char* name;
        int what;
    } cases[] = {
        {"a Sleep(100) in P's WM_DESTROY", kSleep},
        {"a wait in P's WM_DESTROY for the worker to read its queue", kWait},
        {"a SendMessageA to the worker's window in P's WM_DESTROY", kSend},
    };
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const int in_order = destroy_in_order(cases[i].what);
        CHECK(in_order);
        print_heard(cases[i].name);
    }
    int wrong = 0;
    for (int round = 0; round < 200; ++round) {
        if (!destroy_in_order(kNothing)) {
            if (!wrong) print_heard("a round of the plain case out of order");
            ++wrong;
        }
    }
    CHECK_EQ(wrong, 0);
    guest_print("200 rounds of the plain case: %d out of order\n", wrong);

    CHECK(PostThreadMessageA(worker_id, WM_QUIT, 0, 0));
    CHECK_EQ(WaitForSingleObject(thread, 15000), WAIT_OBJECT_0);
    CloseHandle(thread);
    return guest_checks_failed();
}
