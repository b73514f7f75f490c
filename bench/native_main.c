// The benchmark suites run natively (x86-64, or i386 under qemu-i386):
//   bench_native <int|fp> <rounds>   prints "checksum 0x%08X seconds %.6f"
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "kernels.h"

#if defined(__i386__)
// What Windows sets before a program starts and the guest's x87 assumes:
// 53-bit precision, round to nearest, every exception masked. Linux starts
// at 64-bit precision, which would round the floating-point suite apart.
static void set_windows_x87_control(void) {
    const unsigned short control = 0x027F;
    __asm__ volatile("fldcw %0" : : "m"(control));
}
#endif

int main(int argc, char** argv) {
    const int suite = argc == 3 ? bench_suite_index(argv[1]) : -1;
    if (suite < 0) {
        fprintf(stderr, "usage: %s <int|fp> <rounds>\n", argv[0]);
        return 2;
    }
#if defined(__i386__)
    set_windows_x87_control();
#endif
    const uint32_t rounds = (uint32_t)strtoul(argv[2], NULL, 10);
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    const uint32_t checksum = bench_suite_run(suite, rounds);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    printf("checksum 0x%08X seconds %.6f\n", (unsigned)checksum,
           (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9);
    return 0;
}
