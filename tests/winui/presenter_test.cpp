// The presenter's settings, geometry and key tables as pure functions, and
// its event handling on SDL's offscreen video driver with events pushed in.
#include "winui/presenter.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "tests/winui/presenter_fixture.h"
#include "winui/ddraw.h"
#include "winui/ddraw_surface.h"
#include "winui/gdi32.h"
#include "winui/presenter_internal.h"
#include "winui/user32.h"

using namespace prtest;

namespace {

bool same(const PictureRect& a, const PictureRect& b) {
    return a.x == b.x && a.y == b.y && a.w == b.w && a.h == b.h;
}

// Sharp and smooth take the largest centred rectangle with the frame's proportions: in 1400 x 1100
// the width gives 1400 * 480 / 640 = 1050 rows, leaving 25 above. Integer takes a whole factor k
// that fits both ways: 1920 x 1200 holds 640 x 400 three times. When k is held at 1 in too small
// an output, the offsets turn negative.
TEST(PresenterGeometry, PictureRectangles) {
    struct Case {
        i32 mode, ow, oh, w, h;
        PictureRect want;
    } cases[] = {
        {kSharp, 1280, 960, 640, 480, {0, 0, 1280, 960}},
        {kSharp, 1300, 960, 640, 480, {10, 0, 1280, 960}},
        {kSharp, 1400, 1100, 640, 480, {0, 25, 1400, 1050}},
        {kSmooth, 1920, 1080, 640, 480, {240, 0, 1440, 1080}},
        {kInteger, 1000, 700, 640, 400, {180, 150, 640, 400}},
        {kInteger, 1920, 1200, 640, 400, {0, 0, 1920, 1200}},
        {kInteger, 600, 400, 640, 480, {-20, -40, 640, 480}},  // k is at least 1
    };
    for (const Case& c : cases) {
        const PictureRect r = picture_rect_for(c.mode, c.ow, c.oh, c.w, c.h);
        EXPECT_TRUE(same(r, c.want)) << c.mode << " " << c.ow << "x" << c.oh << ": " << r.x << ","
                                     << r.y << " " << r.w << "x" << r.h;
    }
}

TEST(PresenterGeometry, TheWindowFitsTheUsableAreaWithItsFrame) {
    // The frame sizes are in the order top, left, bottom, right, so openbox adds 25 pixels to the
    // height and 2 to the width.
    const WindowFrame openbox{20, 1, 5, 1}, none{0, 0, 0, 0};
    struct Case {
        WindowPlace usable;
        WindowFrame frame;
        WindowPlace want;
    } cases[] = {
        {{0, 0, 1920, 1080}, openbox, {320, 67, 1280, 960}},
        {{0, 0, 1280, 985}, openbox, {2, 21, 1276, 957}},  // 2 pixels too narrow
        {{0, 0, 1282, 985}, openbox, {1, 20, 1280, 960}},  // just fits
        {{0, 0, 1280, 800}, openbox, {124, 20, 1032, 774}},
        {{0, 0, 1024, 600}, openbox, {130, 21, 764, 573}},
        {{0, 0, 1280, 800}, none, {108, 1, 1064, 798}},
        {{0, 24, 1366, 744}, openbox, {205, 45, 956, 717}},    // below a panel
        {{1920, 0, 1280, 1024}, none, {1920, 32, 1280, 960}},  // a second display
        {{0, 0, 200, 100}, openbox, {1, 20, 320, 240}},        // too small even for the smallest
    };
    // The window is at most 1280 x 960, shrinks in steps of 4 x 3 and is centred together with its
    // frame. For 1280 x 800 with openbox, 775 rows are left, so 258 steps give 1032 x 774; x is
    // (1280 - 1034) / 2 + 1 = 124. The smallest size, 320 x 240, is kept even where it does not
    // fit, with the frame's corner at the area's origin.
    for (const Case& c : cases) {
        const WindowPlace p = window_place_for(c.usable, c.frame);
        EXPECT_TRUE(p.x == c.want.x && p.y == c.want.y && p.w == c.want.w && p.h == c.want.h)
            << c.usable.w << "x" << c.usable.h << ": " << p.x << "," << p.y << " " << p.w << "x"
            << p.h;
    }
}

TEST(PresenterGeometry, ScanLinesDarkenTheLowerThirdOfEachRow) {
    const PictureRect pic{0, 40, 1000, 800};
    // 800 / 400 gives two pixels per row, and the lower one is dark. The picture's own offset of
    // 40 is included.
    for (i32 i = 0; i < 400; ++i) {
        const PictureRect r = scan_line_rect(pic, 400, i);
        ASSERT_EQ(r.y, 40 + 2 * i + 1) << i;
        ASSERT_EQ(r.h, 1) << i;
        ASSERT_EQ(r.w, 1000);
    }
    // With three pixels per row only the third, y = 2, is dark.
    const PictureRect tall = scan_line_rect({0, 0, 640, 1440}, 480, 0);
    EXPECT_EQ(tall.y, 2);
    EXPECT_EQ(tall.h, 1);
}

TEST(PresenterKeys, VirtualKeysAndScanCodes) {
    struct Case {
        i32 scancode;
        u32 vk, scan;
    } cases[] = {
        {SDL_SCANCODE_A, 0x41, 0x1E},    {SDL_SCANCODE_Z, 0x5A, 0x2C},
        {SDL_SCANCODE_1, 0x31, 0x02},    {SDL_SCANCODE_0, 0x30, 0x0B},
        {SDL_SCANCODE_RETURN, 13, 0x1C}, {SDL_SCANCODE_KP_ENTER, 13, 0},
        {SDL_SCANCODE_ESCAPE, 27, 0x01}, {SDL_SCANCODE_F1, 112, 0x3B},
        {SDL_SCANCODE_F10, 121, 0x44},   {SDL_SCANCODE_UP, 38, 0x48},
        {SDL_SCANCODE_RIGHT, 39, 0x4D},  {SDL_SCANCODE_PAUSE, 19, 0},
        {SDL_SCANCODE_KP_5, 101, 0},     {SDL_SCANCODE_KP_0, 96, 0},
        {SDL_SCANCODE_LCTRL, 17, 0x1D},  {SDL_SCANCODE_RCTRL, 17, 0},
        {SDL_SCANCODE_RSHIFT, 16, 0x36}, {SDL_SCANCODE_RALT, 18, 0},
        {SDL_SCANCODE_GRAVE, 192, 0x29}, {SDL_SCANCODE_NONUSHASH, 0, 0},
        {SDL_SCANCODE_LGUI, 0, 0},       {SDL_SCANCODE_PRINTSCREEN, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(scancode_to_virtual_key(c.scancode), c.vk) << c.scancode;
        // A virtual key of 0 means the key has no counterpart, so its scan code is not looked at.
        // A scan code of 0 is a valid answer for a mapped key: keypad Enter shares 13 with Return
        // and differs only in this.
        if (c.vk) {
            EXPECT_EQ(scancode_to_scan_code(c.scancode), c.scan) << c.scancode;
        }
    }
}

std::vector<std::string> changes;
// The hook is a plain function, so what it is told goes to a global list as "mode bars full", for
// example "integer 1 1".
void record_change(const char* mode, i32 bars, i32 full) {
    changes.push_back(std::string(mode) + " " + std::to_string(bars) + " " + std::to_string(full));
}

TEST(PresenterSettings, NamesBarsAndFullScreenWithoutAWindow) {
    // Names are matched in lower case: "Sharp" and null answer 0 and leave the mode alone, while
    // an accepted name answers 1.
    EXPECT_EQ(presenter_set_scaling("Sharp"), 0);
    EXPECT_STREQ(presenter_get_settings(nullptr, nullptr), "sharp");
    EXPECT_EQ(presenter_set_scaling(nullptr), 0);
    EXPECT_EQ(presenter_set_scaling("integer"), 1);
    presenter_set_bars(2);
    // Both start at the opposite of the expected values, so the checks fail if nothing is written.
    // Bars set to 2 read back as 1.
    i32 bars = 0, full = 1;
    EXPECT_STREQ(presenter_get_settings(&bars, &full), "integer");
    EXPECT_EQ(bars, 1);
    EXPECT_EQ(full, 0);
    changes.clear();
    settings_changed_hook = record_change;
    // Nonzero counts as on, so 5 is reported as 1. The hook is called although there is no window.
    presenter_set_fullscreen(5);
    settings_changed_hook = nullptr;
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0], "integer 1 1");
}

