// The JG pair block.
#include "interp/families/pairs/pair_blocks.h"
#include "interp/families/pairs/pair_member.h"

constinit const PairBlock pair_block_JG = PAIR_BLOCK(pairs::P_JG);
