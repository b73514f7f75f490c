// DirectSound: the flat dsound entries, IDirectSound and IDirectSoundBuffer
// on guest COM objects, and the DirectSound class of CoCreateInstance. The
// buffers play through the mixer (winui/mixer.h).
#pragma once

#include "runtime/com.h"
#include "runtime/shim.h"
#include "runtime/types.h"

// The dsound ShimTable: DirectSoundCreate and DirectSoundEnumerateA, each
// under its name and its ordinal.
extern const ShimTable dsound_table[];

void DirectSoundCreate();
void DirectSoundEnumerateA();

constexpr u32 kDsOk = 0;
constexpr u32 kDsErrNoDriver = 0x88780078;
constexpr u32 kDsErrAlreadyInitialized = 0x88780032;
constexpr u32 kDsErrPrioLevelNeeded = 0x88780046;
constexpr u32 kDsErrBadFormat = 0x88780064;

// CLSID_DirectSound {47D4D946-62E8-11CF-93BC-444553540000}.
constexpr Guid kClsidDirectSound = {
    0x47D4D946, 0x62E8, 0x11CF, {0x93, 0xBC, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};

// Enters CLSID_DirectSound in the COM class registry; run after the boot
// tables are registered.
void register_dsound_class();
// The class factory: a new DirectSound object in *ppv when the audio device
// opens, else 0 and DSERR_NODRIVER.
u32 dsound_class_factory(const Guid* iid, GuestAddress ppv);

// The clock (monotonic microseconds) of GetCurrentPosition's busy-poll
// relief and of Lock's HLE_SND_STATS periods, and the relief's 300 µs nap;
// null restores the real ones.
void set_dsound_clock(u64 (*now_us)(), void (*nap_us)(u32 us));

// For tests: the SoundBuffer slot of a buffer object and how many buffers
// share its sound data, or -1.
int dsound_buffer_slot(GuestAddress buffer);
int dsound_buffer_shares(GuestAddress buffer);
