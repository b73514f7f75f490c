// The kernel32 thread and synchronisation calls that the thread guests use,
// declared here with their Win32 types.
#ifndef GUEST_KERNEL32_THREADS_H
#define GUEST_KERNEL32_THREADS_H

#include "win32.h"

// Declares kernel32 imports by hand, so each signature and structure has to match what the system
// library expects. The create and open calls give handles that the wait calls take and CloseHandle
// releases. Critical sections instead live in the caller's memory, between
// InitializeCriticalSection and DeleteCriticalSection. TLS calls share one index among threads,
// while each thread keeps its own value under it.
typedef DWORD(WINAPI* THREAD_ROUTINE)(void* parameter);

// The Win32 layout, 24 bytes.
typedef struct {
    // Six fields of four bytes make up the 24, which holds only where pointers and handles are 32
    // bits wide.
    void* DebugInfo;
    // -1 while the section is free, as InitializeCriticalSection leaves it.
    long LockCount;
    // Counts the owner's nested entries; each one needs its own LeaveCriticalSection.
    long RecursionCount;
    // Holds the owner's thread id despite its type, and 0 when free, so it must not be closed.
    HANDLE OwningThread;
    HANDLE LockSemaphore;
    DWORD SpinCount;
} CRITICAL_SECTION;

#define INFINITE 0xFFFFFFFF
// A wait for any of several handles answers this plus the index of the handle, so the third one
// gives 2.
#define WAIT_OBJECT_0 0
#define WAIT_TIMEOUT 258
#define CREATE_SUSPENDED 4
// A thread may also end with the value 259, so only a wait on its handle tells for certain that it
// has ended.
#define STILL_ACTIVE 259
#define ERROR_ALREADY_EXISTS 183
#define ERROR_NOT_OWNER 288
#define ERROR_TOO_MANY_POSTS 298

__declspec(dllimport) HANDLE WINAPI
    CreateThread(void* attributes, DWORD stack_size, THREAD_ROUTINE start, void* parameter,
                 DWORD flags, DWORD* thread_id);
__declspec(dllimport) DWORD WINAPI ResumeThread(HANDLE thread);
__declspec(dllimport) __attribute__((noreturn)) void WINAPI ExitThread(DWORD code);
__declspec(dllimport) BOOL WINAPI GetExitCodeThread(HANDLE thread, DWORD* code);
__declspec(dllimport) DWORD WINAPI GetCurrentThreadId(void);
__declspec(dllimport) HANDLE WINAPI GetCurrentThread(void);
__declspec(dllimport) HANDLE WINAPI GetCurrentProcess(void);
__declspec(dllimport) BOOL WINAPI CloseHandle(HANDLE handle);
__declspec(dllimport) DWORD WINAPI GetLastError(void);
__declspec(dllimport) void WINAPI Sleep(DWORD ms);

__declspec(dllimport) HANDLE WINAPI
    CreateEventA(void* attributes, BOOL manual_reset, BOOL initial_state, const char* name);
__declspec(dllimport) HANDLE WINAPI OpenEventA(DWORD access, BOOL inherit, const char* name);
__declspec(dllimport) BOOL WINAPI SetEvent(HANDLE event);
__declspec(dllimport) BOOL WINAPI ResetEvent(HANDLE event);
__declspec(dllimport) HANDLE WINAPI
    CreateMutexA(void* attributes, BOOL initial_owner, const char* name);
__declspec(dllimport) HANDLE WINAPI OpenMutexA(DWORD access, BOOL inherit, const char* name);
__declspec(dllimport) BOOL WINAPI ReleaseMutex(HANDLE mutex);
__declspec(dllimport) HANDLE WINAPI
    CreateSemaphoreA(void* attributes, long initial, long maximum, const char* name);
// On success previous receives the count from before the release. A release that would pass the
// maximum fails and adds nothing.
__declspec(dllimport) BOOL WINAPI ReleaseSemaphore(HANDLE semaphore, long count, long* previous);
__declspec(dllimport) DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD ms);
__declspec(dllimport) DWORD WINAPI
    WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD ms);

__declspec(dllimport) void WINAPI InitializeCriticalSection(CRITICAL_SECTION* section);
__declspec(dllimport) void WINAPI DeleteCriticalSection(CRITICAL_SECTION* section);
__declspec(dllimport) void WINAPI EnterCriticalSection(CRITICAL_SECTION* section);
__declspec(dllimport) void WINAPI LeaveCriticalSection(CRITICAL_SECTION* section);
__declspec(dllimport) BOOL WINAPI TryEnterCriticalSection(CRITICAL_SECTION* section);
__declspec(dllimport) long WINAPI InterlockedIncrement(volatile long* addend);
__declspec(dllimport) long WINAPI InterlockedDecrement(volatile long* addend);
// Answers the value from before the addition, while InterlockedIncrement and InterlockedDecrement
// answer the new one: adding -4 to 9 returns 9 and leaves 5.
__declspec(dllimport) long WINAPI InterlockedExchangeAdd(volatile long* addend, long value);
// Stores exchange only if the destination equals comperand, and returns the old value either way.
// With 5 stored, a comperand of 6 changes nothing and returns 5.
__declspec(dllimport) long WINAPI
    InterlockedCompareExchange(volatile long* destination, long exchange, long comperand);

__declspec(dllimport) DWORD WINAPI TlsAlloc(void);
__declspec(dllimport) BOOL WINAPI TlsFree(DWORD index);
__declspec(dllimport) void* WINAPI TlsGetValue(DWORD index);
__declspec(dllimport) BOOL WINAPI TlsSetValue(DWORD index, void* value);

#endif
