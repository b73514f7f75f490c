// Runs one suite of the benchmark guest through the interpreter:
//   interp_bench <bench_kernels.exe> <int|fp> <rounds> [--count]
// prints "checksum 0x%08X seconds %.6f", and with --count also
// "instructions %llu" (counted by running the same code once in Unicorn,
// whose checksum must agree). The guest is loaded by the PE loader and its
// entry called like a function (stdcall, the suite's index and the round
// count as arguments), so no shim is needed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "bench/kernels.h"
#include "interp/interp.h"
#include "runtime/guest_memory.h"
#include "runtime/mach.h"
#include "runtime/pe_loader.h"
#include "runtime/shim.h"

#if QZ_BENCH_UNICORN
#include <unicorn/unicorn.h>
#endif

namespace {

double now_seconds() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

#if QZ_BENCH_UNICORN
void count_instruction(uc_engine*, uint64_t, uint32_t, void* count) {
    ++*static_cast<unsigned long long*>(count);
}

// The same call in Unicorn, on the same guest memory: answers the count of
// instructions, or 0 when Unicorn fails; *checksum gets its EAX.
unsigned long long count_instructions(const PeImage& image, const u32 (&args)[2], u32* checksum) {
    u32 stack_start = 0, stack_end = 0;
    if (!guest_region_find(guest_cpu.esp - 4, &stack_start, &stack_end)) return 0;
    uc_engine* uc = nullptr;
    if (uc_open(UC_ARCH_X86, UC_MODE_32, &uc) != UC_ERR_OK) return 0;
    uc_mem_map_ptr(uc, image.base, image.span, UC_PROT_ALL, guest_ptr(image.base));
    uc_mem_map_ptr(uc, stack_start, stack_end - stack_start, UC_PROT_ALL, guest_ptr(stack_start));
    u32 esp = guest_cpu.esp - 12;
    guest_write32(esp, 0);
    guest_write32(esp + 4, args[0]);
    guest_write32(esp + 8, args[1]);
    uc_reg_write(uc, UC_X86_REG_ESP, &esp);
    // Unicorn starts at 64-bit precision; the guest expects Windows' 53.
    const u16 control = kDefaultFpuControl;
    uc_reg_write(uc, UC_X86_REG_FPCW, &control);
    unsigned long long count = 0;
    uc_hook hook;
    uc_hook_add(uc, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(count_instruction), &count, 1, 0);
    const uc_err err = uc_emu_start(uc, image.entry, 0, 0, 0);
    uc_reg_read(uc, UC_X86_REG_EAX, checksum);
    uc_close(uc);
    if (err != UC_ERR_OK) {
        std::fprintf(stderr, "interp_bench: Unicorn stopped: %s\n", uc_strerror(err));
        return 0;
    }
    return count;
}
#endif

}  // namespace

int main(int argc, char** argv) {
    const int suite = argc >= 4 ? bench_suite_index(argv[2]) : -1;
    const bool count = argc == 5 && std::strcmp(argv[4], "--count") == 0;
    if (suite < 0 || argc > 5 || (argc == 5 && !count)) {
        std::fprintf(stderr, "usage: %s <bench_kernels.exe> <int|fp> <rounds> [--count]\n",
                     argv[0]);
        return 2;
    }
    const u32 args[2] = {static_cast<u32>(suite),
                         static_cast<u32>(std::strtoul(argv[3], nullptr, 10))};

    PeImage image{};
    if (pe_load_main(argv[1], &image) != 0) return 1;
    if (code_range_add(image.base, image.span) != 0) {
        std::fprintf(stderr, "interp_bench: cannot register the code range\n");
        return 1;
    }

    mach_enter();
    const double t0 = now_seconds();
    const u32 checksum = call_guest(image.entry, 2, args);
    const double seconds = now_seconds() - t0;
    std::printf("checksum 0x%08X seconds %.6f\n", checksum, seconds);

    if (count) {
#if QZ_BENCH_UNICORN
        u32 theirs = 0;
        const unsigned long long n = count_instructions(image, args, &theirs);
        if (n == 0 || theirs != checksum) {
            std::fprintf(stderr, "interp_bench: Unicorn answered 0x%08X\n", theirs);
            mach_leave();
            return 1;
        }
        std::printf("instructions %llu\n", n);
#else
        std::fprintf(stderr, "interp_bench: built without Unicorn, cannot count\n");
#endif
    }
    mach_leave();
    return 0;
}
