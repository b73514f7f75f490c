// The pair blocks, one per condition in table order, each built in its own
// source; pair_handlers gathers them. A block not built yet is a null row
// of pair_handlers, and its jumps stay unfused.
#pragma once

#include <array>
#include <string>

#include "interp/handlers.h"

using PairBlock = std::array<HandlerFn, kPairBlockSize>;

extern const PairBlock pair_block_JE;
extern const PairBlock pair_block_JNE;
extern const PairBlock pair_block_JB;
extern const PairBlock pair_block_JAE;
extern const PairBlock pair_block_JL;
extern const PairBlock pair_block_JGE;
extern const PairBlock pair_block_JLE;
extern const PairBlock pair_block_JG;

// "pair_CMP_RR32_JE_counted_EAX_ECX", "pair_TEST_RI8_JNE_uncounted_AH",
// "pair_CMP_MR32_JB_counted_EDX_none", "pair_CMP_RM32_EA_JAE_uncounted_ESI":
// the member at entry of block; "" out of range.
std::string pair_member_name(u32 block, u32 entry);
