// The MOV and single-operand families: every entry of every table against
// the generic handler of its op, every entry reached by real bytes through
// the decoder and selector, those bytes against Unicorn, and the forms the
// families must leave to other handlers (16-bit moves from 66 0F B7/BF, LEA
// under FS, the 16-bit CMOV).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "interp/alu.h"
#include "interp/decoder.h"
#include "interp/families/mov_single/blocks.h"
#include "interp/handlers.h"
#include "tests/interp/family_harness.h"

namespace {

constexpr u32 kRuns = 24;

// A run that wrote ESP puts the result in ESI and takes the stack back, so
// the case can end through its return address.
const char* const kRestoreEsp = "mov esi, esp\nmov esp, STACK_TOP";

// An index register alone decides via_ea: a shape with one has its address worked out through EA,
// while a base without an index does not. Shapes that touch no memory pass operand_bytes 0.
MemberShape shape_of(u32 op, u32 dst, u32 src, u32 base, u32 index, u32 operand_bytes) {
    MemberShape s{};
    s.rec.op = static_cast<u16>(op);
    s.rec.dst = static_cast<u8>(dst);
    s.rec.src = static_cast<u8>(src);
    s.rec.base = static_cast<u8>(base);
    s.rec.index = static_cast<u8>(index);
    s.operand_bytes = operand_bytes;
    s.via_ea = index != REG_NONE;
    return s;
}
MemberShape register_shape(u32 op, u32 dst, u32 src = 0) {
    return shape_of(op, dst, src, REG_NONE, REG_NONE, 0);
}
// By base (0-8), or via EA for base kViaEaBase (base EBX, index ESI).
constexpr u32 kViaEaBase = 99;
// For a store or a push the register operand is not dst, so callers pass dst 0 and, where there is
// a register source, fill in rec.src afterwards.
MemberShape memory_shape(u32 op, u32 dst, u32 base, u32 bytes) {
    if (base == kViaEaBase) return shape_of(op, dst, 0, REG_EBX, REG_ESI, bytes);
    return shape_of(op, dst, 0, base, REG_NONE, bytes);
}

// Both ends are included: range_of(1, 31) gives 31 values, and first above last gives none. last
// must stay below the largest u32, or i <= last would hold for every i and the loop would not end.
std::vector<u32> range_of(u32 first, u32 last) {
    std::vector<u32> v;
    for (u32 i = first; i <= last; ++i) v.push_back(i);
    return v;
}

// width is the log2 of the operand size: 0 for a byte, 1 for 16 bits, 2 for 32 bits. Byte
// registers need their own codes because numbers 4-7 name AH, CH, DH and BH there, not ESP to EDI.
// Widths 1 and 2 share one code.
u32 code_of(u32 width, u32 n) { return width == 0 ? byte_reg_code(n) : reg_code(n); }

// The seed is built from the table position, so an entry gets the same random inputs in each run
// of the test and a failure can be repeated.
void check(HandlerFn member, MemberShape shape, const std::string& name, u64 seed) {
    SCOPED_TRACE(name);
    expect_member_matches_generic(member, shape, name, kRuns, seed);
}

}  // namespace

// The twelve rows are INC, DEC, NOT and NEG, each in three widths, and each row owns two ops,
// register form first. Slots 0-7 are registers and 8-16 are the nine bases. Row 4, slot 10 is thus
// the 16-bit DEC on memory with base 2: width 4 % 3 = 1, op OP_INC_R8 + 9, two operand bytes.
TEST(MovSingleMembers, UnaryEntriesMatchTheirGenericHandlers) {
    for (u32 row = 0; row < 12; ++row) {
        const u32 width = row % 3;
        const u32 op = OP_INC_R8 + 2 * row;
        for (u32 slot = 0; slot < 17; ++slot) {
            const std::string name = std::string(op_names[op + (slot >= 8)]) + " slot " +
                                     std::to_string(slot);
            const MemberShape s = slot < 8 ? register_shape(op, code_of(width, slot))
                                           : memory_shape(op + 1, 0, slot - 8, 1u << width);
            check(unary_handlers[row][slot], s, name, row * 100 + slot);
        }
        // The loop stops short of slot 17, which must stay empty: these rows have no entry for an
        // address via EA.
        EXPECT_EQ(unary_handlers[row][17], nullptr);
    }
}

