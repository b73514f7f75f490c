// ExitProcess from a worker thread ends the whole process with its code,
// while the main thread still waits.
#include "../threads.h"
#include "guest.h"

static DWORD WINAPI worker(void* parameter) {
    guest_print("the worker ends the process\n");
    ExitProcess((UINT)(long)parameter);
}

int guest_main(void) {
    HANDLE never = CreateEventA(0, 1, 0, 0);
    guest_print("main starts a worker and waits\n");
    CreateThread(0, 0, worker, (void*)5, 0, 0);
    WaitForSingleObject(never, INFINITE);
    guest_print("not reached\n");
    return 1;
}
