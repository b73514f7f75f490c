/*
 * Runs the script driver inside the test process, with no game host started. The memory tests put
 * known words into one committed guest region, then check the text, file or bytes that the stack
 * walk, poke and snapshot produce. The replay tests go through the driver's global event list:
 * parse_script_option appends to it, the test sorts it by time, and run_script plays it against a
 * fake clock. That list and start_folder outlive a test, so the tests that change them reset or
 * restore them.
 */
#include "host/script.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/guest_access.h"
#include "runtime/guest_memory.h"
#include "runtime/mach.h"
#include "tests/support/host_run.h"

namespace {

// A committed stretch in the middle of the snapshot range, nothing else of it.
constexpr u32 kCommitted = kSnapshotBase + 0x20000;
// The region spans 0x510000 to 0x520000, which leaves snapshot bytes uncovered on both sides of
// it.
constexpr u32 kCommittedSize = 0x10000;

// The region is allocated once for the whole suite, so its contents carry over between tests and
// each test first writes the words it reads.
struct ScriptMemory : ::testing::Test {
    static void SetUpTestSuite() {
        guest_memory_reserve();
        ASSERT_EQ(guest_region_alloc(kCommitted, kCommittedSize), kCommitted);
    }
};

TEST_F(ScriptMemory, StackWalkListsCodeWordsAndStopsWhereMemoryEnds) {
    const u32 top = kCommitted + kCommittedSize;
    for (u32 a = kCommitted; a < top; a += 4) guest_put<u32>(a, 0);
    // Near the end of the region: words in and beside the code range.
    const u32 words[] = {0x401000, 0x400FFF, 0x4EFFFF, 0x4F0000, 0x12345678, 0x4A0000};
    u32 at = top - sizeof words;
    // The expression yields the address before the step, so the six words fill the region's last
    // 24 bytes, the final one at top - 4.
    for (u32 w : words) guest_put<u32>((at += 4) - 4, w);
    // Misaligned: rounded down; the walk reaches the region's end and stops.
    EXPECT_EQ(stack_line(top - sizeof words + 2), "[script] stack: 00401000 004EFFFF 004A0000\n");
    EXPECT_EQ(stack_line(0), "[script] stack:\n");
    // The last word of the address space: stepping on by 4 from here would wrap round to 0.
    EXPECT_EQ(stack_line(0xFFFFFFFC), "[script] stack:\n");
    // At most 30 words listed, at most 400 read.
    for (u32 a = kCommitted; a < kCommitted + 500 * 4; a += 4) guest_put<u32>(a, 0x401234);
    std::string many = "[script] stack:";
    for (int i = 0; i < 30; ++i) many += " 00401234";
    EXPECT_EQ(stack_line(kCommitted), many + "\n");
    // Clears the earlier code words, which would use up the 30 listed. Word 399 is the 400th read
    // and still counts; word 400 lies just past the limit.
    for (u32 a = kCommitted; a < kCommitted + 500 * 4; a += 4) guest_put<u32>(a, 0);
    guest_put<u32>(kCommitted + 399 * 4, 0x401000);
    guest_put<u32>(kCommitted + 400 * 4, 0x402000);
    EXPECT_EQ(stack_line(kCommitted), "[script] stack: 00401000\n");
}

TEST_F(ScriptMemory, PokeWritesOnlyCommittedMemory) {
    testing::internal::CaptureStderr();
    replay_script_event({'P', static_cast<i32>(kCommitted + 8), 123456789, 0.0});
    // A word here would have two bytes inside the region and two beyond its end, so the whole poke
    // is refused.
    replay_script_event({'P', static_cast<i32>(kCommitted + kCommittedSize - 2), 7, 0.0});
    replay_script_event({'P', 0x10, 7, 0.0});
    const std::string err = testing::internal::GetCapturedStderr();
    u32 v = 0;
    ASSERT_TRUE(guest_get(kCommitted + 8, &v));
    EXPECT_EQ(v, 123456789u);
    EXPECT_NE(err.find("[script] poke: 0x0051FFFE is not writable guest memory\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("[script] poke: 0x00000010 is not writable guest memory\n"),
              std::string::npos)
        << err;
}

TEST_F(ScriptMemory, SnapshotZeroFillsWhatNoRegionCovers) {
    char pattern[] = "/tmp/script_snap_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string saved = start_folder;
    std::snprintf(start_folder, sizeof start_folder, "%s", pattern);
    // The byte values repeat every 256 bytes, with a zero wherever i + 1 wraps.
    for (u32 i = 0; i < kCommittedSize; ++i) guest_put<u8>(kCommitted + i, static_cast<u8>(i + 1));
    ASSERT_TRUE(write_snapshot(-3));
    const std::string snap = slurp(std::string(pattern) + "/snap--3.bin");
    ASSERT_EQ(snap.size(), kSnapshotSize);
    const u32 in = kCommitted - kSnapshotBase;
    EXPECT_EQ(snap.substr(0, in), std::string(in, '\0'));
    // 997 is odd, so successive samples fall on different values of the 256-byte pattern.
    for (u32 i = 0; i < kCommittedSize; i += 997)
        EXPECT_EQ(static_cast<u8>(snap[in + i]), static_cast<u8>(i + 1)) << i;
    EXPECT_EQ(snap.substr(in + kCommittedSize),
              std::string(kSnapshotSize - in - kCommittedSize, '\0'));

    // No start folder: skipped with a line, never written to the root.
    start_folder[0] = '\0';
    testing::internal::CaptureStderr();
    EXPECT_FALSE(write_snapshot(5));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[script] snapshot 5 skipped: no start folder\n");
    std::snprintf(start_folder, sizeof start_folder, "%s", saved.c_str());
    std::filesystem::remove_all(pattern);
}

u32 fake_now = 0;
std::vector<u32> slept;
u32 fake_clock() { return fake_now; }
// Sleeping is the only thing that moves the fake clock, so the replay takes no real time and every
// wait is recorded.
void fake_sleep(u32 ms) {
    slept.push_back(ms);
    fake_now += ms;
}

TEST(Script, EventsRunInTimeOrderAtTheirTimes) {
    script_event_count = 0;
    std::vector<std::string> args = {"x",       "--stack", "0.25",   "--move", "5,6@0.1",
                                     "--stack", "0",       "--poke", "0,0@0.1"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    for (int i = 1; i < static_cast<int>(argv.size()); i += 2)
        ASSERT_EQ(parse_script_option(static_cast<int>(argv.size()), argv.data(), i), 2);
    script_set_clock(fake_clock, fake_sleep);
    script_set_game_thread(nullptr);
    // The start of the script clock in its upper half: no long wait.
    fake_now = start_ms;
    slept.clear();
    // The sort must be stable: the move and the poke are both due at 0.1 s and have to keep their
    // command-line order.
    std::stable_sort(script_events, script_events + script_event_count,
                     [](const ScriptEvent& a, const ScriptEvent& b) { return a.time < b.time; });
    testing::internal::CaptureStderr();
    run_script();
    const std::string err = testing::internal::GetCapturedStderr();
    script_set_clock(nullptr, nullptr);
    // The exact match stops at the poke's line, leaving out whatever the poke to address 0 prints
    // after it.
    EXPECT_EQ(err.substr(0, err.find("[script] 0.1 s: P")),
              "[script] 0.0 s: K 0,0\n[script] stack:\n[script] 0.1 s: m 5,6\n");
    // The event due at 0.25 s shows as 0.2, because 0.25 is an exact tie and printf rounds it to
    // the even digit.
    EXPECT_NE(err.find("[script] 0.2 s: K 0,0\n[script] stack:\n"), std::string::npos) << err;
    // 20 ms waits up to 100 ms, then up to 260 ms (the first wait at or past 250).
    u32 waited = 0;
    // Five waits of 20 ms reach 100 and eight more reach 260; sleeps of other lengths are not
    // counted.
    for (u32 ms : slept)
        if (ms == 20) waited += ms;
    EXPECT_EQ(waited, 260u);
    script_event_count = 0;
}

TEST(Script, HostileValuesAreNotScriptOptions) {
    // Covers times that are not finite (1e999 overflows a double to infinity), missing times, a
    // click with one coordinate, an address that is not hexadecimal, and empty values.
    const char* values[][2] = {{"--key", "nan"},        {"--key", "13@nan"}, {"--click", "1,2@inf"},
                               {"--click", "1,2@"},     {"--click", "1@2"},  {"--poke", "zz,1@1"},
                               {"--stack", "-nan"},     {"--snap", "@1"},    {"--move", ""},
                               {"--pointer", "1@1e999"}};
    for (auto& v : values) {
        script_event_count = 0;
        std::string a = v[0], b = v[1], zero = "x";
        char* argv[] = {zero.data(), a.data(), b.data(), nullptr};
        EXPECT_EQ(parse_script_option(3, argv, 1), 0) << v[0] << " " << v[1];
        EXPECT_EQ(script_event_count, 0u);
    }
}

}  // namespace
