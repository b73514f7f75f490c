#include "host/signals.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "host/call_chain.h"

#include "runtime/cpu_state.h"
#include "runtime/guest_memory.h"
#include "runtime/kernel32_runtime.h"

namespace {

// Static: the handler must run even when the fault is a stack overflow.
alignas(16) u8 signal_stack[kSignalStackSize];

constexpr size_t kShimNameShown = 128;

// Appends into a fixed buffer; everything here is async-signal-safe.
struct LineBuffer {
    char* out;
    size_t size;
    size_t len = 0;

    void put(char c) {
        if (len + 1 < size) out[len++] = c;
    }
    void text(const char* s, size_t limit = SIZE_MAX) {
        for (size_t i = 0; s[i] && i < limit; ++i) put(s[i]);
    }
    void unsigned_decimal(u64 v) {
        char digits[20];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v);
        while (n) put(digits[--n]);
    }
    void decimal(i64 v) {
        if (v < 0) {
            put('-');
            unsigned_decimal(static_cast<u64>(0) - static_cast<u64>(v));
        } else {
            unsigned_decimal(static_cast<u64>(v));
        }
    }
    void hex(u64 v, int width, bool upper) {
        const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
        char buf[16];
        int n = 0;
        do {
            buf[n++] = digits[v & 15];
            v >>= 4;
        } while (v);
        while (n < width) buf[n++] = '0';
        while (n) put(buf[--n]);
    }
    // As printf's %p does here.
    void pointer(const void* p) {
        if (!p) {
            text("(nil)");
            return;
        }
        text("0x");
        hex(reinterpret_cast<uintptr_t>(p), 1, false);
    }
    void finish() {
        if (size > 0) out[len] = '\0';
    }
};

void write_all(const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(2, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        p += w;
        n -= static_cast<size_t>(w);
    }
}

}  // namespace

size_t format_state_line(char* out, size_t size, const char* what) {
    // Read once each, without the lock: the values the last thread that ran
    // guest code or a shim left there.
    const volatile GuestCpuState& state = guest_cpu;
    u32 site = state.last_call_site;
    const char* shim = state.shim_name;
    u32 indirect_calls = state.indirect_call_count;
    LineBuffer b{out, size};
    b.text("\n[host] ");
    b.text(what);
    b.text(": in sub_");
    b.hex(site, 8, true);
    b.text(", last import ");
    b.text(shim ? shim : "(none)", kShimNameShown);
    b.text(", ");
    b.unsigned_decimal(indirect_calls);
    b.text(" indirect calls\n");
    b.finish();
    return b.len;
}

namespace {

constexpr size_t kChainShown = 24;

// A fault the kernel raised at an address in the guest's reservation (its
// guard band included) is the guest's: the interpreter's handlers and the
// shims reach guest memory only there. Every other fault, and a fault
// signal sent rather than raised by a fault, is the host's own.
bool fault_is_the_guests(const siginfo_t* info) {
    if (!info || info->si_code <= 0) return false;
    const uintptr_t host = reinterpret_cast<uintptr_t>(info->si_addr);
    const uintptr_t base = reinterpret_cast<uintptr_t>(guest_cpu.guest_base);
    return base && host >= base && host - base < kGuestSpaceSize + kGuestGuardSize;
}

void put_frame(LineBuffer& b, const CallFrame& f) {
    if (f.function[0]) {
        b.text(f.function);
        b.text(" (");
        b.text(f.library[0] ? f.library : "?");
        b.text(")");
    } else {
        b.text(f.library[0] ? f.library : "?");
        b.text(" at 0x");
        b.hex(f.ip, 1, false);
    }
}

// The fault of the host itself: the signal, the function it came in and
// its call chain; never the guest's position, which says nothing here.
void report_host_crash(int signal_number, void* context) {
    CallFrame frames[kChainShown];
    const size_t n = context ? host_call_chain(context, frames, kChainShown) : 0;
    char line[512];
    LineBuffer b{line, sizeof line};
    b.text("\n[host] the game host itself crashed: signal ");
    b.decimal(signal_number);
    const char* description = sigdescr_np(signal_number);
    b.text(" (");
    b.text(description ? description : "unknown signal");
    b.text(")");
    // Where a library has no name for the faulting function, the first
    // caller it has one for says whose call it was.
    size_t named = 0;
    while (named < n && !frames[named].function[0]) ++named;
    if (n > 0) {
        b.text(" in ");
        if (named == 0) {
            put_frame(b, frames[0]);
        } else {
            b.text(frames[0].library[0] ? frames[0].library : "an unknown place");
            if (named < n) {
                b.text(", called from ");
                put_frame(b, frames[named]);
            }
        }
    }
    b.text(", not in the game's code\n");
    write_all(line, b.len);
    for (size_t i = 0; i < n; ++i) {
        LineBuffer f{line, sizeof line};
        f.text("[host]   #");
        f.unsigned_decimal(i);
        f.text(" ");
        put_frame(f, frames[i]);
        f.text("\n");
        write_all(line, f.len);
    }
}

}  // namespace

void on_fault_signal(int signal_number, siginfo_t* info, void* context) {
    if (!fault_is_the_guests(info)) {
        report_host_crash(signal_number, context);
        _exit(kFaultExitCode);
    }
    char line[512];
    LineBuffer b{line, sizeof line};
    b.text("\n[host] signal ");
    b.decimal(signal_number);
    b.text(" at host address ");
    const void* address = info->si_addr;
    b.pointer(address);
    // The guest address says where the guest went.
    b.text(" (guest address 0x");
    b.hex(reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(guest_cpu.guest_base),
          8, true);
    b.text(")");
    write_all(line, b.len);
    size_t n = format_state_line(line, sizeof line, "fault");
    write_all(line, n);
    _exit(kFaultExitCode);
}

void install_fault_handlers() {
    std::signal(SIGPIPE, SIG_IGN);
    prepare_call_chain();
    stack_t stack{};
    stack.ss_sp = signal_stack;
    stack.ss_size = sizeof signal_stack;
    stack.ss_flags = 0;
    sigaltstack(&stack, nullptr);

    struct sigaction action {};
    action.sa_sigaction = on_fault_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_ONSTACK | SA_SIGINFO;
    const int faults[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
    for (int s : faults) sigaction(s, &action, nullptr);
}

void print_guest_position(const char* what) {
    char line[512];
    size_t n = format_state_line(line, sizeof line, what);
    std::fflush(stderr);
    write_all(line, n);
}

void* watchdog_thread(void* seconds) {
    timespec left{static_cast<time_t>(reinterpret_cast<uintptr_t>(seconds)), 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    print_guest_position("watchdog");
    orderly_exit(kWatchdogExitCode);
}

void start_watchdog(u32 seconds) {
    if (seconds == 0) return;
    pthread_t thread;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    void* arg = reinterpret_cast<void*>(static_cast<uintptr_t>(seconds));
    if (pthread_create(&thread, &attr, watchdog_thread, arg) != 0) {
        std::fprintf(stderr, "[host] cannot start the watchdog\n");
    }
    pthread_attr_destroy(&attr);
}
