// Network play from the launcher: the settings and their checks, the
// tunnel's variables the host is started with, the "Network Play…" dialog
// and the window's line, the command line's options, and two real
// launchers whose games play through the real relay.
#include "QuenforZQ/model/network_play.h"

#include <QDialogButtonBox>
#include <QLineEdit>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <map>

#include "QuenforZQ/window/network_play_dialog.h"
#include "tests/QuenforZQ/window_fixture.h"
#include "tests/support/relay_run.h"

namespace launcher_test {
namespace {

NetworkPlay settings_of(const QString& relay, int players, int player) {
    NetworkPlay n;
    n.relay = relay;
    n.players = players;
    n.player = player;
    return n;
}

TEST(NetworkPlaySettings, WhatCanBeUsed) {
    struct Case {
        const char* relay;
        int players, player;
        bool usable;
    } cases[] = {
        {"relay.example.org:35510", 2, 1, true},
        {"127.0.0.1:1", 16, 16, true},
        {"  10.0.0.2:65535 ", 3, 2, true},
        {"[::1]:35510", 2, 1, true},  // the host's last colon: its resolver says no
        {"relay.example.org", 2, 1, false},
        {"relay.example.org:", 2, 1, false},
        {":35510", 2, 1, false},
        {"relay.example.org:0", 2, 1, false},
        {"relay.example.org:65536", 2, 1, false},
        {"relay.example.org:35x", 2, 1, false},
        {"two words:35510", 2, 1, false},
        {"relay.example.org:35510", 1, 1, false},
        {"relay.example.org:35510", 17, 1, false},
        {"relay.example.org:35510", 4, 5, false},
        {"relay.example.org:35510", 4, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.relay);
        const NetworkPlay n = settings_of(c.relay, c.players, c.player);
        EXPECT_TRUE(n.on());
        EXPECT_EQ(n.used(), c.usable) << n.problem().value_or("").toStdString();
    }
    const NetworkPlay off = settings_of("  ", 40, 99);
    EXPECT_FALSE(off.on());
    EXPECT_FALSE(off.problem()) << "off needs no numbers";
    EXPECT_FALSE(off.status_line());
    EXPECT_TRUE(off.host_environment().empty());
}

TEST(NetworkPlaySettings, KeptInTheSettingsFile) {
    TempFolder temp;
    const QString file = QString::fromStdString((temp.path() / "launcher.conf").string());
    {
        QSettings s(file, QSettings::IniFormat);
        settings_of("relay.example.org:35510", 5, 3).save(s);
    }
    QSettings s(file, QSettings::IniFormat);
    EXPECT_EQ(NetworkPlay::load(s), settings_of("relay.example.org:35510", 5, 3));
    EXPECT_EQ(s.value("relay").toString(), "relay.example.org:35510");
    EXPECT_EQ(s.value("players").toInt(), 5);
    EXPECT_EQ(s.value("player").toInt(), 3);
    // Numbers out of their range, or none, are the defaults.
    s.setValue("players", "many");
    s.setValue("player", 9);
    EXPECT_EQ(NetworkPlay::load(s), settings_of("relay.example.org:35510", 2, 1));
    s.clear();
    EXPECT_EQ(NetworkPlay::load(s), NetworkPlay{});
}

TEST(NetworkPlaySettings, TheHostsVariablesAndTheLaunchersOwn) {
    const NetworkPlay n = settings_of("relay.example.org:35510", 4, 2);
    ::unsetenv("HLE_TUNNEL");
    ::unsetenv("HLE_TUNNEL_ID");
    ::unsetenv("HLE_TUNNEL_PEERS");
    EXPECT_EQ(n.host_environment(),
              (std::vector<std::string>{"HLE_TUNNEL=relay.example.org:35510", "HLE_TUNNEL_ID=2",
                                        "HLE_TUNNEL_PEERS=1,3,4"}));
    // Set by hand where the launcher was started: it wins.
    ::setenv("HLE_TUNNEL_ID", "7", 1);
    EXPECT_EQ(n.host_environment(), (std::vector<std::string>{"HLE_TUNNEL=relay.example.org:35510",
                                                              "HLE_TUNNEL_PEERS=1,3,4"}));
    ::unsetenv("HLE_TUNNEL_ID");
    EXPECT_TRUE(settings_of("no port", 4, 2).host_environment().empty());
}

class NetworkPlayWindow : public WindowTest {
protected:
    std::vector<std::string> host_env() { return lines_of(slurp(fake / "host.env")); }
    void play_to_the_end() {
        fs::remove(fake / "host.argv");
        model->play();
        ASSERT_TRUE(wait_until([&] { return fs::exists(fake / "host.argv"); }));
        ASSERT_TRUE(settle());
    }
    bool status_says(const QString& text) {
        for (const StatusLine& line : status_lines(*model))
            if (line.text == text) return true;
        return false;
    }
};

TEST_F(NetworkPlayWindow, TheDialogKeepsItsSettingsAndTheHostAndTheWindowHaveThem) {
    ::unsetenv("HLE_TUNNEL");
    ::unsetenv("HLE_TUNNEL_ID");
    ::unsetenv("HLE_TUNNEL_PEERS");
    const QString file = QString::fromStdString((temp.path() / "launcher.conf").string());
    QSettings user(file, QSettings::IniFormat);
    settings.user = &user;
    script("prepare", "write ready\\t1\\n\n");
    open_window("write any\\t1\\nversion\\tdemo\\nready\\t1\\n\n");
    // Off at first: the host hears nothing of it.
    play_to_the_end();
    EXPECT_TRUE(host_env().empty());

    window->networkPlayAction()->trigger();
    auto* dialog = window->findChild<NetworkPlayDialog*>();
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog, ms_left()));
    QPushButton* ok = dialog->buttons()->button(QDialogButtonBox::Ok);
    EXPECT_TRUE(ok->isEnabled()) << "empty is off, and fine";
    dialog->relayField()->setText("relay.example.org");
    EXPECT_FALSE(ok->isEnabled());
    EXPECT_TRUE(dialog->problemText()->text().startsWith("The relay \"relay.example.org\" is not"));
    screenshot(dialog, "network_play_dialog_no_port");
    dialog->relayField()->setText("relay.example.org:35510");
    dialog->playersField()->setValue(3);
    dialog->playerField()->setValue(5);  // no higher than the players
    EXPECT_EQ(dialog->playerField()->value(), 3);
    dialog->playerField()->setValue(2);
    EXPECT_TRUE(ok->isEnabled());
    screenshot(dialog, "network_play_dialog");
    QTest::mouseClick(ok, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return !window->findChild<NetworkPlayDialog*>(); }));

    EXPECT_EQ(model->networkPlay(), settings_of("relay.example.org:35510", 3, 2));
    QSettings saved(file, QSettings::IniFormat);
    EXPECT_EQ(NetworkPlay::load(saved), settings_of("relay.example.org:35510", 3, 2));
    EXPECT_TRUE(
        status_says("Network play is on: player 2 of 3, through the relay "
                    "relay.example.org:35510."));
    screenshot(window.get(), "network_play_on");

    play_to_the_end();
    EXPECT_EQ(host_env(), (std::vector<std::string>{"HLE_TUNNEL=relay.example.org:35510",
                                                    "HLE_TUNNEL_ID=2", "HLE_TUNNEL_PEERS=1,3"}));
    // What the launcher's own environment sets, it keeps.
    ::setenv("HLE_TUNNEL_PEERS", "1", 1);
    play_to_the_end();
    ::unsetenv("HLE_TUNNEL_PEERS");
    EXPECT_EQ(host_env(), (std::vector<std::string>{"HLE_TUNNEL=relay.example.org:35510",
                                                    "HLE_TUNNEL_ID=2", "HLE_TUNNEL_PEERS=1"}));

    // A relay that a hand-edited file spoils is no network play, and the
    // window says why.
    model->setNetworkPlay(settings_of("relay.example.org", 3, 2));
    EXPECT_TRUE(status_says(
        "Network play is off: The relay \"relay.example.org\" is not HOST:PORT: a host name or "
        "IPv4 address, a colon and a port from 1 to 65535, such as relay.example.org:35510. "
        "(File, Network Play\u2026)"));
    play_to_the_end();
    EXPECT_TRUE(host_env().empty());
}

