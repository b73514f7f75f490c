// Network play from the launcher: the settings and their checks, game codes,
// the tunnel's variables the host is started with, the "Network Play…"
// dialog and the window's line, asking a relay, the command line's options,
// and two real launchers whose games play through the real relay.
#include "QuenforZQ/model/network_play.h"

#include <poll.h>

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QSpinBox>
#include <QThreadPool>
#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "QuenforZQ/window/network_play_dialog.h"
#include "tests/QuenforZQ/window_fixture.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/relay_run.h"
#include "tests/support/tunnel_variables.h"

namespace launcher_test {
namespace {

NetworkPlay settings_of(const QString& relay, int players, int player, const QString& code = {}) {
    NetworkPlay n;
    n.relay = relay;
    n.players = players;
    n.player = player;
    n.code = code;
    return n;
}

// A port on 127.0.0.1 where nothing listens: bound, then let go.
u16 closed_port() {
    u16 port = 0;
    const int fd = loopback_socket(SOCK_DGRAM, &port);
    EXPECT_GE(fd, 0);
    ::close(fd);
    return port;
}

// A port on 127.0.0.1 that something holds and never answers on.
struct SilentPort {
    SilentPort() : fd(loopback_socket(SOCK_DGRAM, &port)) {}
    ~SilentPort() { ::close(fd); }
    QString address() const { return QString("127.0.0.1:%1").arg(port); }
    u16 port = 0;
    int fd;
};

// A stand-in relay on 127.0.0.1 that answers each probe after three that
// must be ignored: the right answer from another port, a wrong nonce and a
// short one. It keeps each probe it got.
class ProbeAnswerer {
public:
    ProbeAnswerer() {
        fd_ = loopback_socket(SOCK_DGRAM, &port_);
        other_ = loopback_socket(SOCK_DGRAM);
        thread_ = std::thread([this] { run(); });
    }
    ~ProbeAnswerer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
        ::close(other_);
    }
    QString address() const { return QString("127.0.0.1:%1").arg(port_); }
    std::vector<std::string> probes() {
        std::lock_guard<std::mutex> hold(mutex_);
        return probes_;
    }

private:
    void run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0) continue;
            char got[64];
            sockaddr_in from{};
            socklen_t n = sizeof from;
            const ssize_t size =
                ::recvfrom(fd_, got, sizeof got, 0, reinterpret_cast<sockaddr*>(&from), &n);
            if (size < 0) continue;
            const std::string probe(got, static_cast<size_t>(size));
            {
                std::lock_guard<std::mutex> hold(mutex_);
                probes_.push_back(probe);
            }
            std::string answer = probe;
            if (answer.size() == 17) answer.replace(4, 5, "alive");
            std::string wrong_nonce = answer;
            wrong_nonce.back() = static_cast<char>(wrong_nonce.back() ^ 1);
            const auto send = [&](int fd, const std::string& d) {
                ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), n);
            };
            send(other_, answer);
            send(fd_, wrong_nonce);
            send(fd_, answer.substr(0, 16));
            send(fd_, answer);
        }
    }

    int fd_ = -1, other_ = -1;
    u16 port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> probes_;
    std::thread thread_;
};

