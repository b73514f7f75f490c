// DirectSound through its shims, with the device counted as open and the
// mixer run by the test: buffer formats, Lock's two parts, the cursors, the
// busy-poll nap, duplicates, the class factory and the mixer behind it all.
#include "winui/dsound.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/boot_tables.h"
#include "runtime/guest_access.h"
#include "runtime/guest_memory.h"
#include "tests/support/shim_harness.h"
#include "winui/mixer.h"

namespace {

// Flag bits of the DirectSound interface: the first goes into the buffer description's flags, the
// two below into Lock's last argument.
constexpr u32 kPrimary = 1;
constexpr u32 kFromWriteCursor = 1, kEntireBuffer = 2;

// Runs one shim by name and answers its eax. The argument count doubles as a check: a stdcall
// function pops its own arguments, so a list that is one short or one long fails here. For a
// method the list must begin with the object itself.
u32 call(const char* name, std::initializer_list<u32> args) {
    ShimCall c = run_shim(name, args);
    EXPECT_TRUE(pops_stdcall(c, static_cast<u32>(args.size()))) << name;
    return c.eax;
}

// Builds the 18-byte format block in guest memory. With align left at -1 the block size is worked
// out, 2 channels of 16 bits giving 4 bytes; passing an align makes a block that contradicts the
// other fields. The last two bytes, at offset 16, are not set here.
GuestAddress wave_format(u32 tag, u32 channels, u32 rate, u32 bits, i32 align = -1) {
    const u32 block = align < 0 ? channels * bits / 8 : static_cast<u32>(align);
    GuestAddress f = alloc_guest_buffer(18);
    guest_put<u16>(f, static_cast<u16>(tag));
    guest_put<u16>(f + 2, static_cast<u16>(channels));
    guest_put<u32>(f + 4, rate);
    guest_put<u32>(f + 8, rate * block);
    guest_put<u16>(f + 12, static_cast<u16>(block));
    guest_put<u16>(f + 14, static_cast<u16>(bits));
    return f;
}

u32 word(GuestAddress at) {
    u32 v = 0;
    guest_get(at, &v);
    return v;
}

// Fake poll clock: every reading is 10 µs on; naps are counted.
u64 fake_us = 0;
u32 naps = 0;
// Time moves by being read, so a handful of polls spans well under a millisecond without any real
// waiting. Tests add to fake_us to jump further.
u64 fake_now_us() { return fake_us += 10; }
// Checks the length asked for and returns at once; the fake clock does not move during a nap.
void fake_nap(u32 us) {
    EXPECT_EQ(us, 300u);
    ++naps;
}

// The callback's four arguments from its latest call. It is a global because a shim takes no
// parameters of its own; a second call would overwrite the first.
std::vector<u32> enumerated;
void enum_callback() {
    enumerated = {shim_arg(1), shim_arg(2), shim_arg(3), shim_arg(4)};
    // Answers 1, so that the enumeration may go on, and pops the four arguments as a stdcall
    // callback must.
    shim_return(1, 4);
}
const ShimTable test_table[] = {{"test.EnumCallback", enum_callback}, {nullptr, nullptr}};

// Gives each test one DirectSound object and keeps a list of the buffers made through create, so
// that TearDown can release them and then prove that no COM object is left over.
class DirectSound : public testing::Test {
protected:
    void SetUp() override {
        // Both tables go in before the first call, since the shims are looked up by name.
        harness_register(dsound_table);
        harness_register(test_table);
        audio_open_without_device();
        // The expected positions rest on this rate: a buffer at 22050 Hz moves one frame for every
        // two frames mixed, one at 44100 Hz moves one for one.
        set_mixer_output_rate(44100);
        set_master_volume(1.0f);
        const GuestAddress out = put_guest_word();
        ASSERT_EQ(call("DirectSoundCreate", {0, out, 0}), kDsOk);
        ds_ = word(out);
        ASSERT_NE(ds_, 0u);
    }
    void TearDown() override {
        // The clock is global state, so a fake one must not stay behind for the next test.
        set_dsound_clock(nullptr, nullptr);
        // Buffers go before the object that made them. One that a test has released itself must
        // have been taken off the list with forget, or it would be released twice here.
        for (GuestAddress b : made_) call("IDirectSoundBuffer::Release", {b});
        call("IDirectSound::Release", {ds_});
        // Counts what is alive in the whole process, so a reference leaked by any call in the test
        // shows up here.
        EXPECT_EQ(com_object_live_count(), 0u);
    }

