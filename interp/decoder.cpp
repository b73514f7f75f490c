// Guest bytes to decoded records: prefixes, the one-byte and 0F opcode maps
// (tables of shapes), ModRM/SIB operands and the x87 escapes.
#include "interp/decoder.h"

#include <array>

#include "runtime/cpu_state.h"

namespace {

// How an opcode's operands are laid out; arg says which op (or family,
// kind, selector) within the shape.
enum Shape : u8 {
    S_UD,
    S_SIMPLE,    // no operands: arg = op
    S_SIMPLE_V,  // arg = 32-bit op, the 16-bit op follows it (CWDE/CBW, CDQ/CWD)
    S_ALU_EG,    // r/m, reg: arg = family
    S_ALU_GE,    // reg, r/m
    S_ALU_AI,    // AL/EAX, immediate
    S_GRP1,      // 80-83: family from reg, immediate
    S_PUSH_SEL,  // push of a constant selector: arg = selector
    S_POP_SEL,   // pop of a segment register: the value is dropped
    S_INCDEC_R,  // 40-4F: arg = 0 INC, 1 DEC
    S_PUSH_R,
    S_POP_R,
    S_PUSH_IMM,  // 68 imm32/imm16, 6A sign-extended imm8
    S_IMUL_GEI,  // 69 immv, 6B sign-extended imm8
    S_JCC,       // arg = size of the displacement
    S_JMP_REL,   // arg = size of the displacement
    S_CALL_REL,
    S_LOOP,  // arg = op
    S_XCHG_EG,
    S_XCHG_AX,
    S_SEG_STORE,  // 8C
    S_LEA,
    S_NOP_MODRM,  // a ModRM operand consumed, nothing done
    S_NOP_IMM8,   // port I/O with an immediate port
    S_POP_E,      // 8F
    S_MOFFS,      // A0-A3
    S_STRING,     // arg = the 8-bit op; the 16- and 32-bit ops follow it
    S_MOV_RI,     // B0-BF
    S_MOV_EI,     // C6, C7
    S_SHIFT,      // C0, C1, D0-D3
    S_RET,
    S_ENTER,
    S_GRP3,      // F6, F7
    S_GRP4,      // FE
    S_GRP5,      // FF
    S_X87,       // D8-DF
    S_TWO_BYTE,  // 0F
    // 0F map
    S_CMOV,
    S_SETCC,
    S_MMX,
    S_BT_EG,   // arg = bit-test kind
    S_BT_GRP,  // 0F BA
    S_SHXD,
    S_IMUL_GE,  // 0F AF
    S_EG32,     // 32 only, r/m then reg: arg = the register-form op (CMPXCHG, XADD)
    S_GE32,     // 32 only, reg then r/m: arg = the register-form op (BSF, BSR)
    S_MOVX,
    S_BSWAP,
};

struct OpcodeEntry {
    Shape shape = S_UD;
    u16 arg = 0;
};
using OpcodeMap = std::array<OpcodeEntry, 256>;

constexpr OpcodeMap build_one_byte_map() {
    OpcodeMap m{};
    for (u32 f = 0; f < 8; ++f) {  // ADD OR ADC SBB AND SUB XOR CMP
        m[f * 8 + 0] = m[f * 8 + 1] = {S_ALU_EG, static_cast<u16>(f)};
        m[f * 8 + 2] = m[f * 8 + 3] = {S_ALU_GE, static_cast<u16>(f)};
        m[f * 8 + 4] = m[f * 8 + 5] = {S_ALU_AI, static_cast<u16>(f)};
    }
    m[0x06] = m[0x16] = m[0x1E] = {S_PUSH_SEL, kSelectorData};
    m[0x0E] = {S_PUSH_SEL, kSelectorCs};
    m[0x07] = m[0x17] = m[0x1F] = {S_POP_SEL, 0};
    m[0x0F] = {S_TWO_BYTE, 0};
    for (u32 r = 0; r < 8; ++r) {
        m[0x40 + r] = {S_INCDEC_R, 0};
        m[0x48 + r] = {S_INCDEC_R, 1};
        m[0x50 + r] = {S_PUSH_R, 0};
        m[0x58 + r] = {S_POP_R, 0};
        m[0xB0 + r] = m[0xB8 + r] = {S_MOV_RI, 0};
        m[0xD8 + r] = {S_X87, 0};
    }
    m[0x60] = {S_SIMPLE, OP_PUSHAD};
    m[0x61] = {S_SIMPLE, OP_POPAD};
    m[0x68] = m[0x6A] = {S_PUSH_IMM, 0};
    m[0x69] = m[0x6B] = {S_IMUL_GEI, 0};
    for (u32 cc = 0; cc < 16; ++cc) m[0x70 + cc] = {S_JCC, 1};
    m[0x80] = m[0x81] = m[0x82] = m[0x83] = {S_GRP1, 0};
    m[0x84] = m[0x85] = {S_ALU_EG, FAM_TEST};
    m[0x86] = m[0x87] = {S_XCHG_EG, 0};
    m[0x88] = m[0x89] = {S_ALU_EG, FAM_MOV};
    m[0x8A] = m[0x8B] = {S_ALU_GE, FAM_MOV};
    m[0x8C] = {S_SEG_STORE, 0};
    m[0x8D] = {S_LEA, 0};
    m[0x8E] = {S_NOP_MODRM, 0};  // loading a segment register is ignored
    m[0x8F] = {S_POP_E, 0};
    m[0x90] = {S_SIMPLE, OP_NOP};
    for (u32 r = 1; r < 8; ++r) m[0x90 + r] = {S_XCHG_AX, 0};
    m[0x98] = {S_SIMPLE_V, OP_CWDE};
    m[0x99] = {S_SIMPLE_V, OP_CDQ};
    m[0x9B] = {S_SIMPLE, OP_NOP};  // WAIT
    m[0x9C] = {S_SIMPLE, OP_PUSHFD};
    m[0x9D] = {S_SIMPLE, OP_POPFD};
    m[0x9E] = {S_SIMPLE, OP_SAHF};
    m[0x9F] = {S_SIMPLE, OP_LAHF};
    m[0xA0] = m[0xA1] = m[0xA2] = m[0xA3] = {S_MOFFS, 0};
    m[0xA4] = m[0xA5] = {S_STRING, OP_MOVS_S8};
    m[0xA6] = m[0xA7] = {S_STRING, OP_CMPS_S8};
    m[0xA8] = m[0xA9] = {S_ALU_AI, FAM_TEST};
    m[0xAA] = m[0xAB] = {S_STRING, OP_STOS_S8};
    m[0xAC] = m[0xAD] = {S_STRING, OP_LODS_S8};
    m[0xAE] = m[0xAF] = {S_STRING, OP_SCAS_S8};
    m[0xC0] = m[0xC1] = m[0xD0] = m[0xD1] = m[0xD2] = m[0xD3] = {S_SHIFT, 0};
    m[0xC2] = m[0xC3] = {S_RET, 0};
    m[0xC6] = m[0xC7] = {S_MOV_EI, 0};
    m[0xC8] = {S_ENTER, 0};
    m[0xC9] = {S_SIMPLE, OP_LEAVE};
    m[0xD7] = {S_SIMPLE, OP_XLAT};
    m[0xE0] = {S_LOOP, OP_LOOPNE};
    m[0xE1] = {S_LOOP, OP_LOOPE};
    m[0xE2] = {S_LOOP, OP_LOOP};
    m[0xE3] = {S_LOOP, OP_JECXZ};
    m[0xE4] = m[0xE5] = m[0xE6] = m[0xE7] = {S_NOP_IMM8, 0};
    m[0xE8] = {S_CALL_REL, 0};
    m[0xE9] = {S_JMP_REL, 4};
    m[0xEB] = {S_JMP_REL, 1};
    m[0xEC] = m[0xED] = m[0xEE] = m[0xEF] = {S_SIMPLE, OP_NOP};  // port I/O
    m[0xF4] = m[0xFA] = m[0xFB] = {S_SIMPLE, OP_NOP};            // HLT, CLI, STI
    m[0xF5] = {S_SIMPLE, OP_CMC};
    m[0xF6] = m[0xF7] = {S_GRP3, 0};
    m[0xF8] = {S_SIMPLE, OP_CLC};
    m[0xF9] = {S_SIMPLE, OP_STC};
    m[0xFC] = {S_SIMPLE, OP_CLD};
    m[0xFD] = {S_SIMPLE, OP_STD};
    m[0xFE] = {S_GRP4, 0};
    m[0xFF] = {S_GRP5, 0};
    // Left UD: BCD adjustments, BOUND, ARPL, GS, INS/OUTS, far transfers,
    // LES/LDS, INT/INTO/IRET, SALC, ICEBP.
    return m;
}

constexpr OpcodeMap build_two_byte_map() {
    OpcodeMap m{};
    m[0x1F] = {S_NOP_MODRM, 0};  // multi-byte NOP
    m[0x31] = {S_SIMPLE, OP_RDTSC};
    m[0xA2] = {S_SIMPLE, OP_CPUID};
    m[0x77] = {S_SIMPLE, OP_NOP};  // EMMS
    for (u32 i = 0; i < 16; ++i) {
        m[0x40 + i] = {S_CMOV, 0};
        m[0x80 + i] = {S_JCC, 4};
        m[0x90 + i] = {S_SETCC, 0};
    }
    for (u32 i = 0x60; i <= 0x7F; ++i)
        if (i != 0x77) m[i] = {S_MMX, 0};
    for (u32 i = 0xD0; i <= 0xFF; ++i) m[i] = {S_MMX, 0};
    m[0xA0] = {S_PUSH_SEL, kSelectorFs};
    m[0xA8] = {S_PUSH_SEL, kSelectorGs};
    m[0xA1] = m[0xA9] = {S_POP_SEL, 0};
    m[0xA3] = {S_BT_EG, BITTEST_BT};
    m[0xAB] = {S_BT_EG, BITTEST_BTS};
    m[0xB3] = {S_BT_EG, BITTEST_BTR};
    m[0xBB] = {S_BT_EG, BITTEST_BTC};
    m[0xBA] = {S_BT_GRP, 0};
    m[0xA4] = m[0xA5] = m[0xAC] = m[0xAD] = {S_SHXD, 0};
    m[0xAF] = {S_IMUL_GE, 0};
    m[0xB1] = {S_EG32, OP_CMPXCHG_R32};
    m[0xC1] = {S_EG32, OP_XADD_R32};
    m[0xB6] = m[0xB7] = m[0xBE] = m[0xBF] = {S_MOVX, 0};
    m[0xBC] = {S_GE32, OP_BSF_RR};
    m[0xBD] = {S_GE32, OP_BSR_RR};
    for (u32 r = 0; r < 8; ++r) m[0xC8 + r] = {S_BSWAP, 0};
    return m;
}

constexpr OpcodeMap kOneByteMap = build_one_byte_map();
constexpr OpcodeMap kTwoByteMap = build_two_byte_map();

// x87 memory forms by escape (D8..DF) and ModRM reg.
constexpr u16 kX87Memory[8][8] = {
    {OP_FAR_M32, OP_FAR_M32, OP_FAR_M32, OP_FAR_M32, OP_FAR_M32, OP_FAR_M32, OP_FAR_M32,
     OP_FAR_M32},
    // FLDENV and FNSTENV do nothing: no environment is modelled.
    {OP_FLD_M32, OP_UD, OP_FST_M32, OP_FSTP_M32, OP_NOP, OP_FLDCW, OP_NOP, OP_FNSTCW},
    {OP_FIAR_M32, OP_FIAR_M32, OP_FIAR_M32, OP_FIAR_M32, OP_FIAR_M32, OP_FIAR_M32, OP_FIAR_M32,
     OP_FIAR_M32},
    {OP_FILD_M32, OP_UD, OP_FIST_M32, OP_FISTP_M32, OP_UD, OP_FLD_M80, OP_UD, OP_FSTP_M80},
    {OP_FAR_M64, OP_FAR_M64, OP_FAR_M64, OP_FAR_M64, OP_FAR_M64, OP_FAR_M64, OP_FAR_M64,
     OP_FAR_M64},
    // FRSTOR and FNSAVE do nothing either.
    {OP_FLD_M64, OP_UD, OP_FST_M64, OP_FSTP_M64, OP_NOP, OP_UD, OP_NOP, OP_FNSTSW_M},
    {OP_FIAR_M16, OP_FIAR_M16, OP_FIAR_M16, OP_FIAR_M16, OP_FIAR_M16, OP_FIAR_M16, OP_FIAR_M16,
     OP_FIAR_M16},
    {OP_FILD_M16, OP_UD, OP_FIST_M16, OP_FISTP_M16, OP_UD, OP_FILD_M64, OP_UD, OP_FISTP_M64},
};

// x87 register forms: one op for every r/m, or a row by r/m. src is the
// ModRM reg unless the entry says otherwise.
constexpr i8 kSrcReg = -1;      // src = reg
constexpr i8 kSrcSwapped = -2;  // src = reg, SUB/SUBR and DIV/DIVR exchanged
struct X87RegisterForm {
    u16 op = OP_UD;
    i8 src = kSrcReg;
    const u16* by_rm = nullptr;
};

constexpr u16 kRowFnop[8] = {OP_NOP, OP_UD, OP_UD, OP_UD, OP_UD, OP_UD, OP_UD, OP_UD};
constexpr u16 kRowD9E0[8] = {OP_FCHS, OP_FABS, OP_UD, OP_UD, OP_FTST, OP_FXAM, OP_UD, OP_UD};
constexpr u16 kRowD9E8[8] = {OP_FLDCONST, OP_FLDCONST, OP_FLDCONST, OP_FLDCONST,
                             OP_FLDCONST, OP_FLDCONST, OP_FLDCONST, OP_UD};
// F4 is FXTRACT (not supported); F5 is FPREM1, told apart by src.
constexpr u16 kRowD9F0[8] = {OP_F2XM1, OP_FYL2X, OP_FPTAN,   OP_FPATAN,
                             OP_UD,    OP_FPREM, OP_FDECSTP, OP_FINCSTP};
constexpr u16 kRowD9F8[8] = {OP_FPREM,   OP_FYL2XP1, OP_FSQRT, OP_FSINCOS,
                             OP_FRNDINT, OP_FSCALE,  OP_FSIN,  OP_FCOS};
constexpr u16 kRowFcompp[8] = {OP_UD, OP_FCOMPP, OP_UD, OP_UD, OP_UD, OP_UD, OP_UD, OP_UD};
// FCLEX and FINIT do nothing: no exceptions are modelled.
constexpr u16 kRowDBE0[8] = {OP_UD, OP_UD, OP_NOP, OP_NOP, OP_UD, OP_UD, OP_UD, OP_UD};
constexpr u16 kRowFnstswAx[8] = {OP_FNSTSW_AX, OP_UD, OP_UD, OP_UD, OP_UD, OP_UD, OP_UD, OP_UD};

using X87RegisterMap = std::array<std::array<X87RegisterForm, 8>, 8>;  // [escape][reg]

constexpr X87RegisterForm by_rm(const u16* row) { return {0, kSrcReg, row}; }

constexpr X87RegisterMap build_x87_register_map() {
    X87RegisterMap m{};  // UD where nothing is set
    for (u32 r = 0; r < 8; ++r) {
        m[0][r] = {OP_FAR_ST0_STI};
        if (r == 2 || r == 3) continue;  // no compare forms under DC and DE
        m[4][r] = {OP_FAR_STI_ST0, kSrcSwapped};
        m[6][r] = {OP_FAR_STI_ST0_P, kSrcSwapped};
    }
    for (u32 r = 0; r < 4; ++r) m[2][r] = m[3][r] = {OP_FCMOV};
    // D9
    m[1][0] = {OP_FLD_STI};
    m[1][1] = {OP_FXCH};
    m[1][2] = by_rm(kRowFnop);
    m[1][4] = by_rm(kRowD9E0);
    m[1][5] = by_rm(kRowD9E8);
    m[1][6] = by_rm(kRowD9F0);
    m[1][7] = by_rm(kRowD9F8);
    // DA: FUCOMPP
    m[2][5] = by_rm(kRowFcompp);
    // DB: FCLEX/FINIT, FUCOMI, FCOMI
    m[3][4] = by_rm(kRowDBE0);
    m[3][5] = m[3][6] = {OP_FCOMI, 0};
    // DD: FFREE, FST, FSTP, FUCOM, FUCOMP
    m[5][0] = {OP_NOP};
    m[5][2] = {OP_FST_STI};
    m[5][3] = {OP_FSTP_STI};
    m[5][4] = {OP_FAR_ST0_STI, X87_COM};
    m[5][5] = {OP_FAR_ST0_STI, X87_COMP};
    // DE: FCOMPP
    m[6][3] = by_rm(kRowFcompp);
    // DF: FNSTSW AX, FUCOMIP, FCOMIP
    m[7][4] = by_rm(kRowFnstswAx);
    m[7][5] = m[7][6] = {OP_FCOMI, 1};
    return m;
}

constexpr X87RegisterMap kX87Register = build_x87_register_map();

bool is_prefix(u8 b) {
    switch (b) {
        case 0x26:
        case 0x2E:
        case 0x36:
        case 0x3E:
        case 0x64:
        case 0x66:
        case 0x67:
        case 0xF0:
        case 0xF2:
        case 0xF3:
            return true;
        default:
            return false;
    }
}

u8 operand_code(u32 n, u32 width) { return width == 0 ? byte_reg_code(n) : reg_code(n); }

// Selector that a read of segment register n (ModRM reg of 8C) gives.
u32 segment_selector(u32 n) {
    switch (n) {
        case 1:
            return kSelectorCs;
        case 4:
            return kSelectorFs;
        case 5:
            return kSelectorGs;
        default:
            return kSelectorData;
    }
}

struct Decoder {
    const u8* mem;  // host address of guest address 0
    u32 addr;
    DecodedRecord* rec;
    u32 pos = 0;
    bool bad = false;  // becomes UD; nothing more is read
    bool opsize16 = false, addrsize16 = false, fs = false;
    u8 rep = REP_NONE;
    u8 mod = 0, reg = 0, rm = 0;
    bool has_memory = false;    // the record carries a memory operand
    bool segment_free = false;  // LEA: a segment prefix adds nothing

