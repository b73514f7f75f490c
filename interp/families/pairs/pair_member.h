// The members of the pair blocks: one template over the condition, the
// first instruction's form, its operands and the counted or uncounted half.
// A member does the work of the compare (or TEST, or DEC) and of the
// conditional jump behind it: it sets the flag parts exactly as the first
// instruction's own handler would, decides the jump on the operands, and
// leaves as the jump record's handler would have left, with the same budget
// rule (TAKE_BRANCH_*), so fused and unfused code spend the budget alike.
//
// Records: rec is the compare, rec + 1 the jump (never run, never written
// here), rec + 2 the fall-through. A member reads of its own record only
// imm (the immediate forms) or disp (memory forms by base).
//
// A block source instantiates one block:
//     constinit const PairBlock pair_block_JE = PAIR_BLOCK(pairs::P_JE);
#pragma once

#include <array>
#include <utility>

#include "interp/alu.h"
#include "interp/families/pairs/pair_shape.h"
#include "interp/handlers.h"

using PairBlock = std::array<HandlerFn, kPairBlockSize>;

namespace pairs {

// Members write registers only through reg_set (interp/record.h).
constexpr bool kKeepsPinned = true;

template <u32 N>
inline u32 byte_register(const GuestCpuState* cpu) {
    if constexpr (N < 4)
        return reg_value<N>(cpu) & 0xFF;
    else
        return (reg_value<N - 4>(cpu) >> 8) & 0xFF;
}

// After CMP a, b.
template <PairCond C>
inline bool compare_taken(u32 a, u32 b) {
    const i32 sa = static_cast<i32>(a), sb = static_cast<i32>(b);
    if constexpr (C == P_JE) return a == b;
    if constexpr (C == P_JNE) return a != b;
    if constexpr (C == P_JB) return a < b;
    if constexpr (C == P_JAE) return a >= b;
    if constexpr (C == P_JL) return sa < sb;
    if constexpr (C == P_JGE) return sa >= sb;
    if constexpr (C == P_JLE) return sa <= sb;
    if constexpr (C == P_JG) return sa > sb;
}

// After a TEST: CF and OF are 0, so the signed conditions read the result
// part alone (a byte result sits in bits 24-31 of it).
template <PairCond C>
inline bool test_taken(u32 res) {
    const i32 s = static_cast<i32>(res);
    if constexpr (C == P_JE) return res == 0;
    if constexpr (C == P_JNE) return res != 0;
    if constexpr (C == P_JB) return false;
    if constexpr (C == P_JAE) return true;
    if constexpr (C == P_JL) return s < 0;
    if constexpr (C == P_JGE) return s >= 0;
    if constexpr (C == P_JLE) return s <= 0;
    if constexpr (C == P_JG) return s > 0;
}

// After DEC of old: OF is set only for 0x80000000, CF is the incoming one.
template <PairCond C>
inline bool dec_taken(u32 old, u32 cf) {
    const i32 s = static_cast<i32>(old);
    if constexpr (C == P_JE) return old == 1;
    if constexpr (C == P_JNE) return old != 1;
    if constexpr (C == P_JB) return cf != 0;
    if constexpr (C == P_JAE) return cf == 0;
    if constexpr (C == P_JL) return s <= 0;
    if constexpr (C == P_JGE) return s >= 1;
    if constexpr (C == P_JLE) return s <= 1;
    if constexpr (C == P_JG) return s > 1;
}

template <u32 B>
inline u32 memory_operand(const u8* guest_base, const GuestCpuState* cpu,
                          const DecodedRecord* rec) {
    if constexpr (B == kPairViaEa)
        return handler_read<32>(guest_base, ea_value(cpu));
    else
        return handler_read<32>(guest_base, reg_value<B>(cpu) + static_cast<u32>(rec->disp));
}

template <PairCond C, PairForm F, u32 A, u32 B, bool Counted>
void pair_member(HANDLER_PARAMS) {
    bool taken;
    if constexpr (F == PF_CMP_RR32 && A == B) {
        // Equal operands: the parts are known and so is the outcome.
        res = 0;
        cf = 0;
        of = 0;
        cpu->pf = 0;
        taken = compare_taken<C>(0, 0);
    } else if constexpr (F == PF_CMP_RR32 || F == PF_CMP_RI32 || F == PF_CMP_RM32 ||
                         F == PF_CMP_MR32) {
        u32 a, b;
        if constexpr (F == PF_CMP_RR32) {
            a = REG_VALUE(A);
            b = REG_VALUE(B);
        } else if constexpr (F == PF_CMP_RI32) {
            a = REG_VALUE(A);
            b = rec->imm;
        } else if constexpr (F == PF_CMP_RM32) {
            b = memory_operand<B>(guest_base, cpu, rec);
            a = REG_VALUE(A);
        } else {
            a = memory_operand<B>(guest_base, cpu, rec);
            b = REG_VALUE(A);
        }
        const AluResult out = alu_compute<FAM_CMP, 32>(a, b, 0, 0);
        res = out.r;
        cf = out.cf;
        of = out.of;
        cpu->pf = static_cast<u8>(out.r);
        taken = compare_taken<C>(a, b);
    } else if constexpr (F == PF_DEC_R32) {
        const u32 old = REG_VALUE(A);
        const u32 n = old - 1;
        reg_set<A>(cpu, n);
        res = n;
        of = old == 0x80000000u;
        cpu->pf = static_cast<u8>(n);
        taken = dec_taken<C>(old, cf);
    } else {
        u32 r;
        if constexpr (F == PF_TEST_RR32) {
            r = REG_VALUE(A) & REG_VALUE(B);
            res = r;
        } else if constexpr (F == PF_TEST_RR8) {
            r = byte_register<A>(cpu) & byte_register<B>(cpu);
            res = result_part<8>(r);
        } else {
            static_assert(F == PF_TEST_RI8);
            r = byte_register<A>(cpu) & rec->imm & 0xFF;
            res = result_part<8>(r);
        }
        cf = 0;
        of = 0;
        cpu->pf = static_cast<u8>(r);
        taken = test_taken<C>(res);
    }
    if (!taken) TAIL_TO(rec + 2);
    if constexpr (Counted)
        TAKE_BRANCH_COUNTED(rec + 1);
    else
        TAKE_BRANCH_UNCOUNTED(rec + 1);
}

template <PairCond C, u32 E>
constexpr HandlerFn pair_entry() {
    constexpr PairShape s = pair_shape(E);
    return pair_member<C, s.form, s.a, s.b, s.counted>;
}

template <PairCond C, std::size_t... E>
constexpr PairBlock make_pair_block(std::index_sequence<E...>) {
    return {pair_entry<C, E>()...};
}

}  // namespace pairs

#define PAIR_BLOCK(C) pairs::make_pair_block<C>(std::make_index_sequence<kPairBlockSize>{})
