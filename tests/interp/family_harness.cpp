/*
 * Runs one instruction handler at a time on random register and memory state and checks
 * specialised handlers against the generic one for the same operation. A run puts the handler in
 * the first record and a capturing handler in the second, enters the chain, and saves the
 * registers, the record reached, the stack depth and the memory page. The records and the captured
 * result are shared globals, so runs must not overlap and a result has to be copied out before the
 * next. The second half builds random but valid x86 encodings whose memory operands land on a
 * chosen address, for decoding or for comparison with Unicorn.
 */
#include "tests/interp/family_harness.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <sstream>

#include "interp/alu.h"
#include "interp/decoder.h"
#include "interp/handlers.h"
#include "interp/interp.h"
#include "runtime/guest_memory.h"
#include "tests/interp/chain_state.h"

namespace {

// Code bytes go just past the data page but in the same region, so the page refill before a run
// leaves them alone.
constexpr u32 kHarnessCode = kHarnessPage + kHarnessPageSize;
constexpr u32 kHarnessRegion = 0x10000;

struct Capture {
    const DecodedRecord* rec;
    ChainState out;
    std::uintptr_t depth;
};
// Global because a handler's fixed parameters leave no room for a pointer to the result.
Capture captured;

// Ends the chain by returning instead of going on to another record. The address of the volatile
// local stands for the stack depth here.
void capture(HANDLER_PARAMS) {
    volatile int local = 0;
    captured = {rec, CHAIN_STATE(), reinterpret_cast<std::uintptr_t>(&local)};
}

// The records are adjacent so that a handler stepping to the next one reaches the capture record,
// which difference checks by address.
DecodedRecord records[3];

// One frame for every chain the harness runs, so the depth at the capture
// handler is the same whatever ran before it, as long as that left by a jump.
[[gnu::noinline]] void run_chain(const ChainState& in) {
    enter_chain(&records[0], guest_cpu.guest_base, in);
}

// Returns void because ASSERT_EQ needs a void function. Once the region is committed, later calls
// skip the allocation.
void ensure_memory() {
    guest_memory_reserve();
    if (!guest_range_committed(kHarnessPage, kHarnessRegion)) {
        ASSERT_EQ(guest_region_alloc(kHarnessPage, kHarnessRegion), kHarnessPage);
    }
}

// Built once from a fixed seed, so both runs of a comparison start from the same background and a
// stray write shows up against it.
const std::vector<u8>& page_pattern() {
    static const std::vector<u8> pattern = [] {
        std::vector<u8> p(kHarnessPageSize);
        OracleRandom rng{0x5EED};
        for (u8& b : p) b = static_cast<u8>(rng.next());
        return p;
    }();
    return pattern;
}

u32 edge8(OracleRandom& rng) {
    static const u8 edges[] = {0, 1, 0x7F, 0x80, 0x81, 0xFE, 0xFF};
    return edges[rng.below(std::size(edges))];
}

// 32 bits with edge values at the byte, word and dword places now and then.
u32 edge_value(OracleRandom& rng) {
    // Edges are laid over a random word in steps: 0x12345678 with 0x80 in the low byte and 0xFF in
    // the next becomes 0x1234FF80. The 16-bit step comes last because it replaces both bytes.
    u32 v = rng.next();
    if (rng.chance(25)) return oracle_random_value(rng, 32);
    if (rng.chance(50)) v = (v & ~0xFFu) | edge8(rng);
    if (rng.chance(50)) v = (v & ~0xFF00u) | (edge8(rng) << 8);
    if (rng.chance(30)) v = (v & 0xFFFF0000u) | oracle_random_value(rng, 16);
    return v;
}

struct RunInput {
    ChainState state;
    DecodedRecord rec;  // the generic handler's record
    u32 address;        // of the memory operand
    u32 operand;        // its bytes before the run
};

// Fills the registers first, then the immediate, ESP and finally the address. The displacement is
// solved from the final register values, so a later change to a base or index register would move
// the operand.
RunInput random_input(OracleRandom& rng, const MemberShape& shape) {
    RunInput in{};
    for (u32 i = 0; i < 8; ++i) in.state.reg[i] = edge_value(rng);
    in.state.res = rng.chance(30) ? 0 : edge_value(rng);
    in.state.cf = rng.below(2);
    in.state.of = rng.below(2);
    in.state.pf = rng.next() & 0xFF;
    in.state.ea = rng.next();
    // The cache pointer is a made-up value that must not be followed. The run block is compared
    // afterwards, so a member that changes it differently from the generic handler is reported.
    in.state.run = {reinterpret_cast<DispatchCache*>(std::uintptr_t{0x5A5A0000}),
                    static_cast<i32>(rng.below(1000)) + 1, rng.chance(50) ? 1 : -1,
                    static_cast<i32>(rng.below(16))};
    in.rec = shape.rec;
    // One choice is a sign-extended byte, as an imm8 form gives: 0x80 becomes 0xFFFFFF80.
    in.rec.imm = rng.chance(30) ? static_cast<u32>(static_cast<i32>(static_cast<i8>(edge8(rng))))
                                : edge_value(rng);
    if (!shape.imm_values.empty())
        in.rec.imm = shape.imm_values[rng.below(static_cast<u32>(shape.imm_values.size()))];
    if (shape.uses_stack) {
        // Room for a push below and a pop above; now and then unaligned.
        in.state.reg[REG_ESP] = kHarnessPage + 0x400 + rng.below(0x800);
        if (!rng.chance(30)) in.state.reg[REG_ESP] &= ~3u;
    }
    in.rec.disp = static_cast<i32>(rng.next());
    in.rec.eip = 0x401000;
    in.rec.length = 3;
    if (shape.operand_bytes || shape.via_ea) {
        // The 64 bytes kept free at both ends leave room in the page for the operand and for stray
        // writes beside it.
        u32 address = kHarnessPage + 64 + rng.below(kHarnessPageSize - 128);
        // The mask needs a power of two, and the size test guards it: a size of 0 would give a
        // mask of 0 and wipe the address.
        if (shape.operand_bytes && !rng.chance(30)) address &= ~(shape.operand_bytes - 1);
        const DecodedRecord& r = in.rec;
        // Must come before the index is scaled below, since the displacement depends on the shift
        // chosen here.
        if (r.index != REG_NONE && r.index_shift == 0 && shape.via_ea)
            in.rec.index_shift = static_cast<u8>(rng.below(4));
        // Register numbers of 8 and up, such as REG_NONE, add nothing to the address.
        const u32 base = r.base < 8 ? in.state.reg[r.base] : 0;
        const u32 index = r.index < 8 ? in.state.reg[r.index] << in.rec.index_shift : 0;
        // With base 0x1000, index 0x10 shifted by 2 and address 0x5000, the displacement is
        // 0x3FC0. Wrapping arithmetic makes any register values work.
        in.rec.disp = static_cast<i32>(address - base - index);
        // A member that works through ea finds the finished address here, while the generic
        // handler can still compute it from the record's fields.
        if (shape.via_ea) in.state.ea = address;
        in.address = address;
        in.operand = edge_value(rng);
    }
    return in;
}

// Restores the whole page, because the run before may have written to it, then stores the operand
// little-endian. With bytes 0 only the pattern is written.
void load_memory(const RunInput& in, u32 bytes) {
    std::memcpy(guest_ptr(kHarnessPage), page_pattern().data(), kHarnessPageSize);
    for (u32 i = 0; i < bytes; ++i)
        *guest_ptr(in.address + i) = static_cast<u8>(in.operand >> 8 * i);
}

// Every field a member must not read, changed; disp too for via EA.
DecodedRecord scrambled(OracleRandom& rng, const DecodedRecord& r, const MemberShape& shape) {
    const bool via_ea = shape.via_ea;
    DecodedRecord s = r;
    // In range, so a handler that does read them stays inside the register file.
    s.op = static_cast<u16>(rng.below(kOpCount));
    s.dst = static_cast<u8>(rng.below(32));
    // The immediate stays as it is, and src stays when the shape says the member reads it. A
    // member that relies on a scrambled field will usually differ from the generic handler.
    if (!shape.reads_src) s.src = static_cast<u8>(rng.below(32));
    s.base = static_cast<u8>(rng.below(9));
    s.index = static_cast<u8>(rng.below(9));
    s.index_shift = static_cast<u8>(rng.below(4));
    s.eip = rng.next();
    s.length = static_cast<u8>(rng.next());
    s.link = reinterpret_cast<void*>(std::uintptr_t{0xBAD0000});
    if (via_ea) s.disp = static_cast<i32>(rng.next());
    return s;
}

struct Outcome {
    Capture capture;
    std::vector<u8> page;
};

// Kept out of line so that runs called from the same frame have comparable stack depths.
[[gnu::noinline]] Outcome run_one(HandlerFn h, const DecodedRecord& r, const RunInput& in,
                                  u32 bytes) {
    load_memory(in, bytes);
    records[0] = r;
    // Must follow the copy of r, which brings its own handler field along.
    records[0].handler = h;
    records[1] = DecodedRecord{};
    records[1].handler = capture;
    // Clearing this leaves a null record pointer if the chain never gets to capture, and
    // difference then reports it.
    captured = {};
    run_chain(in.state);
    Outcome o{captured,
              std::vector<u8>(guest_ptr(kHarnessPage), guest_ptr(kHarnessPage) + kHarnessPageSize)};
    return o;
}

std::string hex(u32 v) { return oracle_hex(v); }

std::string describe(const ChainState& s) {
    static const char* const names[8] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};
    std::ostringstream o;
    for (u32 i = 0; i < 8; ++i) o << names[i] << "=" << hex(s.reg[i]) << " ";
    o << "res=" << hex(s.res) << " cf=" << s.cf << " of=" << s.of << " pf=" << hex(s.pf)
      << " ea=" << hex(s.ea);
    return o.str();
}

