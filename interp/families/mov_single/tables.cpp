// The tables of row pointers over the blocks built in their own sources.
#include "interp/families/mov_single/blocks.h"

const HandlerFn* const movx_handlers[4] = {
    movx_block_MOVZX8.data(),
    movx_block_MOVZX16.data(),
    movx_block_MOVSX8.data(),
    movx_block_MOVSX16.data(),
};
const HandlerFn* const imul_handlers[2] = {imul_block_RR32.data(), imul_block_RRI32.data()};
