// The ADC block at 8 bits.
#include "interp/families/alu_add_adc/alu_blocks.h"
#include "interp/families/alu_add_adc/alu_member.h"

constinit const AluRow alu_block_ADC8 = ALU_BLOCK(FAM_ADC, 8);