// A block holds three runs: eight source registers per destination, then nine bases per
// destination, then one via-EA entry per destination. Place kMovxM + 20 is therefore destination 2
// with base 2, since 20 / 9 = 2 and 20 % 9 = 2. Even k reads a byte and odd k a 16-bit source; the
// width 2 given to code_of for the latter just selects the non-byte register codes.
TEST(MovSingleMembers, MovxEntriesMatchTheirGenericHandlers) {
    for (u32 k = 0; k < 4; ++k) {
        const u32 op = OP_MOVZX8_R + 2 * k;
        const bool byte_source = k % 2 == 0;
        for (u32 i = 0; i < kMovxBlockSize; ++i) {
            MemberShape s;
            if (i < kMovxM)
                s = register_shape(op, reg_code(i / 8), code_of(byte_source ? 0 : 2, i % 8));
            else if (i < kMovxMEa)
                s = memory_shape(op + 1, reg_code((i - kMovxM) / 9), (i - kMovxM) % 9,
                                 byte_source ? 1 : 2);
            else
                s = memory_shape(op + 1, reg_code(i - kMovxMEa), kViaEaBase, byte_source ? 1 : 2);
            check(movx_handlers[k][i], s, std::string(op_names[s.rec.op]) + " " +
                                              std::to_string(i), k * 1000 + i);
        }
    }
}

// Rows 0-2 are each bound to one operation with a fixed count of 1-31, SAL sharing the row of SHL.
// Row 3 takes what is left: the rotates with any count, and the shifts when the count is 0 or
// comes from CL. The kind travels in the record's src field.
TEST(MovSingleMembers, Shift32EntriesMatchTheirGenericHandlers) {
    // The operations each row is given, and the count words it sees.
    const std::vector<u32> kinds[4] = {
        {SHIFT_SHL, SHIFT_SAL}, {SHIFT_SHR}, {SHIFT_SAR}, range_of(SHIFT_ROL, SHIFT_SAR)};
    std::vector<u32> any_counts = range_of(0, 31);
    any_counts.push_back(kShiftCountCl);
    for (u32 row = 0; row < 4; ++row) {
        for (u32 r = 0; r < 8; ++r) {
            for (u32 kind : kinds[row]) {
                MemberShape s = register_shape(OP_SHIFT_R32, reg_code(r), kind);
                if (row < 3) {
                    s.imm_values = range_of(1, 31);
                } else {
                    // The shifts come here by CL or with a count of 0 only.
                    s.imm_values = kind >= SHIFT_SHL ? std::vector<u32>{0, kShiftCountCl}
                                                     : any_counts;
                    // One row 3 entry per register serves all eight kinds, so it can learn the
                    // kind only from src at run time. Rows 0-2 have it built in.
                    s.reads_src = true;
                }
                check(shift32_handlers[row][r], s,
                      "shift32 row " + std::to_string(row) + " reg " + std::to_string(r) +
                          " kind " + std::to_string(kind),
                      row * 100 + r * 10 + kind);
            }
        }
    }
}

// Places 0-7 push a register, 8-15 pop one and 16-24 push memory by base. Place 20, for example,
// is a push from memory with base 4. Place 25 must be empty, and a push with an indexed address
// has no entry here.
TEST(MovSingleMembers, StackEntriesMatchTheirGenericHandlers) {
    for (u32 i = 0; i < 25; ++i) {
        MemberShape s = i < 8    ? register_shape(OP_PUSH_R, reg_code(i))
                        : i < 16 ? register_shape(OP_POP_R, reg_code(i - 8))
                                 : memory_shape(OP_PUSH_M, 0, i - 16, 4);
        s.uses_stack = true;
        check(stack_handlers[i], s, "stack " + std::to_string(i), i);
    }
    EXPECT_EQ(stack_handlers[25], nullptr);
}

// LEA only computes the address, hence operand size 0. The first 72 places are destination times
// nine plus base, the last eight take the address via EA, so place 75 is destination 3 via EA.
TEST(MovSingleMembers, LeaEntriesMatchTheirGenericHandler) {
    for (u32 i = 0; i < 80; ++i) {
        const MemberShape s = i < 72 ? memory_shape(OP_LEA, reg_code(i / 9), i % 9, 0)
                                     : memory_shape(OP_LEA, reg_code(i - 72), kViaEaBase, 0);
        check(lea_handlers[i], s, "lea " + std::to_string(i), i);
    }
}

