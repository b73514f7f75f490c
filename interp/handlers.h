// What handlers and handler tables share beyond the record: the generic
// handler table, the specialised tables the selector indexes, the chain
// exits, the dispatch cache and the ways a handler takes a branch.
//
// Every op has a generic handler generic_<OP> (the op's name from op_names);
// generic_handlers[op] holds them in op order. A group of handlers whose
// source is not built yet is marked missing in interp/CMakeLists.txt: its
// generic entries then stop with "instruction not implemented", and its
// specialised tables read as empty, so the selector falls back to the
// generic handler (see handler_tables in selector.cpp).
#pragma once

#include <array>

#include "interp/alu.h"
#include "interp/record.h"
#include "runtime/cpu_state.h"

// The generic handlers by group, in op order; the group names the source.
// clang-format off
// ops 0-5: faults.cpp (UD, EAPRE) and control.cpp
#define GENERIC_OPS_FAULT_AND_CONTROL_RECORD(X) X(UD) X(NOP) X(CHAIN) X(NATIVE) X(PATCH) \
    X(EAPRE)
// ops 6-155: generic_alu.cpp
#define GENERIC_OPS_ALU(X) X(ADD_RR8) X(ADD_RM8) X(ADD_MR8) X(ADD_RI8) X(ADD_MI8) X(ADD_RR16) \
    X(ADD_RM16) X(ADD_MR16) X(ADD_RI16) X(ADD_MI16) X(ADD_RR32) X(ADD_RM32) X(ADD_MR32) \
    X(ADD_RI32) X(ADD_MI32) X(OR_RR8) X(OR_RM8) X(OR_MR8) X(OR_RI8) X(OR_MI8) X(OR_RR16) \
    X(OR_RM16) X(OR_MR16) X(OR_RI16) X(OR_MI16) X(OR_RR32) X(OR_RM32) X(OR_MR32) X(OR_RI32) \
    X(OR_MI32) X(ADC_RR8) X(ADC_RM8) X(ADC_MR8) X(ADC_RI8) X(ADC_MI8) X(ADC_RR16) X(ADC_RM16) \
    X(ADC_MR16) X(ADC_RI16) X(ADC_MI16) X(ADC_RR32) X(ADC_RM32) X(ADC_MR32) X(ADC_RI32) \
    X(ADC_MI32) X(SBB_RR8) X(SBB_RM8) X(SBB_MR8) X(SBB_RI8) X(SBB_MI8) X(SBB_RR16) X(SBB_RM16) \
    X(SBB_MR16) X(SBB_RI16) X(SBB_MI16) X(SBB_RR32) X(SBB_RM32) X(SBB_MR32) X(SBB_RI32) \
    X(SBB_MI32) X(AND_RR8) X(AND_RM8) X(AND_MR8) X(AND_RI8) X(AND_MI8) X(AND_RR16) X(AND_RM16) \
    X(AND_MR16) X(AND_RI16) X(AND_MI16) X(AND_RR32) X(AND_RM32) X(AND_MR32) X(AND_RI32) \
    X(AND_MI32) X(SUB_RR8) X(SUB_RM8) X(SUB_MR8) X(SUB_RI8) X(SUB_MI8) X(SUB_RR16) X(SUB_RM16) \
    X(SUB_MR16) X(SUB_RI16) X(SUB_MI16) X(SUB_RR32) X(SUB_RM32) X(SUB_MR32) X(SUB_RI32) \
    X(SUB_MI32) X(XOR_RR8) X(XOR_RM8) X(XOR_MR8) X(XOR_RI8) X(XOR_MI8) X(XOR_RR16) X(XOR_RM16) \
    X(XOR_MR16) X(XOR_RI16) X(XOR_MI16) X(XOR_RR32) X(XOR_RM32) X(XOR_MR32) X(XOR_RI32) \
    X(XOR_MI32) X(CMP_RR8) X(CMP_RM8) X(CMP_MR8) X(CMP_RI8) X(CMP_MI8) X(CMP_RR16) X(CMP_RM16) \
    X(CMP_MR16) X(CMP_RI16) X(CMP_MI16) X(CMP_RR32) X(CMP_RM32) X(CMP_MR32) X(CMP_RI32) \
    X(CMP_MI32) X(TEST_RR8) X(TEST_RM8) X(TEST_MR8) X(TEST_RI8) X(TEST_MI8) X(TEST_RR16) \
    X(TEST_RM16) X(TEST_MR16) X(TEST_RI16) X(TEST_MI16) X(TEST_RR32) X(TEST_RM32) X(TEST_MR32) \
    X(TEST_RI32) X(TEST_MI32) X(MOV_RR8) X(MOV_RM8) X(MOV_MR8) X(MOV_RI8) X(MOV_MI8) X(MOV_RR16) \
    X(MOV_RM16) X(MOV_MR16) X(MOV_RI16) X(MOV_MI16) X(MOV_RR32) X(MOV_RM32) X(MOV_MR32) \
    X(MOV_RI32) X(MOV_MI32)
