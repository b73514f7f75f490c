// The shim registry, shim dispatch and calls from host code into the guest.
//
// A shim serves one Win32 entry point. It takes no host arguments: argument k
// (from 1) is the u32 at guest esp + 4k, the result goes to eax, and the shim
// pops the return address and, for stdcall entries, its arguments.
#pragma once

#include "runtime/cpu_state.h"
#include "runtime/guest_memory.h"
#include "runtime/types.h"

using ShimFn = void (*)();
using HostFn = void (*)();

// One row of a table of shims; a table ends with a row whose name is null.
struct ShimTable {
    const char* name;
    ShimFn shim;
};

struct ShimEntry {
    const char* name;  // borrowed: must live as long as the process
    ShimFn shim;
    u32 thunk;
};

constexpr u32 kThunkBase = 0x7F000000;
constexpr u32 kThunkStride = 16;
constexpr u32 kMaxShims = 2048;

inline u32 shim_thunk_of(u32 index) { return kThunkBase + kThunkStride * index; }

u32 shim_register_table(const ShimTable* table);
u32 shim_thunk_by_name(const char* name);
u32 shim_bind_or_stub(const char* name);
void unimplemented_import();
u32 shim_count();
const ShimEntry* shim_entry(u32 index);
const char* shim_name_by_thunk(u32 thunk);
ShimFn shim_find_after(const char* name, ShimFn shim);

// The interpreter's question for a branch target that is not code: the
// dispatcher to call when the address is an exact thunk, else null.
HostFn shim_for_address(u32 address);
void shim_dispatch();
// The shim being dispatched, as shim_for_address or call_guest set it.
u32 shim_current_thunk();
u32 shim_current_index();
// Clocks of the HLE_SHIM_STATS report (thread CPU time in ns, monotonic ms),
// replaceable so tests need not wait 10 s; null restores the real clock.
void shim_stats_set_clocks(u64 (*thread_cpu_clock)(), u32 (*ms_clock)());

// All guest code is interpreted, so this always answers null.
HostFn lifted_function_at(u32 address);
// Host function that runs the interpreter from address until the guest
// returns to 0, or null when the address lies in no code range.
HostFn guest_function_at(u32 address);

// The interpreter fills this seam; until then only thunks can be called.
using GuestEntryProvider = HostFn (*)(u32 address);
void set_guest_entry_provider(GuestEntryProvider provider);

// Runs guest code (or the shim of a thunk) with the arguments pushed and a
// return address of 0; answers eax. Every register is as before afterwards.
u32 call_guest(u32 address, u32 count, const u32* args);

// Set by the host's --trace option: every dispatch prints "[hle] <name>".
extern int trace_flag;

// Helpers for shim bodies.
inline u32 shim_arg(u32 k) { return guest_read32(guest_cpu.esp + 4 * k); }
// Sets eax and pops the return address and arg_words stdcall arguments.
inline void shim_return(u32 value, u32 arg_words) {
    guest_cpu.eax = value;
    guest_cpu.esp += 4 + 4 * arg_words;
}