// Both blocks are laid out like the MOVZX and MOVSX blocks, but each source is 32 bits wide. Block
// 0 multiplies the destination by the source, block 1 multiplies the source by an immediate.
TEST(MovSingleMembers, ImulEntriesMatchTheirGenericHandlers) {
    for (u32 block = 0; block < 2; ++block) {
        const u32 op = block == 0 ? OP_IMUL_RR32 : OP_IMUL_RRI32;
        for (u32 i = 0; i < kMovxBlockSize; ++i) {
            MemberShape s;
            if (i < kMovxM)
                s = register_shape(op, reg_code(i / 8), reg_code(i % 8));
            else if (i < kMovxMEa)
                s = memory_shape(op + 1, reg_code((i - kMovxM) / 9), (i - kMovxM) % 9, 4);
            else
                s = memory_shape(op + 1, reg_code(i - kMovxMEa), kViaEaBase, 4);
            check(imul_handlers[block][i], s,
                  std::string(op_names[s.rec.op]) + " " + std::to_string(i), block * 1000 + i);
        }
    }
}

// The condition is not part of the table index but arrives as the immediate, so each SETcc and
// CMOVcc entry is run with all 16 conditions. CMOV and XCHG places are destination times eight
// plus source: place 19 is destination 2, source 3. The offsets 100 and 200 keep the seeds of the
// three groups apart.
TEST(MovSingleMembers, SetccCmovAndXchgEntriesMatchTheirGenericHandlers) {
    for (u32 i = 0; i < 8; ++i) {
        MemberShape s = register_shape(OP_SETCC_R, byte_reg_code(i));
        s.imm_values = range_of(0, 15);
        check(setcc_handlers[i], s, "setcc " + std::to_string(i), i);
    }
    for (u32 i = 0; i < 64; ++i) {
        MemberShape s = register_shape(OP_CMOV_RR, reg_code(i / 8), reg_code(i % 8));
        s.imm_values = range_of(0, 15);
        check(cmov_handlers[i], s, "cmov " + std::to_string(i), 100 + i);
        check(xchg_handlers[i], register_shape(OP_XCHG_RR32, reg_code(i / 8), reg_code(i % 8)),
              "xchg " + std::to_string(i), 200 + i);
    }
}

namespace {

// Indexed by width, so the order 8, 16, 32 bits must match code_of and the op arithmetic below.
const HandlerFn* const kMovRows[3] = {alu_block_MOV8.data(), alu_block_MOV16.data(),
                                      alu_block_MOV32.data()};

}  // namespace

// Each width has five consecutive ops, one per form, so op + form picks the generic handler to
// compare with. Within a row the forms follow one another as register-register,
// register-immediate, load, load via EA, store, store via EA and immediate to memory; the chain of
// comparisons relies on the kAlu offsets rising in that order.
TEST(MovSingleMembers, MovEntriesMatchTheirGenericHandlers) {
    for (u32 width = 0; width < 3; ++width) {
        const u32 op = OP_MOV_RR8 + 5 * width;  // + form
        const u32 bytes = 1u << width;
        const auto reg = [&](u32 n) { return code_of(width, n); };
        for (u32 i = 0; i < kAluRowSize - 1; ++i) {
            MemberShape s;
            if (i < kAluRI) {
                s = register_shape(op + FORM_RR, reg(i / 8), reg(i % 8));
            } else if (i < kAluRM) {
                s = register_shape(op + FORM_RI, reg(i - kAluRI));
            } else if (i < kAluRMEa) {
                s = memory_shape(op + FORM_RM, reg((i - kAluRM) / 9), (i - kAluRM) % 9, bytes);
            } else if (i < kAluMR) {
                s = memory_shape(op + FORM_RM, reg(i - kAluRMEa), kViaEaBase, bytes);
            } else if (i < kAluMREa) {
                s = memory_shape(op + FORM_MR, 0, (i - kAluMR) % 9, bytes);
                // In a store the table's register number is the source; dst stays 0 because the
                // destination is memory.
                s.rec.src = static_cast<u8>(reg((i - kAluMR) / 9));
            } else if (i < kAluMI) {
                s = memory_shape(op + FORM_MR, 0, kViaEaBase, bytes);
                s.rec.src = static_cast<u8>(reg(i - kAluMREa));
            } else {
                s = memory_shape(op + FORM_MI, 0, i - kAluMI, bytes);
            }
            check(kMovRows[width][i], s, std::string(op_names[s.rec.op]) + " " + std::to_string(i),
                  width * 1000 + i);
        }
        EXPECT_EQ(kMovRows[width][kAluRowSize - 1], nullptr);
    }
}

