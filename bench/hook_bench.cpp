// The cost of one PATCH hook call of the game adaptations:
//   hook_bench [iterations]
// runs a guest loop of NOP and LOOP once with an adaptation hook on the NOP
// (skip_mouse_draw, which the game reaches at every mouse draw, and
// on_movie_frame, once a movie frame) and once without, and prints the
// difference per iteration, with the heap allocations and lock takes that
// the hooked runs made (both must be 0).
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "host/game_adaptations.h"
#include "host/game_hooks.h"
#include "interp/hooks.h"
#include "interp/interp.h"
#include "runtime/cpu_state.h"
#include "runtime/guest_memory.h"
#include "runtime/mach.h"

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define QZ_COUNT_ALLOCATIONS 1
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
namespace {
volatile unsigned long long allocations = 0;
}
extern "C" void* malloc(size_t n) {
    allocations = allocations + 1;
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t size) {
    allocations = allocations + 1;
    return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, size_t n) {
    allocations = allocations + 1;
    return __libc_realloc(p, n);
}
#endif

namespace {

constexpr u32 kRegion = 0x400000, kRegionSize = 0x10000;
constexpr u32 kHooked = 0x401000, kPlain = 0x401100, kMovie = 0x401200;

double now_seconds() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// l: nop / loop l / ret
void install_loop(u32 at) {
    const u8 code[] = {0x90, 0xE2, 0xFD, 0xC3};
    for (u32 i = 0; i < sizeof code; ++i) guest_write<u8>(at + i, code[i]);
}

double run_loop(u32 entry, u32 iterations) {
    const u32 esp = guest_cpu.esp;
    guest_cpu.esp -= 4;
    guest_write32(guest_cpu.esp, 0);
    guest_cpu.ecx = iterations;
    const double start = now_seconds();
    interp_enter(entry);
    const double seconds = now_seconds() - start;
    guest_cpu.esp = esp;
    return seconds;
}

unsigned long long allocation_count() {
#if QZ_COUNT_ALLOCATIONS
    return allocations;
#else
    return 0;
#endif
}

}  // namespace

int main(int argc, char** argv) {
    const u32 iterations =
        argc > 1 ? static_cast<u32>(std::strtoul(argv[1], nullptr, 10)) : 20000000u;
    guest_memory_reserve();
    if (guest_region_alloc(kRegion, kRegionSize) != kRegion ||
        code_range_add(kRegion, kRegionSize) != 0) {
        std::fprintf(stderr, "hook_bench: no guest memory\n");
        return 1;
    }
    for (u32 at : {kHooked, kPlain, kMovie}) install_loop(at);
    interp_hook_add_patch(kHooked, skip_mouse_draw);
    interp_hook_add_patch(kMovie, on_movie_frame);

    mach_enter();
    // Every block translated and linked before anything is counted.
    run_loop(kHooked, 1000);
    run_loop(kPlain, 1000);
    run_loop(kMovie, 1000);
#if QZ_COUNT_ALLOCATIONS
    // The count sees the allocations it is meant to see.
    const unsigned long long probe = allocation_count();
    std::free(std::malloc(16));
    if (allocation_count() != probe + 1) {
        std::fprintf(stderr, "hook_bench: allocations are not counted\n");
        return 1;
    }
#endif
    const unsigned long long allocations_before = allocation_count();
    const u32 takes_before = mach_take_count();
    const double plain = run_loop(kPlain, iterations);
    const double hooked = run_loop(kHooked, iterations);
    const double movie = run_loop(kMovie, iterations);
    const unsigned long long allocated = allocation_count() - allocations_before;
    const u32 takes = mach_take_count() - takes_before;
    mach_leave();

    const double per = 1e9 / iterations;
    std::printf("iterations %u\n", iterations);
    std::printf("loop without a hook: %.2f ns per iteration\n", plain * per);
    std::printf("skip_mouse_draw hook: %.2f ns per call\n", (hooked - plain) * per);
    std::printf("on_movie_frame hook: %.2f ns per call\n", (movie - plain) * per);
    std::printf("heap allocations %llu, lock takes %u\n", allocated, takes);
    return allocated == 0 && takes == 0 ? 0 : 1;
}
