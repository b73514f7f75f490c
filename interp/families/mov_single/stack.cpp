// stack_handlers: PUSH_R [r], POP_R [8 + r], PUSH_M by base or none
// [16 + b], and a null slot 25.
#include "interp/families/mov_single/member.h"

namespace {

using namespace mov_single;
// The members write registers only through reg_set (interp/record.h).
constexpr bool kKeepsPinned = true;

// PUSH ESP stores the ESP before the push.
template <u32 R>
void push_r_member(HANDLER_PARAMS) {
    const u32 v = reg_value<R>(cpu);
    const u32 at = reg_value<REG_ESP>(cpu) - 4;
    reg_set<REG_ESP>(cpu, at);
    handler_write<32>(guest_base, at, v);
    TAIL_NEXT();
}

// POP ESP: the loaded value wins over the increment.
template <u32 R>
void pop_r_member(HANDLER_PARAMS) {
    const u32 at = reg_value<REG_ESP>(cpu);
    const u32 v = handler_read<32>(guest_base, at);
    reg_set<REG_ESP>(cpu, at + 4);
    reg_set<R>(cpu, v);
    TAIL_NEXT();
}

// The operand is read at the ESP before the push.
template <u32 B>
void push_m_member(HANDLER_PARAMS) {
    const u32 v = handler_read<32>(guest_base, operand_address<B>(cpu, rec));
    const u32 at = reg_value<REG_ESP>(cpu) - 4;
    reg_set<REG_ESP>(cpu, at);
    handler_write<32>(guest_base, at, v);
    TAIL_NEXT();
}

template <u32 I>
constexpr HandlerFn stack_entry() {
    if constexpr (I < 8)
        return push_r_member<I>;
    else if constexpr (I < 16)
        return pop_r_member<I - 8>;
    else if constexpr (I < 25)
        return push_m_member<I - 16>;
    else
        return nullptr;
}
template <u32 I>
struct StackEntry {
    static constexpr HandlerFn fn = stack_entry<I>();
};

}  // namespace

const std::array<HandlerFn, 26> stack_handlers = kTable<StackEntry, 26>;
