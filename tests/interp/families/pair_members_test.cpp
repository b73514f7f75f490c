// The pair members on hand-made records: every entry of every built block
// against the generic handler of its first instruction followed by the
// ordinary handler of its jump, from the same states; worked values; the
// members' names.
//
// The records are [compare, jump, fall-through, target], consecutive in an
// arena; the target's address is a code range whose cell names the target
// record, so the unlinked and expired-budget exits go through the real
// interp_link_branch and interp_budget_expired and end at the target too.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "interp/families/pairs/pair_blocks.h"
#include "interp/handlers.h"
#include "interp/interp.h"
#include "runtime/guest_memory.h"
#include "runtime/mach.h"
#include "tests/interp/chain_state.h"
#include "tests/interp/cpu_oracle.h"

namespace {

constexpr u32 kData = 0x05000000;  // memory operands
// The region is larger than a memory operand needs because random_start spreads its addresses over
// kData + 0x10 to kData + 0x1FEF. Even the highest dword therefore ends well inside the region.
constexpr u32 kDataSize = 0x2000;
// The jump record sits 0x40 above or below this address, so its direction decides whether it is
// counted.
constexpr u32 kTarget = 0x05100000;  // the jump's target, in a code range of its own

// The jump of each block, in block order, and its name.
constexpr u16 kBlockJumps[8] = {OP_JE, OP_JNE, OP_JB, OP_JAE, OP_JL, OP_JGE, OP_JLE, OP_JG};
const char* const kBlockNames[8] = {"JE", "JNE", "JB", "JAE", "JL", "JGE", "JLE", "JG"};

// RR and RI work on dwords, RR8 and RI8 on bytes. RM takes its address from a base register plus
// displacement, or from the displacement alone, and RM_EA from the address already placed in the
// ea slot.
enum Shape { RR, RR8, RI, RI8, DEC, RM, RM_EA };

// The sub-tables of a block: counted half at start, uncounted half right after.
struct SubTable {
    // A sub-table covers 2 * size entries: start to start + size - 1 are counted, the next size
    // entries uncounted.
    u32 start, size;
    u16 op;
    Shape shape;
};
// The ranges lie back to back, each starting at the previous start + 2 * size: 432 + 2 * 72 = 576,
// then 576 + 2 * 8 = 592. The last ends at 752. A size of 72 is 8 registers times 9 bases, the
// ninth being no base at all. If a start or size moves, every later start and the literal entry
// numbers in the tests below move with it.
const SubTable kSubTables[] = {
    {0, 64, OP_CMP_RR32, RR},     {128, 64, OP_TEST_RR32, RR},  {256, 64, OP_TEST_RR8, RR8},
    {384, 8, OP_CMP_RI32, RI},    {400, 8, OP_TEST_RI8, RI8},   {416, 8, OP_DEC_R32, DEC},
    {432, 72, OP_CMP_RM32, RM},   {576, 8, OP_CMP_RM32, RM_EA}, {592, 72, OP_CMP_MR32, RM},
    {736, 8, OP_CMP_MR32, RM_EA},
};

// What an entry stands for, decoded from the table above.
struct Entry {
    DecodedRecord rec{};  // op, dst, src, base as the decoder gives them
    Shape shape = RR;
    bool counted = false;
    u32 reg = 0;    // the (first) register number, byte register number for RR8/RI8
    u32 other = 0;  // second register, or the base (8: none)
};

// Finds the sub-table that holds e and splits the offset into half, register and second operand.
// Entry 491 is offset 59 in the table at 432. That is below 72, so it is counted, and 59 / 9 = 6
// with 59 % 9 = 5 gives ESI against [EBP + disp]. Entry 690 is offset 98 in the table at 592, so
// it is uncounted, and 98 - 72 = 26 gives EDX with no base.
Entry entry_of(u32 e) {
    Entry x;
    for (const SubTable& t : kSubTables) {
        if (e < t.start || e >= t.start + 2 * t.size) continue;
        // The remainder folds the uncounted half onto the counted one, so both halves decode to
        // the same operands.
        const u32 i = (e - t.start) % t.size;
        x.counted = e - t.start < t.size;
        x.shape = t.shape;
        x.rec.op = t.op;
        // Register forms keep no base or index. The RM case fills in the base below, and
        // random_start later gives RM_EA records a full base and index.
        x.rec.base = REG_NONE;
        x.rec.index = REG_NONE;
        switch (t.shape) {
            case RR:
                x.reg = i / 8, x.other = i % 8;
                x.rec.dst = reg_code(x.reg), x.rec.src = reg_code(x.other);
                break;
            case RR8:
                x.reg = i / 8, x.other = i % 8;
                x.rec.dst = byte_reg_code(x.reg), x.rec.src = byte_reg_code(x.other);
                break;
            case RI8:
                x.reg = i;
                x.rec.dst = byte_reg_code(i);
                break;
            case RI:
            case DEC:
                x.reg = i;
                x.rec.dst = reg_code(i);
                break;
            case RM:
            case RM_EA:
                x.reg = t.shape == RM ? i / 9 : i;
                // For RM a remainder of 8 is REG_NONE, so the ninth column needs no case of its
                // own.
                x.other = t.shape == RM ? i % 9 : u32{REG_NONE};
                (t.op == OP_CMP_RM32 ? x.rec.dst : x.rec.src) = reg_code(x.reg);
                x.rec.base = static_cast<u8>(x.other);
                break;
        }
        x.rec.length = t.shape == RI ? 6 : 2;
        return x;
    }
    // An ASSERT cannot be used in a function that returns a value, so the failure is recorded and
    // the caller goes on with a default Entry.
    ADD_FAILURE() << "entry " << e << " lies in no sub-table";
    return x;
}

// Tells which pairs have an outcome that no starting state can change. Comparing a register with
// itself always gives zero with CF and OF clear, which settles every condition. TEST always clears
// CF, so JB is never taken after it and JAE always is.
bool always_same_outcome(u32 block, const Entry& x) {
    if (x.rec.op == OP_CMP_RR32 && x.reg == x.other) return true;
    const bool test =
        x.rec.op == OP_TEST_RR32 || x.rec.op == OP_TEST_RR8 || x.rec.op == OP_TEST_RI8;
    return test && (kBlockJumps[block] == OP_JB || kBlockJumps[block] == OP_JAE);
}

// What a chain left behind.
struct Seen {
    // Stays null if the chain ended anywhere but in capture, for instance in jump_trap.
    const DecodedRecord* at = nullptr;  // record whose handler ended the chain
    ChainState out;
    bool jump_ran = false;
    void* link_after = nullptr;
    u32 yields = 0;
    u32 operand = 0;  // the dword at the memory operand afterwards
};
// A global, because the handlers have a fixed parameter list and no other way to pass back what
// they saw. run() clears it before each chain and returns a copy, so a second run does not disturb
// the first result.
Seen seen;

// Ends the chain by returning without going on to another handler, after saving the record it was
// reached through and the machine state at that moment.
void capture(HANDLER_PARAMS) {
    seen.at = rec;
    seen.out = CHAIN_STATE();
}
// A member has to carry out the jump itself, so arriving here means it went on to the jump record
// instead. No end record or state is saved, which makes the comparison fail as well.
void jump_trap(HANDLER_PARAMS) { seen.jump_ran = true; }
void count_yield() { ++seen.yields; }

// One starting state of a pair.
struct Start {
    // The state on entry to the compare, before either handler has run.
    ChainState state;
    DecodedRecord compare;
    // Zero means there is no memory operand, and run() then neither writes nor reads guest memory.
    u32 address = 0;  // of the memory operand
    u32 operand = 0;
    bool linked = false;
};

// Holds the four records and runs one chain over them. The tests build a Start, pass it to run()
// with the handler under test, and judge the returned Seen. The records are shared by a whole
// suite, so run() rebuilds all four each time.
class PairMembers : public testing::Test {
protected:
    static DecodedRecord* records_;