// The real launchers, each with its own folders, a copy of the launcher whose
// helpers are the scripted import tool and the real game host.
class NetworkPlayLaunchers : public LauncherTest {
protected:
    void SetUp() override {
        LauncherTest::SetUp();
        const fs::path root = temp.path() / "install";
        const fs::path libexec = root / "libexec" / "quenfor-zq";
        fs::create_directories(root / "bin");
        fs::create_directories(libexec);
        fs::copy_file(LAUNCHER_PROGRAM, root / "bin" / "quenfor-zq");
        fs::create_symlink(FAKE_TOOL_PROGRAM, libexec / "zqtool");
        fs::create_symlink(HOST_PROGRAM, libexec / "quenfor-zq-game");
        program = QString::fromStdString((root / "bin" / "quenfor-zq").string());
    }
    fs::path player_folder(int k) { return temp.path() / ("player" + std::to_string(k)); }
    fs::path log_of(int k) { return player_folder(k) / "state" / "Quenfor ZQ" / "game.log"; }
    fs::path settings_of_player(int k) {
        return player_folder(k) / "config" / "Quenfor ZQ" / "launcher.conf";
    }
    // Player k's folders, its import tool's answers (the party guest as the
    // game, with the other player's number) and its environment.
    QProcessEnvironment player(int k, int other) {
        const fs::path p = player_folder(k);
        const fs::path game = p / "game";
        put(game / "net_ipx_party.exe", slurp(GUEST_NET_IPX_PARTY_PATH));
        put(p / "fake" / "sweep", "write any\\t1\\nversion\\tdemo\\nready\\t1\\n\n");
        put(p / "fake" / "prepare",
            "write arg\\t--run\\narg\\t--headless\\narg\\t--watchdog\\narg\\t" +
                std::to_string(test_seconds_left()) + "\\narg\\t--game\\narg\\t" + game.string() +
                "\\narg\\t--exe\\narg\\tnet_ipx_party.exe\\narg\\t--args\\narg\\t" +
                std::to_string(k) + " " + std::to_string(other) + "\\n\n");
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        const auto at = [&](const char* name) {
            return QString::fromStdString((p / name).string());
        };
        e.insert("ZQ_FAKE_DIR", at("fake"));
        e.insert("XDG_DATA_HOME", at("data"));
        e.insert("XDG_STATE_HOME", at("state"));
        e.insert("XDG_CONFIG_HOME", at("config"));
        e.insert("HOME", at("home"));
        fs::create_directories(p / "home");
        for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "HLE_TUNNEL",
                              "HLE_TUNNEL_ID", "HLE_TUNNEL_PEERS"})
            e.remove(v);
        return e;
    }
    void start(QProcess& p, const QProcessEnvironment& e, const QStringList& args) {
        p.setProcessEnvironment(e);
        p.start(program, args);
        ASSERT_TRUE(p.waitForStarted(ms_left()));
    }
    int finish(QProcess& p) {
        if (!p.waitForFinished(ms_left())) {
            p.kill();
            p.waitForFinished();
            return -1;
        }
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    }
    QString program;
};

