/*
 * Exercises the runtime services behind the Win32 shims by calling them directly: thread ids, last
 * error, critical sections, waits, named objects, the clock, process exit and the executable path.
 * The fixture holds the big guest lock for a whole test body, so another guest thread can run only
 * while the test waits, naps or joins with the lock released. The wait tests mostly build an
 * object with make_sync, wait on its handle, then read the object back to see what the wait
 * consumed. Tests of orderly_exit run it in a child process, since it ends the process that calls
 * it.
 */
#include "runtime/kernel32_runtime.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "runtime/guest_memory.h"
#include "runtime/handles.h"
#include "runtime/mach.h"
#include "tests/support/shim_harness.h"

namespace {

// Most services run under the big guest lock, as the shims call them.
class Kernel32Runtime : public testing::Test {
protected:
    void SetUp() override { mach_enter(); }
    void TearDown() override { mach_leave(); }
};

// The meaning of a and b depends on the kind. An event made with (0, 1) is auto-reset and
// signalled, one with (1, 1) manual-reset and signalled; a mutex made with (0, 0) is free, and a
// semaphore made with (1, 3) satisfies one wait. The destructor is registered per kind before the
// handle exists, so closing the handle can free the object.
u32 make_sync(u32 kind, u32 a, u32 b) {
    handle_set_destructor(kind, sync_object_free);
    return handle_alloc(kind, sync_object_new(a, b));
}
// Kind 0 matches a handle of any kind, which lets one helper serve events, mutexes and semaphores.
// The result is dereferenced at once, so the handle must be live.
SyncObject& sync(u32 handle) { return *static_cast<SyncObject*>(handle_get(handle, 0)); }

// A time-out of 0 makes this a poll: it reports whether the handle is ready now and consumes it if
// so.
u32 wait_one(u32 handle, u32 timeout = 0) { return wait_for_handles(1, &handle, false, timeout); }

// The body may use locals of the caller by reference, because the join finishes before this
// returns. The join has to release the lock, or the new thread could not get it and both would be
// stuck.
template <class Body>
void run_on_guest_thread(Body body) {
    std::thread t = guest_thread(body);
    join_unlocked(t);
}

// Waits with the lock released, as a blocking shim would.
void nap(int ms) {
    mach_block();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    mach_unblock();
}

}  // namespace

// The literal ids assume that none but the first has been handed out before. Asking twice must not
// use up a second id, so the explicit request gets 0x108 and the next thread that asks gets 0x10C.
TEST_F(Kernel32Runtime, GuestThreadIdsAre0x104Then0x108) {
    EXPECT_EQ(current_guest_thread_id(), 0x104u);
    EXPECT_EQ(current_guest_thread_id(), 0x104u);
    EXPECT_EQ(new_guest_thread_id(), 0x108u);
    u32 other = 0;
    run_on_guest_thread([&] { other = current_guest_thread_id(); });
    EXPECT_EQ(other, 0x10Cu);
    // An id set by hand replaces the one the thread would otherwise be given, even if it was
    // handed out earlier.
    run_on_guest_thread([&] {
        set_guest_thread_id(0x108);
        other = current_guest_thread_id();
    });
    EXPECT_EQ(other, 0x108u);
}

TEST_F(Kernel32Runtime, LastErrorIsPerThread) {
    set_last_error(183);
    // Starts at 1 so that the 0 expected below has to come from the new thread, whose last error
    // begins clear.
    u32 other = 1;
    run_on_guest_thread([&] {
        other = get_last_error();
        set_last_error(6);
    });
    EXPECT_EQ(other, 0u);
    EXPECT_EQ(get_last_error(), 183u);
    // win32_fail stores the error and returns its second argument, so a shim can set the error and
    // give its failure value in one expression.
    EXPECT_EQ(win32_fail(87, 0xFFFFFFFF), 0xFFFFFFFFu);
    EXPECT_EQ(get_last_error(), 87u);
}