    // CreateSoundBuffer's answer; *made the buffer (0 when refused).
    u32 create(u32 flags, u32 bytes, GuestAddress format, GuestAddress* made = nullptr) {
        // The 20-byte buffer description: its own size, flags, buffer bytes, a reserved word at
        // offset 12 that is left alone, and the address of the format at 16.
        const GuestAddress desc = alloc_guest_buffer(20);
        guest_put<u32>(desc, 20);
        guest_put<u32>(desc + 4, flags);
        guest_put<u32>(desc + 8, bytes);
        guest_put<u32>(desc + 16, format);
        // Starts at 0, so a refused call that writes nothing reads back as no buffer and adds
        // nothing to the list.
        const GuestAddress out = put_guest_word(0);
        const u32 hr = call("IDirectSound::CreateSoundBuffer", {ds_, desc, out, 0});
        if (word(out)) made_.push_back(word(out));
        if (made) *made = word(out);
        return hr;
    }
    // A secondary buffer that must succeed. Without a format it plays as 22050 Hz, 16-bit stereo,
    // which the 880-byte distance in the Lock test relies on.
    GuestAddress buffer(u32 bytes, GuestAddress format = 0) {
        GuestAddress b = 0;
        EXPECT_EQ(create(0, bytes, format, &b), kDsOk);
        return b;
    }
    // Call this for each buffer the test releases for good, before TearDown runs.
    void forget(GuestAddress b) { std::erase(made_, b); }
    // GetCurrentPosition's two cursors.
    std::pair<u32, u32> cursors(GuestAddress b) {
        const GuestAddress play = put_guest_word(), write = put_guest_word();
        EXPECT_EQ(call("IDirectSoundBuffer::GetCurrentPosition", {b, play, write}), kDsOk);
        return {word(play), word(write)};
    }
    // Bit 1 means playing and bit 4 looping: 5 is a looping buffer, 1 a one-shot, 0 a stopped one.
    static u32 status(GuestAddress b) {
        const GuestAddress out = put_guest_word();
        EXPECT_EQ(call("IDirectSoundBuffer::GetStatus", {b, out}), kDsOk);
        return word(out);
    }
    // Runs the mixer's callback on the test's own thread, so play cursors move by exactly the
    // frames asked for. A frame is 4 bytes: the left sample of frame i is at 2 * i, the right one
    // just after it.
    static std::vector<i16> mix(u32 frames) {
        std::vector<i16> out(frames * 2);
        mixer_callback(nullptr, reinterpret_cast<u8*>(out.data()), static_cast<int>(frames * 4));
        return out;
    }
    // Lock's two parts as {pointer 1 - data, bytes 1, pointer 2, bytes 2}.
    u32 lock(GuestAddress b, u32 offset, u32 bytes, u32 flags, u32 parts[4]) {
        // The four words are passed in the order of parts. Pointers come back as guest addresses,
        // so a test finds the start of the data by subtracting the offset it locked.
        GuestAddress out[4];
        for (auto& o : out) o = put_guest_word();
        const u32 hr = call("IDirectSoundBuffer::Lock",
                            {b, offset, bytes, out[0], out[1], out[2], out[3], flags});
        for (int i = 0; i < 4; ++i) parts[i] = word(out[i]);
        return hr;
    }

