/*
 * Drives the Win32 synchronization shims as a guest would, through run_shim, which returns the
 * result register, the last error and what is needed to check the stdcall stack clean-up. SetUp
 * takes the guest lock and registers the shim table, after which run_shim can find the shims by
 * name. Tests with several threads rely on that lock: the test thread sets up a state while
 * holding it, and the others go on once a wait, nap or join releases it. Object state is read back
 * through sync() to check what a call changed, and above all what a failed call left alone.
 */
#include "runtime/kernel32_sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "runtime/guest_memory.h"
#include "runtime/handles.h"
#include "runtime/kernel32_runtime.h"
#include "runtime/kernel32_thread.h"
#include "runtime/mach.h"
#include "tests/support/shim_harness.h"

namespace {

// run_shim looks shims up by these strings, so a shim must be listed here before a test can call
// it. The null pair ends the table.
const ShimTable kSyncShims[] = {
    {"CreateEventA", CreateEventA},
    {"OpenEventA", OpenEventA},
    {"SetEvent", SetEvent},
    {"ResetEvent", ResetEvent},
    {"PulseEvent", PulseEvent},
    {"CreateMutexA", CreateMutexA},
    {"OpenMutexA", OpenMutexA},
    {"ReleaseMutex", ReleaseMutex},
    {"CreateSemaphoreA", CreateSemaphoreA},
    {"ReleaseSemaphore", ReleaseSemaphore},
    {"WaitForSingleObject", WaitForSingleObject},
    {"WaitForSingleObjectEx", WaitForSingleObjectEx},
    {"WaitForMultipleObjects", WaitForMultipleObjects},
    {"InitializeCriticalSection", InitializeCriticalSection},
    {"DeleteCriticalSection", DeleteCriticalSection},
    {"EnterCriticalSection", EnterCriticalSection},
    {"LeaveCriticalSection", LeaveCriticalSection},
    {"TryEnterCriticalSection", TryEnterCriticalSection},
    {"InterlockedIncrement", InterlockedIncrement},
    {"InterlockedDecrement", InterlockedDecrement},
    {"InterlockedExchange", InterlockedExchange},
    {"InterlockedExchangeAdd", InterlockedExchangeAdd},
    {"InterlockedCompareExchange", InterlockedCompareExchange},
    {"DuplicateHandle", DuplicateHandle},
    {nullptr, nullptr},
};

constexpr u32 kLongWait = 30000;  // ms; a hang fails instead of blocking CI

class Kernel32Sync : public testing::Test {
protected:
    void SetUp() override {
        mach_enter();
        harness_register(kSyncShims);
    }
    void TearDown() override { mach_leave(); }
};

// Kind 0 accepts any kind. Comparing two of these pointers tells whether two handles share one
// object.
SyncObject* sync(u32 handle) { return static_cast<SyncObject*>(handle_get(handle, 0)); }

GuestAddress name(const char* text) { return put_guest_string(text); }

// Without a name it passes address 0, which makes an unnamed event. The last error set by the shim
// is still current on return: 0 for a new event, 183 when the name already existed.
u32 create_event(bool manual, bool initial, const char* event_name = nullptr) {
    return run_shim("CreateEventA",
                    {0, manual ? 1u : 0u, initial ? 1u : 0u, event_name ? name(event_name) : 0})
        .eax;
}

u32 wait(u32 handle, u32 ms = 0) { return run_shim("WaitForSingleObject", {handle, ms}).eax; }

// Waits with the lock released, as a blocking shim would.
void nap(int ms) {
    mach_block();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    mach_unblock();
}

// A thread that waits on handle. in_wait is set under the lock just before
// the wait notes the event's pulse generation, so once this thread holds
// the lock and sees it, the waiter counts as waiting.
struct Waiter {
    std::atomic<bool> in_wait{false};
    std::atomic<bool> done{false};
    // A value no wait returns, so a waiter that never finished cannot pass for a success.
    u32 result = 0xDEAD;
    std::thread thread;

