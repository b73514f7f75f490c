// kernel32 threads, thread-local storage, Sleep, the process and exceptions.
// A guest thread is a detached host thread that runs its start routine
// through call_guest under the big guest lock.
#pragma once

#include "runtime/types.h"

struct ThreadObject;

constexpr u32 kCreateSuspended = 4;
constexpr u32 kStillActive = 259;
constexpr u32 kPseudoCurrentThread = 0xFFFFFFFE;
constexpr u32 kPseudoCurrentProcess = 0xFFFFFFFF;

// Shims (stdcall, arguments on the guest stack).
void CreateThread();
void ResumeThread();
void ExitThread();
void GetExitCodeThread();
void SetThreadPriority();
void GetThreadPriority();
void GetCurrentThread();
void GetCurrentThreadId();
void GetCurrentProcess();
void GetCurrentProcessId();
void TlsAlloc();
void TlsFree();
void TlsGetValue();
void TlsSetValue();
void Sleep();
void SleepEx();
void ExitProcess();
void TerminateProcess();
void FatalAppExitA();
void RaiseException();
void CreateProcessA();
void GetExitCodeProcess();
void LoadModule();
void OpenProcess();
void SetUnhandledExceptionFilter();
void UnhandledExceptionFilter();
void RtlUnwind();
void GetProcessAffinityMask();
void SetProcessAffinityMask();
void SetPriorityClass();
void CreateToolhelp32Snapshot();
void Process32First();
void Process32Next();

// Called on a guest thread as it ends (its routine returned or it called
// ExitThread, the main thread too), under the big lock, with its guest
// thread id, once its handle is signalled: user32 takes the thread's
// windows away there. It must neither run guest code nor wait.
extern void (*thread_end_hook)(u32 guest_thread_id);

// One host sleep of ms milliseconds, resumed after signals for the time
// that remains.
void sleep_ms(u32 ms);

// The ThreadObject of the calling thread; a thread that CreateThread did
// not start (the main thread) gets one on first use.
ThreadObject* current_thread_object();
// Another handle on thread (one more reference), or 0 when the table is full.
u32 thread_handle_open(ThreadObject* thread);
// The kind-5 handle destructor: drops the handle's reference.
void thread_object_release(void* thread);
