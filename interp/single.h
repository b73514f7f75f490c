// The arithmetic of the group-2 shifts and rotates, the group-3 multiplies
// and divides and the two- and three-operand IMUL: result and flag parts at
// one width. The generic handlers and any specialised handler of these ops
// compute through here, so they cannot disagree on a flag. The helpers are
// always inlined: a handler may hold no call but its tail call.
#pragma once

#include "interp/alu.h"
#include "interp/decoder.h"

// The operand after a shift or rotate and the flag parts. stores is false
// when nothing changes at all (an RCL or RCR whose count comes to 0).
struct ShiftParts {
    u32 r, res, cf, of, pf;
    bool stores;
};

// v holds W bits; count is already masked to 1..31 (a count of 0 changes
// nothing and never gets here).
template <u32 W>
[[gnu::always_inline]] inline ShiftParts shift_compute(u32 kind, u32 count, u32 v, u32 res, u32 cf,
                                                       u32 of, u32 pf) {
    constexpr u32 mask = kWidthMask<W>;
    constexpr u32 msb = W - 1;
    switch (kind) {
        case SHIFT_ROL: {
            // A count that is a multiple of W leaves the value but still
            // sets CF and OF from it.
            const u32 k = count % W;
            const u32 r = k ? ((v << k) | (v >> (W - k))) & mask : v;
            const u32 c = r & 1;
            return {r, res, c, ((r >> msb) & 1) ^ c, pf, true};
        }
        case SHIFT_ROR: {
            const u32 k = count % W;
            const u32 r = k ? ((v >> k) | (v << (W - k))) & mask : v;
            return {r, res, (r >> msb) & 1, ((r >> msb) ^ (r >> (msb - 1))) & 1, pf, true};
        }
        case SHIFT_RCL:
        case SHIFT_RCR: {
            // Through CF: a rotate of W + 1 bits with CF on top.
            const u32 n = W == 8 ? count % 9 : W == 16 ? count % 17 : count;
            if (n == 0) return {v, res, cf, of, pf, false};
            constexpr u32 wide_bits = W + 1;
            constexpr u64 wide_mask = (u64{1} << wide_bits) - 1;
            const u64 wide = (u64{cf} << W) | v;
            auto rotate_left = [&](u32 k) -> u64 {
                k %= wide_bits;
                return k ? ((wide << k) | (wide >> (wide_bits - k))) & wide_mask : wide;
            };
            // A right rotate by n is a left rotate by W + 1 - n.
            const u32 left = kind == SHIFT_RCL ? n : wide_bits - n;
            const u64 after = rotate_left(left);
            const u64 before_last = rotate_left(kind == SHIFT_RCL ? left - 1 : left + 1);
            const u32 r = static_cast<u32>(after) & mask;
            const u32 msb_before = static_cast<u32>(before_last >> msb) & 1;
            return {r,  res, static_cast<u32>(after >> W) & 1, msb_before ^ ((r >> msb) & 1),
                    pf, true};
        }
        case SHIFT_SHL:
        case SHIFT_SAL: {
            const u32 r = (v << count) & mask;
            const u32 c = count > W ? 0 : (v >> (W - count)) & 1;
            return {r, result_part<W>(r), c, ((r >> msb) & 1) ^ c, r & 0xFF, true};
        }
        case SHIFT_SHR: {
            const u32 r = v >> count;
            return {r, result_part<W>(r), (v >> (count - 1)) & 1, (v >> msb) & 1, r & 0xFF, true};
        }
        default: {
            // SAR: the bits shifted in and out past the top are the sign.
            const i32 sv = static_cast<i32>(v << (32 - W)) >> (32 - W);
            const u32 r = static_cast<u32>(sv >> count) & mask;
            const u32 c = static_cast<u32>(sv >> (count - 1)) & 1;
            return {r, result_part<W>(r), c, 0, r & 0xFF, true};
        }
    }
}

// a and b as signed W-bit values, and their product at twice the width.
template <u32 W>
inline i64 signed_value(u32 a) {
    return static_cast<i64>(static_cast<i32>(a << (32 - W)) >> (32 - W));
}
template <u32 W>
inline i64 signed_product(u32 a, u32 b) {
    return signed_value<W>(a) * signed_value<W>(b);
}
// 1 when the product does not fit its low W bits taken as signed.
template <u32 W>
inline u32 signed_product_overflows(i64 product) {
    return product != signed_value<W>(static_cast<u32>(product) & kWidthMask<W>) ? 1 : 0;
}

// The two- and three-operand IMUL: unlike the group-3 IMUL these set the
// result part and PF byte.
struct ImulParts {
    u32 r, res, cf, of, pf;
};
template <u32 W>
[[gnu::always_inline]] inline ImulParts imul_compute(u32 a, u32 b) {
    const i64 product = signed_product<W>(a, b);
    const u32 r = static_cast<u32>(product) & kWidthMask<W>;
    const u32 over = signed_product_overflows<W>(product);
    return {r, result_part<W>(r), over, over, static_cast<u32>(product) & 0xFF};
}

// EAX, EDX, CF and OF after a group-3 op of width W on operand m; the
// result part and PF byte are never changed. A divisor of 0 and IDIV of the
// most negative dividend by -1 give quotient and remainder 0, and a quotient
// too wide for its register is cut to its width: no divide fault is raised.
struct MulDivParts {
    u32 eax, edx, cf, of;
};
template <u32 W>
[[gnu::always_inline]] inline MulDivParts muldiv_compute(u32 kind, u32 m, u32 eax, u32 edx, u32 cf,
                                                         u32 of) {
    constexpr u32 mask = kWidthMask<W>;
    // The double-width dividend or product lives in AX (W = 8), DX:AX or
    // EDX:EAX; high and low W-bit halves are written back in place.
    auto put = [&](u64 high, u64 low) {
        if constexpr (W == 8) {
            eax = (eax & 0xFFFF0000u) | (static_cast<u32>(high & 0xFF) << 8) |
                  static_cast<u32>(low & 0xFF);
        } else {
            eax = (eax & ~mask) | (static_cast<u32>(low) & mask);
            edx = (edx & ~mask) | (static_cast<u32>(high) & mask);
        }
    };
    m &= mask;
    const u32 a = eax & mask;
    const u64 dividend = W == 8 ? u64{eax & 0xFFFF} : (u64{edx & mask} << W) | a;
    switch (kind) {
        case MULDIV_MUL: {
            const u64 product = u64{a} * m;
            put(product >> W, product);
            cf = of = (product >> W) != 0;
            break;
        }
        case MULDIV_IMUL: {
            const i64 product = signed_product<W>(a, m);
            put(static_cast<u64>(product) >> W, static_cast<u64>(product));
            cf = of = signed_product_overflows<W>(product);
            break;
        }
        case MULDIV_DIV:
            if (m == 0)
                put(0, 0);
            else
                put(dividend % m, dividend / m);  // AL/AX/EAX quotient, AH/DX/EDX remainder
            break;
        default: {
            const i64 divisor = signed_value<W>(m);
            i64 d;
            if constexpr (W == 32)
                d = static_cast<i64>(dividend);
            else
                d = signed_value<2 * W>(static_cast<u32>(dividend));
            constexpr i64 most_negative = W == 32 ? INT64_MIN : -(i64{1} << (2 * W - 1));
            if (divisor == 0 || (d == most_negative && divisor == -1))
                put(0, 0);
            else
                put(static_cast<u64>(d % divisor), static_cast<u64>(d / divisor));
            break;
        }
    }
    return {eax, edx, cf, of};
}