// The default has to be read before the set, because the command line is state of the whole
// process.
TEST(Kernel32RuntimeCommandLine, IsGameExeUntilSet) {
    EXPECT_STREQ(command_line(), "game.exe");
    set_command_line("\"C:\\GAME\\GAME.EXE\" -nosound");
    EXPECT_STREQ(command_line(), "\"C:\\GAME\\GAME.EXE\" -nosound");
}

TEST_F(Kernel32Runtime, CriticalSectionRecursesAndOnlyTheOwnersLeavesCount) {
    GuestAddress cs = to_guest(guest_calloc(24));
    // A free section has a lock count of -1, not 0, so the zeroed block needs this write. Each
    // enter adds one: after two enters the count is 1 while the recursion count is 2.
    guest_write32(cs + kCsLockCount, 0xFFFFFFFF);
    u32 me = current_guest_thread_id();

    critical_section_enter(cs);
    critical_section_enter(cs);
    EXPECT_EQ(guest_read32(cs + kCsOwningThread), me);
    EXPECT_EQ(guest_read32(cs + kCsRecursionCount), 2u);
    EXPECT_EQ(guest_read32(cs + kCsLockCount), 1u);

    critical_section_leave(cs);
    EXPECT_EQ(guest_read32(cs + kCsOwningThread), me) << "one leave keeps it owned";
    EXPECT_EQ(guest_read32(cs + kCsRecursionCount), 1u);

    run_on_guest_thread([&] { critical_section_leave(cs); });
    EXPECT_EQ(guest_read32(cs + kCsRecursionCount), 1u) << "another thread's leave counts nothing";

    critical_section_leave(cs);
    EXPECT_EQ(guest_read32(cs + kCsOwningThread), 0u);
    EXPECT_EQ(guest_read32(cs + kCsRecursionCount), 0u);
    EXPECT_EQ(guest_read32(cs + kCsLockCount), 0xFFFFFFFFu);

    critical_section_leave(cs);
    EXPECT_EQ(guest_read32(cs + kCsRecursionCount), 0u) << "a leave of a free section is ignored";
    EXPECT_EQ(guest_read32(cs + kCsLockCount), 0xFFFFFFFFu);
}

TEST_F(Kernel32Runtime, ContendedCriticalSectionBlocksUntilTheOwnerLeaves) {
    GuestAddress cs = to_guest(guest_calloc(24));
    guest_write32(cs + kCsLockCount, 0xFFFFFFFF);
    critical_section_enter(cs);

    std::atomic<bool> entered{false};
    u32 other_id = 0;
    std::thread other = guest_thread([&] {
        critical_section_enter(cs);
        entered = true;
        other_id = current_guest_thread_id();
        EXPECT_EQ(guest_read32(cs + kCsOwningThread), other_id);
        critical_section_leave(cs);
    });
    // If the waiter wrongly got in, these 50 ms give it time to show it.
    nap(50);  // the waiter polls with the lock released, so this thread still runs
    EXPECT_FALSE(entered);
    critical_section_leave(cs);
    // Each nap gives the waiter a chance to take the lock. The loop ends as soon as it has entered
    // and gives up after 5000 naps.
    for (int i = 0; i < 5000 && !entered; i++) nap(1);
    EXPECT_TRUE(entered);
    join_unlocked(other);
    EXPECT_EQ(guest_read32(cs + kCsOwningThread), 0u);
}

TEST_F(Kernel32Runtime, EventWaitsConsumeAutoResetOnly) {
    u32 automatic = make_sync(kHandleEvent, 0, 1);
    u32 manual = make_sync(kHandleEvent, 1, 1);
    // A successful wait on an auto-reset event clears it, so the second poll times out; the
    // manual-reset event satisfies both of its polls.
    EXPECT_EQ(wait_one(automatic), 0u);
    EXPECT_EQ(sync(automatic).b, 0u);
    EXPECT_EQ(wait_one(automatic), kWaitTimeout);
    EXPECT_EQ(wait_one(manual), 0u);
    EXPECT_EQ(wait_one(manual), 0u);
    EXPECT_TRUE(event_is_signalled(manual));
    event_signal(automatic);
    EXPECT_TRUE(event_is_signalled(automatic));
    EXPECT_EQ(wait_one(automatic), 0u);
}

