// Worker threads that wait for a start signal and report through events: a
// manual-reset event releases every worker at once, each worker sets its own
// auto-reset event, and the main thread collects them with
// WaitForMultipleObjects. A named event is one object behind several handles.
#include "../threads.h"
#include "guest.h"

#define WORKERS 3

struct Worker {
    HANDLE start;
    HANDLE done;
    int index;
    int result;
};

static DWORD WINAPI worker(void* parameter) {
    struct Worker* w = parameter;
    if (WaitForSingleObject(w->start, INFINITE) != WAIT_OBJECT_0) return 99;
    w->result = (w->index + 1) * 100;
    SetEvent(w->done);
    return 0;
}

static void start_and_collect(void) {
    struct Worker workers[WORKERS];
    HANDLE done[WORKERS];
    HANDLE threads[WORKERS];
    HANDLE start = CreateEventA(0, 1, 0, 0);
    CHECK(start != 0);
    for (int i = 0; i < WORKERS; i++) {
        done[i] = CreateEventA(0, 0, 0, 0);
        workers[i] = (struct Worker){start, done[i], i, 0};
        threads[i] = CreateThread(0, 0, worker, &workers[i], 0, 0);
        CHECK(threads[i] != 0);
    }
    Sleep(20);
    CHECK_EQ(WaitForMultipleObjects(WORKERS, done, 0, 0), (DWORD)WAIT_TIMEOUT);
    CHECK_EQ(workers[0].result + workers[1].result + workers[2].result, 0);
    guest_print("%d workers wait for the start event\n", WORKERS);

    CHECK(SetEvent(start));
    CHECK_EQ(WaitForMultipleObjects(WORKERS, threads, 1, 10000), (DWORD)WAIT_OBJECT_0);
    guest_print("all workers ended, results %d %d %d\n", workers[0].result, workers[1].result,
                workers[2].result);

    // Every done event is set; a wait-any takes the lowest one each time.
    for (int i = 0; i < WORKERS; i++)
        guest_print("wait-any answers %lu\n", WaitForMultipleObjects(WORKERS, done, 0, 0));
    CHECK_EQ(WaitForMultipleObjects(WORKERS, done, 0, 0), (DWORD)WAIT_TIMEOUT);
    guest_print("then it times out: the auto-reset events were taken\n");
    CHECK_EQ(WaitForSingleObject(start, 0), (DWORD)WAIT_OBJECT_0);

    for (int i = 0; i < WORKERS; i++) {
        CHECK(CloseHandle(threads[i]));
        CHECK(CloseHandle(done[i]));
    }
    CHECK(CloseHandle(start));
}

// Each create or open of a name is a handle of its own, so balanced
// CloseHandle calls never close another owner's handle.
static void named_event(void) {
    HANDLE first = CreateEventA(0, 1, 0, "guest.ready");
    CHECK(first != 0);
    HANDLE second = CreateEventA(0, 1, 0, "guest.ready");
    CHECK_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
    HANDLE opened = OpenEventA(0x1F0003, 0, "guest.ready");
    CHECK(second != first && opened != first && opened != second);
    CHECK(SetEvent(opened));
    CHECK(CloseHandle(first));
    CHECK(CloseHandle(opened));
    CHECK_EQ(WaitForSingleObject(second, 0), (DWORD)WAIT_OBJECT_0);
    guest_print("a named event outlives two of its three handles\n");
    CHECK(CloseHandle(second));
    CHECK(OpenEventA(0x1F0003, 0, "guest.ready") == 0);
    guest_print("and its name goes with the last one\n");
}

int guest_main(void) {
    start_and_collect();
    named_event();
    return guest_checks_failed();
}
