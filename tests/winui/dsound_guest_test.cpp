// The sound guest through the game host with SDL's disk audio driver: the
// captured mix is cut into its three parts and each is measured with sox
// (frequency, the balance of the two channels, length), and checked for
// jumps that a late or misplaced refill would leave. Also --mute, and the
// fallback to the dummy driver when no device opens.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "runtime/types.h"
#include "tests/support/host_run.h"
#include "tests/winui/riff_fixture.h"

namespace {

constexpr u32 kRate = 44100;
constexpr u32 kToneFrames = 11000;  // 220 whole periods of 441 Hz at 22050 Hz
constexpr double kTone = 441.0;
constexpr i16 kSilent = 64;
constexpr u32 kGapFrames = kRate / 20;  // silences shorter than 50 ms do not split

struct Frame {
    i16 left, right;
};

struct Segment {
    u32 first, end;  // frames [first, end) of the capture
};

// Parts of the capture with sound, split by silences of 50 ms or more.
std::vector<Segment> segments(const std::vector<Frame>& frames) {
    std::vector<Segment> out;
    u32 quiet = kGapFrames;
    for (u32 i = 0; i < frames.size(); ++i) {
        const bool loud = std::abs(frames[i].left) > kSilent || std::abs(frames[i].right) > kSilent;
        if (!loud) {
            ++quiet;
            continue;
        }
        if (quiet >= kGapFrames) out.push_back({i, i + 1});
        out.back().end = i + 1;
        quiet = 0;
    }
    return out;
}

// sox's "stat" of one channel of frames, as name -> value. The mixer holds
// each source frame (nearest neighbour), which doubles sox's delta-based
// frequency estimate by the steps; taken back to 22050 Hz they are gone.
std::map<std::string, double> sox_stat(const std::string& folder, const std::vector<Frame>& frames,
                                       Segment s, int channel) {
    const std::string raw = folder + "/segment.raw", text = folder + "/stat.txt";
    std::ofstream(raw, std::ios::binary)
        .write(reinterpret_cast<const char*>(&frames[s.first]),
               static_cast<std::streamsize>((s.end - s.first) * sizeof(Frame)));
    const std::string command = std::string(SOX_PROGRAM) +
                                " -t raw -r 44100 -e signed -b 16 -c 2 '" + raw + "' -n remix " +
                                std::to_string(channel) + " rate 22050 stat 2>'" + text + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::map<std::string, double> values;
    std::ifstream in(text);
    for (std::string line; std::getline(in, line);) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        while (!name.empty() && name.back() == ' ') name.pop_back();
        std::string squeezed;
        for (char c : name)
            if (c != ' ' || (squeezed.size() && squeezed.back() != ' ')) squeezed += c;
        values[squeezed] = std::atof(line.c_str() + colon + 1);
    }
    return values;
}

// The largest step between neighbouring frames of the louder channel.
int largest_step(const std::vector<Frame>& frames, Segment s) {
    int most = 0;
    for (u32 i = s.first + 1; i < s.end; ++i)
        most = std::max(most, std::abs(frames[i].left - frames[i - 1].left));
    return most;
}

class SoundGuest : public testing::Test {
protected:
    // Runs the guest with the disk driver (or env instead); answers the
    // captured frames.
    std::vector<Frame> run(const std::string& args,
                           std::vector<std::pair<std::string, std::string>> env = {},
                           const std::vector<std::string>& options = {}) {
        host_.prepare(GUEST_SOUND_PLAY_WAV_PATH);
        std::ofstream(host_.root + "/game/TONE.WAV", std::ios::binary)
            << riff_fixture::wave(1, 22050, 16, riff_fixture::sine16(kToneFrames, 22050, kTone));
        const std::string capture = host_.root + "/capture.raw";
        if (env.empty()) env = {{"SDL_AUDIODRIVER", "disk"}, {"SDL_DISKAUDIOFILE", capture}};
        host_.start("sound_play_wav.exe", args, env, options);
        host_.finish();
        const std::string bytes = slurp(capture);
        std::vector<Frame> frames(bytes.size() / sizeof(Frame));
        // Without a capture (another driver) frames.data() is null, which
        // memcpy may not be given even for no bytes.
        if (!frames.empty())
            std::memcpy(frames.data(), bytes.data(), frames.size() * sizeof(Frame));
        return frames;
    }

