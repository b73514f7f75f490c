// One-step pairs through real bytes, the translator and the whole run,
// against Unicorn: every first-instruction form and encoding with every
// pairing jump, short and near, forward and backward; and a loop program
// whose back edges are all pairs, whose yields and final budget follow from
// its branch count. The same tests run again with "INTERP_NOFUSE" and with
// "INTERP_GENERIC" (tests/CMakeLists.txt), so the three ways give the same
// registers, memory, flags, yields and budget.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "interp/handlers.h"
#include "runtime/cpu_state.h"
#include "runtime/mach.h"
#include "tests/interp/cpu_oracle.h"

namespace {

// Each condition sits beside its inverse, and the index into this table is the block number that
// pair_code takes.
const char* const kJumps[8] = {"je", "jne", "jb", "jae", "jl", "jge", "jle", "jg"};
// The marker the case stores: 1 not taken, 2 taken.
constexpr u32 kMarker = kOracleDataBase + 0xFF00;
// Registers the cases use as operands: all but ESP, which holds the stack.
const u32 kOperandRegs[7] = {O_EAX, O_ECX, O_EDX, O_EBX, O_EBP, O_ESI, O_EDI};

std::string hex(u32 v) { return oracle_hex(v); }
// Raw bytes pin an encoding that the assembler might not pick from a mnemonic. Elements are masked
// to their low byte, so callers may pass whole shifted words.
std::string db(std::vector<u32> bytes) {
    std::string s = "db ";
    for (size_t i = 0; i < bytes.size(); ++i) s += (i ? ", " : "") + hex(bytes[i] & 0xFF);
    return s;
}
// The elements keep their upper bits and rely on db to mask them: 0x12345678 prints as 0x78, 0x56,
// 0x34, 0x12.
std::vector<u32> le32(u32 v) { return {v, v >> 8, v >> 16, v >> 24}; }

u32 pick_reg(OracleRandom& rng) { return kOperandRegs[rng.below(7)]; }

// One test instruction as assembler text, with the registers and memory it needs in order to run.
struct First {
    std::string text;
    OracleState in;
    std::vector<OracleBytes> memory;
};

// A memory operand at a random address of the data block, for register reg.
struct MemoryOperand {
    std::string text;
    u32 address;
};

// Picks the target address first and then solves for the base register, changing s so that the
// operand lands there. The highest address is data base + 0x70FF, so the dword cannot overlap the
// marker at 0xFF00. Since it may overwrite the register that the instruction also compares,
// callers must read register values only afterwards.
MemoryOperand memory_operand(OracleRandom& rng, OracleState& s, u32 reg, int shape) {
    const u32 address = kOracleDataBase + 0x100 + rng.below(0x7000);
    switch (shape) {
        case 0: {  // [base + disp8]
            const u32 base = pick_reg(rng);
            // The range is -128 to 127. With disp = -16 the base becomes address + 16 and the text
            // reads [reg-16].
            const i32 disp = static_cast<i32>(rng.below(0x100)) - 0x80;
            s.reg[base] = address - static_cast<u32>(disp);
            return {"[" + std::string(oracle_reg_name(32, base)) + (disp < 0 ? "-" : "+") +
                        std::to_string(disp < 0 ? -disp : disp) + "]",
                    address};
        }
        case 1: {  // [base + disp32]
            const u32 base = pick_reg(rng);
            // Any 32-bit value will do, because the subtraction and the address sum both wrap
            // modulo 2^32. The dword keyword in the text keeps four displacement bytes even for a
            // small value.
            const u32 disp = rng.next();
            s.reg[base] = address - disp;
            return {"[dword " + std::string(oracle_reg_name(32, base)) + "+" + hex(disp) + "]",
                    address};
        }
        case 2: {  // [base], mod 00
            u32 base = pick_reg(rng);
            // With mod 00 the EBP code means a bare disp32, so [ebp] has no encoding without a
            // displacement.
            if (base == O_EBP) base = O_EBX;
            s.reg[base] = address;
            return {"[" + std::string(oracle_reg_name(32, base)) + "]", address};
        }
        case 3:  // [disp32]
            return {"[" + hex(address) + "]", address};
        default: {  // [base + index * scale + disp]: an address record
            const u32 base = pick_reg(rng);
            u32 index = pick_reg(rng);
            // Base and index must differ, or setting the base below would destroy the index value
            // it was computed from.
            if (index == base) index = base == O_ESI ? O_EDI : O_ESI;
            const u32 scale = 1u << rng.below(4);
            const u32 disp = rng.below(0x80);
            s.reg[index] = rng.below(0x40);
            // The index has to be set by now. With index 5, scale 4 and disp 0x10, the base
            // becomes address - 0x24.
            s.reg[base] = address - disp - s.reg[index] * scale;
            (void)reg;
            return {"[" + std::string(oracle_reg_name(32, base)) + "+" +
                        oracle_reg_name(32, index) + "*" + std::to_string(scale) + "+" + hex(disp) +
                        "]",
                    address};
        }
    }
}

// The first instruction of each form, in its encodings.
const char* const kForms[] = {
    "cmp r,r 39",  "cmp r,r 3B",    "test r,r",      "test r8,r8",   "cmp eax,imm32 3D",
    "cmp r,imm32", "cmp r,imm8",    "test al,imm8",  "test r8,imm8", "dec r 48",
    "dec r FF /1", "cmp r,[b+d8]",  "cmp r,[b+d32]", "cmp r,[b]",    "cmp r,[d32]",
    "cmp [b+d],r", "cmp r,[b+i*s]", "cmp [b+i*s],r",
};

// Builds the instruction for one entry of kForms, so the case numbers must follow the order of
// that table. Operands are often drawn close to each other, because independent random values
// would hardly ever be equal or next to a boundary.
First first_instruction(OracleRandom& rng, u32 form) {
    First f;
    f.in = oracle_random_state(rng);
    OracleState& s = f.in;
    const u32 a = pick_reg(rng), b = pick_reg(rng);
    const char* ra = oracle_reg_name(32, a);
    if (rng.chance(10)) s.reg[a] = 0;
    switch (form) {
        case 0:
            if (rng.chance(60)) s.reg[b] = oracle_related_value(rng, s.reg[a]);
            f.text = std::string("cmp ") + ra + ", " + oracle_reg_name(32, b);
            break;
        case 1:
            if (rng.chance(60)) s.reg[b] = oracle_related_value(rng, s.reg[a]);
            // Opcode 3B has the first operand in the reg field, the reverse of 39. ECX and EDX
            // give 3B CA, cmp ecx, edx.
            f.text = db({0x3B, 0xC0 | a << 3 | b});
            break;
        case 2:
            // For two different registers the complement makes the AND zero, which random values
            // would rarely do.
            if (rng.chance(30)) s.reg[b] = ~s.reg[a];
            f.text = std::string("test ") + ra + ", " + oracle_reg_name(32, b);
            break;
        case 3: {
            const u32 x = rng.below(8), y = rng.below(8);
            // Numbers 4 to 7 are the high bytes of the first four registers. For x = 5 (CH) this
            // clears bits 8 to 15 of ECX, so the result is zero.
            if (rng.chance(30)) s.reg[x & 3] &= x < 4 ? 0xFFFFFF00u : 0xFFFF00FFu;
            f.text = std::string("test ") + oracle_reg_name(8, x) + ", " + oracle_reg_name(8, y);
            break;
        }
        case 4: {
            const u32 imm = oracle_related_value(rng, s.reg[O_EAX]);
            std::vector<u32> bytes = {0x3D};
            for (u32 v : le32(imm)) bytes.push_back(v);
            f.text = db(bytes);
            break;
        }
        case 5: {
            const u32 imm = oracle_related_value(rng, s.reg[a]);
            // The ModRM byte holds mod 11, the /7 that selects CMP, and the register: EBX gives 81
            // FB.
            std::vector<u32> bytes = {0x81, 0xF8 | a};
            for (u32 v : le32(imm)) bytes.push_back(v);
            f.text = db(bytes);
            break;
        }
        case 6: {
            const u32 imm = rng.below(256);
            // The CPU sign-extends the immediate, so the register is chosen near the extended
            // value: 0xF0 compares as 0xFFFFFFF0.
            if (rng.chance(50))
                s.reg[a] = oracle_related_value(rng, static_cast<u32>(static_cast<i8>(imm)));
            f.text = db({0x83, 0xF8 | a, imm});
            break;
        }
        case 7:
            f.text = "test al, " + hex(oracle_random_value(rng, 8));
            break;
        case 8:
            f.text = db({0xF6, 0xC0 | rng.below(8), oracle_random_value(rng, 8)});
            break;
        case 9:
        case 10: {
            // Values around a zero result, the wrap below zero and signed overflow: 0x80000000
            // decrements to 0x7FFFFFFF. DEC leaves the carry alone, so jb and jae after it test
            // the carry from before.
            static const u32 edges[] = {0, 1, 2, 0x80000000, 0x80000001, 0x7FFFFFFF};
            if (rng.chance(60)) s.reg[a] = edges[rng.below(std::size(edges))];
            f.text = form == 9 ? std::string("dec ") + ra : db({0xFF, 0xC8 | a});
            break;
        }
        default: {
            const bool memory_first = form == 15 || form == 17;
            // Forms 11 to 14 map to shapes 0 to 3, form 15 reuses the disp8 shape, and 16 and 17
            // take the indexed one.
            const int shape = form <= 14 ? static_cast<int>(form - 11) : form == 15 ? 0 : 4;
            const MemoryOperand m = memory_operand(rng, s, a, shape);
            // Read s.reg[a] only here, after memory_operand, which may have turned that register
            // into the base or index.
            f.memory.push_back(oracle_word(m.address, oracle_related_value(rng, s.reg[a])));
            f.text = memory_first ? "cmp dword " + m.text + ", " + ra
                                  : std::string("cmp ") + ra + ", " + m.text;
            break;
        }
    }
    return f;
}

// The pair in one of four layouts: short or near, to a label ahead or behind.
std::string pair_code(const std::string& first, u32 block, bool near, bool backward) {
    const std::string jump = std::string(kJumps[block]) + (near ? " near" : " short");
    const std::string taken = "mov dword [" + hex(kMarker) + "], 2\n";
    const std::string not_taken = "mov dword [" + hex(kMarker) + "], 1\n";
    if (!backward)
        return first + "\n" + jump + " .taken\n" + not_taken + "jmp .done\n.taken:\n" + taken +
               ".done:\n";
    return "jmp .start\n.taken:\n" + taken + "jmp .done\n.start:\n" + first + "\n" + jump +
           " .taken\n" + not_taken + ".done:\n";
}

TEST(PairOracle, EveryFormAndJumpAgreesWithUnicorn) {
    std::vector<OracleCase> cases;
    // A fixed seed repeats the same cases on each run: 18 forms, 8 jumps, 4 layouts and 3 draws
    // make 1728.
    OracleRandom rng{0xF05ED};
    for (u32 form = 0; form < std::size(kForms); ++form) {
        for (u32 block = 0; block < 8; ++block) {
            // Bit 0 of layout selects near and bit 1 backward, so 3 is a near backward jump.
            for (u32 layout = 0; layout < 4; ++layout) {
                for (int k = 0; k < 3; ++k) {
                    First f = first_instruction(rng, form);
                    OracleCase c;
                    c.name = std::string(kForms[form]) + " / " + kJumps[block] +
                             (layout & 1 ? " near" : " short") +
                             (layout & 2 ? " backward" : " forward") + ": " + f.text;
                    c.code = pair_code(f.text, block, layout & 1, layout & 2);
                    c.in = f.in;
                    c.memory = f.memory;
                    cases.push_back(c);
                }
            }
        }
    }
    expect_oracle_agrees(cases);
}

// Loops whose back edges are one-step pairs of every condition, with
// forward pairs inside; counted taken branches per round are given beside
// each loop.
constexpr u32 kRounds = 40;
// Only taken backward jumps are summed, 4223 per round. The forward jumps to .a1, .b1 and .f1 are
// left out, so a budget spent on them would break the test.
constexpr u32 kCountedPerRound = 999 + 699 + 599 + 800 + 200 + 499 + 127 + 300;
// The outer jump falls through in the last round, hence kRounds - 1. The total is 40 * 4223 + 39 =
// 168959.
constexpr u32 kCountedBranches = kRounds * kCountedPerRound + (kRounds - 1);

// The 40 in EBP must match kRounds, and no inner loop may use EBP. Changing a bound changes its
// count: .e steps ESI from -297 to 300 by 3 and so jumps back 200 times.
const char* const kLoopProgram = R"(
    mov ebp, 40
    xor eax, eax
.outer:
    mov ecx, 1000
.a: add eax, ecx
    cmp ecx, 500
    jb .a1
    xor eax, 0x55
.a1:
    dec ecx
    jne .a              ; 999
    xor edx, edx
.b: inc edx
    lea eax, [eax+edx*2]
    test dl, 1
    je .b1
    rol eax, 3
.b1:
    cmp edx, 700
    jb .b               ; 699
    mov ebx, -600
.c: inc ebx
    add eax, ebx
    test ebx, ebx
    jl .c               ; 599
    mov dword [0x02000010], 800
    xor edi, edi
.d: inc edi
    xor eax, edi
    cmp [0x02000010], edi
    jge .d              ; 800
    mov esi, -300
.e: add esi, 3
    add eax, esi
    mov edx, 300
    cmp esi, edx
    jle .e              ; 200
    mov ecx, 500
.f: sub eax, ecx
    cmp eax, 0x80000000
    jae .f1
    not eax
.f1:
    dec ecx
    jg .f               ; 499
    xor edx, edx
.g: add edx, 1
    test dl, 0x80
    je .g               ; 127
    mov dword [0x02000400], 300
    mov ebx, 0x02000400
    xor ecx, ecx
    xor edx, edx
.h: add ecx, 1
    add eax, ecx
    cmp [ebx+edx*4], ecx
    jae .h              ; 300
    dec ebp
    jne .outer          ; rounds - 1
)";

u32 yields_seen = 0;
void count_yield() { ++yields_seen; }

TEST(PairOracle, LoopProgramAgreesAndSpendsTheBudgetOncePerBackEdge) {
    // The oracle starts its run with a full budget and leaves the run block
    // in guest_cpu.
    u32 yields = 0;
    // Models the expected accounting: the branch that brings the budget to zero yields and refills
    // it. A budget of 3 over 7 branches would give 2 yields and leave 2.
    i32 budget = kBranchBudget;
    for (u32 i = 0; i < kCountedBranches; ++i) {
        if (--budget == 0) {
            ++yields;
            budget = kBranchBudget;
        }
    }
    // More than one yield is needed to show that the budget is refilled after the first.
    ASSERT_GT(yields, 1u);
    yield_hook = count_yield;
    OracleCase c{"loops", kLoopProgram, OracleState{{0, 0, 0, 0, 0, 0, 0, 0}, 0}};
    expect_oracle_agrees({c});
    yield_hook = nullptr;
    EXPECT_EQ(yields_seen, yields);
    EXPECT_EQ(guest_cpu.run.budget, budget);
}

}  // namespace