TEST_F(Kernel32Runtime, WaitAnyPicksTheLowestSignalledAndConsumesOnlyIt) {
    // The event at index 0 is unsignalled and the other two are ready. The first wait returns
    // index 1 and clears just that event, the second finds index 2, and the third has nothing
    // left.
    u32 h[3] = {make_sync(kHandleEvent, 0, 0), make_sync(kHandleEvent, 0, 1),
                make_sync(kHandleEvent, 0, 1)};
    EXPECT_EQ(wait_for_handles(3, h, false, 0), 1u);
    EXPECT_FALSE(event_is_signalled(h[1]));
    EXPECT_TRUE(event_is_signalled(h[2]));
    EXPECT_EQ(wait_for_handles(3, h, false, 0), 2u);
    EXPECT_EQ(wait_for_handles(3, h, false, 0), kWaitTimeout);
}

TEST_F(Kernel32Runtime, MutexAndSemaphoreWaits) {
    u32 me = current_guest_thread_id();
    u32 mutex = make_sync(kHandleMutex, 0, 0);
    // The owner may wait again without blocking, and each such wait raises the recursion count,
    // here to 2.
    EXPECT_EQ(wait_one(mutex), 0u);
    EXPECT_EQ(wait_one(mutex), 0u);
    EXPECT_EQ(sync(mutex).a, me);
    EXPECT_EQ(sync(mutex).b, 2u);

    // The id me + 4 need not belong to a real thread. Any owner other than the caller makes the
    // mutex unavailable, and the failed wait must leave its count at 1.
    u32 foreign = make_sync(kHandleMutex, me + 4, 1);
    EXPECT_EQ(handle_is_signalled(foreign), 0);
    EXPECT_EQ(wait_one(foreign), kWaitTimeout);
    EXPECT_EQ(sync(foreign).b, 1u);

    u32 semaphore = make_sync(kHandleSemaphore, 1, 3);
    EXPECT_EQ(handle_is_signalled(semaphore), 1);
    EXPECT_EQ(wait_one(semaphore), 0u);
    EXPECT_EQ(sync(semaphore).a, 0u);
    EXPECT_EQ(wait_one(semaphore), kWaitTimeout);
    sync(semaphore).a = 0xFFFFFFFF;  // a negative count is not signalled either
    EXPECT_EQ(handle_is_signalled(semaphore), 0);
    EXPECT_EQ(wait_one(semaphore), kWaitTimeout);
}

TEST_F(Kernel32Runtime, WaitAllTimesOutWithoutConsumingAnything) {
    u32 me = current_guest_thread_id();
    // The caller already owns the mutex, so that half of the wait could succeed at once. Its count
    // must still be 1 afterwards: a wait-all may take nothing until all its handles are ready.
    u32 h[2] = {make_sync(kHandleEvent, 0, 0), make_sync(kHandleMutex, me, 1)};
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(wait_for_handles(2, h, true, 30), kWaitTimeout);
    // The clock counts whole milliseconds, so up to one of them is not seen.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(29));
    EXPECT_EQ(sync(h[1]).b, 1u);
    EXPECT_EQ(sync(h[1]).a, me);
}

TEST_F(Kernel32Runtime, WaitAllConsumesEverythingWhenAllAreReady) {
    // This thread counts as ended from the start. It is ready like the other three but has nothing
    // to consume.
    ThreadObject ended{0x401000, 0, 0x200, 0, 1, 0};
    u32 h[4] = {make_sync(kHandleEvent, 0, 1), make_sync(kHandleMutex, 0, 0),
                make_sync(kHandleSemaphore, 2, 2), handle_alloc(kHandleThread, &ended)};
    EXPECT_EQ(wait_for_handles(4, h, true, 0), 0u);
    EXPECT_FALSE(event_is_signalled(h[0]));
    EXPECT_EQ(sync(h[1]).a, current_guest_thread_id());
    EXPECT_EQ(sync(h[1]).b, 1u);
    EXPECT_EQ(sync(h[2]).a, 1u);
    // A wait-all on no handles is satisfied at once, unlike the wait-any on none, which times out
    // or fails.
    EXPECT_EQ(wait_for_handles(0, h, true, 0), 0u);
}

