#include "runtime/log.h"
#include "runtime/mach.h"
#include "runtime/shim.h"

u32 call_guest(u32 address, u32 count, const u32* args) {
    mach_enter();
    HostFn code = guest_function_at(address);
    // An exact thunk also arms the current shim for the dispatcher.
    if (!code) code = shim_for_address(address);
    if (!code) win32hle_fatal("no lifted function at 0x%08X", address);

    const GuestCpuState saved = guest_cpu;
    for (u32 i = count; i-- > 0;) {
        guest_cpu.esp -= 4;
        guest_write32(guest_cpu.esp, args[i]);
    }
    // A return to address 0 ends the interpreter's run.
    guest_cpu.esp -= 4;
    guest_write32(guest_cpu.esp, 0);

    code();

    const u32 result = guest_cpu.eax;
    // Restoring esp too hides whether the callee popped its arguments.
    const char* shim_name = guest_cpu.shim_name;
    guest_cpu = saved;
    guest_cpu.shim_name = shim_name;
    mach_leave();
    return result;
}
