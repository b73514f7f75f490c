// imul_handlers block RRI32: IMUL r32, r/m32, imm.
#include "interp/families/mov_single/blocks.h"
#include "interp/families/mov_single/imul_block.h"

const HandlerBlock imul_block_RRI32 = mov_single::ImulBlock<true>::table;
