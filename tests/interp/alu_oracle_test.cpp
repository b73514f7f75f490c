// The two-operand ALU ops, the address forms, the core's specialised
// singles and the control transfers, run through the interpreter and
// through Unicorn from the same state: chosen cases, then fixed-seed random
// sweeps. FS-relative operands, which Unicorn does not map here, are checked
// against computed expectations.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "interp/handlers.h"
#include "tests/interp/cpu_oracle.h"

namespace {

// The position is the family number f of the random cases, where 7 and 8 are the two that store no
// result. Reordering the names would break the tests for those numbers below.
const char* const kFamilyNames[10] = {"add", "or",  "adc", "sbb",  "and",
                                      "sub", "xor", "cmp", "test", "mov"};
// The position is the form number m: 0 register-register, 1 register from memory, 2 memory from
// register, 3 register with immediate, 4 memory with immediate.
const char* const kFormNames[5] = {"RR", "RM", "MR", "RI", "MI"};
const char* const kSizeNames[3] = {"byte", "word", "dword"};
// In the order of the x86 condition codes, where a code and its opposite differ in the lowest bit:
// 4 is e and 5 is ne.
const char* const kCondNames[16] = {"o", "no", "b", "ae", "e", "ne", "be", "a",
                                    "s", "ns", "p", "np", "l", "ge", "le", "g"};

// Width numbers 0, 1 and 2 give 8, 16 and 32 bits.
u32 bits_of(u32 width) { return 8u << width; }

// Full register number behind an operand register n of the given width.
u32 full_reg(u32 bits, u32 n) { return bits == 8 ? n & 3 : n; }

// Puts a bits-wide value into operand register n (AH..BH for bytes 4-7);
// ESP keeps the stack top.
void set_operand(OracleState& s, u32 bits, u32 n, u32 value) {
    // For bytes the number 4 means AH, so just the wider operands can name ESP here.
    if (bits != 8 && n == O_ESP) return;
    u32& r = s.reg[full_reg(bits, n)];
    if (bits == 32)
        r = value;
    else if (bits == 16)
        r = (r & 0xFFFF0000u) | value;
    else if (n < 4)
        r = (r & ~0xFFu) | value;
    else
        r = (r & ~0xFF00u) | (value << 8);
}

OracleState flags_only(u32 eflags) {
    OracleState s{};
    s.eflags = eflags;
    return s;
}

// ESP is given as 0 and does not matter: the first test ends at kOracleStackTop + 4 from a state
// with ESP 0, so the harness puts in its own stack pointer. EBP, ESI and EDI get distinct patterns
// that show a stray write.
OracleState regs(u32 eax, u32 ecx, u32 edx, u32 ebx, u32 eflags = 0) {
    OracleState s{{eax, ecx, edx, ebx, 0, 0x01234567, 0x89ABCDEF, 0x0BADF00D}, eflags};
    return s;
}

// Works on a copy, so calls can be nested to set registers that regs() has no parameter for.
OracleState with(OracleState s, u32 reg, u32 value) {
    s.reg[reg] = value;
    return s;
}

// Checks the harness itself before the other tests lean on it: the comparison of two engines means
// little if either one drops a flag on the way in or out. A nop leaves the flags alone, so what
// comes back must be what went in.
TEST(CpuOracle, BothEnginesStartFromTheGivenFlagsAndReadThemBack) {
    std::vector<OracleCase> cases;
    // ZF appears without PF, and PF without ZF, so the two must be carried separately. ZF together
    // with SF is missing on purpose: the test for reported disagreements uses that pair as a state
    // on which the engines differ.
    const u32 flags[] = {0,
                         kFlagCF,
                         kFlagPF,
                         kFlagZF,
                         kFlagSF,
                         kFlagOF,
                         kFlagCF | kFlagZF | kFlagPF,
                         kFlagSF | kFlagOF | kFlagCF,
                         kFlagCF | kFlagPF | kFlagSF | kFlagOF};
    for (u32 f : flags) cases.push_back({"flags " + oracle_hex(f), "nop", flags_only(f)});
    const std::vector<OracleOutcome> out = oracle_run(cases);
    for (size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE(cases[k].name);
        EXPECT_EQ(out[k].difference, "");
        EXPECT_EQ(out[k].ours.eflags, cases[k].in.eflags);
        EXPECT_EQ(out[k].theirs.eflags, cases[k].in.eflags);
        // The code starts at the stack top with a return address there, and the final return pops
        // it, hence 4 above the top.
        EXPECT_EQ(out[k].ours.reg[O_ESP], kOracleStackTop + 4);
    }
}

TEST(CpuOracle, BothEnginesStartWithTheGivenDirectionFlag) {
    // Looks at the handler table rather than a build switch, so the test runs as soon as a real
    // handler is installed for the op.
    if (handler_tables.generic[OP_STOS_S8] == interp_not_implemented)
        GTEST_SKIP() << "the string handlers are not built";
    // With DF set, the two stores go to offsets 0x100 and 0xFF; with DF clear they go to 0x100 and
    // 0x101. Both cases start from the same EDI, so the flag is the sole difference between them.
    OracleState down = regs(0x5A, 0, 0, 0, kFlagDF);
    down.reg[O_EDI] = kOracleDataBase + 0x100;
    OracleState up = down;
    up.eflags = 0;
    expect_oracle_agrees({{"stosb with DF", "stosb\nstosb", down}, {"stosb", "stosb\nstosb", up}});
    // Agreement alone would also hold if DF were dropped for both engines. One store with a known
    // end, 0x100 - 1 = 0xFF, rules that out for the interpreter.
    const OracleState out = oracle_run_ours({"stosb with DF", "stosb", down});
    EXPECT_EQ(out.reg[O_EDI], kOracleDataBase + 0xFF);
}

TEST(CpuOracle, ADisagreementIsReported) {
    // The harness names what differs; a case that faults in Unicorn is one.
    const std::vector<OracleOutcome> out =
        oracle_run({{"bad nasm", "this is not an instruction", {}},
                    {"ZF with SF", "nop", flags_only(kFlagZF | kFlagSF)}});
    // The first case does not assemble, yet the second still gets its own outcome: one bad case
    // does not end the batch. The text must contain the case name, or a failure in a sweep of
    // thousands could not be traced.
    EXPECT_NE(out[0].difference.find("bad nasm"), std::string::npos) << out[0].difference;
    EXPECT_NE(out[1].difference, "");
}

TEST(AluOracle, ChosenCasesAgree) {
    const u32 d = kOracleDataBase;
    // Many rows repeat the edges of the handler tests, now from assembled code, so decoding is
    // covered too. Some addresses need working out: esi + edi*4 - 8 is 0x38 + 16 - 8 = 0x40 past
    // the data base, and the wrapping row adds 0xFFFFFFF0 to d + 0x70 and reads d + 0x60. In the
    // last row the borrow from 3 - 4 must survive three MOVs that write a register or memory.
    std::vector<OracleCase> cases = {
        {"add ah, al", "add ah, al", regs(0x12345678, 0, 0, 0)},
        {"adc all ones with carry", "adc eax, 0xFFFFFFFF", regs(0x12345678, 0, 0, 0, kFlagCF)},
        {"sbb 0xFF with carry", "sbb al, 0xFF", regs(0x12345633, 0, 0, 0, kFlagCF)},
        {"adc into the sign", "adc al, 0", regs(0x7F, 0, 0, 0, kFlagCF)},
        {"sbb out of the sign", "sbb al, 0", regs(0x80, 0, 0, 0, kFlagCF)},
        {"sub ax, ax", "sub ax, ax", regs(0xABCD1234, 0, 0, 0, kFlagCF | kFlagOF)},
        {"add -128", "add eax, -128", regs(0x80, 0, 0, 0)},
        {"add word overflow", "add ax, cx", regs(0x8000, 0x8000, 0, 0)},
        {"sub 32 overflow", "sub edx, ebx", regs(0, 0, 0x7FFFFFFF, 0xFFFFFFFF)},
        {"sbb 32 borrow in", "sbb ecx, edx", regs(0, 5, 5, 0, kFlagCF)},
        {"adc 16 carry chain", "adc cx, 0xFFFF", regs(0, 0x10000, 0, 0, kFlagCF)},
        {"cmp sets flags only", "cmp bl, bh", regs(0, 0, 0, 0x7F80)},
        {"test clears CF and OF", "test ecx, ecx", regs(0, 0x80000000, 0, 0, kFlagCF | kFlagOF)},
        {"or parity", "or dl, 3", regs(0, 0, 0x10, 0)},
        {"xor parity odd", "xor dh, 0x01", regs(0, 0, 0x0600, 0)},
        {"and byte highs", "and ch, dh", regs(0, 0xF0F0, 0x3C3C, 0)},
        {"mov keeps flags", "mov ah, 0x12", regs(0xFFFFFFFF, 0, 0, 0, kFlagZF | kFlagCF | kFlagPF)},
        {"mov r16 keeps the high half", "mov cx, dx", regs(0, 0xAAAA5555, 0x12345678, 0, kFlagSF)},
        {"add byte to memory",
         "add byte [DATA+0x10], bh",
         regs(0, 0, 0, 0x8000),
         0,
         {oracle_word(d + 0x10, 0x80)}},
        {"add word immediate to memory",
         "add word [DATA+0x21], 0x8000",
         regs(0, 0, 0, 0),
         0,
         {oracle_word(d + 0x21, 0x8000, 2)}},
        {"cmp memory minuend",
         "cmp dword [ebx+4], ecx",
         regs(0, 7, 0, d),
         0,
         {oracle_word(d + 4, 5)}},
        {"sub from memory into ah",
         "sub ah, [DATA+3]",
         regs(0xE000, 0, 0, 0),
         0,
         {oracle_word(d + 3, 0xF0, 1)}},
        {"sbb memory with carry",
         "sbb dword [esi+edi*4-8], 0",
         with(with(regs(0, 0, 0, 0, kFlagCF), O_ESI, d + 0x38), O_EDI, 4),
         0,
         {oracle_word(d + 0x40, 0)}},
        {"mov imm16 writes two bytes",
         "mov word [DATA+0x31], 0x1234",
         regs(0, 0, 0, 0),
         0,
         {oracle_word(d + 0x30, 0xAAAAAAAA)}},
        {"test memory with dh",
         "test [DATA+0x50], dh",
         regs(0, 0, 0x8000, 0, kFlagCF),
         0,
         {oracle_word(d + 0x50, 0x80, 1)}},
        {"wrapping base", "mov eax, [ebx+" + oracle_hex(d + 0x70) + "]", regs(0, 0, 0, 0xFFFFFFF0)},
        {"accumulator forms",
         "add eax, 0x7FFFFFFF\nadc al, 0x80\nsbb ax, 0x7FFF\nxor eax, 0x80000000",
         regs(1, 0, 0, 0)},
        {"a chain keeps the right flags", "cmp eax, ecx\nmov edx, 5\nmov dl, 3\nmov [DATA], edx",
         regs(3, 4, 0, 0)},
    };
    expect_oracle_agrees(cases);
}

// One case of op family f at width w in form m, on a random state.
OracleCase random_alu_case(OracleRandom& rng, u32 f, u32 w, u32 m) {
    const u32 bits = bits_of(w);
    OracleCase c;
    c.in = oracle_random_state(rng);
    // CMP and TEST, families 7 and 8, write flags alone, so ESP may be their first operand.
    const bool stores = f != 7 && f != 8;
    // A stored result in ESP would lose the way back.
    u32 dst;
    // Draws again until the register is usable. Byte register 4 is AH and passes, and so does ESP
    // as a source.
    do dst = rng.below(8);
    while (bits != 8 && dst == O_ESP && stores);
    const u32 src = rng.below(8);
    set_operand(c.in, bits, dst, oracle_random_value(rng, bits));
    // With the same register on both sides a second value would just replace the first, so it is
    // set once.
    if (src != dst) set_operand(c.in, bits, src, oracle_random_value(rng, bits));
    const std::string d = oracle_reg_name(bits, dst), s = oracle_reg_name(bits, src);

    // Drawn even when the form has no immediate, which keeps the number of draws here independent
    // of m.
    u32 imm = oracle_random_value(rng, bits);
    std::string imm_text = oracle_hex(imm);
    if (bits != 8 && rng.chance(30)) {
        // The range is -128 to 127. Written as a signed number, it lets the assembler pick the
        // short encoding, whose byte has to be extended to 16 or 32 bits by the decoder.
        const i32 small = static_cast<i32>(rng.below(256)) - 128;  // the sign-extended imm8 forms
        imm_text = std::to_string(small);
    }

    std::string mem;
    if (m == 1 || m == 2 || m == 4) {
        // A bit mask of full registers, so AH and AL both mark bit 0. It tells the address
        // generator which registers hold the operands that were just set.
        const u32 avoid = (1u << full_reg(bits, dst)) | (1u << full_reg(bits, src));
        const OracleAddress a = oracle_random_address(rng, c.in, bits / 8, avoid, rng.chance(50));
        mem = std::string(kSizeNames[w]) + " " + a.text;
        // Just as many bytes as the operand is wide are given, so an access of the wrong width
        // meets different bytes.
        c.memory.push_back(oracle_word(a.address, oracle_random_value(rng, bits), bits / 8));
    }
    const std::string op = kFamilyNames[f];
    switch (m) {
        case 0:
            c.code = op + " " + d + ", " + s;
            break;
        case 1:
            // The assembler text for TEST puts memory first, as the instruction has a single
            // memory-register encoding, so the RM form is written the other way round.
            c.code = f == 8 ? op + " " + mem + ", " + d : op + " " + d + ", " + mem;
            break;
        case 2:
            c.code = op + " " + mem + ", " + s;
            break;
        case 3:
            c.code = op + " " + d + ", " + imm_text;
            break;
        default:
            c.code = op + " " + mem + ", " + imm_text;
            break;
    }
    // The name carries family, form and width, for example add_RM32, followed by the code itself,
    // so a reported difference can be turned into a chosen case.
    c.name =
        std::string(kFamilyNames[f]) + "_" + kFormNames[m] + std::to_string(bits) + ": " + c.code;
    return c;
}

// 10 families, 3 widths and 5 forms with 30 cases each make 4500. The fixed seed gives the same
// cases in each run, so a failure can be repeated.
TEST(AluOracle, RandomSweepOfEveryOpWidthAndFormAgrees) {
    OracleRandom rng{20240601};
    std::vector<OracleCase> cases;
    for (u32 f = 0; f < 10; ++f)
        for (u32 w = 0; w < 3; ++w)
            for (u32 m = 0; m < 5; ++m)
                for (int k = 0; k < 30; ++k) cases.push_back(random_alu_case(rng, f, w, m));
    expect_oracle_agrees(cases);
}

TEST(AluOracle, RandomAddressFormsAgree) {
    OracleRandom rng{77};
    std::vector<OracleCase> cases;
    for (int k = 0; k < 1500; ++k) {
        OracleCase c;
        c.in = oracle_random_state(rng);
        const u32 w = rng.below(3), bits = bits_of(w);
        // 0 loads, 1 stores, 2 reads and writes with an immediate, 3 combines a register with
        // memory. Between them the address is used for reading, for writing and for both.
        const u32 kind = rng.below(4);
        u32 reg = rng.below(8);
        // A new ESP would lose the way back.
        if ((kind == 0 || kind == 3) && bits != 8 && reg == O_ESP) reg = O_EAX;
        const u32 avoid = 1u << full_reg(bits, reg);
        const OracleAddress a = oracle_random_address(rng, c.in, bits / 8, avoid, rng.chance(60));
        // Four bytes whatever the operand width, so narrow accesses have known neighbours.
        c.memory.push_back(oracle_word(a.address, rng.next(), 4));
        const std::string r = oracle_reg_name(bits, reg), size = kSizeNames[w];
        switch (kind) {
            case 0:
                c.code = "mov " + r + ", " + a.text;
                break;
            case 1:
                c.code = "mov " + size + " " + a.text + ", " + r;
                break;
            case 2:
                // Masked to 0 to 127, so the immediate is a valid positive number for all three
                // widths.
                c.code = "add " + size + " " + a.text + ", " + oracle_hex(rng.next() & 0x7F);
                break;
            default:
                c.code = "xor " + r + ", " + a.text;
                break;
        }
        c.name = c.code;
        cases.push_back(c);
    }
    expect_oracle_agrees(cases);
}

// Via-EA singles (an indexed memory operand gets an address record) and the
// stack singles, against the same instructions in Unicorn.
TEST(SpecialOracle, UnaryPushLeaveAndCdqAgree) {
    OracleRandom rng{4242};
    const char* const unary[4] = {"inc", "dec", "not", "neg"};
    std::vector<OracleCase> cases;
    for (u32 k = 0; k < 4; ++k) {
        for (u32 w = 0; w < 3; ++w) {
            for (int n = 0; n < 40; ++n) {
                OracleCase c;
                c.in = oracle_random_state(rng);
                const u32 bits = bits_of(w);
                // The mask is 0 because there is no register operand to keep clear of. The last
                // argument asks for an indexed operand in each case, which is what brings in the
                // address record and the via-EA handler.
                const OracleAddress a = oracle_random_address(rng, c.in, bits / 8, 0, true);
                c.memory.push_back(
                    oracle_word(a.address, oracle_random_value(rng, bits), bits / 8));
                c.code = std::string(unary[k]) + " " + kSizeNames[w] + " " + a.text;
                c.name = c.code;
                cases.push_back(c);
            }
        }
    }
    for (int n = 0; n < 60; ++n) {
        OracleCase c;
        c.in = oracle_random_state(rng);
        const OracleAddress a = oracle_random_address(rng, c.in, 4, 0, true);
        c.memory.push_back(oracle_word(a.address, rng.next()));
        // The pushed word stays below the return address for the compare.
        c.code = "push dword " + a.text + "\nadd esp, 4";
        c.name = c.code;
        cases.push_back(c);
    }
    // PUSH [ESP + ECX * 4] addresses with the ESP before the push.
    cases.push_back({"push esp-relative",
                     "push dword [esp+ecx*4]\nmov eax, [esp]\nadd esp, 4",
                     regs(0, 1, 0, 0),
                     0,
                     {oracle_word(kOracleStackTop + 4, 0xFEEDF00D)}});
    // The spellings reach both the byte and the 32-bit immediate encodings. EAX reads the whole
    // pushed word back, so -5 has to arrive as 0xFFFFFFFB and not as 0x000000FB.
    for (const char* imm : {"0x12345678", "-5", "0x7F", "byte -128", "dword 3"}) {
        cases.push_back({std::string("push ") + imm,
                         std::string("push ") + imm + "\nmov eax, [esp]\nadd esp, 4",
                         oracle_random_state(rng)});
    }
    for (int n = 0; n < 20; ++n) {
        OracleState s = oracle_random_state(rng);
        cases.push_back({"cdq", "cdq", s});
        // Builds the frame by hand rather than with PUSH, so LEAVE is the one stack instruction
        // under test apart from the final return. ESP is 0x44 below its start when LEAVE runs;
        // LEAVE must bring it back and restore EBP, or the return goes astray.
        cases.push_back({"leave",
                         "sub esp, 4\nmov [esp], ebp\nmov ebp, esp\nsub esp, 0x40\n"
                         "mov [ebp-8], eax\nleave",
                         s});
    }
    expect_oracle_agrees(cases);
}

TEST(ControlOracle, ConditionalJumpsOnRandomFlagsAgree) {
    OracleRandom rng{1616};
    std::vector<OracleCase> cases;
    // 16 conditions, 24 states and two directions make 768 cases. EAX ends as 2 when the jump is
    // taken and 1 when it is not, and MOV and JMP leave the flags alone, so the final flags must
    // still be the random ones.
    for (u32 cc = 0; cc < 16; ++cc) {
        const std::string j = std::string("j") + kCondNames[cc];
        for (int n = 0; n < 24; ++n) {
            const OracleState s = oracle_random_state(rng);
            // Every third case forces the 32-bit displacement; the others let the assembler use
            // the short one.
            const std::string near = n % 3 == 0 ? " near" : "";
            cases.push_back(
                {j + " forward", j + near + " .t\nmov eax, 1\njmp .e\n.t: mov eax, 2\n.e:", s});
            // Backward: the counted handler.
            cases.push_back(
                {j + " backward",
                 "jmp .s\n.t: mov eax, 2\njmp .e\n.s: " + j + near + " .t\nmov eax, 1\n.e:", s});
        }
    }
    expect_oracle_agrees(cases);
}

TEST(ControlOracle, CallsReturnsAndIndirectTransfersAgree) {
    // Return addresses are read into registers in some rows, so they must match in both engines
    // too. In the ret imm16 row [esp+4] is 0x22, just above the return address, and ret 8 drops
    // both pushed words. The recursion row nests ten calls; ECX is 0 by the time they unwind, so
    // EAX stays 0 and the row is about ten returns finding their way. After an indirect JMP the
    // skipped mov eax, 1 would replace the 9 in EAX.
    std::vector<OracleCase> cases = {
        {"call and ret", "call .f\njmp .e\n.f: mov eax, [esp]\nret\n.e:", regs(0, 0, 0, 0)},
        {"ret imm16", "push 0x11\npush 0x22\ncall .f\njmp .e\n.f: mov eax, [esp+4]\nret 8\n.e:",
         regs(0, 0, 0, 0)},
        {"call register",
         "mov ecx, .f\ncall ecx\njmp .e\n.f: add eax, 1\nret\n.e:", regs(5, 0, 0, 0)},
        {"call esp-relative register",
         "mov esi, .f\ncall esi\njmp .e\n.f: mov ebx, [esp]\nret\n.e:", regs(0, 0, 0, 0)},
        {"call absolute memory",
         "mov dword [DATA+0x40], .f\ncall [DATA+0x40]\njmp .e\n"
         ".f: add eax, 7\nret\n.e:",
         regs(1, 0, 0, 0)},
        {"call indexed memory",
         "mov ebx, DATA\nmov dword [ebx+0x44], .f\nmov esi, 1\n"
         "call [ebx+esi*4+0x40]\njmp .e\n.f: sub eax, 7\nret\n.e:",
         regs(1, 0, 0, 0)},
        {"call based memory",
         "mov ebx, DATA\nmov dword [ebx+0x48], .f\ncall [ebx+0x48]\njmp .e\n"
         ".f: xor eax, -1\nret\n.e:",
         regs(1, 0, 0, 0)},
        {"jmp register", "mov edx, .t\njmp edx\nmov eax, 1\n.t:", regs(9, 0, 0, 0)},
        {"jmp memory",
         "mov dword [DATA+0x80], .t\njmp [DATA+0x80]\nmov eax, 1\n.t:", regs(9, 0, 0, 0)},
        {"jmp indexed memory",
         "mov dword [DATA+0x88], .t\nmov ecx, 2\njmp [ecx*4+DATA+0x80]\n"
         "mov eax, 1\n.t:",
         regs(9, 0, 0, 0)},
        {"recursion",
         "mov ecx, 10\ncall .f\njmp .e\n.f: sub ecx, 1\njz .r\ncall .f\nadd eax, ecx\n"
         ".r: ret\n.e:",
         regs(0, 0, 0, 0)},
        {"enter and leave", "enter 16, 0\nmov [ebp-4], eax\nmov ecx, [ebp-4]\nleave",
         regs(0x1234, 0, 0, 0)},
        {"jmp back and forth",
         "jmp .b\n.a: add eax, 2\njmp .c\n.b: add eax, 1\njmp .a\n.c:", regs(0, 0, 0, 0)},
    };
    expect_oracle_agrees(cases);
}

TEST(ControlOracle, LoopsAndJecxzAgree) {
    OracleRandom rng{31337};
    std::vector<OracleCase> cases;
    for (int n = 0; n < 40; ++n) {
        OracleState s = oracle_random_state(rng);
        // From 1 to 40, never 0: LOOP counts down before it tests, so a zero would run through
        // 2^32 rounds.
        s.reg[O_ECX] = 1 + rng.below(40);
        cases.push_back({"loop", "xor eax, eax\n.l: add eax, ecx\nloop .l", s});
        // AND with the same ESI changes nothing after the first round, so the loop either leaves
        // at once on a nonzero result or runs until ECX is used up.
        cases.push_back({"loope", ".l: and ebx, esi\nloope .l", s});
        cases.push_back({"loopne", ".l: add ebx, 1\ncmp ebx, edx\nloopne .l", s});
        // EDX lies 0 to 49 above EBX, so some loops end on the match and others on the count. With
        // ECX 10 and a distance of 4, the fourth round matches and leaves ECX at 6. A distance of
        // 0 is already passed by the first ADD and finds no match in 40 rounds.
        s.reg[O_EDX] = s.reg[O_EBX] + rng.below(50);
        cases.push_back({"loopne to a match", ".l: add ebx, 1\ncmp ebx, edx\nloopne .l", s});
        // 0x10000 separates the two widths: JCXZ sees CX as zero and jumps, while JECXZ sees a
        // nonzero ECX and falls through.
        s.reg[O_ECX] = rng.chance(50) ? 0 : rng.chance(30) ? 0x10000 : rng.next();
        cases.push_back({"jecxz", "jecxz .t\nmov eax, 1\n.t:", s});
        cases.push_back({"jecxz backward", "jmp .s\n.t: mov eax, 2\njmp .e\n.s: jecxz .t\n.e:", s});
        cases.push_back({"jcxz", "jcxz .t\nmov eax, 1\n.t:", s});
    }
    expect_oracle_agrees(cases);
}

// FS-relative operands: the interpreter alone, against expectations worked
// out by hand.
TEST(FsOperands, UseTheThreadBlockBase) {
    // Inside the data area but well away from its start, so an operand that ignores the FS base
    // reads or writes somewhere else.
    const u32 fs = kOracleDataBase + 0x800;
    struct Expect {
        const char* code;
        OracleState in;
        OracleBytes memory;
        u32 reg;  // register to check, 8 for none
        u32 reg_value;
        u32 mem_address;  // 32-bit word to check, 0 for none
        u32 mem_value;
        // Compared as a whole, so a flag that should be clear counts as much as one that should be
        // set. 0xFFFFFFFB + 5 gives 0 with ZF, CF and PF. The byte compare 0x80 - 0x7F gives 1
        // with OF alone. 1 - 2 in AX gives 0xFFFF with CF, SF and PF, while the upper half of EAX
        // stays 0.
        u32 eflags;
    } const cases[] = {
        {"mov eax, [fs:0x18]", regs(0, 0, 0, 0), oracle_word(fs + 0x18, 0x7FFDE000), O_EAX,
         0x7FFDE000, 0, 0, 0},
        {"add dword [fs:ebx+4], 5", regs(0, 0, 0, 0x10), oracle_word(fs + 0x14, 0xFFFFFFFB), 8, 0,
         fs + 0x14, 0, kFlagZF | kFlagCF | kFlagPF},
        {"mov ecx, [fs:edx*4+8]", regs(0, 0, 3, 0), oracle_word(fs + 0x14, 0xABCDEF01), O_ECX,
         0xABCDEF01, 0, 0, 0},
        {"mov byte [fs:0x30], 0x80\ncmp byte [fs:0x30], 0x7F", regs(0, 0, 0, 0),
         oracle_word(fs + 0x30, 0x11111111), 8, 0, fs + 0x30, 0x11111180, kFlagOF},
        {"sub ax, [fs:esi+0x100]", with(regs(0x0001, 0, 0, 0), O_ESI, 0),
         oracle_word(fs + 0x100, 0x0002, 2), O_EAX, 0xFFFF, 0, 0, kFlagCF | kFlagSF | kFlagPF},
    };
    for (const Expect& e : cases) {
        SCOPED_TRACE(e.code);
        // The last field gives the FS base to the interpreter; code and name are the same text.
        OracleCase c{e.code, e.code, e.in, 0, {e.memory}, fs};
        const OracleState out = oracle_run_ours(c);
        if (e.reg < 8) {
            EXPECT_EQ(out.reg[e.reg], e.reg_value);
        }
        if (e.mem_address) {
            u32 v;
            // Reads the interpreter's own copy of memory after the run. memcpy avoids an
            // assumption about the alignment of the pointer.
            std::memcpy(&v, oracle_our_memory(e.mem_address), 4);
            EXPECT_EQ(v, e.mem_value);
        }
        EXPECT_EQ(out.eflags, e.eflags);
    }
}

}  // namespace
