// The family harness itself: its encodings decode to the ops, registers and
// bases they were built for and agree with Unicorn, it finds a handler that
// computes the wrong thing or reads a field it must not, and the core's
// MI-via-EA singles pass it against their generic handlers.
#include "tests/interp/family_harness.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "interp/alu.h"
#include "interp/handlers.h"

namespace {

u32 op_of(u32 family, u32 width, u32 form) { return 6 + 15 * family + 5 * width + form; }

MemberShape register_shape(u32 op, u32 dst, u32 src) {
    MemberShape s{};
    s.rec.op = static_cast<u16>(op);
    s.rec.dst = static_cast<u8>(dst);
    s.rec.src = static_cast<u8>(src);
    s.rec.base = REG_NONE;
    s.rec.index = REG_NONE;
    return s;
}

}  // namespace

TEST(FamilyHarness, EncodingsDecodeToWhatTheyWereBuiltFor) {
    OracleRandom rng{24};
    for (u32 family = 0; family < 10; ++family) {
        for (u32 width = 0; width < 3; ++width) {
            for (u32 form = 0; form < 5; ++form) {
                if (family == FAM_TEST && form == FORM_RM) continue;  // no such encoding
                for (u32 k = 0; k < 40; ++k) {
                    const u32 reg = rng.below(8), other = rng.below(8), base = rng.below(9);
                    const bool with_index = form != FORM_RR && form != FORM_RI && rng.chance(40);
                    const Encoded e = alu_encode(rng, kAluEncodings[family], width, form, reg,
                                                 other, base, with_index);
                    const Selected s = decode_and_select(e.bytes);
                    SCOPED_TRACE(db_line(e.bytes));
                    ASSERT_EQ(s.rec.op, op_of(family, width, form));
                    const auto code = [&](u32 n) {
                        return width == 0 ? byte_reg_code(n) : reg_code(n);
                    };
                    if (form == FORM_RR) {
                        EXPECT_EQ(s.rec.dst, code(reg));
                        EXPECT_EQ(s.rec.src, code(other));
                    } else if (form == FORM_RI || form == FORM_RM) {
                        EXPECT_EQ(s.rec.dst, code(reg));
                    } else if (form == FORM_MR) {
                        EXPECT_EQ(s.rec.src, code(reg));
                    }
                    if (form == FORM_RM || form == FORM_MR || form == FORM_MI) {
                        EXPECT_EQ(s.rec.base, base);
                        EXPECT_EQ(s.rec.index != REG_NONE, with_index);
                    }
                }
            }
        }
    }
}

TEST(FamilyHarness, EncodedCasesAgreeWithUnicorn) {
    OracleRandom rng{25};
    std::vector<OracleCase> cases;
    for (u32 family = 0; family < 10; ++family) {
        for (u32 width = 0; width < 3; ++width) {
            for (u32 form = 0; form < 5; ++form) {
                if (family == FAM_TEST && form == FORM_RM) continue;
                for (u32 k = 0; k < 6; ++k) {
                    // Keep ESP out of the register operands: the run ends
                    // through the return address it points at.
                    u32 reg = rng.below(8), other = rng.below(8);
                    if (width != 0)
                        reg = reg == O_ESP ? O_EAX : reg, other = other == O_ESP ? 1 : other;
                    const Encoded e = alu_encode(rng, kAluEncodings[family], width, form, reg,
                                                 other, rng.below(9), rng.chance(40), true);
                    cases.push_back(alu_oracle_case(op_names[op_of(family, width, form)], e));
                }
            }
        }
    }
    expect_oracle_agrees(cases);
}

TEST(FamilyHarness, FindsAWrongResult) {
    const MemberShape add = register_shape(OP_ADD_RR32, reg_code(REG_EAX), reg_code(REG_ECX));
    EXPECT_NONFATAL_FAILURE(expect_member_matches_generic(generic_SUB_RR32, add, "sub", 16, 1),
                            "eax");
}

TEST(FamilyHarness, FindsAHandlerThatReadsItsRecordsRegisterFields) {
    // The generic handler reads dst and src, which the harness scrambles
    // for the member's run.
    const MemberShape add = register_shape(OP_ADD_RR32, reg_code(REG_EDX), reg_code(REG_EBX));
    EXPECT_NONFATAL_FAILURE(expect_member_matches_generic(generic_ADD_RR32, add, "add", 16, 2),
                            "add");
}

TEST(FamilyHarness, MiViaEaSinglesMatchTheirGenericHandlers) {
    // The core's MI handlers through an address record, in ALU_MI_EA_OPS order.
#define EA_HANDLER(name) alu_##name##_EA,
    const HandlerFn singles[30] = {ALU_MI_EA_OPS(EA_HANDLER)};
#undef EA_HANDLER
    for (u32 family = 0; family < 10; ++family) {
        for (u32 width = 0; width < 3; ++width) {
            MemberShape s{};
            s.rec.op = static_cast<u16>(op_of(family, width, FORM_MI));
            s.rec.base = static_cast<u8>(family % 9);
            s.rec.index = static_cast<u8>(width == 0 ? REG_ESI : REG_ECX);
            s.operand_bytes = 1u << width;
            s.via_ea = true;
            expect_member_matches_generic(singles[family * 3 + width], s, op_names[s.rec.op], 200,
                                          family * 3 + width);
        }
    }
}

TEST(FamilyHarness, StackDepthShowsAHandlerThatLeavesByAJump) {
    const MemberShape s = register_shape(OP_ADD_RR32, 0, 4);
    EXPECT_EQ(stack_growth(generic_ADD_RR32, s), 0);
}
