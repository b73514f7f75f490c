/*
 * Copies test snippets into a guest code region that is set up on first use, and runs them on the
 * guest stack of the entered thread. A run saves the CPU state, builds the call frame, enters the
 * interpreter, copies the results out and only then restores the state, so registers come back
 * while writes to guest memory stay.
 */
#include "tests/interp/guest_code.h"

#include <gtest/gtest.h>

#include <cstring>

#include "interp/interp.h"
#include "runtime/guest_memory.h"
#include "runtime/mach.h"

namespace {

void ensure_code_region() {
    static bool done = false;
    if (done) return;
    done = true;
    ASSERT_EQ(guest_region_alloc(kCodeRegion, kCodeRegionSize), kCodeRegion);
    ASSERT_EQ(code_range_add(kCodeRegion, kCodeRegionSize), 0);
}

}  // namespace

u32 install_code(const void* bytes, u32 length, u32 at) {
    ensure_code_region();
    std::memcpy(guest_ptr(at), bytes, length);
    return at;
}

u32 guest_word(u32 address) { return guest_read32(address); }

GuestRun run_guest(u32 entry, const GuestRegs& regs, std::initializer_list<u32> args) {
    mach_enter();
    const GuestCpuState saved = guest_cpu;
    // Pushed last to first, so the first argument lies at [esp + 4], just above the return
    // address.
    for (auto it = args.end(); it != args.begin();) {
        --it;
        guest_cpu.esp -= 4;
        guest_write32(guest_cpu.esp, *it);
    }
    guest_cpu.esp -= 4;
    guest_write32(guest_cpu.esp, 0);
    guest_cpu.eax = regs.eax;
    guest_cpu.ecx = regs.ecx;
    guest_cpu.edx = regs.edx;
    guest_cpu.ebx = regs.ebx;
    guest_cpu.ebp = regs.ebp;
    guest_cpu.esi = regs.esi;
    guest_cpu.edi = regs.edi;
    const u32 entry_esp = guest_cpu.esp;

    interp_enter(entry);

    const GuestCpuState& c = guest_cpu;
    GuestRun run{c.eax, c.ecx, c.edx, c.ebx, c.esp, c.ebp, c.esi, c.edi, entry_esp};
    const char* shim_name = guest_cpu.shim_name;
    guest_cpu = saved;
    guest_cpu.shim_name = shim_name;
    mach_leave();
    return run;
}
