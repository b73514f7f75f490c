// The host's tunnel between real game hosts and the real relay program, each
// test in a network of its own: a relay restarted mid-game and a join
// replayed cost the game a few seconds at most, two coded games of the
// tunnel guest each deliver what the open game delivers alone, a host whose
// game makes no socket call for many keep-alive periods keeps its number,
// and a game that reads with recv() gets its peers' datagrams and never a
// stranger's. The games tell what they saw; their hosts' tunnels run the
// relay's side of things by themselves.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/tunnel_wire.h"
#include "runtime/types.h"
#include "tests/support/host_run.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/own_network.h"
#include "tests/support/relay_datagram.h"
#include "tests/support/relay_proxy.h"
#include "tests/support/relay_run.h"
#include "tests/support/steady_pair.h"

namespace {

using Bytes = std::vector<u8>;

// The longest a game may go without hearing a player across a relay's
// restart or a replayed join.
constexpr long kRecoveryMs = 5000;

// What passes player 1's way to the relay: the joins the host sends, the
// welcomes and data datagrams that come back.
struct PathWatch {
    std::mutex lock;
    std::vector<Bytes> joins;
    std::atomic<int> welcomes{0};
    std::atomic<int> data_to_host{0};

    void from_host(const u8* d, size_t n) {
        if (tunnel_wire::coded_kind(d, n) != tunnel_wire::kJoin) return;
        std::lock_guard<std::mutex> guard(lock);
        joins.emplace_back(d, d + n);
    }
    void from_relay(const u8* d, size_t n) {
        const u8 kind = tunnel_wire::coded_kind(d, n);
        if (kind == tunnel_wire::kWelcome) ++welcomes;
        if (kind == tunnel_wire::kFromRelay) ++data_to_host;
    }
    size_t join_count() {
        std::lock_guard<std::mutex> guard(lock);
        return joins.size();
    }
    Bytes join(size_t k) {
        std::lock_guard<std::mutex> guard(lock);
        return k < joins.size() ? joins[k] : Bytes{};
    }
};

struct GameCase {
    const char* name;
    std::string code;  // empty: the open game
};
const GameCase kGames[] = {{"open game", ""}, {"coded game", "keep-ongo-ing2"}};

// The relay goes away mid-game and comes back on its port, knowing nothing:
// in a coded game every datagram on the old sessions draws "unknown". Then
// an observer on player 1's path replays player 1's join, and replays it
// again once player 1 has a newer one. Each game hears the other again
// within 5 s each time; a coded host forgets its session once and joins
// anew.
TEST(TunnelRun, ARelayRestartedAndAJoinReplayedCostTheGameAFewSecondsAtMost) {
    for (const GameCase& c : kGames) {
        SCOPED_TRACE(c.name);
        auto relay = std::make_unique<RelayRun>(RELAY_PROGRAM);
        ASSERT_TRUE(relay->start()) << relay->log();
        const unsigned port = relay->port;
        PathWatch path;
        RelayProxy proxy(
            port, [&](const u8* d, size_t n) { path.from_host(d, n); },
            [&](const u8* d, size_t n) { path.from_relay(d, n); });
        ASSERT_TRUE(proxy.ok());
        SteadyPair game;
        game.start(relay->address(), c.code, "", proxy.address());
        ASSERT_TRUE(game.hear_each_other()) << relay->log();

        const size_t first_to_new = path.join_count();
        EXPECT_EQ(relay->stop(), 0);
        relay = std::make_unique<RelayRun>(RELAY_PROGRAM);
        ASSERT_TRUE(relay->start({"--port", std::to_string(port)})) << relay->log();
        ASSERT_TRUE(wait_until([&] {
            const std::string log = relay->log();
            return log.find("id 1 joined from") != std::string::npos &&
                   log.find("id 2 joined from") != std::string::npos;
        })) << relay->log();
        if (!c.code.empty()) {
            // Player 1's join to the new relay, replayed: then, once player
            // 1 has joined again or the game has gone on a while, the same
            // join once more, older than the session by then.
            const Bytes join = path.join(first_to_new);
            ASSERT_FALSE(join.empty());
            const int welcomed = path.welcomes.load();
            const int data = path.data_to_host.load();
            proxy.send_to_relay(join);
            ASSERT_TRUE(wait_until([&] {
                return path.welcomes.load() > welcomed && (path.join_count() > first_to_new + 1 ||
                                                           path.data_to_host.load() > data + 50);
            }));
            proxy.send_to_relay(join);
        }
        game.end_and_check(kRecoveryMs);
        EXPECT_EQ(relay->stop(), 0);
        for (HostRun& p : game.players) {
            const std::string err = p.err();
            if (c.code.empty()) continue;
            EXPECT_GE(lines_with(err, "tunnel: the relay no longer knows our session").size(), 1u)
                << err;
            EXPECT_GE(lines_with(err, "tunnel: joined game ").size(), 2u) << err;
        }
    }
}

// The tunnel guest sends its broadcast, its directed datagram and its
// largest one once, as soon as it is bound, then only listens: two coded
// games of it beside each other each see what the open game sees alone, and
// the relay forwards and holds for them what it does for the open game.
TEST(TunnelRun, TwoCodedGamesOfTheTunnelGuestEachPlayAsTheOpenGameAlone) {
    const std::string expected = slurp(GUEST_NET_IPX_TUNNEL_EXPECTED);
    long open_passed = -1, open_held = -1;
    const std::vector<std::vector<std::string>> rounds = {{""},
                                                          {"abcd-efgh-jkmn", "pqrs-tuvw-xyz2"}};
    for (const std::vector<std::string>& codes : rounds) {
        SCOPED_TRACE(codes.size() == 1 ? "the open game alone" : "two coded games");
        RelayRun relay(RELAY_PROGRAM);
        ASSERT_TRUE(relay.start()) << relay.log();
        std::vector<std::unique_ptr<HostRun>> players;
        for (const std::string& code : codes) {
            for (int own = 1; own <= 2; ++own) {
                players.push_back(std::make_unique<HostRun>(HOST_PROGRAM));
                players.back()->prepare(GUEST_NET_IPX_TUNNEL_PATH);
                // Player 3 never comes: what is for it waits in the relay.
                players.back()->start("net_ipx_tunnel.exe",
                                      std::to_string(own) + " " + std::to_string(3 - own),
                                      tunnel_env(relay.address(), own, "1,2,3", code));
            }
        }
        for (auto& p : players) p->finish();
        EXPECT_EQ(relay.stop(), 0);
        for (auto& p : players) {
            EXPECT_EQ(p->exit_code, 0) << p->err();
            EXPECT_EQ(p->guest_output(), expected) << p->err();
        }
        const std::string log = relay.log();
        const long passed =
            relay_count(log, "forwarded") + relay_count(log, "sent after being held");
        const long held = relay_count(log, "now held");
        if (codes.size() == 1) {
            open_passed = passed;
            open_held = held;
        } else {
            EXPECT_EQ(passed, 2 * open_passed) << log;
            EXPECT_EQ(held, 2 * open_held) << log;
        }
    }
}

// Both games bind, say one word, and then make no socket call at all for
// many of the relay's keep-alive periods, twice its idle time and more:
// their tunnels answer for them, they keep their numbers (no "left", no
// second join) and then play.
TEST(TunnelRun, AQuietHostKeepsItsNumber) {
    for (const GameCase& c : kGames) {
        SCOPED_TRACE(c.name);
        RelayRun relay(RELAY_PROGRAM);
        ASSERT_TRUE(relay.start({"--keepalive", "1", "--idle", "3", "--count-every", "1"}))
            << relay.log();
        SteadyPair game;
        game.start(relay.address(), c.code, "quiet");
        ASSERT_TRUE(wait_until([&] {
            const std::string log = relay.log();
            return lines_with(log, "joined from").size() >= 2 &&
                   relay_count(log, "keep-alives") >= 16;
        })) << relay.log();
        EXPECT_EQ(game.players[0].guest_output(), "") << "the game is still asleep";
        game.tell("go");
        ASSERT_TRUE(game.both_say(": awake\n"));
        ASSERT_TRUE(game.hear_each_other()) << relay.log();
        game.end_and_check(kRecoveryMs);
        EXPECT_EQ(relay.stop(), 0);
        const std::string log = relay.log();
        EXPECT_EQ(lines_with(log, " left: ").size(), 0u) << log;
        for (const char* id : {"id 1 ", "id 2 "})
            EXPECT_EQ(lines_with(log, std::string(id) + "joined from").size(), 1u) << log;
    }
}

// A stranger sends to the port the relay knows player 1 at, all through the
// game: framed as the tunnel frames a datagram from player 2, and in the
// game's own words. Player 1 reads with recv() and gets only player 2's
// datagrams through the relay.
TEST(TunnelRun, AGameReadingWithRecvGetsItsPeersAndNoStranger) {
    for (const GameCase& c : kGames) {
        SCOPED_TRACE(c.name);
        RelayRun relay(RELAY_PROGRAM);
        ASSERT_TRUE(relay.start()) << relay.log();
        SteadyPair game;
        game.start(relay.address(), c.code, "recv");
        const std::string mark = "id 1 joined from 127.0.0.1:";
        ASSERT_TRUE(wait_until([&] { return relay.log().find(mark) != std::string::npos; }))
            << relay.log();
        const std::string log = relay.log();
        const u16 port = static_cast<u16>(std::stoul(log.substr(log.find(mark) + mark.size())));
        std::atomic<bool> stop{false};
        std::atomic<int> sent{0};
        std::thread stranger([&] {
            const int fd = loopback_socket(SOCK_DGRAM);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            to.sin_port = htons(port);
            const std::string own_words = "s 2 stranger";
            const Bytes framed = datagram(2, 1, "s 2 7");
            while (!stop.load()) {
                (void)!sendto(fd, framed.data(), framed.size(), 0, reinterpret_cast<sockaddr*>(&to),
                              sizeof to);
                (void)!sendto(fd, own_words.data(), own_words.size(), 0,
                              reinterpret_cast<sockaddr*>(&to), sizeof to);
                sent += 2;
                usleep(5000);
            }
            close(fd);
        });
        const bool heard = game.hear_each_other();
        game.end_and_check(kRecoveryMs);
        stop = true;
        stranger.join();
        EXPECT_TRUE(heard);
        EXPECT_GT(sent.load(), 0);
        EXPECT_EQ(relay.stop(), 0);
    }
}

}  // namespace
