#include "runtime/kernel32_runtime.h"

#include <limits.h>
#include <sched.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "runtime/guest_access.h"
#include "runtime/guest_memory.h"
#include "runtime/handles.h"
#include "runtime/log.h"
#include "runtime/mach.h"

void (*exit_hook)(int status) = nullptr;
int (*wait_hook)(u32 handle) = nullptr;

namespace {

constexpr u32 kErrorInvalidHandle = 6;
constexpr u32 kErrorInvalidParameter = 87;
constexpr u32 kPseudoThread = 0xFFFFFFFE;
constexpr u32 kPseudoProcess = 0xFFFFFFFF;
constexpr useconds_t kCriticalSectionPollUs = 50;
constexpr useconds_t kWaitPollUs = 200;

const char* the_command_line = "game.exe";
std::atomic<int> exit_started{0};
constexpr u32 kFirstThreadId = 0x100;
std::atomic<u32> thread_id_counter{kFirstThreadId};

constexpr u32 kSyncNames = 64;
constexpr u32 kSyncNameLength = 127;
struct SyncName {
    char name[kSyncNameLength + 1];
    u32 handle;
    // The object the handle named when the name was entered, so the name
    // outlives that handle while other handles keep the object open.
    u32 kind;
    SyncObject* object;
};
SyncName sync_names[kSyncNames];

// Called when the last handle of an object is closed: a later open of the
// name must not find a reused handle value.
void sync_name_drop(const SyncObject* object) {
    for (SyncName& entry : sync_names)
        if (entry.handle != 0 && entry.object == object) entry = SyncName{};
}

// Names are kept cut to their length, and compared as kept.
bool same_name(const SyncName& entry, const char* name) {
    return std::strncmp(entry.name, name, kSyncNameLength) == 0;
}

u32 sync_create(u32 kind, const char* name, u32 a, u32 b) {
    if (name) {
        if (u32 existing = sync_name_find(name)) return existing;
    }
    SyncObject* object = sync_object_new(a, b);
    handle_set_destructor(kind, sync_object_free);
    u32 handle = handle_alloc(kind, object);
    if (handle == 0) {
        sync_object_free(object);
        return 0;
    }
    if (name) sync_name_enter(name, handle);
    handle_pin(handle);
    return handle;
}

}  // namespace

void set_last_error(u32 error) { host_thread_state.last_error = error; }
u32 get_last_error() { return host_thread_state.last_error; }

u32 win32_error_from_errno(int host_errno) {
    switch (host_errno) {
        case EPERM:
        case EACCES:
        case EROFS:
            return 5;
        case ENOENT:
            return 2;
        case EEXIST:
            return 80;
        case ENOTDIR:
            return 3;
        default:
            return 1;
    }
}

void shim_not_served(const char* what) {
    // Remembered by text, so a shim that asks in a loop logs one line; once
    // the table is full every further text is logged each time.
    static std::mutex seen_lock;
    static std::string seen[64];
    static u32 seen_count = 0;
    {
        std::lock_guard<std::mutex> hold(seen_lock);
        for (u32 i = 0; i < seen_count; ++i)
            if (seen[i] == what) return;
        if (seen_count < 64) seen[seen_count++] = what;
    }
    hle_log("[win32hle] %s: not served", what);
}

void set_command_line(const char* line) { the_command_line = line; }
const char* command_line() { return the_command_line; }

void orderly_exit(int status) {
    if (exit_started.exchange(1) == 0) {
        if (exit_hook) exit_hook(status);
        std::fflush(stdout);
        std::fflush(stderr);
    }
    _exit(status);
}

u32 new_guest_thread_id() { return thread_id_counter.fetch_add(4) + 4; }
bool guest_thread_id_issued(u32 id) {
    return id > kFirstThreadId && id <= thread_id_counter.load() && id % 4 == 0;
}
void set_guest_thread_id(u32 id) { host_thread_state.guest_thread_id = id; }

u32 current_guest_thread_id() {
    if (host_thread_state.guest_thread_id == 0)
        host_thread_state.guest_thread_id = new_guest_thread_id();
    return host_thread_state.guest_thread_id;
}

u32 monotonic_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<u32>(static_cast<u64>(ts.tv_sec) * 1000 +
                            static_cast<u64>(ts.tv_nsec) / 1000000);
}

namespace {

constexpr u32 kCsFieldsSize = kCsOwningThread + 4;

u32 cs_field(const u8* cs, u32 offset) {
    u32 value;
    std::memcpy(&value, cs + offset, 4);
    return value;
}

void set_cs_field(u8* cs, u32 offset, u32 value) { std::memcpy(cs + offset, &value, 4); }

}  // namespace

