// winmm time, multimedia timers (one detached host thread each, calling the
// game under the big guest lock) and the joystick, waveOut and MCI entries.
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "runtime/guest_access.h"
#include "runtime/kernel32_runtime.h"
#include "runtime/log.h"
#include "runtime/mach.h"
#include "winui/winmm.h"

namespace {

constexpr u32 kTimerrNoCanDo = 97;
constexpr u32 kTimePeriodic = 1;
constexpr u32 kTimeCallbackEventSet = 0x10;
constexpr u32 kTimeCallbackEventPulse = 0x20;
constexpr u32 kCatchUpLimitMs = 1000;
constexpr useconds_t kKillPollUs = 200;
constexpr u32 kJoyErrUnplugged = 167;
constexpr u32 kWaveOutHandle = 0x5A5E0001;
constexpr u32 kWhdrDone = 1;
constexpr u32 kWhdrPrepared = 2;
constexpr u32 kWhdrInQueue = 0x10;
constexpr u32 kWaveHeaderFlags = 16;  // WAVEHDR.dwFlags

// The flags are read by the timer's thread and written by guest threads (and
// the reverse): atomics, so a stop cannot be ordered after the read of
// running and let a callback start after timeKillEvent has answered.
struct MultimediaTimer {
    // Marks the slot as taken. timeSetEvent sets it before the thread exists and the thread clears
    // it as its last store, so a slot is not handed out again while its old thread still reads the
    // fields.
    std::atomic<u32> used{0};
    std::atomic<u32> stop{0};
    // Nonzero from just before the thread's second look at stop until the callback has returned;
    // timeKillEvent polls it.
    std::atomic<i32> running{0};
    u32 id = 0;
    u32 delay = 0;
    u32 callback = 0;
    u32 user = 0;
    u32 flags = 0;
    u64 first_due = 0;  // taken at timeSetEvent, so the thread's start costs no time
    pthread_t thread{};
};

MultimediaTimer timers[kTimerSlots];
u32 next_timer_id = 1;  // under the big guest lock
std::atomic<bool> first_callback_logged{false};
// Stays -1 on threads that are not timer threads, so timeKillEvent called there does wait for a
// running callback.
thread_local int own_timer_slot = -1;

class RealSleeper final : public TimerSleeper {
public:
    u64 now_ms() override {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<u64>(ts.tv_sec) * 1000 + static_cast<u64>(ts.tv_nsec) / 1000000;
    }
    // One condition variable serves all timers, so a wake meant for one rouses the others too.
    // Each then checks its own stop and due time again and goes back to sleep for what remains;
    // the same loop absorbs spurious wakeups.
    void wait_until(u64 due_ms, const std::atomic<u32>& stop) override {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            const u64 now = now_ms();
            if (stop.load() || now >= due_ms) return;
            cv_.wait_for(lock, std::chrono::milliseconds(due_ms - now));
        }
    }
    void wake() override {
        // Taking the mutex orders the wake after a waiter's check of stop.
        std::lock_guard<std::mutex> lock(mutex_);
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
};

RealSleeper real_sleeper;
TimerSleeper* sleeper = &real_sleeper;

void run_callback(MultimediaTimer& t) {
    // With either event flag, callback holds an event handle and not a guest address, so it must
    // not be called.
    if (t.flags & (kTimeCallbackEventSet | kTimeCallbackEventPulse)) {
        mach_enter();
        event_signal(t.callback);  // a pulse is served as a set
        mach_leave();
        return;
    }
    const u32 args[5] = {t.id, 0, t.user, 0, 0};
    call_guest(t.callback, 5, args);
    if (!first_callback_logged.exchange(true))
        hle_log("[hle] multimedia timer %u: first callback done (every %u ms)", t.id, t.delay);
}

void* timer_thread(void* slot_pointer) {
    // The slot index travels in the pointer value itself, so there is nothing to allocate or free.
    const int slot = static_cast<int>(reinterpret_cast<intptr_t>(slot_pointer));
    MultimediaTimer& t = timers[slot];
    own_timer_slot = slot;
    u64 due = t.first_due;
    for (;;) {
        sleeper->wait_until(due, t.stop);
        if (t.stop.load()) break;
        // The count goes up before stop is read again. If timeKillEvent has set stop and then saw
        // 0 here, this second read finds stop set and skips the callback; otherwise the killer
        // sees 1 and waits.
        t.running.fetch_add(1);
        if (!t.stop.load()) run_callback(t);
        t.running.fetch_sub(1);
        if (!(t.flags & kTimePeriodic)) break;
        due = timer_next_due(due, t.delay, sleeper->now_ms());
    }
    t.used.store(0);
    return nullptr;
}

}  // namespace

void set_timer_sleeper(TimerSleeper* s) { sleeper = s ? s : &real_sleeper; }

// Steps from the previous due time, not from now, so callback time adds no drift. With due 1000
// and delay 10, the next due is 1010: at now 1500 it returns 1010 and the missed ticks follow at
// once, but at now 2011 the lag passes 1000 ms and it returns 2011, dropping them. A delay of 0
// counts as 1 ms.
u64 timer_next_due(u64 due, u32 delay, u64 now) {
    due += delay ? delay : 1;
    return now > due + kCatchUpLimitMs ? now : due;
}

bool timer_slot_used(u32 slot) { return slot < kTimerSlots && timers[slot].used.load(); }

