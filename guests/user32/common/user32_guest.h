// What the user32 thread guests share: a class registered by name, and a
// worker that makes one window and waits to be let go. Every step is CHECKed.
#pragma once

#include <windows.h>

void register_class(const char* name, WNDPROC procedure);

// A worker thread with one window of a class, made before start returns;
// the worker ends once let go.
struct WindowWorker {
    HANDLE thread, ready, go;
    HWND window;
    DWORD id;
    const char* class_name;
};
void window_worker_start(struct WindowWorker* worker, const char* class_name);
// Lets the worker go and waits for its end.
void window_worker_end(struct WindowWorker* worker);