TEST(GameCode, WhatIsACodeAndHowItIsShown) {
    struct Case {
        const char* typed;
        const char* normalised;  // nullptr: no code
        const char* shown;
    } cases[] = {
        {"", "", ""},
        {"ABCD-EFGH-JKMN", "ABCDEFGHJKMN", "ABCD-EFGH-JKMN"},
        {" k7qm 4xpd-9trw ", "K7QM4XPD9TRW", "K7QM-4XPD-9TRW"},
        {"23456789WXYZ", "23456789WXYZ", "2345-6789-WXYZ"},
        {"--", "", ""},
        {"ABCD-EFGH-JKM0", nullptr, nullptr},  // look-alikes: 0 O 1 I L
        {"ABCD-EFGH-JKMO", nullptr, nullptr},
        {"ABCD-EFGH-JKM1", nullptr, nullptr},
        {"ABCD-EFGH-JKMi", nullptr, nullptr},
        {"ABCD-EFGH-JKMl", nullptr, nullptr},
        {"ABCD_EFGH_JKMN", nullptr, nullptr},
        {"ABCD-EFGH-JKM\u00c4", nullptr, nullptr},
        {"ABCD-EFGH-JKM", nullptr, nullptr},
        {"ABCD-EFGH-JKMNP", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        const QString typed = QString::fromUtf8(c.typed);
        SCOPED_TRACE(c.typed);
        const std::optional<QString> why = game_code::problem(typed);
        EXPECT_EQ(!why, c.normalised != nullptr) << why.value_or("").toStdString();
        if (!c.normalised) continue;
        EXPECT_EQ(game_code::normalised(typed), QString(c.normalised));
        EXPECT_EQ(game_code::shown(typed), QString(c.shown));
    }
    EXPECT_EQ(game_code::problem("ABCD-EFGH-JKM0"),
              "The game code \"ABCD-EFGH-JKM0\" holds \"0\": codes are made of letters and "
              "digits without 0, O, 1, I and L.");
    EXPECT_EQ(game_code::problem(" abcd-efgh "),
              "The game code \"abcd-efgh\" has 8 letters and digits: a code has 12, in three "
              "groups of four such as K7QM-4XPD-9TRW.");
}

TEST(GameCode, NewCodesAreThreeGroupsOfFourAndDiffer) {
    const QRegularExpression form(
        "^[ABCDEFGHJKMNPQRSTUVWXYZ2-9]{4}(-[ABCDEFGHJKMNPQRSTUVWXYZ2-9]{4}){2}$");
    std::set<QString> made;
    std::set<QChar> used;
    for (int i = 0; i < 200; ++i) {
        const QString code = game_code::make();
        EXPECT_TRUE(form.match(code).hasMatch()) << code.toStdString();
        EXPECT_FALSE(game_code::problem(code));
        made.insert(code);
        for (QChar c : game_code::normalised(code)) used.insert(c);
    }
    EXPECT_EQ(made.size(), 200u);
    // 2400 characters drawn: every one of the 31 shows up.
    EXPECT_EQ(used.size(), sizeof game_code::kAlphabet - 1);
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
    // A code that is none makes the settings unusable; off, nothing matters.
    const NetworkPlay bad_code = settings_of("relay.example.org:35510", 2, 1, "ABCD-EFGH");
    EXPECT_FALSE(bad_code.used());
    EXPECT_EQ(bad_code.problem(), game_code::problem("ABCD-EFGH"));
    EXPECT_TRUE(bad_code.host_environment().empty());
    EXPECT_TRUE(settings_of("relay.example.org:35510", 2, 1, "abcd efgh jkmn").used());
    const NetworkPlay off = settings_of("  ", 40, 99, "0");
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
    EXPECT_EQ(s.value("code").toString(), "");
    // A code is kept as it is shown; one that is none, as it was typed.
    settings_of("relay.example.org:35510", 5, 3, "k7qm4xpd9trw").save(s);
    EXPECT_EQ(s.value("code").toString(), "K7QM-4XPD-9TRW");
    EXPECT_EQ(NetworkPlay::load(s), settings_of("relay.example.org:35510", 5, 3, "K7QM-4XPD-9TRW"));
    settings_of("relay.example.org:35510", 5, 3, "k7qm").save(s);
    EXPECT_EQ(NetworkPlay::load(s).code, "k7qm");
    s.remove("code");
    // Numbers out of their range, or none, are the defaults.
    s.setValue("players", "many");
    s.setValue("player", 9);
    EXPECT_EQ(NetworkPlay::load(s), settings_of("relay.example.org:35510", 2, 1));
    s.clear();
    EXPECT_EQ(NetworkPlay::load(s), NetworkPlay{});
}

// What a running game plays with is read back from its variables: the
// same as the settings it was started with, as a game uses them.
TEST(NetworkPlaySettings, AGamesVariablesReadBack) {
    unset_tunnel_variables();
    const NetworkPlay settings[] = {
        settings_of("relay.example.org:35510", 4, 2),
        settings_of(" relay.example.org:35510 ", 2, 1, "k7qm-4xpd 9trw"),
        settings_of("", 3, 2),
        settings_of("no port", 4, 2),
        settings_of("relay.example.org:35510", 2, 1, "not a code"),
    };
    for (const NetworkPlay& n : settings) {
        SCOPED_TRACE(n.relay.toStdString() + " " + n.code.toStdString());
        const std::vector<std::string> env = n.host_environment();
        const std::optional<NetworkPlay> back =
            NetworkPlay::from_environment([&](const char* name) -> std::optional<std::string> {
                const std::string key = std::string(name) + "=";
                for (const std::string& e : env)
                    if (e.rfind(key, 0) == 0) return e.substr(key.size());
                return std::nullopt;
            });
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, n.as_used());
        EXPECT_EQ(back->on(), n.used());
    }
    const auto only_id = [](const char* name) -> std::optional<std::string> {
        if (std::string(name) == "HLE_TUNNEL") return "relay.example.org:35510";
        if (std::string(name) == "HLE_TUNNEL_ID") return "two";
        return std::nullopt;
    };
    EXPECT_FALSE(NetworkPlay::from_environment(only_id)) << "a number that is none";
}

TEST(NetworkPlaySettings, TheHostsVariablesAndTheLaunchersOwn) {
    const NetworkPlay n = settings_of("relay.example.org:35510", 4, 2);
    unset_tunnel_variables();
    EXPECT_EQ(n.host_environment(),
              (std::vector<std::string>{"HLE_TUNNEL=relay.example.org:35510", "HLE_TUNNEL_ID=2",
                                        "HLE_TUNNEL_PEERS=1,3,4"}));
    // Set by hand where the launcher was started: it wins.
    ::setenv("HLE_TUNNEL_ID", "7", 1);
    EXPECT_EQ(n.host_environment(), (std::vector<std::string>{"HLE_TUNNEL=relay.example.org:35510",
                                                              "HLE_TUNNEL_PEERS=1,3,4"}));
    ::unsetenv("HLE_TUNNEL_ID");
    EXPECT_TRUE(settings_of("no port", 4, 2).host_environment().empty());

    // The code goes to the host without its dashes and spaces, in capitals.
    const NetworkPlay coded = settings_of("relay.example.org:35510", 2, 1, "k7qm-4xpd 9trw");
    EXPECT_EQ(coded.host_environment(),
              (std::vector<std::string>{"HLE_TUNNEL=relay.example.org:35510", "HLE_TUNNEL_ID=1",
                                        "HLE_TUNNEL_PEERS=2", "HLE_TUNNEL_CODE=K7QM4XPD9TRW"}));
    ::setenv("HLE_TUNNEL_CODE", "ABCD-EFGH-JKMN", 1);
    EXPECT_EQ(coded.host_environment().size(), 3u) << "the launcher's own code wins";
    unset_tunnel_variables();
    EXPECT_EQ(coded.status_line(),
              "Network play is on: player 1 of 2, through the relay relay.example.org:35510, "
              "game code K7QM-4XPD-9TRW.");
    EXPECT_EQ(coded.summary(),
              "player 1 of 2 via relay.example.org:35510, game code K7QM-4XPD-9TRW");
    EXPECT_EQ(n.summary(), "player 2 of 4 via relay.example.org:35510");
}

