// alu_blocks row 29: MOV at 32 bits.
#include "interp/families/mov_single/blocks.h"
#include "interp/families/mov_single/mov_block.h"

const std::array<HandlerFn, kAluRowSize> alu_block_MOV32 = mov_single::MovBlock<32>::table;
