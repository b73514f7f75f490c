// alu_blocks row 27: MOV at 8 bits.
#include "interp/families/mov_single/blocks.h"
#include "interp/families/mov_single/mov_block.h"

const std::array<HandlerFn, kAluRowSize> alu_block_MOV8 = mov_single::MovBlock<8>::table;
