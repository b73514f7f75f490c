#include "runtime/mach.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "runtime/guest_memory.h"
#include "runtime/kernel32_runtime.h"
#include "runtime/log.h"

__thread HostThreadState host_thread_state;

void (*yield_hook)() = mach_yield_hook;
void (*watch_hook)() = nullptr;
u32 (*mach_clock)() = monotonic_ms;

namespace {

constexpr int kSpinLimit = 1000;
constexpr u32 kStatsWindowMs = 5000;

std::mutex guest_mutex;
std::atomic<i32> waiter_count{0};
// Written only by the mutex holder; the hand-over loops read it without the
// mutex, hence atomic (relaxed: they only look for movement).
std::atomic<u32> take_counter{0};

// The counters are changed only by the mutex holder but mach_stats may read
// them from anywhere, so they are relaxed atomics bumped with plain
// load/store pairs: no locked instruction on the take path.
struct Counters {
    std::atomic<u64> takes{0}, waits{0}, yields{0}, spins{0}, blocks{0};
};
Counters counters;
bool window_started = false;
u32 window_start = 0;

enum : int { kStatsUnread = 0, kStatsOff = 1, kStatsOn = 2 };
std::atomic<int> stats_switch{kStatsUnread};

inline void bump(std::atomic<u64>& counter, u64 by = 1) {
    counter.store(counter.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

bool stats_on() {
    int s = stats_switch.load(std::memory_order_relaxed);
    if (s == kStatsUnread) {
        s = getenv("HLE_MACH_STATS") ? kStatsOn : kStatsOff;
        stats_switch.store(s, std::memory_order_relaxed);
    }
    return s == kStatsOn;
}

void raise_take_counter() {
    take_counter.store(take_counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void report_window() {
    u32 now = mach_clock();
    if (!window_started) {
        window_started = true;
        window_start = now;
        return;
    }
    u32 elapsed = elapsed_ms(window_start, now);
    if (elapsed < kStatsWindowMs) return;
    hle_log(
        "[mach] in %.1f s: %llu takes (%llu had to wait), %llu yields to a waiter "
        "(%llu spins), %llu blocks",
        elapsed / 1000.0, static_cast<unsigned long long>(counters.takes.load()),
        static_cast<unsigned long long>(counters.waits.load()),
        static_cast<unsigned long long>(counters.yields.load()),
        static_cast<unsigned long long>(counters.spins.load()),
        static_cast<unsigned long long>(counters.blocks.load()));
    for (auto* c :
         {&counters.takes, &counters.waits, &counters.yields, &counters.spins, &counters.blocks})
        c->store(0, std::memory_order_relaxed);
    window_start = now;
}

// The registers a thread keeps while it does not hold the lock; one list
// for both directions, so load and store cannot drift apart.
template <class To, class From>
inline void copy_cpu_state(To& to, const From& from) {
    to.eax = from.eax;
    to.ecx = from.ecx;
    to.edx = from.edx;
    to.esp = from.esp;
    to.ebx = from.ebx;
    to.esi = from.esi;
    to.edi = from.edi;
    to.ebp = from.ebp;
    to.fs_base = from.fs_base;
    to.last_call_site = from.last_call_site;
    to.ea = from.ea;
    to.pf = from.pf;
    to.run = from.run;
    for (int i = 0; i < 8; i++) to.fpu_regs[i] = from.fpu_regs[i];
    to.fpu_top = from.fpu_top;
    to.fpu_control = from.fpu_control;
    for (int i = 0; i < 8; i++) to.fpu_int64[i] = from.fpu_int64[i];
}

void load_state() { copy_cpu_state(guest_cpu, host_thread_state.saved); }

void store_state() { copy_cpu_state(host_thread_state.saved, guest_cpu); }

// Lets a waiting thread have the lock first, for a bounded time. Spins are
// counted locally: the caller does not hold the mutex here.
u64 spin_while_unchanged(u32 snapshot) {
    u64 spins = 0;
    while (spins < kSpinLimit && waiter_count.load(std::memory_order_relaxed) != 0 &&
           take_counter.load(std::memory_order_relaxed) == snapshot) {
        sched_yield();
        spins++;
    }
    return spins;
}

void release_for_block() {
    store_state();
    host_thread_state.take_snapshot = take_counter.load(std::memory_order_relaxed);
    bump(counters.blocks);
    guest_mutex.unlock();
}

void retake_after_block(u64 spins) {
    spins += spin_while_unchanged(host_thread_state.take_snapshot);
    mach_lock();
    bump(counters.spins, spins);
    load_state();
}

// Threads other than the main one give their guest stack, thread block and
// scratch area back when they end, or long runs with many worker and timer
// threads would exhaust the guest's automatic range.
pthread_key_t thread_end_key;
pthread_once_t thread_end_once = PTHREAD_ONCE_INIT;

void release_thread_memory(void*) {
    HostThreadState& t = host_thread_state;
    guest_thread_memory_free(GuestThreadMemory{t.stack_base, t.thread_block});
    scratch_release();
    // The interpreter mallocs each thread's dispatch cache on its first run.
    std::free(t.thread_dispatch_cache);
    t.thread_dispatch_cache = nullptr;
    t.thread_block = 0;
    t.stack_base = 0;
    t.saved.initialised = 0;
    if (t.signal_stack) {
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
        std::free(t.signal_stack);
        t.signal_stack = nullptr;
    }
}

void make_thread_end_key() {
    if (pthread_key_create(&thread_end_key, release_thread_memory) != 0)
        win32hle_fatal("no thread-exit key for guest stacks");
}

// A fault on a thread whose own stack is spent (a runaway recursion) must
// still reach the fault handler, so every thread that runs guest code gets
// an alternate signal stack unless it has one already (the main thread's
// comes from the host's fault handlers).
void ensure_signal_stack() {
    HostThreadState& t = host_thread_state;
    stack_t current{};
    if (sigaltstack(nullptr, &current) != 0 || !(current.ss_flags & SS_DISABLE)) return;
    void* memory = std::malloc(kThreadSignalStackSize);
    if (!memory) return;
    stack_t stack{};
    stack.ss_sp = memory;
    stack.ss_size = kThreadSignalStackSize;
    if (sigaltstack(&stack, nullptr) != 0) {
        std::free(memory);
        return;
    }
    t.signal_stack = memory;
}

// Null on success, else the fatal text of what was missing.
const char* make_thread_memory(GuestThreadMemory* memory) {
    GuestAddress base = guest_stack_alloc(kGuestStackSize, kGuestStackGuard);
    if (base == 0) return "no guest memory for a thread's stack";
    void* block = guest_calloc(kThreadBlockSize);
    if (!block) {
        guest_stack_free(base);
        return "no guest memory for a thread block";
    }
    GuestAddress tb = to_guest(block);
    // Written through the host pointer: this runs before the big lock is
    // taken, while its holder may be writing guest_cpu.
    auto put = [block](u32 offset, u32 value) {
        std::memcpy(static_cast<u8*>(block) + offset, &value, sizeof value);
    };
    put(0, 0xFFFFFFFF);
    put(4, base + kGuestStackSize);
    put(8, base);
    put(0x18, tb);
    *memory = GuestThreadMemory{base, tb};
    return nullptr;
}

// Runs on the thread that will use the memory.
void take_thread_memory(const GuestThreadMemory& memory) {
    HostThreadState& t = host_thread_state;
    ensure_signal_stack();
    t.stack_base = memory.stack_base;
    t.thread_block = memory.thread_block;
    t.saved.esp = memory.stack_base + kGuestStackStartOffset;
    t.saved.fs_base = memory.thread_block;
    t.saved.fpu_control = kDefaultFpuControl;
    t.saved.initialised = 1;
    pthread_once(&thread_end_once, make_thread_end_key);
    // Any non-null value makes the destructor run at thread end.
    pthread_setspecific(thread_end_key, &t);
}

void first_entry() {
    GuestThreadMemory memory{};
    if (const char* missing = make_thread_memory(&memory)) win32hle_fatal("%s", missing);
    take_thread_memory(memory);
}

}  // namespace

void mach_lock() {
    if (stats_on() && guest_mutex.try_lock()) {
        bump(counters.takes);
    } else {
        waiter_count.fetch_add(1);
        guest_mutex.lock();
        waiter_count.fetch_sub(1);
        if (stats_on()) {
            bump(counters.takes);
            bump(counters.waits);
        }
    }
    raise_take_counter();
    if (stats_on()) report_window();
}

bool guest_thread_memory_alloc(GuestThreadMemory* memory) {
    return make_thread_memory(memory) == nullptr;
}

void guest_thread_memory_free(const GuestThreadMemory& memory) {
    // Also runs at a thread's end, outside the big lock: no guest_cpu here.
    if (memory.thread_block) guest_free(guest_reservation_base() + memory.thread_block);
    if (memory.stack_base) guest_stack_free(memory.stack_base);
}

void mach_adopt_thread_memory(const GuestThreadMemory& memory) {
    if (host_thread_state.saved.initialised) {
        guest_thread_memory_free(memory);
        return;
    }
    take_thread_memory(memory);
}

void mach_enter() {
    if (host_thread_state.saved.nesting++ > 0) return;
    if (!host_thread_state.saved.initialised) first_entry();
    mach_lock();
    load_state();
}

void mach_leave() {
    if (--host_thread_state.saved.nesting != 0) return;
    store_state();
    guest_mutex.unlock();
}

void mach_block() {
    if (host_thread_state.saved.nesting == 0) return;
    release_for_block();
}

void mach_unblock() {
    if (host_thread_state.saved.nesting == 0) return;
    retake_after_block(0);
    if (watch_hook) watch_hook();
}

void mach_yield() {
    if (waiter_count.load(std::memory_order_relaxed) == 0 || host_thread_state.saved.nesting == 0)
        return;
    u32 before = take_counter.load(std::memory_order_relaxed);
    bump(counters.yields);
    release_for_block();
    retake_after_block(spin_while_unchanged(before));
}

void mach_yield_hook() {
    if (watch_hook) watch_hook();
    mach_yield();
}

i32 mach_waiter_count() { return waiter_count.load(); }
u32 mach_take_count() { return take_counter.load(std::memory_order_relaxed); }
bool mach_held() { return host_thread_state.saved.nesting > 0; }

MachStats mach_stats() {
    return {counters.takes.load(), counters.waits.load(), counters.yields.load(),
            counters.spins.load(), counters.blocks.load()};
}
