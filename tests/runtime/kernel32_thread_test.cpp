/*
 * Runs the thread, TLS, sleep and process shims, partly against guest routines from a small
 * snippet, and checks both what the shims answer and what the guest threads leave behind. The
 * fixture takes the big lock, registers the shims, installs the snippet and links its import
 * slots. A test then starts threads by routine, waits on their handles, and reads exit codes or
 * data words at fixed guest addresses. Since the test thread keeps the lock except while it waits,
 * a new guest thread makes no progress until the test waits, naps or sleeps. Shims that end the
 * process run in a child through EXPECT_EXIT.
 */
#include "runtime/kernel32_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "kernel32_snippets/threads.h"
#include "runtime/guest_memory.h"
#include "runtime/handles.h"
#include "runtime/kernel32_runtime.h"
#include "runtime/kernel32_sync.h"
#include "runtime/mach.h"
#include "tests/interp/guest_code.h"
#include "tests/support/shim_harness.h"

namespace {

// Pairs the name a test or an import slot asks for with the host function behind it. A shim has to
// be listed here before run_shim or shim_thunk_by_name can find it, and the null pair closes the
// list.
const ShimTable kThreadShims[] = {
    {"CreateThread", CreateThread},
    {"ResumeThread", ResumeThread},
    {"ExitThread", ExitThread},
    {"GetExitCodeThread", GetExitCodeThread},
    {"SetThreadPriority", SetThreadPriority},
    {"GetThreadPriority", GetThreadPriority},
    {"GetCurrentThread", GetCurrentThread},
    {"GetCurrentThreadId", GetCurrentThreadId},
    {"GetCurrentProcess", GetCurrentProcess},
    {"GetCurrentProcessId", GetCurrentProcessId},
    {"TlsAlloc", TlsAlloc},
    {"TlsFree", TlsFree},
    {"TlsGetValue", TlsGetValue},
    {"TlsSetValue", TlsSetValue},
    {"Sleep", Sleep},
    {"SleepEx", SleepEx},
    {"ExitProcess", ExitProcess},
    {"TerminateProcess", TerminateProcess},
    {"FatalAppExitA", FatalAppExitA},
    {"RaiseException", RaiseException},
    {"CreateProcessA", CreateProcessA},
    {"GetExitCodeProcess", GetExitCodeProcess},
    {"LoadModule", LoadModule},
    {"OpenProcess", OpenProcess},
    {"SetUnhandledExceptionFilter", SetUnhandledExceptionFilter},
    {"UnhandledExceptionFilter", UnhandledExceptionFilter},
    {"RtlUnwind", RtlUnwind},
    {"GetProcessAffinityMask", GetProcessAffinityMask},
    {"SetProcessAffinityMask", SetProcessAffinityMask},
    {"SetPriorityClass", SetPriorityClass},
    {"CreateToolhelp32Snapshot", CreateToolhelp32Snapshot},
    {"Process32First", Process32First},
    {"Process32Next", Process32Next},
    {"CreateEventA", CreateEventA},
    {"SetEvent", SetEvent},
    {"WaitForSingleObject", WaitForSingleObject},
    {"WaitForMultipleObjects", WaitForMultipleObjects},
    {"InitializeCriticalSection", InitializeCriticalSection},
    {"EnterCriticalSection", EnterCriticalSection},
    {"LeaveCriticalSection", LeaveCriticalSection},
    {"DuplicateHandle", DuplicateHandle},
    {nullptr, nullptr},
};

// The routines and data of threads.asm.
enum Routine : u32 {
    // The order is fixed by the snippet: each value is an index into the table of 4-byte routine
    // addresses at kCodeBase, which routine() reads. A routine added in the middle on one side
    // only would make the later names start the wrong code.
    kReturnParam,
    kSignalEvent,
    kExitThread,
    kPing,
    kPong,
    kTlsRoundtrip,
    kWaitThenSignal,
    kLockedIncrements,
    kPairPing,
    kPairPong,
    kRegisterKeeper,
};
// The import slots at the start of the data, in the snippet's order.
constexpr u32 kImportSlots = 0x0040F000;
// Slot i lies at kImportSlots + 4 * i, so TlsGetValue, index 3, goes to 0x0040F00C. The eight
// slots end at 0x0040F01F, below the first data word at 0x0040F040.
constexpr const char* kImports[] = {
    "SetEvent",
    "ExitThread",
    "TlsSetValue",
    "TlsGetValue",
    "WaitForSingleObject",
    "Sleep",
    "EnterCriticalSection",
    "LeaveCriticalSection",
};
// Guest addresses of the snippet's data, shared between the running routines and the checks here.
// They are absolute, so they must move together with the layout in threads.asm.
constexpr u32 kTurn = 0x0040F040;
constexpr u32 kSpinsPing = 0x0040F044;
constexpr u32 kSpinsPong = 0x0040F048;
constexpr u32 kAfterExit = 0x0040F04C;
constexpr u32 kTlsIndex = 0x0040F050;
constexpr u32 kSharedCount = 0x0040F054;
constexpr u32 kCriticalSection = 0x0040F080;
constexpr u32 kKeeperTurn = 0x0040F0A0;
// Two words, one seed for each keeper thread, at 0x0040F0A4 and 0x0040F0A8.
constexpr u32 kKeeperSeeds = 0x0040F0A4;

constexpr u32 kLongWait = 30000;  // ms; a hang fails instead of blocking CI

// Guest threads start on real guest code under the big lock, which this
// thread holds except while it waits.
class Kernel32Thread : public testing::Test {
protected:
    void SetUp() override {
        // The lock comes first because the rest touches guest memory and shim state that guest
        // threads also use. Registration must precede the loop below, which looks the thunks up by
        // name; an unfilled slot would send the guest's call nowhere useful.
        mach_enter();
        harness_register(kThreadShims);
        install_code(snippet_threads, sizeof snippet_threads);
        for (u32 i = 0; i < std::size(kImports); i++)
            guest_write32(kImportSlots + 4 * i, shim_thunk_by_name(kImports[i]));
    }
    void TearDown() override { mach_leave(); }

