/*
 * Answers the guest's DirectSound calls by turning each sound buffer into a SoundBuffer record
 * that the mixer plays. A guest gets a DirectSound object from DirectSoundCreate or the class
 * factory, both of which need audio_open() to succeed, then makes or duplicates buffers through
 * its method table. Each buffer object carries its record as COM state, so a method first looks
 * the record up and answers an error when the object is not a buffer. Methods read their arguments
 * with shim_arg and answer through shim_return, whose second value is the method's argument count
 * with the object included. Play state, position and gains are shared with the mixer and change
 * under mixer_mutex(). Sample memory lives in the guest heap and is counted, because duplicates
 * play the same bytes.
 */
#include "winui/dsound.h"

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

#include "runtime/guest_access.h"
#include "runtime/guest_memory.h"
#include "runtime/kernel32_runtime.h"
#include "runtime/log.h"
#include "runtime/mach.h"
#include "winui/mixer.h"

namespace {

constexpr u32 kPrimaryBufferFlag = 1;  // DSBCAPS_PRIMARYBUFFER
constexpr u32 kLocSoftware = 8;        // DSBCAPS_LOCSOFTWARE
constexpr u32 kPrimaryBufferBytes = 16384;
constexpr u32 kPlayLooping = 1;
constexpr u32 kStatusPlaying = 1;
constexpr u32 kStatusLooping = 4;
constexpr u32 kLockFromWriteCursor = 1;
constexpr u32 kLockEntireBuffer = 2;
constexpr u32 kSpeakerStereo = 4;
constexpr u32 kWaveFormatPcm = 1;
constexpr i32 kMinFrequency = 100;  // what GetCaps reports
constexpr i32 kMaxFrequency = 100000;
constexpr u32 kPollRepeatUs = 1000;
constexpr u32 kPollRepeatsBeforeNap = 8;
constexpr u32 kPollNapUs = 300;
constexpr u32 kStatsPeriodMs = 5000;

// The interface ids the two object types below list as their own.
constexpr Guid kIidIDirectSound = {
    0x279AFA83, 0x4981, 0x11CE, {0xA5, 0x21, 0x00, 0x20, 0xAF, 0x0B, 0xE5, 0x60}};
constexpr Guid kIidIDirectSoundBuffer = {
    0x279AFA85, 0x4981, 0x11CE, {0xA5, 0x21, 0x00, 0x20, 0xAF, 0x0B, 0xE5, 0x60}};

void release_buffer(GuestAddress object, void* state);

// The type's address doubles as its identity: com_object_state is given it to tell a DirectSound
// object from a buffer. Only buffers have a release callback, since only they own a record and
// sample memory.
const ComObjectType kDirectSoundType = {"IDirectSound", {&kIidIDirectSound}, nullptr};
const ComObjectType kBufferType = {"IDirectSoundBuffer", {&kIidIDirectSoundBuffer}, release_buffer};
// The DirectSound object holds nothing of its own.
int direct_sound_state;

// Both stay 0 until make_vtables fills them. A buffer can only be made through a DirectSound
// object, and new_direct_sound fills both tables first, so buffer_vtable is set by then.
GuestAddress ds_vtable;
GuestAddress buffer_vtable;

// WAVEFORMATEX without cbSize, as published.
struct WaveFormat {
    u16 tag;
    u16 channels;
    u32 rate;
    u32 bytes_per_second;
    u16 block_align;
    u16 bits;
};
// The record is copied whole to and from guest memory, so padding or a changed field would shift
// what the guest reads and writes.
static_assert(sizeof(WaveFormat) == 16);

// Null means the address is not a live buffer object, and callers must test for it before touching
// the record.
SoundBuffer* buffer_of(GuestAddress object) {
    return static_cast<SoundBuffer*>(com_object_state(object, &kBufferType));
}

// Gives up one share of the sample memory. The last holder frees both the guest block and the
// counter, so with an original and one duplicate the first call only takes the count from 2 to 1.
// The caller must already have taken the record out of the mixer.
void drop_sound_data(SoundBuffer* b) {
    if (--*b->shared == 0) {
        guest_heap_free(b->data);
        delete b->shared;
    }
}

// Runs as the release callback of kBufferType. The order matters: the mixer drops the slot under
// its mutex first, so it can no longer reach the samples or the record when they are freed.
void release_buffer(GuestAddress, void* state) {
    auto* b = static_cast<SoundBuffer*>(state);
    {
        std::lock_guard<std::mutex> lock(mixer_mutex());
        mixer_remove_buffer_locked(b->slot);
    }
    drop_sound_data(b);
    delete b;
}

// The comparison is unsigned, so a negative value passed by the guest becomes a huge rate and
// fails. What passes is at most 100000 and fits the i32 frequency field.
bool frequency_ok(u32 rate) { return rate >= kMinFrequency && rate <= kMaxFrequency; }

// The formats the mixer can read without running past a frame: PCM, 8 or 16
// bits, one or two channels, a block of exactly one frame, and a rate inside
// what GetCaps reports.
bool format_ok(const WaveFormat& f) {
    return f.tag == kWaveFormatPcm && (f.bits == 8 || f.bits == 16) &&
           (f.channels == 1 || f.channels == 2) && f.block_align == f.channels * f.bits / 8 &&
           frequency_ok(f.rate);
}

// Expects a format that format_ok has accepted. For a buffer already in the mixer the caller must
// hold the mixer mutex, so the mixer does not see a new sample width with an old block size.
void apply_format(SoundBuffer* b, const WaveFormat& f) {
    b->channels = f.channels;
    b->frequency = static_cast<i32>(f.rate);
    b->block_align = f.block_align;
    b->bits = f.bits;
}

// Declared early because the method tables it reads stand after all the methods they list.
void make_vtables();

// All DirectSound objects share the one direct_sound_state. Its address merely has to be non-null,
// so that com_object_state succeeds for them.
GuestAddress new_direct_sound() {
    make_vtables();
    return com_object_new(ds_vtable, &kDirectSoundType, &direct_sound_state);
}

// --- busy-poll relief -------------------------------------------------------

u64 real_now_us() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<u64>(ts.tv_sec) * 1000000 + static_cast<u64>(ts.tv_nsec) / 1000;
}
void real_nap_us(u32 us) { usleep(us); }

