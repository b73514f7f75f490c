// What the window says while a game runs, on a 1024 by 600 X screen with a
// window manager: the network play the running game uses and what counts
// from the next Play, a clash that the host says is over, files handed over
// that wait for the game's end, a damaged sample game, and Check on a port
// of this computer where nothing listens. Pictures of the whole screen go
// to the artefacts.
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPushButton>

#include "QuenforZQ/model/relay_news.h"
#include "QuenforZQ/window/network_play_dialog.h"
#include "tests/QuenforZQ/x_window_fixture.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/tunnel_variables.h"

namespace launcher_test {
namespace {

const char kSampleReady[] = "write any\\t1\\nversion\\tdemo\\nready\\t1\\n\n";
const std::string kTunnel = "say [wsock32] tunnel: ";

NetworkPlay settings_of(const QString& relay, const QString& code = {}) {
    NetworkPlay n;
    n.relay = relay;
    n.players = 2;
    n.player = 1;
    n.code = code;
    return n;
}

class RunningGameTest : public XWindowTest {
protected:
    static void SetUpTestSuite() { start_screen(1024, 600); }
    void SetUp() override {
        XWindowTest::SetUp();
        unset_tunnel_variables();
        script("prepare", "write arg\\t--run\\n\n");
    }
    std::vector<std::string> host_env() { return lines_of(slurp(fake / "host.env")); }
};

// A relay or a code changed in File, Network Play... while the game runs:
// the card and the banner go on telling what the game uses (its variables
// are what it was started with), the change is kept and said to count from
// the next Play, and the next Play uses it.
TEST_F(RunningGameTest, SettingsChangedDuringAGameCountFromTheNextPlay) {
    const QString old_relay = "127.0.0.1:45527";
    struct Case {
        const char* name;
        QString relay, code;  // typed in the dialog during the game
        QString running_line, next_line;
        std::vector<std::string> next_env;
    } cases[] = {
        {"relay",
         "127.0.0.1:53996",
         "",
         "Network play is on: player 1 of 2, through the relay 127.0.0.1:45527.",
         "Network play is on: player 1 of 2, through the relay 127.0.0.1:53996, from the next "
         "Play.",
         {"HLE_TUNNEL=127.0.0.1:53996", "HLE_TUNNEL_ID=1", "HLE_TUNNEL_PEERS=2"}},
        {"code",
         old_relay,
         "K7QM-4XPD-9TRW",
         "Network play is on: player 1 of 2, through the relay 127.0.0.1:45527.",
         "Network play is on: player 1 of 2, through the relay 127.0.0.1:45527, game code "
         "K7QM-4XPD-9TRW, from the next Play.",
         {"HLE_TUNNEL=127.0.0.1:45527", "HLE_TUNNEL_ID=1", "HLE_TUNNEL_PEERS=2",
          "HLE_TUNNEL_CODE=K7QM4XPD9TRW"}},
    };
    // The clock stands still: the banner says the relay's silence as long
    // as the host said, however long the test takes.
    const auto now = std::make_shared<RelayNews::Clock::time_point>(RelayNews::Clock::now());
    clock = [now] { return *now; };
    open_window(kSampleReady);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        model->setNetworkPlay(settings_of(old_relay));
        fs::remove(fake / "gone");
        put(fake / "host.end",
            kTunnel + "the relay at " + old_relay.toStdString() +
                " has not answered for 5 s; asking again\\n\nwait gone\nexit 0\n");
        QTest::mouseClick(view().playButton(), Qt::LeftButton);
        const QString silent = RelayNews::say(RelayTrouble::silent_here, RelayNews::Tense::now,
                                              {old_relay, "5 seconds", "45527"});
        ASSERT_TRUE(wait_until([&] { return banner() == silent; })) << banner().toStdString();

        window->networkPlayAction()->trigger();
        auto* dialog = window->findChild<NetworkPlayDialog*>();
        ASSERT_NE(dialog, nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog, ms_left()));
        auto* next = dialog->findChild<QLabel*>("nextPlay");
        ASSERT_NE(next, nullptr) << "the dialog says a change counts from the next Play";
        EXPECT_TRUE(next->isVisible());
        dialog->relayField()->setText(c.relay);
        dialog->codeField()->setText(c.code);
        shot(std::string("running_game_dialog_") + c.name);
        QTest::mouseClick(dialog->buttons()->button(QDialogButtonBox::Ok), Qt::LeftButton);
        ASSERT_TRUE(wait_until([&] { return !dialog->isVisible(); }));

