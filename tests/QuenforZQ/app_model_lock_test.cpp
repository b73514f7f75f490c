// Two launchers on one game: while one plays, imports or removes the game
// files, the other's actions are refused with the reason and change
// nothing, and it does not sweep under the running action.
#include <algorithm>

#include "tests/QuenforZQ/launcher_fixture.h"

namespace launcher_test {
namespace {

using Kind = Message::Kind;

const char kPlayedFromWindow[] =
    "The game is already being played from another Quenfor: ZQ window.";
const char kPlayedFromCommand[] =
    "The game is already being played from another quenfor-zq command.";
const char kChangedFromWindow[] = "Another Quenfor: ZQ window is changing the game files.";
const char kChangedFromCommand[] = "Another quenfor-zq command is changing the game files.";
const Message kReset{Kind::info, "The game's window settings are back to their defaults."};

class LockTest : public LauncherTest {
protected:
    void SetUp() override {
        LauncherTest::SetUp();
        use_fakes();
        script("sweep", "write ready\\t1\\n\n");
        script("status", "write ready\\t1\\n\n");
        script("prepare", "write arg\\t--run\\n\n");
        script("import", "touch importing\nwait end-import\nwrite summary\\tCopied.\\n\n");
        script("clear", "touch clearing\nwait end-clear\nwrite ready\\t1\\n\n");
        put(fake / "host.end", "wait end-host\nexit 0\n");
        put(screen(), "kept settings\n");
    }
    void TearDown() override {
        // Whatever still waits ends, so no helper outlives the test.
        for (const char* name : {"end-import", "end-clear", "end-host", "end-sweep"}) touch(name);
        if (model) settle();
        other.reset();
        LauncherTest::TearDown();
    }
    fs::path screen() const { return temp.path() / "support" / "screen.txt"; }

    // The first launcher, a window or a command line.
    AppModel& first(bool window) {
        LauncherSeams seams;
        seams.window = window;
        model = std::make_unique<AppModel>(paths, seams);
        EXPECT_TRUE(settle());
        EXPECT_TRUE(model->ready());
        return *model;
    }
    // The second launcher, a window, started while the first acts.
    AppModel& second() {
        other = std::make_unique<AppModel>(paths);
        EXPECT_TRUE(wait_until([&] { return other->toolRuns() == 0; }));
        EXPECT_TRUE(other->ready());
        return *other;
    }

    // A second launcher finds the lock free: its reset goes through.
    void expect_a_second_launcher_acts() {
        put(screen(), "kept settings\n");
        AppModel& b = second();
        b.resetWindowSettings();
        EXPECT_EQ(b.message(), kReset);
    }

