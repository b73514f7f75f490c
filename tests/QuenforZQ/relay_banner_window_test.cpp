// What the relay's banners say of a running network game in the window, on
// a 1024 by 600 X screen with a window manager, with the real game host and
// relay: a launcher opened while its game runs tells that game's clash and
// its relay's silence as the launcher that started it does, each with its
// end, and the game's end during one; this computer's network down gives
// way to the relay's silence once the network is back; a silent relay of
// this computer's is told as one that may not run there. Pictures of the
// whole screen go to the artefacts.
#include <signal.h>

#include "QuenforZQ/model/host_record.h"
#include "QuenforZQ/model/relay_news.h"
#include "tests/QuenforZQ/x_window_fixture.h"
#include "tests/support/own_network.h"
#include "tests/support/relay_run.h"
#include "tests/support/tunnel_variables.h"

namespace launcher_test {
namespace {

const char kSampleReady[] = "write any\\t1\\nversion\\tdemo\\nready\\t1\\n\n";
const char kCode[] = "K7QM-4XPD-9TRW";

NetworkPlay settings_of(const QString& relay, int players) {
    NetworkPlay n;
    n.relay = relay;
    n.players = players;
    n.player = 1;
    n.code = kCode;
    return n;
}

class RelayBannerWindowTest : public XWindowTest {
protected:
    static void SetUpTestSuite() { start_screen(1024, 600); }
    void SetUp() override {
        XWindowTest::SetUp();
        unset_tunnel_variables();
        use_host(HOST_PROGRAM);
        put(game / "net_ipx_party.exe", slurp(fs::path(GUEST_NET_IPX_PARTY_PATH)));
        // A launcher opened while the game runs asks the tool this first.
        script("status", kSampleReady);
        // The news is timed by the test's clock, moved on by hand: the end of
        // a trouble is said until the test moves it. Kept by the model,
        // which may outlive a test's function.
        clock = [now = now] { return *now; };
    }
    // The game host the launcher starts: program, in place of the fake.
    void use_host(const fs::path& program) {
        fs::remove(helpers / "quenfor-zq-game");
        fs::create_symlink(program, helpers / "quenfor-zq-game");
    }
    // The party guest as player 1 of a game of these numbers, headless: it
    // plays on while a number never comes.
    void prepare_party(const std::string& numbers) {
        script("prepare", "write arg\\t--run\\narg\\t--headless\\narg\\t--watchdog\\narg\\t" +
                              std::to_string(test_seconds_left()) + "\\narg\\t--game\\narg\\t" +
                              game.string() +
                              "\\narg\\t--exe\\narg\\tnet_ipx_party.exe\\narg\\t--args\\narg\\t" +
                              numbers + "\\n\n");
    }
    // The window opened, the network play given, Play, and the game joined.
    void play(const NetworkPlay& network) {
        open_window(kSampleReady);
        model->setNetworkPlay(network);
        ASSERT_TRUE(wait_until([&] { return view().playButton()->isEnabled(); }));
        QTest::mouseClick(view().playButton(), Qt::LeftButton);
        ASSERT_TRUE(wait_until([&] { return log_lines("tunnel: joined game ") > 0; })) << log();
    }
    // The launcher quits (Ctrl+Q), and the game goes on.
    void quit() {
        window.reset();
        model.reset();
    }
    // Another launcher opens, the game running.
    void reopen(const NetworkPlay& network) {
        open_window(kSampleReady);
        model->setNetworkPlay(network);
        ASSERT_TRUE(model->gameFound());
    }
    std::string log() { return slurp(fs::path(paths.game_log().toStdString())); }
    size_t log_lines(const std::string& part) { return lines_with(log(), part).size(); }
    bool banner_is(const Message& m) {
        return model->message() == m && view().banner()->isVisible() &&
               view().bannerText()->text() == m.text;
    }
    pid_t host_pid() {
        const std::optional<HostRecord> record = host_record::load(paths.logs);
        return record ? record->host.pid : 0;
    }

