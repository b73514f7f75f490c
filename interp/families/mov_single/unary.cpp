// unary_handlers: INC, DEC, NOT and NEG at 8, 16 and 32 bits, 12 rows of
// 18: the register form by register (slots 0-7), the memory form by base
// register or none (slots 8-16), a null slot 17. The memory form with an
// index register is the core's unary_*_EA.
#include "interp/families/mov_single/member.h"

namespace {

using namespace mov_single;
// The members write registers only through reg_set (interp/record.h).
constexpr bool kKeepsPinned = true;

// Register operand X (slot 0-7), or memory at base slot - 8 (8 = none).
template <UnaryKind K, u32 W, u32 Slot>
void unary_member(HANDLER_PARAMS) {
    UnaryParts out;
    if constexpr (Slot < 8) {
        out = unary_compute<K, W>(reg_get<W, Slot>(cpu), res, cf, of, cpu->pf);
        reg_put<W, Slot>(cpu, out.r);
    } else {
        const u32 address = operand_address<Slot - 8>(cpu, rec);
        out = unary_compute<K, W>(handler_read<W>(guest_base, address), res, cf, of, cpu->pf);
        handler_write<W>(guest_base, address, out.r);
    }
    res = out.res;
    cf = out.cf;
    of = out.of;
    cpu->pf = static_cast<u8>(out.pf);
    TAIL_NEXT();
}

template <u32 Row>
struct UnaryRow {
    template <u32 Slot>
    static constexpr HandlerFn entry() {
        if constexpr (Slot < 17)
            return unary_member<static_cast<UnaryKind>(Row / 3), 8u << (Row % 3), Slot>;
        else
            return nullptr;
    }
    template <u32 Slot>
    struct Entry {
        static constexpr HandlerFn fn = entry<Slot>();
    };
};

template <u32 Row>
constexpr const HandlerFn* unary_row() {
    return kTable<UnaryRow<Row>::template Entry, kUnaryRowSize>.data();
}

}  // namespace

const HandlerFn* const unary_handlers[12] = {
    unary_row<0>(), unary_row<1>(), unary_row<2>(), unary_row<3>(),  unary_row<4>(),  unary_row<5>(),
    unary_row<6>(), unary_row<7>(), unary_row<8>(), unary_row<9>(), unary_row<10>(), unary_row<11>(),
};
