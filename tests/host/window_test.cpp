// The host's window under a window manager (openbox on a private Xvfb): it
// fits screens smaller than 1280 x 960 with its frame and title bar, shows
// the whole picture and the demo's own pointer; and its close button, F11
// and F12 answer a program that loops, waits or sleeps for ever without
// asking for messages. Screenshots are kept under test_artefacts/host.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "tests/support/host_run.h"
#include "tests/support/x_display.h"

namespace {

const std::string kArtefacts = QZ_ARTEFACT_DIR;

struct Geometry {
    int x = 0, y = 0, w = 0, h = 0;
};

// A window's place on the screen by xwininfo, or all 0.
Geometry geometry_of(const std::string& id) {
    std::string out;
    Geometry g;
    if (run_program_output({"xwininfo", "-id", id}, &out) != 0) return g;
    const auto field = [&](const char* name, int* value) {
        const size_t at = out.find(name);
        if (at != std::string::npos) std::sscanf(out.c_str() + at + std::strlen(name), "%d", value);
    };
    field("Absolute upper-left X:", &g.x);
    field("Absolute upper-left Y:", &g.y);
    field("Width:", &g.w);
    field("Height:", &g.h);
    return g;
}

// The window manager's frame around the host's window: its parent, since
// `xwininfo -frame -id` still reports the window itself when given an id.
Geometry frame_of(const std::string& id) {
    std::string tree;
    run_program_output({"xwininfo", "-tree", "-id", id}, &tree);
    const size_t at = tree.find("Parent window id: ");
    if (at == std::string::npos) return {};
    const std::string parent = tree.substr(at + 18, tree.find(' ', at + 18) - at - 18);
    return geometry_of(parent);
}

bool white(u32 c) { return (c >> 16) >= 230 && (c >> 8 & 0xFF) >= 230 && (c & 0xFF) >= 230; }

// Whether the guest rows top..bottom (of 480) of a picture filling the
// client area hold white text.
bool text_in_rows(const XDisplay::Shot& shot, const Geometry& client, int top, int bottom) {
    for (int y = client.y + top * client.h / 480; y < client.y + bottom * client.h / 480; ++y)
        for (int x = client.x; x < client.x + client.w / 2; ++x)
            if (white(shot.at(x, y))) return true;
    return false;
}

struct Screen {
    int width, height;
    int window_width;  // the client area's, 0: only smaller than the screen
};

void PrintTo(const Screen& s, std::ostream* os) { *os << s.width << " x " << s.height; }

class WindowFits : public ::testing::TestWithParam<Screen> {};

TEST_P(WindowFits, FrameInsideThePictureWholeAndTheDemosPointerShown) {
    const Screen screen = GetParam();
    const std::string name = std::to_string(screen.width) + "x" + std::to_string(screen.height);
    XDisplay display(screen.width, screen.height);
    ASSERT_TRUE(display.ok());
    ASSERT_TRUE(display.start_window_manager());
    std::filesystem::create_directories(kArtefacts);
    HostRun run(HOST_PROGRAM);
    run.headless = false;
    run.prepare(GUEST_DEMO_PATH);
    run.start("demo.exe", "window", {});
    const std::string id = ready_window(run.root + "/stdout.txt", "demo: in its window");
    ASSERT_FALSE(id.empty()) << run.err();

    // A busy window manager frames the window, and the host fits it to the
    // frame, a while after it is mapped.
    wait_until([&] {
        const Geometry f = frame_of(id);
        return f.w > 0 && f.x >= 0 && f.y >= 0 && f.x + f.w <= screen.width &&
               f.y + f.h <= screen.height;
    });
    const Geometry frame = frame_of(id), client = geometry_of(id);
    EXPECT_GE(frame.x, 0) << name;
    EXPECT_GE(frame.y, 0) << name << ": the title bar is off the screen";
    EXPECT_LE(frame.x + frame.w, screen.width) << name;
    EXPECT_LE(frame.y + frame.h, screen.height) << name;
    EXPECT_GT(frame.h, client.h) << name << ": no frame around the window";
    EXPECT_EQ(client.w * 3, client.h * 4) << name << ": not 4:3";
    if (screen.window_width) {
        EXPECT_EQ(client.w, screen.window_width) << name;
    } else {
        EXPECT_LT(client.w, 1280) << name;
        EXPECT_NE(
            run.err().find("[screen] window " + std::to_string(client.w) + " x " +
                           std::to_string(client.h) + ", to fit the screen's " +
                           std::to_string(screen.width) + " x " + std::to_string(screen.height)),
            std::string::npos)
            << run.err();
    }

    // The pointer in the sky, away from the text and the ship: the demo
    // draws its white arrow there.
    const int px = client.w * 300 / 640, py = client.h * 200 / 480;
    run_program({"xdotool", "mousemove", "--window", id, std::to_string(px), std::to_string(py)});
    XDisplay::Shot shot;
    const auto arrow_shown = [&] {
        for (int y = client.y + py; y < client.y + py + client.h * 19 / 480; ++y)
            for (int x = client.x + px; x < client.x + px + client.w * 12 / 640; ++x)
                if (white(shot.at(x, y))) return true;
        return false;
    };
    EXPECT_TRUE(wait_until([&] {
        return display.screenshot(kArtefacts + "/window-" + name + ".png", &shot) && arrow_shown();
    })) << name
        << ": no pointer drawn by the demo";
    EXPECT_TRUE(text_in_rows(shot, client, 8, 30)) << name << ": the top row of text is cut off";
    EXPECT_TRUE(text_in_rows(shot, client, 446, 468))
        << name << ": the bottom row of text is cut off";

    run_program({"xdotool", "key", "Escape"});
    run.finish();
    EXPECT_EQ(run.exit_code, 0) << run.err();
}

INSTANTIATE_TEST_SUITE_P(Screens, WindowFits,
                         ::testing::Values(Screen{1280, 800, 0}, Screen{1024, 600, 0},
                                           Screen{1920, 1080, 1280}),
                         [](const auto& info) {
                             return std::to_string(info.param.width) + "x" +
                                    std::to_string(info.param.height);
                         });

// A window manager that frames the window only after the host stopped
// waiting for it (here: one that starts later) still gets the window
// fitted with its frame, at the first pump that knows it.
TEST(WindowFitsALateWindowManager, TheFrameIsInsideTheScreen) {
    XDisplay display(1280, 800);
    ASSERT_TRUE(display.ok());
    HostRun run(HOST_PROGRAM);
    run.headless = false;
    run.prepare(GUEST_DEMO_PATH);
    run.start("demo.exe", "window", {});
    ASSERT_TRUE(wait_until([&] {
        return run.err().find("[screen] window 1064 x 798, to fit the screen's 1280 x 800") !=
                   std::string::npos &&
               slurp(run.root + "/stdout.txt").find("demo: in its window") != std::string::npos;
    })) << run.err();
    ASSERT_TRUE(display.start_window_manager());
    const std::string id = ready_window(run.root + "/stdout.txt", "demo: in its window");
    ASSERT_FALSE(id.empty()) << run.err();
    EXPECT_TRUE(wait_until([&] {
        const Geometry frame = frame_of(id), client = geometry_of(id);
        return frame.h > client.h && frame.x >= 0 && frame.y >= 0 && frame.x + frame.w <= 1280 &&
               frame.y + frame.h <= 800 && client.w * 3 == client.h * 4;
    })) << "the frame is off the screen: "
        << run.err();
    run_program({"xdotool", "key", "Escape"});
    run.finish();
    EXPECT_EQ(run.exit_code, 0) << run.err();
}

// A window that opened in full screen is fitted with its frame when F11
// first brings it out.
TEST(WindowFitsAfterFullScreen, TheFrameIsInsideTheScreen) {
    XDisplay display(1280, 800);
    ASSERT_TRUE(display.ok());
    ASSERT_TRUE(display.start_window_manager());
    HostRun run(HOST_PROGRAM);
    run.headless = false;
    run.prepare(GUEST_HOST_HANG_PATH);
    const std::string settings = run.root + "/screen.txt";
    std::ofstream(settings) << "scale=sharp\nfullscreen=1\nview=auto\n";
    run.start("host_hang.exe", "sleep", {}, {"--screen-settings", settings});
    const std::string id = ready_window(run.root + "/stdout.txt", "hanging: sleep\n");
    ASSERT_FALSE(id.empty()) << run.err();
    EXPECT_TRUE(wait_until([&] { return geometry_of(id).w == 1280; })) << "no full screen";

    run_program({"xdotool", "key", "F11"});
    EXPECT_TRUE(wait_until([&] {
        const Geometry frame = frame_of(id), client = geometry_of(id);
        return client.w < 1280 && frame.h > client.h && frame.x >= 0 && frame.y >= 0 &&
               frame.x + frame.w <= 1280 && frame.y + frame.h <= 800;
    })) << "the window left full screen larger than the screen";
    const Geometry client = geometry_of(id);
    EXPECT_EQ(client.w * 3, client.h * 4);
    run_program({"xdotool", "key", "alt+F4"});
    run.finish();
    EXPECT_EQ(run.exit_code, 0) << run.err();
}

class WindowAnswers : public ::testing::TestWithParam<const char*> {};

// F12, F11 and the close are answered by the presenter's watch alone: the
// program never asks for a message after its picture is up.
TEST_P(WindowAnswers, F12AndF11ActAndTheCloseEndsTheHost) {
    const std::string kind = GetParam();
    XDisplay display(1280, 800);
    ASSERT_TRUE(display.ok());
    ASSERT_TRUE(display.start_window_manager());
    std::filesystem::create_directories(kArtefacts);
    HostRun run(HOST_PROGRAM);
    run.headless = false;
    run.prepare(GUEST_HOST_HANG_PATH);
    run.start("host_hang.exe", kind, {});
    const std::string id = ready_window(run.root + "/stdout.txt", "hanging: " + kind + "\n");
    ASSERT_FALSE(id.empty()) << run.err();

    // Four steps, from sharp to integer: the frame is then drawn at its own
    // size in the middle of the window, with black beside it.
    run_program({"xdotool", "key", "F12"});
    EXPECT_TRUE(text_becomes([&] { return run.err(); }, "[screen] scaling: smooth\n", true))
        << run.err();
    run_program({"xdotool", "key", "F12", "F12", "F12"});
    EXPECT_TRUE(text_becomes([&] { return run.err(); }, "[screen] scaling: integer\n", true))
        << run.err();
    const Geometry client = geometry_of(id);
    XDisplay::Shot shot;
    EXPECT_TRUE(wait_until([&] {
        return display.screenshot(kArtefacts + "/hang-" + kind + ".png", &shot) &&
               shot.at(client.x + client.w / 2 - 100, client.y + client.h / 2) == 0x0000C8 &&
               shot.at(client.x + 20, client.y + client.h / 2) == 0;
    })) << "the picture was not drawn again in the integer mode";

    // F11: full screen, over the whole desktop; the close still answers.
    run_program({"xdotool", "key", "F11"});
    EXPECT_TRUE(wait_until([&] { return geometry_of(id).w == 1280; })) << "no full screen";
    EXPECT_TRUE(wait_until([&] {
        return display.screenshot(kArtefacts + "/hang-" + kind + "-fullscreen.png", &shot) &&
               shot.at(100, 400) == 0 && shot.at(540, 400) == 0x0000C8;
    })) << "the full-screen picture was not drawn";

    // Alt+F4 asks the window to close through openbox, as its close button
    // does.
    const auto asked = std::chrono::steady_clock::now();
    run_program({"xdotool", "key", "alt+F4"});
    run.finish();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - asked);
    std::cout << "the " << kind << " program ended " << took.count() << " ms after Alt+F4\n";
    EXPECT_EQ(run.exit_code, 0) << run.err();
    EXPECT_NE(run.err().find("[screen] quit\n"), std::string::npos) << run.err();
    EXPECT_EQ(run.guest_output(), "hanging: " + kind + "\n");
}

INSTANTIATE_TEST_SUITE_P(Hangs, WindowAnswers, ::testing::Values("loop", "event", "sleep"));

}  // namespace
