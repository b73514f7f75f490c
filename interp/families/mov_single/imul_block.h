// One block of imul_handlers, laid out as a movx block: RR [8 d + s],
// RM [64 + 9 d + b], RM via EA [136 + d]. The RR32 block multiplies the
// destination by the source, the RRI32 block the source by imm.
#pragma once

#include "interp/families/mov_single/member.h"
#include "interp/single.h"

namespace mov_single {

// S: source register number (register form), base 0-8 or kViaEa (memory).
template <bool Immediate, bool Memory, u32 D, u32 S>
void imul_member(HANDLER_PARAMS) {
    u32 source;
    if constexpr (Memory)
        source = handler_read<32>(guest_base, operand_address<S>(cpu, rec));
    else
        source = reg_value<S>(cpu);
    u32 r, over;
    if constexpr (!Immediate && !Memory && D == S) {
        // A square is never negative: it overflows past 0x7FFFFFFF only.
        const i64 square = signed_value<32>(source) * signed_value<32>(source);
        r = static_cast<u32>(square);
        over = square > 0x7FFFFFFF ? 1 : 0;
    } else {
        const ImulParts out = imul_compute<32>(Immediate ? rec->imm : reg_value<D>(cpu), source);
        r = out.r;
        over = out.of;
    }
    reg_set<D>(cpu, r);
    res = r;
    cf = over;
    of = over;
    cpu->pf = static_cast<u8>(r);
    TAIL_NEXT();
}

template <bool Immediate>
struct ImulBlock {
    template <u32 I>
    static constexpr HandlerFn entry() {
        if constexpr (I < kMovxM)
            return imul_member<Immediate, false, I / 8, I % 8>;
        else if constexpr (I < kMovxMEa)
            return imul_member<Immediate, true, (I - kMovxM) / 9, (I - kMovxM) % 9>;
        else
            return imul_member<Immediate, true, I - kMovxMEa, kViaEa>;
    }
    template <u32 I>
    struct Entry {
        static constexpr HandlerFn fn = entry<I>();
    };
    static constexpr auto table = kTable<Entry, kMovxBlockSize>;
};

}  // namespace mov_single
