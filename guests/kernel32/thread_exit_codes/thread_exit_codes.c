// A thread's exit code: STILL_ACTIVE while it runs, then the value its
// routine returns or the code it gives ExitThread, even from a nested call.
// A suspended thread runs only after ResumeThread.
#include "../threads.h"
#include "guest.h"

// Follows three threads from creation to their exit codes, reading each code through exit_code.
// The event go holds back the routine returns; it is manual-reset and is not reset after being
// set, so the thread resumed later passes it at once. The globals written by the threads are read
// only after a wait on the thread concerned.
static HANDLE go;
static DWORD seen_id;
static volatile int after_exit;

static DWORD WINAPI returns(void* parameter) {
    seen_id = GetCurrentThreadId();
    WaitForSingleObject(go, INFINITE);
    return 40 + (DWORD)(long)parameter;
}

// Ending the thread from this inner call skips the rest of exits, so after_exit stays 0 and the
// code is 77, not 1.
static void leave_early(DWORD code) { ExitThread(code); }

static DWORD WINAPI exits(void* parameter) {
    leave_early((DWORD)(long)parameter);
    after_exit = 1;
    return 1;
}

static DWORD exit_code(HANDLE thread) {
    // A start value that no thread here returns shows up if the call leaves code unwritten.
    DWORD code = 0xDEAD;
    CHECK(GetExitCodeThread(thread, &code));
    return code;
}

int guest_main(void) {
    go = CreateEventA(0, 1, 0, 0);
    DWORD id = 0;
    HANDLE thread = CreateThread(0, 0, returns, (void*)2, 0, &id);
    CHECK(thread != 0);
    CHECK(id != 0 && id != GetCurrentThreadId());
    Sleep(10);
    // The thread cannot have ended, since go is not set yet, so this prints 259.
    guest_print("running thread: %lu\n", exit_code(thread));
    CHECK_EQ(WaitForSingleObject(thread, 0), (DWORD)WAIT_TIMEOUT);
    SetEvent(go);
    CHECK_EQ(WaitForSingleObject(thread, 10000), (DWORD)WAIT_OBJECT_0);
    CHECK_EQ(seen_id, id);
    guest_print("returned: %lu\n", exit_code(thread));

    HANDLE exiting = CreateThread(0, 0, exits, (void*)77, 0, 0);
    CHECK_EQ(WaitForSingleObject(exiting, 10000), (DWORD)WAIT_OBJECT_0);
    guest_print("ExitThread: %lu\n", exit_code(exiting));
    CHECK_EQ(after_exit, 0);

    HANDLE suspended = CreateThread(0, 0, returns, (void*)5, CREATE_SUSPENDED, 0);
    Sleep(10);
    CHECK_EQ(WaitForSingleObject(suspended, 0), (DWORD)WAIT_TIMEOUT);
    guest_print("suspended thread: %lu\n", exit_code(suspended));
    // ResumeThread answers the suspend count from before the call: 1 for the call that starts the
    // thread, then 0.
    DWORD first = ResumeThread(suspended);
    DWORD second = ResumeThread(suspended);
    guest_print("ResumeThread answers %lu, then %lu\n", first, second);
    CHECK_EQ(WaitForSingleObject(suspended, 10000), (DWORD)WAIT_OBJECT_0);
    guest_print("resumed and returned: %lu\n", exit_code(suspended));

    // The lowest ended thread of a wait-any.
    HANDLE all[3] = {thread, exiting, suspended};
    guest_print("wait-any on three ended threads answers %lu\n",
                WaitForMultipleObjects(3, all, 0, 0));
    for (int i = 0; i < 3; i++) CHECK(CloseHandle(all[i]));
    // go is an event, not a thread, so the query must fail.
    CHECK(!GetExitCodeThread(go, &id));
    return guest_checks_failed();
}
