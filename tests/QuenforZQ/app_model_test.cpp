// The model's state, the tool's runs and answers, and refreshes.
#include <signal.h>

#include "tests/QuenforZQ/launcher_fixture.h"

namespace launcher_test {
namespace {

using Kind = Message::Kind;

// Each test scripts what the fake tool will answer to a command, then drives the model or calls
// the tool directly and compares the state left behind.
class ModelTest : public LauncherTest {
protected:
    void SetUp() override {
        LauncherTest::SetUp();
        use_fakes();
    }
    // A model whose start-up sweep has answered nothing.
    AppModel& idle_model() {
        // The start-up sweep must be over before the model is handed out, or its answer could
        // still arrive and mix with the lines a test feeds in.
        AppModel& m = start_model();
        EXPECT_TRUE(settle());
        return m;
    }
    // Goes round the model: only the exit status and the parsed lines come back, so no state is
    // involved.
    AppModel::ToolAnswer run_fake(const std::string& command, const std::string& text) {
        script(command, text);
        return AppModel::run(paths.tool, {QString::fromStdString(command)});
    }
};

TEST_F(ModelTest, StartsWithTheInitialStateAndSweeps) {
    AppModel& m = idle_model();
    EXPECT_FALSE(m.ready());
    EXPECT_FALSE(m.hasData());
    EXPECT_TRUE(m.version().isEmpty());
    EXPECT_FALSE(m.hasExpansion() || m.hasBrimholt() || m.hasSelvane());
    EXPECT_TRUE(m.missing().isEmpty());
    EXPECT_TRUE(m.notes().isEmpty());
    EXPECT_FALSE(m.message());
    EXPECT_FALSE(m.status());
    EXPECT_FALSE(m.progress());
    EXPECT_FALSE(m.gameRunning());
    // The whole list is compared, so a second run at start-up would fail here too.
    EXPECT_EQ(tool_runs(), std::vector<std::string>{"sweep"});
    // Computing the folders creates neither.
    EXPECT_FALSE(fs::exists(temp.path() / "support"));
    EXPECT_FALSE(fs::exists(temp.path() / "logs"));
}

TEST_F(ModelTest, SweepAnswerFillsTheState) {
    script("sweep",
           "write any\\t1\\nversion\\t1.08\\nexpansion\\t1\\nselvane\\t1\\nbrimholt\\t0\\n"
           "missing\\tnothing\\nnote\\tA\\nfolder\\t/games/zq\\nready\\t1\\nsummary\\thello\\n");
    AppModel& m = start_model();
    ASSERT_TRUE(settle());
    EXPECT_TRUE(m.ready());
    EXPECT_TRUE(m.hasData());
    EXPECT_EQ(m.version(), "1.08");
    EXPECT_TRUE(m.hasExpansion());
    EXPECT_TRUE(m.hasSelvane());
    EXPECT_FALSE(m.hasBrimholt());
    EXPECT_EQ(m.missing(), "nothing");
    // The note came before "ready" in the answer and is still kept, so the order of the two lines
    // does not matter.
    EXPECT_EQ(m.notes(), QStringList{"A"});
    EXPECT_EQ(m.message(), (Message{Kind::info, "hello"}));
    m.showGameFiles();
    EXPECT_EQ(shown, std::vector<std::string>{"/games/zq"});
}

TEST_F(ModelTest, TakeAppliesLineByLine) {
    AppModel& m = idle_model();
    // Only the exact text "1" counts as true: "true" reads as false, and so does "1 " with its
    // trailing space.
    m.take({{"ready", "true"}});
    EXPECT_FALSE(m.ready());
    m.take({{"ready", "1"}});
    EXPECT_TRUE(m.ready());
    m.take({{"ready", "1 "}});
    EXPECT_FALSE(m.ready());

    // An answer that holds "ready" replaces the notes as a whole, so "ready" without any note
    // empties them, whatever its value.
    m.take({{"ready", "1"}, {"note", "A"}, {"note", "B"}});
    EXPECT_EQ(m.notes(), (QStringList{"A", "B"}));
    m.take({{"note", "C"}});  // no "ready": the notes stay
    EXPECT_EQ(m.notes(), (QStringList{"A", "B"}));
    m.take({{"ready", "0"}});
    EXPECT_TRUE(m.notes().isEmpty());

    m.take({{"summary", "fine"}, {"error", "broken"}});
    EXPECT_EQ(m.message(), (Message{Kind::error, "broken"}));
    // An empty summary still makes a message, an info one without text; it does not clear the
    // error back to none.
    m.take({{"summary", ""}});
    EXPECT_EQ(m.message(), (Message{Kind::info, ""}));
    // A value keeps its inner tab, the last of two equal keys wins, and keys are case-sensitive:
    // "Version" leaves "y" in place.
    m.take({{"missing", "a\tb"}, {"version", "x"}, {"version", "y"}, {"Version", "z"}, {"", "q"}});
    EXPECT_EQ(m.missing(), "a\tb");
    EXPECT_EQ(m.version(), "y");

    m.take({});
    EXPECT_EQ(m.version(), "y");
    m.dismissMessage();
    EXPECT_FALSE(m.message());
}

TEST_F(ModelTest, InstalledSummary) {
    AppModel& m = idle_model();
    // Without data there is no summary, whatever else is set. A demo names no expansions, an empty
    // version drops the brackets, and a version that already says "with Brimholt" is not followed
    // by the same words again.
    struct Case {
        const char* any;
        const char* version;
        const char* brimholt;
        const char* selvane;
        std::optional<QString> summary;
    } cases[] = {
        {"0", "demo", "1", "1", std::nullopt},
        {"0", "1.08", "0", "0", std::nullopt},
        {"1", "demo", "1", "1", QString("Sample game")},
        {"1", "", "0", "0", QString("Zelquor")},
        {"1", "", "1", "1", QString("Zelquor, with Brimholt and The Selvane")},
        {"1", "1.08", "0", "1", QString("Zelquor (1.08), with The Selvane")},
        {"1", "1.08", "1", "0", QString("Zelquor (1.08), with Brimholt")},
        {"1", "Gold with Brimholt", "1", "0", QString("Zelquor (Gold with Brimholt)")},
        {"1", "Gold with both", "1", "1", QString("Zelquor (Gold with both), both expansions")},
    };
    for (const Case& c : cases) {
        // One model serves all the cases, so each sets every key; a key left out would keep its
        // value from the case before. "expansion" stays 1 throughout, even where the summary names
        // none.
        m.take({{"any", c.any},
                {"version", c.version},
                {"brimholt", c.brimholt},
                {"selvane", c.selvane},
                {"expansion", "1"}});
        EXPECT_EQ(m.installedSummary(), c.summary) << c.version;
    }
}

TEST_F(ModelTest, RunAnswersTheExitStatusAndTheLines) {
    // Split writes, a partial last line, unknown keys, bytes that are not UTF-8.
    auto a = run_fake("status",
                      "write rea\nwrite dy\\t1\\nodd\\tkey\\n\\n\nwrite bad\\t\\xff\\xfe\\n\n"
                      "write last\\tno feed\nexit 3\n");
    EXPECT_EQ(a.status, 3);
    // "rea" and "dy\t1" join into one line, the blank line gives no entry, and each of the two bad
    // bytes becomes its own replacement character.
    ToolLines expected{
        {"ready", "1"}, {"odd", "key"}, {"bad", "\uFFFD\uFFFD"}, {"last", "no feed"}};
    EXPECT_EQ(a.lines, expected);

    a = run_fake("sweep", "write ready\\t0\\n\nsignal 9\n");
    // Death by a signal is told as 128 plus its number, here 128 + 9 = 137, and the line written
    // before it is kept.
    EXPECT_EQ(a.status, 128 + SIGKILL);
    EXPECT_EQ(a.lines, (ToolLines{{"ready", "0"}}));

    // More than a pipe holds: read to the end before the wait.
    std::string many;
    // Each line is 46 bytes, 230,000 in all. Waiting for the exit first would hang: the tool would
    // block on the full pipe and never end.
    for (int i = 0; i < 5000; ++i) many += "write note\\t" + std::string(40, 'n') + "\\n\n";
    a = run_fake("clear", many + "exit 0\n");
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.lines.size(), 5000u);
}

// A missing tool is named with the path looked at and how to get it back;
// one that is there but cannot run, with the system's reason.
TEST_F(ModelTest, RunReportsAToolThatCannotStart) {
    struct Case {
        const char* name;
        std::function<void()> make;
        QString said;
    };
    const Case cases[] = {
        {"missing", [this] { fs::remove(helpers / "zqtool"); }, missing_tool_text(paths.tool)},
        {"not a program",
         [this] {
             fs::remove(helpers / "zqtool");
             put(helpers / "zqtool", "not a program\n");
             // Without an execute bit the system refuses to start the file, which gives the
             // "Permission denied" expected below.
             fs::permissions(helpers / "zqtool", fs::perms::owner_read);
         },
         "The helper tool could not be started: " + paths.tool + ": Permission denied."},
    };
    for (const Case& c : cases) {
        c.make();
        auto a = AppModel::run(paths.tool, {"sweep"});
        EXPECT_EQ(a.status, -1) << c.name;
        // The failure comes back as an ordinary "error" line, so the model shows it the way it
        // shows an error the tool itself reports.
        EXPECT_EQ(a.lines, (ToolLines{{"error", c.said}})) << c.name;

        AppModel& m = start_model();
        ASSERT_TRUE(settle());
        EXPECT_EQ(m.message(), (Message{Kind::error, c.said})) << c.name;
        EXPECT_EQ(m.toolProblem(), c.said) << c.name;
    }
    // Back in its place, the next run clears it.
    fs::remove(helpers / "zqtool");
    fs::create_symlink(FAKE_TOOL_PROGRAM, helpers / "zqtool");
    script("status", "write ready\\t0\\n\n");
    // This is still the model from the last case, with its problem set, so the run has something
    // to clear.
    model->refresh("status");
    ASSERT_TRUE(settle());
    EXPECT_FALSE(model->toolProblem());
}

TEST_F(ModelTest, ANonZeroSweepIsAppliedAsItIs) {
    script("sweep", "write ready\\t1\\n\nexit 7\n");
    AppModel& m = start_model();
    ASSERT_TRUE(settle());
    EXPECT_TRUE(m.ready());
    EXPECT_FALSE(m.message());
}

// A slow start-up sweep answering after the state an import left must not
// put the older state back.
TEST_F(ModelTest, AStaleRefreshIsDropped) {
    // The sweep is held until "go-sweep" exists, which makes the run started first the last to
    // answer.
    script("sweep", "wait go-sweep\nwrite ready\\t0\\nversion\\told\\nany\\t0\\n\n");
    script("import", "write version\\tnew\\nany\\t1\\nready\\t1\\nsummary\\tdone\\n\n");
    script("status", "write version\\tnew\\nany\\t1\\nready\\t1\\n\n");
    AppModel& m = start_model();
    ASSERT_TRUE(wait_until([&] { return tool_runs().size() == 1; }));  // the sweep waits
    m.add({"/somewhere"});
    ASSERT_TRUE(wait_until([&] { return !m.status() && m.toolRuns() == 1; }));
    // The newer status run must have been made before the sweep is let go, or the old answer would
    // not come after it.
    ASSERT_TRUE(wait_until([&] { return tool_runs().size() == 3; }));  // the status refresh ran
    touch("go-sweep");
    ASSERT_TRUE(settle());
    EXPECT_EQ(m.version(), "new");
    EXPECT_TRUE(m.ready());
    EXPECT_TRUE(m.hasData());
    EXPECT_EQ(tool_runs(), (std::vector<std::string>{"sweep", "import /somewhere", "status"}));
}

TEST_F(ModelTest, RefreshesAnsweringInOrderAreAllApplied) {
    // The numbered scripts give the first and second "status" run different answers, so a second
    // refresh wrongly dropped as stale would leave "first".
    script("status.1", "write version\\tfirst\\n\n");
    script("status.2", "write version\\tsecond\\n\n");
    AppModel& m = idle_model();
    m.refresh("status");
    ASSERT_TRUE(settle());
    EXPECT_EQ(m.version(), "first");
    m.refresh("status");
    ASSERT_TRUE(settle());
    EXPECT_EQ(m.version(), "second");
}

}  // namespace
}  // namespace launcher_test
