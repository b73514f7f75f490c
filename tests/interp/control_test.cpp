/*
 * Checks how the interpreter gets from one instruction to the next: branches, hooks, linked
 * records, stack frames and the fatal messages. Guest bytes go in through install and run with
 * run_guest, while the Records tests build DecodedRecord arrays by hand and start them with
 * run_records, where sink stores what arrived. Hooks and sink report through the globals
 * taken_marks, native_site and arrival, read after the run. INTERP_GENERIC, once set, stays set
 * for the rest of the process.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <vector>

#include "interp/handlers.h"
#include "interp/hooks.h"
#include "interp/interp.h"
#include "runtime/guest_memory.h"
#include "runtime/mach.h"
#include "tests/interp/chain_state.h"
#include "tests/interp/guest_code.h"

namespace {

u32 install(std::initializer_list<u8> bytes, u32 at) {
    const std::vector<u8> code(bytes);
    return install_code(code.data(), static_cast<u32>(code.size()), at);
}

// A branch test: the branch (with a rel8 of 1) skips one ret to land on a
// second one whose PATCH hook notes that the branch was taken.
int taken_marks = 0;
// Answering 0 lets the patched ret itself run, so the guest code still returns after the mark.
u32 mark_taken() {
    ++taken_marks;
    return 0;
}

struct BranchCase {
    const char* name;
    std::vector<u8> opcode;  // the branch without its rel8
    u32 ecx;
    bool taken;
    // The LOOP forms count ECX down even when they do not jump, and from 0 it wraps: LOOP with ECX
    // 0 ends at 0xFFFFFFFF and is taken.
    u32 ecx_after;
};

// At run start ZF, SF, CF, OF and PF are clear.
const BranchCase kBranchCases[] = {
    {"JO", {0x70}, 9, false, 9},
    {"JNO", {0x71}, 9, true, 9},
    {"JB", {0x72}, 9, false, 9},
    {"JAE", {0x73}, 9, true, 9},
    {"JE", {0x74}, 9, false, 9},
    {"JNE", {0x75}, 9, true, 9},
    {"JBE", {0x76}, 9, false, 9},
    {"JA", {0x77}, 9, true, 9},
    {"JS", {0x78}, 9, false, 9},
    {"JNS", {0x79}, 9, true, 9},
    {"JP", {0x7A}, 9, false, 9},
    {"JNP", {0x7B}, 9, true, 9},
    {"JL", {0x7C}, 9, false, 9},
    {"JGE", {0x7D}, 9, true, 9},
    {"JLE", {0x7E}, 9, false, 9},
    {"JG", {0x7F}, 9, true, 9},
    {"LOOP 1", {0xE2}, 1, false, 0},
    {"LOOP 0", {0xE2}, 0, true, 0xFFFFFFFF},
    {"LOOPE", {0xE1}, 5, false, 4},
    {"LOOPNE", {0xE0}, 5, true, 4},
    {"JECXZ 0", {0xE3}, 0, true, 0},
    {"JECXZ", {0xE3}, 0x10000, false, 0x10000},
    {"JCXZ", {0x67, 0xE3}, 0x10000, true, 0x10000},
    {"JCXZ 1", {0x67, 0xE3}, 0x10001, false, 0x10001},
};

void run_branch_cases() {
    u32 at = kCodeBase;
    for (const BranchCase& c : kBranchCases) {
        std::vector<u8> code = c.opcode;
        // For JE the code is 74 01 C3 C3: the jump ends at offset 2, skips one byte and lands on
        // offset 3, the last byte, which is where the patch goes.
        code.insert(code.end(), {0x01, 0xC3, 0xC3});
        install_code(code.data(), static_cast<u32>(code.size()), at);
        interp_hook_add_patch(at + static_cast<u32>(code.size()) - 1, mark_taken);
        taken_marks = 0;
        const GuestRun run = run_guest(at, {.ecx = c.ecx});
        EXPECT_EQ(taken_marks, c.taken ? 1 : 0) << c.name;
        EXPECT_EQ(run.ecx, c.ecx_after) << c.name;
        // Each case gets its own 16 bytes, so the patch hooks left by earlier cases sit at
        // addresses the later ones do not run.
        at += 0x10;
    }
}

}  // namespace

TEST(Branches, ConditionsAtRunStart) { run_branch_cases(); }

TEST(Branches, ConditionsAtRunStartGeneric) {
    setenv("INTERP_GENERIC", "", 1);
    run_branch_cases();
}

namespace {

u32 native_site = 0;
// Stands in for a whole guest function, so it does the work of its ret too: adding 4 to ESP drops
// the return address the call pushed.
void native_answer() {
    native_site = guest_cpu.last_call_site;
    guest_cpu.eax = 0xABCD;
    guest_cpu.esp += 4;
}

}  // namespace

TEST(Hooks, NativeHookTakesThePlaceOfTheCode) {
    // call h / ret ... h: F1 (never runs)
    const u32 a = install({0xE8, 0x0B, 0x00, 0x00, 0x00, 0xC3}, kCodeBase);
    // The call is five bytes long, so its displacement 0x0B counts from kCodeBase + 5 and reaches
    // kCodeBase + 0x10.
    const u32 h = install({0xF1}, kCodeBase + 0x10);
    interp_hook_add_native(h, native_answer);
    const GuestRun run = run_guest(a);
    EXPECT_EQ(run.eax, 0xABCDu);
    EXPECT_EQ(native_site, h);
    EXPECT_EQ(run.esp_delta(), 4);
}

// On entry ESP points at the return address and [esp+4] is h. If the call pushed before reading
// its operand, the same expression would name the slot of the run's return address instead.
TEST(Hooks, CallThroughStackSlotReadsTheOldEsp) {
    // call [esp+4] / ret, with the hooked function's address as argument 1.
    const u32 a = install({0xFF, 0x54, 0x24, 0x04, 0xC3}, kCodeBase);
    const u32 h = install({0xF1}, kCodeBase + 0x10);
    interp_hook_add_native(h, native_answer);
    const GuestRun run = run_guest(a, {}, {h});
    EXPECT_EQ(run.eax, 0xABCDu);
    EXPECT_EQ(native_site, h);
}

TEST(Hooks, PatchAnsweringZeroRunsTheInstructionWithItsRegisters) {
    // nop (patched: ECX = 3) / l: loop l / ret
    const u32 a = install({0x90, 0xE2, 0xFE, 0xC3}, kCodeBase);
    interp_hook_add_patch(a, [] {
        guest_cpu.ecx = 3;
        return u32{0};
    });
    EXPECT_EQ(run_guest(a, {.ecx = 100}).ecx, 0u);
    // ECX 3 makes the loop jump at 2 and at 1 and fall through at 0, so two taken backward jumps
    // are paid for.
    EXPECT_EQ(host_thread().thread_budget, kBranchBudget - 2);
}

TEST(Hooks, PatchAnsweringAnAddressSkipsTheInstruction) {
    // F1 (patched: go on at the ret)
    const u32 a = install({0xF1, 0xF1, 0xC3}, kCodeBase);
    interp_hook_add_patch(a, [] { return kCodeBase + 2; });
    EXPECT_EQ(run_guest(a).esp_delta(), 4);
}

namespace {

// The arguments a chain arrived with at the sink record.
struct Arrival {
    u32 regs[8];
    u32 res, cf, of, pf, ea;
    int count;
} arrival;

void sink(HANDLER_PARAMS) {
    const ChainState s = CHAIN_STATE();
    // The count is carried over from the previous arrival, so a test that expects 1 relies on
    // being the first in the process to reach sink.
    arrival = {{}, s.res, s.cf, s.of, s.pf, s.ea, arrival.count + 1};
    for (int i = 0; i < 8; ++i) arrival.regs[i] = s.reg[i];
}

// Runs the records from r with recognisable arguments; *block is the run
// block before and after.
void run_records(DecodedRecord* r, RunBlock* block, u32 esp = 0x5000, u32 ebp = 6) {
    // The register values differ from each other so that a mix-up shows. A res of 0x80000000
    // stands for ZF clear and SF set, which decides the Jcc records in the tests below.
    enter_chain(r, guest_cpu.guest_base,
                {.reg = {1, 2, 3, 4, esp, ebp, 7, 8},
                 .res = 0x80000000,
                 .cf = 1,
                 .of = 1,
                 .pf = 0x80,
                 .ea = 0xEA,
                 .run = *block});
    *block = guest_cpu.run;
}

}  // namespace

TEST(Records, ChainNopAndUntakenBranchesPassEverythingOn) {
    DecodedRecord target[1] = {};
    target[0].handler = sink;
    DecodedRecord r[4] = {};
    r[0].handler = generic_NOP;
    r[1].handler = jcc_handlers[16 + 4];  // JE, not taken: res != 0
    r[2].handler = generic_JECXZ;         // ECX = 2: not taken
    r[3].handler = generic_CHAIN;
    r[3].link = target;
    RunBlock block{nullptr, 10, 1, 0};
    run_records(r, &block);
    EXPECT_EQ(arrival.count, 1);
    const u32 regs[8] = {1, 2, 3, 4, 0x5000, 6, 7, 8};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(arrival.regs[i], regs[i]) << i;
    EXPECT_EQ(arrival.res, 0x80000000u);
    EXPECT_EQ(arrival.cf, 1u);
    EXPECT_EQ(arrival.of, 1u);
    EXPECT_EQ(arrival.pf, 0x80u);
    EXPECT_EQ(arrival.ea, 0xEAu);
    // Untaken branches and the CHAIN link cost no budget.
    EXPECT_EQ(block.budget, 10);
}

TEST(Records, LinkedCountedBranchSpendsAndFollowsItsLink) {
    DecodedRecord target[1] = {};
    target[0].handler = sink;
    DecodedRecord r[1] = {};
    r[0].handler = jcc_handlers[8];  // JS counted, taken: SF set
    r[0].link = target;
    RunBlock block{nullptr, 10, 1, 0};
    run_records(r, &block);
    EXPECT_EQ(arrival.count, 1);
    EXPECT_EQ(block.budget, 9);
    EXPECT_EQ(arrival.ea, 0xEAu);
}

TEST(Records, EnterMakesFrameAndLeaveDropsIt) {
    install({0}, kCodeBase);  // commits the code region for the stack below
    constexpr u32 kStack = kCodeBase + 0x9000;
    DecodedRecord r[2] = {};
    r[0].handler = generic_ENTER;
    r[0].imm = 16;
    r[1].handler = sink;
    RunBlock block{nullptr, 10, 1, 0};
    run_records(r, &block, kStack, 0x2000);
    EXPECT_EQ(arrival.regs[REG_EBP], kStack - 4);
    EXPECT_EQ(arrival.regs[REG_ESP], kStack - 4 - 16);
    EXPECT_EQ(guest_read32(kStack - 4), 0x2000u);

    guest_write32(kStack, 0x1234);
    r[0].handler = generic_LEAVE;
    // ESP starts at 0x10, far from the stack, because LEAVE must take it from EBP: the pop reads
    // 0x1234 at kStack and leaves ESP at kStack + 4.
    run_records(r, &block, 0x10, kStack);
    EXPECT_EQ(arrival.regs[REG_ESP], kStack + 4);
    EXPECT_EQ(arrival.regs[REG_EBP], 0x1234u);
}

TEST(FaultsDeathTest, UndecodableInstruction) {
    const u32 a = install({0xF1, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}, kCodeBase);
    EXPECT_DEATH(run_guest(a),
                 "\\[win32hle\\] FATAL: interp32: instruction not implemented at "
                 "0x00401000 \\(UD\\): F1 11 22 33 44 55 66 77");
}

TEST(FaultsDeathTest, MmxInstruction) {
    const u32 a = install({0x0F, 0x6F, 0x00, 0x90, 0x90, 0x90, 0x90, 0x90}, kCodeBase);
    EXPECT_DEATH(run_guest(a),
                 "interp32: MMX instruction not implemented at 0x00401000 \\(MMX\\): "
                 "0F 6F 00 90 90 90 90 90");
}

TEST(FaultsDeathTest, AddressRecordWithoutHandler) {
    install({0x8B, 0x04, 0x8B, 0, 0, 0, 0, 0}, kCodeBase);
    // The record holds only op, eip and handler, so the bytes in the message come from guest
    // memory at eip. That is why code is installed though it is not translated.
    DecodedRecord r{};
    r.op = OP_EAPRE;
    r.eip = kCodeBase;
    r.handler = generic_handlers[OP_EAPRE];
    RunBlock block{nullptr, 10, 1, 0};
    EXPECT_DEATH(run_records(&r, &block),
                 "interp32: address record without a handler at 0x00401000 \\(EAPRE\\): 8B 04 8B");
}

TEST(FaultsDeathTest, OpWithoutHandlerNamesTheOp) {
    install({0x01, 0xC8, 0, 0, 0, 0, 0, 0}, kCodeBase);
    DecodedRecord r{};
    r.op = OP_ADD_RR32;
    r.eip = kCodeBase;
    r.handler = interp_not_implemented;
    RunBlock block{nullptr, 10, 1, 0};
    EXPECT_DEATH(run_records(&r, &block),
                 "interp32: instruction not implemented at 0x00401000 \\(ADD_RR32\\): 01 C8 00");
}

TEST(Faults, UdThatNeverRunsSaysNothing) {
    // jne +1 (taken at run start) / F1 / ret
    const u32 a = install({0x75, 0x01, 0xF1, 0xC3}, kCodeBase);
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_guest(a).esp_delta(), 4);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Without this check a translation that stopped before the F1 would pass as well. The record
    // is there, and only running it is fatal.
    EXPECT_EQ(translate_block(a)[1].op, OP_UD);
}
