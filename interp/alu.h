// The two-operand and single-operand arithmetic of the integer core: result,
// CF and OF of one operation at one width. Every handler of these ops, the
// generic ones, the via-EA singles and the specialised families, computes
// through here, so they cannot disagree on a flag.
#pragma once

#include "interp/ops.h"
#include "runtime/types.h"

template <u32 W>
inline constexpr u32 kWidthMask = W == 32 ? 0xFFFFFFFFu : (1u << W) - 1;

// A W-bit guest memory operand: little-endian, any alignment, unchecked.
template <u32 W>
inline u32 handler_read(const u8* guest_base, u32 address) {
    if constexpr (W == 32) {
        u32 v;
        __builtin_memcpy(&v, guest_base + address, 4);
        return v;
    } else if constexpr (W == 16) {
        u16 v;
        __builtin_memcpy(&v, guest_base + address, 2);
        return v;
    } else {
        return guest_base[address];
    }
}

template <u32 W>
inline void handler_write(u8* guest_base, u32 address, u32 value) {
    if constexpr (W == 32) {
        __builtin_memcpy(guest_base + address, &value, 4);
    } else if constexpr (W == 16) {
        const u16 v = static_cast<u16>(value);
        __builtin_memcpy(guest_base + address, &v, 2);
    } else {
        guest_base[address] = static_cast<u8>(value);
    }
}

// Width in bits of width number 0, 1, 2.
constexpr u32 width_bits(u32 width) { return 8u << width; }

struct AluResult {
    u32 r;   // the result, W bits
    u32 cf;  // 0 or 1
    u32 of;  // 0 or 1
};

// The host's own arithmetic where it can be had: x86 sets CF and OF as the
// guest's would, so one instruction gives result and both flags, where the
// formulas below take several more (and GCC computes the two overflow
// builtins with two instructions).
#if defined(__x86_64__) && defined(__GCC_ASM_FLAG_OUTPUTS__)
#define QZ_HOST_ALU 1
#define QZ_ALU_OPERANDS(m) " %" m "[b], %" m "[r]"
// r := r op b, with CF and OF; ADC and SBB first set CF from the part.
#define QZ_ALU_ASM(mnemonic, m) \
    asm(mnemonic QZ_ALU_OPERANDS(m) : [r] "+r"(r), "=@ccc"(c), "=@cco"(o) : [b] "r"(b))
#define QZ_ALU_ASM_CARRY(mnemonic, m)                      \
    asm("negl %k[t]\n\t" mnemonic QZ_ALU_OPERANDS(m)       \
        : [r] "+r"(r), [t] "+r"(t), "=@ccc"(c), "=@cco"(o) \
        : [b] "r"(b))
#define QZ_ALU_WIDTHS(MACRO, name) \
    if constexpr (W == 8)          \
        MACRO(name "b", "b");      \
    else if constexpr (W == 16)    \
        MACRO(name "w", "w");      \
    else                           \
        MACRO(name "l", "k")

template <AluFamily F, u32 W>
[[gnu::always_inline]] inline AluResult alu_host(u32 a, u32 b, u32 cf_in) {
    u32 r = a;  // a holds W bits: the bits above stay clear
    [[maybe_unused]] u32 t = cf_in;
    bool c, o;
    if constexpr (F == FAM_ADD)
        QZ_ALU_WIDTHS(QZ_ALU_ASM, "add");
    else if constexpr (F == FAM_ADC)
        QZ_ALU_WIDTHS(QZ_ALU_ASM_CARRY, "adc");
    else if constexpr (F == FAM_SBB)
        QZ_ALU_WIDTHS(QZ_ALU_ASM_CARRY, "sbb");
    else
        QZ_ALU_WIDTHS(QZ_ALU_ASM, "sub");
    return {r, c, o};
}
#undef QZ_ALU_WIDTHS
#undef QZ_ALU_ASM_CARRY
#undef QZ_ALU_ASM
#undef QZ_ALU_OPERANDS
#else
#define QZ_HOST_ALU 0
#endif

