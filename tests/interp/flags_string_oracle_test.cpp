// The flag, string and bit handlers run through the interpreter and through
// Unicorn from the same state (chosen cases, then fixed-seed sweeps), the
// ops Unicorn cannot judge (CPUID, RDTSC, the segment reads, flag images
// with ZF and SF together) against their rules, and the repeated string
// ops at the top of the guest space, where addresses wrap to 0.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "interp/decoder.h"
#include "interp/handlers.h"
#include "runtime/guest_memory.h"
#include "tests/interp/chain_state.h"
#include "tests/interp/cpu_oracle.h"

namespace {

// Short name for the start of the oracle's data block; the assembly text of the cases calls the
// same address DATA, so D + 0x10 here and DATA+0x10 there meet.
constexpr u32 D = kOracleDataBase;

// The arguments follow the x86 register numbers, so EBX is fourth, after EDX. ESP gets 0 and EBP a
// fixed pattern; a case that needs a particular EBP has to set it in its code.
OracleState regs(u32 eax, u32 ecx, u32 edx, u32 ebx, u32 esi = 0, u32 edi = 0, u32 eflags = 0) {
    return {{eax, ecx, edx, ebx, 0, 0x01234567, esi, edi}, eflags};
}

// Reads a dword of the interpreter's side of memory, so call it straight after the oracle_run_ours
// whose result is wanted. The memcpy allows any alignment.
u32 our_word(u32 address) {
    u32 v;
    std::memcpy(&v, oracle_our_memory(address), 4);
    return v;
}

// A register number other than ESP (the way back to the harness).
u32 random_reg_not_esp(OracleRandom& rng) {
    // Draws from seven numbers and moves those from ESP up by one: 3 stays 3, 4 becomes 5, 6
    // becomes 7. Each of the seven registers is equally likely, and the generator advances by one
    // draw whatever comes out.
    u32 r = rng.below(7);
    return r >= O_ESP ? r + 1 : r;
}

const char* r32(u32 n) { return oracle_reg_name(32, n); }

// ---------------------------------------------------------------------------
// Flags, stack and accumulator

// Bits of an EFLAGS image both engines must agree on: CF, bit 1, PF, ZF, SF,
// DF, OF. AF is not kept; IF differs by setup.
constexpr const char* kImageMask = "0xCC7";

// In a PUSHAD frame ESP lies at +12 and EAX at +28, so the first case wants 5 in EAX and 0x1234
// ignored; PUSHAW has them at +6 and +14. LAHF results lose bit 4 (AF) by the 0xEF mask. Where a
// pushed flag image has been popped again, the store below ESP wipes it, as its IF and AF bits may
// differ between the engines.
TEST(FlagsOracle, ChosenCasesAgree) {
    // clang-format off
    std::vector<OracleCase> cases = {
        {"pushad layout", "pushad\nmov dword [esp+12], 0x1234\nmov dword [esp+28], 5\npopad",
         regs(1, 2, 3, 4, 6, 7)},
        {"popad skips esp", "sub esp, 32\nmov dword [esp+12], 0\nmov dword [esp], 9\npopad",
         regs(1, 2, 3, 4, 6, 7)},
        {"lahf after add", "add al, bl\nlahf\nand ah, 0xEF", regs(0x7F, 0, 0, 0x01)},
        {"lahf after sub", "sub al, bl\nlahf\nand ah, 0xEF", regs(0x10, 0, 0, 0x20)},
        {"sahf keeps of", "sahf", regs(0x9500, 0, 0, 0, 0, 0, kFlagOF)},
        {"sahf zf", "mov ah, 0x45\nsahf", regs(0, 0, 0, 0)},
        // The 16-bit forms move words: ESP by 16 and 2.
        {"pushaw layout", "pushaw\nmov word [esp+6], 0x1234\nmov word [esp+14], 5\npopaw",
         regs(0x11110001, 0x22220002, 0x33330003, 0x44440004, 0x66660006, 0x77770007)},
        {"pushaw leaves the high words", "pushaw\nmov ebx, [esp]\nmov ecx, [esp+12]\nadd esp, 16",
         regs(1, 2, 3, 4, 6, 7)},
        {"popaw skips sp", "sub esp, 16\nmov dword [esp], 0x00090008\nmov dword [esp+4], 0x00AA0005\n"
         "mov dword [esp+8], 0x000C000B\nmov dword [esp+12], 0x000E000D\npopaw",
         regs(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF)},
        {"pushfw", "pushfw\npop ax\nand eax, 0xCC7\nmov word [esp-2], 0", regs(0, 0, 0, 0, 0, 0, 0x885)},
        {"popfw", "push word 0xC45\npopfw\npushfd\npop ebx\nand ebx, 0xCC7\nmov dword [esp-4], 0\ncld",
         regs(0, 0, 0, 0)},
        {"popfd then string direction", "push 0x400\npopfd\nmov esi, DATA+0x100\nlodsb\ncld",
         regs(0, 0, 0, 0)},
        {"cbw keeps the high half", "cbw", regs(0xABCD0080, 0, 0, 0)},
        {"cwd keeps the high half", "cwd", regs(0x00008000, 0, 0x12345678, 0)},
        {"cwde", "cwde", regs(0x1234FFFF, 0, 0, 0)},
        {"cdq positive", "cdq", regs(0x7FFFFFFF, 0, 0xFFFFFFFF, 0)},
        {"xlat", "xlatb", regs(0xFFFFFF80, 0, 0, D + 0x200)},
        {"bswap", "bswap ebp\nbswap ecx", regs(0, 0x11223344, 0, 0)},
        {"cmc stc clc", "stc\ncmc\ncmc\nsetc al\nclc", regs(0, 0, 0, 0)},
    };
    // clang-format on
    expect_oracle_agrees(cases);
}

TEST(FlagsOracle, RandomFlagImagesAndAccumulatorOpsAgree) {
    // The seed is fixed, so a failing case comes back on the next run. Adding or removing a draw
    // changes the cases that follow it.
    OracleRandom rng{262};
    std::vector<OracleCase> cases;
    const char* const simple[] = {"cwde", "cbw", "cdq", "cwd", "clc", "stc", "cmc", "lahf"};
    for (int n = 0; n < 60; ++n) {
        for (const char* op : simple) cases.push_back({op, op, oracle_random_state(rng)});

        OracleState s = oracle_random_state(rng);
        if (rng.chance(50)) s.eflags |= kFlagDF;
        // The AND overwrites the flags, so the image shows only through EAX. MOV leaves flags
        // alone and clears the stale image below ESP, with the bits that the mask took out of EAX.
        cases.push_back(
            {"pushfd",
             std::string("pushfd\npop eax\nand eax, ") + kImageMask + "\nmov dword [esp-4], 0", s});

        // Any of CF PF AF ZF SF DF OF and bit 1, never ZF with SF.
        u32 image = rng.next() & 0xCD7;
        // The interpreter's flag parts cannot hold ZF and SF together, while Unicorn can, so such
        // an image would differ for no useful reason. 0xCD7 becomes 0xC57 here; FlagImages tests
        // the combination against the interpreter's own rule.
        if ((image & kFlagZF) && (image & kFlagSF)) image &= ~kFlagSF;
        // AF may be set in the image pushed but is masked out of the one read back, so the case
        // shows that it disturbs none of the flags that are kept.
        cases.push_back({"popfd " + oracle_hex(image),
                         "push " + oracle_hex(image) + "\npopfd\npushfd\npop ebx\nand ebx, " +
                             kImageMask + "\nmov dword [esp-4], 0\ncld",
                         oracle_random_state(rng)});

        s = oracle_random_state(rng);
        u32 ah = rng.below(256);
        // The same limit for SAHF, where ZF is bit 6 and SF bit 7 of AH: 0xC5 becomes 0x45. Bits
        // 1, 3 and 5 stay random, since SAHF has to ignore them.
        if ((ah & 0x40) && (ah & 0x80)) ah &= 0x7F;
        s.reg[O_EAX] = (s.reg[O_EAX] & 0xFFFF00FFu) | (ah << 8);
        cases.push_back({"sahf " + oracle_hex(ah), "sahf", s});
        // LAHF reads back the AF that SAHF loaded; the parts keep no AF.
        cases.push_back({"sahf lahf " + oracle_hex(ah), "sahf\nlahf\nand ah, 0xEF", s});

        s = oracle_random_state(rng);
        // XLAT reads at EBX + AL. The highest EBX is D + 0xFEFF, so with AL = 0xFF the read is at
        // D + 0xFFFE at most.
        s.reg[O_EBX] = D + 0x100 + rng.below(0xFE00);
        cases.push_back({"xlat", "xlatb", s});

        const u32 r = random_reg_not_esp(rng);
        cases.push_back({"bswap", std::string("bswap ") + r32(r), oracle_random_state(rng)});

        s = oracle_random_state(rng);
        // POPAD undoes all the register changes made in between, so the final registers must equal
        // the starting ones, while the flags are those of the last XOR.
        cases.push_back(
            {"pushad popad", "pushad\nxor eax, ebx\nnot ecx\nneg edx\nxor ebp, esi\npopad", s});

        s = oracle_random_state(rng);
        if (rng.chance(50)) s.eflags |= kFlagDF;
        cases.push_back(
            {"pushfw",
             std::string("pushfw\npop ax\nand eax, ") + kImageMask + "\nmov word [esp-2], 0", s});
        // Uses the image of the POPFD case through the word forms. POP BX leaves the high half of
        // EBX as it was; the AND clears it together with the masked bits.
        cases.push_back({"popfw " + oracle_hex(image),
                         "push word " + oracle_hex(image) + "\npopfw\npushfw\npop bx\nand ebx, " +
                             kImageMask + "\nmov word [esp-2], 0\ncld",
                         oracle_random_state(rng)});
        s = oracle_random_state(rng);
        // Unlike the PUSHAD case this does not restore everything: POPAW reloads low words only,
        // so the high halves must keep the results of XOR, NOT and NEG.
        cases.push_back(
            {"pushaw popaw", "pushaw\nxor eax, ebx\nnot ecx\nneg edx\nxor ebp, esi\npopaw", s});
    }
    expect_oracle_agrees(cases);
}

// ---------------------------------------------------------------------------
// String instructions

TEST(StringOracle, ChosenCasesAgree) {
    // The overlapping copies need strict element order. At distance 1 each MOVSB reads the byte
    // just written, so one value spreads; a copy in larger blocks would give other bytes.
    // Distances 3 and 6 put the overlap inside an element, and the STD cases do the same
    // downwards.
    const u32 p = D + 0x400;
    // The two strings differ only at index 1. REPNE SCASB for 'g' from p stops after seven bytes,
    // with ECX 20 - 7 = 13 and EDI = p + 7. STD REPE SCASW matches 'gh' (0x6867, low byte first)
    // at p + 6, fails on 'ef' at p + 4 and stops with ECX = 2 and EDI = p + 2.
    std::vector<OracleBytes> text = {
        {p, {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'}},
        {p + 0x100, {'a', 'x', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'}},
    };
    // clang-format off
    std::vector<OracleCase> cases = {
        {"rep movsb spreads a byte", "rep movsb", regs(0, 8, 0, 0, p, p + 1)},
        {"rep movsb at distance 8", "rep movsb", regs(0, 8, 0, 0, p, p + 8)},
        {"rep movsw at distance 3", "rep movsw", regs(0, 9, 0, 0, p, p + 3)},
        {"rep movsd at distance 1", "rep movsd", regs(0, 7, 0, 0, p, p + 1)},
        {"rep movsd at distance 6", "rep movsd", regs(0, 7, 0, 0, p, p + 6)},
        {"rep movsb destination below", "rep movsb", regs(0, 20, 0, 0, p + 3, p)},
        {"std rep movsd", "std\nrep movsd\ncld", regs(0, 6, 0, 0, p + 0x40, p + 0x80)},
        {"std rep movsb overlap up", "std\nrep movsb\ncld", regs(0, 12, 0, 0, p + 0x20, p + 0x21)},
        {"std rep movsw overlap down", "std\nrep movsw\ncld",
         regs(0, 12, 0, 0, p + 0x22, p + 0x20)},
        {"rep movsb count 0", "rep movsb", regs(0, 0, 0, 0, p, p + 1)},
        {"movsd without prefix", "movsd", regs(0, 5, 0, 0, p, p + 0x31)},
        {"rep stosb", "rep stosb", regs(0x12345678, 33, 0, 0, 0, p + 1)},
        {"std rep stosw", "std\nrep stosw\ncld", regs(0x12345678, 17, 0, 0, 0, p + 0x40)},
        {"rep stosd count 0", "rep stosd", regs(0x12345678, 0, 0, 0, 0, p)},
        {"rep lodsw", "rep lodsw", regs(0xFFFFFFFF, 5, 0, 0, p, 0)},
        {"std lodsd", "std\nlodsd\ncld", regs(0, 5, 0, 0, p + 8, 0)},
        {"repe cmpsb stops at the difference", "repe cmpsb", regs(0, 5, 0, 0, p, p + 0x100), 0,
         text},
        {"repe cmpsb to the end", "repe cmpsb", regs(0, 1, 0, 0, p + 2, p + 0x102), 0, text},
        {"repne cmpsb stops at a match", "repne cmpsb", regs(0, 9, 0, 0, p + 1, p + 0x100), 0,
         text},
        {"repne scasb count 0", "repne scasb", regs('c', 0, 0, 0, 0, p, kFlagCF | kFlagZF), 0,
         text},
        {"repne scasb finds", "repne scasb", regs('g', 20, 0, 0, 0, p), 0, text},
        {"scasb keeps ecx", "scasb", regs('a', 7, 0, 0, 0, p), 0, text},
        {"std repe scasw", "std\nrepe scasw\ncld", regs(0x6867, 4, 0, 0, 0, p + 6), 0, text},
        {"repne movsb acts as rep", "repne movsb", regs(0, 4, 0, 0, p, p + 0x200)},
    };
    // clang-format on
    expect_oracle_agrees(cases);

    // REPE CMPSB with ECX = 5 whose second bytes differ stops with ECX = 3
    // and both pointers 2 bytes on.
    const OracleCase* repe = nullptr;
    // The case is found by its name, so renaming it in the table makes the assertion below fail
    // rather than skip the check.
    for (const OracleCase& c : cases)
        if (c.name == "repe cmpsb stops at the difference") repe = &c;
    ASSERT_NE(repe, nullptr);
    // Runs the interpreter alone: the expected numbers are written out, so this check does not
    // rest on Unicorn.
    const OracleState out = oracle_run_ours(*repe);
    EXPECT_EQ(out.reg[O_ECX], 3u);
    EXPECT_EQ(out.reg[O_ESI], p + 2);
    EXPECT_EQ(out.reg[O_EDI], p + 0x102);
}

// The order matters: the values index names[] in random_string_case, and the sweep counts through
// them from 0 to 4.
enum StringCase { K_MOVS, K_STOS, K_LODS, K_SCAS, K_CMPS };

// Builds one case for a string op of 1 << w bytes per element. Count, direction and pointers are
// chosen first, because the memory written for SCAS and CMPS has to lie where the op will walk.
OracleCase random_string_case(OracleRandom& rng, u32 kind, u32 w) {
    static const char* const names[5] = {"movs", "stos", "lods", "scas", "cmps"};
    static const char suffix[3] = {'b', 'w', 'd'};
    const u32 size = 1u << w;
    OracleCase c;
    c.in = oracle_random_state(rng);

    std::string prefix;
    const u32 pick = rng.below(100);
    // SCAS and CMPS tell the two prefixes apart, so each gets 40 percent. For the other ops REPNE
    // acts as REP and gets only 15.
    if (kind == K_SCAS || kind == K_CMPS)
        prefix = pick < 20 ? "" : pick < 60 ? "repe " : "repne ";
    else
        prefix = pick < 30 ? "" : pick < 85 ? "rep " : "repne ";
    const bool repeated = !prefix.empty();
    // A repeated op gets 0 to 40 elements, with 0 forced in a tenth of the cases. Without a prefix
    // ECX is any 32-bit value, which the op must leave alone; n then becomes 1, the elements
    // really processed.
    u32 n = repeated ? (rng.chance(10) ? 0 : 1 + rng.below(40)) : rng.next();
    c.in.reg[O_ECX] = n;
    if (!repeated) n = 1;

    const bool backward = rng.chance(50);
    // Half of the backward cases set DF by STD inside the code, the rest through the starting
    // flags, so the direction is tested both when a handler changes it and when it comes in with
    // the state.
    const bool std_in_code = backward && rng.chance(50);
    if (backward && !std_in_code) c.in.eflags |= kFlagDF;
    // For backward runs this is the negative size modulo 2^32, so start + i * step walks down:
    // size 4 and i = 3 give 0xFFFFFFF4, which is -12.
    const u32 step = backward ? 0u - size : size;

    // At most 40 dwords, 160 bytes, are walked either way, so the 0x1000 bytes left free below the
    // lowest start are more than a backward run can use.
    const u32 esi = D + 0x1000 + rng.below(0xC000);
    u32 edi = D + 0x1000 + rng.below(0xC000);
    // The distance is -9 to +9 bytes, 0 included; the unsigned subtraction wraps to the right
    // address. This covers overlaps shorter than an element and ones that are no multiple of it.
    if (kind == K_MOVS && rng.chance(50)) edi = esi + rng.below(19) - 9;  // overlapping
    c.in.reg[O_ESI] = esi;
    c.in.reg[O_EDI] = edi;

    // Runs of equal and unequal elements, so REPE and REPNE stop anywhere.
    const bool repne = prefix == "repne ";
    const u32 accumulator = oracle_random_value(rng, 8 * size);
    // Only the low part that SCAS compares is replaced; for a word the upper 16 bits stay random
    // and must not matter. The 64-bit 1 is needed for dwords, where a 32-bit shift by 32 would be
    // undefined.
    if (kind == K_SCAS)
        c.in.reg[O_EAX] = (c.in.reg[O_EAX] & ~((1ull << (8 * size)) - 1)) | accumulator;
    if (kind == K_SCAS || kind == K_CMPS) {
        for (u32 i = 0; i < n; ++i) {
            // Makes the condition to go on likely: elements are equal 9 times in 10 for REPE and 1
            // time in 10 for REPNE. With evenly random elements a REPE would nearly always stop at
            // the first one.
            const bool equal = rng.chance(repne ? 10 : 90);
            const u32 first = kind == K_SCAS ? accumulator : oracle_random_value(rng, 8 * size);
            const u32 second = equal ? first : oracle_random_value(rng, 8 * size);
            if (kind == K_CMPS) c.memory.push_back(oracle_word(esi + i * step, first, size));
            // Elements are placed in the order the op visits them, so element 0 is at EDI itself
            // in both directions. With n = 0 nothing is placed.
            c.memory.push_back(oracle_word(edi + i * step, second, size));
        }
    }

    const std::string op = prefix + names[kind] + suffix[w];
    c.code = std_in_code ? "std\n" + op + "\ncld" : op;
    c.name = op + (backward ? " backward" : "") + " n=" + std::to_string(c.in.reg[O_ECX]);
    return c;
}

TEST(StringOracle, RandomSweepOfEveryOpWidthPrefixAndDirectionAgrees) {
    OracleRandom rng{281};
    std::vector<OracleCase> cases;
    // Five ops by three widths by 80 draws, 1200 cases; prefix and direction are left to chance
    // within each 80.
    for (u32 kind = 0; kind < 5; ++kind)
        for (u32 w = 0; w < 3; ++w)
            for (int k = 0; k < 80; ++k) cases.push_back(random_string_case(rng, kind, w));
    expect_oracle_agrees(cases);
}

// ---------------------------------------------------------------------------
// Bit tests, double shifts, scans, XADD, CMPXCHG

constexpr u32 kBitTestUndefined = kFlagOF | kFlagSF | kFlagPF;
// BSF and BSR define only ZF, so of the kept flags that one alone is compared. The bit tests above
// leave ZF unchanged and define CF, so there both are compared.
constexpr u32 kBitScanUndefined = kFlagCF | kFlagOF | kFlagSF | kFlagPF;

TEST(BitOracle, ChosenCasesAgree) {
    // A register bit number is signed and picks its dword by floor division. Bit 35 is bit 3 of
    // the dword at p + 4. Bit -33 is dword -2, bit 31, which from ebx+4 is p - 4, where that case
    // puts its ones. Shift counts are taken modulo 32, so SHLD by 32 must leave the register and
    // all flags alone.
    const u32 p = D + 0x800;
    // clang-format off
    std::vector<OracleCase> cases = {
        {"bt memory, bit 35", "bt dword [ebx], ecx", regs(0, 35, 0, p), kBitTestUndefined,
         {oracle_word(p, 0), oracle_word(p + 4, 8)}},
        {"bts memory, bit -1", "bts dword [ebx], ecx", regs(0, 0xFFFFFFFF, 0, p),
         kBitTestUndefined},
        {"btr memory, bit -33", "btr dword [ebx+4], ecx", regs(0, 0xFFFFFFDF, 0, p),
         kBitTestUndefined, {oracle_word(p - 4, 0xFFFFFFFF)}},
        {"btc memory, far bit", "btc dword [ebx], ecx", regs(0, 0x7FFF, 0, p), kBitTestUndefined},
        {"bt register mod 32", "bt eax, ecx", regs(8, 35, 0, 0), kBitTestUndefined},
        {"bts immediate mod 32", "bts dword [ebx], 35", regs(0, 0, 0, p), kBitTestUndefined},
        {"shld 1 sets of", "shld eax, ecx, 1", regs(0x40000000, 0x80000000, 0, 0)},
        {"shrd by cl", "shrd eax, edx, cl", regs(0x12345678, 12, 0x9ABCDEF0, 0),
         kFlagOF},
        {"shld by 0 keeps flags", "shld eax, ecx, 0", regs(1, 2, 0, 0, 0, 0, kFlagCF | kFlagZF)},
        {"shld by 32 is by 0", "shld eax, ecx, cl", regs(1, 32, 0, 0, 0, 0, kFlagSF)},
        {"shrd memory", "shrd dword [ebx], ecx, 31", regs(0, 0xFFFFFFFF, 0, p), kFlagOF},
        {"bsr of the sign bit", "bsr eax, ecx", regs(0, 0x80000000, 0, 0), kBitScanUndefined},
        {"bsf memory", "bsf edx, [ebx]", regs(0, 0, 0, p), kBitScanUndefined,
         {oracle_word(p, 0x00100000)}},
        {"xadd itself", "xadd eax, eax", regs(0x80000000, 0, 0, 0)},
        {"xadd memory", "xadd [ebx], ecx", regs(0, 0xFFFFFFFF, 0, p), 0, {oracle_word(p, 1)}},
        {"cmpxchg equal", "cmpxchg ecx, edx", regs(5, 5, 9, 0)},
        {"cmpxchg unequal", "cmpxchg ecx, edx", regs(5, 6, 9, 0)},
        {"cmpxchg eax itself", "cmpxchg eax, edx", regs(5, 6, 9, 0)},
        {"cmpxchg memory equal", "cmpxchg [ebx], edx", regs(5, 0, 9, p), 0, {oracle_word(p, 5)}},
        {"cmpxchg memory unequal", "cmpxchg [ebx], edx", regs(5, 0, 9, p), 0,
         {oracle_word(p, 7)}},
    };
    // clang-format on
    expect_oracle_agrees(cases);
}

TEST(BitOracle, RandomSweepOfBitTestsAgrees) {
    OracleRandom rng{296};
    const char* const ops[4] = {"bt", "bts", "btr", "btc"};
    std::vector<OracleCase> cases;
    for (u32 op = 0; op < 4; ++op) {
        for (u32 form = 0; form < 4; ++form) {  // RR, RI, MR, MI
            for (int k = 0; k < 60; ++k) {
                OracleCase c;
                c.in = oracle_random_state(rng);
                c.undefined_flags = kBitTestUndefined;
                const u32 index_reg = random_reg_not_esp(rng);
                // Runs up to 255 although only the low five bits count, so the reduction modulo 32
                // is tested as well.
                const std::string imm = std::to_string(rng.below(256));
                if (form < 2) {
                    const u32 d = random_reg_not_esp(rng);
                    c.code = std::string(ops[op]) + " " + r32(d) + ", " +
                             (form == 0 ? std::string(r32(index_reg)) : imm);
                } else {
                    // The bit number is written to index_reg after the address has been chosen. If
                    // the address used that register too, the write would move the operand.
                    const u32 avoid = form == 2 ? 1u << index_reg : 0;
                    const OracleAddress a =
                        oracle_random_address(rng, c.in, 4, avoid, rng.chance(50));
                    if (form == 2) {
                        // A signed bit number whose dword stays in the data block.
                        const i32 low = -static_cast<i32>((a.address - D) / 4);
                        // The farthest dwords below and above the operand, counted from it. With
                        // the operand at D + 0x102, low is -64, which reaches D + 2.
                        const i32 high =
                            static_cast<i32>((D + kOracleDataSize - 4 - a.address) / 4);
                        // About 30 percent stay in the operand's own dword, 21 percent go up to
                        // two dwords to either side and the rest spread over the whole range from
                        // low to high.
                        i32 dword = rng.chance(30)   ? 0
                                    : rng.chance(30) ? static_cast<i32>(rng.below(5)) - 2
                                                     : low + static_cast<i32>(rng.below(
                                                                 static_cast<u32>(high - low + 1)));
                        // The cast makes the product wrap instead of going through signed
                        // arithmetic: dword -1 with bit 31 gives 0xFFFFFFFF, bit number -1, the
                        // top bit of the dword just below the operand.
                        c.in.reg[index_reg] = static_cast<u32>(dword) * 32 + rng.below(32);
                    }
                    c.code = std::string(ops[op]) + " dword " + a.text + ", " +
                             (form == 2 ? std::string(r32(index_reg)) : imm);
                }
                c.name = c.code;
                cases.push_back(c);
            }
        }
    }
    expect_oracle_agrees(cases);
}

TEST(BitOracle, RandomSweepOfShiftsScansAndExchangesAgrees) {
    OracleRandom rng{300};
    std::vector<OracleCase> cases;
    for (int k = 0; k < 240; ++k) {
        // SHLD / SHRD, register or memory, immediate or CL.
        OracleCase c;
        c.in = oracle_random_state(rng);
        const std::string op = rng.chance(50) ? "shld" : "shrd";
        const u32 e = rng.below(8);
        const bool by_cl = rng.chance(40);
        u32 count;
        std::string count_text;
        if (by_cl) {
            // CL covers 0 to 63, so half of the counts need the reduction modulo 32, and the
            // random bits above must be ignored. A low part of 45 shifts by 13.
            c.in.reg[O_ECX] = (c.in.reg[O_ECX] & ~63u) | rng.below(64);
            count = c.in.reg[O_ECX] & 31;
            count_text = "cl";
        } else {
            const u32 imm = rng.chance(20) ? rng.below(256) : rng.below(33);
            count = imm & 31;
            count_text = std::to_string(imm);
        }
        std::string dst;
        if (rng.chance(50)) {
            dst = r32(random_reg_not_esp(rng));
        } else {
            // ECX already holds the count from which undefined_flags is worked out below, and e
            // holds the bits to shift in, so neither may be reused to form the address.
            const u32 avoid = (1u << e) | (by_cl ? 1u << O_ECX : 0);
            const OracleAddress a = oracle_random_address(rng, c.in, 4, avoid, rng.chance(50));
            c.memory.push_back(oracle_word(a.address, oracle_random_value(rng, 32)));
            dst = "dword " + a.text;
        }
        // OF is defined for a shift by one only. A count of 0 changes no flags, so there OF is
        // compared too and must still have its starting value.
        c.undefined_flags = count > 1 ? kFlagOF : 0;
        c.code = op + " " + dst + ", " + r32(e) + ", " + count_text;
        c.name = c.code;
        cases.push_back(c);
    }
    for (int k = 0; k < 160; ++k) {
        // BSF / BSR; a zero source leaves the destination undefined on x86.
        OracleCase c;
        c.in = oracle_random_state(rng);
        c.undefined_flags = kBitScanUndefined;
        const std::string op = rng.chance(50) ? "bsf" : "bsr";
        const u32 d = random_reg_not_esp(rng);
        const u32 value = rng.chance(20) ? 0 : oracle_random_value(rng, 32);
        std::string src;
        if (rng.chance(50)) {
            const u32 s = rng.below(8);
            // ESP as a source keeps its own value, so value then does not describe the operand; an
            // appended MOV from a drawn 0 does no harm.
            if (s != O_ESP) c.in.reg[s] = value;
            src = r32(s);
        } else {
            const OracleAddress a = oracle_random_address(rng, c.in, 4, 1u << d, rng.chance(50));
            c.memory.push_back(oracle_word(a.address, value));
            src = "dword " + a.text;
        }
        c.code = op + " " + r32(d) + ", " + src;
        // For a zero source the interpreter keeps the destination, which Unicorn need not do.
        // Loading 0 hides the difference, and as MOV changes no flags, ZF of the scan is still
        // compared.
        if (value == 0) c.code += std::string("\nmov ") + r32(d) + ", 0";
        c.name = c.code;
        cases.push_back(c);
    }
    for (int k = 0; k < 240; ++k) {
        // XADD / CMPXCHG, register or memory destination.
        OracleCase c;
        c.in = oracle_random_state(rng);
        const bool cmpxchg = rng.chance(50);
        // XADD writes its source register too, so ESP is left out here as well as for the
        // destination.
        const u32 s = random_reg_not_esp(rng);
        const bool equal = cmpxchg && rng.chance(50);
        std::string dst;
        if (rng.chance(50)) {
            const u32 d = random_reg_not_esp(rng);
            // Random operands would almost never match EAX, so half of the CMPXCHG cases are made
            // equal to reach the branch that stores.
            if (equal) c.in.reg[d] = c.in.reg[O_EAX];
            dst = r32(d);
        } else {
            // EAX is the value compared and s the value stored or added, so the address is built
            // from other registers.
            const u32 avoid = (1u << s) | (1u << O_EAX);
            const OracleAddress a = oracle_random_address(rng, c.in, 4, avoid, rng.chance(50));
            c.memory.push_back(
                oracle_word(a.address, equal ? c.in.reg[O_EAX] : oracle_random_value(rng, 32)));
            dst = "dword " + a.text;
        }
        c.code = std::string(cmpxchg ? "cmpxchg " : "xadd ") + dst + ", " + r32(s);
        c.name = c.code + (equal ? " (equal)" : "");
        cases.push_back(c);
    }
    expect_oracle_agrees(cases);
}

// ---------------------------------------------------------------------------
// Against the rules alone

OracleCase ours(const std::string& code, const OracleState& in,
                std::vector<OracleBytes> memory = {}) {
    // The code doubles as the name in failure messages. The 0 marks no flag as undefined, so these
    // tests state every flag they check.
    return {code, code, in, 0, std::move(memory)};
}

// Each row goes through POPFD, PUSHFD and POP EBX. The image 0xCD5 loses AF (0x10) and SF (0x80)
// and gains bit 1 and IF (0x200), which gives 0xE47.
TEST(FlagImages, FollowTheFlagParts) {
    struct Expect {
        u32 popped;
        u32 pushed;  // PUSHFD right after
        u32 flags;   // the five flags after POPFD
    } const cases[] = {
        {0x00000040, 0x00000242, kFlagZF},
        {0x00000C80, 0x00000E82, kFlagSF | kFlagOF},
        // AF dropped, bit 1 and IF set, ZF kept and SF dropped.
        {0x00000CD5, 0x00000E47, kFlagZF | kFlagCF | kFlagPF | kFlagOF},
        {0xFFFFFFFF, 0x00000E47, kFlagZF | kFlagCF | kFlagPF | kFlagOF},
        {0x00000000, 0x00000202, 0},
    };
    for (const Expect& e : cases) {
        SCOPED_TRACE(oracle_hex(e.popped));
        const OracleState out = oracle_run_ours(ours(
            "push " + oracle_hex(e.popped) + "\npopfd\npushfd\npop ebx\ncld", regs(0, 0, 0, 0)));
        // The pushed image still has DF, as CLD comes only after the POP; the flags compared next
        // are the five arithmetic ones.
        EXPECT_EQ(out.reg[O_EBX], e.pushed);
        EXPECT_EQ(out.eflags, e.flags);
    }
    // SAHF of ZF with SF comes back as ZF alone; OF stays.
    const OracleState out = oracle_run_ours(
        ours("mov ah, 0xC5\nsahf\nmov ah, 0\nlahf", regs(0, 0, 0, 0, 0, 0, kFlagOF)));
    // The MOV of 0 between SAHF and LAHF proves that AH was read back from the flags. 0xC5 loses
    // SF (0x80) and gains the fixed bit 1: 0x47.
    EXPECT_EQ((out.reg[O_EAX] >> 8) & 0xFF, 0x47u);
    EXPECT_EQ(out.eflags, kFlagZF | kFlagCF | kFlagPF | kFlagOF);
}

TEST(Cpuid, AnswersAPlainPentiumClassProcessor) {
    // The other registers start out nonzero, so a handler that left one unwritten would show up in
    // the vendor text.
    const OracleState leaf0 = oracle_run_ours(ours("cpuid", regs(0, 0x55, 0x66, 0x77)));
    EXPECT_EQ(leaf0.reg[O_EAX], 1u);  // the highest leaf
    char vendor[13] = {};
    std::memcpy(vendor, &leaf0.reg[O_EBX], 4);
    // The vendor text lies in EBX, EDX, ECX, in that order and not by register number. The 13th
    // byte stays 0 and ends the string.
    std::memcpy(vendor + 4, &leaf0.reg[O_EDX], 4);
    std::memcpy(vendor + 8, &leaf0.reg[O_ECX], 4);
    EXPECT_STREQ(vendor, "QuenforZQx86");

    const OracleState leaf1 = oracle_run_ours(ours("cpuid", regs(1, 0x55, 0x66, 0x77)));
    EXPECT_EQ((leaf1.reg[O_EAX] >> 8) & 0xF, 5u);  // family 5
    EXPECT_EQ(leaf1.reg[O_EBX], 0u);
    EXPECT_EQ(leaf1.reg[O_ECX], 0u);
    // The value is bit 0 plus bit 4. The three checks below follow from it, but name the feature
    // when someone adds a bit.
    EXPECT_EQ(leaf1.reg[O_EDX], 0x11u);  // x87 and time-stamp counter only
    EXPECT_EQ(leaf1.reg[O_EDX] & (1u << 23), 0u) << "no MMX";
    EXPECT_EQ(leaf1.reg[O_EDX] & (1u << 15), 0u) << "no CMOV";
    EXPECT_EQ(leaf1.reg[O_EDX] & (1u << 8), 0u) << "no CMPXCHG8B";

    // Leaves above the highest one answer 0 in all four registers, the extended range included, so
    // a guest that asks for extended leaves finds none.
    for (u32 leaf : {2u, 3u, 0x80000000u, 0x80000001u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(oracle_hex(leaf));
        const OracleState out =
            oracle_run_ours(ours("cpuid", regs(leaf, 0x55, 0x66, 0x77, 0x88, 0x99, kFlagCF)));
        EXPECT_EQ(out.reg[O_EAX], 0u);
        EXPECT_EQ(out.reg[O_EBX], 0u);
        EXPECT_EQ(out.reg[O_ECX], 0u);
        EXPECT_EQ(out.reg[O_EDX], 0u);
        EXPECT_EQ(out.reg[O_ESI], 0x88u);
        EXPECT_EQ(out.reg[O_EDI], 0x99u);
        EXPECT_EQ(out.eflags, kFlagCF);  // no flag changes
    }
}

TEST(Rdtsc, CountsUpInEdxEax) {
    // The first count is saved in ESI and EDI because the second RDTSC overwrites EDX:EAX. Neither
    // RDTSC nor MOV touches flags, so ZF has to survive.
    const OracleState out = oracle_run_ours(
        ours("rdtsc\nmov esi, eax\nmov edi, edx\nrdtsc", regs(0, 0, 0, 0, 0, 0, kFlagZF)));
    const u64 first = (u64{out.reg[O_EDI]} << 32) | out.reg[O_ESI];
    const u64 second = (u64{out.reg[O_EDX]} << 32) | out.reg[O_EAX];
    EXPECT_NE(first, 0u);
    // Two reads in a row may give the same count, so equality is allowed.
    EXPECT_GE(second, first);
    EXPECT_EQ(out.eflags, kFlagZF);
}

TEST(SegmentReads, GiveTheFixedSelectors) {
    const OracleState out = oracle_run_ours(ours(
        "mov eax, ds\nmov ecx, cs\nmov edx, fs\nmov ebx, gs\nmov esi, ss\nmov edi, es\n"
        "mov [DATA+0x10], fs\nmov [DATA+0x20], cs",
        regs(1, 2, 3, 4, 5, 6), {oracle_word(D + 0x10, 0xAAAAAAAA), oracle_word(D + 0x20, 0)}));
    // The whole register is compared, so a load from a segment register must also clear the upper
    // 16 bits.
    EXPECT_EQ(out.reg[O_EAX], kSelectorData);
    EXPECT_EQ(out.reg[O_ECX], kSelectorCs);
    EXPECT_EQ(out.reg[O_EDX], kSelectorFs);
    EXPECT_EQ(out.reg[O_EBX], kSelectorGs);
    EXPECT_EQ(out.reg[O_ESI], kSelectorData);
    EXPECT_EQ(out.reg[O_EDI], kSelectorData);
    // The dword started as 0xAAAAAAAA; its upper half shows that only two bytes were stored.
    EXPECT_EQ(our_word(D + 0x10), 0xAAAA0000u | kSelectorFs);  // a word store
    EXPECT_EQ(our_word(D + 0x20), kSelectorCs);
}

TEST(BitOps, FollowTheirRules) {
    const u32 p = D + 0x800;
    // A register bit number addresses the bit string, not the one dword.
    OracleState out = oracle_run_ours(ours("bts dword [ebx], ecx", regs(0, 35, 0, p),
                                           {oracle_word(p, 0), oracle_word(p + 4, 0)}));
    // 35 is 32 + 3, so the first dword stays 0 and bit 3 of the next one, value 8, is set.
    EXPECT_EQ(our_word(p), 0u);
    EXPECT_EQ(our_word(p + 4), 8u);
    out = oracle_run_ours(ours("btc dword [ebx], ecx", regs(0, 0xFFFFFFFF, 0, p),
                               {oracle_word(p - 4, 0x80000001), oracle_word(p, 0)}));
    // Bit -1 is bit 31 of the dword below p: 0x80000001 turns into 1, and CF takes the bit's old
    // value.
    EXPECT_EQ(our_word(p - 4), 1u);
    EXPECT_EQ(out.eflags & kFlagCF, kFlagCF);
    // An immediate bit number stays in the dword.
    oracle_run_ours(
        ours("bts dword [ebx], 35", regs(0, 0, 0, p), {oracle_word(p, 0), oracle_word(p + 4, 0)}));
    // Here 35 is reduced to 3, so the same number sets a bit in the first dword and leaves the
    // second alone.
    EXPECT_EQ(our_word(p), 8u);
    EXPECT_EQ(our_word(p + 4), 0u);

    // BSF of 0 keeps the destination and sets ZF; BSR of the sign bit.
    out = oracle_run_ours(ours("bsf edx, ecx", regs(0, 0, 0x1234, 0)));
    EXPECT_EQ(out.reg[O_EDX], 0x1234u);
    EXPECT_EQ(out.eflags, kFlagZF);
    out = oracle_run_ours(
        ours("bsr edx, ecx", regs(0, 0x80000000, 0x1234, 0, 0, 0, kFlagCF | kFlagOF)));
    EXPECT_EQ(out.reg[O_EDX], 31u);
    // Fixes the interpreter's own choice for flags that x86 leaves undefined and the oracle cases
    // mask out: CF and OF, set on entry, come out clear, and so does PF.
    EXPECT_EQ(out.eflags, kFlagSF);

    // CMPXCHG with a memory destination that differs from EAX loads EAX and
    // leaves memory alone.
    out = oracle_run_ours(ours("cmpxchg [ebx], ecx", regs(1, 2, 0, p), {oracle_word(p, 9)}));
    EXPECT_EQ(out.reg[O_EAX], 9u);
    EXPECT_EQ(our_word(p), 9u);
}

// ---------------------------------------------------------------------------
// Repeated string ops at the top of the guest space

constexpr u32 kTop = 0xFFFF0000;
constexpr u32 kLow = 0x00010000;  // the lowest address that can be committed
// Both regions are this long. From kTop it ends exactly at 4 GB, so the next guest address after
// it is 0 in 32 bits.
constexpr u32 kRegionSize = 0x10000;

struct Regs {
    u32 eax, ecx, esi, edi;
};

// The capture handler has no way to hand back a value, so it leaves the registers here for run to
// return.
Regs captured;
// Stands as the last record of a chain. It goes on to no further handler, so its return leads back
// out of enter_chain.
void capture(HANDLER_PARAMS) { captured = {cpu->eax, cpu->ecx, cpu->esi, cpu->edi}; }

// Exit codes of a fault in the death tests, by where it hit.
constexpr int kFaultInLowMemory = 10, kFaultInGuardBand = 11, kFaultElsewhere = 12;
// The fault came at the expected place, but too early: bytes below 4 GB that the op should have
// filled first were not all written.
constexpr int kFaultInLowMemoryTopUntouched = 13;

// The bytes at the top that a run must have written before it faults.
u32 top_filled_from = 0;
// Set together with top_filled_from in the death test's child. While that address is 0 the check
// is off, as in the move tests, which fill nothing.
u8 top_fill_byte = 0;

// Turns the faulting host address into an exit code. It must not return, since the faulting access
// would then run again; _exit may be called from a signal handler.
void classify_fault(int, siginfo_t* info, void*) {
    const u8* at = static_cast<const u8*>(info->si_addr);
    const u8* base = guest_cpu.guest_base;
    if (at >= base && at < base + kLow) {
        // The counter is 64 bits wide so that it can reach the end of the guest space; a 32-bit
        // one would wrap to 0 first. Starting at 0 skips the loop.
        for (u64 a = top_filled_from; a != 0 && a < kGuestSpaceSize; ++a)
            if (base[a] != top_fill_byte) _exit(kFaultInLowMemoryTopUntouched);
        _exit(kFaultInLowMemory);
    }
    // Checked apart from low memory: a fault here means the access ran on past 4 GB in host memory
    // instead of wrapping to guest address 0.
    if (at >= base + kGuestSpaceSize && at < base + kGuestSpaceSize + kGuestGuardSize)
        _exit(kFaultInGuardBand);
    _exit(kFaultElsewhere);
}

class GuestSpaceTop : public ::testing::Test {
protected:
    void SetUp() override {
        guest_memory_reserve();
        for (u32 start : {kTop, kLow}) {
            // The regions stay committed from one test to the next in the same process, so only
            // the first test allocates them. Contents carry over as well, and a test that needs
            // zeros clears them itself.
            if (!guest_range_committed(start, kRegionSize)) {
                ASSERT_EQ(guest_region_alloc(start, kRegionSize), start);
            }
        }
    }

    // Runs the string op on one record, then the capture handler.
    static Regs run(u16 op, u8 repeat, Regs in, bool backward = false) {
        // The two records must be neighbours, because the string handler goes on to the record
        // after its own, which holds capture.
        static DecodedRecord records[2];
        records[0] = DecodedRecord{};
        records[0].handler = generic_handlers[op];
        records[0].op = op;
        // The repeat prefix travels in src: the string ops have no source register of their own to
        // put there.
        records[0].src = repeat;
        records[0].base = records[0].index = REG_NONE;
        records[1] = DecodedRecord{};
        records[1].handler = capture;
        // Registers go in by number, so ESI and EDI are the last two. The direction is a +1 or -1
        // in the run block, not a flag bit.
        enter_chain(&records[0], guest_cpu.guest_base,
                    {.reg = {in.eax, in.ecx, 0, 0, 0, 0, in.esi, in.edi},
                     .run = {nullptr, kBranchBudget, backward ? -1 : 1, 0}});
        return captured;
    }

    // In a death test's child: faults exit with a code that says where.
    static void report_faults_by_place() {
        // Called inside EXPECT_EXIT, so the handlers are installed in the child only. Both signals
        // are caught, as either can report a bad access, and SA_SIGINFO is what supplies the
        // address.
        struct sigaction action {};
        action.sa_sigaction = classify_fault;
        action.sa_flags = SA_SIGINFO;
        sigaction(SIGSEGV, &action, nullptr);
        sigaction(SIGBUS, &action, nullptr);
    }
};

TEST_F(GuestSpaceTop, RunsUpToExactly4GbWrapThePointersToZero) {
    // Clears the region so that the byte just below the fill can be checked for 0.
    std::memset(guest_ptr(kTop), 0, kRegionSize);
    Regs out = run(OP_STOS_S8, REP_F3, {0xAB, 0x10, 0, 0xFFFFFFF0});
    EXPECT_EQ(out.ecx, 0u);
    EXPECT_EQ(out.edi, 0u);
    // The loop ends when the address itself wraps to 0 after 0xFFFFFFFF.
    for (u32 a = 0xFFFFFFF0; a != 0; ++a) EXPECT_EQ(guest_read8(a), 0xAB) << oracle_hex(a);
    EXPECT_EQ(guest_read8(0xFFFFFFEF), 0);

    for (u32 i = 0; i < 0x40; ++i) guest_write32(kLow + 4 * i, 0x1000 + i);
    // 0x40 dwords are 0x100 bytes, so the destination starting at 0xFFFFFF00 ends exactly at 4 GB
    // and EDI must read 0, with no access to address 0.
    out = run(OP_MOVS_S32, REP_F3, {0, 0x40, kLow, 0xFFFFFF00});
    EXPECT_EQ(out.edi, 0u);
    EXPECT_EQ(out.esi, kLow + 0x100);
    for (u32 i = 0; i < 0x40; ++i) EXPECT_EQ(guest_read32(0xFFFFFF00 + 4 * i), 0x1000 + i);

    // The source runs up to 4 GB.
    out = run(OP_MOVS_S8, REP_F3, {0, 8, 0xFFFFFFF8, kLow + 0x800});
    // The eight bytes read are the last two dwords of the move before, so this step depends on its
    // order in the test.
    EXPECT_EQ(out.esi, 0u);
    EXPECT_EQ(guest_read32(kLow + 0x800), guest_read32(0xFFFFFFF8));
    EXPECT_EQ(guest_read32(kLow + 0x804), guest_read32(0xFFFFFFFC));

    // Backward from the very last dword.
    out = run(OP_STOS_S32, REP_F3, {0x5A5A5A5A, 0x40, 0, 0xFFFFFFFC}, true);
    // The last dword stored is at 0xFFFFFF00 and the pointer ends one element below it: 0xFFFFFFFC
    // - 0x100 = 0xFFFFFEFC.
    EXPECT_EQ(out.edi, 0xFFFFFEFCu);
    EXPECT_EQ(guest_read32(0xFFFFFF00), 0x5A5A5A5Au);
    EXPECT_EQ(guest_read32(0xFFFFFFFC), 0x5A5A5A5Au);
}

// Of 0x20 bytes, 0x10 fit below 4 GB and the next goes to address 0, which cannot be committed.
// The fill must have written the first 0x10 before it faults; exit code 0 would mean no fault at
// all.
TEST_F(GuestSpaceTop, AFillThatWrapsFaultsInLowGuestMemory) {
    EXPECT_EXIT(
        {
            report_faults_by_place();
            top_filled_from = 0xFFFFFFF0;
            top_fill_byte = 0xCD;
            run(OP_STOS_S8, REP_F3, {0xCD, 0x20, 0, 0xFFFFFFF0});
            _exit(0);
        },
        ::testing::ExitedWithCode(kFaultInLowMemory), "");
}

// Eight bytes are read up to 4 GB and the ninth read is at address 0. The destination is committed
// throughout, so only the source can fault.
TEST_F(GuestSpaceTop, AMoveWhoseSourceWrapsFaultsInLowGuestMemory) {
    EXPECT_EXIT(
        {
            report_faults_by_place();
            run(OP_MOVS_S8, REP_F3, {0, 0x10, 0xFFFFFFF8, kLow});
            _exit(0);
        },
        ::testing::ExitedWithCode(kFaultInLowMemory), "");
}

TEST_F(GuestSpaceTop, AFillOf4GbOrMoreIsNotLostIn32Bits) {
    // 0x40000000 dwords are 2^32 bytes, 0 when counted in 32 bits.
    EXPECT_EXIT(
        {
            report_faults_by_place();
            top_filled_from = kTop;
            top_fill_byte = 0x77;
            run(OP_STOS_S32, REP_F3, {0x77777777, 0x40000000, 0, kTop});
            _exit(0);
        },
        ::testing::ExitedWithCode(kFaultInLowMemory), "");
    // 0xFFFFFFFF dwords also overflow a 32-bit byte count. The destination wraps after 0x8000
    // bytes, when the source is only halfway through its region, so the store to address 0 is what
    // faults.
    EXPECT_EXIT(
        {
            report_faults_by_place();
            run(OP_MOVS_S32, REP_F2, {0, 0xFFFFFFFF, kLow, kTop + 0x8000});
            _exit(0);
        },
        ::testing::ExitedWithCode(kFaultInLowMemory), "");
}

// Two of the dword's four bytes lie below 4 GB and two beyond. Pointers wrap between elements but
// one element is a single host access, so it runs into the guard band and not into address 0.
TEST_F(GuestSpaceTop, AnElementAcrossTheTopFaultsInTheGuardBand) {
    EXPECT_EXIT(
        {
            report_faults_by_place();
            run(OP_STOS_S32, REP_F3, {0, 2, 0, 0xFFFFFFFE});
            _exit(0);
        },
        ::testing::ExitedWithCode(kFaultInGuardBand), "");
}

}  // namespace