    static void SetUpTestSuite() {
        guest_memory_reserve();
        // Runs once for each suite built on this fixture, so an earlier suite in the same process
        // may have committed the region already.
        if (!guest_range_committed(kData, kDataSize)) {
            ASSERT_EQ(guest_region_alloc(kData, kDataSize), kData);
        }
        u32 first = 0, i = 0;
        records_ = allocate_record(&first);
        for (int k = 1; k < 4; ++k) allocate_record(&i);
        // The accessors and describe() index from records_, which works only if the four records
        // are adjacent. The last index being first + 3 shows that.
        ASSERT_EQ(i, first + 3);
        ASSERT_EQ(code_range_add(kTarget, 0x10), 0);
        // The cell for the first byte of the range holds a record index, not a pointer. With it, a
        // lookup of kTarget finds records_[3].
        code_range_of(kTarget)->map[0] = first + 3;
    }

    void SetUp() override { yield_hook = count_yield; }
    // The hook is global and must not keep counting for tests that come after.
    void TearDown() override { yield_hook = nullptr; }

    DecodedRecord& compare() { return records_[0]; }
    DecodedRecord& jump() { return records_[1]; }
    DecodedRecord* fall_through() { return &records_[2]; }
    DecodedRecord* target() { return &records_[3]; }

