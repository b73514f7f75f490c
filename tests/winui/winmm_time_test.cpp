// Multimedia timers on real host threads with a clock of the test's own, so
// no case waits for real time; and the time, joystick, waveOut and MCI stubs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/boot_tables.h"
#include "runtime/guest_access.h"
#include "runtime/kernel32_runtime.h"
#include "runtime/mach.h"
#include "tests/support/shim_harness.h"
#include "winui/winmm.h"

namespace {

constexpr u32 kPeriodic = 1;
constexpr u32 kEventSet = 0x10;
constexpr u32 kNoCanDo = 97;

// Time moves only when the test says, or (jumping) when every timer sleeps.
class FakeSleeper final : public TimerSleeper {
public:
    bool jump = false;

    u64 now_ms() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return now_;
    }
    void wait_until(u64 due_ms, const std::atomic<u32>& stop) override {
        std::unique_lock<std::mutex> lock(mutex_);
        if (jump && !stop.load() && due_ms > now_) now_ = due_ms;
        cv_.wait(lock, [&] { return stop.load() || now_ >= due_ms; });
    }
    void wake() override {
        std::lock_guard<std::mutex> lock(mutex_);
        cv_.notify_all();
    }
    void advance(u64 ms) {
        std::lock_guard<std::mutex> lock(mutex_);
        now_ += ms;
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    u64 now_ = 0;
};

FakeSleeper* fake;

// What the test TimeProc saw, and what it does.
struct Calls {
    std::mutex mutex;
    std::vector<u64> times;  // fake time at the start of each callback
    u32 last_id = 0, last_user = 0, last_msg = 99;
    u64 first_spends = 0;             // fake milliseconds the first callback takes
    u32 kill_after = 0;               // the callback kills its own timer at this count
    u32 kill_answer = 0xFFFFFFFF;     // what that kill answered
    std::atomic<bool> killed{false};  // set under the big lock after timeKillEvent
    std::atomic<u32> late{0};         // callbacks that began after that
    std::atomic<u32> count{0};
};
Calls* calls;

void time_proc() {
    const u32 id = shim_arg(1);
    if (calls->killed.load()) calls->late.fetch_add(1);
    u32 n;
    {
        std::lock_guard<std::mutex> lock(calls->mutex);
        calls->times.push_back(fake->now_ms());
        calls->last_id = id;
        calls->last_msg = shim_arg(2);
        calls->last_user = shim_arg(3);
        n = static_cast<u32>(calls->times.size());
    }
    if (n == 1 && calls->first_spends) fake->advance(calls->first_spends);
    if (n == calls->kill_after) calls->kill_answer = run_shim("timeKillEvent", {id}).eax;
    calls->count.fetch_add(1);
    shim_return(0, 5);
}

const ShimTable test_table[] = {{"test.TimeProc", time_proc}, {nullptr, nullptr}};

class Timers : public testing::Test {
protected:
    void SetUp() override {
        harness_register(winmm_table);
        harness_register(test_table);
        fake = &sleeper_;
        calls = &calls_;
        set_timer_sleeper(&sleeper_);
        proc_ = shim_thunk_by_name("test.TimeProc");
    }
    void TearDown() override {
        for (u32 i = 0; i < kTimerSlots; ++i) EXPECT_TRUE(wait_slot_free(i)) << i;
        set_timer_sleeper(nullptr);
    }

