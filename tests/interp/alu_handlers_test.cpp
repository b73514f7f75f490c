// The generic two-operand handlers, the address records and the core's
// specialised singles, called directly on hand-made records: a capture
// handler behind the record takes the sixteen arguments the handler goes
// on with, so flag parts, EA slot and run block are seen exactly.
#include <gtest/gtest.h>

#include <cstring>

#include "interp/alu.h"
#include "interp/handlers.h"
#include "runtime/guest_memory.h"
#include "tests/interp/chain_state.h"

namespace {

// The wrap case further down spells kMem + 0x30 out as the displacement 0x00100030, so a new value
// here has to be carried there as well.
constexpr u32 kMem = 0x00100000;  // a committed block for memory operands
constexpr u32 kMemSize = 0x10000;

// The flags before they are packed into EFLAGS. The rows below show the layout: res is the result
// moved up to bit 31, so the byte 0xCE becomes 0xCE000000 and the zero and sign tests are the same
// for 8, 16 and 32 bits. cf and of are 0 or 1. pf is the low byte of the result, not the parity
// bit itself.
struct Parts {
    u32 res, cf, of, pf;
};

// What a test feeds into a handler and gets back. reg is indexed by the x86 register number, so
// reg[4] is ESP. The run block is left out because run() supplies it and checks it itself.
struct Machine {
    u32 reg[8];
    Parts parts;
    u32 ea;
};

// What the last handler of a chain was called with. It lives at file scope because the handler
// signature is fixed and leaves no room for a pointer to the test.
struct Capture {
    const DecodedRecord* rec;
    u8* guest_base;
    GuestCpuState* cpu;
    ChainState out;
};
Capture captured;

// Ends the chain: it stores its arguments and returns instead of going on to another record, which
// brings control back to run() behind enter_chain.
void capture(HANDLER_PARAMS) { captured = {rec, guest_base, cpu, CHAIN_STATE()}; }

class HandlerTest : public ::testing::Test {
protected:
    // Runs before each test, while guest memory outlasts a single test. The block is therefore
    // allocated just once, and a block placed at another address stops the test, since the
    // operands use fixed addresses.
    void SetUp() override {
        guest_memory_reserve();
        if (!guest_range_committed(kMem, kMemSize)) {
            ASSERT_EQ(guest_region_alloc(kMem, kMemSize), kMem);
        }
    }

    // dst and src are byte offsets into the register file, not register numbers: 4 is ECX or CL, 5
    // is CH, 12 is EBX. base and index are register numbers such as REG_EBX. With both left at
    // REG_NONE, disp alone is the absolute address. The handler stays unset until run() fills it
    // in.
    static DecodedRecord record(u32 op, u8 dst = 0, u8 src = 0, u32 imm = 0, u8 base = REG_NONE,
                                u8 index = REG_NONE, u8 shift = 0, i32 disp = 0) {
        DecodedRecord r{};
        r.op = static_cast<u16>(op);
        r.dst = dst;
        r.src = src;
        r.imm = imm;
        r.base = base;
        r.index = index;
        r.index_shift = shift;
        r.disp = disp;
        return r;
    }

    // Runs h on r with machine m; answers the machine it goes on with and
    // checks that it goes on at the next record with guest_base and the
    // run block unchanged.
    Machine run(HandlerFn h, DecodedRecord r, const Machine& m) {
        // The two records must be neighbours, since a handler goes on at the record right behind
        // its own. The second holds nothing but the capture handler.
        records_[0] = r;
        records_[0].handler = h;
        records_[1] = DecodedRecord{};
        records_[1].handler = capture;
        // The budget and step values are not zero, so a handler that clears or mixes up these
        // arguments is caught by the comparisons below.
        const RunBlock block{nullptr, 77, 1, 0};
        // Cleared first, so a chain that never reaches capture leaves rec null and fails the check
        // instead of passing on the values of the run before.
        captured = {};
        u8* base = guest_cpu.guest_base;
        ChainState in{.res = m.parts.res,
                      .cf = m.parts.cf,
                      .of = m.parts.of,
                      .pf = m.parts.pf,
                      .ea = m.ea,
                      .run = block};
        for (int i = 0; i < 8; ++i) in.reg[i] = m.reg[i];
        // Returns once capture has returned. Everything after this line reads what capture stored,
        // because the state in `in` is just the input.
        enter_chain(&records_[0], base, in);
        // A handler that skips a record, repeats its own or stops early shows up here, before its
        // results are looked at.
        EXPECT_EQ(captured.rec, &records_[1]);
        EXPECT_EQ(captured.guest_base, base);
        EXPECT_EQ(captured.cpu, &guest_cpu);
        const ChainState& out = captured.out;
        EXPECT_EQ(out.run.cache, block.cache);
        EXPECT_EQ(out.run.budget, block.budget);
        EXPECT_EQ(out.run.str_step, block.str_step);
        EXPECT_EQ(out.run.fpu_status, block.fpu_status);
        Machine seen{{}, {out.res, out.cf, out.of, out.pf}, out.ea};
        for (int i = 0; i < 8; ++i) seen.reg[i] = out.reg[i];
        return seen;
    }

