// shift32_handlers: shifts and rotates of a 32-bit register, 4 rows of 8
// by register. Rows 0-2 are SHL/SAL, SHR and SAR by an immediate count of
// 1-31 (the selector sends nothing else there); row 3 takes every other
// record: the rotates, a count from CL and a count of 0.
#include "interp/decoder.h"
#include "interp/families/mov_single/member.h"
#include "interp/single.h"

namespace {

using namespace mov_single;
// The members write registers only through reg_set (interp/record.h).
constexpr bool kKeepsPinned = true;

template <u32 Row, u32 R>
void shift32_member(HANDLER_PARAMS) {
    const u32 a = reg_value<R>(cpu);
    if constexpr (Row < 3) {
        const u32 n = rec->imm & 31;
        u32 r;
        if constexpr (Row == 0) {
            r = a << n;
            cf = (a >> (32 - n)) & 1;
            of = (r >> 31) ^ cf;
        } else if constexpr (Row == 1) {
            r = a >> n;
            cf = (a >> (n - 1)) & 1;
            of = a >> 31;
        } else {
            r = static_cast<u32>(static_cast<i32>(a) >> n);
            cf = static_cast<u32>(static_cast<i32>(a) >> (n - 1)) & 1;
            of = 0;
        }
        reg_set<R>(cpu, r);
        res = r;
        cpu->pf = static_cast<u8>(r);
    } else {
        // The count is the old CL even when the operand is ECX.
        const u32 n = ((rec->imm & kShiftCountCl) ? reg_value<REG_ECX>(cpu) : rec->imm) & 31;
        if (n == 0) TAIL_NEXT();
        const ShiftParts out = shift_compute<32>(rec->src, n, a, res, cf, of, cpu->pf);
        reg_set<R>(cpu, out.r);
        res = out.res;
        cf = out.cf;
        of = out.of;
        cpu->pf = static_cast<u8>(out.pf);
    }
    TAIL_NEXT();
}

template <u32 Row>
struct ShiftRow {
    template <u32 R>
    struct Entry {
        static constexpr HandlerFn fn = shift32_member<Row, R>;
    };
};

template <u32 Row>
constexpr const HandlerFn* shift_row() {
    return kTable<ShiftRow<Row>::template Entry, 8>.data();
}

}  // namespace

const HandlerFn* const shift32_handlers[4] = {shift_row<0>(), shift_row<1>(), shift_row<2>(),
                                              shift_row<3>()};
