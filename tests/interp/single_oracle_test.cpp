// The single-operand, shift, multiply-divide and move handlers, run through
// the interpreter and through Unicorn from the same state, once with the
// specialised families in place and once (as generic_mode.*) with every
// record on its generic handler: chosen cases, then a fixed-seed sweep of every
// op, width and form. What x86 faults on or leaves open (division by 0 and
// quotient overflow, the flags of multi-bit rotates) and what Unicorn cannot
// map (FS) is checked against worked-out expectations instead.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "interp/handlers.h"
#include "tests/interp/chain_state.h"
#include "tests/interp/cpu_oracle.h"

namespace {

const char* const kSizeNames[3] = {"byte", "word", "dword"};
// In the order of the x86 condition codes, so the index is cc itself.
const char* const kCondNames[16] = {"o", "no", "b", "ae", "e", "ne", "be", "a",
                                    "s", "ns", "p", "np", "l", "ge", "le", "g"};
// Indexed by the reg field of the ModRM byte, the same number shift_bytes encodes.
const char* const kShiftNames[8] = {"rol", "ror", "rcl", "rcr", "shl", "shr", "sal", "sar"};
// From index 2 on these divide, and the odd ones are signed; muldiv_case relies on both.
const char* const kMulDivNames[4] = {"mul", "imul", "div", "idiv"};

// MUL and IMUL define only CF and OF, so these three are left out of the comparison.
constexpr u32 kMulDivFlags = kFlagSF | kFlagZF | kFlagPF;
// DIV and IDIV leave all of these undefined.
constexpr u32 kAllFlags = kFlagCF | kFlagPF | kFlagZF | kFlagSF | kFlagOF;

// The mode comes from the environment (INTERP_GENERIC), set per test run.
class SingleOracle : public ::testing::Test {};

u32 width_of_bits(u32 bits) { return bits == 8 ? 0 : bits == 16 ? 1 : 2; }
// 32 bits is a case of its own because shifting a 32-bit value by 32 is undefined in C++.
u32 mask_of(u32 bits) { return bits == 32 ? 0xFFFFFFFFu : (1u << bits) - 1; }

// Full register number behind operand register n of the given width.
u32 full_reg(u32 bits, u32 n) { return bits == 8 ? n & 3 : n; }

u32 get_operand(const OracleState& s, u32 bits, u32 n) {
    const u32 r = s.reg[full_reg(bits, n)];
    // Byte operands 4 to 7 are the second bytes of registers 0 to 3: n = 5 is CH, bits 8 to 15 of
    // ECX.
    if (bits == 8) return n < 4 ? r & 0xFF : (r >> 8) & 0xFF;
    return r & mask_of(bits);
}

// Puts a bits-wide value into operand register n (AH..BH for bytes 4-7).
void set_operand(OracleState& s, u32 bits, u32 n, u32 value) {
    // Narrow writes merge as on x86: 0x12 into AH of 0xAABBCCDD gives 0xAABB12DD. Two byte
    // operands in one register can therefore be set one after the other.
    u32& r = s.reg[full_reg(bits, n)];
    if (bits == 32) r = value;
    else if (bits == 16) r = (r & 0xFFFF0000u) | (value & 0xFFFF);
    else if (n < 4) r = (r & ~0xFFu) | (value & 0xFF);
    else r = (r & ~0xFF00u) | ((value & 0xFF) << 8);
}

OracleState regs(u32 eax, u32 ecx, u32 edx, u32 ebx, u32 eflags = 0) {
    // The 0 in the ESP slot is not what the code runs with: the expectations further down show ESP
    // starting at kOracleStackTop. EBP, ESI and EDI get distinct values, so a stray write to one
    // of them shows.
    return {{eax, ecx, edx, ebx, 0, 0x01234567, 0x89ABCDEF, 0x0BADF00D}, eflags};
}

// Sets a source operand register; ESP (SP) keeps its value, the way back.
void set_source(OracleState& s, u32 bits, u32 n, u32 value) {
    // Operand 4 is ESP or SP at the wider sizes but AH at byte size, hence the width test. Callers
    // that need the operand's real value must read it back, since the write may have been skipped.
    if (bits == 8 || n != O_ESP) set_operand(s, bits, n, value);
}

// A register operand that may be written: ESP (or SP) only as a byte (AH).
u32 writable_reg(OracleRandom& rng, u32 bits) {
    u32 r;
    do r = rng.below(8);
    while (bits != 8 && r == O_ESP);
    return r;
}

// A memory operand of the given width at a random address form, holding
// value; registers in avoid are left alone.
std::string random_memory(OracleRandom& rng, OracleCase& c, u32 bits, u32 value, u32 avoid,
                          bool size_keyword = true) {
    // Forming the address may change registers in c.in. A caller that has already placed a value
    // it depends on must name that register in avoid, or place the value after this call.
    const OracleAddress a = oracle_random_address(rng, c.in, bits / 8, avoid, rng.chance(50));
    c.memory.push_back(oracle_word(a.address, value, bits / 8));
    return size_keyword ? std::string(kSizeNames[width_of_bits(bits)]) + " " + a.text : a.text;
}

TEST_F(SingleOracle, ChosenCasesAgree) {
    // DATA in the assembly text is this address, so a word stored at d + 8 is what [DATA+8] reads.
    const u32 d = kOracleDataBase;
    // Fields in order: name, assembly, state before, flags left out of the comparison, memory
    // before. Each division here has a quotient that fits: 0x107 / 3 is 0x57 remainder 2, so AL =
    // 0x57 and AH = 2. Code that moves ESP brings it back before it ends: "pop esp" loads ESP - 8
    // and then adds 8.
    std::vector<OracleCase> cases = {
        {"inc into the sign", "inc al", regs(0x7F, 0, 0, 0, kFlagCF)},
        {"dec out of the sign", "dec cx", regs(0, 0x8000, 0, 0)},
        {"inc keeps CF", "inc ebx", regs(0, 0, 0, 0xFFFFFFFF, kFlagCF)},
        {"neg 0 clears CF", "neg edx", regs(0, 0, 0, 0, kFlagCF | kFlagOF)},
        {"neg most negative", "neg bh", regs(0, 0, 0, 0x8000)},
        {"not keeps every flag", "not dword [DATA+8]", regs(0, 0, 0, 0, kFlagZF | kFlagCF), 0,
         {oracle_word(d + 8, 0x0F0F0F0F)}},
        {"rol byte by 8 from cl", "rol al, cl", regs(0x81, 8, 0, 0)},
        {"ror word by 16", "ror ax, cl", regs(0x8001, 16, 0, 0, kFlagZF)},
        {"rcl byte by 9 changes nothing", "rcl al, cl", regs(0x81, 9, 0, 0, kFlagCF | kFlagOF)},
        {"rcr word by 17 changes nothing", "rcr ax, cl", regs(0x8001, 17, 0, 0, kFlagCF)},
        {"rcl by 1 brings CF in", "rcl bl, 1", regs(0, 0, 0, 0x40, kFlagCF)},
        {"rcr by 1 brings CF in", "rcr ebx, 1", regs(0, 0, 0, 1, kFlagCF)},
        {"shift by 32 changes nothing", "shl eax, cl", regs(0x12345678, 32, 0, 0, kFlagSF)},
        {"shift by imm 32 changes nothing", "sar edx, 32", regs(0, 0, 0x80000000, 0, kFlagZF)},
        {"shl byte by 9", "shl ah, cl", regs(0xFF00, 9, 0, 0, kFlagCF)},
        {"sar 0x80 by 12", "sar cl, 12", regs(0, 0x80, 0, 0)},
        {"shr sets OF from the old sign", "shr eax, 1", regs(0x80000000, 0, 0, 0)},
        {"sal /6 of a byte", "db 0xD0, 0xF0", regs(0xC0, 0, 0, 0)},
        {"sal /6 of memory", "db 0xD1, 0x35\ndd DATA+0x10", regs(0, 0, 0, 0), 0,
         {oracle_word(d + 0x10, 0x40000001)}},
        {"shl memory by cl", "shl word [DATA+0x21], cl", regs(0, 3, 0, 0), 0,
         {oracle_word(d + 0x21, 0x2345, 2)}},
        {"mul 16 by 16", "mul cl", regs(16, 16, 0, 0), kMulDivFlags},
        {"mul word into dx", "mul bx", regs(0xFFFF, 0, 0x12345678, 0xFFFF), kMulDivFlags},
        {"mul dword", "mul dword [DATA+4]", regs(0xFFFFFFFF, 0, 0, 0), kMulDivFlags,
         {oracle_word(d + 4, 0xFFFFFFFF)}},
        {"imul byte that fits", "imul bl", regs(0xFE, 0, 0, 0x40), kMulDivFlags},
        {"imul byte that does not fit", "imul bl", regs(0xFE, 0, 0, 0x41), kMulDivFlags},
        {"imul dword negative", "imul ecx", regs(0x80000000, 0xFFFFFFFF, 0, 0), kMulDivFlags},
        {"div byte into al and ah", "div cl", regs(0x12340107, 3, 0, 0), kAllFlags},
        {"div dword", "div ebx", regs(0x89ABCDEF, 0, 0x01234567, 0x12345678), kAllFlags},
        {"idiv byte negative", "idiv cl", regs(0xFF85, 7, 0, 0), kAllFlags},
        {"idiv word by -1", "idiv bx", regs(0x8001, 0, 0xFFFF, 0xFFFF), kAllFlags},
        {"idiv dword remainder sign", "idiv ecx", regs(0xFFFFFFF9, 2, 0xFFFFFFFF, 0), kAllFlags},
        {"xchg ah, al", "xchg ah, al", regs(0x1234, 0, 0, 0)},
        {"xchg ah, bl", "xchg ah, bl", regs(0xAABB, 0, 0, 0xCCDD)},
        {"xchg esp twice", "xchg esp, ebx\nmov eax, esp\nxchg ebx, esp", regs(0, 0, 0, 7)},
        {"xchg memory", "xchg [DATA+0x31], cx", regs(0, 0x1234, 0, 0), 0,
         {oracle_word(d + 0x30, 0xAABBCCDD)}},
        {"lea wraps", "lea eax, [ebx+ecx*8+0x10]", regs(0, 0x20000000, 0, 0xFFFFFFF0)},
        {"lea16 merges", "lea cx, [ebx+3]", regs(0, 0xAAAA5555, 0, 0x1234FFFF)},
        {"movzx from ah", "movzx ecx, ah", regs(0x8000, 0xFFFFFFFF, 0, 0)},
        {"movsx from bh", "movsx edx, bh", regs(0, 0, 0, 0x8000)},
        {"movsx word", "movsx eax, word [DATA+0x41]", regs(0, 0, 0, 0), 0,
         {oracle_word(d + 0x41, 0x8001, 2)}},
        {"movzx into a word", "movzx cx, dh", regs(0, 0xAAAAAAAA, 0xFF00, 0)},
        {"movsx into a word", "movsx bx, byte [DATA+0x51]", regs(0, 0, 0, 0x55555555), 0,
         {oracle_word(d + 0x51, 0x80, 1)}},
        {"push esp stores the old esp", "push esp\npop eax", regs(0, 0, 0, 0)},
        {"pop esp", "lea eax, [esp-8]\npush eax\npop esp\nadd esp, 8", regs(0, 0, 0, 0)},
        {"pop [esp] stores above", "sub esp, 8\nmov dword [esp], 0x11223344\npop dword [esp]\n"
                                   "mov eax, [esp]\nadd esp, 4",
         regs(0, 0, 0, 0)},
        {"push [esp+4]", "push dword [esp+4]\npop ecx", regs(0, 0, 0, 0)},
        {"push word immediate", "push word 0x8123\nmov ax, [esp]\nadd esp, 2",
         regs(0xFFFFFFFF, 0, 0, 0)},
        {"push sp and pop sp", "push sp\nmov cx, [esp]\nmov ax, sp\nsub ax, 6\npush ax\npop sp\n"
                               "mov edx, esp\nadd esp, 8",
         regs(0, 0, 0, 0)},
        {"pop a word", "push dword 0x12345678\npop bx\nadd esp, 2", regs(0, 0, 0, 0xAAAAAAAA)},
        {"imul two operands", "imul eax, ecx", regs(0x10000, 0x10000, 0, 0), kMulDivFlags},
        {"imul word immediate", "imul cx, dx, -3", regs(0, 0xFFFF0000, 0x2AAB, 0), kMulDivFlags},
        {"imul memory immediate", "imul ebx, [DATA+0x60], 0x10001", regs(0, 0, 0, 0), kMulDivFlags,
         {oracle_word(d + 0x60, 0x7FFF)}},
        {"cmov taken", "cmp eax, ecx\ncmovb edx, ecx", regs(1, 2, 3, 4)},
        {"cmov not taken", "cmp eax, ecx\ncmova edx, [DATA]", regs(1, 2, 3, 4)},
        {"setcc into bh", "cmp eax, ecx\nsetl bh", regs(0xFFFFFFFF, 1, 0, 0xFFFFFFFF)},
        {"setcc into memory", "test eax, eax\nsetp byte [DATA+0x70]", regs(3, 0, 0, 0)},
    };
    expect_oracle_agrees(cases);
}

// INC DEC NOT NEG at each width, register and memory.
OracleCase unary_case(OracleRandom& rng, u32 k, u32 bits, bool memory) {
    // Register and memory operands get the same kind of random value. No flag is marked undefined,
    // because these four define or keep each one: INC and DEC keep CF, NOT keeps them all.
    static const char* const names[4] = {"inc", "dec", "not", "neg"};
    OracleCase c;
    c.in = oracle_random_state(rng);
    const u32 v = oracle_random_value(rng, bits);
    if (memory) {
        c.code = std::string(names[k]) + " " + random_memory(rng, c, bits, v, 0);
    } else {
        const u32 r = writable_reg(rng, bits);
        set_operand(c.in, bits, r, v);
        c.code = std::string(names[k]) + " " + oracle_reg_name(bits, r);
    }
    c.name = c.code;
    return c;
}

// The flags x86 leaves undefined after a shift or rotate whose count,
// masked to five bits, is count.
u32 shift_undefined(u32 kind, u32 bits, u32 count) {
    // A masked count of 0 changes neither value nor flags, so everything can be compared.
    if (count == 0) return 0;
    // x86 defines OF only for a count of 1, for shifts and rotates alike.
    u32 m = count != 1 ? kFlagOF : 0;
    const bool shl_or_shr = kind == 4 || kind == 5 || kind == 6;
    // Once SHL or SHR has moved a narrow operand out completely, CF is open too; SAR still takes
    // it from the sign. SHL of a byte by 9 gives OF and CF, SAR of a byte by 12 only OF. A dword
    // never gets here, as its masked count stays below 32.
    if (shl_or_shr && bits < 32 && count >= bits) m |= kFlagCF;
    return m;
}

// The ModRM-level bytes of a register-form shift, for /6, which nasm never
// emits.
std::string shift_bytes(u32 kind, u32 bits, u32 reg, u32 count_form, u32 imm) {
    std::string s = "db ";
    // The operand-size prefix turns the dword opcode into the word one.
    if (bits == 16) s += "0x66, ";
    // 0xC0 takes an imm8, 0xD0 shifts by one and 0xD2 by CL; adding 1 selects the word or dword
    // form.
    const u32 base = count_form == 0 ? 0xC0 : count_form == 1 ? 0xD0 : 0xD2;
    // Mode bits 11 mean a register operand. For kind 6, word, register 3 (BX) and imm 5 the bytes
    // are 0x66, 0xC1, 0xF3, 0x05, where 0xF3 is 0xC0 | 6 << 3 | 3.
    s += oracle_hex(base + (bits == 8 ? 0 : 1)) + ", " + oracle_hex(0xC0 | (kind << 3) | reg);
    if (count_form == 0) s += ", " + oracle_hex(imm);
    return s;
}

OracleCase shift_case(OracleRandom& rng, u32 kind, u32 bits, bool memory) {
    OracleCase c;
    c.in = oracle_random_state(rng);
    // 0: imm8, 1: by one, 2: by CL.
    const u32 form = rng.below(3);
    // One draw in five takes any byte, so that counts above 31 put the five-bit masking to the
    // test.
    u32 imm = rng.chance(80) ? rng.below(32) : rng.below(256);
    // For a byte this gives 8, 16 or 24. For a dword 32, 64 and 96 all mask to 0, the case that
    // changes nothing.
    if (rng.chance(10)) imm = bits * (1 + rng.below(3));  // whole rotations
    if (form == 2) {
        u32 cl = rng.chance(80) ? rng.below(40) : rng.below(256);
        if (rng.chance(10)) cl = bits * (1 + rng.below(3));
        // Byte operand 1 is CL; the rest of ECX keeps its random value.
        set_operand(c.in, 8, 1, cl);
    }
    // CL may also be the operand or part of its address: the count is what
    // ECX holds in the end.
    const u32 v = oracle_random_value(rng, bits);
    std::string operand;
    u32 reg = 0;
    if (memory) {
        operand = random_memory(rng, c, bits, v, 0);
    } else {
        reg = writable_reg(rng, bits);
        // This comes after CL is set, so when the operand is CL, CH, CX or ECX its value replaces
        // that part of ECX, and a shift by CL may get a new count.
        set_operand(c.in, bits, reg, v);
        operand = oracle_reg_name(bits, reg);
    }
    const std::string count = form == 0 ? std::to_string(imm) : form == 1 ? "1" : "cl";
    // Only the register form of /6 is written as raw bytes. With a memory operand kind 6 is
    // assembled as a plain shl, that is, as /4.
    if (kind == 6 && !memory)
        c.code = shift_bytes(kind, bits, reg, form, imm);
    else
        c.code = std::string(kShiftNames[kind == 6 ? 4 : kind]) + " " + operand + ", " + count;
    // nasm emits a count of 1 in the imm8 form as the by-one form: same count.
    const u32 masked = (form == 0 ? imm : form == 1 ? 1 : c.in.reg[O_ECX]) & 31;
    // Must use the masked count: imm 33 acts as a shift by 1, which leaves OF defined.
    c.undefined_flags = shift_undefined(kind, bits, masked);
    // The count goes into the name because the text of a CL shift does not show it.
    c.name = c.code + " (count " + std::to_string(masked) + ")";
    return c;
}

// Signed value of the low bits of v.
i64 sign_extend(u64 v, u32 bits) {
    // 64 is taken apart because a 64-bit shift by 64 is undefined in C++.
    const u64 m = bits == 64 ? ~u64{0} : (u64{1} << bits) - 1;
    v &= m;
    // Sets the bits above the sign when it is 1: 0x80 at 8 bits becomes -128, while 0x7F stays
    // 127.
    return bits < 64 && (v >> (bits - 1)) & 1 ? static_cast<i64>(v | ~m) : static_cast<i64>(v);
}

// The dividend of a division of width bits: AX, DX:AX or EDX:EAX.
u64 dividend_of(const OracleState& s, u32 bits) {
    // A byte division takes AX alone, with no part in EDX.
    if (bits == 8) return s.reg[O_EAX] & 0xFFFF;
    // At 16 bits, DX = 3 and AX = 7 give 0x30007. The upper halves of both registers play no part.
    return (u64{s.reg[O_EDX] & mask_of(bits)} << bits) | (s.reg[O_EAX] & mask_of(bits));
}

void set_dividend(OracleState& s, u32 bits, u64 dividend) {
    if (bits == 8) {
        // The upper half of EAX stays random, so a handler that clobbers it is caught.
        s.reg[O_EAX] = (s.reg[O_EAX] & 0xFFFF0000u) | static_cast<u32>(dividend & 0xFFFF);
    } else {
        // The register constants serve as operand numbers here, which works because bits is 16 or
        // 32: at byte size they would name byte registers.
        set_operand(s, bits, O_EAX, static_cast<u32>(dividend) & mask_of(bits));
        set_operand(s, bits, O_EDX, static_cast<u32>(dividend >> bits) & mask_of(bits));
    }
}

// Whether x86 divides without a fault: a divisor that is not 0 and a
// quotient that fits its register.
bool divides(bool is_signed, u32 bits, u64 dividend, u32 divisor) {
    if (divisor == 0) return false;
    // An unsigned quotient fits up to the full mask: 0x1FF / 2 = 0xFF passes at byte size, 0x200 /
    // 2 = 0x100 does not.
    if (!is_signed) return dividend / divisor <= mask_of(bits);
    // 128 bits, because the most negative 64-bit dividend divided by -1 would overflow a 64-bit
    // quotient.
    const __int128 n = sign_extend(dividend, 2 * bits), m = sign_extend(divisor, bits);
    const __int128 q = n / m;
    const __int128 limit = __int128{1} << (bits - 1);
    // The range is lopsided: at byte size -128 fits but 128 does not, so 0xFF80 (-128) divided by
    // 0xFF (-1) is refused.
    return q >= -limit && q < limit;
}

OracleCase muldiv_case(OracleRandom& rng, u32 kind, u32 bits, bool memory) {
    const bool divide = kind >= 2, is_signed = kind == 1 || kind == 3;
    // Each turn builds a whole new case from the next random numbers. A division that x86 would
    // fault on is dropped and drawn again; a multiply returns on the first turn.
    for (;;) {
        OracleCase c;
        c.in = oracle_random_state(rng);
        const u32 m = oracle_random_value(rng, bits);
        std::string operand;
        u32 reg = 0;
        if (memory) {
            // EAX and EDX are kept out of the address because set_dividend rewrites them after the
            // address has been worked out.
            operand = random_memory(rng, c, bits, m, (1u << O_EAX) | (1u << O_EDX));
        } else {
            // The high half of the dividend as divisor always overflows.
            do reg = rng.below(8);
            while (divide && reg == (bits == 8 ? 4u : u32{O_EDX}));
            set_source(c.in, bits, reg, m);
            operand = oracle_reg_name(bits, reg);
        }
        if (divide) {
            // Mostly a dividend built from a quotient that fits, so the
            // sweep reaches the edges of the quotient range.
            const u32 divisor = memory ? m : get_operand(c.in, bits, reg);
            if (divisor != 0 && rng.chance(70)) {
                const u64 q = oracle_random_value(rng, bits), r = rng.next() % divisor;
                u64 n;
                if (is_signed) {
                    const i64 sq = sign_extend(q, bits), sd = sign_extend(divisor, bits);
                    // The remainder's size must stay below that of the signed divisor; r was
                    // reduced by the unsigned one, which is larger when the sign bit is set.
                    const i64 sr = static_cast<i64>(r) % (sd < 0 ? -sd : sd);
                    // IDIV rounds toward zero, so the remainder has the dividend's sign and must
                    // push away from zero. Quotient -3, divisor 5 and remainder 2 give -15 - 2 =
                    // -17, which divides back to -3 remainder -2.
                    n = static_cast<u64>(sq * sd + ((sq * sd < 0) ? -sr : sr));
                } else {
                    n = q * divisor + r;
                }
                set_dividend(c.in, bits, n);
            }
            // The divisor may be part of the dividend, as in "div eax", and then set_dividend has
            // just changed it. The check therefore reads the divisor again and looks at the final
            // state.
            const u32 now = memory ? m : get_operand(c.in, bits, reg);
            if (!divides(is_signed, bits, dividend_of(c.in, bits), now)) continue;
        }
        c.code = std::string(kMulDivNames[kind]) + " " + operand;
        // Flags are ignored entirely after a division, while a multiply still has CF and OF
        // compared.
        c.undefined_flags = divide ? kAllFlags : kMulDivFlags;
        c.name = c.code;
        return c;
    }
}

OracleCase xchg_case(OracleRandom& rng, u32 bits, bool memory) {
    OracleCase c;
    c.in = oracle_random_state(rng);
    const u32 s = writable_reg(rng, bits);
    set_operand(c.in, bits, s, oracle_random_value(rng, bits));
    const std::string r = oracle_reg_name(bits, s);
    if (memory) {
        // The register may also form the address: XCHG reads both first.
        const u32 avoid = rng.chance(70) ? 1u << full_reg(bits, s) : 0;
        const std::string m = random_memory(rng, c, bits, oracle_random_value(rng, bits), avoid);
        c.code = rng.chance(50) ? "xchg " + m + ", " + r : "xchg " + r + ", " + m;
    } else {
        const u32 d = writable_reg(rng, bits);
        // With d equal to s the register is exchanged with itself and keeps the value set above.
        // Two halves of one register, such as AH and AL, each keep their own value.
        if (d != s) set_operand(c.in, bits, d, oracle_random_value(rng, bits));
        c.code = std::string("xchg ") + oracle_reg_name(bits, d) + ", " + r;
    }
    c.name = c.code;
    return c;
}

OracleCase lea_case(OracleRandom& rng, u32 bits) {
    OracleCase c;
    c.in = oracle_random_state(rng);
    // Chosen as a 32-bit operand for LEA16 as well: number 4 is ruled out either way, as SP or as
    // ESP.
    const u32 d = writable_reg(rng, 32);
    // LEA only computes the address, so no memory is set up behind it and the text carries no size
    // keyword.
    const OracleAddress a = oracle_random_address(rng, c.in, 1, 0, rng.chance(60));
    c.code = std::string("lea ") + oracle_reg_name(bits, d) + ", " + a.text;
    c.name = c.code;
    return c;
}

// k: MOVZX8 MOVZX16 MOVSX8 MOVSX16 MOVZX8W MOVSX8W.
OracleCase movx_case(OracleRandom& rng, u32 k, bool memory) {
    OracleCase c;
    c.in = oracle_random_state(rng);
    // k = 3 is MOVSX r32 from a word; k = 4 and 5 widen a byte into a word, which must leave the
    // destination's upper half alone.
    const u32 from = k == 1 || k == 3 ? 16 : 8, to = k >= 4 ? 16 : 32;
    const bool sign = k == 2 || k == 3 || k == 5;
    const u32 d = writable_reg(rng, 32);
    const u32 v = oracle_random_value(rng, from);
    std::string source;
    if (memory) {
        source = random_memory(rng, c, from, v, 0);
    } else {
        const u32 s = rng.below(8);
        // The source may share a register with the destination, as in "movzx ecx, cl", so a
        // handler must read before it writes.
        set_source(c.in, from, s, v);
        source = oracle_reg_name(from, s);
    }
    c.code = std::string(sign ? "movsx " : "movzx ") + oracle_reg_name(to, d) + ", " + source;
    c.name = c.code;
    return c;
}

// op: PUSH_R PUSH_I PUSH_M POP_R POP_M PUSH_R16 POP_R16 PUSH_I16 in op order.
// Each leaves ESP where it was, so the way back stays.
OracleCase stack_case(OracleRandom& rng, u32 op) {
    OracleCase c;
    c.in = oracle_random_state(rng);
    const u32 top = kOracleStackTop;
    const u32 r = rng.below(8);
    const std::string r32 = oracle_reg_name(32, r), r16 = oracle_reg_name(16, r);
    switch (op) {
        case 0:
            // r may be ESP, whose value from before the push is the one stored. The ADD afterwards
            // sets the flags.
            c.code = "push " + r32 + "\nadd esp, 4";
            break;
        case 1:
            // The byte form holds -128 to 127, which the push sign-extends to a dword. The other
            // form carries any 32-bit value.
            c.code = "push " + (rng.chance(30) ? std::string("byte ") + std::to_string(
                                                     static_cast<i32>(rng.below(256)) - 128)
                                               : "dword " + oracle_hex(rng.next())) +
                     "\nadd esp, 4";
            break;
        case 2:
            c.code = "push " + random_memory(rng, c, 32, rng.next(), 0) + "\nadd esp, 4";
            break;
        case 3: {
            const u32 d = writable_reg(rng, 32);
            // The word sits just below the top of the stack; "sub esp, 4" uncovers it and the pop
            // brings ESP back up.
            c.memory.push_back(oracle_word(top - 4, rng.next()));
            c.code = std::string("sub esp, 4\npop ") + oracle_reg_name(32, d);
            break;
        }
        case 4:
            // The address is formed after the pop: ESP-based ones move with it.
            c.memory.push_back(oracle_word(top - 4, rng.next()));
            // The random memory behind the operand is only what was there before; the pop
            // overwrites it with the stacked word.
            c.code = "sub esp, 4\npop " + random_memory(rng, c, 32, rng.next(), 0);
            break;
        case 5:
            // A word push moves ESP by 2, so 2 is what has to be added back.
            c.code = "push " + r16 + "\nadd esp, 2";
            break;
        case 6: {
            const u32 d = writable_reg(rng, 16);
            // Only two bytes are placed, matching the step of 2 in the code below.
            c.memory.push_back(oracle_word(top - 2, rng.next() & 0xFFFF, 2));
            c.code = std::string("sub esp, 2\npop ") + oracle_reg_name(16, d);
            break;
        }
        default:
            c.code = "push word " + oracle_hex(rng.next() & 0xFFFF) + "\nadd esp, 2";
            break;
    }
    c.name = c.code;
    return c;
}

// k: IMUL_RR IMUL_RM IMUL_RRI IMUL_RMI, at 32 bits, then at 16.
OracleCase imul_case(OracleRandom& rng, u32 k) {
    OracleCase c;
    c.in = oracle_random_state(rng);
    // Bit 0 of k selects memory and bit 1 the immediate, and 4 and above mean 16 bits: k = 6 is a
    // word register source with an immediate.
    const bool memory = k & 1, immediate = k & 2;
    const u32 bits = k >= 4 ? 16 : 32;
    const u32 d = writable_reg(rng, bits);
    set_operand(c.in, bits, d, oracle_random_value(rng, bits));
    std::string source;
    if (memory) {
        // d already holds its chosen factor, and the address must not overwrite it.
        source = random_memory(rng, c, bits, oracle_random_value(rng, bits), 1u << d);
    } else {
        const u32 s = rng.below(8);
        // When source and destination are the same register the instruction squares the value set
        // above.
        if (s != d) set_source(c.in, bits, s, oracle_random_value(rng, bits));
        source = oracle_reg_name(bits, s);
    }
    c.code = std::string("imul ") + oracle_reg_name(bits, d) + ", " + source;
    if (immediate) {
        // The short range lets nasm pick the sign-extended imm8 encoding; the other branch covers
        // immediates of the full operand width.
        c.code += ", " + (rng.chance(40) ? std::to_string(static_cast<i32>(rng.below(256)) - 128)
                                         : oracle_hex(oracle_random_value(rng, bits)));
    }
    c.undefined_flags = kMulDivFlags;
    c.name = c.code;
    return c;
}

OracleCase cmov_case(OracleRandom& rng, u32 cc, bool memory) {
    OracleCase c;
    c.in = oracle_random_state(rng);
    const u32 d = writable_reg(rng, 32);
    std::string source;
    if (memory) {
        // No size keyword is needed, as the destination register fixes the width. The memory is
        // set up whether or not the condition holds.
        source = random_memory(rng, c, 32, rng.next(), 0, false);
    } else {
        // ESP may be the source, since CMOV only reads it.
        source = oracle_reg_name(32, rng.below(8));
    }
    c.code = std::string("cmov") + kCondNames[cc] + " " + oracle_reg_name(32, d) + ", " + source;
    c.name = c.code;
    return c;
}

OracleCase setcc_case(OracleRandom& rng, u32 cc, bool memory) {
    OracleCase c;
    c.in = oracle_random_state(rng);
    // Memory gets a random byte first, so the stored 0 or 1 stands out. Any of the eight byte
    // registers may be written, since none of them is part of ESP.
    const std::string target =
        memory ? random_memory(rng, c, 8, rng.next() & 0xFF, 0) : oracle_reg_name(8, rng.below(8));
    c.code = std::string("set") + kCondNames[cc] + " " + target;
    c.name = c.code;
    return c;
}

TEST_F(SingleOracle, RandomSweepOfUnaryShiftsAndRotatesAgrees) {
    // One generator feeds all the loops in turn, so changing a count, their order or the number of
    // draws in a case builder changes the cases that follow. The total is 3 widths * 2 forms * (4
    // * 40 + 8 * 120) = 6720.
    OracleRandom rng{0x51461E};
    std::vector<OracleCase> cases;
    for (u32 bits : {8u, 16u, 32u}) {
        for (bool memory : {false, true}) {
            for (u32 k = 0; k < 4; ++k)
                for (int n = 0; n < 40; ++n) cases.push_back(unary_case(rng, k, bits, memory));
            for (u32 kind = 0; kind < 8; ++kind)
                for (int n = 0; n < 120; ++n) cases.push_back(shift_case(rng, kind, bits, memory));
        }
    }
    expect_oracle_agrees(cases);
}

TEST_F(SingleOracle, RandomSweepOfMultipliesAndDividesAgrees) {
    // 3 widths * 2 forms * 4 kinds * 80 gives 1920 cases, and the eight IMUL forms add 640.
    // Divisions that were dropped do not count, because muldiv_case returns only usable ones.
    OracleRandom rng{0xD1F1DE};
    std::vector<OracleCase> cases;
    for (u32 bits : {8u, 16u, 32u})
        for (bool memory : {false, true})
            for (u32 kind = 0; kind < 4; ++kind)
                for (int n = 0; n < 80; ++n) cases.push_back(muldiv_case(rng, kind, bits, memory));
    // Memory forms are part of k here, so this loop needs no memory flag.
    for (u32 k = 0; k < 8; ++k)
        for (int n = 0; n < 80; ++n) cases.push_back(imul_case(rng, k));
    expect_oracle_agrees(cases);
}

TEST_F(SingleOracle, RandomSweepOfMovesStackAndConditionsAgrees) {
    OracleRandom rng{0x30FE5};
    std::vector<OracleCase> cases;
    for (bool memory : {false, true}) {
        for (u32 bits : {8u, 16u, 32u})
            for (int n = 0; n < 60; ++n) cases.push_back(xchg_case(rng, bits, memory));
        for (u32 k = 0; k < 6; ++k)
            for (int n = 0; n < 50; ++n) cases.push_back(movx_case(rng, k, memory));
        for (u32 cc = 0; cc < 16; ++cc) {
            for (int n = 0; n < 15; ++n) {
                cases.push_back(cmov_case(rng, cc, memory));
                cases.push_back(setcc_case(rng, cc, memory));
            }
        }
    }
    // LEA and the stack ops stand outside the memory loop: LEA always has an address operand, and
    // each stack op fixes its own form.
    for (u32 bits : {16u, 32u})
        for (int n = 0; n < 100; ++n) cases.push_back(lea_case(rng, bits));
    for (u32 op = 0; op < 8; ++op)
        for (int n = 0; n < 50; ++n) cases.push_back(stack_case(rng, op));
    expect_oracle_agrees(cases);
}

// What the handlers give where x86 faults or leaves a flag open: the
// interpreter alone against the worked-out result.
struct Expect {
    const char* what;
    const char* code;
    OracleState in;
    // Only the registers listed are compared; the others are free to differ.
    std::vector<std::pair<u32, u32>> regs;  // register, value
    // Compared in full, so a flag that the instruction keeps must be listed again here.
    u32 eflags;
    std::vector<OracleBytes> memory = {};
    std::vector<OracleBytes> after = {};  // memory expected afterwards
};

void expect_ours(const std::vector<Expect>& cases) {
    for (const Expect& e : cases) {
        SCOPED_TRACE(std::string(e.what) + ": " + e.code);
        // The 0 means that no flag is exempt. Unicorn takes no part, so the expected values are
        // the only reference.
        const OracleState out = oracle_run_ours({e.what, e.code, e.in, 0, e.memory});
        for (auto [reg, value] : e.regs)
            EXPECT_EQ(out.reg[reg], value) << "register " << reg;
        EXPECT_EQ(out.eflags, e.eflags);
        // Reads the interpreter's memory directly, so it has to happen before the next case runs.
        for (const OracleBytes& m : e.after)
            EXPECT_EQ(std::memcmp(oracle_our_memory(m.address), m.bytes.data(), m.bytes.size()), 0)
                << "memory at " << oracle_hex(m.address);
    }
}

TEST_F(SingleOracle, DivisionByZeroAndQuotientOverflowGiveTheDefinedResults) {
    // Division keeps all flags in these results, so this set goes in and must come out unchanged.
    const u32 some = kFlagCF | kFlagSF | kFlagPF;
    // Division by 0 clears quotient and remainder, at operand width only. A quotient that is too
    // wide keeps its low bits beside the true remainder: 0x1235 / 2 is 0x91A remainder 1, so AL =
    // 0x1A and AH = 1. The most negative value divided by -1 gives a power of two whose low bits
    // are all 0.
    expect_ours({
        {"div by 0", "div ecx", regs(0x12345678, 0, 0x9ABCDEF0, 7, some),
         {{O_EAX, 0}, {O_EDX, 0}, {O_ECX, 0}}, some},
        {"idiv by 0", "idiv ebx", regs(5, 0, 0, 0, kFlagZF), {{O_EAX, 0}, {O_EDX, 0}}, kFlagZF},
        {"div word by 0 keeps the upper halves", "div cx",
         regs(0xAAAA1234, 0xFFFF0000, 0xBBBB5678, 0),
         {{O_EAX, 0xAAAA0000}, {O_EDX, 0xBBBB0000}}, 0},
        {"idiv byte by 0 clears ax only", "idiv bl", regs(0x12345678, 0, 0x9999, 0xFF00, kFlagOF),
         {{O_EAX, 0x12340000}, {O_EDX, 0x9999}}, kFlagOF},
        {"div memory by 0", "div dword [DATA+8]", regs(1, 0, 1, 0), {{O_EAX, 0}, {O_EDX, 0}}, 0,
         {oracle_word(kOracleDataBase + 8, 0)}},
        {"idiv of the most negative dword by -1", "idiv ecx",
         regs(0, 0xFFFFFFFF, 0x80000000, 0, kFlagCF), {{O_EAX, 0}, {O_EDX, 0}}, kFlagCF},
        {"idiv of the most negative word by -1", "idiv cx",
         regs(0x55550000, 0xFFFF, 0x66668000, 0), {{O_EAX, 0x55550000}, {O_EDX, 0x66660000}}, 0},
        {"idiv of the most negative byte pair by -1", "idiv cl", regs(0x11118000, 0xFF, 0, 0),
         {{O_EAX, 0x11110000}}, 0},
        {"div dword quotient 2^32 is cut", "div ebx", regs(0, 0, 1, 1, kFlagPF),
         {{O_EAX, 0}, {O_EDX, 0}}, kFlagPF},
        {"div byte quotient is cut", "div cl", regs(0x1235, 2, 0, 0),
         {{O_EAX, 0x011A}}, 0},
        {"div word quotient is cut", "div bx", regs(0x00000007, 0, 0x00000003, 2),
         {{O_EAX, 0x8003}, {O_EDX, 0x0001}}, 0},
        {"idiv dword positive quotient too wide", "idiv ecx", regs(0, 1, 1, 0),
         {{O_EAX, 0}, {O_EDX, 0}}, 0},
        {"idiv dword negative quotient too wide", "idiv ecx", regs(0xFFFFFFFD, 2, 0xFFFFFFFE, 0),
         // -0x100000003 / 2: quotient -0x80000001 cut to 0x7FFFFFFF, remainder -1.
         {{O_EAX, 0x7FFFFFFF}, {O_EDX, 0xFFFFFFFF}}, 0},
        {"idiv word quotient too wide", "idiv bx", regs(0x0000, 0, 0x0001, 1),
         {{O_EAX, 0}, {O_EDX, 0}}, 0},
    });
}

TEST_F(SingleOracle, EdgeCasesGiveTheDefinedResults) {
    const u32 d = kOracleDataBase;
    // After a left rotate OF is CF xor the top bit of the result. RCL of 0x40 by 2 with CF set
    // goes to 0x81 with CF 0, then to 0x02 with CF 1, so OF is 1. ROL of 0x31 by 3 gives 0x89 with
    // CF 1, and the two cancel.
    expect_ours({
        // Rotates by a multiple of the width keep the value and set CF and OF.
        {"rol byte by 8 from cl", "rol al, cl", regs(0x81, 8, 0, 0, kFlagZF),
         {{O_EAX, 0x81}}, kFlagZF | kFlagCF},
        {"rol byte by 8 of 0x80", "rol al, cl", regs(0x80, 8, 0, 0), {{O_EAX, 0x80}}, kFlagOF},
        {"ror word by 16", "ror ax, cl", regs(0x4000, 16, 0, 0), {{O_EAX, 0x4000}}, kFlagOF},
        {"ror byte by 24 of 0x80", "ror al, 24", regs(0x80, 0, 0, 0), {{O_EAX, 0x80}},
         kFlagCF | kFlagOF},
        {"rcl byte by 9 keeps CF set", "rcl al, cl", regs(0x81, 9, 0, 0, kFlagCF | kFlagSF),
         {{O_EAX, 0x81}}, kFlagCF | kFlagSF},
        {"rcl byte by 18 keeps CF clear", "rcl al, cl", regs(0x81, 18, 0, 0), {{O_EAX, 0x81}}, 0},
        {"rcr word by 17", "rcr ax, cl", regs(0xFFFF, 17, 0, 0, kFlagOF), {{O_EAX, 0xFFFF}},
         kFlagOF},
        // Multi-bit rotates: OF from the last step.
        {"rol byte by 3", "rol al, 3", regs(0x31, 0, 0, 0), {{O_EAX, 0x89}}, kFlagCF},
        {"rcl byte by 2", "rcl al, 2", regs(0x40, 0, 0, 0, kFlagCF), {{O_EAX, 0x02}},
         kFlagCF | kFlagOF},
        {"rcr byte by 2", "rcr al, 2", regs(0x03, 0, 0, 0), {{O_EAX, 0x80}}, kFlagCF | kFlagOF},
        {"shift by 32 changes nothing", "shl eax, cl",
         regs(0x12345678, 32, 0, 0, kFlagSF | kFlagCF),
         {{O_EAX, 0x12345678}}, kFlagSF | kFlagCF},
        {"shift by imm 32 changes nothing", "rol ebx, 32", regs(0, 0, 0, 0x80000001, kFlagZF),
         {{O_EBX, 0x80000001}}, kFlagZF},
        {"shl byte by 9", "shl al, cl", regs(0xFF, 9, 0, 0, kFlagCF), {{O_EAX, 0}},
         kFlagZF | kFlagPF},
        {"shl byte by 8 takes bit 0", "shl al, 8", regs(0x01, 0, 0, 0), {{O_EAX, 0}},
         kFlagZF | kFlagPF | kFlagCF | kFlagOF},
        {"shr word by 16 keeps bit 15 in CF", "shr ax, cl", regs(0x8000, 16, 0, 0), {{O_EAX, 0}},
         kFlagZF | kFlagPF | kFlagCF | kFlagOF},
        {"sar 0x80 by 12", "sar al, 12", regs(0x80, 0, 0, 0), {{O_EAX, 0xFF}},
         kFlagCF | kFlagSF | kFlagPF},
        {"shl by 3 sets OF from the new sign", "shl al, 3", regs(0x10, 0, 0, 0), {{O_EAX, 0x80}},
         kFlagSF | kFlagOF},
        {"shr by 4 sets OF from the old sign", "shr al, 4", regs(0x80, 0, 0, 0), {{O_EAX, 0x08}},
         kFlagOF},
        // Group-3 MUL and IMUL keep the result part and PF byte.
        {"mul 16 by 16 keeps ZF", "cmp eax, eax\nmov al, 16\nmov cl, 16\nmul cl",
         regs(0x1234, 0, 0, 0), {{O_EAX, 0x0100}}, kFlagZF | kFlagPF | kFlagCF | kFlagOF},
        {"imul keeps SF", "cmp ecx, 1\nimul ecx", regs(2, 0, 0, 0),
         {{O_EAX, 0}, {O_EDX, 0}}, kFlagSF | kFlagPF},
        // The two- and three-operand IMUL set the result part and PF byte.
        {"imul r32 sets ZF and PF", "imul eax, ecx", regs(0x10000, 0x10000, 0, 0, kFlagSF),
         {{O_EAX, 0}}, kFlagZF | kFlagPF | kFlagCF | kFlagOF},
        {"imul r16 immediate sets SF", "imul cx, dx, 3", regs(0, 0xFFFF0000, 0x2AAB, 0),
         {{O_ECX, 0xFFFF8001}}, kFlagSF | kFlagCF | kFlagOF},
        {"pop [esp] stores above",
         "sub esp, 8\nmov dword [esp], 0x11223344\npop dword [esp]\nmov eax, [esp]\n"
         "lea esp, [esp+4]",
         regs(0, 0, 0, 0), {{O_EAX, 0x11223344}, {O_ESP, kOracleStackTop + 4}}, 0},
        {"push esp stores the old esp", "push esp\npop eax", regs(0, 0, 0, 0),
         {{O_EAX, kOracleStackTop}}, 0},
        {"pop sp", "push word 0xF0F0\npop sp\nmov eax, esp\nmov esp, ebx",
         regs(0, 0, 0, kOracleStackTop),
         {{O_EAX, (kOracleStackTop & 0xFFFF0000u) | 0xF0F0}}, 0},
        // A false condition reads nothing: address 0x50 is never committed.
        {"cmov false reads no memory", "test eax, eax\ncmovz ecx, [0x50]", regs(1, 7, 0, 0),
         {{O_ECX, 7}}, 0},
        {"cmov true reads", "test eax, eax\ncmovnz ecx, [DATA+4]", regs(1, 7, 0, 0),
         {{O_ECX, 0xCAFEBABE}}, 0, {oracle_word(d + 4, 0xCAFEBABE)}},
        {"xchg ah, al", "xchg ah, al", regs(0xAABB1234, 0, 0, 0), {{O_EAX, 0xAABB3412}}, 0},
        {"setcc into memory", "cmp eax, 1\nsetc byte [DATA+1]", regs(0, 0, 0, 0), {},
         kFlagCF | kFlagSF | kFlagPF,
         {oracle_word(d, 0x44332211)}, {oracle_word(d, 0x44330111)}},
    });
}

// LEA with an FS base in the record (the decoder already drops FS for LEA,
// so a hand-made record stands in): the base adds nothing.
struct Captured {
    // The record the chain had reached, which shows how far it advanced.
    const DecodedRecord* rec;
    u32 reg[8];
    u32 res, cf, of, pf, ea;
} captured;

void capture(HANDLER_PARAMS) {
    // Runs as the handler of the last record. It calls no further handler, so the chain ends here
    // and enter_chain returns to the test.
    const ChainState s = CHAIN_STATE();
    captured = {rec, {}, s.res, s.cf, s.of, s.pf, s.ea};
    for (int i = 0; i < 8; ++i) captured.reg[i] = s.reg[i];
}

TEST(SingleHandlers, LeaIgnoresTheFsBase) {
    struct Case {
        // The register values come from the enter_chain call below: EBX 0x1000 and ESI 0x100. With
        // FS as base, ESI << 2 is 0x400, and minus 4 that gives 0x3FC. LEA16 computes 0x1002 and
        // keeps the upper 0xAAAA of the old EAX.
        const char* what;
        u16 op;
        u8 base, index, shift;
        i32 disp;
        u32 eax;  // the destination before
        u32 want;
    } const cases[] = {
        {"FS as index", OP_LEA, REG_EBX, REG_FSBASE, 0, 0x10, 0, 0x1010},
        {"FS as base", OP_LEA, REG_FSBASE, REG_ESI, 2, -4, 0, 0x3FC},
        {"FS alone", OP_LEA, REG_FSBASE, REG_NONE, 0, 0x18, 0, 0x18},
        {"LEA16 with FS", OP_LEA16, REG_EBX, REG_FSBASE, 0, 0x2, 0xAAAA5555, 0xAAAA1002},
    };
    // Far from 0, so that adding it by mistake would change each result.
    guest_cpu.fs_base = 0x7FFDE000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The LEA handler passes control to the record after its own, so capture has to sit
        // directly behind it.
        DecodedRecord recs[2] = {};
        recs[0].op = c.op;
        // Set by hand, so the test reaches the generic handler without going through the selector.
        recs[0].handler = generic_handlers[c.op];
        // dst takes a register code, whereas base and index take the plain register constants.
        recs[0].dst = reg_code(REG_EAX);
        recs[0].base = c.base;
        recs[0].index = c.index;
        recs[0].index_shift = c.shift;
        recs[0].disp = c.disp;
        recs[1].handler = capture;
        // Cleared so that a result left from the previous case cannot pass for this one.
        captured = {};
        enter_chain(&recs[0], nullptr,
                    {.reg = {c.eax, 0, 0, 0x1000, 0x8000, 0, 0x100, 0},
                     .res = 11,
                     .cf = 1,
                     .of = 0,
                     .pf = 22,
                     .ea = 0xEA,
                     .run = {nullptr, 5, 1, 0}});
        // Exactly one record was executed before capture.
        EXPECT_EQ(captured.rec, &recs[1]);
        EXPECT_EQ(captured.reg[REG_EAX], c.want);
        EXPECT_EQ(captured.reg[REG_EBX], 0x1000u);
        // No flag part and not the EA slot.
        EXPECT_EQ(captured.res, 11u);
        EXPECT_EQ(captured.cf, 1u);
        EXPECT_EQ(captured.pf, 22u);
        EXPECT_EQ(captured.ea, 0xEAu);
        // The budget of 5 handed in comes back whole: a LEA takes nothing from it.
        EXPECT_EQ(guest_cpu.run.budget, 5);
    }
}

}  // namespace