// The tunnel's lines in the host's log, as the launcher reads them: the
// last of them decides what is told, and a join or an answer takes it back.
TEST(RelayCheck, TheProbeAndItsAnswerAndNothingElse) {
    ProbeAnswerer relay;
    // Generous: a loaded machine may be slow to answer; a fault ends sooner.
    const std::chrono::milliseconds wait(ms_left());
    for (int round = 0; round < 2; ++round) {
        const RelayAnswer answer = check_relay(" " + relay.address() + " ", wait);
        EXPECT_TRUE(answer.answered) << answer.text.toStdString();
        EXPECT_TRUE(QRegularExpression("^The relay at 127\\.0\\.0\\.1:\\d+ answered in \\d+ ms\\.$")
                        .match(answer.text)
                        .hasMatch())
            << answer.text.toStdString();
    }
    const std::vector<std::string> probes = relay.probes();
    ASSERT_EQ(probes.size(), 2u) << "one probe a check";
    for (const std::string& p : probes) {
        ASSERT_EQ(p.size(), 17u);
        EXPECT_EQ(p.substr(0, 9), std::string("\0\0\0\0probe", 9));
    }
    EXPECT_NE(probes[0].substr(9), probes[1].substr(9)) << "a new nonce each time";

    const QString nowhere = QString("127.0.0.1:%1").arg(closed_port());
    EXPECT_EQ(check_relay(nowhere, std::chrono::milliseconds(200)).answered, false);
    const RelayAnswer unknown = check_relay("relay.invalid:35510");
    EXPECT_FALSE(unknown.answered);
    EXPECT_EQ(unknown.text,
              "The relay's name \"relay.invalid\" does not resolve to an IPv4 address: is it "
              "spelt right?");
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
    // The window with the demo found, and its Network Play dialog shown.
    void open_dialog(NetworkPlayDialog** dialog) {
        open_window("write any\\t1\\nversion\\tdemo\\nready\\t1\\n\n");
        window->networkPlayAction()->trigger();
        *dialog = window->findChild<NetworkPlayDialog*>();
        ASSERT_NE(*dialog, nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(*dialog, ms_left()));
    }
    bool status_says(const QString& text) {
        for (const StatusLine& line : status_lines(*model))
            if (line.text == text) return true;
        return false;
    }
};

TEST_F(NetworkPlayWindow, TheDialogKeepsItsSettingsAndTheHostAndTheWindowHaveThem) {
    unset_tunnel_variables();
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
    // A code that is none is refused with the reason, also without a relay.
    QTest::keyClicks(dialog->codeField(), "k7qm-4xpd-9tr0");
    EXPECT_FALSE(ok->isEnabled());
    EXPECT_EQ(dialog->problemText()->text(), *game_code::problem("k7qm-4xpd-9tr0"));
    screenshot(dialog, "network_play_dialog_bad_code");
    dialog->relayField()->clear();
    EXPECT_FALSE(ok->isEnabled());
    dialog->relayField()->setText("relay.example.org:35510");
    // New Code makes one of three groups of four, each time another.
    QTest::mouseClick(dialog->newCodeButton(), Qt::LeftButton);
    const QString made = dialog->codeField()->text();
    EXPECT_TRUE(QRegularExpression("^[A-Z2-9]{4}-[A-Z2-9]{4}-[A-Z2-9]{4}$").match(made).hasMatch())
        << made.toStdString();
    EXPECT_FALSE(game_code::problem(made));
    EXPECT_TRUE(ok->isEnabled());
    QTest::mouseClick(dialog->newCodeButton(), Qt::LeftButton);
    EXPECT_NE(dialog->codeField()->text(), made);
    // As a friend passes it on by chat: in small letters, with spaces.
    dialog->codeField()->setText(" k7qm 4xpd 9trw");
    EXPECT_TRUE(ok->isEnabled());
    screenshot(dialog, "network_play_dialog");
    QTest::mouseClick(ok, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return !window->findChild<NetworkPlayDialog*>(); }));

    const NetworkPlay chosen = settings_of("relay.example.org:35510", 3, 2, "k7qm 4xpd 9trw");
    EXPECT_EQ(model->networkPlay(), chosen);
    QSettings saved(file, QSettings::IniFormat);
    EXPECT_EQ(saved.value("code").toString(), "K7QM-4XPD-9TRW");
    EXPECT_TRUE(
        status_says("Network play is on: player 2 of 3, through the relay "
                    "relay.example.org:35510, game code K7QM-4XPD-9TRW."));
    screenshot(window.get(), "network_play_on");
    // Opened again, the dialog shows the code as kept.
    window->networkPlayAction()->trigger();
    dialog = window->findChild<NetworkPlayDialog*>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->codeField()->text(), "K7QM-4XPD-9TRW");
    dialog->reject();
    ASSERT_TRUE(wait_until([&] { return !window->findChild<NetworkPlayDialog*>(); }));

    play_to_the_end();
    EXPECT_EQ(host_env(),
              (std::vector<std::string>{"HLE_TUNNEL=relay.example.org:35510", "HLE_TUNNEL_ID=2",
                                        "HLE_TUNNEL_PEERS=1,3", "HLE_TUNNEL_CODE=K7QM4XPD9TRW"}));
    // What the launcher's own environment sets, it keeps.
    ::setenv("HLE_TUNNEL_PEERS", "1", 1);
    play_to_the_end();
    ::unsetenv("HLE_TUNNEL_PEERS");
    EXPECT_EQ(host_env(),
              (std::vector<std::string>{"HLE_TUNNEL=relay.example.org:35510", "HLE_TUNNEL_ID=2",
                                        "HLE_TUNNEL_PEERS=1", "HLE_TUNNEL_CODE=K7QM4XPD9TRW"}));
    // Without a code: the relay's open game, and the host hears of no code.
    model->setNetworkPlay(settings_of("relay.example.org:35510", 3, 2));
    EXPECT_TRUE(
        status_says("Network play is on: player 2 of 3, through the relay "
                    "relay.example.org:35510."));
    play_to_the_end();
    EXPECT_EQ(host_env().size(), 3u);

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