    // Returns with the lock held and the waiter inside its wait, so a pulse sent next will find
    // it. The thread keeps a pointer to this object, which must therefore stay in place until the
    // thread is joined.
    void start(u32 handle) {
        thread = guest_thread([this, handle] {
            in_wait = true;
            u32 h = handle;
            result = wait_for_handles(1, &h, false, kLongWait);
            // Set after result, so whoever sees done also finds the result in place.
            done = true;
        });
        while (!in_wait) nap(1);
    }
};

// Naps until count of the waiters are done, or about 10 s.
int wait_until_done(Waiter* waiters, int n, int count) {
    int finished = 0;
    for (int i = 0; i < 10000; i++) {
        // Counted afresh in each pass, or a finished waiter would be added again and again. With a
        // count of 0 the loop stops in its first pass without a nap, which turns the call into a
        // plain count of the finished waiters.
        finished = 0;
        for (int w = 0; w < n; w++) finished += waiters[w].done ? 1 : 0;
        if (finished >= count) break;
        nap(1);
    }
    return finished;
}

}  // namespace

// Each open or create of a name is a handle of its own on one object, so
// closing one of them leaves the others working.
TEST_F(Kernel32Sync, EachOpenOfANameIsItsOwnHandle) {
    u32 first = create_event(true, false, "Ready");
    ASSERT_NE(first, 0u);
    EXPECT_EQ(get_last_error(), 0u);

    // Asks for an auto-reset, signalled event under a name that belongs to a manual-reset,
    // unsignalled one. The call succeeds, but 183 tells the caller that its settings were ignored.
    ShimCall again = run_shim("CreateEventA", {0, 0, 1, name("Ready")});
    EXPECT_EQ(again.last_error, 183u);
    EXPECT_TRUE(pops_stdcall(again, 4));
    ShimCall open = run_shim("OpenEventA", {0x1F0003, 0, name("Ready")});
    EXPECT_TRUE(pops_stdcall(open, 3));
    u32 handles[3] = {first, again.eax, open.eax};
    EXPECT_NE(handles[1], handles[0]);
    EXPECT_NE(handles[2], handles[0]);
    EXPECT_NE(handles[2], handles[1]);
    EXPECT_EQ(sync(handles[1]), sync(handles[0]));
    EXPECT_EQ(sync(handles[2]), sync(handles[0]));
    EXPECT_EQ(sync(first)->a, 1u) << "the existing event keeps its reset mode";
    EXPECT_EQ(sync(first)->b, 0u) << "and its state";

    EXPECT_NE(create_event(true, false, "READY"), 0u);
    EXPECT_EQ(get_last_error(), 0u) << "names are case-sensitive";

    // The next steps signal through the second handle and wait on the third, which works only if
    // this close dropped one reference and not the object.
    EXPECT_EQ(handle_close(first), 1);
    EXPECT_EQ(run_shim("SetEvent", {handles[1]}).eax, 1u);
    EXPECT_EQ(wait(handles[2]), 0u);
    EXPECT_EQ(handle_close(handles[1]), 1);
    // Two of the three handles are closed by now, and the third is enough to keep the name known.
    EXPECT_NE(run_shim("OpenEventA", {0, 0, name("Ready")}).eax, 0u) << "one handle is left";
}

TEST_F(Kernel32Sync, ANameGoesWithItsLastHandle) {
    u32 event = create_event(false, false, "Gone");
    // The mutex call finds the event because events and mutexes share one set of names. It adds a
    // second reference, so both handles must be closed before the name goes.
    u32 second = run_shim("OpenMutexA", {0, 0, name("Gone")}).eax;
    ASSERT_NE(second, 0u);
    EXPECT_EQ(handle_kind(second), u32{kHandleEvent}) << "either open answers either kind";
    handle_close(event);
    handle_close(second);
    // The freed slot goes to an unrelated object; the old name must not
    // lead there.
    u32 mutex = run_shim("CreateMutexA", {0, 0, 0}).eax;
    // Makes sure that the slot really was reused; otherwise the failed open below would prove
    // little.
    EXPECT_EQ(mutex, event);
    ShimCall open = run_shim("OpenEventA", {0, 0, name("Gone")});
    EXPECT_EQ(open.eax, 0u);
    EXPECT_EQ(open.last_error, 2u);
    u32 fresh = create_event(true, true, "Gone");
    EXPECT_EQ(get_last_error(), 0u) << "a new event, not the old one";
    EXPECT_EQ(handle_kind(fresh), u32{kHandleEvent});
    EXPECT_EQ(sync(fresh)->b, 1u);
}