// Kept as pointers so that set_dsound_clock can replace them. The lock statistics read the same
// clock.
u64 (*dsound_now_us)() = real_now_us;
void (*dsound_nap_us)(u32) = real_nap_us;

// The last GetCurrentPosition call seen, one record for all buffers. Polling two buffers in turn
// therefore restarts the count each time and never leads to a nap.
struct LastPoll {
    GuestAddress object;
    u32 play;
    u64 time_us;
    u32 repeats;
};
LastPoll last_poll;

// A game that spins on GetCurrentPosition gives the big lock away now and
// then, so its other threads (timers among them) run.
void relieve_busy_poll(GuestAddress object, u32 play) {
    u64 now = dsound_now_us();
    // A repeat is the same buffer at the same play position less than 1000 us after the previous
    // poll. A moved position or a longer gap means the game did other work, and the count starts
    // over.
    if (object == last_poll.object && play == last_poll.play &&
        now - last_poll.time_us < kPollRepeatUs) {
        // The first poll sets the count to 0, so the ninth in an unbroken row reaches 8 and naps.
        // The count is not reset afterwards, so each further repeat naps as well.
        if (++last_poll.repeats >= kPollRepeatsBeforeNap) {
            // The nap must lie between these two calls; sleeping with the big lock held would
            // stall the very threads it is meant to let run.
            mach_block();
            dsound_nap_us(kPollNapUs);
            mach_unblock();
            // Read again so that the next gap is measured from the end of the nap; otherwise the
            // time slept would count towards the 1000 us limit.
            now = dsound_now_us();
        }
    } else {
        last_poll.repeats = 0;
        last_poll.object = object;
        last_poll.play = play;
    }
    last_poll.time_us = now;
}

// --- HLE_SND_STATS ----------------------------------------------------------

struct LockStats {
    // -1 until the environment has been read, then 0 or 1, so getenv runs only once.
    int enabled = -1;
    bool started = false;
    u32 locks = 0;
    u64 frames = 0;
    u32 start_ms = 0;
};
LockStats stats;