    GuestAddress ds_ = 0;
    std::vector<GuestAddress> made_;
};

// The boot tables refer to this table by position and carry its length, so adding, removing or
// moving an entry has to be matched there. The ordinal entries let a program import by number:
// number 1 must reach the same shim as the first name.
TEST(DsoundTable, IsWholeAndInItsBootPlace) {
    EXPECT_EQ(boot_tables[12].table, dsound_table);
    u32 n = 0;
    while (dsound_table[n].name) ++n;
    EXPECT_EQ(n, boot_tables[12].full_count);
    EXPECT_STREQ(dsound_table[1].name, "dsound.dll#1");
    EXPECT_EQ(dsound_table[1].shim, dsound_table[0].shim);
    EXPECT_STREQ(dsound_table[3].name, "dsound.dll#2");
}

TEST_F(DirectSound, CreateChecksItsOutPointer) {
    EXPECT_EQ(call("DirectSoundCreate", {0, 0, 0}), kEInvalidArg);
    // 0x1000 stands for an address outside guest memory: it must be refused like a null pointer,
    // not written to.
    EXPECT_EQ(call("DirectSoundCreate", {0, 0x1000, 0}), kEInvalidArg);
}

// Formats the mixer cannot read within a frame, or steps it cannot take,
// are refused before a buffer exists.
TEST_F(DirectSound, CreateSoundBufferRefusesFormatsTheMixerCannotPlay) {
    // Refusals are logged, so stderr is captured around the whole table and searched afterwards.
    testing::internal::CaptureStderr();
    const struct {
        const char* what;
        GuestAddress format;
        u32 answer;
    } cases[] = {
        {"16-bit stereo", wave_format(1, 2, 22050, 16), kDsOk},
        {"8-bit mono", wave_format(1, 1, 11025, 8), kDsOk},
        {"IEEE float", wave_format(3, 2, 44100, 32), kEInvalidArg},
        {"24-bit", wave_format(1, 2, 44100, 24), kEInvalidArg},
        {"six channels", wave_format(1, 6, 44100, 16), kEInvalidArg},
        {"block align below a frame", wave_format(1, 2, 22050, 16, 1), kEInvalidArg},
        {"block align above a frame", wave_format(1, 1, 22050, 16, 8), kEInvalidArg},
        {"rate that turns negative", wave_format(1, 2, 0x80000000, 16), kEInvalidArg},
        {"rate 0", wave_format(1, 2, 0, 16), kEInvalidArg},
        {"rate below 100", wave_format(1, 2, 99, 16), kEInvalidArg},
        {"rate above 100000", wave_format(1, 2, 100001, 16), kEInvalidArg},
        {"format not in memory", 0x1000, kEInvalidArg},
    };
    // Limits are tested just outside their edge: 99 and 100001 fail, as the range runs from 100 to
    // 100000. The rate 0x80000000 is negative as a signed number, and times a 4-byte block it
    // wraps to 0 in 32 bits.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(create(0, 4096, c.format), c.answer);
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[dsound] buffer format tag 3, 32 bits, 2 channels: not PCM this mixer "
                       "plays\n"),
              std::string::npos)
        << log;
    // The two accepted formats made a buffer each; none of the refused ones left anything in the
    // out word.
    EXPECT_EQ(made_.size(), 2u);
    EXPECT_EQ(call("IDirectSound::CreateSoundBuffer", {ds_, 0, put_guest_word(), 0}), kEInvalidArg);
}

TEST_F(DirectSound, SetFormatAndSetFrequencyKeepToWhatTheMixerPlays) {
    // Starts as 16-bit stereo at 22050 Hz and is changed to 8-bit mono at 11025 Hz. All later
    // readings must show the second format, which proves that the refused ones in between changed
    // nothing.
    const GuestAddress b = buffer(4096, wave_format(1, 2, 22050, 16));
    EXPECT_EQ(call("IDirectSoundBuffer::SetFormat", {b, wave_format(1, 1, 11025, 8)}), kDsOk);
    const struct {
        const char* what;
        GuestAddress format;
    } bad[] = {
        {"block align 1 for 16-bit stereo", wave_format(1, 2, 22050, 16, 1)},
        {"12 bits", wave_format(1, 1, 22050, 12)},
        {"rate 2^31", wave_format(1, 2, 0x80000000, 16)},
        {"tag 2", wave_format(2, 1, 22050, 8)},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.what);
        // The same kinds of mistake get a different error here than from CreateSoundBuffer, which
        // answers with the invalid argument code.
        EXPECT_EQ(call("IDirectSoundBuffer::SetFormat", {b, c.format}), kDsErrBadFormat);
    }
    // A null format is accepted and leaves the current one as it was.
    EXPECT_EQ(call("IDirectSoundBuffer::SetFormat", {b, 0}), kDsOk);
    // Two bytes more than the format needs: the call is told 20, must write 18 and report 18, and
    // the sentinel in byte 18 shows that it stopped there.
    const GuestAddress f = sentinel_buffer(20), written = put_guest_word();
    EXPECT_EQ(call("IDirectSoundBuffer::GetFormat", {b, f, 20, written}), kDsOk);
    EXPECT_EQ(guest_read16(f), 1u);
    EXPECT_EQ(guest_read16(f + 2), 1u);
    EXPECT_EQ(word(f + 4), 11025u);
    // Bytes per second: 11025 frames of one byte each.
    EXPECT_EQ(word(f + 8), 11025u);
    EXPECT_EQ(guest_read16(f + 12), 1u);
    EXPECT_EQ(guest_read16(f + 14), 8u);
    EXPECT_EQ(guest_read16(f + 16), 0u);
    EXPECT_EQ(guest_read8(f + 18), kSentinel);
    EXPECT_EQ(word(written), 18u);

    const GuestAddress freq = put_guest_word();
    // Rate 0 is accepted and the frequency still reads as the format's 11025 afterwards; the other
    // three are refused and leave it alone too.
    for (u32 rate : {0u, 100001u, 0x80000000u, 99u}) {
        const u32 want = rate == 0 ? kDsOk : kEInvalidArg;
        EXPECT_EQ(call("IDirectSoundBuffer::SetFrequency", {b, rate}), want) << rate;
    }
    EXPECT_EQ(call("IDirectSoundBuffer::GetFrequency", {b, freq}), kDsOk);
    EXPECT_EQ(word(freq), 11025u);
    EXPECT_EQ(call("IDirectSoundBuffer::SetFrequency", {b, 100000}), kDsOk);
    EXPECT_EQ(call("IDirectSoundBuffer::GetFrequency", {b, freq}), kDsOk);
    EXPECT_EQ(word(freq), 100000u);
    EXPECT_EQ(call("IDirectSoundBuffer::GetFrequency", {b, 0}), kDsOk);
}

