// The host's own call chain at a fault, told by function and library names:
// what the fault handler prints when the fault is not the guest's.
// Everything here is async-signal-safe: no allocation, no stdio, no locks.
#pragma once

#include <cstddef>
#include <cstdint>

struct CallFrame {
    uintptr_t ip = 0;
    // The function's name, demangled ("" when the library has no name for
    // it) and the file name of the library or program it lies in ("" when
    // it lies in none).
    char function[160] = "";
    char library[96] = "";
};

// Up to max frames of the thread's chain at the signal's context (a
// ucontext_t*), the faulting function first; answers how many.
size_t host_call_chain(void* signal_context, CallFrame* frames, size_t max);

// The library a code address lies in, by the process's own map; false when
// it lies in none.
bool library_of(uintptr_t ip, char* name, size_t size);

// Makes the first walk's one-time set-up now, outside any fault.
void prepare_call_chain();