// ops 156-231: single-operand, shift, multiply-divide and move
#define GENERIC_OPS_SINGLE(X) X(INC_R8) X(INC_M8) X(INC_R16) X(INC_M16) X(INC_R32) X(INC_M32) \
    X(DEC_R8) X(DEC_M8) X(DEC_R16) X(DEC_M16) X(DEC_R32) X(DEC_M32) X(NOT_R8) X(NOT_M8) \
    X(NOT_R16) X(NOT_M16) X(NOT_R32) X(NOT_M32) X(NEG_R8) X(NEG_M8) X(NEG_R16) X(NEG_M16) \
    X(NEG_R32) X(NEG_M32) X(SHIFT_R8) X(SHIFT_M8) X(SHIFT_R16) X(SHIFT_M16) X(SHIFT_R32) \
    X(SHIFT_M32) X(MULDIV_R8) X(MULDIV_M8) X(MULDIV_R16) X(MULDIV_M16) X(MULDIV_R32) \
    X(MULDIV_M32) X(XCHG_RR8) X(XCHG_MR8) X(XCHG_RR16) X(XCHG_MR16) X(XCHG_RR32) X(XCHG_MR32) \
    X(LEA) X(LEA16) X(MOVZX8_R) X(MOVZX8_M) X(MOVZX16_R) X(MOVZX16_M) X(MOVSX8_R) X(MOVSX8_M) \
    X(MOVSX16_R) X(MOVSX16_M) X(MOVZX8W_R) X(MOVZX8W_M) X(MOVSX8W_R) X(MOVSX8W_M) X(PUSH_R) \
    X(PUSH_I) X(PUSH_M) X(POP_R) X(POP_M) X(PUSH_R16) X(POP_R16) X(PUSH_I16) X(IMUL_RR32) \
    X(IMUL_RM32) X(IMUL_RRI32) X(IMUL_RMI32) X(IMUL_RR16) X(IMUL_RM16) X(IMUL_RRI16) \
    X(IMUL_RMI16) X(CMOV_RR) X(CMOV_RM) X(SETCC_R) X(SETCC_M)
// ops 232-261: generic_control.cpp
#define GENERIC_OPS_TRANSFER(X) X(JO) X(JNO) X(JB) X(JAE) X(JE) X(JNE) X(JBE) X(JA) X(JS) X(JNS) \
    X(JP) X(JNP) X(JL) X(JGE) X(JLE) X(JG) X(JMP) X(JMP_R) X(JMP_M) X(CALL) X(CALL_R) X(CALL_M) \
    X(RET) X(LOOP) X(LOOPE) X(LOOPNE) X(JECXZ) X(JCXZ) X(LEAVE) X(ENTER)
// ops 262-311: flag, string and bit
#define GENERIC_OPS_FLAGS_STRING(X) X(PUSHAD) X(POPAD) X(PUSHFD) X(POPFD) X(SAHF) X(LAHF) \
    X(CWDE) X(CBW) X(CDQ) X(CWD) X(CLD) X(STD) X(CLC) X(STC) X(CMC) X(XLAT) X(CPUID) X(RDTSC) \
    X(BSWAP) X(MOVS_S8) X(MOVS_S16) X(MOVS_S32) X(STOS_S8) X(STOS_S16) X(STOS_S32) X(LODS_S8) \
    X(LODS_S16) X(LODS_S32) X(SCAS_S8) X(SCAS_S16) X(SCAS_S32) X(CMPS_S8) X(CMPS_S16) \
    X(CMPS_S32) X(BT_RR) X(BT_MR) X(BT_RI) X(BT_MI) X(SHXD_R) X(SHXD_M) X(BSF_RR) X(BSF_RM) \
    X(BSR_RR) X(BSR_RM) X(XADD_R32) X(XADD_M32) X(CMPXCHG_R32) X(CMPXCHG_M32) X(SEG_R) X(SEG_M)