// "" when they agree, else what differs.
std::string difference(const Outcome& m, const Outcome& g) {
    std::ostringstream o;
    static const char* const names[8] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};
    const ChainState &a = m.capture.out, &b = g.capture.out;
    if (m.capture.rec != &records[1]) o << "member did not go on at the next record; ";
    if (g.capture.rec != &records[1]) o << "generic did not go on at the next record; ";
    for (u32 i = 0; i < 8; ++i)
        if (a.reg[i] != b.reg[i])
            o << names[i] << " " << hex(a.reg[i]) << " vs " << hex(b.reg[i]) << "; ";
    if (a.res != b.res) o << "res " << hex(a.res) << " vs " << hex(b.res) << "; ";
    if (a.cf != b.cf) o << "cf " << a.cf << " vs " << b.cf << "; ";
    if (a.of != b.of) o << "of " << a.of << " vs " << b.of << "; ";
    if (a.pf != b.pf) o << "pf " << hex(a.pf) << " vs " << hex(b.pf) << "; ";
    // Tested apart from the comparisons above, which would pass if both handlers left the same
    // value of 2.
    if (a.cf > 1 || a.of > 1) o << "flag part not 0 or 1; ";
    if (a.ea != b.ea) o << "ea " << hex(a.ea) << " vs " << hex(b.ea) << "; ";
    if (std::memcmp(&a.run, &b.run, sizeof a.run) != 0) o << "run block differs; ";
    // Stops at the first differing byte to keep the message short.
    for (u32 i = 0; i < kHarnessPageSize; ++i) {
        if (m.page[i] != g.page[i]) {
            o << "memory at " << hex(kHarnessPage + i) << " " << hex(m.page[i]) << " vs "
              << hex(g.page[i]) << "; ";
            break;
        }
    }
    return o.str();
}

}  // namespace