bool critical_section_enter(GuestAddress address) {
    u32 id = current_guest_thread_id();
    u8* cs;
    for (;;) {
        // Looked up again after every wait: the guest may free the memory.
        cs = guest_span_writable(address, kCsFieldsSize);
        if (!cs) return false;
        u32 owner = cs_field(cs, kCsOwningThread);
        if (owner == 0 || owner == id) break;
        mach_block();
        sched_yield();
        usleep(kCriticalSectionPollUs);
        mach_unblock();
    }
    set_cs_field(cs, kCsOwningThread, id);
    set_cs_field(cs, kCsRecursionCount, cs_field(cs, kCsRecursionCount) + 1);
    set_cs_field(cs, kCsLockCount, cs_field(cs, kCsLockCount) + 1);
    return true;
}

bool critical_section_leave(GuestAddress address) {
    u8* cs = guest_span_writable(address, kCsFieldsSize);
    if (!cs) return false;
    u32 recursion = cs_field(cs, kCsRecursionCount);
    if (cs_field(cs, kCsOwningThread) != current_guest_thread_id() || recursion == 0) return true;
    set_cs_field(cs, kCsLockCount, cs_field(cs, kCsLockCount) - 1);
    set_cs_field(cs, kCsRecursionCount, recursion - 1);
    if (recursion == 1) set_cs_field(cs, kCsOwningThread, 0);
    return true;
}

SyncObject* sync_object_new(u32 a, u32 b) { return new SyncObject{a, b}; }

void sync_object_free(void* object) {
    auto* sync = static_cast<SyncObject*>(object);
    if (--sync->refs != 0) return;
    sync_name_drop(sync);
    delete sync;
}

u32 sync_handle_open(u32 kind, SyncObject* object) {
    handle_set_destructor(kind, sync_object_free);
    u32 handle = handle_alloc(kind, object);
    if (handle != 0) object->refs += 1;
    return handle;
}

int thread_has_ended(u32 handle) {
    auto* thread = static_cast<ThreadObject*>(handle_get(handle, kHandleThread));
    return thread && thread->ended ? 1 : 0;
}

void event_signal(u32 handle) {
    if (auto* event = static_cast<SyncObject*>(handle_get(handle, kHandleEvent))) event->b = 1;
}

bool event_is_signalled(u32 handle) {
    auto* event = static_cast<SyncObject*>(handle_get(handle, kHandleEvent));
    return event && event->b != 0;
}

int handle_is_signalled(u32 handle) {
    auto* object = static_cast<SyncObject*>(handle_get(handle, 0));
    switch (handle_kind(handle)) {
        case kHandleSemaphore:
            return static_cast<i32>(object->a) > 0 ? 1 : 0;
        case kHandleMutex:
            return object->a == 0 || object->a == current_guest_thread_id() ? 1 : 0;
        case kHandleEvent:
            return object->b != 0 ? 1 : 0;
        default:
            return -1;
    }
}

int handle_consume(u32 handle) {
    if (wait_hook) {
        int answer = wait_hook(handle);
        if (answer >= 0) return answer;
    }
    auto* object = static_cast<SyncObject*>(handle_get(handle, 0));
    switch (handle_kind(handle)) {
        case kHandleEvent:
            if (object->b == 0) return 0;
            if (object->a == 0) object->b = 0;
            return 1;
        case kHandleMutex: {
            u32 id = current_guest_thread_id();
            if (object->a != 0 && object->a != id) return 0;
            object->a = id;
            object->b += 1;
            return 1;
        }
        case kHandleThread:
            return thread_has_ended(handle);
        case kHandleSemaphore:
            if (static_cast<i32>(object->a) < 1) return 0;
            object->a -= 1;
            return 1;
        default:
            // The current thread and process never become signalled.
            return handle == kPseudoThread || handle == kPseudoProcess ? 0 : -1;
    }
}

