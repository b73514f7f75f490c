/*
 * Checks a lock that lets one host thread at a time use the shared guest CPU state. The outermost
 * enter loads the calling thread's registers into guest_cpu, or builds a first state for a new
 * thread, and the outermost leave stores them back. A hand-over by yield or block does the same
 * store and load in the middle of a nest. The later tests cover the statistics line, the guest
 * memory that belongs to a thread, and fatal exits. Several assertions compare counters and saved
 * registers with absolute values, so they need a start where no other test has moved them.
 */
#include "runtime/mach.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "runtime/guest_access.h"
#include "runtime/guest_memory.h"
#include "runtime/log.h"

namespace {

// Polls with the lock released until cond holds; false after about 5 s.
template <class Cond>
bool eventually(Cond cond) {
    for (int i = 0; i < 5000; i++) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One more look after the last sleep, so a condition that came true during it still counts.
    return cond();
}

// Must run right after a thread's first mach_enter and with the lock held, because it reads
// guest_cpu. A failed ASSERT leaves only this helper; the calling test goes on.
void expect_first_entry_state() {
    const HostThreadState& t = host_thread();
    ASSERT_NE(t.stack_base, 0u);
    u32 start = 0, end = 0;
    ASSERT_TRUE(guest_region_find(t.stack_base, &start, &end));
    EXPECT_EQ(start, t.stack_base);
    EXPECT_EQ(end - start, kGuestStackSize);

    // The stack starts 0x40 bytes below its top: a base of 0x10000000 gives a top of 0x10400000
    // and an esp of 0x103FFFC0.
    EXPECT_EQ(guest_cpu.esp, t.stack_base + 0x3FFFC0);
    u32 tb = guest_cpu.fs_base;
    ASSERT_NE(tb, 0u);
    // Guest code reaches this block through fs, so it must describe the thread's own stack: its
    // top at +4, its lowest address at +8, and the block's own address at +0x18.
    EXPECT_EQ(guest_read32(tb + 0), 0xFFFFFFFFu);
    EXPECT_EQ(guest_read32(tb + 4), t.stack_base + 0x400000);
    EXPECT_EQ(guest_read32(tb + 8), t.stack_base);
    EXPECT_EQ(guest_read32(tb + 0x18), tb);
    EXPECT_EQ(guest_read32(tb + 0x1C), 0u);
    EXPECT_EQ(guest_cpu.fpu_control, 0x027F);

    for (u32 r : {guest_cpu.eax, guest_cpu.ecx, guest_cpu.edx, guest_cpu.ebx, guest_cpu.ebp,
                  guest_cpu.esi, guest_cpu.edi, guest_cpu.fpu_top, guest_cpu.last_call_site})
        EXPECT_EQ(r, 0u);
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(guest_cpu.fpu_regs[i], 0.0);
        EXPECT_EQ(guest_cpu.fpu_int64[i], 0);
    }
}

// Fills the registers with values that differ from those expect_first_entry_state wants, so a
// field that the first entry forgets to set shows up. It leaves fs_base alone.
void scribble_guest_cpu() {
    guest_cpu.eax = guest_cpu.ecx = guest_cpu.edx = guest_cpu.ebx = 0xDEADBEEF;
    guest_cpu.ebp = guest_cpu.esi = guest_cpu.edi = guest_cpu.esp = 0xDEADBEEF;
    guest_cpu.fpu_top = 5;
    guest_cpu.fpu_control = 0x0C7F;
    guest_cpu.last_call_site = 0x401000;
    for (int i = 0; i < 8; i++) {
        guest_cpu.fpu_regs[i] = 1.5;
        guest_cpu.fpu_int64[i] = -1;
    }
}

}  // namespace

