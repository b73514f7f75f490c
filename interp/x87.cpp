// Generic x87 handlers. The register stack holds host doubles, with beside
// each register the exact integer a 64-bit FILD loaded into it; the stack
// top and the control word live in the guest CPU state (the handlers' cpu,
// never the global by name, so no handler rebuilds its address) and the
// condition bits C0..C3 in the run block. Arithmetic is the host's double
// arithmetic, rounding to nearest-even; of the control word only RC is
// honoured, and only by FIST, FISTP and FRNDINT. No exception, tag word or stack fault is modelled.
//
// Built without -ffast-math and with -ffp-contract=off: NaN compares drive
// the unordered results, and no sum of products may fuse.
#include <bit>
#include <cmath>

#include "interp/alu.h"
#include "interp/decoder.h"
#include "interp/handlers.h"
#include "interp/register_file.h"

// The x87 handlers change no integer register but through reg_set (FNSTSW
// AX), so they go on without reloading the pinned registers
// (interp/record.h).
#define X87_NEXT()                          \
    do {                                    \
        constexpr bool kKeepsPinned = true; \
        TAIL_NEXT();                        \
    } while (0)

namespace {

constexpr i32 kC0 = 0x0100, kC1 = 0x0200, kC2 = 0x0400, kC3 = 0x4000;

// FLDCONST by imm; the decoder never makes entry 7.
constexpr u64 kConstantBits[8] = {
    0x3FF0000000000000,  // 1.0
    0x400A934F0979A371,  // log2 10
    0x3FF71547652B82FE,  // log2 e
    0x400921FB54442D18,  // pi
    0x3FD34413509F79FF,  // log10 2
    0x3FE62E42FEFA39EF,  // ln 2
    0,                   // +0.0
    0,                   // (no constant 7)
};
constexpr double kLn2 = 0.6931471805599453;

inline u32 physical(const GuestCpuState* cpu, u32 i) { return (cpu->fpu_top + i) & 7; }
inline double& st(GuestCpuState* cpu, u32 i) { return cpu->fpu_regs[physical(cpu, i)]; }
inline i64& st_exact(GuestCpuState* cpu, u32 i) { return cpu->fpu_int64[physical(cpu, i)]; }

inline void fpu_push(GuestCpuState* cpu, double value, i64 exact = 0) {
    const u32 top = (cpu->fpu_top - 1) & 7;
    cpu->fpu_top = top;
    cpu->fpu_regs[top] = value;
    cpu->fpu_int64[top] = exact;
}

inline void fpu_pop(GuestCpuState* cpu) {
    const u32 top = cpu->fpu_top;
    cpu->fpu_regs[top] = 0.0;
    cpu->fpu_int64[top] = 0;
    cpu->fpu_top = (top + 1) & 7;
}

inline u64 read64(const u8* guest_base, u32 address) {
    u64 v;
    __builtin_memcpy(&v, guest_base + address, 8);
    return v;
}
inline void write64(u8* guest_base, u32 address, u64 value) {
    __builtin_memcpy(guest_base + address, &value, 8);
}

inline double read_real32(const u8* guest_base, u32 address) {
    return std::bit_cast<float>(handler_read<32>(guest_base, address));
}
inline double read_real64(const u8* guest_base, u32 address) {
    return std::bit_cast<double>(read64(guest_base, address));
}
inline double read_int16(const u8* guest_base, u32 address) {
    return static_cast<i16>(handler_read<16>(guest_base, address));
}
inline double read_int32(const u8* guest_base, u32 address) {
    return static_cast<i32>(handler_read<32>(guest_base, address));
}

// An 80-bit real: significand m with its explicit integer bit, then the
// sign and biased exponent. The integer bit is not examined, so unnormals
// load as the value of their significand; the significand rounds to 53 bits.
inline double from_extended(u64 m, u32 sign_exponent) {
    const u32 e = sign_exponent & 0x7FFF;
    double v;
    if (e == 0x7FFF)
        v = (m << 1) == 0 ? HUGE_VAL : std::bit_cast<double>(u64{0x7FF8000000000000});
    else
        v = std::ldexp(static_cast<double>(m), static_cast<int>(e == 0 ? 1 : e) - 16446);
    return sign_exponent & 0x8000 ? -v : v;
}

struct Extended {
    u64 m;
    u16 sign_exponent;
};

// Every double is exact as an 80-bit real; double subnormals come out
// normalised, as the 80-bit format holds them.
inline Extended to_extended(double x) {
    const u64 bits = std::bit_cast<u64>(x);
    const u16 sign = bits >> 63 ? 0x8000 : 0;
    const u32 e = (bits >> 52) & 0x7FF;
    const u64 fraction = bits & 0xFFFFFFFFFFFFFull;
    if (e == 0x7FF)
        return {fraction ? 0xC000000000000000ull : 0x8000000000000000ull,
                static_cast<u16>(sign | 0x7FFF)};
    if (e == 0 && fraction == 0) return {0, sign};
    if (e == 0) {
        const int lead = __builtin_clzll(fraction);
        return {fraction << lead, static_cast<u16>(sign | (15372 - lead))};
    }
    return {0x8000000000000000ull | (fraction << 11), static_cast<u16>(sign | (e + 15360))};
}

// x rounded to an integral value by RC. Exact: every double of magnitude
// 2^52 or more is integral already, and below that the fraction is exact.
inline double round_by_control(const GuestCpuState* cpu, double x) {
    if (!(std::fabs(x) < 4503599627370496.0)) return x;
    const i64 whole = static_cast<i64>(x);  // toward zero
    const double t = static_cast<double>(whole);
    double r = t;
    switch ((cpu->fpu_control >> 10) & 3) {
        case 0: {
            const double fraction = std::fabs(x - t);
            if (fraction > 0.5 || (fraction == 0.5 && (whole & 1))) r = x < 0 ? t - 1.0 : t + 1.0;
            break;
        }
        case 1:
            if (t > x) r = t - 1.0;
            break;
        case 2:
            if (t < x) r = t + 1.0;
            break;
        default:
            break;
    }
    // A negative value that rounds to zero gives -0, as on the processor.
    return std::copysign(r, x);
}

// ST0 rounded by RC as an integer in [-limit, limit), else the integer
// indefinite -limit (also for a NaN).
inline i64 to_integer(const GuestCpuState* cpu, double x, double limit) {
    const double r = round_by_control(cpu, x);
    if (r >= -limit && r < limit) return static_cast<i64>(r);
    return static_cast<i64>(-limit);
}

inline i32 compare_status(double a, double b) {
    if (a < b) return kC0;
    if (a > b) return 0;
    if (a == b) return kC3;
    return kC3 | kC2 | kC0;
}

// a + b and a * b with a as the host's first operand: of two NaNs the
// host answers its first, and the compiler would otherwise pick the order
// of a commutative operation as it likes, so the NaN a guest gets back
// would change with the code around it.
inline double add_first(double a, double b) {
#if defined(__x86_64__)
    __asm__("addsd %1, %0" : "+x"(a) : "x"(b));
    return a;
#else
    return a + b;
#endif
}
inline double mul_first(double a, double b) {
#if defined(__x86_64__)
    __asm__("mulsd %1, %0" : "+x"(a) : "x"(b));
    return a;
#else
    return a * b;
#endif
}

// dst op x by kind; SUBR and DIVR are the reversed forms. Of two NaNs the
// first operand's comes out.
inline double arithmetic(u32 kind, double dst, double x) {
    switch (kind) {
        case X87_ADD:
            return add_first(dst, x);
        case X87_MUL:
            return mul_first(dst, x);
        case X87_SUB:
            return dst - x;
        case X87_SUBR:
            return x - dst;
        case X87_DIV:
            return dst / x;
        default:
            return x / dst;
    }
}

// The forms whose destination is ST0: kinds COM and COMP compare ST0 with
// x (COMP then pops), the others compute ST0 op x.
inline void arithmetic_st0(GuestCpuState* cpu, u32 kind, double x) {
    if (kind == X87_COM || kind == X87_COMP) {
        cpu->run.fpu_status = compare_status(st(cpu, 0), x);
        if (kind == X87_COMP) fpu_pop(cpu);
        return;
    }
    st(cpu, 0) = arithmetic(kind, st(cpu, 0), x);
}

}  // namespace

