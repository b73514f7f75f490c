/*
 * Checks how guest x86 bytes become arrays of decoded records, mostly by inspecting those records
 * without running them. A test places code in guest memory, sets up hooks, switches or an arena
 * position, calls translate_block, then compares opcodes, links, handlers and address-map entries
 * with what it expects. Setup has to come first, because translated records are kept and handed
 * out again for the same address. The tests share global ranges, arenas, hooks and handler tables,
 * and their absolute counts assume a fresh state at the start. The pair tests use marker handlers,
 * so that a fused compare can be identified by its table position.
 */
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

// Returns the guest address of the first byte, from which the tests derive later instruction
// addresses. With the default argument that is kCodeBase, so two installs in one test need
// different addresses to coexist.
u32 install(std::initializer_list<u8> bytes, u32 at = kCodeBase) {
    const std::vector<u8> code(bytes);
    return install_code(code.data(), static_cast<u32>(code.size()), at);
}

// The map has one entry per guest byte, holding the global index of the record that execution
// enters at that address. Zero stands for an address with no translation, and is also the answer
// outside the ranges.
u32 cell(u32 address) {
    const CodeRange* range = code_range_of(address);
    return range ? range->map[address - range->start] : 0;
}

// Inverse of record_at: arenas are separate allocations, so the owning one has to be found by
// pointer before the offset means anything. The first record of arena 1 gives kArenaRecords, which
// is 0x8000.
u32 index_of(const DecodedRecord* r) {
    for (u32 a = 0; a < kMaxArenas; ++a)
        if (code_arenas[a] && r >= code_arenas[a] && r < code_arenas[a] + kArenaRecords)
            return a * kArenaRecords + static_cast<u32>(r - code_arenas[a]);
    return 0;
}

void no_op() {}
u32 go_on() { return 0; }

// Gives the handler a record would get on its own. A record whose handler equals this one was not
// fused with its successor. The second result of select_handler is not needed here.
HandlerFn selected(const DecodedRecord& r) {
    int wants = 0;
    return select_handler(&r, &wants);
}

}  // namespace

TEST(CodeRanges, NinthRangeIsRefused) {
    for (u32 i = 0; i < kMaxCodeRanges; ++i)
        EXPECT_EQ(code_range_add(0x01000000 + i * 0x1000, 0x1000), 0);
    // The table is full after the loop, so the refusal must also leave the count as it was.
    EXPECT_EQ(code_range_add(0x02000000, 0x1000), -1);
    EXPECT_EQ(code_range_count, kMaxCodeRanges);
}

TEST(CodeRanges, AddressBelongsToFirstRangeThatHoldsIt) {
    ASSERT_EQ(code_range_add(0x01000000, 0x2000), 0);
    ASSERT_EQ(code_range_add(0x01001000, 0x2000), 0);
    // The two ranges overlap from 0x01001000 to 0x01001FFF, and the one added earlier wins there.
    // 0x01002800 lies in the second alone.
    EXPECT_EQ(code_range_of(0x01001800), &code_ranges[0]);
    EXPECT_EQ(code_range_of(0x01002800), &code_ranges[1]);
    EXPECT_EQ(code_range_of(0x00FFFFFF), nullptr);
    // Range ends are exclusive: 0x01001000 + 0x2000 is the first address past the second range.
    EXPECT_EQ(code_range_of(0x01003000), nullptr);
}

TEST(Translator, AddressOutsideEveryRangeAllocatesNothing) {
    install({0x90, 0xC3});
    const u32 before = next_record;
    EXPECT_EQ(translate_block(0x00500000), nullptr);
    // A refused address must not use up record space, so the allocation position is compared too.
    EXPECT_EQ(next_record, before);
}

TEST(Translator, SecondRequestAnswersTheSameRecords) {
    const u32 a = install({0x90, 0xC3});
    DecodedRecord* first = translate_block(a);
    ASSERT_NE(first, nullptr);
    const u32 used = next_record;
    EXPECT_EQ(translate_block(a), first);
    // An address inside a translated block answers with the record already there, so entering in
    // the middle makes no second copy.
    EXPECT_EQ(translate_block(a + 1), first + 1);
    EXPECT_EQ(next_record, used);
    EXPECT_EQ(first->op, OP_NOP);
    EXPECT_EQ(first[1].op, OP_RET);
    EXPECT_EQ(cell(a), index_of(first));
    EXPECT_EQ(cell(a + 1), index_of(first + 1));
}

