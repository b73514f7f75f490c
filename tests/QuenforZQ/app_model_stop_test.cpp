// Stop: the launcher ends the game host it started, or one it finds running
// through the record beside the game lock; the record never makes it
// signal a process that is not that host.
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "QuenforZQ/model/host_record.h"
#include "tests/QuenforZQ/launcher_fixture.h"

namespace launcher_test {
namespace {

using Kind = Message::Kind;

const Message kStopped{Kind::info, "The game was stopped."};
const Message kForced{Kind::info,
                      "The game was stopped: it had not ended 5 seconds after it was asked to, "
                      "and was ended by force."};
const Message kNotRunning{Kind::info, "The game is not running."};
const Message kReset{Kind::info, "The game's window settings are back to their defaults."};
const char kStillRunning[] = "The game is still running, started earlier from Quenfor: ZQ.";
const char kPlayedFromWindow[] =
    "The game is already being played from another Quenfor: ZQ window.";

class StopTest : public LauncherTest {
protected:
    void SetUp() override {
        LauncherTest::SetUp();
        use_fakes();
        script("sweep", "write ready\\t1\\n\n");
        script("status", "write ready\\t1\\n\n");
        script("prepare", "write arg\\t--run\\n\n");
        put(fake / "host.end", "wait end-host\nexit 0\n");
    }
    void TearDown() override {
        touch("end-host");
        if (model) settle();
        other.reset();
        LauncherTest::TearDown();
    }
    QString logs() const { return QString::fromStdString((temp.path() / "logs").string()); }
    AppModel& first() {
        start_model();
        EXPECT_TRUE(settle());
        return *model;
    }
    // Plays until the host runs; answers its record.
    HostRecord play(AppModel& m) {
        m.play();
        EXPECT_TRUE(wait_until([&] { return fs::exists(fake / "host.argv"); }));
        EXPECT_TRUE(m.gameRunning());
        std::optional<HostRecord> record = host_record::running(logs());
        EXPECT_TRUE(record);
        return record.value_or(HostRecord{});
    }
    AppModel& second(bool window = true) {
        LauncherSeams seams;
        seams.window = window;
        other = std::make_unique<AppModel>(paths, seams);
        EXPECT_TRUE(wait_until([&] { return other->toolRuns() == 0; }));
        return *other;
    }
    // The lock is free: a launcher opened now acts.
    void expect_free() {
        std::unique_ptr<AppModel> probe = std::make_unique<AppModel>(paths);
        EXPECT_TRUE(wait_until([&] { return probe->toolRuns() == 0; }));
        probe->resetWindowSettings();
        EXPECT_EQ(probe->message(), kReset);
        EXPECT_FALSE(fs::exists(host_record::file(logs()).toStdString()));
    }

    // A process of the test's own that only waits: what a forged record
    // names.
    static pid_t start_bystander() {
        pid_t pid = ::fork();
        if (pid == 0) {
            ::pause();
            ::_exit(0);
        }
        return pid;
    }

