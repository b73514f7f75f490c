// The DirectDraw guest through the game host: headless and in a real window
// (Xvfb with a window manager) it ends with the same frame checksum; in the
// window, a click lands at the right guest coordinates, keys reach it, and
// screenshots show its picture (kept under test_artefacts/presenter); a
// second guest's picture keeps moving under a modal dialog.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/deadline.h"
#include "tests/support/x_display.h"

namespace {

const std::string kArtefacts = QZ_ARTEFACT_DIR;

struct HostRun {
    pid_t pid = -1;
    std::string out_path;
};

// Starts the host on the guest in a fresh game folder; stdout to a file.
HostRun start(const std::string& name, const std::string& frames, bool headless,
              const char* guest = GUEST_DDRAW_FLIP_SPRITE_PATH) {
    // A fresh folder of its own: other runs of these tests may share the machine.
    std::string pattern = testing::TempDir() + "ddraw_guest_" + name + "_XXXXXX";
    if (!mkdtemp(pattern.data())) {
        perror("mkdtemp");
        std::abort();
    }
    const std::string root = pattern;
    std::filesystem::create_directories(root + "/game");
    std::filesystem::copy_file(guest, root + "/game/flip.exe");
    HostRun run;
    run.out_path = root + "/stdout.txt";
    const std::string game = root + "/game";
    const std::string watchdog = std::to_string(test_seconds_left());
    run.pid = fork();
    if (run.pid == 0) {
        if (!freopen(run.out_path.c_str(), "w", stdout)) _exit(120);
        const char* argv[] = {HOST_PROGRAM,
                              "--run",
                              "--game",
                              game.c_str(),
                              "--exe",
                              "flip.exe",
                              "--args",
                              frames.c_str(),
                              "--watchdog",
                              watchdog.c_str(),
                              headless ? "--headless" : nullptr,
                              nullptr};
        execv(HOST_PROGRAM, const_cast<char* const*>(argv));
        _exit(121);
    }
    return run;
}

// The host's exit status; -1 when it had to be killed at the test's deadline.
int finish(const HostRun& run) {
    int status = 0;
    if (wait_until([&] { return waitpid(run.pid, &status, WNOHANG) == run.pid; }))
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    kill(run.pid, SIGKILL);
    waitpid(run.pid, &status, 0);
    return -1;
}

std::string output(const HostRun& run) {
    std::ifstream in(run.out_path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string checksum_line(const std::string& out) {
    const size_t at = out.find("frame checksum ");
    return at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
}

TEST(DirectDrawGuest, HeadlessAndWindowGiveTheSameFrame) {
    const HostRun headless = start("headless", "60", true);
    ASSERT_EQ(finish(headless), 0) << output(headless);
    const std::string expected = checksum_line(output(headless));
    ASSERT_FALSE(expected.empty());

    XDisplay display(1920, 1080);
    ASSERT_TRUE(display.ok());
    ASSERT_TRUE(display.start_window_manager());
    const HostRun windowed = start("window", "60", false);
    ASSERT_EQ(finish(windowed), 0) << output(windowed);
    EXPECT_EQ(checksum_line(output(windowed)), expected) << output(windowed);
}

TEST(DirectDrawGuest, ClicksAndKeysReachTheGuestInAWindow) {
    XDisplay display(1920, 1080);
    ASSERT_TRUE(display.ok());
    ASSERT_TRUE(display.start_window_manager());
    std::filesystem::create_directories(kArtefacts);
    const HostRun run = start("input", "0", false);
    const std::string id = ready_window(run.out_path, "loop\n");
    ASSERT_FALSE(id.empty()) << "no window, or the guest never reached its loop";
    // The sprite, shown twice its size: a 64 x 64 magenta square whose keyed
    // hole shows the background behind it (the sprite moves over blue and
    // green). The loop line can come before the window shows its first
    // picture, so the screen is taken until the sprite is in it.
    XDisplay::Shot shot;
    int left = 0, top = 0, right = -1, bottom = -1;
    wait_until([&] {
        if (!display.screenshot(kArtefacts + "/guest-window.png", &shot)) return false;
        left = shot.width, top = shot.height, right = -1, bottom = -1;
        for (int y = 0; y < shot.height; ++y)
            for (int x = 0; x < shot.width; ++x)
                if (shot.at(x, y) == 0xFF00FF) {
                    left = std::min(left, x), right = std::max(right, x);
                    top = std::min(top, y), bottom = std::max(bottom, y);
                }
        return right - left + 1 == 64 && bottom - top + 1 == 64;
    });
    EXPECT_EQ(right - left + 1, 64);
    EXPECT_EQ(bottom - top + 1, 64);
    const u32 hole = shot.at((left + right) / 2, (top + bottom) / 2);
    EXPECT_TRUE(hole == 0x0000C8 || hole == 0x00A000) << std::hex << hole;
    // The GDI text, white, 100 guest rows above the sprite.
    int white = 0;
    for (int y = top - 200; y < top - 152; ++y)
        for (int x = 0; x < shot.width; ++x) white += shot.at(x, y) == 0xFFFFFF;
    EXPECT_GT(white, 200) << "no text";
    // The 1280 x 960 window shows the 640 x 480 frame twice over.
    run_program({"xdotool", "mousemove", "--window", id, "201", "301", "click", "1"});
    run_program({"xdotool", "key", "a", "Escape"});
    ASSERT_EQ(finish(run), 0);
    const std::string out = output(run);
    EXPECT_NE(out.find("click 100,150\n"), std::string::npos) << out;
    EXPECT_NE(out.find("key 0x41\n"), std::string::npos) << out;
    EXPECT_NE(out.find("key 0x1B\n"), std::string::npos) << out;
}

// The bundled demo in its window, as scripts/run shows it: the arrow keys
// move its ship and a click sets its marker.
TEST(DirectDrawGuest, TheDemoAnimatesAndAnswersKeysAndClicks) {
    XDisplay display(1920, 1080);
    ASSERT_TRUE(display.ok());
    ASSERT_TRUE(display.start_window_manager());
    std::filesystem::create_directories(kArtefacts);
    const HostRun run = start("demo", "window", false, GUEST_DEMO_PATH);
    const std::string id = ready_window(run.out_path, "demo: in its window");
    ASSERT_FALSE(id.empty()) << "no window, or the guest never reached its loop";
    run_program({"xdotool", "mousemove", "--window", id, "400", "300", "click", "1"});
    run_program({"xdotool", "key", "Left", "Left", "Up"});
    XDisplay::Shot first, second;
    ASSERT_TRUE(display.screenshot(kArtefacts + "/demo-1.png", &first));
    EXPECT_TRUE(wait_until([&] {
        return display.screenshot(kArtefacts + "/demo-2.png", &second) && first.rgb != second.rgb;
    })) << "the picture does not move";
    run_program({"xdotool", "key", "Escape"});
    ASSERT_EQ(finish(run), 0);
    const std::string out = output(run);
    EXPECT_NE(out.find("demo: 4 keys and 1 click, the ship at 284,372\n"), std::string::npos)
        << out;
}

// The sprite's left edge in a screenshot (the first magenta column), or -1.
int sprite_left(const XDisplay::Shot& shot) {
    for (int x = 0; x < shot.width; ++x)
        for (int y = 0; y < shot.height; ++y)
            if (shot.at(x, y) == 0xFF00FF) return x;
    return -1;
}

// A modal dialog over the DirectDraw picture: the game's timer keeps moving
// its sprite on the primary through DialogBoxParamA's loop, and Enter ends
// the dialog with its OK.
TEST(DirectDrawGuest, ThePictureStaysLiveDuringAModalDialog) {
    XDisplay display(1920, 1080);
    ASSERT_TRUE(display.ok());
    ASSERT_TRUE(display.start_window_manager());
    std::filesystem::create_directories(kArtefacts);
    const HostRun run = start("modal", "", false, GUEST_DDRAW_MODAL_DIALOG_PATH);
    const std::string id = ready_window(run.out_path, "dialog\n");
    ASSERT_FALSE(id.empty()) << "no window, or the dialog never came up";
    // The guest fills the picture, then draws the sprite: a present may fall
    // in between, so only pictures with the sprite count. A loaded machine
    // may present less often: look again until it has moved.
    XDisplay::Shot first, second;
    int before = -1, after = -1;
    wait_until([&] {
        if (!display.screenshot(kArtefacts + "/modal-dialog-1.png", &first)) return false;
        before = sprite_left(first);
        return before >= 0;
    });
    wait_until([&] {
        if (!display.screenshot(kArtefacts + "/modal-dialog-2.png", &second)) return false;
        after = sprite_left(second);
        return after >= 0 && after != before;
    });
    EXPECT_GE(before, 0) << "no sprite";
    EXPECT_GE(after, 0) << "no sprite";
    EXPECT_NE(before, after) << "the picture stood still during the dialog";
    run_program({"xdotool", "key", "Return"});
    ASSERT_EQ(finish(run), 0);
    const std::string out = output(run);
    EXPECT_NE(out.find("result 42, the picture moved during the dialog 1\n"), std::string::npos)
        << out;
}

}  // namespace