TEST_F(Kernel32Runtime, ThreadHandleIsSignalledOnceEnded) {
    ThreadObject thread{0x401000, 0, 0x200, 0, 0, 0};
    u32 h = handle_alloc(kHandleThread, &thread);
    u32 pair[2] = {make_sync(kHandleEvent, 1, 1), h};
    EXPECT_EQ(thread_has_ended(h), 0);
    // The -1 does not make the handle bad for waiting. handle_is_signalled gives no answer for a
    // thread, while the waits below test its ended state themselves.
    EXPECT_EQ(handle_is_signalled(h), -1);
    EXPECT_EQ(wait_one(h), kWaitTimeout);
    EXPECT_EQ(wait_for_handles(2, pair, true, 0), kWaitTimeout);
    // The handle refers to this very object, so the change shows in the next wait.
    thread.ended = 1;
    EXPECT_EQ(thread_has_ended(h), 1);
    EXPECT_EQ(wait_one(h), 0u);
    EXPECT_EQ(wait_for_handles(2, pair, true, 0), 0u);
    EXPECT_EQ(thread_has_ended(pair[0]), 0) << "an event is no thread";
}

// A bad handle fails both kinds of wait with error 6 at once; a wait-all
// then consumes nothing.
TEST_F(Kernel32Runtime, BadHandleFailsWithError6InBothModes) {
    u32 event = make_sync(kHandleEvent, 0, 1);
    u32 quiet = make_sync(kHandleEvent, 0, 0);
    u32 closed = make_sync(kHandleEvent, 0, 1);
    // Nothing may be allocated after this close within the test: a freed slot can be handed out
    // again, and the closed value would then name a live object.
    handle_close(closed);
    struct Case {
        u32 bad;
        bool all;
    } cases[] = {{0x106, false}, {closed, false}, {0, false},
                 {0x4100, true}, {closed, true},  {0x106, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.bad << (c.all ? " all" : " any"));
        // For wait-any the first handle is unsignalled, so that it cannot satisfy the wait before
        // the bad one counts. For wait-all it is signalled, so that a wait that consumed too early
        // would be noticed.
        u32 h[2] = {c.all ? event : quiet, c.bad};
        set_last_error(0);
        EXPECT_EQ(wait_for_handles(2, h, c.all, kInfinite), kWaitFailed);
        EXPECT_EQ(get_last_error(), 6u);
        EXPECT_TRUE(event_is_signalled(event));
    }
    EXPECT_EQ(handle_consume(0x106), -1);
    EXPECT_EQ(handle_is_signalled(0x106), -1);
}

TEST_F(Kernel32Runtime, PseudoHandlesNeverBecomeSignalled) {
    // These are the Win32 pseudo-handles for the current thread and process. They give 0, not
    // ready, where a bad handle gives -1, so waits on them time out instead of failing.
    for (u32 pseudo : {0xFFFFFFFEu, 0xFFFFFFFFu}) {
        EXPECT_EQ(handle_consume(pseudo), 0);
        EXPECT_EQ(wait_one(pseudo, 0), kWaitTimeout);
        EXPECT_EQ(wait_for_handles(1, &pseudo, true, 0), kWaitTimeout);
    }
}

TEST_F(Kernel32Runtime, WaitAnyOnNoHandles) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(wait_for_handles(0, nullptr, false, 20), kWaitTimeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(19));
    set_last_error(0);
    // With no handles and no time limit nothing could ever end the wait, so it is refused with
    // error 87 instead of blocking.
    EXPECT_EQ(wait_for_handles(0, nullptr, false, kInfinite), kWaitFailed);
    EXPECT_EQ(get_last_error(), 87u);
}

