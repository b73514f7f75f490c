// Guest functions that compute with the ALU handlers, run through
// call_guest in the default and the generic mode.
#include <gtest/gtest.h>

#include <cstdlib>

#include "interp/handlers.h"
#include "interp/interp.h"
#include "interp_snippets/alu_loops.h"
#include "runtime/mach.h"
#include "runtime/shim.h"
#include "tests/interp/guest_code.h"

namespace {

enum Entry : u32 { kSumToEcx, kCountDown, kAddArgs, kTableSum, kCallWithArgs };

class AluRunTest : public testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (GetParam()) setenv("INTERP_GENERIC", "", 1);
        if (handler_tables.generic[OP_ADD_RR32] == interp_not_implemented)
            GTEST_SKIP() << "the generic ALU handlers are not built";
        install_code(snippet_alu_loops, sizeof snippet_alu_loops);
    }
    static u32 entry(Entry e) { return guest_word(kCodeBase + 4 * e); }
    // call_guest with the registers a snippet reads set first.
    static u32 call(Entry e, u32 ecx, u32 edx, std::initializer_list<u32> args = {}) {
        mach_enter();
        guest_cpu.ecx = ecx;
        guest_cpu.edx = edx;
        const u32 answer = call_guest(entry(e), static_cast<u32>(args.size()), args.begin());
        mach_leave();
        return answer;
    }
};

}  // namespace

TEST_P(AluRunTest, LoopsAndCallsAnswerTheRightEax) {
    EXPECT_EQ(call(kSumToEcx, 100, 0), 5050u);
    EXPECT_EQ(call(kCountDown, 0, 10), 30u);
    EXPECT_EQ(call(kAddArgs, 0, 0, {0x40000000, 0x12345678}), 0x52345678u);
    EXPECT_EQ(call(kTableSum, 8, 0), 255u);
    EXPECT_EQ(call(kTableSum, 3, 0), 7u);
    // PUSH imm: special_PUSH_I, or its generic handler once that is built.
    if (interp_generic_mode() && handler_tables.generic[OP_PUSH_I] == interp_not_implemented)
        return;
    EXPECT_EQ(call(kCallWithArgs, 0, 0), 11u);
}

TEST_P(AluRunTest, BackwardJneSpendsBudgetPerIteration) {
    call(kCountDown, 0, 1);  // makes the cache and budget
    const i32 before = host_thread().thread_budget;
    EXPECT_EQ(call(kCountDown, 0, 1000), 3000u);
    EXPECT_EQ(before - host_thread().thread_budget, 999);
}

INSTANTIATE_TEST_SUITE_P(Modes, AluRunTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "Generic" : "Default";
                         });
