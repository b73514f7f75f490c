// The screen settings file in a real window (a private Xvfb): read at start,
// and rewritten whole when F12 changes the scaling and F11 the full screen.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/host_run.h"
#include "tests/support/x_display.h"

namespace {

// Waits up to five seconds for the file to hold the text.
bool file_becomes(const std::string& path, const std::string& text) {
    for (int i = 0; i < 500; ++i) {
        if (slurp(path) == text) return true;
        usleep(10000);
    }
    return false;
}

TEST(ScreenSettingsWindow, F12AndF11RewriteTheFileWhole) {
    XDisplay display(1920, 1080);
    ASSERT_TRUE(display.ok());
    ASSERT_TRUE(display.start_window_manager());
    HostRun run(HOST_PROGRAM);
    run.headless = false;
    run.prepare(GUEST_DDRAW_FLIP_SPRITE_PATH);
    const std::string settings = run.root + "/screen.txt";
    std::ofstream(settings) << "scale=crt\nfullscreen=0\r\nview=1024x640\n";
    run.start("ddraw_flip_sprite.exe", "0", {}, {"--screen-settings", settings});

    std::string id;
    for (int i = 0; i < 500 && id.empty(); ++i) {
        run_program_output({"xdotool", "search", "--name", "Quenfor: ZQ"}, &id);
        usleep(10000);
    }
    ASSERT_FALSE(id.empty()) << "no window\n" << run.err();
    usleep(300000);
    EXPECT_NE(run.err().find("scaling crt"), std::string::npos) << run.err();
    // Started windowed, as the file says: the window is not the screen's size.
    std::string geometry;
    run_program_output({"xdotool", "getwindowgeometry", id.substr(0, id.find('\n'))}, &geometry);
    EXPECT_NE(geometry.find("1280x960"), std::string::npos) << geometry;

    run_program({"xdotool", "key", "F12"});
    EXPECT_TRUE(file_becomes(settings, "scale=nearest\nbars=0\nfullscreen=0\nview=1024x640\n"))
        << slurp(settings);
    run_program({"xdotool", "key", "F11"});
    EXPECT_TRUE(file_becomes(settings, "scale=nearest\nbars=0\nfullscreen=1\nview=1024x640\n"))
        << slurp(settings);
    // Nothing but the file itself is left in its folder.
    EXPECT_FALSE(std::filesystem::exists(settings + ".part"));

    run_program({"xdotool", "key", "Escape"});
    run.finish();
    EXPECT_EQ(run.exit_code, 0) << run.err();
}

}  // namespace