// Check asks the relay typed, off the window's thread, and says what came of
// it; it is there only for a relay that can be asked.
TEST_F(NetworkPlayWindow, CheckAsksTheRelay) {
    unset_tunnel_variables();
    NetworkPlayDialog* dialog = nullptr;
    ASSERT_NO_FATAL_FAILURE(open_dialog(&dialog));
    QPushButton* check = dialog->checkButton();
    EXPECT_FALSE(check->isEnabled()) << "no relay";
    dialog->relayField()->setText("relay.example.org");
    EXPECT_FALSE(check->isEnabled());

    ProbeAnswerer relay;
    const QString where = relay.address();
    const QString nowhere = QString("127.0.0.1:%1").arg(closed_port());
    const auto ask = [&](const QString& at, const QString& wanted) {
        dialog->relayField()->setText(at);
        ASSERT_TRUE(check->isEnabled());
        QTest::mouseClick(check, Qt::LeftButton);
        EXPECT_FALSE(check->isEnabled()) << "one question at a time";
        EXPECT_EQ(dialog->checkText()->text(), "Asking the relay at " + at + "\u2026");
        EXPECT_TRUE(wait_until([&] { return check->isEnabled(); }));
        EXPECT_TRUE(QRegularExpression(wanted).match(dialog->checkText()->text()).hasMatch())
            << dialog->checkText()->text().toStdString();
    };
    ask(where, "^The relay at " + QRegularExpression::escape(where) + " answered in \\d+ ms\\.$");
    screenshot(dialog, "network_play_dialog_check_answered");
    // A closed port on this computer is told at once, with no word of
    // forwarding: the computer itself says nothing has it open.
    ask(nowhere, "^" +
                     QRegularExpression::escape("Nothing answers at " + nowhere +
                                                " on this computer: no relay runs there. Start "
                                                "the relay, or check the port it was given.") +
                     "$");
    screenshot(dialog, "network_play_dialog_check_closed_port");
    const SilentPort silent;
    ask(silent.address(),
        "^" +
            QRegularExpression::escape("No answer from " + silent.address() +
                                       " within 3 seconds: whatever has that port on this "
                                       "computer is no relay, or is busy.") +
            "$");
    screenshot(dialog, "network_play_dialog_check_no_answer");
    // A dialog closed while it asks is no harm.
    QTest::mouseClick(check, Qt::LeftButton);
    dialog->reject();
    EXPECT_TRUE(wait_until([&] { return !window->findChild<NetworkPlayDialog*>(); }));
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
}

// Check's answer is for the relay it names: an edit of the field takes it
// away, whatever is typed (another relay, one that is not HOST:PORT, the
// same one with a port longer); an answer that arrives after an edit is not
// shown beside the new text. Spaces around the same relay keep it.
TEST_F(NetworkPlayWindow, CheckAnswerGoesWhenTheRelayIsEdited) {
    unset_tunnel_variables();
    NetworkPlayDialog* dialog = nullptr;
    ASSERT_NO_FATAL_FAILURE(open_dialog(&dialog));
    ProbeAnswerer relay;
    const QString where = relay.address();
    QPushButton* check = dialog->checkButton();
    const auto answered = [&] {
        dialog->relayField()->setText(where);
        QTest::mouseClick(check, Qt::LeftButton);
        EXPECT_TRUE(wait_until([&] { return check->isEnabled(); }));
        EXPECT_TRUE(dialog->checkText()->text().startsWith("The relay at " + where + " answered"))
            << dialog->checkText()->text().toStdString();
    };
    const QString edits[] = {"127.0.0.1:1", "not a relay", "", where + "0"};
    for (const QString& typed : edits) {
        SCOPED_TRACE(typed.toStdString());
        answered();
        dialog->relayField()->setText(typed);
        EXPECT_EQ(dialog->checkText()->text(), QString());
        if (typed == "not a relay") screenshot(dialog, "network_play_dialog_answer_gone");
    }
    answered();
    dialog->relayField()->setText(" " + where + " ");
    EXPECT_TRUE(dialog->checkText()->text().startsWith("The relay at " + where + " answered"));
    // Edited while it asks: the answer on its way is dropped.
    dialog->relayField()->setText(where);
    QTest::mouseClick(check, Qt::LeftButton);
    dialog->relayField()->setText("relay.example.org:35510");
    EXPECT_EQ(dialog->checkText()->text(), QString());
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(dialog->checkText()->text(), QString());
    EXPECT_TRUE(check->isEnabled());
    dialog->reject();
}

// A Check still waiting for a relay that the field no longer names is
// dropped: Check asks at once for the relay named now, and the first one's
// late answer is not shown over the new one's.
TEST_F(NetworkPlayWindow, CheckAsksAtOnceForTheRelayTypedWhileAnotherWaits) {
    unset_tunnel_variables();
    NetworkPlayDialog* dialog = nullptr;
    ASSERT_NO_FATAL_FAILURE(open_dialog(&dialog));
    ProbeAnswerer relay;
    const QString where = relay.address();
    const SilentPort silent;
    const QString nowhere = silent.address();
    QPushButton* check = dialog->checkButton();
    dialog->relayField()->setText(nowhere);
    QTest::mouseClick(check, Qt::LeftButton);
    EXPECT_EQ(dialog->checkText()->text(), "Asking the relay at " + nowhere + "\u2026");
    EXPECT_FALSE(check->isEnabled());
    // Corrected while the first waits its 3 seconds.
    dialog->relayField()->setText(where);
    EXPECT_EQ(dialog->checkText()->text(), QString());
    ASSERT_TRUE(check->isEnabled()) << "Check is there at once for the relay typed";
    QTest::mouseClick(check, Qt::LeftButton);
    EXPECT_EQ(dialog->checkText()->text(), "Asking the relay at " + where + "\u2026");
    EXPECT_FALSE(check->isEnabled()) << "one question for the relay typed";
    const QString answered = "The relay at " + where + " answered";
    EXPECT_TRUE(wait_until([&] { return check->isEnabled(); }));
    EXPECT_TRUE(dialog->checkText()->text().startsWith(answered))
        << dialog->checkText()->text().toStdString();
    screenshot(dialog, "network_play_dialog_check_again");
    // The first Check's answer comes late, and changes nothing.
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_TRUE(dialog->checkText()->text().startsWith(answered))
        << dialog->checkText()->text().toStdString();
    EXPECT_TRUE(check->isEnabled());
    dialog->reject();
}