namespace {
u32 hooked_handle;
// A hook answers 1 for a handle it finds ready and a negative value for one it does not know,
// which the wait then looks up as usual.
int hook(u32 handle) { return handle == hooked_handle ? 1 : -1; }
}  // namespace

TEST_F(Kernel32Runtime, WaitHookIsAskedFirst) {
    hooked_handle = 0x3000;
    wait_hook = hook;
    EXPECT_EQ(wait_one(0x3000), 0u);
    u32 event = make_sync(kHandleEvent, 0, 1);
    EXPECT_EQ(wait_one(event), 0u) << "a negative answer falls through";
    EXPECT_FALSE(event_is_signalled(event));
    // The hook is a global, so it has to be cleared or later waits would still ask it.
    wait_hook = nullptr;
}

TEST_F(Kernel32Runtime, EventSignalledByAnotherThreadWakesTheWaiter) {
    u32 event = make_sync(kHandleEvent, 0, 0);
    // A plain thread, so it takes the guest lock itself. It can do so only because the wait below
    // releases the lock while it blocks.
    std::thread signaller([event] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        mach_enter();
        event_signal(event);
        mach_leave();
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(wait_one(event, 10000), 0u);
    // The bound is half the 10 s time-out, which separates a wake by the signal from a wait that
    // ran its full time.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(event_is_signalled(event));
    join_unlocked(signaller);
}

TEST_F(Kernel32Runtime, EventSignalIgnoresOtherHandles) {
    u32 mutex = make_sync(kHandleMutex, 0, 0);
    // Setting the signalled flag without checking the kind would write to a field that counts
    // recursion in a mutex, hence the check for 0 below.
    event_signal(mutex);
    event_signal(0x106);
    EXPECT_EQ(sync(mutex).b, 0u);
    EXPECT_FALSE(event_is_signalled(mutex));
}

TEST_F(Kernel32Runtime, NamedEventsAndMutexesShareOneTableAndArePinned) {
    u32 e = event_create("Ready", true);
    ASSERT_NE(e, 0u);
    EXPECT_EQ(event_create("Ready", false), e);
    EXPECT_EQ(mutex_create("Ready"), e) << "one table for both kinds";
    EXPECT_NE(event_create("READY", false), e) << "names are case-sensitive";
    EXPECT_EQ(sync(e).a, 1u);
    EXPECT_EQ(sync(e).b, 0u);
    // The close reports success but the object stays, because a name in this table keeps its
    // handle alive.
    EXPECT_EQ(handle_close(e), 1);
    EXPECT_EQ(handle_get(e, kHandleEvent), &sync(e)) << "pinned";

    u32 m = mutex_create(nullptr);
    EXPECT_NE(mutex_create(nullptr), m);
    EXPECT_EQ(handle_kind(m), u32{kHandleMutex});
    EXPECT_EQ(sync(m).a, 0u);
    EXPECT_EQ(sync(m).b, 0u);

    std::string long_name(200, 'n');
    u32 l = event_create(long_name.c_str(), false);
    EXPECT_EQ(event_create(long_name.c_str(), false), l);
    // Names are kept to 127 characters. The 200-character name is therefore found by its first 127
    // and not by its first 126.
    EXPECT_EQ(sync_name_find(long_name.substr(0, 127).c_str()), l);
    EXPECT_EQ(sync_name_find(long_name.substr(0, 126).c_str()), 0u);
}

TEST_F(Kernel32Runtime, FullNameTableLeavesNewObjectsUnnamed) {
    // The handle values are made up, as the table stores them without looking them up. The last
    // entry, n63, gets 0x104 + 252 = 0x200.
    for (int i = 0; i < 64; i++) sync_name_enter(("n" + std::to_string(i)).c_str(), 0x104 + 4 * i);
    EXPECT_EQ(sync_name_find("n63"), 0x104u + 4 * 63);
    u32 a = event_create("late", false);
    u32 b = event_create("late", false);
    EXPECT_NE(a, 0u);
    EXPECT_NE(a, b);
}

// The difference is taken modulo 2^32: from 0xFFFFFFF0 to 0x10 is 0x20, though the later reading
// is the smaller number.
TEST(Kernel32RuntimeClock, ElapsedTimeWorksAcrossTheWrap) {
    struct Case {
        u32 start, now, elapsed;
    } cases[] = {
        {0xFFFFFFF0, 0x10, 0x20}, {0xFFFFFFFF, 0, 1},          {5, 5, 0},
        {100, 4100, 4000},        {0, 0xFFFFFFFF, 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        EXPECT_EQ(elapsed_ms(c.start, c.now), c.elapsed);
    }
    // A 0x20 ms time-out started just before the wrap has run out just after.
    EXPECT_GE(elapsed_ms(0xFFFFFFF0, 0x10), 0x20u);
    EXPECT_LT(elapsed_ms(0xFFFFFFF0, 0x0F), 0x20u);
}

TEST(Kernel32RuntimeClock, MonotonicMsAdvancesInMilliseconds) {
    u32 before = monotonic_ms();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    u32 passed = elapsed_ms(before, monotonic_ms());
    EXPECT_GE(passed, 30u);
    // Generous for a busy machine, yet it still catches a wrong unit: a microsecond clock would
    // report about 30000.
    EXPECT_LT(passed, 5000u);
}

TEST(Kernel32RuntimeExit, OrderlyExitEndsWithTheStatusAfterFlushing) {
    // The text has no newline and fits the fully buffered stream, so it appears only if
    // orderly_exit flushes. All this runs in a child, so the redirected output does not affect
    // other tests.
    EXPECT_EXIT(
        {
            dup2(2, 1);  // so the death test sees standard output
            static char buffer[256];
            setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
            std::printf("buffered line");
            orderly_exit(7);
        },
        testing::ExitedWithCode(7), "buffered line");
}

namespace {
int hook_calls;
void exit_again(int status) {
    // A second call of the hook ends with 99, which the test would report. In the expected run the
    // hook adds 2 to the 3 it is given, and the process ends with 5.
    if (++hook_calls > 1) _exit(99);
    const char line[] = "hook ran\n";
    // Written straight to the descriptor because the second exit does not flush.
    ssize_t ignored = write(2, line, sizeof line - 1);
    (void)ignored;
    orderly_exit(status + 2);  // a second caller: no hook, no flush, just the end
}
}  // namespace

TEST(Kernel32RuntimeExit, SecondCallerEndsWithoutCallingTheHookAgain) {
    EXPECT_EXIT(
        {
            exit_hook = exit_again;
            orderly_exit(3);
        },
        testing::ExitedWithCode(5), "hook ran");
}

TEST(Kernel32RuntimeExit, ExitHandlersDoNotRun) {
    // The handler would replace the status with 42, so an exit status of 0 shows that it was
    // skipped.
    EXPECT_EXIT(
        {
            std::atexit([] { _exit(42); });
            orderly_exit(0);
        },
        testing::ExitedWithCode(0), "");
}

TEST(Kernel32RuntimePath, ExecutablePathIsCanonicalAndMustFit) {
    char path[4096];
    ASSERT_TRUE(executable_path(path, sizeof path));
    EXPECT_EQ(path[0], '/');
    EXPECT_EQ(std::string(path).find("/./"), std::string::npos);
    EXPECT_NE(std::strstr(path, "kernel32_runtime_test"), nullptr);
    u32 length = static_cast<u32>(std::strlen(path));
    char small[4096];
    // The size must include the terminating zero: a buffer of exactly the string length is
    // refused, one byte more is enough.
    EXPECT_FALSE(executable_path(small, length));
    EXPECT_TRUE(executable_path(small, length + 1));
    EXPECT_STREQ(small, path);
}
