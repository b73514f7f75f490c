// The presenter in a real window on a private X server: screenshots of a
// DirectDraw test card in each scaling mode and in full screen (kept under
// the build folder's test_artefacts/presenter), and real input from xdotool
// reaching the game at the right guest coordinates.
#include <SDL.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>

#include "tests/support/deadline.h"
#include "tests/support/x_display.h"
#include "tests/winui/presenter_fixture.h"
#include "winui/presenter_internal.h"

using namespace prtest;

namespace {

const std::string kArtefacts = QZ_ARTEFACT_DIR;

int brightness(u32 rgb) {
    return std::max({int(rgb >> 16), int(rgb >> 8 & 0xFF), int(rgb & 0xFF)});
}
int red(u32 c) { return int(c >> 16); }
int green(u32 c) { return int(c >> 8 & 0xFF); }
int blue(u32 c) { return int(c & 0xFF); }

class Window : public Presenting {
protected:
    void SetUp() override {
        Presenting::SetUp();
        display = std::make_unique<XDisplay>(1920, 1080);
        ASSERT_TRUE(display->ok()) << "Xvfb did not start";
        ASSERT_TRUE(display->start_window_manager()) << "openbox did not start";
        setenv("SDL_VIDEODRIVER", "x11", 1);
        unsetenv("HLE_DESKTOP");
        std::filesystem::create_directories(kArtefacts);
        ASSERT_EQ(presenter_start("Quenfor: ZQ", false, false), 0);
        presenter_set_scaling("sharp");
        presenter_set_bars(1);
        test_card();
        pump_until([] { return presenter_picture_rect().w > 0; });
        std::string id;
        ASSERT_EQ(run_program_output({"xdotool", "search", "--name", "Quenfor: ZQ"}, &id), 0);
        window_id = id.substr(0, id.find('\n'));
    }
    void TearDown() override {
        Presenting::TearDown();
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        display.reset();
    }

    // Pumps (with a short real pause between rounds, for the X server) until
    // the condition holds; false at the test's deadline.
    template <class Condition>
    bool pump_until(Condition done) {
        return wait_until([&] {
            pump();
            return done();
        });
    }

    i32 output_width() {
        i32 ow, oh, ww, wh;
        presenter_sizes(&ow, &oh, &ww, &wh);
        return ow;
    }

    // A screenshot once it shows what shown() looks for: the X server may
    // show a present a while after it was made.
    template <class Shown>
    XDisplay::Shot shoot(const std::string& name, Shown shown) {
        XDisplay::Shot shot;
        EXPECT_TRUE(pump_until([&] {
            return display->screenshot(kArtefacts + "/" + name + ".png", &shot) && shown(shot);
        })) << name;
        return shot;
    }

    // The guest pixel's centre on the screen.
    void to_screen(const PictureRect& pic, i32 gx, i32 gy, int* sx, int* sy) {
        int wx = 0, wy = 0;
        SDL_GetWindowPosition(presenter_window(), &wx, &wy);
        *sx = wx + pic.x + int((i64{gx} * pic.w + pic.w / 2) / 640);
        // The top of the pixel's row: crt darkens the lower third.
        *sy = wy + pic.y + int((i64{gy} * pic.h) / 480);
    }

    void xdotool(std::vector<std::string> args) {
        args.insert(args.begin(), "xdotool");
        ASSERT_EQ(run_program(args), 0) << args[1];
    }