// The window's banner as the game's log goes on: the relay's refusal, over
// once the game has joined (said as news), and a relay that does not answer.
TEST_F(NetworkPlayWindow, TheBannerFollowsWhatTheRelayDoes) {
    script("prepare", "write arg\\t--run\\n\n");
    put(fake / "host.end",
        "say [wsock32] tunnel: the relay refused this game: this address has made 4 games on it "
        "already; asking again every 10 s\\n\nwait join\n"
        "say [wsock32] tunnel: joined game 1a2b3c4d as id 2\\n\nwait silent\n"
        "say [wsock32] tunnel: the relay at relay.example.org:35510 has not answered for 5 s; "
        "asking again\\n\nwait gone\nexit 0\n");
    open_window("write any\\t1\\nversion\\tdemo\\nready\\t1\\n\n");
    model->setNetworkPlay(settings_of("relay.example.org:35510", 3, 2, "K7QM-4XPD-9TRW"));
    QTest::mouseClick(view().playButton(), Qt::LeftButton);
    auto banner = [&] { return model->message() ? view().bannerText()->text() : QString(); };
    ASSERT_TRUE(
        wait_until([&] { return banner().startsWith("The relay refused this network game"); }));
    screenshot(window.get(), "network_play_refused");
    touch("join");
    ASSERT_TRUE(wait_until([&] { return banner() == "The relay has let this network game in."; }))
        << banner().toStdString();
    EXPECT_EQ(model->message()->kind, Message::Kind::info);
    EXPECT_TRUE(model->gameRunning());
    EXPECT_TRUE(
        status_says("Network play is on: player 2 of 3, through the relay "
                    "relay.example.org:35510, game code K7QM-4XPD-9TRW."));
    screenshot(window.get(), "network_play_let_in_after_join");
    touch("silent");
    ASSERT_TRUE(wait_until([&] {
        return banner().startsWith(
            "The relay at relay.example.org:35510 has not answered for 5 seconds;");
    })) << banner().toStdString();
    screenshot(window.get(), "network_play_relay_not_answering");
    touch("gone");
    ASSERT_TRUE(wait_until([&] { return !model->gameRunning(); }));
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
        host_link = libexec / "quenfor-zq-game";
    }
    // The stand-in host, which writes down the tunnel's variables it got.
    void use_fake_host() {
        fs::remove(host_link);
        fs::create_symlink(FAKE_HOST_PROGRAM, host_link);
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
                              "HLE_TUNNEL_ID", "HLE_TUNNEL_PEERS", "HLE_TUNNEL_CODE"})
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
    // The launcher run to its end: its exit status, standard output and error.
    struct Ran {
        int status;
        std::string out, err;
    };
    Ran run(const QProcessEnvironment& e, const QStringList& args) {
        QProcess p;
        start(p, e, args);
        const int status = finish(p);
        return {status, p.readAllStandardOutput().toStdString(),
                p.readAllStandardError().toStdString()};
    }
    void keep_for_player(int k, const NetworkPlay& n) {
        QSettings s(QString::fromStdString(settings_of_player(k).string()), QSettings::IniFormat);
        n.save(s);
    }
    QString program;
    fs::path host_link;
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
        {{"--relay", "a:1", "--code", "K7QM-4XPD"},
         "quenfor-zq: The game code \"K7QM-4XPD\" has 8 letters and digits: a code has 12, in "
         "three groups of four such as K7QM-4XPD-9TRW.\n"},
        {{"--code", "K7QM-4XPD-9TRW"}, "quenfor-zq: --code needs a relay: --relay HOST:PORT.\n"},
        {{"--code"}, "quenfor-zq: --code needs a value.\n"},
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
    const QByteArray usage = help.readAllStandardOutput();
    for (const char* option : {"--relay HOST:PORT", "--code CODE", "--check-relay [HOST:PORT]"})
        EXPECT_NE(usage.indexOf(option), -1) << option;
}

