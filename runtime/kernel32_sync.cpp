#include "runtime/kernel32_sync.h"

#include <atomic>
#include <cstring>

#include "runtime/guest_memory.h"
#include "runtime/handles.h"
#include "runtime/kernel32_runtime.h"
#include "runtime/kernel32_thread.h"
#include "runtime/mach.h"
#include "runtime/shim.h"

namespace {

constexpr u32 kErrorFileNotFound = 2;
constexpr u32 kErrorTooManyOpenFiles = 4;
constexpr u32 kErrorInvalidHandle = 6;
constexpr u32 kErrorInvalidParameter = 87;
constexpr u32 kErrorAlreadyExists = 183;
constexpr u32 kErrorNotOwner = 288;
constexpr u32 kErrorTooManyPosts = 298;
constexpr u32 kErrorNoAccess = 998;

constexpr u32 kDuplicateCloseSource = 1;
constexpr u32 kCriticalSectionSize = 24;

const char* guest_name(GuestAddress name) { return name ? guest_str(name) : nullptr; }

SyncObject* sync_of(u32 handle, u32 kind) {
    return static_cast<SyncObject*>(handle_get(handle, kind));
}

// CreateEventA and CreateMutexA: a name that exists gives a new handle on
// its object (of whichever kind it is) with error 183; otherwise a new
// object, named when the name table has room. A full handle table answers
// 0 with error 0 for a new object.
u32 sync_create_named(u32 kind, const char* name, u32 a, u32 b) {
    u32 existing_kind = 0;
    if (SyncObject* existing = sync_name_object(name, &existing_kind)) {
        u32 handle = sync_handle_open(existing_kind, existing);
        if (handle == 0) return win32_fail(kErrorTooManyOpenFiles, 0);
        set_last_error(kErrorAlreadyExists);
        return handle;
    }
    SyncObject* object = sync_object_new(a, b);
    handle_set_destructor(kind, sync_object_free);
    u32 handle = handle_alloc(kind, object);
    if (handle == 0) {
        sync_object_free(object);
    } else if (name) {
        sync_name_enter(name, handle);
    }
    set_last_error(0);
    return handle;
}

// OpenEventA and OpenMutexA: a new handle on the named object, of either kind.
u32 sync_open_named(const char* name) {
    u32 kind = 0;
    SyncObject* object = sync_name_object(name, &kind);
    if (!object) return win32_fail(kErrorFileNotFound, 0);
    u32 handle = sync_handle_open(kind, object);
    return handle ? handle : win32_fail(kErrorTooManyOpenFiles, 0);
}

// The Interlocked shims are host atomics on the guest word. A misaligned
// word is changed with a plain read and write instead: every guest access
// happens under the big lock anyway, and a host atomic across a cache line
// is a split lock that the kernel may punish.
bool word_is_aligned(GuestAddress address) { return address % 4 == 0; }
std::atomic_ref<u32> guest_word(GuestAddress address) {
    return std::atomic_ref<u32>(*reinterpret_cast<u32*>(guest_ptr(address)));
}

u32 interlocked_add(GuestAddress address, u32 value) {
    if (word_is_aligned(address)) return guest_word(address).fetch_add(value);
    u32 old = guest_read32(address);
    guest_write32(address, old + value);
    return old;
}

}  // namespace

void CreateEventA() {
    const bool manual = shim_arg(2) != 0;
    const bool initial = shim_arg(3) != 0;
    const u32 handle =
        sync_create_named(kHandleEvent, guest_name(shim_arg(4)), manual ? 1 : 0, initial ? 1 : 0);
    shim_return(handle, 4);
}

void OpenEventA() { shim_return(sync_open_named(guest_name(shim_arg(3))), 3); }

void SetEvent() {
    SyncObject* event = sync_of(shim_arg(1), kHandleEvent);
    if (event) event->b = 1;
    shim_return(event ? 1 : 0, 1);
}

void ResetEvent() {
    SyncObject* event = sync_of(shim_arg(1), kHandleEvent);
    if (event) event->b = 0;
    shim_return(event ? 1 : 0, 1);
}

