// The audio mixer: one SDL audio device whose callback mixes every playing
// sound buffer straight from guest memory (nearest-neighbour resampling,
// volume and pan gains, float sums, clamped signed 16-bit stereo out), plus
// four host-side PCM stream channels.
//
// The callback runs on SDL's audio thread without the big guest lock; the
// mixer mutex guards the slot table and every buffer's play state. The sound
// data itself is not guarded: the game writes it while the mixer reads it.
#pragma once

#include <mutex>

#include "runtime/types.h"

struct SoundBuffer {
    u8* data;              // guest heap block of max(size, 4) bytes
    GuestAddress address;  // its guest address
    i32* shared;           // how many buffers share data
    u32 size;
    u32 flags;
    i32 channels;
    i32 bits;
    i32 frequency;
    u32 block_align;
    u32 playing;
    u32 looping;
    u32 primary;
    double position;  // frames from the start, with a fraction
    i32 volume;
    i32 pan;
    float left_gain;
    float right_gain;
    u32 slot;  // its place in the slot table
};

constexpr u32 kSoundBufferSlots = 256;
constexpr u32 kMixFrames = 8192;
constexpr i32 kDefaultOutputRate = 44100;

// Guards the slot table, play state, positions, frequencies, gains and the
// stream channels.
std::mutex& mixer_mutex();
// Under the mixer mutex: the first free slot takes buffer (-1 when none is
// free); the slot is emptied; the buffer of a slot (null when empty).
int mixer_add_buffer_locked(SoundBuffer* buffer);
void mixer_remove_buffer_locked(u32 slot);
SoundBuffer* mixer_buffer_locked(u32 slot);

// Gains of volume and pan (hundredths of a decibel, amplitude 10^(x/2000)).
void sound_gains(i32 volume, i32 pan, float* left, float* right);

// SDL's audio callback: fills length bytes of stream.
void mixer_callback(void* user, u8* stream, int length);

// Opens the device on the first call (falling back to SDL's dummy driver);
// answers the same 1 or 0 ever after.
int audio_open();
// For tests: counts the device as open without SDL, so nothing mixes but
// what calls mixer_callback itself.
void audio_open_without_device();
// The rate the device granted, 44100 before it opened. Tests set it to mix
// without a device.
i32 mixer_output_rate();
void set_mixer_output_rate(i32 rate);

void set_master_volume(float volume);
float master_volume();

// Stream channels for host-side PCM: a ring of 131,072 stereo 16-bit frames
// each. open answers 0..3, or -1 (none free, or no device).
constexpr int kStreamChannels = 4;
constexpr u32 kStreamRingFrames = 131072;
int stream_channel_open(i32 rate, i32 channels);
// Queues interleaved samples (frames × channels of them) while fewer than
// 131,071 frames wait; answers the frames taken.
u32 stream_channel_write(int channel, const i16* samples, u32 frames);
u32 stream_channel_queued(int channel);
void stream_channel_set_gain(int channel, float gain);
void stream_channel_reset(int channel);
// At once, or once what is queued has played.
void stream_channel_close(int channel, bool drain);
