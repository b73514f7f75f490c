// Plays TONE.WAV from the game folder through DirectSound, in three parts
// with silence between them:
//   1. a buffer in the file's format, looping, with a pan and a volume;
//   2. a short streaming buffer kept full by a 10 ms multimedia timer that
//      refills what GetCurrentPosition says has played;
//   3. the file's samples once, centred and at full volume.
// With the argument "once" only the last plays. No window is needed:
// SetCooperativeLevel takes any handle.
#include <windows.h>
#include <mmsystem.h>
#include <dsound.h>

#include "guest.h"

#define MAX_SAMPLE_BYTES 65536
#define STREAM_BYTES 8820  // 200 ms at 22050 Hz, 16-bit mono
#define LOOP_PAN (-2000)
#define LOOP_VOLUME (-600)
#define PART_BYTES 35280  // 800 ms at 22050 Hz, 16-bit mono

static char samples[MAX_SAMPLE_BYTES];
static DWORD sample_bytes;
static WAVEFORMATEX format;
static LPDIRECTSOUND sound;

// The stream: the file's samples over and over, written in order into the
// ring of the streaming buffer.
static LPDIRECTSOUNDBUFFER stream;
static DWORD stream_write;   // next byte of the ring to refill
static DWORD source_offset;  // next byte of the samples to write
static volatile LONG refills;
static volatile LONG refill_failures;

static int load_wave(const char* name) {
    HMMIO file = mmioOpenA((LPSTR)name, NULL, MMIO_READ);
    CHECK(file != NULL);
    if (!file) return 0;
    MMCKINFO riff, chunk;
    riff.fccType = mmioStringToFOURCCA("wave", MMIO_TOUPPER);
    CHECK_EQ(mmioDescend(file, &riff, NULL, MMIO_FINDRIFF), (MMRESULT)MMSYSERR_NOERROR);
    chunk.ckid = mmioStringToFOURCCA("fmt", 0);
    CHECK_EQ(mmioDescend(file, &chunk, &riff, MMIO_FINDCHUNK), (MMRESULT)MMSYSERR_NOERROR);
    CHECK_EQ(mmioRead(file, (HPSTR)&format, 16), 16);
    format.cbSize = 0;
    CHECK_EQ(mmioAscend(file, &chunk, 0), (MMRESULT)MMSYSERR_NOERROR);
    chunk.ckid = mmioStringToFOURCCA("data", 0);
    CHECK_EQ(mmioDescend(file, &chunk, &riff, MMIO_FINDCHUNK), (MMRESULT)MMSYSERR_NOERROR);
    CHECK(chunk.cksize <= MAX_SAMPLE_BYTES);
    sample_bytes = chunk.cksize;
    CHECK_EQ(mmioRead(file, samples, (LONG)sample_bytes), (LONG)sample_bytes);
    CHECK_EQ(mmioClose(file, 0), (MMRESULT)MMSYSERR_NOERROR);
    return sample_bytes > 0;
}

static LPDIRECTSOUNDBUFFER make_buffer(DWORD bytes) {
    DSBUFFERDESC desc;
    memset(&desc, 0, sizeof desc);
    desc.dwSize = sizeof desc;
    desc.dwFlags = DSBCAPS_CTRLPAN | DSBCAPS_CTRLVOLUME | DSBCAPS_GETCURRENTPOSITION2;
    desc.dwBufferBytes = bytes;
    desc.lpwfxFormat = &format;
    LPDIRECTSOUNDBUFFER buffer = NULL;
    CHECK_EQ(IDirectSound_CreateSoundBuffer(sound, &desc, &buffer, NULL), DS_OK);
    return buffer;
}

// Copies the next bytes of the samples into [offset, offset + bytes) of the
// buffer's ring.
static int write_samples(LPDIRECTSOUNDBUFFER buffer, DWORD offset, DWORD bytes) {
    void* part[2];
    DWORD length[2];
    if (IDirectSoundBuffer_Lock(buffer, offset, bytes, &part[0], &length[0], &part[1], &length[1],
                                0) != DS_OK)
        return 0;
    for (int i = 0; i < 2; ++i) {
        char* to = part[i];
        for (DWORD n = length[i]; n > 0;) {
            DWORD run = sample_bytes - source_offset;
            if (run > n) run = n;
            memcpy(to, samples + source_offset, run);
            to += run;
            n -= run;
            source_offset = (source_offset + run) % sample_bytes;
        }
    }
    return IDirectSoundBuffer_Unlock(buffer, part[0], length[0], part[1], length[1]) == DS_OK;
}

// Refills the part of the ring that has played since the last call.
static void CALLBACK refill(UINT id, UINT msg, DWORD_PTR user, DWORD_PTR dw1, DWORD_PTR dw2) {
    (void)id, (void)msg, (void)user, (void)dw1, (void)dw2;
    DWORD play, write;
    if (IDirectSoundBuffer_GetCurrentPosition(stream, &play, &write) != DS_OK) {
        InterlockedIncrement(&refill_failures);
        return;
    }
    const DWORD played = (play + STREAM_BYTES - stream_write) % STREAM_BYTES;
    if (played == 0) return;
    if (!write_samples(stream, stream_write, played)) InterlockedIncrement(&refill_failures);
    stream_write = (stream_write + played) % STREAM_BYTES;
    InterlockedIncrement(&refills);
}

