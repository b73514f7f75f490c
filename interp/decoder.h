// The x86-32 instruction decoder: one guest instruction into one record,
// and the field packings that the handlers read back.
#pragma once

#include "interp/record.h"

// Fills rec from the instruction at guest address addr, read through
// guest_cpu.guest_base one byte at a time and never past the bytes the
// instruction needs. Answers 1 when the instruction ends a straight-line
// block (JMP, JMP_R, JMP_M, RET and every UD), else 0. Never fails: what it
// does not support becomes a UD (or MMX) record.
int decode_instruction(u32 addr, DecodedRecord* rec);

// At most 8 prefix bytes; a ninth makes the instruction UD. An instruction
// that would need more than 15 bytes is UD too, as on the processor.
constexpr u32 kMaxPrefixBytes = 8;
constexpr u32 kMaxInstructionLength = 15;

// Repeat kind of the string ops, in src: the last of F3 and F2 wins.
enum RepeatKind : u8 { REP_NONE = 0, REP_F3 = 1, REP_F2 = 2 };

// Group-2 kind in src of SHIFT_*; the count word in imm is the count, or
// kShiftCountCl for a count taken from CL.
enum ShiftKind : u8 {
    SHIFT_ROL,
    SHIFT_ROR,
    SHIFT_RCL,
    SHIFT_RCR,
    SHIFT_SHL,
    SHIFT_SHR,
    SHIFT_SAL,
    SHIFT_SAR
};
constexpr u32 kShiftCountCl = 0x100;

// Group-3 kind in src of MULDIV_*.
enum MulDivKind : u8 { MULDIV_MUL = 4, MULDIV_IMUL = 5, MULDIV_DIV = 6, MULDIV_IDIV = 7 };

// CMOV_RR/CMOV_RM imm: the condition code (0..15), plus kCmov16 under a 66
// prefix: a 16-bit CMOV, which moves bits 0-15 alone.
constexpr u32 kCmov16 = 0x10;

// Bit-test kind: imm of BT_RR/BT_MR; imm >> 8 of BT_RI/BT_MI, whose low
// five bits are the bit number.
enum BitTestKind : u8 { BITTEST_BT, BITTEST_BTS, BITTEST_BTR, BITTEST_BTC };

// imm of PUSHAD, POPAD, PUSHFD and POPFD under a 66 prefix: the 16-bit
// forms PUSHA, POPA, PUSHF and POPF, which move words.
constexpr u32 kStackWords16 = 16;

// SHXD_R/SHXD_M imm: the count (0..31), or kShxdCountCl, plus kShxdRight
// for SHRD.
constexpr u32 kShxdCountCl = 0x100;
constexpr u32 kShxdRight = 0x200;

// Arithmetic kind in src of FAR_* and FIAR_*. Under DC and DE the register
// forms store the kind with SUB/SUBR and DIV/DIVR exchanged back, so a kind
// always means the same operation.
enum X87Kind : u8 { X87_ADD, X87_MUL, X87_COM, X87_COMP, X87_SUB, X87_SUBR, X87_DIV, X87_DIVR };

// FCMOV imm 0..7 (B E BE U NB NE NBE NU) as x86 condition codes.
inline constexpr u8 kFcmovCondition[8] = {2, 4, 6, 10, 3, 5, 7, 11};

// FLDCONST imm: 1, log2 10, log2 e, pi, log10 2, ln 2, +0.
enum X87Constant : u8 {
    X87_CONST_ONE,
    X87_CONST_L2T,
    X87_CONST_L2E,
    X87_CONST_PI,
    X87_CONST_LG2,
    X87_CONST_LN2,
    X87_CONST_ZERO
};

// The ModRM reg field of the x87 escape, kept in src of every x87 record:
// an FPREM record from FPREM1 (D9 F5) carries 6, from FPREM (D9 F8) 7.
constexpr u8 kFprem1Src = 6;

// Selector values the segment-register reads and pushes stand in with.
constexpr u32 kSelectorCs = 0x1B;
constexpr u32 kSelectorData = 0x23;  // ES, SS, DS
constexpr u32 kSelectorFs = 0x3B;
constexpr u32 kSelectorGs = 0;
