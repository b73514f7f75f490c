// The rows of alu_blocks, one per op and width (row = op * 3 + width
// number, ops ADD OR ADC SBB AND SUB XOR CMP TEST MOV), each defined in its
// own source by its family (alu_member.h builds one), and the members'
// names for diagnostics.
//
// A family plugs its rows in by defining them and listing a source of theirs
// as a group in interp/CMakeLists.txt (ADD_ADC_BLOCKS, SUBTRACT_BLOCKS,
// LOGIC_BLOCKS, MOV_BLOCKS); alu_blocks.cpp takes the rows of the groups
// that are built and leaves the others null, so their ops keep the generic
// handlers.
#pragma once

#include <array>
#include <string>

#include "interp/handlers.h"

using AluRow = std::array<HandlerFn, kAluRowSize>;

// clang-format off
#define ALU_ROW_NAMES(X) X(ADD8) X(ADD16) X(ADD32) X(OR8) X(OR16) X(OR32) X(ADC8) X(ADC16) \
    X(ADC32) X(SBB8) X(SBB16) X(SBB32) X(AND8) X(AND16) X(AND32) X(SUB8) X(SUB16) X(SUB32) \
    X(XOR8) X(XOR16) X(XOR32) X(CMP8) X(CMP16) X(CMP32) X(TEST8) X(TEST16) X(TEST32) X(MOV8) \
    X(MOV16) X(MOV32)
// clang-format on
#define DECLARE_ALU_ROW(name) extern const AluRow alu_block_##name;
ALU_ROW_NAMES(DECLARE_ALU_ROW)
#undef DECLARE_ALU_ROW

// "alu_ADD_RR8_AH_AL", "alu_SUB_MR32_EDX_EA", "alu_CMP_MI16_none" ...: the
// name of the member at entry of row by the block layout; "" for entry 241
// (and anything out of range).
std::string alu_member_name(u32 row, u32 entry);
