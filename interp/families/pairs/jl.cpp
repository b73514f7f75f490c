// The JL pair block.
#include "interp/families/pairs/pair_blocks.h"
#include "interp/families/pairs/pair_member.h"

constinit const PairBlock pair_block_JL = PAIR_BLOCK(pairs::P_JL);