    // The picture's checks in the current mode: its rectangle (found from
    // the white border on the middle row), the colours inside, the sprite
    // and its keyed hole, the bars beside it and the scan lines.
    void check_picture(const std::string& name, i32 ow, i32 oh) {
        const char* mode = presenter_get_settings(nullptr, nullptr);
        i32 m = kSharp;
        while (std::string(scaling_mode_name(m)) != mode) ++m;
        const PictureRect pic = picture_rect_for(m, ow, oh, 640, 480);
        int wx = 0, wy = 0;
        SDL_GetWindowPosition(presenter_window(), &wx, &wy);

        // The border's outer edges on the middle row.
        const int row = wy + pic.y + pic.h / 2;
        int left = -1, right = -1;
        const auto edges = [&](const XDisplay::Shot& shot) {
            left = right = -1;
            for (int x = wx; x < wx + ow; ++x) {
                if (brightness(shot.at(x, row)) > 200 && green(shot.at(x, row)) > 200) {
                    if (left < 0) left = x;
                    right = x;
                }
            }
            return std::abs(left - wx - pic.x) <= 2 && std::abs(right - wx - pic.x - pic.w + 1) <= 2;
        };
        const XDisplay::Shot shot = shoot(name, edges);
        ASSERT_FALSE(shot.rgb.empty());
        edges(shot);
        const PictureRect drawn = presenter_picture_rect();
        EXPECT_TRUE(pic.x == drawn.x && pic.y == drawn.y && pic.w == drawn.w && pic.h == drawn.h)
            << name;
        EXPECT_NEAR(left - wx, pic.x, 2) << name;
        EXPECT_NEAR(right - wx, pic.x + pic.w - 1, 2) << name;

        int sx, sy;
        to_screen(pic, 160, 240, &sx, &sy);
        const u32 left_half = shot.at(sx, sy);
        EXPECT_GT(blue(left_half), 180) << name;
        EXPECT_LT(red(left_half) + green(left_half), 40) << name;
        to_screen(pic, 480, 240, &sx, &sy);
        EXPECT_GT(green(shot.at(sx, sy)), 140) << name;
        to_screen(pic, 104, 124, &sx, &sy);
        const u32 sprite = shot.at(sx, sy);
        EXPECT_GT(red(sprite), 220) << name;
        EXPECT_GT(blue(sprite), 220) << name;
        EXPECT_LT(green(sprite), 40) << name;
        to_screen(pic, 116, 136, &sx, &sy);
        EXPECT_GT(blue(shot.at(sx, sy)), 180) << name << ": the keyed hole shows the background";
        EXPECT_LT(red(shot.at(sx, sy)), 40) << name;

        if (pic.x > 4) {
            const u32 bar = shot.at(wx + pic.x / 2, wy + oh / 2);
            EXPECT_GT(brightness(bar), 15) << name << ": a blurred echo, not black";
            EXPECT_LT(brightness(bar), 140) << name << ": darkened";
        }
        if (pic.y > 4) {
            const u32 bar = shot.at(wx + ow / 4, wy + pic.y / 2);
            EXPECT_GT(brightness(bar), 15) << name;
            EXPECT_LT(brightness(bar), 140) << name;
        }

        // Frame row 50 of the left half: its lower third is darker in crt.
        const int i = 50;
        const int x = wx + pic.x + pic.w / 4;
        const int upper = wy + pic.y + i * pic.h / 480;
        const int lower = wy + scan_line_rect(pic, 480, i).y;
        const int bright = blue(shot.at(x, upper)), dark = blue(shot.at(x, lower));
        if (m == kCrt && pic.h >= 960) {
            EXPECT_LT(dark, bright * 8 / 10) << name << " rows " << upper << "/" << lower;
        } else {
            EXPECT_NEAR(dark, bright, 12) << name;
        }
    }

