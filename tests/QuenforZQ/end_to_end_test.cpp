// The real launcher model runs the real import tool on the sample game, then
// starts the real game host through "prepare"; the host's output lands in
// game.log.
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

}  // namespace
}  // namespace launcher_test
