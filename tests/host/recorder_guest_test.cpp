// The frame recorder through the game host on the DirectDraw guest: each
// "[record]" line's checksum is the one the test computes from the dumped
// picture, the last dump is the guest's own last frame, and every dump opens
// in ImageMagick as a 24-bit BMP.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <string>

#include "host/recorder.h"
#include "tests/support/host_run.h"

namespace {

// The guest's palette: black, white, blue, green, magenta, key yellow, red;
// every other entry black, which the guest never draws with.
const u8 kPalette[7][3] = {{0, 0, 0},     {255, 255, 255}, {0, 0, 200}, {0, 160, 0},
                           {255, 0, 255}, {255, 255, 0},   {200, 0, 0}};

// The palette indices of a dumped 640 x 480 picture, top row first.
bool indices_of(const std::string& bmp, std::vector<u8>* out) {
    constexpr int kW = 640, kH = 480, kRow = 3 * kW;
    if (bmp.size() != 54u + kRow * kH) return false;
    out->assign(kW * kH, 0);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            const u8* p =
                reinterpret_cast<const u8*>(bmp.data()) + 54 + (kH - 1 - y) * kRow + 3 * x;
            int found = -1;
            for (int i = 0; i < 7 && found < 0; ++i)
                if (p[2] == kPalette[i][0] && p[1] == kPalette[i][1] && p[0] == kPalette[i][2])
                    found = i;
            if (found < 0) return false;
            (*out)[y * kW + x] = static_cast<u8>(found);
        }
    return true;
}

std::string run_command(const std::string& command) {
    std::string text;
    if (std::FILE* p = popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, p)) text += buffer;
        pclose(p);
    }
    return text;
}

TEST(RecorderGuest, RecordsAndDumpsMatchTheGuestsFrames) {
    HostRun run(HOST_PROGRAM);
    run.prepare(GUEST_DDRAW_FLIP_SPRITE_PATH);
    const std::string frames = run.root + "/frames";
    ASSERT_TRUE(std::filesystem::create_directory(frames));
    run.start("ddraw_flip_sprite.exe", "3", {}, {"--dump-ms", "0", "--dump-frames", frames});
    run.finish();
    ASSERT_EQ(run.exit_code, 0) << run.err();
    const std::string err = run.err();

    const std::regex line(
        R"(\[record\] \d+ ms frame (\d+) (\d+)x(\d+) (\d+) bpp checksum ([0-9A-F]{8})\n)");
    std::map<long, u32> checksums;
    long expected_number = 0;
    for (std::sregex_iterator it(err.begin(), err.end(), line), end; it != end; ++it) {
        const std::smatch& m = *it;
        EXPECT_EQ(std::stol(m[1]), expected_number++);
        EXPECT_EQ(m[2], "640");
        EXPECT_EQ(m[3], "480");
        EXPECT_EQ(m[4], "8");
        checksums[std::stol(m[1])] = static_cast<u32>(std::stoul(m[5], nullptr, 16));
    }
    ASSERT_FALSE(checksums.empty()) << err;
    EXPECT_EQ(err.find("not written"), std::string::npos) << err;

    std::vector<u8> last;
    for (const auto& [number, sum] : checksums) {
        char name[32];
        std::snprintf(name, sizeof name, "/frame_%05ld.bmp", number);
        const std::string path = frames + name;
        SCOPED_TRACE(path);
        std::vector<u8> indices;
        ASSERT_TRUE(indices_of(slurp(path), &indices));
        EXPECT_EQ(frame_checksum({indices.data(), 640, 480, 640, 8, nullptr}), sum);
        EXPECT_EQ(
            run_command("identify -format '%m %w %h %[bit-depth] %[channels]' '" + path + "'"),
            "BMP3 640 480 8 srgb");
        // The reader's own decoding: the blue half, the green half, the red band.
        EXPECT_EQ(run_command("convert '" + path +
                              "' -format '%[pixel:p{10,300}] %[pixel:p{600,300}] "
                              "%[pixel:p{10,420}]' info:"),
                  "srgb(0,0,200) srgb(0,160,0) srgb(200,0,0)");
        last = indices;
    }
    std::filesystem::path extra = frames;
    EXPECT_EQ(static_cast<size_t>(std::distance(std::filesystem::directory_iterator(extra),
                                                std::filesystem::directory_iterator())),
              checksums.size());

    // The guest's own checksum of its last frame (FNV-1a of the indices).
    u32 fnv = 2166136261u;
    for (u8 v : last) fnv = (fnv ^ v) * 16777619u;
    char guest_line[64];
    std::snprintf(guest_line, sizeof guest_line, "frame checksum 0x%08X\n", fnv);
    EXPECT_NE(run.guest_output().find(guest_line), std::string::npos) << run.guest_output();
}

}  // namespace
