// The specialised singles of the core: the MI form of the two-operand ops
// and INC DEC NOT NEG of memory with the address in the EA slot, PUSH of a
// memory operand via the EA slot, PUSH of an immediate, LEAVE and CDQ.
// Their results and flag parts are those of the generic handlers.
#include "interp/alu.h"
#include "interp/handlers.h"

namespace {

template <u32 Op>
inline void alu_mi_ea(HANDLER_PARAMS) {
    constexpr AluFamily family = alu_family_of(Op);
    constexpr u32 w = width_bits(alu_width_of(Op));
    static_assert(alu_form_of(Op) == FORM_MI);
    const u32 b = rec->imm & kWidthMask<w>;
    const u32 a = alu_reads_destination(family) ? handler_read<w>(guest_base, cpu->ea) : 0;
    const AluResult out = alu_compute<family, w>(a, b, cf, of);
    if constexpr (alu_stores(family)) handler_write<w>(guest_base, cpu->ea, out.r);
    if constexpr (alu_sets_flags(family)) {
        res = result_part<w>(out.r);
        cf = out.cf;
        of = out.of;
        cpu->pf = out.r & 0xFF;
    }
    TAIL_NEXT();
}

template <u32 Op>
inline void unary_m_ea(HANDLER_PARAMS) {
    constexpr u32 w = width_bits(unary_width_of(Op));
    static_assert((Op - OP_INC_R8) % 2 == 1, "memory forms only");
    const UnaryParts out = unary_compute<unary_kind_of(Op), w>(handler_read<w>(guest_base, cpu->ea),
                                                               res, cf, of, cpu->pf);
    handler_write<w>(guest_base, cpu->ea, out.r);
    res = out.res;
    cf = out.cf;
    of = out.of;
    cpu->pf = out.pf;
    TAIL_NEXT();
}

}  // namespace

#define DEFINE_ALU_EA(name) \
    void alu_##name##_EA(HANDLER_PARAMS) { alu_mi_ea<OP_##name>(HANDLER_ARGS); }
#define DEFINE_UNARY_EA(name) \
    void unary_##name##_EA(HANDLER_PARAMS) { unary_m_ea<OP_##name>(HANDLER_ARGS); }
ALU_MI_EA_OPS(DEFINE_ALU_EA)
UNARY_M_EA_OPS(DEFINE_UNARY_EA)
#undef DEFINE_ALU_EA
#undef DEFINE_UNARY_EA

// The address record computed the EA slot before the push, so an operand
// based on ESP uses the old ESP.
void stack_PUSH_M_EA(HANDLER_PARAMS) {
    const u32 value = handler_read<32>(guest_base, cpu->ea);
    cpu->esp -= 4;
    handler_write<32>(guest_base, cpu->esp, value);
    TAIL_NEXT();
}

void special_PUSH_I(HANDLER_PARAMS) {
    cpu->esp -= 4;
    handler_write<32>(guest_base, cpu->esp, rec->imm);
    TAIL_NEXT();
}

void special_LEAVE(HANDLER_PARAMS) {
    const u32 saved_ebp = handler_read<32>(guest_base, cpu->ebp);
    cpu->esp = cpu->ebp + 4;
    cpu->ebp = saved_ebp;
    TAIL_NEXT();
}

void special_CDQ(HANDLER_PARAMS) {
    cpu->edx = static_cast<u32>(static_cast<i32>(cpu->eax) >> 31);
    TAIL_NEXT();
}