        EXPECT_EQ(model->networkPlay().relay, c.relay);
        ASSERT_TRUE(model->runningNetworkPlay());
        EXPECT_EQ(model->runningNetworkPlay()->relay, old_relay);
        EXPECT_TRUE(model->runningNetworkPlay()->code.isEmpty());
        EXPECT_TRUE(card_drawn({c.next_line, c.running_line}));
        // The banner names the relay the game asks, and what the change is.
        const QString changed =
            QString::fromUtf8("Changed in File, Network Play\u2026: n") + c.next_line.mid(1);
        EXPECT_TRUE(wait_until([&] {
            return view().banner()->isVisible() && banner().startsWith(silent) &&
                   banner().endsWith(changed);
        })) << banner().toStdString();
        EXPECT_EQ(host_env(), (std::vector<std::string>{"HLE_TUNNEL=127.0.0.1:45527",
                                                        "HLE_TUNNEL_ID=1", "HLE_TUNNEL_PEERS=2"}));
        shot(std::string("running_game_changed_") + c.name);

        touch("gone");
        ASSERT_TRUE(wait_until([&] { return !model->gameRunning(); }));
        ASSERT_TRUE(settle());
        EXPECT_TRUE(card_drawn({QString(c.next_line).replace(", from the next Play.", ".")}))
            << "the settings for the next game are the ones shown";
        EXPECT_FALSE(card_holds("from the next Play"));
        // The next game has them.
        put(fake / "host.end", "exit 0\n");
        fs::remove(fake / "host.argv");
        QTest::mouseClick(view().playButton(), Qt::LeftButton);
        ASSERT_TRUE(wait_until([&] { return fs::exists(fake / "host.argv"); }));
        ASSERT_TRUE(wait_until([&] { return !model->gameRunning(); }));
        EXPECT_EQ(host_env(), c.next_env);
        ASSERT_TRUE(settle());
        model->dismissMessage();
    }
}

// A launcher opened while its game runs (the one that started it gone):
// the card tells the network play the game was started with, as its
// environment has it, and the settings kept now as counting from the next
// Play.
TEST_F(RunningGameTest, ALauncherOpenedWhileItsGameRunsTellsTheGamesNetworkPlay) {
    put(fake / "host.end", "wait gone\nexit 0\n");
    script("status", kSampleReady);
    open_window(kSampleReady);
    model->setNetworkPlay(settings_of("127.0.0.1:45527", "K7QM-4XPD-9TRW"));
    QTest::mouseClick(view().playButton(), Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return fs::exists(fake / "host.argv"); }));
    window.reset();
    model.reset();
    open_window(kSampleReady);
    model->setNetworkPlay(settings_of("127.0.0.1:53996"));
    ASSERT_TRUE(model->gameFound());
    const QString running =
        "Network play is on: player 1 of 2, through the relay 127.0.0.1:45527, game code "
        "K7QM-4XPD-9TRW.";
    const QString next =
        "Network play is on: player 1 of 2, through the relay 127.0.0.1:53996, from the next Play.";
    ASSERT_TRUE(card_drawn({running, next}));
    shot("running_game_found_network_play");
    touch("gone");
    ASSERT_TRUE(wait_until([&] { return !model->gameFound(); }));
    ASSERT_TRUE(
        card_drawn({"Network play is on: player 1 of 2, through the relay 127.0.0.1:53996."}));
    EXPECT_FALSE(card_holds("from the next Play"));
}

