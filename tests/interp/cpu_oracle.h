// A differential check of the interpreter against Unicorn: the same
// instruction bytes, registers, flags and memory run through both engines,
// and the eight registers, the data and stack memory and the flags ZF SF CF
// OF PF are compared afterwards.
//
// A case is nasm source (bits 32) that runs from the top of its code slot;
// the harness appends a flag read-back (a Jcc per flag storing into a flag
// area, so the comparison needs neither PUSHFD nor SETcc) and a RET to the
// return address 0 it pushed, which ends both runs. Case code may use local
// labels (.name) only, and the symbols DATA and STACK_TOP (below).
//
// Both engines share one fixed layout: a data block filled with a fixed
// pattern before every case (the case may write its own bytes over it), a
// stack whose top ESP points at by default, and the code slots. Each case
// gets a fresh code slot, since neither engine forgets a translation.
#pragma once

#include <string>
#include <vector>

#include "runtime/types.h"

constexpr u32 kOracleStackBase = 0x00200000;
constexpr u32 kOracleStackSize = 0x10000;
constexpr u32 kOracleStackTop = kOracleStackBase + 0xF000;
constexpr u32 kOracleFlagArea = 0x00300000;
constexpr u32 kOracleCodeBase = 0x00400000;
constexpr u32 kOracleCodeSize = 0x01000000;
constexpr u32 kOracleSlotSize = 512;
constexpr u32 kOracleDataBase = 0x02000000;
constexpr u32 kOracleDataSize = 0x10000;

// EFLAGS bits the harness sets and compares.
constexpr u32 kFlagCF = 1u << 0, kFlagPF = 1u << 2, kFlagAF = 1u << 4, kFlagZF = 1u << 6,
              kFlagSF = 1u << 7, kFlagDF = 1u << 10, kFlagOF = 1u << 11;
constexpr u32 kComparedFlags = kFlagCF | kFlagPF | kFlagZF | kFlagSF | kFlagOF;

enum OracleReg : u32 { O_EAX, O_ECX, O_EDX, O_EBX, O_ESP, O_EBP, O_ESI, O_EDI };

struct OracleState {
    u32 reg[8];  // EAX ECX EDX EBX ESP EBP ESI EDI
    // In: CF PF ZF SF OF and DF (never ZF and SF together: the interpreter's
    // flag parts cannot hold both). Out: CF PF ZF SF OF.
    u32 eflags;
};

struct OracleBytes {
    u32 address;
    std::vector<u8> bytes;
};

// A guest address range of the data or stack block.
struct OracleRange {
    u32 address;
    u32 size;
};

struct OracleCase {
    std::string name;
    std::string code;                      // nasm lines
    OracleState in;                        // ESP (0: kOracleStackTop) points at the return address
    u32 undefined_flags = 0;               // flags x86 leaves undefined here; AF is never compared
    std::vector<OracleBytes> memory = {};  // written over the data pattern before the run
    u32 fs_base = 0;                       // interpreter only: Unicorn has no FS here
    // Left out of the exact memory comparison and handed back from both
    // engines instead, for results the caller compares within a tolerance.
    std::vector<OracleRange> read_back = {};
};

struct OracleOutcome {
    OracleState ours, theirs;
    std::string difference;  // empty when the engines agree
    // The bytes of each read_back range after the run, per engine.
    std::vector<std::vector<u8>> read_back_ours = {}, read_back_theirs = {};
};

// Runs every case through both engines; one outcome per case.
std::vector<OracleOutcome> oracle_run(const std::vector<OracleCase>& cases);
// As oracle_run, with a gtest failure for every case where they disagree.
void expect_oracle_agrees(const std::vector<OracleCase>& cases);

// Runs one case through the interpreter alone (for what Unicorn cannot
// map, FS-relative operands); answers the state after it. Guest memory
// stays as the case left it, readable through oracle_our_memory.
OracleState oracle_run_ours(const OracleCase& c);
const u8* oracle_our_memory(u32 address);

// A u32 at a guest address, little-endian, as OracleBytes.
OracleBytes oracle_word(u32 address, u32 value, u32 size = 4);

// Fixed-seed random states for sweeps.
struct OracleRandom {
    u64 state;
    u32 next();
    u32 below(u32 n);
    bool chance(u32 percent);
};
// A value of the given width: edge values (0, 1, the sign boundaries, all
// ones) half of the time, else random bits.
u32 oracle_random_value(OracleRandom& rng, u32 bits);
// A 32-bit value near v (v itself, one either side, the sign bit flipped)
// for two thirds of the time, else a fresh oracle_random_value.
u32 oracle_related_value(OracleRandom& rng, u32 v);
// Random CF PF ZF SF OF, never ZF and SF together.
u32 oracle_random_eflags(OracleRandom& rng);
// Random registers (ESP at the stack top) and random flags.
OracleState oracle_random_state(OracleRandom& rng);

// A memory operand chosen at random among the address forms (base, index,
// scale, 8- or 32-bit displacement, absolute, base equal to index, sums that
// wrap): its nasm text without size keyword, e.g. "[ebx+ecx*4-0x10]", and
// the address it reaches in the data block, aligned to size. The registers
// it uses are set in state; registers in avoid_mask (bit per register
// number) are left alone and never used. ESP may be the base, at its value.
struct OracleAddress {
    std::string text;
    u32 address;
    u32 regs_used;  // bit per register number
};
OracleAddress oracle_random_address(OracleRandom& rng, OracleState& state, u32 size, u32 avoid_mask,
                                    bool want_index);

// Register names by width (8, 16, 32) and x86 number (AL CL DL BL AH CH DH BH
// for bytes).
const char* oracle_reg_name(u32 bits, u32 n);
// "0x..." for a value.
std::string oracle_hex(u32 value);
