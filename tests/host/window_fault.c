// An SDL_CreateWindow that faults, preloaded into the game host by its crash
// test: a fault in a library the host calls, far from the game's code.
#include <stdint.h>

// Read at run time, so the compiler cannot turn the store into a trap.
volatile uintptr_t window_fault_address = 16;

void* SDL_CreateWindow(const char* title, int x, int y, int w, int h, unsigned flags) {
    (void)title, (void)x, (void)y, (void)h, (void)flags;
    *(volatile int*)window_fault_address = w;
    return 0;
}