// Adds up the sound locked for writing and logs a summary once at least five seconds have passed
// since the period began. It is checked only when a lock happens, so a silent game logs nothing.
void count_lock(const SoundBuffer& b, u32 bytes) {
    if (stats.enabled < 0) stats.enabled = getenv("HLE_SND_STATS") ? 1 : 0;
    if (!stats.enabled) return;
    const u32 now = static_cast<u32>(dsound_now_us() / 1000);
    // The first period starts at the first lock, not at clock zero, which would make it look long
    // overdue.
    if (!stats.started) {
        stats.started = true;
        stats.start_ms = now;
    }
    ++stats.locks;
    stats.frames += b.block_align ? bytes / b.block_align : 0;
    const u32 period = elapsed_ms(stats.start_ms, now);
    if (period >= kStatsPeriodMs) {
        // Frames of the whole period are turned into seconds at the last locked buffer's rate:
        // 110250 frames at 22050 Hz show as 5.0 s. A rate of 0 is replaced by 1 to avoid dividing
        // by zero.
        const double rate = b.frequency ? b.frequency : 1;
        hle_log(
            "[sound] %u locks, %.1f s of sound written in %.1f s (last: %d Hz, %d ch, buffer %u "
            "bytes, lock %u)",
            stats.locks, stats.frames / rate, period / 1000.0, b.frequency, b.channels, b.size,
            bytes);
        stats.locks = 0;
        stats.frames = 0;
        stats.start_ms = now;
    }
}

// --- IDirectSound -------------------------------------------------------------

void ds_CreateSoundBuffer() {
    const GuestAddress self = shim_arg(1);
    const GuestAddress desc = shim_arg(2);
    const GuestAddress out = shim_arg(3);
    // The first 20 bytes of the guest's description. Flags, byte size and the format pointer are
    // taken from words 1, 2 and 4.
    u32 d[5];
    if (!com_object_state(self, &kDirectSoundType) || !desc || !out ||
        !guest_copy_in(d, desc, sizeof d) || !guest_range_ok(out, 4)) {
        shim_return(kEInvalidArg, 4);
        return;
    }
    const u32 flags = d[1], bytes = d[2], format = d[4];
    auto* b = new SoundBuffer{};
    b->flags = flags;
    b->primary = flags & kPrimaryBufferFlag;
    // Without a format the buffer is 16-bit stereo at 22050 Hz, which makes a block of 4 bytes.
    b->channels = 2;
    b->bits = 16;
    b->frequency = 22050;
    b->block_align = 4;
    b->left_gain = b->right_gain = 1.0f;
    if (format) {
        WaveFormat f;
        if (!guest_get(format, &f)) {
            delete b;
            shim_return(kEInvalidArg, 4);
            return;
        }
        // format_ok would refuse these too; the separate test only lets the log name the fields
        // that were wrong.
        if (f.tag != kWaveFormatPcm || (f.bits != 8 && f.bits != 16) ||
            (f.channels != 1 && f.channels != 2)) {
            hle_log("[dsound] buffer format tag %u, %d bits, %d channels: not PCM this mixer plays",
                    f.tag, f.bits, f.channels);
            delete b;
            shim_return(kEInvalidArg, 4);
            return;
        }
        if (!format_ok(f)) {
            hle_log("[dsound] buffer format %u Hz, block align %u: not PCM this mixer plays",
                    f.rate, f.block_align);
            delete b;
            shim_return(kEInvalidArg, 4);
            return;
        }
        apply_format(b, f);
    }
    // A primary buffer ignores the requested size. A requested size of 0 is kept as the buffer's
    // size, but 4 bytes are still allocated so that there is a block to own.
    b->size = b->primary ? kPrimaryBufferBytes : bytes;
    b->data = static_cast<u8*>(guest_heap_alloc(b->size ? b->size : 4, true));
    if (!b->data) {
        delete b;
        shim_return(kEOutOfMemory, 4);
        return;
    }
    // 8-bit PCM is unsigned, so silence is 128; zero bytes would be the lowest sample value.
    if (b->bits == 8) std::memset(b->data, 128, b->size ? b->size : 4);
    b->address = to_guest(b->data);
    b->shared = new i32(1);
    int slot;
    {
        std::lock_guard<std::mutex> lock(mixer_mutex());
        slot = mixer_add_buffer_locked(b);
    }
    // A negative slot means the mixer did not take the buffer, and no object is made for it.
    const GuestAddress object = slot < 0 ? 0 : com_object_new(buffer_vtable, &kBufferType, b);
    if (!object) {
        // The local slot is used because b->slot is not set yet. The mixer must let go of the
        // record before its samples are freed below.
        if (slot >= 0) {
            std::lock_guard<std::mutex> lock(mixer_mutex());
            mixer_remove_buffer_locked(static_cast<u32>(slot));
        }
        drop_sound_data(b);
        delete b;
        shim_return(kEInvalidArg, 4);
        return;
    }
    // Set before the guest learns the object's address, since releasing the object hands this slot
    // back to the mixer.
    b->slot = static_cast<u32>(slot);
    guest_put<u32>(out, object);
    shim_return(kDsOk, 4);
}