    u8 byte() {
        if (bad) return 0;
        if (pos >= kMaxInstructionLength) {
            bad = true;
            return 0;
        }
        u8 b = mem[static_cast<u32>(addr + pos)];
        ++pos;
        return b;
    }
    u32 imm8() { return byte(); }
    u32 simm8() { return static_cast<u32>(static_cast<i32>(static_cast<i8>(byte()))); }
    u32 imm16() {
        u32 lo = byte();
        return lo | static_cast<u32>(byte()) << 8;
    }
    u32 imm32() {
        u32 lo = imm16();
        return lo | imm16() << 16;
    }
    // The immediate of an operation of width index w (0 = 8, 1 = 16, 2 = 32).
    u32 imm_w(u32 w) { return w == 0 ? imm8() : w == 1 ? imm16() : imm32(); }
    u32 vwidth() const { return opsize16 ? 1 : 2; }
    u32 width_of(u8 opcode) const { return (opcode & 1) ? vwidth() : 0; }
    void ud() { bad = true; }
    void set(u16 op) { rec->op = op; }

    // Reads ModRM with its SIB and displacement; a memory operand goes into
    // base, index, index_shift and disp. Answers whether it is memory.
    bool modrm() {
        u8 m = byte();
        mod = m >> 6;
        reg = (m >> 3) & 7;
        rm = m & 7;
        if (mod == 3) return false;
        has_memory = true;
        u32 base = rm;
        if (rm == 4) {
            u8 sib = byte();
            u32 index = (sib >> 3) & 7;
            base = sib & 7;
            if (index != 4) {  // index 4 is "no index", its scale dropped
                rec->index = static_cast<u8>(index);
                rec->index_shift = sib >> 6;
            }
            if (base == 5 && mod == 0) {
                base = REG_NONE;
                rec->disp = static_cast<i32>(imm32());
            }
        } else if (rm == 5 && mod == 0) {
            base = REG_NONE;
            rec->disp = static_cast<i32>(imm32());
        }
        rec->base = static_cast<u8>(base);
        if (mod == 1) rec->disp = static_cast<i32>(simm8());
        if (mod == 2) rec->disp = static_cast<i32>(imm32());
        return true;
    }

