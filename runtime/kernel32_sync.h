// kernel32 synchronisation: events, mutexes and semaphores (reference-counted
// SyncObjects, one handle per open), waits, critical sections in guest memory
// and the Interlocked family. Everything runs under the big guest lock; waits
// and contended critical sections drop it while they poll.
#pragma once

#include "runtime/types.h"

constexpr u32 kMaxWaitObjects = 64;

// Shims (stdcall, arguments on the guest stack).
void CreateEventA();
void OpenEventA();
void SetEvent();
void ResetEvent();
void PulseEvent();
void CreateMutexA();
void OpenMutexA();
void ReleaseMutex();
void CreateSemaphoreA();
void ReleaseSemaphore();
void WaitForSingleObject();
void WaitForSingleObjectEx();
void WaitForMultipleObjects();
void InitializeCriticalSection();
void DeleteCriticalSection();
void EnterCriticalSection();
void LeaveCriticalSection();
void TryEnterCriticalSection();
void InterlockedIncrement();
void InterlockedDecrement();
void InterlockedExchange();
void InterlockedExchangeAdd();
void InterlockedCompareExchange();
// Served here for the host's extra table, which registers it.
void DuplicateHandle();

// A second handle on the object of handle (events, mutexes, semaphores and
// threads; the pseudo handle of the current thread gives a real thread
// handle), or 0 when the handle is none of these or the table is full.
u32 handle_duplicate(u32 handle);
