// The open game's number between the real relay and two real game hosts
// playing a steady game, in a network of the test's own: player 1's router
// gives it a new outside port, or player 1's host restarts with the same
// number, and the relay follows it to its new port within 5 s, neither host
// hearing of another player; a stranger on another machine speaking for
// the number is still refused as another player.
#include <poll.h>

#include <atomic>
#include <chrono>
#include <fstream>

#include "tests/relay/relay_scene.h"
#include "tests/support/relay_proxy.h"
#include "tests/support/steady_pair.h"

namespace {

namespace tw = tunnel_wire;
using Clock = std::chrono::steady_clock;

// The one datagram the relay answers a stranger's with, or nothing.
std::vector<u8> answer_to_stranger(unsigned relay_port, const std::vector<u8>& d) {
    const int fd = loopback_socket(SOCK_DGRAM, nullptr, kStrangers);
    std::vector<u8> got;
    // Sent again until answered: the first may meet the relay's once-a-second
    // refusal spent on nobody.
    wait_until([&] {
        send_to(fd, relay_port, d);
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) return false;
        got.resize(2048);
        const ssize_t n = recv(fd, got.data(), got.size(), 0);
        got.resize(n > 0 ? size_t(n) : 0);
        return n > 0;
    });
    close(fd);
    return got;
}

TEST(RelayOpenGame, PlayerOnesNewPortOrRestartIsFollowedWithinFiveSeconds) {
    enum class Change { kNewOutsidePort, kRestart };
    struct Case {
        const char* name;
        Change change;
    } cases[] = {
        {"a router's new outside port", Change::kNewOutsidePort},
        {"the host restarted at once", Change::kRestart},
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
        SteadyPair game;
        // A restarted host has a port of its own: the relay sees it as it is.
        const bool restart = c.change == Change::kRestart;
        game.start(relay.address(), "", "", restart ? "" : proxy.address());
        ASSERT_TRUE(game.hear_each_other()) << relay.log();
        HostRun again(HOST_PROGRAM);
        HostRun* one = &game.players[0];
        const auto changed = Clock::now();
        if (c.change == Change::kNewOutsidePort) {
            renew = true;
        } else {
            game.players[0].stop();
            again.prepare(GUEST_NET_IPX_STEADY_PATH);
            again.start("net_ipx_steady.exe", "1 2", tunnel_env(relay.address(), 1, "2", ""));
            one = &again;
            ASSERT_TRUE(wait_until([&] {
                return again.guest_output().find("player 1: hears 2\n") != std::string::npos;
            })) << again.err()
                << relay.log();
        }
        ASSERT_TRUE(wait_until([&] {
            return relay.log().find(": the earlier port was silent for ") != std::string::npos;
        })) << relay.log();
        const double moved_after = std::chrono::duration<double>(Clock::now() - changed).count();
        EXPECT_LT(moved_after, 5.0) << relay.log();

        // The stranger, on another machine, meanwhile.
        EXPECT_EQ(answer_to_stranger(relay.port, datagram(1, 2, "a stranger as 1")),
                  (std::vector<u8>{0, 0, 'q', 'n', tw::kOpenIdTaken}));

        // A while more of the game, then its end: each heard the other within
        // 5 s of silence.
        const auto playing = Clock::now();
        wait_until([&] { return Clock::now() - playing >= std::chrono::seconds(2); });
        std::ofstream(game.players[1].root + "/game/end") << "";
        std::ofstream(one->root + "/game/end") << "";
        for (HostRun* h : {&game.players[1], one}) {
            h->finish();
            EXPECT_EQ(h->exit_code, 0) << h->guest_output() << h->err();
            EXPECT_EQ(h->err().find("another player"), std::string::npos) << h->err();
            const std::string out = h->guest_output();
            const std::string mark = h == one ? "player 1: longest silence from 2: "
                                              : "player 2: longest silence from 1: ";
            const size_t at = out.find(mark);
            ASSERT_NE(at, std::string::npos) << out;
            EXPECT_LT(std::stol(out.substr(at + mark.size())), 5000) << out;
            std::printf("%s: %s%s ms\n", c.name, mark.c_str(),
                        std::to_string(std::stol(out.substr(at + mark.size()))).c_str());
        }
        EXPECT_EQ(relay.stop(), 0);
        const std::string log = relay.log();
        EXPECT_EQ(lines_with(log, "id 1 moved from 127.0.0.1:").size(), 1u) << log;
        EXPECT_EQ(lines_with(log, "refused 127.0.0.3:").size(), 1u) << log;
        EXPECT_EQ(lines_with(log, " left: ").size(), 0u) << log;
    }
}

}  // namespace
