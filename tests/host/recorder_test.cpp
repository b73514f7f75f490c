/*
 * Checks the frame recorder on two levels: the checksum and BMP conversion as plain functions over
 * frames built in memory, and the timed recording that uses them. For the second, a fixture
 * installs a fake clock and a fake picture source, which the recorder reads through callbacks
 * while the tests change the globals behind them. A run begins with frame_recorder_start, given an
 * interval and a dump folder; records() then makes one idle call for each clock value and returns
 * what was logged. Dumped files are compared with the conversion's own output for the same
 * picture.
 */
#include "host/recorder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/host_run.h"
#include "winui/presenter.h"

namespace {

// In milliseconds, as the record lines print it. It moves only when a test sets it, so no test
// depends on real time.
u32 clock_value = 0;
u32 fake_clock() { return clock_value; }

// The picture the fake primary shows; height 0 with no picture at all.
std::vector<u8> pixels;
RecorderFrame shown{};
bool has_frame = true;
// The pixel pointer is filled in at each call, because picture() may make the vector move its
// storage. With no picture, the caller's frame is left untouched.
bool fake_source(RecorderFrame* f) {
    if (!has_frame) return false;
    *f = shown;
    f->pixels = pixels.data();
    return true;
}

i32 crop_to[2] = {0, 0};
// Overwrites the size without looking at the one passed in, so a test can ask for a crop larger
// than the picture or a negative one.
void crop(i32* w, i32* h) {
    *w = crop_to[0];
    *h = crop_to[1];
}

class Recorder : public ::testing::Test {
protected:
    void SetUp() override {
        // A local array and not a literal, because mkdtemp writes the folder's real name over the
        // X characters.
        char pattern[] = "/tmp/recorder_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        recorder_set_clock(fake_clock);
        recorder_set_frame_source(fake_source);
        picture(8, 8, 8, 8);
        has_frame = true;
        frame_crop_hook = nullptr;
    }
    void TearDown() override {
        recorder_set_clock(nullptr);
        recorder_set_frame_source(nullptr);
        frame_crop_hook = nullptr;
        std::filesystem::remove_all(root);
    }
    void picture(i32 w, i32 h, i32 pitch, i32 bits) {
        // At least one row is allocated even for height 0, so the fake source has real memory to
        // point to. The rows are as long as the pitch, which may exceed the width.
        pixels.assign(static_cast<size_t>(pitch) * (h > 0 ? h : 1), 0);
        // The factor 7 is odd, so the byte values repeat only after 256 bytes and a read from a
        // wrong offset is likely to show in the checksum.
        for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<u8>(i * 7 + 1);
        shown = {nullptr, w, h, pitch, bits, nullptr};
    }
    // The "[record]" lines of some idle calls at the given clock values.
    std::string records(const std::vector<u32>& times) {
        testing::internal::CaptureStderr();
        for (u32 t : times) {
            clock_value = t;
            frame_recorder_record_due();
        }
        return testing::internal::GetCapturedStderr();
    }
    std::string root;
};

// The frame only points at the bytes and the palette; both must outlive it.
RecorderFrame frame_of(const std::vector<u8>& bytes, i32 w, i32 h, i32 pitch, i32 bits,
                       const u8* palette = nullptr) {
    return {bytes.data(), w, h, pitch, bits, palette};
}

TEST(RecorderChecksum, ReadsEverySixteenthByteOfEveryFourthRow) {
    // Nine rows of 64 bytes, so that row 8, the third one sampled, exists.
    std::vector<u8> b(64 * 9);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<u8>(i * 13 + 5);
    auto at = [&](i32 row, i32 pitch, i32 i) -> u32 { return b[row * pitch + i]; };
    // Width 1 at 8 bits: one byte of rows 0, 4 and 8.
    EXPECT_EQ(frame_checksum(frame_of(b, 1, 9, 64, 8)),
              (at(0, 64, 0) * 31 + at(4, 64, 0)) * 31 + at(8, 64, 0));
    // 17 pixels of 16 bits are 34 bytes: offsets 0, 16, 32.
    u32 h = 0;
    // Rows 0 and 4 of five, three bytes from each, all folded into one running value: the sum is
    // not started again for a new row.
    for (i32 r : {0, 4})
        for (i32 i : {0, 16, 32}) h = h * 31 + at(r, 64, i);
    // Offset 48 would still lie inside the 64-byte pitch but is past the 34 bytes of pixels, so it
    // must not count.
    EXPECT_EQ(frame_checksum(frame_of(b, 17, 5, 64, 16)), h);
    EXPECT_EQ(frame_checksum(frame_of(b, 0, 9, 64, 8)), 0u);
    EXPECT_EQ(frame_checksum(frame_of(b, 4, 0, 64, 8)), 0u);
    EXPECT_EQ(frame_checksum(frame_of(b, 1, 9, 64, 4)), 0u);  // less than a byte
}

TEST(RecorderBmp, HeaderSizesAndPadding) {
    // Row is three bytes for each pixel, rounded up to a multiple of 4: 641 pixels are 1923 bytes,
    // stored as 1924. Size adds the 54 header bytes, so 640 x 400 gives 1920 * 400 + 54 = 768054.
    struct Case {
        i32 w, h, bits;
        size_t size, row;
    } cases[] = {{640, 400, 8, 768054, 1920},
                 {641, 2, 8, 54 + 2 * 1924, 1924},
                 {1, 1, 32, 58, 4},
                 {3, 3, 16, 54 + 3 * 12, 12},
                 {0, 0, 8, 54, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        // The rows have room for 32-bit pixels at any tested depth, and one spare row keeps the
        // vector from being empty at 0 x 0. The fill is not zero, so source bytes copied into the
        // padding would be noticed.
        std::vector<u8> b(static_cast<size_t>(c.w * 4 + 4) * (c.h + 1), 0xAB);
        const std::string bmp = frame_bmp(frame_of(b, c.w, c.h, c.w * 4 + 4, c.bits));
        ASSERT_EQ(bmp.size(), c.size);
        auto u32_at = [&](size_t at) {
            u32 v;
            // Copied rather than read through a cast pointer, because header fields such as the
            // one at offset 2 are not aligned for a u32.
            std::memcpy(&v, bmp.data() + at, 4);
            return v;
        };
        EXPECT_EQ(bmp.substr(0, 2), "BM");
        EXPECT_EQ(u32_at(2), c.size);
        EXPECT_EQ(u32_at(6), 0u);
        // The pixels start after the 14-byte file header and the 40-byte information header.
        EXPECT_EQ(u32_at(10), 54u);
        EXPECT_EQ(u32_at(14), 40u);
        EXPECT_EQ(u32_at(18), static_cast<u32>(c.w));
        // Stored as a positive number, which in a BMP means that the bottom row comes first.
        EXPECT_EQ(u32_at(22), static_cast<u32>(c.h));
        EXPECT_EQ(bmp[26], 1);
        EXPECT_EQ(bmp[28], 24);
        EXPECT_EQ(bmp.substr(30, 24), std::string(24, '\0'));
        for (i32 y = 0; y < c.h; ++y)
            for (size_t i = 3 * c.w; i < c.row; ++i)
                EXPECT_EQ(bmp[54 + y * c.row + i], 0) << "padding of row " << y;
    }
}

TEST(RecorderBmp, ColoursOfEachDepthBottomRowFirst) {
    // 256 entries of four bytes: red, green, blue and one that is not a colour.
    std::vector<u8> palette(1024, 0);
    palette[4 * 3 + 0] = 255;  // entry 3: pure red
    // Gives the unused fourth byte a value, so that it would show if it got into the output.
    palette[4 * 3 + 3] = 0x77;
    // Entry 9 is green 10 and blue 20, which the file holds in the order blue, green, red: 14 0A
    // 00.
    palette[4 * 9 + 1] = 10;
    palette[4 * 9 + 2] = 20;
    std::vector<u8> eight = {3, 9, 0, 0, /* row 1 */ 9, 3, 0, 0};
    std::string bmp = frame_bmp(frame_of(eight, 2, 2, 4, 8, palette.data()));
    // The picture's last row comes first.
    EXPECT_EQ(bmp.substr(54, 8), std::string("\x14\x0A\x00\x00\x00\xFF\x00\x00", 8));
    // The second row in the file starts at 54 + 8: two pixels are six bytes, padded to eight.
    EXPECT_EQ(bmp.substr(62, 8), std::string("\x00\x00\xFF\x14\x0A\x00\x00\x00", 8));
    // Without a palette the index itself serves as all three colours, so index 9 becomes 09 09 09.
    bmp = frame_bmp(frame_of(eight, 2, 1, 4, 8));  // no palette: grey
    EXPECT_EQ(bmp.substr(54, 8), std::string("\x03\x03\x03\x09\x09\x09\x00\x00", 8));

    // Four little-endian words: F800, 07E0, 001F and FFFF, which are red, green, blue and white.
    // The five or six bits are shifted up with zeros below them, so full red is 31 * 8 = F8 and
    // full green 63 * 4 = FC.
    std::vector<u8> sixteen = {0x00, 0xF8, 0xE0, 0x07, 0x1F, 0x00, 0xFF, 0xFF};
    bmp = frame_bmp(frame_of(sixteen, 4, 1, 8, 16));
    EXPECT_EQ(bmp.substr(54, 12),
              std::string("\x00\x00\xF8\x00\xFC\x00\xF8\x00\x00\xF8\xFC\xF8", 12));
    // The stored order is already blue, green, red; only the fourth byte of each pixel, here 4 and
    // 8, is dropped.
    std::vector<u8> thirty_two = {1, 2, 3, 4, 5, 6, 7, 8};
    bmp = frame_bmp(frame_of(thirty_two, 2, 1, 8, 32));
    EXPECT_EQ(bmp.substr(54, 8), std::string("\x01\x02\x03\x05\x06\x07\x00\x00", 8));
}

// A known picture of every depth DirectDraw accepts, in rows of exactly
// the bytes its pixels need (a sanitizer build sees any read past them):
// red, green, blue, white in the first row, their reverse in the second.
TEST(RecorderBmp, EveryDepthReadsItsPixelsInsideTheRows) {
    std::vector<u8> palette(1024, 0);
    const u8 rgb[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
    // The colours go into entries 1 to 4, leaving entry 0 black, so a pixel wrongly read as 0
    // matches none of them.
    for (int i = 0; i < 4; ++i)
        for (int c = 0; c < 3; ++c) palette[4 * (i + 1) + c] = rgb[i][c];
    // The BMP bytes of the four colours (blue, green, red): 16 bits keeps
    // the top five and six bits, so white is F8 FC F8.
    const std::string full[4] = {std::string("\x00\x00\xFF", 3), std::string("\x00\xFF\x00", 3),
                                 std::string("\xFF\x00\x00", 3), std::string("\xFF\xFF\xFF", 3)};
    const std::string cut[4] = {std::string("\x00\x00\xF8", 3), std::string("\x00\xFC\x00", 3),
                                std::string("\xF8\x00\x00", 3), std::string("\xF8\xFC\xF8", 3)};
    const struct Case {
        i32 bits;
        std::vector<u8> pixel[4];  // red, green, blue, white as stored
        const std::string* bmp;
    } cases[] = {
        {8, {{1}, {2}, {3}, {4}}, full},
        {16, {{0x00, 0xF8}, {0xE0, 0x07}, {0x1F, 0x00}, {0xFF, 0xFF}}, cut},
        {24, {{0, 0, 255}, {0, 255, 0}, {255, 0, 0}, {255, 255, 255}}, full},
        {32, {{0, 0, 255, 0}, {0, 255, 0, 0}, {255, 0, 0, 0}, {255, 255, 255, 0}}, full},
    };
    constexpr i32 kW = 4, kH = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bits << " bits");
        // 4, 8, 12 and 16 bytes for the four depths, with no slack at the end of a row.
        const i32 pitch = kW * c.bits / 8;
        std::vector<u8> tight;
        for (i32 y = 0; y < kH; ++y)
            for (i32 x = 0; x < kW; ++x) {
                // The second row runs backwards, from white to red, so rows swapped or pixels
                // mirrored would fail.
                const std::vector<u8>& p = c.pixel[y == 0 ? x : kW - 1 - x];
                tight.insert(tight.end(), p.begin(), p.end());
            }
        ASSERT_EQ(tight.size(), static_cast<size_t>(pitch * kH));
        const RecorderFrame f = frame_of(tight, kW, kH, pitch, c.bits, palette.data());
        const std::string bmp = frame_bmp(f);
        ASSERT_EQ(bmp.size(), 54u + 12 * kH);
        for (i32 y = 0; y < kH; ++y)
            for (i32 x = 0; x < kW; ++x)
                EXPECT_EQ(bmp.substr(54 + 12 * (kH - 1 - y) + 3 * x, 3),
                          c.bmp[y == 0 ? x : kW - 1 - x])
                    << x << "," << y;
        // Offsets 0 and 16 of row 0 (16 only where the row is that long).
        const u32 sum = pitch > 16 ? tight[0] * 31u + tight[16] : tight[0];
        // The longest row is 16 bytes, whose last offset is 15, and row 1 is not sampled. The
        // expected sum is therefore the first byte at every depth here.
        EXPECT_EQ(frame_checksum(f), sum);
    }
}

TEST_F(Recorder, RecordsAtOnceThenEveryIntervalAcrossTheClocksWrap) {
    RecorderFrame f{};
    fake_source(&f);
    char tail[64];
    std::snprintf(tail, sizeof tail, "8x8 8 bpp checksum %08X\n", frame_checksum(f));
    const std::string t = tail;

    // The clock in its upper half: the first record must not wait.
    clock_value = 0x90000000u;
    frame_recorder_start(100, "");
    // The second call comes 0x63 = 99 ms after the first and is too early; at 0x64 = 100 ms the
    // next record is due. One millisecond later nothing is logged, as a new interval has begun.
    EXPECT_EQ(records({0x90000000u, 0x90000063u, 0x90000064u, 0x90000065u}),
              "[record] 2415919104 ms frame 0 " + t + "[record] 2415919204 ms frame 1 " + t);

    // The next record is due at 0xFFFFFFF0 + 100, which wraps to 0x54 = 84. The call at 0x50 is 96
    // ms after the first and must stay silent, although its clock value is far smaller.
    clock_value = 0xFFFFFFF0u;
    frame_recorder_start(100, "");
    EXPECT_EQ(records({0xFFFFFFF0u, 0x50u, 0x54u}),
              "[record] 4294967280 ms frame 0 " + t + "[record] 84 ms frame 1 " + t);

    clock_value = 5;
    // With interval 0 every call records, even when the clock stands still. Numbering starts again
    // at 0 with each start.
    frame_recorder_start(0, "");
    EXPECT_EQ(records({5, 5, 5}), "[record] 5 ms frame 0 " + t + "[record] 5 ms frame 1 " + t +
                                      "[record] 5 ms frame 2 " + t);
}

TEST_F(Recorder, WithoutAPictureTheRecordStaysDue) {
    clock_value = 1000;
    frame_recorder_start(2000, "");
    has_frame = false;
    // Calls without a picture log nothing, use up no frame number and do not begin a new interval.
    EXPECT_EQ(records({1000, 1500}), "");
    has_frame = true;
    picture(0, 3, 16, 8);
    // The first call that finds a picture takes number 0, and the 2000 ms run from there, so 1800
    // is too early. A picture of width 0 is still recorded, with checksum 0.
    EXPECT_EQ(records({1700, 1800}), "[record] 1700 ms frame 0 0x3 8 bpp checksum 00000000\n");
}

TEST_F(Recorder, TheCropHookCutsOnlyWithinThePicture) {
    picture(8, 8, 8, 8);
    frame_crop_hook = crop;
    // A crop is taken only if both sides are above zero and no larger than the 8 x 8 picture.
    // Otherwise neither side is used: 4 x 0 leaves the full 8 x 8, not 4 x 8.
    struct Case {
        i32 w, h;
        const char* size;
    } cases[] = {{4, 5, "4x5"}, {8, 8, "8x8"},  {9, 8, "8x8"},
                 {4, 0, "8x8"}, {-1, 4, "8x8"}, {4, 100000, "8x8"}};
    for (const Case& c : cases) {
        crop_to[0] = c.w;
        crop_to[1] = c.h;
        clock_value = 0;
        frame_recorder_start(0, "");
        const std::string line = records({0});
        // The space in front and the depth behind pin down the whole size, so 14x5 would not pass
        // for 4x5.
        EXPECT_NE(line.find(std::string(" ") + c.size + " 8 bpp"), std::string::npos)
            << c.w << "x" << c.h << ": " << line;
    }
}

TEST_F(Recorder, DumpsNumberedFilesAndSaysWhenOneCannotBeWritten) {
    // Three pixel bytes beyond the width in each row, so the dump has to follow the pitch.
    picture(5, 3, 8, 8);
    clock_value = 0;
    frame_recorder_start(0, root.c_str());
    const std::string first = records({0, 0});
    EXPECT_EQ(first.find("not written"), std::string::npos) << first;
    RecorderFrame f{};
    fake_source(&f);
    EXPECT_EQ(slurp(root + "/frame_00000.bmp"), frame_bmp(f));
    EXPECT_EQ(slurp(root + "/frame_00001.bmp"), frame_bmp(f));

    // This folder is not created, so opening a file in it fails.
    const std::string gone = root + "/gone";
    frame_recorder_start(0, gone.c_str());
    const std::string failed = records({0, 0});
    EXPECT_NE(failed.find("[record] 0 ms frame 0 5x3"), std::string::npos) << failed;
    EXPECT_NE(failed.find("[record] frame 0 not written to " + gone +
                          "/frame_00000.bmp: No such file or directory\n"),
              std::string::npos)
        << failed;
    // A dump that fails does not stop the recording: the next frame is still logged under the next
    // number.
    EXPECT_NE(failed.find("[record] 0 ms frame 1 5x3"), std::string::npos) << failed;

    // A folder whose file names would be cut.
    const std::string deep = root + "/" + std::string(1010 - root.size(), 'd');
    // The folder's path has 1011 characters and "/frame_00000.bmp" adds 16, which makes 1027. The
    // recorder has to report this instead of writing to a shortened name.
    frame_recorder_start(0, deep.c_str());
    const std::string cut = records({0});
    EXPECT_NE(cut.find("[record] frame 0 not written: its path is longer than 1023 characters"),
              std::string::npos)
        << cut;
}

}  // namespace
