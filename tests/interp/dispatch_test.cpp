#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "interp/handlers.h"
#include "interp/hooks.h"
#include "interp/interp.h"
#include "runtime/guest_memory.h"
#include "runtime/mach.h"
#include "runtime/shim.h"
#include "tests/interp/guest_code.h"

namespace {

u32 install(std::initializer_list<u8> bytes, u32 at = kCodeBase) {
    const std::vector<u8> code(bytes);
    return install_code(code.data(), static_cast<u32>(code.size()), at);
}

// A rel8 or rel32 displacement from the end of an instruction at `at`.
u8 rel8(u32 from_end, u32 target) { return static_cast<u8>(target - from_end); }

// Data words in the code region, away from the code.
constexpr u32 kData = kCodeBase + 0x8000;

int yields = 0;
void count_yield() { ++yields; }

void answer_shim() {
    // cdecl, no arguments: EAX = 0x1234 + ECX.
    guest_cpu.eax = 0x1234 + guest_cpu.ecx;
    guest_cpu.esp += 4;
}
const ShimTable kTestShims[] = {{"InterpTestAnswer", answer_shim}, {nullptr, nullptr}};

u32 answer_thunk() {
    static u32 thunk = 0;
    if (!thunk) {
        shim_register_table(kTestShims);
        thunk = shim_thunk_by_name("InterpTestAnswer");
    }
    return thunk;
}

}  // namespace

TEST(Run, FirstRunMakesCacheAndBudget) {
    const u32 a = install({0xC3});
    EXPECT_EQ(host_thread().thread_dispatch_cache, nullptr);
    run_guest(a);
    auto* cache = static_cast<DispatchCache*>(host_thread().thread_dispatch_cache);
    ASSERT_NE(cache, nullptr);
    EXPECT_EQ(host_thread().thread_budget, kBranchBudget);
    // Only the run's entry address was dispatched.
    u32 used = 0;
    for (const DispatchEntry& e : cache->entries) used += e.record != nullptr;
    EXPECT_EQ(used, 1u);
    EXPECT_EQ(cache->entries[dispatch_hash(a)].guest_addr, a);
}

TEST(Run, RetToZeroEndsRunWithFinalRegisters) {
    // enter 16, 0 / leave / ret
    const u32 a = install({0xC8, 0x10, 0x00, 0x00, 0xC9, 0xC3});
    const GuestRun run = run_guest(a, {.eax = 7, .ecx = 8, .ebp = 0x1234});
    EXPECT_EQ(run.eax, 7u);
    EXPECT_EQ(run.ecx, 8u);
    EXPECT_EQ(run.ebp, 0x1234u);
    EXPECT_EQ(run.esp_delta(), 4);
}

TEST(Run, CallGuestRunsGuestCodeAndRestoresRegisters) {
    // loop to the next instruction (ECX - 1) / ret 8
    const u32 a = install({0xE2, 0x00, 0xC2, 0x08, 0x00});
    mach_enter();
    guest_cpu.eax = 0x55;
    guest_cpu.ecx = 3;
    const u32 esp = guest_cpu.esp;
    const u32 args[2] = {1, 2};
    EXPECT_EQ(call_guest(a, 2, args), 0x55u);
    EXPECT_EQ(guest_cpu.ecx, 3u);
    EXPECT_EQ(guest_cpu.esp, esp);
    EXPECT_NE(guest_function_at(a), nullptr);
    EXPECT_EQ(guest_function_at(0x00500000), nullptr);
    mach_leave();
}

TEST(Run, RetWithCountReleasesItsArguments) {
    const u32 a = install({0xC2, 0x08, 0x00});
    EXPECT_EQ(run_guest(a, {}, {1, 2}).esp_delta(), 12);
}

TEST(Budget, BackwardLoopSpendsOnePerTakenBranch) {
    // l: loop l / ret
    const u32 a = install({0xE2, 0xFE, 0xC3});
    run_guest(a, {.ecx = 1000});
    EXPECT_EQ(host_thread().thread_budget, kBranchBudget - 999);
    // The budget is kept between runs.
    run_guest(a, {.ecx = 11});
    EXPECT_EQ(host_thread().thread_budget, kBranchBudget - 1009);
}

TEST(Budget, ForwardBranchesAndDirectCallsSpendNothing) {
    // jne +0 / jmp +0 / jmp main / sub: ret / main: call sub / ret
    const u32 a =
        install({0x75, 0x00, 0xEB, 0x00, 0xEB, 0x01, 0xC3, 0xE8, 0xFA, 0xFF, 0xFF, 0xFF, 0xC3});
    run_guest(a);
    EXPECT_EQ(host_thread().thread_budget, kBranchBudget);
}

TEST(Budget, GenericCallToLowerAddressSpends) {
    setenv("INTERP_GENERIC", "", 1);
    const u32 a = install({0xEB, 0x01, 0xC3, 0xE8, 0xFA, 0xFF, 0xFF, 0xFF, 0xC3});
    run_guest(a);
    EXPECT_EQ(host_thread().thread_budget, kBranchBudget - 1);
}

