// The mixer's callback run on buffers directly, without an audio device:
// resampling, loops and stops, gains, sample formats, clamping, the master
// volume and the stream's length rules.
#include "winui/mixer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

// A SoundBuffer over host bytes, in the mixer's table while it lives.
struct TestBuffer {
    std::vector<u8> bytes;
    SoundBuffer b{};

    // The table gets the address of b, and b.data points into bytes, so the object has to stay
    // where it was built. Padding to 4 bytes comes before data() and size() are read, because a
    // resize may move the storage.
    TestBuffer(i32 channels, i32 bits, i32 frequency, std::vector<u8> data)
        : bytes(std::move(data)) {
        if (bytes.size() < 4) bytes.resize(4);
        b.data = bytes.data();
        b.size = static_cast<u32>(bytes.size());
        b.channels = channels;
        b.bits = bits;
        b.frequency = frequency;
        // Bytes per frame: 2 for 16-bit mono, 4 for 16-bit stereo, 1 for 8-bit mono.
        b.block_align = static_cast<u32>(channels * bits / 8);
        b.playing = 1;
        b.left_gain = b.right_gain = 1.0f;
        // The table is shared with the callback, so adding and removing an entry both happen under
        // the mixer's mutex.
        std::lock_guard<std::mutex> lock(mixer_mutex());
        const int slot = mixer_add_buffer_locked(&b);
        // A non-fatal check, since gtest's ASSERT macros return from the function and cannot be
        // used in a constructor.
        EXPECT_GE(slot, 0);
        b.slot = static_cast<u32>(slot);
    }
    // The slot is given back before bytes is destroyed, so the table holds no pointer to freed
    // samples.
    ~TestBuffer() {
        std::lock_guard<std::mutex> lock(mixer_mutex());
        mixer_remove_buffer_locked(b.slot);
    }
};

std::vector<u8> samples16(std::initializer_list<i16> values) {
    std::vector<u8> out(values.size() * 2);
    std::memcpy(out.data(), values.begin(), out.size());
    return out;
}

// 16-bit mono frames whose value is 100 × (index + 1).
std::vector<u8> ramp16(u32 frames) {
    std::vector<u8> out(frames * 2);
    for (u32 i = 0; i < frames; ++i) {
        // Fits an i16 for up to 327 frames (32700); the longest ramp used here is 100 frames.
        const i16 v = static_cast<i16>(100 * (i + 1));
        std::memcpy(&out[2 * i], &v, 2);
    }
    return out;
}

// Runs the callback on frames stereo frames; answers the interleaved samples.
std::vector<i16> mix_frames(u32 frames, int extra_bytes = 0) {
    // Eight guard samples follow the stream. They keep 0x5555 unless the callback writes past the
    // length it was given.
    std::vector<i16> out(frames * 2 + 8, 0x5555);
    mixer_callback(nullptr, reinterpret_cast<u8*>(out.data()),
                   static_cast<int>(frames * 4) + extra_bytes);
    return out;
}

class Mixer : public testing::Test {
protected:
    // Output rate and master volume are global to the mixer and some tests change them, so both
    // are set again before each test.
    void SetUp() override {
        set_mixer_output_rate(44100);
        set_master_volume(1.0f);
    }
};

TEST_F(Mixer, A22050HzBufferIsHeardTwicePerFrameAt44100) {
    TestBuffer t(1, 16, 22050, ramp16(8));
    const std::vector<i16> out = mix_frames(8);
    for (u32 j = 0; j < 8; ++j) {
        SCOPED_TRACE(j);
        // The step is 22050 / 44100 = 0.5, so j / 2 picks the source frame. The factor 32767 /
        // 32768 with truncation makes 100 come out as 99.
        const i16 want = static_cast<i16>(100 * (j / 2 + 1) * 32767 / 32768);
        EXPECT_EQ(out[2 * j], want);
        EXPECT_EQ(out[2 * j + 1], want);
    }
    EXPECT_DOUBLE_EQ(t.b.position, 4.0);
    // The fraction carries over into the next call.
    t.b.position = 1.5;
    // From 1.5 the first output reads frame 1 (200, heard as 199), and the step to 2.0 then reads
    // frame 2 (300, heard as 299).
    const std::vector<i16> next = mix_frames(2);
    EXPECT_EQ(next[0], 199);
    EXPECT_EQ(next[2], 299);
}