// Walks the same row layout in reverse: from the place in the table it works out an instruction
// that ought to land there, encodes it, and checks that the decoder and selector answer exactly
// that entry. The Unicorn comparison runs once at the end, over the collected cases.
TEST(MovSingleSelection, MovBytesReachTheirEntriesAndAgreeWithUnicorn) {
    if (!handler_tables.alu_blocks || handler_tables.alu_blocks[27] != kMovRows[0])
        GTEST_SKIP() << "alu_blocks does not hold the MOV rows in this build";
    OracleRandom rng{0x101};
    std::vector<OracleCase> cases;
    const AluEncoding& mov = kAluEncodings[FAM_MOV];
    for (u32 width = 0; width < 3; ++width) {
        for (u32 i = 0; i < kAluRowSize - 1; ++i) {
            u32 form, reg = 0, other = 0, base = REG_NONE;
            bool with_index = false;
            if (i < kAluRI) form = FORM_RR, reg = i / 8, other = i % 8;
            else if (i < kAluRM) form = FORM_RI, reg = i - kAluRI;
            else if (i < kAluRMEa) form = FORM_RM, reg = (i - kAluRM) / 9, base = (i - kAluRM) % 9;
            else if (i < kAluMR) form = FORM_RM, reg = i - kAluRMEa, with_index = true;
            else if (i < kAluMREa) form = FORM_MR, reg = (i - kAluMR) / 9, base = (i - kAluMR) % 9;
            else if (i < kAluMI) form = FORM_MR, reg = i - kAluMREa, with_index = true;
            else form = FORM_MI, base = i - kAluMI;
            // The entry for an indexed address does not depend on the base, so a random one of the
            // nine is used and each must lead to the same place.
            if (with_index) base = rng.below(9);
            Encoded e = alu_encode(rng, mov, width, form, reg, other, base, with_index, true);
            // A0-A3: the accumulator and an absolute address.
            if (reg == 0 && base == REG_NONE && !with_index && (form == FORM_RM || form == FORM_MR) &&
                rng.chance(50)) {
                // The short encodings carry no ModRM byte, only the address in little-endian
                // order, and must reach the same entry as the long form. A 32-bit load becomes A1,
                // a byte store A2 and a 16-bit store 66 A3.
                std::vector<u8> b;
                if (width == 1) b.push_back(0x66);
                b.push_back(static_cast<u8>((form == FORM_RM ? 0xA0 : 0xA2) + (width != 0)));
                for (u32 k = 0; k < 4; ++k) b.push_back(static_cast<u8>(e.address >> 8 * k));
                e.bytes = b;
            }
            SCOPED_TRACE(std::to_string(width) + "/" + std::to_string(i) + " " + db_line(e.bytes));
            const Selected s = decode_and_select(e.bytes);
            EXPECT_EQ(s.handler, kMovRows[width][i]);
            EXPECT_EQ(s.wants_address_record != 0, with_index);
            OracleCase c = alu_oracle_case(op_names[s.rec.op], e);
            // Only these forms write a register, and register 4 is ESP or SP only for the wider
            // widths; for bytes it is AH, which leaves the stack pointer usable.
            const bool writes_esp =
                width != 0 && reg == REG_ESP && (form == FORM_RR || form == FORM_RI || form == FORM_RM);
            if (writes_esp) c.code += std::string("\n") + kRestoreEsp;
            cases.push_back(c);
        }
    }
    expect_oracle_agrees(cases);
}