TEST(Translator, FallThroughIntoTranslatedCodeEndsWithChain) {
    const u32 a = install({0x90, 0x90, 0xC3});
    // The tail is translated first so that the later block runs into existing records. Copying
    // them instead would give one guest address two translations.
    DecodedRecord* later = translate_block(a + 1);
    DecodedRecord* r = translate_block(a);
    EXPECT_EQ(r[0].op, OP_NOP);
    EXPECT_EQ(r[1].op, OP_CHAIN);
    EXPECT_EQ(r[1].link, later);
    EXPECT_EQ(r[1].eip, a + 1);
    // The chain record covers no guest bytes. It carries the address of the code it leads to and a
    // direct link to its record.
    EXPECT_EQ(r[1].length, 0);
    EXPECT_EQ(r[1].handler, generic_CHAIN);
    EXPECT_EQ(cell(a + 1), index_of(later));
}

TEST(Translator, FallThroughOutOfEveryRangeEndsWithJmpStub) {
    // The one-byte instruction sits on the last byte of the region, so the next address belongs to
    // no range.
    const u32 a = install({0x90}, kCodeRegion + kCodeRegionSize - 1);
    DecodedRecord* r = translate_block(a);
    EXPECT_EQ(r[1].op, OP_JMP);
    EXPECT_EQ(r[1].imm, kCodeRegion + kCodeRegionSize);
    // The stub's own address equals its target. A target at or below the jump's address counts as
    // backward, which is why the counted handler is expected.
    EXPECT_EQ(r[1].eip, r[1].imm);
    EXPECT_EQ(r[1].link, nullptr);
    EXPECT_EQ(r[1].handler, special_JMP_counted);
}

TEST(Translator, BlockAtArenaEndGoesOnInTheNextArena) {
    const u32 a = install({0x90, 0x90, 0xC3});
    // Five slots before the end, at 0x7FFB, the translator no longer places an instruction. The
    // first one still fits at 0x7FFA, and the slot after it takes a jump to the rest of the block.
    next_record = 0x7FFA;
    DecodedRecord* r = translate_block(a);
    EXPECT_EQ(index_of(r), 0x7FFAu);
    EXPECT_EQ(r[1].op, OP_JMP);
    EXPECT_EQ(r[1].imm, a + 1);
    // The stub is not a translation of a + 1, so the map must not lead there.
    EXPECT_EQ(cell(a + 1), 0u);

    // Running the block makes the stub resolve its target: a + 1 is translated at the start of the
    // next arena and the stub is linked to it. The final return pops four bytes.
    const GuestRun run = run_guest(a);
    EXPECT_EQ(run.esp_delta(), 4);
    EXPECT_EQ(cell(a + 1), 0x8000u);
    EXPECT_EQ(r[1].link, record_at(0x8000));
}

TEST(TranslatorDeathTest, FullArenasAreFatal) {
    const u32 a = install({0x90, 0xC3});
    // Moves the allocation position to the limit instead of filling the arenas with real code.
    next_record = kRecordLimit;
    EXPECT_DEATH(translate_block(a), "interp32: decoded-code arena is full");
}

TEST(Translator, UndecodableInstructionEndsTheBlock) {
    const u32 a = install({0xF1, 0x90, 0xC3});
    DecodedRecord* r = translate_block(a);
    EXPECT_EQ(r->op, OP_UD);
    EXPECT_EQ(r->handler, generic_UD);
    // Nothing after the undecodable byte is translated, although the bytes there are valid
    // instructions.
    EXPECT_EQ(cell(a + 1), 0u);
}

TEST(Translator, PatchRecordStandsBeforeItsInstruction) {
    const u32 a = install({0x90, 0x90, 0x90, 0xC3});
    // Hooks must be registered before translation, since they become records inside the block.
    interp_hook_add_patch(a + 1, go_on);
    DecodedRecord* r = translate_block(a);
    EXPECT_EQ(r[0].op, OP_NOP);
    EXPECT_EQ(r[1].op, OP_PATCH);
    EXPECT_EQ(r[1].eip, a + 1);
    EXPECT_EQ(r[1].link, reinterpret_cast<void*>(go_on));
    EXPECT_EQ(r[1].handler, generic_PATCH);
    EXPECT_EQ(r[2].op, OP_NOP);
    // The patch record and the instruction share one guest address. From here on, record positions
    // run one ahead of instruction positions, so a + 2 is found at r[3].
    EXPECT_EQ(r[2].eip, a + 1);
    // The map leads to the patch record, not to the instruction behind it. A jump straight to this
    // address would otherwise skip the hook.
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
    // A native hook takes the place of the guest code, so translation stops there, whereas a patch
    // lets it go on.
    EXPECT_EQ(cell(a + 2), 0u);
}

