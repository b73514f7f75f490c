// Generic handlers of the ten two-operand ops (ADD OR ADC SBB AND SUB XOR
// CMP TEST MOV) at 8, 16 and 32 bits in the forms RR RM MR RI MI: one
// template over op id, reading every operand from the record. They are the
// reference the specialised handlers of the same ops must match.
#include "interp/alu.h"
#include "interp/handlers.h"
#include "interp/register_file.h"

namespace {

template <u32 Op>
inline void generic_alu(HANDLER_PARAMS) {
    constexpr AluFamily family = alu_family_of(Op);
    constexpr u32 w = width_bits(alu_width_of(Op));
    constexpr AluForm form = alu_form_of(Op);
    constexpr bool memory = form == FORM_RM || form == FORM_MR || form == FORM_MI;
    constexpr bool memory_destination = form == FORM_MR || form == FORM_MI;

    REGISTER_FILE(file);
    u32 address = 0;
    if constexpr (memory) address = file_address(file, rec);

    // a is the first operand (the destination, the minuend of CMP), b the second.
    u32 a = 0, b;
    if constexpr (form == FORM_RR) {
        b = file_read<w>(file, rec->src);
    } else if constexpr (form == FORM_RM) {
        b = handler_read<w>(guest_base, address);
    } else if constexpr (form == FORM_MR) {
        b = file_read<w>(file, rec->src);
    } else {
        b = rec->imm & kWidthMask<w>;
    }
    if constexpr (alu_reads_destination(family)) {
        a = rm_read<w, memory_destination>(guest_base, file, rec, address);
    }

    const AluResult out = alu_compute<family, w>(a, b, cf, of);
    if constexpr (alu_stores(family)) {
        rm_write<w, memory_destination>(guest_base, file, rec, address, out.r);
    }
    if constexpr (alu_sets_flags(family)) {
        res = result_part<w>(out.r);
        cf = out.cf;
        of = out.of;
        cpu->pf = out.r & 0xFF;
    }

    TAIL_NEXT();
}

}  // namespace

#define DEFINE_GENERIC_ALU(name) \
    void generic_##name(HANDLER_PARAMS) { generic_alu<OP_##name>(HANDLER_ARGS); }
GENERIC_OPS_ALU(DEFINE_GENERIC_ALU)
#undef DEFINE_GENERIC_ALU