// Loads.

void generic_FLD_M32(HANDLER_PARAMS) {
    REGISTER_FILE(file);
    fpu_push(cpu, read_real32(guest_base, file_address(file, rec)));
    X87_NEXT();
}

void generic_FLD_M64(HANDLER_PARAMS) {
    REGISTER_FILE(file);
    fpu_push(cpu, read_real64(guest_base, file_address(file, rec)));
    X87_NEXT();
}

void generic_FLD_M80(HANDLER_PARAMS) {
    REGISTER_FILE(file);
    const u32 address = file_address(file, rec);
    fpu_push(cpu,
             from_extended(read64(guest_base, address), handler_read<16>(guest_base, address + 8)));
    X87_NEXT();
}

// The copy carries no exact integer.
void generic_FLD_STI(HANDLER_PARAMS) {
    fpu_push(cpu, st(cpu, rec->dst));
    X87_NEXT();
}

void generic_FILD_M16(HANDLER_PARAMS) {
    REGISTER_FILE(file);
    fpu_push(cpu, read_int16(guest_base, file_address(file, rec)));
    X87_NEXT();
}

void generic_FILD_M32(HANDLER_PARAMS) {
    REGISTER_FILE(file);
    fpu_push(cpu, read_int32(guest_base, file_address(file, rec)));
    X87_NEXT();
}