    std::unique_ptr<AppModel> other;
};

TEST_F(StopTest, StopEndsTheLaunchersOwnGame) {
    AppModel& a = first();
    HostRecord record = play(a);
    EXPECT_EQ(record.launcher, process_now(::getpid()));
    a.stop();
    EXPECT_TRUE(a.stopping());
    ASSERT_TRUE(settle());
    EXPECT_FALSE(a.stopping());
    EXPECT_FALSE(a.hostRunning());
    EXPECT_EQ(a.message(), kStopped);
    EXPECT_EQ(fronted, 1);
    expect_free();
}

TEST_F(StopTest, AHostThatIgnoresStopIsKilledFiveSecondsLater) {
    put(fake / "host.end", "ignore 15\nsay ignoring\\n\nwait end-host\nexit 0\n");
    AppModel& a = first();
    play(a);
    // Once it ignores the terminate signal, which it says after; its first
    // lines come before.
    ASSERT_TRUE(wait_until([&] {
        return slurp(temp.path() / "logs" / "game.log").find("ignoring\n") != std::string::npos;
    }));
    a.stop();
    ASSERT_TRUE(settle());
    EXPECT_EQ(a.message(), kForced);
    expect_free();
}

// A host asked to stop may end by itself first, with a fault of its own:
// the launcher that started it tells that end, whoever asked for the stop.
TEST_F(StopTest, AFaultJustAfterStopIsToldAsAFault) {
    const std::string fault = "[host] fault: in sub_00401000, last import Sleep, 0 indirect calls";
    put(fake / "host.end",
        "ignore 15\nsay ignoring\\n\nwait end-host\nsay " + fault + "\\n\nexit 3\n");
    for (bool from_other : {false, true}) {
        SCOPED_TRACE(from_other ? "stopped from another launcher" : "stopped from its own");
        fs::remove(fake / "host.argv");
        fs::remove(fake / "end-host");
        AppModel& a = first();
        play(a);
        ASSERT_TRUE(wait_until([&] {
            return slurp(temp.path() / "logs" / "game.log").find("ignoring\n") != std::string::npos;
        }));
        AppModel& stopper = from_other ? second() : a;
        stopper.stop();
        EXPECT_TRUE(stopper.stopping());
        touch("end-host");
        ASSERT_TRUE(wait_until([&] { return !a.gameRunning() && !stopper.stopping(); }));
        ASSERT_TRUE(a.message());
        EXPECT_EQ(a.message()->kind, Kind::error);
        EXPECT_TRUE(a.message()->text.startsWith(QString("The game stopped unexpectedly.\n") +
                                                 fault.c_str()))
            << a.message()->text.toStdString();
        other.reset();
        model.reset();
    }
}

// The launcher that started the game has gone; the next one finds the game,
// says so truly, and stops it, from its window or its command line.
TEST_F(StopTest, ALauncherOpenedLaterStopsTheGame) {
    for (bool window : {true, false}) {
        SCOPED_TRACE(window ? "window" : "command line");
        fs::remove(fake / "host.argv");
        fs::remove(fake / "end-host");
        AppModel& a = first();
        play(a);
        model.reset();
        AppModel& b = second(window);
        ASSERT_TRUE(b.gameFound());
        EXPECT_FALSE(b.gameRunning());
        EXPECT_FALSE(b.toolBusy());
        ASSERT_TRUE(b.message());
        EXPECT_EQ(b.message()->kind, Kind::info);
        EXPECT_EQ(
            b.message()->text,
            QString(kStillRunning) + (window ? " Stop ends it." : " quenfor-zq --stop ends it."));
        b.stop();
        EXPECT_TRUE(b.stopping());
        ASSERT_TRUE(wait_until([&] { return !b.stopping(); }));
        EXPECT_FALSE(b.hostRunning());
        EXPECT_EQ(b.message(), kStopped);
        other.reset();
        expect_free();
    }
}

// While the launcher that started the game is open, another one may stop
// it too; the first then says the same.
TEST_F(StopTest, AnotherOpenLauncherStopsTheGame) {
    AppModel& a = first();
    play(a);
    AppModel& b = second();
    EXPECT_TRUE(b.gameFound());
    EXPECT_FALSE(b.message()) << "the window that plays says what it does";
    b.play();
    EXPECT_EQ(b.message(), (Message{Kind::error, kPlayedFromWindow}));
    b.stop();
    ASSERT_TRUE(wait_until([&] { return !b.stopping() && !a.gameRunning(); }));
    EXPECT_EQ(b.message(), kStopped);
    EXPECT_EQ(a.message(), kStopped);
    other.reset();
    expect_free();
}

// A record that does not name the running host names no host at all: a
// process that now has its id, a record from another boot, one without a
// host, garbage. None of them is signalled; while a launcher holds the
// game's lock to play, Stop says the game runs and why its record is of no
// use, and only without a holder that nothing runs.
TEST_F(StopTest, ARecordOfAnotherProcessIsNeverSignalled) {
    const pid_t bystander = start_bystander();
    ASSERT_GT(bystander, 0);
    std::optional<ProcessId> now = process_now(bystander);
    ASSERT_TRUE(now);
    const std::string boot = lines_of(slurp("/proc/sys/kernel/random/boot_id")).at(0);
    const std::string pid = std::to_string(bystander);
    const std::string start = std::to_string(now->start);
    const struct {
        const char* name;
        std::string text;
        bool lock_held;  // a host still holds the game lock
    } records[] = {
        {"the id is another process's now",
         "host " + pid + " " + std::to_string(now->start + 1) + "\nboot " + boot + "\n", true},
        {"another boot", "host " + pid + " " + start + "\nboot 0123-4567\n", true},
        {"no boot", "host " + pid + " " + start + "\n", true},
        {"no host", "launcher " + pid + " " + start + "\nboot " + boot + "\n", true},
        {"garbage", "host -" + pid + " x" + start + "\nboot " + boot + "\n", true},
        {"a number past the ids", "host 99999999999 " + start + "\nboot " + boot + "\n", true},
        // The very process, but nothing holds the lock: a record left behind.
        {"a lock nobody holds", "host " + pid + " " + start + "\nboot " + boot + "\n", false},
    };
    for (const auto& r : records) {
        SCOPED_TRACE(r.name);
        put(temp.path() / "logs" / "game.pid", r.text);
        GameLock holder;
        if (r.lock_held) {
            ASSERT_EQ(holder.take(logs(), GameLock::Use::play, true), GameLock::Result::taken);
        }
        AppModel& b = second();
        EXPECT_FALSE(b.gameFound());
        b.stop();
        if (r.lock_held) {
            ASSERT_TRUE(b.message());
            EXPECT_EQ(b.message()->kind, Kind::error);
            EXPECT_EQ(b.message()->text.toStdString().rfind(
                          "The game is running but its record is damaged (" +
                              (temp.path() / "logs" / "game.pid").string() + "): ",
                          0),
                      0u)
                << b.message()->text.toStdString();
        } else {
            EXPECT_EQ(b.message(), kNotRunning);
        }
        EXPECT_FALSE(b.stopping());
        other.reset();
    }
    siginfo_t info{};
    EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(bystander), &info, WEXITED | WNOHANG), 0);
    EXPECT_EQ(info.si_pid, 0) << "the bystander was signalled";
    ::kill(bystander, SIGKILL);
    ::waitpid(bystander, nullptr, 0);
}