// ops 312-364: x87
#define GENERIC_OPS_X87(X) X(FLD_M32) X(FLD_M64) X(FLD_M80) X(FLD_STI) X(FILD_M16) X(FILD_M32) \
    X(FILD_M64) X(FST_M32) X(FST_M64) X(FSTP_M32) X(FSTP_M64) X(FSTP_M80) X(FST_STI) X(FSTP_STI) \
    X(FIST_M16) X(FIST_M32) X(FISTP_M16) X(FISTP_M32) X(FISTP_M64) X(FAR_M32) X(FAR_M64) \
    X(FAR_ST0_STI) X(FAR_STI_ST0) X(FAR_STI_ST0_P) X(FIAR_M16) X(FIAR_M32) X(FCOMPP) X(FCOMI) \
    X(FTST) X(FXAM) X(FCHS) X(FABS) X(FSQRT) X(FSIN) X(FCOS) X(FSINCOS) X(FPTAN) X(FPATAN) \
    X(FPREM) X(FRNDINT) X(FSCALE) X(F2XM1) X(FYL2X) X(FYL2XP1) X(FXCH) X(FLDCONST) X(FNSTSW_AX) \
    X(FNSTSW_M) X(FNSTCW) X(FLDCW) X(FINCSTP) X(FDECSTP) X(FCMOV)
// op 365: faults.cpp
#define GENERIC_OPS_MMX(X) X(MMX)


#define GENERIC_OPS(X)                                                                   \
    GENERIC_OPS_FAULT_AND_CONTROL_RECORD(X) GENERIC_OPS_ALU(X) GENERIC_OPS_SINGLE(X) \
        GENERIC_OPS_TRANSFER(X) GENERIC_OPS_FLAGS_STRING(X) GENERIC_OPS_X87(X) GENERIC_OPS_MMX(X)

#define DECLARE_GENERIC_HANDLER(name) void generic_##name(HANDLER_PARAMS);
// clang-format on
GENERIC_OPS(DECLARE_GENERIC_HANDLER)
#undef DECLARE_GENERIC_HANDLER

// One entry per op id (generic_table.cpp).
extern const HandlerFn generic_handlers[kOpCount];

// Stops with "instruction not implemented" for an op whose generic handler
// is not built yet (faults.cpp).
void interp_not_implemented(HANDLER_PARAMS);
// "interp32: <message> at <eip> (<op>): <8 code bytes>" through win32hle_fatal.
[[noreturn]] void report_interp_fault(const DecodedRecord* rec, const char* message);

// Control transfers (control.cpp).
void special_JMP_counted(HANDLER_PARAMS);
void special_JMP_uncounted(HANDLER_PARAMS);
void special_CALL(HANDLER_PARAMS);
void special_RET(HANDLER_PARAMS);
void indirect_JMP_M_EA(HANDLER_PARAMS);
void indirect_CALL_M_EA(HANDLER_PARAMS);
// Counted [cc], then uncounted [16 + cc].
extern const HandlerFn jcc_handlers[32];
// JMP_R [r] 0-7, CALL_R [8 + r] 8-15, JMP_M [16 + b] 16-24, an empty entry,
// CALL_M [26 + b] 26-34, an empty entry (b 8: absolute address).
constexpr u32 kIndirectJmpR = 0, kIndirectCallR = 8, kIndirectJmpM = 16, kIndirectCallM = 26;
extern const HandlerFn indirect_handlers[36];

// Address records (address_records.cpp): [base * 8 + index], base 8 = none.
extern const HandlerFn eapre_handlers[72];

// Specialised singles (special.cpp).
// clang-format off
#define ALU_MI_EA_OPS(X)                                                                  \
    X(ADD_MI8) X(ADD_MI16) X(ADD_MI32) X(OR_MI8) X(OR_MI16) X(OR_MI32) X(ADC_MI8)          \
    X(ADC_MI16) X(ADC_MI32) X(SBB_MI8) X(SBB_MI16) X(SBB_MI32) X(AND_MI8) X(AND_MI16)      \
    X(AND_MI32) X(SUB_MI8) X(SUB_MI16) X(SUB_MI32) X(XOR_MI8) X(XOR_MI16) X(XOR_MI32)      \
    X(CMP_MI8) X(CMP_MI16) X(CMP_MI32) X(TEST_MI8) X(TEST_MI16) X(TEST_MI32) X(MOV_MI8)    \
    X(MOV_MI16) X(MOV_MI32)