TEST_F(Kernel32Sync, OpenOfAMissingOrNullNameFails) {
    // A null name is reported like an unknown one, with error 2, and is not taken as a request for
    // an unnamed object.
    for (GuestAddress n : {name("Nobody"), GuestAddress{0}}) {
        for (const char* shim : {"OpenEventA", "OpenMutexA"}) {
            SCOPED_TRACE(shim);
            ShimCall call = run_shim(shim, {0, 0, n});
            EXPECT_EQ(call.eax, 0u);
            EXPECT_EQ(call.last_error, 2u);
        }
    }
}

TEST_F(Kernel32Sync, NamedMutexesShareOneObject) {
    u32 me = current_guest_thread_id();
    ShimCall owned = run_shim("CreateMutexA", {0, 1, name("Lock")});
    EXPECT_TRUE(pops_stdcall(owned, 3));
    EXPECT_EQ(owned.last_error, 0u);
    EXPECT_EQ(sync(owned.eax)->a, me);
    EXPECT_EQ(sync(owned.eax)->b, 1u);
    // Asks for initial ownership again. For an existing mutex that request has no effect, so the
    // count stays at 1 and a single release is enough to free it.
    ShimCall other = run_shim("CreateMutexA", {0, 1, name("Lock")});
    EXPECT_EQ(other.last_error, 183u);
    EXPECT_NE(other.eax, owned.eax);
    EXPECT_EQ(sync(other.eax)->b, 1u) << "an existing mutex is not taken again";
    u32 opened = run_shim("OpenMutexA", {0, 0, name("Lock")}).eax;
    // Ownership belongs to the object and the thread, not to the handle, so a release through the
    // third handle frees the mutex seen through the first.
    EXPECT_EQ(run_shim("ReleaseMutex", {opened}).eax, 1u);
    EXPECT_EQ(sync(owned.eax)->a, 0u);
}

TEST_F(Kernel32Sync, ReleaseMutexOnlyByItsOwner) {
    u32 mutex = run_shim("CreateMutexA", {0, 0, 0}).eax;
    EXPECT_EQ(wait(mutex), 0u);
    EXPECT_EQ(wait(mutex), 0u);
    EXPECT_EQ(sync(mutex)->b, 2u);

    ShimCall foreign{};
    // The last error is per thread, so the 288 has to be taken from the ShimCall filled in there;
    // get_last_error() here would not see it.
    std::thread t = guest_thread([&] { foreign = run_shim("ReleaseMutex", {mutex}); });
    join_unlocked(t);
    EXPECT_EQ(foreign.eax, 0u);
    EXPECT_EQ(foreign.last_error, 288u);
    EXPECT_EQ(sync(mutex)->b, 2u);

    ShimCall release = run_shim("ReleaseMutex", {mutex});
    EXPECT_EQ(release.eax, 1u);
    EXPECT_TRUE(pops_stdcall(release, 1));
    // Two waits need two releases. The first brings the count from 2 to 1 and keeps the owner, the
    // second brings it to 0 and clears the owner.
    EXPECT_EQ(run_shim("ReleaseMutex", {mutex}).eax, 1u);
    EXPECT_EQ(sync(mutex)->a, 0u);
    ShimCall unowned = run_shim("ReleaseMutex", {mutex});
    EXPECT_EQ(unowned.eax, 0u);
    EXPECT_EQ(unowned.last_error, 288u);
    // Releasing a handle of another kind gives the same 288 as a mutex that is not owned, even
    // though the handle itself is valid.
    EXPECT_EQ(run_shim("ReleaseMutex", {create_event(true, true)}).last_error, 288u);
}

