// setcc_handlers by byte register and cmov_handlers [8 d + s]. The
// condition code stays in the record's imm and is evaluated on the incoming
// flag parts, so 8 and 64 members serve all sixteen conditions.
#include "interp/families/mov_single/member.h"

namespace {

using namespace mov_single;
// The members write registers only through reg_set (interp/record.h).
constexpr bool kKeepsPinned = true;

template <u32 R>
void setcc_member(HANDLER_PARAMS) {
    reg_put<8, R>(cpu, condition_holds(rec->imm, res, cf, of, cpu->pf) ? 1 : 0);
    TAIL_NEXT();
}

// A move of a register onto itself changes nothing, whatever the condition.
template <u32 D, u32 S>
void cmov_member(HANDLER_PARAMS) {
    if constexpr (D != S) {
        if (condition_holds(rec->imm, res, cf, of, cpu->pf))
            reg_set<D>(cpu, reg_value<S>(cpu));
    }
    TAIL_NEXT();
}

template <u32 I>
struct SetccEntry {
    static constexpr HandlerFn fn = setcc_member<I>;
};
template <u32 I>
struct CmovEntry {
    static constexpr HandlerFn fn = cmov_member<I / 8, I % 8>;
};

}  // namespace

const std::array<HandlerFn, 8> setcc_handlers = kTable<SetccEntry, 8>;
const std::array<HandlerFn, 64> cmov_handlers = kTable<CmovEntry, 64>;
