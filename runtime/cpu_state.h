// The guest CPU state. Only the holder of the big guest lock touches it; the
// lock saves and restores it per host thread. The interpreter's handlers
// work on it in place (they reach it through their cpu argument), so host
// code called from a handler chain sees and changes the live registers.
#pragma once

#include <cstddef>

#include "runtime/types.h"

struct DispatchCache;

// What a run of the interpreter keeps beside the registers: set at the start
// of every run and given back to the enclosing run when a nested one ends.
struct RunBlock {
    DispatchCache* cache;
    i32 budget;
    i32 str_step;    // +1, or -1 while DF is set
    i32 fpu_status;  // x87 condition bits C0..C3
};

struct GuestCpuState {
    // The register file of the generic handlers: a register number indexes
    // register_words (8 reads as 0, 9 is the FS base), a register code is a
    // byte offset into it. First, so a register lies at cpu + 4 n.
    union {
        struct {
            u32 eax, ecx, edx, ebx, esp, ebp, esi, edi;
            u32 no_register;  // always 0
            u32 fs_base;      // guest address of the thread block
        };
        u32 register_words[10];
    };
    u8* guest_base;           // host address of guest address 0; constant
    u32 last_call_site;       // last call target the interpreter recorded
    const char* shim_name;    // shim being dispatched, for fault reports
    u32 indirect_call_count;  // the guest's indirect calls, for the state line; process-wide
    u32 ea;                   // the interpreter's EA slot
    u8 pf;                    // the PF flag part: the low byte of the last result
    RunBlock run;             // of the interpreter run in progress
    u32 fpu_top;              // x87 stack top, 0 to 7
    double fpu_regs[8];       // x87 registers, indexed (fpu_top + i) mod 8
    i64 fpu_int64[8];         // exact integers a 64-bit FILD loaded
    u16 fpu_control;          // x87 control word
};
static_assert(offsetof(GuestCpuState, fs_base) == offsetof(GuestCpuState, register_words) + 36,
              "the register file is ten words");

extern GuestCpuState guest_cpu;