namespace {

// One entry reached by real bytes: the bytes, the handler the selector must
// answer, and what the Unicorn case needs around them.
struct EntryCase {
    std::string name;
    Encoded e;
    HandlerFn want;
    std::string before = {}, after = {};  // nasm lines around the bytes
    u32 undefined_flags = 0;
};

// Little-endian: imm_bytes(0x12345678, 2) gives 78 56, dropping the upper bytes.
std::vector<u8> imm_bytes(u32 v, u32 n) {
    std::vector<u8> b;
    for (u32 i = 0; i < n; ++i) b.push_back(static_cast<u8>(v >> 8 * i));
    return b;
}

// A register or memory operand of an entry: register n, or base 0-8 / via EA.
struct Operand {
    bool memory;
    u32 n;  // register or base
    bool via_ea;
};

// With via_ea set, o.n is ignored and the base is drawn at random, since the via-EA entries are
// not told apart by base.
Encoded encode(OracleRandom& rng, const std::vector<u8>& opcode, u32 reg, const Operand& o,
               u32 bytes, const std::vector<u8>& immediate = {}) {
    return modrm_encode(rng, opcode, reg, o.memory, o.via_ea ? rng.below(9) : o.n, o.via_ea, bytes,
                        immediate);
}

// Turns a table place back into its operand and writes the destination number to *d. Shared by
// MOVZX, MOVSX and IMUL, whose blocks have one layout, so a change to that layout must be made
// here as well as in the member tests.
Operand operand_of_movx_slot(u32 i, u32* d) {
    if (i < kMovxM) {
        *d = i / 8;
        return {false, i % 8, false};
    }
    if (i < kMovxMEa) {
        *d = (i - kMovxM) / 9;
        return {true, (i - kMovxM) % 9, false};
    }
    *d = i - kMovxMEa;
    return {true, 0, true};
}

// Builds at least one instruction per table entry, with equivalent encodings chosen at random. All
// draws come from one generator, so adding or moving a draw changes every case after it.
std::vector<EntryCase> entry_cases(OracleRandom& rng) {
    std::vector<EntryCase> out;
    auto add = [&](std::string name, Encoded e, HandlerFn want, bool writes_esp,
                   u32 undefined = 0) {
        out.push_back({std::move(name), std::move(e), want, "", writes_esp ? kRestoreEsp : "",
                       undefined});
    };
    // INC DEC NOT NEG.
    for (u32 row = 0; row < 12; ++row) {
        const u32 kind = row / 3, width = row % 3;
        for (u32 slot = 0; slot < 17; ++slot) {
            const Operand o{slot >= 8, slot < 8 ? slot : slot - 8, false};
            std::vector<u8> opcode;
            if (width == 1) opcode.push_back(0x66);
            // INC and DEC of a 16- or 32-bit register also have one-byte encodings, 40-47 and
            // 48-4F; DEC EBX is 0x40 + 8 + 3 = 4B. Both encodings must select the same entry.
            const bool short_form = width != 0 && !o.memory && kind < 2 && rng.chance(50);
            Encoded e;
            if (short_form) {
                opcode.push_back(static_cast<u8>(0x40 + 8 * kind + slot));
                // Called for the random start state alone; its bytes are replaced by the short
                // opcode, including the 66 prefix if there is one.
                e = modrm_encode(rng, {}, 0, false, 0, false, 0);
                e.bytes = opcode;
            } else {
                // kind doubles as the ModRM reg field. Row 10 has kind 3 and width 1, which gives
                // 66 F7 /3, a 16-bit NEG.
                opcode.push_back(static_cast<u8>((kind < 2 ? 0xFE : 0xF6) + (width != 0)));
                e = encode(rng, opcode, kind, o, 1u << width);  // /0 /1 of FE FF, /2 /3 of F6 F7
            }
            add(std::string(op_names[OP_INC_R8 + 2 * row + o.memory]) + " " +
                    std::to_string(slot),
                e, unary_handlers[row][slot], width != 0 && slot == REG_ESP);
        }
    }
    // MOVZX MOVSX.
    static const u8 kMovxOpcodes[4] = {0xB6, 0xB7, 0xBE, 0xBF};
    for (u32 k = 0; k < 4; ++k) {
        for (u32 i = 0; i < kMovxBlockSize; ++i) {
            u32 d;
            const Operand o = operand_of_movx_slot(i, &d);
            add(std::string(op_names[OP_MOVZX8_R + 2 * k + o.memory]) + " " + std::to_string(i),
                encode(rng, {0x0F, kMovxOpcodes[k]}, d, o, k % 2 ? 2 : 1), movx_handlers[k][i],
                d == REG_ESP);
        }
    }
    // IMUL: 0F AF, then 69 and 6B.
    for (u32 block = 0; block < 2; ++block) {
        for (u32 i = 0; i < kMovxBlockSize; ++i) {
            u32 d;
            const Operand o = operand_of_movx_slot(i, &d);
            Encoded e;
            if (block == 0) {
                e = encode(rng, {0x0F, 0xAF}, d, o, 4);
            } else if (rng.chance(50)) {
                // The sign-extended byte immediate and the full 32-bit one share an entry, so
                // either encoding may stand for it.
                e = encode(rng, {0x6B}, d, o, 4, imm_bytes(rng.next(), 1));
            } else {
                e = encode(rng, {0x69}, d, o, 4, imm_bytes(oracle_random_value(rng, 32), 4));
            }
            // x86 leaves SF, ZF and PF undefined after IMUL, so they are named as such to the
            // comparison with Unicorn.
            add(std::string(op_names[OP_IMUL_RR32 + 2 * block + o.memory]) + " " +
                    std::to_string(i),
                e, imul_handlers[block][i], d == REG_ESP, kFlagSF | kFlagZF | kFlagPF);
        }
    }
    // Shifts of 32-bit registers: C1 ib, D1 (by one), D3 (by CL).
    for (u32 r = 0; r < 8; ++r) {
        for (u32 kind = 0; kind < 8; ++kind) {
            if (kind == SHIFT_SAL) continue;  // the alias Unicorn need not know
            for (u32 form = 0; form < 4; ++form) {
                Encoded e;
                u32 count;
                if (form == 0) {
                    // Counts run past 31 on purpose, because x86 uses only the low five bits: 35
                    // shifts by 3, and 32 shifts by 0.
                    count = rng.below(40);
                    e = modrm_encode(rng, {0xC1}, kind, false, r, false, 0,
                                     imm_bytes(count, 1));
                } else if (form == 1) {
                    count = 1;
                    e = modrm_encode(rng, {0xD1}, kind, false, r, false, 0);
                } else {
                    e = modrm_encode(rng, {0xD3}, kind, false, r, false, 0);
                    // Sets CL to 0x20, whose low five bits are 0, so a count that is nonzero
                    // before masking but zero after it is covered for every kind and register.
                    if (form == 3) e.state.reg[O_ECX] = (e.state.reg[O_ECX] & ~0xFFu) | 0x20;
                    count = e.state.reg[O_ECX] & 0xFF;
                }
                const u32 n = count & 31;
                // Only a SHL, SHR or SAR with a nonzero constant count has a row of its own. SHR
                // by 35 has n = 3 and goes to row 1; SHR by 32 has n = 0 and goes to row 3, as do
                // all rotates and all counts from CL.
                const bool straight = form < 2 && n != 0 && kind >= SHIFT_SHL;
                const u32 row = straight ? (kind == SHIFT_SHR ? 1 : kind == SHIFT_SAR ? 2 : 0) : 3;
                // OF is compared only when the masked count is 1, as x86 leaves it undefined for
                // larger counts.
                add("shift " + std::to_string(kind) + " reg " + std::to_string(r), e,
                    shift32_handlers[row][r], r == REG_ESP, n == 1 ? 0 : kFlagOF);
            }
        }
    }
    // PUSH and POP, each with its way back.
    for (u32 i = 0; i < 25; ++i) {
        EntryCase c;
        c.name = "stack " + std::to_string(i);
        c.want = stack_handlers[i];
        if (i < 8) {
            c.e = modrm_encode(rng, {}, 0, false, 0, false, 0);
            c.e.bytes = {static_cast<u8>(0x50 + i)};
            // Takes the pushed value off again, which keeps the return address reachable and puts
            // the value in ECX, where the comparison can see it.
            c.after = "pop ecx";
        } else if (i < 16) {
            c.e = modrm_encode(rng, {}, 0, false, 0, false, 0);
            c.e.bytes = {static_cast<u8>(0x58 + i - 8)};
            // Gives POP a random value of its own, so it does not consume the return address. POP
            // ESP loads that value into the stack pointer, hence the extra restore.
            c.before = "push dword " + oracle_hex(rng.next());
            if (i - 8 == REG_ESP) c.after = kRestoreEsp;
        } else {
            c.e = encode(rng, {0xFF}, 6, {true, i - 16, false}, 4);
            c.after = "pop ecx";
        }
        out.push_back(c);
    }
    // LEA.
    for (u32 i = 0; i < 80; ++i) {
        const u32 d = i < 72 ? i / 9 : i - 72;
        add("lea " + std::to_string(i),
            encode(rng, {0x8D}, d, {true, i < 72 ? i % 9 : 0, i >= 72}, 4), lea_handlers[i],
            d == REG_ESP);
    }
    // SETcc, CMOVcc, XCHG (87 both ways, and 91-97).
    for (u32 i = 0; i < 8; ++i)
        add("setcc " + std::to_string(i),
            modrm_encode(rng, {0x0F, static_cast<u8>(0x90 + rng.below(16))}, 0, false, i, false, 0),
            setcc_handlers[i], false);
    for (u32 i = 0; i < 64; ++i) {
        const u32 d = i / 8, s = i % 8;
        add("cmov " + std::to_string(i),
            modrm_encode(rng, {0x0F, static_cast<u8>(0x40 + rng.below(16))}, d, false, s, false,
                         0),
            cmov_handlers[i], d == REG_ESP);
        Encoded x = modrm_encode(rng, {0x87}, s, false, d, false, 0);  // dst r/m, src reg
        // 90+s exchanges EAX with register s, so it fits only destination 0; s = 3 gives 93. s = 0
        // is left out because 90 is NOP and would not select an exchange.
        if (d == 0 && s != 0 && rng.chance(50)) x.bytes = {static_cast<u8>(0x90 + s)};
        // An exchange writes both operands, so ESP on either side needs the restore.
        add("xchg " + std::to_string(i), x, xchg_handlers[i], d == REG_ESP || s == REG_ESP);
    }
    return out;
}

}  // namespace

