// The alu blocks of ADD, OR, ADC, SBB, AND, SUB, XOR, CMP and TEST: the
// layout and names, every member against its generic handler, every entry
// selected from real encodings through the decoder and selector, and the
// same encodings run against Unicorn. Each test runs per row, so they
// spread over the test runner's jobs.
#include "interp/families/alu_add_adc/alu_blocks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "interp/alu.h"
#include "interp/handlers.h"
#include "interp/interp.h"
#include "tests/interp/family_harness.h"

namespace {

constexpr u32 kRows = 27;  // ADD .. TEST; MOV's rows belong to its own family

u32 op_of(u32 row, u32 form) { return OP_ADD_RR8 + 5 * row + form; }

struct Slot {
    u32 form;   // RR RM MR RI MI as op ids count them
    u32 reg;    // dst of RR RI RM, src of MR
    u32 other;  // src of RR
    u32 base;   // 0-8
    bool via_ea;
};

Slot slot_of(u32 entry) {
    if (entry < kAluRI) return {FORM_RR, entry / 8, entry % 8, REG_NONE, false};
    if (entry < kAluRM) return {FORM_RI, entry - kAluRI, 0, REG_NONE, false};
    if (entry < kAluRMEa) return {FORM_RM, (entry - kAluRM) / 9, 0, (entry - kAluRM) % 9, false};
    if (entry < kAluMR) return {FORM_RM, entry - kAluRMEa, 0, REG_NONE, true};
    if (entry < kAluMREa) return {FORM_MR, (entry - kAluMR) / 9, 0, (entry - kAluMR) % 9, false};
    if (entry < kAluMI) return {FORM_MR, entry - kAluMREa, 0, REG_NONE, true};
    return {FORM_MI, 0, 0, entry - kAluMI, false};
}

u8 code_of(u32 width, u32 n) { return width == 0 ? byte_reg_code(n) : reg_code(n); }

MemberShape shape_of(u32 row, u32 entry) {
    const u32 width = row % 3;
    const Slot s = slot_of(entry);
    MemberShape shape{};
    shape.rec.op = static_cast<u16>(op_of(row, s.form));
    shape.rec.base = static_cast<u8>(s.base);
    shape.rec.index = s.via_ea ? static_cast<u8>(REG_EDI - entry % 3) : u8{REG_NONE};
    if (s.form == FORM_MR)
        shape.rec.src = code_of(width, s.reg);
    else
        shape.rec.dst = code_of(width, s.reg);
    if (s.form == FORM_RR) shape.rec.src = code_of(width, s.other);
    if (s.form == FORM_RM || s.form == FORM_MR || s.form == FORM_MI)
        shape.operand_bytes = 1u << width;
    shape.via_ea = s.via_ea;
    return shape;
}

bool is_test(u32 row) { return row / 3 == FAM_TEST; }
// No decoding gives TEST with the register first and memory second.
bool reachable(u32 row, u32 entry) {
    return entry < kAluRowSize - 1 && !(is_test(row) && entry >= kAluRM && entry < kAluMR);
}

// ESP as a register operand that the instruction writes: the oracle's run
// ends through the return address ESP points at.
bool writes_esp(u32 row, u32 entry) {
    const Slot s = slot_of(entry);
    const bool stores = row / 3 != FAM_CMP && row / 3 != FAM_TEST;
    return stores && row % 3 != 0 && s.reg == O_ESP &&
           (s.form == FORM_RR || s.form == FORM_RI || s.form == FORM_RM);
}

class AluBlockRow : public testing::TestWithParam<u32> {};

}  // namespace

TEST(AluBlocks, LayoutNamesAndNullSlots) {
    for (u32 row = 0; row < 30; ++row) {
        if (!alu_blocks[row]) continue;
        EXPECT_EQ(alu_blocks[row][kAluRowSize - 1], nullptr) << row;
        for (u32 e = 0; e < kAluRowSize - 1; ++e)
            EXPECT_NE(alu_blocks[row][e], nullptr) << row << " " << e;
    }
    for (u32 row = 0; row < kRows; ++row) EXPECT_NE(alu_blocks[row], nullptr) << row;
    const struct {
        u32 row, entry;
        const char* name;
    } names[] = {
        {15, 32, "alu_SUB_RR8_AH_AL"},      {15, 108, "alu_SUB_RM8_AH_EAX"},
        {15, 188, "alu_SUB_MR8_AH_EAX"},    {15, 240, "alu_SUB_MI8_none"},
        {3, 57, "alu_OR_RR8_BH_CL"},        {3, 4, "alu_OR_RR8_AL_AH"},
        {5, 10, "alu_OR_RR32_ECX_EDX"},     {18, 70, "alu_XOR_RI8_DH"},
        {14, 143, "alu_AND_RM32_EDI_none"}, {19, 192, "alu_XOR_MR16_SP_ESP"},
        {12, 220, "alu_AND_MR8_BH_EBP"},    {3, 149, "alu_OR_RM8_CH_EA"},
        {26, 240, "alu_TEST_MI32_none"},    {23, 161, "alu_CMP_MR32_ECX_EAX"},
        {9, 111, "alu_SBB_RM8_AH_EBX"},     {1, 64, "alu_ADD_RI16_AX"},
        {2, 0, "alu_ADD_RR32_EAX_EAX"},     {0, 225, "alu_ADD_MR8_CL_EA"},
        {8, 236, "alu_ADC_MI32_ESP"},       {25, 18, "alu_TEST_RR16_DX_DX"},
        {29, 231, "alu_MOV_MR32_EDI_EA"},   {0, 241, ""},
    };
    for (const auto& n : names) EXPECT_EQ(alu_member_name(n.row, n.entry), n.name);
}