// Trouble that the host says is over, each by its own line: a clash ended
// by the other player playing again as number 2, the relay letting go of
// the number it held for this computer's earlier port, and this computer's
// network coming back. The banner tells each as it is (a held number or a
// network down never as the relay's address's fault) and is over at the
// host's line with the clock standing still (the fallback for a host that
// says nothing plays no part): it says so, goes in time, and does not come
// back.
TEST_F(RunningGameTest, TroubleTheHostSaysIsOverIsGoneAtOnce) {
    using Tense = RelayNews::Tense;
    const std::string relay = "127.0.0.1:45527";
    struct Case {
        const char* name;
        std::string starts, ends;  // the host's lines
        RelayTrouble trouble;
        QStringList args;
        QStringList over_args;
    } cases[] = {
        {"clash",
         "another player also plays as number 1 in this game: one of you should choose another "
         "number",
         "number 1 is this computer's own again",
         RelayTrouble::shared_number,
         {"1"},
         {"1"}},
        {"earlier_port",
         "the relay still holds number 1 for this computer's earlier port; asking again",
         "number 1 is this computer's own again",
         RelayTrouble::earlier_port,
         {"1"},
         {"1"}},
        {"network_down",
         "this computer's network connection seems to be down (Network is unreachable); asking "
         "the relay at " +
             relay + " again",
         "the relay at " + relay + " answers again",
         RelayTrouble::network_down,
         {QString::fromStdString(relay), "Network is unreachable"},
         {QString::fromStdString(relay)}},
    };
    const auto now = std::make_shared<RelayNews::Clock::time_point>(RelayNews::Clock::now());
    clock = [now] { return *now; };
    open_window(kSampleReady);
    model->setNetworkPlay(settings_of(QString::fromStdString(relay)));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* step : {"over", "later", "gone"}) fs::remove(fake / step);
        const std::string joined = kTunnel + "joined game 1a2b3c4d as id 1\\n\n";
        put(fake / "host.end", joined + kTunnel + c.starts + "\\n\nwait over\n" + kTunnel + c.ends +
                                   "\\n\n" + joined + "wait later\n" + joined +
                                   "wait gone\nexit 0\n");
        QTest::mouseClick(view().playButton(), Qt::LeftButton);
        const QString told = RelayNews::say(c.trouble, Tense::now, c.args);
        ASSERT_TRUE(wait_until([&] { return banner() == told; })) << banner().toStdString();
        EXPECT_EQ(model->message()->kind, c.trouble == RelayTrouble::earlier_port
                                              ? Message::Kind::info
                                              : Message::Kind::error);
        shot(std::string("running_game_") + c.name);
        touch("over");
        const QString over = RelayNews::say(c.trouble, Tense::over, c.over_args);
        ASSERT_TRUE(wait_until([&] { return banner() == over; })) << banner().toStdString();
        EXPECT_EQ(model->message()->kind, Message::Kind::info);
        EXPECT_EQ(model->relayNews()->mended(), over);
        // The game goes on: another of its lines, read after the
        // fallback's time too, brings nothing back.
        *now += RelayNews::kSharedNumberLasts;
        touch("later");
        ASSERT_TRUE(wait_until([&] { return model->relayNews()->lines() == 5; }));
        EXPECT_FALSE(model->message()) << banner().toStdString();
        shot(std::string("running_game_") + c.name + "_over");
        touch("gone");
        ASSERT_TRUE(wait_until([&] { return !model->gameRunning(); }));
        EXPECT_FALSE(model->message()) << "trouble that is over is not told in the past";
        ASSERT_TRUE(settle());
    }
}

