// The real launcher model runs the real import tool on the sample game, then
// starts the real game host through "prepare"; the host's output lands in
// game.log.
#include <map>

#include "tests/QuenforZQ/launcher_fixture.h"

namespace launcher_test {
namespace {

TEST_F(LauncherTest, ImportPlayAndRemoveTheSampleGame) {
    ::setenv("XDG_DATA_HOME", (temp.path() / "data").c_str(), 1);
    // No display: the sample game runs headless.
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    paths = LauncherPaths::standard(QString::fromStdString(LAUNCHER_FOLDER));
    paths.logs = QString::fromStdString((temp.path() / "logs").string());
    ASSERT_EQ(paths.support.toStdString(), (temp.path() / "data" / "Quenfor ZQ").string());
    AppModel& m = start_model();
    ASSERT_TRUE(settle());
    EXPECT_FALSE(m.ready());

    m.add({paths.helpers + "/demo"});
    ASSERT_TRUE(settle());
    ASSERT_TRUE(m.ready()) << (m.message() ? m.message()->text.toStdString() : "");
    EXPECT_EQ(m.installedSummary(), "Sample game");

    m.play();
    ASSERT_TRUE(wait_until([&] { return m.gameRunning() || m.message(); }));
    ASSERT_TRUE(settle());
    EXPECT_FALSE(m.message()) << m.message()->text.toStdString();
    EXPECT_EQ(fronted, 1);
    std::string log = slurp(temp.path() / "logs" / "game.log");
    EXPECT_NE(log.find("entering"), std::string::npos) << log;
    EXPECT_NE(log.find("demo: finished"), std::string::npos) << log;

    fs::path game = temp.path() / "data" / "Quenfor ZQ" / "Game";
    put(game / "SAVE" / "GAME01.SAV", "saved by the game");
    m.removeGameData();
    ASSERT_TRUE(settle());
    EXPECT_FALSE(m.hasData());
    EXPECT_FALSE(m.ready());
    // What the game wrote is the user's and stays.
    EXPECT_TRUE(fs::exists(game / "SAVE" / "GAME01.SAV"));
    EXPECT_FALSE(fs::exists(game / "DEMO.EXE"));
}

// The import tool killed at every step of its move, under the real model:
// the "status" the model asks for next ends or undoes the move, and the
// banner then tells the truth: nothing was changed, or every file is in.
TEST_F(LauncherTest, AnImportKilledInItsMoveSaysWhatBecameOfIt) {
    ::setenv("XDG_DATA_HOME", (temp.path() / "data").c_str(), 1);
    paths = LauncherPaths::standard(QString::fromStdString(LAUNCHER_FOLDER));
    const fs::path game = temp.path() / "data" / "Quenfor ZQ" / "Game";
    const fs::path demo = paths.helpers.toStdString() + "/demo";
    const std::string program = slurp(demo / "DEMO.EXE");
    const fs::path patch = temp.path() / "patch";
    put(patch / "DEMO.EXE", program + "a patched tail");
    put(patch / "MUSIC" / "THEME.MID", "a tune");
    put(patch / "SAVEGAME.002", "the patch's save");
    const std::map<std::string, std::string> before = {{"DEMO.EXE", program},
                                                       {"SAVEGAME.002", "the player's progress"}};
    const std::map<std::string, std::string> after = {{"DEMO.EXE", program + "a patched tail"},
                                                      {"MUSIC/THEME.MID", "a tune"},
                                                      {"SAVEGAME.002", "the player's progress"}};
    auto files = [&] {
        std::map<std::string, std::string> out;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(game, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
            if (it->is_regular_file())
                out[it->path().lexically_relative(game).generic_string()] = slurp(it->path());
        return out;
    };
    const QString stopped = "The import stopped unexpectedly. Nothing was changed.";
    const QString in_place =
        "The import that was stopped had already copied all its files: they are in place.";
    bool undone = false, finished = false;
    for (int step = 1;; ++step) {
        SCOPED_TRACE("killed at step " + std::to_string(step));
        fs::remove_all(temp.path() / "data");
        AppModel& m = start_model();
        ASSERT_TRUE(settle());
        m.add({paths.helpers + "/demo"});
        ASSERT_TRUE(settle());
        ASSERT_TRUE(m.ready());
        put(game / "SAVEGAME.002", "the player's progress");
        ::setenv("ZQTOOL_STOP_AT_STEP", std::to_string(step).c_str(), 1);
        m.add({QString::fromStdString(patch.string())});
        ::unsetenv("ZQTOOL_STOP_AT_STEP");  // the tool has it; the "status" after it not
        ASSERT_TRUE(settle());
        ASSERT_TRUE(m.message());
        const QString text = m.message()->text;
        EXPECT_TRUE(m.ready());
        if (text == stopped) {
            EXPECT_EQ(files(), before);
            undone = true;
        } else if (text == in_place) {
            EXPECT_EQ(files(), after);
            finished = true;
        } else {
            EXPECT_EQ(
                text,
                "Copied 2 files; kept 1 file that the game folder already had, different from "
                "the source's: SAVEGAME.002.");
            EXPECT_EQ(files(), after);
            break;
        }
        ASSERT_LT(step, 100) << "the move never ends";
    }
    EXPECT_TRUE(undone);
    EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace launcher_test