    // A NOP record carries no operand, whatever was consumed for it.
    void nop() {
        rec->op = OP_NOP;
        rec->dst = rec->src = 0;
        rec->base = rec->index = REG_NONE;
        rec->index_shift = 0;
        rec->disp = 0;
        rec->imm = 0;
        has_memory = false;
    }

    void branch_target(u32 size) {
        u32 rel = size == 1 ? simm8() : imm32();
        rec->imm = addr + pos + rel;
    }

    // r/m then reg: RR with d = r/m, s = reg; MR with s = reg.
    void eg(u16 register_op, u16 memory_op, u32 w) {
        bool memory = modrm();
        set(memory ? memory_op : register_op);
        rec->src = operand_code(reg, w);
        if (!memory) rec->dst = operand_code(rm, w);
    }
    // reg then r/m: RR with d = reg, s = r/m; RM with d = reg.
    void ge(u16 reg_op, u32 dst_w, u32 src_w) {
        bool memory = modrm();
        set(static_cast<u16>(reg_op + (memory ? 1 : 0)));
        rec->dst = operand_code(reg, dst_w);
        if (!memory) rec->src = operand_code(rm, src_w);
    }
    // A single r/m operand: d = r/m for the register form.
    bool single(u32 w) {
        bool memory = modrm();
        if (!memory) rec->dst = operand_code(rm, w);
        return memory;
    }