// A double holds 53 bits of the integer; the register keeps all 64 beside
// it, so FISTP m64 can give them back.
void generic_FILD_M64(HANDLER_PARAMS) {
    REGISTER_FILE(file);
    const i64 value = static_cast<i64>(read64(guest_base, file_address(file, rec)));
    fpu_push(cpu, static_cast<double>(value), value);
    X87_NEXT();
}

void generic_FLDCONST(HANDLER_PARAMS) {
    fpu_push(cpu, std::bit_cast<double>(kConstantBits[rec->imm & 7]));
    X87_NEXT();
}

// Stores.

void generic_FST_M32(HANDLER_PARAMS) {
    REGISTER_FILE(file);
    handler_write<32>(guest_base, file_address(file, rec),
                      std::bit_cast<u32>(static_cast<float>(st(cpu, 0))));
    X87_NEXT();
}

void generic_FST_M64(HANDLER_PARAMS) {
    REGISTER_FILE(file);
    write64(guest_base, file_address(file, rec), std::bit_cast<u64>(st(cpu, 0)));
    X87_NEXT();
}

void generic_FSTP_M32(HANDLER_PARAMS) {
    REGISTER_FILE(file);
    handler_write<32>(guest_base, file_address(file, rec),
                      std::bit_cast<u32>(static_cast<float>(st(cpu, 0))));
    fpu_pop(cpu);
    X87_NEXT();
}

void generic_FSTP_M64(HANDLER_PARAMS) {
    REGISTER_FILE(file);
    write64(guest_base, file_address(file, rec), std::bit_cast<u64>(st(cpu, 0)));
    fpu_pop(cpu);
    X87_NEXT();
}

void generic_FSTP_M80(HANDLER_PARAMS) {
    REGISTER_FILE(file);
    const u32 address = file_address(file, rec);
    const Extended x = to_extended(st(cpu, 0));
    write64(guest_base, address, x.m);
    handler_write<16>(guest_base, address + 8, x.sign_exponent);
    fpu_pop(cpu);
    X87_NEXT();
}

void generic_FST_STI(HANDLER_PARAMS) {
    st(cpu, rec->dst) = st(cpu, 0);
    st_exact(cpu, rec->dst) = st_exact(cpu, 0);
    X87_NEXT();
}

