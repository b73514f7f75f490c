// A thread's end never waits and leaves nothing of it behind. A worker makes
// a window and ends while the main thread holds a child of it: the main
// thread's wait for the worker comes back at once, the worker's windows go
// with it and the child leaves with them, to hear WM_DESTROY and
// WM_NCDESTROY from the main thread at its next read, and sends to any of
// them, from the main thread or a third one, answer 0 with
// ERROR_INVALID_WINDOW_HANDLE at once. A child made
// below a window that is being destroyed is refused. Last, the main thread
// ends through ExitThread while a worker waits to send to its window: the
// send answers at once and the worker ends the process.
//
// Between them, one row each: a window that is gone, or whose thread has
// ended, is no parent or owner for a new window; DestroyWindow does not wait
// for a worker's child while the worker waits for the main thread, and a
// worker that reads its queue hears of its child's end there; posts to
// an ended thread push none of the main thread's own out of the queue; a
// teardown whose windows keep hanging new ones below it still ends; and a
// source colour key given at CreateSurface keys its low value alone.
#include <ddraw.h>
#include <windows.h>

#include "../../ddraw/common/ddraw_guest.h"
#include "../common/user32_guest.h"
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
// one as it goes, when asking is on; the worker's window is gone by then.
// While heard is on, its WM_DESTROY and WM_NCDESTROY are noted with whether
// the main thread told it.
static int ask_on_destroy;
static struct {
    int on, count, on_main;
    UINT messages[4];
    LRESULT asked;
    DWORD asked_error;
} heard;
static DWORD main_thread_id;
static LRESULT CALLBACK child_proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if ((m == WM_DESTROY || m == WM_NCDESTROY) && heard.on && heard.count < 4) {
        heard.messages[heard.count++] = m;
        heard.on_main += GetCurrentThreadId() == main_thread_id;
    }
    if (m == WM_DESTROY && ask_on_destroy) {
        SetLastError(0);
        heard.asked = SendMessageA(job.top, WM_MAKE_WINDOW, 0, 0);
        heard.asked_error = GetLastError();
    }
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
    // The child left with the worker's window; the main thread's next read
    // gives it its end.
    CHECK(!IsWindow(child));
    memset(&heard, 0, sizeof heard);
    heard.on = 1;
    MSG m;
    PeekMessageA(&m, 0, 0, 0, PM_NOREMOVE);
    heard.on = 0;
    CHECK_EQ(heard.count, 2);
    CHECK_EQ(heard.messages[0], (UINT)WM_DESTROY);
    CHECK_EQ(heard.messages[1], (UINT)WM_NCDESTROY);
    CHECK_EQ(heard.on_main, 2);
    if (ask_on_destroy) {
        CHECK_EQ(heard.asked, 0);
        CHECK_EQ(heard.asked_error, (DWORD)ERROR_INVALID_WINDOW_HANDLE);
    }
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
    guest_print("%s: the worker's windows and the child are gone, the child told on the main "
                "thread\n",
                cases[i].name);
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

// A worker that makes one window and ends; answers the window's handle.
static HWND ended_window;
static DWORD WINAPI short_worker(void* parameter) {
    (void)parameter;
    ended_window = CreateWindowExA(0, "EndTop", "short", 0, 0, 0, 10, 10, 0, 0, 0, 0);
    return 0;
}

static HWND window_of_ended_thread(void) {
    ended_window = 0;
    HANDLE thread = CreateThread(0, 0, short_worker, 0, 0, 0);
    CHECK(thread != 0);
    CHECK_EQ(WaitForSingleObject(thread, 15000), WAIT_OBJECT_0);
    CloseHandle(thread);
    CHECK(ended_window != 0);
    CHECK(!IsWindow(ended_window));
    return ended_window;
}

// The slot a window handle names.
static unsigned slot_of(HWND window) { return ((unsigned)(UINT_PTR)window >> 4) & 0x7FF; }