TEST(Budget, BackwardJneTakenSpendsOne) {
    // jmp fwd / back: jmp after / fwd: jne back / after: ret
    const u32 a = install({0xEB, 0x02, 0xEB, 0x02, 0x75, 0xFC, 0xC3});
    run_guest(a);
    EXPECT_EQ(host_thread().thread_budget, kBranchBudget - 1);
}

TEST(Budget, GenericBackwardJccSpendsOnlyWhenTaken) {
    setenv("INTERP_GENERIC", "", 1);
    // jmp fwd / back: jmp after / fwd: jne back / after: ret
    const u32 taken = install({0xEB, 0x02, 0xEB, 0x02, 0x75, 0xFC, 0xC3});
    // jmp fwd / back: ret / fwd: je back (not taken) / ret
    const u32 not_taken = install({0xEB, 0x01, 0xC3, 0x74, 0xFD, 0xC3}, kCodeBase + 0x10);
    run_guest(taken);
    EXPECT_EQ(host_thread().thread_budget, kBranchBudget - 1);
    run_guest(not_taken);
    EXPECT_EQ(host_thread().thread_budget, kBranchBudget - 1);
}

TEST(Budget, YieldHookRunsOncePer65536CountedBranches) {
    yield_hook = count_yield;
    const u32 a = install({0xE2, 0xFE, 0xC3});
    // 3 * 65536 + 4 taken branches.
    const GuestRun run = run_guest(a, {.ecx = 3 * 65536 + 5});
    EXPECT_EQ(yields, 3);
    EXPECT_EQ(run.ecx, 0u);
    EXPECT_EQ(host_thread().thread_budget, kBranchBudget - 4);
}

TEST(Budget, NoYieldHookMeansNoYield) {
    yield_hook = nullptr;
    const u32 a = install({0xE2, 0xFE, 0xC3});
    EXPECT_EQ(run_guest(a, {.ecx = 65537}).ecx, 0u);
    EXPECT_EQ(host_thread().thread_budget, kBranchBudget);
}

TEST(Imports, CallThroughImportRunsShimAndGoesOn) {
    // call [kData] / ret
    const u32 a = install({0xFF, 0x15, 0x00, 0x90, 0x40, 0x00, 0xC3});
    guest_write32(kData, answer_thunk());
    const GuestRun run = run_guest(a, {.ecx = 1});
    EXPECT_EQ(run.eax, 0x1235u);
    EXPECT_EQ(run.esp_delta(), 4);
}

TEST(Imports, JumpToThunkWithReturnAddressZeroEndsRun) {
    // jmp [kData]
    const u32 a = install({0xFF, 0x25, 0x00, 0x90, 0x40, 0x00});
    guest_write32(kData, answer_thunk());
    const GuestRun run = run_guest(a, {.ecx = 2});
    EXPECT_EQ(run.eax, 0x1236u);
    EXPECT_EQ(run.esp_delta(), 4);
}

TEST(Imports, DirectJumpToThunkIsNeverLinked) {
    const u32 thunk = answer_thunk();
    // jmp thunk (rel32)
    const u32 a = kCodeBase;
    const u32 rel = thunk - (a + 5);
    install({0xE9, u8(rel), u8(rel >> 8), u8(rel >> 16), u8(rel >> 24)});
    EXPECT_EQ(run_guest(a).eax, 0x1234u);
    EXPECT_EQ(run_guest(a, {.ecx = 1}).eax, 0x1235u);
    EXPECT_EQ(translate_block(a)->link, nullptr);
}

TEST(Icall, NullFunctionPointerAnswersZeroAndGoesOn) {
    // call [kData] / ret
    const u32 a = install({0xFF, 0x15, 0x00, 0x90, 0x40, 0x00, 0xC3});
    guest_write32(kData, 0);
    testing::internal::CaptureStderr();
    const GuestRun run = run_guest(a, {.eax = 5});
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "ICALL: unresolved VA 0x00000000 from 0x00401000\n");
    EXPECT_EQ(run.eax, 0u);
    EXPECT_EQ(run.esp_delta(), 4);
}

TEST(Icall, CallEspTargetsTheEspBeforeThePush) {
    // call esp / ret: the guest stack is no code, so this is an ICALL.
    const u32 a = install({0xFF, 0xD4, 0xC3});
    testing::internal::CaptureStderr();
    const GuestRun run = run_guest(a);
    const std::string err = testing::internal::GetCapturedStderr();
    char expected[64];
    std::snprintf(expected, sizeof expected, "ICALL: unresolved VA 0x%08X from 0x00401000\n",
                  run.entry_esp);
    EXPECT_EQ(err, expected);
}

TEST(DispatchDeathTest, JumpThroughNullIsFatal) {
    // jmp [kData]
    const u32 a = install({0xFF, 0x25, 0x00, 0x90, 0x40, 0x00});
    guest_write32(kData, 0);
    EXPECT_DEATH(run_guest(a),
                 "\\[win32hle\\] FATAL: interp32: jump to 0x00000000, which is "
                 "neither code nor an import \\(from 0x[0-9A-F]{8}\\)");
}

