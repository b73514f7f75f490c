// Adding game files: the import's lines as they come, its end, cancelling,
// and what is refused meanwhile.
#include <signal.h>

#include <cerrno>

#include "tests/QuenforZQ/launcher_fixture.h"

namespace launcher_test {
namespace {

using Kind = Message::Kind;
const QString kReading = QString::fromUtf8("Reading your game files\u2026");
const QString kCancelling = QString::fromUtf8("Cancelling\u2026");
const Message kStopped{Kind::error, "The import stopped unexpectedly. Nothing was changed."};
const Message kCancelled{Kind::info, "The import was cancelled. Nothing was changed."};

class ImportTest : public LauncherTest {
protected:
    void SetUp() override {
        LauncherTest::SetUp();
        use_fakes();
        start_model();
        ASSERT_TRUE(settle());
    }
    AppModel& m() { return *model; }
    bool status_is(const QString& text) {
        return wait_until([&] { return m().status() == text; });
    }
};

TEST_F(ImportTest, ProgressLinesAsTheyComeThenTheKeptLinesAndAStatusRefresh) {
    script("import",
           "write progress\\t0.25 disc1\nwrite .img\\n\ntouch seen-first\nwait go-1\n"
           "write progress\\tabc\\nprogress\\t0 \\nversion\\t1.08\\nany\\t1\\nfolder\\t/g\\n\n"
           "write ready\\t1\\nsummary\\tCopied.\\n\ntouch seen-second\nwait go-2\n"
           "write progress\\t1.5  two\\nprogress\\t-1\\n\nwait go-3\n"
           "write error\\tnever applied\nexit 0\n");
    script("status", "write note\\tafter\\nready\\t1\\n\n");
    m().add({"/a/disc1.img", "/b/folder"});
    EXPECT_EQ(m().status(), kReading);
    EXPECT_FALSE(m().progress());
    EXPECT_FALSE(m().message());

    ASSERT_TRUE(status_is("Copying disc1.img"));  // once, when its line feed came
    EXPECT_EQ(m().progress(), 0.25);
    touch("go-1");
    ASSERT_TRUE(wait_until([&] { return fs::exists(fake / "seen-second"); }));
    ASSERT_TRUE(wait_until([&] { return !m().progress(); }));  // "0 " gives none
    EXPECT_EQ(m().status(), "Copying disc1.img");              // no name, no change
    EXPECT_FALSE(m().ready());                                 // kept lines wait for the end
    touch("go-2");
    ASSERT_TRUE(status_is("Copying  two"));
    ASSERT_TRUE(wait_until([&] { return !m().progress(); }));
    touch("go-3");
    ASSERT_TRUE(settle());

    EXPECT_EQ(m().version(), "1.08");
    EXPECT_TRUE(m().ready());
    EXPECT_TRUE(m().hasData());
    EXPECT_EQ(m().notes(), QStringList{"after"});
    EXPECT_EQ(m().message(), (Message{Kind::info, "Copied."}));
    EXPECT_FALSE(m().progress());
    EXPECT_EQ(tool_runs(),
              (std::vector<std::string>{"sweep", "import /a/disc1.img /b/folder", "status"}));
}

TEST_F(ImportTest, ProgressAboveOneIsKept) {
    script("import", "write progress\\t1.5\\n\nwait go\n");
    m().add({"/x"});
    ASSERT_TRUE(wait_until([&] { return m().progress() == 1.5; }));
    EXPECT_EQ(m().status(), kReading);
    touch("go");
    ASSERT_TRUE(settle());
}

TEST_F(ImportTest, OnlyProgressLinesEndInTheStoppedBanner) {
    script("import", "write progress\\t0.5 a\\nprogress\\t1 b\\n\nexit 0\n");
    m().add({"/x"});
    ASSERT_TRUE(settle());
    EXPECT_EQ(m().message(), kStopped);
    EXPECT_EQ(tool_runs(), (std::vector<std::string>{"sweep", "import /x", "status"}));
}

TEST_F(ImportTest, ExitStatusAndDeathBySignalAreNotLookedAt) {
    script("import.1", "write summary\\tfine\\n\nexit 9\n");
    script("import.2", "write progress\\t0.5 a\\n\nsignal 11\n");
    m().add({"/x"});
    ASSERT_TRUE(settle());
    EXPECT_EQ(m().message(), (Message{Kind::info, "fine"}));
    m().add({"/x"});
    ASSERT_TRUE(settle());
    EXPECT_EQ(m().message(), kStopped);
}

// The tool's last lines can come after its exit (here from a child of its
// own that holds the output): the answer is only whole at the end of the
// output, however long after the exit that comes.
TEST_F(ImportTest, LinesAfterTheToolsExitAreStillRead) {
    script("import", "pid tool.pid\nlate go summary\\tCopied all.\\nready\\t1\\n\nexit 0\n");
    m().add({"/x"});
    // Once the model has reaped the tool, its exit has been seen.
    ASSERT_TRUE(wait_until([&] { return fs::exists(fake / "tool.pid"); }));
    pid_t tool = std::stoi(slurp(fake / "tool.pid"));
    ASSERT_TRUE(wait_until([&] { return ::kill(tool, 0) != 0 && errno == ESRCH; }));
    EXPECT_EQ(m().status(), kReading);
    touch("go");
    ASSERT_TRUE(settle());
    EXPECT_EQ(m().message(), (Message{Kind::info, "Copied all."}));
    EXPECT_TRUE(m().ready());
}

TEST_F(ImportTest, CancelStopsAToolThatNeverEnds) {
    script("import", "write progress\\t0.1 DATA.ZQF\\n\nhang\n");
    m().add({"/x"});
    ASSERT_TRUE(status_is("Copying DATA.ZQF"));
    m().cancelImport();
    EXPECT_EQ(m().status(), kCancelling);
    ASSERT_TRUE(settle());
    EXPECT_EQ(m().message(), kCancelled);
    EXPECT_EQ(tool_runs().back(), "status");
}

TEST_F(ImportTest, CancelBeforeAnyOutput) {
    script("import", "touch started\nhang\n");
    m().add({"/x"});
    ASSERT_TRUE(wait_until([&] { return fs::exists(fake / "started"); }));
    m().cancelImport();
    ASSERT_TRUE(settle());
    EXPECT_EQ(m().message(), kCancelled);
    EXPECT_EQ(tool_runs().back(), "status");
}

TEST_F(ImportTest, ProgressWhileCancellingStillShows) {
    script("import",
           "ignore-term\ntouch started\nwait go\nwrite progress\\t0.75 last\\n\nwait end\n");
    m().add({"/x"});
    ASSERT_TRUE(wait_until([&] { return fs::exists(fake / "started"); }));
    m().cancelImport();
    touch("go");
    ASSERT_TRUE(status_is("Copying last"));
    EXPECT_EQ(m().progress(), 0.75);
    touch("end");
    ASSERT_TRUE(settle());
    EXPECT_EQ(m().message(), kCancelled);
}

// A tool that answers although it was asked to stop (it had already begun
// to move the files in) is heard out: its answer says what changed.
TEST_F(ImportTest, AnAnswerAfterCancelIsShown) {
    script("import", "ignore-term\ntouch started\nwait go\nwrite summary\\tCopied 3 files.\\n\n");
    m().add({"/x"});
    ASSERT_TRUE(wait_until([&] { return fs::exists(fake / "started"); }));
    m().cancelImport();
    touch("go");
    ASSERT_TRUE(settle());
    EXPECT_EQ(m().message(), (Message{Kind::info, "Copied 3 files."}));
}

// With no import there is nothing to cancel: the model stays idle and can
// import at once.
TEST_F(ImportTest, CancelWhileIdleDoesNothing) {
    m().cancelImport();
    ASSERT_FALSE(m().status());
    script("import", "write summary\\tok\\n\n");
    m().add({"/x"});
    ASSERT_TRUE(settle());
    EXPECT_EQ(m().message(), (Message{Kind::info, "ok"}));
}

TEST_F(ImportTest, AToolThatCannotStart) {
    fs::remove(helpers / "zqtool");
    m().take({{"summary", "old"}});
    m().add({"/x"});
    EXPECT_FALSE(m().status());
    EXPECT_EQ(m().message(), (Message{Kind::error, missing_tool_text(paths.tool)}));
    EXPECT_EQ(m().toolProblem(), missing_tool_text(paths.tool));
}

TEST_F(ImportTest, RefusedWhenEmptyOrBusy) {
    m().take({{"summary", "kept"}});
    m().add({});
    EXPECT_FALSE(m().status());
    EXPECT_EQ(m().message(), (Message{Kind::info, "kept"}));

    script("import", "wait go\nwrite summary\\tfirst\\n\n");
    m().add({"/first"});
    m().add({"/second"});
    picked = {"/third"};
    m().chooseFiles();
    EXPECT_EQ(picker_calls, 0);  // no open panel while busy
    m().take({{"ready", "1"}});
    m().play();
    m().removeGameData();
    touch("go");
    ASSERT_TRUE(settle());
    EXPECT_EQ(tool_runs(), (std::vector<std::string>{"sweep", "import /first", "status"}));
}

TEST_F(ImportTest, ChooseFilesAddsWhatWasPicked) {
    script("import", "write summary\\tok\\n\n");
    m().chooseFiles();  // cancelled: nothing
    EXPECT_EQ(picker_calls, 1);
    EXPECT_FALSE(m().status());
    picked = {"/one", "/two"};
    m().chooseFiles();
    ASSERT_TRUE(settle());
    EXPECT_EQ(tool_runs()[1], "import /one /two");
}

}  // namespace
}  // namespace launcher_test

