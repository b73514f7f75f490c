#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "interp/handlers.h"
#include "interp/interp.h"
#include "tests/interp/marker_handlers.h"

namespace {

// With neither base nor index given, a memory op stands for an absolute address. The branch tests
// set imm relative to the fixed eip.
DecodedRecord record(u16 op, u8 dst = 0, u8 src = 0, u8 base = REG_NONE, u8 index = REG_NONE) {
    DecodedRecord r{};
    r.op = op;
    r.eip = 0x401000;
    r.dst = dst;
    r.src = src;
    r.base = base;
    r.index = index;
    return r;
}

struct Selection {
    HandlerFn handler;
    int wants;
};

Selection select(const DecodedRecord& r) {
    Selection s{nullptr, 0};
    s.handler = select_handler(&r, &s.wants);
    return s;
}

// Stand-ins for the specialised tables, so the test sees which entry of
// which table the selector picks.
class SelectorTest : public testing::Test {
protected:
    // The first argument gives each table its own marker set, so a pick from the wrong table does
    // not pass for the right one.
    static constexpr auto& kAdd8 = kMarkers<10, kAluRowSize>;
    static constexpr auto& kAdd32 = kMarkers<11, kAluRowSize>;
    static constexpr auto& kMov32 = kMarkers<12, kAluRowSize>;
    static constexpr auto& kAluMiEa = kMarkers<13, 30>;
    static constexpr auto& kMovx = kMarkers<14, kMovxBlockSize>;
    static constexpr auto& kShift = kMarkers<15, 8 * 4>;
    // 25 entries: 8 register pushes, 8 pops, then 9 memory pushes, one per base register and a
    // last one for an absolute address.
    static constexpr auto& kStack = kMarkers<16, 25>;
    static constexpr auto& kEapre = kMarkers<17, 72>;
    static constexpr auto& kSingles = kMarkers<18, 4>;
    // Rows that SetUp leaves null act as families without a specialised table.
    const HandlerFn* alu_rows_[30] = {};
    const HandlerFn* movx_rows_[4] = {};
    const HandlerFn* shift_rows_[4] = {};

    void SetUp() override {
        // The row is family * 3 + width, with 0 for byte, 1 for word and 2 for dword.
        alu_rows_[FAM_ADD * 3 + 0] = kAdd8.data();
        alu_rows_[FAM_ADD * 3 + 2] = kAdd32.data();
        alu_rows_[FAM_MOV * 3 + 2] = kMov32.data();
        for (u32 i = 0; i < 4; ++i) {
            movx_rows_[i] = kMovx.data();
            shift_rows_[i] = kShift.data() + 8 * i;
        }
        // handler_tables is global and filled again before each test, so a test may null an entry
        // without affecting the next one.
        handler_tables.alu_blocks = alu_rows_;
        handler_tables.alu_mi_ea = kAluMiEa.data();
        handler_tables.movx = movx_rows_;
        handler_tables.shift32 = shift_rows_;
        handler_tables.stack = kStack.data();
        handler_tables.eapre = kEapre.data();
        handler_tables.stack_push_m_ea = kSingles[0];
        handler_tables.push_i = kSingles[1];
    }
};

}  // namespace

TEST(GenericTable, ListsOneHandlerPerOpInOpOrder) {
#define OP_NAME(name) #name,
    const char* const names[] = {GENERIC_OPS(OP_NAME)};
#undef OP_NAME
    // An ASSERT, because the loop below indexes names up to kOpCount and must not run past a
    // shorter list.
    ASSERT_EQ(std::size(names), kOpCount);
    for (u32 op = 0; op < kOpCount; ++op) EXPECT_EQ(std::string(names[op]), op_names[op]) << op;
    EXPECT_EQ(generic_handlers[OP_UD], generic_UD);
    EXPECT_EQ(generic_handlers[OP_CHAIN], generic_CHAIN);
    EXPECT_EQ(generic_handlers[OP_JG], generic_JG);
    EXPECT_EQ(generic_handlers[OP_ENTER], generic_ENTER);
    EXPECT_EQ(generic_handlers[OP_MMX], generic_MMX);
    for (u32 op = 0; op < kOpCount; ++op) EXPECT_NE(generic_handlers[op], nullptr) << op_names[op];
}

