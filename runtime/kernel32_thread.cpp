#include "runtime/kernel32_thread.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>

#include "runtime/guest_access.h"
#include "runtime/guest_memory.h"
#include "runtime/handles.h"
#include "runtime/kernel32_runtime.h"
#include "runtime/log.h"
#include "runtime/mach.h"
#include "runtime/shim.h"

void (*thread_end_hook)(u32 guest_thread_id) = nullptr;

namespace {

constexpr u32 kErrorFileNotFound = 2;
constexpr u32 kErrorTooManyOpenFiles = 4;
constexpr u32 kErrorAccessDenied = 5;
constexpr u32 kErrorInvalidHandle = 6;
constexpr u32 kErrorNotEnoughMemory = 8;
constexpr u32 kErrorNoMoreFiles = 18;
constexpr u32 kErrorNoAccess = 998;
constexpr u32 kTlsOutOfIndexes = 0xFFFFFFFF;
constexpr useconds_t kSuspendPollUs = 1000;
constexpr int kSleepInterruptLines = 5;
constexpr u32 kSleepWatchSliceMs = 50;
// Guest text in a log line is cut, so a string without its terminator
// cannot make the line endless.
constexpr int kLoggedTextMax = 1024;

bool tls_in_use[kTlsSlots];
// sleep_ms runs with the big lock released, on any thread.
std::atomic<int> sleep_interrupt_lines{0};

std::atomic_ref<i32> suspend_count_of(ThreadObject* thread) {
    return std::atomic_ref<i32>(thread->suspend_count);
}

// A text for a log line: null and unreadable texts log as "".
std::string guest_text(GuestAddress text) {
    std::string out;
    if (!guest_string_or_empty(text, &out, kLoggedTextMax)) {
        const u32 readable = guest_bytes_committed(text, kLoggedTextMax);
        out.assign(text ? guest_str(text) : "", readable == kLoggedTextMax ? readable : 0);
    }
    return out;
}

// What a new host thread is handed: its object and the guest memory made
// for it in CreateThread.
struct ThreadStart {
    ThreadObject* thread;
    GuestThreadMemory memory;
};

// The end of the calling guest thread, the main thread's as any other's:
// the exit code is kept for GetExitCodeThread and waiters, and the running
// thread's reference goes. The handle is signalled before the thread's
// windows go, so that nothing on the way can wait on a thread that waits
// for this one.
void thread_finish(u32 exit_code) {
    ThreadObject* thread = host_thread_state.thread_object;
    if (thread) {
        thread->exit_code = exit_code;
        thread->ended = 1;
    }
    if (thread_end_hook) thread_end_hook(current_guest_thread_id());
    if (!thread) return;
    host_thread_state.thread_object = nullptr;
    thread_object_release(thread);
}

// The host thread of a guest thread. The suspend count is polled without
// the big lock, every millisecond, until ResumeThread lowers it to 0.
void* thread_start(void* handed) {
    auto* start = static_cast<ThreadStart*>(handed);
    ThreadObject* thread = start->thread;
    mach_adopt_thread_memory(start->memory);
    delete start;
    set_guest_thread_id(thread->guest_thread_id);
    while (suspend_count_of(thread).load() > 0) usleep(kSuspendPollUs);
    host_thread_state.thread_object = thread;
    mach_enter();
    const u32 exit_code = call_guest(thread->start_routine, 1, &thread->parameter);
    thread_finish(exit_code);
    mach_leave();
    return nullptr;
}

}  // namespace

void thread_object_release(void* object) {
    auto* thread = static_cast<ThreadObject*>(object);
    if (--thread->refs == 0) delete thread;
}

u32 thread_handle_open(ThreadObject* thread) {
    handle_set_destructor(kHandleThread, thread_object_release);
    const u32 handle = handle_alloc(kHandleThread, thread);
    if (handle != 0) thread->refs += 1;
    return handle;
}

ThreadObject* current_thread_object() {
    HostThreadState& state = host_thread_state;
    if (!state.thread_object)
        state.thread_object = new ThreadObject{0, 0, current_guest_thread_id(), 0, 0, 0};
    return state.thread_object;
}

