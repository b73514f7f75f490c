// What has ended answers truly, and each thread keeps its own. A worker that
// ends with the main thread's child and owned window below its window: they
// leave at once and hear WM_DESTROY then WM_NCDESTROY on the main thread at
// its next read, by each of the four reads. WM_QUIT is each thread's: a
// worker's PostQuitMessage never reaches the main thread (nor after its
// end), and the main thread's is never taken by a worker. PostThreadMessageA
// to an ended thread, and DestroyWindow of a destroyed window, fail with
// their errors; a post to an ended thread's window reaches nobody, and one
// to a destroyed window's handle never the window that took its slot.
#include <windows.h>

#include "../common/user32_guest.h"
#include "guest.h"

// WM_WAKE only gives a read something to return; the other two are the messages the cases count.
enum { WM_WAKE = WM_APP + 5, WM_SEVEN = WM_USER + 7, WM_EIGHT = WM_USER + 8 };

static DWORD main_id;

// Takes every queued message of the main thread; counts those of message.
static int drain(UINT message) {
    MSG m;
    int seen = 0;
    while (PeekMessageA(&m, 0, 0, 0, PM_REMOVE)) {
        // A thread message has no window, so DispatchMessageA hands it to no procedure and this
        // count is its only trace.
        seen += m.message == message;
        DispatchMessageA(&m);
    }
    return seen;
}

static struct WindowWorker job;

// Returns the handle of a window that went with its thread. window_worker_end has joined the
// worker by then, and job.window keeps the old value.
static HWND ended_window(void) {
    window_worker_start(&job, "AnswerTop");
    window_worker_end(&job);
    CHECK(!IsWindow(job.window));
    return job.window;
}

// The main thread's windows below the worker's note their teardown.
static HWND below_child, below_owned;
static struct {
    char who;
    UINT message;
    DWORD thread;
} heard[8];
static int heard_count;

static LRESULT CALLBACK below_proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    // Room for eight where four are expected, so a message told twice raises the count above 4 and
    // fails the comparison in told_at_next_read.
    if ((m == WM_DESTROY || m == WM_NCDESTROY) && heard_count < 8) {
        // Only the two windows below the worker's use this class, so one that is not the child is
        // the owned one.
        heard[heard_count].who = h == below_child ? 'c' : 'o';
        heard[heard_count].message = m;
        heard[heard_count].thread = GetCurrentThreadId();
        ++heard_count;
    }
    return DefWindowProcA(h, m, w, l);
}

static void read_by_get(void) {
    MSG m;
    // Compares with 1, since GetMessageA also returns 0 for WM_QUIT and -1 for an error.
    CHECK_EQ(GetMessageA(&m, 0, 0, 0), 1);
}
static void read_by_peek(void) {
    MSG m;
    CHECK(PeekMessageA(&m, 0, 0, 0, PM_REMOVE));
}
// WaitMessage takes nothing out of the queue; the drain that follows removes WM_WAKE.
static void read_by_wait(void) { CHECK(WaitMessage()); }
static void read_by_msg_wait(void) {
    // With no handles to wait for, WAIT_OBJECT_0 means that input has come.
    CHECK_EQ(MsgWaitForMultipleObjects(0, 0, FALSE, 15000, QS_ALLINPUT), WAIT_OBJECT_0);
}