TEST_F(SelectorTest, RegisterFormsIndexTheirRows) {
    // ADD AH, CL: byte rows AH = 4, CL = 1.
    Selection s = select(record(OP_ADD_RR8, 1, 4));
    // Byte operand codes in a record are not row numbers: code 1 is AH (row 4) and code 4 is CL
    // (row 1), which gives entry 33.
    EXPECT_EQ(marker_index(kAdd8, s.handler), 4 * 8 + 1);
    EXPECT_EQ(s.wants, 0);
    s = select(record(OP_ADD_RI32, reg_code(REG_EDI)));
    EXPECT_EQ(marker_index(kAdd32, s.handler), static_cast<int>(kAluRI + 7));
    // MOVZX EAX, AH: byte source row 4.
    s = select(record(OP_MOVZX8_R, 0, 1));
    EXPECT_EQ(marker_index(kMovx, s.handler), 4);
    EXPECT_EQ(select(record(OP_PUSH_R, reg_code(REG_EBP))).handler, kStack[5]);
    // Pops follow the eight pushes, so POP ESI is entry 14.
    EXPECT_EQ(select(record(OP_POP_R, reg_code(REG_ESI))).handler, kStack[8 + 6]);
    EXPECT_EQ(select(record(OP_PUSH_I)).handler, kSingles[1]);
}

TEST_F(SelectorTest, MemoryFormsGoByBaseOrViaEa) {
    // MOV EAX, [EBX + ECX*s]: via EA, with an address record.
    Selection s = select(record(OP_MOV_RM32, 0, 0, REG_EBX, REG_ECX));
    // Once the address comes from the EA step, only the destination register still selects the
    // entry.
    EXPECT_EQ(marker_index(kMov32, s.handler), static_cast<int>(kAluRMEa + 0));
    EXPECT_EQ(s.wants, 1);
    s = select(record(OP_MOV_RM32, reg_code(REG_EDX), 0, REG_EBX));
    // Each destination has nine slots, eight bases and the absolute form: EDX (2) with base EBX
    // (3) is 2 * 9 + 3 = 21.
    EXPECT_EQ(marker_index(kMov32, s.handler), static_cast<int>(kAluRM + 2 * 9 + 3));
    EXPECT_EQ(s.wants, 0);
    // ADD dword [disp32], imm: the absolute MI entry.
    s = select(record(OP_ADD_MI32));
    EXPECT_EQ(marker_index(kAdd32, s.handler), 240);
    s = select(record(OP_ADD_MI16, 0, 0, REG_NONE, REG_ESI));
    // An index without a base still needs the EA route. These entries depend on family and width
    // alone, here the word column.
    EXPECT_EQ(marker_index(kAluMiEa, s.handler), FAM_ADD * 3 + 1);
    EXPECT_EQ(s.wants, 1);
    s = select(record(OP_PUSH_M, 0, 0, REG_ESP, REG_ECX));
    EXPECT_EQ(s.handler, kSingles[0]);
    EXPECT_EQ(s.wants, 1);
    EXPECT_EQ(select(record(OP_PUSH_M, 0, 0, REG_NONE)).handler, kStack[16 + 8]);
    EXPECT_EQ(select(record(OP_MOVSX16_M, 0, 0, REG_ESI)).handler, kMovx[kMovxM + 6]);
}

TEST_F(SelectorTest, FsOperandsGetTheGenericHandler) {
    Selection s = select(record(OP_MOV_RM32, 0, 0, REG_FSBASE));
    EXPECT_EQ(s.handler, generic_handlers[OP_MOV_RM32]);
    EXPECT_EQ(s.wants, 0);
    s = select(record(OP_MOV_RM32, 0, 0, REG_EAX, REG_FSBASE));
    EXPECT_EQ(s.handler, generic_handlers[OP_MOV_RM32]);
    EXPECT_EQ(s.wants, 0);
    // FS outranks the EA route: an indexed JMP_M would otherwise get indirect_JMP_M_EA.
    EXPECT_EQ(select(record(OP_JMP_M, 0, 0, REG_NONE, REG_FSBASE)).handler, generic_JMP_M);
}

TEST_F(SelectorTest, MissingTablesFallBackToGeneric) {
    // SetUp fills rows for ADD and MOV only, so the OR row is null.
    EXPECT_EQ(select(record(OP_OR_RR32)).handler, generic_handlers[OP_OR_RR32]);
    // Without eapre the EA route is closed even though the MOV row exists, and wants must stay 0
    // with the generic handler.
    handler_tables.eapre = nullptr;
    const Selection s = select(record(OP_MOV_RM32, 0, 0, REG_EBX, REG_ECX));
    EXPECT_EQ(s.handler, generic_handlers[OP_MOV_RM32]);
    EXPECT_EQ(s.wants, 0);
    EXPECT_EQ(select(record(OP_CALL_M, 0, 0, REG_EBX, REG_ECX)).handler, generic_CALL_M);
}