TEST_F(Mixer, AOneShotStopsAtItsEndInTheMiddleOfACallback) {
    TestBuffer t(1, 16, 44100, ramp16(100));
    const std::vector<i16> out = mix_frames(256);
    EXPECT_EQ(out[2 * 99], 9999);
    // Frame 99 is the last one. The rest of the stream must be silence, and the ended buffer is
    // left stopped and rewound to 0.
    for (u32 j = 100; j < 256; ++j) ASSERT_EQ(out[2 * j], 0) << j;
    EXPECT_EQ(t.b.playing, 0u);
    EXPECT_EQ(t.b.position, 0.0);
}

TEST_F(Mixer, ALoopGoesBackByItsLength) {
    TestBuffer t(1, 16, 22050, ramp16(100));
    t.b.looping = 1;
    t.b.position = 99.75;
    // Passing the end subtracts the 100 frames instead of rewinding, which keeps the fraction:
    // 99.75 + 0.5 = 100.25 becomes 0.25.
    const std::vector<i16> out = mix_frames(4);
    EXPECT_EQ(out[0], 9999);  // frame 99
    EXPECT_EQ(out[2], 99);    // 0.25: frame 0
    EXPECT_EQ(out[4], 99);    // 0.75
    EXPECT_EQ(out[6], 199);   // 1.25
    EXPECT_DOUBLE_EQ(t.b.position, 1.75);
    EXPECT_EQ(t.b.playing, 1u);
    // A position far past the end starts again at 0.
    t.b.position = 250.0;
    // Neither one subtraction (150) nor a remainder (50) is wanted here: the output is frame 0.
    EXPECT_EQ(mix_frames(1)[0], 99);
}

// Volume and pan are hundredths of a decibel, so a gain is 10^(v / 2000): -600 gives 0.5012. A
// positive pan lowers the left side, a negative one the right, and this multiplies with the
// volume. At -10000 the gain is exactly 0, not 1e-5.
TEST(SoundGains, FollowTheAmplitudeLaw) {
    const struct {
        i32 volume, pan;
        float left, right;
    } cases[] = {
        {0, 0, 1.0f, 1.0f},
        {-10000, 0, 0.0f, 0.0f},
        {-9999, 0, 1.00115e-5f, 1.00115e-5f},
        {0, -10000, 1.0f, 0.0f},
        {0, 10000, 0.0f, 1.0f},
        {0, 600, 0.5012f, 1.0f},
        {0, -600, 1.0f, 0.5012f},
        {-600, 600, 0.2512f, 0.5012f},
        {2000, 0, 10.0f, 10.0f},
        {0, 9999, 1.00115e-5f, 1.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.volume << " " << c.pan);
        float l, r;
        sound_gains(c.volume, c.pan, &l, &r);
        // The tolerance is 0.1% of the expected gain; the added 1e-9 leaves room around an
        // expected 0 while still telling it from 1e-5.
        EXPECT_NEAR(l, c.left, c.left * 1e-3 + 1e-9);
        EXPECT_NEAR(r, c.right, c.right * 1e-3 + 1e-9);
    }
}

TEST_F(Mixer, GainsScaleEachSide) {
    TestBuffer t(1, 16, 44100, samples16({16384, 16384}));
    sound_gains(0, 600, &t.b.left_gain, &t.b.right_gain);
    const std::vector<i16> out = mix_frames(1);
    EXPECT_NEAR(out[0], 16383 * 0.5012, 2);
    EXPECT_EQ(out[1], 16383);
}

