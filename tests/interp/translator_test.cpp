#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <vector>

#include "interp/handlers.h"
#include "interp/hooks.h"
#include "interp/interp.h"
#include "tests/interp/guest_code.h"
#include "tests/interp/marker_handlers.h"

namespace {

u32 install(std::initializer_list<u8> bytes, u32 at = kCodeBase) {
    const std::vector<u8> code(bytes);
    return install_code(code.data(), static_cast<u32>(code.size()), at);
}

u32 cell(u32 address) {
    const CodeRange* range = code_range_of(address);
    return range ? range->map[address - range->start] : 0;
}

u32 index_of(const DecodedRecord* r) {
    for (u32 a = 0; a < kMaxArenas; ++a)
        if (code_arenas[a] && r >= code_arenas[a] && r < code_arenas[a] + kArenaRecords)
            return a * kArenaRecords + static_cast<u32>(r - code_arenas[a]);
    return 0;
}

void no_op() {}
u32 go_on() { return 0; }

HandlerFn selected(const DecodedRecord& r) {
    int wants = 0;
    return select_handler(&r, &wants);
}

}  // namespace

TEST(CodeRanges, NinthRangeIsRefused) {
    for (u32 i = 0; i < kMaxCodeRanges; ++i)
        EXPECT_EQ(code_range_add(0x01000000 + i * 0x1000, 0x1000), 0);
    EXPECT_EQ(code_range_add(0x02000000, 0x1000), -1);
    EXPECT_EQ(code_range_count, kMaxCodeRanges);
}

TEST(CodeRanges, AddressBelongsToFirstRangeThatHoldsIt) {
    ASSERT_EQ(code_range_add(0x01000000, 0x2000), 0);
    ASSERT_EQ(code_range_add(0x01001000, 0x2000), 0);
    EXPECT_EQ(code_range_of(0x01001800), &code_ranges[0]);
    EXPECT_EQ(code_range_of(0x01002800), &code_ranges[1]);
    EXPECT_EQ(code_range_of(0x00FFFFFF), nullptr);
    EXPECT_EQ(code_range_of(0x01003000), nullptr);
}

TEST(Translator, AddressOutsideEveryRangeAllocatesNothing) {
    install({0x90, 0xC3});
    const u32 before = next_record;
    EXPECT_EQ(translate_block(0x00500000), nullptr);
    EXPECT_EQ(next_record, before);
}

TEST(Translator, SecondRequestAnswersTheSameRecords) {
    const u32 a = install({0x90, 0xC3});
    DecodedRecord* first = translate_block(a);
    ASSERT_NE(first, nullptr);
    const u32 used = next_record;
    EXPECT_EQ(translate_block(a), first);
    EXPECT_EQ(translate_block(a + 1), first + 1);
    EXPECT_EQ(next_record, used);
    EXPECT_EQ(first->op, OP_NOP);
    EXPECT_EQ(first[1].op, OP_RET);
    EXPECT_EQ(cell(a), index_of(first));
    EXPECT_EQ(cell(a + 1), index_of(first + 1));
}

TEST(Translator, FallThroughIntoTranslatedCodeEndsWithChain) {
    const u32 a = install({0x90, 0x90, 0xC3});
    DecodedRecord* later = translate_block(a + 1);
    DecodedRecord* r = translate_block(a);
    EXPECT_EQ(r[0].op, OP_NOP);
    EXPECT_EQ(r[1].op, OP_CHAIN);
    EXPECT_EQ(r[1].link, later);
    EXPECT_EQ(r[1].eip, a + 1);
    EXPECT_EQ(r[1].length, 0);
    EXPECT_EQ(r[1].handler, generic_CHAIN);
    EXPECT_EQ(cell(a + 1), index_of(later));
}

TEST(Translator, FallThroughOutOfEveryRangeEndsWithJmpStub) {
    const u32 a = install({0x90}, kCodeRegion + kCodeRegionSize - 1);
    DecodedRecord* r = translate_block(a);
    EXPECT_EQ(r[1].op, OP_JMP);
    EXPECT_EQ(r[1].imm, kCodeRegion + kCodeRegionSize);
    EXPECT_EQ(r[1].eip, r[1].imm);
    EXPECT_EQ(r[1].link, nullptr);
    EXPECT_EQ(r[1].handler, special_JMP_counted);
}