void timeGetTime() { shim_return(monotonic_ms(), 0); }

void timeBeginPeriod() { shim_return(0, 1); }
void timeEndPeriod() { shim_return(0, 1); }

void timeGetDevCaps() {
    const GuestAddress caps = shim_arg(1);
    if (caps && shim_arg(2) >= 8) {
        const u32 values[2] = {1, 1000000};
        guest_copy_out(caps, values, sizeof values);
    }
    shim_return(0, 2);
}

void timeSetEvent() {
    const u32 delay = shim_arg(1);
    const u32 callback = shim_arg(3);
    const u32 user = shim_arg(4);
    const u32 flags = shim_arg(5);
    // Without a procedure there is nothing to call (an event handle may be 0).
    const bool event_kind = flags & (kTimeCallbackEventSet | kTimeCallbackEventPulse);
    int slot = -1;
    for (u32 i = 0; i < kTimerSlots && slot < 0 && (callback || event_kind); ++i)
        if (!timers[i].used.load()) slot = static_cast<int>(i);
    // Reached when all slots are taken and also when the search was skipped for lack of a
    // procedure. Ids start at 1, so 0 tells the caller of failure.
    if (slot < 0) {
        shim_return(0, 5);
        return;
    }
    MultimediaTimer& t = timers[slot];
    // All fields are filled before pthread_create, because the new thread reads them without
    // taking a lock.
    t.stop.store(0);
    t.running.store(0);
    t.id = next_timer_id++;
    t.delay = delay;
    t.callback = callback;
    t.user = user;
    t.flags = flags;
    t.first_due = sleeper->now_ms() + delay;
    t.used.store(1);

    pthread_attr_t attr;
    int error = pthread_attr_init(&attr);
    if (error == 0) {
        error = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        if (error == 0)
            error = pthread_create(&t.thread, &attr, timer_thread,
                                   reinterpret_cast<void*>(static_cast<intptr_t>(slot)));
        pthread_attr_destroy(&attr);
    }
    if (error != 0) {
        // No thread started, so nobody else would give the slot back.
        t.used.store(0);
        hle_log("[hle] timeSetEvent: no thread (%s)", std::strerror(error));
        shim_return(0, 5);
        return;
    }
    if (trace_flag)
        hle_log("[hle] timeSetEvent(%u ms, proc %08X, flags %X) = %u", delay, callback, flags,
                t.id);
    shim_return(t.id, 5);
}

void timeKillEvent() {
    const u32 id = shim_arg(1);
    int slot = -1;
    // A timer already told to stop no longer matches, even while its thread is still winding down,
    // so a second kill of the same id gets the error.
    for (u32 i = 0; i < kTimerSlots && slot < 0; ++i)
        if (timers[i].used.load() && timers[i].id == id && !timers[i].stop.load())
            slot = static_cast<int>(i);
    if (slot < 0) {
        shim_return(kTimerrNoCanDo, 1);
        return;
    }
    MultimediaTimer& t = timers[slot];
    // Must precede the wake: a sleeper roused earlier would find stop still 0 and sleep on until
    // its due time.
    t.stop.store(1);
    sleeper->wake();
    // A callback that kills its own timer does not wait for itself.
    if (own_timer_slot != slot) {
        while (t.running.load() != 0) {
            mach_block();
            usleep(kKillPollUs);
            mach_unblock();
        }
    }
    shim_return(0, 1);
}

void joyGetNumDevs() { shim_return(0, 0); }
void joyGetDevCapsA() { shim_return(kJoyErrUnplugged, 3); }
void joyGetPos() { shim_return(kJoyErrUnplugged, 2); }
void joyGetPosEx() { shim_return(kJoyErrUnplugged, 2); }

// Each open succeeds with the same fixed handle, and a null pointer is merely not written to. The
// other waveOut entries never look at the handle.
void waveOutOpen() {
    const GuestAddress handle = shim_arg(1);
    if (handle) guest_put<u32>(handle, kWaveOutHandle);
    shim_return(0, 6);
}

namespace {

// Changes a WAVEHDR's dwFlags; nothing for a header that is not there.
void change_header_flags(GuestAddress header, u32 clear, u32 set) {
    u32 flags;
    if (header && guest_get(header + kWaveHeaderFlags, &flags))
        guest_put<u32>(header + kWaveHeaderFlags, (flags & ~clear) | set);
}

}  // namespace

// Nothing is played: the buffer is reported finished before the call returns. Flags 0x12
// (prepared, in queue) lose 0x10 and gain 1, giving 3.
void waveOutWrite() {
    change_header_flags(shim_arg(2), kWhdrInQueue, kWhdrDone);
    shim_return(0, 3);
}

void waveOutPrepareHeader() {
    change_header_flags(shim_arg(2), 0, kWhdrPrepared);
    shim_return(0, 3);
}

void waveOutUnprepareHeader() {
    change_header_flags(shim_arg(2), kWhdrPrepared, 0);
    shim_return(0, 3);
}

void waveOutReset() { shim_return(0, 1); }
void waveOutClose() { shim_return(0, 1); }
void waveOutGetNumDevs() { shim_return(1, 0); }
void waveOutGetDevCapsA() { shim_return(0, 3); }
void mciSendStringA() { shim_return(1, 4); }
void mciGetErrorStringA() { shim_return(0, 3); }