TEST(MovSingleSelection, RealBytesReachEveryEntryAndAgreeWithUnicorn) {
    OracleRandom rng{0x25};
    const std::vector<EntryCase> cases = entry_cases(rng);
    std::vector<OracleCase> oracle;
    for (const EntryCase& c : cases) {
        SCOPED_TRACE(c.name + " (" + db_line(c.e.bytes) + ")");
        const Selected s = decode_and_select(c.e.bytes);
        // Checked first, so that an empty table place cannot match a selector that answers null.
        ASSERT_NE(c.want, nullptr);
        EXPECT_EQ(s.handler, c.want);
        // An address record is wanted exactly when the decoded operand has an index register.
        EXPECT_EQ(s.wants_address_record != 0, s.rec.index != REG_NONE);
        OracleCase o = alu_oracle_case(c.name, c.e);
        o.code = (c.before.empty() ? "" : c.before + "\n") + o.code +
                 (c.after.empty() ? "" : "\n" + c.after);
        o.undefined_flags = c.undefined_flags;
        oracle.push_back(o);
    }
    expect_oracle_agrees(oracle);
}

TEST(MovSingleSelection, FormsWithoutMembersKeepTheirOwnHandlers) {
    struct Case {
        const char* what;
        std::vector<u8> bytes;
        u16 op;
    } const cases[] = {
        // 66 0F B7/BF stay 16-bit moves, which keep bits 16-31.
        {"movzx cx, ax", {0x66, 0x0F, 0xB7, 0xC8}, OP_MOV_RR16},
        {"movsx dx, [esi]", {0x66, 0x0F, 0xBF, 0x16}, OP_MOV_RM16},
        // A 16-bit CMOV is the generic handler's.
        {"cmove cx, ax", {0x66, 0x0F, 0x44, 0xC8}, OP_CMOV_RR},
        {"cmovne cx, [esi]", {0x66, 0x0F, 0x45, 0x0E}, OP_CMOV_RM},
        {"movzx ax, cl", {0x66, 0x0F, 0xB6, 0xC1}, OP_MOVZX8W_R},
        {"imul ax, cx", {0x66, 0x0F, 0xAF, 0xC1}, OP_IMUL_RR16},
        {"shl ax, 3", {0x66, 0xC1, 0xE0, 0x03}, OP_SHIFT_R16},
        {"shl dword [eax], 1", {0xD1, 0x20}, OP_SHIFT_M32},
        {"xchg al, cl", {0x86, 0xC8}, OP_XCHG_RR8},
        {"xchg [eax], ecx", {0x87, 0x08}, OP_XCHG_MR32},
        {"pop dword [eax]", {0x8F, 0x00}, OP_POP_M},
        {"sete byte [eax]", {0x0F, 0x94, 0x00}, OP_SETCC_M},
        {"lea ax, [ebx+2]", {0x66, 0x8D, 0x43, 0x02}, OP_LEA16},
        {"inc dword fs:[eax]", {0x64, 0xFF, 0x00}, OP_INC_M32},
        {"movzx eax, byte fs:[0]", {0x64, 0x0F, 0xB6, 0x05, 0, 0, 0, 0}, OP_MOVZX8_M},
        {"push dword fs:[0]", {0x64, 0xFF, 0x35, 0, 0, 0, 0}, OP_PUSH_M},
        {"imul eax, fs:[esi+8]", {0x64, 0x0F, 0xAF, 0x46, 0x08}, OP_IMUL_RM32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Selected s = decode_and_select(c.bytes);
        EXPECT_EQ(s.rec.op, c.op);
        // The two 16-bit moves have entries in the MOV tables, so only their op is checked. Every
        // other case must answer its generic handler and ask for no address record.
        if (c.op != OP_MOV_RR16 && c.op != OP_MOV_RM16) {
            EXPECT_EQ(s.handler, generic_handlers[c.op]);
            EXPECT_EQ(s.wants_address_record, 0);
        }
    }
    // LEA under FS is an ordinary LEA: its member, with an address record
    // where it has an index.
    Selected s = decode_and_select({0x64, 0x8D, 0x43, 0x08});
    // The bytes are lea eax, fs:[ebx+8]: destination 0 and base EBX, no index. The next ones are
    // lea eax, fs:[ebx+ecx*4], whose index moves it to the via-EA places, 72 + destination 0.
    EXPECT_EQ(s.handler, lea_handlers[0 * 9 + REG_EBX]);
    s = decode_and_select({0x64, 0x8D, 0x04, 0x8B});
    EXPECT_EQ(s.handler, lea_handlers[72]);
    EXPECT_EQ(s.wants_address_record, 1);
}

TEST(MovSingleSelection, MendedFormsAgreeWithUnicorn) {
    OracleRandom rng{0x66};
    std::vector<OracleCase> cases;
    const char* const code[] = {
        "db 0x66, 0x0F, 0xB7, 0xC8",   // movzx cx, ax: bits 16-31 of ECX stay
        "db 0x66, 0x0F, 0xBF, 0xD3",   // movsx dx, bx
        "db 0x66, 0x0F, 0xB7, 0x0D\ndd DATA + 0x10",  // movzx cx, [DATA + 0x10]
        "db 0x66, 0x0F, 0xBF, 0x0D\ndd DATA + 0x11",  // movsx cx, [DATA + 0x11]
        "cmove cx, ax",
        "cmovne dx, bx",
        "cmovb si, [DATA + 0x20]",
        "cmovae di, [DATA + 0x22]",
        "cmovl ax, sp",
        "lea eax, [fs:ebx + 8]",
        "lea ecx, [fs:ebx + esi*4 + 8]",
        "lea edx, [fs:0x30]",
    };
    for (const char* c : code) {
        for (int k = 0; k < 6; ++k) {
            OracleCase o{c, c, oracle_random_state(rng)};
            // The memory operands above read at or shortly after these two addresses, so random
            // data goes there for each case.
            o.memory = {oracle_word(kOracleDataBase + 0x10, rng.next()),
                        oracle_word(kOracleDataBase + 0x20, rng.next())};
            cases.push_back(o);
        }
    }
    expect_oracle_agrees(cases);
    // LEA yields the offset: an FS base (Unicorn has none here) adds nothing.
    for (OracleCase c : cases) {
        if (c.code.rfind("lea", 0) != 0) continue;
        SCOPED_TRACE(c.code);
        const OracleState plain = oracle_run_ours(c);
        // Changes this loop's copy only. With a nonzero base, an LEA that added it would differ
        // from the plain run in its destination register.
        c.fs_base = 0x7FFDE000;
        const OracleState with_fs = oracle_run_ours(c);
        for (u32 r = 0; r < 8; ++r) EXPECT_EQ(with_fs.reg[r], plain.reg[r]) << "register " << r;
    }
}