TEST(MachLock, NestedEnterNeitherBlocksNorReloadsAndOnlyOutermostLeaveUnlocks) {
    mach_enter();
    guest_cpu.eax = 0x1234;
    // Read after the outermost take, so a nested enter that took the lock again would change it.
    u32 takes = mach_take_count();

    std::atomic<bool> other_in{false};
    std::thread other([&] {
        mach_enter();
        other_in = true;
        mach_leave();
    });
    // The other thread must already be queued here. Otherwise the later check that it stayed out
    // could pass just because it had not started.
    ASSERT_TRUE(eventually([] { return mach_waiter_count() == 1; }));

    mach_enter();
    EXPECT_EQ(guest_cpu.eax, 0x1234u) << "a nested enter must not reload";
    EXPECT_EQ(mach_take_count(), takes);
    EXPECT_TRUE(mach_held());
    guest_cpu.eax = 0x5678;
    mach_leave();
    EXPECT_TRUE(mach_held());
    EXPECT_EQ(host_thread().saved.eax, 0u) << "a nested leave must not store";
    // Time for the waiter to get in, had the nested leave released the lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(other_in) << "a nested leave must not unlock";
    EXPECT_EQ(mach_waiter_count(), 1);

    mach_leave();
    EXPECT_FALSE(mach_held());
    // Only now has the outermost leave stored the registers, and the value is the one written
    // inside the nest.
    EXPECT_EQ(host_thread().saved.eax, 0x5678u);
    other.join();
    EXPECT_TRUE(other_in);
}

TEST(MachLock, FirstEntryGivesEachThreadItsStackAndThreadBlock) {
    scribble_guest_cpu();
    mach_enter();
    expect_first_entry_state();
    u32 main_stack = host_thread().stack_base;
    u32 main_block = guest_cpu.fs_base;
    // A mark that must survive the other thread's use of guest_cpu; it is looked for after the
    // join.
    guest_cpu.eax = 0x1111;
    mach_leave();

    u32 other_stack = 0, other_block = 0;
    std::thread other([&] {
        scribble_guest_cpu();  // the main thread's values, as a new thread finds them
        mach_enter();
        expect_first_entry_state();
        other_stack = host_thread().stack_base;
        other_block = guest_cpu.fs_base;
        mach_leave();
    });
    other.join();
    EXPECT_NE(other_stack, main_stack);
    EXPECT_NE(other_block, main_block);

    mach_enter();
    EXPECT_EQ(guest_cpu.eax, 0x1111u);
    EXPECT_EQ(guest_cpu.fs_base, main_block);
    mach_leave();
}

// Two threads take turns under the lock, each through mach_yield or
// mach_block/mach_unblock, and check their own registers after every take.
TEST(MachLock, HandOverKeepsEachThreadsRegisters) {
    // Neither thread can run two turns in a row without giving up the lock between them, so the
    // registers change hands again and again.
    constexpr int kTurns = 200;
    std::atomic<int> turn{0};  // read and written under the lock only
    std::atomic<int> mismatches{0};

    auto body = [&](int me, u32 value) {
        mach_enter();
        guest_cpu.eax = value;
        guest_cpu.esi = ~value;
        guest_cpu.fpu_regs[3] = value * 0.5;
        guest_cpu.fpu_top = me + 2;
        // Called after each retake. The two threads' values differ in all four fields, so
        // registers left behind by the other thread count as a mismatch.
        auto check = [&] {
            if (guest_cpu.eax != value || guest_cpu.esi != ~value ||
                guest_cpu.fpu_regs[3] != value * 0.5 || guest_cpu.fpu_top != u32(me + 2))
                mismatches++;
        };
        for (int i = 0; i < kTurns; i++) {
            int spins = 0;
            while (turn.load(std::memory_order_relaxed) != me) {
                // The first pass of a wait blocks, the next yields, and so on in turn, so both
                // ways of handing over are used.
                if (spins++ % 2) {
                    mach_yield();
                } else {
                    mach_block();
                    sched_yield();
                    mach_unblock();
                }
                check();
            }
            // Flips between 0 and 1. Relaxed order is enough because the lock already orders the
            // two threads' accesses.
            turn.store(1 - me, std::memory_order_relaxed);
        }
        mach_leave();
    };
    std::thread a(body, 0, 0xAAAA0000u);
    std::thread b(body, 1, 0x0000BBBBu);
    a.join();
    b.join();
    EXPECT_EQ(mismatches, 0);
    // Cannot be 0: thread a keeps the lock from its first turn to its second, finds the turn
    // passed to b, and starts that wait with a block.
    EXPECT_GT(mach_stats().blocks, 0u);
}

