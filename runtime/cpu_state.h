// The guest CPU state while no handler chain runs. Only the holder of the
// big guest lock touches it; the lock saves and restores it per host thread.
#pragma once

#include "runtime/types.h"

struct GuestCpuState {
    u8* guest_base;           // host address of guest address 0; constant
    u32 last_call_site;       // last call target the interpreter recorded
    const char* shim_name;    // shim being dispatched, for fault reports
    u32 eax, ecx, edx, ebx, esp, ebp, esi, edi;
    u32 fpu_top;              // x87 stack top, 0 to 7
    u32 fs_base;              // guest address of the thread block
    double fpu_regs[8];       // x87 registers, indexed (fpu_top + i) mod 8
    i64 fpu_int64[8];         // exact integers a 64-bit FILD loaded
    u16 fpu_control;          // x87 control word
};

extern GuestCpuState guest_cpu;
