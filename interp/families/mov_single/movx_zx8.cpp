// movx_handlers block MOVZX8.
#include "interp/families/mov_single/blocks.h"
#include "interp/families/mov_single/movx_block.h"

// Loads a byte zero-extended; register sources 4-7 are AH to BH.
const HandlerBlock movx_block_MOVZX8 = mov_single::MovxBlock<8, false>::table;
