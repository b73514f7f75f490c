// The SUB block at 32 bits.
#include "interp/families/alu_add_adc/alu_blocks.h"
#include "interp/families/alu_add_adc/alu_member.h"

constinit const AluRow alu_block_SUB32 = ALU_BLOCK(FAM_SUB, 32);
