// The battlefield's size while the game runs: sizes asked for, the layout
// switched between battle and the game's own 640 x 400 screens, a game saved
// at another width put right, and how much of the frame is shown.
#include "host/battlefield.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/recorder.h"
#include "tests/host/patch_fixture.h"
#include "winui/presenter.h"

using namespace patchtest;

namespace {

// The two view ports and the windows get places of their own inside the image, far enough apart
// that a write to one does not reach the next.
constexpr u32 kSeen = kImage + 0x100000;
constexpr u32 kHidden = kSeen + 0x40;
constexpr u32 kWindows = kSeen + 0x100;
constexpr u32 kPixels = 0x00A00000;  // the hidden page's pixels
constexpr u32 kPixelRegion = 0x00200000;

// The code under test asks through a plain function pointer, which cannot carry a fixture's state,
// so the answer lives in a global that SetUp puts back to false.
bool battle = false;
bool fake_in_battle() { return battle; }

// These tests need no patched game: they fill in the battlefield state by hand, as a successful
// patch would leave it, and then call the code that runs with the game. The hidden page's pixels
// have a region of their own, allocated once in a process and refilled for each test.
class Layout : public PatchImage {
protected:
    void SetUp() override {
        PatchImage::SetUp();
        u32 start = 0, end = 0;
        if (!guest_region_find(kPixels, &start, &end)) {
            ASSERT_EQ(guest_region_alloc(kPixels, kPixelRegion), kPixels);
        }
        // No byte starts at zero, so a cleared one can be told from one that was left alone.
        put_bytes(kPixels, std::vector<u8>(kPixelRegion, 0xAB));
        reset_battlefield();
        battle = false;
        // This follows the reset, and a test that resets the state again and then enters battle
        // sets the pointer once more.
        battlefield_in_battle = fake_in_battle;
    }
    void TearDown() override {
        reset_battlefield();
        PatchImage::TearDown();
    }
    // An enlarged battlefield with pages, both view ports and the windows.
    void enlarged(i32 pages_width, i32 pages_height, i32 width, i32 height) {
        BattlefieldState& b = battlefield;
        b.pages_width = pages_width;
        b.pages_height = pages_height;
        b.width = width;
        b.height = height;
        b.pending_width = width;
        b.pending_height = height;
        b.seen_page = kSeen;
        b.hidden_page = kHidden;
        b.screen_windows[0] = kWindows;
        b.screen_windows[1] = kWindows + 16;
        put32(kHidden + kViewPixels, kPixels);
    }
    // Width, height, and the bytes to step over from the end of one line to the start of the next.
    std::vector<u32> view(u32 at) {
        return {get32(at + kViewWidth), get32(at + kViewHeight), get32(at + kViewLineExtra)};
    }
    std::string logged(i32 (*call)(i32), i32 arg, i32* answer) {
        testing::internal::CaptureStderr();
        *answer = call(arg);
        return testing::internal::GetCapturedStderr();
    }
};

// 1024 is on the grid (640 + 16 * 24) but wider than the pages of 1000, and 424 is higher than
// their 400, so both are refused. 616 and 376 lie below the smallest size. A refused request
// leaves the pending width as it was.
TEST_F(Layout, RequestsTakeOnlySizesOnTheGridWithinThePages) {
    const struct {
        i32 w, h, taken;
    } cases[] = {
        {664, 400, 1},  {650, 400, 0}, {1024, 400, 0}, {664, 424, 0}, {640, 400, 1},
        {1000, 400, 1}, {616, 400, 0}, {664, 376, 0},  {-8, 400, 0},
    };
    for (const auto& c : cases) {
        reset_battlefield();
        enlarged(1000, 400, 640, 400);
        EXPECT_EQ(battlefield_request_size(c.w, c.h), c.taken) << c.w << "x" << c.h;
        EXPECT_EQ(battlefield.pending_width, c.taken ? c.w : 640) << c.w << "x" << c.h;
    }
    // The fixed-width form takes no size at all.
    reset_battlefield();
    battlefield.width = 784;
    EXPECT_EQ(battlefield_request_size(664, 400), 0);
}

// A request only stores the pending size, so 712 x 448 replaces 856 x 496 before either has been
// applied. The answer is 1 just for the call that changes something, and 0 when the layout is
// already right.
TEST_F(Layout, OnlyTheLastRequestBeforeABattleFrameIsApplied) {
    enlarged(1000, 640, 640, 400);
    EXPECT_EQ(battlefield_request_size(856, 496), 1);
    EXPECT_EQ(battlefield_request_size(712, 448), 1);
    i32 answer = 0;
    EXPECT_EQ(logged(apply_battle_layout, 1, &answer), "[host] battlefield 712 x 448\n");
    EXPECT_EQ(answer, 1);
    EXPECT_EQ(battlefield.width, 712);
    EXPECT_EQ(battlefield.height, 448);
    // The next frame in battle changes nothing; leaving battle does, once.
    EXPECT_EQ(logged(apply_battle_layout, 1, &answer), "");
    EXPECT_EQ(answer, 0);
    EXPECT_EQ(apply_battle_layout(0), 1);
    EXPECT_EQ(apply_battle_layout(0), 0);
}

TEST_F(Layout, ViewPortsFollowTheLayoutAndEnteringBattleClearsTheHiddenPage) {
    enlarged(1000, 640, 856, 496);
    // The layout starts outside battle, so that the next call is a real switch.
    battlefield.layout_in_battle = 0;
    EXPECT_EQ(apply_battle_layout(1), 1);
    // The step between lines is the pages' width less the view's: 1000 - 856 = 144 in battle, and
    // 1000 - 640 = 360 outside it.
    EXPECT_EQ(view(kSeen), (std::vector<u32>{856, 496, 144}));
    EXPECT_EQ(view(kHidden), (std::vector<u32>{856, 496, 144}));
    EXPECT_EQ(get32(kWindows), 856u);
    EXPECT_EQ(get32(kWindows + 4), 496u);
    // The second window starts 16 bytes after the first, so this is its height.
    EXPECT_EQ(get32(kWindows + 20), 496u);
    // The whole page is cleared, not just the part in view: 1000 * 640 = 640000 bytes. The last of
    // them is 0 and the one behind it keeps its fill.
    EXPECT_EQ(bytes_at(kPixels + 640000 - 1, 2), (std::vector<u8>{0x00, 0xAB}));
    EXPECT_EQ(bytes_at(kPixels, 1)[0], 0x00);

    // Marks the start of the page again, so that a second clearing on the way out of battle would
    // show.
    put_bytes(kPixels, std::vector<u8>(16, 0xAB));
    EXPECT_EQ(apply_battle_layout(0), 1);
    EXPECT_EQ(view(kSeen), (std::vector<u32>{640, 400, 360}));
    EXPECT_EQ(view(kHidden), (std::vector<u32>{640, 400, 360}));
    EXPECT_EQ(get32(kWindows + 16), 640u);
    EXPECT_EQ(bytes_at(kPixels, 1)[0], 0xAB);  // cleared only on the way into battle
}

// The page is cleared only when it has pixels, no position, no flag, and room for all its bytes in
// its region. Failing one of these stops the clearing but not the switch of layout.
TEST_F(Layout, TheHiddenPageIsClearedOnlyWhereTheGameKeepsIt) {
    const struct {
        const char* what;
        u32 pixels;
        u32 x, flag;
        bool cleared;
    } cases[] = {
        {"a page of its own", kPixels, 0, 0, true},
        {"a page with a position", kPixels, 8, 0, false},
        {"a page with its flag set", kPixels, 0, 1, false},
        {"no pixels", 0, 0, 0, false},
        // 1000 x 640 bytes from here would run past the region the page lies in.
        {"a page at the end of its memory", kPixels + kPixelRegion - 1000, 0, 0, false},
    };
    for (const auto& c : cases) {
        reset_battlefield();
        battlefield_in_battle = fake_in_battle;
        enlarged(1000, 640, 856, 496);
        put_bytes(kPixels, std::vector<u8>(kPixelRegion, 0xAB));
        put32(kHidden + kViewPixels, c.pixels);
        put32(kHidden + kViewX, c.x);
        put32(kHidden + kViewFlag, c.flag);
        EXPECT_EQ(apply_battle_layout(1), 1) << c.what;
        // With no pixel address there is nothing to look at, so the usual place is read to see
        // that it was not cleared.
        const u32 at = c.pixels ? c.pixels : kPixels;
        EXPECT_EQ(bytes_at(at, 1)[0], c.cleared ? 0x00 : 0xAB) << c.what;
        // The rest of the layout is written either way.
        EXPECT_EQ(get32(kHidden + kViewWidth), 856u) << c.what;
    }
}

// Without pages the lines are as long as the battlefield is wide, so the step is 0 in battle and
// 784 - 640 = 144 outside it. Heights and windows keep their values: the 123 and the 7 are there
// to show that.
TEST_F(Layout, TheFixedWidthFormChangesOnlyWidths) {
    battlefield.width = 784;
    battlefield.seen_page = kSeen;
    battlefield.hidden_page = kHidden;
    battlefield.screen_windows[0] = kWindows;
    put32(kSeen + kViewHeight, 123);
    put32(kWindows, 7);
    EXPECT_EQ(apply_battle_layout(1), 1);
    EXPECT_EQ(view(kSeen), (std::vector<u32>{784, 123, 0}));
    EXPECT_EQ(get32(kWindows), 7u);
    EXPECT_EQ(apply_battle_layout(0), 1);
    EXPECT_EQ(view(kHidden), (std::vector<u32>{640, 0, 144}));
}

// A width of 0 means that no patch was made. Then even a pending size must not lead to a write
// into the view port.
TEST_F(Layout, NothingChangesBeforeTheBattlefieldIsEnlarged) {
    battlefield.seen_page = kSeen;
    battlefield.pending_width = 664;
    for (i32 in : {1, 0, 1}) EXPECT_EQ(apply_battle_layout(in), 0);
    EXPECT_EQ(view(kSeen), (std::vector<u32>{0, 0, 0}));
}

// At 1000 each place belongs 360 to the right of its constant. The radar goes from 480 to 840 and
// the second column from 566 to 926. The place at 544 is 48 past its 496, a whole number of steps,
// so it counts as placed for another width and moves to 856.
TEST_F(Layout, ASavedGameOfAnotherWidthIsPutAtThisWidthsPlaces) {
    const u32 map = kImage + 0x110000;
    BattlefieldState& b = battlefield;
    b.width = 1000;
    b.pages_width = 1000;
    b.radar_field = map + 0x10;
    b.build_columns[0] = map + 0x20;
    b.build_columns[1] = map + 0x24;
    b.placed[0] = {map + 0x40, 496};
    b.placed[1] = {map + 0x44, 496};
    b.placed[2] = {map + 0x48, 480};
    b.placed[3] = {map + 0x4C, 480};
    b.placed_count = 4;
    put32(map + 0x10, 480);
    put32(map + 0x20, 856);  // already this width's place
    put32(map + 0x24, 566);
    put32(map + 0x40, 544);         // placed for 688
    put32(map + 0x44, 500);         // not a multiple of 24 away: the game's own
    put32(map + 0x48, 400);         // below the constant
    put32(map + 0x4C, 480 + 1680);  // farther than the widest pages
    EXPECT_EQ(fix_saved_width(), 1);
    EXPECT_EQ(get32(map + 0x10), 840u);
    EXPECT_EQ(get32(map + 0x20), 856u);
    EXPECT_EQ(get32(map + 0x24), 926u);
    EXPECT_EQ(get32(map + 0x40), 856u);
    EXPECT_EQ(get32(map + 0x44), 500u);
    EXPECT_EQ(get32(map + 0x48), 400u);
    EXPECT_EQ(get32(map + 0x4C), 2160u);
    // A second call finds each place right and answers 0, so it can be repeated without shifting
    // anything twice.
    EXPECT_EQ(fix_saved_width(), 0);
    // The strip's address is its column field less 17. An index past the second column gives 0.
    EXPECT_EQ(build_strip_object(0), map + 0x20 - 17);
    EXPECT_EQ(build_strip_object(1), map + 0x24 - 17);
    EXPECT_EQ(build_strip_object(2), 0u);

    // Not enlarged: back to the 640 places, with the line.
    reset_battlefield();
    battlefield.radar_field = map + 0x10;
    testing::internal::CaptureStderr();
    EXPECT_EQ(fix_saved_width(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[host] a game saved at another width: radar and build columns put at this width's "
              "places\n");
    EXPECT_EQ(get32(map + 0x10), 480u);
    EXPECT_EQ(build_strip_object(0), 0u);
}

// The battlefield is shown only if the layout is the battle's and the game says it is in battle;
// one alone gives 640 x 400. The visible width is also held to the frame's own, so a frame of 600
// shows 600, while the frame size does not depend on the frame passed in.
TEST_F(Layout, TheFrameShowsTheBattlefieldOnlyInABattle) {
    enlarged(1000, 640, 1000, 640);
    const struct {
        i32 layout;
        bool battle;
        i32 frame;
        i32 visible;
        i32 w, h;
    } cases[] = {
        {1, true, 1000, 1000, 1000, 640}, {1, false, 1000, 640, 640, 400},
        {0, true, 1000, 640, 640, 400},   {1, true, 600, 600, 1000, 640},
        {0, false, 600, 600, 640, 400},   {0, false, 640, 640, 640, 400},
    };
    for (const auto& c : cases) {
        battlefield.layout_in_battle = c.layout;
        battle = c.battle;
        EXPECT_EQ(battlefield_visible_width(c.frame), c.visible);
        i32 w = 0, h = 0;
        battlefield_frame_size(&w, &h);
        EXPECT_EQ(w, c.w);
        EXPECT_EQ(h, c.h);
    }
}

// The search wants the battlefield's width followed directly by 400. The pair at +16 fails on its
// 399, so the ones at +24 and +32 are taken, and it stops after two.
TEST_F(Layout, TheScreensWindowsAreFoundBesideTheWidthVariable) {
    const u32 variable = kImage + 0x120000;
    enlarged(1000, 640, 856, 496);
    battlefield.screen_windows[0] = battlefield.screen_windows[1] = 0;
    battlefield.width_variable = variable;
    battlefield.layout_in_battle = 1;
    put32(variable + 16, 856);
    put32(variable + 20, 399);
    put32(variable + 24, 856);  // a pair at +24
    put32(variable + 28, 400);
    put32(variable + 32, 856);  // and at +32, right behind it
    put32(variable + 36, 400);
    put32(variable + 500, 856);  // a third is not looked for
    put32(variable + 504, 400);
    EXPECT_EQ(on_battle_layout(), 0u);
    EXPECT_EQ(battlefield.screen_windows[0], variable + 24);
    EXPECT_EQ(battlefield.screen_windows[1], variable + 32);
    // The game is not in battle here, so the same call also leaves the battle layout and writes
    // 640 into the windows it has just found.
    EXPECT_EQ(battlefield.layout_in_battle, 0);  // the 640 x 400 layout
    EXPECT_EQ(get32(variable + 24), 640u);

    reset_battlefield();
    enlarged(1000, 640, 856, 496);
    battlefield.screen_windows[0] = battlefield.screen_windows[1] = 0;
    // No such pair stands near this address, so the search ends with its message.
    battlefield.width_variable = variable + 0x1000;
    testing::internal::CaptureStderr();
    on_battle_layout();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[host] battlefield size: the screen's windows were not found\n");
}

std::vector<u8> frame_pixels(1000 * 640, 7);
bool pages_frame(RecorderFrame* f) {
    *f = {frame_pixels.data(), 1000, 640, 1000, 8, nullptr};
    return true;
}
// The test moves the time itself, so when a frame is due does not depend on how fast the test
// runs.
u32 recorder_now = 0;
u32 recorder_clock() { return recorder_now; }

// The recorder takes the part of the frame the presenter shows: the
// battlefield in a battle, the game's 640 x 400 screens outside it.
TEST_F(Layout, TheRecorderSwitchesSizesWithTheLayout) {
    enlarged(1000, 640, 856, 496);
    recorder_set_frame_source(pages_frame);
    recorder_set_clock(recorder_clock);
    frame_crop_hook = battlefield_frame_size;
    frame_recorder_start(100, nullptr);
    // The third and fourth steps have the layout and the battle disagree, and both must record the
    // small size.
    const struct {
        i32 layout_to;
        bool battle;
        const char* size;
    } steps[] = {
        {0, false, " 640x400 "}, {1, true, " 856x496 "}, {1, false, " 640x400 "},
        {0, true, " 640x400 "},  {1, true, " 856x496 "},
    };
    for (const auto& step : steps) {
        battle = step.battle;
        // The layout is switched before the frame is recorded, since the recorder gets its size
        // from the crop hook at that moment.
        apply_battle_layout(step.layout_to);
        testing::internal::CaptureStderr();
        frame_recorder_record_due();
        const std::string line = testing::internal::GetCapturedStderr();
        EXPECT_NE(line.find(step.size), std::string::npos) << line;
        // Moves on by the interval given at the start, so that the next step's frame is due.
        recorder_now += 100;
    }
    // The fixture does not clear these, so they are taken back here before another test can run
    // with them.
    frame_crop_hook = nullptr;
    recorder_set_frame_source(nullptr);
    recorder_set_clock(nullptr);
}

}  // namespace
