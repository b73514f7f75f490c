// The benchmark's integer kernels: bench_kernels runs every kernel `rounds`
// times and answers one checksum of all their results.
#ifndef BENCH_KERNELS_H
#define BENCH_KERNELS_H

#include <stdint.h>

uint32_t bench_kernels(uint32_t rounds);

#endif