    void push_selector(u32 selector) {
        set(opsize16 ? OP_PUSH_I16 : OP_PUSH_I);
        rec->imm = selector;
    }
    // The popped selector is dropped: LEA ESP, [ESP + size].
    void pop_selector() {
        set(OP_LEA);
        rec->dst = reg_code(REG_ESP);
        rec->base = REG_ESP;
        rec->disp = opsize16 ? 2 : 4;
    }

    void one_byte(u8 opc);
    void two_byte(u8 opc);
    void x87(u8 opc);
    void run();
    int finish();
};

void Decoder::one_byte(u8 opc) {
    const OpcodeEntry e = kOneByteMap[opc];
    const u32 w = width_of(opc);
    switch (e.shape) {
        case S_UD:
            ud();
            break;
        case S_SIMPLE:
            // XLAT reads DS:[EBX+AL]; an FS base there is not modelled.
            if (e.arg == OP_XLAT && fs) return ud();
            set(e.arg);
            if (opsize16 && (e.arg == OP_PUSHAD || e.arg == OP_POPAD || e.arg == OP_PUSHFD ||
                             e.arg == OP_POPFD))
                rec->imm = kStackWords16;
            break;
        case S_SIMPLE_V:
            set(static_cast<u16>(e.arg + (opsize16 ? 1 : 0)));
            break;
        case S_ALU_EG:
            eg(alu_op(e.arg, w, FORM_RR), alu_op(e.arg, w, FORM_MR), w);
            break;
        case S_ALU_GE:
            ge(alu_op(e.arg, w, FORM_RR), w, w);
            break;
        case S_ALU_AI:
            set(alu_op(e.arg, w, FORM_RI));
            rec->imm = imm_w(w);
            break;
        case S_GRP1: {
            bool memory = single(w);
            set(alu_op(reg, w, memory ? FORM_MI : FORM_RI));
            rec->imm = opc == 0x83 ? simm8() : imm_w(w);
            break;
        }
        case S_PUSH_SEL:
            push_selector(e.arg);
            break;
        case S_POP_SEL:
            pop_selector();
            break;
        case S_INCDEC_R:
            set(unary_op(e.arg, vwidth(), false));
            rec->dst = reg_code(opc & 7);
            break;
        case S_PUSH_R:
            set(opsize16 ? OP_PUSH_R16 : OP_PUSH_R);
            rec->dst = reg_code(opc & 7);
            break;
        case S_POP_R:
            set(opsize16 ? OP_POP_R16 : OP_POP_R);
            rec->dst = reg_code(opc & 7);
            break;
        case S_PUSH_IMM:
            set(opsize16 ? OP_PUSH_I16 : OP_PUSH_I);
            rec->imm = opc == 0x6A ? simm8() : imm_w(vwidth());
            break;
        case S_IMUL_GEI: {
            u32 vw = vwidth();
            ge(vw == 2 ? OP_IMUL_RRI32 : OP_IMUL_RRI16, vw, vw);
            rec->imm = opc == 0x6B ? simm8() : imm_w(vw);
            break;
        }
        case S_JCC:
            set(static_cast<u16>(OP_JO + (opc & 15)));
            branch_target(e.arg);
            break;
        case S_JMP_REL:
        case S_CALL_REL:
            // With 66 the processor takes a 16-bit displacement and cuts EIP
            // to 16 bits: no flat program does that, and the length differs.
            if (e.arg != 1 && opsize16) return ud();
            set(e.shape == S_CALL_REL ? OP_CALL : OP_JMP);
            branch_target(e.shape == S_CALL_REL ? 4 : e.arg);
            break;
        case S_LOOP:
            set(opc == 0xE3 && addrsize16 ? u16{OP_JCXZ} : e.arg);
            branch_target(1);
            break;
        case S_XCHG_EG:
            eg(static_cast<u16>(OP_XCHG_RR8 + 2 * w), static_cast<u16>(OP_XCHG_MR8 + 2 * w), w);
            break;
        case S_XCHG_AX:
            set(opsize16 ? OP_XCHG_RR16 : OP_XCHG_RR32);
            rec->dst = reg_code(REG_EAX);
            rec->src = reg_code(opc & 7);
            break;
        case S_SEG_STORE: {
            bool memory = single(2);
            set(memory ? OP_SEG_M : OP_SEG_R);
            rec->imm = segment_selector(reg);
            break;
        }
        case S_LEA:
            if (!modrm()) return ud();
            set(opsize16 ? OP_LEA16 : OP_LEA);
            rec->dst = reg_code(reg);
            segment_free = true;  // LEA computes an offset; segments add nothing
            break;
        case S_NOP_MODRM:
            modrm();
            nop();
            break;
        case S_NOP_IMM8:
            imm8();
            set(OP_NOP);
            break;
        case S_POP_E: {
            bool memory = modrm();
            if (reg != 0 || opsize16) return ud();
            set(memory ? OP_POP_M : OP_POP_R);
            if (!memory) rec->dst = reg_code(rm);
            break;
        }
        case S_MOFFS:
            // A0/A1 load AL/EAX, A2/A3 store them; the address is absolute.
            set(alu_op(FAM_MOV, w, (opc & 2) ? FORM_MR : FORM_RM));
            rec->disp = static_cast<i32>(imm32());
            has_memory = true;
            break;
        case S_STRING:
            // MOVS, CMPS and LODS read DS:[ESI], which FS would override.
            if (fs && e.arg != OP_STOS_S8 && e.arg != OP_SCAS_S8) return ud();
            set(static_cast<u16>(e.arg + w));
            rec->src = rep;
            break;
        case S_MOV_RI:
            if (opc < 0xB8) {
                set(OP_MOV_RI8);
                rec->dst = byte_reg_code(opc & 7);
                rec->imm = imm8();
            } else {
                set(alu_op(FAM_MOV, vwidth(), FORM_RI));
                rec->dst = reg_code(opc & 7);
                rec->imm = imm_w(vwidth());
            }
            break;
        case S_MOV_EI: {
            bool memory = single(w);
            if (reg != 0) return ud();
            set(alu_op(FAM_MOV, w, memory ? FORM_MI : FORM_RI));
            rec->imm = imm_w(w);
            break;
        }
        case S_SHIFT: {
            bool memory = single(w);
            set(static_cast<u16>(OP_SHIFT_R8 + 2 * w + (memory ? 1 : 0)));
            rec->src = reg;
            if (opc <= 0xC1)
                rec->imm = imm8() & 31;
            else if (opc <= 0xD1)
                rec->imm = 1;
            else
                rec->imm = kShiftCountCl;
            break;
        }
        case S_RET:
            set(OP_RET);
            if (opc == 0xC2) rec->imm = imm16();
            break;
        case S_ENTER: {
            set(OP_ENTER);
            rec->imm = imm16();
            if (imm8() != 0) return ud();  // nested frames are not supported
            break;
        }
        case S_GRP3: {
            bool memory = single(w);
            if (reg <= 1) {
                set(alu_op(FAM_TEST, w, memory ? FORM_MI : FORM_RI));
                rec->imm = imm_w(w);
            } else if (reg <= 3) {
                set(unary_op(reg, w, memory));
            } else {
                set(static_cast<u16>(OP_MULDIV_R8 + 2 * w + (memory ? 1 : 0)));
                rec->src = reg;
            }
            break;
        }
        case S_GRP4: {
            bool memory = single(0);
            if (reg > 1) return ud();
            set(unary_op(reg, 0, memory));
            break;
        }
        case S_GRP5: {
            bool memory = single(w);
            switch (reg) {
                case 0:
                case 1:
                    set(unary_op(reg, w, memory));
                    break;
                case 2:
                    set(memory ? OP_CALL_M : OP_CALL_R);
                    break;
                case 4:
                    set(memory ? OP_JMP_M : OP_JMP_R);
                    break;
                case 6:
                    if (opsize16) return ud();
                    set(memory ? OP_PUSH_M : OP_PUSH_R);
                    break;
                default:
                    return ud();  // far CALL and JMP, and 7
            }
            break;
        }
        case S_X87:
            x87(opc);
            break;
        case S_TWO_BYTE:
            two_byte(byte());
            break;
        default:
            ud();
            break;
    }
}

void Decoder::two_byte(u8 opc) {
    const OpcodeEntry e = kTwoByteMap[opc];
    switch (e.shape) {
        case S_UD:
            ud();
            break;
        case S_SIMPLE:
            set(e.arg);
            break;
        case S_NOP_MODRM:
            modrm();
            nop();
            break;
        case S_MMX:
            // Reported only when run; the ModRM byte is not read.
            set(OP_MMX);
            rec->imm = opc;
            break;
        case S_JCC:
            if (opsize16) return ud();  // a 16-bit displacement, EIP cut to 16 bits
            set(static_cast<u16>(OP_JO + (opc & 15)));
            branch_target(4);
            break;
        case S_SETCC:
            set(single(0) ? OP_SETCC_M : OP_SETCC_R);
            rec->imm = opc & 15;
            break;
        case S_PUSH_SEL:
            push_selector(e.arg);
            break;
        case S_POP_SEL:
            pop_selector();
            break;
        case S_IMUL_GE:
            ge(opsize16 ? OP_IMUL_RR16 : OP_IMUL_RR32, vwidth(), vwidth());
            break;
        case S_MOVX: {
            const bool byte_source = (opc & 1) == 0;
            const bool sign = (opc & 8) != 0;
            if (!opsize16) {
                ge(byte_source ? (sign ? OP_MOVSX8_R : OP_MOVZX8_R)
                               : (sign ? OP_MOVSX16_R : OP_MOVZX16_R),
                   2, byte_source ? 0 : 2);
            } else if (byte_source) {
                ge(sign ? OP_MOVSX8W_R : OP_MOVZX8W_R, 1, 0);
            } else {
                // 66 0F B7/BF extends a word into a word: a plain 16-bit move
                // that keeps bits 16-31 of the destination.
                ge(alu_op(FAM_MOV, 1, FORM_RR), 1, 1);
            }
            break;
        }
        case S_BSWAP:
            set(OP_BSWAP);
            rec->dst = reg_code(opc & 7);
            break;
        case S_CMOV:
            ge(OP_CMOV_RR, vwidth(), vwidth());
            rec->imm = (opc & 15u) | (opsize16 ? kCmov16 : 0);
            break;
        default:
            // The rest of the map is 32-bit only.
            if (opsize16) return ud();
            switch (e.shape) {
                case S_BT_EG:
                    eg(OP_BT_RR, OP_BT_MR, 2);
                    rec->imm = e.arg;
                    break;
                case S_BT_GRP: {
                    bool memory = single(2);
                    if (reg < 4) return ud();
                    set(memory ? OP_BT_MI : OP_BT_RI);
                    rec->imm = (reg - 4u) * 256 + (imm8() & 31);
                    break;
                }
                case S_SHXD: {
                    eg(OP_SHXD_R, OP_SHXD_M, 2);
                    u32 right = (opc & 8) ? kShxdRight : 0;
                    rec->imm = right | ((opc & 1) ? kShxdCountCl : (imm8() & 31));
                    break;
                }
                case S_EG32:
                    eg(e.arg, static_cast<u16>(e.arg + 1), 2);  // R32, then M32
                    break;
                case S_GE32:
                    ge(e.arg, 2, 2);
                    break;
                default:
                    ud();
                    break;
            }
            break;
    }
}

void Decoder::x87(u8 opc) {
    const u32 esc = opc - 0xD8u;
    const bool memory = modrm();
    rec->dst = rm;
    rec->src = reg;
    u16 op;
    if (memory) {
        op = kX87Memory[esc][reg];
    } else {
        const X87RegisterForm& f = kX87Register[esc][reg];
        op = f.by_rm ? f.by_rm[rm] : f.op;
        if (f.src == kSrcSwapped)
            rec->src = reg >= 4 ? reg ^ 1 : reg;
        else if (f.src >= 0)
            rec->src = static_cast<u8>(f.src);
        if (op == OP_FLDCONST) rec->imm = rm;
        if (op == OP_FCMOV) rec->imm = (esc == 3 ? 4u : 0u) + reg;
    }
    if (op == OP_UD) return ud();
    if (op == OP_NOP) return nop();
    set(op);
}

void Decoder::run() {
    u8 opc;
    for (u32 n = 0;; ++n) {
        opc = byte();
        if (!is_prefix(opc)) break;
        if (n == kMaxPrefixBytes) return ud();
        switch (opc) {
            case 0x66:
                opsize16 = true;
                break;
            case 0x67:
                addrsize16 = true;
                break;
            case 0x64:
                fs = true;
                break;
            case 0xF3:
                rep = REP_F3;
                break;
            case 0xF2:
                rep = REP_F2;
                break;
            default:
                break;  // other segments are flat; LOCK is not needed
        }
    }
    // 16-bit addressing is not supported, apart from JCXZ.
    if (addrsize16 && opc != 0xE3) return ud();
    one_byte(opc);
}

int Decoder::finish() {
    if (!bad && fs && has_memory && !segment_free) {
        if (rec->index == REG_NONE) {
            rec->index = REG_FSBASE;
            rec->index_shift = 0;
        } else if (rec->base == REG_NONE) {
            rec->base = REG_FSBASE;
        } else {
            bad = true;  // no free slot for the FS base
        }
    }
    if (bad) {
        *rec = DecodedRecord{};
        rec->eip = addr;
        rec->base = rec->index = REG_NONE;
        rec->op = OP_UD;
    }
    rec->length = static_cast<u8>(pos);
    switch (rec->op) {
        case OP_JMP:
        case OP_JMP_R:
        case OP_JMP_M:
        case OP_RET:
        case OP_UD:
            return 1;
        default:
            return 0;
    }
}

}  // namespace

int decode_instruction(u32 addr, DecodedRecord* rec) {
    *rec = DecodedRecord{};
    rec->eip = addr;
    rec->base = rec->index = REG_NONE;
    Decoder d{guest_cpu.guest_base, addr, rec};
    d.run();
    return d.finish();
}