void ds_GetCaps() {
    const GuestAddress caps = shim_arg(2);
    u32 size;
    if (!com_object_state(shim_arg(1), &kDirectSoundType) || !caps || !guest_get(caps, &size)) {
        shim_return(kEInvalidArg, 2);
        return;
    }
    // Only what the caller's record holds is written.
    const u32 cleared = size >= 4 ? size - 4 : 0;
    // A size below 4 leaves nothing to clear, and a null span is then accepted. The call succeeds
    // without writing a value.
    u8* record = guest_span(caps + 4, cleared);
    if (!record && cleared) {
        shim_return(kEInvalidArg, 2);
        return;
    }
    if (cleared) std::memset(record, 0, cleared);
    // The second and third values are kMinFrequency and kMaxFrequency and must stay in step with
    // them.
    const u32 fields[] = {0xF5F, 100, 100000, 1, 64, 64, 64, 64, 64, 64};
    // Value i ends at byte 4 * (i + 2) of the record. A caller's size of 16 gets the first three
    // values, as the fourth would end at 20.
    for (u32 i = 0; i < sizeof fields / 4 && 4 * (i + 2) <= size; ++i)
        guest_put<u32>(caps + 4 + 4 * i, fields[i]);
    shim_return(kDsOk, 2);
}

// Makes a second buffer with its own play state over the same samples. Format, volume, pan and
// gains are taken over from the source at this moment and change separately afterwards.
void ds_DuplicateSoundBuffer() {
    const GuestAddress original = shim_arg(2);
    const GuestAddress out = shim_arg(3);
    SoundBuffer* source = buffer_of(original);
    if (!com_object_state(shim_arg(1), &kDirectSoundType) || !source || !out ||
        !guest_range_ok(out, 4)) {
        shim_return(kEInvalidArg, 3);
        return;
    }
    auto* copy = new SoundBuffer(*source);
    copy->playing = 0;
    copy->position = 0;
    // Raised before anything can fail, so that drop_sound_data in the failure path balances it and
    // leaves the source's share intact.
    ++*copy->shared;
    int slot;
    {
        std::lock_guard<std::mutex> lock(mixer_mutex());
        slot = mixer_add_buffer_locked(copy);
    }
    const GuestAddress object = slot < 0 ? 0 : com_object_new(buffer_vtable, &kBufferType, copy);
    if (!object) {
        // Undone whole: neither the record nor the raised share stays behind.
        if (slot >= 0) {
            std::lock_guard<std::mutex> lock(mixer_mutex());
            mixer_remove_buffer_locked(static_cast<u32>(slot));
        }
        // copy->slot still holds the source's slot at this point, which is why the removal above
        // uses the local one; the copied value would take the source out of the mixer.
        drop_sound_data(copy);
        delete copy;
        guest_put<u32>(out, 0);
        shim_return(kEInvalidArg, 3);
        return;
    }
    copy->slot = static_cast<u32>(slot);
    guest_put<u32>(out, object);
    shim_return(kDsOk, 3);
}

void ds_SetCooperativeLevel() { shim_return(kDsOk, 3); }
void ds_Compact() { shim_return(kDsOk, 1); }
void ds_GetSpeakerConfig() {
    const GuestAddress out = shim_arg(2);
    shim_return(out && guest_put<u32>(out, kSpeakerStereo) ? kDsOk : kEInvalidArg, 2);
}
void ds_SetSpeakerConfig() { shim_return(kDsOk, 2); }
void ds_Initialize() { shim_return(kDsOk, 2); }