TEST_F(Kernel32Sync, EventShimsRefuseOtherHandles) {
    u32 event = create_event(true, false);
    u32 mutex = run_shim("CreateMutexA", {0, 0, 0}).eax;
    for (const char* shim : {"SetEvent", "ResetEvent", "PulseEvent"}) {
        SCOPED_TRACE(shim);
        // A marker that none of the three shims would set, so reading it back shows that the
        // failure left the last error alone.
        set_last_error(77);
        ShimCall bad = run_shim(shim, {mutex});
        EXPECT_EQ(bad.eax, 0u);
        EXPECT_EQ(bad.last_error, 77u) << "no last error";
        EXPECT_EQ(run_shim(shim, {0x106}).eax, 0u);
        ShimCall good = run_shim(shim, {event});
        EXPECT_EQ(good.eax, 1u);
        EXPECT_TRUE(pops_stdcall(good, 1));
    }
    run_shim("SetEvent", {event});
    EXPECT_TRUE(event_is_signalled(event));
    run_shim("ResetEvent", {event});
    EXPECT_FALSE(event_is_signalled(event));
}

TEST_F(Kernel32Sync, PulseWithNobodyWaitingIsForgotten) {
    for (bool manual : {false, true}) {
        // The event starts out signalled, so the pulse must also clear a signal that was already
        // there.
        u32 event = create_event(manual, true);
        run_shim("PulseEvent", {event});
        EXPECT_FALSE(event_is_signalled(event));
        EXPECT_EQ(wait(event), kWaitTimeout);
    }
}

TEST_F(Kernel32Sync, PulseReleasesEveryWaiterOfAManualResetEvent) {
    u32 event = create_event(true, false);
    Waiter waiters[2];
    for (Waiter& w : waiters) w.start(event);
    // The event is not left signalled, so by the time the waiters get the lock its state alone
    // would not release them. They notice that the pulse generation has moved on since their wait
    // began.
    run_shim("PulseEvent", {event});
    EXPECT_EQ(wait_until_done(waiters, 2, 2), 2);
    for (Waiter& w : waiters) {
        join_unlocked(w.thread);
        EXPECT_EQ(w.result, 0u);
    }
    EXPECT_FALSE(event_is_signalled(event));
}

TEST_F(Kernel32Sync, PulseReleasesOneWaiterOfAnAutoResetEvent) {
    u32 event = create_event(false, false);
    Waiter waiters[2];
    for (Waiter& w : waiters) w.start(event);
    run_shim("PulseEvent", {event});
    EXPECT_EQ(wait_until_done(waiters, 2, 1), 1);
    // Time for the second waiter to come out, should the pulse have released both.
    nap(50);
    // The count of 0 asks for the present number without waiting for more.
    EXPECT_EQ(wait_until_done(waiters, 2, 0), 1) << "the second waiter still waits";
    run_shim("SetEvent", {event});
    EXPECT_EQ(wait_until_done(waiters, 2, 2), 2);
    for (Waiter& w : waiters) {
        join_unlocked(w.thread);
        EXPECT_EQ(w.result, 0u);
    }
    EXPECT_FALSE(event_is_signalled(event)) << "the SetEvent went to the second waiter";
}

TEST_F(Kernel32Sync, PulseCountsForAWaitAll) {
    // One event is reset and will be pulsed, the other is auto-reset and already signalled. The
    // pulse has to combine with the state of the second event to complete the wait.
    u32 events[2] = {create_event(true, false), create_event(false, true)};
    std::atomic<bool> in_wait{false};
    u32 result = 0xDEAD;
    std::thread t = guest_thread([&] {
        in_wait = true;
        result = wait_for_handles(2, events, true, kLongWait);
    });
    while (!in_wait) nap(1);
    run_shim("PulseEvent", {events[0]});
    join_unlocked(t);
    EXPECT_EQ(result, 0u);
    EXPECT_FALSE(event_is_signalled(events[1])) << "the wait took the other event";
}