// Releases the threads that wait on the event now (wait_for_handles watches
// the pulse generation), then leaves it reset.
void PulseEvent() {
    SyncObject* event = sync_of(shim_arg(1), kHandleEvent);
    if (event) {
        event->pulses += 1;
        event->b = 0;
    }
    shim_return(event ? 1 : 0, 1);
}

void CreateMutexA() {
    const bool owned = shim_arg(2) != 0;
    const u32 owner = owned ? current_guest_thread_id() : 0;
    shim_return(sync_create_named(kHandleMutex, guest_name(shim_arg(3)), owner, owned ? 1 : 0), 3);
}

void OpenMutexA() { shim_return(sync_open_named(guest_name(shim_arg(3))), 3); }

void ReleaseMutex() {
    SyncObject* mutex = sync_of(shim_arg(1), kHandleMutex);
    if (!mutex || mutex->a == 0 || mutex->a != current_guest_thread_id()) {
        shim_return(win32_fail(kErrorNotOwner, 0), 1);
        return;
    }
    if (mutex->b <= 1) {
        mutex->a = 0;
        mutex->b = 0;
    } else {
        mutex->b -= 1;
    }
    shim_return(1, 1);
}

// lpName is ignored: semaphores are never shared by name.
void CreateSemaphoreA() {
    const i32 initial = static_cast<i32>(shim_arg(2));
    const i32 maximum = static_cast<i32>(shim_arg(3));
    if (maximum <= 0 || initial < 0 || initial > maximum) {
        shim_return(win32_fail(kErrorInvalidParameter, 0), 4);
        return;
    }
    SyncObject* semaphore = sync_object_new(static_cast<u32>(initial), static_cast<u32>(maximum));
    handle_set_destructor(kHandleSemaphore, sync_object_free);
    const u32 handle = handle_alloc(kHandleSemaphore, semaphore);
    if (handle == 0) sync_object_free(semaphore);
    shim_return(handle, 4);
}

// A release past the maximum changes nothing and fails, as in Win32; the
// sum is taken in 64 bits so a huge count cannot wrap below the maximum.
void ReleaseSemaphore() {
    SyncObject* semaphore = sync_of(shim_arg(1), kHandleSemaphore);
    const i32 release = static_cast<i32>(shim_arg(2));
    const GuestAddress previous = shim_arg(3);
    if (!semaphore) {
        shim_return(win32_fail(kErrorInvalidHandle, 0), 3);
        return;
    }
    if (release <= 0) {
        shim_return(win32_fail(kErrorInvalidParameter, 0), 3);
        return;
    }
    const i64 count = static_cast<i32>(semaphore->a);
    const i64 wanted = count + release;
    if (wanted > static_cast<i32>(semaphore->b)) {
        shim_return(win32_fail(kErrorTooManyPosts, 0), 3);
        return;
    }
    if (previous) guest_write32(previous, static_cast<u32>(count));
    semaphore->a = static_cast<u32>(wanted);
    shim_return(1, 3);
}

void WaitForSingleObject() {
    const u32 handle = shim_arg(1);
    const u32 timeout = shim_arg(2);
    shim_return(wait_for_handles(1, &handle, false, timeout), 2);
}

void WaitForSingleObjectEx() {
    const u32 handle = shim_arg(1);
    const u32 timeout = shim_arg(2);
    shim_return(wait_for_handles(1, &handle, false, timeout), 3);
}

// No handles or more than 64 fail at once, as in Win32, rather than waiting
// on a silently shortened list.
void WaitForMultipleObjects() {
    const u32 count = shim_arg(1);
    const GuestAddress list = shim_arg(2);
    const bool all = shim_arg(3) != 0;
    const u32 timeout = shim_arg(4);
    if (count == 0 || count > kMaxWaitObjects) {
        shim_return(win32_fail(kErrorInvalidParameter, kWaitFailed), 4);
        return;
    }
    if (!guest_range_committed(list, 4 * count)) {
        shim_return(win32_fail(kErrorNoAccess, kWaitFailed), 4);
        return;
    }
    u32 handles[kMaxWaitObjects];
    for (u32 i = 0; i < count; i++) handles[i] = guest_read32(list + 4 * i);
    shim_return(wait_for_handles(count, handles, all, timeout), 4);
}

