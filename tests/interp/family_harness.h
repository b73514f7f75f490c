// What the tests of the specialised handler families share:
//
// - expect_member_matches_generic: one member against the generic handler
//   of its op, both run in a two-record chain from the same random and edge
//   states (registers, flag parts, EA slot, immediate, the memory around the
//   operand). All outputs are compared: the eight registers, the four flag
//   parts, the EA slot, the run block, the record the chain goes on at and
//   a page of guest memory around the operand. The member's record has
//   every field it must not read scrambled, so a member that looks at op,
//   dst, src, base or index (or disp, via EA) shows. The host stack depth
//   at the next handler is checked too: a member must leave by a jump.
// - Encodings of the two-operand ops (AluEncoding, alu_encode) and
//   decode_and_select: real bytes through the real decoder and selector,
//   so a test can check the entry a record gets and run the same bytes
//   through cpu_oracle against Unicorn (alu_oracle_case).
// - EntryCoverage: which entries of a table a test reached.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "interp/record.h"
#include "tests/interp/cpu_oracle.h"

// Where the harness puts memory operands: one committed page, reset from a
// pattern before every run and compared whole afterwards.
constexpr u32 kHarnessPage = 0x03000000;
constexpr u32 kHarnessPageSize = 0x1000;

// The record that selects a member, as the selector would see it: op, dst,
// src, base, index and index_shift as the decoder fills them. disp and imm
// are chosen by the harness for every run.
struct MemberShape {
    DecodedRecord rec;
    u32 operand_bytes;  // 1, 2, 4: size of the memory operand, 0 for none
    bool via_ea;        // the member takes its address from the EA slot
    // The immediates a member may see (a condition code, a shift count
    // word); empty: any 32 bits.
    std::vector<u32> imm_values = {};
    bool reads_src = false;  // src is an operand of the member (shift kind)
    bool uses_stack = false;  // ESP points into the harness page
};

// Runs member and the generic handler of shape.rec.op on `runs` states
// (seeded by seed) and adds a gtest failure, naming `name`, for the first
// state where any output differs. Answers true when all agreed.
bool expect_member_matches_generic(HandlerFn member, const MemberShape& shape,
                                   const std::string& name, u32 runs, u64 seed);

// How many bytes deeper the host stack is at the handler behind a chain's
// first record when that record runs h than when it is that handler
// itself: 0 when h leaves by a jump.
std::intptr_t stack_growth(HandlerFn h, const MemberShape& shape);

// Guest bytes through decode_instruction and select_handler.
struct Selected {
    DecodedRecord rec;
    HandlerFn handler;
    int wants_address_record;
};
Selected decode_and_select(const std::vector<u8>& bytes);

// The opcodes of one two-operand op: base + 0/1 (r/m, reg), + 2/3 (reg,
// r/m) where it has them, the accumulator-immediate forms, and the
// immediate group with its reg field.
struct AluEncoding {
    u8 rm_reg;        // 8-bit r/m, reg; + 1 for 16/32
    bool has_reg_rm;  // rm_reg + 2 / + 3 exist (not for TEST)
    u8 accumulator;   // AL, imm8; + 1 for eAX, imm; 0: none
    u8 group8;        // r/m8, imm8 (0x80, 0xF6, 0xC6)
    u8 group;         // r/m16/32, imm16/32 (0x81, 0xF7, 0xC7)
    bool has_imm8;    // 0x83 /ext exists
    u8 ext;           // reg field in the group
    u8 short_ri;      // reg + opcode, imm (0xB0 / 0xB8 of MOV); 0: none
};
extern const AluEncoding kAluEncodings[10];  // ADD OR ADC SBB AND SUB XOR CMP TEST MOV

// What alu_encode builds: the bytes, and the register state that puts the
// memory operand at `address` (inside the oracle's data block).
struct Encoded {
    std::vector<u8> bytes;
    OracleState state;
    u32 address = 0;                  // of the memory operand, 0 for none
    std::vector<OracleBytes> memory;  // an edge value at address
};

// Form numbers as op ids count them: RR 0, RM 1, MR 2, RI 3, MI 4.
// reg is the register operand (dst of RR/RI/RM, src of MR), other the
// second register of RR. base 0-8 (8: none); with_index adds an index
// register. Variants (the opcode direction, the immediate encoding, the
// ModRM/SIB shape) are picked from rng. ESP as a base keeps the oracle's
// stack top. for_unicorn leaves out what Unicorn does not decode (TEST
// as F6 /1 and F7 /1).
Encoded alu_encode(OracleRandom& rng, const AluEncoding& enc, u32 width, u32 form, u32 reg,
                   u32 other, u32 base, bool with_index, bool for_unicorn = false);
// Bytes of an instruction with a ModRM operand: the opcode bytes, then the
// ModRM byte with reg field reg and either register rm (memory false) or a
// memory operand in the oracle's data block by base 0-8, with an index
// register when with_index, holding an edge value of operand_bytes; then
// the immediate bytes.
Encoded modrm_encode(OracleRandom& rng, const std::vector<u8>& opcode, u32 reg, bool memory,
                     u32 rm_or_base, bool with_index, u32 operand_bytes,
                     const std::vector<u8>& immediate = {});
// nasm source for the bytes: one db line.
std::string db_line(const std::vector<u8>& bytes);
// The bytes as a cpu_oracle case, from the state alu_encode chose.
OracleCase alu_oracle_case(const std::string& name, const Encoded& e);

// Which of a table's entries a test reached.
struct EntryCoverage {
    std::vector<bool> hit;
    explicit EntryCoverage(u32 entries) : hit(entries, false) {}
    void mark(u32 entry) { hit.at(entry) = true; }
    // The entries not reached, as "12 40 41" (empty when all were).
    std::string missing(const std::vector<bool>& wanted) const;
};
