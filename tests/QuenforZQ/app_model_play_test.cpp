// Starting the game host: "prepare", the host's exact command line, its log
// and how its end shows.
#include <signal.h>

#include <fstream>

#include "QuenforZQ/model/host_record.h"
#include "tests/QuenforZQ/launcher_fixture.h"

namespace launcher_test {
namespace {

using Kind = Message::Kind;

class PlayTest : public LauncherTest {
protected:
    void SetUp() override {
        LauncherTest::SetUp();
        use_fakes();
        script("sweep", "write ready\\t1\\n\n");
        clock = [this] { return now; };
        start_model();
        ASSERT_TRUE(settle());
        ASSERT_TRUE(m().ready());
    }
    AppModel& m() { return *model; }
    fs::path log() const { return temp.path() / "logs" / "game.log"; }
    std::vector<std::string> host_argv() { return lines_of(slurp(fake / "host.argv")); }
    // Plays and waits for the host to have ended.
    void play_to_the_end() {
        fs::remove(fake / "host.argv");
        m().play();
        ASSERT_TRUE(wait_until([&] { return fs::exists(fake / "host.argv"); }));
        ASSERT_TRUE(settle());
    }
    // A coded game through a relay on loopback, whose host the test scripts.
    void set_up_coded_game() {
        NetworkPlay n;
        n.relay = "127.0.0.1:35510";
        n.code = "ABCD-EFGH-JKMN";
        m().setNetworkPlay(n);
        script("prepare", "write arg\\t--run\\n\n");
    }
    // The time a network game's news is told at: it moves when a test says.
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    std::vector<std::string> launcher_args() {
        return {"--screen-settings", (temp.path() / "support" / "screen.txt").string(), "--sizes"};
    }
};

TEST_F(PlayTest, WithoutArgLinesTheHostGetsTheLaunchersThreeArguments) {
    script("prepare", "write summary\\tignored\\nnote\\tignored\\nready\\t0\\n\n");
    m().take({{"summary", "old"}});
    play_to_the_end();
    EXPECT_EQ(host_argv(), launcher_args());
    EXPECT_FALSE(m().message());  // cleared by Play; the answer's other lines do nothing
    EXPECT_TRUE(m().ready());
    EXPECT_EQ(fronted, 1);
}

// A network game the relay refuses: the host says so in its log, and the
// window tells the player why and what can be done, once, while the host
// goes on asking.
TEST_F(PlayTest, ARelaysRefusalIsToldInWordsWhileTheGameRuns) {
    set_up_coded_game();
    const std::string line =
        "[wsock32] tunnel: the relay refused this game: this address has made 4 games on it "
        "already; asking again every 10 s\\n";
    script("host.end", "say " + line + "\nwait go\nsay " + line + "\nwait gone\nexit 0\n");
    m().play();
    ASSERT_TRUE(wait_until([&] { return m().message().has_value(); }));
    EXPECT_EQ(m().message()->kind, Kind::error);
    EXPECT_EQ(m().message()->text.section(". ", 0, 0).toStdString(),
              "The relay refused this network game: this address has made 4 games on it "
              "already");
    EXPECT_NE(m().message()->text.indexOf("ask whoever runs it for more room"), -1);
    EXPECT_TRUE(m().gameRunning());
    touch("go");
    touch("gone");
    ASSERT_TRUE(settle());
    EXPECT_FALSE(m().gameRunning());
}

// The window follows the host's log as it grows: the last of the tunnel's
// lines decides, a join ends a refusal (said as news) and a refusal after
// it shows again; a relay that goes silent is told, and its answer again.
TEST_F(PlayTest, WhatTheRelayDoesFollowsTheLog) {
    set_up_coded_game();
    const std::string tunnel = "[wsock32] tunnel: ";
    struct Step {
        std::string line;
        std::string told;               // the start of the banner; empty: none
        std::chrono::seconds later{0};  // passes after the line, before the banner is looked at
        Kind kind = Kind::error;
    } steps[] = {
        {"the relay refused this game: this address has made 4 games on it already; asking "
         "again every 10 s",
         "The relay refused this network game: this address has made 4 games on it already."},
        {"joined game 1a2b3c4d as id 1", "The relay has let this network game in.", {}, Kind::info},
        {"the relay refused this game: the relay has 1024 games already, none of them idle; "
         "asking again every 10 s",
         "The relay refused this network game: the relay has 1024 games already"},
        {"joined game 1a2b3c4d as id 1", "The relay has let this network game in.", {}, Kind::info},
        {"the relay at 127.0.0.1:35510 has not answered for 5 s; asking again",
         "The relay at 127.0.0.1:35510 has not answered for 5 seconds;"},
        {"the relay at 127.0.0.1:35510 has not answered for 35 s; asking again",
         "The relay at 127.0.0.1:35510 has not answered for 35 seconds;"},
        // Between the host's lines the banner counts on.
        {"the relay at 127.0.0.1:35510 has not answered for 60 s; asking again",
         "The relay at 127.0.0.1:35510 has not answered for 80 seconds;", std::chrono::seconds(20)},
        {"the relay at 127.0.0.1:35510 answers again",
         "The relay at 127.0.0.1:35510 answers again.",
         {},
         Kind::info},
        {"another player also plays as number 1 in this game: one of you should choose "
         "another number",
         "Another player also plays as number 1 in this network game"},
        {"the relay no longer knows our session; joining again",
         "Another player also plays as number 1 in this network game"},
        {"joined game 1a2b3c4d as id 1",
         "Another player also plays as number 1 in this network game"},
    };
    std::string end;
    for (size_t i = 0; i < std::size(steps); ++i)
        end += "wait step" + std::to_string(i) + "\nsay " + tunnel + steps[i].line +
               "\\n\ntouch said" + std::to_string(i) + "\n";
    script("host.end", end + "wait gone\nexit 0\n");
    m().play();
    ASSERT_TRUE(wait_until([&] { return m().gameRunning(); }));
    for (size_t i = 0; i < std::size(steps); ++i) {
        const Step& s = steps[i];
        touch("step" + std::to_string(i));
        auto says = [&] {
            if (s.told.empty()) return !m().message();
            return m().message() && m().message()->kind == s.kind &&
                   m().message()->text.startsWith(QString::fromStdString(s.told));
        };
        ASSERT_TRUE(wait_until([&] { return fs::exists(fake / ("said" + std::to_string(i))); }));
        if (s.later.count()) {
            // Read first, then the time passes.
            ASSERT_TRUE(wait_until([&] { return m().relayNews()->lines() == i + 1; }));
            now += s.later;
        }
        ASSERT_TRUE(wait_until(says))
            << s.line << "\n"
            << (m().message() ? m().message()->text.toStdString() : "no banner");
    }
    EXPECT_TRUE(m().gameRunning());
    touch("gone");
    ASSERT_TRUE(settle());
    EXPECT_FALSE(m().gameRunning());
    // Read to the end, the last line included: the game ended sharing its
    // player's number, which the banner tells in the past.
    ASSERT_TRUE(m().message());
    EXPECT_EQ(m().message()->text.toStdString(),
              "Another player also played as number 1 in the last network game: if you play "
              "together again, one of you should choose another number as This player in File, "
              "Network Play\u2026 first.");
    EXPECT_EQ(m().relayEnded(), m().message()->text);
}

// Another player on this player's number is told while the host tells it
// (once a minute), and is over once the host has not told it for the time
// that allows; a relay that answers again after that brings the clash not
// back. Each end is said, until the next news or the game's end.
TEST_F(PlayTest, ASharedNumberGoesOnceTheClashIsOver) {
    set_up_coded_game();
    const std::string say = "say [wsock32] tunnel: ";
    const std::string shared =
        say +
        "another player also plays as number 1 in this game: one of you should choose "
        "another number\\n\n";
    script("host.end", shared + "wait again\n" + shared + "touch repeated\nwait restart\n" + say +
                           "the relay at 127.0.0.1:35510 has not answered for 4 s; asking "
                           "again\\n\ntouch silent\nwait back\n" +
                           say + "the relay at 127.0.0.1:35510 answers again\\n\n" + say +
                           "the relay no longer knows our session; joining again\\n\n" + say +
                           "joined game 1a2b3c4d as id 1\\n\nwait gone\nexit 0\n");
    const auto banner = [&] { return m().message() ? m().message()->text : QString(); };
    m().play();
    ASSERT_TRUE(
        wait_until([&] { return banner().startsWith("Another player also plays as number 1"); }));
    // The host tells it again a minute on: it lasts from then.
    now += std::chrono::seconds(60);
    touch("again");
    ASSERT_TRUE(wait_until([&] { return m().relayNews()->lines() == 2; }));
    now += RelayNews::kSharedNumberLasts - std::chrono::seconds(1);
    EXPECT_TRUE(m().relayNews()->told());
    EXPECT_TRUE(banner().startsWith("Another player also plays as number 1"));
    now += std::chrono::seconds(1);
    const QString nobody_else = "Nobody else plays as number 1 in this network game any more.";
    ASSERT_TRUE(wait_until([&] { return banner() == nobody_else; })) << banner().toStdString();
    EXPECT_EQ(m().message()->kind, Kind::info);
    EXPECT_EQ(m().relayNews()->mended(), nobody_else);
    // The relay restarts: silent a while, it answers again, the host joins.
    touch("restart");
    ASSERT_TRUE(wait_until([&] {
        return banner().startsWith("The relay at 127.0.0.1:35510 has not answered for 4 seconds;");
    }));
    touch("back");
    ASSERT_TRUE(wait_until([&] { return m().relayNews()->lines() == 6; }));
    ASSERT_TRUE(wait_until([&] {
        return banner() == "The relay at 127.0.0.1:35510 answers again.";
    })) << banner().toStdString();
    EXPECT_FALSE(m().relayNews()->told());
    EXPECT_EQ(m().relayNews()->mended().toStdString(),
              "The relay at 127.0.0.1:35510 answers again.");
    touch("gone");
    ASSERT_TRUE(settle());
    EXPECT_FALSE(m().message());
    EXPECT_FALSE(m().relayEnded());
}

// A launcher opened while its network game runs follows that game's log
// from its start, where the game's record says it is (or, in a record of a
// launcher from before it said so, game.log beside it): a trouble that
// began before it opened, its end, and the game's end during one, in the
// past.
TEST_F(PlayTest, AGameFoundRunningIsToldFromTheLogItsRecordNames) {
    set_up_coded_game();
    const std::string tunnel = "[wsock32] tunnel: ";
    const std::string silent =
        tunnel + "the relay at 127.0.0.1:35510 has not answered for 5 s; asking again\n";
    const std::string again = tunnel + "the relay at 127.0.0.1:35510 answers again\n";
    const auto banner = [&] { return m().message() ? m().message()->text : QString(); };
    for (const bool named : {true, false}) {
        SCOPED_TRACE(named ? "the log the record names" : "a record from before");
        fs::remove(fake / "gone");
        fs::remove(fake / "host.argv");
        script("host.end", "wait gone\nexit 0\n");
        // What a launcher opened while the game runs asks first.
        script("status", "write ready\\t1\\n\n");
        m().play();
        ASSERT_TRUE(
            wait_until([&] { return fs::exists(fake / "host.argv") && m().gameRunning(); }));
        std::optional<HostRecord> record = host_record::load(paths.logs);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->log, paths.game_log());
        model.reset();
        // The game's log, wherever the record says it is.
        const fs::path log = named ? temp.path() / "elsewhere" / "a game's log" : this->log();
        record = host_record::load(paths.logs);
        ASSERT_TRUE(record);
        record->log = named ? QString::fromStdString(log.string()) : QString();
        ASSERT_TRUE(host_record::write(paths.logs, *record));
        const auto append = [&](const std::string& text) {
            fs::create_directories(log.parent_path());
            std::ofstream(log, std::ios::app) << text;
        };
        append(silent);
        start_model();
        set_up_coded_game();
        ASSERT_TRUE(wait_until([&] { return m().gameFound() && m().relayNews(); }));
        const QString silence = RelayNews::say(RelayTrouble::silent_here, RelayNews::Tense::now,
                                               {"127.0.0.1:35510", "5 seconds", "35510"});
        ASSERT_TRUE(wait_until([&] { return banner() == silence; })) << banner().toStdString();
        append(again);
        ASSERT_TRUE(wait_until([&] {
            return banner() == "The relay at 127.0.0.1:35510 answers again.";
        })) << banner().toStdString();
        append(silent);
        ASSERT_TRUE(wait_until([&] { return banner() == silence; })) << banner().toStdString();
        touch("gone");
        ASSERT_TRUE(wait_until([&] { return !m().gameFound(); }));
        const QString past = RelayNews::say(RelayTrouble::silent_here, RelayNews::Tense::past,
                                            {"127.0.0.1:35510", " for 5 seconds", "35510"});
        EXPECT_EQ(m().message(), (Message{Kind::error, past}));
        EXPECT_EQ(m().relayEnded(), past);
        EXPECT_FALSE(m().relayNews());
        ASSERT_TRUE(settle());
    }
}

// A banner the player has closed comes back for another trouble only, and
// one that the news did not set is never taken back by it.
TEST_F(PlayTest, AClosedOrOtherBannerIsLeftAsItIs) {
    NetworkPlay n;
    n.relay = "127.0.0.1:35510";
    m().setNetworkPlay(n);
    script("prepare", "write arg\\t--run\\n\n");
    const std::string silent =
        "say [wsock32] tunnel: the relay at 127.0.0.1:35510 has not answered for %s s; asking "
        "again\\n\n";
    auto after = [](std::string line, const char* n) {
        return line.replace(line.find("%s"), 2, n);
    };
    script("host.end", after(silent, "5") + "wait closed\n" + after(silent, "35") +
                           "wait refused\n"
                           "say [wsock32] tunnel: the relay refused this game: the game has 16 "
                           "players already; asking again every 10 s\\n\n"
                           "wait other\n"
                           "say [wsock32] tunnel: joined game 1a2b3c4d as id 1\\n\n"
                           "touch joined\nwait gone\nexit 0\n");
    m().play();
    ASSERT_TRUE(wait_until([&] { return m().message().has_value(); }));
    EXPECT_TRUE(m().message()->text.startsWith("The relay at 127.0.0.1:35510 has not answered"));
    m().dismissMessage();
    touch("closed");
    ASSERT_TRUE(wait_until([&] {
        return m().relayNews() && m().relayNews()->told() &&
               m().relayNews()->told()->text.contains("35 seconds");
    }));
    EXPECT_FALSE(m().message()) << m().message()->text.toStdString();
    touch("refused");
    ASSERT_TRUE(wait_until([&] { return m().message().has_value(); }));
    EXPECT_TRUE(m().message()->text.startsWith(
        "The relay refused this network game: the game has 16 players already."));
    // Another banner in its place (what the window shows of anything else).
    m().take({{"error", "Something else."}});
    touch("other");
    ASSERT_TRUE(wait_until([&] { return fs::exists(fake / "joined"); }));
    ASSERT_TRUE(wait_until([&] { return !m().relayNews()->told(); }));
    EXPECT_EQ(m().message(), (Message{Kind::error, "Something else."}));
    touch("gone");
    ASSERT_TRUE(settle());
}

TEST_F(PlayTest, ArgLinesComeFirstInTheirOrder) {
    script("prepare",
           "write arg\\t--game\\narg\\t/my games/zq; rm -rf "
           "~\\narg\\t--run\\narg\\t\\narg\\t$HOME\\n\n");
    play_to_the_end();
    std::vector<std::string> expected{"--game", "/my games/zq; rm -rf ~", "--run", "", "$HOME"};
    for (const std::string& a : launcher_args()) expected.push_back(a);
    EXPECT_EQ(host_argv(), expected);
}

TEST_F(PlayTest, TheLogHoldsBothStreamsAndStartsEmptyEachTime) {
    script("prepare", "write arg\\t--run\\n\n");
    play_to_the_end();
    std::string first = slurp(log());
    EXPECT_EQ(first, "fake host: standard output\nfake host: standard error\n");
    put(log(), first + "left from before\n");
    play_to_the_end();
    EXPECT_EQ(slurp(log()), first);
}

// Something at game.log.1 that is not a log (a folder, a link) goes aside:
// the previous log is kept all the same.
TEST_F(PlayTest, APreviousLogPlaceThatIsNoFileGoesAside) {
    script("prepare", "write arg\\t--run\\n\n");
    const fs::path previous = log().string() + ".1";
    put(previous / "mine", "kept");
    put(log(), "the game before\n");
    play_to_the_end();
    EXPECT_EQ(slurp(previous), "the game before\n");
    EXPECT_EQ(slurp(previous.string() + ".not-a-file/mine"), "kept");
    fs::remove(previous);
    fs::create_symlink(temp.path() / "elsewhere", previous);
    play_to_the_end();
    EXPECT_EQ(slurp(previous), "fake host: standard output\nfake host: standard error\n");
    EXPECT_TRUE(fs::is_symlink(previous.string() + ".not-a-file-2"));
}

TEST_F(PlayTest, ALinkPlantedAsTheLogIsReplacedNotFollowed) {
    script("prepare", "write arg\\t--run\\n\n");
    fs::create_directories(log().parent_path());
    put(temp.path() / "precious.txt", "keep me\n");
    fs::create_symlink(temp.path() / "precious.txt", log());
    play_to_the_end();
    EXPECT_EQ(slurp(temp.path() / "precious.txt"), "keep me\n");
    EXPECT_FALSE(fs::is_symlink(log()));
    EXPECT_EQ(slurp(log()), "fake host: standard output\nfake host: standard error\n");
}

TEST_F(PlayTest, AFailedPrepareShowsItsErrorAndLeavesTheOldLog) {
    script("prepare", "write ready\\t0\\nerror\\tThe disc is missing.\\n\nexit 2\n");
    put(log(), "the last run\n");
    m().play();
    ASSERT_TRUE(settle());
    EXPECT_EQ(m().message(), (Message{Kind::error, "The disc is missing."}));
    EXPECT_FALSE(m().ready());
    EXPECT_EQ(slurp(log()), "the last run\n");
    EXPECT_FALSE(fs::exists(fake / "host.argv"));
    EXPECT_EQ(fronted, 0);
}

TEST_F(PlayTest, APrepareThatCannotStart) {
    fs::remove(helpers / "zqtool");
    m().play();
    ASSERT_TRUE(settle());
    EXPECT_EQ(m().message(), (Message{Kind::error, missing_tool_text(paths.tool)}));
}

TEST_F(PlayTest, AHostThatCannotStartAfterTheLogWasEmptied) {
    script("prepare", "write arg\\t--run\\n\n");
    fs::remove(helpers / "quenfor-zq-game");
    put(log(), "the last run\n");
    m().play();
    ASSERT_TRUE(settle());
    EXPECT_EQ(
        m().message(),
        (Message{Kind::error, "The game could not be started: " +
                                  QString::fromStdString((helpers / "quenfor-zq-game").string()) +
                                  ": No such file or directory"}));
    EXPECT_FALSE(m().gameRunning());
    EXPECT_EQ(slurp(log()), "");
}

TEST_F(PlayTest, RunningRefusesPlayImportsAndRemoval) {
    script("prepare", "write arg\\t--run\\n\n");
    put(fake / "host.end", "wait go exit 0\n");
    m().play();
    ASSERT_TRUE(wait_until([&] { return m().gameRunning(); }));
    m().play();
    m().add({"/x"});
    m().removeGameData();
    picked = {"/y"};
    m().chooseFiles();
    EXPECT_EQ(picker_calls, 0);
    m().resetWindowSettings();  // never refused
    EXPECT_EQ(m().message()->kind, Kind::info);
    touch("go");
    ASSERT_TRUE(settle());
    EXPECT_EQ(tool_runs(), (std::vector<std::string>{"sweep", "prepare"}));
}

// Until "prepare" has answered nothing marks the model, yet a second Play
// then would start a second host.
TEST_F(PlayTest, ASecondPlayWhilePreparingIsRefused) {
    script("prepare", "touch preparing\nwait go\nwrite arg\\t--run\\n\n");
    put(fake / "host.end", "wait stop exit 0\n");
    m().play();
    ASSERT_TRUE(wait_until([&] { return fs::exists(fake / "preparing"); }));
    m().play();
    m().add({"/x"});
    m().removeGameData();
    touch("go");
    ASSERT_TRUE(wait_until([&] { return m().gameRunning(); }));
    touch("stop");
    ASSERT_TRUE(settle());
    EXPECT_EQ(tool_runs(), (std::vector<std::string>{"sweep", "prepare"}));
}

TEST_F(PlayTest, PlayWhileClearingIsRefused) {
    script("clear", "touch clearing\nwait go\nwrite ready\\t1\\n\n");
    m().removeGameData();
    ASSERT_TRUE(wait_until([&] { return fs::exists(fake / "clearing"); }));
    m().play();
    m().add({"/x"});
    touch("go");
    ASSERT_TRUE(settle());
    EXPECT_EQ(tool_runs(), (std::vector<std::string>{"sweep", "clear"}));
}

TEST_F(PlayTest, NotReadyRefusesEvenClearingTheBanner) {
    m().take({{"ready", "0"}, {"error", "kept"}});
    m().play();
    EXPECT_EQ(m().message(), (Message{Kind::error, "kept"}));
    ASSERT_TRUE(settle());
    EXPECT_EQ(tool_runs(), std::vector<std::string>{"sweep"});
}

// Every end but an orderly exit 0 is told: a death by signal and the host's
// own exit codes for a fault (3) and the watchdog (4) as a crash, any other
// non-zero exit (a game that cannot start exits 1) as an error, each with
// the line the host writes at that end, or else how it ended; never with a
// routine line, and always with where its log is.
TEST_F(PlayTest, EveryEndOfTheHost) {
    script("prepare", "write arg\\t--run\\n\n");
    const std::string stopped = "The game stopped unexpectedly.";
    auto failed = [](int code) {
        return "The game ended with an error (exit status " + std::to_string(code) + ").";
    };
    const std::string fault =
        "[host] fault: in sub_00401000, last import GetTickCount, 12 indirect calls";
    const std::string fatal =
        "[win32hle] FATAL: unimplemented import SetupDiGetClassDevsA (0x7FF00010) called from "
        "guest 0x00401234";
    const std::string routine = "[host] F10 or Ctrl+comma for the picture's settings";
    struct Case {
        std::string end;
        std::string first;  // the banner's first line; empty for none
        std::string last;   // the line about the end as shown
    } cases[] = {
        {"exit 0", "", ""},
        {"say [screen] quit\\n\nexit 0", "", ""},
        // A program that cannot be mapped, with the loader's reason before it.
        {"say [pe] not MZ\\n\nexit 1", failed(1), "[pe] not MZ"},
        {"say [pe] not MZ\\ncannot map /games/zq/DEMO.EXE\\n\nexit 1", failed(1),
         "[pe] not MZ\ncannot map /games/zq/DEMO.EXE"},
        {"say cannot map /games/zq/DEMO.EXE\\n\nexit 1", failed(1),
         "cannot map /games/zq/DEMO.EXE"},
        {"say no ZQ95.EXE in /games/zq\\n\nexit 1", failed(1), "no ZQ95.EXE in /games/zq"},
        {"exit 2", failed(2), ""},
        // No window.
        {"say [screen] no window can be opened: there is no display\\n\nexit 1", failed(1),
         "[screen] no window can be opened: there is no display"},
        {"say [screen] window: Could not create window\\n\nexit 1", failed(1),
         "[screen] window: Could not create window"},
        // The program's own end.
        {"say [win32hle] ExitProcess(2)\\n\nexit 2", failed(2), "[win32hle] ExitProcess(2)"},
        {"exit 255", failed(255), ""},
        // A fault, the watchdog and a fatal error: the state line, the
        // import no shim serves.
        {"say [host] signal 11 at host address 0x10\\n" + fault + "\\n\nexit 3", stopped, fault},
        {"say [host] watchdog: in sub_00401000, last import Sleep, 3 indirect calls\\n\nexit 4",
         stopped, "[host] watchdog: in sub_00401000, last import Sleep, 3 indirect calls"},
        {"say " + fatal + "\\n\nsignal 6", stopped, fatal},
        // The host's own crash: told as the host's, by the function it came
        // in; its call chain after it is routine.
        {"say [host] the game host itself crashed: signal 11 (Segmentation fault) in "
         "SDL_CreateWindow (libSDL2-2.0.so.0), not in the game's code\\n[host]   #0 "
         "SDL_CreateWindow (libSDL2-2.0.so.0)\\n[host]   #1 presenter_start(char const*, bool, "
         "bool) (quenfor-zq-game)\\n\nexit 3",
         "The game host crashed in SDL_CreateWindow (libSDL2-2.0.so.0): a fault of Quenfor: ZQ, "
         "not of the game.",
         "[host] the game host itself crashed: signal 11 (Segmentation fault) in "
         "SDL_CreateWindow (libSDL2-2.0.so.0), not in the game's code"},
        {"exit 3", stopped, "It ended with exit status 3."},
        {"signal 6", stopped, "It was stopped by signal 6 (Aborted)."},
        {"signal 9", stopped, "It was stopped by signal 9 (Killed)."},
        {"signal 15", stopped, "It was stopped by signal 15 (Terminated)."},
        // Routine lines, after the one that tells the end or alone, are
        // passed over, as are a program's own words of faults.
        {"say " + fault +
             "\\n[record] 1852071 ms frame 1 640x480 8 bpp checksum F198E43E\\n\nexit 3",
         stopped, fault},
        {"say " + routine + "\\n\nsignal 9", stopped, "It was stopped by signal 9 (Killed)."},
        {"say [host] battlefield 640 x 400\\n[screen] scaling: sharp\\n\nexit 1", failed(1), ""},
        {"say demo: a fatal error in the program\\nframe 7 drawn\\n\nexit 1", failed(1), ""},
        {"say [guest] page fault in the guest\\n\nsignal 11", stopped,
         "It was stopped by signal 11 (Segmentation fault)."},
        // The line is tidied: control characters become blanks, the line is
        // cut to 300 characters.
        {"say [win32hle] FATAL: a\\x01b\\x1b[31mc\\td\\n\nexit 1", failed(1),
         "[win32hle] FATAL: a b [31mc d"},
        {"say [win32hle] FATAL: " + std::string(400, 'x') + "\\n\nexit 1", failed(1),
         "[win32hle] FATAL: " + std::string(282, 'x') + "\u2026"},
    };
    const std::string where =
        "Its log (Maintenance, Show Logs in File Manager):\n" + log().string();
    int ends = 0;
    for (const Case& c : cases) {
        put(fake / "host.end", "wait go\n" + c.end + "\n");
        fs::remove(fake / "go");
        m().play();
        ASSERT_TRUE(wait_until([&] { return m().gameRunning(); })) << c.end;
        EXPECT_FALSE(m().message());
        touch("go");
        ASSERT_TRUE(settle()) << c.end;
        EXPECT_FALSE(m().gameRunning());
        EXPECT_EQ(fronted, ++ends) << c.end;
        if (c.first.empty()) {
            EXPECT_FALSE(m().message()) << c.end;
            continue;
        }
        ASSERT_TRUE(m().message()) << c.end;
        EXPECT_EQ(m().message()->kind, Kind::error);
        EXPECT_EQ(m().message()->text.toStdString(),
                  c.first + "\n" + (c.last.empty() ? "" : c.last + "\n") + where)
            << c.end;
    }
}

// Without a log file the host's output goes where the launcher's does: the
// banner then names no last line, and says why there is no log.
TEST_F(PlayTest, AnEndWithoutALogNamesNone) {
    script("prepare", "write arg\\t--run\\n\n");
    put(temp.path() / "logs", "a file where the log folder would be");
    put(fake / "host.end", "say [pe] not MZ\\n\nexit 1\n");
    play_to_the_end();
    EXPECT_EQ(m().message(),
              (Message{Kind::error, QString("The game ended with an error (exit status 1).\nNo "
                                            "log was kept (Not a directory):\n") +
                                        QString::fromStdString(log().string())}));
    EXPECT_EQ(m().logProblem(),
              "The game's log cannot be written: Not a directory. No log is kept of this game; it "
              "would be:\n" +
                  QString::fromStdString(log().string()));
}

}  // namespace
}  // namespace launcher_test