    // Reads the routine's start address out of the table at the head of the code; kExitThread,
    // index 2, is the word at kCodeBase + 8.
    static u32 routine(Routine r) { return guest_word(kCodeBase + 4 * r); }

    // Returns the new thread's handle, or 0 on failure, which callers check before they wait on
    // it. The first two arguments, security and stack size, stay 0. Each call also checks that the
    // shim popped its six arguments.
    static u32 create(Routine r, u32 parameter, u32 flags = 0, GuestAddress id = 0) {
        ShimCall call = run_shim("CreateThread", {0, 0, routine(r), parameter, flags, id});
        EXPECT_TRUE(pops_stdcall(call, 6));
        return call.eax;
    }

    // Gives 0 once the handle is signalled and kWaitTimeout when the time runs out first. With ms
    // 0 it only polls. A longer wait lets go of the lock, which is what gives guest threads their
    // chance to run.
    static u32 wait(u32 handle, u32 ms = kLongWait) {
        return run_shim("WaitForSingleObject", {handle, ms}).eax;
    }

    // GetExitCodeThread's value, or a marker when the call fails.
    static u32 exit_code(u32 thread) {
        // The shim writes through a guest pointer, so the result needs a guest buffer. A thread
        // that has not ended yields kStillActive rather than the marker.
        GuestAddress out = alloc_guest_buffer(4);
        if (run_shim("GetExitCodeThread", {thread, out}).eax != 1) return 0xDEAD;
        return guest_read32(out);
    }

    // Starts both loops for the rounds and waits until both have ended with
    // code 0 and the turn word is back at 0.
    static void take_turns(Routine ping, Routine pong, u32 rounds) {
        u32 threads[2] = {create(ping, rounds), create(pong, rounds)};
        // A failed ASSERT in a helper only returns from the helper. A caller that reads more
        // results afterwards has to wrap the call in ASSERT_NO_FATAL_FAILURE.
        ASSERT_NE(threads[0], 0u);
        ASSERT_NE(threads[1], 0u);
        GuestAddress list = put_guest_bytes(threads, sizeof threads);
        // The 1 asks for both threads, not the first to end, so the exit codes below are final.
        // The handles were copied to guest memory because the shim takes a guest array.
        EXPECT_EQ(run_shim("WaitForMultipleObjects", {2, list, 1, kLongWait}).eax, 0u);
        EXPECT_EQ(exit_code(threads[0]), 0u);
        EXPECT_EQ(exit_code(threads[1]), 0u);
        EXPECT_EQ(guest_read32(kTurn), 0u);
    }

    // A manual event stays signalled after a wait, so a test can look at it more than once; an
    // automatic one is used up by the first wait that it satisfies.
    static u32 event(bool manual, bool initial) {
        return run_shim("CreateEventA", {0, manual ? 1u : 0u, initial ? 1u : 0u, 0}).eax;
    }
};

// Waits with the lock released, as a blocking shim would.
void nap(int ms) {
    // Sleeping with the lock held would keep guest threads from running at all, and a check that
    // something has not happened would then pass for the wrong reason.
    mach_block();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    mach_unblock();
}

}  // namespace

