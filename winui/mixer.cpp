/*
 * Mixes sound buffers and streamed channels into 16-bit stereo for SDL. Buffers are registered by
 * pointer in slots, and streams are filled through stream_channel_write; mixer_callback pulls from
 * both into a float mix, applies the master volume and clamps. One mutex guards the slots, the
 * streams and the output rate, and functions ending in _locked expect the caller to hold it
 * through mixer_mutex. The master volume is atomic and needs no lock. Opening a stream starts the
 * audio device if necessary, while adding a buffer does not, so audio_open must be called for
 * buffers to be heard.
 */
#include "winui/mixer.h"

#include <SDL.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "runtime/log.h"

namespace {

constexpr u32 kCallbackFrames = 1024;
constexpr u32 kStreamQueueMax = kStreamRingFrames - 1;

// The two positions are running totals, reduced modulo the ring size when a frame is touched.
// Their difference is the queue length, so full and empty cannot be confused.
struct StreamChannel {
    bool open;
    bool closing;  // free once drained
    i32 rate;
    i32 channels;
    float gain;
    u64 written;  // frames ever queued
    double read;  // frames ever played, with a fraction
    i16 ring[kStreamRingFrames][2];
};

std::mutex the_mutex;
// Not owned: a buffer must be removed under the lock before its memory is released.
SoundBuffer* slots[kSoundBufferSlots];
StreamChannel streams[kStreamChannels];
float mix[kMixFrames][2];
i32 output_rate = kDefaultOutputRate;
std::atomic<float> master{1.0f};

enum class OpenState { kNotTried, kOpen, kFailed };
OpenState open_state = OpenState::kNotTried;
SDL_AudioDeviceID device = 0;

// 2000 hundredths of a decibel are a factor of ten in amplitude: 0 gives 1.0 and -2000 gives 0.1.
float amplitude(i32 hundredths_db) {
    return static_cast<float>(std::pow(10.0, hundredths_db / 2000.0));
}

// 16-bit samples are signed; 8-bit ones are unsigned with silence at 128, so 0 becomes -1.0 and
// 192 becomes 0.5.
float sample_at(const u8* frame, i32 bits) {
    if (bits == 16) {
        i16 s;
        std::memcpy(&s, frame, 2);
        return s / 32768.0f;
    }
    return (static_cast<i32>(*frame) - 128) / 128.0f;
}

void mix_buffer(SoundBuffer& b, u32 frames_out) {
    const u32 frames = b.size / b.block_align;
    if (frames == 0) {
        // Nothing to read: a one-shot ends, a loop plays silence.
        if (!b.looping) {
            b.playing = 0;
            b.position = 0;
        }
        return;
    }
    // Source frames per output frame: 22050 Hz into 44100 Hz gives 0.5, so each source frame is
    // used twice. There is no interpolation.
    const double step = static_cast<double>(b.frequency) / output_rate;
    const u32 second = static_cast<u32>(b.bits / 8);
    for (u32 j = 0; j < frames_out && b.playing; ++j) {
        u32 i = static_cast<u32>(b.position);
        if (i >= frames) {
            if (!b.looping) {
                b.playing = 0;
                b.position = 0;
                break;
            }
            // Subtracting the length keeps the fraction, so position 100.5 in a 100-frame loop
            // goes on at 0.5 without drifting. A step longer than the whole buffer can still
            // overshoot, and then the loop restarts at 0.
            b.position -= frames;
            i = static_cast<u32>(b.position);
            if (i >= frames) {
                b.position = 0;
                i = 0;
            }
        }
        const u8* frame = b.data + static_cast<size_t>(i) * b.block_align;
        const float left = sample_at(frame, b.bits);
        const float right = b.channels == 2 ? sample_at(frame + second, b.bits) : left;
        mix[j][0] += left * b.left_gain;
        mix[j][1] += right * b.right_gain;
        b.position += step;
    }
}

void mix_stream(StreamChannel& c, u32 frames_out) {
    const double step = static_cast<double>(c.rate) / output_rate;
    for (u32 j = 0; j < frames_out; ++j) {
        const u64 at = static_cast<u64>(c.read);
        // When the queue runs dry the rest of the block gets nothing from this stream, and the
        // read position waits for more data.
        if (at >= c.written) break;
        const i16* frame = c.ring[at % kStreamRingFrames];
        mix[j][0] += frame[0] / 32768.0f * c.gain;
        mix[j][1] += frame[1] / 32768.0f * c.gain;
        c.read += step;
    }
    // The slot becomes free here, once the last queued frame of a closing stream has been played.
    if (c.closing && static_cast<u64>(c.read) >= c.written) c.open = false;
}

bool open_device() {
    SDL_AudioSpec want{};
    want.freq = kDefaultOutputRate;
    want.format = AUDIO_S16LSB;
    want.channels = 2;
    want.samples = kCallbackFrames;
    want.callback = mixer_callback;
    SDL_AudioSpec have{};
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return false;
    // The rate is the one thing SDL may change; it converts any other difference itself, so the
    // callback can count on 16-bit stereo.
    device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, SDL_AUDIO_ALLOW_FREQUENCY_CHANGE);
    if (device == 0) return false;
    if (have.freq > 0) {
        std::lock_guard<std::mutex> lock(the_mutex);
        output_rate = have.freq;
    }
    return true;
}

}  // namespace

