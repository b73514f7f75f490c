// The OR block at 32 bits.
#include "interp/families/alu_add_adc/alu_blocks.h"
#include "interp/families/alu_add_adc/alu_member.h"

constinit const AluRow alu_block_OR32 = ALU_BLOCK(FAM_OR, 32);
