// imul_handlers block RR32: IMUL r32, r/m32.
#include "interp/families/mov_single/blocks.h"
#include "interp/families/mov_single/imul_block.h"

const HandlerBlock imul_block_RR32 = mov_single::ImulBlock<false>::table;