TEST(Translator, BlockAtArenaEndGoesOnInTheNextArena) {
    const u32 a = install({0x90, 0x90, 0xC3});
    next_record = 0x7FFA;
    DecodedRecord* r = translate_block(a);
    EXPECT_EQ(index_of(r), 0x7FFAu);
    EXPECT_EQ(r[1].op, OP_JMP);
    EXPECT_EQ(r[1].imm, a + 1);
    EXPECT_EQ(cell(a + 1), 0u);

    const GuestRun run = run_guest(a);
    EXPECT_EQ(run.esp_delta(), 4);
    EXPECT_EQ(cell(a + 1), 0x8000u);
    EXPECT_EQ(r[1].link, record_at(0x8000));
}

TEST(TranslatorDeathTest, FullArenasAreFatal) {
    const u32 a = install({0x90, 0xC3});
    next_record = kRecordLimit;
    EXPECT_DEATH(translate_block(a), "interp32: decoded-code arena is full");
}

TEST(Translator, UndecodableInstructionEndsTheBlock) {
    const u32 a = install({0xF1, 0x90, 0xC3});
    DecodedRecord* r = translate_block(a);
    EXPECT_EQ(r->op, OP_UD);
    EXPECT_EQ(r->handler, generic_UD);
    EXPECT_EQ(cell(a + 1), 0u);
}

TEST(Translator, PatchRecordStandsBeforeItsInstruction) {
    const u32 a = install({0x90, 0x90, 0x90, 0xC3});
    interp_hook_add_patch(a + 1, go_on);
    DecodedRecord* r = translate_block(a);
    EXPECT_EQ(r[0].op, OP_NOP);
    EXPECT_EQ(r[1].op, OP_PATCH);
    EXPECT_EQ(r[1].eip, a + 1);
    EXPECT_EQ(r[1].link, reinterpret_cast<void*>(go_on));
    EXPECT_EQ(r[1].handler, generic_PATCH);
    EXPECT_EQ(r[2].op, OP_NOP);
    EXPECT_EQ(r[2].eip, a + 1);
    EXPECT_EQ(cell(a + 1), index_of(&r[1]));
    EXPECT_EQ(cell(a + 2), index_of(&r[3]));
}

TEST(Translator, NativeHookEndsTheBlock) {
    const u32 a = install({0x90, 0x90, 0xC3});
    interp_hook_add_native(a + 1, no_op);
    DecodedRecord* r = translate_block(a);
    EXPECT_EQ(r[1].op, OP_NATIVE);
    EXPECT_EQ(r[1].link, reinterpret_cast<void*>(no_op));
    EXPECT_EQ(r[1].handler, generic_NATIVE);
    EXPECT_EQ(cell(a + 1), index_of(&r[1]));
    EXPECT_EQ(cell(a + 2), 0u);
}

TEST(HooksDeathTest, TooManyHooksAreFatal) {
    for (u32 i = 0; i < kMaxHooks; ++i) interp_hook_add_patch(0x00500000 + i, go_on);
    EXPECT_DEATH(interp_hook_add_native(0x00600000, no_op), "interp32: too many hooks");
}

TEST(HooksDeathTest, HookOnAddressThatRanIsFatal) {
    const u32 a = install({0x90, 0xC3, 0x90});
    translate_block(a);
    EXPECT_DEATH(interp_hook_add_patch(a + 1, go_on),
                 "interp32: hook at 0x00401001 registered after it ran");
    // Past the block's end nothing was translated.
    interp_hook_add_patch(a + 2, go_on);
    EXPECT_EQ(interp_hook_count, 1u);
}

// One-step pairs, with stand-ins for the pair and address-record tables.
class PairTest : public testing::Test {
protected:
    static constexpr auto& kBlockJe = kMarkers<1, kPairBlockSize>;
    static constexpr auto& kBlockJl = kMarkers<5, kPairBlockSize>;
    static constexpr auto& kEapre = kMarkers<9, 72>;
    const HandlerFn* blocks_[8] = {kBlockJe.data(),
                                   kMarkers<2, kPairBlockSize>.data(),
                                   kMarkers<3, kPairBlockSize>.data(),
                                   kMarkers<4, kPairBlockSize>.data(),
                                   kBlockJl.data(),
                                   kMarkers<6, kPairBlockSize>.data(),
                                   kMarkers<7, kPairBlockSize>.data(),
                                   kMarkers<8, kPairBlockSize>.data()};
    void SetUp() override {
        handler_tables.pairs = blocks_;
        handler_tables.eapre = kEapre.data();
    }
};