TEST_F(Kernel32Thread, CreateThreadRunsGuestCodeAndKeepsItsExitCode) {
    u32 main_id = run_shim("GetCurrentThreadId", {}).eax;
    GuestAddress id = alloc_guest_buffer(4);
    // kReturnParam ends with its parameter plus one, so 41 comes back as 42. That shows the
    // parameter reached the guest and the guest's result reached the handle.
    u32 thread = create(kReturnParam, 41, 0, id);
    ASSERT_NE(thread, 0u);
    EXPECT_EQ(handle_kind(thread), u32{kHandleThread});
    EXPECT_NE(guest_read32(id), 0u);
    EXPECT_NE(guest_read32(id), main_id);
    EXPECT_EQ(wait(thread), 0u);
    EXPECT_EQ(exit_code(thread), 42u);
    EXPECT_EQ(wait(thread, 0), 0u) << "an ended thread stays signalled";
}

// A thread whose id cannot be told is never started: nothing is left
// running that the caller does not know of.
TEST_F(Kernel32Thread, AnIdPointerItCannotWriteFailsBeforeTheThreadStarts) {
    const u32 done = event(true, false);
    // One address lies in the thunk area and the other is a plain low one; both must give error
    // 998, no access, and a zero handle.
    for (GuestAddress bad : {kThunkBase + 0x20, 0x00020000u}) {
        ShimCall call = run_shim("CreateThread", {0, 0, routine(kSignalEvent), done, 0, bad});
        EXPECT_EQ(call.eax, 0u);
        EXPECT_EQ(call.last_error, 998u);
    }
    // kSignalEvent would set the event if the thread had been started after all. The 200 ms wait
    // releases the lock, so such a thread would have had time to show itself.
    EXPECT_EQ(wait(done, 200), kWaitTimeout);
}

// Without guest memory for a stack the call fails with error 8 and the host
// carries on.
TEST_F(Kernel32Thread, NoGuestMemoryForTheStackFailsWithError8) {
    // Takes regions of 64 MB until none is left, then of half that size, and so on down to the
    // granularity. Large blocks first keep the number of calls small, and the last pass leaves no
    // free region for a stack.
    for (u32 size = 0x4000000; size >= kRegionGranularity; size /= 2)
        while (guest_region_alloc(0, size) != 0) {
        }
    // The null id pointer is allowed, so the missing stack is the one reason left for the call to
    // fail.
    GuestAddress id = 0;
    ShimCall call = run_shim("CreateThread", {0, 0, routine(kReturnParam), 1, 0, id});
    EXPECT_EQ(call.eax, 0u);
    EXPECT_EQ(call.last_error, 8u);
}

TEST_F(Kernel32Thread, SuspendedThreadRunsOnlyAfterResume) {
    u32 done = event(true, false);
    // The thread exists and has a handle, but must not run its first instruction yet. The nap
    // gives it the chance to do so wrongly, and the checks after it see an unset event and a
    // thread that still counts as active.
    u32 thread = create(kSignalEvent, done, kCreateSuspended);
    ASSERT_NE(thread, 0u);
    nap(30);
    EXPECT_FALSE(event_is_signalled(done));
    EXPECT_EQ(exit_code(thread), kStillActive);
    EXPECT_EQ(wait(thread, 0), kWaitTimeout);

    ShimCall resume = run_shim("ResumeThread", {thread});
    // ResumeThread answers the suspend count from before the call: 1 the first time, then 0
    // because the thread already runs.
    EXPECT_EQ(resume.eax, 1u);
    EXPECT_TRUE(pops_stdcall(resume, 1));
    EXPECT_EQ(run_shim("ResumeThread", {thread}).eax, 0u);
    EXPECT_EQ(wait(done), 0u);
    EXPECT_EQ(wait(thread), 0u);
    EXPECT_EQ(exit_code(thread), 42u);

    // An event handle is valid but of the wrong kind, so the answer is -1 with error 6, invalid
    // handle.
    ShimCall bad = run_shim("ResumeThread", {done});
    EXPECT_EQ(bad.eax, 0xFFFFFFFFu);
    EXPECT_EQ(bad.last_error, 6u);
}

TEST_F(Kernel32Thread, ExitThreadEndsTheHostThreadWithItsCode) {
    u32 thread = create(kExitThread, 7);
    ASSERT_NE(thread, 0u);
    EXPECT_EQ(wait(thread), 0u);
    EXPECT_EQ(exit_code(thread), 7u);
    // Gives a thread that wrongly came back from ExitThread the time to write kAfterExit, the word
    // its code sets after the call.
    nap(20);
    EXPECT_EQ(guest_read32(kAfterExit), 0u) << "ExitThread does not return";
    // The thread gave the lock back: a second thread still gets to run.
    u32 second = create(kReturnParam, 1);
    EXPECT_EQ(wait(second), 0u);
    EXPECT_EQ(exit_code(second), 2u);
}

