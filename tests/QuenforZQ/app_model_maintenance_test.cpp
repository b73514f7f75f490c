// Removing the copied game files, resetting the window settings, and showing
// the folders.
#include "tests/QuenforZQ/launcher_fixture.h"

namespace launcher_test {
namespace {

using Kind = Message::Kind;
const Message kRemoved{Kind::info,
                       "The copied game files were removed. Saved games and settings were kept."};
const Message kReset{Kind::info, "The game's window settings are back to their defaults."};

class MaintenanceTest : public LauncherTest {
protected:
    void SetUp() override {
        LauncherTest::SetUp();
        use_fakes();
        start_model();
        ASSERT_TRUE(settle());
    }
    AppModel& m() { return *model; }
};

TEST_F(MaintenanceTest, ClearSucceedsWithItsOwnBannerAndNoStatusAfter) {
    script("clear", "write any\\t0\\nready\\t0\\nsummary\\tRemoved 3 files.\\n\n");
    m().take({{"any", "1"}, {"error", "old"}});
    m().removeGameData();
    EXPECT_FALSE(m().message());
    ASSERT_TRUE(settle());
    EXPECT_EQ(m().message(), kRemoved);
    EXPECT_FALSE(m().hasData());
    EXPECT_EQ(tool_runs(), (std::vector<std::string>{"sweep", "clear"}));
}

TEST_F(MaintenanceTest, ClearFailing) {
    script("clear", "write any\\t1\\nerror\\tA file is in use.\\n\nexit 1\n");
    m().removeGameData();
    ASSERT_TRUE(settle());
    EXPECT_EQ(m().message(), (Message{Kind::error, "A file is in use."}));
    EXPECT_TRUE(m().hasData());

    fs::remove(helpers / "zqtool");
    m().removeGameData();
    ASSERT_TRUE(settle());
    EXPECT_EQ(
        m().message(),
        (Message{Kind::error, "The helper tool could not be started: No such file or directory"}));
}

TEST_F(MaintenanceTest, ClearRefusedDuringAnImport) {
    script("import", "wait go\nwrite summary\\tdone\\n\n");
    m().add({"/x"});
    m().removeGameData();
    touch("go");
    ASSERT_TRUE(settle());
    EXPECT_EQ(m().message(), (Message{Kind::info, "done"}));
    EXPECT_EQ(tool_runs(), (std::vector<std::string>{"sweep", "import /x", "status"}));
}

TEST_F(MaintenanceTest, ASecondClearWhileClearingIsRefused) {
    script("clear", "touch clearing\nwait go\n");
    m().removeGameData();
    ASSERT_TRUE(wait_until([&] { return fs::exists(fake / "clearing"); }));
    m().removeGameData();
    touch("go");
    ASSERT_TRUE(settle());
    EXPECT_EQ(tool_runs(), (std::vector<std::string>{"sweep", "clear"}));
}

TEST_F(MaintenanceTest, ResetWindowSettings) {
    fs::path screen = temp.path() / "support" / "screen.txt";
    put(screen, "size 1280x800\n");
    m().resetWindowSettings();
    EXPECT_FALSE(fs::exists(screen));
    EXPECT_EQ(m().message(), kReset);
    m().dismissMessage();
    m().resetWindowSettings();  // no file: the same banner
    EXPECT_EQ(m().message(), kReset);
}

TEST_F(MaintenanceTest, ShowingFoldersCreatesThem) {
    m().showGameFiles();
    m().showLogs();
    std::vector<std::string> expected{(temp.path() / "support").string(),
                                      (temp.path() / "logs").string()};
    EXPECT_EQ(shown, expected);
    EXPECT_TRUE(fs::is_directory(temp.path() / "support"));
    EXPECT_TRUE(fs::is_directory(temp.path() / "logs"));

    // A folder the tool named, removed since, comes back empty.
    fs::path game = temp.path() / "support" / "Game";
    m().take({{"folder", QString::fromStdString(game.string())}});
    m().showGameFiles();
    EXPECT_EQ(shown.back(), game.string());
    EXPECT_TRUE(fs::is_directory(game));
}

}  // namespace
}  // namespace launcher_test
