// The JLE pair block.
#include "interp/families/pairs/pair_blocks.h"
#include "interp/families/pairs/pair_member.h"

constinit const PairBlock pair_block_JLE = PAIR_BLOCK(pairs::P_JLE);