TEST_F(NetworkPlayLaunchers, TwoLaunchersPlayThroughTheRelay) {
    RelayRun relay(RELAY_PROGRAM);
    ASSERT_TRUE(relay.start()) << relay.log();
    const QString where = QString::fromStdString(relay.address());
    // Player 1 as its dialog left it, player 2 from the command line.
    const QProcessEnvironment one = player(1, 2), two = player(2, 1);
    {
        QSettings s(QString::fromStdString(settings_of_player(1).string()), QSettings::IniFormat);
        settings_of(where, 2, 1).save(s);
    }
    QProcess first, second;
    start(first, one, {"--play"});
    start(second, two, {"--relay", where, "--players", "2", "--player", "2", "--play"});
    EXPECT_EQ(finish(first), 0) << first.readAllStandardError().toStdString();
    EXPECT_EQ(finish(second), 0) << second.readAllStandardError().toStdString();
    EXPECT_NE(second.readAllStandardOutput().toStdString().find("network\tplayer 2 of 2 via " +
                                                                where.toStdString() + "\n"),
              std::string::npos);
    for (int k : {1, 2}) {
        SCOPED_TRACE("player " + std::to_string(k));
        const std::string log = slurp(log_of(k));
        EXPECT_NE(log.find("[wsock32] tunnel: id " + std::to_string(k) + " via " +
                           where.toStdString() + ", 1 peers\n"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("player " + std::to_string(k) +
                           ": a broadcast and a direct datagram from 1 of 1 others\n"),
                  std::string::npos)
            << log;
    }
    EXPECT_FALSE(fs::exists(settings_of_player(2))) << "the command line's are for its run";
    EXPECT_EQ(relay.stop(), 0);
    EXPECT_EQ(lines_with(relay.log(), " joined from 127.0.0.1:").size(), 2u) << relay.log();
}

TEST_F(NetworkPlayLaunchers, TheCommandLinesOptionsAreChecked) {
    const QProcessEnvironment e = player(1, 2);
    struct Case {
        QStringList args;
        std::string said;
    } cases[] = {
        {{"--players", "3"},
         "quenfor-zq: --players and --player need a relay: --relay HOST:PORT.\n"},
        {{"--relay", "relay.example.org"}, "quenfor-zq: The relay \"relay.example.org\" is not "},
        {{"--relay", "a:1", "--players", "4", "--player", "5"},
         "quenfor-zq: This player's number must be from 1 to 4, the number of players.\n"},
        {{"--relay", "a:1", "--players", "x"},
         "quenfor-zq: --players takes a number, not \"x\".\n"},
        {{"--relay"}, "quenfor-zq: --relay needs a value.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        QProcess p;
        start(p, e, c.args);
        EXPECT_EQ(finish(p), 2);
        const std::string err = p.readAllStandardError().toStdString();
        EXPECT_EQ(err.rfind(c.said, 0), 0u) << err;
    }
    // An empty relay turns off for the run what the dialog kept.
    {
        QSettings s(QString::fromStdString(settings_of_player(1).string()), QSettings::IniFormat);
        settings_of("127.0.0.1:35510", 2, 1).save(s);
    }
    for (const QStringList& args : {QStringList{}, QStringList{"--relay", ""},
                                    QStringList{"--relay", " ", "--players", "3"}}) {
        SCOPED_TRACE(args.join(' ').toStdString());
        QProcess p;
        start(p, e, QStringList{"--stop"} + args);
        EXPECT_EQ(finish(p), 0) << p.readAllStandardError().toStdString();
        const bool on = p.readAllStandardOutput().contains("network\tplayer 1 of 2 via ");
        EXPECT_EQ(on, args.isEmpty());
    }
    QProcess help;
    start(help, e, {"--help"});
    EXPECT_EQ(finish(help), 0);
    EXPECT_NE(help.readAllStandardOutput().indexOf("--relay HOST:PORT"), -1);
}

}  // namespace
}  // namespace launcher_test