// What the end step saw: the ended thread's id and whether the watched
// handle was signalled by then.
u32 end_step_thread = 0;
u32 end_step_watched = 0;
// -1 means the end step has not run, which keeps that apart from 0, run while the watched handle
// was not signalled.
int end_step_signalled = -1;
// Runs as thread_end_hook and takes its snapshot at that moment. Asking later, from the test,
// could not tell whether the handle was signalled before or after the end step.
void record_end_step(u32 guest_thread_id) {
    end_step_thread = guest_thread_id;
    end_step_signalled = thread_has_ended(end_step_watched);
}

// Every thread's end runs the end step with the thread's handle already
// signalled, so nothing done there can wait on a thread that waits for this
// one: a thread CreateThread started, and one it did not (as the main
// thread), which ends through ExitThread with or without a handle on it.
TEST_F(Kernel32Thread, EveryThreadsEndStepComesOnceItsHandleIsSignalled) {
    // The hook is global to the process, so the old one is kept and put back at the end; otherwise
    // the threads of later tests would report here.
    void (*const before)(u32) = thread_end_hook;
    thread_end_hook = record_end_step;
    struct Case {
        const char* what;
        bool created, handle;
    } cases[] = {{"started by CreateThread", true, true},
                 {"not started by CreateThread, with a handle", false, true},
                 {"not started by CreateThread, without one", false, false}};
    for (const Case& c : cases) {
        end_step_thread = 0;
        end_step_watched = 0;
        end_step_signalled = -1;
        u32 id = 0;
        if (c.created) {
            const GuestAddress id_at = alloc_guest_buffer(4);
            // The handle is stored before the new thread can reach its end step, because this
            // thread does not give up the lock until the wait below.
            end_step_watched = create(kReturnParam, 1, 0, id_at);
            id = guest_read32(id_at);
            EXPECT_EQ(wait(end_step_watched), 0u) << c.what;
            EXPECT_EQ(exit_code(end_step_watched), 2u) << c.what;
        } else {
            // This thread never went through CreateThread, so it has no handle unless it
            // duplicates the pseudo-handle for itself. It must do that before ExitThread, which
            // does not return to the lambda.
            std::thread t = guest_thread([&] {
                id = run_shim("GetCurrentThreadId", {}).eax;
                if (c.handle) {
                    const GuestAddress out = alloc_guest_buffer(4);
                    run_shim("DuplicateHandle", {kPseudoCurrentProcess, kPseudoCurrentThread,
                                                 kPseudoCurrentProcess, out, 0, 0, 2});
                    end_step_watched = guest_read32(out);
                }
                run_shim("ExitThread", {3});
            });
            // The join has to leave the lock free, since the thread needs it to run its shims and
            // to end.
            join_unlocked(t);
            if (c.handle) {
                EXPECT_EQ(exit_code(end_step_watched), 3u) << c.what;
            }
        }
        EXPECT_NE(id, 0u) << c.what;
        EXPECT_EQ(end_step_thread, id) << c.what;
        // Without a handle the watched value stays 0, which is not an ended thread, so the
        // expected answer is 0. A -1 here would mean that the end step never came.
        EXPECT_EQ(end_step_signalled, c.handle ? 1 : 0) << c.what;
        if (c.handle) handle_close(end_step_watched);
    }
    thread_end_hook = before;
}

// Neither loop calls a shim: each can only finish because the branch budget
// hands the lock to the other thread, again and again.
TEST_F(Kernel32Thread, TightGuestLoopsHandTheLockBackAndForth) {
    constexpr u32 kRounds = 8;
    ASSERT_NO_FATAL_FAILURE(take_turns(kPing, kPong, kRounds));
    // Each loop counts its spins while it waits for the turn word, at least one for each of the
    // eight rounds.
    EXPECT_GE(guest_read32(kSpinsPing), kRounds);
    EXPECT_GE(guest_read32(kSpinsPong), kRounds);
}

// The same exchange with loops whose wait is a compare and jump pair, so the hand-over must also
// work there. A pair that never gave up the lock would run into kLongWait.
TEST_F(Kernel32Thread, WaitsInCompareAndJumpPairsHandTheLockBackAndForth) {
    take_turns(kPairPing, kPairPong, 8);
}

