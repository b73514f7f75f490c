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

// Without a file manager on the session bus (here, no bus at all) the
// folder goes to xdg-open, found on PATH, but only when the desktop names a
// program for folders that is not the launcher's own entry: xdg-open would
// start the launcher itself, or guess at a browser. Otherwise, and when
// xdg-open fails, the banner says so and names the folder.
TEST_F(MaintenanceTest, WithoutAFileManagerTheBannerNamesTheFolder) {
    const char* saved = std::getenv("PATH");
    std::string old_path = saved ? saved : "";
    fs::path bin = temp.path() / "bin";
    fs::create_directories(bin);
    ::setenv("PATH", bin.c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (temp.path() / "no-bus").string()).c_str(),
             1);
    LauncherSeams seams;
    seams.show_folder = show_in_file_manager;
    model = std::make_unique<AppModel>(paths, seams);
    ASSERT_TRUE(settle());
    const std::string logs = (temp.path() / "logs").string();
    const std::string none = "No file manager was found to show the folder. It is:\n" + logs;
    struct Case {
        const char* opener;       // xdg-open's body; none for no xdg-open at all
        const char* folder_type;  // what xdg-mime names for folders
        std::string banner;       // empty for none
    } cases[] = {
        {nullptr, "files.desktop", none},
        {"exit 0", "", none},
        {"exit 0", "quenfor-zq.desktop", none},
        {"exit 0", "files.desktop", ""},
        {"exit 4", "files.desktop",
         "The folder could not be shown: xdg-open ended with exit status 4. It is:\n" + logs},
        {"kill -9 $$", "files.desktop",
         "The folder could not be shown: xdg-open was stopped by signal 9 (Killed). It is:\n" +
             logs},
    };
    // The stand-ins answer with the shell's own words alone: nothing else is
    // on PATH.
    auto xdg_mime = [&](const std::string& folders, const std::string& texts) {
        put(bin / "xdg-mime", "#!/bin/sh\ncase \"$1 $2 $3\" in\n"
                              "\"query default inode/directory\") echo '" + folders + "' ;;\n"
                              "\"query filetype \"*) echo 'text/plain; charset=us-ascii' ;;\n"
                              "\"query default text/plain\") echo '" + texts + "' ;;\nesac\n");
        fs::permissions(bin / "xdg-mime", fs::perms::owner_all);
    };
    // xdg-open says what it was given, then does as body says; none: not there.
    auto xdg_open = [&](const char* body) {
        fs::remove(bin / "xdg-open");
        fs::remove(fake / "opened");
        if (!body) return;
        put(bin / "xdg-open",
            "#!/bin/sh\necho \"$1\" > \"$ZQ_FAKE_DIR/opened\"\n" + std::string(body) + "\n");
        fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.opener ? c.opener : "no xdg-open") + ", " + c.folder_type);
        xdg_mime(c.folder_type, "");
        xdg_open(c.opener);
        model->dismissMessage();
        model->showLogs();
        ASSERT_TRUE(wait_until([&] { return model->openersRunning() == 0; }));
        const bool ran = c.opener && std::string(c.folder_type) == "files.desktop";
        EXPECT_EQ(slurp(fake / "opened"), ran ? logs + "\n" : "");
        if (c.banner.empty()) {
            EXPECT_FALSE(model->message());
            continue;
        }
        ASSERT_TRUE(model->message());
        EXPECT_EQ(model->message(), (Message{Kind::error, QString::fromStdString(c.banner)}));
    }
    // A file goes to the program the desktop names for its type, on the
    // same terms; the reason is the caller's to tell.
    const fs::path log = temp.path() / "logs" / "game.log";
    put(log, "the game's log\n");
    struct FileCase {
        const char* opener;
        const char* text_program;
        OpenOutcome::Kind kind;
        const char* why;
    } files[] = {
        {"exit 0", "", OpenOutcome::Kind::no_program, "no program is set to open text/plain files"},
        {"exit 0", "quenfor-zq.desktop", OpenOutcome::Kind::no_program,
         "the program set to open text/plain files is Quenfor: ZQ itself"},
        {"exit 3", "notes.desktop", OpenOutcome::Kind::failed, "xdg-open ended with exit status 3"},
        {"exit 0", "notes.desktop", OpenOutcome::Kind::shown, ""},
    };
    for (const FileCase& c : files) {
        SCOPED_TRACE(std::string(c.opener) + ", " + c.text_program);
        xdg_mime("", c.text_program);
        xdg_open(c.opener);
        std::optional<OpenOutcome> got;
        open_in_program(QString::fromStdString(log.string()),
                        [&](const OpenOutcome& outcome) { got = outcome; });
        ASSERT_TRUE(wait_until([&] { return got.has_value(); }));
        EXPECT_EQ(got->kind, c.kind);
        EXPECT_EQ(got->why.toStdString(), c.why);
        EXPECT_EQ(slurp(fake / "opened"),
                  c.kind == OpenOutcome::Kind::no_program ? "" : log.string() + "\n");
    }
    ::setenv("PATH", old_path.c_str(), 1);
}

}  // namespace
}  // namespace launcher_test