void generic_FSTP_STI(HANDLER_PARAMS) {
    st(cpu, rec->dst) = st(cpu, 0);
    st_exact(cpu, rec->dst) = st_exact(cpu, 0);
    fpu_pop(cpu);
    X87_NEXT();
}

void generic_FIST_M16(HANDLER_PARAMS) {
    REGISTER_FILE(file);
    handler_write<16>(guest_base, file_address(file, rec),
                      static_cast<u32>(to_integer(cpu, st(cpu, 0), 32768.0)));
    X87_NEXT();
}

void generic_FIST_M32(HANDLER_PARAMS) {
    REGISTER_FILE(file);
    handler_write<32>(guest_base, file_address(file, rec),
                      static_cast<u32>(to_integer(cpu, st(cpu, 0), 2147483648.0)));
    X87_NEXT();
}

void generic_FISTP_M16(HANDLER_PARAMS) {
    REGISTER_FILE(file);
    handler_write<16>(guest_base, file_address(file, rec),
                      static_cast<u32>(to_integer(cpu, st(cpu, 0), 32768.0)));
    fpu_pop(cpu);
    X87_NEXT();
}

void generic_FISTP_M32(HANDLER_PARAMS) {
    REGISTER_FILE(file);
    handler_write<32>(guest_base, file_address(file, rec),
                      static_cast<u32>(to_integer(cpu, st(cpu, 0), 2147483648.0)));
    fpu_pop(cpu);
    X87_NEXT();
}

// The integer a 64-bit FILD loaded comes back unchanged while the register
// still holds its double; 2^63 is the first value out of range.
void generic_FISTP_M64(HANDLER_PARAMS) {
    REGISTER_FILE(file);
    const i64 exact = st_exact(cpu, 0);
    const i64 value = st(cpu, 0) == static_cast<double>(exact)
                          ? exact
                          : to_integer(cpu, st(cpu, 0), 9223372036854775808.0);
    write64(guest_base, file_address(file, rec), static_cast<u64>(value));
    fpu_pop(cpu);
    X87_NEXT();
}

// Arithmetic and compares by kind.

void generic_FAR_M32(HANDLER_PARAMS) {
    REGISTER_FILE(file);
    arithmetic_st0(cpu, rec->src, read_real32(guest_base, file_address(file, rec)));
    X87_NEXT();
}

void generic_FAR_M64(HANDLER_PARAMS) {
    REGISTER_FILE(file);
    arithmetic_st0(cpu, rec->src, read_real64(guest_base, file_address(file, rec)));
    X87_NEXT();
}

void generic_FIAR_M16(HANDLER_PARAMS) {
    REGISTER_FILE(file);
    arithmetic_st0(cpu, rec->src, read_int16(guest_base, file_address(file, rec)));
    X87_NEXT();
}

void generic_FIAR_M32(HANDLER_PARAMS) {
    REGISTER_FILE(file);
    arithmetic_st0(cpu, rec->src, read_int32(guest_base, file_address(file, rec)));
    X87_NEXT();
}

void generic_FAR_ST0_STI(HANDLER_PARAMS) {
    arithmetic_st0(cpu, rec->src, st(cpu, rec->dst));
    X87_NEXT();
}

// ST(i) = ST(i) op ST0. The decoder makes no compare of this form; one
// would compare ST0 with ST(i) as the ST0 forms do.
void generic_FAR_STI_ST0(HANDLER_PARAMS) {
    if (rec->src == X87_COM || rec->src == X87_COMP) {
        arithmetic_st0(cpu, rec->src, st(cpu, rec->dst));
        X87_NEXT();
    }
    st(cpu, rec->dst) = arithmetic(rec->src, st(cpu, rec->dst), st(cpu, 0));
    X87_NEXT();
}

// The result goes to the register that was ST(i) before the pop.
void generic_FAR_STI_ST0_P(HANDLER_PARAMS) {
    if (rec->src == X87_COM || rec->src == X87_COMP) {
        arithmetic_st0(cpu, rec->src, st(cpu, rec->dst));
        X87_NEXT();
    }
    const u32 target = physical(cpu, rec->dst);
    const double result = arithmetic(rec->src, cpu->fpu_regs[target], st(cpu, 0));
    fpu_pop(cpu);
    cpu->fpu_regs[target] = result;
    X87_NEXT();
}