TEST_F(DirectSound, LockAnswersOneOrTwoParts) {
    const GuestAddress b = buffer(0x10000);
    u32 p[4];
    // 0xF000 + 0x1000 ends exactly at the buffer's end, which is not a wrap: the second part is
    // null with no bytes.
    ASSERT_EQ(lock(b, 0xF000, 0x1000, 0, p), kDsOk);
    const GuestAddress data = p[0] - 0xF000;
    EXPECT_EQ(p[1], 0x1000u);
    EXPECT_EQ(p[2], 0u);
    EXPECT_EQ(p[3], 0u);
    // This one runs 0x800 bytes past the end, so it is split: 0x800 bytes up to the end and 0x800
    // from the start.
    ASSERT_EQ(lock(b, 0xF800, 0x1000, 0, p), kDsOk);
    EXPECT_EQ(p[0], data + 0xF800);
    EXPECT_EQ(p[1], 0x800u);
    EXPECT_EQ(p[2], data);
    EXPECT_EQ(p[3], 0x800u);
    // With this flag the offset and the length are ignored and the whole buffer comes back as one
    // part.
    ASSERT_EQ(lock(b, 0x1234, 7, kEntireBuffer, p), kDsOk);
    EXPECT_EQ(p[0], data);
    EXPECT_EQ(p[1], 0x10000u);
    EXPECT_TRUE(guest_range_ok(data, 0x10000));
    // The write cursor lies 10 ms (220 frames at 22050) past the play cursor.
    call("IDirectSoundBuffer::SetCurrentPosition", {b, 400});
    // The offset 0 is ignored in favour of the write cursor: 400 + 220 frames of 4 bytes = 1280.
    // The distance counts here although the buffer is stopped, whereas GetCurrentPosition reports
    // both cursors as equal then.
    ASSERT_EQ(lock(b, 0, 16, kFromWriteCursor, p), kDsOk);
    EXPECT_EQ(p[0], data + 400 + 880);
    // The offset must lie inside the buffer, so one equal to its size is refused; so is a length
    // greater than the whole buffer.
    EXPECT_EQ(lock(b, 0x10000, 4, 0, p), kEInvalidArg);
    EXPECT_EQ(lock(b, 0, 0x10001, 0, p), kEInvalidArg);

    GuestAddress primary;
    // A primary buffer is made with no size and no format, and its data cannot be locked.
    ASSERT_EQ(create(kPrimary, 0, 0, &primary), kDsOk);
    EXPECT_EQ(lock(primary, 0, 16, 0, p), kDsErrPrioLevelNeeded);
    const GuestAddress caps = sentinel_buffer(20);
    EXPECT_EQ(call("IDirectSoundBuffer::GetCaps", {primary, caps}), kDsOk);
    // Flag 8 says that the buffer is in software. The size reads 16384 although 0 was asked for.
    EXPECT_EQ(word(caps + 4), kPrimary | 8u);
    EXPECT_EQ(word(caps + 8), 16384u);
    EXPECT_EQ(word(caps + 12), 0u);
    // The caller's size field is left unwritten, even when it holds nonsense.
    EXPECT_EQ(guest_read8(caps), kSentinel);
}