// --- IDirectSoundBuffer -------------------------------------------------------

void buf_GetCaps() {
    SoundBuffer* b = buffer_of(shim_arg(1));
    const GuestAddress caps = shim_arg(2);
    // Built before the checks, hence the guards against a null record. The values go in after the
    // first four bytes of the guest's record, which are left as they are.
    const u32 fields[4] = {b ? b->flags | kLocSoftware : 0, b ? b->size : 0, 0, 0};
    shim_return(b && caps && guest_copy_out(caps + 4, fields, sizeof fields) ? kDsOk : kEInvalidArg,
                2);
}

// Reports the play position in bytes and a write position 10 ms ahead of it while playing. Either
// output may be null.
void buf_GetCurrentPosition() {
    const GuestAddress self = shim_arg(1);
    const GuestAddress play_out = shim_arg(2);
    const GuestAddress write_out = shim_arg(3);
    SoundBuffer* b = buffer_of(self);
    if (!b || (play_out && !guest_range_ok(play_out, 4)) ||
        (write_out && !guest_range_ok(write_out, 4))) {
        shim_return(kEInvalidArg, 3);
        return;
    }
    u32 play = 0, lead = 0, playing;
    {
        std::lock_guard<std::mutex> lock(mixer_mutex());
        if (b->block_align) {
            // Positions are kept in frames and reported in bytes. At 22050 Hz with 4-byte frames
            // the lead is 220 frames, or 880 bytes.
            play = b->block_align * static_cast<u32>(b->position);
            lead = b->block_align * static_cast<u32>(b->frequency / 100);
        }
        playing = b->playing;
    }
    const u32 size = b->size;
    if (size) play %= size;
    // The write position wraps: in a 4096-byte buffer, play 4000 plus lead 880 gives 784. A
    // stopped buffer reports both positions equal, and an empty one reports 0 without dividing by
    // its size.
    const u32 write = size == 0 ? 0 : playing ? (play + lead) % size : play;
    // The nap lets other threads run, which may release this buffer.
    relieve_busy_poll(self, play);
    if (play_out) guest_put<u32>(play_out, play);
    if (write_out) guest_put<u32>(write_out, write);
    shim_return(kDsOk, 3);
}

void buf_GetFormat() {
    SoundBuffer* b = buffer_of(shim_arg(1));
    const GuestAddress format = shim_arg(2);
    const u32 allocated = shim_arg(3);
    const GuestAddress written = shim_arg(4);
    if (!b) {
        shim_return(kEInvalidArg, 4);
        return;
    }
    // The basic record takes 16 bytes. With room for 18 the trailing u16 is written as zero too. A
    // null format or a smaller size skips the record but still reports 18, so a caller can ask for
    // the size first.
    if (format && allocated > 15) {
        const i32 frequency = b->frequency;
        const WaveFormat f = {
            static_cast<u16>(kWaveFormatPcm), static_cast<u16>(b->channels),
            static_cast<u32>(frequency),      static_cast<u32>(frequency) * b->block_align,
            static_cast<u16>(b->block_align), static_cast<u16>(b->bits)};
        if (!guest_put(format, f) || (allocated > 17 && !guest_put<u16>(format + 16, 0))) {
            shim_return(kEInvalidArg, 4);
            return;
        }
    }
    if (written) guest_put<u32>(written, 18);
    shim_return(kDsOk, 4);
}

// GetVolume, GetPan, GetFrequency: a null pointer writes nothing.
template <i32 SoundBuffer::*Field>
void buf_get_value() {
    SoundBuffer* b = buffer_of(shim_arg(1));
    const GuestAddress out = shim_arg(2);
    if (!b || (out && !guest_range_ok(out, 4))) {
        shim_return(kEInvalidArg, 2);
        return;
    }
    i32 value;
    {
        std::lock_guard<std::mutex> lock(mixer_mutex());
        // The mutex covers only the read; the guest's memory is written after it is released.
        value = b->*Field;
    }
    if (out) guest_put<i32>(out, value);
    shim_return(kDsOk, 2);
}

