// The benchmark's suites: each runs all its kernels `rounds` times and
// answers one checksum of their results. The integer suite is kernels.c,
// the floating-point one fp_kernels.c.
#ifndef BENCH_KERNELS_H
#define BENCH_KERNELS_H

#include <stdint.h>

uint32_t bench_int_kernels(uint32_t rounds);
uint32_t bench_fp_kernels(uint32_t rounds);

// The suites by the index the guest entry takes.
enum { BENCH_SUITE_INT, BENCH_SUITE_FP, BENCH_SUITE_COUNT };

// "int" or "fp": the suite's index, else -1. Needs no library, so that the
// guest and the host side share it.
static inline int bench_suite_index(const char* name) {
    static const char* const names[BENCH_SUITE_COUNT] = {"int", "fp"};
    for (int i = 0; i < BENCH_SUITE_COUNT; ++i) {
        const char* a = name;
        const char* b = names[i];
        while (*a != '\0' && *a == *b) ++a, ++b;
        if (*a == *b) return i;
    }
    return -1;
}

// Runs one suite by index (0 for an index out of range). Only the programs
// that link the kernels call it.
static inline uint32_t bench_suite_run(int suite, uint32_t rounds) {
    if (suite == BENCH_SUITE_INT) return bench_int_kernels(rounds);
    if (suite == BENCH_SUITE_FP) return bench_fp_kernels(rounds);
    return 0;
}

static inline uint32_t bench_random(uint32_t* state) {
    *state = *state * 1664525u + 1013904223u;
    return *state;
}

static inline uint32_t bench_rotl(uint32_t v, unsigned k) { return (v << k) | (v >> (32 - k)); }

#endif