void CreateThread() {
    const u32 start = shim_arg(3);
    const u32 parameter = shim_arg(4);
    const u32 flags = shim_arg(5);
    const GuestAddress thread_id = shim_arg(6);

    // Everything that can fail is settled before the thread exists: the id
    // pointer, then its guest stack and thread block.
    if (!guest_optional_ok(thread_id, 4)) return shim_return(win32_fail(kErrorNoAccess, 0), 6);
    GuestThreadMemory memory{};
    if (!guest_thread_memory_alloc(&memory))
        return shim_return(win32_fail(kErrorNotEnoughMemory, 0), 6);

    const i32 suspended = (flags & kCreateSuspended) ? 1 : 0;
    auto* thread = new ThreadObject{start, parameter, new_guest_thread_id(), suspended, 0, 0};
    handle_set_destructor(kHandleThread, thread_object_release);
    const u32 handle = handle_alloc(kHandleThread, thread);
    if (handle == 0) {
        delete thread;
        guest_thread_memory_free(memory);
        shim_return(win32_fail(kErrorTooManyOpenFiles, 0), 6);
        return;
    }
    thread->refs = 2;  // the handle and the thread that is about to run

    auto* handed = new ThreadStart{thread, memory};
    pthread_attr_t attr;
    pthread_t host;
    bool started = pthread_attr_init(&attr) == 0;
    if (started) {
        started = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0 &&
                  pthread_create(&host, &attr, thread_start, handed) == 0;
        pthread_attr_destroy(&attr);
    }
    if (!started) {
        delete handed;
        guest_thread_memory_free(memory);
        thread->refs = 1;
        handle_close(handle);
        shim_return(win32_fail(kErrorNotEnoughMemory, 0), 6);
        return;
    }
    if (thread_id) guest_put(thread_id, thread->guest_thread_id);
    shim_return(handle, 6);
}

void ResumeThread() {
    auto* thread = static_cast<ThreadObject*>(handle_get(shim_arg(1), kHandleThread));
    if (!thread) {
        shim_return(win32_fail(kErrorInvalidHandle, 0xFFFFFFFF), 1);
        return;
    }
    const i32 before = suspend_count_of(thread).load();
    if (before > 0) suspend_count_of(thread).store(before - 1);
    shim_return(static_cast<u32>(before), 1);
}

// The host thread ends here, inside the shim; the lock goes as for a
// blocking call so the other threads carry on.
void ExitThread() {
    thread_finish(shim_arg(1));
    mach_block();
    pthread_exit(nullptr);
}

void GetExitCodeThread() {
    auto* thread = static_cast<ThreadObject*>(handle_get(shim_arg(1), kHandleThread));
    const GuestAddress exit_code = shim_arg(2);
    if (exit_code &&
        !guest_put(exit_code, thread && thread->ended ? thread->exit_code : kStillActive))
        return shim_return(win32_fail(kErrorNoAccess, 0), 2);
    shim_return(thread ? 1 : win32_fail(kErrorInvalidHandle, 0), 2);
}

void SetThreadPriority() { shim_return(1, 2); }
void GetThreadPriority() { shim_return(0, 1); }
void GetCurrentThread() { shim_return(kPseudoCurrentThread, 0); }
void GetCurrentThreadId() { shim_return(current_guest_thread_id(), 0); }
void GetCurrentProcess() { shim_return(kPseudoCurrentProcess, 0); }
void GetCurrentProcessId() { shim_return(static_cast<u32>(getpid()), 0); }

void TlsAlloc() {
    for (u32 i = 0; i < kTlsSlots; i++) {
        if (tls_in_use[i]) continue;
        tls_in_use[i] = true;
        shim_return(i, 0);
        return;
    }
    shim_return(kTlsOutOfIndexes, 0);
}

// The values threads keep in a freed slot stay.
void TlsFree() {
    const u32 index = shim_arg(1);
    if (index < kTlsSlots) tls_in_use[index] = false;
    shim_return(1, 1);
}

void TlsGetValue() {
    const u32 index = shim_arg(1);
    set_last_error(0);
    shim_return(index < kTlsSlots ? host_thread_state.tls_slots[index] : 0, 1);
}

void TlsSetValue() {
    const u32 index = shim_arg(1);
    if (index >= kTlsSlots) {
        shim_return(0, 2);
        return;
    }
    host_thread_state.tls_slots[index] = shim_arg(2);
    shim_return(1, 2);
}