void buf_GetStatus() {
    SoundBuffer* b = buffer_of(shim_arg(1));
    const GuestAddress out = shim_arg(2);
    if (!b || (out && !guest_range_ok(out, 4))) {
        shim_return(kEInvalidArg, 2);
        return;
    }
    u32 status = 0;
    {
        std::lock_guard<std::mutex> lock(mixer_mutex());
        // The looping bit is reported only while playing, so the answer is 0, 1 or 5.
        if (b->playing) status = kStatusPlaying | (b->looping ? kStatusLooping : 0);
    }
    if (out) guest_put<u32>(out, status);
    shim_return(kDsOk, 2);
}

void buf_Initialize() {
    shim_return(buffer_of(shim_arg(1)) ? kDsErrAlreadyInitialized : kEInvalidArg, 3);
}

// Hands out the guest addresses of a byte range as one or two pieces, the second one for a range
// that runs past the end. The guest then writes straight into the samples, and Unlock has nothing
// to copy back.
void buf_Lock() {
    SoundBuffer* b = buffer_of(shim_arg(1));
    u32 offset = shim_arg(2);
    u32 bytes = shim_arg(3);
    const GuestAddress ptr1 = shim_arg(4), len1 = shim_arg(5);
    const GuestAddress ptr2 = shim_arg(6), len2 = shim_arg(7);
    const u32 flags = shim_arg(8);
    if (!b) {
        shim_return(kEInvalidArg, 8);
        return;
    }
    if (b->primary) {
        shim_return(kDsErrPrioLevelNeeded, 8);
        return;
    }
    // The entire-buffer flag wins when both flags are given, and the guest's offset and length are
    // ignored.
    if (flags & kLockEntireBuffer) {
        offset = 0;
        bytes = b->size;
    } else if (flags & kLockFromWriteCursor) {
        std::lock_guard<std::mutex> lock(mixer_mutex());
        // The same 10 ms lead as in GetCurrentPosition, but applied whether or not the buffer
        // plays. The product is taken before the remainder: (220 + 100) * 4 = 1280 wraps to 256 in
        // a 1024-byte buffer.
        offset = b->block_align && b->size
                     ? b->block_align *
                           (static_cast<u32>(b->frequency / 100) + static_cast<u32>(b->position)) %
                           b->size
                     : 0;
    }
    // These limits keep the range to at most one wrap and the subtraction below from going
    // negative. An empty buffer fails here, since offset 0 is not below size 0.
    if (offset >= b->size || bytes > b->size) {
        shim_return(kEInvalidArg, 8);
        return;
    }
    count_lock(*b, bytes);
    // With size 1000, offset 800 and 300 bytes, the first piece is 200 bytes at 800 and the second
    // 100 bytes at the start. Without a wrap the second address and length are both 0.
    const u32 first = std::min(bytes, b->size - offset);
    const u32 second = bytes - first;
    for (auto [at, value] : {std::pair{ptr1, b->address + offset}, std::pair{len1, first},
                             std::pair{ptr2, second ? b->address : 0u}, std::pair{len2, second}})
        if (at && !guest_put<u32>(at, value)) {
            shim_return(kEInvalidArg, 8);
            return;
        }
    shim_return(kDsOk, 8);
}

// The position is left alone, so a stopped buffer resumes where it was. On a playing buffer the
// call only renews the looping choice.
void buf_Play() {
    SoundBuffer* b = buffer_of(shim_arg(1));
    const u32 flags = shim_arg(4);
    if (b) {
        std::lock_guard<std::mutex> lock(mixer_mutex());
        b->playing = 1;
        b->looping = flags & kPlayLooping;
    }
    shim_return(b ? kDsOk : kEInvalidArg, 4);
}

void buf_SetCurrentPosition() {
    SoundBuffer* b = buffer_of(shim_arg(1));
    const u32 position = shim_arg(2);
    if (!b || b->block_align == 0) {
        shim_return(kEInvalidArg, 2);
        return;
    }
    std::lock_guard<std::mutex> lock(mixer_mutex());
    // The byte position wraps at the buffer's size and is rounded down to a whole frame: 1010 in a
    // 1000-byte buffer with 4-byte frames becomes frame 2. The divisor 1 stands in for a size of
    // 0.
    b->position = (position % (b->size ? b->size : 1)) / b->block_align;
    shim_return(kDsOk, 2);
}

