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
    EXPECT_EQ(m().message(), (Message{Kind::error, missing_tool_text(paths.tool)}));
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

// Settings that stay where they are are not said to be reset: the banner
// says why and where they are. No file, or no folder for it, is the
// defaults already.
TEST_F(MaintenanceTest, ResetWindowSettingsThatCannotBeDeleted) {
    fs::path support = temp.path() / "support";
    struct Case {
        const char* name;
        std::function<void()> make;
        std::optional<Message> said;  // none: the reset banner
    };
    const Case cases[] = {
        {"a folder in its place", [&] { put(support / "screen.txt" / "inside", "x"); },
         Message{Kind::error,
                 "The game's window settings could not be reset: Is a directory. "
                 "They are kept in:\n" +
                     paths.screen_settings()}},
        {"no data folder", [&] { fs::remove_all(support); }, std::nullopt},
        {"a file in the data folder's place", [&] { put(support, "a file"); }, std::nullopt},
    };
    for (const Case& c : cases) {
        fs::remove_all(support);
        c.make();
        m().resetWindowSettings();
        EXPECT_EQ(m().message(), c.said.value_or(kReset)) << c.name;
    }
}

// A removal with nothing installed says so, not that files were removed.
TEST_F(MaintenanceTest, ClearWithNothingInstalled) {
    script("clear", "write any\\t0\\nready\\t0\\nsummary\\tRemoved 0 files.\\n\n");
    ASSERT_FALSE(m().hasData());
    m().removeGameData();
    ASSERT_TRUE(settle());
    EXPECT_EQ(m().message(), (Message{Kind::info, "There were no copied game files to remove."}));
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

// Without the seam the folder goes to xdg-open, found on PATH. When there is
// none, or it fails, the banner says so and names the folder.
TEST_F(MaintenanceTest, WhenNoFileManagerOpensTheBannerNamesTheFolder) {
    const char* saved = std::getenv("PATH");
    std::string old_path = saved ? saved : "";
    fs::path bin = temp.path() / "bin";
    fs::create_directories(bin);
    ::setenv("PATH", bin.c_str(), 1);
    model = std::make_unique<AppModel>(paths);  // no seam: the real opener
    ASSERT_TRUE(settle());
    const std::string logs = (temp.path() / "logs").string();
    struct Case {
        const char* opener;  // the script's body; none for no xdg-open at all
        std::string banner;  // empty for none
    } cases[] = {
        {nullptr,
         "No file manager could be opened: xdg-open was not found. The folder is:\n" + logs},
        {"exit 0", ""},
        {"exit 4",
         "The file manager could not be opened: xdg-open ended with exit status 4. The folder "
         "is:\n" +
             logs},
        {"kill -9 $$",
         "The file manager could not be opened: xdg-open was stopped by signal 9 (Killed). The "
         "folder "
         "is:\n" +
             logs},
    };
    for (const Case& c : cases) {
        fs::remove(bin / "xdg-open");
        fs::remove(fake / "opened");
        if (c.opener) {
            put(bin / "xdg-open", "#!/bin/sh\necho \"$1\" > \"$ZQ_FAKE_DIR/opened\"\n" +
                                      std::string(c.opener) + "\n");
            fs::permissions(bin / "xdg-open", fs::perms::owner_all);
        }
        model->dismissMessage();
        model->showLogs();
        if (c.opener) {
            ASSERT_TRUE(wait_until([&] { return fs::exists(fake / "opened"); })) << c.opener;
            ASSERT_TRUE(wait_until([&] { return slurp(fake / "opened") == logs + "\n"; }));
        }
        ASSERT_TRUE(wait_until([&] { return model->openersRunning() == 0; }));
        if (c.banner.empty()) {
            EXPECT_FALSE(model->message()) << c.opener;
            continue;
        }
        ASSERT_TRUE(model->message());
        EXPECT_EQ(model->message(), (Message{Kind::error, QString::fromStdString(c.banner)}));
    }
    ::setenv("PATH", old_path.c_str(), 1);
}

}  // namespace
}  // namespace launcher_test