TEST(DispatchDeathTest, ReturnToAllOnesIsFatal) {
    // call next / next: ret 4 (twice: the second returns to 0xFFFFFFFF)
    const u32 a = install({0xE8, 0x00, 0x00, 0x00, 0x00, 0xC2, 0x04, 0x00});
    EXPECT_DEATH(run_guest(a, {}, {0xFFFFFFFF}), "interp32: jump to 0xFFFFFFFF, which is neither");
}

TEST(DispatchDeathTest, JumpOutOfCodeNamesTheLastCall) {
    // call sub / ... sub: jmp 0x00500000
    const u32 a = kCodeBase;
    const u32 sub = a + 0x10;
    install({0xE8, rel8(a + 5, sub), 0x00, 0x00, 0x00, 0xC3});
    const u32 rel = 0x00500000 - (sub + 5);
    install({0xE9, u8(rel), u8(rel >> 8), u8(rel >> 16), u8(rel >> 24)}, sub);
    EXPECT_DEATH(run_guest(a),
                 "jump to 0x00500000, which is neither code nor an import \\(from "
                 "0x00401010\\)");
}

TEST(Reset, OtherThreadsStaleEntryIsNotFollowed) {
    const u32 p = install({0xE2, 0x00, 0xC3});
    const u32 q = install({0xC3}, kCodeBase + 0x100);
    const u32 r = install({0xFF, 0x25, 0x00, 0x90, 0x40, 0x00}, kCodeBase + 0x200);
    guest_write32(kData, p);
    // One long-lived thread: runs P, waits for the reset, then jumps to P
    // through memory, which probes its cache.
    std::atomic<int> step{0};
    std::thread other([&] {
        EXPECT_EQ(run_guest(p, {.ecx = 5}).ecx, 4u);
        step = 1;
        while (step != 2) std::this_thread::yield();
        EXPECT_EQ(run_guest(r, {.ecx = 5}).ecx, 4u);
    });
    while (step != 1) std::this_thread::yield();
    interp_reset();
    EXPECT_EQ(run_guest(q, {.ecx = 5}).ecx, 5u);
    step = 2;
    other.join();
}

namespace {
void reset_from_inside() { interp_reset(); }
}  // namespace

TEST(ResetDeathTest, ResetDuringRunIsFatal) {
    const u32 a = install({0x90, 0xC3});
    interp_hook_add_native(a, reset_from_inside);
    EXPECT_DEATH(run_guest(a), "interp32: reset while guest code runs");
}

namespace {

// Two runs on two threads, each handing the lock over in the middle of
// its run: A lets it go until B is inside its own shim, B until A is done.
std::atomic<int> handover_step{0};

void hand_over_until(int mine, int theirs) {
    mach_block();
    handover_step = mine;
    while (handover_step != theirs) std::this_thread::yield();
    mach_unblock();
    guest_cpu.esp += 4;
}
// cdecl, no arguments.
void hand_over_a() { hand_over_until(1, 2); }
void hand_over_b() { hand_over_until(2, 3); }
const ShimTable kHandOverShims[] = {
    {"InterpTestHandOverA", hand_over_a}, {"InterpTestHandOverB", hand_over_b}, {nullptr, nullptr}};

// flags_setup / call [slot] / pushfd / pop eax / cld / ret
u32 install_hand_over(u32 at, std::initializer_list<u8> flags_setup, u32 slot) {
    std::vector<u8> code(flags_setup);
    for (u8 byte : {u8(0xFF), u8(0x15), u8(slot), u8(slot >> 8), u8(slot >> 16), u8(slot >> 24),
                    u8(0x9C), u8(0x58), u8(0xFC), u8(0xC3)})
        code.push_back(byte);
    return install_code(code.data(), static_cast<u32>(code.size()), at);
}

}  // namespace

TEST(Lock, EachRunKeepsItsDirectionParityAndCacheAcrossHandOvers) {
    shim_register_table(kHandOverShims);
    // std / mov al, 1 / add al, 0: DF set, PF clear.
    const u32 a = install_hand_over(kCodeBase + 0x300, {0xFD, 0xB0, 0x01, 0x04, 0x00}, kData + 8);
    // cld / mov al, 3 / add al, 0: DF clear, PF set.
    const u32 b = install_hand_over(kCodeBase + 0x340, {0xFC, 0xB0, 0x03, 0x04, 0x00}, kData + 12);
    guest_write32(kData + 8, shim_thunk_by_name("InterpTestHandOverA"));
    guest_write32(kData + 12, shim_thunk_by_name("InterpTestHandOverB"));
    handover_step = 0;
    u32 flags_a = 0;
    std::thread other([&] {
        flags_a = run_guest(a).eax;
        handover_step = 3;
    });
    while (handover_step != 1) std::this_thread::yield();
    const u32 flags_b = run_guest(b).eax;
    other.join();
    // Bit 1 always; A: DF; B: PF. ZF, SF, CF and OF clear in both.
    EXPECT_EQ(flags_a & 0xCC7, 0x402u);
    EXPECT_EQ(flags_b & 0xCC7, 0x006u);
}