TEST(PresenterHeadless, StartsWithoutSdl) {
    // Cleared first, so that finding it still null shows that a headless start does not install
    // the DirectDraw hook; the GDI one is installed.
    ddraw_present_hook = nullptr;
    ASSERT_EQ(presenter_start("Quenfor: ZQ", false, true), 0);
    EXPECT_EQ(SDL_WasInit(SDL_INIT_VIDEO), 0u);
    EXPECT_EQ(ddraw_present_hook, nullptr);
    EXPECT_EQ(gdi_present_hook, presenter_present);
}

class Offscreen : public Presenting {
protected:
    void SetUp() override {
        setenv("SDL_VIDEODRIVER", "offscreen", 1);
        Presenting::SetUp();
        ASSERT_EQ(presenter_start("Quenfor: ZQ", false, false), 0);
        // The window opened to fit the offscreen display; the cases here
        // are worked out for the full-size window, as after a resize.
        SDL_SetWindowSize(presenter_window(), 1280, 960);
        // Scaling and bars are global and other tests change them. The cases below count from
        // "sharp" with bars on.
        presenter_set_scaling("sharp");
        presenter_set_bars(1);
    }
};

// A present that waited for the vertical blank would hold the big lock.
TEST_F(Offscreen, RendererDoesNotWaitForTheVerticalBlank) {
    // Checked first, because without a renderer the flags would be 0 and the next check would pass
    // for no reason.
    EXPECT_NE(presenter_renderer_flags(), 0u);
    EXPECT_EQ(presenter_renderer_flags() & SDL_RENDERER_PRESENTVSYNC, 0u);
    EXPECT_EQ(ddraw_present_hook, presenter_pump_throttled);
    EXPECT_EQ(mouse_warp_hook, presenter_warp_mouse);
}

