// Chain starts. Built without the pinned registers (not a handler source)
// and without a frame pointer (interp/CMakeLists.txt): the clobbers make the
// compiler save every callee-saved register, which a chain may pin, and put
// it back on the way out; the chain itself never does.
#include "interp/record.h"

static_assert(!QZ_PINS_REGISTERS, "chain_entry.cpp must not pin the registers");

void interp_run_chain(HandlerFn fn, HANDLER_PARAMS) {
#if defined(__x86_64__)
    asm volatile("" ::: "rbx", "rbp", "r12", "r13", "r14", "r15", "memory");
#endif
    interp_chain_start(fn, guest_base, cpu, res, rec, cf, of);
    // Not a tail call: the registers are put back after the chain.
    asm volatile("" ::: "memory");
}