TEST(HostRecordTest, WrittenWholeAndReadBack) {
    TempFolder temp;
    QString folder = QString::fromStdString(temp.path().string());
    std::optional<ProcessId> self = process_now(::getpid());
    ASSERT_TRUE(self);
    HostRecord record{*self, std::nullopt, true};
    ASSERT_TRUE(host_record::write(folder, record));
    EXPECT_EQ(host_record::load(folder), record);
    EXPECT_EQ(host_record::running(folder), record);
    for (const auto& entry : fs::directory_iterator(temp.path()))
        EXPECT_EQ(entry.path().filename(), "game.pid") << "a part was left behind";
    record.launcher = self;
    record.stopped = false;
    ASSERT_TRUE(host_record::write(folder, record));
    EXPECT_EQ(host_record::load(folder), record);
    // The host's log, whatever its path holds, on a line of its own; a
    // record without it (a launcher's from before) names none.
    record.log = QString::fromStdString((temp.path() / "a log\nwith %41 in it").string());
    ASSERT_TRUE(host_record::write(folder, record));
    EXPECT_EQ(host_record::load(folder), record);
    EXPECT_EQ(lines_of(slurp(temp.path() / "game.pid")).size(), 4u)
        << slurp(temp.path() / "game.pid");
    const std::string without = slurp(temp.path() / "game.pid");
    put(temp.path() / "game.pid", without.substr(0, without.find("log ")));
    record.log.clear();
    EXPECT_EQ(host_record::load(folder), record);
    host_record::forget(folder);
    EXPECT_FALSE(host_record::load(folder));
    // A link planted as the record, to a record that would read well, is
    // neither followed nor read; a write replaces the link, not its target.
    const fs::path elsewhere = temp.path() / "elsewhere";
    fs::create_directories(elsewhere);
    ASSERT_TRUE(host_record::write(QString::fromStdString(elsewhere.string()), record));
    const std::string target = slurp(elsewhere / "game.pid");
    fs::create_symlink(elsewhere / "game.pid", temp.path() / "game.pid");
    EXPECT_FALSE(host_record::load(folder));
    ASSERT_TRUE(host_record::write(folder, {*self, std::nullopt, true}));
    EXPECT_FALSE(fs::is_symlink(temp.path() / "game.pid"));
    EXPECT_EQ(slurp(elsewhere / "game.pid"), target);
}