// Overwritten by each case that uses it; guest_main prints the result before it runs the next one.
static char told_text[160];
// Makes a child and an owned window on this thread below the worker's window, then ends the
// worker, which takes both away. Their teardown messages have to wait until this thread reads its
// queue.
static const char* told_at_next_read(void (*read)(void)) {
    window_worker_start(&job, "AnswerTop");
    // Without WS_EX_NOPARENTNOTIFY the creation would send WM_PARENTNOTIFY to the worker's window,
    // and this thread would wait for a worker that is itself blocked on go.
    below_child = CreateWindowExA(WS_EX_NOPARENTNOTIFY, "AnswerBelow", "child", WS_CHILD, 0, 0, 5,
                                  5, job.window, (HMENU)3, 0, 0);
    below_owned = CreateWindowExA(0, "AnswerBelow", "owned", 0, 0, 0, 5, 5, job.window, 0, 0, 0);
    CHECK(below_child && below_owned);
    heard_count = 0;
    window_worker_end(&job);
    CHECK(!IsWindow(below_child));
    CHECK(!IsWindow(below_owned));
    // This thread has not read its queue since the worker ended, so nothing may have been told
    // yet.
    CHECK_EQ(heard_count, 0);
    // Something to read, so that each read comes back.
    CHECK(PostThreadMessageA(main_id, WM_WAKE, 0, 0));
    read();
    drain(WM_WAKE);
    static const struct {
        char who;
        UINT message;
    } wanted[] = {{'c', WM_DESTROY}, {'c', WM_NCDESTROY}, {'o', WM_DESTROY}, {'o', WM_NCDESTROY}};
    // heard is not cleared between cases, so the count is compared first and entries left by an
    // earlier case cannot stand in for missing ones.
    int as_wanted = heard_count == 4;
    for (int i = 0; as_wanted && i < 4; ++i)
        as_wanted = heard[i].who == wanted[i].who && heard[i].message == wanted[i].message &&
                    heard[i].thread == main_id;
    CHECK(as_wanted);
    for (int i = 0; i < heard_count; ++i)
        guest_log("%c %s heard on thread %lu (main %lu)", heard[i].who,
                  heard[i].message == WM_DESTROY ? "WM_DESTROY" : "WM_NCDESTROY", heard[i].thread,
                  main_id);
    guest_snprintf(told_text, sizeof told_text, "%s",
                   as_wanted ? "child and owned window heard WM_DESTROY, WM_NCDESTROY on the main "
                               "thread"
                             : "not told as wanted");
    return told_text;
}

// The cases table holds functions without parameters, so each kind of read gets a wrapper.
static const char* told_by_get(void) { return told_at_next_read(read_by_get); }
static const char* told_by_peek(void) { return told_at_next_read(read_by_peek); }
static const char* told_by_wait(void) { return told_at_next_read(read_by_wait); }
static const char* told_by_msg_wait(void) { return told_at_next_read(read_by_msg_wait); }

// A worker posts its WM_QUIT and waits while the main thread looks for it;
// then its own GetMessageA ends its loop with the code.
static struct {
    HANDLE posted, looked;
    int code;
    int quits_seen;
} quit;

static DWORD WINAPI quitting_worker(void* parameter) {
    // The quit belongs to the calling thread. It is posted before the event is set, so the main
    // thread looks only once it exists.
    PostQuitMessage(42);
    SetEvent(quit.posted);
    if (parameter) return 0;  // ends with its WM_QUIT unread
    CHECK_EQ(WaitForSingleObject(quit.looked, 15000), WAIT_OBJECT_0);
    MSG m;
    // 0 is the return for WM_QUIT: the worker's quit is still there after the main thread has
    // looked.
    CHECK_EQ(GetMessageA(&m, 0, 0, 0), 0);
    quit.code = (int)m.wParam;
    return 0;
}

static int main_quits_seen(void) {
    MSG m;
    int seen = 0;
    // The filter leaves other messages queued, and PM_REMOVE takes a found quit out, so one stray
    // quit counts once and not twenty times.
    for (int i = 0; i < 20; ++i) seen += PeekMessageA(&m, 0, WM_QUIT, WM_QUIT, PM_REMOVE) != 0;
    return seen;
}

static char quit_text[96];
static const char* worker_quit(int ends_unread) {
    // Clears the code as well, so the 42 of an earlier run cannot pass for this one's.
    memset(&quit, 0, sizeof quit);
    quit.posted = CreateEventA(0, 1, 0, 0);
    quit.looked = CreateEventA(0, 1, 0, 0);
    // The flag travels as the pointer value itself: 0 arrives as null and makes the worker wait, 1
    // makes it return at once.
    HANDLE thread = CreateThread(0, 0, quitting_worker, (void*)(INT_PTR)ends_unread, 0, 0);
    CHECK(thread != 0);
    CHECK_EQ(WaitForSingleObject(quit.posted, 15000), WAIT_OBJECT_0);
    // Joining here puts the look after the worker's end; otherwise the look falls while the worker
    // waits for looked.
    if (ends_unread) CHECK_EQ(WaitForSingleObject(thread, 15000), WAIT_OBJECT_0);
    const int seen = main_quits_seen();
    SetEvent(quit.looked);
    CHECK_EQ(WaitForSingleObject(thread, 15000), WAIT_OBJECT_0);
    CHECK_EQ(seen, 0);
    // A worker that ends early never reads its quit, so code stays 0 there.
    if (!ends_unread) CHECK_EQ(quit.code, 42);
    CloseHandle(thread);
    CloseHandle(quit.posted);
    CloseHandle(quit.looked);
    if (ends_unread)
        guest_snprintf(quit_text, sizeof quit_text, "the main thread saw %d WM_QUIT", seen);
    else
        guest_snprintf(quit_text, sizeof quit_text,
                       "the main thread saw %d WM_QUIT, the worker's loop ended with %d", seen,
                       quit.code);
    return quit_text;
}