// Neither a child nor an owned window is made below the handle, and no slot
// is taken: the next window gets the handle's slot, under a handle of its
// own, with nothing below it.
static DWORD refused_below(HWND gone) {
    DWORD error = 0;
    for (int child = 0; child < 2; ++child) {
        SetLastError(0);
        HWND orphan =
            CreateWindowExA(WS_EX_NOPARENTNOTIFY, "EndTop", "orphan", child ? WS_CHILD : 0, 0, 0, 5,
                            5, gone, child ? (HMENU)3 : 0, 0, 0);
        CHECK(orphan == 0);
        error = GetLastError();
        CHECK_EQ(error, (DWORD)ERROR_INVALID_WINDOW_HANDLE);
    }
    HWND next = CreateWindowExA(0, "EndTop", "next", 0, 0, 0, 10, 10, 0, 0, 0, 0);
    CHECK_EQ(slot_of(next), slot_of(gone));
    CHECK(next != gone);
    CHECK(!IsWindow(gone));
    CHECK(GetWindow(next, GW_CHILD) == 0);
    CHECK(GetParent(next) == 0);
    CHECK(GetWindow(next, GW_OWNER) == 0);
    CHECK(DestroyWindow(next));
    return error;
}

static const char* parent_gone(void) {
    HWND dead = CreateWindowExA(0, "EndTop", "dead", 0, 0, 0, 10, 10, 0, 0, 0, 0);
    CHECK(dead != 0);
    CHECK(DestroyWindow(dead));
    const DWORD error = refused_below(dead);
    CHECK_EQ(refused_below(window_of_ended_thread()), error);
    // Nor does a window take itself, or a gone one, as its owner later.
    HWND w = CreateWindowExA(0, "EndTop", "owned by none", 0, 0, 0, 10, 10, 0, 0, 0, 0);
    HWND gone = CreateWindowExA(0, "EndTop", "gone", 0, 0, 0, 10, 10, 0, 0, 0, 0);
    CHECK(w && gone);
    CHECK(DestroyWindow(gone));
    SetWindowLongA(w, GWL_HWNDPARENT, (LONG)(INT_PTR)w);
    CHECK(GetWindow(w, GW_OWNER) == 0);
    SetWindowLongA(w, GWL_HWNDPARENT, (LONG)(INT_PTR)gone);
    CHECK(GetWindow(w, GW_OWNER) == 0);
    CHECK(DestroyWindow(w));
    return error == ERROR_INVALID_WINDOW_HANDLE ? "refused, error 1400" : "made";
}

// The main thread destroys its window while a worker, out of its message
// loop, waits for the main thread with a child of that window. Below the
// worker's child the main thread has one of its own.
static struct {
    HWND parent, child, own;
    HANDLE made, release;
    DWORD wait;
} cross;

static DWORD WINAPI child_worker(void* parameter) {
    (void)parameter;
    cross.own = CreateWindowExA(0, "EndTop", "worker's own", 0, 0, 0, 10, 10, 0, 0, 0, 0);
    cross.child = CreateWindowExA(WS_EX_NOPARENTNOTIFY, "EndChild", "worker's child", WS_CHILD, 0,
                                  0, 5, 5, cross.parent, (HMENU)4, 0, 0);
    SetEvent(cross.made);
    cross.wait = WaitForSingleObject(cross.release, 15000);
    return 0;
}

static const char* destroy_over_worker(void) {
    ask_on_destroy = 0;
    memset(&cross, 0, sizeof cross);
    cross.parent = CreateWindowExA(0, "EndTop", "main's", 0, 0, 0, 20, 20, 0, 0, 0, 0);
    cross.made = CreateEventA(0, 1, 0, 0);
    cross.release = CreateEventA(0, 1, 0, 0);
    CHECK(cross.parent && cross.made && cross.release);
    HANDLE thread = CreateThread(0, 0, child_worker, 0, 0, 0);
    CHECK(thread != 0);
    CHECK_EQ(WaitForSingleObject(cross.made, 15000), WAIT_OBJECT_0);
    CHECK(cross.own && cross.child);
    CHECK(GetParent(cross.child) == cross.parent);
    HWND below = CreateWindowExA(WS_EX_NOPARENTNOTIFY, "EndChild", "main's below", WS_CHILD, 0, 0,
                                 2, 2, cross.child, (HMENU)5, 0, 0);
    CHECK(below != 0);
    CHECK(DestroyWindow(cross.parent));
    CHECK(!IsWindow(cross.parent));
    CHECK(!IsWindow(cross.child));
    CHECK(!IsWindow(below));
    // The worker's own window is the worker's to destroy.
    SetLastError(0);
    CHECK(!DestroyWindow(cross.own));
    CHECK_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    CHECK(IsWindow(cross.own));
    SetEvent(cross.release);
    CHECK_EQ(WaitForSingleObject(thread, 15000), WAIT_OBJECT_0);
    CHECK_EQ(cross.wait, WAIT_OBJECT_0);
    CHECK(!IsWindow(cross.own));
    CloseHandle(thread);
    CloseHandle(cross.made);
    CloseHandle(cross.release);
    return cross.wait == WAIT_OBJECT_0 ? "returned, the worker's wait satisfied" : "stuck";
}

