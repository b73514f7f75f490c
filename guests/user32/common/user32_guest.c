/*
 * Registers window classes for the thread guests and runs a worker thread that holds one window.
 * Start waits on ready before it reads the window, and end sets go, joins the thread and closes
 * the three handles.
 */
#include "user32_guest.h"

#include "guest.h"

void register_class(const char* name, WNDPROC procedure) {
    WNDCLASSA wc;
    memset(&wc, 0, sizeof wc);
    wc.lpfnWndProc = procedure;
    wc.lpszClassName = name;
    CHECK(RegisterClassA(&wc) != 0);
}

static DWORD WINAPI window_worker(void* parameter) {
    struct WindowWorker* worker = parameter;
    /* Made on the worker itself, because a window belongs to the thread that creates it and is
       destroyed when that thread ends. */
    worker->window = CreateWindowExA(0, worker->class_name, "worker's", 0, 0, 0, 10, 10, 0, 0, 0, 0);
    SetEvent(worker->ready);
    CHECK_EQ(WaitForSingleObject(worker->go, 15000), WAIT_OBJECT_0);
    return 0;
}

void window_worker_start(struct WindowWorker* worker, const char* class_name) {
    memset(worker, 0, sizeof *worker);
    worker->class_name = class_name;
    worker->ready = CreateEventA(0, 1, 0, 0);
    worker->go = CreateEventA(0, 1, 0, 0);
    worker->thread = CreateThread(0, 0, window_worker, worker, 0, &worker->id);
    CHECK(worker->thread != 0);
    CHECK_EQ(WaitForSingleObject(worker->ready, 15000), WAIT_OBJECT_0);
    CHECK(worker->window != 0);
}

void window_worker_end(struct WindowWorker* worker) {
    SetEvent(worker->go);
    CHECK_EQ(WaitForSingleObject(worker->thread, 15000), WAIT_OBJECT_0);
    CloseHandle(worker->thread);
    CloseHandle(worker->ready);
    CloseHandle(worker->go);
}
