#include <pthread.h>

#include <cstdint>

#include "runtime/guest_access.h"
#include "runtime/log.h"
#include "runtime/mach.h"
#include "runtime/shim.h"

namespace {

// Host stack kept free below the deepest guest call: room for one more
// level of interpreter and shim frames and for the fatal report itself.
constexpr uintptr_t kHostStackReserve = 256 * 1024;

uintptr_t host_stack_low() {
    HostThreadState& t = host_thread();
    if (t.host_stack_low == 0) {
        pthread_attr_t attr;
        void* low = nullptr;
        size_t size = 0;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            pthread_attr_getstack(&attr, &low, &size);
            pthread_attr_destroy(&attr);
        }
        // 1 stands for a stack whose bounds the host would not tell.
        t.host_stack_low = low ? reinterpret_cast<uintptr_t>(low) : 1;
    }
    return t.host_stack_low;
}

// A shim that calls back into the guest (enumerations, window procedures)
// can be called again by it without end; the host stops with a report
// before its own stack runs out, on any thread.
void check_host_stack() {
    const uintptr_t low = host_stack_low();
    const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    if (low > 1 && here < low + kHostStackReserve)
        win32hle_fatal("guest calls nested %u deep: host stack exhausted (%zu bytes left)",
                       host_thread().guest_call_depth, static_cast<size_t>(here - low));
}

void push(u32 value) {
    guest_cpu.esp -= 4;
    if (!guest_put(guest_cpu.esp, value))
        win32hle_fatal("guest stack at 0x%08X cannot take a call from the host", guest_cpu.esp);
}

}  // namespace

u32 call_guest(u32 address, u32 count, const u32* args) {
    mach_enter();
    check_host_stack();
    HostFn code = guest_function_at(address);
    // An exact thunk also arms the current shim for the dispatcher.
    if (!code) code = shim_for_address(address);
    if (!code) win32hle_fatal("no lifted function at 0x%08X", address);

    const GuestCpuState saved = guest_cpu;
    for (u32 i = count; i-- > 0;) push(args[i]);
    // A return to address 0 ends the interpreter's run.
    push(0);

    HostThreadState& t = host_thread();
    t.guest_call_depth++;
    code();
    t.guest_call_depth--;

    const u32 result = guest_cpu.eax;
    // Restoring esp too hides whether the callee popped its arguments.
    const char* shim_name = guest_cpu.shim_name;
    guest_cpu = saved;
    guest_cpu.shim_name = shim_name;
    mach_leave();
    return result;
}