TEST_F(Offscreen, F12StepsOnEveryKeyDownAndRepeat) {
    changes.clear();
    settings_changed_hook = record_change;
    push_key(SDL_SCANCODE_F12, true);
    push_key(SDL_SCANCODE_F12, true, 0, true);
    push_key(SDL_SCANCODE_F12, false);
    pump();
    // One press and one repeat step twice, sharp to smooth to crt; the release does not step.
    EXPECT_STREQ(presenter_get_settings(nullptr, nullptr), "crt");
    // Five more steps end on crt again, so the cycle has five modes. With the first two they make
    // the seven changes counted below.
    for (int i = 0; i < 5; ++i) push_key(SDL_SCANCODE_F12, true);
    pump();
    EXPECT_STREQ(presenter_get_settings(nullptr, nullptr), "crt");
    settings_changed_hook = nullptr;
    ASSERT_EQ(changes.size(), 7u);
    EXPECT_EQ(changes[0], "smooth 1 0");
    EXPECT_TRUE(injected.empty());
}

i32 consumed = 0;
// A nonzero answer takes the key from the game; 0 lets it go on.
i32 consume_q(i32 scancode, i32) {
    if (scancode != SDL_SCANCODE_Q) return 0;
    ++consumed;
    return 1;
}

TEST_F(Offscreen, KeysReachTheGameUnlessTheHostTakesThem) {
    host_key_hook = consume_q;
    push_key(SDL_SCANCODE_Q, true);
    push_key(SDL_SCANCODE_Q, false);
    push_key(SDL_SCANCODE_RETURN, true);
    push_key(SDL_SCANCODE_KP_ENTER, true);
    push_key(SDL_SCANCODE_KP_ENTER, false);
    push_key(SDL_SCANCODE_NONUSHASH, true);
    pump();
    host_key_hook = nullptr;
    // The hook is asked about the press and the release alike.
    EXPECT_EQ(consumed, 2);
    // Return down, keypad Enter down and keypad Enter up. Both events of Q were taken by the host,
    // and NONUSHASH has no virtual key, so it is dropped.
    ASSERT_EQ(injected.size(), 3u);
    EXPECT_TRUE(injected[0].key && injected[0].down);
    EXPECT_EQ(injected[0].code, 13u);
    EXPECT_EQ(injected[0].scan, 0x1Cu);
    EXPECT_EQ(injected[1].scan, 0u);
    EXPECT_FALSE(injected[2].down);
}