TEST(HooksDeathTest, TooManyHooksAreFatal) {
    // Patches fill the table and a native hook then overflows it, which shows that both kinds
    // share one limit. The addresses need not lie in a code range.
    for (u32 i = 0; i < kMaxHooks; ++i) interp_hook_add_patch(0x00500000 + i, go_on);
    EXPECT_DEATH(interp_hook_add_native(0x00600000, no_op), "interp32: too many hooks");
}

TEST(HooksDeathTest, HookOnAddressThatRanIsFatal) {
    const u32 a = install({0x90, 0xC3, 0x90});
    translate_block(a);
    // Translation alone is enough to trigger this, as the block was never run. The death test
    // executes in a child process, so the parent's hook count stays at zero until the next
    // registration.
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
    // One entry per base and index combination, at base * 8 + index: nine base values, eight
    // registers and none, times eight.
    static constexpr auto& kEapre = kMarkers<9, 72>;
    // The order must match kShortJcc: JE, JNE, JB, JAE, JL, JGE, JLE, JG. The position in this
    // array is the block number that the fusion rules expect.
    const HandlerFn* blocks_[8] = {kBlockJe.data(),
                                   kMarkers<2, kPairBlockSize>.data(),
                                   kMarkers<3, kPairBlockSize>.data(),
                                   kMarkers<4, kPairBlockSize>.data(),
                                   kBlockJl.data(),
                                   kMarkers<6, kPairBlockSize>.data(),
                                   kMarkers<7, kPairBlockSize>.data(),
                                   kMarkers<8, kPairBlockSize>.data()};
    void SetUp() override {
        // Both tables must be in place before translate_block, which stores the chosen handlers in
        // the records.
        handler_tables.pairs = blocks_;
        handler_tables.eapre = kEapre.data();
    }
};

TEST_F(PairTest, CmpFollowedByJeIsFused) {
    // cmp eax, ecx / je +0 / ret
    const u32 a = install({0x39, 0xC8, 0x74, 0x00, 0xC3});
    DecodedRecord* r = translate_block(a);
    // Register pairs are numbered first operand * 8 + second, here EAX (0) and ECX (1). A forward
    // jump adds 64, which gives entry 65 of the block.
    EXPECT_EQ(marker_index(kBlockJe, r[0].handler),
              static_cast<int>(kPairCmpRR32 + 64 + 0 * 8 + 1));
    EXPECT_EQ(r[0].op, OP_CMP_RR32);
    EXPECT_EQ(r[1].op, OP_JE);
    // Condition 4 is JE, and the handlers for forward jumps start at 16. The jump keeps a complete
    // record of its own, so code that jumps straight to it still works.
    EXPECT_EQ(r[1].handler, jcc_handlers[16 + 4]);
    EXPECT_EQ(cell(a + 2), index_of(&r[1]));
}

TEST_F(PairTest, ViaEaCompareBeforeBackwardJlGetsAddressRecord) {
    // cmp eax, [ebx+ecx*4] / jl back to the cmp / ret
    const u32 a = install({0x3B, 0x04, 0x8B, 0x7C, 0xFB, 0xC3});
    DecodedRecord* r = translate_block(a);
    EXPECT_EQ(r[0].op, OP_EAPRE);
    EXPECT_EQ(marker_index(kEapre, r[0].handler), REG_EBX * 8 + REG_ECX);
    // The compare's guest address leads to the address record. Entering at the compare directly
    // would skip the address calculation it depends on.
    EXPECT_EQ(cell(a), index_of(&r[0]));
    EXPECT_EQ(r[1].op, OP_CMP_RM32);
    EXPECT_EQ(marker_index(kBlockJl, r[1].handler), static_cast<int>(kPairCmpRM32Ea + 0));
    EXPECT_EQ(r[2].op, OP_JL);
    // Backward jumps use the handlers below 16, and JL is condition 12.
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
    // With the jump already translated, the compare is followed by a chain record instead of the
    // jump's record, so there is nothing adjacent to fuse with.
    DecodedRecord* jump = translate_block(a + 2);
    DecodedRecord* r = translate_block(a);
    EXPECT_EQ(r[0].handler, selected(r[0]));
    EXPECT_EQ(r[1].op, OP_CHAIN);
    EXPECT_EQ(r[1].link, jump);
}