TEST(MachLock, YieldWithoutWaiterKeepsTheLock) {
    mach_enter();
    guest_cpu.eax = 7;
    u32 takes = mach_take_count();
    mach_yield();
    EXPECT_EQ(mach_take_count(), takes);
    EXPECT_TRUE(mach_held());
    EXPECT_EQ(mach_stats().yields, 0u);
    EXPECT_EQ(mach_stats().blocks, 0u);
    EXPECT_EQ(host_thread().saved.eax, 0u) << "no store without a hand-over";
    mach_leave();
}

// The thread has not entered, so there is nothing to hand over. That saved.initialised stays 0
// shows the calls did not set up a guest state either.
TEST(MachLock, BlockAndYieldOutsideTheGuestDoNothing) {
    u32 takes = mach_take_count();
    mach_block();
    mach_unblock();
    mach_yield();
    EXPECT_FALSE(mach_held());
    EXPECT_EQ(mach_take_count(), takes);
    EXPECT_EQ(mach_stats().blocks, 0u);
    EXPECT_EQ(host_thread().saved.initialised, 0);
}

TEST(MachLock, BlockReleasesTheLockAndUnblockTakesItBack) {
    mach_enter();
    guest_cpu.ebx = 0x42;
    mach_block();
    // mach_held() answers from this thread's nesting count, so between block and unblock it is
    // true even while another thread owns the lock.
    EXPECT_TRUE(mach_held()) << "the nesting count survives a block";
    EXPECT_EQ(host_thread().saved.ebx, 0x42u);
    std::atomic<bool> ran{false};
    std::thread other([&] {
        mach_enter();
        guest_cpu.ebx = 0x99;
        ran = true;
        mach_leave();
    });
    // Joining here would hang if mach_block had kept the lock, since the other thread must enter
    // and leave before it can end.
    other.join();
    EXPECT_TRUE(ran);
    mach_unblock();
    // The other thread left 0x99 in the shared register; the reload on unblock puts this thread's
    // 0x42 back.
    EXPECT_EQ(guest_cpu.ebx, 0x42u);
    EXPECT_EQ(mach_stats().blocks, 1u);
    mach_leave();
}

namespace {
int watches = 0;
bool watched_with_the_lock = true;
void count_watch() {
    ++watches;
    // Once false it stays false, so a single run without the lock is enough to fail the test.
    watched_with_the_lock = watched_with_the_lock && mach_held();
}
}  // namespace

// The watch runs, with the lock held, wherever a thread passes whatever it
// does: after each blocking wait and at the branch budget's end.
TEST(MachLock, TheWatchRunsAfterEachBlockAndAtEachBudgetEnd) {
    watch_hook = count_watch;
    mach_block();
    mach_unblock();
    EXPECT_EQ(watches, 0) << "outside the guest a block is nothing";
    mach_enter();
    mach_block();
    mach_unblock();
    EXPECT_EQ(watches, 1);
    // Calls the hook directly, as the end of a branch budget would. Nobody is waiting for the
    // lock, and the watch must run all the same.
    yield_hook();
    EXPECT_EQ(watches, 2);
    EXPECT_TRUE(watched_with_the_lock);
    mach_leave();
    watch_hook = nullptr;
}