// A disc image handed over while the game runs (as a second launcher or
// "Open With" does): the card names it at once as waiting for the game's
// end, nothing is imported meanwhile, and the import's answer comes when
// the game has ended.
TEST_F(RunningGameTest, ADiscImageHandedOverDuringAGameWaitsOnTheCard) {
    put(fake / "host.end", "wait gone\nexit 0\n");
    script("import", "write summary\\tCopied 12 files from zelquor.iso.\\n\n");
    script("status", kSampleReady);
    open_window(kSampleReady);
    QTest::mouseClick(view().playButton(), Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return model->gameRunning(); }));
    const fs::path iso = temp.path() / "zelquor.iso";
    put(iso, "an image");
    window->handedOver({QString::fromStdString(iso.string())});
    const QString waits = "zelquor.iso will be added when the game ends.";
    ASSERT_TRUE(card_drawn({waits}));
    shot("running_game_handed_over");
    for (const std::string& run : tool_runs()) EXPECT_EQ(run.rfind("import", 0), std::string::npos);
    touch("gone");
    ASSERT_TRUE(wait_until([&] { return !model->gameRunning(); }));
    ASSERT_TRUE(wait_until([&] { return model->message() && !model->toolBusy(); }));
    ASSERT_TRUE(settle());
    EXPECT_TRUE(banner_drawn("Copied 12 files from zelquor.iso."));
    EXPECT_TRUE(card_drawn({"Ready to play", "Sample game"}));
    EXPECT_FALSE(card_holds("will be added"));
    EXPECT_TRUE(model->waitingFiles().isEmpty());
    bool imported = false;
    for (const std::string& run : tool_runs()) imported |= run == "import " + iso.string();
    EXPECT_TRUE(imported);
    shot("running_game_handed_over_added");
}

// The sample game's program cut short after it was added, then Play: the
// real tool's banner says it is damaged, and the card stays the sample
// game's, with the advice to add the sample again, never the real game's
// discs as if the sample were the game half imported.
TEST_F(RunningGameTest, ADamagedSampleGameStaysTheSampleGame) {
    const fs::path demo = demo_folder();
    if (!fs::exists(demo / "DEMO.EXE")) GTEST_SKIP() << "the sample game is built with the guests";
    use_real_helpers(false);
    const fs::path support = temp.path() / "data" / "Quenfor ZQ";
    fs::create_directory_symlink(demo, helpers / "demo");
    open_window();
    model->add({QString::fromStdString(demo.string())});
    ASSERT_TRUE(settle());
    ASSERT_TRUE(model->ready());
    const fs::path program = support / "Game" / "DEMO.EXE";
    ASSERT_TRUE(fs::exists(program));
    fs::resize_file(program, 100);
    QTest::mouseClick(view().playButton(), Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return banner().contains("is damaged"); }))
        << banner().toStdString();
    ASSERT_TRUE(settle());
    EXPECT_FALSE(model->gameRunning());
    EXPECT_TRUE(card_drawn({"Sample game", "The sample game is damaged"},
                           {"Add the sample game again from its folder:\n" +
                            QString::fromStdString((helpers / "demo").string())}));
    EXPECT_FALSE(card_shows("Almost ready"));
    EXPECT_FALSE(card_holds("Windows 95 disc"));
    shot("running_game_damaged_sample");
}

// Check on a closed port of this computer answers at once that nothing
// answers there, with no word of forwarding, which is for a relay
// elsewhere.
TEST_F(RunningGameTest, CheckOnAClosedPortOfThisComputer) {
    u16 port = 0;
    const int fd = loopback_socket(SOCK_DGRAM, &port);
    ASSERT_GE(fd, 0);
    ::close(fd);
    const QString nowhere = QString("127.0.0.1:%1").arg(port);
    open_window(kSampleReady);
    window->networkPlayAction()->trigger();
    auto* dialog = window->findChild<NetworkPlayDialog*>();
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog, ms_left()));
    EXPECT_FALSE(dialog->findChild<QLabel*>("nextPlay")) << "no game runs";
    dialog->relayField()->setText(nowhere);
    ASSERT_TRUE(click_at(centre_of(dialog->checkButton())));
    ASSERT_TRUE(wait_until([&] { return dialog->checkButton()->isEnabled(); }));
    EXPECT_EQ(dialog->checkText()->text(),
              "Nothing answers at " + nowhere +
                  " on this computer: no relay runs there. Start the relay, or check the port it "
                  "was given.");
    EXPECT_FALSE(dialog->checkText()->text().contains("forward"));
    shot("network_play_check_closed_port");
    dialog->reject();
}

}  // namespace
}  // namespace launcher_test