TEST_F(Kernel32Sync, CreateSemaphoreChecksItsCounts) {
    // A semaphore needs a maximum of at least 1 and an initial count from 0 up to that maximum. So
    // 1 of 1 is made, while 2 of 1 and 0 of 0 fail with error 87.
    struct Case {
        i32 initial, maximum;
        bool made;
    } cases[] = {
        {0, 1, true},   {1, 1, true},  {5, 0x7FFFFFFF, true}, {2, 1, false},
        {-1, 5, false}, {0, 0, false}, {0, -1, false},        {-5, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.initial << " of " << c.maximum);
        set_last_error(0);
        // All cases pass the same name and the earlier semaphores are still open, yet each success
        // has its own counts and no error 183. Semaphores are thus not looked up by name.
        ShimCall call = run_shim("CreateSemaphoreA", {0, static_cast<u32>(c.initial),
                                                      static_cast<u32>(c.maximum), name("x")});
        EXPECT_TRUE(pops_stdcall(call, 4));
        if (c.made) {
            ASSERT_NE(call.eax, 0u);
            EXPECT_EQ(handle_kind(call.eax), u32{kHandleSemaphore});
            EXPECT_EQ(sync(call.eax)->a, static_cast<u32>(c.initial));
            EXPECT_EQ(sync(call.eax)->b, static_cast<u32>(c.maximum));
            EXPECT_EQ(call.last_error, 0u);
        } else {
            EXPECT_EQ(call.eax, 0u);
            EXPECT_EQ(call.last_error, 87u);
        }
    }
}

TEST_F(Kernel32Sync, ReleaseSemaphoreRefusesBadCountsAndOverflow) {
    u32 semaphore = run_shim("CreateSemaphoreA", {0, 1, 3, 0}).eax;
    u32 big = run_shim("CreateSemaphoreA", {0, 0x7FFFFFF0, 0x7FFFFFFF, 0}).eax;
    GuestAddress previous = alloc_guest_buffer(4);
    // The rows run in order and share their semaphores, so each starts from the count the last one
    // left. The first goes from 1 to 2; adding 2 more would make 4, past the maximum of 3, so the
    // count stays at 2 until a release of 1 brings it to 3.
    struct Case {
        u32 handle;
        i32 release;
        u32 eax, error, count_after, previous;
    } cases[] = {
        {semaphore, 1, 1, 0, 2, 1},
        {semaphore, 2, 0, 298, 2, 0xAAAA},  // past the maximum: nothing changes
        {semaphore, 0, 0, 87, 2, 0xAAAA},
        {semaphore, -1, 0, 87, 2, 0xAAAA},
        {semaphore, 0x7FFFFFFF, 0, 298, 2, 0xAAAA},
        {semaphore, 1, 1, 0, 3, 2},
        {big, 0x7FFFFFFF, 0, 298, 0x7FFFFFF0, 0xAAAA},  // the sum needs 64 bits
        {big, 0xF, 1, 0, 0x7FFFFFFF, 0x7FFFFFF0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.handle << " +" << c.release);
        // Reset before each row, so a row that expects 0xAAAA shows that a refused release does
        // not write the previous count.
        guest_write32(previous, 0xAAAA);
        set_last_error(0);
        ShimCall call =
            run_shim("ReleaseSemaphore", {c.handle, static_cast<u32>(c.release), previous});
        EXPECT_EQ(call.eax, c.eax);
        EXPECT_EQ(call.last_error, c.error);
        EXPECT_TRUE(pops_stdcall(call, 3));
        EXPECT_EQ(sync(c.handle)->a, c.count_after);
        EXPECT_EQ(guest_read32(previous), c.previous);
    }
    // A handle of the wrong kind gives error 6 here, where ReleaseMutex gives 288. The last
    // argument of 0 means that the caller does not want the previous count.
    ShimCall not_one = run_shim("ReleaseSemaphore", {create_event(true, true), 1, 0});
    EXPECT_EQ(not_one.eax, 0u);
    EXPECT_EQ(not_one.last_error, 6u);
    EXPECT_EQ(run_shim("ReleaseSemaphore", {semaphore, 1, 0}).last_error, 298u);
}

TEST_F(Kernel32Sync, SemaphoreWaitsTakeOneEach) {
    u32 semaphore = run_shim("CreateSemaphoreA", {0, 2, 2, 0}).eax;
    EXPECT_EQ(wait(semaphore), 0u);
    EXPECT_EQ(wait(semaphore), 0u);
    EXPECT_EQ(wait(semaphore), kWaitTimeout);
    std::thread t = guest_thread([&] { run_shim("ReleaseSemaphore", {semaphore, 1, 0}); });
    // The semaphore is empty and the other thread needs the lock to release it, so this wait must
    // let the lock go while it blocks. The unit it adds is taken by this wait, which leaves 0.
    EXPECT_EQ(wait(semaphore, kLongWait), 0u);
    join_unlocked(t);
    EXPECT_EQ(sync(semaphore)->a, 0u);
}