std::mutex& mixer_mutex() { return the_mutex; }

int mixer_add_buffer_locked(SoundBuffer* buffer) {
    for (u32 i = 0; i < kSoundBufferSlots; ++i) {
        if (!slots[i]) {
            slots[i] = buffer;
            return static_cast<int>(i);
        }
    }
    return -1;
}

// The callback holds the same lock while it mixes, so once the slot is cleared and the lock
// released it no longer uses the buffer.
void mixer_remove_buffer_locked(u32 slot) {
    if (slot < kSoundBufferSlots) slots[slot] = nullptr;
}

SoundBuffer* mixer_buffer_locked(u32 slot) {
    return slot < kSoundBufferSlots ? slots[slot] : nullptr;
}

// Volume and pan are in hundredths of a decibel. A positive pan quietens the left side and a
// negative one the right: volume -2000 with pan 2000 gives left 0.01 and right 0.1. Volume below
// -9999 is silence.
void sound_gains(i32 volume, i32 pan, float* left, float* right) {
    const float base = volume >= -9999 ? amplitude(volume) : 0.0f;
    float l = 1.0f, r = 1.0f;
    if (pan > 9999)
        l = 0.0f;
    else if (pan > 0)
        l = amplitude(-pan);
    if (pan < -9999)
        r = 0.0f;
    else if (pan < 0)
        r = amplitude(pan);
    *left = base * l;
    *right = base * r;
}

void mixer_callback(void*, u8* stream, int length) {
    const u32 bytes = length > 0 ? static_cast<u32>(length) : 0;
    // Four bytes make one stereo frame. A request beyond kMixFrames is mixed up to that limit, and
    // the final memset silences the rest.
    const u32 n = std::min(bytes / 4, kMixFrames);
    std::memset(mix, 0, sizeof(float) * 2 * n);
    {
        std::lock_guard<std::mutex> lock(the_mutex);
        if (bytes >= 4) {
            for (SoundBuffer* b : slots) {
                if (!b || !b->playing || b->primary || b->block_align == 0) continue;
                mix_buffer(*b, n);
            }
            for (StreamChannel& c : streams)
                if (c.open) mix_stream(c, n);
        }
    }
    u32 written = 0;
    if (bytes >= 4) {
        const float volume = master.load(std::memory_order_relaxed);
        i16* out = reinterpret_cast<i16*>(stream);
        const float* in = &mix[0][0];
        for (u32 k = 0; k < 2 * n; ++k) {
            const float s = in[k] * volume * 32767.0f;
            // Loud sources can add up past full scale, so the value is clamped before the cast;
            // converting an out-of-range float to i16 would be undefined.
            out[k] = s > 32767.0f ? 32767 : static_cast<i16>(std::max(s, -32768.0f));
        }
        written = 4 * n;
    }
    if (bytes > written) std::memset(stream + written, 0, bytes - written);
}

int audio_open() {
    if (open_state != OpenState::kNotTried) return open_state == OpenState::kOpen;
    // Set before trying, so a failure is remembered and later calls return 0 at once without
    // another attempt.
    open_state = OpenState::kFailed;
    SDL_SetHint("SDL_NO_SIGNAL_HANDLERS", "1");
    if (!open_device()) {
        hle_log("[dsound] no audio device (%s): silent", SDL_GetError());
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        // The second attempt uses SDL's dummy driver, which discards the sound but still runs the
        // callback, so buffers and streams keep advancing.
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        if (!open_device()) {
            hle_log("[dsound] no audio: %s", SDL_GetError());
            return 0;
        }
    }
    open_state = OpenState::kOpen;
    // SDL opens devices paused; the callback starts with this call.
    SDL_PauseAudioDevice(device, 0);
    hle_log("[dsound] %s, %d Hz", SDL_GetCurrentAudioDriver(), mixer_output_rate());
    return 1;
}

