// The handler chain must not grow the host stack: a chain through every
// kind of control-transfer handler and through the MOV and single-operand
// families reaches its probes at one host stack depth, and a long guest loop
// runs on a small host stack. Built in every build type, since the handler
// sources always get the sibling-call flags.
#include "interp_snippets/flat_chain.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "interp/hooks.h"
#include "interp/interp.h"
#include "interp_snippets/long_loop.h"
#include "runtime/guest_memory.h"
#include "runtime/mach.h"
#include "runtime/shim.h"
#include "tests/interp/guest_code.h"

namespace {

// Entry table at the start of flat_chain.asm.
enum FlatChainEntry : u32 {
    kMain,
    kProbe,
    kPatchGoOn,
    kPatchRedirect,
    kPatchTarget,
    kIat,
    kNullPointer,
    kRegTarget
};
u32 entry(FlatChainEntry e) { return guest_word(kCodeBase + 4 * e); }

std::vector<std::uintptr_t> probe_depths;
int patch_calls = 0;
int yields = 0;

[[gnu::noinline]] void probe() {
    volatile int local = 0;
    probe_depths.push_back(reinterpret_cast<std::uintptr_t>(&local));
    guest_cpu.esp += 4;
}

void answer_shim() {
    guest_cpu.eax = 0x77;
    guest_cpu.esp += 4;
}
const ShimTable kShims[] = {{"FlatChainAnswer", answer_shim}, {nullptr, nullptr}};

void install_flat_chain() {
    install_code(snippet_flat_chain, sizeof snippet_flat_chain);
    shim_register_table(kShims);
    guest_write32(entry(kIat), shim_thunk_by_name("FlatChainAnswer"));
    interp_hook_add_native(entry(kProbe), probe);
    interp_hook_add_patch(entry(kPatchGoOn), [] {
        ++patch_calls;
        return u32{0};
    });
    interp_hook_add_patch(entry(kPatchRedirect), [] {
        ++patch_calls;
        return guest_word(kCodeBase + 4 * kPatchTarget);
    });
    yield_hook = [] { ++yields; };
}

void run_flat_chain() {
    install_flat_chain();
    const GuestRegs regs{.ecx = 0x10000, .ebx = entry(kRegTarget), .esi = kCodeBase, .edi = 1};
    testing::internal::CaptureStderr();
    run_guest(entry(kMain), regs);  // makes the cache, so the budget can be set
    probe_depths.clear();
    // Expire the budget inside the chain.
    host_thread().thread_budget = 2;
    const GuestRun run = run_guest(entry(kMain), regs);
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(run.eax, 0x77u);
    EXPECT_EQ(run.esp_delta(), 4);
    EXPECT_EQ(patch_calls, 2 * 2 * 2);
    EXPECT_GE(yields, 1);
    EXPECT_NE(err.find("ICALL: unresolved VA 0x00000000"), std::string::npos);
    // main's two probes, and in each pass one of its own, one through
    // [esi + 4], one through [esi + edi*4] and one at its end.
    ASSERT_EQ(probe_depths.size(), 2u + 2 * 4);
    for (std::uintptr_t depth : probe_depths) EXPECT_EQ(depth, probe_depths.front());
}

}  // namespace

TEST(FlatChain, EveryHandlerKindKeepsTheHostStackFlat) { run_flat_chain(); }

TEST(FlatChain, EveryGenericHandlerKindKeepsTheHostStackFlat) {
    setenv("INTERP_GENERIC", "", 1);
    run_flat_chain();
}

namespace {

struct LoopRun {
    u32 iterations;
    u32 ecx_after;
    double seconds;
};

void* run_long_loop(void* arg) {
    auto* loop = static_cast<LoopRun*>(arg);
    const auto start = std::chrono::steady_clock::now();
    loop->ecx_after = run_guest(kCodeBase, {.ecx = loop->iterations}).ecx;
    loop->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return nullptr;
}

}  // namespace

TEST(FlatChain, HundredMillionIterationsOnA256KStack) {
    install_code(snippet_long_loop, sizeof snippet_long_loop);
    LoopRun loop{100000000, 1, 0};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, run_long_loop, &loop), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(loop.ecx_after, 0u);
    std::printf("[interp] %u iterations (call, ret, loop) in %.2f s\n", loop.iterations,
                loop.seconds);
    // Generous: a few seconds is the expectation on a slow CI machine.
    EXPECT_LT(loop.seconds, 30.0);
}
