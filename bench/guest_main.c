// The benchmark as an ordinary guest program, for the host's --run: the
// checksum of a fixed number of rounds to the standard output.
#include "guest.h"
#include "kernels.h"

#ifndef BENCH_ROUNDS
#define BENCH_ROUNDS 8
#endif

int guest_main(void) {
    guest_print("bench checksum 0x%08X rounds %u\n", (unsigned)bench_kernels(BENCH_ROUNDS),
                (unsigned)BENCH_ROUNDS);
    return 0;
}
