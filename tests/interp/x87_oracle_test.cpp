// The x87 handlers against Unicorn. Every case starts by loading the
// control word 0x027F (53-bit precision, so the processor rounds as double
// arithmetic does) with FLDCW, never FINIT, and ends with the stack empty
// again. Results are compared as the m32 and m64 values they are stored as,
// and bit for bit, except for the transcendental functions, which come from
// the host's maths library and are compared within a stated number of ulps.
// Operands stay in double's normal range, where an 80-bit register rounded
// to 53 bits and a double agree.
//
// What Unicorn cannot judge is checked against the x87 rules themselves:
// the exact 64-bit integer kept beside a register, FPREM's exact remainder
// (Unicorn's is computed through a double quotient), FINCSTP and FDECSTP,
// an empty register's class, 80-bit loads into double's subnormal range.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "tests/interp/cpu_oracle.h"

namespace {

// DATA holds the control word in its first two bytes, operand slots from 0x10 and result slots
// from 0x200. That leaves room for 31 operands before the results begin, and a slot of 16 bytes is
// wide enough for an m80, which takes ten.
constexpr u32 kData = kOracleDataBase;
// The prologue's control word, at DATA.
constexpr u16 kNearest = 0x027F;
// Operands and results, 16 bytes apart.
constexpr u32 kInBase = 0x10, kOutBase = 0x200;

// The same slots come in two spellings: these two functions give the number used to fill or read
// memory, in() and out() the assembler text. The formulas must stay in step, or a case would load
// from where nothing was put. For k = 2 both give DATA+0x30.
u32 in_address(u32 k) { return kData + kInBase + 16 * k; }
u32 out_address(u32 k) { return kData + kOutBase + 16 * k; }
std::string in(u32 k) { return "[DATA+" + oracle_hex(kInBase + 16 * k) + "]"; }
std::string out(u32 k) { return "[DATA+" + oracle_hex(kOutBase + 16 * k) + "]"; }

// Splits a value into bytes, lowest first, as the guest reads it: 0x027F with size 2 becomes 7F
// 02. Bits above the size are dropped. The size may be at most 8, since a shift by 64 or more is
// undefined for a u64.
OracleBytes bytes_of(u32 address, u64 value, u32 size) {
    OracleBytes b{address, {}};
    for (u32 i = 0; i < size; ++i) b.bytes.push_back(static_cast<u8>(value >> (8 * i)));
    return b;
}
// Goes through the bit pattern rather than a conversion, so the sign of a zero and the payload of
// a NaN reach guest memory unchanged.
OracleBytes real64(u32 address, double v) { return bytes_of(address, std::bit_cast<u64>(v), 8); }
OracleBytes real32(u32 address, float v) { return bytes_of(address, std::bit_cast<u32>(v), 4); }
// An m80 is the 64-bit significand, its integer bit explicit at the top, followed by a 16-bit word
// with the sign in bit 15 and the exponent, biased by 16383, below it. So 1.0 is m =
// 0x8000000000000000 with sign_exponent 0x3FFF.
OracleBytes ext80(u32 address, u64 m, u16 sign_exponent) {
    OracleBytes b = bytes_of(address, m, 8);
    b.bytes.push_back(static_cast<u8>(sign_exponent));
    b.bytes.push_back(static_cast<u8>(sign_exponent >> 8));
    return b;
}

// Rounding control is bits 10 and 11: 0 nearest, 1 down, 2 up, 3 towards zero. They are clear in
// kNearest, so an OR is enough; rc = 3 gives 0x0E7F. An rc above 3 would spill into the bits
// beyond the field.
u16 control_with_rc(u32 rc) { return static_cast<u16>(kNearest | (rc << 10)); }

// Builds a case that begins with FLDCW, and puts the word it loads at DATA, so callers must keep
// their own operands off those two bytes. The flags passed in are those in force when the code
// starts, which is how FCMOV gets its condition.
OracleCase x87_case(const std::string& name, const std::string& code,
                    std::vector<OracleBytes> memory, u16 control = kNearest, u32 eflags = 0) {
    memory.insert(memory.begin(), bytes_of(kData, control, 2));
    OracleCase c{name, "fldcw [DATA]\n" + code, {}, 0, std::move(memory)};
    c.in.eflags = eflags;
    return c;
}

const double kInf = HUGE_VAL;
// The quiet NaN an invalid operation such as 0/0 produces on the x87: sign set and no payload.
const double kDefaultNaN = std::bit_cast<double>(u64{0xFFF8000000000000});
// A positive quiet NaN with low bits set, so that a path which loses the payload or touches the
// sign gives a different bit pattern.
const double kPayloadNaN = std::bit_cast<double>(u64{0x7FF8000000001234});

// A double of either sign with exponent in [min_exp, max_exp] and random
// significand bits; now and then one with few significant bits, so that
// sums land on exact values and ties.
double random_double(OracleRandom& rng, int min_exp, int max_exp) {
    u64 fraction = ((u64{rng.next()} << 32) | rng.next()) & 0xFFFFFFFFFFFFFull;
    // The shifts bind before the AND. The mask starts as the top 12 of the 52 fraction bits, and
    // moving it left by 0 to 3 leaves 12 down to 9 of them; bits pushed past the fraction do no
    // harm, as the fraction has none there.
    if (rng.chance(20)) fraction &= 0xFFF0000000000000ull >> 12 << rng.below(4);
    // Both ends of the range can come up, hence the + 1: from -60 to 60 there are 121 exponents.
    const int e = min_exp + static_cast<int>(rng.below(static_cast<u32>(max_exp - min_exp + 1)));
    const u64 sign = rng.chance(50) ? u64{1} << 63 : 0;
    // The exponent is stored with a bias of 1023, so -60 becomes 963 and 60 becomes 1083.
    // Exponents from -1022 to 1023 give the fields 1 to 2046, those of normal doubles.
    return std::bit_cast<double>(sign | (static_cast<u64>(e + 1023) << 52) | fraction);
}

// Mostly random_double, sometimes a value that takes a special path.
double operand(OracleRandom& rng, int min_exp = -60, int max_exp = 60) {
    // Both zeros, both infinities and two different NaNs are here because random bits in a
    // moderate range never produce them, yet the signs of zeros and invalid operations depend on
    // them.
    static const double specials[] = {0.0, -0.0, 1.0,   -1.0,        3.0,
                                      0.5, kInf, -kInf, kDefaultNaN, kPayloadNaN};
    if (rng.chance(12)) return specials[rng.below(std::size(specials))];
    return random_double(rng, min_exp, max_exp);
}

// The host rounds the random double to float here, so the guest loads a value that is already
// exact as an m32. Exponents of -30 to 30 stay far inside float's normal range. Infinities, NaNs
// and signed zeros can arrive by the first path and survive the conversion.
float float_operand(OracleRandom& rng) {
    if (rng.chance(10)) return static_cast<float>(operand(rng));
    return static_cast<float>(random_double(rng, -30, 30));
}

// Stores the n values on the stack to out(first)..., so that every register
// and the stack's depth are compared.
std::string store_stack(u32 n, u32 first = 0) {
    // FSTP pops, so each line finds the next register on top: ST0 goes to out(first), the old ST1
    // to out(first + 1). A case ends with an empty stack when n equals the depth its code leaves.
    std::string s;
    for (u32 k = 0; k < n; ++k) s += "fstp qword " + out(first + k) + "\n";
    return s;
}

// Loads in(n-1) .. in(0), so that ST(k) = in(k).
std::string load_stack(u32 n) {
    // Stacks grow from the deepest value up, so the last slot is loaded first: for n = 2, in(1)
    // and then in(0), which ends in ST0. The test comes before the decrement, so the unsigned k
    // reaches 0 without wrapping and n = 0 gives no code.
    std::string s;
    for (u32 k = n; k-- > 0;) s += "fld qword " + in(k) + "\n";
    return s;
}

// The position in the list is the slot number, so the first value is in(0). Together with
// load_stack this makes the order of the list the order of the registers from ST0 down.
std::vector<OracleBytes> doubles_in(std::initializer_list<double> values) {
    std::vector<OracleBytes> m;
    u32 k = 0;
    for (double v : values) m.push_back(real64(in_address(k++), v));
    return m;
}

// Bare stems, from which the tests build mnemonics: "f" or "fi" goes in front and "p" behind, as
// in fadd, fiadd and faddp. The forms ending in r swap the operands, so subr is source minus
// destination. Code that indexes with n % 6 relies on there being six.
const char* const kArith[] = {"add", "mul", "sub", "subr", "div", "divr"};

TEST(X87Oracle, ChosenArithmeticAgrees) {
    // 2^-53 is half the gap between 1.0 and the next double. 1 + 2^-53 is thus a tie and falls
    // back to 1.0, whose last bit is even; 1 + 2^-52 + 2^-53 is a tie from an odd value and goes
    // up to 1 + 2^-51; one and a half times tiny passes the half and gives 1 + 2^-52.
    const double tiny = std::ldexp(1.0, -53);
    // In the integer case the operands are signed: -2147483648 plus -32768, times 7, is
    // -15032614912. FISUBR takes that from -1 to give 15032614911, the division by 2147483647
    // leaves about 7.0001, FIDIVR turns it into 3/7.0001, and subtracting -16 ends near 16.4286.
    // Swapping the operands of a reversed form would show at once.
    std::vector<OracleCase> cases = {
        x87_case("tie rounds to even",
                 "fld qword " + in(0) + "\nfadd qword " + in(1) + "\n" + store_stack(1),
                 doubles_in({1.0, tiny})),
        x87_case("tie rounds up to even",
                 "fld qword " + in(0) + "\nfadd qword " + in(1) + "\n" + store_stack(1),
                 doubles_in({1.0 + 2 * tiny, tiny})),
        x87_case("above the tie",
                 "fld qword " + in(0) + "\nfadd qword " + in(1) + "\n" + store_stack(1),
                 doubles_in({1.0, tiny * 1.5})),
        x87_case("1/3", "fld1\nfdiv qword " + in(0) + "\n" + store_stack(1), doubles_in({3.0})),
        x87_case("one divided by zero", "fld1\nfdiv qword " + in(0) + "\n" + store_stack(1),
                 doubles_in({-0.0})),
        x87_case("zero divided by zero", "fldz\nfdiv qword " + in(0) + "\n" + store_stack(1),
                 doubles_in({0.0})),
        x87_case("infinity minus infinity", load_stack(2) + "fsub st0, st1\n" + store_stack(2),
                 doubles_in({kInf, kInf})),
        x87_case("zero times infinity", load_stack(2) + "fmulp st1, st0\n" + store_stack(1),
                 doubles_in({0.0, -kInf})),
        x87_case("-0 plus +0", load_stack(2) + "faddp st1, st0\n" + store_stack(1),
                 doubles_in({-0.0, 0.0})),
        x87_case("-0 plus -0", load_stack(2) + "faddp st1, st0\n" + store_stack(1),
                 doubles_in({-0.0, -0.0})),
        x87_case("x minus x is +0", load_stack(1) + "fsub st0, st0\n" + store_stack(1),
                 doubles_in({-2.5})),
        x87_case("square root of 2", "fld qword " + in(0) + "\nfsqrt\n" + store_stack(1),
                 doubles_in({2.0})),
        x87_case("square root of -0", "fld qword " + in(0) + "\nfsqrt\n" + store_stack(1),
                 doubles_in({-0.0})),
        x87_case("square root of -1", "fld qword " + in(0) + "\nfsqrt\n" + store_stack(1),
                 doubles_in({-1.0})),
        x87_case("fchs and fabs of zeros and NaNs",
                 load_stack(4) + "fchs\nfxch st1\nfabs\nfxch st2\nfchs\nfxch st3\nfabs\n" +
                     store_stack(4),
                 doubles_in({0.0, -0.0, kDefaultNaN, kPayloadNaN})),
        x87_case("integer operands",
                 "fild dword " + in(0) + "\nfiadd word " + in(1) + "\nfimul dword " + in(2) +
                     "\nfisubr word " + in(3) + "\nfidiv dword " + in(4) + "\nfidivr word " +
                     in(5) + "\nfisub dword " + in(6) + "\n" + store_stack(1),
                 {bytes_of(in_address(0), 0x80000000, 4), bytes_of(in_address(1), 0x8000, 2),
                  bytes_of(in_address(2), 7, 4), bytes_of(in_address(3), 0xFFFF, 2),
                  bytes_of(in_address(4), 0x7FFFFFFF, 4), bytes_of(in_address(5), 3, 2),
                  bytes_of(in_address(6), 0xFFFFFFF0, 4)}),
        // Horner's rule for 1 + x/2 + x^2/6 + x^3/24: a chain of roundings.
        x87_case("polynomial",
                 "fld qword " + in(1) + "\nfmul qword " + in(0) + "\nfadd qword " + in(2) +
                     "\nfmul qword " + in(0) + "\nfadd qword " + in(3) + "\nfmul qword " + in(0) +
                     "\nfld1\nfaddp st1, st0\n" + store_stack(1),
                 doubles_in({0.3, 1.0 / 24, 1.0 / 6, 0.5})),
        x87_case("float chain stored as m32",
                 "fld dword " + in(0) + "\nfmul dword " + in(1) + "\nfadd dword " + in(2) +
                     "\nfdivr dword " + in(3) + "\nfstp dword " + out(0),
                 {real32(in_address(0), 1.1f), real32(in_address(1), 3.3f),
                  real32(in_address(2), -0.7f), real32(in_address(3), 1e-3f)}),
    };
    expect_oracle_agrees(cases);
}

// Every kind in every form, on random operands: ST0 with a real or integer
// in memory, ST0 with ST(i), ST(i) with ST0, and the popping form.
TEST(X87Oracle, ArithmeticSweepIsBitExact) {
    // The seed is a constant and the case number goes into the name, so a failing case can be
    // found again. Adding or removing a draw anywhere in the loop changes the operands of the
    // cases after it.
    OracleRandom rng{0x87A417};
    std::vector<OracleCase> cases;
    for (u32 n = 0; n < 3000; ++n) {
        const char* op = kArith[n % 6];
        const std::string f = std::string("f") + op;
        // The operation changes with every case and the form after every six, so 42 cases in a row
        // pair each operation with each form. Case 43, for example, is operation 1, mul, in form
        // 0, m64.
        const u32 form = n / 6 % 7;
        // Four values are on the stack in the register forms, so 1 to 3 name loaded registers. ST0
        // is left out because it would make both operands the same.
        const u32 i = 1 + rng.below(3);
        // At most one NaN: of two, the x87 keeps the one with the larger
        // significand, double arithmetic the first operand.
        double v[4];
        // Once a NaN has been drawn, further NaNs are drawn again. The flag covers the four values
        // together, so a NaN in a register the operation does not use also rules out another.
        bool nan_seen = false;
        for (double& x : v) {
            do x = operand(rng);
            while (nan_seen && std::isnan(x));
            nan_seen |= std::isnan(x);
        }
        std::vector<OracleBytes> m = doubles_in({v[0], v[1], v[2], v[3]});
        std::string code, name = f;
        switch (form) {
            case 0:
                name += " m64";
                code = "fld qword " + in(0) + "\n" + f + " qword " + in(1) + "\n" + store_stack(1);
                break;
            case 1:
                name += " m32";
                // The m32 operand is drawn apart from v, so the rule of one NaN has to be applied
                // again here: when v already holds one, a plain 1.25 takes its place.
                m[1] = real32(in_address(1), nan_seen ? 1.25f : float_operand(rng));
                code = "fld qword " + in(0) + "\n" + f + " dword " + in(1) + "\n" + store_stack(1);
                break;
            case 2:
                name += " m16 integer";
                // The slot is overwritten with two bytes, so FI-forms read an integer,
                // sign-extended from 16 bits, where v[1] would have been.
                m[1] = bytes_of(in_address(1), oracle_random_value(rng, 16), 2);
                code =
                    "fld qword " + in(0) + "\nfi" + op + " word " + in(1) + "\n" + store_stack(1);
                break;
            case 3:
                name += " m32 integer";
                m[1] = bytes_of(in_address(1), oracle_random_value(rng, 32), 4);
                code =
                    "fld qword " + in(0) + "\nfi" + op + " dword " + in(1) + "\n" + store_stack(1);
                break;
            case 4:
                // The two unused values are stored along with the operands, so an operation that
                // wrote to the wrong register would be noticed. In form 4 ST0 is the destination,
                // in form 5 it is ST(i).
                name += " st0, st" + std::to_string(i);
                code = load_stack(4) + f + " st0, st" + std::to_string(i) + "\n" + store_stack(4);
                break;
            case 5:
                name += " st" + std::to_string(i) + ", st0";
                code = load_stack(4) + f + " st" + std::to_string(i) + ", st0\n" + store_stack(4);
                break;
            default:
                name += "p st" + std::to_string(i) + ", st0";
                // The result is written to ST(i) before the pop, and afterwards that register is
                // called ST(i-1). Three values are left of the four, so three are stored.
                code = load_stack(4) + f + "p st" + std::to_string(i) + ", st0\n" + store_stack(3);
                break;
        }
        cases.push_back(x87_case(name + " #" + std::to_string(n), code, m));
    }
    // Square roots and sign operations, and m32 arithmetic stored as m32.
    for (u32 n = 0; n < 600; ++n) {
        const char* unary[] = {"fsqrt", "fchs", "fabs"};
        const char* op = unary[n % 3];
        cases.push_back(x87_case(std::string(op) + " #" + std::to_string(n),
                                 "fld qword " + in(0) + "\n" + op + "\n" + store_stack(1),
                                 doubles_in({operand(rng, -500, 500)})));
        const std::string f = std::string("f") + kArith[n % 6];
        const float x = float_operand(rng);
        float y = float_operand(rng);
        // Two NaN operands must not meet here either. A NaN in y alone is kept, so both sides of
        // the operation still see one.
        if (std::isnan(x)) y = 0.75f;
        // The arithmetic is done at 53 bits and FSTP rounds its result a second time, to float.
        // Storing an m32 checks that both roundings take place, where a direct float operation
        // would round once.
        cases.push_back(
            x87_case(f + " m32 to m32 #" + std::to_string(n),
                     "fld dword " + in(0) + "\n" + f + " dword " + in(1) + "\nfstp dword " + out(0),
                     {real32(in_address(0), x), real32(in_address(1), y)}));
    }
    expect_oracle_agrees(cases);
}

TEST(X87Oracle, LoadsAndStoresAgree) {
    OracleRandom rng{0x10AD5};
    std::vector<OracleCase> cases;
    // The constants are irrational apart from 1 and 0, so loading them involves a rounding under
    // the current control word. They need no operands, and their cases carry no memory beyond the
    // control word.
    const char* const constants[] = {"fld1",   "fldl2t", "fldl2e", "fldpi",
                                     "fldlg2", "fldln2", "fldz"};
    for (const char* k : constants)
        cases.push_back(x87_case(k, std::string(k) + "\n" + store_stack(1), {}));

    for (u32 n = 0; n < 400; ++n) {
        const std::string id = " #" + std::to_string(n);
        // Doubles to m32 (rounding, overflow to infinity, float subnormals)
        // and back; every double, subnormals included, to m80 and back.
        const double wide = rng.chance(50) ? operand(rng, -160, 160) : operand(rng, -1074, 1023);
        const double d = std::fabs(wide) < 0x1p-1022 && wide != 0 && rng.chance(50)
                             ? std::ldexp(static_cast<double>(rng.next() | 1), -1074)
                             : wide;
        cases.push_back(
            x87_case("m64 to m32" + id,
                     "fld qword " + in(0) + "\nfst dword " + out(0) + "\nfstp qword " + out(1),
                     doubles_in({d})));
        cases.push_back(x87_case("m32 to m64" + id, "fld dword " + in(0) + "\n" + store_stack(1),
                                 {real32(in_address(0), float_operand(rng))}));
        const double e = std::isnan(d) ? kDefaultNaN : d;  // 80-bit NaNs carry no payload here
        cases.push_back(x87_case("m64 to m80" + id,
                                 "fld qword " + in(0) + "\nfstp tword " + out(0) + "\nfld tword " +
                                     out(0) + "\n" + store_stack(1, 1),
                                 doubles_in({e})));
        // 80-bit values in double's normal range round to 53 bits on the
        // way in; far outside it they become infinities and zeros.
        const u64 m = (u64{rng.next()} << 32 | rng.next()) | 0x8000000000000000ull;
        // The three ranges decide how the load ends. Exponents of -1000 to 999 stay normal
        // doubles. From 1100 up the value overflows to infinity, while the field, at most 27482,
        // stays short of the 0x7FFF that marks infinities and NaNs. At -1101 or below it lies
        // under half of 2^-1074 and becomes zero.
        const u32 exponent = rng.chance(80)   ? 16383 - 1000 + rng.below(2000)
                             : rng.chance(50) ? 16383 + 1100 + rng.below(10000)
                                              : rng.below(16383 - 1100);
        const u16 sign = rng.chance(50) ? 0x8000 : 0;
        cases.push_back(x87_case("m80 to m64" + id, "fld tword " + in(0) + "\n" + store_stack(1),
                                 {ext80(in_address(0), m, static_cast<u16>(sign | exponent))}));
        // Integers of every width in, and the same width out.
        const u32 i16 = oracle_random_value(rng, 16), i32 = oracle_random_value(rng, 32);
        // The shift is done before the XOR. Shifting by 0 to 32 varies the magnitude, and the XOR
        // fills in low bits, so many of these integers need more than the 53 bits a double has.
        const u64 i64v = u64{oracle_random_value(rng, 32)} << (rng.below(33)) ^ rng.next();
        // The qword was loaded last and is on top. FST stores it rounded to a double, yet the
        // FISTP after it must give back the 64-bit integer exactly, as an 80-bit register holds it
        // whole. The dword and the word follow as the pops uncover them.
        cases.push_back(x87_case("integers in and out" + id,
                                 "fild word " + in(0) + "\nfild dword " + in(1) + "\nfild qword " +
                                     in(2) + "\nfst qword " + out(0) + "\nfistp qword " + out(1) +
                                     "\nfst qword " + out(2) + "\nfistp dword " + out(3) +
                                     "\nfst qword " + out(4) + "\nfistp word " + out(5),
                                 {bytes_of(in_address(0), i16, 2), bytes_of(in_address(1), i32, 4),
                                  bytes_of(in_address(2), i64v, 8)}));
    }
    // The edges of what a double can hold: 0x0020000000000001 is 2^53 + 1, the first positive
    // integer it cannot, and 0xFFDFFFFFFFFFFFFF is its negative. 0x7FFFFFFFFFFFFC00 is 2^63 -
    // 1024, the largest double below 2^63, while 2^63 - 1 would round up out of range.
    const u64 int64_edges[] = {0x7FFFFFFFFFFFFFFF,
                               0x8000000000000000,
                               0x0020000000000001,
                               0xFFDFFFFFFFFFFFFF,
                               0x7FFFFFFFFFFFFC00,
                               1,
                               0};
    for (u64 v : int64_edges)
        cases.push_back(x87_case(
            "FILD/FISTP m64 round trip of " + oracle_hex(static_cast<u32>(v >> 32)) + ":" +
                oracle_hex(static_cast<u32>(v)),
            "fild qword " + in(0) + "\nfistp qword " + out(0), {bytes_of(in_address(0), v, 8)}));
    // Going from 64 to 53 significant bits drops 11, so 0x400 is exactly a half. 0x...0400 falls
    // back to 1.0, but 0x...0C00 has an odd last kept bit and goes up to 0x...1000, or 1 + 2^-51.
    // The last entry is halfway between the largest double and 2^1024, and rounds to infinity.
    const struct {
        const char* name;
        u64 m;
        u16 se;
    } ext_edges[] = {
        {"1.0", 0x8000000000000000, 0x3FFF},
        {"-2.0", 0x8000000000000000, 0xC000},
        {"+infinity", 0x8000000000000000, 0x7FFF},
        {"-infinity", 0x8000000000000000, 0xFFFF},
        {"a quiet NaN", 0xC000000000000000, 0x7FFF},
        {"an 80-bit subnormal", 1, 0},
        {"-0", 0, 0x8000},
        {"the largest 80-bit value", 0xFFFFFFFFFFFFFFFF, 0x7FFE},
        {"a tie at 53 bits", 0x8000000000000400, 0x3FFF},
        {"an odd tie at 53 bits", 0x8000000000000C00, 0x3FFF},
        {"just above the largest double", 0xFFFFFFFFFFFFFC00, 0x43FE},
    };
    for (const auto& x : ext_edges)
        cases.push_back(x87_case(std::string("FLD m80 of ") + x.name,
                                 "fld tword " + in(0) + "\n" + store_stack(1),
                                 {ext80(in_address(0), x.m, x.se)}));
    expect_oracle_agrees(cases);
}

// FLD ST(i), FST and FSTP ST(i), FXCH and FCMOV, with the whole stack read
// back; FCMOV's condition comes from the input flags.
TEST(X87Oracle, StackMovesAgree) {
    std::vector<OracleCase> cases;
    const char* const fcmov[] = {"fcmovb",  "fcmove",  "fcmovbe",  "fcmovu",
                                 "fcmovnb", "fcmovne", "fcmovnbe", "fcmovnu"};
    // One set with no flag, one for each flag the conditions read, and one with the three
    // together. This separates fcmovbe, which takes CF or ZF, from fcmovb and fcmove, and shows
    // the negated forms moving exactly when the others do not.
    const u32 flag_sets[] = {0, kFlagCF, kFlagZF, kFlagPF, kFlagCF | kFlagZF | kFlagPF};
    // Four different values, so a move from or to the wrong register changes a stored result. The
    // -0.0 also shows whether a move copies the sign of a zero.
    const std::vector<OracleBytes> four = doubles_in({1.5, -2.25, 1e300, -0.0});
    for (u32 i = 0; i < 4; ++i) {
        const std::string sti = "st" + std::to_string(i);
        // FLD ST(i) reads its source before the push renumbers the registers: for i = 0 it
        // duplicates the top. The push makes the depth five, and five values are stored.
        cases.push_back(
            x87_case("fld " + sti, load_stack(4) + "fld " + sti + "\n" + store_stack(5), four));
        cases.push_back(
            x87_case("fst " + sti, load_stack(4) + "fst " + sti + "\n" + store_stack(4), four));
        // With i above 0 the top is copied into ST(i) and then popped; with i = 0 it is copied
        // onto itself, and the instruction is just a pop. Three values remain either way.
        cases.push_back(
            x87_case("fstp " + sti, load_stack(4) + "fstp " + sti + "\n" + store_stack(3), four));
        cases.push_back(
            x87_case("fxch " + sti, load_stack(4) + "fxch " + sti + "\n" + store_stack(4), four));
        // Entry k + 4 of fcmov is the negation of entry k, so with the same flags one of each pair
        // moves and the other leaves ST0 alone. Both are checked through the stored stack.
        for (u32 k = 0; k < 8; ++k)
            for (u32 f : flag_sets)
                cases.push_back(
                    x87_case(std::string(fcmov[k]) + " st0, " + sti + " flags " + oracle_hex(f),
                             load_stack(4) + fcmov[k] + " st0, " + sti + "\n" + store_stack(4),
                             four, kNearest, f));
    }
    // The control word comes back as it was loaded.
    for (u16 cw : {u16{0x027F}, u16{0x037F}, u16{0x0E7F}, u16{0x067F}, u16{0x0A7F}})
        cases.push_back(x87_case("fnstcw after fldcw " + oracle_hex(cw),
                                 "fnstcw " + out(0) + "\nfldcw [DATA+0x20]\nfnstcw " + out(1),
                                 {bytes_of(kData + 0x20, cw, 2)}));
    expect_oracle_agrees(cases);
}

// FIST, FISTP and FRNDINT in all four rounding modes, on halves, values
// next to the integer limits, values out of range, infinities and NaNs.
TEST(X87Oracle, IntegerConversionsInEveryRoundingMode) {
    // Some of these catch shortcuts. 0.49999999999999994 plus 0.5 rounds to 1.0, so adding a half
    // and taking the floor would give 1 where 0 is right. 32767.5 fits an m16 when truncated but
    // not when rounded to nearest. 4503599627370495.5 is 2^52 - 0.5, the largest double with a
    // fraction.
    std::vector<double> values = {0.5,
                                  -0.5,
                                  1.5,
                                  -1.5,
                                  2.5,
                                  -2.5,
                                  0.49999999999999994,
                                  -0.49999999999999994,
                                  3.0000000000000004,
                                  -7.75,
                                  0.0,
                                  -0.0,
                                  32767.0,
                                  32767.4,
                                  32767.5,
                                  32767.6,
                                  32768.0,
                                  -32768.0,
                                  -32768.4,
                                  -32768.5,
                                  -32768.6,
                                  -32769.0,
                                  2147483647.0,
                                  2147483647.5,
                                  2147483648.0,
                                  -2147483648.0,
                                  -2147483648.5,
                                  -2147483649.0,
                                  1e10,
                                  -1e10,
                                  4503599627370495.5,
                                  -4503599627370495.5,
                                  4503599627370497.0,
                                  9223372036854774784.0,
                                  9223372036854775808.0,
                                  -9223372036854775808.0,
                                  -9223372036854777856.0,
                                  1e300,
                                  kInf,
                                  -kInf,
                                  kDefaultNaN};
    OracleRandom rng{0x1A7};
    for (u32 n = 0; n < 100; ++n) {
        values.push_back(random_double(rng, -3, 20));
        // Exponents 63 and 64 are included, so some values do not fit even the m64 form and store
        // the integer indefinite, 0x8000000000000000.
        values.push_back(random_double(rng, 20, 64));
    }
    std::vector<OracleCase> cases;
    for (u32 rc = 0; rc < 4; ++rc) {
        for (double v : values) {
            char text[64];
            // Seventeen significant digits tell any two doubles apart, so neighbours such as 0.5
            // and 0.49999999999999994 get different names.
            std::snprintf(text, sizeof text, "RC %u, %.17g", rc, v);
            // FIST leaves the value in place for the next store, but has no m64 form; FLD ST0
            // makes a copy for each popping store to consume. The original stays below until
            // FRNDINT rounds it in place and the last FSTP empties the stack.
            cases.push_back(x87_case(
                text,
                "fld qword " + in(0) + "\nfist word " + out(0) + "\nfist dword " + out(1) +
                    "\nfld st0\nfistp qword " + out(2) + "\nfld st0\nfistp word " + out(3) +
                    "\nfld st0\nfistp dword " + out(4) + "\nfrndint\nfstp qword " + out(5),
                doubles_in({v}), control_with_rc(rc)));
        }
    }
    expect_oracle_agrees(cases);
}

// The condition bits after every compare, read with FNSTSW into AX or
// memory and masked to C0..C3; FNSTSW AX then SAHF; FCOMI and its kin set
// EFLAGS. The rest of the stack is stored, so each pop is checked too.
TEST(X87Oracle, ComparesAgree) {
    const double values[] = {1.0, -1.0, 2.0, 0.0, -0.0, kInf, -kInf, kDefaultNaN, 1e-300, 3.0};
    std::vector<OracleCase> cases;
    // 0x4700 keeps C0, C1, C2 and C3, bits 8, 9, 10 and 14 of the status word. The mask leaves out
    // the stack top in bits 11 to 13 and the exception flags, which are not part of a comparison's
    // answer.
    const std::string to_ax = "fnstsw ax\nand eax, 0x4700\n";
    // Slot 7 lies beyond the two results that store_stack writes in this test, so the stored
    // status word is not overwritten.
    const std::string to_memory = "fnstsw " + out(7) + "\nand word " + out(7) + ", 0x4700\n";
    for (double a : values) {
        for (double b : values) {
            char text[64];
            std::snprintf(text, sizeof text, "%g with %g", a, b);
            const std::string pair = text;
            // The m32 copy of b can compare differently from the m64: 1e-300 is too small for a
            // float and becomes 0, so 0.0 is equal to it in the m32 form but less than it in the
            // m64 form.
            const std::vector<OracleBytes> m = {real64(in_address(0), a), real64(in_address(1), b),
                                                real32(in_address(2), static_cast<float>(b))};
            const std::string ab = load_stack(2);
            cases.push_back(x87_case(
                "fcom m64 " + pair,
                "fld qword " + in(0) + "\nfcom qword " + in(1) + "\n" + to_ax + store_stack(1), m));
            cases.push_back(
                x87_case("fcomp m32 " + pair,
                         "fld qword " + in(0) + "\nfcomp dword " + in(2) + "\n" + to_memory, m));
            cases.push_back(
                x87_case("fcom st1 " + pair, ab + "fcom st1\n" + to_ax + store_stack(2), m));
            cases.push_back(
                x87_case("fcomp st1 " + pair, ab + "fcomp st1\n" + to_ax + store_stack(1), m));
            cases.push_back(
                x87_case("fucom st1 " + pair, ab + "fucom st1\n" + to_memory + store_stack(2), m));
            cases.push_back(
                x87_case("fucomp st1 " + pair, ab + "fucomp st1\n" + to_ax + store_stack(1), m));
            cases.push_back(x87_case("fcompp " + pair, ab + "fcompp\n" + to_ax, m));
            cases.push_back(x87_case("fucompp " + pair, ab + "fucompp\n" + to_ax, m));
            // SAHF moves C0 to CF, C2 to PF and C3 to ZF. AX still holds the unmasked status word,
            // so it is cleared before the comparison, and with MOV because XOR would overwrite the
            // flags under test.
            cases.push_back(x87_case("fnstsw then sahf " + pair,
                                     ab + "fcompp\nfnstsw ax\nsahf\nmov eax, 0", m));
            cases.push_back(x87_case("fcomi " + pair, ab + "fcomi st0, st1\n" + store_stack(2), m));
            cases.push_back(
                x87_case("fcomip " + pair, ab + "fcomip st0, st1\n" + store_stack(1), m));
            cases.push_back(
                x87_case("fucomi " + pair, ab + "fucomi st0, st1\n" + store_stack(2), m));
            cases.push_back(
                x87_case("fucomip " + pair, ab + "fucomip st0, st1\n" + store_stack(1), m));
        }
        const std::vector<OracleBytes> m = {real64(in_address(0), a)};
        char text[64];
        std::snprintf(text, sizeof text, "%g", a);
        cases.push_back(x87_case(std::string("ftst ") + text,
                                 "fld qword " + in(0) + "\nftst\n" + to_ax + store_stack(1), m));
        cases.push_back(x87_case(std::string("fxam ") + text,
                                 "fld qword " + in(0) + "\nfxam\n" + to_ax + store_stack(1), m));
        // The same four bytes serve both widths. 0xFFFFFFFF is -1 as an m32 and as an m16, but
        // 0x80000000 is -2147483648 as an m32 and 0 as an m16, so reading the wrong width gives a
        // different answer.
        for (u32 v : {0u, 1u, 0xFFFFFFFFu, 0x80000000u, 3u}) {
            const std::vector<OracleBytes> mi = {real64(in_address(0), a),
                                                 bytes_of(in_address(1), v, 4)};
            const std::string name = std::string(text) + " with " + oracle_hex(v);
            cases.push_back(x87_case(
                "ficom m32 " + name,
                "fld qword " + in(0) + "\nficom dword " + in(1) + "\n" + to_ax + store_stack(1),
                mi));
            cases.push_back(x87_case("ficomp m16 " + name,
                                     "fld qword " + in(0) + "\nficomp word " + in(1) + "\n" + to_ax,
                                     mi));
        }
    }
    // FXAM reports the sign in C1 even for zeros and NaNs. FCHS flips it first, so 0.0 is examined
    // as -0 and the default NaN, which is loaded with its sign set, is examined with it clear.
    for (double x : {-1.0, 1e308, -kInf, kDefaultNaN, 0.0})
        cases.push_back(x87_case("fxam with sign " + std::to_string(x),
                                 "fld qword " + in(0) + "\nfchs\nfxam\n" + to_ax + store_stack(1),
                                 doubles_in({x})));
    expect_oracle_agrees(cases);
}

// FSCALE scales exactly; FPREM and FPREM1 where Unicorn's remainder, which
// it forms as ST0 - ST1 * quotient in doubles, is exact too (the product
// needs no rounding).
TEST(X87Oracle, ScaleAndRemainderAgree) {
    std::vector<OracleCase> cases;
    // FSCALE truncates ST1 towards zero: -3.7 counts as -3 and turns 3.0 into 0.375, and -0.99
    // counts as 0. Scaling 2^-100 by 1100 ends at 2^1000 although 2^1100 itself is no double. 1.5
    // by 1023 is still finite, by 1024 it is infinite.
    const struct {
        double x, n;
    } scales[] = {{1.0, 10},      {3.0, -3.7},     {0x1p-100, 1100},   {1.5, 1023},
                  {1.5, 1024},    {-1.5, -1021.2}, {1e300, -2000},     {0.0, 5000},
                  {-kInf, -5000}, {0.75, 0.0},     {123.0, -0.99},     {1.0, 2147483647.0},
                  {1.0, 1e10},    {-1.0, -1e10},   {kDefaultNaN, 3.0}, {5.0, kInf}};
    for (const auto& s : scales)
        cases.push_back(x87_case("fscale " + std::to_string(s.x) + " by " + std::to_string(s.n),
                                 load_stack(2) + "fscale\n" + store_stack(2),
                                 doubles_in({s.x, s.n})));
    // The pairs separate the two instructions. For 5 and 3 FPREM leaves 2, FPREM1 takes the
    // quotient as 2 and leaves -1. For 6 and 4 the quotient 1.5 is a tie and goes to the even 2,
    // leaving -2; for 10 and 4 it is 2.5 and also goes to 2, leaving 2.
    const struct {
        double a, b;
    } remainders[] = {{5.0, 3.0},     {-5.0, 3.0},    {7.0, -2.0},  {6.0, 4.0},
                      {10.0, 4.0},    {123.456, 8.0}, {-7.25, 2.0}, {1e10 + 0.5, 3.0},
                      {0.375, 0.125}, {1.0, kInf},    {-0.0, 1.0},  {2.5, 0.5},
                      {17.5, 5.0},    {-17.5, 5.0},   {3.0, 1.0},   {1e15, 7.0}};
    for (const auto& r : remainders) {
        const std::string pair = std::to_string(r.a) + " rem " + std::to_string(r.b);
        cases.push_back(x87_case("fprem " + pair, load_stack(2) + "fprem\n" + store_stack(2),
                                 doubles_in({r.a, r.b})));
        cases.push_back(x87_case("fprem1 " + pair, load_stack(2) + "fprem1\n" + store_stack(2),
                                 doubles_in({r.a, r.b})));
    }
    expect_oracle_agrees(cases);
}

// Distance in ulps of two doubles' bit patterns (0 for the same NaN class).
u64 ulps_apart(u64 a, u64 b) {
    // Doubles are sign and magnitude, so the raw patterns of negative ones run backwards.
    // Subtracting from 2^63, modulo 2^64, makes them minus their magnitude: 0x8000000000000001
    // becomes -1 and -0 becomes 0, equal to +0. The smallest doubles on either side of zero are
    // then 2 apart.
    const auto ordered = [](u64 x) -> i64 {
        return x >> 63 ? static_cast<i64>(0x8000000000000000ull - x) : static_cast<i64>(x);
    };
    const double da = std::bit_cast<double>(a), db = std::bit_cast<double>(b);
    // A NaN against a number gets the largest possible distance, so no tolerance can accept it.
    // Two NaNs count as equal whatever their signs and payloads.
    if (std::isnan(da) || std::isnan(db)) return std::isnan(da) && std::isnan(db) ? 0 : ~u64{0};
    const i64 d = ordered(a) - ordered(b);
    return static_cast<u64>(d < 0 ? -d : d);
}

// The host maths library against Unicorn's, which works through the same
// host functions in doubles: results may differ in their last bits.
constexpr u64 kTranscendentalUlps = 2;

TEST(X87Oracle, TranscendentalsAgreeWithinTwoUlps) {
    OracleRandom rng{0x7A45};
    struct Op {
        const char* code;
        u32 results;    // values left on the stack
        double lo, hi;  // range of ST0; ST1 is random
    };
    const Op ops[] = {
        {"fsin", 1, -3.0, 3.0},  {"fcos", 1, -3.0, 3.0},    {"fsincos", 2, -100.0, 100.0},
        {"fptan", 2, -1.5, 1.5}, {"fpatan", 1, -1e3, 1e3},  {"f2xm1", 1, 0.5, 1.0},
        {"fyl2x", 1, 1e-5, 1e5}, {"fyl2xp1", 1, 0.25, 0.9},
    };
    std::vector<OracleCase> cases;
    for (u32 n = 0; n < 1600; ++n) {
        const Op& op = ops[n % std::size(ops)];
        // Dividing by 2^32 scales the draw to a fraction of the interval from lo to hi. This
        // operand lands in in(0) and therefore in ST0, where the range matters; FYL2X, for one,
        // needs it positive.
        double x = op.lo + (op.hi - op.lo) * (rng.next() / 4294967296.0);
        // The code is compared as a string, not as a pointer. Flipping the sign reaches -1 to
        // -0.5, the other half of the range for which F2XM1 is defined, while results close to
        // zero stay out.
        if (op.code == std::string("f2xm1") && rng.chance(50)) x = -x;
        const double y = random_double(rng, -8, 8);
        OracleCase c = x87_case(std::string(op.code) + " #" + std::to_string(n),
                                load_stack(2) + op.code + "\n" + store_stack(op.results + 1),
                                doubles_in({x, y}));
        // The slots holding results are asked back as raw bytes, 8 for each, so that the loop
        // further down can measure their distance in ulps.
        for (u32 k = 0; k < op.results; ++k) c.read_back.push_back({out_address(k), 8});
        cases.push_back(std::move(c));
    }
    const std::vector<OracleOutcome> outcomes = oracle_run(cases);
    u64 worst = 0;
    for (size_t k = 0; k < cases.size(); ++k) {
        const OracleOutcome& o = outcomes[k];
        // Differences the oracle reports itself must still be absent; the tolerance applies to the
        // values read back and to nothing else.
        EXPECT_EQ(o.difference, "") << cases[k].name << "\n" << cases[k].code;
        for (size_t r = 0; r < o.read_back_ours.size(); ++r) {
            u64 a, b;
            std::memcpy(&a, o.read_back_ours[r].data(), 8);
            std::memcpy(&b, o.read_back_theirs[r].data(), 8);
            const u64 apart = ulps_apart(a, b);
            worst = std::max(worst, apart);
            EXPECT_LE(apart, kTranscendentalUlps)
                << cases[k].name << " result " << r << ": ours " << std::bit_cast<double>(a)
                << ", Unicorn " << std::bit_cast<double>(b);
        }
    }
    // The largest distance goes into the test report even when it is within the limit.
    RecordProperty("worst_ulps", static_cast<int>(worst));
}

// What the interpreter alone answers, against the x87 rules.

struct Ours {
    // The memory is borrowed: the pointer starts at DATA in the interpreter's memory and nothing
    // here frees it. The tests read their results before they start another run.
    OracleState state;
    const u8* memory;
};

// Uses x87_case as the comparisons do, so the same FLDCW comes first and the same slots apply, but
// runs the interpreter alone. The expected values then have to come from the test.
Ours run_ours(const std::string& code, std::vector<OracleBytes> memory, u16 control = kNearest) {
    const OracleCase c = x87_case("ours", code, std::move(memory), control);
    const OracleState s = oracle_run_ours(c);
    return {s, oracle_our_memory(kData)};
}

// The pointer in Ours stands at DATA, so the offset is kOutBase + 16 * k without kData: 0x210 for
// k = 1. The copy avoids any demand on alignment.
u64 out64(const Ours& o, u32 k) {
    u64 v;
    std::memcpy(&v, o.memory + kOutBase + 16 * k, 8);
    return v;
}
u32 out16(const Ours& o, u32 k) {
    u16 v;
    std::memcpy(&v, o.memory + kOutBase + 16 * k, 2);
    return v;
}
double out_real(const Ours& o, u32 k) { return std::bit_cast<double>(out64(o, k)); }

TEST(X87Ours, TheKeptIntegerComesBackOnlyWhileTheRegisterHoldsIt) {
    // 2^53 + 1 lies halfway between two doubles and rounds to the even one, 2^53. The stored
    // integer therefore tells which path was taken: 2^53 + 1 if the exact integer was still
    // attached to the register, 2^53 if the double was converted.
    const u64 two53p1 = (u64{1} << 53) + 1;
    // In the FST case the exchange puts the integer on top and the 1 below; FST overwrites the 1
    // and the pop leaves only the copy. In the pop case the second load reuses the register just
    // freed with 2^53, so an integer left behind there would come out one too large.
    struct {
        const char* name;
        std::string code;
        u64 value, expected;
    } cases[] = {
        {"2^63 - 1 round trip", "fild qword " + in(0) + "\nfistp qword " + out(0),
         0x7FFFFFFFFFFFFFFF, 0x7FFFFFFFFFFFFFFF},
        {"5 + 1 is converted",
         "fild qword " + in(0) + "\nfld1\nfaddp st1, st0\nfistp qword " + out(0), 5, 6},
        {"a copy by FLD ST(0) carries no integer",
         "fild qword " + in(0) + "\nfld st0\nfistp qword " + out(0) + "\nfstp st0", two53p1,
         u64{1} << 53},
        {"FST ST(1) carries it",
         "fild qword " + in(0) + "\nfld1\nfxch st1\nfst st1\nfstp st0\nfistp qword " + out(0),
         two53p1, two53p1},
        {"FXCH carries it",
         "fild qword " + in(0) + "\nfldz\nfxch st1\nfxch st1\nfxch st1\nfistp qword " + out(0) +
             "\nfstp st0",
         two53p1, two53p1},
        {"a pop clears it",
         "fild qword " + in(0) + "\nfstp st0\nfld qword " + in(1) + "\nfistp qword " + out(0),
         two53p1, u64{1} << 53},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Ours o =
            run_ours(c.code, {bytes_of(in_address(0), c.value, 8), real64(in_address(1), 0x1p53)});
        EXPECT_EQ(out64(o, 0), c.expected);
    }
}

// Sums and products of two NaNs of opposite signs: the destination's NaN
// comes out in every form, whatever order the host code adds in.
TEST(X87Ours, OfTwoNaNsTheDestinationsComesOut) {
    // The two NaNs differ in the sign bit alone, so the stored pattern shows which operand was
    // passed on. In the register forms the second load is on top: ST0 is the minus one and ST1 the
    // plus one, and the expected value follows the register written.
    const u64 plus = 0x7FF8000000000000, minus = 0xFFF8000000000000;
    const double first = std::bit_cast<double>(plus), second = std::bit_cast<double>(minus);
    struct {
        const char* name;
        std::string code;
        u64 expected;
    } cases[] = {
        {"FADD m64", "fld qword " + in(0) + "\nfadd qword " + in(1), plus},
        {"FMUL m64", "fld qword " + in(0) + "\nfmul qword " + in(1), plus},
        {"FADD ST0, ST1", "fld qword " + in(0) + "\nfld qword " + in(1) + "\nfadd st0, st1", minus},
        {"FMUL ST0, ST1", "fld qword " + in(0) + "\nfld qword " + in(1) + "\nfmul st0, st1", minus},
        {"FADD ST1, ST0",
         "fld qword " + in(0) + "\nfld qword " + in(1) + "\nfadd st1, st0\nfstp st0", plus},
        {"FADDP", "fld qword " + in(0) + "\nfld qword " + in(1) + "\nfaddp st1, st0", plus},
        {"FMULP", "fld qword " + in(0) + "\nfld qword " + in(1) + "\nfmulp st1, st0", plus},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Ours o = run_ours(c.code + "\nfstp qword " + out(0), doubles_in({first, second}));
        EXPECT_EQ(out64(o, 0), c.expected);
    }
}

// 32767.5 to nearest is 32768, which does not fit, so the indefinite 0x8000 is stored; truncated
// it is 32767. For -32768.5, modes 3 and 2 reach -32768, which fits and has the same bits as the
// indefinite that mode 1 stores for -32769.
TEST(X87Ours, IntegerStoresByTheRules) {
    struct {
        double x;
        u32 rc;
        u32 m16;
    } cases[] = {
        {32767.5, 0, 0x8000},      {32767.5, 3, 32767},   {-32768.5, 3, 0x8000},
        {-32768.5, 2, 0x8000},     {-32768.5, 1, 0x8000}, {-32768.4, 0, 0x8000},
        {std::nan(""), 0, 0x8000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + " RC " + std::to_string(c.rc));
        const Ours o = run_ours("fld qword " + in(0) + "\nfistp word " + out(0), doubles_in({c.x}),
                                control_with_rc(c.rc));
        EXPECT_EQ(out16(o, 0), c.m16);
    }
    const Ours nan = run_ours(
        "fld qword " + in(0) + "\nfistp dword " + out(0) + "\nfldz\nfxam\nfnstsw ax\nfstp st0",
        doubles_in({std::nan("")}));
    // An m32 store writes four bytes, so the upper half of the slot is masked off; it does not
    // belong to the result.
    EXPECT_EQ(out64(nan, 0) & 0xFFFFFFFF, 0x80000000u);
    // 0x4000 is C3 alone, which is FXAM's class for zero, and C1 clear says the sign is plus.
    EXPECT_EQ(nan.state.reg[O_EAX] & 0x4700, 0x4000u) << "the NaN was popped, +0 is on top";
}

TEST(X87Ours, ExtendedRealsByTheRules) {
    // Loads: the NaN payload is dropped (the sign kept); values below
    // double's normal range round twice, to 53 bits and then to the
    // subnormal.
    const struct {
        const char* name;
        u64 m;
        u16 se;
        u64 expected;
    } loads[] = {
        {"NaN with a payload", 0xC000000000001234, 0xFFFF, 0xFFF8000000000000},
        {"signalling NaN", 0x8000000000000001, 0x7FFF, 0x7FF8000000000000},
        {"unnormal", 0x4000000000000000, 0x3FFF, 0x3FE0000000000000},
        {"80-bit subnormal", 1, 0, 0},
        {"2^-1074", 0x8000000000000000, 16383 - 1074, 1},
        {"below half of 2^-1074", 0x8000000000000000, 16383 - 1076, 0},
        // Just above half of 2^-1074: to 53 bits it is the half, which then
        // rounds to even, 0 (the processor, rounding once, gives 2^-1074).
        {"just above half of 2^-1074", 0x8000000000000010, 16446 - 1138, 0},
    };
    // The last entry has exponent -1075 and a significand 16 above its leading bit. The first
    // rounding drops anything below 0x400, leaving exactly 2^-1075, and that is a tie between 0
    // and 2^-1074. The unnormal is taken at its face value: half the usual significand with the
    // exponent of 1.0 is 0.5.
    for (const auto& l : loads) {
        SCOPED_TRACE(l.name);
        const Ours o = run_ours("fld tword " + in(0) + "\n" + store_stack(1),
                                {ext80(in_address(0), l.m, l.se)});
        EXPECT_EQ(out64(o, 0), l.expected);
    }
    // Stores: the worked examples, subnormal doubles normalised.
    const struct {
        double x;
        u64 m;
        u16 se;
    } stores[] = {
        {1.0, 0x8000000000000000, 0x3FFF},
        {-0.0, 0, 0x8000},
        {std::bit_cast<double>(u64{1}), 0x8000000000000000, 0x3BCD},
        {std::bit_cast<double>(u64{0x000FFFFFFFFFFFFF}), 0xFFFFFFFFFFFFF000, 0x3C00},
        {-kInf, 0x8000000000000000, 0xFFFF},
        {kPayloadNaN, 0xC000000000000000, 0x7FFF},
    };
    // An m80 has exponent range to spare, so the subnormals come out with their leading bit moved
    // to the top. 2^-1074 has the exponent field 16383 - 1074 = 0x3BCD. The largest subnormal has
    // 52 one bits and starts at 2^-1023, giving 0x3C00. The NaN keeps its quiet bit and loses the
    // rest.
    for (const auto& s : stores) {
        SCOPED_TRACE(s.x);
        const Ours o = run_ours("fld qword " + in(0) + "\nfstp tword " + out(0), doubles_in({s.x}));
        EXPECT_EQ(out64(o, 0), s.m);
        u16 se;
        // Sign and exponent are bytes 8 and 9 of the slot, just after the significand that out64
        // reads.
        std::memcpy(&se, o.memory + kOutBase + 8, 2);
        EXPECT_EQ(se, s.se);
    }
}

// FPREM is exact with the quotient truncated, FPREM1 with it rounded to
// nearest (the IEEE remainder); both report a complete reduction.
TEST(X87Ours, RemaindersAreExact) {
    const struct {
        double a, b;
    } cases[] = {{5.0, 3.0}, {-5.0, 3.0},  {1e15 + 0.3, 0.1}, {123.456, 7.89},       {7.0, 2.0},
                 {5.0, 2.0}, {1e300, 3.3}, {-0.0, 5.0},       {0x1p-1000, 0x1p-1060}};
    // The pairs with distant exponents have quotients too large for an integer type: 1e300 over
    // 3.3 is about 3e299. A single FPREM is still expected to finish the reduction, so the
    // quotient cannot be formed and multiplied back.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.a) + " rem " + std::to_string(c.b));
        // FCOM first sets C0 where the dividend is the smaller, as for -5 and 3, so the clear bits
        // afterwards come from FPREM. The operands are then loaded afresh for FPREM1, whose result
        // goes to out(2), and the last pop removes its divisor. FNSTSW stands before that, so AX
        // is FPREM's answer.
        const Ours o = run_ours(load_stack(2) + "fcom st1\nfprem\nfnstsw ax\n" + store_stack(2) +
                                    load_stack(2) + "fprem1\n" + store_stack(1, 2) + "fstp st0",
                                doubles_in({c.a, c.b}));
        // Compared as bits so that signs count: -5 by 3 leaves -2, and -0.0 by 5 must stay -0.0,
        // which a comparison of values could not tell from +0.0.
        EXPECT_EQ(out64(o, 0), std::bit_cast<u64>(std::fmod(c.a, c.b)));
        EXPECT_EQ(out64(o, 2), std::bit_cast<u64>(std::remainder(c.a, c.b)));
        EXPECT_EQ(out_real(o, 1), c.b);
        // C2 clear means the reduction is complete; the test expects the other bits of AX to be
        // zero as well.
        EXPECT_EQ(o.state.reg[O_EAX] & 0xFFFF, 0u);
    }
    // 5/3 is nearest to 2, and 5 - 6 is -1, where truncation would leave 2.
    const Ours five = run_ours(load_stack(2) + "fprem1\n" + store_stack(2), doubles_in({5.0, 3.0}));
    EXPECT_EQ(out_real(five, 0), -1.0);
}