// a and b hold W-bit values; cf_in is the incoming CF part. MOV answers b
// and the flags it is given, since it changes none.
template <AluFamily F, u32 W>
inline AluResult alu_compute(u32 a, u32 b, u32 cf_in, u32 of_in) {
    constexpr u32 mask = kWidthMask<W>;
    constexpr u32 sign = W - 1;
    if constexpr (QZ_HOST_ALU &&
                  (F == FAM_ADD || F == FAM_ADC || F == FAM_SUB || F == FAM_SBB || F == FAM_CMP)) {
        return alu_host<F, W>(a, b, cf_in);
    } else if constexpr (W == 32 && (F == FAM_ADD || F == FAM_SUB || F == FAM_CMP)) {
        // The host's own carry and overflow: one add or subtract and a flag
        // read each, where the formulas below take five instructions more.
        u32 r;
        i32 ignored;
        if constexpr (F == FAM_ADD) {
            const u32 carry = __builtin_add_overflow(a, b, &r);
            return {r, carry,
                    __builtin_add_overflow(static_cast<i32>(a), static_cast<i32>(b), &ignored)};
        } else {
            const u32 borrow = __builtin_sub_overflow(a, b, &r);
            return {r, borrow,
                    __builtin_sub_overflow(static_cast<i32>(a), static_cast<i32>(b), &ignored)};
        }
    } else if constexpr (F == FAM_ADD || F == FAM_ADC) {
        const u64 carry = F == FAM_ADC ? cf_in : 0;
        const u64 wide = u64{a} + b + carry;
        const u32 r = static_cast<u32>(wide) & mask;
        return {r, static_cast<u32>(wide >> W) & 1, (((a ^ r) & (b ^ r)) >> sign) & 1};
    } else if constexpr (F == FAM_SUB || F == FAM_SBB || F == FAM_CMP) {
        const u64 borrow = F == FAM_SBB ? cf_in : 0;
        const u32 r = static_cast<u32>(u64{a} - b - borrow) & mask;
        // b + CF_in is compared untruncated: SBB of 0xFF with carry borrows.
        return {r, u64{a} < u64{b} + borrow ? 1u : 0u, (((a ^ b) & (a ^ r)) >> sign) & 1};
    } else if constexpr (F == FAM_AND || F == FAM_TEST) {
        return {a & b, 0, 0};
    } else if constexpr (F == FAM_OR) {
        return {a | b, 0, 0};
    } else if constexpr (F == FAM_XOR) {
        return {a ^ b, 0, 0};
    } else {
        static_assert(F == FAM_MOV);
        return {b, cf_in, of_in};
    }
}

// CMP and TEST only set flags.
constexpr bool alu_stores(AluFamily f) { return f != FAM_CMP && f != FAM_TEST; }
// MOV writes its destination without reading it.
constexpr bool alu_reads_destination(AluFamily f) { return f != FAM_MOV; }
constexpr bool alu_sets_flags(AluFamily f) { return f != FAM_MOV; }

// The result part of a W-bit result: ZF and SF sit in bits 31 down.
template <u32 W>
inline u32 result_part(u32 r) {
    return W == 32 ? r : r << (32 - W);
}

// Family, width number and form of an op id 6 to 155.
constexpr AluFamily alu_family_of(u32 op) { return static_cast<AluFamily>((op - 6) / 15); }
constexpr u32 alu_width_of(u32 op) { return (op - 6) % 15 / 5; }
constexpr AluForm alu_form_of(u32 op) { return static_cast<AluForm>((op - 6) % 5); }

// INC DEC NOT NEG, k of op ids 156 to 179.
enum UnaryKind : u32 { UNARY_INC, UNARY_DEC, UNARY_NOT, UNARY_NEG };
constexpr UnaryKind unary_kind_of(u32 op) { return static_cast<UnaryKind>((op - 156) / 6); }
constexpr u32 unary_width_of(u32 op) { return (op - 156) % 6 / 2; }

// The flag parts after a single-operand op; INC and DEC keep CF, NOT keeps
// every part.
struct UnaryParts {
    u32 r, res, cf, of, pf;
};
template <UnaryKind K, u32 W>
inline UnaryParts unary_compute(u32 a, u32 res, u32 cf, u32 of, u32 pf) {
    constexpr u32 mask = kWidthMask<W>;
    constexpr u32 min_signed = 1u << (W - 1);
    u32 r;
    if constexpr (K == UNARY_INC) {
        r = (a + 1) & mask;
        of = a == min_signed - 1;
    } else if constexpr (K == UNARY_DEC) {
        r = (a - 1) & mask;
        of = a == min_signed;
    } else if constexpr (K == UNARY_NOT) {
        return {~a & mask, res, cf, of, pf};
    } else {
        static_assert(K == UNARY_NEG);
        r = (0 - a) & mask;
        cf = a != 0;
        of = a == min_signed;
    }
    return {r, result_part<W>(r), cf, of, r & 0xFF};
}