void generic_FCOMPP(HANDLER_PARAMS) {
    cpu->run.fpu_status = compare_status(st(cpu, 0), st(cpu, 1));
    fpu_pop(cpu);
    fpu_pop(cpu);
    X87_NEXT();
}

// Sets ZF PF CF as the processor does, OF and SF clear; src 1 pops.
void generic_FCOMI(HANDLER_PARAMS) {
    const double a = st(cpu, 0), b = st(cpu, rec->dst);
    of = 0;
    cpu->pf = 1;
    if (a < b) {
        res = 1;
        cf = 1;
    } else if (a > b) {
        res = 1;
        cf = 0;
    } else if (a == b) {
        res = 0;
        cf = 0;
    } else {
        res = 0;
        cf = 1;
        cpu->pf = 0;
    }
    if (rec->src != 0) fpu_pop(cpu);
    X87_NEXT();
}

void generic_FTST(HANDLER_PARAMS) {
    cpu->run.fpu_status = compare_status(st(cpu, 0), 0.0);
    X87_NEXT();
}

// An empty register is not told apart from +0.0.
void generic_FXAM(HANDLER_PARAMS) {
    const double x = st(cpu, 0);
    i32 status;
    if (std::isnan(x))
        status = kC0;
    else if (std::isinf(x))
        status = kC2 | kC0;
    else if (x == 0.0)
        status = kC3;
    else if (std::fabs(x) < 0x1p-1022)
        status = kC3 | kC2;
    else
        status = kC2;
    if (std::signbit(x)) status |= kC1;
    cpu->run.fpu_status = status;
    X87_NEXT();
}

// Functions of ST0 (and ST1).

void generic_FCHS(HANDLER_PARAMS) {
    st(cpu, 0) = -st(cpu, 0);
    X87_NEXT();
}

void generic_FABS(HANDLER_PARAMS) {
    st(cpu, 0) = std::fabs(st(cpu, 0));
    X87_NEXT();
}

void generic_FSQRT(HANDLER_PARAMS) {
    st(cpu, 0) = std::sqrt(st(cpu, 0));
    X87_NEXT();
}

// The host's functions give what they give; C2 (argument out of range) is
// never set.
void generic_FSIN(HANDLER_PARAMS) {
    st(cpu, 0) = std::sin(st(cpu, 0));
    cpu->run.fpu_status = 0;
    X87_NEXT();
}

void generic_FCOS(HANDLER_PARAMS) {
    st(cpu, 0) = std::cos(st(cpu, 0));
    cpu->run.fpu_status = 0;
    X87_NEXT();
}

void generic_FSINCOS(HANDLER_PARAMS) {
    const double x = st(cpu, 0);
    st(cpu, 0) = std::sin(x);
    fpu_push(cpu, std::cos(x));
    cpu->run.fpu_status = 0;
    X87_NEXT();
}

void generic_FPTAN(HANDLER_PARAMS) {
    st(cpu, 0) = std::tan(st(cpu, 0));
    fpu_push(cpu, 1.0);
    cpu->run.fpu_status = 0;
    X87_NEXT();
}

// The angle of the point (x, y) with x = ST0 and y = ST1.
void generic_FPATAN(HANDLER_PARAMS) {
    const double x = st(cpu, 0);
    fpu_pop(cpu);
    st(cpu, 0) = std::atan2(st(cpu, 0), x);
    X87_NEXT();
}

// FPREM truncates the quotient (fmod); FPREM1 rounds it to nearest, the
// IEEE remainder, so 5 rem 3 is -1 there. The reduction is always complete
// (C2 clear) and the quotient bits are not reported.
void generic_FPREM(HANDLER_PARAMS) {
    st(cpu, 0) = rec->src == kFprem1Src ? std::remainder(st(cpu, 0), st(cpu, 1))
                                        : std::fmod(st(cpu, 0), st(cpu, 1));
    cpu->run.fpu_status = 0;
    X87_NEXT();
}