// ldexp with the scale clamped: no intermediate 2^n overflows or underflows.
TEST(X87Ours, ScaleByLargeAndNegativePowers) {
    const struct {
        double x, n, expected;
    } cases[] = {
        {0x1p-100, 1100, 0x1p1000}, {0x1p1000, -2000, 0x1p-1000},
        {kInf, -5000, kInf},        {-kInf, -1e12, -kInf},
        {3.0, 1e10, kInf},          {3.0, -1e10, 0.0},
        {0x1p-1074, 1074.9, 1.0},   {1.0, -1074.5, 0x1p-1074},
        {-0.0, 100, -0.0},
    };
    // The fractions check truncation at the edge: 1074.9 counts as 1074 and brings 2^-1074 up to
    // 1.0, and -1074.5 counts as -1074 and stops at the smallest subnormal, where rounding down
    // would reach 0. Scales such as 1e10 do not fit a 32-bit int, so the clamp has to come before
    // the conversion.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + " scaled by " + std::to_string(c.n));
        const Ours o =
            run_ours(load_stack(2) + "fscale\n" + store_stack(2), doubles_in({c.x, c.n}));
        // The bit pattern is compared because 0.0 and -0.0 are both among the expected results.
        EXPECT_EQ(out64(o, 0), std::bit_cast<u64>(c.expected));
        EXPECT_EQ(out_real(o, 1), c.n);
    }
    const Ours nan =
        run_ours(load_stack(2) + "fscale\n" + store_stack(2), doubles_in({2.0, kDefaultNaN}));
    EXPECT_TRUE(std::isnan(out_real(nan, 0)));
}