namespace {
u32 fake_now;
u32 fake_clock() { return fake_now; }

// Does one enter and leave at each given clock value and returns what they printed to stderr.
std::string takes_at(std::initializer_list<u32> times) {
    testing::internal::CaptureStderr();
    for (u32 t : times) {
        fake_now = t;
        mach_enter();
        mach_leave();
    }
    return testing::internal::GetCapturedStderr();
}
}  // namespace

TEST(MachStats, LinePrintedAtFirstTakeFiveSecondsIntoTheWindow) {
    setenv("HLE_MACH_STATS", "1", 1);
    mach_clock = fake_clock;
    // The first take opens the window at 1000, so 5999 is 4999 ms in and prints nothing. The take
    // at 6000 completes the 5000 ms and is itself counted, which makes four.
    EXPECT_EQ(takes_at({1000, 3000, 5999}), "");
    EXPECT_EQ(takes_at({6000}),
              "[mach] in 5.0 s: 4 takes (0 had to wait), 0 yields to a waiter (0 spins), "
              "0 blocks\n");
    EXPECT_EQ(mach_stats().takes, 0u) << "the counters start again";
    EXPECT_EQ(takes_at({10999}), "");

    // The window is measured modulo 2^32, across the clock's wrap.
    EXPECT_NE(takes_at({0xFFFFF000}), "");  // far on: a line and a new window
    fake_now = 0xFFFFF100;
    // The third take in the line below comes from mach_unblock: this enter, the retake after the
    // block, and the take that prints.
    mach_enter();
    fake_now = 0x00000100;  // 4352 ms into the window
    mach_block();
    mach_unblock();
    mach_leave();
    EXPECT_EQ(takes_at({0x0000038A}),  // 5002 ms into the window
              "[mach] in 5.0 s: 3 takes (0 had to wait), 0 yields to a waiter (0 spins), "
              "1 blocks\n");
}

TEST(MachStats, WithoutTheSwitchTakesAreNotCountedButBlocksAre) {
    unsetenv("HLE_MACH_STATS");
    mach_clock = fake_clock;
    // The times span two full windows, so a line would appear if the statistics were switched on.
    EXPECT_EQ(takes_at({0, 6000, 12000}), "");
    mach_enter();
    mach_block();
    mach_unblock();
    mach_leave();
    MachStats s = mach_stats();
    EXPECT_EQ(s.takes, 0u);
    EXPECT_EQ(s.blocks, 1u);
}

// Each ended thread gives back its 4 MB stack, thread block and scratch
// area: 600 threads would need 2.4 GB of the 1.7 GB automatic range.
TEST(MachThreads, EndedThreadsGiveTheirGuestMemoryBack) {
    // Gives the main thread its own guest memory before the baseline is read; otherwise that would
    // look like a leak.
    mach_enter();
    mach_leave();
    u32 regions = guest_region_count();
    for (int i = 0; i < 600; i++) {
        std::thread t([i] {
            mach_enter();
            // Odd threads also take a scratch area, so ends with and without one are both covered.
            if (i % 2) scratch_alloc(64);
            mach_leave();
        });
        t.join();
    }
    EXPECT_EQ(guest_region_count(), regions);
}

// An overflow of a guest stack must fault, not run into the block below:
// the space under every stack stays uncommitted and is never handed out.
TEST(MachThreads, EveryGuestStackHasAnUncommittedGuardBelowIt) {
    // Tries the lowest address of the guard and the last byte under the stack. Both allocations
    // must be refused, though nothing is committed there.
    auto expect_guarded = [] {
        const u32 base = host_thread().stack_base;
        ASSERT_NE(base, 0u);
        EXPECT_EQ(guest_bytes_committed(base - kGuestStackGuard, kGuestStackGuard), 0u);
        EXPECT_EQ(guest_region_alloc(base - kGuestStackGuard, 1), 0u);
        EXPECT_EQ(guest_region_alloc(base - 1, 1), 0u);
        // Freeing the guard as if it were a region of its own changes nothing.
        guest_region_free(base - kGuestStackGuard, kGuestStackGuard);
        EXPECT_EQ(guest_region_alloc(base - kGuestStackGuard, 1), 0u);
    };
    mach_enter();
    expect_guarded();
    mach_leave();
    std::thread([&] {
        mach_enter();
        expect_guarded();
        mach_leave();
    }).join();
    // Address 0 leaves the choice to the allocator. These succeed, so the refusals above do not
    // come from a full range.
    for (int i = 0; i < 4; i++) EXPECT_NE(guest_region_alloc(0, kRegionGranularity), 0u);
}

