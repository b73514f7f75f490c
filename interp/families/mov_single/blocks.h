// The blocks of the multi-block tables, each built in its own source so the
// build runs them in parallel; the tables of row pointers gather them.
#pragma once

#include <array>

#include "interp/handlers.h"

using HandlerBlock = std::array<HandlerFn, kMovxBlockSize>;

// movx_handlers rows: MOVZX8 MOVZX16 MOVSX8 MOVSX16.
extern const HandlerBlock movx_block_MOVZX8;
extern const HandlerBlock movx_block_MOVZX16;
extern const HandlerBlock movx_block_MOVSX8;
extern const HandlerBlock movx_block_MOVSX16;
// imul_handlers rows: the destination a factor, then a source times imm.
extern const HandlerBlock imul_block_RR32;
extern const HandlerBlock imul_block_RRI32;
// alu_blocks rows 27-29: MOV at 8, 16 and 32 bits.
extern const std::array<HandlerFn, kAluRowSize> alu_block_MOV8;
extern const std::array<HandlerFn, kAluRowSize> alu_block_MOV16;
extern const std::array<HandlerFn, kAluRowSize> alu_block_MOV32;