namespace {

// PulseEvent releases the threads that wait at that moment: each wait notes
// the pulse generation of its events when it starts, and a generation that
// has moved since releases it (every waiter of a manual-reset event, the
// first to look of an auto-reset one). Waits on more handles than this watch
// only the first ones for pulses.
constexpr u32 kPulseWatch = 64;

struct PulseWatch {
    u32 seen[kPulseWatch];
    bool released[kPulseWatch];
};

void pulse_watch_start(PulseWatch& watch, u32 count, const u32* handles) {
    for (u32 i = 0; i < count && i < kPulseWatch; i++) {
        auto* event = static_cast<SyncObject*>(handle_get(handles[i], kHandleEvent));
        watch.seen[i] = event ? event->pulses : 0;
        watch.released[i] = false;
    }
}

// Whether a pulse since the wait began released handle i; once released,
// it stays so for the rest of this wait.
bool pulse_released(PulseWatch& watch, u32 i, u32 handle) {
    if (i >= kPulseWatch) return false;
    if (watch.released[i]) return true;
    auto* event = static_cast<SyncObject*>(handle_get(handle, kHandleEvent));
    if (!event || event->pulses == watch.seen[i]) return false;
    if (event->a == 0) {
        if (event->pulse_claimed == event->pulses) return false;
        event->pulse_claimed = event->pulses;
    }
    watch.released[i] = true;
    return true;
}

// One pass of a wait-all: 0 when satisfied (everything consumed), 1 when not
// ready (nothing consumed beyond idempotent thread checks), -1 on a bad handle.
int try_wait_all(u32 count, const u32* handles, PulseWatch& watch) {
    for (u32 i = 0; i < count; i++)
        if (handle_is_signalled(handles[i]) == 0 && !pulse_released(watch, i, handles[i])) return 1;
    // Threads and bad handles pass the check above; consuming them tells
    // an ended thread from a running one and a bad handle from both.
    for (u32 i = 0; i < count; i++) {
        if (handle_is_signalled(handles[i]) >= 0) continue;
        int r = handle_consume(handles[i]);
        if (r < 0) return -1;
        if (r == 0) return 1;
    }
    // A pulsed event has been reset already: nothing of it is left to take.
    for (u32 i = 0; i < count; i++)
        if (handle_is_signalled(handles[i]) >= 0 && !pulse_released(watch, i, handles[i]))
            handle_consume(handles[i]);
    return 0;
}

}  // namespace

u32 wait_for_handles(u32 count, const u32* handles, bool all, u32 timeout_ms) {
    // A wait-any on nothing can only end by its time-out; forever is a hang.
    if (!all && count == 0 && timeout_ms == kInfinite)
        return win32_fail(kErrorInvalidParameter, kWaitFailed);
    u32 start = monotonic_ms();
    PulseWatch watch;
    pulse_watch_start(watch, count, handles);
    for (;;) {
        if (all) {
            int r = try_wait_all(count, handles, watch);
            if (r == 0) return 0;
            if (r < 0) return win32_fail(kErrorInvalidHandle, kWaitFailed);
        } else {
            for (u32 i = 0; i < count; i++) {
                int r = handle_consume(handles[i]);
                if (r < 0) return win32_fail(kErrorInvalidHandle, kWaitFailed);
                if (r == 1 || pulse_released(watch, i, handles[i])) return i;
            }
        }
        if (timeout_ms != kInfinite && elapsed_ms(start, monotonic_ms()) >= timeout_ms)
            return kWaitTimeout;
        mach_block();
        usleep(kWaitPollUs);
        mach_unblock();
    }
}

u32 sync_name_find(const char* name) {
    if (!name) return 0;
    for (const SyncName& entry : sync_names)
        if (entry.handle != 0 && same_name(entry, name)) return entry.handle;
    return 0;
}

void sync_name_enter(const char* name, u32 handle) {
    for (SyncName& entry : sync_names) {
        if (entry.handle != 0) continue;
        std::strncpy(entry.name, name, kSyncNameLength);
        entry.name[kSyncNameLength] = '\0';
        entry.handle = handle;
        entry.kind = handle_kind(handle);
        entry.object = entry.kind == kHandleEvent || entry.kind == kHandleMutex
                           ? static_cast<SyncObject*>(handle_get(handle, 0))
                           : nullptr;
        return;
    }
}

SyncObject* sync_name_object(const char* name, u32* kind) {
    if (!name) return nullptr;
    for (const SyncName& entry : sync_names) {
        if (entry.handle == 0 || !entry.object || !same_name(entry, name)) continue;
        if (kind) *kind = entry.kind;
        return entry.object;
    }
    return nullptr;
}

u32 event_create(const char* name, bool manual_reset) {
    return sync_create(kHandleEvent, name, manual_reset ? 1 : 0, 0);
}

u32 mutex_create(const char* name) { return sync_create(kHandleMutex, name, 0, 0); }

bool executable_path(char* buffer, u32 size) {
    char path[PATH_MAX];
    if (!realpath("/proc/self/exe", path)) return false;
    size_t length = std::strlen(path);
    if (!buffer || length >= size) return false;
    std::memcpy(buffer, path, length + 1);
    return true;
}
