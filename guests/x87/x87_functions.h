// Floating-point functions as the compiler builds them, each behind the same
// signature so that a caller can run them all alike: two 64-bit inputs (the
// bit patterns of doubles, floats in the low half, or integers) and the
// result's bit pattern through out. The same source is built for the guest
// (i686, x87) and for the host (SSE doubles), and the two must agree bit for
// bit.
#ifndef X87_FUNCTIONS_H
#define X87_FUNCTIONS_H

#include <stdint.h>

typedef void (*X87Function)(uint64_t a, uint64_t b, uint64_t* out);

// What a function's inputs are, for the caller that makes them.
enum X87Inputs {
    X87_DOUBLES,   // any doubles, the special values included
    X87_FLOATS,    // any floats, in the low halves
    X87_RANGE,     // doubles in [lo, hi)
    X87_INTEGERS,  // integers in [lo, hi), as 64-bit two's complement
};

struct X87FunctionInfo {
    const char* name;
    int inputs;
    double lo, hi;
};

// Both end with a null entry and list the functions in the same order.
extern const struct X87FunctionInfo x87_function_info[];
extern const X87Function x87_functions[];

// The guest's entry point: answers x87_functions.
const X87Function* x87_table(void);

#endif
