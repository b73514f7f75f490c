// The picture settings in a real window (a private Xvfb): F10 opens the menu
// over the game's picture, and a size chosen with the keys is written to the
// screen settings file as the view.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/support/host_run.h"
#include "tests/support/script_run.h"
#include "tests/support/x_display.h"

namespace {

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
    // Not the game: it keeps its 640 x 400, the one size the menu offers.
    EXPECT_NE(err.find("[host] display 1920 x 1080 pixels: 1 size, automatic 640 x 400\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("[host] F10 or Ctrl+comma for the picture's settings\n"), std::string::npos)
        << err;

    std::filesystem::create_directories(QZ_ARTEFACT_DIR);
    const std::string artefacts = QZ_ARTEFACT_DIR;
    XDisplay::Shot before, menu;
    ASSERT_TRUE(display.screenshot(artefacts + "/picture-settings-before.png", &before));
    run_program({"xdotool", "key", "F10"});
    ASSERT_TRUE(text_becomes([&] { return run.err(); }, "[host] picture settings opened\n", true))
        << run.err();
    // The menu is drawn at the next present, in its background colour, which
    // the guest never paints (its moving sprite alone changes the picture).
    constexpr u32 kMenuBackground = 0xF2F2F2;
    ASSERT_FALSE(before.holds(kMenuBackground));
    EXPECT_TRUE(wait_until([&] {
        return display.screenshot(artefacts + "/picture-settings-menu.png", &menu) &&
               menu.holds(kMenuBackground);
    })) << "no menu in the picture after F10";

    // Battlefield size, then the row after the automatic one: 640 x 400. The
    // menu takes the keys in the order they come.
    run_program({"xdotool", "key", "Down", "Right", "Down", "Return"});
    EXPECT_TRUE(
        text_becomes([&] { return run.err(); }, "[screen] menu: 640 x 400  (the original)\n", true))
        << run.err();
    EXPECT_TRUE(text_becomes([&] { return slurp(settings); },
                             "scale=sharp\nbars=0\nfullscreen=0\nview=640x400\n", false))
        << slurp(settings);

    run_program({"xdotool", "key", "Escape"});
    run.finish();
    EXPECT_EQ(run.exit_code, 0) << run.err();
}

// On the synthetic game with its battlefield: a size chosen in the menu in a
// battle is taken over at the next battle frame, where the game's own code
// computes its layout for it, and the view is saved.
TEST(PictureSettingsWindow, ASizeChosenInBattleAppliesAtTheNextFrame) {
    XDisplay display(1920, 1080);
    ASSERT_TRUE(display.ok());
    ASSERT_TRUE(display.start_window_manager());
    std::string settings;
    // The movie skipped (or played to its end), then into a battle.
    ScriptRun script = run_script(
        HOST_PROGRAM,
        {{"--pointer", "3", 1.5, ""},
         {"--pointer", "3", 1.8, ""},
         {"--pointer", "3", 2.1, ""},
         {"--poke", "4F0000,0", 2.4, "[guest] ready"}},
        [&](HostRun& run) {
            run.headless = false;
            run.prepare(GAME_FIXTURE_WIDE);
            ASSERT_EQ(std::rename((run.root + "/game/game_fixture_wide.exe").c_str(),
                                  (run.root + "/game/GAME.EXE").c_str()),
                      0);
            settings = run.root + "/screen.txt";
            std::ofstream(settings) << "scale=sharp\nfullscreen=0\nview=auto\n";
        },
        [&](HostRun& run, std::vector<std::string> options) {
            for (const std::string o : {"--screen-settings", settings.c_str(), "--sizes"})
                options.push_back(o);
            run.start("GAME.EXE", "", {}, options);
        });
    HostRun& run = *script.run;
    ASSERT_TRUE(
        text_becomes([&] { return run.err(); }, "[guest] power bar at 792, radar at 952\n", true))
        << run.err();
    const std::string id = ready_window(run.root + "/stderr.txt", "[guest] battle starts\n");
    ASSERT_FALSE(id.empty()) << run.err();

    run_program({"xdotool", "key", "F10"});
    ASSERT_TRUE(text_becomes([&] { return run.err(); }, "[host] picture settings opened\n", true))
        << run.err();
    // Battlefield size: Automatic, 640 x 400, then 688 x 400.
    run_program({"xdotool", "key", "Down", "Right", "Down", "Down", "Return"});
    EXPECT_TRUE(text_becomes([&] { return run.err(); }, "[screen] menu: 688 x 400\n", true))
        << run.err();
    // The sidebar is laid out again for the new size in between.
    EXPECT_TRUE(text_becomes([&] { return run.err(); }, "[host] battlefield 688 x 400\n", true))
        << run.err();
    EXPECT_TRUE(
        text_becomes([&] { return run.err(); }, "[guest] power bar at 528, radar at 952\n", true))
        << run.err();
    EXPECT_TRUE(text_becomes([&] { return slurp(settings); },
                             "scale=sharp\nbars=0\nfullscreen=0\nview=688x400\n", false))
        << slurp(settings);

    // The game has no way out of a battle by keys: the host is ended.
    run.stop();
}

}  // namespace