void sleep_ms(u32 ms) {
    timespec wanted{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
    timespec left{};
    int interruptions = 0;
    while (nanosleep(&wanted, &left) != 0 && errno == EINTR) {
        interruptions++;
        wanted = left;
    }
    if (interruptions > 0 && sleep_interrupt_lines.fetch_add(1) < kSleepInterruptLines)
        hle_log("[hle] Sleep(%u) was interrupted %d time(s) and went on", ms, interruptions);
}

namespace {

void sleep_unlocked(u32 ms) {
    // With a watch, a long sleep (INFINITE among them) wakes every slice so
    // the window's close and keys are still seen; without one it is whole.
    const u32 slice = watch_hook ? kSleepWatchSliceMs : ms;
    if (ms <= slice) {
        mach_block();
        if (ms == 0)
            sched_yield();
        else
            sleep_ms(ms);
        mach_unblock();
        return;
    }
    const u32 start = monotonic_ms();
    for (;;) {
        u32 left = slice;
        if (ms != kInfinite) {
            const u32 spent = monotonic_ms() - start;
            if (spent >= ms) return;
            left = std::min(slice, ms - spent);
        }
        mach_block();
        sleep_ms(left);
        mach_unblock();
    }
}

}  // namespace

void Sleep() {
    const u32 ms = shim_arg(1);
    sleep_unlocked(ms);
    shim_return(0, 1);
}

void SleepEx() {
    const u32 ms = shim_arg(1);
    sleep_unlocked(ms);
    shim_return(0, 2);
}

void ExitProcess() {
    const u32 code = shim_arg(1);
    hle_log("[win32hle] ExitProcess(%u)", code);
    orderly_exit(static_cast<int>(code));
}

void TerminateProcess() {
    const u32 process = shim_arg(1);
    const u32 code = shim_arg(2);
    if (process != kPseudoCurrentProcess) {
        shim_return(win32_fail(kErrorInvalidHandle, 0), 2);
        return;
    }
    hle_log("[win32hle] TerminateProcess(self, %u)", code);
    orderly_exit(static_cast<int>(code));
}

void FatalAppExitA() {
    hle_log("[win32hle] FatalAppExitA: %s", guest_text(shim_arg(2)).c_str());
    orderly_exit(1);
}

// Guest exceptions are never dispatched: structured exception handling
// and C++ throws end the process.
void RaiseException() {
    hle_log("[win32hle] RaiseException(0x%08X) from guest 0x%08X: guest exceptions are not handled",
            shim_arg(1), guest_cpu.last_call_site);
    orderly_exit(3);
}

void CreateProcessA() {
    hle_log("[win32hle] CreateProcessA(%s, %s): not on this host", guest_text(shim_arg(1)).c_str(),
            guest_text(shim_arg(2)).c_str());
    shim_return(win32_fail(kErrorFileNotFound, 0), 10);
}

void GetExitCodeProcess() {
    const GuestAddress exit_code = shim_arg(2);
    if (exit_code && !guest_put<u32>(exit_code, 0))
        return shim_return(win32_fail(kErrorNoAccess, 0), 2);
    shim_return(1, 2);
}

void LoadModule() { shim_return(kErrorFileNotFound, 2); }
void OpenProcess() { shim_return(win32_fail(kErrorAccessDenied, 0), 3); }
void SetUnhandledExceptionFilter() { shim_return(0, 1); }
void UnhandledExceptionFilter() { shim_return(0, 1); }  // EXCEPTION_CONTINUE_SEARCH
void RtlUnwind() { shim_return(0, 4); }

void GetProcessAffinityMask() {
    const GuestAddress process_mask = shim_arg(2);
    const GuestAddress system_mask = shim_arg(3);
    if (!guest_optional_ok(process_mask, 4) || !guest_optional_ok(system_mask, 4))
        return shim_return(win32_fail(kErrorNoAccess, 0), 3);
    if (process_mask) guest_put<u32>(process_mask, 1);
    if (system_mask) guest_put<u32>(system_mask, 1);
    shim_return(1, 3);
}

void SetProcessAffinityMask() { shim_return(1, 2); }
void SetPriorityClass() { shim_return(1, 2); }
void CreateToolhelp32Snapshot() { shim_return(win32_fail(kErrorAccessDenied, 0xFFFFFFFF), 2); }
void Process32First() { shim_return(win32_fail(kErrorNoMoreFiles, 0), 2); }
void Process32Next() { shim_return(win32_fail(kErrorNoMoreFiles, 0), 2); }