// The main thread destroys its window while a worker, in its message loop,
// has a child of it; the loop ends on the child's WM_DESTROY. The worker
// hears WM_DESTROY then WM_NCDESTROY from its own loop and ends.
static struct {
    HWND parent, child;
    HANDLE made;
    UINT heard[4];
    int heard_count;
    int loop_ended;
    DWORD worker_id;
} looping;

static LRESULT CALLBACK looping_child_proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if ((m == WM_DESTROY || m == WM_NCDESTROY) && looping.heard_count < 4) {
        looping.heard[looping.heard_count++] = m;
        // Its own thread tells it, and it is still its window meanwhile.
        CHECK(IsWindow(h));
        CHECK_EQ(GetCurrentThreadId(), looping.worker_id);
    }
    if (m == WM_DESTROY) PostQuitMessage(0);
    return DefWindowProcA(h, m, w, l);
}

// The worker's loop: GetMessageA, or MsgWaitForMultipleObjects then
// PeekMessageA, each under the test's deadline.
static DWORD WINAPI looping_worker(void* parameter) {
    const int by_wait = parameter != 0;
    looping.child = CreateWindowExA(WS_EX_NOPARENTNOTIFY, "LoopChild", "worker's child", WS_CHILD,
                                    0, 0, 5, 5, looping.parent, (HMENU)6, 0, 0);
    SetEvent(looping.made);
    MSG m;
    if (!by_wait) {
        while (GetMessageA(&m, 0, 0, 0) > 0) DispatchMessageA(&m);
        looping.loop_ended = 1;
        return 0;
    }
    while (MsgWaitForMultipleObjects(0, 0, FALSE, 15000, QS_ALLINPUT) == WAIT_OBJECT_0) {
        while (PeekMessageA(&m, 0, 0, 0, PM_REMOVE)) {
            if (m.message == WM_QUIT) {
                looping.loop_ended = 1;
                return 0;
            }
            DispatchMessageA(&m);
        }
    }
    return 0;
}

static const char* destroy_over_looping_worker(int by_wait) {
    memset(&looping, 0, sizeof looping);
    looping.parent = CreateWindowExA(0, "EndTop", "main's", 0, 0, 0, 20, 20, 0, 0, 0, 0);
    looping.made = CreateEventA(0, 1, 0, 0);
    CHECK(looping.parent && looping.made);
    HANDLE thread =
        CreateThread(0, 0, looping_worker, (void*)(INT_PTR)by_wait, 0, &looping.worker_id);
    CHECK(thread != 0);
    CHECK_EQ(WaitForSingleObject(looping.made, 15000), WAIT_OBJECT_0);
    CHECK(looping.child != 0);
    CHECK(DestroyWindow(looping.parent));
    // Out of the tree at once, whether or not the worker has been told yet.
    CHECK(!IsWindow(looping.parent));
    CHECK(!IsWindow(looping.child));
    CHECK(GetWindow(looping.parent, GW_CHILD) == 0);
    CHECK(FindWindowA("LoopChild", 0) == 0);
    CHECK_EQ(WaitForSingleObject(thread, 15000), WAIT_OBJECT_0);
    CHECK(looping.loop_ended);
    CHECK_EQ(looping.heard_count, 2);
    CHECK_EQ(looping.heard[0], (UINT)WM_DESTROY);
    CHECK_EQ(looping.heard[1], (UINT)WM_NCDESTROY);
    CHECK(!IsWindow(looping.child));
    CloseHandle(thread);
    CloseHandle(looping.made);
    return looping.loop_ended && looping.heard_count == 2 && looping.heard[0] == WM_DESTROY &&
                   looping.heard[1] == WM_NCDESTROY
               ? "the worker ended, its child heard WM_DESTROY then WM_NCDESTROY"
               : "the worker did not hear its child's end";
}

static const char* destroy_over_getting_worker(void) { return destroy_over_looping_worker(0); }
static const char* destroy_over_waiting_worker(void) { return destroy_over_looping_worker(1); }

// A worker with a window gets posts by window and by id, and ends without
// reading them; 2,000 more by id after its end are refused. The main
// thread's own message, posted first, stays, and so do 200 more it posts to
// itself.
enum { kOwnMessage = WM_APP + 9, kOwnMore = WM_APP + 10 };