// Returns false at the first failing run, with the input printed. The same seed and shape repeat
// the same inputs. The member gets a scrambled record and the generic handler the intact one, so a
// match also suggests that the member ignores the scrambled fields.
bool expect_member_matches_generic(HandlerFn member, const MemberShape& shape,
                                   const std::string& name, u32 runs, u64 seed) {
    ensure_memory();
    if (!member) {
        ADD_FAILURE() << name << ": no member";
        return false;
    }
    const HandlerFn generic = generic_handlers[shape.rec.op];
    OracleRandom rng{seed};
    // The depth at the capture handler when it is the chain's first record;
    // run_one is called from this one frame for both.
    const RunInput first = random_input(rng, shape);
    // A handler that leaves by a jump adds no frame, so capture must later see this same depth.
    const std::uintptr_t direct =
        run_one(capture, first.rec, first, shape.operand_bytes).capture.depth;
    for (u32 k = 0; k < runs; ++k) {
        const RunInput in = random_input(rng, shape);
        const Outcome g = run_one(generic, in.rec, in, shape.operand_bytes);
        const Outcome m =
            run_one(member, scrambled(rng, in.rec, shape), in, shape.operand_bytes);
        std::string diff = difference(m, g);
        if (m.capture.depth != direct) diff += "host stack grew; ";
        if (!diff.empty()) {
            ADD_FAILURE() << name << " (run " << k << "): " << diff
                          << "\n  in: " << describe(in.state) << " imm=" << hex(in.rec.imm)
                          << " disp=" << hex(static_cast<u32>(in.rec.disp))
                          << " address=" << hex(in.address) << " operand=" << hex(in.operand);
            return false;
        }
    }
    return true;
}

