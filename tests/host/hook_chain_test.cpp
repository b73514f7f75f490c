// Two adaptations' hooks at one guest address both run.
#include "host/hook_chain.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Collects one digit per hook that runs, so the text gives both which hooks ran and in what order.
// It must be cleared before each run that is checked.
std::string ran;
// What the first hook answers: 0 lets the next hook in the chain run, another value ends the chain
// and becomes its answer.
u32 first_answer = 0;
u32 first() {
    ran += "1";
    return first_answer;
}
u32 second() {
    ran += "2";
    return 0x1234;
}
u32 third() {
    ran += "3";
    return 0;
}

u32 run_hook_at(u32 address) {
    const InterpHook* hook = interp_hook_find(address, HOOK_PATCH);
    EXPECT_NE(hook, nullptr);
    // A missing hook has already failed the expectation above; the 0 keeps the test from calling
    // through a null pointer.
    return hook ? reinterpret_cast<PatchHookFn>(hook->fn)() : 0;
}

TEST(HookChain, TheSecondHookRunsUnlessTheFirstSendsTheGuestElsewhere) {
    EXPECT_TRUE(add_patch_hook_chained(0x401000, first));
    EXPECT_TRUE(add_patch_hook_chained(0x401000, second));
    const struct {
        u32 first_answer;
        const char* ran;
        u32 answer;
    } cases[] = {{0, "12", 0x1234}, {0x5000, "1", 0x5000}};
    for (const auto& c : cases) {
        ran.clear();
        first_answer = c.first_answer;
        EXPECT_EQ(run_hook_at(0x401000), c.answer);
        EXPECT_EQ(ran, c.ran);
    }
    // A third at the same place runs last; a hook elsewhere stays alone.
    EXPECT_TRUE(add_patch_hook_chained(0x401000, third));
    EXPECT_TRUE(add_patch_hook_chained(0x402000, third));
    ran.clear();
    first_answer = 0;
    EXPECT_EQ(run_hook_at(0x401000), 0x1234u);
    EXPECT_EQ(ran, "12");  // the second sent the guest elsewhere
    ran.clear();
    EXPECT_EQ(run_hook_at(0x402000), 0u);
    EXPECT_EQ(ran, "3");
}

TEST(HookChain, AFullChainAddsNothing) {
    // Two hooks at each of kChainedHooksMax addresses use up the room for chains. After that a
    // lone hook still fits at a new address, a second one there is refused, and the first keeps
    // working.
    for (u32 k = 0; k < kChainedHooksMax; ++k) {
        EXPECT_TRUE(add_patch_hook_chained(0x410000 + k, first));
        EXPECT_TRUE(add_patch_hook_chained(0x410000 + k, third));
    }
    EXPECT_TRUE(add_patch_hook_chained(0x420000, first));
    EXPECT_FALSE(add_patch_hook_chained(0x420000, third));
    ran.clear();
    first_answer = 0;
    run_hook_at(0x420000);
    EXPECT_EQ(ran, "1");
}

}  // namespace