// Two launchers writing at once (stopping together, or one closing while
// another stops): each write is whole, and a reader never finds the record
// missing or half written.
TEST(HostRecordTest, WritersAtOnceLeaveAWholeRecord) {
    TempFolder temp;
    QString folder = QString::fromStdString(temp.path().string());
    std::optional<ProcessId> self = process_now(::getpid());
    ASSERT_TRUE(self);
    ASSERT_TRUE(host_record::write(folder, {*self, self, false}));
    constexpr int kWrites = 200;
    std::atomic<int> failed{0}, writing{2};
    auto writer = [&](bool stopped) {
        for (int i = 0; i < kWrites; ++i)
            if (!host_record::write(folder, {*self, self, stopped})) ++failed;
        --writing;
    };
    std::thread one(writer, false), two(writer, true);
    int missing = 0;
    while (writing > 0)
        if (!host_record::load(folder)) ++missing;
    one.join();
    two.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(missing, 0);
    std::optional<HostRecord> last = host_record::load(folder);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->host, *self);
    EXPECT_EQ(last->launcher, self);
    for (const auto& entry : fs::directory_iterator(temp.path()))
        EXPECT_EQ(entry.path().filename(), "game.pid") << "a part was left behind";
}

// The game runs, and its record is forged to name a bystander with its
// right start time, is damaged, or could never be written (a folder in its
// place): Stop signals only the game's host, found as the process of the
// game's program that holds the game's lock, and says why the record was
// passed over. A folder in the record's place goes aside at the next play.
TEST_F(StopTest, StopFindsTheGameWithoutItsRecordAndSignalsNothingElse) {
    const pid_t bystander = start_bystander();
    ASSERT_GT(bystander, 0);
    std::optional<ProcessId> now = process_now(bystander);
    ASSERT_TRUE(now);
    const std::string boot = lines_of(slurp("/proc/sys/kernel/random/boot_id")).at(0);
    const fs::path record = temp.path() / "logs" / "game.pid";
    const struct {
        const char* name;
        std::function<void()> spoil;
        std::string said;
    } cases[] = {
        {"a bystander's record",
         [&] {
             put(record, "host " + std::to_string(bystander) + " " + std::to_string(now->start) +
                             "\nboot " + boot + "\n");
         },
         "it names process " + std::to_string(bystander) + ", which is not the game"},
        {"garbage", [&] { put(record, "host 12 x\n"); }, "it does not name the game's process"},
        {"removed", [&] { fs::remove(record); }, "it is not there"},
        {"a folder", [&] { fs::remove(record), put(record / "x", ""); },
         "it is a folder, not a file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppModel& a = first();
        play(a);
        c.spoil();
        AppModel& b = second(false);
        b.stop();
        ASSERT_TRUE(wait_until([&] { return !a.gameRunning(); }));
        ASSERT_TRUE(wait_until([&] { return !b.stopping(); }));
        ASSERT_TRUE(b.message());
        EXPECT_EQ(b.message()->text.toStdString(), "The game was stopped. Its record " +
                                                       record.string() +
                                                       " was not used: " + c.said + ".");
        other.reset();
        settle();
        model.reset();
        fs::remove_all(record);
        fs::remove(fake / "host.argv");
    }
    // A folder where the record goes, before Play: set aside, and the
    // record written.
    put(record / "x", "");
    AppModel& a = first();
    play(a);
    EXPECT_TRUE(fs::is_directory(temp.path() / "logs" / "game.pid.not-a-file"));
    EXPECT_TRUE(host_record::running(logs()));
    siginfo_t info{};
    EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(bystander), &info, WEXITED | WNOHANG), 0);
    EXPECT_EQ(info.si_pid, 0) << "the bystander was signalled";
    ::kill(bystander, SIGKILL);
    ::waitpid(bystander, nullptr, 0);
}

}  // namespace
}  // namespace launcher_test