TEST_F(Kernel32Sync, WaitsTimeOutAndPopTheirArguments) {
    u32 event = create_event(false, false);
    auto start = std::chrono::steady_clock::now();
    ShimCall single = run_shim("WaitForSingleObject", {event, 30});
    // One millisecond less than asked for, because the wait counts in whole milliseconds.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(29));
    EXPECT_EQ(single.eax, kWaitTimeout);
    EXPECT_TRUE(pops_stdcall(single, 2));
    EXPECT_TRUE(single.regs_kept);

    ShimCall ex = run_shim("WaitForSingleObjectEx", {event, 0, 1});
    EXPECT_EQ(ex.eax, kWaitTimeout);
    EXPECT_TRUE(pops_stdcall(ex, 3));

    // An infinite time-out on a bad handle must fail at once; if the handle were merely treated as
    // not ready, the test would hang.
    ShimCall bad = run_shim("WaitForSingleObject", {0x106, kInfinite});
    EXPECT_EQ(bad.eax, kWaitFailed);
    EXPECT_EQ(bad.last_error, 6u);

    std::thread t = guest_thread([&] {
        nap(20);
        run_shim("SetEvent", {event});
    });
    EXPECT_EQ(wait(event, kLongWait), 0u);
    join_unlocked(t);
}

TEST_F(Kernel32Sync, WaitForMultipleObjectsAnyAllAndItsLimits) {
    // An auto-reset event that is not signalled, an auto-reset one that is, and a manual-reset one
    // that is. The first wait-any returns 1 and clears that event, so the next returns 2, and the
    // wait-all then times out on the first two.
    u32 h[3] = {create_event(false, false), create_event(false, true), create_event(true, true)};
    GuestAddress list = put_guest_bytes(h, sizeof h);
    ShimCall any = run_shim("WaitForMultipleObjects", {3, list, 0, 0});
    EXPECT_EQ(any.eax, 1u);
    EXPECT_TRUE(pops_stdcall(any, 4));
    EXPECT_EQ(run_shim("WaitForMultipleObjects", {3, list, 0, 0}).eax, 2u);
    EXPECT_EQ(run_shim("WaitForMultipleObjects", {3, list, 1, 10}).eax, kWaitTimeout);
    run_shim("SetEvent", {h[0]});
    EXPECT_EQ(run_shim("WaitForMultipleObjects", {2, list, 0, 0}).eax, 0u) << "only two counted";

    GuestAddress many = alloc_guest_buffer(4 * 65);
    // The same manual-reset event fills all the places, so 64 handles succeed and any failure with
    // 65 comes from the count.
    for (u32 i = 0; i < 65; i++) guest_write32(many + 4 * i, h[2]);
    EXPECT_EQ(run_shim("WaitForMultipleObjects", {64, many, 1, 0}).eax, 0u);
    struct Case {
        u32 count;
        GuestAddress list;
        u32 error;
    } failures[] = {{0, list, 87}, {65, many, 87}, {2, 0, 998}, {0x40000000, list, 87}};
    for (const Case& c : failures) {
        SCOPED_TRACE(c.count);
        ShimCall call = run_shim("WaitForMultipleObjects", {c.count, c.list, 0, kInfinite});
        EXPECT_EQ(call.eax, kWaitFailed);
        EXPECT_EQ(call.last_error, c.error);
        EXPECT_TRUE(pops_stdcall(call, 4));
    }
}

