// The open game's number between the real relay and real game hosts playing
// a steady game, in a network of the test's own: the number moves only by
// proof. A second machine behind player 1's address on number 1 is told
// that another player plays it, whether player 1 plays, stalls (its host
// stopped) or sits on a loading screen (its game calls no socket); a
// stranger on another port of player 1's address who never answers the
// relay takes nothing; player 1's router's new port, a restarted host and
// a new IP address of its own are followed within 5 s, nobody hearing of
// another player.
#include <poll.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>

#include "tests/relay/relay_scene.h"
#include "tests/support/relay_proxy.h"
#include "tests/support/steady_pair.h"

namespace {

namespace tw = tunnel_wire;
using Clock = std::chrono::steady_clock;

constexpr char kShared[] =
    "[wsock32] tunnel: another player also plays as number 1 in this game: one of you should "
    "choose another number";

enum class Change {
    kSecondMachine,       // another host as number 1 from player 1's address
    kSecondWhileStopped,  // ... while player 1's host is stopped 4 s
    kSecondWhileLoading,  // ... while player 1's game calls no socket
    kStranger,            // 6-byte datagrams as 1 from another port, never answering
    kNewOutsidePort,      // player 1's router maps it anew
    kRestart,             // player 1's host restarts at once
    kNewAddress,          // ... and comes back from another IP address
};

// A while of the game, for what a test waits to show it did not happen.
void play_for(std::chrono::milliseconds ms) {
    const auto from = Clock::now();
    wait_until([&] { return Clock::now() - from >= ms; });
}

long longest_silence(const HostRun& h, const std::string& mark) {
    const std::string out = h.guest_output();
    const size_t at = out.find(mark);
    return at == std::string::npos ? -1 : std::stol(out.substr(at + mark.size()));
}

TEST(RelayOpenGame, ANumberMovesOnlyByProof) {
    struct Case {
        const char* name;
        Change change;
        bool moves;   // the number ends at player 1's new place
        bool back;    // it moved to the second machine and came back
        bool second;  // a second machine is told another player plays number 1
    } cases[] = {
        {"a second machine, both steady", Change::kSecondMachine, false, false, true},
        {"a second machine while player 1 is stopped 4 s", Change::kSecondWhileStopped, false, true,
         true},
        {"a second machine while player 1 is on a loading screen", Change::kSecondWhileLoading,
         false, false, true},
        {"a stranger on another port that never answers", Change::kStranger, false, false, false},
        {"a router's new outside port", Change::kNewOutsidePort, true, false, false},
        {"a restarted host", Change::kRestart, true, false, false},
        {"a restarted host on another IP address", Change::kNewAddress, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RelayRun relay(RELAY_PROGRAM);
        ASSERT_TRUE(relay.start()) << relay.log();
        // Player 1's router: a new outside port when the test asks, from
        // the next datagram of player 1's on.
        std::atomic<bool> renew{false};
        RelayProxy* router = nullptr;
        RelayProxy proxy(relay.port, [&](const u8*, size_t) {
            if (renew.exchange(false)) router->new_outside_port();
        });
        router = &proxy;
        RelayProxy elsewhere(relay.port, {}, {}, 0x7F000005);
        SteadyPair game;
        const bool loading =
            c.change == Change::kSecondWhileLoading || c.change == Change::kStranger;
        game.start(relay.address(), "", loading ? "quiet" : "",
                   c.change == Change::kNewOutsidePort ? proxy.address() : "");
        if (loading) {
            ASSERT_TRUE(wait_until([&] {
                return relay.log().find("id 1 joined") != std::string::npos &&
                       relay.log().find("id 2 joined") != std::string::npos;
            })) << relay.log();
        } else {
            ASSERT_TRUE(game.hear_each_other()) << relay.log();
        }
        HostRun other(HOST_PROGRAM);  // the second machine, or player 1's restarted host
        HostRun* one = &game.players[0];
        const auto changed = Clock::now();
        const auto start_other = [&](const std::string& where) {
            other.prepare(GUEST_NET_IPX_STEADY_PATH);
            other.start("net_ipx_steady.exe", "1 2", tunnel_env(where, 1, "2", ""));
        };
        switch (c.change) {
            case Change::kSecondMachine:
            case Change::kSecondWhileLoading:
                start_other(relay.address());
                break;
            case Change::kSecondWhileStopped:
                kill(game.players[0].pid, SIGSTOP);
                start_other(relay.address());
                // Stopped 4 s at least, and until the relay has moved the
                // number to the second machine, which proves its address.
                EXPECT_TRUE(wait_until([&] {
                    return Clock::now() - changed >= std::chrono::seconds(4) &&
                           relay.log().find(" moved from ") != std::string::npos;
                })) << relay.log();
                kill(game.players[0].pid, SIGCONT);
                break;
            case Change::kStranger: {
                const int stranger = loopback_socket(SOCK_DGRAM);
                ASSERT_GE(stranger, 0);
                for (int i = 0; i < 8; ++i) {
                    send_to(stranger, relay.port, datagram(1, 2, "s1"));
                    play_for(std::chrono::milliseconds(1000));
                }
                EXPECT_TRUE(drain(stranger).empty()) << "no larger answer than its 6 bytes";
                close(stranger);
                break;
            }
            case Change::kNewOutsidePort:
                renew = true;
                break;
            case Change::kRestart:
            case Change::kNewAddress:
                game.players[0].stop();
                start_other(c.change == Change::kRestart ? relay.address() : elsewhere.address());
                one = &other;
                break;
        }
        if (c.moves) {
            ASSERT_TRUE(wait_until([&] {
                return relay.log().find("id 1 moved from ") != std::string::npos;
            })) << relay.log();
            EXPECT_LT(std::chrono::duration<double>(Clock::now() - changed).count(), 5.0)
                << relay.log();
        }
        if (c.second) {
            EXPECT_TRUE(wait_until([&] { return other.err().find(kShared) != std::string::npos; }))
                << other.err() << relay.log();
        }
        if (c.back) {
            EXPECT_TRUE(wait_until([&] {
                return relay.log().find("id 1 moved back from ") != std::string::npos;
            })) << relay.log();
        }
        if (loading) {
            // The loading screen ends; both games play on.
            game.tell("go");
            ASSERT_TRUE(game.hear_each_other()) << relay.log();
        }
        const auto playing = Clock::now();
        wait_until([&] { return Clock::now() - playing >= std::chrono::seconds(2); });
        std::ofstream(game.players[1].root + "/game/end") << "";
        std::ofstream(one->root + "/game/end") << "";
        for (HostRun* h : {&game.players[1], one}) {
            h->finish();
            EXPECT_EQ(h->exit_code, 0) << h->guest_output() << h->err();
            EXPECT_EQ(h->err().find("another player"), std::string::npos) << h->err();
            EXPECT_EQ(h->err().find("earlier port"), std::string::npos) << h->err();
        }
        // Player 2's datagrams reach player 1, within 5 s of silence but
        // for a stall, which its own silence makes.
        const long from_2 = longest_silence(*one, "player 1: longest silence from 2: ");
        const long from_1 = longest_silence(game.players[1], "player 2: longest silence from 1: ");
        EXPECT_GE(from_2, 0) << one->guest_output();
        EXPECT_LT(from_2, c.change == Change::kSecondWhileStopped ? 12000 : 5000)
            << one->guest_output();
        if (c.change != Change::kSecondWhileStopped) {
            EXPECT_LT(from_1, 5000);
        }
        std::printf("%s: longest silences %ld and %ld ms\n", c.name, from_2, from_1);
        if (c.second) {
            other.stop();
            const std::string out = other.guest_output();
            // The second machine hears player 2 only while it holds the number.
            if (!c.back) {
                EXPECT_EQ(out.find("player 1: hears 2"), std::string::npos) << out;
            }
            EXPECT_EQ(other.err().find("earlier port"), std::string::npos) << other.err();
        }
        EXPECT_EQ(relay.stop(), 0);
        const std::string log = relay.log();
        EXPECT_EQ(lines_with(log, "id 1 moved from 127.0.0.").size(), c.moves || c.back ? 1u : 0u)
            << log;
        EXPECT_EQ(lines_with(log, "id 1 moved back from ").size(), c.back ? 1u : 0u) << log;
        EXPECT_EQ(lines_with(log, ", which answers the relay").size(), c.second ? 1u : 0u) << log;
        EXPECT_EQ(lines_with(log, " left: ").size(), 0u) << log;
        if (c.change == Change::kNewAddress) {
            EXPECT_EQ(lines_with(log, " to 127.0.0.5:").size(), 1u) << log;
        }
        std::printf("%s: the relay's lines of the number:\n", c.name);
        for (const std::string& l : lines_with(log, "id 1 ")) std::printf("  %s\n", l.c_str());
    }
}

}  // namespace