TEST_F(Offscreen, AltReturnAndF11ToggleFullScreen) {
    // Alt is read from the event's modifiers, as no Alt key is pressed here. The release is kept
    // from the game as well as the press.
    push_key(SDL_SCANCODE_RETURN, true, KMOD_LALT);
    push_key(SDL_SCANCODE_RETURN, false, KMOD_LALT);
    pump();
    i32 full = 0;
    presenter_get_settings(nullptr, &full);
    EXPECT_EQ(full, 1);
    push_key(SDL_SCANCODE_F11, true);
    push_key(SDL_SCANCODE_F11, false);
    pump();
    presenter_get_settings(nullptr, &full);
    EXPECT_EQ(full, 0);
    EXPECT_TRUE(injected.empty());
}

TEST_F(Offscreen, MouseLandsAtGuestCoordinates) {
    test_card();
    pump();
    const PictureRect pic = presenter_picture_rect();
    // The coordinates below need a picture of twice the frame's size: 201 / 2 gives 100 and 301 /
    // 2 gives 150, with the halves cut off.
    ASSERT_EQ(pic.w, 1280);
    push_motion(201, 301);
    push_button(201, 301, SDL_BUTTON_LEFT, true);
    push_button(201, 301, SDL_BUTTON_LEFT, false);
    // Points outside the picture are held to its edges, so (-50, 5000) becomes (0, 479).
    push_button(-50, 5000, SDL_BUTTON_RIGHT, true);
    push_button(10, 10, SDL_BUTTON_MIDDLE, false);
    // As a mouse this point would be guest (0, 479); coming from touch it is held 2 pixels inside,
    // at (2, 477).
    push_motion(0, 959, SDL_TOUCH_MOUSEID);
    pump();
    ASSERT_EQ(injected.size(), 6u);
    EXPECT_EQ(injected[0].code, 0x200u);
    EXPECT_EQ(injected[0].x, 100);
    EXPECT_EQ(injected[0].y, 150);
    EXPECT_EQ(injected[1].code, 0x201u);
    EXPECT_EQ(injected[2].code, 0x202u);
    EXPECT_EQ(injected[3].code, 0x204u);
    EXPECT_EQ(injected[3].x, 0);
    EXPECT_EQ(injected[3].y, 479);
    EXPECT_EQ(injected[4].code, 0x208u);
    EXPECT_EQ(injected[5].x, 2);  // touch keeps 2 pixels inside
    EXPECT_EQ(injected[5].y, 477);
}

TEST_F(Offscreen, BeforeAnyFrameAPointIsNotScaled) {
    i32 gx, gy;
    // No frame has been shown, so there is no picture to scale by and the window point passes
    // through unchanged.
    window_to_guest(700, 900, &gx, &gy);
    EXPECT_EQ(gx, 700);
    EXPECT_EQ(gy, 900);
}

