#include "host/signals.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include "interp_snippets/fault_in_handler.h"
#include "runtime/cpu_state.h"
#include "runtime/guest_memory.h"
#include "runtime/mach.h"
#include "tests/interp/guest_code.h"

namespace {

std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

std::string state_line(const char* what) {
    char line[512];
    format_state_line(line, sizeof line, what);
    return line;
}

TEST(StateLine, SaysWhereTheGuestWas) {
    guest_cpu.last_call_site = 0x004A7C74;
    guest_cpu.shim_name = "GetTickCount";
    EXPECT_EQ(state_line("fault"),
              "\n[host] fault: in sub_004A7C74, last import GetTickCount, 0 indirect calls\n");
    guest_cpu.last_call_site = 0x1F;
    guest_cpu.shim_name = nullptr;
    guest_cpu.indirect_call_count = 4000000000u;
    EXPECT_EQ(state_line("watchdog"),
              "\n[host] watchdog: in sub_0000001F, last import (none), 4000000000 indirect "
              "calls\n");
    guest_cpu.indirect_call_count = 0;

    char small[16];
    size_t n = format_state_line(small, sizeof small, "watchdog");
    EXPECT_EQ(n, sizeof small - 1);
    EXPECT_EQ(std::string(small), std::string("\n[host] watchdog").substr(0, 15));
}

[[gnu::noinline]] int recurse(int depth) {
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    if (frame[0] == 0x7F && depth < 0) return 0;
    return recurse(depth + 1) + frame[0];
}

using FaultTest = void (*)();

// recurse() as the call chain names it, a copy the compiler made included.
#define RECURSE_NAME "recurse\\(int\\)( \\[clone [.a-z0-9]+\\])?"
const char kRecurse[] = RECURSE_NAME;

struct FaultCase {
    const char* name;
    FaultTest trigger;
    int signal_number;
    const char* function;  // as the call chain names it
};

void touch_uncommitted_guest_memory() { guest_write32(0x00001000, 1); }
void divide_by_zero() {
    volatile int zero = 0;
    volatile int numerator = 7;
    volatile int x = numerator / zero;
    (void)x;
}
// Each keeps a frame of its own in the chain: no tail call to raise.
[[gnu::noinline]] void raise_ill() {
    raise(SIGILL);
    __asm__ volatile("");
}
[[gnu::noinline]] void raise_bus() {
    raise(SIGBUS);
    __asm__ volatile("");
}
void overflow_the_stack() { recurse(0); }
void touch_a_page_outside_the_reservation() {
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile char*>(page) = 1;
}

// A fault at a guest address is the guest's: the signal, the guest address
// and where the guest was.
TEST(FaultHandlerDeathTest, AGuestFaultPrintsTheSignalAndTheStateLineAndEndsWithThree) {
    guest_memory_reserve();
    EXPECT_EXIT(
        {
            guest_cpu.last_call_site = 0x00401234;
            guest_cpu.shim_name = "ReadFile";
            install_fault_handlers();
            touch_uncommitted_guest_memory();
        },
        ::testing::ExitedWithCode(kFaultExitCode),
        "^\n\\[host\\] signal 11 at host address 0x[0-9a-f]+ \\(guest address 0x00001000\\)" +
            escaped("\n[host] fault: in sub_00401234, last import ReadFile, 0 indirect calls\n") +
            "$");
}

// Every other fault is the host's own: told by the function it came in and
// the host's call chain, never by where the guest was.
TEST(FaultHandlerDeathTest, AHostFaultIsToldAsTheHostsWithItsCallChain) {
    guest_memory_reserve();
    const FaultCase cases[] = {
        {"integer division by zero", divide_by_zero, SIGFPE, "divide_by_zero\\(\\)"},
        {"SIGILL", raise_ill, SIGILL, "raise_ill\\(\\)"},
        {"SIGBUS", raise_bus, SIGBUS, "raise_bus\\(\\)"},
        {"outside the reservation", touch_a_page_outside_the_reservation, SIGSEGV,
         "touch_a_page_outside_the_reservation\\(\\)"},
        // Only an alternate stack lets the handler run here.
        {"stack overflow", overflow_the_stack, SIGSEGV, kRecurse},
    };
    for (const FaultCase& c : cases) {
        const std::string want =
            "^\n\\[host\\] the game host itself crashed: signal " + std::to_string(c.signal_number) +
            " \\(" + escaped(sigdescr_np(c.signal_number)) +
            "\\) in [^\n]+, not in the game's code\n(\\[host\\]   #[0-9]+ [^\n]+\n)*"
            "\\[host\\]   #[0-9]+ \\(anonymous namespace\\)::" + c.function +
            " \\(host_signals_test\\)\n(\\[host\\]   #[0-9]+ [^\n]+\n)*$";
        EXPECT_EXIT(
            {
                guest_cpu.last_call_site = 0x00401234;
                guest_cpu.shim_name = "ReadFile";
                install_fault_handlers();
                c.trigger();
            },
            ::testing::ExitedWithCode(kFaultExitCode), want)
            << c.name;
    }
}

TEST(FaultHandlerDeathTest, NamesTheFaultingGuestAddress) {
    guest_memory_reserve();
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<void*>(guest_ptr(0x00002468)));
    std::string want = escaped(std::string("signal 11 at host address ") + address +
                               " (guest address 0x00002468)\n[host] fault: in sub_00000000, "
                               "last import (none)");
    EXPECT_EXIT(
        {
            install_fault_handlers();
            guest_write8(0x00002468, 1);
        },
        ::testing::ExitedWithCode(kFaultExitCode), want);
}

// The interpreter keeps guest registers in host registers inside its
// handlers: a fault there still names the address those registers made, the
// function the guest called last and its indirect call.
TEST(FaultHandlerDeathTest, AFaultInsideAHandlerTellsWhereTheGuestWas) {
    EXPECT_EXIT(
        {
            install_fault_handlers();
            install_code(snippet_fault_in_handler, sizeof snippet_fault_in_handler);
            guest_cpu.indirect_call_count = 0;
            guest_cpu.shim_name = nullptr;
            run_guest(guest_word(kCodeBase));
        },
        ::testing::ExitedWithCode(kFaultExitCode),
        // faulting is at 0x00401020.
        "\\(guest address 0x33334333\\)\n\\[host\\] fault: in sub_00401020, last "
        "import \\(none\\), 1 indirect calls\n$");
}

// A guest thread other than the main one that runs out of host stack is
// still reported, as the host's: it has an alternate signal stack of its own.
TEST(FaultHandlerDeathTest, ReportsAStackOverflowOnAGuestThread) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            install_fault_handlers();
            std::thread([] {
                mach_enter();
                recurse(0);
            }).join();
        },
        ::testing::ExitedWithCode(kFaultExitCode),
        "\\[host\\] the game host itself crashed: signal 11 \\(Segmentation fault\\) in "
        "\\(anonymous namespace\\)::" RECURSE_NAME " \\(host_signals_test\\)");
}

TEST(FaultHandler, IgnoresBrokenPipes) {
    install_fault_handlers();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    EXPECT_EQ(write(fds[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    close(fds[1]);
}

TEST(WatchdogDeathTest, EndsAWaitingRunWithFour) {
    EXPECT_EXIT(
        {
            guest_cpu.last_call_site = 0x00405678;
            guest_cpu.shim_name = "PeekMessageA";
            start_watchdog(1);
            for (;;) pause();
        },
        ::testing::ExitedWithCode(kWatchdogExitCode),
        escaped("\n[host] watchdog: in sub_00405678, last import PeekMessageA, 0 indirect "
                "calls\n") +
            "$");
}

}  // namespace