// --code for one run: over the kept code, or none with an empty one; the
// kept settings stay as they were, and the state line shows the code.
TEST_F(NetworkPlayLaunchers, TheGameCodeForOneRun) {
    use_fake_host();
    const QProcessEnvironment e = player(1, 2);
    keep_for_player(1, settings_of("127.0.0.1:35510", 2, 1, "ABCD-EFGH-JKMN"));
    const fs::path env = player_folder(1) / "fake" / "host.env";
    struct Case {
        QStringList args;
        const char* code;   // HLE_TUNNEL_CODE's value, or none
        const char* shown;  // the state line's end
    } cases[] = {
        {{}, "ABCDEFGHJKMN", ", game code ABCD-EFGH-JKMN\n"},
        {{"--code", "k7qm 4xpd-9trw"}, "K7QM4XPD9TRW", ", game code K7QM-4XPD-9TRW\n"},
        {{"--code", ""}, nullptr, "via 127.0.0.1:35510\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        fs::remove(env);
        const Ran r = run(e, c.args + QStringList{"--play"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(std::string("network\tplayer 1 of 2 via 127.0.0.1:35510") +
                             (c.code ? c.shown : "\n")),
                  std::string::npos)
            << r.out;
        const std::vector<std::string> given = lines_of(slurp(env));
        const std::string wanted = c.code ? std::string("HLE_TUNNEL_CODE=") + c.code : "";
        EXPECT_EQ(given.size(), c.code ? 4u : 3u) << slurp(env);
        if (c.code && given.size() == 4) {
            EXPECT_EQ(given[3], wanted);
        }
        // Never in the log in full: the launcher writes none of it there.
        EXPECT_EQ(slurp(log_of(1)).find("JKMN"), std::string::npos);
        EXPECT_EQ(slurp(log_of(1)).find("9TRW"), std::string::npos);
    }
    QSettings kept(QString::fromStdString(settings_of_player(1).string()), QSettings::IniFormat);
    EXPECT_EQ(kept.value("code").toString(), "ABCD-EFGH-JKMN");
}

// --play says on its standard error what the relay does to the game as the
// log tells it, and what mended it; a trouble that lasts to the game's end
// fails the play (exit status 1), said once more in the past at the end.
TEST_F(NetworkPlayLaunchers, PlayTellsWhatTheRelayDoes) {
    use_fake_host();
    const QProcessEnvironment e = player(1, 2);
    keep_for_player(1, settings_of("127.0.0.1:35510", 2, 1, "ABCD-EFGH-JKMN"));
    const fs::path said = player_folder(1) / "fake";
    const std::string tunnel = "[wsock32] tunnel: ";
    const std::string refused =
        "the relay refused this game: this address has made 1 game on it already; asking again "
        "every 10 s";
    using Tense = RelayNews::Tense;
    // The launcher's words are the relay news's own, one a line.
    const auto says = [](RelayTrouble trouble, Tense tense, const QStringList& args) {
        return "quenfor-zq: " + RelayNews::say(trouble, tense, args).toStdString() + "\n";
    };
    const std::string refused_told =
        says(RelayTrouble::refused, Tense::now, {"this address has made 1 game on it already"});
    const std::string silent =
        "the relay at 127.0.0.1:35510 has not answered for 5 s; asking again";
    // A relay of this computer's.
    const std::string silent_told =
        says(RelayTrouble::silent_here, Tense::now, {"127.0.0.1:35510", "5 seconds", "35510"});
    // The silence's seconds at the end are the clock's: any number.
    const QStringList silent_ended = RelayNews::say(RelayTrouble::silent_here, Tense::past,
                                                    {"127.0.0.1:35510", " for %4 seconds", "35510"})
                                         .split("%4");
    const std::string joined = "joined game 1a2b3c4d as id 1";
    const std::string let_in = says(RelayTrouble::refused, Tense::over, {});
    const std::string shared =
        "another player also plays as number 1 in this game: one of you should choose another "
        "number";
    const std::string shared_told = says(RelayTrouble::shared_number, Tense::now, {"1"});
    struct Step {
        std::string line, told;  // what the host says, what the launcher then says
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        int status;
        QString ended = {};  // said at the end, a pattern
    } cases[] = {
        {"refused, then let in", {{refused, refused_told}, {joined, let_in}}, 0},
        {"silent to the end",
         {{silent, silent_told}},
         1,
         QRegularExpression::escape(silent_ended[0]) + "\\d+" +
             QRegularExpression::escape(silent_ended[1])},
        {"silent, then answering",
         {{silent, silent_told},
          {"the relay at 127.0.0.1:35510 answers again",
           says(RelayTrouble::silent, Tense::over, {"127.0.0.1:35510"})}},
         0},
        {"the open game refused",
         {{"the relay refused this game: this relay has no open game: the players need a game "
           "code",
           says(RelayTrouble::no_open_game, Tense::now, {})}},
         1,
         QRegularExpression::escape(RelayNews::say(RelayTrouble::no_open_game, Tense::past, {}))},
        {"a number two players use",
         {{shared, shared_told}, {joined, ""}},
         1,
         QRegularExpression::escape(
             RelayNews::say(RelayTrouble::shared_number, Tense::past, {"1"}))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string end;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            fs::remove(said / ("step" + std::to_string(i)));
            end += "say " + tunnel + c.steps[i].line + "\\n\nwait step" + std::to_string(i) + "\n";
        }
        put(said / "host.end", end + "exit 0\n");
        QProcess p;
        start(p, e, {"--play"});
        // The player's game is --headless.
        std::string err, wanted =
                             "quenfor-zq: no display: the game runs without a window, as neither "
                             "DISPLAY nor WAYLAND_DISPLAY is set.\n";
        for (size_t i = 0; i < c.steps.size(); ++i) {
            wanted += c.steps[i].told;
            // Each line is waited for before the host says the next.
            if (!c.steps[i].told.empty()) {
                EXPECT_TRUE(wait_until([&] {
                    err += p.readAllStandardError().toStdString();
                    return err.find(wanted) != std::string::npos;
                })) << err;
            }
            put(said / ("step" + std::to_string(i)), "");
        }
        EXPECT_EQ(finish(p), c.status);
        err += p.readAllStandardError().toStdString();
        if (c.ended.isEmpty()) {
            EXPECT_EQ(err, wanted);
            continue;
        }
        // After the state lines, the last line: what the game met.
        EXPECT_EQ(err.substr(0, wanted.size()), wanted);
        EXPECT_TRUE(
            QRegularExpression("\\Aquenfor-zq: " + c.ended + "\n\\z")
                .match(QString::fromStdString(err.substr(std::min(wanted.size(), err.size()))))
                .hasMatch())
            << err;
    }
}

// A coded game that the relay has no room for is refused, and let in once
// the game that took its room has ended: the real relay, letting an address
// make one game and forgetting a number after 2 seconds of silence, and the
// real hosts, whose launchers say so.
TEST_F(NetworkPlayLaunchers, ARefusedGameIsLetInOnceThereIsRoom) {
    RelayRun relay(RELAY_PROGRAM);
    ASSERT_TRUE(relay.start({"--games-per-address", "1", "--idle", "2"})) << relay.log();
    const QString where = QString::fromStdString(relay.address());
    // The first game: a player whose partner never comes, until it is stopped.
    const QProcessEnvironment first = player(1, 2);
    QProcess one;
    start(one, first, {"--relay", where, "--code", "K7QM-4XPD-9TRW", "--play"});
    ASSERT_TRUE(wait_until([&] {
        return slurp(log_of(1)).find("tunnel: joined game ") != std::string::npos;
    })) << slurp(log_of(1));
    // The second game, of two players, has no room while the first plays.
    const QProcessEnvironment three = player(3, 4), four = player(4, 3);
    QProcess second[2];
    const QString code = "ABCD-EFGH-JKMN";
    start(second[0], three,
          {"--relay", where, "--players", "4", "--player", "3", "--code", code, "--play"});
    start(second[1], four,
          {"--relay", where, "--players", "4", "--player", "4", "--code", code, "--play"});
    const std::string refused =
        "quenfor-zq: The relay refused this network game: this address has made 1 game on it "
        "already. The game asks it again every 10 seconds.";
    std::string err[2];
    for (int k : {0, 1})
        EXPECT_TRUE(wait_until([&] {
            err[k] += second[k].readAllStandardError().toStdString();
            return err[k].find(refused) != std::string::npos;
        })) << err[k]
            << slurp(log_of(3 + k));
    EXPECT_EQ(run(first, {"--stop"}).status, 0);
    EXPECT_EQ(finish(one), 0) << one.readAllStandardError().toStdString();
    for (int k : {0, 1}) {
        SCOPED_TRACE("player " + std::to_string(3 + k));
        EXPECT_EQ(finish(second[k]), 0);
        err[k] += second[k].readAllStandardError().toStdString();
        EXPECT_NE(err[k].find(refused), std::string::npos) << err[k];
        EXPECT_NE(err[k].find("quenfor-zq: The relay has let this network game in.\n"),
                  std::string::npos)
            << err[k];
        const std::string log = slurp(log_of(3 + k));
        EXPECT_NE(log.find("tunnel: joined game "), std::string::npos) << log;
        EXPECT_NE(log.find(": a broadcast and a direct datagram from 1 of 1 others\n"),
                  std::string::npos)
            << log;
    }
    EXPECT_EQ(relay.stop(), 0);
}

// Two players on one number through the real relay and hosts: player 1 is
// this process's model, whose window tells it; once player 2 plays as
// another number the banner goes within its bound (the model's clock is
// moved on to it rather than waited for), and a relay restarted afterwards
// brings it not back. The party of three never ends while number 3 never
// comes.
TEST_F(NetworkPlayLaunchers, ASharedNumberIsToldUntilTheClashIsOver) {
    unset_tunnel_variables();
    auto relay = std::make_unique<RelayRun>(RELAY_PROGRAM);
    ASSERT_TRUE(relay->start()) << relay->log();
    const unsigned relay_port = relay->port;
    const QString where = QString::fromStdString(relay->address());
    const QString code = "K7QM-4XPD-9TRW";
    fs::create_symlink(FAKE_TOOL_PROGRAM, helpers / "zqtool");
    fs::create_symlink(HOST_PROGRAM, helpers / "quenfor-zq-game");
    const fs::path game = temp.path() / "game";
    put(game / "net_ipx_party.exe", slurp(GUEST_NET_IPX_PARTY_PATH));
    script("sweep", "write any\\t1\\nversion\\tdemo\\nready\\t1\\n\n");
    script("prepare", "write arg\\t--run\\narg\\t--headless\\narg\\t--watchdog\\narg\\t" +
                          std::to_string(test_seconds_left()) + "\\narg\\t--game\\narg\\t" +
                          game.string() +
                          "\\narg\\t--exe\\narg\\tnet_ipx_party.exe\\narg\\t--args\\narg\\t1 2 "
                          "3\\n\n");
    // Kept by the model's clock, which may outlive this function.
    const auto now = std::make_shared<RelayNews::Clock::time_point>(RelayNews::Clock::now());
    clock = [now] { return *now; };
    start_model();
    ASSERT_TRUE(wait_until([&] { return model->ready() && !model->toolBusy(); }));
    model->setNetworkPlay(settings_of(where, 3, 1, code));
    model->play();
    const fs::path log = paths.game_log().toStdString();
    ASSERT_TRUE(wait_until([&] {
        return slurp(log).find("tunnel: joined game ") != std::string::npos;
    })) << slurp(log);
    const auto banner = [&] { return model->message() ? model->message()->text : QString(); };

    HostRun two(HOST_PROGRAM);
    two.prepare(GUEST_NET_IPX_PARTY_PATH);
    const auto as_number = [&](int own, const char* peers) {
        return std::vector<std::pair<std::string, std::string>>{
            {"HLE_TUNNEL", where.toStdString()},
            {"HLE_TUNNEL_ID", std::to_string(own)},
            {"HLE_TUNNEL_PEERS", peers},
            {"HLE_TUNNEL_CODE", game_code::normalised(code).toStdString()}};
    };
    two.start("net_ipx_party.exe", "1 2 3", as_number(1, "2,3"));
    ASSERT_TRUE(wait_until([&] {
        return banner().startsWith("Another player also plays as number 1 in this network game");
    })) << banner().toStdString()
        << slurp(log) << relay->log();
    // The number going back and forth spends the minute's 8 lines of each
    // host (each join again is two, after the start's two lines outside
    // them): the relay's silence is told all the same.
    ASSERT_TRUE(wait_until([&] {
        return lines_with(slurp(log), "[wsock32] tunnel: ").size() >= 10;
    })) << slurp(log);
    // Player 2 does what it says: ends its game and plays as number 2.
    two.stop();
    two.start("net_ipx_party.exe", "2 1 3", as_number(2, "1,3"));
    ASSERT_TRUE(wait_until([&] {
        return two.err().find("tunnel: joined game ") != std::string::npos &&
               two.err().find(" as id 2") != std::string::npos;
    })) << two.err();
    // The clash is over: the host says so once the number has been its own
    // for a while, and a host that does not is past the fallback's time.
    *now += RelayNews::kSharedNumberLasts;
    const QString nobody_else =
        RelayNews::say(RelayTrouble::shared_number, RelayNews::Tense::over, {"1"});
    ASSERT_TRUE(wait_until([&] { return banner() == nobody_else; })) << banner().toStdString();
    EXPECT_EQ(model->relayNews()->mended(), nobody_else);

    // The relay restarts: its silence is told, and once it answers again
    // that it does, and nothing more.
    EXPECT_EQ(relay->stop(), 0);
    ASSERT_TRUE(wait_until([&] {
        return banner().startsWith("The relay at " + where + " has not answered for 4 seconds;");
    })) << banner().toStdString();
    relay = std::make_unique<RelayRun>(RELAY_PROGRAM);
    ASSERT_TRUE(relay->start({"--port", std::to_string(relay_port)})) << relay->log();
    ASSERT_TRUE(wait_until([&] { return banner() == "The relay at " + where + " answers again."; }))
        << banner().toStdString() << slurp(log) << relay->log();
    *now += RelayBanner::kOverShown;
    ASSERT_TRUE(wait_until([&] { return !model->message(); })) << banner().toStdString();
    // Both join the relay again (the joined lines may be past the host's
    // budget of lines for the minute; its answering again never is).
    ASSERT_TRUE(wait_until([&] { return lines_with(relay->log(), " joined from ").size() >= 2; }))
        << relay->log();
    EXPECT_EQ(
        lines_with(slurp(log), "tunnel: the relay at " + where.toStdString() + " answers again")
            .size(),
        1u)
        << slurp(log);
    EXPECT_FALSE(model->relayNews()->told()) << model->relayNews()->told()->text.toStdString();
    EXPECT_FALSE(model->message()) << banner().toStdString();
    EXPECT_EQ(lines_with(slurp(log), "another player also plays as number 1").size(), 1u)
        << slurp(log);
    EXPECT_EQ(lines_with(relay->log(), "two players play as id").size(), 0u) << relay->log();
    model->stop();
    ASSERT_TRUE(wait_until([&] { return !model->gameRunning(); }));
    EXPECT_EQ(banner().toStdString(), "The game was stopped.");
    two.stop();
    EXPECT_EQ(relay->stop(), 0);
}

// --check-relay asks the relay network play names, or the one given: the
// real relay answers; no relay to ask, one that is no HOST:PORT, a port
// where nothing listens and a name that does not resolve fail the action
// (exit status 1) with the reason alone, no usage text.
TEST_F(NetworkPlayLaunchers, CheckRelay) {
    const QProcessEnvironment e = player(1, 2);
    struct Case {
        QStringList args;
        std::string said;
    } unasked[] = {
        {{"--check-relay"},
         "quenfor-zq: There is no relay to check: none is kept in File, Network Play\u2026 or "
         "given with --relay. Name one: quenfor-zq --check-relay HOST:PORT.\n"},
        {{"--check-relay", "relay.example.org"},
         "quenfor-zq: The relay \"relay.example.org\" is not "},
    };
    for (const Case& c : unasked) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const Ran r = run(e, c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind(c.said, 0), 0u) << r.err;
        EXPECT_EQ(r.err.find("--help"), std::string::npos) << r.err;
        EXPECT_NE(r.out.find("ready\t"), std::string::npos) << "the state, as for any action";
    }
    RelayRun relay(RELAY_PROGRAM);
    ASSERT_TRUE(relay.start()) << relay.log();
    const QString where = QString::fromStdString(relay.address());
    keep_for_player(1, settings_of(where, 2, 1));
    const Ran up = run(e, {"--check-relay"});
    EXPECT_EQ(up.status, 0) << up.err;
    EXPECT_TRUE(QRegularExpression("^info\tThe relay at " + QRegularExpression::escape(where) +
                                       " answered in \\d+ ms\\.$",
                                   QRegularExpression::MultilineOption)
                    .match(QString::fromStdString(up.out))
                    .hasMatch())
        << up.out << up.err;
    const u16 port = closed_port();
    const std::string nowhere = "127.0.0.1:" + std::to_string(port);
    const Ran down = run(e, {"--check-relay", QString::fromStdString(nowhere)});
    EXPECT_EQ(down.status, 1);
    EXPECT_EQ(down.err, "quenfor-zq: Nothing answers at " + nowhere +
                            " on this computer: no relay runs there. Start the relay, or check "
                            "the port it was given.\n");
    const Ran unknown = run(e, {"--check-relay", "relay.invalid:35510"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.err,
              "quenfor-zq: The relay's name \"relay.invalid\" does not resolve to an IPv4 "
              "address: is it spelt right?\n");
    EXPECT_EQ(relay.stop(), 0);
    EXPECT_TRUE(lines_with(relay.log(), " joined from ").empty()) << "a probe takes no number";
}

}  // namespace
}  // namespace launcher_test