static const char* worker_quit_waits(void) { return worker_quit(0); }
static const char* worker_quit_ends(void) { return worker_quit(1); }

static DWORD WINAPI peeking_worker(void* parameter) {
    (void)parameter;
    MSG m;
    for (int i = 0; i < 20; ++i)
        quit.quits_seen += PeekMessageA(&m, 0, WM_QUIT, WM_QUIT, PM_REMOVE) != 0;
    return 0;
}

static const char* main_quit(void) {
    memset(&quit, 0, sizeof quit);
    // Posted before the worker exists, so all of its twenty peeks run with this quit pending.
    PostQuitMessage(7);
    HANDLE thread = CreateThread(0, 0, peeking_worker, 0, 0, 0);
    CHECK(thread != 0);
    CHECK_EQ(WaitForSingleObject(thread, 15000), WAIT_OBJECT_0);
    CloseHandle(thread);
    CHECK_EQ(quit.quits_seen, 0);
    MSG m;
    // The quit reaches its own thread with code 7. Reading it also removes it, so the later cases
    // do not meet it in drain.
    CHECK_EQ(GetMessageA(&m, 0, 0, 0), 0);
    CHECK_EQ(m.message, (UINT)WM_QUIT);
    CHECK_EQ(m.wParam, 7u);
    guest_snprintf(quit_text, sizeof quit_text,
                   "the worker saw %d WM_QUIT, the main thread's GetMessageA ended with %u",
                   quit.quits_seen, (unsigned)m.wParam);
    return quit_text;
}

static DWORD WINAPI short_worker(void* parameter) {
    *(DWORD*)parameter = GetCurrentThreadId();
    return 0;
}

static char error_text[64];
static const char* post_to_ended_thread(void) {
    DWORD id = 0;
    // The worker writes its id into this local, which is read only after the wait below.
    HANDLE thread = CreateThread(0, 0, short_worker, &id, 0, 0);
    CHECK(thread != 0);
    CHECK_EQ(WaitForSingleObject(thread, 15000), WAIT_OBJECT_0);
    CloseHandle(thread);
    // Clears any older error, and the new one is saved right after the call, before another call
    // can change it.
    SetLastError(0);
    const BOOL posted = PostThreadMessageA(id, WM_SEVEN, 1, 2);
    const DWORD error = GetLastError();
    CHECK(!posted);
    CHECK_EQ(error, (DWORD)ERROR_INVALID_THREAD_ID);
    // The same post to a living thread succeeds and is drained exactly once, so the failure above
    // comes from the id.
    CHECK(PostThreadMessageA(main_id, WM_SEVEN, 1, 2));
    CHECK_EQ(drain(WM_SEVEN), 1);
    guest_snprintf(error_text, sizeof error_text, "%s, error %lu", posted ? "TRUE" : "FALSE",
                   error);
    return error_text;
}

static const char* destroy_twice(void) {
    HWND w = CreateWindowExA(0, "AnswerTop", "twice", 0, 0, 0, 10, 10, 0, 0, 0, 0);
    CHECK(w != 0);
    CHECK(DestroyWindow(w));
    SetLastError(0);
    const BOOL again = DestroyWindow(w);
    const DWORD error = GetLastError();
    CHECK(!again);
    CHECK_EQ(error, (DWORD)ERROR_INVALID_WINDOW_HANDLE);
    guest_snprintf(error_text, sizeof error_text, "the second %s, error %lu",
                   again ? "TRUE" : "FALSE", error);
    return error_text;
}

// Whether a thread other than the main one retrieves message.
static UINT looked_for;
// Reads without a filter, so it takes whatever its own thread can retrieve and counts the matches
// in the caller's int.
static DWORD WINAPI third_reader(void* parameter) {
    MSG m;
    int* seen = parameter;
    while (PeekMessageA(&m, 0, 0, 0, PM_REMOVE)) *seen += m.message == looked_for;
    return 0;
}

