#include "runtime/kernel32_sync.h"

#include <atomic>
#include <cstring>
#include <string>

#include "runtime/guest_access.h"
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

// A name the shim cannot read fails the call with ERROR_NOACCESS.
bool guest_name(GuestAddress address, std::string* name) {
    return address == 0 || guest_string(address, name);
}

const char* name_or_null(GuestAddress address, const std::string& name) {
    return address ? name.c_str() : nullptr;
}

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
std::atomic_ref<u32> guest_word(u8* word) {
    return std::atomic_ref<u32>(*reinterpret_cast<u32*>(word));
}

u32 load_word(const u8* word) {
    u32 value;
    std::memcpy(&value, word, 4);
    return value;
}

void store_word(u8* word, u32 value) { std::memcpy(word, &value, 4); }

// The Interlocked shims on a word the guest cannot reach answer 0 with
// ERROR_NOACCESS and change nothing.
u8* interlocked_word(GuestAddress address) {
    u8* word = guest_span_writable(address, 4);
    if (!word) set_last_error(kErrorNoAccess);
    return word;
}

bool interlocked_add(GuestAddress address, u32 value, u32* old) {
    u8* word = interlocked_word(address);
    if (!word) return false;
    if (word_is_aligned(address)) {
        *old = guest_word(word).fetch_add(value);
    } else {
        *old = load_word(word);
        store_word(word, *old + value);
    }
    return true;
}

}  // namespace

void CreateEventA() {
    const bool manual = shim_arg(2) != 0;
    const bool initial = shim_arg(3) != 0;
    const GuestAddress name_address = shim_arg(4);
    std::string name;
    if (!guest_name(name_address, &name)) return shim_return(win32_fail(kErrorNoAccess, 0), 4);
    const u32 handle = sync_create_named(kHandleEvent, name_or_null(name_address, name),
                                         manual ? 1 : 0, initial ? 1 : 0);
    shim_return(handle, 4);
}

namespace {

void open_named_shim() {
    const GuestAddress name_address = shim_arg(3);
    std::string name;
    if (!guest_name(name_address, &name)) return shim_return(win32_fail(kErrorNoAccess, 0), 3);
    shim_return(sync_open_named(name_or_null(name_address, name)), 3);
}

}  // namespace

void OpenEventA() { open_named_shim(); }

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
    const GuestAddress name_address = shim_arg(3);
    std::string name;
    if (!guest_name(name_address, &name)) return shim_return(win32_fail(kErrorNoAccess, 0), 3);
    shim_return(
        sync_create_named(kHandleMutex, name_or_null(name_address, name), owner, owned ? 1 : 0), 3);
}

void OpenMutexA() { open_named_shim(); }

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
    if (previous && !guest_put(previous, static_cast<u32>(count)))
        return shim_return(win32_fail(kErrorNoAccess, 0), 3);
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
    u32 handles[kMaxWaitObjects];
    if (!guest_copy_in(handles, list, 4 * count)) {
        shim_return(win32_fail(kErrorNoAccess, kWaitFailed), 4);
        return;
    }
    shim_return(wait_for_handles(count, handles, all, timeout), 4);
}

void InitializeCriticalSection() {
    u8 fresh[kCriticalSectionSize] = {};
    store_word(fresh + kCsLockCount, 0xFFFFFFFF);
    if (!guest_copy_out(shim_arg(1), fresh, sizeof fresh)) set_last_error(kErrorNoAccess);
    shim_return(0, 1);
}

void DeleteCriticalSection() { shim_return(0, 1); }

void EnterCriticalSection() {
    if (!critical_section_enter(shim_arg(1))) set_last_error(kErrorNoAccess);
    shim_return(0, 1);
}

void LeaveCriticalSection() {
    if (!critical_section_leave(shim_arg(1))) set_last_error(kErrorNoAccess);
    shim_return(0, 1);
}

void TryEnterCriticalSection() {
    u8* cs = guest_span_writable(shim_arg(1), kCsOwningThread + 4);
    if (!cs) return shim_return(win32_fail(kErrorNoAccess, 0), 1);
    const u32 id = current_guest_thread_id();
    const u32 owner = load_word(cs + kCsOwningThread);
    if (owner != 0 && owner != id) {
        shim_return(0, 1);
        return;
    }
    store_word(cs + kCsOwningThread, id);
    store_word(cs + kCsRecursionCount, load_word(cs + kCsRecursionCount) + 1);
    store_word(cs + kCsLockCount, load_word(cs + kCsLockCount) + 1);
    shim_return(1, 1);
}

void InterlockedIncrement() {
    u32 old = 0;
    shim_return(interlocked_add(shim_arg(1), 1, &old) ? old + 1 : 0, 1);
}

void InterlockedDecrement() {
    u32 old = 0;
    shim_return(interlocked_add(shim_arg(1), 0xFFFFFFFF, &old) ? old - 1 : 0, 1);
}

void InterlockedExchange() {
    const GuestAddress target = shim_arg(1);
    const u32 value = shim_arg(2);
    u8* word = interlocked_word(target);
    if (!word) return shim_return(0, 2);
    u32 old;
    if (word_is_aligned(target)) {
        old = guest_word(word).exchange(value);
    } else {
        old = load_word(word);
        store_word(word, value);
    }
    shim_return(old, 2);
}

void InterlockedExchangeAdd() {
    u32 old = 0;
    shim_return(interlocked_add(shim_arg(1), shim_arg(2), &old) ? old : 0, 2);
}

void InterlockedCompareExchange() {
    const GuestAddress destination = shim_arg(1);
    const u32 exchange = shim_arg(2);
    u32 old = shim_arg(3);
    u8* word = interlocked_word(destination);
    if (!word) return shim_return(0, 3);
    if (word_is_aligned(destination)) {
        // On a mismatch old receives the word's value.
        guest_word(word).compare_exchange_strong(old, exchange);
    } else {
        const u32 comperand = old;
        old = load_word(word);
        if (old == comperand) store_word(word, exchange);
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
    // Checked first: a duplicate the caller cannot be told of would never be
    // closed, and the source may be closed on the way.
    if (!guest_optional_ok(target, 4)) return shim_return(win32_fail(kErrorNoAccess, 0), 7);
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
    if (target) guest_put(target, duplicate);
    shim_return(1, 7);
}