// The stack grows down, so a positive result is the number of bytes the handler left in use:
// 0x7000 direct and 0x6FE0 after it give 32. A handler that leaves by a jump gives 0.
std::intptr_t stack_growth(HandlerFn h, const MemberShape& shape) {
    ensure_memory();
    OracleRandom rng{1};
    const RunInput in = random_input(rng, shape);
    const std::uintptr_t after = run_one(h, in.rec, in, shape.operand_bytes).capture.depth;
    const std::uintptr_t direct = run_one(capture, in.rec, in, shape.operand_bytes).capture.depth;
    return static_cast<std::intptr_t>(direct - after);
}

Selected decode_and_select(const std::vector<u8>& bytes) {
    ensure_memory();
    // The NOP fill replaces what an earlier call left, so reading past a short instruction does
    // not meet old bytes. The input must fit in the 32 bytes.
    std::memset(guest_ptr(kHarnessCode), 0x90, 32);
    std::memcpy(guest_ptr(kHarnessCode), bytes.data(), bytes.size());
    Selected s{};
    decode_instruction(kHarnessCode, &s.rec);
    s.handler = select_handler(&s.rec, &s.wants_address_record);
    return s;
}

// ADD OR ADC SBB AND SUB XOR CMP TEST MOV
const AluEncoding kAluEncodings[10] = {
    {0x00, true, 0x04, 0x80, 0x81, true, 0, 0},   {0x08, true, 0x0C, 0x80, 0x81, true, 1, 0},
    {0x10, true, 0x14, 0x80, 0x81, true, 2, 0},   {0x18, true, 0x1C, 0x80, 0x81, true, 3, 0},
    {0x20, true, 0x24, 0x80, 0x81, true, 4, 0},   {0x28, true, 0x2C, 0x80, 0x81, true, 5, 0},
    {0x30, true, 0x34, 0x80, 0x81, true, 6, 0},   {0x38, true, 0x3C, 0x80, 0x81, true, 7, 0},
    {0x84, false, 0xA8, 0xF6, 0xF7, false, 0, 0}, {0x88, true, 0, 0xC6, 0xC7, false, 0, 0xB0},
};