TEST_F(Offscreen, PointerThatLeftNearAnEdgeIsBroughtIn) {
    test_card();
    pump();
    push_motion(1270, 300);  // guest (635, 150)
    pump();
    injected.clear();
    SDL_Event leave{};
    leave.type = SDL_WINDOWEVENT;
    leave.window.event = SDL_WINDOWEVENT_LEAVE;
    SDL_PushEvent(&leave);
    // Calls presenter_pump directly, since the fixture's pump would move the clock by 100 ms and
    // the 300 ms limit is tested to the millisecond.
    presenter_pump();
    now_ms += 299;
    presenter_pump();
    EXPECT_TRUE(injected.empty());
    now_ms += 1;
    presenter_pump();
    ASSERT_EQ(injected.size(), 1u);
    // The pointer is placed 40 pixels inside the edge: 639 - 40 = 599. At y 150 it is already far
    // enough from top and bottom.
    EXPECT_EQ(injected[0].x, 599);
    EXPECT_EQ(injected[0].y, 150);

    // Leaving and coming back within the time moves nothing.
    injected.clear();
    SDL_PushEvent(&leave);
    presenter_pump();
    // The motion cancels the pending move. The 500 ms that follow would have been enough for it,
    // yet only the motion itself, 640 / 2 = 320, is injected.
    push_motion(640, 480);
    now_ms += 100;
    presenter_pump();
    now_ms += 400;
    presenter_pump();
    ASSERT_EQ(injected.size(), 1u);
    EXPECT_EQ(injected[0].x, 320);
}

i32 crop_w = 0, crop_h = 0;
void crop(i32* w, i32* h) { *w = crop_w, *h = crop_h; }

TEST_F(Offscreen, AFrameThatShrinksBringsThePointerInside) {
    set_mode(1280, 800, 16);
    primary(false);
    pump();
    push_motion(1000, 380);  // a 1280 x 800 frame sits at y 80
    pump();
    ASSERT_FALSE(injected.empty());
    EXPECT_EQ(injected.back().x, 1000);
    EXPECT_EQ(injected.back().y, 300);
    injected.clear();
    crop_w = 640, crop_h = 400;
    frame_crop_hook = crop;
    // The last guest position is held inside the new frame: x 1000 becomes 639 - 40 = 599, and y
    // 300 stays. It is not worked out again from the window point, which would give (500, 150).
    pump();
    frame_crop_hook = nullptr;
    ASSERT_EQ(injected.size(), 1u);
    EXPECT_EQ(injected[0].code, 0x200u);
    EXPECT_EQ(injected[0].x, 599);
    EXPECT_EQ(injected[0].y, 300);
}

// On a display whose output has twice the window's pixels, SDL warps in
// window points: the output position is halved.
void double_density(i32* ow, i32* oh, i32* ww, i32* wh) {
    *ow = 2560, *oh = 1920, *ww = 1280, *wh = 960;
}
i32 warped_x = -1, warped_y = -1;
void record_warp(i32 x, i32 y) { warped_x = x, warped_y = y; }

TEST_F(Offscreen, MouseWarpOnAHighDensityDisplayUsesWindowPoints) {
    presenter_set_size_source(double_density);
    test_card();
    pump();
    ASSERT_EQ(presenter_picture_rect().w, 2560);
    presenter_warp_seam = record_warp;
    // A guest pixel covers 2560 / 640 = 4 output pixels, so (320, 240) is output (1280, 960) and
    // window point (640, 480). The seam records this point, and window_to_guest below takes it
    // back to the start.
    presenter_warp_mouse(320, 240);
    presenter_warp_seam = nullptr;
    EXPECT_EQ(warped_x, 640);
    EXPECT_EQ(warped_y, 480);
    i32 gx, gy;
    window_to_guest(640, 480, &gx, &gy);
    EXPECT_EQ(gx, 320);
    EXPECT_EQ(gy, 240);
}

// The watch pumps only when no pump came for 50 ms, only on the presenter's
// thread, and not from inside a pump.
TEST_F(Offscreen, TheWatchPumpsWhenTheGameStopsAskingForMessages) {
    EXPECT_EQ(watch_hook, presenter_watch);
    test_card();
    pump();
    push_key(SDL_SCANCODE_F12, true);
    // The F12 stays queued until some pump takes it, so the scaling name shows whether the watch
    // pumped: not after 49 ms, and at 50 ms not from another thread.
    now_ms += 49;
    presenter_watch();
    EXPECT_STREQ(presenter_get_settings(nullptr, nullptr), "sharp");
    now_ms += 1;
    std::thread other([] { presenter_watch(); });
    other.join();
    EXPECT_STREQ(presenter_get_settings(nullptr, nullptr), "sharp");
    presenter_watch();
    EXPECT_STREQ(presenter_get_settings(nullptr, nullptr), "smooth");

    // A host key hook that waits inside the pump: the watch stays out.
    static bool watched_inside = false;
    host_key_hook = [](i32, i32) {
        // Moves the clock past the 50 ms limit, so that only the rule against pumping inside a
        // pump can hold the watch back.
        now_ms += 100;
        const char* before = presenter_get_settings(nullptr, nullptr);
        presenter_watch();
        watched_inside = before != presenter_get_settings(nullptr, nullptr);
        return 0;
    };
    // The A must come first: its hook then runs while the F12 is still queued, and a nested pump
    // would change the scaling before the hook returns. The outer pump takes the F12 afterwards,
    // giving crt.
    push_key(SDL_SCANCODE_A, true);
    push_key(SDL_SCANCODE_F12, true);
    now_ms += 50;
    presenter_watch();
    host_key_hook = nullptr;
    EXPECT_FALSE(watched_inside);
    EXPECT_STREQ(presenter_get_settings(nullptr, nullptr), "crt");
}