TEST_F(PairTest, CmpFollowedByJeIsFused) {
    // cmp eax, ecx / je +0 / ret
    const u32 a = install({0x39, 0xC8, 0x74, 0x00, 0xC3});
    DecodedRecord* r = translate_block(a);
    EXPECT_EQ(marker_index(kBlockJe, r[0].handler),
              static_cast<int>(kPairCmpRR32 + 64 + 0 * 8 + 1));
    EXPECT_EQ(r[0].op, OP_CMP_RR32);
    EXPECT_EQ(r[1].op, OP_JE);
    EXPECT_EQ(r[1].handler, jcc_handlers[16 + 4]);
    EXPECT_EQ(cell(a + 2), index_of(&r[1]));
}

TEST_F(PairTest, ViaEaCompareBeforeBackwardJlGetsAddressRecord) {
    // cmp eax, [ebx+ecx*4] / jl back to the cmp / ret
    const u32 a = install({0x3B, 0x04, 0x8B, 0x7C, 0xFB, 0xC3});
    DecodedRecord* r = translate_block(a);
    EXPECT_EQ(r[0].op, OP_EAPRE);
    EXPECT_EQ(marker_index(kEapre, r[0].handler), REG_EBX * 8 + REG_ECX);
    EXPECT_EQ(cell(a), index_of(&r[0]));
    EXPECT_EQ(r[1].op, OP_CMP_RM32);
    EXPECT_EQ(marker_index(kBlockJl, r[1].handler), static_cast<int>(kPairCmpRM32Ea + 0));
    EXPECT_EQ(r[2].op, OP_JL);
    EXPECT_EQ(r[2].handler, jcc_handlers[12]);
    EXPECT_EQ(r[3].op, OP_RET);
}

TEST_F(PairTest, JumpsThatNeverPairAreNotFused) {
    // cmp eax, ecx / js +0 / ret
    const u32 a = install({0x39, 0xC8, 0x78, 0x00, 0xC3});
    DecodedRecord* r = translate_block(a);
    EXPECT_EQ(r[0].handler, selected(r[0]));
    EXPECT_EQ(marker_index(kBlockJe, r[0].handler), -1);
}

TEST_F(PairTest, CompareBeforeTranslatedJumpIsNotFused) {
    const u32 a = install({0x39, 0xC8, 0x74, 0x00, 0xC3});
    DecodedRecord* jump = translate_block(a + 2);
    DecodedRecord* r = translate_block(a);
    EXPECT_EQ(r[0].handler, selected(r[0]));
    EXPECT_EQ(r[1].op, OP_CHAIN);
    EXPECT_EQ(r[1].link, jump);
}

TEST_F(PairTest, CompareBeforeHookedJumpIsNotFused) {
    const u32 a = install({0x39, 0xC8, 0x74, 0x00, 0xC3});
    interp_hook_add_patch(a + 2, go_on);
    DecodedRecord* r = translate_block(a);
    EXPECT_EQ(r[0].handler, selected(r[0]));
    EXPECT_EQ(r[1].op, OP_PATCH);
}

TEST_F(PairTest, CompareTooCloseToArenaEndIsNotFused) {
    const u32 a = install({0x39, 0xC8, 0x74, 0x00, 0xC3});
    next_record = 0x7FF5;
    DecodedRecord* r = translate_block(a);
    EXPECT_EQ(r[0].handler, selected(r[0]));
}

TEST_F(PairTest, NoFuseSwitchKeepsCompareAlone) {
    setenv("INTERP_NOFUSE", "", 1);
    const u32 a = install({0x39, 0xC8, 0x74, 0x00, 0xC3});
    DecodedRecord* r = translate_block(a);
    EXPECT_EQ(r[0].handler, selected(r[0]));
}

TEST(Pairs, NoPairIsFormedWithoutPairHandlers) {
    if (handler_tables.pairs) GTEST_SKIP() << "pair handlers are built";
    const u32 a = install({0x39, 0xC8, 0x74, 0x00, 0xC3});
    DecodedRecord* r = translate_block(a);
    EXPECT_EQ(r[0].handler, selected(r[0]));
    EXPECT_EQ(r[1].op, OP_JE);
}