static const char* posts_to_ended(void) {
    CHECK(PostThreadMessageA(GetCurrentThreadId(), kOwnMessage, 7, 8));
    struct WindowWorker poster;
    window_worker_start(&poster, "EndTop");
    const DWORD id = poster.id;
    for (int i = 0; i < 600; ++i) CHECK(PostMessageA(poster.window, WM_USER, i, 0));
    for (int i = 0; i < 300; ++i) CHECK(PostThreadMessageA(id, WM_USER, i, 0));
    window_worker_end(&poster);
    for (int i = 0; i < 2000; ++i) {
        SetLastError(0);
        CHECK(!PostThreadMessageA(id, WM_USER, i, 0));
        CHECK_EQ(GetLastError(), (DWORD)ERROR_INVALID_THREAD_ID);
    }
    for (int i = 0; i < 200; ++i) CHECK(PostThreadMessageA(GetCurrentThreadId(), kOwnMore, i, 0));
    MSG m;
    const BOOL own = PeekMessageA(&m, (HWND)-1, kOwnMessage, kOwnMessage, PM_REMOVE);
    CHECK(own);
    CHECK_EQ(m.wParam, 7u);
    int more = 0;
    while (PeekMessageA(&m, (HWND)-1, kOwnMore, kOwnMore, PM_REMOVE))
        CHECK_EQ(m.wParam, (WPARAM)more++);
    CHECK_EQ(more, 200);
    // Posting to a window that has gone still answers TRUE; nobody gets it.
    CHECK(PostMessageA(poster.window, WM_USER, 1, 2));
    CHECK(!PeekMessageA(&m, 0, WM_USER, WM_USER, PM_REMOVE));
    return own && more == 200 ? "the main thread's own messages kept" : "lost";
}

// Each owned window's WM_DESTROY makes another window and hangs it below the
// owner that is going, by creation and by GWL_HWNDPARENT.
static HWND regrow_owner, regrow_last;
static int regrowing, regrown;
static LRESULT CALLBACK regrow_proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == WM_DESTROY && regrowing && regrown < 100000) {
        SetLastError(0);
        CHECK(CreateWindowExA(0, "Regrow", "owned", 0, 0, 0, 2, 2, regrow_owner, 0, 0, 0) == 0);
        CHECK_EQ(GetLastError(), (DWORD)ERROR_INVALID_WINDOW_HANDLE);
        HWND next = CreateWindowExA(0, "Regrow", "hung below", 0, 0, 0, 2, 2, 0, 0, 0, 0);
        if (next) {
            ++regrown;
            regrow_last = next;
            SetWindowLongA(next, GWL_HWNDPARENT, (LONG)(INT_PTR)regrow_owner);
        }
    }
    return DefWindowProcA(h, m, w, l);
}

static char regrow_text[64];
static const char* regrowing_teardown(void) {
    regrown = 0;
    regrow_owner = CreateWindowExA(0, "EndTop", "owner", 0, 0, 0, 10, 10, 0, 0, 0, 0);
    HWND first = CreateWindowExA(0, "Regrow", "first", 0, 0, 0, 2, 2, regrow_owner, 0, 0, 0);
    CHECK(regrow_owner && first);
    regrowing = 1;
    CHECK(DestroyWindow(regrow_owner));
    regrowing = 0;
    CHECK(!IsWindow(first));
    CHECK(regrown <= 1);
    if (IsWindow(regrow_last)) {
        CHECK(GetWindow(regrow_last, GW_OWNER) == 0);
        DestroyWindow(regrow_last);
    }
    guest_snprintf(regrow_text, sizeof regrow_text, "returned, %d window made on the way", regrown);
    return regrow_text;
}

// An 8-bit row 0 to 15 keyed at CreateSurface with {3, garbage}, blitted over
// a filled row: only the pixel of value 3 lets the fill through.
static IDirectDrawSurface* row_surface(IDirectDraw* dd, const DDCOLORKEY* key) {
    DDSURFACEDESC d;
    memset(&d, 0, sizeof d);
    d.dwSize = sizeof d;
    d.dwFlags = DDSD_CAPS | DDSD_WIDTH | DDSD_HEIGHT | DDSD_PIXELFORMAT;
    d.dwWidth = 16;
    d.dwHeight = 1;
    d.ddpfPixelFormat.dwSize = sizeof d.ddpfPixelFormat;
    d.ddpfPixelFormat.dwFlags = DDPF_RGB;
    d.ddpfPixelFormat.dwRGBBitCount = 8;
    d.ddsCaps.dwCaps = DDSCAPS_OFFSCREENPLAIN;
    if (key) {
        d.dwFlags |= DDSD_CKSRCBLT;
        d.ddckCKSrcBlt = *key;
    }
    IDirectDrawSurface* s = 0;
    CHECK_EQ(IDirectDraw_CreateSurface(dd, &d, &s, 0), DD_OK);
    return s;
}

