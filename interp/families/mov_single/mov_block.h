// One MOV block of alu_blocks (rows 27-29), in the two-operand row layout:
// RR [8 d + s], RI [64 + d], RM [72 + 9 d + b], RM via EA [144 + d],
// MR [152 + 9 s + b], MR via EA [224 + s], MI [232 + b], a null entry 241.
// MOV changes no flag part; registers at 8 and 16 bits keep their other
// bits, and the address is formed before the destination is written.
#pragma once

#include "interp/families/mov_single/member.h"

namespace mov_single {

using AluRow = std::array<HandlerFn, kAluRowSize>;

// A move of a register onto itself changes nothing.
template <u32 W, u32 D, u32 S>
void mov_rr(HANDLER_PARAMS) {
    if constexpr (D != S) reg_put<W, D>(cpu, reg_get<W, S>(cpu));
    TAIL_NEXT();
}

template <u32 W, u32 D>
void mov_ri(HANDLER_PARAMS) {
    reg_put<W, D>(cpu, rec->imm & kWidthMask<W>);
    TAIL_NEXT();
}

// B: base 0-8 or kViaEa.
template <u32 W, u32 D, u32 B>
void mov_rm(HANDLER_PARAMS) {
    reg_put<W, D>(cpu, handler_read<W>(guest_base, operand_address<B>(cpu, rec)));
    TAIL_NEXT();
}

template <u32 W, u32 S, u32 B>
void mov_mr(HANDLER_PARAMS) {
    handler_write<W>(guest_base, operand_address<B>(cpu, rec), reg_get<W, S>(cpu));
    TAIL_NEXT();
}

template <u32 W, u32 B>
void mov_mi(HANDLER_PARAMS) {
    handler_write<W>(guest_base, operand_address<B>(cpu, rec), rec->imm & kWidthMask<W>);
    TAIL_NEXT();
}

template <u32 W>
struct MovBlock {
    template <u32 I>
    static constexpr HandlerFn entry() {
        if constexpr (I < kAluRI)
            return mov_rr<W, I / 8, I % 8>;
        else if constexpr (I < kAluRM)
            return mov_ri<W, I - kAluRI>;
        else if constexpr (I < kAluRMEa)
            return mov_rm<W, (I - kAluRM) / 9, (I - kAluRM) % 9>;
        else if constexpr (I < kAluMR)
            return mov_rm<W, I - kAluRMEa, kViaEa>;
        else if constexpr (I < kAluMREa)
            return mov_mr<W, (I - kAluMR) / 9, (I - kAluMR) % 9>;
        else if constexpr (I < kAluMI)
            return mov_mr<W, I - kAluMREa, kViaEa>;
        else if constexpr (I < kAluMI + 9)
            return mov_mi<W, I - kAluMI>;
        else
            return nullptr;
    }
    template <u32 I>
    struct Entry {
        static constexpr HandlerFn fn = entry<I>();
    };
    static constexpr AluRow table = kTable<Entry, kAluRowSize>;
};

}  // namespace mov_single
