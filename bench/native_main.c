// The benchmark kernels run natively (x86-64, or i386 under qemu-i386):
//   bench_native <rounds>   prints "checksum 0x%08X seconds %.6f"
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "kernels.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <rounds>\n", argv[0]);
        return 2;
    }
    const uint32_t rounds = (uint32_t)strtoul(argv[1], NULL, 10);
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    const uint32_t checksum = bench_kernels(rounds);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    printf("checksum 0x%08X seconds %.6f\n", (unsigned)checksum,
           (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9);
    return 0;
}
