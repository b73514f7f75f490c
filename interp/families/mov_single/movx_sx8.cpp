// movx_handlers block MOVSX8.
#include "interp/families/mov_single/blocks.h"
#include "interp/families/mov_single/movx_block.h"

// Loads a byte sign-extended to 32 bits, so 0x80 becomes 0xFFFFFF80.
const HandlerBlock movx_block_MOVSX8 = mov_single::MovxBlock<8, true>::table;
