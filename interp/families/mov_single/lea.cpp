// lea_handlers: LEA into a 32-bit register, [9 d + b] by base or none and
// [72 + d] via the EA slot. No memory is touched and no flag changes.
#include "interp/families/mov_single/member.h"

namespace {

using namespace mov_single;
// The members write registers only through reg_set (interp/record.h).
constexpr bool kKeepsPinned = true;

template <u32 D, u32 B>
void lea_member(HANDLER_PARAMS) {
    reg_set<D>(cpu, operand_address<B>(cpu, rec));
    TAIL_NEXT();
}

template <u32 I>
constexpr HandlerFn lea_entry() {
    if constexpr (I < 72)
        return lea_member<I / 9, I % 9>;
    else
        return lea_member<I - 72, kViaEa>;
}
template <u32 I>
struct LeaEntry {
    static constexpr HandlerFn fn = lea_entry<I>();
};

}  // namespace

const std::array<HandlerFn, 80> lea_handlers = kTable<LeaEntry, 80>;
