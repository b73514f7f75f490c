// user32 message costs, as the game's main loop meets them: empty
// PeekMessageA polls per second with the nap off, and a posted message's
// round trip (PostMessageA, then PeekMessageA with PM_REMOVE). It also
// counts the heap allocations of the empty polls, which should be none.
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "runtime/boot_tables.h"
#include "runtime/guest_memory.h"
#include "runtime/mach.h"
#include "runtime/shim.h"

extern "C" void* __libc_malloc(size_t size);

namespace {

unsigned long allocations = 0;

// The dispatcher runs the shim of the last address it was given, so each
// call names its shim again, as a guest's call through a thunk does.
u32 call(u32 thunk, std::initializer_list<u32> args) {
    const u32 esp = guest_cpu.esp;
    const u32* a = args.begin();
    for (std::size_t i = args.size(); i-- > 0;) {
        guest_cpu.esp -= 4;
        guest_write32(guest_cpu.esp, a[i]);
    }
    guest_cpu.esp -= 4;
    guest_write32(guest_cpu.esp, 0);
    shim_for_address(thunk)();
    guest_cpu.esp = esp;
    return guest_cpu.eax;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

extern "C" void* malloc(size_t size) {
    ++allocations;
    return __libc_malloc(size);
}

int main(int argc, char** argv) {
    const long rounds = argc > 1 ? std::atol(argv[1]) : 2000000;
    setenv("HLE_PEEK_NAP", "0", 1);
    shim_register_all();
    mach_enter();
    const u32 peek = shim_thunk_by_name("PeekMessageA");
    const u32 post = shim_thunk_by_name("PostMessageA");
    const u32 msg = to_guest(guest_calloc(28));

    call(peek, {msg, 0, 0, 0, 1});
    const unsigned long before = allocations;
    auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < rounds; ++i) call(peek, {msg, 0, 0, 0, 1});
    const double empty = seconds_since(start);
    const unsigned long empty_allocations = allocations - before;

    start = std::chrono::steady_clock::now();
    u32 got = 0;
    for (long i = 0; i < rounds; ++i) {
        call(post, {0, 0x400, static_cast<u32>(i), 0});
        got += call(peek, {msg, 0, 0, 0, 1});
    }
    const double trip = seconds_since(start);
    mach_leave();

    std::printf("empty PeekMessageA: %.0f polls/s (%.1f ns each), %lu allocations in %ld polls\n",
                rounds / empty, empty * 1e9 / rounds, empty_allocations, rounds);
    std::printf("posted round trip: %.1f ns (%u of %ld retrieved)\n", trip * 1e9 / rounds, got,
                rounds);
    return got == static_cast<u32>(rounds) && empty_allocations == 0 ? 0 : 1;
}