static int third_thread_sees(UINT message) {
    int seen = 0;
    // Set before the thread is created, and seen is read after the join, so neither needs a lock.
    looked_for = message;
    HANDLE thread = CreateThread(0, 0, third_reader, &seen, 0, 0);
    CHECK(thread != 0);
    CHECK_EQ(WaitForSingleObject(thread, 15000), WAIT_OBJECT_0);
    CloseHandle(thread);
    return seen;
}

static char post_text[96];
static const char* post_to_ended_window(void) {
    HWND gone = ended_window();
    // The post itself reports success although the window is gone; what matters is that nobody
    // retrieves it.
    const BOOL posted = PostMessageA(gone, WM_SEVEN, 1, 2);
    CHECK(posted);
    // The other thread looks first and the main thread drains afterwards, so a message that went
    // astray to either is counted. The expected text is "TRUE, retrieved 0 times".
    const int by_third = third_thread_sees(WM_SEVEN);
    const int by_main = drain(WM_SEVEN);
    CHECK_EQ(by_third, 0);
    CHECK_EQ(by_main, 0);
    guest_snprintf(post_text, sizeof post_text, "%s, retrieved %d times",
                   posted ? "TRUE" : "FALSE", by_main + by_third);
    return post_text;
}

static int eights_heard;
static LRESULT CALLBACK top_proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    // Counts sent messages too, which never show up in drain's count.
    if (m == WM_EIGHT) ++eights_heard;
    return DefWindowProcA(h, m, w, l);
}

static const char* post_to_reused_slot(void) {
    HWND old = CreateWindowExA(0, "AnswerTop", "old", 0, 0, 0, 10, 10, 0, 0, 0, 0);
    CHECK(old != 0);
    CHECK(DestroyWindow(old));
    // Created straight after the destroy, so that it takes the slot just freed.
    HWND next = CreateWindowExA(0, "AnswerTop", "next", 0, 0, 0, 10, 10, 0, 0, 0, 0);
    CHECK(next != 0);
    // The slot is the old one's; the handle is not.
    CHECK_EQ(((UINT_PTR)next >> 4) & 0x7FF, ((UINT_PTR)old >> 4) & 0x7FF);
    // Bits 4 to 14 are compared as the slot, so handles such as 0x10230 and 0x20230 share slot
    // 0x23 and still differ above it.
    CHECK(next != old);
    eights_heard = 0;
    CHECK(PostMessageA(old, WM_EIGHT, 1, 2));
    SetLastError(0);
    // A send to the stale handle fails with an error, whereas the post above returns TRUE.
    CHECK_EQ(SendMessageA(old, WM_EIGHT, 1, 2), 0);
    CHECK_EQ(GetLastError(), (DWORD)ERROR_INVALID_WINDOW_HANDLE);
    // drain dispatches what it takes, so a post that reached the new window would raise both
    // counts.
    const int retrieved = drain(WM_EIGHT);
    CHECK_EQ(retrieved, 0);
    CHECK_EQ(eights_heard, 0);
    CHECK(DestroyWindow(next));
    guest_snprintf(post_text, sizeof post_text,
                   "retrieved %d times, the new window heard it %d times", retrieved,
                   eights_heard);
    return post_text;
}

// Run in this order by guest_main; each function checks its case and returns the text printed
// after the name.
static const struct {
    const char* name;
    const char* (*run)(void);
} cases[] = {
    {"a worker ends over the main thread's windows, then GetMessageA", told_by_get},
    {"the same, then PeekMessageA", told_by_peek},
    {"the same, then WaitMessage", told_by_wait},
    {"the same, then MsgWaitForMultipleObjects", told_by_msg_wait},
    {"a worker's PostQuitMessage(42), its loop waiting", worker_quit_waits},
    {"a worker's PostQuitMessage(42), then its end", worker_quit_ends},
    {"the main thread's PostQuitMessage(7), a worker peeking", main_quit},
    {"PostThreadMessageA to an ended thread", post_to_ended_thread},
    {"DestroyWindow twice", destroy_twice},
    {"PostMessageA to an ended thread's window", post_to_ended_window},
    {"PostMessageA to a destroyed window, its slot taken again", post_to_reused_slot},
};

int guest_main(void) {
    // Stored before the first case, since the cases post to this id and compare recorded threads
    // with it.
    main_id = GetCurrentThreadId();
    // Window classes belong to the process, so the workers can create windows of a class
    // registered here.
    register_class("AnswerTop", top_proc);
    register_class("AnswerBelow", below_proc);
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        guest_print("%s: %s\n", cases[i].name, cases[i].run());
    return guest_checks_failed();
}