TEST_F(DirectSound, CursorsFollowThePlayPosition) {
    const GuestAddress b = buffer(0x10000, wave_format(1, 2, 22050, 16));
    EXPECT_EQ(cursors(b), (std::pair<u32, u32>{0, 0}));
    call("IDirectSoundBuffer::SetCurrentPosition", {b, 4000});
    // While stopped, the write cursor sits on the play cursor; once playing it runs 880 bytes
    // ahead.
    EXPECT_EQ(cursors(b), (std::pair<u32, u32>{4000, 4000}));
    call("IDirectSoundBuffer::Play", {b, 0, 0, 1});
    EXPECT_EQ(status(b), 5u);
    EXPECT_EQ(cursors(b), (std::pair<u32, u32>{4000, 4880}));
    // The write cursor wraps.
    call("IDirectSoundBuffer::SetCurrentPosition", {b, 0x10000 - 40 + 0x10000});
    // The position is taken modulo the size: 0x1FFD8 becomes 0xFFD8, 40 bytes before the end, and
    // 880 bytes on from there is 840 past the start.
    EXPECT_EQ(cursors(b), (std::pair<u32, u32>{0xFFD8, 840}));
    // The mixer moves the play cursor: 1024 output frames are 512 at 22050.
    call("IDirectSoundBuffer::SetCurrentPosition", {b, 0});
    mix(1024);
    // 512 source frames of 4 bytes.
    EXPECT_EQ(cursors(b).first, 2048u);
    call("IDirectSoundBuffer::Stop", {b});
    EXPECT_EQ(status(b), 0u);
    // Stop keeps the position, unlike a one-shot reaching its end.
    EXPECT_EQ(cursors(b), (std::pair<u32, u32>{2048, 2048}));
    EXPECT_EQ(call("IDirectSoundBuffer::GetCurrentPosition", {b, 0, 0}), kDsOk);
    EXPECT_EQ(call("IDirectSoundBuffer::GetCurrentPosition", {b, 0x1000, 0}), kEInvalidArg);
}

TEST_F(DirectSound, AOneShotStopsAndRewindsAtItsEnd) {
    // 400 bytes of 16-bit mono are 200 frames, and at the output rate each is heard once, so the
    // sound ends inside the 256 frames mixed below.
    const GuestAddress b = buffer(400, wave_format(1, 1, 44100, 16));
    u32 p[4];
    ASSERT_EQ(lock(b, 0, 400, 0, p), kDsOk);
    for (u32 i = 0; i < 200; ++i) guest_write16(p[0] + 2 * i, 1000);
    call("IDirectSoundBuffer::SetVolume", {b, static_cast<u32>(-600)});
    call("IDirectSoundBuffer::SetPan", {b, static_cast<u32>(-10000)});
    call("IDirectSoundBuffer::Play", {b, 0, 0, 0});
    EXPECT_EQ(status(b), 1u);
    const std::vector<i16> out = mix(256);
    // Volume is in hundredths of a decibel: -600 is 10^(-0.3), about 0.5012, so 1000 becomes about
    // 501. The pan of -10000 leaves the right side silent.
    EXPECT_NEAR(out[0], 1000 * 0.5012, 1);
    EXPECT_EQ(out[1], 0);
    // Frame 199 is the last of the sound and frame 200 must be silence, not a repeat. Reaching the
    // end clears the status and takes the cursor back to 0.
    EXPECT_EQ(out[2 * 199], out[0]);
    EXPECT_EQ(out[2 * 200], 0);
    EXPECT_EQ(status(b), 0u);
    EXPECT_EQ(cursors(b).first, 0u);
    const GuestAddress v = put_guest_word();
    call("IDirectSoundBuffer::GetPan", {b, v});
    EXPECT_EQ(word(v), static_cast<u32>(-10000));
    call("IDirectSoundBuffer::GetVolume", {b, v});
    EXPECT_EQ(word(v), static_cast<u32>(-600));
}

TEST_F(DirectSound, EightBitBuffersStartSilent) {
    const GuestAddress b = buffer(64, wave_format(1, 1, 22050, 8));
    u32 p[4];
    ASSERT_EQ(lock(b, 0, 64, 0, p), kDsOk);
    // 8-bit samples are unsigned with their middle at 128; memory filled with zeros would sound as
    // a full negative level.
    for (u32 i = 0; i < 64; ++i) ASSERT_EQ(guest_read8(p[0] + i), 128u) << i;
}

