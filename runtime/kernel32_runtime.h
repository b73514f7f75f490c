// Services many kernel32 shims share: last error, command line, orderly exit,
// guest thread ids, the millisecond clock, critical sections and waits.
#pragma once

#include "runtime/types.h"

void set_last_error(u32 error);
u32 get_last_error();
// The Win32 failure path of a shim: sets the last error, answers value.
inline u32 win32_fail(u32 error, u32 value);
// The Win32 error of a host error number: EPERM, EACCES, EROFS -> 5,
// ENOENT -> 2, EEXIST -> 80, ENOTDIR -> 3, anything else -> 1.
u32 win32_error_from_errno(int host_errno);
// Logs "[win32hle] <what>: not served" the first time each text is met, for
// requests the host does not serve (the shim still answers its failure).
void shim_not_served(const char* what);

void set_command_line(const char* line);
const char* command_line();

// Ends the process with status; the first caller flushes the streams and
// calls exit_hook, later callers only end the process.
[[noreturn]] void orderly_exit(int status);
extern void (*exit_hook)(int status);

u32 new_guest_thread_id();
// Whether new_guest_thread_id has handed out id (ended since or not).
bool guest_thread_id_issued(u32 id);
void set_guest_thread_id(u32 id);
u32 current_guest_thread_id();

// Monotonic clock in milliseconds, wrapping modulo 2^32.
u32 monotonic_ms();
// Milliseconds from start to now on that clock, correct across its wrap.
inline u32 elapsed_ms(u32 start, u32 now) { return now - start; }

// CRITICAL_SECTION fields in guest memory.
constexpr u32 kCsLockCount = 4;
constexpr u32 kCsRecursionCount = 8;
constexpr u32 kCsOwningThread = 12;
// Both answer false, changing nothing, for a CRITICAL_SECTION the guest
// cannot reach (also one freed while the enter waited).
bool critical_section_enter(GuestAddress cs);
bool critical_section_leave(GuestAddress cs);

// Two words whose meaning depends on the kind: event {manual reset,
// signalled}, mutex {owner guest thread id, recursion}, semaphore {count,
// maximum}.
// Each handle open on the object holds one reference; a wait that began
// before a PulseEvent sees pulses move and is released by it.
struct SyncObject {
    u32 a;
    u32 b;
    u32 refs = 1;
    u32 pulses = 0;         // PulseEvent generation
    u32 pulse_claimed = 0;  // last generation an auto-reset waiter took
};

// The handle and the running host thread each hold a reference. The
// suspend count is read by the starting thread without the big lock, so
// it is only touched through std::atomic_ref.
struct ThreadObject {
    u32 start_routine;
    u32 parameter;
    u32 guest_thread_id;
    i32 suspend_count;
    u32 ended;
    u32 exit_code;
    u32 refs = 1;
};

// 1 when the handle is a thread whose ended flag is set, else 0.
int thread_has_ended(u32 handle);

constexpr u32 kWaitTimeout = 258;
constexpr u32 kWaitFailed = 0xFFFFFFFF;
constexpr u32 kInfinite = 0xFFFFFFFF;

void event_signal(u32 handle);
bool event_is_signalled(u32 handle);
int handle_is_signalled(u32 handle);
int handle_consume(u32 handle);
u32 wait_for_handles(u32 count, const u32* handles, bool all, u32 timeout_ms);
extern int (*wait_hook)(u32 handle);

// Host records of the event, mutex and semaphore kinds, made with one
// reference; sync_object_free is their handle destructor: it drops one
// reference, and the last one takes the object's names with it.
SyncObject* sync_object_new(u32 a, u32 b);
void sync_object_free(void* object);
// Another handle of kind on object (one more reference), or 0 when the
// handle table is full.
u32 sync_handle_open(u32 kind, SyncObject* object);

// The 64-entry name table that named events and mutexes share: the handle
// an exact (case-sensitive) name was entered with, or 0; entering takes the
// first free entry, cuts the name to 127 characters, and does nothing when
// full. An entry lives as long as the object its handle named.
u32 sync_name_find(const char* name);
void sync_name_enter(const char* name, u32 handle);
// The live object of a name and its kind, or null.
SyncObject* sync_name_object(const char* name, u32* kind);

u32 event_create(const char* name, bool manual_reset);
u32 mutex_create(const char* name);
bool executable_path(char* buffer, u32 size);

inline u32 win32_fail(u32 error, u32 value) {
    set_last_error(error);
    return value;
}
