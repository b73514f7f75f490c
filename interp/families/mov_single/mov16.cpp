// alu_blocks row 28: MOV at 16 bits.
#include "interp/families/mov_single/blocks.h"
#include "interp/families/mov_single/mov_block.h"

const std::array<HandlerFn, kAluRowSize> alu_block_MOV16 = mov_single::MovBlock<16>::table;