namespace launcher_test {
namespace {

// An import that kept changed copies names them; the offer to replace them
// runs the same import again with --replace-changed, and a plain import
// after it forgets them.
TEST_F(ImportTest, ChangedCopiesCanBeReplacedByTheSameImport) {
    script("import",
           "write changed\\tDATA/SOUNDS.ZQF\\nchanged\\tZQ95.INI\\nready\\t1\\nsummary\\tCopied 0 "
           "files; kept 2 files that have changed since they were copied (by the game or by "
           "you): DATA/SOUNDS.ZQF, ZQ95.INI.\\n\n");
    m().replaceChanged();  // nothing kept yet: nothing runs
    ASSERT_TRUE(settle());
    m().add({"/my disc"});
    ASSERT_TRUE(settle());
    EXPECT_EQ(m().changedFiles(), (QStringList{"DATA/SOUNDS.ZQF", "ZQ95.INI"}));
    // The offer goes with its banner.
    m().dismissMessage();
    EXPECT_EQ(m().changedFiles(), QStringList{});
    m().add({"/my disc"});
    ASSERT_TRUE(settle());
    script("import", "write ready\\t1\\nsummary\\tCopied 0 files; replaced 2 changed files.\\n\n");
    m().replaceChanged();
    ASSERT_TRUE(settle());
    EXPECT_EQ(m().changedFiles(), QStringList{});
    EXPECT_EQ(m().message(), (Message{Kind::info, "Copied 0 files; replaced 2 changed files."}));
    EXPECT_EQ(tool_runs(),
              (std::vector<std::string>{"sweep", "import /my disc", "status", "import /my disc",
                                        "status", "import --replace-changed /my disc", "status"}));
}

}  // namespace
}  // namespace launcher_test