TEST_F(Mixer, EightAndSixteenBitMonoAndStereo) {
    // 8-bit samples are unsigned around 128 and are widened by 256: 255 gives 127 * 256 = 32512,
    // heard as 32511. Truncation goes toward zero on both sides, so -1000 becomes -999.
    const struct {
        const char* what;
        i32 channels, bits;
        std::vector<u8> data;
        i16 left, right;
    } cases[] = {
        {"8-bit mono silence", 1, 8, {128, 128, 128, 128}, 0, 0},
        {"8-bit mono", 1, 8, {255, 128, 128, 128}, 32511, 32511},
        {"8-bit mono low", 1, 8, {0, 128, 128, 128}, -32767, -32767},
        {"8-bit stereo", 2, 8, {192, 64, 128, 128}, 16383, -16383},
        {"16-bit mono", 1, 16, samples16({-1000, 0}), -999, -999},
        {"16-bit stereo", 2, 16, samples16({3000, -3000}), 2999, -2999},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Built anew in each round and removed at its end, so one case's buffer is not mixed into
        // the next.
        TestBuffer t(c.channels, c.bits, 44100, c.data);
        const std::vector<i16> out = mix_frames(1);
        EXPECT_EQ(out[0], c.left);
        EXPECT_EQ(out[1], c.right);
    }
}

TEST_F(Mixer, SumsClampAndTheMasterVolumeScales) {
    TestBuffer a(1, 16, 44100, samples16({32767, -32768, 20000, 0}));
    TestBuffer b(1, 16, 44100, samples16({32767, -32768, 20000, 0}));
    std::vector<i16> out = mix_frames(4);
    // Two samples of 32767 add up to about 65534 and are held at 32767; the negative pair is held
    // at -32768, one lower than a single buffer reaches.
    EXPECT_EQ(out[0], 32767);
    EXPECT_EQ(out[2], -32768);
    EXPECT_EQ(out[4], 32767);
    EXPECT_EQ(out[6], 0);

    // The first mix used up all four frames, so both buffers are rewound and marked as playing
    // before the next one.
    a.b.position = b.b.position = 0;
    a.b.playing = b.b.playing = 1;
    set_master_volume(0.0f);
    out = mix_frames(4);
    for (u32 k = 0; k < 8; ++k) EXPECT_EQ(out[k], 0) << k;
    set_master_volume(0.25f);
    a.b.position = b.b.position = 2;
    // The volume is applied before clamping: (20000 + 20000) * 0.25 = 10000, heard as 9999.
    // Clamping first would give about 8191.
    EXPECT_EQ(mix_frames(1)[0], 9999);
}

TEST_F(Mixer, SkipsWhatMustNotPlay) {
    TestBuffer stopped(1, 16, 44100, samples16({1000, 1000}));
    stopped.b.playing = 0;
    TestBuffer primary(1, 16, 44100, samples16({1000, 1000}));
    primary.b.primary = 1;
    TestBuffer no_frames(1, 16, 44100, samples16({1000, 1000}));
    no_frames.b.block_align = 0;
    // Shorter than one frame: a loop plays nothing, a one-shot ends.
    TestBuffer short_loop(2, 16, 44100, samples16({1000}));
    // The constructor padded the single sample to 4 bytes, which is one whole stereo frame, so the
    // size is cut to 2 by hand.
    short_loop.b.size = 2;
    short_loop.b.looping = 1;
    TestBuffer short_once(2, 16, 44100, samples16({1000}));
    short_once.b.size = 2;
    const std::vector<i16> out = mix_frames(2);
    for (u32 k = 0; k < 4; ++k) EXPECT_EQ(out[k], 0) << k;
    EXPECT_EQ(primary.b.position, 0.0);
    EXPECT_EQ(short_once.b.playing, 0u);
    EXPECT_EQ(short_loop.b.playing, 1u);
}