TEST(MachThreads, EveryThreadThatRunsGuestCodeHasAnAlternateSignalStack) {
    // Uses a new thread because its alternate stack is still disabled. The one set up on entry
    // stays after mach_leave: it goes with the thread, not with the lock.
    std::thread([] {
        stack_t before{}, during{}, after{};
        sigaltstack(nullptr, &before);
        EXPECT_TRUE(before.ss_flags & SS_DISABLE);
        mach_enter();
        sigaltstack(nullptr, &during);
        EXPECT_FALSE(during.ss_flags & SS_DISABLE);
        EXPECT_GE(during.ss_size, size_t{kThreadSignalStackSize});
        mach_leave();
        sigaltstack(nullptr, &after);
        EXPECT_EQ(after.ss_sp, during.ss_sp);
    }).join();
}

// Memory made for a thread before it starts is the memory it runs on.
TEST(MachThreads, AThreadAdoptsTheMemoryMadeForItEarlier) {
    GuestThreadMemory memory{};
    ASSERT_TRUE(guest_thread_memory_alloc(&memory));
    std::thread([&] {
        // Must come before the first mach_enter, which is where a thread otherwise gets a stack of
        // its own.
        mach_adopt_thread_memory(memory);
        mach_enter();
        EXPECT_EQ(host_thread().stack_base, memory.stack_base);
        EXPECT_EQ(guest_cpu.fs_base, memory.thread_block);
        EXPECT_EQ(guest_cpu.esp, memory.stack_base + kGuestStackStartOffset);
        EXPECT_EQ(guest_read32(memory.thread_block + 8), memory.stack_base);
        mach_leave();
    }).join();
    // Given back with the thread, guard included.
    EXPECT_EQ(guest_bytes_committed(memory.stack_base, 1), 0u);
    // The same request on a live thread's guard is refused, so success at this exact address shows
    // the guard was released too.
    EXPECT_EQ(guest_region_alloc(memory.stack_base - kGuestStackGuard, 1),
              memory.stack_base - kGuestStackGuard);
}

TEST(MachThreadsDeathTest, NoGuestMemoryForAStackIsFatal) {
    // This style runs the test again in a new process, so the statement starts with fresh guest
    // memory. It asks for 64 MB blocks until refused, then halves the size down to the
    // granularity, which leaves no gap a stack could fit in.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            for (u32 size = 0x4000000; size >= kRegionGranularity; size /= 2)
                while (guest_region_alloc(0, size) != 0) {
                }
            mach_enter();
        },
        "\\[win32hle\\] FATAL: no guest memory for a thread's stack");
}

TEST(MachThreadsDeathTest, FatalFromAThreadWithoutTheLockPrintsItsLine) {
    // The main thread keeps the lock while it joins, so a fatal exit that waited for the lock
    // would hang instead of printing.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            mach_enter();  // another thread holds the lock meanwhile
            std::thread t([] { win32hle_fatal("lost at 0x%08X", 0x401000u); });
            t.join();
        },
        "\\[win32hle\\] FATAL: lost at 0x00401000\n");
}

// Nothing in this test enters the lock first, so the hook must have been set before the test
// began.
TEST(MachLock, YieldHookIsInstalledAtLoadTime) { EXPECT_EQ(yield_hook, &mach_yield_hook); }