// What register_keeper answers for seed: its registers after 5120 rounds.
static u32 keeper_answer(u32 seed) {
    constexpr u32 kRounds = 5 * 1024;
    // Register i starts at seed + i * 0x11111111 and gains its own step, 3, 5, 7, 11 or 13, in
    // each round. For seed 0x1000 the first one ends at 4096 + 3 * 5120 = 19456. Sums and products
    // wrap at 32 bits, as they do in the guest.
    const u32 regs[] = {seed + 3 * kRounds, seed + 0x11111111 + 5 * kRounds,
                        seed + 0x22222222 + 7 * kRounds, seed + 0x33333333 + 11 * kRounds,
                        seed + 0x44444444 + 13 * kRounds};
    u32 mix = regs[0];
    // Multiplying by 31 between the additions makes the order count, so two swapped registers
    // change the result, which a plain sum would hide.
    for (int i = 1; i < 5; ++i) mix = mix * 31 + regs[i];
    return mix * 31 + seed;
}

// The lock changes hands while both threads have their values live in every
// register (the interpreter keeps guest registers in host registers there):
// each thread must go on with its own, whichever handler it was in. The
// turns make the hand-overs certain: neither thread gets on without the
// other running in between.
TEST_F(Kernel32Thread, HandOversMidRunKeepEachThreadsRegisters) {
    constexpr u32 kSeeds[2] = {0x00001000, 0x7F000001};
    // Seeds and turn word must be in place before the threads run. The turn word starts as the
    // first seed, and the parameters 0 and 1 tell the threads which seed is theirs. The seeds lie
    // far apart, so a register taken from the other thread shows up in the exit code.
    guest_write32(kKeeperSeeds, kSeeds[0]);
    guest_write32(kKeeperSeeds + 4, kSeeds[1]);
    guest_write32(kKeeperTurn, kSeeds[0]);
    u32 threads[2] = {create(kRegisterKeeper, 0), create(kRegisterKeeper, 1)};
    ASSERT_NE(threads[0], 0u);
    ASSERT_NE(threads[1], 0u);
    GuestAddress list = put_guest_bytes(threads, sizeof threads);
    EXPECT_EQ(run_shim("WaitForMultipleObjects", {2, list, 1, kLongWait}).eax, 0u);
    EXPECT_EQ(exit_code(threads[0]), keeper_answer(kSeeds[0]));
    EXPECT_EQ(exit_code(threads[1]), keeper_answer(kSeeds[1]));
}

TEST_F(Kernel32Thread, TlsValuesArePerThread) {
    u32 index = run_shim("TlsAlloc", {}).eax;
    // Also catches a failed TlsAlloc, whose 0xFFFFFFFF is above the limit.
    ASSERT_LT(index, kTlsSlots);
    // The thread parameter already carries the value to store, so the slot's index goes to the
    // threads through a data word.
    guest_write32(kTlsIndex, index);
    EXPECT_EQ(run_shim("TlsSetValue", {index, 5}).eax, 1u);
    u32 threads[2] = {create(kTlsRoundtrip, 100), create(kTlsRoundtrip, 200)};
    EXPECT_EQ(wait(threads[0]), 0u);
    EXPECT_EQ(wait(threads[1]), 0u);
    EXPECT_EQ(exit_code(threads[0]), 100u);
    EXPECT_EQ(exit_code(threads[1]), 200u);
    // The main thread's 5 survives the 100 and 200 that the workers stored under the same index.
    EXPECT_EQ(run_shim("TlsGetValue", {index}).eax, 5u);
}

TEST_F(Kernel32Thread, TlsSlotsRunOutAfter64) {
    // Indexes come out lowest first, which needs all slots to be free at the start. Once they are
    // used up the answer is 0xFFFFFFFF, and a freed slot, here 9, is the next one handed out.
    for (u32 i = 0; i < kTlsSlots; i++) ASSERT_EQ(run_shim("TlsAlloc", {}).eax, i);
    EXPECT_EQ(run_shim("TlsAlloc", {}).eax, 0xFFFFFFFFu);
    EXPECT_EQ(run_shim("TlsFree", {9}).eax, 1u);
    // An index out of range is not an error for TlsFree, unlike for TlsSetValue below, which
    // refuses 64.
    EXPECT_EQ(run_shim("TlsFree", {500}).eax, 1u);
    EXPECT_EQ(run_shim("TlsAlloc", {}).eax, 9u);

    EXPECT_EQ(run_shim("TlsSetValue", {63, 0x1234}).eax, 1u);
    EXPECT_EQ(run_shim("TlsSetValue", {64, 1}).eax, 0u);
    // A value other than 0 is set first, or the clearing could not be seen.
    set_last_error(99);
    ShimCall get = run_shim("TlsGetValue", {63});
    EXPECT_EQ(get.eax, 0x1234u);
    EXPECT_EQ(get.last_error, 0u) << "TlsGetValue clears the last error";
    EXPECT_EQ(run_shim("TlsGetValue", {64}).eax, 0u);
    EXPECT_TRUE(pops_stdcall(get, 1));
    EXPECT_TRUE(pops_stdcall(run_shim("TlsSetValue", {1, 1}), 2));
}