void generic_FRNDINT(HANDLER_PARAMS) {
    st(cpu, 0) = round_by_control(cpu, st(cpu, 0));
    X87_NEXT();
}

// ST0 × 2^n, n = ST1 truncated and clamped to 32 bits. ldexp scales without
// forming 2^n, so 2^-100 scaled by 1100 is 2^1000 and an infinity scaled far
// down stays an infinity. A NaN scale gives a NaN, as on the processor.
void generic_FSCALE(HANDLER_PARAMS) {
    const double scale = st(cpu, 1);
    if (std::isnan(scale)) {
        st(cpu, 0) = st(cpu, 0) + scale;
    } else {
        const int n = scale >= 2147483647.0    ? 2147483647
                      : scale <= -2147483648.0 ? -2147483647 - 1
                                               : static_cast<int>(scale);
        st(cpu, 0) = std::ldexp(st(cpu, 0), n);
    }
    X87_NEXT();
}

void generic_F2XM1(HANDLER_PARAMS) {
    st(cpu, 0) = std::exp2(st(cpu, 0)) - 1.0;
    X87_NEXT();
}

// ST1 × log2 ST0, then pop.
void generic_FYL2X(HANDLER_PARAMS) {
    const double x = st(cpu, 0);
    fpu_pop(cpu);
    st(cpu, 0) = st(cpu, 0) * (std::log(x) / kLn2);
    X87_NEXT();
}

void generic_FYL2XP1(HANDLER_PARAMS) {
    const double x = st(cpu, 0);
    fpu_pop(cpu);
    st(cpu, 0) = st(cpu, 0) * (std::log(x + 1.0) / kLn2);
    X87_NEXT();
}

// Stack and moves.

void generic_FXCH(HANDLER_PARAMS) {
    const u32 a = physical(cpu, 0), b = physical(cpu, rec->dst);
    const double v = cpu->fpu_regs[a];
    const i64 exact = cpu->fpu_int64[a];
    cpu->fpu_regs[a] = cpu->fpu_regs[b];
    cpu->fpu_int64[a] = cpu->fpu_int64[b];
    cpu->fpu_regs[b] = v;
    cpu->fpu_int64[b] = exact;
    X87_NEXT();
}

// Like a pop: the register it leaves is cleared.
void generic_FINCSTP(HANDLER_PARAMS) {
    fpu_pop(cpu);
    X87_NEXT();
}

// Like a push of +0.0.
void generic_FDECSTP(HANDLER_PARAMS) {
    fpu_push(cpu, 0.0);
    X87_NEXT();
}

void generic_FCMOV(HANDLER_PARAMS) {
    if (condition_holds(kFcmovCondition[rec->imm & 7], res, cf, of, cpu->pf)) {
        st(cpu, 0) = st(cpu, rec->dst);
        st_exact(cpu, 0) = st_exact(cpu, rec->dst);
    }
    X87_NEXT();
}

// Status and control words. The host's own rounding mode never changes.

void generic_FNSTSW_AX(HANDLER_PARAMS) {
    reg_set<REG_EAX>(cpu, (reg_value<REG_EAX>(cpu) & 0xFFFF0000u) |
                              (static_cast<u32>(cpu->run.fpu_status) & 0xFFFF));
    X87_NEXT();
}

void generic_FNSTSW_M(HANDLER_PARAMS) {
    REGISTER_FILE(file);
    handler_write<16>(guest_base, file_address(file, rec), static_cast<u32>(cpu->run.fpu_status));
    X87_NEXT();
}

void generic_FNSTCW(HANDLER_PARAMS) {
    REGISTER_FILE(file);
    handler_write<16>(guest_base, file_address(file, rec), cpu->fpu_control);
    X87_NEXT();
}

void generic_FLDCW(HANDLER_PARAMS) {
    REGISTER_FILE(file);
    cpu->fpu_control = static_cast<u16>(handler_read<16>(guest_base, file_address(file, rec)));
    X87_NEXT();
}
