// winmm: multimedia files (mmio), the clock, multimedia timers and the
// joystick, waveOut and MCI entries that answer as if no device worked.
#pragma once

#include <atomic>

#include "runtime/shim.h"
#include "runtime/types.h"

// The winmm ShimTable, 32 entries in their boot order.
extern const ShimTable winmm_table[];

// mmio shims (stdcall).
void mmioStringToFOURCCA();
void mmioOpenA();
void mmioClose();
void mmioRead();
void mmioWrite();
void mmioSeek();
void mmioDescend();
void mmioAscend();
void mmioGetInfo();
void mmioSetInfo();
void mmioAdvance();
void mmioSetBuffer();

// Time, timers and device stubs (stdcall).
void timeGetTime();
void timeBeginPeriod();
void timeEndPeriod();
void timeGetDevCaps();
void timeSetEvent();
void timeKillEvent();
void joyGetNumDevs();
void joyGetDevCapsA();
void joyGetPos();
void joyGetPosEx();
void waveOutOpen();
void waveOutWrite();
void waveOutPrepareHeader();
void waveOutUnprepareHeader();
void waveOutReset();
void waveOutClose();
void waveOutGetNumDevs();
void waveOutGetDevCapsA();
void mciSendStringA();
void mciGetErrorStringA();

constexpr u32 kFourccRiff = 0x46464952;
constexpr u32 kFourccList = 0x5453494C;
constexpr u32 kFourccMem = 0x204D454D;
constexpr u32 kMmioFindChunk = 0x10;
constexpr u32 kMmioFindRiff = 0x20;
constexpr u32 kMmioFindList = 0x40;
constexpr u32 kMmioErrCannotOpen = 257;
constexpr u32 kMmioErrChunkNotFound = 265;

struct RiffChunk {
    u32 ckid;
    u32 cksize;
    u32 fcc_type;
    u32 data_offset;
};

// One mmioDescend over the bytes of a file: walks the chunk headers from
// *position up to end (cut to size), skipping each chunk that does not match
// flags, want_id and want_type. On a match *out is the chunk, *position lies
// at its data (past the form type of RIFF and LIST) and the answer is true.
// Otherwise *position lies past the chunks skipped, never beyond size.
// Malformed sizes cannot make it loop or leave the bytes.
bool riff_descend(const u8* data, u32 size, u32* position, u64 end, u32 flags, u32 want_id,
                  u32 want_type, RiffChunk* out);

// The timers' clock and sleeper: real time unless a test installs its own.
class TimerSleeper {
public:
    virtual ~TimerSleeper() = default;
    // Milliseconds of a monotonic clock.
    virtual u64 now_ms() = 0;
    // Returns once now_ms() has reached due_ms, or early once stop is set and
    // wake() has been called since.
    virtual void wait_until(u64 due_ms, const std::atomic<u32>& stop) = 0;
    // Wakes every wait_until whose stop has been set.
    virtual void wake() = 0;
};
// null restores the real clock. Set it while no timer lives.
void set_timer_sleeper(TimerSleeper* sleeper);

// The next due time of a periodic timer that was due at due and whose
// callback ended at now: one delay later (a millisecond for a delay of 0),
// or now when that lies more than 1000 ms behind.
u64 timer_next_due(u64 due, u32 delay, u64 now);

constexpr u32 kTimerSlots = 32;
// Whether a timer's thread still holds slot (for tests and leak checks).
bool timer_slot_used(u32 slot);