TEST_F(Kernel32Thread, WorkerWaitsForOneEventAndSignalsAnother) {
    // The worker gets the address of both handles: it waits for the first, sets the second and
    // ends with 7. The second is a manual event, so it can be looked at and waited for without a
    // race over who resets it.
    u32 pair[2] = {event(false, false), event(true, false)};
    GuestAddress arg = put_guest_bytes(pair, sizeof pair);
    u32 thread = create(kWaitThenSignal, arg);
    nap(20);
    EXPECT_FALSE(event_is_signalled(pair[1]));
    run_shim("SetEvent", {pair[0]});
    EXPECT_EQ(wait(pair[1]), 0u);
    EXPECT_EQ(wait(thread), 0u);
    EXPECT_EQ(exit_code(thread), 7u);
    EXPECT_FALSE(event_is_signalled(pair[0])) << "the worker's wait took the auto-reset event";
}

// Each thread reads the counter, sleeps (handing the lock over) and writes
// it back: only the critical section keeps the increments whole.
TEST_F(Kernel32Thread, CriticalSectionKeepsIncrementsWhole) {
    run_shim("InitializeCriticalSection", {kCriticalSection});
    constexpr u32 kRounds = 40;
    // Without the lock both could read 5, sleep, and each write 6, losing one increment. With it
    // the count must come to exactly 2 * 40 = 80.
    u32 threads[2] = {create(kLockedIncrements, kRounds), create(kLockedIncrements, kRounds)};
    GuestAddress list = put_guest_bytes(threads, sizeof threads);
    EXPECT_EQ(run_shim("WaitForMultipleObjects", {2, list, 1, kLongWait}).eax, 0u);
    EXPECT_EQ(guest_read32(kSharedCount), 2 * kRounds);
    // No owner and a lock count of -1 are the state of a free critical section, so enters and
    // leaves were balanced.
    EXPECT_EQ(guest_read32(kCriticalSection + kCsOwningThread), 0u);
    EXPECT_EQ(guest_read32(kCriticalSection + kCsLockCount), 0xFFFFFFFFu);
}

// The running thread holds its own reference: closing the handle early
// neither stops it nor frees what it still uses, and a duplicate outlives
// the original handle.
TEST_F(Kernel32Thread, ThreadOutlivesItsClosedHandle) {
    u32 pair[2] = {event(false, false), event(true, false)};
    u32 thread = create(kWaitThenSignal, put_guest_bytes(pair, sizeof pair));
    GuestAddress dup = alloc_guest_buffer(4);
    // 0xFFFFFFFF is the pseudo-handle of the current process, as source and as target. The
    // duplicate must be a new value for the same thread object.
    ShimCall d = run_shim("DuplicateHandle", {0xFFFFFFFF, thread, 0xFFFFFFFF, dup, 0, 0, 0});
    ASSERT_EQ(d.eax, 1u);
    u32 second = guest_read32(dup);
    EXPECT_NE(second, thread);
    EXPECT_EQ(handle_close(thread), 1);
    // The worker is still waiting for pair[0], so it is certain to be active here, after its first
    // handle is gone.
    EXPECT_EQ(exit_code(second), kStillActive);
    run_shim("SetEvent", {pair[0]});
    EXPECT_EQ(wait(pair[1]), 0u);
    EXPECT_EQ(wait(second), 0u);
    EXPECT_EQ(exit_code(second), 7u);
    EXPECT_EQ(handle_close(second), 1);
}

TEST_F(Kernel32Thread, CurrentThreadDuplicatesToARealHandle) {
    GuestAddress out = alloc_guest_buffer(4);
    ShimCall d =
        run_shim("DuplicateHandle", {0xFFFFFFFF, kPseudoCurrentThread, 0xFFFFFFFF, out, 0, 0, 2});
    EXPECT_EQ(d.eax, 1u);
    EXPECT_TRUE(pops_stdcall(d, 7));
    u32 self = guest_read32(out);
    EXPECT_EQ(handle_kind(self), u32{kHandleThread});
    // The cast relies on the kind checked just above. Comparing the ids shows that the
    // pseudo-handle became a handle on the calling thread and no other.
    EXPECT_EQ(static_cast<ThreadObject*>(handle_get(self, 0))->guest_thread_id,
              run_shim("GetCurrentThreadId", {}).eax);
    EXPECT_EQ(exit_code(self), kStillActive);
    EXPECT_EQ(wait(self, 0), kWaitTimeout) << "a running thread is a real, unsignalled handle";
    EXPECT_EQ(wait(kPseudoCurrentThread, 0), kWaitTimeout);
}