// The eighth repeat of the same answer within a millisecond, and every one
// after it, naps with the big lock released.
TEST_F(DirectSound, RepeatedPollsNap) {
    set_dsound_clock(fake_now_us, fake_nap);
    const GuestAddress a = buffer(4096), b = buffer(4096);
    // The counter is global and may hold naps from another test.
    naps = 0;
    // One first answer and seven repeats; the ninth poll is the eighth repeat and the first to
    // nap.
    for (int i = 0; i < 8; ++i) cursors(a);
    EXPECT_EQ(naps, 0u);
    cursors(a);
    EXPECT_EQ(naps, 1u);
    cursors(a);
    EXPECT_EQ(naps, 2u);
    cursors(b);  // another buffer starts the count again
    // With the poll above this makes eight on b, again one short of a nap.
    for (int i = 0; i < 7; ++i) cursors(b);
    EXPECT_EQ(naps, 2u);
    // Without this jump the next poll would be b's eighth repeat and would nap.
    fake_us += 5000;  // a poll more than a millisecond later does too
    cursors(b);
    EXPECT_EQ(naps, 2u);
}

// Another thread may release the buffer while a poll naps without the lock.
GuestAddress released_in_nap = 0;
// Stands in for the other thread by releasing the buffer from inside the nap, which works because
// the lock is free at that point. Clearing the address makes it happen once and shows the test
// that the nap took place.
void nap_releasing(u32) {
    if (released_in_nap) run_shim("IDirectSoundBuffer::Release", {released_in_nap});
    released_in_nap = 0;
}

TEST_F(DirectSound, ABufferReleasedDuringThePollsNapStillGetsItsAnswer) {
    set_dsound_clock(fake_now_us, nap_releasing);
    const GuestAddress b = buffer(4096, wave_format(1, 2, 22050, 16));
    call("IDirectSoundBuffer::SetCurrentPosition", {b, 400});
    call("IDirectSoundBuffer::Play", {b, 0, 0, 1});
    for (int i = 0; i < 8; ++i) cursors(b);
    released_in_nap = b;
    // The release comes during the next poll, so TearDown must not repeat it.
    forget(b);
    // The answer is the one from before the release, 400 and 400 + 880, so it must not depend on
    // the buffer still being there after the nap.
    EXPECT_EQ(cursors(b), (std::pair<u32, u32>{400, 1280}));
    EXPECT_EQ(released_in_nap, 0u);
    EXPECT_EQ(dsound_buffer_slot(b), -1);
}

// With HLE_SND_STATS, a line every 5 s of locks: how much sound they wrote.
// The switch is looked up once, so it is on for the whole program.
const bool stats_switch_on = setenv("HLE_SND_STATS", "1", 1) == 0;

TEST_F(DirectSound, LockStatisticsEveryFiveSeconds) {
    ASSERT_TRUE(stats_switch_on);
    set_dsound_clock(fake_now_us, fake_nap);
    const GuestAddress b = buffer(0x8000, wave_format(1, 2, 22050, 16));
    u32 p[4];
    // Whatever locks came before, this ends their period and starts one now.
    testing::internal::CaptureStderr();
    lock(b, 0, 16, 0, p);
    // Six seconds is past the period, so the next lock prints a line and starts a new period with
    // its count at zero.
    fake_us += 6000000;
    lock(b, 0, 16, 0, p);
    EXPECT_NE(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
    lock(b, 0, 0x4000, 0, p);
    // Ten milliseconds short of five seconds. The gap is wide enough that the 10 µs added by each
    // clock reading cannot close it.
    fake_us += 4990000;
    lock(b, 0, 0x4000, 0, p);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
    fake_us += 10000;
    lock(b, 0x4000, 0x2000, 0, p);
    // 0x4000 + 0x4000 + 0x2000 is 40960 bytes, at 88200 bytes a second 0.46 s, printed as 0.5. The
    // lock that ends the period is counted in it, and its length is the 8192 shown.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[sound] 3 locks, 0.5 s of sound written in 5.0 s (last: 22050 Hz, 2 ch, buffer "
              "32768 bytes, lock 8192)\n");
    // The next period began with that lock.
    testing::internal::CaptureStderr();
    fake_us += 1000000;
    lock(b, 0, 16, 0, p);
    fake_us += 3990000;
    lock(b, 0, 16, 0, p);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
    fake_us += 10000;
    lock(b, 0, 16, 0, p);
    // Three locks of 16 bytes round to 0.0 s; a count of 3 shows that the lock ending the last
    // period was not counted again.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[sound] 3 locks, 0.0 s of sound written in 5.0 s (last: 22050 Hz, 2 ch, buffer "
              "32768 bytes, lock 16)\n");
}