TEST_F(Mixer, TheStreamIsFilledWholeWhateverItsLength) {
    TestBuffer t(1, 16, 44100, samples16({1000, 1000, 1000, 1000}));
    // A loop has no end of its own, so the zeros below can only come from the stream's length.
    t.b.looping = 1;
    // Less than a frame: silence, nothing mixed.
    u8 tiny[3] = {1, 2, 3};
    mixer_callback(nullptr, tiny, 3);
    EXPECT_EQ(tiny[0] | tiny[1] | tiny[2], 0);
    EXPECT_EQ(t.b.position, 0.0);
    // A trailing half frame is zero.
    std::vector<i16> out = mix_frames(2, 2);
    EXPECT_EQ(out[3], 999);
    EXPECT_EQ(out[4], 0);
    EXPECT_EQ(out[5], 0x5555);
    // More than the mix buffer holds: the rest is silence.
    std::vector<i16> big((kMixFrames + 16) * 2, 0x5555);
    mixer_callback(nullptr, reinterpret_cast<u8*>(big.data()), static_cast<int>(big.size() * 2));
    EXPECT_EQ(big[2 * (kMixFrames - 1)], 999);
    for (u32 k = 2 * kMixFrames; k < big.size(); ++k) ASSERT_EQ(big[k], 0) << k;
}

TEST_F(Mixer, TheOutputRateSetsTheStep) {
    set_mixer_output_rate(48000);
    TestBuffer t(1, 16, 48000, ramp16(3));
    EXPECT_EQ(mix_frames(3)[4], 299);
    // The position rests one past the last frame: an end is acted on when a further frame is
    // needed, not when the last one is read.
    EXPECT_DOUBLE_EQ(t.b.position, 3.0);
    set_mixer_output_rate(0);  // refused
    EXPECT_EQ(mixer_output_rate(), 48000);
}

// Host-side PCM: queued frames play after the buffers, stepped by the
// channel's rate, and a channel asked to close once drained goes when empty.
TEST_F(Mixer, StreamChannelsQueueAndDrain) {
    audio_open_without_device();
    const int c = stream_channel_open(22050, 1);
    ASSERT_EQ(c, 0);
    // Three channels are refused with -1.
    EXPECT_EQ(stream_channel_open(22050, 3), -1);
    const i16 mono[4] = {1000, 2000, 3000, 4000};
    EXPECT_EQ(stream_channel_write(c, mono, 4), 4u);
    EXPECT_EQ(stream_channel_queued(c), 4u);
    stream_channel_set_gain(c, 0.5f);
    std::vector<i16> out = mix_frames(4);
    // Step 0.5 and gain 0.5: 1000 is heard twice as 499, then 2000 twice as 999. Four output
    // frames therefore use two queued ones.
    EXPECT_EQ(out[0], 499);
    EXPECT_EQ(out[1], 499);
    EXPECT_EQ(out[2], 499);
    EXPECT_EQ(out[4], 999);
    EXPECT_EQ(stream_channel_queued(c), 2u);
    stream_channel_close(c, true);
    EXPECT_EQ(stream_channel_write(c, mono, 4), 0u);  // closing: nothing more
    out = mix_frames(8);
    // The remaining 3000 and 4000 fill four output frames; from the fifth, out[8], the queue is
    // empty and the channel goes.
    EXPECT_EQ(out[0], 1499);
    EXPECT_EQ(out[6], 1999);
    EXPECT_EQ(out[8], 0);
    EXPECT_EQ(stream_channel_open(44100, 2), 0);  // the drained channel is free again
    const i16 stereo[2] = {100, -100};
    // Lengths are counted in frames, so two stereo samples are one.
    EXPECT_EQ(stream_channel_write(0, stereo, 1), 1u);
    stream_channel_reset(0);
    EXPECT_EQ(stream_channel_queued(0), 0u);
    std::vector<i16> full(2 * kStreamRingFrames, 7);
    // A full ring keeps one frame free, so one frame fewer than its size is accepted.
    EXPECT_EQ(stream_channel_write(0, full.data(), kStreamRingFrames), kStreamRingFrames - 1);
    // Closing without draining drops what is queued at once.
    stream_channel_close(0, false);
    EXPECT_EQ(stream_channel_queued(0), 0u);
}

}  // namespace