// Waits until the buffer's play cursor has gone PART_BYTES, however long
// the mixer takes to get there: a busy machine slows the mix, not what it
// holds. Answers 0 when 10 s pass first.
static int play_part(LPDIRECTSOUNDBUFFER buffer, DWORD ring_bytes) {
    DWORD last = 0, write, played = 0;
    const DWORD start = GetTickCount();
    while (played < PART_BYTES) {
        if (GetTickCount() - start > 10000) return 0;
        Sleep(5);
        DWORD play;
        if (IDirectSoundBuffer_GetCurrentPosition(buffer, &play, &write) != DS_OK) return 0;
        played += (play + ring_bytes - last) % ring_bytes;
        last = play;
    }
    return 1;
}

static void play_looping(void) {
    LPDIRECTSOUNDBUFFER loop = make_buffer(sample_bytes);
    source_offset = 0;
    CHECK(write_samples(loop, 0, sample_bytes));
    CHECK_EQ(IDirectSoundBuffer_SetPan(loop, LOOP_PAN), DS_OK);
    CHECK_EQ(IDirectSoundBuffer_SetVolume(loop, LOOP_VOLUME), DS_OK);
    CHECK_EQ(IDirectSoundBuffer_Play(loop, 0, 0, DSBPLAY_LOOPING), DS_OK);
    DWORD status = 0;
    IDirectSoundBuffer_GetStatus(loop, &status);
    CHECK_EQ(status, (DWORD)(DSBSTATUS_PLAYING | DSBSTATUS_LOOPING));
    CHECK(play_part(loop, sample_bytes));
    CHECK_EQ(IDirectSoundBuffer_Stop(loop), DS_OK);
    LONG pan = 0, volume = 0;
    IDirectSoundBuffer_GetPan(loop, &pan);
    IDirectSoundBuffer_GetVolume(loop, &volume);
    guest_print("looping: pan %ld, volume %ld\n", pan, volume);
    IDirectSoundBuffer_Release(loop);
}

static void play_streaming(void) {
    stream = make_buffer(STREAM_BYTES);
    source_offset = 0;
    stream_write = 0;
    CHECK(write_samples(stream, 0, STREAM_BYTES));
    CHECK_EQ(IDirectSoundBuffer_Play(stream, 0, 0, DSBPLAY_LOOPING), DS_OK);
    const MMRESULT timer = timeSetEvent(10, 1, refill, 0, TIME_PERIODIC);
    CHECK(timer != 0);
    CHECK(play_part(stream, STREAM_BYTES));
    CHECK_EQ(timeKillEvent(timer), (MMRESULT)TIMERR_NOERROR);
    CHECK_EQ(timeKillEvent(timer), (MMRESULT)TIMERR_NOCANDO);
    CHECK_EQ(IDirectSoundBuffer_Stop(stream), DS_OK);
    // 800 ms of a 200 ms ring: refilled many times, never failing.
    CHECK(refills >= 8);
    CHECK_EQ(refill_failures, 0);
    guest_print("streaming: refilled from a 10 ms timer\n");
    IDirectSoundBuffer_Release(stream);
}

static void play_once(void) {
    LPDIRECTSOUNDBUFFER once = make_buffer(sample_bytes);
    source_offset = 0;
    CHECK(write_samples(once, 0, sample_bytes));
    CHECK_EQ(IDirectSoundBuffer_Play(once, 0, 0, 0), DS_OK);
    DWORD status = DSBSTATUS_PLAYING;
    for (int i = 0; i < 400 && (status & DSBSTATUS_PLAYING); ++i) {
        Sleep(5);
        IDirectSoundBuffer_GetStatus(once, &status);
    }
    CHECK_EQ(status, (DWORD)0);
    DWORD play = 1, write = 1;
    IDirectSoundBuffer_GetCurrentPosition(once, &play, &write);
    CHECK_EQ(play, (DWORD)0);
    guest_print("once: played to the end\n");
    IDirectSoundBuffer_Release(once);
}

// Whether the command line ends in " once".
static int asked_once(void) {
    const char* line = GetCommandLineA();
    const size_t n = strlen(line);
    return n >= 5 && strcmp(line + n - 5, " once") == 0;
}

int guest_main(void) {
    const int only_once = asked_once();
    if (!load_wave("TONE.WAV")) return guest_checks_failed();
    guest_print("wave: %u channel, %lu Hz, %u bits, %lu bytes\n", format.nChannels,
                format.nSamplesPerSec, format.wBitsPerSample, sample_bytes);
    CHECK_EQ(DirectSoundCreate(NULL, &sound, NULL), DS_OK);
    if (!sound) return guest_checks_failed();
    CHECK_EQ(IDirectSound_SetCooperativeLevel(sound, (HWND)1, DSSCL_NORMAL), DS_OK);
    if (!only_once) {
        play_looping();
        Sleep(300);
        play_streaming();
        Sleep(300);
    }
    play_once();
    Sleep(300);
    IDirectSound_Release(sound);
    return guest_checks_failed();
}