// Makes later audio_open calls succeed without touching SDL. No device then runs the callback.
void audio_open_without_device() { open_state = OpenState::kOpen; }

i32 mixer_output_rate() {
    std::lock_guard<std::mutex> lock(the_mutex);
    return output_rate;
}

void set_mixer_output_rate(i32 rate) {
    std::lock_guard<std::mutex> lock(the_mutex);
    // The rate is a divisor in both mixing loops, so zero and negative values are ignored.
    if (rate > 0) output_rate = rate;
}

void set_master_volume(float volume) { master.store(volume); }
float master_volume() { return master.load(); }

int stream_channel_open(i32 rate, i32 channels) {
    // audio_open must run before the lock is taken: it locks the same non-recursive mutex itself
    // and would otherwise deadlock.
    if (rate <= 0 || (channels != 1 && channels != 2) || !audio_open()) return -1;
    std::lock_guard<std::mutex> lock(the_mutex);
    for (int i = 0; i < kStreamChannels; ++i) {
        StreamChannel& c = streams[i];
        if (c.open) continue;
        c.open = true;
        c.closing = false;
        c.rate = rate;
        c.channels = channels;
        c.gain = 1.0f;
        c.written = 0;
        c.read = 0;
        return i;
    }
    return -1;
}

namespace {

StreamChannel* open_stream(int channel) {
    if (channel < 0 || channel >= kStreamChannels || !streams[channel].open) return nullptr;
    return &streams[channel];
}

// The frame in progress still counts: read 9.4 with 12 written leaves 3. The read position can
// pass the end by part of a step, and that is reported as 0 instead of wrapping.
u32 queued_locked(const StreamChannel& c) {
    const u64 read = static_cast<u64>(c.read);
    return read >= c.written ? 0 : static_cast<u32>(c.written - read);
}

}  // namespace

// Takes as many frames as fit and returns that number, so the caller must offer the rest again
// later. A closing stream takes none.
u32 stream_channel_write(int channel, const i16* samples, u32 frames) {
    std::lock_guard<std::mutex> lock(the_mutex);
    StreamChannel* c = open_stream(channel);
    if (!c || c->closing) return 0;
    // After running dry, the read position may lie beyond the end. With 100 written and read at
    // 101.2, frame 100 would be skipped, so it is pulled back first.
    if (static_cast<u64>(c->read) > c->written) c->read = static_cast<double>(c->written);
    u32 taken = 0;
    while (taken < frames && queued_locked(*c) < kStreamQueueMax) {
        const i16* in = samples + static_cast<size_t>(taken) * c->channels;
        i16* out = c->ring[c->written % kStreamRingFrames];
        out[0] = in[0];
        out[1] = c->channels == 2 ? in[1] : in[0];
        ++c->written;
        ++taken;
    }
    return taken;
}

u32 stream_channel_queued(int channel) {
    std::lock_guard<std::mutex> lock(the_mutex);
    const StreamChannel* c = open_stream(channel);
    return c ? queued_locked(*c) : 0;
}

void stream_channel_set_gain(int channel, float gain) {
    std::lock_guard<std::mutex> lock(the_mutex);
    if (StreamChannel* c = open_stream(channel)) c->gain = gain;
}

// Drops what is queued but keeps the channel open with its rate and gain.
void stream_channel_reset(int channel) {
    std::lock_guard<std::mutex> lock(the_mutex);
    if (StreamChannel* c = open_stream(channel)) {
        c->written = 0;
        c->read = 0;
    }
}

void stream_channel_close(int channel, bool drain) {
    std::lock_guard<std::mutex> lock(the_mutex);
    StreamChannel* c = open_stream(channel);
    if (!c) return;
    // With frames left to drain the channel stays open until mix_stream has played them; otherwise
    // it can be reused at once.
    if (drain && queued_locked(*c) > 0)
        c->closing = true;
    else
        c->open = false;
}