TEST_F(Kernel32Thread, SleepWaitsWithTheLockReleased) {
    auto start = std::chrono::steady_clock::now();
    ShimCall call = run_shim("Sleep", {30});
    // One millisecond of slack allows for rounding between the two clocks' steps.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(29));
    EXPECT_TRUE(pops_stdcall(call, 1));
    EXPECT_TRUE(call.regs_kept);
    EXPECT_TRUE(pops_stdcall(run_shim("SleepEx", {1, 1}), 2));

    // Sleep(0) is a hand-over: a thread blocked on the lock gets it.
    std::atomic<bool> ran{false};
    std::thread other([&] {
        mach_enter();
        ran = true;
        mach_leave();
    });
    // The other thread may not have reached mach_enter yet, so one hand-over might find nobody
    // waiting. The limit turns a lock that is never passed on into a failure instead of a hang.
    for (int i = 0; i < 100000 && !ran; i++) run_shim("Sleep", {0});
    EXPECT_TRUE(ran);
    // If the other thread has not had the lock yet, joining while holding it would never end.
    mach_block();
    other.join();
    mach_unblock();
}

namespace {
int sleep_watches = 0;
void count_sleep_watch() { ++sleep_watches; }
void end_at_third_watch() {
    // _exit skips the exit handlers and ends the child at once, with the code that EXPECT_EXIT
    // looks for.
    if (++sleep_watches == 3) _exit(0);
}
}  // namespace

// With a watch, a long sleep wakes in slices to run it and still lasts as
// asked; a short one runs it once, after its one nap.
TEST_F(Kernel32Thread, ALongSleepRunsTheWatchBetweenSlices) {
    watch_hook = count_sleep_watch;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(pops_stdcall(run_shim("Sleep", {175}), 1));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(174));
    // The test asks for at least one run, not an exact number, so the slice length may change. For
    // the 5 ms sleep the number is exact.
    EXPECT_GE(sleep_watches, 1);
    sleep_watches = 0;
    run_shim("Sleep", {5});
    EXPECT_EQ(sleep_watches, 1);
    // The hook is global; left in place it would go on counting in later tests.
    watch_hook = nullptr;
}

using Kernel32ThreadDeathTest = Kernel32Thread;

// Sleep(INFINITE) never ends by itself: only a watch that keeps running
// can end the process from inside it.
TEST_F(Kernel32ThreadDeathTest, SleepForeverRunsTheWatchAgainAndAgain) {
    // The statement runs in a child process, so the hook set there never reaches this one.
    EXPECT_EXIT(
        {
            watch_hook = end_at_third_watch;
            run_shim("Sleep", {kInfinite});
        },
        ::testing::ExitedWithCode(0), "");
}

namespace {
// An empty handler, not SIG_IGN: an ignored signal would not interrupt the sleep.
void ignore_signal(int) {}
}  // namespace

