// movx_handlers block MOVZX16.
#include "interp/families/mov_single/blocks.h"
#include "interp/families/mov_single/movx_block.h"

// Loads a 16-bit source zero-extended, so 0x8000 stays 0x00008000.
const HandlerBlock movx_block_MOVZX16 = mov_single::MovxBlock<16, false>::table;
