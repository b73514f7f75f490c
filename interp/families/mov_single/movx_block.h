// One block of movx_handlers: R [8 d + s], M [64 + 9 d + b], M via EA
// [136 + d]. The source is read before the destination is written, and the
// whole 32-bit destination is replaced.
#pragma once

#include "interp/families/mov_single/member.h"
#include "interp/single.h"

namespace mov_single {

// From: 8 or 16 bits; S: byte-register or word-register number (register
// form), base 0-8 or kViaEa (memory form).
template <u32 From, bool Sign, bool Memory, u32 D, u32 S>
void movx_member(HANDLER_PARAMS) {
    u32 v;
    if constexpr (Memory)
        v = handler_read<From>(guest_base, operand_address<S>(cpu, rec));
    else
        v = reg_get<From, S>(cpu);
    if constexpr (Sign) v = static_cast<u32>(signed_value<From>(v));
    reg_set<D>(cpu, v);
    TAIL_NEXT();
}

template <u32 From, bool Sign>
struct MovxBlock {
    template <u32 I>
    static constexpr HandlerFn entry() {
        if constexpr (I < kMovxM)
            return movx_member<From, Sign, false, I / 8, I % 8>;
        else if constexpr (I < kMovxMEa)
            return movx_member<From, Sign, true, (I - kMovxM) / 9, (I - kMovxM) % 9>;
        else
            return movx_member<From, Sign, true, I - kMovxMEa, kViaEa>;
    }
    template <u32 I>
    struct Entry {
        static constexpr HandlerFn fn = entry<I>();
    };
    static constexpr auto table = kTable<Entry, kMovxBlockSize>;
};

}  // namespace mov_single