TEST_F(DirectSound, DuplicatesShareTheDataAndStartStopped) {
    // Every setting gets a value of its own before the copy, so that a default cannot pass for a
    // copied one. Volume, pan and frequency carry over; position and playing do not.
    const GuestAddress a = buffer(4096, wave_format(1, 2, 22050, 16));
    call("IDirectSoundBuffer::SetVolume", {a, static_cast<u32>(-300)});
    call("IDirectSoundBuffer::SetPan", {a, 200});
    call("IDirectSoundBuffer::SetFrequency", {a, 30000});
    call("IDirectSoundBuffer::SetCurrentPosition", {a, 400});
    call("IDirectSoundBuffer::Play", {a, 0, 0, 1});
    const GuestAddress out = put_guest_word();
    ASSERT_EQ(call("IDirectSound::DuplicateSoundBuffer", {ds_, a, out}), kDsOk);
    const GuestAddress d = word(out);
    made_.push_back(d);
    EXPECT_EQ(status(d), 0u);
    EXPECT_EQ(cursors(d).first, 0u);
    const GuestAddress v = put_guest_word();
    call("IDirectSoundBuffer::GetVolume", {d, v});
    EXPECT_EQ(word(v), static_cast<u32>(-300));
    call("IDirectSoundBuffer::GetPan", {d, v});
    EXPECT_EQ(word(v), 200u);
    call("IDirectSoundBuffer::GetFrequency", {d, v});
    EXPECT_EQ(word(v), 30000u);
    EXPECT_EQ(dsound_buffer_shares(a), 2);
    u32 pa[4], pd[4];
    lock(a, 0, 16, 0, pa);
    lock(d, 0, 16, 0, pd);
    // Equal addresses: the duplicate reads and writes the same samples and has no copy of them.
    EXPECT_EQ(pa[0], pd[0]);
    // The data outlives the first release.
    EXPECT_EQ(call("IDirectSoundBuffer::Release", {a}), 0u);
    forget(a);
    EXPECT_EQ(dsound_buffer_shares(d), 1);
    // Writing through the duplicate's pointer shows that the memory is still there after the
    // source has gone.
    guest_write32(pd[0], 0x12345678);
    EXPECT_EQ(guest_read32(pd[0]), 0x12345678u);
    // The source has been released by now, so its old address no longer names a buffer.
    EXPECT_EQ(call("IDirectSound::DuplicateSoundBuffer", {ds_, a, out}), kEInvalidArg);
    EXPECT_EQ(call("IDirectSound::DuplicateSoundBuffer", {ds_, d, 0}), kEInvalidArg);
}

// With every slot taken a duplicate is refused and undone: the source's data
// is shared by no one else afterwards.
TEST_F(DirectSound, ADuplicateWithoutAFreeSlotLeavesNothingBehind) {
    const GuestAddress a = buffer(64);
    // Fills the slots until a buffer is refused; the list then holds a and all the others, one for
    // each slot.
    while (create(0, 16, 0) == kDsOk) {
    }
    EXPECT_EQ(made_.size(), kSoundBufferSlots);
    const GuestAddress out = put_guest_word();
    EXPECT_EQ(call("IDirectSound::DuplicateSoundBuffer", {ds_, a, out}), kEInvalidArg);
    EXPECT_EQ(word(out), 0u);
    EXPECT_EQ(dsound_buffer_shares(a), 1);
    // One object for each slot and the DirectSound object itself; a half-made duplicate would add
    // one.
    EXPECT_EQ(com_object_live_count(), kSoundBufferSlots + 1);
}