// The first run examines a register that has never been written, so it must stay first, and the
// test needs a process in which no other case has used the stack.
TEST(X87Ours, StackPointerAndEmptyRegisters) {
    // Nothing has been loaded in this process: every register is +0.0.
    const Ours fresh = run_ours("fxam\nfnstsw ax", {});
    // C3 alone is the class of a zero. A register tagged empty would give C3 and C0 together,
    // 0x4100.
    EXPECT_EQ(fresh.state.reg[O_EAX] & 0xFFFF, 0x4000u);
    // FDECSTP pushes +0.0; FINCSTP pops and clears.
    const Ours dec =
        run_ours("fld qword " + in(0) + "\nfdecstp\n" + store_stack(2), doubles_in({2.5}));
    // The push moved 2.5 down to ST1 and left +0.0 above it; comparing the bits with 0 also rules
    // out -0.0.
    EXPECT_EQ(out64(dec, 0), 0u);
    EXPECT_EQ(out_real(dec, 1), 2.5);
    const Ours inc =
        run_ours(load_stack(2) + "fincstp\nfdecstp\n" + store_stack(2), doubles_in({2.5, 4.0}));
    // FINCSTP steps past 2.5 and FDECSTP returns to the same register, so finding 0 there means
    // the value was cleared on the way and not merely hidden.
    EXPECT_EQ(out64(inc, 0), 0u) << "the register FINCSTP left was cleared";
    EXPECT_EQ(out_real(inc, 1), 4.0);
    // A ninth push wraps around onto the oldest value.
    std::string nine = "fld qword " + in(0) + "\n";
    // One load of 1.0, seven of 2.0 and one of 3.0 make nine for eight registers. The ninth lands
    // on the 1.0, so ST0 reads 3.0 and the seven below it 2.0.
    for (int k = 0; k < 7; ++k) nine += "fld qword " + in(1) + "\n";
    nine += "fld qword " + in(2) + "\n";
    const Ours wrap = run_ours(nine + store_stack(8), doubles_in({1.0, 2.0, 3.0}));
    EXPECT_EQ(out_real(wrap, 0), 3.0);
    for (u32 k = 1; k < 8; ++k)
        EXPECT_EQ(out_real(wrap, k), 2.0) << "the first value was overwritten by the ninth";
    // FNINIT and FINIT leave the control word, the top and the registers.
    const Ours init =
        run_ours("fld qword " + in(0) + "\nfninit\nfinit\nfnstcw " + out(1) + "\n" + store_stack(1),
                 doubles_in({-3.0}), control_with_rc(3));
    // Rounding mode 3 makes the loaded word 0x0E7F, which differs from the 0x037F that FNINIT sets
    // on a processor, so a reset of the control word could not go unnoticed.
    EXPECT_EQ(out_real(init, 0), -3.0);
    EXPECT_EQ(out16(init, 1), control_with_rc(3));
}

TEST(X87Ours, SubnormalsAndCompareResults) {
    const Ours sub = run_ours(
        "fld qword " + in(0) + "\nfxam\nfnstsw ax\nfchs\nfxam\nfnstsw " + out(0) + "\nfstp st0",
        doubles_in({0x1p-1050}));
    // C3 and C2 together, 0x4400, are the class of a denormal. After FCHS the class is the same
    // and C1, 0x0200, is added for the minus sign, which makes the 0x4600 below.
    EXPECT_EQ(sub.state.reg[O_EAX] & 0xFFFF, 0x4400u);
    EXPECT_EQ(out16(sub, 0), 0x4600u);
    // FCOMI: unordered sets ZF PF CF, OF and SF stay clear.
    const Ours unordered =
        run_ours(load_stack(2) + "fcomip st0, st1\nfstp st0", doubles_in({1.0, kDefaultNaN}));
    // The whole flags register is compared, so a flag other than these three left set would fail
    // as well.
    EXPECT_EQ(unordered.state.eflags, kFlagZF | kFlagPF | kFlagCF);
    // Each run starts with its condition bits clear.
    EXPECT_EQ(run_ours("fnstsw ax", {}).state.reg[O_EAX] & 0xFFFF, 0u);
}

}  // namespace