TEST_F(PairTest, CompareBeforeHookedJumpIsNotFused) {
    const u32 a = install({0x39, 0xC8, 0x74, 0x00, 0xC3});
    // Fusing would run the jump together with the compare and pass over the hook, so the patch
    // record has to separate them.
    interp_hook_add_patch(a + 2, go_on);
    DecodedRecord* r = translate_block(a);
    EXPECT_EQ(r[0].handler, selected(r[0]));
    EXPECT_EQ(r[1].op, OP_PATCH);
}

TEST_F(PairTest, CompareTooCloseToArenaEndIsNotFused) {
    const u32 a = install({0x39, 0xC8, 0x74, 0x00, 0xC3});
    // Eleven slots are left, one too few for a pair. At 0x7FF4, with twelve left, the same code is
    // fused.
    next_record = 0x7FF5;
    DecodedRecord* r = translate_block(a);
    EXPECT_EQ(r[0].handler, selected(r[0]));
}

TEST_F(PairTest, NoFuseSwitchKeepsCompareAlone) {
    // Set before translation, because handlers are picked then and stay in the records.
    setenv("INTERP_NOFUSE", "", 1);
    const u32 a = install({0x39, 0xC8, 0x74, 0x00, 0xC3});
    DecodedRecord* r = translate_block(a);
    EXPECT_EQ(r[0].handler, selected(r[0]));
}

TEST(Pairs, NoPairIsFormedWithoutPairHandlers) {
    // A build without the pair blocks: the compare and the jump stay apart.
    const HandlerFn* const* built = handler_tables.pairs;
    handler_tables.pairs = nullptr;
    const u32 a = install({0x39, 0xC8, 0x74, 0x00, 0xC3});
    DecodedRecord* r = translate_block(a);
    // Put back before the checks, since the null table matters just while the block is translated.
    handler_tables.pairs = built;
    EXPECT_EQ(r[0].handler, selected(r[0]));
    EXPECT_EQ(r[1].op, OP_JE);
}