void InitializeCriticalSection() {
    const GuestAddress cs = shim_arg(1);
    std::memset(guest_ptr(cs), 0, kCriticalSectionSize);
    guest_write32(cs + kCsLockCount, 0xFFFFFFFF);
    shim_return(0, 1);
}

void DeleteCriticalSection() { shim_return(0, 1); }

void EnterCriticalSection() {
    const GuestAddress cs = shim_arg(1);
    critical_section_enter(cs);
    shim_return(0, 1);
}

void LeaveCriticalSection() {
    critical_section_leave(shim_arg(1));
    shim_return(0, 1);
}

void TryEnterCriticalSection() {
    const GuestAddress cs = shim_arg(1);
    const u32 id = current_guest_thread_id();
    const u32 owner = guest_read32(cs + kCsOwningThread);
    if (owner != 0 && owner != id) {
        shim_return(0, 1);
        return;
    }
    guest_write32(cs + kCsOwningThread, id);
    guest_write32(cs + kCsRecursionCount, guest_read32(cs + kCsRecursionCount) + 1);
    guest_write32(cs + kCsLockCount, guest_read32(cs + kCsLockCount) + 1);
    shim_return(1, 1);
}

void InterlockedIncrement() { shim_return(interlocked_add(shim_arg(1), 1) + 1, 1); }

void InterlockedDecrement() { shim_return(interlocked_add(shim_arg(1), 0xFFFFFFFF) - 1, 1); }

void InterlockedExchange() {
    const GuestAddress target = shim_arg(1);
    const u32 value = shim_arg(2);
    u32 old;
    if (word_is_aligned(target)) {
        old = guest_word(target).exchange(value);
    } else {
        old = guest_read32(target);
        guest_write32(target, value);
    }
    shim_return(old, 2);
}

void InterlockedExchangeAdd() { shim_return(interlocked_add(shim_arg(1), shim_arg(2)), 2); }

void InterlockedCompareExchange() {
    const GuestAddress destination = shim_arg(1);
    const u32 exchange = shim_arg(2);
    u32 old = shim_arg(3);
    if (word_is_aligned(destination)) {
        // On a mismatch old receives the word's value.
        guest_word(destination).compare_exchange_strong(old, exchange);
    } else {
        const u32 comperand = old;
        old = guest_read32(destination);
        if (old == comperand) guest_write32(destination, exchange);
    }
    shim_return(old, 3);
}

u32 handle_duplicate(u32 handle) {
    if (handle == kPseudoCurrentThread) return thread_handle_open(current_thread_object());
    switch (handle_kind(handle)) {
        case kHandleEvent:
        case kHandleMutex:
        case kHandleSemaphore:
            return sync_handle_open(handle_kind(handle), sync_of(handle, 0));
        case kHandleThread:
            return thread_handle_open(static_cast<ThreadObject*>(handle_get(handle, 0)));
        default:
            return 0;
    }
}

// Each duplicate of a waitable object is a handle of its own, so the
// game's balanced CloseHandle calls never close another owner's handle.
// The current process stays its pseudo handle; other kinds (files, keys)
// are handed back as the same value, and then closing the source is left
// out, since the value is the duplicate.
void DuplicateHandle() {
    const u32 source = shim_arg(2);
    const GuestAddress target = shim_arg(4);
    const u32 options = shim_arg(7);
    const u32 kind = source == kPseudoCurrentThread ? u32{kHandleThread} : handle_kind(source);
    u32 duplicate = 0;
    if (source == kPseudoCurrentProcess) {
        duplicate = source;
    } else if (kind == kHandleEvent || kind == kHandleMutex || kind == kHandleSemaphore ||
               kind == kHandleThread) {
        duplicate = handle_duplicate(source);
        if (duplicate == 0) {
            shim_return(win32_fail(kErrorTooManyOpenFiles, 0), 7);
            return;
        }
        if ((options & kDuplicateCloseSource) && source != kPseudoCurrentThread)
            handle_close(source);
    } else if (kind != kHandleFree) {
        duplicate = source;
    } else {
        shim_return(win32_fail(kErrorInvalidHandle, 0), 7);
        return;
    }
    if (target) guest_write32(target, duplicate);
    shim_return(1, 7);
}