    std::unique_ptr<XDisplay> display;
    std::string window_id;
};

TEST_F(Window, EveryScalingModeAndFullScreen) {
    // A window size that is no multiple of the frame, so sharp and crt take
    // their two-step scaling and the fitting modes leave bars.
    xdotool({"windowsize", window_id, "1400", "1000"});
    ASSERT_TRUE(pump_until([&] { return output_width() == 1400; }));
    xdotool({"mousemove", "--window", window_id, "700", "500"});
    for (int k = 0; k < 5; ++k) {
        const std::string mode = presenter_get_settings(nullptr, nullptr);
        check_picture("mode-" + std::to_string(k) + "-" + mode, 1400, 1000);
        xdotool({"key", "F12"});
        ASSERT_TRUE(pump_until([&] { return mode != presenter_get_settings(nullptr, nullptr); }))
            << "F12 did not arrive";
    }
    EXPECT_STREQ(presenter_get_settings(nullptr, nullptr), "sharp");
    xdotool({"key", "F11"});
    ASSERT_TRUE(pump_until([&] { return output_width() == 1920; })) << "no full screen";
    i32 full = 0;
    presenter_get_settings(nullptr, &full);
    EXPECT_EQ(full, 1);
    check_picture("fullscreen-sharp", 1920, 1080);
    presenter_set_scaling("integer");
    check_picture("fullscreen-integer", 1920, 1080);
}

TEST_F(Window, RealInputReachesTheGameAtGuestCoordinates) {
    ASSERT_EQ(output_width(), 1280);
    injected.clear();
    xdotool({"mousemove", "--window", window_id, "201", "301"});
    xdotool({"click", "1"});
    ASSERT_TRUE(pump_until([] {
        return std::any_of(injected.begin(), injected.end(),
                           [](const Injected& i) { return i.code == 0x202; });
    }));
    const auto down = std::find_if(injected.begin(), injected.end(),
                                   [](const Injected& i) { return i.code == 0x201; });
    ASSERT_NE(down, injected.end());
    EXPECT_EQ(down->x, 100);
    EXPECT_EQ(down->y, 150);
    injected.clear();
    xdotool({"key", "a", "Return"});
    std::vector<Injected> keys;
    ASSERT_TRUE(pump_until([&] {
        keys.clear();
        std::copy_if(injected.begin(), injected.end(), std::back_inserter(keys),
                     [](const Injected& i) { return i.key; });
        return keys.size() >= 4;
    }));
    ASSERT_EQ(keys.size(), 4u);
    EXPECT_TRUE(keys[0].down);
    EXPECT_EQ(keys[0].code, 0x41u);
    EXPECT_EQ(keys[0].scan, 0x1Eu);
    EXPECT_FALSE(keys[1].down);
    EXPECT_EQ(keys[2].code, 13u);
    EXPECT_EQ(keys[2].scan, 0x1Cu);
}

std::string menu_font;
std::string menu_font_file(const char*, bool, bool) { return menu_font; }
std::vector<u32> choices;
void record_choice(u32 id) { choices.push_back(id); }

const PresenterMenuRow kModes[] = {
    {"Sharp", nullptr, 11, 1, nullptr, 0},
    {"Smooth", nullptr, 12, 0, nullptr, 0},
};
const PresenterMenuRow kMenu[] = {
    {"Scaling", "sharp", 0, 0, kModes, 2},
    {nullptr, nullptr, 0, 0, nullptr, 0},
    {"Full screen", "F11", 21, 0, nullptr, 0},
    {"Quit", nullptr, 99, 0, nullptr, 0},
};

TEST_F(Window, TheMenuOpensOverThePictureAndIsWorkedWithTheMouse) {
    ASSERT_EQ(run_program_output({"fc-match", "-f", "%{file}", "Liberation Sans"}, &menu_font), 0);
    presenter_menu_set_font_finder(menu_font_file);
    xdotool({"mousemove", "--window", window_id, "300", "200"});
    ASSERT_TRUE(pump_until([] { return !injected.empty(); }));
    presenter_open_menu(kMenu, 4, record_choice);
    ASSERT_TRUE(presenter_menu_is_open());
    i32 x, y, w, h, selected;
    ASSERT_TRUE(presenter_menu_level(0, &x, &y, &w, &h, &selected));
    EXPECT_EQ(x, 300);
    EXPECT_EQ(y, 200);
    // Over the first row: it is selected and its submenu opens beside it.
    xdotool({"mousemove", "--window", window_id, std::to_string(x + 20), std::to_string(y + 10)});
    ASSERT_TRUE(pump_until([] {
        i32 a, b, c, d, s;
        return presenter_menu_level(1, &a, &b, &c, &d, &s);
    }));
    int wx = 0, wy = 0;
    SDL_GetWindowPosition(presenter_window(), &wx, &wy);
    const XDisplay::Shot shot = shoot("menu-open", [&](const XDisplay::Shot& s) {
        return s.at(wx + x + w / 2, wy + y + 4) == 0x0067C0u;
    });
    ASSERT_FALSE(shot.rgb.empty());
    EXPECT_EQ(shot.at(wx + x + w / 2, wy + y + 4), 0x0067C0u) << "the selected row";
    EXPECT_EQ(shot.at(wx + x + 1, wy + y + h - 2), 0xF2F2F2u) << "the menu's background";
    EXPECT_EQ(shot.at(wx + x, wy + y + h / 2), 0x969696u) << "its outline";
    i32 sx, sy, sw, sh;
    presenter_menu_level(1, &sx, &sy, &sw, &sh, &selected);
    EXPECT_EQ(shot.at(wx + sx + sw / 2, wy + sy + sh - 2), 0xF2F2F2u) << "the submenu";
    // A click on "Quit" chooses it; neither the press nor the release is the game's.
    injected.clear();
    const i32 quit_y = y + h - 12;
    xdotool({"mousemove", "--window", window_id, std::to_string(x + 20), std::to_string(quit_y),
             "click", "1"});
    ASSERT_TRUE(pump_until([] { return !choices.empty(); }));
    for (int i = 0; i < 20; ++i) pump();
    EXPECT_EQ(choices, std::vector<u32>{99});
    EXPECT_FALSE(presenter_menu_is_open());
    for (const Injected& i : injected) EXPECT_EQ(i.code, 0x200u) << "only moves reach the game";
    presenter_menu_set_font_finder(nullptr);
}

}  // namespace
