// The benchmark guest's entry: the host calls it like a function, with the
// suite's index and the round count, and takes the checksum from EAX.
#include "kernels.h"

uint32_t __attribute__((stdcall)) bench_entry(uint32_t suite, uint32_t rounds) {
    return bench_suite_run((int)suite, rounds);
}
