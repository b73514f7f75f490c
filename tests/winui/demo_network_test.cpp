// The bundled demo with network play on, through the real relay with a game
// code: two demos in windows, each on an X screen of its own, draw each
// other's ship with its number where it moves; without a window, demos end once they have
// seen every other player, or after 15 seconds alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/deadline.h"
#include "tests/support/host_run.h"
#include "tests/support/relay_run.h"
#include "tests/support/x_display.h"

namespace {

const std::string kArtefacts = QZ_ARTEFACT_DIR;
const char kCode[] = "K7QM4XPD9TRW";
// The other players' ships, and the numbers beside them.
constexpr u32 kOtherShip = 0xFF6000, kWhite = 0xFFFFFF;

using Environment = std::vector<std::pair<std::string, std::string>>;

Environment tunnel(const std::string& relay, int own, const std::string& peers,
                   const std::string& code = kCode) {
    return {{"HLE_TUNNEL", relay},
            {"HLE_TUNNEL_ID", std::to_string(own)},
            {"HLE_TUNNEL_PEERS", peers},
            {"HLE_TUNNEL_CODE", code}};
}

// The line logged the first time player k's ship arrives.
std::string seen(int k) { return "demo: player " + std::to_string(k) + "'s ship seen"; }

// The box around the pixels of colour in the shot; empty (right < left)
// when there are none.
struct Box {
    int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;
    int count = 0;
};
Box box_of(const XDisplay::Shot& shot, u32 colour) {
    Box b;
    for (int y = 0; y < shot.height; ++y)
        for (int x = 0; x < shot.width; ++x)
            if (shot.at(x, y) == colour) {
                b.left = std::min(b.left, x), b.right = std::max(b.right, x);
                b.top = std::min(b.top, y), b.bottom = std::max(b.bottom, y);
                ++b.count;
            }
    return b;
}

TEST(DemoNetwork, TwoDemosInWindowsSeeEachOthersShip) {
    RelayRun relay(RELAY_PROGRAM);
    ASSERT_TRUE(relay.start()) << relay.log();
    std::filesystem::create_directories(kArtefacts);
    // Each display sets DISPLAY while it is made: its host is started then.
    XDisplay one(1920, 1080);
    ASSERT_TRUE(one.ok());
    ASSERT_TRUE(one.start_window_manager());
    HostRun first(HOST_PROGRAM), second(HOST_PROGRAM);
    first.headless = second.headless = false;
    first.prepare(GUEST_DEMO_PATH);
    first.start("demo.exe", "window", tunnel(relay.address(), 1, "2"));
    XDisplay two(1920, 1080);
    ASSERT_TRUE(two.ok());
    ASSERT_TRUE(two.start_window_manager());
    second.prepare(GUEST_DEMO_PATH);
    second.start("demo.exe", "window", tunnel(relay.address(), 2, "1"));

    struct Player {
        XDisplay& display;
        HostRun& run;
        int other;
        std::string window;
    } players[] = {{one, first, 2, {}}, {two, second, 1, {}}};
    for (Player& p : players) {
        SCOPED_TRACE("the window of player " + std::to_string(3 - p.other));
        setenv("DISPLAY", p.display.name().c_str(), 1);
        p.window = ready_window(p.run.root + "/stdout.txt", "demo: in its window");
        ASSERT_FALSE(p.window.empty()) << p.run.err();
    }
    for (Player& p : players) {
        SCOPED_TRACE("the window of player " + std::to_string(3 - p.other));
        EXPECT_TRUE(text_becomes([&] { return p.run.guest_output(); }, seen(p.other) + "\n", true))
            << p.run.guest_output();
        // The other ship, in its colour, and its number in white just above
        // it; the picture may lag the log by a frame or two.
        const std::string png =
            kArtefacts + "/demo-network-player-" + std::to_string(3 - p.other) + ".png";
        XDisplay::Shot shot;
        Box ship;
        EXPECT_TRUE(wait_until([&] {
            if (!p.display.screenshot(png, &shot)) return false;
            ship = box_of(shot, kOtherShip);
            return ship.count > 0;
        })) << png;
        // A 40-pixel triangle shown twice its size.
        EXPECT_GT(ship.count, 1000) << png;
        EXPECT_NEAR(ship.right - ship.left + 1, 80, 4) << png;
        int white = 0;
        for (int y = ship.top - 44; y < ship.top; ++y)
            for (int x = ship.left; x <= ship.right; ++x) white += shot.at(x, y) == kWhite;
        EXPECT_GT(white, 20) << "no number over the other ship in " << png;
    }
    // Player 1's ship moves up 24 rows, and player 2 sees it there: twice
    // that on its screen.
    XDisplay::Shot before;
    ASSERT_TRUE(two.screenshot(kArtefacts + "/demo-network-player-2.png", &before));
    const int top = box_of(before, kOtherShip).top;
    setenv("DISPLAY", one.name().c_str(), 1);
    run_program({"xdotool", "key", "--window", players[0].window, "Up", "Up", "Up"});
    XDisplay::Shot after;
    EXPECT_TRUE(wait_until([&] {
        return two.screenshot(kArtefacts + "/demo-network-player-2-moved.png", &after) &&
               box_of(after, kOtherShip).top == top - 48;
    })) << "player 1's ship is drawn with its top at "
        << box_of(after, kOtherShip).top << " for player 2, not " << top - 48;
    for (Player& p : players) {
        setenv("DISPLAY", p.display.name().c_str(), 1);
        run_program({"xdotool", "key", "--window", p.window, "Escape"});
    }
    for (Player& p : players) {
        p.run.finish();
        EXPECT_EQ(p.run.exit_code, 0) << p.run.err();
        const int own = 3 - p.other;
        // Words of one for the one other player.
        EXPECT_NE(p.run.guest_output().find("demo: network play as player " +
                                            std::to_string(own) + ", 1 other\n"),
                  std::string::npos)
            << p.run.guest_output();
        EXPECT_NE(p.run.guest_output().find("demo: player " + std::to_string(own) +
                                            " saw 1 of 1 other's ship\n"),
                  std::string::npos)
            << p.run.guest_output();
    }
    EXPECT_EQ(relay.stop(), 0);
}

// Three players and a fourth of another game, who waits for a player that
// never comes: the three end once each has seen the others, the fourth after
// its 15 seconds.
TEST(DemoNetwork, WithoutAWindowItEndsOnceItHasSeenEveryOtherPlayer) {
    RelayRun relay(RELAY_PROGRAM);
    ASSERT_TRUE(relay.start()) << relay.log();
    HostRun players[] = {HostRun(HOST_PROGRAM), HostRun(HOST_PROGRAM), HostRun(HOST_PROGRAM)};
    HostRun alone(HOST_PROGRAM);
    alone.prepare(GUEST_DEMO_PATH);
    alone.start("demo.exe", "", tunnel(relay.address(), 7, "8", "ABCDEFGHJKMN"));
    for (int k = 1; k <= 3; ++k) {
        players[k - 1].prepare(GUEST_DEMO_PATH);
        players[k - 1].start("demo.exe", "", tunnel(relay.address(), k, "1,2,3"));
    }
    for (int k = 1; k <= 3; ++k) {
        SCOPED_TRACE("player " + std::to_string(k));
        HostRun& p = players[k - 1];
        p.finish();
        EXPECT_EQ(p.exit_code, 0) << p.err();
        const std::string out = p.guest_output();
        for (int other = 1; other <= 3; ++other) {
            if (other != k) {
                EXPECT_EQ(lines_with(out, seen(other)).size(), 1u) << out;
            }
        }
        EXPECT_NE(out.find("demo: network play as player " + std::to_string(k) + ", 2 others\n"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("demo: player " + std::to_string(k) + " saw 2 of 2 others' ships\n"),
                  std::string::npos)
            << out;
    }
    alone.finish();
    EXPECT_EQ(alone.exit_code, 0) << alone.err();
    EXPECT_NE(alone.guest_output().find("demo: player 7 saw 0 of 1 other's ship\n"),
              std::string::npos)
        << alone.guest_output();
    EXPECT_EQ(relay.stop(), 0);
}

}  // namespace
