// The picture settings in a real window (a private Xvfb): F10 opens the menu
// over the game's picture, and a size chosen with the keys is written to the
// screen settings file as the view.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/host_run.h"
#include "tests/support/x_display.h"

namespace {

// Waits up to five seconds for the text to hold what is wanted.
template <class Read>
bool becomes(Read read, const std::string& wanted, bool contains) {
    for (int i = 0; i < 500; ++i) {
        const std::string text = read();
        if (contains ? text.find(wanted) != std::string::npos : text == wanted) return true;
        usleep(10000);
    }
    return false;
}

TEST(PictureSettingsWindow, F10OpensTheMenuAndASizeIsSavedAsTheView) {
    XDisplay display(1920, 1080);
    ASSERT_TRUE(display.ok());
    ASSERT_TRUE(display.start_window_manager());
    HostRun run(HOST_PROGRAM);
    run.headless = false;
    run.prepare(GUEST_DDRAW_FLIP_SPRITE_PATH);
    const std::string settings = run.root + "/screen.txt";
    std::ofstream(settings) << "scale=sharp\nfullscreen=0\nview=auto\n";
    run.start("ddraw_flip_sprite.exe", "0", {}, {"--screen-settings", settings, "--sizes"});

    const std::string id = ready_window(run.root + "/stdout.txt", "loop\n");
    ASSERT_FALSE(id.empty()) << "no window, or the guest never reached its loop\n" << run.err();
    const std::string err = run.err();
    EXPECT_NE(err.find("[host] display 1920 x 1080 pixels: 4 sizes, automatic 952 x 520\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("[host] F10 or Command-comma for the picture's settings\n"),
              std::string::npos)
        << err;

    std::filesystem::create_directories(QZ_ARTEFACT_DIR);
    const std::string artefacts = QZ_ARTEFACT_DIR;
    XDisplay::Shot before, menu;
    ASSERT_TRUE(display.screenshot(artefacts + "/picture-settings-before.png", &before));
    run_program({"xdotool", "key", "F10"});
    ASSERT_TRUE(becomes([&] { return run.err(); }, "[host] picture settings opened\n", true))
        << run.err();
    // The menu is drawn at the next present.
    bool drawn = false;
    for (int i = 0; i < 50 && !drawn; ++i) {
        usleep(100000);
        ASSERT_TRUE(display.screenshot(artefacts + "/picture-settings-menu.png", &menu));
        drawn = menu.rgb != before.rgb;
    }
    EXPECT_TRUE(drawn) << "the picture did not change after F10";

    // Battlefield size, then the row after the automatic one: 640 x 400.
    for (const char* key : {"Down", "Right", "Down", "Return"}) {
        run_program({"xdotool", "key", key});
        usleep(150000);
    }
    EXPECT_TRUE(
        becomes([&] { return run.err(); }, "[screen] menu: 640 x 400  (the original)\n", true))
        << run.err();
    EXPECT_TRUE(becomes([&] { return slurp(settings); },
                        "scale=sharp\nbars=0\nfullscreen=0\nview=640x400\n", false))
        << slurp(settings);

    run_program({"xdotool", "key", "Escape"});
    run.finish();
    EXPECT_EQ(run.exit_code, 0) << run.err();
}

}  // namespace