#define UNARY_M_EA_OPS(X)                                                                 \
    X(INC_M8) X(INC_M16) X(INC_M32) X(DEC_M8) X(DEC_M16) X(DEC_M32) X(NOT_M8) X(NOT_M16) \
    X(NOT_M32) X(NEG_M8) X(NEG_M16) X(NEG_M32)
// clang-format on
#define DECLARE_ALU_EA(name) void alu_##name##_EA(HANDLER_PARAMS);
#define DECLARE_UNARY_EA(name) void unary_##name##_EA(HANDLER_PARAMS);
ALU_MI_EA_OPS(DECLARE_ALU_EA)
UNARY_M_EA_OPS(DECLARE_UNARY_EA)
#undef DECLARE_ALU_EA
#undef DECLARE_UNARY_EA
void stack_PUSH_M_EA(HANDLER_PARAMS);
void special_PUSH_I(HANDLER_PARAMS);
void special_LEAVE(HANDLER_PARAMS);
void special_CDQ(HANDLER_PARAMS);

// Specialised handler families (interp/families/). Tables of several rows
// are tables of row pointers, so each row can come from its own source.
// Row layouts: kAlu*, kMovx*, kPair* below; a null row or entry means "no
// specialised handler" and the selector falls back to the generic one.
extern const HandlerFn* const alu_blocks[30];       // row family * 3 + width, 242 entries
extern const HandlerFn* const unary_handlers[12];   // row k * 3 + width, 18 entries
extern const HandlerFn* const movx_handlers[4];     // MOVZX8 MOVZX16 MOVSX8 MOVSX16, 144
extern const HandlerFn* const shift32_handlers[4];  // SHL SHR SAR by imm, other; 8 each
extern const HandlerFn* const imul_handlers[2];     // RR/RM, RRI/RMI; 144 each
// PUSH_R [r], POP_R [8 + r], PUSH_M [16 + b], a null entry 25.
extern const std::array<HandlerFn, 26> stack_handlers;
extern const std::array<HandlerFn, 80> lea_handlers;    // [d * 9 + b], via EA [72 + d]
extern const std::array<HandlerFn, 8> setcc_handlers;   // [byte row of dst]
extern const std::array<HandlerFn, 64> cmov_handlers;   // [d * 8 + s]
extern const std::array<HandlerFn, 64> xchg_handlers;   // [d * 8 + s]
// Condition blocks JE JNE JB JAE JL JGE JLE JG of 752 entries each.
extern const HandlerFn* const pair_handlers[8];

// alu_blocks row layout.
constexpr u32 kAluRR = 0, kAluRI = 64, kAluRM = 72, kAluRMEa = 144, kAluMR = 152, kAluMREa = 224,
              kAluMI = 232, kAluRowSize = 242;
// movx_handlers and imul_handlers block layout.
constexpr u32 kMovxR = 0, kMovxM = 64, kMovxMEa = 136, kMovxBlockSize = 144;
constexpr u32 kUnaryRowSize = 18;
// pair_handlers block layout: each first op has a counted sub-table, then an
// uncounted one of the same size.
constexpr u32 kPairCmpRR32 = 0, kPairTestRR32 = 128, kPairTestRR8 = 256, kPairCmpRI32 = 384,
              kPairTestRI8 = 400, kPairDecR32 = 416, kPairCmpRM32 = 432, kPairCmpRM32Ea = 576,
              kPairCmpMR32 = 592, kPairCmpMR32Ea = 736, kPairBlockSize = 752;