namespace {

void push_le(std::vector<u8>& out, u32 v, u32 bytes) {
    for (u32 i = 0; i < bytes; ++i) out.push_back(static_cast<u8>(v >> 8 * i));
}

bool fits8(i32 v) { return v >= -128 && v <= 127; }

// ModRM (with reg field reg), SIB and displacement for a memory operand at
// e->address; sets base and index registers in e->state.
void encode_memory(OracleRandom& rng, Encoded* e, u32 reg, u32 base, bool with_index) {
    OracleState& s = e->state;
    const u32 target = e->address;
    std::vector<u8>& out = e->bytes;
    if (!with_index) {
        if (base == REG_NONE) {
            // An absolute address has two encodings: mod 00 with rm 101, or a SIB byte with base
            // 101 and no index. In the second the scale bits have no effect and are random.
            if (rng.chance(80)) {
                out.push_back(static_cast<u8>(reg << 3 | 5));
            } else {
                out.push_back(static_cast<u8>(reg << 3 | 4));
                out.push_back(static_cast<u8>(rng.below(4) << 6 | 4 << 3 | 5));
            }
            push_le(out, target, 4);
            return;
        }
        // disp0 (not EBP), disp8 or disp32; ESP stays at its value.
        u32 kind = rng.below(3);
        // kind is the mod field. EBP with mod 00 would mean an absolute address, so it gets a
        // disp8.
        if (kind == 0 && base == O_EBP) kind = 1;
        i32 disp = kind == 0   ? 0
                   : kind == 1 ? static_cast<i32>(rng.below(256)) - 128
                               : static_cast<i32>(rng.next());
        if (base == O_ESP) {
            // ESP holds the stack and cannot be moved, so the displacement makes up the distance,
            // in the shortest size that fits.
            disp = static_cast<i32>(target - s.reg[O_ESP]);
            kind = fits8(disp) ? (disp == 0 ? 0 : 1) : 2;
        } else {
            s.reg[base] = target - static_cast<u32>(disp);
        }
        // rm 100 announces a SIB byte, so ESP as base can only be encoded with one. Other bases
        // take one now and then.
        const bool sib = base == O_ESP || rng.chance(15);
        out.push_back(static_cast<u8>(kind << 6 | reg << 3 | (sib ? 4 : base)));
        if (sib) out.push_back(static_cast<u8>(rng.below(4) << 6 | 4 << 3 | base));
        if (kind == 1) out.push_back(static_cast<u8>(disp));
        if (kind == 2) push_le(out, static_cast<u32>(disp), 4);
        return;
    }
    u32 index = rng.below(7);
    // Index code 100 means no index, so 4, 5 and 6 become 5, 6 and 7.
    if (index >= 4) ++index;  // no ESP index
    const u32 shift = rng.below(4);
    const u32 base_value = base < 8 ? s.reg[base] : 0;
    const u32 sum = base_value + (s.reg[index] << shift);
    // Without a base, mod must be 00 with SIB base 101, which still calls for a disp32. EBP shares
    // that code, so the next line gives it a displacement instead.
    u32 kind = base == REG_NONE ? 0 : rng.below(3);
    if (kind == 0 && base == O_EBP) kind = 2;
    i32 disp = static_cast<i32>(target - sum);
    if (kind == 1 && !fits8(disp)) kind = 2;
    if (kind == 0 && base != REG_NONE && disp != 0) {
        // Move the base register onto the target where it is free to move.
        if (base != O_ESP && base != index)
            s.reg[base] += static_cast<u32>(disp), disp = 0;
        else
            kind = 2;
    }
    out.push_back(static_cast<u8>(kind << 6 | reg << 3 | 4));
    out.push_back(static_cast<u8>(shift << 6 | index << 3 | (base == REG_NONE ? 5 : base)));
    if (kind == 1) out.push_back(static_cast<u8>(disp));
    if (kind == 2 || base == REG_NONE) push_le(out, static_cast<u32>(disp), 4);
}

}  // namespace

