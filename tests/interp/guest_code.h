// Guest code for interpreter tests.
//
//   install_code(snippet_loop, sizeof snippet_loop);   // at kCodeBase
//   GuestRun run = run_guest(kCodeBase, {.ecx = 10});
//   EXPECT_EQ(run.ecx, 0u);
//
// The code region 0x00400000-0x0040FFFF is committed and registered as the
// process's first code range on first use; snippets are assembled with
// "org 0x00401000". run_guest takes the big guest lock, sets the registers,
// pushes the arguments and a return address of 0 and runs the interpreter
// until the guest returns to 0, then puts every register back.
#pragma once

#include <initializer_list>

#include "runtime/types.h"

constexpr u32 kCodeRegion = 0x00400000;
constexpr u32 kCodeRegionSize = 0x10000;
constexpr u32 kCodeBase = 0x00401000;

// Copies bytes to guest address at (inside the code region) and answers at.
u32 install_code(const void* bytes, u32 length, u32 at = kCodeBase);
// The u32 at guest address (for the entry tables at the start of snippets).
u32 guest_word(u32 address);

struct GuestRegs {
    u32 eax = 0, ecx = 0, edx = 0, ebx = 0, ebp = 0, esi = 0, edi = 0;
};

struct GuestRun {
    u32 eax, ecx, edx, ebx, esp, ebp, esi, edi;
    u32 entry_esp;  // esp at entry, pointing at the return address 0
    i32 esp_delta() const { return static_cast<i32>(esp - entry_esp); }
};

GuestRun run_guest(u32 entry, const GuestRegs& regs = {}, std::initializer_list<u32> args = {});
