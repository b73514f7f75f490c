// xchg_handlers [8 d + s]: XCHG of two 32-bit registers. Both orders of a
// pair exist, as the decoder fills dst and src from fixed fields.
#include "interp/families/mov_single/member.h"

namespace {

using namespace mov_single;
// The members write registers only through reg_set (interp/record.h).
constexpr bool kKeepsPinned = true;

template <u32 D, u32 S>
void xchg_member(HANDLER_PARAMS) {
    if constexpr (D != S) {
        const u32 d = reg_value<D>(cpu);
        reg_set<D>(cpu, reg_value<S>(cpu));
        reg_set<S>(cpu, d);
    }
    TAIL_NEXT();
}

template <u32 I>
struct XchgEntry {
    static constexpr HandlerFn fn = xchg_member<I / 8, I % 8>;
};

}  // namespace

const std::array<HandlerFn, 64> xchg_handlers = kTable<XchgEntry, 64>;