namespace {

// One rule of pair forming per row: the code at `at` (kCodeBase when 0),
// and the block and entry of the pair it forms (block -1: none) with its
// address record (-1: none).
struct FusionRule {
    const char* what;
    std::vector<u8> code;
    int block;
    int entry;
    int eapre = -1;
    // Relative to the start of a fresh arena, so rows do not depend on how many records earlier
    // ones used.
    u32 slot = 0;  // arena position to translate at, when not 0
    bool hook_on_jump = false;
    bool jump_translated_first = false;
    // Zero lets the test pick the next 0x20-byte step, counting from kCodeBase.
    u32 at = 0;
};

const u8 kShortJcc[8] = {0x74, 0x75, 0x72, 0x73, 0x7C, 0x7D, 0x7E, 0x7F};  // block order

std::vector<FusionRule> fusion_rules() {
    // Entries count from the start of the block. With a register operand, r/m comes first for
    // opcodes 39, 84 and 85, and the reg field for 3B. Memory forms use register * 9 + base, with
    // 8 for no base: CMP ESI,[ESI] is 504 + 6 * 9 + 6 = 564. An operand with an index register
    // instead gets an address record, and its entry depends on the compare's register alone. A
    // jump to itself has target equal to address, so it takes the backward entry 1 rather than 65.
    std::vector<FusionRule> rules = {
        {"CMP r/m,reg", {0x39, 0xC8, 0x74, 0x00, 0xC3}, 0, 64 + 0 * 8 + 1},
        {"CMP reg,r/m names the reg field first", {0x3B, 0xC8, 0x74, 0x00, 0xC3}, 0, 64 + 1 * 8 + 0},
        {"a jump to itself is counted", {0x39, 0xC8, 0x74, 0xFE, 0xC3}, 0, 1},
        {"a jump to the compare is counted", {0x39, 0xC8, 0x75, 0xFC, 0xC3}, 1, 1},
        {"TEST r/m32 first", {0x85, 0xC1, 0x74, 0x00, 0xC3}, 0, 128 + 64 + 1 * 8 + 0},
        {"TEST BL,AH", {0x84, 0xE3, 0x75, 0x00, 0xC3}, 1, 256 + 64 + 3 * 8 + 4},
        {"CMP EAX,imm32", {0x3D, 1, 2, 3, 4, 0x72, 0x00, 0xC3}, 2, 392},
        {"CMP ESI,imm32", {0x81, 0xFE, 1, 2, 3, 4, 0x73, 0x00, 0xC3}, 3, 392 + 6},
        {"CMP EBX,imm8", {0x83, 0xFB, 0xFF, 0x7C, 0x00, 0xC3}, 4, 392 + 3},
        {"TEST AL,imm8", {0xA8, 0x80, 0x7D, 0x00, 0xC3}, 5, 408},
        {"TEST BH,imm8", {0xF6, 0xC7, 0x01, 0x7E, 0x00, 0xC3}, 6, 408 + 7},
        {"DEC EDI", {0x4F, 0x7F, 0x00, 0xC3}, 7, 424 + 7},
        {"DEC ECX as FF /1", {0xFF, 0xC9, 0x75, 0x00, 0xC3}, 1, 424 + 1},
        {"CMP EAX,[EBP+8]", {0x3B, 0x45, 0x08, 0x74, 0x00, 0xC3}, 0, 504 + 5},
        {"CMP EAX,[ESP]", {0x3B, 0x04, 0x24, 0x74, 0x00, 0xC3}, 0, 504 + 4},
        {"CMP EAX,[disp32]", {0x3B, 0x05, 0, 0x10, 0x40, 0, 0x74, 0x00, 0xC3}, 0, 504 + 8},
        {"CMP ESI,[ESI]", {0x3B, 0x36, 0x74, 0x00, 0xC3}, 0, 504 + 6 * 9 + 6},
        {"CMP [EBX+4],ECX", {0x39, 0x4B, 0x04, 0x72, 0x00, 0xC3}, 2, 664 + 1 * 9 + 3},
        {"CMP EAX,[EBX+ECX*4] via EA", {0x3B, 0x04, 0x8B, 0x73, 0x00, 0xC3}, 3, 584 + 0,
         REG_EBX * 8 + REG_ECX},
        {"CMP [EBX+ECX*4],ECX via EA", {0x39, 0x0C, 0x8B, 0x7F, 0x00, 0xC3}, 7, 744 + 1,
         REG_EBX * 8 + REG_ECX},
        {"CMP [disp+EDX*2],ESI via EA", {0x39, 0x34, 0x55, 0, 0x10, 0x40, 0, 0x74, 0x00, 0xC3}, 0,
         744 + 6, REG_NONE * 8 + REG_EDX},
        {"FS operand, CMP_RM32", {0x64, 0x3B, 0x05, 0, 0, 0, 0, 0x74, 0x00, 0xC3}, -1, -1},
        {"FS operand, CMP_MR32", {0x64, 0x39, 0x0D, 0, 0, 0, 0, 0x75, 0x00, 0xC3}, -1, -1},
        {"CMP AX,CX is no pair form", {0x66, 0x39, 0xC8, 0x74, 0x00, 0xC3}, -1, -1},
        {"CMP AL,CL is no pair form", {0x38, 0xC8, 0x74, 0x00, 0xC3}, -1, -1},
        {"CMP AL,imm8 is no pair form", {0x3C, 0x05, 0x74, 0x00, 0xC3}, -1, -1},
        {"CMP [EBX],imm is no pair form", {0x83, 0x3B, 0x05, 0x74, 0x00, 0xC3}, -1, -1},
        {"the jump is not a conditional jump", {0x39, 0xC8, 0xEB, 0x00, 0xC3}, -1, -1},
        {"the jump lies outside every code range", {0x39, 0xC8}, -1, -1, -1, 0, false, false,
         kCodeRegion + kCodeRegionSize - 2},
        {"a hook on the jump", {0x39, 0xC8, 0x74, 0x00, 0xC3}, -1, -1, -1, 0, true},
        {"the jump translated first", {0x39, 0xC8, 0x74, 0x00, 0xC3}, -1, -1, -1, 0, false, true},
        {"the compare at the last arena slot for a pair", {0x39, 0xC8, 0x74, 0x00, 0xC3}, 0, 65, -1,
         0x7FF4},
        {"the compare one slot later", {0x39, 0xC8, 0x74, 0x00, 0xC3}, -1, -1, -1, 0x7FF5},
    };
    for (int b = 0; b < 8; ++b) {
        rules.push_back({"short jump of block", {0x39, 0xC8, kShortJcc[b], 0x00, 0xC3}, b, 65});
        rules.push_back({"near jump of block",
                         {0x39, 0xC8, 0x0F, static_cast<u8>(kShortJcc[b] + 0x10), 0, 0, 0, 0, 0xC3},
                         b, 65});
        // The displacement is -8 and the six-byte jump starts at a + 2, so the target is a + 8 -
        // 8, the compare. That selects the backward entry.
        rules.push_back({"near backward jump of block",
                         {0x39, 0xC8, 0x0F, static_cast<u8>(kShortJcc[b] + 0x10), 0xF8, 0xFF, 0xFF,
                          0xFF, 0xC3},
                         b, 1});
    }
    // The remaining eight of the sixteen conditions: overflow, below-or-equal, sign and parity,
    // each with its opposite.
    for (u8 cc : {0x70, 0x71, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x7B}) {
        rules.push_back({"a jump that never pairs", {0x39, 0xC8, cc, 0x00, 0xC3}, -1, -1});
        rules.push_back({"a near jump that never pairs",
                         {0x39, 0xC8, 0x0F, static_cast<u8>(cc + 0x10), 0, 0, 0, 0, 0xC3}, -1, -1});
    }
    return rules;
}

}  // namespace