TEST_F(Kernel32Sync, CriticalSectionShims) {
    GuestAddress cs = alloc_guest_buffer(24);
    // Filled with junk so that a word the initialization skipped would show up in the checks
    // below.
    for (u32 i = 0; i < 24; i += 4) guest_write32(cs + i, 0x55555555);
    ShimCall init = run_shim("InitializeCriticalSection", {cs});
    EXPECT_TRUE(pops_stdcall(init, 1));
    EXPECT_EQ(guest_read32(cs + kCsLockCount), 0xFFFFFFFFu);
    for (u32 offset : {0u, 8u, 12u, 16u, 20u}) EXPECT_EQ(guest_read32(cs + offset), 0u) << offset;

    u32 me = current_guest_thread_id();
    EXPECT_TRUE(pops_stdcall(run_shim("EnterCriticalSection", {cs}), 1));
    // The owner's try succeeds and counts like an enter, so two leaves are needed to free the
    // section.
    ShimCall again = run_shim("TryEnterCriticalSection", {cs});
    EXPECT_EQ(again.eax, 1u);
    EXPECT_TRUE(pops_stdcall(again, 1));
    EXPECT_EQ(guest_read32(cs + kCsOwningThread), me);
    EXPECT_EQ(guest_read32(cs + kCsRecursionCount), 2u);
    EXPECT_EQ(guest_read32(cs + kCsLockCount), 1u);

    u32 other = 0xDEAD;
    // For a thread that is not the owner the try returns 0 at once, and it must not disturb the
    // owner's counts.
    std::thread t = guest_thread([&] { other = run_shim("TryEnterCriticalSection", {cs}).eax; });
    join_unlocked(t);
    EXPECT_EQ(other, 0u);
    EXPECT_EQ(guest_read32(cs + kCsRecursionCount), 2u);

    EXPECT_TRUE(pops_stdcall(run_shim("LeaveCriticalSection", {cs}), 1));
    run_shim("LeaveCriticalSection", {cs});
    EXPECT_EQ(guest_read32(cs + kCsOwningThread), 0u);
    EXPECT_EQ(guest_read32(cs + kCsLockCount), 0xFFFFFFFFu);
    // The earlier join is needed first, as assigning to a std::thread that is still joinable ends
    // the program. This thread enters the free section and finishes without leaving, so its id is
    // still there as owner afterwards.
    t = guest_thread([&] { other = run_shim("TryEnterCriticalSection", {cs}).eax; });
    join_unlocked(t);
    EXPECT_EQ(other, 1u);
    EXPECT_NE(guest_read32(cs + kCsOwningThread), me);
    EXPECT_TRUE(pops_stdcall(run_shim("DeleteCriticalSection", {cs}), 1));
}

TEST_F(Kernel32Sync, InterlockedShimsOnAlignedAndMisalignedWords) {
    GuestAddress block = alloc_guest_buffer(16);
    struct Case {
        const char* shim;
        u32 before;
        std::initializer_list<u32> rest;  // arguments after the address
        u32 eax, after;
    } cases[] = {
        {"InterlockedIncrement", 41, {}, 42, 42},
        {"InterlockedIncrement", 0xFFFFFFFF, {}, 0, 0},
        {"InterlockedDecrement", 1, {}, 0, 0},
        {"InterlockedDecrement", 0, {}, 0xFFFFFFFF, 0xFFFFFFFF},
        {"InterlockedExchange", 5, {9}, 5, 9},
        {"InterlockedExchangeAdd", 5, {0xFFFFFFFE}, 5, 3},
        {"InterlockedCompareExchange", 5, {9, 5}, 5, 9},
        {"InterlockedCompareExchange", 5, {9, 6}, 5, 5},
    };
    // The word at offset 5 crosses a 4-byte boundary; the guest may pass such an address, and the
    // results must be the same.
    for (u32 offset : {4u, 5u}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.shim << " at +" << offset << " on " << c.before);
            GuestAddress word = block + offset;
            guest_write32(word, c.before);
            std::vector<u32> args{word};
            args.insert(args.end(), c.rest.begin(), c.rest.end());
            ShimCall call = run_shim(c.shim, args.data(), args.size());
            EXPECT_EQ(call.eax, c.eax);
            EXPECT_EQ(guest_read32(word), c.after);
            EXPECT_TRUE(pops_stdcall(call, static_cast<u32>(args.size())));
            EXPECT_TRUE(call.regs_kept);
        }
    }
}