TEST(Kernel32ThreadSleep, InterruptedSleepGoesOnAndTellsFiveTimes) {
    struct sigaction action {};
    action.sa_handler = ignore_signal;  // no SA_RESTART: nanosleep sees EINTR
    sigaction(SIGUSR1, &action, nullptr);
    pthread_t sleeper = pthread_self();
    std::atomic<bool> done{false};
    std::thread poker([&] {
        while (!done) {
            // Aimed at the sleeping thread itself, since a signal sent to the whole process could
            // be handled by the poker. At one signal every 3 ms, a 20 ms sleep is broken off
            // several times and must go on with the rest.
            pthread_kill(sleeper, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    testing::internal::CaptureStderr();
    // Six interrupted sleeps but five lines expected: the sixth must still last its full time and
    // say nothing.
    for (int i = 0; i < 6; i++) {
        auto start = std::chrono::steady_clock::now();
        sleep_ms(20);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(19));
    }
    done = true;
    poker.join();
    std::string log = testing::internal::GetCapturedStderr();
    size_t lines = 0;
    // The at++ moves past the start of the match; without it find would return the same line
    // forever.
    for (size_t at = 0;
         (at = log.find("[hle] Sleep(20) was interrupted ", at)) != std::string::npos; at++)
        lines++;
    EXPECT_EQ(lines, 5u) << log;
    EXPECT_NE(log.find("time(s) and went on\n"), std::string::npos);
}

TEST_F(Kernel32Thread, ProcessStubsAnswerTheirFixedValues) {
    GuestAddress masks = alloc_guest_buffer(8);
    struct Case {
        const char* name;
        std::initializer_list<u32> args;
        u32 eax;
        u32 error;  // 0: the last error is left alone
    } cases[] = {
        {"GetCurrentProcess", {}, 0xFFFFFFFF, 0},
        {"GetCurrentThread", {}, 0xFFFFFFFE, 0},
        {"GetCurrentProcessId", {}, static_cast<u32>(getpid()), 0},
        {"SetThreadPriority", {0xFFFFFFFE, 2}, 1, 0},
        {"GetThreadPriority", {0xFFFFFFFE}, 0, 0},
        {"LoadModule", {0, 0}, 2, 0},
        {"OpenProcess", {0x1F0FFF, 0, 1234}, 0, 5},
        {"SetUnhandledExceptionFilter", {0x401000}, 0, 0},
        {"UnhandledExceptionFilter", {0x12345678}, 0, 0},
        {"RtlUnwind", {0, 0, 0, 0}, 0, 0},
        {"GetProcessAffinityMask", {0xFFFFFFFF, masks, masks + 4}, 1, 0},
        {"GetProcessAffinityMask", {0xFFFFFFFF, 0, 0}, 1, 0},
        {"SetProcessAffinityMask", {0xFFFFFFFF, 1}, 1, 0},
        {"SetPriorityClass", {0xFFFFFFFF, 0x80}, 1, 0},
        {"CreateToolhelp32Snapshot", {2, 0}, 0xFFFFFFFF, 5},
        {"Process32First", {0x104, 0}, 0, 18},
        {"Process32Next", {0x104, 0}, 0, 18},
        {"GetExitCodeProcess", {0xFFFFFFFF, masks}, 1, 0},
        {"TerminateProcess", {0x104, 3}, 0, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case from 0, so an expected error of 0 shows that the shim set none.
        set_last_error(0);
        ShimCall call = run_shim(c.name, c.args.begin(), c.args.size());
        EXPECT_EQ(call.eax, c.eax);
        EXPECT_EQ(call.last_error, c.error);
        EXPECT_TRUE(pops_stdcall(call, static_cast<u32>(c.args.size())));
        EXPECT_TRUE(call.regs_kept);
    }
    // The order of the cases matters here: the affinity call fills both words, then
    // GetExitCodeProcess overwrites the first with 0. The second still holds the mask 1.
    EXPECT_EQ(guest_read32(masks), 0u) << "GetExitCodeProcess wrote last";
    EXPECT_EQ(guest_read32(masks + 4), 1u);
}

TEST_F(Kernel32Thread, CreateProcessIsNotOnThisHost) {
    testing::internal::CaptureStderr();
    ShimCall call = run_shim("CreateProcessA",
                             {put_guest_string("C:\\GAME\\SETUP.EXE"), 0, 0, 0, 0, 0, 0, 0, 0, 0});
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(call.eax, 0u);
    EXPECT_EQ(call.last_error, 2u);
    EXPECT_TRUE(pops_stdcall(call, 10));
    // Compares the whole captured text, so an extra line would fail too. The null command line
    // prints as nothing after the comma.
    EXPECT_EQ(log, "[win32hle] CreateProcessA(C:\\GAME\\SETUP.EXE, ): not on this host\n");
}

TEST_F(Kernel32Thread, ProcessEndingShimsPrintTheirLineAndExit) {
    // Each shim ends a child process, and the anchored pattern has to match its complete error
    // output. TerminateProcess ends the process only for the pseudo-handle; the stub table above
    // covers a handle it refuses.
    EXPECT_EXIT(run_shim("ExitProcess", {7}), testing::ExitedWithCode(7),
                "^\\[win32hle\\] ExitProcess\\(7\\)\n$");
    EXPECT_EXIT(run_shim("TerminateProcess", {0xFFFFFFFF, 9}), testing::ExitedWithCode(9),
                "^\\[win32hle\\] TerminateProcess\\(self, 9\\)\n$");
    EXPECT_EXIT(run_shim("FatalAppExitA", {0, put_guest_string("disc missing")}),
                testing::ExitedWithCode(1), "^\\[win32hle\\] FatalAppExitA: disc missing\n$");
    EXPECT_EXIT(run_shim("FatalAppExitA", {0, 0}), testing::ExitedWithCode(1),
                "^\\[win32hle\\] FatalAppExitA: \n$");
    EXPECT_EXIT(
        {
            guest_cpu.last_call_site = 0x00402A10;
            run_shim("RaiseException", {0xE06D7363, 1, 0, 0});
        },
        testing::ExitedWithCode(3),
        "^\\[win32hle\\] RaiseException\\(0xE06D7363\\) from guest 0x00402A10: guest exceptions "
        "are not handled\n$");
}
