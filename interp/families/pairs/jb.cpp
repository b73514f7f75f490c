// The JB pair block.
#include "interp/families/pairs/pair_blocks.h"
#include "interp/families/pairs/pair_member.h"

constinit const PairBlock pair_block_JB = PAIR_BLOCK(pairs::P_JB);