    // Runs the chain from the compare record with handler h; the jump record
    // runs jump_handler (null: a trap that notes it ran).
    Seen run(const Start& s, HandlerFn h, const DecodedRecord& compare_fields, u32 block,
             bool counted, HandlerFn jump_handler) {
        compare() = compare_fields;
        // Set after the copy, which would otherwise overwrite it with the handler field of
        // compare_fields.
        compare().handler = h;
        jump() = DecodedRecord{};
        jump().op = kBlockJumps[block];
        // From kTarget + 0x40 the jump goes backward and belongs to the counted kind, from kTarget
        // - 0x40 it goes forward and is uncounted. The record thus agrees with the half the entry
        // comes from.
        jump().eip = counted ? kTarget + 0x40 : kTarget - 0x40;
        jump().imm = kTarget;
        jump().length = 2;
        jump().base = jump().index = REG_NONE;
        jump().handler = jump_handler ? jump_handler : jump_trap;
        // A null link sends a taken jump through the linking exit, which is expected to store the
        // target here.
        jump().link = s.linked ? target() : nullptr;
        *fall_through() = DecodedRecord{};
        fall_through()->handler = capture;
        *target() = DecodedRecord{};
        target()->handler = capture;
        u8* base = guest_reservation_base();
        // Written before every run, so the generic and the member run start from the same memory.
        // The host address is the reservation base plus the guest address.
        if (s.address) std::memcpy(base + s.address, &s.operand, 4);
        seen = Seen{};
        enter_chain(&compare(), base, s.state);
        // Read back after the chain, since an unlinked taken jump changes it.
        seen.link_after = jump().link;
        // Lets the comparison notice a compare that wrote to its operand.
        if (s.address) std::memcpy(&seen.operand, base + s.address, 4);
        return seen;
    }
};
DecodedRecord* PairMembers::records_ = nullptr;

std::string hex(u32 v) { return oracle_hex(v); }

std::string describe(const Seen& s, const DecodedRecord* records) {
    std::ostringstream out;
    // Prints 0 to 3 for the record that ended the chain, or -1 if none was captured.
    const long at = s.at ? static_cast<long>(s.at - records) : -1;
    out << "ended at record " << at << (s.jump_ran ? " (jump record ran)" : "") << ", link "
        << (s.link_after ? "set" : "null") << ", yields " << s.yields << ", regs";
    for (u32 r : s.out.reg) out << ' ' << hex(r);
    out << ", res " << hex(s.out.res) << " cf " << s.out.cf << " of " << s.out.of << " pf "
        << hex(s.out.pf) << ", ea " << hex(s.out.ea) << ", budget " << s.out.run.budget
        << ", operand " << hex(s.operand);
    return out.str();
}

// Compares field by field so that a difference in the run block outside the budget does not count.
// The generic run never sets jump_ran, because its jump record has a real handler, so equality
// also requires that the member skipped the jump record.
bool same(const Seen& a, const Seen& b) {
    return a.at == b.at && a.jump_ran == b.jump_ran && a.link_after == b.link_after &&
           a.yields == b.yields && a.operand == b.operand &&
           std::memcmp(a.out.reg, b.out.reg, sizeof a.out.reg) == 0 && a.out.res == b.out.res &&
           a.out.cf == b.out.cf && a.out.of == b.out.of && a.out.pf == b.out.pf &&
           a.out.ea == b.out.ea && a.out.run.budget == b.out.run.budget;
}

// Byte registers 0-3 are the low bytes of EAX to EBX and 4-7 the second bytes of the same four.
// With EAX 0x8180, number 0 reads 0x80 and number 4 reads 0x81.
u32 byte_of(const u32* reg, u32 n) { return n < 4 ? reg[n] & 0xFF : (reg[n - 4] >> 8) & 0xFF; }

// Draws a state in which both outcomes of the jump are likely. Independent 32-bit values would
// hardly ever be equal, so the operands are often tied to each other or taken from edge values.
// The order of writes matters where one register has two roles.
Start random_start(OracleRandom& rng, const Entry& x) {
    Start s;
    for (u32& r : s.state.reg) r = rng.chance(10) ? 0 : oracle_random_value(rng, 32);
    s.state.res = rng.next();
    s.state.cf = rng.below(2);
    s.state.of = rng.below(2);
    s.state.pf = rng.below(256);
    s.state.ea = rng.next();
    // A counted jump that is taken lowers the budget and expires when it reaches exactly zero, so
    // 1 is the expiring case. Starting at 0 or -1 goes on below zero, and INT_MIN wraps to INT_MAX
    // and goes on too.
    static const i32 budgets[] = {1, 2, 7, 0x10000, 0, INT_MIN, -1};
    s.state.run = RunBlock{nullptr, budgets[rng.below(std::size(budgets))], 1, 0};
    s.linked = rng.chance(50);
    s.compare = x.rec;
    u32* reg = s.state.reg;
    switch (x.shape) {
        case RR:
            if (rng.chance(50)) reg[x.other] = oracle_related_value(rng, reg[x.reg]);
            break;
        case RR8:
            // Bytes in the low and the second byte of EAX..EBX.
            if (rng.chance(50)) {
                // Half of these draws copy the first byte so that the two are equal. Register
                // number 6 then gives w = 2 and shift = 8, so bits 8-15 of EDX are replaced and
                // the rest of EDX stays.
                const u32 want = rng.chance(50) ? byte_of(reg, x.reg) : rng.below(256);
                const u32 n = x.other, w = n & 3, shift = n < 4 ? 0 : 8;
                reg[w] = (reg[w] & ~(0xFFu << shift)) | (want << shift);
            }
            break;
        case RI:
            s.compare.imm = oracle_related_value(rng, reg[x.reg]);
            break;
        case RI8:
            // A full 32-bit immediate now and then checks that the bits above the low byte are
            // ignored.
            s.compare.imm = rng.chance(30) ? rng.next() : oracle_random_value(rng, 8);
            break;
        case DEC: {
            // 1 reaches zero, 0 wraps to 0xFFFFFFFF, and 0x80000000 is the one value whose
            // decrement sets OF. Random values would rarely hit any of them.
            static const u32 edges[] = {0, 1, 2, 0x7FFFFFFF, 0x80000000, 0x80000001, 0xFFFFFFFF};
            if (rng.chance(60)) reg[x.reg] = edges[rng.below(std::size(edges))];
            break;
        }
        case RM:
        case RM_EA: {
            // The address need not be a multiple of four, so unaligned reads are covered as well.
            s.address = kData + 0x10 + rng.below(kDataSize - 0x20);
            // The subtraction wraps in unsigned arithmetic, and the cast turns the result into a
            // displacement from -0x100 to 0xFF.
            s.compare.disp = static_cast<i32>(rng.chance(30) ? oracle_random_value(rng, 32)
                                                             : rng.below(0x200) - 0x100);
            if (x.shape == RM_EA) {
                s.compare.index = static_cast<u8>(rng.below(8));
                s.compare.index_shift = static_cast<u8>(rng.below(4));
                s.compare.base = static_cast<u8>(rng.below(9));
                const u32 b = s.compare.base == REG_NONE ? 0 : reg[s.compare.base];
                // Solves base + (index << shift) + disp = address for disp, modulo 2^32. The
                // record's fields and the ea slot then name the same dword, whichever of the two a
                // handler goes by.
                s.compare.disp = static_cast<i32>(s.address - b -
                                                  (reg[s.compare.index] << s.compare.index_shift));
                s.state.ea = s.address;
            } else if (x.other == REG_NONE) {
                s.compare.disp = static_cast<i32>(s.address);
            } else {
                // The displacement was chosen first, so the base register is made to fit it.
                reg[x.other] = s.address - static_cast<u32>(s.compare.disp);
            }
            // Has to follow the base register's assignment. In CMP [EAX+d],EAX the compared
            // register is also the base, and an operand derived from its earlier value would no
            // longer be related to it.
            s.operand = oracle_related_value(rng, reg[x.reg]);
            break;
        }
    }
    return s;
}

// The compare record as the member sees it: every field it must not read
// scrambled.
DecodedRecord scrambled(const Start& s, const Entry& x) {
    DecodedRecord r = s.compare;
    r.op = OP_UD;
    // The entry already fixes which registers a member uses, so it has no need of the register
    // codes in the record. A member that reads them anyway works on the wrong operand and differs
    // from the generic run.
    r.dst = 0x1D;
    r.src = 0x1E;
    r.base = 0xEE;
    r.index = 0xEF;
    r.index_shift = 0x1F;
    r.eip = 0xDEADBEEF;
    r.link = &r;
    if (x.shape != RI && x.shape != RI8) r.imm = 0xBADC0DE5;
    // RM members add the displacement to their base. RM_EA members find the finished address in
    // the ea slot, so for them the field is spoiled too.
    if (x.shape != RM) r.disp = 0x7BADBAD7;
    return r;
}

// The parameter is the block number, an index into pair_handlers, kBlockJumps and kBlockNames
// alike.
class PairBlockMembers : public PairMembers, public testing::WithParamInterface<u32> {};

// Runs each of the 752 entries from 200 states, first as two ordinary handlers and then as one
// member, and requires the same end record, registers, flags, link, yields, budget and operand.
TEST_P(PairBlockMembers, EveryEntryMatchesTheGenericCompareAndJump) {
    const u32 block = GetParam();
    // A block may be left out of the build, in which case its table pointer is null.
    if (!pair_handlers[block]) GTEST_SKIP() << kBlockNames[block] << " pairs are not built";
    const u32 cc = kBlockJumps[block] - OP_JO;
    for (u32 e = 0; e < kPairBlockSize; ++e) {
        const Entry x = entry_of(e);
        const HandlerFn member = pair_handlers[block][e];
        ASSERT_NE(member, nullptr) << kBlockNames[block] << " entry " << e;
        const HandlerFn generic = generic_handlers[x.rec.op];
        // The jump table has the counted handlers in its first 16 places and the uncounted ones in
        // the next 16, both ordered by condition.
        const HandlerFn jcc = jcc_handlers[x.counted ? cc : 16 + cc];
        // The seed depends on nothing but the entry and the block, so a failing state comes back
        // on every run.
        OracleRandom rng{0x9A1B + 7919u * e + 104729u * block};
        bool taken = false, not_taken = false;
        for (int k = 0; k < 200; ++k) {
            const Start s = random_start(rng, x);
            const Seen want = run(s, generic, s.compare, block, x.counted, jcc);
            // The null jump handler puts the trap in the jump record, and the scrambled compare
            // catches any read of a field the member must not use.
            const Seen got = run(s, member, scrambled(s, x), block, x.counted, nullptr);
            (want.at == fall_through() ? not_taken : taken) = true;
            if (!same(want, got)) {
                ADD_FAILURE() << pair_member_name(block, e) << " (entry " << e << "), budget "
                              << s.state.run.budget << (s.linked ? ", linked" : ", unlinked")
                              << "\n  member:  " << describe(got, records_)
                              << "\n  generic: " << describe(want, records_);
                // One mismatch is reported in full and the rest of the block is skipped, since a
                // shared error would repeat for hundreds of entries.
                return;
            }
        }
        if (always_same_outcome(block, x)) {
            EXPECT_FALSE(taken && not_taken) << pair_member_name(block, e);
        } else {
            // If one outcome never came up in 200 states, that side of the member was never
            // compared, so agreement alone is not enough.
            EXPECT_TRUE(taken && not_taken)
                << pair_member_name(block, e) << ": the states reached only one outcome";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Blocks, PairBlockMembers, testing::Range(0u, 8u),
                         [](const testing::TestParamInfo<u32>& info) {
                             return std::string(kBlockNames[info.param]);
                         });

// Worked values: one pair, one state, what it must leave.
enum Exit { NOT_TAKEN, TAKEN_LINKED, LINK_BRANCH, EXPIRED };
// The table is written by hand, so it also catches an error that the generic handlers and the
// members have in common. LINK_BRANCH and TAKEN_LINKED both end at the target with the link set;
// what separates them is the linked field.
struct Worked {
    const char* what;
    u32 block;
    u32 entry;
    std::vector<std::pair<u32, u32>> regs;  // register number, value
    // The immediate for RI and RI8, the absolute address for a memory form without a base. Based
    // memory forms ignore it, because the test works out their displacement.
    u32 imm_or_disp;
    u32 operand;  // the dword at kData + 0x100 for memory forms (the base register points there)
    u32 cf_in;
    // Just a counted jump that is taken spends budget: 7 becomes 6, and 1 expires and comes back
    // as 0x10000. Jumps not taken and uncounted jumps leave it as it was.
    i32 budget;
    bool linked;
    Exit exit;
    // res is the result, cf and of are 0 or 1, and pf is the result's low byte, from which parity
    // follows. 3 - 5 leaves 0xFFFFFFFE, 1, 0, 0xFE. Byte forms keep their result in the top byte
    // of res so that the sign is in bit 31: a byte result of 0x81 gives res 0x81000000 and pf
    // 0x81.
    u32 res, cf, of, pf;
    i32 budget_after;
    std::pair<u32, u32> reg_after = {8, 0};  // register number (8: none), value
};

// clang-format off
const Worked kWorked[] = {
    {"CMP EAX,ECX 5,3 JE counted", 0, 1, {{0, 5}, {1, 3}}, 0, 0, 0, 9, true, NOT_TAKEN, 2, 0, 0, 2, 9},
    {"CMP EAX,ECX 3,5 JE", 0, 65, {{0, 3}, {1, 5}}, 0, 0, 0, 9, true, NOT_TAKEN, 0xFFFFFFFE, 1, 0, 0xFE, 9},
    {"CMP EAX,ECX 0x80000000,1 JE", 0, 65, {{0, 0x80000000}, {1, 1}}, 0, 0, 0, 9, true, NOT_TAKEN, 0x7FFFFFFF, 0, 1, 0xFF, 9},
    {"CMP EAX,ECX 0x7FFFFFFF,-1 JE", 0, 65, {{0, 0x7FFFFFFF}, {1, 0xFFFFFFFF}}, 0, 0, 0, 9, true, NOT_TAKEN, 0x80000000, 1, 1, 0, 9},
    {"CMP EAX,ECX 0x100,0 JE: PF byte 0 does not decide", 0, 65, {{0, 0x100}, {1, 0}}, 0, 0, 0, 9, true, NOT_TAKEN, 0x100, 0, 0, 0, 9},
    {"equal, counted, budget 1, linked: expires", 0, 1, {{0, 0x1234}, {1, 0x1234}}, 0, 0, 0, 1, true, EXPIRED, 0, 0, 0, 0, 0x10000},
    {"equal, counted, budget 7, unlinked", 0, 1, {{0, 0x1234}, {1, 0x1234}}, 0, 0, 0, 7, false, LINK_BRANCH, 0, 0, 0, 0, 6},
    {"CMP EBX,EBX JE uncounted", 0, 64 + 27, {{3, 0xDEAD}}, 0, 0, 1, 7, true, TAKEN_LINKED, 0, 0, 0, 0, 7},
    {"budget 0 goes on at -1", 0, 1, {{0, 4}, {1, 4}}, 0, 0, 0, 0, true, TAKEN_LINKED, 0, 0, 0, 0, -1},
    {"budget INT_MIN goes on at INT_MAX", 0, 1, {{0, 4}, {1, 4}}, 0, 0, 0, INT_MIN, true, TAKEN_LINKED, 0, 0, 0, 0, INT_MAX},
    {"TEST AH,0x80 with 0x8000 JE", 0, 408 + 4, {{0, 0x8000}}, 0x80, 0, 0, 9, true, NOT_TAKEN, 0x80000000, 0, 0, 0x80, 9},
    {"TEST BL,1 with EBX 0x100 JE", 0, 408 + 3, {{3, 0x100}}, 1, 0, 0, 9, true, TAKEN_LINKED, 0, 0, 0, 0, 9},
    {"TEST AL,imm 0x100 JNE: only the low byte", 1, 408, {{0, 0xFFFFFFFF}}, 0x100, 0, 0, 9, true, NOT_TAKEN, 0, 0, 0, 0, 9},
    {"TEST AH,AL 0x8180 JNE", 1, 256 + 64 + 4 * 8 + 0, {{0, 0x8180}}, 0, 0, 0, 9, true, TAKEN_LINKED, 0x80000000, 0, 0, 0x80, 9},
    {"TEST 0xFF00,0xFF JNE", 1, 128 + 64 + 1, {{0, 0xFF00}, {1, 0xFF}}, 0, 0, 0, 9, true, NOT_TAKEN, 0, 0, 0, 0, 9},
    {"DEC ECX 1 JE, CF 1 stays", 0, 424 + 1, {{1, 1}}, 0, 0, 1, 9, true, TAKEN_LINKED, 0, 1, 0, 0, 9, {1, 0}},
    {"DEC ECX 0 JE", 0, 424 + 1, {{1, 0}}, 0, 0, 0, 9, true, NOT_TAKEN, 0xFFFFFFFF, 0, 0, 0xFF, 9, {1, 0xFFFFFFFF}},
    {"DEC ECX 0x80000000 JE", 0, 424 + 1, {{1, 0x80000000}}, 0, 0, 0, 9, true, NOT_TAKEN, 0x7FFFFFFF, 0, 1, 0xFF, 9, {1, 0x7FFFFFFF}},
    {"DEC ECX 0 JNE: taken, CF kept", 1, 424 + 1, {{1, 0}}, 0, 0, 1, 9, true, TAKEN_LINKED, 0xFFFFFFFF, 1, 0, 0xFF, 9, {1, 0xFFFFFFFF}},
    {"DEC ECX 2, counted, budget 1 JNE: lowered before expiry", 1, 416 + 1, {{1, 2}}, 0, 0, 0, 1, true, EXPIRED, 1, 0, 0, 1, 0x10000, {1, 1}},
    {"CMP 1,-1 JB taken", 2, 64 + 1, {{0, 1}, {1, 0xFFFFFFFF}}, 0, 0, 0, 9, true, TAKEN_LINKED, 2, 1, 0, 2, 9},
    {"TEST JB never, CF 1 cleared", 2, 128 + 64 + 1, {{0, 3}, {1, 3}}, 0, 0, 1, 1, false, NOT_TAKEN, 3, 0, 0, 3, 1},
    {"DEC ECX 1 JB with CF 1", 2, 424 + 1, {{1, 1}}, 0, 0, 1, 9, true, TAKEN_LINKED, 0, 1, 0, 0, 9, {1, 0}},
    {"DEC ECX 0 JB with CF 0", 2, 424 + 1, {{1, 0}}, 0, 0, 0, 9, true, NOT_TAKEN, 0xFFFFFFFF, 0, 0, 0xFF, 9, {1, 0xFFFFFFFF}},
    {"CMP EAX,imm 0 JB never", 2, 392, {{0, 0}}, 0, 0, 1, 9, true, NOT_TAKEN, 0, 0, 0, 0, 9},
    {"CMP EAX,3,0x83 JAE", 3, 64 + 1, {{0, 3}, {1, 0x83}}, 0, 0, 0, 9, true, NOT_TAKEN, 0xFFFFFF80, 1, 0, 0x80, 9},
    {"TEST BL,BH 0xC3A5 JAE counted: always, spends", 3, 256 + 3 * 8 + 7, {{3, 0xC3A5}}, 0, 0, 1, 1, true, EXPIRED, 0x81000000, 0, 0, 0x81, 0x10000},
    {"CMP ESI,[EBP+d] counted JAE 5 vs 7", 3, 432 + 6 * 9 + 5, {{6, 5}}, 0, 7, 0, 9, true, NOT_TAKEN, 0xFFFFFFFE, 1, 0, 0xFE, 9},
    {"CMP [EAX+d],EAX JB: register is the base", 2, 592 + 0, {{0, kData + 0x100}}, 0, kData + 0xFF, 0, 9, true, TAKEN_LINKED, 0xFFFFFFFF, 1, 0, 0xFF, 8},
    {"CMP EAX,[disp] JE", 0, 440, {{0, 0x5678}}, kData + 0x100, 0x5678, 1, 9, true, TAKEN_LINKED, 0, 0, 0, 0, 8},
    {"CMP 0,0x80000000 JL: SF and OF both set", 4, 65, {{0, 0}, {1, 0x80000000}}, 0, 0, 0, 9, true, NOT_TAKEN, 0x80000000, 1, 1, 0, 9},
    {"CMP EAX,-1 with 0x80000000 JL", 4, 392, {{0, 0x80000000}}, 0xFFFFFFFF, 0, 0, 9, true, TAKEN_LINKED, 0x80000001, 1, 0, 1, 9},
    {"TEST AL,AH 0x8080 JL", 4, 256 + 64 + 0 * 8 + 4, {{0, 0x8080}}, 0, 0, 0, 9, true, TAKEN_LINKED, 0x80000000, 0, 0, 0x80, 9},
    {"DEC ESP 0 JL", 4, 424 + 4, {{4, 0}}, 0, 0, 1, 9, true, TAKEN_LINKED, 0xFFFFFFFF, 1, 0, 0xFF, 9, {4, 0xFFFFFFFF}},
    {"CMP 0x80000000,0x7FFFFFFF JGE: OF set", 5, 65, {{0, 0x80000000}, {1, 0x7FFFFFFF}}, 0, 0, 0, 9, true, NOT_TAKEN, 1, 0, 1, 1, 9},
    {"TEST AL,CL 0xFF0000FF,0xFF00007F JGE: the byte decides", 5, 256 + 64 + 1, {{0, 0xFF0000FF}, {1, 0xFF00007F}}, 0, 0, 0, 9, true, TAKEN_LINKED, 0x7F000000, 0, 0, 0x7F, 9},
    {"DEC EAX 0x80000000 JGE", 5, 424, {{0, 0x80000000}}, 0, 0, 0, 9, true, NOT_TAKEN, 0x7FFFFFFF, 0, 1, 0xFF, 9, {0, 0x7FFFFFFF}},
    {"CMP [ECX+d],EAX 5,-5 JGE", 5, 664 + 0 * 9 + 1, {{0, 0xFFFFFFFB}}, 0, 5, 0, 9, true, TAKEN_LINKED, 0xA, 1, 0, 0xA, 9},
    {"TEST 0x100,0x180 JLE", 6, 128 + 64 + 1, {{0, 0x100}, {1, 0x180}}, 0, 0, 0, 9, true, NOT_TAKEN, 0x100, 0, 0, 0, 9},
    {"TEST AL,CL -1,0x80000001 JLE: byte 1", 6, 256 + 64 + 1, {{0, 0xFFFFFFFF}, {1, 0x80000001}}, 0, 0, 0, 9, true, NOT_TAKEN, 0x01000000, 0, 0, 1, 9},
    {"CMP ESP,0x600 uncounted JLE unlinked", 6, 392 + 4, {{4, 0x500}}, 0x600, 0, 0, 9, false, LINK_BRANCH, 0xFFFFFF00, 1, 0, 0, 9},
    {"DEC EAX 2 JLE", 6, 424, {{0, 2}}, 0, 0, 0, 9, true, NOT_TAKEN, 1, 0, 0, 1, 9, {0, 1}},
    {"DEC EAX 0x80000001 JLE", 6, 424, {{0, 0x80000001}}, 0, 0, 0, 9, true, TAKEN_LINKED, 0x80000000, 0, 0, 0, 9, {0, 0x80000000}},
    {"CMP 1,-1 JG", 7, 65, {{0, 1}, {1, 0xFFFFFFFF}}, 0, 0, 0, 9, true, TAKEN_LINKED, 2, 1, 0, 2, 9},
    {"CMP EAX,0x80000000 with 0 JG", 7, 392, {{0, 0}}, 0x80000000, 0, 0, 9, true, TAKEN_LINKED, 0x80000000, 1, 1, 0, 9},
    {"TEST AH,AH 0x7F80 JG", 7, 256 + 64 + 4 * 8 + 4, {{0, 0x7F80}}, 0, 0, 0, 9, true, TAKEN_LINKED, 0x7F000000, 0, 0, 0x7F, 9},
    {"TEST AL,AL 0x7F80 JG", 7, 256 + 64 + 0, {{0, 0x7F80}}, 0, 0, 0, 9, true, NOT_TAKEN, 0x80000000, 0, 0, 0x80, 9},
    {"TEST AH,0xFE with 0x1FE JG", 7, 408 + 4, {{0, 0x1FE}}, 0xFE, 0, 0, 9, true, NOT_TAKEN, 0, 0, 0, 0, 9},
    {"DEC EAX 1 JG, counted", 7, 416, {{0, 1}}, 0, 0, 0, 1, true, NOT_TAKEN, 0, 0, 0, 0, 1, {0, 0}},
};
// clang-format on

TEST_F(PairMembers, WorkedValues) {
    for (const Worked& w : kWorked) {
        if (!pair_handlers[w.block]) continue;
        const Entry x = entry_of(w.entry);
        Start s;
        for (auto [r, v] : w.regs) s.state.reg[r] = v;
        // The values of res and pf appear in no expected row, so a member that forgets to store
        // either one is noticed.
        s.state.res = 0x55;
        // Comes from the row because DEC must pass CF through unchanged, while CMP and TEST
        // replace it.
        s.state.cf = w.cf_in;
        s.state.of = 1;
        s.state.pf = 0x33;
        s.state.run.budget = w.budget;
        s.linked = w.linked;
        s.compare = x.rec;
        if (x.shape == RI || x.shape == RI8) s.compare.imm = w.imm_or_disp;
        if (x.shape == RM) {
            s.address = kData + 0x100;
            s.operand = w.operand;
            if (x.other == REG_NONE) {
                s.compare.disp = static_cast<i32>(w.imm_or_disp);
            } else {
                // Makes base + disp equal kData + 0x100 for any base value. With EAX already
                // holding that address the displacement is 0, and with ECX at 0 it is the whole
                // address.
                s.compare.disp = static_cast<i32>(s.address - s.state.reg[x.other]);
            }
        }
        const Seen got =
            run(s, pair_handlers[w.block][w.entry], s.compare, w.block, x.counted, nullptr);
        SCOPED_TRACE(std::string(w.what) + ": " + describe(got, records_));
        const DecodedRecord* end = w.exit == NOT_TAKEN ? fall_through() : target();
        EXPECT_EQ(got.at, end);
        EXPECT_FALSE(got.jump_ran);
        EXPECT_EQ(got.yields, w.exit == EXPIRED ? 1u : 0u);
        // The link stays null in one case, a jump not taken that started unlinked. An unlinked
        // jump that is taken must have filled it in.
        EXPECT_EQ(got.link_after, w.exit == NOT_TAKEN && !w.linked ? nullptr : target());
        EXPECT_EQ(got.out.res, w.res);
        EXPECT_EQ(got.out.cf, w.cf);
        EXPECT_EQ(got.out.of, w.of);
        EXPECT_EQ(got.out.pf, w.pf);
        EXPECT_EQ(got.out.run.budget, w.budget_after);
        if (w.reg_after.first < 8) {
            EXPECT_EQ(got.out.reg[w.reg_after.first], w.reg_after.second);
        }
        if (x.shape == RM) {
            EXPECT_EQ(got.operand, w.operand);
        }
    }
}

// ECX and the dword at kData + 0x100 hold the same value, so JE is taken if the member reads
// exactly that dword. In the first case 0xFFFFFFF0 + 0x05000110 = 0x105000100, which must be cut
// to 32 bits to give 0x05000100.
TEST_F(PairMembers, WrappedAddressesAndTheEaSlot) {
    if (!pair_handlers[0]) GTEST_SKIP();
    struct Case {
        const char* what;
        u32 entry;  // in the JE block
        u32 base_value;
        i32 disp;
        u32 ea;
    };
    const Case cases[] = {
        {"base 0xFFFFFFF0 + disp wraps", 432 + 1 * 9 + 2, 0xFFFFFFF0,
         static_cast<i32>(kData + 0x110), 0},
        {"negative disp below the base", 432 + 1 * 9 + 2, kData + 0x140, -0x40, 0},
        {"via EA: the slot, not disp", 576 + 1, 0, 0x7BADBAD7, kData + 0x100},
    };
    for (const Case& c : cases) {
        const Entry x = entry_of(c.entry);
        Start s;
        s.state.reg[1] = 0xCAFE0001;
        s.state.reg[2] = c.base_value;
        // Zero for the forms with a base. The check after the run shows that they leave the slot
        // alone.
        s.state.ea = c.ea;
        s.state.run.budget = 9;
        s.linked = true;
        s.compare = x.rec;
        s.compare.disp = c.disp;
        s.address = kData + 0x100;
        s.operand = 0xCAFE0001;
        const Seen got = run(s, pair_handlers[0][c.entry], s.compare, 0, true, nullptr);
        EXPECT_EQ(got.at, target()) << c.what << ": " << describe(got, records_);
        EXPECT_EQ(got.out.ea, c.ea) << c.what;
    }
}

// The top of the guest space: the last dword reads like any other; a dword
// that starts in the last three bytes reaches the guard band behind the
// reservation and faults there, before the jump is decided either way.
constexpr u32 kTop = 0xFFFF0000;

// Turns the place of the fault into an exit code: 11 inside the guard band, 12 anywhere else.
// _exit is used because a signal handler may not run the ordinary exit processing.
void exit_by_fault_place(int, siginfo_t* info, void*) {
    const u8* at = static_cast<const u8*>(info->si_addr);
    const u8* base = guest_reservation_base();
    _exit(at >= base + kGuestSpaceSize && at < base + kGuestSpaceSize + kGuestGuardSize ? 11 : 12);
}

// Google Test runs suites whose names end in DeathTest before the others, ahead of tests that
// might start threads.
class PairMembersDeathTest : public PairMembers {
protected:
    void SetUp() override {
        PairMembers::SetUp();
        if (!guest_range_committed(kTop, 0x10000)) {
            ASSERT_EQ(guest_region_alloc(kTop, 0x10000), kTop);
        }
    }
    // CMP EAX,[address] (or via the EA slot) then the block's jump.
    Seen compare_at(u32 block, u32 address, bool via_ea) {
        // 576 is the counted EAX entry of the ea form, and 440 = 432 + 8 is EAX with no base.
        const Entry x = entry_of(via_ea ? 576 : 440);
        // The address field stays zero on purpose. Otherwise run() would itself copy four bytes to
        // the operand and fault at 0xFFFFFFFD before the member had run.
        Start s;
        s.state.reg[0] = 0x11223344;
        s.state.ea = address;
        s.state.run.budget = 9;
        s.linked = true;
        s.compare = x.rec;
        s.compare.disp = static_cast<i32>(address);
        return run(s, pair_handlers[block][via_ea ? 576 : 440], s.compare, block, true, nullptr);
    }
    static void report_faults_by_place() {
        struct sigaction action {};
        action.sa_sigaction = exit_by_fault_place;
        // Without this flag the handler would not receive the siginfo that carries the faulting
        // address.
        action.sa_flags = SA_SIGINFO;
        sigaction(SIGSEGV, &action, nullptr);
        // Some platforms report an access to protected memory as SIGBUS rather than SIGSEGV.
        sigaction(SIGBUS, &action, nullptr);
    }
};

TEST_F(PairMembersDeathTest, LastDwordReadsAndOneBeyondFaultsInTheGuardBand) {
    const u32 last = 0x11223344;
    std::memcpy(guest_reservation_base() + 0xFFFFFFFCu, &last, 4);
    // The dword equals EAX, so JE ends at the target, and JNE in the next line falls through.
    EXPECT_EQ(compare_at(0, 0xFFFFFFFC, false).at, target());
    EXPECT_EQ(compare_at(1, 0xFFFFFFFC, true).at, fall_through());
    for (u32 block : {0u, 1u}) {
        for (bool via_ea : {false, true}) {
            for (u32 address : {0xFFFFFFFDu, 0xFFFFFFFFu}) {
                // The statement runs in a child process, so the signal handlers never reach the
                // test process itself. A read that does not fault gets to _exit(0) and fails the
                // expected code 11. At 0xFFFFFFFD one byte lies beyond the space, at 0xFFFFFFFF
                // three do.
                EXPECT_EXIT(
                    {
                        report_faults_by_place();
                        compare_at(block, address, via_ea);
                        _exit(0);
                    },
                    testing::ExitedWithCode(11), "")
                    << kBlockNames[block] << (via_ea ? " via EA at " : " at ") << hex(address);
            }
        }
    }
}

// The expected names double as a check of the layout. Entry 355 is offset 99 in the table at 256,
// so it is uncounted, and 99 - 64 = 35 = 4 * 8 + 3 gives AH and BL. Block 8 and entry 752 are the
// first past the end and have an empty name.
TEST(PairNames, EntriesAreNamedForTheirFormOperandsAndHalf) {
    struct Name {
        u32 block, entry;
        const char* name;
    };
    const Name names[] = {
        {0, 1, "pair_CMP_RR32_JE_counted_EAX_ECX"},
        {0, 127, "pair_CMP_RR32_JE_uncounted_EDI_EDI"},
        {1, 101, "pair_CMP_RR32_JNE_uncounted_ESP_EBP"},
        {0, 355, "pair_TEST_RR8_JE_uncounted_AH_BL"},
        {1, 412, "pair_TEST_RI8_JNE_uncounted_AH"},
        {5, 417, "pair_DEC_R32_JGE_counted_ECX"},
        {0, 491, "pair_CMP_RM32_JE_counted_ESI_EBP"},
        {0, 440, "pair_CMP_RM32_JE_counted_EAX_none"},
        {0, 472, "pair_CMP_RM32_JE_counted_ESP_ESP"},
        {0, 576, "pair_CMP_RM32_EA_JE_counted_EAX"},
        {0, 591, "pair_CMP_RM32_EA_JE_uncounted_EDI"},
        {1, 690, "pair_CMP_MR32_JNE_uncounted_EDX_none"},
        {2, 751, "pair_CMP_MR32_EA_JB_uncounted_EDI"},
        {7, 242, "pair_TEST_RR32_JG_uncounted_ESI_EDX"},
        {6, 229, "pair_TEST_RR32_JLE_uncounted_ESP_EBP"},
        {8, 0, ""},
        {0, 752, ""},
    };
    for (const Name& n : names) EXPECT_EQ(pair_member_name(n.block, n.entry), n.name);
}

}  // namespace