// Builds one random encoding of an operation, choosing among equivalent opcodes where the table
// offers them. width is the log2 of the operand size, so 0, 1 and 2 mean 1, 2 and 4 bytes. In
// register forms reg is the destination and other the source.
Encoded alu_encode(OracleRandom& rng, const AluEncoding& enc, u32 width, u32 form, u32 reg,
                   u32 other, u32 base, bool with_index, bool for_unicorn) {
    Encoded e;
    e.state = oracle_random_state(rng);
    const u32 bytes = 1u << width;
    const u8 wide = width == 0 ? 0 : 1;
    std::vector<u8>& out = e.bytes;
    // The operand-size prefix selects 16 bits and has to come before the opcode.
    if (width == 1) out.push_back(0x66);
    const bool memory = form == FORM_RM || form == FORM_MR || form == FORM_MI;
    if (memory) {
        e.address = kOracleDataBase + 0x100 + rng.below(kOracleDataSize - 0x200);
        if (!rng.chance(25)) e.address &= ~(bytes - 1);
    }
    auto immediate = [&](bool imm8) {
        const u32 v = oracle_random_value(rng, imm8 ? 8 : 8 * bytes);
        push_le(out, v, imm8 ? 1 : bytes);
    };
    // The immediate group: 80/82 or 81/83 (F6/F7 of TEST take reg field 0 or 1).
    auto group = [&](bool register_form) {
        // The reg field value 1 is an alias for TEST, left out of cases meant for Unicorn.
        const u8 ext = enc.group8 == 0xF6 && !for_unicorn && rng.chance(30) ? 1 : enc.ext;
        bool imm8 = width == 0;
        if (width == 0) {
            // 82 is an alias of 80 in 32-bit code.
            out.push_back(enc.group8 == 0x80 && rng.chance(20) ? 0x82 : enc.group8);
        } else if (enc.has_imm8 && rng.chance(50)) {
            // 83 takes one sign-extended byte at 16 and 32 bits too, so the immediate must shrink
            // with it.
            out.push_back(0x83);
            imm8 = true;
        } else {
            out.push_back(enc.group);
        }
        if (register_form)
            out.push_back(static_cast<u8>(0xC0 | ext << 3 | reg));
        else
            encode_memory(rng, &e, ext, base, with_index);
        immediate(imm8);
    };
    switch (form) {
        case FORM_RR:
            // Adding 2 to the opcode swaps the roles of the reg and rm fields. ADD of EDX to ECX
            // is 03 CA or 01 D1. TEST has no such twin, hence the flag.
            if (enc.has_reg_rm && rng.chance(50)) {
                out.push_back(static_cast<u8>(enc.rm_reg + 2 + wide));
                out.push_back(static_cast<u8>(0xC0 | reg << 3 | other));
            } else {
                out.push_back(static_cast<u8>(enc.rm_reg + wide));
                out.push_back(static_cast<u8>(0xC0 | other << 3 | reg));
            }
            break;
        case FORM_RM:
            out.push_back(static_cast<u8>(enc.rm_reg + 2 + wide));
            encode_memory(rng, &e, reg, base, with_index);
            break;
        case FORM_MR:
            out.push_back(static_cast<u8>(enc.rm_reg + wide));
            encode_memory(rng, &e, reg, base, with_index);
            break;
        case FORM_RI:
            // The short accumulator opcode has no ModRM byte and implies register 0.
            if (reg == 0 && enc.accumulator && rng.chance(40)) {
                out.push_back(static_cast<u8>(enc.accumulator + wide));
                immediate(width == 0);
            } else if (enc.short_ri && rng.chance(60)) {
                // The register is part of the opcode, with 8 added for the wide forms: a 32-bit
                // MOV to EBX is BB.
                out.push_back(static_cast<u8>(enc.short_ri + (width == 0 ? 0 : 8) + reg));
                immediate(width == 0);
            } else {
                group(true);
            }
            break;
        default:
            group(false);
            break;
    }
    if (memory) e.memory = {oracle_word(e.address, oracle_random_value(rng, 8 * bytes), bytes)};
    return e;
}

// Does the same for an opcode given by the caller. rm_or_base is the base register of a memory
// operand, otherwise the rm register. For memory, operand_bytes must be a power of two.
Encoded modrm_encode(OracleRandom& rng, const std::vector<u8>& opcode, u32 reg, bool memory,
                     u32 rm_or_base, bool with_index, u32 operand_bytes,
                     const std::vector<u8>& immediate) {
    Encoded e;
    e.state = oracle_random_state(rng);
    e.bytes = opcode;
    if (memory) {
        e.address = kOracleDataBase + 0x100 + rng.below(kOracleDataSize - 0x200);
        if (!rng.chance(25)) e.address &= ~(operand_bytes - 1);
        encode_memory(rng, &e, reg, rm_or_base, with_index);
        e.memory = {oracle_word(e.address, oracle_random_value(rng, 8 * operand_bytes),
                                operand_bytes)};
    } else {
        e.bytes.push_back(static_cast<u8>(0xC0 | reg << 3 | rm_or_base));
    }
    // The immediate follows ModRM, SIB and displacement, so it can only be added now.
    e.bytes.insert(e.bytes.end(), immediate.begin(), immediate.end());
    return e;
}

std::string db_line(const std::vector<u8>& bytes) {
    std::string s = "db ";
    for (size_t i = 0; i < bytes.size(); ++i) s += (i ? ", " : "") + oracle_hex(bytes[i]);
    return s;
}

// The bytes go into the name as well, so a failure shows the exact encoding.
OracleCase alu_oracle_case(const std::string& name, const Encoded& e) {
    OracleCase c{name + " (" + db_line(e.bytes) + ")", db_line(e.bytes), e.state};
    c.memory = e.memory;
    return c;
}

// Lists the indexes that were wanted but not hit, or "" when none is missing: wanted 1, 1, 0, 1
// against hit 1, 0, 0, 0 gives "1 3". wanted must be at least as long as hit.
std::string EntryCoverage::missing(const std::vector<bool>& wanted) const {
    std::string s;
    for (size_t i = 0; i < hit.size(); ++i)
        if (wanted[i] && !hit[i]) s += (s.empty() ? "" : " ") + std::to_string(i);
    return s;
}
