// Generic handlers of ops 156 to 231: INC DEC NOT NEG, the group-2 shifts
// and rotates, the group-3 multiplies and divides, XCHG, LEA, MOVZX and
// MOVSX, PUSH and POP, the two- and three-operand IMUL, CMOVcc and SETcc.
// One template per family over op id, every operand from the record; they
// are the reference the specialised handlers of the same ops must match.
#include "interp/alu.h"
#include "interp/handlers.h"
#include "interp/register_file.h"
#include "interp/single.h"

namespace {

// Op ids of a family that come in R/M pairs by width: width number and
// memory form.
template <u32 Op, u32 First>
inline constexpr u32 kPairWidth = width_bits((Op - First) / 2);
template <u32 Op, u32 First>
inline constexpr bool kPairMemory = ((Op - First) & 1) != 0;

template <u32 Op>
inline void unary(HANDLER_PARAMS) {
    constexpr u32 w = width_bits(unary_width_of(Op));
    constexpr bool memory = ((Op - OP_INC_R8) & 1) != 0;
    REGISTER_FILE(file);
    const u32 address = memory ? file_address(file, rec) : 0;
    const u32 a = rm_read<w, memory>(guest_base, file, rec, address);
    const UnaryParts out = unary_compute<unary_kind_of(Op), w>(a, res, cf, of, cpu->pf);
    rm_write<w, memory>(guest_base, file, rec, address, out.r);
    res = out.res;
    cf = out.cf;
    of = out.of;
    cpu->pf = out.pf;
    TAIL_NEXT();
}

template <u32 Op>
inline void shift(HANDLER_PARAMS) {
    constexpr u32 w = kPairWidth<Op, OP_SHIFT_R8>;
    constexpr bool memory = kPairMemory<Op, OP_SHIFT_R8>;
    const u32 count = ((rec->imm & kShiftCountCl) ? cpu->ecx : rec->imm) & 31;
    if (count == 0) TAIL_NEXT();
    REGISTER_FILE(file);
    const u32 address = memory ? file_address(file, rec) : 0;
    const u32 v = rm_read<w, memory>(guest_base, file, rec, address);
    const ShiftParts out = shift_compute<w>(rec->src, count, v, res, cf, of, cpu->pf);
    if (out.stores) {
        rm_write<w, memory>(guest_base, file, rec, address, out.r);
    }
    res = out.res;
    cf = out.cf;
    of = out.of;
    cpu->pf = out.pf;
    TAIL_NEXT();
}

template <u32 Op>
inline void muldiv(HANDLER_PARAMS) {
    constexpr u32 w = kPairWidth<Op, OP_MULDIV_R8>;
    REGISTER_FILE(file);
    u32 m;
    if constexpr (kPairMemory<Op, OP_MULDIV_R8>)
        m = handler_read<w>(guest_base, file_address(file, rec));
    else
        m = file_read<w>(file, rec->dst);
    const MulDivParts out = muldiv_compute<w>(rec->src, m, cpu->eax, cpu->edx, cf, of);
    cpu->eax = out.eax;
    cpu->edx = out.edx;
    cf = out.cf;
    of = out.of;
    TAIL_NEXT();
}

// No bus lock is modelled: a plain read and write.
template <u32 Op>
inline void xchg(HANDLER_PARAMS) {
    constexpr u32 w = kPairWidth<Op, OP_XCHG_RR8>;
    REGISTER_FILE(file);
    const u32 b = file_read<w>(file, rec->src);
    if constexpr (kPairMemory<Op, OP_XCHG_RR8>) {
        const u32 address = file_address(file, rec);
        file_write<w>(file, rec->src, handler_read<w>(guest_base, address));
        handler_write<w>(guest_base, address, b);
    } else {
        // Sequential writes, so AH and AL in one word swap correctly.
        const u32 a = file_read<w>(file, rec->dst);
        file_write<w>(file, rec->dst, b);
        file_write<w>(file, rec->src, a);
    }
    TAIL_NEXT();
}

// LEA computes an offset: segments never add to it, so an FS base that
// reached the record contributes nothing.
template <u32 Op>
inline void lea(HANDLER_PARAMS) {
    REGISTER_FILE(file);
    auto offset_value = [&](u32 n) { return n == REG_FSBASE ? 0 : file.word[n]; };
    const u32 address = offset_value(rec->base) + static_cast<u32>(rec->disp) +
                        (offset_value(rec->index) << rec->index_shift);
    if constexpr (Op == OP_LEA)
        file_write<32>(file, rec->dst, address);
    else
        file_write<16>(file, rec->dst, address & 0xFFFF);
    TAIL_NEXT();
}

// MOVZX8 MOVZX16 MOVSX8 MOVSX16 into 32 bits, then MOVZX8W MOVSX8W into 16.
template <u32 Op>
inline void movx(HANDLER_PARAMS) {
    constexpr u32 k = (Op - OP_MOVZX8_R) / 2;
    constexpr bool memory = ((Op - OP_MOVZX8_R) & 1) != 0;
    constexpr u32 from = k == 1 || k == 3 ? 16 : 8;
    constexpr u32 to = k >= 4 ? 16 : 32;
    constexpr bool sign = k == 2 || k == 3 || k == 5;
    REGISTER_FILE(file);
    u32 v;
    if constexpr (memory)
        v = handler_read<from>(guest_base, file_address(file, rec));
    else
        v = file_read<from>(file, rec->src);
    if constexpr (sign) v = static_cast<u32>(signed_value<from>(v));
    file_write<to>(file, rec->dst, v & kWidthMask<to>);
    TAIL_NEXT();
}

template <u32 Op>
inline void stack(HANDLER_PARAMS) {
    REGISTER_FILE(file);
    u32& sp = file.word[REG_ESP];
    if constexpr (Op == OP_PUSH_R) {
        // PUSH ESP stores the ESP before the push.
        const u32 v = file_read<32>(file, rec->dst);
        handler_write<32>(guest_base, sp - 4, v);
        sp -= 4;
    } else if constexpr (Op == OP_PUSH_I) {
        handler_write<32>(guest_base, sp - 4, rec->imm);
        sp -= 4;
    } else if constexpr (Op == OP_PUSH_M) {
        // The operand's address uses the ESP before the push.
        const u32 v = handler_read<32>(guest_base, file_address(file, rec));
        handler_write<32>(guest_base, sp - 4, v);
        sp -= 4;
    } else if constexpr (Op == OP_POP_R) {
        // ESP moves first, so POP ESP leaves the popped value in ESP.
        const u32 v = handler_read<32>(guest_base, sp);
        sp += 4;
        file_write<32>(file, rec->dst, v);
    } else if constexpr (Op == OP_POP_M) {
        // The operand's address uses the ESP after the pop.
        const u32 v = handler_read<32>(guest_base, sp);
        sp += 4;
        handler_write<32>(guest_base, file_address(file, rec), v);
    } else if constexpr (Op == OP_PUSH_R16) {
        const u32 v = file_read<16>(file, rec->dst);
        handler_write<16>(guest_base, sp - 2, v);
        sp -= 2;
    } else if constexpr (Op == OP_POP_R16) {
        // As POP ESP: POP SP leaves the popped word in SP.
        const u32 v = handler_read<16>(guest_base, sp);
        sp += 2;
        file_write<16>(file, rec->dst, v);
    } else {
        static_assert(Op == OP_PUSH_I16);
        handler_write<16>(guest_base, sp - 2, rec->imm & 0xFFFF);
        sp -= 2;
    }
    TAIL_NEXT();
}

// IMUL_RR IMUL_RM IMUL_RRI IMUL_RMI at 32, then at 16 bits.
template <u32 Op>
inline void imul(HANDLER_PARAMS) {
    constexpr u32 k = Op - OP_IMUL_RR32;
    constexpr bool memory = (k & 1) != 0;
    constexpr bool immediate = (k & 2) != 0;
    constexpr u32 w = k >= 4 ? 16 : 32;
    REGISTER_FILE(file);
    u32 b;
    if constexpr (memory)
        b = handler_read<w>(guest_base, file_address(file, rec));
    else
        b = file_read<w>(file, rec->src);
    const u32 a = immediate ? rec->imm & kWidthMask<w> : file_read<w>(file, rec->dst);
    const ImulParts out = imul_compute<w>(a, b);
    file_write<w>(file, rec->dst, out.r);
    res = out.res;
    cf = out.cf;
    of = out.of;
    cpu->pf = out.pf;
    TAIL_NEXT();
}

template <u32 Op, u32 W>
inline void cmov_move(u8* guest_base, GuestCpuState* cpu, const DecodedRecord* rec) {
    REGISTER_FILE(file);
    u32 v;
    if constexpr (Op == OP_CMOV_RM)
        v = handler_read<W>(guest_base, file_address(file, rec));
    else
        v = file_read<W>(file, rec->src);
    file_write<W>(file, rec->dst, v);
}

template <u32 Op>
inline void cmov(HANDLER_PARAMS) {
    // A false condition reads no memory, so an uncommitted operand is no fault.
    if (!condition_holds(rec->imm & 15, res, cf, of, cpu->pf)) TAIL_NEXT();
    if (rec->imm & kCmov16)
        cmov_move<Op, 16>(guest_base, cpu, rec);
    else
        cmov_move<Op, 32>(guest_base, cpu, rec);
    TAIL_NEXT();
}

template <u32 Op>
inline void setcc(HANDLER_PARAMS) {
    const u32 v = condition_holds(rec->imm, res, cf, of, cpu->pf) ? 1 : 0;
    REGISTER_FILE(file);
    if constexpr (Op == OP_SETCC_M)
        handler_write<8>(guest_base, file_address(file, rec), v);
    else
        file_write<8>(file, rec->dst, v);
    TAIL_NEXT();
}

template <u32 Op>
inline void generic_single(HANDLER_PARAMS) {
    if constexpr (Op <= OP_NEG_M32)
        unary<Op>(HANDLER_ARGS);
    else if constexpr (Op <= OP_SHIFT_M32)
        shift<Op>(HANDLER_ARGS);
    else if constexpr (Op <= OP_MULDIV_M32)
        muldiv<Op>(HANDLER_ARGS);
    else if constexpr (Op <= OP_XCHG_MR32)
        xchg<Op>(HANDLER_ARGS);
    else if constexpr (Op <= OP_LEA16)
        lea<Op>(HANDLER_ARGS);
    else if constexpr (Op <= OP_MOVSX8W_M)
        movx<Op>(HANDLER_ARGS);
    else if constexpr (Op <= OP_PUSH_I16)
        stack<Op>(HANDLER_ARGS);
    else if constexpr (Op <= OP_IMUL_RMI16)
        imul<Op>(HANDLER_ARGS);
    else if constexpr (Op <= OP_CMOV_RM)
        cmov<Op>(HANDLER_ARGS);
    else
        setcc<Op>(HANDLER_ARGS);
}

}  // namespace

#define DEFINE_GENERIC_SINGLE(name) \
    void generic_##name(HANDLER_PARAMS) { generic_single<OP_##name>(HANDLER_ARGS); }
GENERIC_OPS_SINGLE(DEFINE_GENERIC_SINGLE)
#undef DEFINE_GENERIC_SINGLE