TEST_F(SelectorTest, ShiftRowsFollowKindAndCount) {
    struct Case {
        u8 kind;
        u32 imm;
        int row;
    };
    // Kinds 4 and 6 share the SHL row; row 3 takes rotates and counts outside 1 to 31. The whole
    // imm counts, not its low byte: 0x101 ends in 1 yet goes to row 3.
    const Case cases[] = {{4, 3, 0}, {6, 1, 0},  {5, 31, 1},    {7, 2, 2},
                          {0, 3, 3}, {4, 32, 3}, {4, 0x100, 3}, {5, 0x101, 3}};
    for (const Case& c : cases) {
        DecodedRecord r = record(OP_SHIFT_R32, reg_code(REG_EDX), c.kind);
        r.imm = c.imm;
        EXPECT_EQ(marker_index(kShift, select(r).handler), c.row * 8 + 2)
            << "kind " << int(c.kind) << " imm " << c.imm;
    }
}

TEST_F(SelectorTest, BranchesAreCountedWhenTargetIsAtOrBelowThemselves) {
    DecodedRecord je = record(OP_JE);
    je.imm = je.eip;
    // Condition 4 is E. The first sixteen entries are the counted forms, and a jump to its own
    // address belongs there.
    EXPECT_EQ(select(je).handler, jcc_handlers[4]);
    je.imm = je.eip + 1;
    EXPECT_EQ(select(je).handler, jcc_handlers[16 + 4]);
    DecodedRecord jmp = record(OP_JMP);
    jmp.imm = jmp.eip - 10;
    EXPECT_EQ(select(jmp).handler, special_JMP_counted);
    jmp.imm = jmp.eip + 10;
    EXPECT_EQ(select(jmp).handler, special_JMP_uncounted);
    DecodedRecord call = record(OP_CALL);
    call.imm = call.eip - 10;
    // A backward CALL gets the same handler as any direct call; only jumps are split by direction.
    EXPECT_EQ(select(call).handler, special_CALL);
}

TEST_F(SelectorTest, TransfersAndControlRecords) {
    EXPECT_EQ(select(record(OP_RET)).handler, special_RET);
    EXPECT_EQ(select(record(OP_CALL_R, reg_code(REG_ECX))).handler,
              indirect_handlers[kIndirectCallR + 1]);
    // As with memory pushes, slot 8 of a group is the absolute address.
    EXPECT_EQ(select(record(OP_JMP_M, 0, 0, REG_NONE)).handler,
              indirect_handlers[kIndirectJmpM + 8]);
    EXPECT_EQ(select(record(OP_CALL_M, 0, 0, REG_ESP)).handler,
              indirect_handlers[kIndirectCallM + 4]);
    const Selection s = select(record(OP_JMP_M, 0, 0, REG_EBX, REG_ECX));
    EXPECT_EQ(s.handler, indirect_JMP_M_EA);
    EXPECT_EQ(s.wants, 1);
    EXPECT_EQ(select(record(OP_LOOP)).handler, generic_LOOP);
    EXPECT_EQ(select(record(OP_ENTER)).handler, generic_ENTER);
    EXPECT_EQ(select(record(OP_CHAIN)).handler, generic_CHAIN);
    EXPECT_EQ(select(record(OP_NATIVE)).handler, generic_NATIVE);
    EXPECT_EQ(select(record(OP_PATCH)).handler, generic_PATCH);
    EXPECT_EQ(select(record(OP_UD)).handler, generic_UD);
}

TEST_F(SelectorTest, GenericSwitchAnswersGenericHandlersForEverything) {
    setenv("INTERP_GENERIC", "", 1);
    // The tables are still filled, and this call and the JE below (target 0) would otherwise get
    // special handlers, so only the switch explains the generic answers.
    DecodedRecord call = record(OP_CALL);
    call.imm = call.eip - 10;
    EXPECT_EQ(select(call).handler, generic_CALL);
    DecodedRecord je = record(OP_JE);
    EXPECT_EQ(select(je).handler, generic_JE);
    const Selection s = select(record(OP_MOV_RM32, 0, 0, REG_EBX, REG_ECX));
    EXPECT_EQ(s.handler, generic_handlers[OP_MOV_RM32]);
    EXPECT_EQ(s.wants, 0);
    EXPECT_EQ(select(record(OP_ADD_RR8, 1, 4)).handler, generic_handlers[OP_ADD_RR8]);
}