    const fs::path game = temp.path() / "game";
    const std::shared_ptr<RelayNews::Clock::time_point> now =
        std::make_shared<RelayNews::Clock::time_point>(RelayNews::Clock::now());
};

using Kind = Message::Kind;
using Tense = RelayNews::Tense;

// Player 1 plays, its launcher quits, and a second host plays as number 1
// too: the launcher opened then tells the clash that began before it
// opened, and once player 2 plays as number 2 and the host says its number
// is its own again, that it is over, as news that goes in time.
TEST_F(RelayBannerWindowTest, AReopenedLauncherTellsAClashAndItsEnd) {
    RelayRun relay(RELAY_PROGRAM);
    ASSERT_TRUE(relay.start()) << relay.log();
    const NetworkPlay network = settings_of(QString::fromStdString(relay.address()), 3);
    prepare_party("1 2 3");
    ASSERT_NO_FATAL_FAILURE(play(network));
    HostRun two(HOST_PROGRAM);
    two.prepare(GUEST_NET_IPX_PARTY_PATH);
    const auto as_number = [&](int own, const char* peers) {
        return std::vector<std::pair<std::string, std::string>>{
            {"HLE_TUNNEL", relay.address()},
            {"HLE_TUNNEL_ID", std::to_string(own)},
            {"HLE_TUNNEL_PEERS", peers},
            {"HLE_TUNNEL_CODE", game_code::normalised(kCode).toStdString()}};
    };
    quit();
    two.start("net_ipx_party.exe", "1 2 3", as_number(1, "2,3"));
    ASSERT_TRUE(wait_until([&] { return log_lines("another player also plays as number 1") > 0; }))
        << log() << relay.log();
    ASSERT_NO_FATAL_FAILURE(reopen(network));
    const Message clash{Kind::error,
                        RelayNews::say(RelayTrouble::shared_number, Tense::now, {"1"})};
    ASSERT_TRUE(wait_until([&] { return banner_is(clash); })) << banner().toStdString();
    ASSERT_TRUE(model->relayNews());
    shot("relay_banner_reopened_clash");

    two.stop();
    two.start("net_ipx_party.exe", "2 1 3", as_number(2, "1,3"));
    const Message over{Kind::info, RelayNews::say(RelayTrouble::shared_number, Tense::over, {"1"})};
    ASSERT_TRUE(wait_until([&] { return banner_is(over); })) << banner().toStdString() << log();
    EXPECT_EQ(log_lines("number 1 is this computer's own again"), 1u) << log();
    shot("relay_banner_reopened_clash_over");
    *now += RelayBanner::kOverShown;
    ASSERT_TRUE(wait_until([&] { return !model->message(); })) << banner().toStdString();
    EXPECT_FALSE(view().banner()->isVisible());

    model->stop();
    ASSERT_TRUE(wait_until([&] { return !model->hostRunning(); }));
    two.stop();
    EXPECT_EQ(relay.stop(), 0);
}

// The relay on this computer stops while the launcher is closed: the one
// opened then tells the silence that began before it opened, as a relay
// that may not run there (no word of forwarding), and that it answers again
// once it runs again. Stopped again, and the game ended meanwhile (as by
// its own window), the banner says in the past what the game met, with the
// same advice.
TEST_F(RelayBannerWindowTest, AReopenedLauncherTellsASilentRelayOfThisComputerAndItsEnd) {
    auto relay = std::make_unique<RelayRun>(RELAY_PROGRAM);
    ASSERT_TRUE(relay->start()) << relay->log();
    const std::string where = relay->address();
    const unsigned port = relay->port;
    const NetworkPlay network = settings_of(QString::fromStdString(where), 2);
    prepare_party("1 2");
    ASSERT_NO_FATAL_FAILURE(play(network));
    quit();
    EXPECT_EQ(relay->stop(), 0);
    ASSERT_TRUE(wait_until([&] { return log_lines(" has not answered for 4 s") > 0; })) << log();
    ASSERT_NO_FATAL_FAILURE(reopen(network));
    const QString here = "No relay may run at " + QString::fromStdString(where) +
                         " on this computer: start the relay, or check the port it was given";
    const QString silent =
        "The relay at " + QString::fromStdString(where) + " has not answered for ";
    ASSERT_TRUE(wait_until([&] { return banner().startsWith(silent) && banner().contains(here); }))
        << banner().toStdString();
    EXPECT_EQ(model->message()->kind, Kind::error);
    EXPECT_FALSE(banner().contains("forward")) << banner().toStdString();
    shot("relay_banner_reopened_silent_relay_here");

    relay = std::make_unique<RelayRun>(RELAY_PROGRAM);
    ASSERT_TRUE(relay->start({"--port", std::to_string(port)})) << relay->log();
    const Message answers{Kind::info,
                          "The relay at " + QString::fromStdString(where) + " answers again."};
    ASSERT_TRUE(wait_until([&] { return banner_is(answers); })) << banner().toStdString() << log();
    shot("relay_banner_reopened_silent_relay_answers");

    EXPECT_EQ(relay->stop(), 0);
    ASSERT_TRUE(wait_until([&] { return banner().startsWith(silent); }))
        << banner().toStdString() << log();
    const pid_t host = host_pid();
    ASSERT_GT(host, 0);
    ASSERT_EQ(::kill(host, SIGTERM), 0);
    ASSERT_TRUE(wait_until([&] { return !model->gameFound(); }));
    ASSERT_TRUE(model->message());
    EXPECT_EQ(model->message()->kind, Kind::error);
    EXPECT_TRUE(banner().startsWith("The last game could not reach the relay at " +
                                    QString::fromStdString(where) + ": it had not answered for "))
        << banner().toStdString();
    EXPECT_TRUE(banner().contains(here)) << banner().toStdString();
    EXPECT_FALSE(banner().contains("forward")) << banner().toStdString();
    EXPECT_EQ(model->relayEnded(), model->message()->text);
    shot("relay_banner_reopened_game_ended_silent");
}

// Player 1's host plays from a network of its own behind a link, the relay
// on the link's near end (the test's own network: root only). The link goes
// down and the relay stops meanwhile: the banner tells this computer's
// network; once the link is back, the host's next line is the relay's
// silence, and the banner tells that instead; the relay started again, the
// banner says it answers again.
TEST_F(RelayBannerWindowTest, TheNetworkDownGivesWayToTheRelaysSilence) {
    if (!OwnNetwork::own) GTEST_SKIP() << "a network of the test's own needs root";
    LinkedNetwork link;
    if (!link.ok()) GTEST_SKIP() << "no veth link here (ip, nsenter)";
    // The launcher starts the host behind the link.
    const fs::path behind = temp.path() / "host behind the link";
    put(behind, "#!/bin/sh\nexec nsenter --net=/proc/" + std::to_string(::getpid()) + "/fd/" +
                    std::to_string(link.fd()) + " '" + std::string(HOST_PROGRAM) + "' \"$@\"\n");
    fs::permissions(behind, fs::perms::owner_all);
    use_host(behind);
    auto relay = std::make_unique<RelayRun>(RELAY_PROGRAM);
    relay->listen = LinkedNetwork::kNear;
    ASSERT_TRUE(relay->start()) << relay->log();
    const QString where = QString::fromStdString(relay->address());
    const unsigned port = relay->port;
    prepare_party("1 2");
    ASSERT_NO_FATAL_FAILURE(play(settings_of(where, 2)));

    ASSERT_TRUE(link.set_link(false));
    const Message down{Kind::error, RelayNews::say(RelayTrouble::network_down, Tense::now,
                                                   {where, "Network is unreachable"})};
    ASSERT_TRUE(wait_until([&] { return banner_is(down); })) << banner().toStdString() << log();
    shot("relay_banner_network_down");
    EXPECT_EQ(relay->stop(), 0);
    ASSERT_TRUE(link.set_link(true));
    const QString silent = "The relay at " + where + " has not answered for ";
    ASSERT_TRUE(wait_until([&] { return banner().startsWith(silent); }))
        << banner().toStdString() << log();
    EXPECT_FALSE(banner().contains("network connection")) << banner().toStdString();
    ASSERT_TRUE(model->relayNews()->told());
    const RelayTrouble told = model->relayNews()->told()->trouble;
    EXPECT_TRUE(told == RelayTrouble::silent || told == RelayTrouble::silent_here);
    shot("relay_banner_network_back_relay_silent");

    relay = std::make_unique<RelayRun>(RELAY_PROGRAM);
    relay->listen = LinkedNetwork::kNear;
    ASSERT_TRUE(relay->start({"--port", std::to_string(port)})) << relay->log();
    const Message answers{Kind::info, "The relay at " + where + " answers again."};
    ASSERT_TRUE(wait_until([&] { return banner_is(answers); })) << banner().toStdString() << log();
    shot("relay_banner_network_back_relay_answers");
    model->stop();
    ASSERT_TRUE(wait_until([&] { return !model->gameRunning(); }));
    EXPECT_EQ(relay->stop(), 0);
}

}  // namespace
}  // namespace launcher_test
