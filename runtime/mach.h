// The big guest lock, the per-host-thread state and the yield hook.
//
// All guest execution is serialised by one lock. The guest registers live in
// guest_cpu while the holder runs; each host thread keeps its own copy in its
// HostThreadState, saved when it lets the lock go and loaded when it takes
// the lock back.
#pragma once

#include <cstdint>

#include "runtime/cpu_state.h"
#include "runtime/types.h"

struct ThreadObject;

// The GuestCpuState fields a host thread keeps while it does not run.
struct SavedCpuState {
    u32 eax, ecx, edx, esp, ebx, esi, edi, ebp;
    u32 fs_base;
    u32 last_call_site;
    u32 ea;  // the interpreter's state of a run in progress
    u8 pf;
    RunBlock run;
    double fpu_regs[8];
    u32 fpu_top;
    u16 fpu_control;
    i64 fpu_int64[8];
    i32 nesting;      // lock nesting, 0 when the thread does not hold it
    i32 initialised;  // 1 once the thread has its guest stack
};

constexpr u32 kTlsSlots = 64;
constexpr u32 kGuestStackSize = 0x400000;
constexpr u32 kGuestStackStartOffset = 0x3FFFC0;
constexpr u32 kThreadBlockSize = 4096;
constexpr u16 kDefaultFpuControl = 0x027F;
// Uncommitted space below every guest stack, so an overflow faults.
constexpr u32 kGuestStackGuard = 0x10000;
// The alternate signal stack of each host thread that runs guest code.
constexpr u32 kThreadSignalStackSize = 64 * 1024;

struct HostThreadState {
    u32 scratch_mark;
    u32 scratch_base;
    u32 take_snapshot;
    i32 thread_budget;
    u32 thread_entry_address;
    u32 last_error;
    u32 empty_peek_count;
    void* thread_dispatch_cache;
    ThreadObject* thread_object;
    u64 last_empty_peek;
    i32 wsa_last_error;
    void* inet_ntoa_text;
    void* host_entry_block;
    u32 guest_thread_id;
    SavedCpuState saved;
    u32 tls_slots[kTlsSlots];
    // Guest memory this host thread owns, given back when the thread ends.
    u32 stack_base;
    u32 thread_block;
    // The alternate signal stack mach_enter gave the thread, if it had none.
    void* signal_stack;
    // Lowest usable host stack address (0 until looked up) and the number
    // of call_guest levels the thread is inside.
    uintptr_t host_stack_low;
    u32 guest_call_depth;
};

// A guest thread's stack and thread block, made before its host thread
// starts so the creator can fail in Win32 terms rather than the new thread
// end the host.
struct GuestThreadMemory {
    u32 stack_base;
    u32 thread_block;
};
// False, with nothing kept, when guest memory has no room for either.
bool guest_thread_memory_alloc(GuestThreadMemory* memory);
void guest_thread_memory_free(const GuestThreadMemory& memory);
// Hands memory made earlier to the calling thread, which must not have
// entered the guest yet; its first mach_enter then uses it.
void mach_adopt_thread_memory(const GuestThreadMemory& memory);

// Zero when a host thread starts; plain TLS so access costs no wrapper call.
extern __thread HostThreadState host_thread_state;
inline HostThreadState& host_thread() { return host_thread_state; }

void mach_enter();
void mach_leave();
void mach_block();
void mach_unblock();
void mach_yield();
void mach_lock();

// Threads that are in or about to enter a blocking take.
i32 mach_waiter_count();
// Raised on every successful take.
u32 mach_take_count();
// Whether the calling thread holds the lock (nesting above 0).
bool mach_held();

struct MachStats {
    u64 takes, waits, yields, spins, blocks;
};
MachStats mach_stats();

// Called by the interpreter when its branch budget runs out.
extern void (*yield_hook)();
void mach_yield_hook();

// Called, with the lock held, where every thread passes however it behaves:
// the branch budget's end and each retake after a blocking wait. A program
// that never asks for messages still gets its window's events seen there
// (the presenter's watch). It must be cheap when nothing is due.
extern void (*watch_hook)();

// The millisecond clock of the statistics window (monotonic_ms); tests may
// replace it before the first take.
extern u32 (*mach_clock)();