    HostRun host_{HOST_PROGRAM};
};

TEST_F(SoundGuest, LoopedStreamedAndOncePlayedToneMeasureAsWritten) {
    const std::vector<Frame> frames = run("");
    ASSERT_EQ(host_.exit_code, 0) << host_.err();
    EXPECT_EQ(host_.guest_output(), slurp(GUEST_SOUND_PLAY_WAV_EXPECTED)) << host_.err();
    EXPECT_NE(host_.err().find("[dsound] disk, 44100 Hz\n"), std::string::npos) << host_.err();

    const std::vector<Segment> parts = segments(frames);
    ASSERT_EQ(parts.size(), 3u) << host_.err();
    const char* names[3] = {"looping", "streaming", "once"};
    for (int p = 0; p < 3; ++p) {
        SCOPED_TRACE(names[p]);
        auto left = sox_stat(host_.root, frames, parts[p], 1);
        auto right = sox_stat(host_.root, frames, parts[p], 2);
        EXPECT_NEAR(left["Rough frequency"], kTone, 5);
        // 0.5 of full scale: an RMS of 0.3536 at full volume, both sides.
        const double full = 0.5 / std::sqrt(2.0);
        if (p == 0) {
            // Volume -600: 10^(-0.3); pan -2000: the right side 10^(-1) of the left.
            EXPECT_NEAR(left["RMS amplitude"], full * 0.5012, 0.01);
            EXPECT_NEAR(right["RMS amplitude"] / left["RMS amplitude"], 0.1, 0.005);
        } else {
            EXPECT_NEAR(left["RMS amplitude"], full, 0.01);
            EXPECT_NEAR(right["RMS amplitude"], left["RMS amplitude"], 0.001);
        }
        // Each source frame is heard twice at 44100: one step of the source
        // sine at most, where a misplaced refill or a loop seam would jump.
        const double source_step = 0.5 * 32767 * 2 * M_PI * kTone / 22050;
        EXPECT_LE(largest_step(frames, parts[p]), source_step * 1.05);
        const double length = left["Length (seconds)"];
        if (p == 2) {
            // Played once: every frame twice, nothing more. The first and
            // last frames of a sine lie near zero, so a few may count as quiet.
            EXPECT_NEAR(length, 2.0 * kToneFrames / kRate, 0.001);
        } else {
            EXPECT_NEAR(length, 0.8, 0.1);
        }
    }
}

TEST_F(SoundGuest, MuteSilencesEverything) {
    const std::vector<Frame> frames = run("once", {}, {"--mute"});
    ASSERT_EQ(host_.exit_code, 0) << host_.err();
    EXPECT_NE(host_.guest_output().find("once: played to the end\n"), std::string::npos)
        << host_.err();
    ASSERT_GT(frames.size(), kRate / 2) << host_.err();
    for (const Frame& f : frames) ASSERT_EQ(f.left | f.right, 0);
}

TEST_F(SoundGuest, WithoutADeviceTheDummyDriverKeepsTimeGoing) {
    run("once", {{"SDL_AUDIODRIVER", "no-such-driver"}});
    ASSERT_EQ(host_.exit_code, 0) << host_.err();
    EXPECT_NE(host_.guest_output().find("once: played to the end\n"), std::string::npos)
        << host_.err();
    const std::string err = host_.err();
    EXPECT_NE(err.find("[dsound] no audio device ("), std::string::npos) << err;
    EXPECT_NE(err.find("): silent\n[dsound] dummy, "), std::string::npos) << err;
}

}  // namespace