TEST_F(Kernel32Sync, DuplicateHandleGivesEachCopyItsOwnHandle) {
    GuestAddress out = alloc_guest_buffer(4);
    auto duplicate = [&](u32 source, u32 options) {
        // The marker shows whether the shim wrote a handle, which it must not do when it fails.
        guest_write32(out, 0xAAAA);
        ShimCall call =
            run_shim("DuplicateHandle", {0xFFFFFFFF, source, 0xFFFFFFFF, out, 0, 0, options});
        EXPECT_TRUE(pops_stdcall(call, 7));
        return call;
    };

    u32 event = create_event(true, false);
    ASSERT_EQ(duplicate(event, 2).eax, 1u);
    u32 copy = guest_read32(out);
    EXPECT_NE(copy, event);
    EXPECT_EQ(sync(copy), sync(event));
    EXPECT_EQ(handle_close(event), 1);
    EXPECT_EQ(run_shim("SetEvent", {copy}).eax, 1u) << "the copy outlives the original";

    ASSERT_EQ(duplicate(copy, 1).eax, 1u);  // DUPLICATE_CLOSE_SOURCE
    u32 moved = guest_read32(out);
    // Kind 0 means that the handle is no longer open. The option closed the source, but the object
    // lives on through the new handle, still signalled.
    EXPECT_EQ(handle_kind(copy), 0u);
    EXPECT_TRUE(event_is_signalled(moved));

    u32 semaphore = run_shim("CreateSemaphoreA", {0, 0, 1, 0}).eax;
    ASSERT_EQ(duplicate(semaphore, 0).eax, 1u);
    // Released through the duplicate and waited for through the original, which works only if both
    // handles lead to the same count.
    run_shim("ReleaseSemaphore", {guest_read32(out), 1, 0});
    EXPECT_EQ(wait(semaphore), 0u);

    // A pseudo-handle has no table entry to copy, so the same value comes back.
    ASSERT_EQ(duplicate(kPseudoCurrentProcess, 0).eax, 1u);
    EXPECT_EQ(guest_read32(out), kPseudoCurrentProcess);

    // Kinds without shared objects are handed back as they are.
    int key = 0;
    u32 registry_key = handle_alloc(kHandleRegKey, &key);
    // Source and duplicate are the same value here, so the request to close the source must be
    // ignored, or the caller would be left with a dead handle.
    ASSERT_EQ(duplicate(registry_key, 1).eax, 1u);
    EXPECT_EQ(guest_read32(out), registry_key);
    EXPECT_EQ(handle_get(registry_key, kHandleRegKey), &key) << "the value is the duplicate";

    ShimCall bad = duplicate(0x106, 0);
    EXPECT_EQ(bad.eax, 0u);
    EXPECT_EQ(bad.last_error, 6u);
    EXPECT_EQ(guest_read32(out), 0xAAAAu);
}

TEST_F(Kernel32Sync, HandleTableFullFailsCreatesAndOpens) {
    u32 named = create_event(true, false, "Full");
    int filler = 0;
    // Takes handles until the table refuses one. The named event is made before this, so that it
    // has a slot and can still be opened and duplicated by the calls below.
    while (handle_alloc(kHandleRegKey, &filler) != 0) {
    }
    ShimCall create = run_shim("CreateEventA", {0, 0, 0, 0});
    EXPECT_EQ(create.eax, 0u);
    // The name is found but there is no slot for a new handle, so the error is 4 and not the 2 of
    // an unknown name.
    ShimCall open = run_shim("OpenEventA", {0, 0, name("Full")});
    EXPECT_EQ(open.eax, 0u);
    EXPECT_EQ(open.last_error, 4u);
    EXPECT_EQ(run_shim("CreateSemaphoreA", {0, 0, 1, 0}).eax, 0u);
    GuestAddress out = alloc_guest_buffer(4);
    ShimCall dup = run_shim("DuplicateHandle", {0xFFFFFFFF, named, 0xFFFFFFFF, out, 0, 0, 0});
    EXPECT_EQ(dup.eax, 0u);
    EXPECT_EQ(dup.last_error, 4u);
    // The failed open and the failed duplicate must each leave the count as it was. With one
    // reference too many the event would outlive its last handle, and its name would stay taken.
    EXPECT_EQ(sync(named)->refs, 1u) << "no reference leaks";
}