TEST_F(PairTest, FusionRules) {
    u32 at = kCodeBase;
    for (const FusionRule& rule : fusion_rules()) {
        const std::string what = std::string(rule.what) + " (" +
                                 std::to_string(rule.block) + ", " + std::to_string(rule.entry) +
                                 ")";
        const u32 a = install_code(rule.code.data(), static_cast<u32>(rule.code.size()),
                                   rule.at ? rule.at : at);
        // Each row needs addresses of its own, because translating an address again would return
        // the records of an earlier row.
        at += 0x20;
        // Rows with either flag start with a two-byte compare, so the jump is at a + 2.
        if (rule.hook_on_jump) interp_hook_add_patch(a + 2, go_on);
        if (rule.jump_translated_first) translate_block(a + 2);
        // A row at an arena position starts a fresh arena there; the rows
        // after it start a fresh arena too.
        if (rule.slot || (next_record & (kArenaRecords - 1)) > 0x7000)
            next_record = (next_record | (kArenaRecords - 1)) + 1 + rule.slot;
        DecodedRecord* r = translate_block(a);
        ASSERT_NE(r, nullptr) << what;
        DecodedRecord* compare = rule.eapre >= 0 ? &r[1] : &r[0];
        if (rule.eapre >= 0) {
            EXPECT_EQ(r[0].op, OP_EAPRE) << what;
            EXPECT_EQ(marker_index(kEapre, r[0].handler), rule.eapre) << what;
        }
        // Looks through the eight blocks by handler identity, so a compare fused into a wrong
        // block is reported with its actual position. Both values stay -1 when it is not fused.
        int block = -1, entry = -1;
        for (int b = 0; b < 8 && block < 0; ++b) {
            for (u32 e = 0; e < kPairBlockSize; ++e) {
                if (blocks_[b][e] == compare->handler) {
                    block = b;
                    entry = static_cast<int>(e);
                    break;
                }
            }
        }
        EXPECT_EQ(block, rule.block) << what;
        EXPECT_EQ(entry, rule.entry) << what;
        if (rule.block < 0) {
            EXPECT_EQ(compare->handler, selected(*compare)) << what;
            continue;
        }
        // The jump keeps its own handler, and its address leads to it alone.
        const DecodedRecord& jump = compare[1];
        // Condition codes follow the opcode order from OP_JO, so JE gives 4. The handler index
        // then depends on whether the target is at or before the jump.
        const u32 cc = jump.op - OP_JO;
        EXPECT_EQ(jump.handler, jcc_handlers[jump.imm <= jump.eip ? cc : 16 + cc]) << what;
        EXPECT_EQ(cell(jump.eip), index_of(&jump)) << what;
        EXPECT_EQ(cell(a), index_of(r)) << what;
    }
}

TEST_F(PairTest, GenericSwitchKeepsCompareAlone) {
    setenv("INTERP_GENERIC", "", 1);
    const u32 a = install({0x39, 0xC8, 0x74, 0x00, 0xC3});
    DecodedRecord* r = translate_block(a);
    // Here the compare is expected to have the generic handler for its opcode, not the one
    // select_handler would return, and the jump likewise.
    EXPECT_EQ(r[0].handler, generic_handlers[OP_CMP_RR32]);
    EXPECT_EQ(r[1].handler, generic_handlers[OP_JE]);
}