TEST_F(DirectSound, TheRestOfTheInterfaces) {
    const GuestAddress caps = sentinel_buffer(100);
    // The first word tells the call how much room there is. It fills that many bytes and no more,
    // which the sentinel at 96 checks, and the size of 8 further down gets just one field after
    // it.
    guest_put<u32>(caps, 96);
    EXPECT_EQ(call("IDirectSound::GetCaps", {ds_, caps}), kDsOk);
    EXPECT_EQ(word(caps), 96u);
    EXPECT_EQ(word(caps + 4), 0xF5Fu);
    EXPECT_EQ(word(caps + 8), 100u);
    EXPECT_EQ(word(caps + 12), 100000u);
    EXPECT_EQ(word(caps + 16), 1u);
    for (u32 at = 20; at < 44; at += 4) EXPECT_EQ(word(caps + at), 64u) << at;
    EXPECT_EQ(word(caps + 44), 0u);
    EXPECT_EQ(word(caps + 92), 0u);
    EXPECT_EQ(guest_read8(caps + 96), kSentinel);
    const GuestAddress small = sentinel_buffer(12);
    guest_put<u32>(small, 8);
    EXPECT_EQ(call("IDirectSound::GetCaps", {ds_, small}), kDsOk);
    EXPECT_EQ(word(small + 4), 0xF5Fu);
    EXPECT_EQ(guest_read8(small + 8), kSentinel);

    const GuestAddress speakers = put_guest_word();
    EXPECT_EQ(call("IDirectSound::GetSpeakerConfig", {ds_, speakers}), kDsOk);
    // 4 is the stereo speaker setting.
    EXPECT_EQ(word(speakers), 4u);
    EXPECT_EQ(call("IDirectSound::SetCooperativeLevel", {ds_, 0xDEAD, 2}), kDsOk);
    EXPECT_EQ(call("IDirectSound::Compact", {ds_}), kDsOk);
    EXPECT_EQ(call("IDirectSound::SetSpeakerConfig", {ds_, 4}), kDsOk);
    EXPECT_EQ(call("IDirectSound::Initialize", {ds_, 0}), kDsOk);

    const GuestAddress b = buffer(64);
    EXPECT_EQ(call("IDirectSoundBuffer::Initialize", {b, ds_, 0}), kDsErrAlreadyInitialized);
    EXPECT_EQ(call("IDirectSoundBuffer::Unlock", {b, 0, 0, 0, 0}), kDsOk);
    EXPECT_EQ(call("IDirectSoundBuffer::Restore", {b}), kDsOk);
    EXPECT_EQ(call("IDirectSoundBuffer::GetStatus", {b, 0}), kDsOk);
    EXPECT_EQ(call("IDirectSoundBuffer::AddRef", {b}), 2u);
    EXPECT_EQ(call("IDirectSoundBuffer::Release", {b}), 1u);
    // Not a buffer of ours: the DirectSound object, a forged one, nothing.
    for (GuestAddress bad : {ds_, alloc_guest_buffer(12), 0u}) {
        EXPECT_EQ(call("IDirectSoundBuffer::Play", {bad, 0, 0, 0}), kEInvalidArg);
        EXPECT_EQ(call("IDirectSoundBuffer::GetStatus", {bad, 0}), kEInvalidArg);
        EXPECT_EQ(call("IDirectSoundBuffer::SetCurrentPosition", {bad, 0}), kEInvalidArg);
    }

    // The thunk is an address that the shim can call as if it were guest code. 0x77 is the
    // caller's context and must arrive unchanged as the fourth argument.
    call("DirectSoundEnumerateA", {shim_thunk_by_name("test.EnumCallback"), 0x77});
    ASSERT_EQ(enumerated.size(), 4u);
    // A null identifier marks the primary device.
    EXPECT_EQ(enumerated[0], 0u);
    EXPECT_EQ(read_guest_string(enumerated[1]), "Primary Sound Driver");
    EXPECT_EQ(read_guest_string(enumerated[2]), "");
    EXPECT_EQ(enumerated[3], 0x77u);
}

// The class is entered with the boot tables, so CoCreateInstance finds it.
TEST(DsoundClass, CoCreateInstanceMakesDirectSoundObjects) {
    // Registers everything as at boot instead of the two tables of the fixture, which this test
    // does without; it has to release its own object.
    shim_register_all();
    audio_open_without_device();
    ASSERT_NE(com_find_class(kClsidDirectSound), nullptr);
    const GuestAddress clsid = put_guest_bytes(&kClsidDirectSound, sizeof kClsidDirectSound);
    const GuestAddress out = put_guest_word();
    // Called with no outer object, context 1 for a server in the same process, and a null
    // interface identifier; what comes back is used as an IDirectSound.
    ASSERT_EQ(call("CoCreateInstance", {clsid, 0, 1, 0, out}), kDsOk);
    const GuestAddress ds = word(out);
    ASSERT_NE(ds, 0u);
    const GuestAddress speakers = put_guest_word();
    EXPECT_EQ(call("IDirectSound::GetSpeakerConfig", {ds, speakers}), kDsOk);
    EXPECT_EQ(word(speakers), 4u);
    // The creation left a single reference, so one release ends the object.
    EXPECT_EQ(call("IDirectSound::Release", {ds}), 0u);
    EXPECT_EQ(com_object_live_count(), 0u);
}

}  // namespace
