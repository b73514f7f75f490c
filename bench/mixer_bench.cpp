// The mixer's cost: 16 playing buffers (8- and 16-bit, mono and stereo,
// 11025 to 48000 Hz, looping) mixed in 1024-frame callbacks, as SDL's audio
// thread would, for a number of seconds of audio:
//   mixer_bench [seconds of audio (default 600)]
// prints the host time per second of audio and how many buffers of this
// kind one core could mix in real time; and checks that the callback
// allocates nothing and makes no system call but the mutex's futex: the
// loop runs on a thread whose other system calls a seccomp filter traps and
// counts, and malloc is counted while it runs. Exit code 1 when either
// count is not 0.
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "winui/mixer.h"

extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);

namespace {

constexpr u32 kBuffers = 16;
constexpr u32 kCallbackFrames = 1024;

std::atomic<bool> counting{false};
std::atomic<u64> allocations{0};
std::atomic<u64> trapped_calls{0};
constexpr u64 kShownCalls = 8;
int trapped_numbers[kShownCalls];

void count_allocation() {
    if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1);
}

double now_seconds() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void on_sigsys(int, siginfo_t* info, void* context) {
    const u64 n = trapped_calls.fetch_add(1);
    if (n < kShownCalls) trapped_numbers[n] = info->si_syscall;
    // The trapped call answers -ENOSYS.
    static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RAX] = -ENOSYS;
}

// From here on this thread may make only the futex, signal-return and exit
// calls; anything else raises SIGSYS instead of running.
bool trap_system_calls() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_futex, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_rt_sigreturn, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_exit, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

struct Buffer {
    std::vector<u8> bytes;
    SoundBuffer b{};
};

void fill(Buffer& buffer, i32 channels, i32 bits, i32 frequency, u32 frames, u32 seed) {
    buffer.bytes.resize(static_cast<size_t>(frames) * channels * bits / 8);
    for (size_t i = 0; i < buffer.bytes.size(); ++i)
        buffer.bytes[i] = static_cast<u8>((i * 37 + seed * 11) ^ (i >> 7));
    SoundBuffer& b = buffer.b;
    b.data = buffer.bytes.data();
    b.size = static_cast<u32>(buffer.bytes.size());
    b.channels = channels;
    b.bits = bits;
    b.frequency = frequency;
    b.block_align = static_cast<u32>(channels * bits / 8);
    b.playing = 1;
    b.looping = 1;
    sound_gains(-100 * static_cast<i32>(seed), 300 * (static_cast<i32>(seed % 5) - 2), &b.left_gain,
                &b.right_gain);
}

}  // namespace

extern "C" void* malloc(size_t n) {
    count_allocation();
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t count, size_t n) {
    count_allocation();
    return __libc_calloc(count, n);
}
extern "C" void* realloc(void* p, size_t n) {
    count_allocation();
    return __libc_realloc(p, n);
}

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 600;
    const i32 formats[][3] = {{2, 16, 22050}, {1, 16, 22050}, {1, 8, 11025}, {2, 8, 22050},
                              {2, 16, 44100}, {1, 16, 48000}, {1, 8, 22050}, {2, 16, 11025}};
    static Buffer buffers[kBuffers];
    for (u32 i = 0; i < kBuffers; ++i) {
        const i32* f = formats[i % 8];
        fill(buffers[i], f[0], f[1], f[2], 20000 + 777 * i, i);
        std::lock_guard<std::mutex> lock(mixer_mutex());
        buffers[i].b.slot = static_cast<u32>(mixer_add_buffer_locked(&buffers[i].b));
    }
    set_mixer_output_rate(44100);
    const u32 callbacks = static_cast<u32>(seconds * 44100 / kCallbackFrames) + 1;
    static i16 stream[kCallbackFrames * 2];

    struct sigaction action {};
    action.sa_sigaction = on_sigsys;
    action.sa_flags = SA_SIGINFO;
    sigaction(SIGSYS, &action, nullptr);

    bool trapped = false;
    double elapsed = 0;
    u32 checksum = 0;
    u64 calls_before = 0, calls_in_loop = 0;
    std::thread audio([&] {
        trapped = trap_system_calls();
        counting.store(true);
        calls_before = trapped_calls.load();
        const double start = now_seconds();
        for (u32 k = 0; k < callbacks; ++k) {
            mixer_callback(nullptr, reinterpret_cast<u8*>(stream), sizeof stream);
            checksum = checksum * 31 + static_cast<u16>(stream[k % (2 * kCallbackFrames)]);
        }
        elapsed = now_seconds() - start;
        counting.store(false);
        calls_in_loop = trapped_calls.load() - calls_before;
    });
    audio.join();

    const double audio_seconds = callbacks * static_cast<double>(kCallbackFrames) / 44100;
    const double per_second = elapsed / audio_seconds;
    std::printf(
        "mixer: %u buffers, %.0f s of audio in %.3f s: %.3f ms per second of audio, "
        "%.0fx real time (checksum %08X)\n",
        kBuffers, audio_seconds, elapsed, per_second * 1000, 1 / per_second, checksum);
    std::printf("mixer: %llu allocations, %llu system calls besides the mutex%s\n",
                static_cast<unsigned long long>(allocations.load()),
                static_cast<unsigned long long>(calls_in_loop),
                trapped ? "" : " (not counted: no seccomp filter)");
    for (u64 i = calls_before; i < std::min(calls_before + calls_in_loop, kShownCalls); ++i)
        std::printf("mixer: system call %d in the callback\n", trapped_numbers[i]);
    return allocations.load() == 0 && calls_in_loop == 0 ? 0 : 1;
}