// The tables as the selector and translator see them: the real tables of
// the groups that are built, null for the rest. Tests may swap in their own.
struct HandlerTables {
    const HandlerFn* generic;     // kOpCount entries
    const HandlerFn* jcc;         // 32
    const HandlerFn* indirect;    // 36
    const HandlerFn* eapre;       // 72, or null: no address records
    const HandlerFn* alu_mi_ea;   // 30 (ALU_MI_EA_OPS order), or null
    const HandlerFn* unary_m_ea;  // 12 (UNARY_M_EA_OPS order), or null
    HandlerFn stack_push_m_ea;
    HandlerFn push_i;
    HandlerFn leave;
    HandlerFn cdq;
    const HandlerFn* const* alu_blocks;
    const HandlerFn* const* unary;
    const HandlerFn* const* movx;
    const HandlerFn* const* shift32;
    const HandlerFn* const* imul;
    const HandlerFn* stack;
    const HandlerFn* lea;
    const HandlerFn* setcc;
    const HandlerFn* cmov;
    const HandlerFn* xchg;
    const HandlerFn* const* pairs;
};
extern HandlerTables handler_tables;

// Chain exits (dispatch.cpp): see interp/interp.h for what each expects.
void interp_dispatch(HANDLER_PARAMS);
// interp_dispatch for indirect jumps, for which address 0 is fatal.
void interp_dispatch_jump(HANDLER_PARAMS);
void interp_resolve_icall(HANDLER_PARAMS);
void interp_link_branch(HANDLER_PARAMS);
void interp_budget_expired(HANDLER_PARAMS);

constexpr i32 kBranchBudget = 0x10000;

// Per host thread: 4096 entries. An empty entry has a null record and a
// guest_addr that hashes elsewhere, so it never hits.
struct DispatchEntry {
    u32 guest_addr;
    DecodedRecord* record;
};
constexpr u32 kDispatchEntries = 4096;
struct DispatchCache {
    DispatchEntry entries[kDispatchEntries];
    u32 generation;  // records generation the entries belong to
};
inline u32 dispatch_hash(u32 t) { return (t ^ (t >> 12)) & 0xFFF; }

// One unit of the run's budget, in unsigned arithmetic: a budget at the
// bottom of the signed range wraps instead of overflowing.
inline i32 spend_budget(GuestCpuState* cpu) {
    cpu->run.budget = static_cast<i32>(static_cast<u32>(cpu->run.budget) - 1);
    return cpu->run.budget;
}

// Taking the direct branch of record r (a jump, call, Jcc, LOOP-type or
// JECXZ record; for a pair, its jump record): a counted branch spends one
// unit of budget; an unlinked one is linked on the way.
#define TAKE_BRANCH_UNCOUNTED(r)                             \
    do {                                                     \
        DecodedRecord* branch_ = (r);                        \
        if (!branch_->link) {                                \
            rec = branch_;                                   \
            TAIL_CALL(interp_link_branch);                   \
        }                                                    \
        TAIL_TO(static_cast<DecodedRecord*>(branch_->link)); \
    } while (0)
#define TAKE_BRANCH_COUNTED(r)                \
    do {                                      \
        DecodedRecord* counted_ = (r);        \
        if (spend_budget(cpu) == 0) {         \
            rec = counted_;                   \
            TAIL_CALL(interp_budget_expired); \
        }                                     \
        TAKE_BRANCH_UNCOUNTED(counted_);      \
    } while (0)

// A call pushes the address after its record.
#define PUSH_RETURN_ADDRESS()                                            \
    do {                                                                 \
        const u32 pushed_at_ = reg_value<REG_ESP>(cpu) - 4;                \
        reg_set<REG_ESP>(cpu, pushed_at_);                                 \
        handler_write<32>(guest_base, pushed_at_, rec->eip + rec->length); \
    } while (0)

// An indirect call records its site for the fault reports, counts itself for
// the state line and pushes its return address.
#define INDIRECT_CALL_FROM_HERE()       \
    do {                                \
        cpu->last_call_site = rec->eip; \
        ++cpu->indirect_call_count;     \
        PUSH_RETURN_ADDRESS();          \
    } while (0)

// Probing the dispatch cache for target t: a hit goes straight to the
// cached record with the EA slot unchanged, a miss leaves through the exit
// with t in the EA slot.
#define PROBE_CACHE_OR(t, exit_fn)                                                    \
    do {                                                                              \
        const u32 probe_ = (t);                                                       \
        const DispatchEntry& entry_ = cpu->run.cache->entries[dispatch_hash(probe_)]; \
        if (entry_.guest_addr == probe_) TAIL_TO(entry_.record);                      \
        ea_set(cpu, probe_);                                                          \
        TAIL_CALL(exit_fn);                                                           \
    } while (0)