TEST_P(AluBlockRow, EveryMemberMatchesItsGenericHandler) {
    const u32 row = GetParam();
    for (u32 e = 0; e < kAluRowSize - 1; ++e) {
        // The 8-bit register forms get more runs: they have the fewest values.
        const u32 runs = row % 3 == 0 && e < kAluRM ? 200 : 40;
        expect_member_matches_generic(alu_blocks[row][e], shape_of(row, e), alu_member_name(row, e),
                                      runs, row * 1000 + e);
    }
}

TEST_P(AluBlockRow, RealEncodingsSelectEveryEntry) {
    const u32 row = GetParam(), width = row % 3;
    const HandlerFn* block = alu_blocks[row];
    const HandlerFn mi_ea = handler_tables.alu_mi_ea[row];
    OracleRandom rng{row + 77};
    EntryCoverage coverage(kAluRowSize);
    std::vector<bool> wanted(kAluRowSize);
    for (u32 e = 0; e < kAluRowSize; ++e) wanted[e] = reachable(row, e);
    for (u32 e = 0; e < kAluRowSize - 1; ++e) {
        if (!reachable(row, e)) continue;
        const Slot s = slot_of(e);
        for (u32 k = 0; k < 4; ++k) {
            const Encoded enc = alu_encode(rng, kAluEncodings[row / 3], width, s.form, s.reg,
                                           s.other, s.base, s.via_ea);
            const Selected sel = decode_and_select(enc.bytes);
            SCOPED_TRACE(alu_member_name(row, e) + ": " + db_line(enc.bytes));
            ASSERT_EQ(sel.rec.op, op_of(row, s.form));
            if (interp_generic_mode()) {
                EXPECT_EQ(sel.handler, generic_handlers[sel.rec.op]);
                continue;
            }
            ASSERT_EQ(sel.handler, block[e]);
            EXPECT_EQ(sel.wants_address_record, s.via_ea ? 1 : 0);
            coverage.mark(e);
        }
        // The MI form with an index register goes to the core's single.
        if (s.form == FORM_MI && !interp_generic_mode()) {
            const Encoded enc =
                alu_encode(rng, kAluEncodings[row / 3], width, FORM_MI, 0, 0, s.base, true);
            const Selected sel = decode_and_select(enc.bytes);
            EXPECT_EQ(sel.handler, mi_ea) << db_line(enc.bytes);
            EXPECT_EQ(sel.wants_address_record, 1);
        }
    }
    if (!interp_generic_mode()) {
        EXPECT_EQ(coverage.missing(wanted), "");
    }
}

TEST_P(AluBlockRow, EveryEntryAgreesWithUnicorn) {
    const u32 row = GetParam(), width = row % 3;
    OracleRandom rng{row + 1234};
    std::vector<OracleCase> cases;
    for (u32 e = 0; e < kAluRowSize - 1; ++e) {
        if (!reachable(row, e) || writes_esp(row, e)) continue;
        const Slot s = slot_of(e);
        for (u32 k = 0; k < 2; ++k) {
            const Encoded enc = alu_encode(rng, kAluEncodings[row / 3], width, s.form, s.reg,
                                           s.other, s.base, s.via_ea, true);
            cases.push_back(alu_oracle_case(alu_member_name(row, e), enc));
        }
    }
    expect_oracle_agrees(cases);
}

INSTANTIATE_TEST_SUITE_P(Rows, AluBlockRow, testing::Range(0u, kRows),
                         [](const testing::TestParamInfo<u32>& info) {
                             std::string name = op_names[op_of(info.param, FORM_RR)];
                             return name.substr(0, name.find('_')) +
                                    std::to_string(8u << info.param % 3);
                         });