void buf_SetFormat() {
    SoundBuffer* b = buffer_of(shim_arg(1));
    const GuestAddress format = shim_arg(2);
    if (!b) {
        shim_return(kEInvalidArg, 2);
        return;
    }
    // A null format succeeds and changes nothing.
    if (format) {
        WaveFormat f;
        if (!guest_get(format, &f)) {
            shim_return(kEInvalidArg, 2);
            return;
        }
        if (!format_ok(f)) {
            shim_return(kDsErrBadFormat, 2);
            return;
        }
        std::lock_guard<std::mutex> lock(mixer_mutex());
        apply_format(b, f);
    }
    shim_return(kDsOk, 2);
}

// Serves SetVolume and SetPan. Both gains depend on volume and pan together, so they are worked
// out again under the same lock as the change, and the mixer never sees a new value with old
// gains.
template <i32 SoundBuffer::*Field>
void buf_set_gain_value() {
    SoundBuffer* b = buffer_of(shim_arg(1));
    if (b) {
        std::lock_guard<std::mutex> lock(mixer_mutex());
        b->*Field = static_cast<i32>(shim_arg(2));
        sound_gains(b->volume, b->pan, &b->left_gain, &b->right_gain);
    }
    shim_return(b ? kDsOk : kEInvalidArg, 2);
}

void buf_SetFrequency() {
    SoundBuffer* b = buffer_of(shim_arg(1));
    const u32 frequency = shim_arg(2);
    // 0 keeps the frequency; others must lie in the range GetCaps reports.
    if (!b || (frequency != 0 && !frequency_ok(frequency))) {
        shim_return(kEInvalidArg, 2);
        return;
    }
    if (frequency) {
        std::lock_guard<std::mutex> lock(mixer_mutex());
        b->frequency = static_cast<i32>(frequency);
    }
    shim_return(kDsOk, 2);
}

// Keeps the position and the looping choice; only the playing flag is cleared.
void buf_Stop() {
    SoundBuffer* b = buffer_of(shim_arg(1));
    if (b) {
        std::lock_guard<std::mutex> lock(mixer_mutex());
        b->playing = 0;
    }
    shim_return(b ? kDsOk : kEInvalidArg, 1);
}

// Unlock and Restore only check the object, because the guest wrote directly into the buffer's own
// memory.
void buf_Unlock() { shim_return(buffer_of(shim_arg(1)) ? kDsOk : kEInvalidArg, 5); }
void buf_Restore() { shim_return(buffer_of(shim_arg(1)) ? kDsOk : kEInvalidArg, 1); }

// The order is the interface's published method order. The guest calls methods by their place in
// the table, so an entry moved or left out would send calls to the wrong shim. The null pair ends
// the table.
const ShimTable direct_sound_methods[] = {
    {"IDirectSound::QueryInterface", com_query_interface},
    {"IDirectSound::AddRef", com_add_ref},
    {"IDirectSound::Release", com_release},
    {"IDirectSound::CreateSoundBuffer", ds_CreateSoundBuffer},
    {"IDirectSound::GetCaps", ds_GetCaps},
    {"IDirectSound::DuplicateSoundBuffer", ds_DuplicateSoundBuffer},
    {"IDirectSound::SetCooperativeLevel", ds_SetCooperativeLevel},
    {"IDirectSound::Compact", ds_Compact},
    {"IDirectSound::GetSpeakerConfig", ds_GetSpeakerConfig},
    {"IDirectSound::SetSpeakerConfig", ds_SetSpeakerConfig},
    {"IDirectSound::Initialize", ds_Initialize},
    {nullptr, nullptr},
};