TEST_F(Offscreen, ThrottledHookDrawsOnlyOnThePresenterThreadAndAtMostEvery50ms) {
    test_card();
    pump();
    const u32 before = presenter_present_count();
    now_ms += 49;
    // The hook runs inside this call but returns without drawing, 1 ms before the limit. The frame
    // stays due and is shown by the later call on this thread.
    ddraw_present_primary();  // a new frame, through the hook
    EXPECT_EQ(presenter_present_count(), before);
    now_ms += 1;
    std::thread other([] { presenter_pump_throttled(); });
    other.join();
    EXPECT_EQ(presenter_present_count(), before);
    presenter_pump_throttled();
    EXPECT_EQ(presenter_present_count(), before + 1);
    // The frame is on the screen: the hook shows it no more.
    now_ms += 100;
    presenter_pump_throttled();
    EXPECT_EQ(presenter_present_count(), before + 1);
}

void push_window_event(Uint8 event) {
    SDL_Event e{};
    e.type = SDL_WINDOWEVENT;
    e.window.event = event;
    e.window.windowID = SDL_GetWindowID(presenter_window());
    SDL_PushEvent(&e);
}

// A program that never asks for messages: the watch answers its window's
// events, and presents only what changed since the last present.
TEST_F(Offscreen, TheWatchPresentsOnlyWhatChanged) {
    test_card();
    pump();
    u32 shown = presenter_present_count();
    for (int i = 0; i < 10; ++i) {
        // 60 ms is past the watch's limit, so it pumps in each round and only the lack of a change
        // keeps it from presenting.
        now_ms += 60;
        presenter_watch();
    }
    EXPECT_EQ(presenter_present_count(), shown) << "the unchanged frame was presented again";

    struct Change {
        const char* what;
        // Plain function pointers, so the entries are lambdas without captures. Each one has to be
        // a real change from the state SetUp and the earlier entries left: bars go from 1 to 0,
        // full screen from 0 to 1.
        void (*make)();
    } changes[] = {
        // Too soon for the hook's own present: the watch shows it.
        {"a new frame", [] { ddraw_present_primary(); }},
        {"an expose", [] { push_window_event(SDL_WINDOWEVENT_EXPOSED); }},
        {"a resize", [] { SDL_SetWindowSize(presenter_window(), 1024, 768); }},
        {"a scaling", [] { Offscreen::push_key(SDL_SCANCODE_F12, true); }},
        {"the bars", [] { presenter_set_bars(0); }},
        {"full screen", [] { presenter_set_fullscreen(1); }},
    };
    for (const Change& c : changes) {
        now_ms += 60;
        // Shows whatever the entry before may have left over, so that the count taken next belongs
        // to this change alone.
        presenter_watch();
        shown = presenter_present_count();
        c.make();
        now_ms += 60;
        presenter_watch();
        // Exactly one present for a change, however many events it queues, and the watch after it
        // must add none.
        EXPECT_EQ(presenter_present_count(), shown + 1) << c.what;
        now_ms += 60;
        presenter_watch();
        EXPECT_EQ(presenter_present_count(), shown + 1) << c.what << ", then nothing";
    }
}

}  // namespace
