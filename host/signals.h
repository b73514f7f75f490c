// The host's fault handler, the watchdog, and the state line both print to
// say where the guest was.
#pragma once

#include <csignal>
#include <cstddef>

#include "runtime/types.h"

constexpr size_t kSignalStackSize = 64 * 1024;
constexpr int kFaultExitCode = 3;
constexpr int kWatchdogExitCode = 4;

// Ignores SIGPIPE and installs on_fault_signal for SIGSEGV, SIGBUS, SIGFPE
// and SIGILL on the calling thread's alternate stack.
void install_fault_handlers();
// A fault at a guest address prints "[host] signal ..." and the state line;
// any other is the host's own crash, told by the function it came in and
// the host's call chain. Either ends with status 3 without exit handlers.
// Async-signal-safe: no stdio, no allocation.
void on_fault_signal(int signal_number, siginfo_t* info, void* context);

// Formats the state line ("\n[host] <what>: in sub_..., last import ...,
// ... indirect calls\n") into out; answers its length. Async-signal-safe.
size_t format_state_line(char* out, size_t size, const char* what);
// The state line to the standard error stream. Reads the guest state without
// the big guest lock.
void print_guest_position(const char* what);

// Sleeps, prints the state line with "watchdog" and ends with status 4.
void* watchdog_thread(void* seconds);
// Starts the detached watchdog thread; 0 seconds starts nothing.
void start_watchdog(u32 seconds);
