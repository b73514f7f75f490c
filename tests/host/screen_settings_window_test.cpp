// The screen settings file in a real window (a private Xvfb): read at start,
// and rewritten whole when F12 changes the scaling and F11 the full screen.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/host_run.h"
#include "tests/support/x_display.h"

namespace {

// A private 1920 x 1080 Xvfb with a window manager, and the host ready to
// run the flip sprite guest in a window there.
class ScreenSettingsWindow : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(display.ok());
        ASSERT_TRUE(display.start_window_manager());
        run.headless = false;
        run.prepare(GUEST_DDRAW_FLIP_SPRITE_PATH);
    }

    XDisplay display{1920, 1080};
    HostRun run{HOST_PROGRAM};
};

TEST_F(ScreenSettingsWindow, F12AndF11RewriteTheFileWhole) {
    const std::string settings = run.root + "/screen.txt";
    std::ofstream(settings) << "scale=crt\nfullscreen=0\r\nview=1024x640\n";
    run.start("ddraw_flip_sprite.exe", "0", {}, {"--screen-settings", settings});

    const std::string id = ready_window(run.root + "/stdout.txt", "loop\n");
    ASSERT_FALSE(id.empty()) << "no window, or the guest never reached its loop\n" << run.err();
    EXPECT_NE(run.err().find("scaling crt"), std::string::npos) << run.err();
    // Started windowed, as the file says: the window is not the screen's size
    // (once the window manager has framed it).
    std::string geometry;
    EXPECT_TRUE(wait_until([&] {
        geometry.clear();
        run_program_output({"xdotool", "getwindowgeometry", id}, &geometry);
        return geometry.find("1280x960") != std::string::npos;
    })) << geometry;

    run_program({"xdotool", "key", "F12"});
    EXPECT_TRUE(text_becomes([&] { return slurp(settings); },
                             "scale=nearest\nbars=0\nfullscreen=0\nview=1024x640\n", false))
        << slurp(settings);
    run_program({"xdotool", "key", "F11"});
    EXPECT_TRUE(text_becomes([&] { return slurp(settings); },
                             "scale=nearest\nbars=0\nfullscreen=1\nview=1024x640\n", false))
        << slurp(settings);
    // Nothing but the file itself is left in its folder.
    EXPECT_FALSE(std::filesystem::exists(settings + ".part"));

    run_program({"xdotool", "key", "Escape"});
    run.finish();
    EXPECT_EQ(run.exit_code, 0) << run.err();
}

// The host enters the game folder before the first change: a relative path
// still names the file in the folder it started in, read and rewritten there.
TEST_F(ScreenSettingsWindow, ARelativePathStaysInTheFolderTheHostStartedIn) {
    const std::string settings = run.root + "/ss1.txt";  // the host starts in run.root
    std::ofstream(settings) << "scale=crt\nfullscreen=0\n";
    run.start("ddraw_flip_sprite.exe", "0", {}, {"--screen-settings", "ss1.txt"});

    ASSERT_FALSE(ready_window(run.root + "/stdout.txt", "loop\n").empty())
        << "no window, or the guest never reached its loop\n"
        << run.err();
    EXPECT_NE(run.err().find("scaling crt"), std::string::npos) << run.err();
    run_program({"xdotool", "key", "F12"});
    EXPECT_TRUE(text_becomes([&] { return slurp(settings); },
                             "scale=nearest\nbars=0\nfullscreen=0\nview=auto\n", false))
        << slurp(settings);
    run_program({"xdotool", "key", "Escape"});
    run.finish();
    EXPECT_EQ(run.exit_code, 0) << run.err();
    EXPECT_FALSE(std::filesystem::exists(run.root + "/game/ss1.txt"));
}

// The launcher's own command line: the import tool's arguments, then the
// settings file in its support folder and "--sizes"; both output streams go
// to one log file. Without a settings file the host starts in full screen
// and writes no file until a setting changes.
TEST_F(ScreenSettingsWindow, TheLaunchersCommandLineStartsTheHostInFullScreen) {
    const std::string support = run.root + "/support/";
    ASSERT_TRUE(std::filesystem::create_directory(support));
    const std::string game = run.root + "/game", log = run.root + "/game.log";
    const std::string settings = support + "screen.txt";
    const std::vector<std::string> args = {HOST_PROGRAM,
                                           "--game",
                                           game,
                                           "--exe",
                                           "ddraw_flip_sprite.exe",
                                           "--args",
                                           "0",
                                           "--run",
                                           "--screen-settings",
                                           settings,
                                           "--sizes"};
    run.pid = fork();
    if (run.pid == 0) {
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) _exit(120);
        dup2(fd, 1);
        dup2(fd, 2);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(HOST_PROGRAM, argv.data());
        _exit(121);
    }
    ASSERT_FALSE(ready_window(log, "loop\n").empty())
        << "no window, or the guest never reached its loop\n"
        << slurp(log);
    // The 640 x 480 frame fills the screen's height: blue reaches to the
    // left of where a 1280 x 960 window would end, green to the right of it.
    // The switch to full screen may take a moment on a loaded machine.
    std::filesystem::create_directories(QZ_ARTEFACT_DIR);
    XDisplay::Shot shot;
    EXPECT_TRUE(wait_until([&] {
        return display.screenshot(std::string(QZ_ARTEFACT_DIR) + "/launcher-full-screen.png",
                                  &shot) &&
               shot.at(1600, 1000) == 0x00A000u && shot.at(300, 1000) == 0x0000C8u &&
               shot.at(100, 540) == 0u;
    }));
    EXPECT_EQ(shot.at(300, 1000), 0x0000C8u);
    EXPECT_EQ(shot.at(1600, 1000), 0x00A000u);
    EXPECT_EQ(shot.at(100, 540), 0u);  // the bars, black
    run_program({"xdotool", "key", "Escape"});
    run.finish();
    const std::string text = slurp(log);
    EXPECT_EQ(run.exit_code, 0) << text;
    EXPECT_NE(text.find("  entering 0x"), std::string::npos) << text;
    EXPECT_NE(text.find("frame checksum 0x"), std::string::npos) << text;
    EXPECT_FALSE(std::filesystem::exists(settings));
}

}  // namespace