static char key_text[64];
static const char* surface_key(void) {
    IDirectDraw* dd = 0;
    CHECK_EQ(DirectDrawCreate(0, &dd, 0), DD_OK);
    const DDCOLORKEY key = {3, 0xCDCDCDCD};
    IDirectDrawSurface* sprite = row_surface(dd, &key);
    IDirectDrawSurface* screen = row_surface(dd, 0);
    BYTE* row = ddraw_lock(sprite);
    for (int x = 0; x < 16; ++x) row[x] = (BYTE)x;
    IDirectDrawSurface_Unlock(sprite, 0);
    DDCOLORKEY back = {0, 0};
    CHECK_EQ(IDirectDrawSurface_GetColorKey(sprite, DDCKEY_SRCBLT, &back), DD_OK);
    CHECK_EQ(back.dwColorSpaceLowValue, 3u);
    CHECK_EQ(back.dwColorSpaceHighValue, 3u);
    DDBLTFX fx;
    memset(&fx, 0, sizeof fx);
    fx.dwSize = sizeof fx;
    fx.dwFillColor = 0xEE;
    CHECK_EQ(IDirectDrawSurface_Blt(screen, 0, 0, 0, DDBLT_COLORFILL | DDBLT_WAIT, &fx), DD_OK);
    CHECK_EQ(IDirectDrawSurface_Blt(screen, 0, sprite, 0, DDBLT_KEYSRC | DDBLT_WAIT, 0), DD_OK);
    const BYTE* out = ddraw_lock(screen);
    int kept = 0;
    for (int x = 0; x < 16; ++x) {
        CHECK_EQ(out[x], (x == 3 ? 0xEE : x));
        kept += out[x] == x;
    }
    IDirectDrawSurface_Unlock(screen, 0);
    IDirectDrawSurface_Release(screen);
    IDirectDrawSurface_Release(sprite);
    IDirectDraw_Release(dd);
    guest_snprintf(key_text, sizeof key_text, "%d of 16 pixels kept, high %lu", kept,
                   back.dwColorSpaceHighValue);
    return key_text;
}

static const struct {
    const char* name;
    const char* (*run)(void);
} tree_cases[] = {
    {"a window that is gone, or whose thread ended, as parent or owner", parent_gone},
    {"DestroyWindow over a worker's child, the worker waiting for the main thread",
     destroy_over_worker},
    {"DestroyWindow over the child of a worker whose GetMessageA loop ends on WM_DESTROY",
     destroy_over_getting_worker},
    {"the same, the worker's loop on MsgWaitForMultipleObjects and PeekMessageA",
     destroy_over_waiting_worker},
    {"900 posts to a worker and 2,000 after its end", posts_to_ended},
    {"a teardown that hangs a new window below its owner each time", regrowing_teardown},
    {"CreateSurface's source key {3, 0xCDCDCDCD}", surface_key},
};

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

int guest_main(void) {
    main_thread_id = GetCurrentThreadId();
    register_class("EndTop", top_proc);
    register_class("EndChild", child_proc);
    register_class("LateChild", late_child_proc);
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; ++i) worker_ends(i);
    child_made_during_teardown();
    register_class("Regrow", regrow_proc);
    register_class("LoopChild", looping_child_proc);
    for (unsigned i = 0; i < sizeof tree_cases / sizeof tree_cases[0]; ++i)
        guest_print("%s: %s\n", tree_cases[i].name, tree_cases[i].run());

    main_window = CreateWindowExA(0, "EndTop", "main", 0, 0, 0, 10, 10, 0, 0, 0, 0);
    CHECK(main_window != 0);
    main_exiting = CreateEventA(0, 1, 0, 0);
    CHECK(CreateThread(0, 0, outliving_worker, 0, 0, 0) != 0);
    SetEvent(main_exiting);
    ExitThread(0);
    return 1;
}