    // A member rather than a local of run(), so captured.rec still points at a live record after
    // run() has returned.
    DecodedRecord records_[2];
};

// The usual starting point. Each register holds its own pattern, so a write to the wrong register
// or a wrong partial write is visible. ESP points into the kMem block. The parts stand for a
// positive, nonzero result without carry or overflow, and the EA value is a marker that a handler
// not meant to touch the slot must hand on.
constexpr Machine kQuiet = {{0x11111111, 0x22222222, 0x33333333, 0x44444444, 0x00108000, 0x55555555,
                             0x66666666, 0x77777777},
                            {1, 0, 0, 1},
                            0xEAEAEAEA};

// Takes the machine by value, so calls can be nested to change several registers while kQuiet
// stays as it is.
Machine with_reg(Machine m, u32 r, u32 value) {
    m.reg[r] = value;
    return m;
}
Machine with_cf(Machine m, u32 cf) {
    m.parts.cf = cf;
    return m;
}

// Compares the raw parts rather than packed flags. A handler that leaves res unshifted for a byte
// result fails here even where the flags derived from it would agree.
void expect_parts(const Parts& got, const Parts& want) {
    EXPECT_EQ(got.res, want.res);
    EXPECT_EQ(got.cf, want.cf);
    EXPECT_EQ(got.of, want.of);
    EXPECT_EQ(got.pf, want.pf);
}

// Register forms: one row per case; the register named by check_reg must
// end with check_value and every other register unchanged.
struct RegisterCase {
    // Shown by SCOPED_TRACE when a check fails, since the rows share one loop and a line number
    // alone would not tell them apart.
    const char* what;
    DecodedRecord rec;
    Machine in;
    // A register number, unlike the byte offsets in rec. An op that stores nothing names its
    // destination here with the old value, as the CMP and TEST rows do.
    u32 check_reg;
    u32 check_value;
    Parts parts;
};

TEST_F(HandlerTest, RegisterFormsGiveTheX86ResultAndFlagParts) {
    // The rows aim at the edges. In ADC_RI32, 0x22222222 + 0xFFFFFFFF + 1 gives 0x22222222 with
    // carry 1; adding the carry to the immediate first would wrap to 0 and lose it. In SBB_RI8,
    // 0x11 - 0xFF - 1 gives 0x11 with a borrow, and just the low byte of 0x123456FF counts. ADC
    // 0x7F + 0 + 1 overflows through the carry alone. Byte and word rows also show that the rest
    // of the register survives, as in 0x12345678 to 0x1234CE78.
    const RegisterCase cases[] = {
        {"ADD_RR8 AH, AL",
         record(OP_ADD_RR8, 1, 0),
         with_reg(kQuiet, REG_EAX, 0x12345678),
         REG_EAX,
         0x1234CE78,
         {0xCE000000, 0, 1, 0xCE}},
        {"ADC_RI32 with carry and all ones",
         record(OP_ADC_RI32, 4, 0, 0xFFFFFFFF),
         with_cf(kQuiet, 1),
         REG_ECX,
         0x22222222,
         {0x22222222, 1, 0, 0x22}},
        {"SBB_RI8 with carry and 0xFF",
         record(OP_SBB_RI8, 0, 0, 0x123456FF),
         with_cf(kQuiet, 1),
         REG_EAX,
         0x11111111,
         {0x11000000, 1, 0, 0x11}},
        {"ADC_RI8 0x7F + 0 + carry",
         record(OP_ADC_RI8, 0, 0, 0),
         with_cf(with_reg(kQuiet, REG_EAX, 0x7F), 1),
         REG_EAX,
         0x80,
         {0x80000000, 0, 1, 0x80}},
        {"SBB_RI8 0x80 - 0 - carry",
         record(OP_SBB_RI8, 0, 0, 0),
         with_cf(with_reg(kQuiet, REG_EAX, 0x80), 1),
         REG_EAX,
         0x7F,
         {0x7F000000, 0, 1, 0x7F}},
        {"SUB_RR16 AX, AX",
         record(OP_SUB_RR16, 0, 0),
         with_reg(kQuiet, REG_EAX, 0xABCD1234),
         REG_EAX,
         0xABCD0000,
         {0, 0, 0, 0}},
        {"ADD_RI32 0x80 + -128",
         record(OP_ADD_RI32, 0, 0, 0xFFFFFF80),
         with_reg(kQuiet, REG_EAX, 0x80),
         REG_EAX,
         0,
         {0, 1, 0, 0}},
        {"ADD_RR16 0x8000 + 0x8000",
         record(OP_ADD_RR16, 0, 4),
         with_reg(with_reg(kQuiet, REG_EAX, 0x12348000), REG_ECX, 0x8000),
         REG_EAX,
         0x12340000,
         {0, 1, 1, 0}},
        {"SUB_RR32 borrow and overflow",
         record(OP_SUB_RR32, 8, 12),
         with_reg(with_reg(kQuiet, REG_EDX, 0x7FFFFFFF), REG_EBX, 0xFFFFFFFF),
         REG_EDX,
         0x80000000,
         {0x80000000, 1, 1, 0}},
        {"CMP_RI16 stores nothing",
         record(OP_CMP_RI16, 12, 0, 0x4445),
         kQuiet,
         REG_EBX,
         0x44444444,
         {0xFFFF0000, 1, 0, 0xFF}},
        {"TEST_RR8 CH, DH",
         record(OP_TEST_RR8, 5, 9),
         kQuiet,
         REG_ECX,
         0x22222222,
         {0x22000000, 0, 0, 0x22}},
        {"XOR_RR32 clears",
         record(OP_XOR_RR32, 24, 24),
         with_cf(kQuiet, 1),
         REG_ESI,
         0,
         {0, 0, 0, 0}},
        {"OR_RI8 into BH",
         record(OP_OR_RI8, 13, 0, 0x80),
         kQuiet,
         REG_EBX,
         0x4444C444,
         {0xC4000000, 0, 0, 0xC4}},
        {"AND_RI16 sign",
         record(OP_AND_RI16, 28, 0, 0xF0F0),
         with_reg(kQuiet, REG_EDI, 0x1234FFFF),
         REG_EDI,
         0x1234F0F0,
         {0xF0F00000, 0, 0, 0xF0}},
        {"ADD_RR8 result 0x80",
         record(OP_ADD_RR8, 0, 4),
         with_reg(with_reg(kQuiet, REG_EAX, 0x40), REG_ECX, 0x40),
         REG_EAX,
         0x80,
         {0x80000000, 0, 1, 0x80}},
        {"MOV_RI8 into AH keeps the parts",
         record(OP_MOV_RI8, 1, 0, 0xAB),
         Machine{{0x12345678}, {0x00000123, 1, 1, 0x23}, 0},
         REG_EAX,
         0x1234AB78,
         {0x00000123, 1, 1, 0x23}},
        {"MOV_RR16 SI, SP", record(OP_MOV_RR16, 24, 16), kQuiet, REG_ESI, 0x66668000, {1, 0, 0, 1}},
    };
    for (const RegisterCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The handler is looked up by op number, so a row also checks that the table entry for its
        // op is the right one.
        const Machine out = run(generic_handlers[c.rec.op], c.rec, c.in);
        for (u32 r = 0; r < 8; ++r)
            EXPECT_EQ(out.reg[r], r == c.check_reg ? c.check_value : c.in.reg[r])
                << "register " << r;
        expect_parts(out.parts, c.parts);
        // Register forms have no use for the EA slot, yet they have to pass it on for a later
        // record that reads it.
        EXPECT_EQ(out.ea, c.in.ea);
    }
}

u32 read_mem(u32 address) { return guest_read32(address); }

TEST_F(HandlerTest, MemoryFormsReadAndWriteExactlyTheOperandBytes) {
    // 0x100 bytes into the block, so the negative and odd offsets used below stay inside it.
    const u32 at = kMem + 0x100;
    // CMP_MR32: memory is the minuend; nothing is written.
    guest_write32(at, 5);
    // The address is EBX + 0x10, which is `at`. 5 - 7 gives 0xFFFFFFFE with a borrow; taken the
    // other way round it would be 2 without one.
    Machine out = run(generic_CMP_MR32, record(OP_CMP_MR32, 0, 4, 0, REG_EBX, REG_NONE, 0, 0x10),
                      with_reg(with_reg(kQuiet, REG_EBX, at - 0x10), REG_ECX, 7));
    expect_parts(out.parts, {0xFFFFFFFE, 1, 0, 0xFE});
    EXPECT_EQ(read_mem(at), 5u);
    EXPECT_EQ(out.reg[REG_ECX], 7u);

    // MOV_MI16 and MOV_MR16 write two bytes and keep the parts.
    guest_write32(at, 0xAAAAAAAA);
    // The second word shows whether a 16-bit store spills over: MOV_MI16 writes 78 56 at at + 1,
    // so the first word reads 0xAA5678AA and this one must stay as it is.
    guest_write32(at + 4, 0xBBBBBBBB);
    out =
        run(generic_MOV_MI16,
            record(OP_MOV_MI16, 0, 0, 0x12345678, REG_NONE, REG_NONE, 0, static_cast<i32>(at + 1)),
            kQuiet);
    EXPECT_EQ(read_mem(at), 0xAA5678AAu);
    EXPECT_EQ(read_mem(at + 4), 0xBBBBBBBBu);
    expect_parts(out.parts, kQuiet.parts);
    // The address is (at - 1) + (1 << 1) + 4 = at + 5. The bytes EF CD land in the middle of the
    // second word, with a BB left on either side.
    out = run(generic_MOV_MR16, record(OP_MOV_MR16, 0, 8, 0, REG_ESI, REG_EDI, 1, 4),
              with_reg(with_reg(with_reg(kQuiet, REG_ESI, at - 1), REG_EDI, 1), REG_EDX, 0xCDEF));
    EXPECT_EQ(read_mem(at + 4), 0xBBCDEFBBu);

    // ADD_MR16 reads and writes the same two bytes.
    guest_write32(at, 0x11118001);
    // 0x8001 + 0x8001 = 0x10002: the word keeps 0x0002, carry and overflow are both set, and the
    // 0x1111 above it must not take the carry.
    out = run(generic_ADD_MR16, record(OP_ADD_MR16, 0, 0, 0, REG_EBP, REG_NONE, 0, 0),
              with_reg(with_reg(kQuiet, REG_EBP, at), REG_EAX, 0x8001));
    EXPECT_EQ(read_mem(at), 0x11110002u);
    expect_parts(out.parts, {0x00020000, 1, 1, 0x02});

    // RM with AH as destination.
    guest_write32(at, 0x000000F0);
    // dst 1 is AH, so 0xE0 - 0xF0 gives 0xF0 with a borrow. As signed bytes this is -32 + 16 =
    // -16, hence no overflow.
    out = run(generic_SUB_RM8,
              record(OP_SUB_RM8, 1, 0, 0, REG_NONE, REG_NONE, 0, static_cast<i32>(at)),
              with_reg(kQuiet, REG_EAX, 0x0000E000));
    EXPECT_EQ(out.reg[REG_EAX], 0x0000F000u);
    expect_parts(out.parts, {0xF0000000, 1, 0, 0xF0});
}

TEST_F(HandlerTest, MemoryAddressesWrapAndUseTheFsBase) {
    // The FS base is read from the CPU state, not from a chain argument, so it is set there.
    // REG_FSBASE may stand in either place of the operand, base or index.
    guest_cpu.fs_base = kMem + 0x200;
    struct {
        const char* what;
        DecodedRecord rec;
        Machine in;
        // The sums are taken modulo 2^32: 0xFFFFFFF0 + 0x00100030 gives 0x00100020. In the last
        // row EDX is both base and index, so the address is EDX * 9. Because 0x38E38E39 * 9 is 1
        // modulo 2^32, multiplying the wanted address by that constant gives the EDX that leads to
        // it.
        u32 address;
    } const cases[] = {
        {"base + disp wraps", record(OP_MOV_RM32, 0, 0, 0, REG_EBX, REG_NONE, 0, 0x00100030),
         with_reg(kQuiet, REG_EBX, 0xFFFFFFF0), kMem + 0x20},
        {"FS in index", record(OP_MOV_RM32, 0, 0, 0, REG_NONE, REG_FSBASE, 0, 0x18), kQuiet,
         kMem + 0x218},
        {"FS in base", record(OP_MOV_RM32, 0, 0, 0, REG_FSBASE, REG_ECX, 2, 4),
         with_reg(kQuiet, REG_ECX, 3), kMem + 0x210},
        {"absolute", record(OP_MOV_RM32, 0, 0, 0, REG_NONE, REG_NONE, 0, kMem + 0x44), kQuiet,
         kMem + 0x44},
        {"index times 8 wraps", record(OP_MOV_RM32, 0, 0, 0, REG_EDX, REG_EDX, 3, 0),
         with_reg(kQuiet, REG_EDX, (kMem + 0x90) * 0x38E38E39u), kMem + 0x90},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        guest_write32(c.address, 0xC0FFEE00);
        const Machine out = run(generic_MOV_RM32, c.rec, c.in);
        EXPECT_EQ(out.reg[REG_EAX], 0xC0FFEE00u);
        // Clears the marker, so a later case that computes this address by mistake does not find
        // the expected value there.
        guest_write32(c.address, 0);
    }
}

TEST_F(HandlerTest, EveryGenericAluHandlerPassesEaSlotAndRunBlockOn) {
    // Relies on the ALU op numbers running without a gap from OP_ADD_RR8 to OP_MOV_MI32. One
    // record fits all forms: offsets 8 and 12 are EDX and EBX or their low bytes, and the absolute
    // operand serves the memory forms. Results are left to the other tests; here just the ranges
    // of cf, of and pf count.
    for (u32 op = OP_ADD_RR8; op <= OP_MOV_MI32; ++op) {
        SCOPED_TRACE(op_names[op]);
        const DecodedRecord r =
            record(op, 8, 12, 0x5A, REG_NONE, REG_NONE, 0, static_cast<i32>(kMem + 0x300));
        const Machine out = run(generic_handlers[op], r, kQuiet);
        EXPECT_EQ(out.ea, kQuiet.ea);
        EXPECT_LE(out.parts.cf, 1u);
        EXPECT_LE(out.parts.of, 1u);
        EXPECT_LT(out.parts.pf, 256u);
    }
}

TEST_F(HandlerTest, AddressRecordsComputeTheEaSlotOnly) {
    u32 seed = 12345;
    // The comma operator first steps the seed and then returns it with its high bits folded into
    // the low ones, which would otherwise repeat with a short period, and `next() & 3` takes just
    // those.
    auto next = [&] { return seed = seed * 1103515245u + 12345u, seed ^ (seed >> 13); };
    for (u32 base = 0; base <= REG_NONE; ++base) {
        for (u32 index = 0; index < 8; ++index) {
            SCOPED_TRACE(testing::Message() << "base " << base << " index " << index);
            Machine in = kQuiet;
            for (u32& r : in.reg) r = next();
            const u32 shift = next() & 3;
            const i32 disp = static_cast<i32>(next());
            const u32 b = base == REG_NONE ? 0 : in.reg[base];
            const u32 want = b + static_cast<u32>(disp) + (in.reg[index] << shift);
            // The table has eight entries for each base, one per index register, and the row for
            // REG_NONE comes last. The record names the same registers as the table position, so
            // both have to be built from the same pair.
            const Machine out = run(eapre_handlers[base * 8 + index],
                                    record(OP_EAPRE, 0, 0, 0, static_cast<u8>(base),
                                           static_cast<u8>(index), static_cast<u8>(shift), disp),
                                    in);
            EXPECT_EQ(out.ea, want);
            for (u32 r = 0; r < 8; ++r) EXPECT_EQ(out.reg[r], in.reg[r]);
            expect_parts(out.parts, in.parts);
        }
    }
    // The sum wraps; base and index may be one register.
    Machine in = with_reg(with_reg(kQuiet, REG_EAX, 0xFFFFFFFC), REG_ECX, 1);
    EXPECT_EQ(run(eapre_handlers[REG_EAX * 8 + REG_ECX],
                  record(OP_EAPRE, 0, 0, 0, REG_EAX, REG_ECX, 2, 0), in)
                  .ea,
              0u);
    in = with_reg(kQuiet, REG_EAX, 0x100);
    EXPECT_EQ(run(eapre_handlers[REG_EAX * 8 + REG_EAX],
                  record(OP_EAPRE, 0, 0, 0, REG_EAX, REG_EAX, 3, 0), in)
                  .ea,
              0x900u);
}

// Via-EA MI singles against the generic MI handler of the same op, with the
// generic handler addressing the same bytes through an absolute operand.
TEST_F(HandlerTest, ViaEaMiSinglesMatchTheGenericMiHandlers) {
    // The loop below takes entry k as family k / 3 at width k % 3, so the macro list has to keep
    // that order: 10 families with 3 widths each, 30 entries in all.
    const HandlerFn singles[] = {
#define ALU_EA_ENTRY(name) alu_##name##_EA,
        ALU_MI_EA_OPS(ALU_EA_ENTRY)
#undef ALU_EA_ENTRY
    };
    // The values on both sides of the sign and carry limits of each width. Narrow handlers get the
    // wide ones too, which shows whether they ignore the upper bits of the immediate and leave the
    // upper bytes of memory alone.
    const u32 values[] = {0,      1,          0x7F,       0x80,       0xFF,       0x7FFF,    0x8000,
                          0xFFFF, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x12345678, 0xDEADBEEF};
    // An odd address, so the handlers are also exercised on unaligned operands.
    const u32 at = kMem + 0x401;
    for (u32 k = 0; k < 30; ++k) {
        const u32 op = alu_op(k / 3, k % 3, FORM_MI);
        SCOPED_TRACE(op_names[op]);
        for (u32 a : values) {
            for (u32 b : values) {
                for (u32 cf = 0; cf < 2; ++cf) {
                    Machine in = with_cf(kQuiet, cf);
                    guest_write32(at, a);
                    const Machine generic =
                        run(generic_handlers[op],
                            record(op, 0, 0, b, REG_NONE, REG_NONE, 0, static_cast<i32>(at)), in);
                    const u32 generic_memory = guest_read32(at);
                    // Memory is set up again because the generic run may have stored its result
                    // there.
                    guest_write32(at, a);
                    // Set after the generic run, which computes its address from disp. The single
                    // gets a record without an address and must take it from this slot.
                    in.ea = at;
                    const Machine single = run(singles[k], record(op, 0, 0, b), in);
                    EXPECT_EQ(guest_read32(at), generic_memory);
                    expect_parts(single.parts, generic.parts);
                    for (u32 r = 0; r < 8; ++r) EXPECT_EQ(single.reg[r], in.reg[r]);
                    EXPECT_EQ(single.ea, at);
                }
            }
        }
    }
}

struct MemoryCase {
    const char* what;
    HandlerFn handler;
    DecodedRecord rec;
    u32 before;  // the 32-bit word at the EA slot
    u32 cf_in;
    u32 after;
    Parts parts;  // kKeep: the incoming parts, unchanged
};
// A marker, not a real outcome: handlers give cf and of as 0 or 1 and pf below 256, so no expected
// row can be mistaken for it. The loop recognises it by pf alone.
constexpr Parts kKeep = {0xDEAD, 2, 2, 0x1DEAD};

TEST_F(HandlerTest, ViaEaSinglesGiveTheirResultsAndParts) {
    // cf is replaced by cf_in for each case; the other three are unlike the expected results, so
    // parts that were not updated stand out.
    const Parts kept = {0x12340000, 1, 0, 0x7};
    // INC and DEC must hand CF on: 0xFF + 1 gives 0 with CF still 0, where ADD sets it. NEG sets
    // CF for any operand but zero, so NEG 0 clears an incoming 1. NEG 0x8000 yields 0x8000 again
    // and overflows. Narrow cases carry a pattern in the upper bytes that must come back unchanged
    // in `after`.
    const MemoryCase cases[] = {
        {"ADD 0xFF + 1",
         alu_ADD_MI8_EA,
         record(OP_ADD_MI8, 0, 0, 1),
         0x555555FF,
         0,
         0x55555500,
         {0, 1, 0, 0}},
        {"ADC all ones with carry",
         alu_ADC_MI32_EA,
         record(OP_ADC_MI32, 0, 0, 0xFFFFFFFF),
         0x87654321,
         1,
         0x87654321,
         {0x87654321, 1, 0, 0x21}},
        {"CMP writes nothing",
         alu_CMP_MI16_EA,
         record(OP_CMP_MI16, 0, 0, 0x0002),
         0x99990001,
         0,
         0x99990001,
         {0xFFFF0000, 1, 0, 0xFF}},
        {"TEST writes nothing",
         alu_TEST_MI16_EA,
         record(OP_TEST_MI16, 0, 0, 0x8000),
         0x9999F000,
         1,
         0x9999F000,
         {0x80000000, 0, 0, 0}},
        {"MOV writes two bytes", alu_MOV_MI16_EA, record(OP_MOV_MI16, 0, 0, 0xABCD1234), 0x99999999,
         0, 0x99991234, kKeep},
        {"SBB 0 - 0xFF - carry",
         alu_SBB_MI8_EA,
         record(OP_SBB_MI8, 0, 0, 0xFF),
         0x00000000,
         1,
         0x00000000,
         {0, 1, 0, 0}},
        {"INC 0x7F",
         unary_INC_M8_EA,
         record(OP_INC_M8),
         0x1111117F,
         1,
         0x11111180,
         {0x80000000, 1, 1, 0x80}},
        {"INC 0xFF keeps CF",
         unary_INC_M8_EA,
         record(OP_INC_M8),
         0x111111FF,
         0,
         0x11111100,
         {0, 0, 0, 0}},
        {"DEC 0x80000000",
         unary_DEC_M32_EA,
         record(OP_DEC_M32),
         0x80000000,
         1,
         0x7FFFFFFF,
         {0x7FFFFFFF, 1, 1, 0xFF}},
        {"DEC 0", unary_DEC_M32_EA, record(OP_DEC_M32), 0, 0, 0xFFFFFFFF, {0xFFFFFFFF, 0, 0, 0xFF}},
        {"DEC 16-bit 0x8000",
         unary_DEC_M16_EA,
         record(OP_DEC_M16),
         0x12348000,
         0,
         0x12347FFF,
         {0x7FFF0000, 0, 1, 0xFF}},
        {"NEG 0", unary_NEG_M16_EA, record(OP_NEG_M16), 0xAAAA0000, 1, 0xAAAA0000, {0, 0, 0, 0}},
        {"NEG 0x8000",
         unary_NEG_M16_EA,
         record(OP_NEG_M16),
         0xAAAA8000,
         0,
         0xAAAA8000,
         {0x80000000, 1, 1, 0}},
        {"NEG 1",
         unary_NEG_M8_EA,
         record(OP_NEG_M8),
         0xAAAAAA01,
         0,
         0xAAAAAAFF,
         {0xFF000000, 1, 0, 0xFF}},
        {"NOT keeps every part", unary_NOT_M32_EA, record(OP_NOT_M32), 0x0F0F0F0F, 1, 0xF0F0F0F0,
         kKeep},
    };
    const u32 at = kMem + 0x600;
    for (const MemoryCase& c : cases) {
        SCOPED_TRACE(c.what);
        guest_write32(at, c.before);
        // A guard word behind the operand, to catch a store that is too wide or off by some bytes.
        guest_write32(at + 4, 0x5A5A5A5A);
        Machine in = kQuiet;
        in.parts = kept;
        in.parts.cf = c.cf_in;
        in.ea = at;
        const Machine out = run(c.handler, c.rec, in);
        EXPECT_EQ(guest_read32(at), c.after);
        EXPECT_EQ(guest_read32(at + 4), 0x5A5A5A5Au);
        expect_parts(out.parts, c.parts.pf == kKeep.pf ? in.parts : c.parts);
        for (u32 r = 0; r < 8; ++r) EXPECT_EQ(out.reg[r], in.reg[r]);
        EXPECT_EQ(out.ea, at);
    }
}

TEST_F(HandlerTest, StackSinglesPushLeaveAndCdq) {
    // PUSH [ESP + ECX * 4]: the address record used the ESP before the push.
    const u32 esp = kMem + 0x800;
    guest_write32(esp + 8, 0xFEEDF00D);
    Machine in = with_reg(with_reg(kQuiet, REG_ESP, esp), REG_ECX, 2);
    // The slot is filled by hand in place of the address record. The handler must read through it
    // before or regardless of its own change to ESP: the value at esp + 8 ends up at esp - 4.
    in.ea = esp + 8;
    Machine out = run(stack_PUSH_M_EA, record(OP_PUSH_M, 0, 0, 0, REG_ESP, REG_ECX, 2), in);
    EXPECT_EQ(out.reg[REG_ESP], esp - 4);
    EXPECT_EQ(guest_read32(esp - 4), 0xFEEDF00Du);
    expect_parts(out.parts, in.parts);

    // The immediate is already sign-extended in the record, so the handler stores all 32 bits as
    // they are.
    out = run(special_PUSH_I, record(OP_PUSH_I, 0, 0, 0xFFFFFF80), with_reg(kQuiet, REG_ESP, esp));
    EXPECT_EQ(out.reg[REG_ESP], esp - 4);
    EXPECT_EQ(guest_read32(esp - 4), 0xFFFFFF80u);

    // A saved EBP as LEAVE expects it. ESP becomes the old EBP plus 4, 0x1004 into the block, and
    // EBP takes the word read from 0x1000. The incoming ESP plays no part.
    guest_write32(kMem + 0x1000, kMem + 0x2000);
    out = run(special_LEAVE, record(OP_LEAVE), with_reg(kQuiet, REG_EBP, kMem + 0x1000));
    EXPECT_EQ(out.reg[REG_ESP], kMem + 0x1004);
    EXPECT_EQ(out.reg[REG_EBP], kMem + 0x2000);
    expect_parts(out.parts, kQuiet.parts);

    out = run(special_CDQ, record(OP_CDQ), with_reg(kQuiet, REG_EAX, 0x80000000));
    EXPECT_EQ(out.reg[REG_EDX], 0xFFFFFFFFu);
    EXPECT_EQ(out.reg[REG_EAX], 0x80000000u);
    out = run(special_CDQ, record(OP_CDQ), with_reg(kQuiet, REG_EAX, 0x7FFFFFFF));
    EXPECT_EQ(out.reg[REG_EDX], 0u);
    expect_parts(out.parts, kQuiet.parts);
}

TEST_F(HandlerTest, PushAtEspZeroWrapsToTheTopOfTheGuestSpace) {
    // The push writes the last four bytes of the 32-bit space, so the top 64 KB must be committed
    // first. The check keeps a repeated run in one process from allocating the block twice.
    if (!guest_range_committed(0xFFFF0000, 0x10000)) {
        ASSERT_EQ(guest_region_alloc(0xFFFF0000, 0x10000), 0xFFFF0000u);
    }
    const Machine out =
        run(special_PUSH_I, record(OP_PUSH_I, 0, 0, 0x600DCAFE), with_reg(kQuiet, REG_ESP, 0));
    EXPECT_EQ(out.reg[REG_ESP], 0xFFFFFFFCu);
    EXPECT_EQ(guest_read32(0xFFFFFFFC), 0x600DCAFEu);
}

}  // namespace
