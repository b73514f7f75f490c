// The TEST block at 16 bits.
#include "interp/families/alu_add_adc/alu_blocks.h"
#include "interp/families/alu_add_adc/alu_member.h"

constinit const AluRow alu_block_TEST16 = ALU_BLOCK(FAM_TEST, 16);