    u32 set(u32 delay, u32 flags, u32 user = 0, u32 callback = 0) {
        ShimCall c = run_shim("timeSetEvent", {delay, 1, callback ? callback : proc_, user, flags});
        EXPECT_TRUE(pops_stdcall(c, 5));
        return c.eax;
    }
    static u32 kill(u32 id) {
        ShimCall c = run_shim("timeKillEvent", {id});
        EXPECT_TRUE(pops_stdcall(c, 1));
        return c.eax;
    }
    // Real waits for the timer threads, bounded so a fault fails the case
    // instead of hanging it.
    template <class Pred>
    static bool eventually(Pred pred) {
        for (int i = 0; i < 5000; ++i) {
            if (pred()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return pred();
    }
    static bool wait_slot_free(u32 slot) {
        return eventually([slot] { return !timer_slot_used(slot); });
    }
    bool wait_count(u32 n) {
        return eventually([&] { return calls_.count.load() >= n; });
    }

    FakeSleeper sleeper_;
    Calls calls_;
    u32 proc_ = 0;
};

// Every later boot table's thunks depend on this one being whole.
TEST(WinmmTable, IsWholeAndInItsBootPlace) {
    EXPECT_EQ(boot_tables[7].table, winmm_table);
    u32 n = 0;
    while (winmm_table[n].name) ++n;
    ASSERT_EQ(n, boot_tables[7].full_count);
    EXPECT_STREQ(winmm_table[0].name, "mmioStringToFOURCCA");
    EXPECT_STREQ(winmm_table[12].name, "timeGetTime");
    EXPECT_STREQ(winmm_table[n - 1].name, "mciGetErrorStringA");
}

TEST(TimerSchedule, NextDueTimes) {
    const struct {
        u64 due;
        u32 delay;
        u64 now;
        u64 next;
    } cases[] = {
        {10, 10, 12, 20},      // on time
        {10, 10, 510, 20},     // behind: catches up back to back
        {10, 10, 1020, 20},    // exactly 1000 ms behind still catches up
        {10, 10, 1021, 1021},  // further behind: starts again from now
        {5, 0, 5, 6},          // a delay of 0 fires every millisecond
    };
    for (const auto& c : cases) EXPECT_EQ(timer_next_due(c.due, c.delay, c.now), c.next) << c.now;
}

TEST_F(Timers, IdsCountUpAndASecondKillCannotDo) {
    const u32 a = set(1000, kPeriodic), b = set(1000, 0), c = set(1000, kPeriodic);
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 2u);
    EXPECT_EQ(c, 3u);
    for (u32 id : {a, b, c}) EXPECT_EQ(kill(id), 0u);
    for (u32 id : {a, b, c, 77u}) EXPECT_EQ(kill(id), kNoCanDo);
    EXPECT_EQ(set(1000, 0), 4u);
    EXPECT_EQ(kill(4), 0u);
    // No procedure: refused, and no id is spent.
    EXPECT_EQ(run_stdcall("timeSetEvent", {10, 1, 0, 0, kPeriodic}).eax, 0u);
    EXPECT_EQ(set(1000, 0), 5u);
    EXPECT_EQ(kill(5), 0u);
    EXPECT_EQ(calls_.count.load(), 0u);
}

TEST_F(Timers, AOneShotFiresOnceWithItsArgumentsAndFreesItsSlot) {
    const u32 id = set(10, 0, 0x1234);
    sleeper_.advance(9);
    sleeper_.advance(1);
    ASSERT_TRUE(wait_count(1));
    ASSERT_TRUE(wait_slot_free(0));
    EXPECT_EQ(calls_.times, std::vector<u64>{10});
    EXPECT_EQ(calls_.last_id, id);
    EXPECT_EQ(calls_.last_msg, 0u);
    EXPECT_EQ(calls_.last_user, 0x1234u);
    EXPECT_EQ(kill(id), kNoCanDo);
}

// The thread of a killed timer wakes at once: its slot does not stay taken
// for the rest of its delay, so a game that re-arms long timers never runs
// out of the 32.
TEST_F(Timers, AKilledTimerGivesItsSlotBackWithoutWaitingItsDelay) {
    for (int round = 0; round < 3; ++round) {
        u32 ids[kTimerSlots];
        for (u32& id : ids) ASSERT_NE(id = set(60000, kPeriodic), 0u);
        EXPECT_EQ(set(60000, kPeriodic), 0u);  // all 32 taken
        for (u32 id : ids) EXPECT_EQ(kill(id), 0u);
        for (u32 i = 0; i < kTimerSlots; ++i) ASSERT_TRUE(wait_slot_free(i)) << i;
    }
    EXPECT_EQ(calls_.count.load(), 0u);
}

TEST_F(Timers, AFarBehindTimerCatchesUpBackToBack) {
    sleeper_.jump = true;
    calls_.first_spends = 500;
    calls_.kill_after = 53;
    set(10, kPeriodic);
    ASSERT_TRUE(wait_count(53));
    EXPECT_EQ(calls_.kill_answer, 0u);
    ASSERT_TRUE(wait_slot_free(0));
    ASSERT_EQ(calls_.times.size(), 53u);
    EXPECT_EQ(calls_.times[0], 10u);
    for (u32 i = 1; i <= 50; ++i) EXPECT_EQ(calls_.times[i], 510u) << i;
    EXPECT_EQ(calls_.times[51], 520u);
    EXPECT_EQ(calls_.times[52], 530u);
}

TEST_F(Timers, ATimerTooFarBehindStartsAgainFromNow) {
    sleeper_.jump = true;
    calls_.first_spends = 2000;
    calls_.kill_after = 4;
    set(10, kPeriodic);
    ASSERT_TRUE(wait_count(4));
    ASSERT_TRUE(wait_slot_free(0));
    EXPECT_EQ(calls_.times, (std::vector<u64>{10, 2010, 2020, 2030}));
}

TEST_F(Timers, ACallbackKillsItsOwnTimerAtOnce) {
    sleeper_.jump = true;
    calls_.kill_after = 1;
    const u32 id = set(0, kPeriodic);
    ASSERT_TRUE(wait_count(1));
    ASSERT_TRUE(wait_slot_free(0));
    EXPECT_EQ(calls_.kill_answer, 0u);
    EXPECT_EQ(calls_.count.load(), 1u);
    EXPECT_EQ(kill(id), kNoCanDo);
}

// A timer that fires every millisecond, killed over and over while it runs:
// once timeKillEvent has answered, no callback of it begins.
TEST_F(Timers, NoCallbackStartsAfterTimeKillEventAnswers) {
    sleeper_.jump = true;
    for (int round = 0; round < 200; ++round) {
        calls_.killed.store(false);
        const u32 before = calls_.count.load();
        const u32 id = set(0, kPeriodic);
        ASSERT_NE(id, 0u);
        ASSERT_TRUE(wait_count(before + 1 + round % 3));
        mach_enter();
        EXPECT_EQ(kill(id), 0u);
        calls_.killed.store(true);
        mach_leave();
        ASSERT_TRUE(wait_slot_free(0));
    }
    EXPECT_EQ(calls_.late.load(), 0u);
}

TEST_F(Timers, EventKindsSetTheEvent) {
    mach_enter();
    const u32 event = event_create(nullptr, true);
    mach_leave();
    set(5, kEventSet, 0, event);
    sleeper_.advance(5);
    ASSERT_TRUE(eventually([&] {
        mach_enter();
        const bool set = event_is_signalled(event);
        mach_leave();
        return set;
    }));
    EXPECT_EQ(calls_.count.load(), 0u);
}

TEST(WinmmStubs, AnswerAsIfNoDeviceWorked) {
    harness_register(winmm_table);
    const GuestAddress caps = sentinel_buffer(8);
    EXPECT_EQ(run_stdcall("timeGetDevCaps", {caps, 4}).eax, 0u);
    EXPECT_EQ(guest_read32(caps), 0xEEEEEEEEu);
    EXPECT_EQ(run_stdcall("timeGetDevCaps", {caps, 8}).eax, 0u);
    EXPECT_EQ(guest_read32(caps), 1u);
    EXPECT_EQ(guest_read32(caps + 4), 1000000u);

    const GuestAddress joy = sentinel_buffer(64);
    const struct {
        const char* name;
        std::vector<u32> args;
        u32 answer;
    } cases[] = {
        {"timeBeginPeriod", {1}, 0},
        {"timeEndPeriod", {1}, 0},
        {"joyGetNumDevs", {}, 0},
        {"joyGetDevCapsA", {0, joy, 64}, 167},
        {"joyGetPos", {0, joy}, 167},
        {"joyGetPosEx", {0, joy}, 167},
        {"waveOutReset", {0x5A5E0001}, 0},
        {"waveOutClose", {0x5A5E0001}, 0},
        {"waveOutGetNumDevs", {}, 1},
        {"waveOutGetDevCapsA", {0, joy, 52}, 0},
        {"mciSendStringA", {put_guest_string("play x"), joy, 64, 0}, 1},
        {"mciGetErrorStringA", {1, joy, 64}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run_stdcall(c.name, c.args.data(), c.args.size()).eax, c.answer);
    }
    for (u32 i = 0; i < 64; ++i) ASSERT_EQ(guest_read8(joy + i), kSentinel) << i;

    const GuestAddress handle = put_guest_word();
    EXPECT_EQ(run_stdcall("waveOutOpen", {handle, 0, 0, 0, 0, 0}).eax, 0u);
    EXPECT_EQ(guest_read32(handle), 0x5A5E0001u);
    const GuestAddress header = alloc_guest_buffer(32);
    guest_write32(header + 16, 0x10 | 0x100);
    EXPECT_EQ(run_stdcall("waveOutPrepareHeader", {0x5A5E0001, header, 32}).eax, 0u);
    EXPECT_EQ(guest_read32(header + 16), 0x112u);
    EXPECT_EQ(run_stdcall("waveOutWrite", {0x5A5E0001, header, 32}).eax, 0u);
    EXPECT_EQ(guest_read32(header + 16), 0x103u);
    EXPECT_EQ(run_stdcall("waveOutUnprepareHeader", {0x5A5E0001, header, 32}).eax, 0u);
    EXPECT_EQ(guest_read32(header + 16), 0x101u);
    EXPECT_EQ(run_stdcall("waveOutWrite", {0x5A5E0001, 0, 32}).eax, 0u);

    const u32 a = run_stdcall("timeGetTime", {}).eax;
    EXPECT_LE(monotonic_ms() - a, 1000u);
}

}  // namespace