// As above, the entries follow the published order. The templates give each property its own
// function without repeating the checks and locking.
const ShimTable buffer_methods[] = {
    {"IDirectSoundBuffer::QueryInterface", com_query_interface},
    {"IDirectSoundBuffer::AddRef", com_add_ref},
    {"IDirectSoundBuffer::Release", com_release},
    {"IDirectSoundBuffer::GetCaps", buf_GetCaps},
    {"IDirectSoundBuffer::GetCurrentPosition", buf_GetCurrentPosition},
    {"IDirectSoundBuffer::GetFormat", buf_GetFormat},
    {"IDirectSoundBuffer::GetVolume", buf_get_value<&SoundBuffer::volume>},
    {"IDirectSoundBuffer::GetPan", buf_get_value<&SoundBuffer::pan>},
    {"IDirectSoundBuffer::GetFrequency", buf_get_value<&SoundBuffer::frequency>},
    {"IDirectSoundBuffer::GetStatus", buf_GetStatus},
    {"IDirectSoundBuffer::Initialize", buf_Initialize},
    {"IDirectSoundBuffer::Lock", buf_Lock},
    {"IDirectSoundBuffer::Play", buf_Play},
    {"IDirectSoundBuffer::SetCurrentPosition", buf_SetCurrentPosition},
    {"IDirectSoundBuffer::SetFormat", buf_SetFormat},
    {"IDirectSoundBuffer::SetVolume", buf_set_gain_value<&SoundBuffer::volume>},
    {"IDirectSoundBuffer::SetPan", buf_set_gain_value<&SoundBuffer::pan>},
    {"IDirectSoundBuffer::SetFrequency", buf_SetFrequency},
    {"IDirectSoundBuffer::Stop", buf_Stop},
    {"IDirectSoundBuffer::Unlock", buf_Unlock},
    {"IDirectSoundBuffer::Restore", buf_Restore},
    {nullptr, nullptr},
};

// May be called repeatedly; a table that exists is kept, so all objects of a type share one.
void make_vtables() {
    if (!ds_vtable) ds_vtable = com_make_vtable(direct_sound_methods);
    if (!buffer_vtable) buffer_vtable = com_make_vtable(buffer_methods);
}

}  // namespace

void DirectSoundCreate() {
    const GuestAddress out = shim_arg(2);
    if (!out || !guest_range_ok(out, 4)) {
        shim_return(kEInvalidArg, 3);
        return;
    }
    // When audio cannot be opened no object is made; the guest then finds 0 in its output along
    // with the no-driver error.
    const GuestAddress object = audio_open() ? new_direct_sound() : 0;
    guest_put<u32>(out, object);
    shim_return(object ? kDsOk : kDsErrNoDriver, 3);
}

// Reports a single device by calling the guest's callback once, with a null device id and the
// caller's context passed through. The two strings are made on first use and kept for later calls.
void DirectSoundEnumerateA() {
    static GuestAddress description, module;
    const u32 callback = shim_arg(1);
    const u32 context = shim_arg(2);
    if (!callback) {
        shim_return(kEInvalidArg, 2);
        return;
    }
    if (!description) description = guest_strdup("Primary Sound Driver");
    if (!module) module = guest_strdup("");
    const u32 args[4] = {0, description, module, context};
    call_guest(callback, 4, args);
    shim_return(kDsOk, 2);
}

// Each function is listed by name and by ordinal, so both kinds of import reach the same shim.
const ShimTable dsound_table[] = {
    {"DirectSoundCreate", DirectSoundCreate},
    {"dsound.dll#1", DirectSoundCreate},
    {"DirectSoundEnumerateA", DirectSoundEnumerateA},
    {"dsound.dll#2", DirectSoundEnumerateA},
    {nullptr, nullptr},
};

// The COM route to the same object. The requested interface id is not looked at, and the result is
// returned to the caller instead of going through shim_return.
u32 dsound_class_factory(const Guid*, GuestAddress ppv) {
    const GuestAddress object = audio_open() ? new_direct_sound() : 0;
    if (ppv) guest_put<u32>(ppv, object);
    return object ? kDsOk : kDsErrNoDriver;
}

void register_dsound_class() { com_register_class(kClsidDirectSound, dsound_class_factory); }

// Each argument is handled on its own, so one may be replaced while a null puts the real function
// back for the other.
void set_dsound_clock(u64 (*now_us)(), void (*nap_us)(u32)) {
    dsound_now_us = now_us ? now_us : real_now_us;
    dsound_nap_us = nap_us ? nap_us : real_nap_us;
}

int dsound_buffer_slot(GuestAddress buffer) {
    SoundBuffer* b = buffer_of(buffer);
    return b ? static_cast<int>(b->slot) : -1;
}

// The number of buffers sharing this one's samples: 1 for a new buffer, 2 after one duplicate, and
// -1 when the address is not a buffer.
int dsound_buffer_shares(GuestAddress buffer) {
    SoundBuffer* b = buffer_of(buffer);
    return b ? *b->shared : -1;
}
