/*
 * Exercises the shim registry, the thunk dispatcher, call_guest and the test harness by
 * registering small shims and calling them by thunk or by name. Registration gives each entry a
 * thunk address 16 bytes after the previous one; shim_for_address turns such an address into
 * shim_dispatch and makes that shim current, and the shim works on the shared guest_cpu under the
 * mach lock. No test clears the registry, and many count entries or spell out thunk addresses, so
 * each must start with an empty one. Fatal paths run as death tests, whose child process keeps its
 * changes to itself.
 */
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/guest_memory.h"
#include "runtime/kernel32_runtime.h"
#include "runtime/mach.h"
#include "runtime/shim.h"
#include "tests/support/shim_harness.h"

namespace {

// The second argument of shim_return is the number of argument words the shim pops. The two shims
// return 0 and 1 so that a test can tell which one ran.
void noop_shim() { shim_return(0, 0); }
void other_shim() { shim_return(1, 0); }

// A row with a null name ends a table and is not counted as an entry.
const ShimTable kThree[] = {
    {"First", noop_shim},
    {"Second", other_shim},
    {"Third", noop_shim},
    {nullptr, nullptr},
};

// What a recording shim found at entry.
struct Entry {
    u32 esp;
    u32 words[4];  // [esp], [esp+4], ...
    bool held;
    u32 thunk;
    const char* name;
};
// Shared by all recording shims and overwritten on each call; copy what is needed before calling
// again.
Entry seen;

// Must run before the shim changes any register, since it reads the stack through the current ESP.
void record_entry() {
    seen.esp = guest_cpu.esp;
    for (u32 i = 0; i < 4; ++i) seen.words[i] = guest_read32(guest_cpu.esp + 4 * i);
    seen.held = mach_held();
    seen.thunk = shim_current_thunk();
    seen.name = guest_cpu.shim_name;
}

// Every field call_guest must put back.
void clobber_registers() {
    guest_cpu.eax = guest_cpu.ecx = guest_cpu.edx = guest_cpu.ebx = 0xDEAD0000;
    guest_cpu.ebp = guest_cpu.esi = guest_cpu.edi = 0xDEAD0001;
    guest_cpu.fs_base = 0xDEAD0002;
    guest_cpu.last_call_site = 0xDEAD0003;
    guest_cpu.fpu_top = 6;
    guest_cpu.fpu_control = 0x0C7F;
    for (int i = 0; i < 8; ++i) {
        guest_cpu.fpu_regs[i] = -1.0 - i;
        guest_cpu.fpu_int64[i] = -1 - i;
    }
}

// Pops its three arguments, as a stdcall function does. ESP has to hold its entry value when
// shim_return runs, because that is where the return address and arguments lie.
void stdcall3_shim() {
    record_entry();
    clobber_registers();
    guest_cpu.esp = seen.esp;
    shim_return(0x5CA11, 3);
}

// Pops only the return address and leaves the arguments to the caller, so call_guest has to
// restore ESP itself after this one.
void cdecl_shim() {
    record_entry();
    clobber_registers();
    guest_cpu.esp = seen.esp;
    shim_return(0xCDEC1, 0);
}

// Fills every saved field with a value of its own.
void set_distinct_registers() {
    guest_cpu.eax = 0x11111111;
    guest_cpu.ecx = 0x22222222;
    guest_cpu.edx = 0x33333333;
    guest_cpu.ebx = 0x44444444;
    guest_cpu.ebp = 0x55555555;
    guest_cpu.esi = 0x66666666;
    guest_cpu.edi = 0x77777777;
    guest_cpu.last_call_site = 0x00402000;
    guest_cpu.fpu_top = 3;
    guest_cpu.fpu_control = 0x037F;
    for (int i = 0; i < 8; ++i) {
        guest_cpu.fpu_regs[i] = 0.25 + i;
        guest_cpu.fpu_int64[i] = (i64{1} << 40) + i;
    }
}

void expect_same_state(const GuestCpuState& a, const GuestCpuState& b) {
    EXPECT_EQ(a.eax, b.eax);
    EXPECT_EQ(a.ecx, b.ecx);
    EXPECT_EQ(a.edx, b.edx);
    EXPECT_EQ(a.ebx, b.ebx);
    EXPECT_EQ(a.esp, b.esp);
    EXPECT_EQ(a.ebp, b.ebp);
    EXPECT_EQ(a.esi, b.esi);
    EXPECT_EQ(a.edi, b.edi);
    EXPECT_EQ(a.fs_base, b.fs_base);
    EXPECT_EQ(a.last_call_site, b.last_call_site);
    EXPECT_EQ(a.fpu_top, b.fpu_top);
    EXPECT_EQ(a.fpu_control, b.fpu_control);
    // Compares the bytes, so a register whose bits changed is noticed even where a floating-point
    // comparison would call the values equal.
    EXPECT_EQ(0, std::memcmp(a.fpu_regs, b.fpu_regs, sizeof a.fpu_regs));
    EXPECT_EQ(0, std::memcmp(a.fpu_int64, b.fpu_int64, sizeof a.fpu_int64));
}

TEST(ShimRegistry, TablesGetConsecutiveThunksAndFirstNameWins) {
    const ShimTable empty[] = {{nullptr, nullptr}};
    EXPECT_EQ(shim_register_table(empty), 0u);

    ASSERT_EQ(shim_register_table(kThree), 3u);
    EXPECT_EQ(shim_thunk_by_name("First"), 0x7F000000u);
    EXPECT_EQ(shim_thunk_by_name("Second"), 0x7F000010u);
    EXPECT_EQ(shim_thunk_by_name("Third"), 0x7F000020u);

    // Registering the same names again appends new entries with thunks of their own, but a lookup
    // by name keeps returning the earliest.
    ASSERT_EQ(shim_register_table(kThree), 3u);
    EXPECT_EQ(shim_count(), 6u);
    EXPECT_EQ(shim_entry(3)->thunk, 0x7F000030u);
    EXPECT_STREQ(shim_entry(4)->name, "Second");
    EXPECT_EQ(shim_entry(6), nullptr);
    EXPECT_EQ(shim_thunk_by_name("Second"), 0x7F000010u);
    EXPECT_EQ(shim_thunk_by_name("second"), 0u);  // case-sensitive
    EXPECT_EQ(shim_thunk_by_name("Secon"), 0u);
    // 0x7F000050 is entry 5, the second \"Third\": lookup by thunk distinguishes duplicates where
    // lookup by name does not. The next address is one past the last entry.
    EXPECT_STREQ(shim_name_by_thunk(0x7F000050), "Third");
    EXPECT_EQ(shim_name_by_thunk(0x7F000060), nullptr);
}

TEST(ShimRegistry, OnlyExactThunksDispatch) {
    shim_register_table(kThree);
    // Covers the middle and last byte of a thunk, the slot just past the last entry, the slot just
    // below the first, null, and an address near the top of the range.
    const u32 misses[] = {0x7F000008, 0x7F000030, 0x7EFFFFF0, 0, 0x7F00000F, 0xFFFFFFF0};
    for (u32 address : misses) {
        EXPECT_EQ(shim_for_address(address), nullptr) << std::hex << address;
        EXPECT_EQ(shim_current_thunk(), 0u) << "a miss must not change the current shim";
    }
    // A hit returns the common dispatcher and records which shim it is to run, so the lookup and
    // the dispatch belong together.
    EXPECT_EQ(shim_for_address(0x7F000020), shim_dispatch);
    EXPECT_EQ(shim_current_thunk(), 0x7F000020u);
    EXPECT_EQ(shim_current_index(), 2u);
    EXPECT_STREQ(guest_cpu.shim_name, "Third");
    EXPECT_EQ(shim_for_address(0x7F000000), shim_dispatch);
    EXPECT_EQ(shim_current_index(), 0u);

    // Thunks are not lifted code, so even a valid thunk address finds nothing here.
    for (u32 address : {0x00401000u, 0x7F000000u, 0xFFFFFFFFu})
        EXPECT_EQ(lifted_function_at(address), nullptr);
}

TEST(ShimRegistry, UnknownNameIsBoundOnceToAStubWithItsOwnCopy) {
    shim_register_table(kThree);
    // A name that is already registered gets its existing thunk and adds no entry.
    EXPECT_EQ(shim_bind_or_stub("Second"), 0x7F000010u);

    char name[] = "MissingA";  // stands in for a name in guest memory
    const u32 thunk = shim_bind_or_stub(name);
    EXPECT_EQ(thunk, 0x7F000030u);
    // Both texts have 8 letters, so the new one fits the array. A registry that had kept the
    // pointer would now report the new text.
    std::strcpy(name, "Rewrote!");
    EXPECT_STREQ(shim_name_by_thunk(thunk), "MissingA");
    EXPECT_EQ(shim_bind_or_stub("MissingA"), thunk);
    EXPECT_EQ(shim_count(), 4u);
    EXPECT_EQ(shim_entry(3)->shim, unimplemented_import);
}

TEST(ShimRegistryDeath, CallingAStubNamesItsImportAndCallSite) {
    shim_register_table(kThree);
    shim_bind_or_stub("dsound.dll#1");
    // The block runs in a child process, so the lock it takes needs no release here. The leading ^
    // also requires that nothing is printed before the message.
    EXPECT_DEATH(
        {
            mach_enter();
            guest_cpu.last_call_site = 0x00405678;
            run_shim("dsound.dll#1", {});
        },
        "^\\[win32hle\\] FATAL: unimplemented import dsound\\.dll#1 \\(0x7F000030\\) called "
        "from guest 0x00405678\n");
    // No shim is current in this process, so the report falls back to a question mark and zero
    // addresses.
    EXPECT_DEATH(unimplemented_import(),
                 "FATAL: unimplemented import \\? \\(0x00000000\\) called from guest 0x00000000");
}

TEST(ShimRegistryDeath, The2049thEntryIsFatal) {
    // Leaves room for one entry beyond the limit and a terminator. Moving the terminator one row
    // up later gives exactly kMaxShims entries.
    std::vector<ShimTable> big(kMaxShims + 2, ShimTable{"Filler", noop_shim});
    big[kMaxShims + 1] = ShimTable{nullptr, nullptr};
    EXPECT_DEATH(shim_register_table(big.data()), "FATAL: too many shims\n");

    // The fatal attempt happened in the child, so this registry is still empty and can be filled
    // to the brim.
    big[kMaxShims] = ShimTable{nullptr, nullptr};
    ASSERT_EQ(shim_register_table(big.data()), kMaxShims);
    // The last of 2048 entries has index 2047, and 0x7F000000 + 16 * 2047 is 0x7F007FF0.
    EXPECT_EQ(shim_entry(kMaxShims - 1)->thunk, 0x7F007FF0u);
    EXPECT_EQ(shim_for_address(0x7F007FF0), shim_dispatch);
    EXPECT_EQ(shim_for_address(0x7F008000), nullptr);
    // A full registry still serves names it knows; only a name that needs a new entry is fatal.
    EXPECT_EQ(shim_bind_or_stub("Filler"), 0x7F000000u);
    EXPECT_DEATH(shim_bind_or_stub("NotThere"), "FATAL: too many shims\n");
    EXPECT_DEATH(shim_register_table(kThree), "FATAL: too many shims\n");
}

// A host exception cannot pass through the guest's frames: the dispatcher
// ends the host with a line that names the shim (an uncaught throw would
// abort without one).
void out_of_memory_shim() { throw std::bad_alloc(); }
void out_of_range_shim() { throw std::out_of_range("vector index"); }
const ShimTable kThrowing[] = {
    {"RunsOutOfMemory", out_of_memory_shim},
    {"IndexesPastTheEnd", out_of_range_shim},
    {nullptr, nullptr},
};

TEST(ShimDispatchDeathTest, AHostExceptionEndsTheHostNamingTheShim) {
    const struct {
        const char* shim;
        const char* line;
    } cases[] = {
        {"RunsOutOfMemory", "FATAL: no host memory in RunsOutOfMemory\n"},
        {"IndexesPastTheEnd", "FATAL: vector index in IndexesPastTheEnd\n"},
    };
    // The table is registered inside the child, so the cases do not add to each other's registry.
    for (const auto& c : cases)
        EXPECT_DEATH(
            {
                shim_register_table(kThrowing);
                mach_enter();
                run_shim(c.shim, {});
            },
            c.line)
            << c.shim;
}

// Shows how a search continues behind a given shim among entries of one name, skipping entries of
// other names.
TEST(ShimRegistry, FindAfterWalksEntriesOfOneName) {
    auto a = [] { shim_return(0xA, 0); };
    auto b = [] { shim_return(0xB, 0); };
    auto c = [] { shim_return(0xC, 0); };
    const ShimTable table[] = {
        {"IThing::Release", a}, {"IOther::Release", b}, {"IThing::Release", c},
        {"IThing::Release", b}, {nullptr, nullptr},
    };
    shim_register_table(table);
    struct Case {
        const char* name;
        ShimFn shim;
        ShimFn next;
    };
    // For IThing::Release the walk goes a, c, b and ends. The row of b under IOther::Release lies
    // between them and must not be returned.
    const Case cases[] = {
        {"IThing::Release", a, c},
        {"IThing::Release", c, b},
        {"IThing::Release", b, nullptr},  // b's entry of that name is the last
        {"IOther::Release", b, nullptr},
        {"IOther::Release", a, nullptr},  // a has no entry of that name
        {"INone::Release", a, nullptr},
    };
    for (const Case& k : cases) EXPECT_EQ(shim_find_after(k.name, k.shim), k.next) << k.name;
}

struct ConventionCase {
    const char* name;
    u32 result;
};
// gtest prints the parameter with this function instead of dumping its bytes.
void PrintTo(const ConventionCase& c, std::ostream* os) { *os << c.name; }

class CallGuestConvention : public testing::TestWithParam<ConventionCase> {};

TEST_P(CallGuestConvention, StackHoldsZeroThenArgsAndEveryFieldComesBack) {
    const ShimTable table[] = {{"Std3", stdcall3_shim}, {"Cdecl", cdecl_shim}, {nullptr, nullptr}};
    shim_register_table(table);
    const u32 thunk = shim_thunk_by_name(GetParam().name);

    // The lock comes first, because guest_cpu may be filled and inspected only while this thread
    // holds it.
    mach_enter();
    set_distinct_registers();
    const GuestCpuState before = guest_cpu;
    const u32 args[] = {1, 2, 3};
    EXPECT_EQ(call_guest(thunk, 3, args), GetParam().result);
    // Three arguments and the return address make four words, 16 bytes.
    EXPECT_EQ(seen.esp, before.esp - 16);
    // Host code made the call, so there is no guest return address and a zero takes its place.
    EXPECT_EQ(seen.words[0], 0u);
    EXPECT_EQ(seen.words[1], 1u);
    EXPECT_EQ(seen.words[2], 2u);
    EXPECT_EQ(seen.words[3], 3u);
    EXPECT_EQ(seen.thunk, thunk);
    EXPECT_STREQ(seen.name, GetParam().name);
    // EAX is restored too; the result reaches the caller only as the return value of call_guest.
    expect_same_state(guest_cpu, before);
    mach_leave();
    EXPECT_FALSE(mach_held());
}

INSTANTIATE_TEST_SUITE_P(Conventions, CallGuestConvention,
                         testing::Values(ConventionCase{"Std3", 0x5CA11},
                                         ConventionCase{"Cdecl", 0xCDEC1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CallGuestDeath, AnAddressThatIsNeitherCodeNorThunkIsFatal) {
    shim_register_table(kThree);
    // An address in the code range, the middle of a thunk, the slot past the last entry and the
    // slot below the first.
    for (u32 address : {0x00401000u, 0x7F000008u, 0x7F000030u, 0x7EFFFFF0u}) {
        char text[64];
        std::snprintf(text, sizeof text, "FATAL: no lifted function at 0x%08X\n", address);
        EXPECT_DEATH(call_guest(address, 0, nullptr), text);
    }
}

TEST(CallGuest, TakesTheLockWhenTheCallerHoldsNone) {
    const ShimTable table[] = {{"Std3", stdcall3_shim}, {nullptr, nullptr}};
    shim_register_table(table);
    const u32 args[] = {7, 8, 9};

    ASSERT_FALSE(mach_held());
    // The caller holds no lock, so call_guest must take it for the shim and give it back
    // afterwards.
    EXPECT_EQ(call_guest(0x7F000000, 3, args), 0x5CA11u);
    EXPECT_TRUE(seen.held);
    EXPECT_FALSE(mach_held());
    // Saved now because the call from the other thread overwrites the record.
    const u32 main_esp = seen.esp;

    // A thread of its own (a timer thread, say) gets a guest stack of its own.
    Entry other{};
    // Joining at once makes the copy in other complete before it is read below.
    std::thread([&] {
        EXPECT_EQ(call_guest(0x7F000000, 3, args), 0x5CA11u);
        other = seen;
        EXPECT_FALSE(mach_held());
    }).join();
    EXPECT_TRUE(other.held);
    EXPECT_EQ(other.words[1], 7u);
    EXPECT_EQ(other.words[3], 9u);
    EXPECT_NE(other.esp, main_esp);
}

// Written by outer_shim and read by the test, since a shim has no other way to hand out more than
// its return value.
u32 nested_result;
GuestCpuState state_before_nested, state_after_nested;

void multiply_shim() { shim_return(shim_arg(1) * shim_arg(2), 2); }

// A shim that calls another shim through its thunk, as the enumeration shims
// call their guest callbacks.
void outer_shim() {
    const u32 args[] = {shim_arg(1), 6};
    // Taken inside the shim, so the comparison covers the state that the nested call found,
    // including the outer shim's ESP.
    state_before_nested = guest_cpu;
    nested_result = call_guest(shim_thunk_by_name("Multiply"), 2, args);
    state_after_nested = guest_cpu;
    // This still finds the outer shim's return address and argument only because the nested call
    // restored ESP.
    shim_return(nested_result + 1, 1);
}

TEST(CallGuest, NestsInsideAShim) {
    const ShimTable table[] = {
        {"Outer", outer_shim}, {"Multiply", multiply_shim}, {nullptr, nullptr}};
    shim_register_table(table);
    const u32 args[] = {7};
    // 7 * 6 is 42, and the outer shim adds 1.
    EXPECT_EQ(call_guest(shim_thunk_by_name("Outer"), 1, args), 43u);
    EXPECT_EQ(nested_result, 42u);
    expect_same_state(state_after_nested, state_before_nested);
    EXPECT_FALSE(mach_held());

    // Run through the harness as well, to check that the outer shim pops exactly its one argument
    // after nesting: 5 * 6 + 1 is 31.
    ShimCall call = run_shim("Outer", {5});
    EXPECT_EQ(call.eax, 31u);
    EXPECT_TRUE(pops_stdcall(call, 1));
}

// Calls itself through call_guest without end, as a guest callback that
// calls the enumerating shim again would.
void recurse_shim() {
    const u32 args[] = {shim_arg(1) + 1};
    shim_return(call_guest(shim_thunk_by_name("Recurse"), 1, args), 1);
}

TEST(CallGuestDeath, EndlessNestingStopsWithAReportOnAnyThread) {
    // In this style gtest starts the test program anew for the child instead of just forking,
    // which suits a death test that creates threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const ShimTable table[] = {{"Recurse", recurse_shim}, {nullptr, nullptr}};
    shim_register_table(table);
    const char* report = "FATAL: guest calls nested [0-9]+ deep: host stack exhausted";
    const u32 args[] = {0};
    EXPECT_DEATH(call_guest(shim_thunk_by_name("Recurse"), 1, args), report);
    // A thread's host stack has its own bounds, so the limit must be found for the thread that is
    // running.
    EXPECT_DEATH(std::thread([&] { call_guest(shim_thunk_by_name("Recurse"), 1, args); }).join(),
                 report);
}

// Stands in for interpreted guest code: reads two arguments, adds them,
// clobbers what a guest function may clobber and returns with RET.
void fake_guest_add() {
    guest_cpu.eax = shim_arg(1) + shim_arg(2);
    guest_cpu.ecx = guest_cpu.edx = guest_cpu.ebx = guest_cpu.esi = 0xBAD;
    guest_cpu.fpu_top = 7;
    guest_cpu.fpu_regs[0] = 99.0;
    // A plain RET pops the return address and leaves both arguments on the stack for the caller to
    // remove.
    guest_cpu.esp += 4;
}

// Knows a single function entry; an address 4 bytes further on is as unknown as any other.
HostFn fake_provider(u32 address) { return address == 0x00401000 ? fake_guest_add : nullptr; }

TEST(CallGuest, RunsGuestCodeThroughTheEntryProvider) {
    shim_register_table(kThree);
    // Without a provider nothing answers for guest code addresses.
    EXPECT_EQ(guest_function_at(0x00401000), nullptr);
    set_guest_entry_provider(fake_provider);
    EXPECT_EQ(guest_function_at(0x00401000), fake_guest_add);
    EXPECT_EQ(guest_function_at(0x00401004), nullptr);

    mach_enter();
    set_distinct_registers();
    const GuestCpuState before = guest_cpu;
    const u32 args[] = {40, 2};
    EXPECT_EQ(call_guest(0x00401000, 2, args), 42u);
    expect_same_state(guest_cpu, before);
    // Thunks still run while a provider is installed.
    EXPECT_EQ(call_guest(0x7F000010, 0, nullptr), 1u);
    mach_leave();
    EXPECT_DEATH(call_guest(0x00401004, 0, nullptr), "no lifted function at 0x00401004");
    // The provider is global, so it is removed at the end; the last check shows that null switches
    // it off.
    set_guest_entry_provider(nullptr);
    EXPECT_EQ(guest_function_at(0x00401000), nullptr);
}

TEST(ShimTrace, EveryDispatchPrintsTheShimName) {
    shim_register_table(kThree);
    testing::internal::CaptureStderr();
    // Tracing is still off, so this call must print nothing.
    call_guest(0x7F000010, 0, nullptr);
    trace_flag = 1;
    call_guest(0x7F000010, 0, nullptr);
    // Looking up a valid thunk is enough to print its name, even though the shim is not run. The
    // next address misses and prints nothing.
    shim_for_address(0x7F000020);
    shim_for_address(0x7F000024);
    trace_flag = 0;
    shim_for_address(0x7F000000);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[hle] Second\n[hle] Third\n");
}

// The dispatcher hands the lock to a waiting thread first; when it gets the
// lock back it must run its own shim, not the one the other thread armed.
std::vector<std::string> dispatch_order;
u32 thunk_seen_by_mine;
const char* name_seen_by_mine;

void mine_shim() {
    dispatch_order.push_back("Mine");
    thunk_seen_by_mine = shim_current_thunk();
    name_seen_by_mine = guest_cpu.shim_name;
    shim_return(0, 0);
}
void theirs_shim() {
    dispatch_order.push_back("Theirs");
    shim_return(0, 0);
}

TEST(ShimDispatch, YieldsToAWaiterAndRunsItsOwnShim) {
    const ShimTable table[] = {{"Mine", mine_shim}, {"Theirs", theirs_shim}, {nullptr, nullptr}};
    shim_register_table(table);
    mach_enter();
    // Blocks inside call_guest, because the main thread already holds the lock.
    std::thread other([] { call_guest(0x7F000010, 0, nullptr); });
    // The deadline turns a waiter that does not appear into a test failure instead of a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (mach_waiter_count() == 0 && std::chrono::steady_clock::now() < deadline) sched_yield();
    ASSERT_NE(mach_waiter_count(), 0) << "the other thread never waited for the lock";

    // Makes \"Mine\" current before the dispatcher runs, leaving a gap in which the other thread
    // can make \"Theirs\" current.
    HostFn dispatch = shim_for_address(0x7F000000);
    ASSERT_EQ(dispatch, shim_dispatch);
    // The dispatcher may give up the lock here, so it has to remember its own shim and set it
    // again once the lock is back.
    dispatch();
    mach_leave();
    other.join();

    EXPECT_EQ(thunk_seen_by_mine, 0x7F000000u);
    EXPECT_STREQ(name_seen_by_mine, "Mine");
    // The hand-over is bounded, so on a starved machine the other thread
    // may only run after this one.
    ASSERT_EQ(dispatch_order.size(), 2u);
    EXPECT_EQ(std::count(dispatch_order.begin(), dispatch_order.end(), "Theirs"), 1);
}

// Shim statistics with clocks the test moves: each shim call costs what
// the table says, in thread CPU time.
u64 fake_cpu_ns;
u32 fake_ms;
// Counts reads of both clocks, to show whether statistics were gathered at all.
u32 clock_reads;
u64 fake_cpu_clock() {
    ++clock_reads;
    return fake_cpu_ns;
}
u32 fake_ms_clock() {
    ++clock_reads;
    return fake_ms;
}

// Costs in microseconds by registry index. Entry 0 is free, and entries 5 and 6 cost the same to
// test how ties are ordered.
const u64 kCostUs[16] = {0,   100, 200,  300,  400,  600,  600,  700,
                         800, 900, 1000, 1100, 1200, 1300, 1400, 1500};
// One function serves all 16 entries and finds its cost by the index of the current shim. The
// factor 1000 converts microseconds to nanoseconds.
void costly_shim() {
    fake_cpu_ns += kCostUs[shim_current_index()] * 1000;
    shim_return(0, 0);
}
const char* const kCostNames[16] = {"Cost00", "Cost01", "Cost02", "Cost03", "Cost04", "Cost05",
                                    "Cost06", "Cost07", "Cost08", "Cost09", "Cost10", "Cost11",
                                    "Cost12", "Cost13", "Cost14", "Cost15"};

// Row i must become registry entry i for the cost table to match, so nothing may be registered
// before this.
void register_costly() {
    ShimTable table[17];
    for (int i = 0; i < 16; ++i) table[i] = ShimTable{kCostNames[i], costly_shim};
    table[16] = ShimTable{nullptr, nullptr};
    shim_register_table(table);
}

// Builds one report line with the name padded to 44 columns and both numbers right-aligned in 8. A
// name longer than 44 letters would make the padding length wrap.
std::string row(const std::string& name, const char* calls, const char* ms) {
    std::string line = "[shim]   " + name + std::string(44 - name.size(), ' ') + " ";
    line += std::string(8 - std::strlen(calls), ' ') + calls + " calls ";
    line += std::string(8 - std::strlen(ms), ' ') + ms + " ms\n";
    return line;
}

TEST(ShimStats, ReportsTheCostliestFourteenEveryTenSeconds) {
    // Has to be set before the first shim call, so that the statistics are on when the window
    // begins.
    setenv("HLE_SHIM_STATS", "1", 1);
    register_costly();
    shim_stats_set_clocks(fake_cpu_clock, fake_ms_clock);
    fake_ms = 1000;

    testing::internal::CaptureStderr();
    for (u32 i = 0; i < 14; ++i) call_guest(shim_thunk_of(i), 0, nullptr);
    call_guest(shim_thunk_of(3), 0, nullptr);
    call_guest(shim_thunk_of(3), 0, nullptr);
    // The window began at 1000 ms, so this is 9999 ms in, one short of a report.
    fake_ms = 10999;
    call_guest(shim_thunk_of(14), 0, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    testing::internal::CaptureStderr();
    fake_ms = 11000;
    // This call completes the ten seconds and is itself part of the report: 14 + 2 + 1 + 1 is 18
    // calls. Their costs add up to 12.7 ms, printed as 13.
    call_guest(shim_thunk_of(15), 0, nullptr);
    std::string expected = "[shim] 10.0 s: 18 calls, 13 ms in imports\n";
    // Sorted by total cost, so three calls of 0.3 ms put Cost03 level with Cost09. Ties go to the
    // lower index, as with Cost05 and Cost06. Cost01 is the fifteenth and falls off the list.
    expected += row("Cost15", "1", "1.5") + row("Cost14", "1", "1.4") + row("Cost13", "1", "1.3") +
                row("Cost12", "1", "1.2") + row("Cost11", "1", "1.1") + row("Cost10", "1", "1.0") +
                row("Cost03", "3", "0.9") + row("Cost09", "1", "0.9") + row("Cost08", "1", "0.8") +
                row("Cost07", "1", "0.7") + row("Cost05", "1", "0.6") + row("Cost06", "1", "0.6") +
                row("Cost04", "1", "0.4") + row("Cost02", "1", "0.2");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);

    // A new window starts empty, and the list stops at the first shim that
    // cost nothing.
    testing::internal::CaptureStderr();
    call_guest(shim_thunk_of(0), 0, nullptr);
    call_guest(shim_thunk_of(2), 0, nullptr);
    fake_ms = 21000;
    // Closes the second window, which began at 11000 ms. Its total of 0.2 ms rounds to 0 in the
    // heading but shows in the row.
    call_guest(shim_thunk_of(0), 0, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[shim] 10.0 s: 3 calls, 0 ms in imports\n" + row("Cost02", "1", "0.2"));
}

TEST(ShimStats, CostNothingWhenSwitchedOff) {
    unsetenv("HLE_SHIM_STATS");
    register_costly();
    shim_stats_set_clocks(fake_cpu_clock, fake_ms_clock);
    testing::internal::CaptureStderr();
    for (u32 i = 0; i < 16; ++i) call_guest(shim_thunk_of(i), 0, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // With statistics off, not even the clocks are read. The counter is not reset here, so no
    // earlier test in the process may have read them.
    EXPECT_EQ(clock_reads, 0u);
}

// The harness itself, on one shim of each convention.
void add_or_fail_shim() {
    const u32 a = shim_arg(1), b = shim_arg(2);
    if (b == 0) {
        // The failure path sets the last error to 87 and returns 0. It pops the same two arguments
        // as the success path, as stdcall requires.
        shim_return(win32_fail(87, 0), 2);
        return;
    }
    shim_return(a + b, 2);
}

// Sums a variable count of words, the way wsprintfA takes its arguments.
void sum_cdecl_shim() {
    u32 sum = 0;
    // Argument 1 is the count and the values start at argument 2: for {3, 10, 20, 30} the loop
    // reads arguments 2 to 4 and returns 60.
    for (u32 k = 2; k < 2 + shim_arg(1); ++k) sum += shim_arg(k);
    shim_return(sum, 0);
}

// Changes the text in place up to its zero byte, touching only the letters a to z, and returns the
// address it was given.
void upper_shim() {
    for (GuestAddress p = shim_arg(1); guest_read8(p); ++p)
        if (guest_read8(p) >= 'a' && guest_read8(p) <= 'z') guest_write8(p, guest_read8(p) - 32);
    shim_return(shim_arg(1), 1);
}

void clobber_shim() {
    // A callee must preserve ESI in both conventions, so the harness has to report this shim as
    // not keeping the registers.
    guest_cpu.esi = 0;
    shim_return(0, 0);
}

const ShimTable kHarnessShims[] = {
    {"AddOrFail", add_or_fail_shim}, {"SumCdecl", sum_cdecl_shim}, {"Upper", upper_shim},
    {"Clobber", clobber_shim},       {nullptr, nullptr},
};

TEST(ShimHarness, ReadsBackEaxEspDeltaAndLastError) {
    harness_register(kHarnessShims);
    // Registering through the harness a second time adds nothing, unlike shim_register_table,
    // which would bring the count to 8.
    harness_register(kHarnessShims);
    EXPECT_EQ(shim_count(), 4u);

    // A value set beforehand shows the difference between a shim that leaves the last error alone
    // and one that clears it.
    set_last_error(5);
    ShimCall call = run_shim("AddOrFail", {40, 2});
    EXPECT_EQ(call.eax, 42u);
    EXPECT_EQ(call.last_error, 5u);  // left alone on success
    EXPECT_TRUE(call.regs_kept);
    EXPECT_TRUE(pops_stdcall(call, 2));
    EXPECT_FALSE(pops_stdcall(call, 1));
    EXPECT_FALSE(pops_cdecl(call));

    call = run_shim("AddOrFail", {40, 0});
    EXPECT_EQ(call.eax, 0u);
    EXPECT_EQ(call.last_error, 87u);

    call = run_shim("SumCdecl", {3, 10, 20, 30});
    EXPECT_EQ(call.eax, 60u);
    EXPECT_TRUE(pops_cdecl(call));
    // All four argument words are still on the stack, so the call must not pass for stdcall.
    EXPECT_FALSE(pops_stdcall(call, 4));

    EXPECT_FALSE(run_shim("Clobber", {}).regs_kept);
    EXPECT_FALSE(mach_held());
}

TEST(ShimHarness, KeepsTheCallersRegistersWhenTheLockIsHeld) {
    harness_register(kHarnessShims);
    mach_enter();
    set_distinct_registers();
    const GuestCpuState before = guest_cpu;
    // The harness uses guest_cpu for its own call and must put back the holder's registers without
    // releasing the lock.
    EXPECT_EQ(run_shim("AddOrFail", {1, 2}).eax, 3u);
    expect_same_state(guest_cpu, before);
    EXPECT_TRUE(mach_held());
    mach_leave();
}

TEST(ShimHarness, MovesStringsAndBuffersThroughGuestMemory) {
    harness_register(kHarnessShims);
    const GuestAddress text = put_guest_string("mixed Case 42");
    EXPECT_EQ(run_shim("Upper", {text}).eax, text);
    EXPECT_EQ(read_guest_string(text), "MIXED CASE 42");
    EXPECT_EQ(read_guest_string(text, 5), "MIXED");

    // The zero byte in the middle shows that the copy goes by length, not as a string. Read as a
    // little-endian word, the bytes give 0xFF020001.
    const u8 bytes[] = {1, 0, 2, 0xFF};
    const GuestAddress copy = put_guest_bytes(bytes, sizeof bytes);
    EXPECT_EQ(guest_read32(copy), 0xFF020001u);

    const GuestAddress buffer = alloc_guest_buffer(64);
    for (u32 i = 0; i < 64; ++i) ASSERT_EQ(guest_read8(buffer + i), 0u);

    // An unknown name must be reported as an ordinary test failure; this check passes only if
    // exactly that failure occurs.
    EXPECT_NONFATAL_FAILURE(run_shim("NoSuchShim", {}), "no shim named \"NoSuchShim\"");
}

}  // namespace