    std::unique_ptr<AppModel> other;
};

struct Holder {
    const char* name;
    bool window;
    std::function<void(AppModel&)> start;  // the first launcher's action
    const char* running;                   // the file its helper makes once it runs
    const char* end;                       // the file that lets it end
    const char* refused;
};

TEST_F(LockTest, AnotherLaunchersActionsAreRefusedWhileOneActs) {
    const Holder holders[] = {
        {"a window plays", true, [](AppModel& m) { m.play(); }, "host.argv", "end-host",
         kPlayedFromWindow},
        {"a command line plays", false, [](AppModel& m) { m.play(); }, "host.argv", "end-host",
         kPlayedFromCommand},
        {"a window imports", true, [](AppModel& m) { m.add({"/my disc"}); }, "importing",
         "end-import", kChangedFromWindow},
        {"a command line removes the game files", false, [](AppModel& m) { m.removeGameData(); },
         "clearing", "end-clear", kChangedFromCommand},
    };
    for (const Holder& h : holders) {
        SCOPED_TRACE(h.name);
        for (const char* name : {"end-import", "end-clear", "end-host", "importing", "clearing",
                                 "host.argv", "argv.log"})
            fs::remove(fake / name);
        AppModel& a = first(h.window);
        h.start(a);
        ASSERT_TRUE(wait_until([&] { return fs::exists(fake / h.running); }));
        AppModel& b = second();
        const std::vector<std::string> runs = tool_runs();
        // The second one asks for the state; it sweeps nothing away.
        EXPECT_EQ(runs.back(), "status");
        EXPECT_EQ(std::count(runs.begin(), runs.end(), "sweep"), 1);

        const Message refused{Kind::error, h.refused};
        const std::pair<const char*, std::function<void()>> tries[] = {
            {"play", [&] { b.play(); }},
            {"import", [&] { b.add({"/another disc"}); }},
            {"remove", [&] { b.removeGameData(); }},
            {"reset", [&] { b.resetWindowSettings(); }},
        };
        for (const auto& [what, action] : tries) {
            b.dismissMessage();
            action();
            EXPECT_EQ(b.message(), refused) << what;
            EXPECT_FALSE(b.status()) << what;
            EXPECT_FALSE(b.toolBusy()) << what;
            EXPECT_EQ(b.toolRuns(), 0) << what;
        }
        EXPECT_EQ(tool_runs(), runs) << "no helper ran for the second launcher";
        EXPECT_EQ(slurp(screen()), "kept settings\n");

        // Once the first has ended, the second acts.
        touch(h.end);
        ASSERT_TRUE(settle());
        b.resetWindowSettings();
        EXPECT_EQ(b.message(), kReset);
        EXPECT_FALSE(fs::exists(screen()));
        put(screen(), "kept settings\n");
        model.reset();
        other.reset();
    }
}

// A launcher that is gone leaves its game host running, and the host keeps
// the game to itself until it ends. The next launcher says so truly: no
// other window plays it.
TEST_F(LockTest, TheHostHoldsTheGameAfterItsLauncherIsGone) {
    const Message still_running{
        Kind::info, "The game is still running, started earlier from Quenfor: ZQ. Stop ends it."};
    AppModel& a = first(true);
    a.play();
    ASSERT_TRUE(wait_until([&] { return fs::exists(fake / "host.argv"); }));
    model.reset();
    AppModel& b = second();
    EXPECT_EQ(b.message(), still_running);
    EXPECT_TRUE(b.gameFound());
    EXPECT_TRUE(b.hostRunning());
    b.play();
    EXPECT_EQ(b.message(), (Message{Kind::error, still_running.text}));
    EXPECT_FALSE(b.toolBusy());
    EXPECT_EQ(b.toolRuns(), 0);
    touch("end-host");
    // The host's end is seen by the launcher that found it, and the lock is free.
    ASSERT_TRUE(wait_until([&] { return !b.gameFound(); }));
    EXPECT_FALSE(b.hostRunning());
    b.resetWindowSettings();
    EXPECT_EQ(b.message(), kReset);
}

// One launcher's own actions go together as they always have: the window
// settings reset while its own game runs.
TEST_F(LockTest, ALaunchersOwnGameDoesNotRefuseItsReset) {
    AppModel& a = first(true);
    a.play();
    ASSERT_TRUE(wait_until([&] { return a.gameRunning(); }));
    a.resetWindowSettings();
    EXPECT_EQ(a.message(), kReset);
    EXPECT_FALSE(fs::exists(screen()));
    touch("end-host");
    ASSERT_TRUE(settle());
    // And the lock is free again afterwards.
    expect_a_second_launcher_acts();
}

// A launcher's start-up sweep is its own action, not another launcher's:
// an import and a reset of the window settings go along with it, and with
// each other once it has ended, without a refusal in another one's name.
TEST_F(LockTest, ALaunchersOwnSweepIsNotAnotherLauncher) {
    script("sweep", "touch sweeping\nwait end-sweep\nwrite ready\\t1\\n\n");
    // The state folder is there once the game has been played.
    fs::create_directories(temp.path() / "logs");
    LauncherSeams seams;
    model = std::make_unique<AppModel>(paths, seams);
    AppModel& a = *model;
    ASSERT_TRUE(wait_until([&] { return fs::exists(fake / "sweeping"); }));
    a.add({"/my disc"});
    EXPECT_FALSE(a.message());
    ASSERT_TRUE(wait_until([&] { return fs::exists(fake / "importing"); }));
    touch("end-sweep");
    ASSERT_TRUE(wait_until([&] { return a.toolRuns() == 0; }));
    // The import still runs: the lock is still this launcher's.
    a.resetWindowSettings();
    EXPECT_EQ(a.message(), kReset);
    EXPECT_FALSE(fs::exists(screen()));
    touch("end-import");
    ASSERT_TRUE(settle());
    // And free once both have ended.
    expect_a_second_launcher_acts();
}

}  // namespace
}  // namespace launcher_test
