// The network guests through the game host: net_inet against a UDP peer and
// a TCP line server started here, and two hosts running net_ipx_tunnel as
// players 1 and 2 through the real relay program. Everything stays on
// 127.0.0.1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/types.h"
#include "tests/support/host_run.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/relay_run.h"

namespace {

constexpr int kPollMs = 10;

// Answers each datagram with "pong " and its text, to where it came from.
struct UdpPeer {
    int fd = -1;
    u16 port = 0;
    std::atomic<bool> stop{false};
    std::thread thread;

    void start() {
        fd = loopback_socket(SOCK_DGRAM, &port);
        ASSERT_GE(fd, 0);
        thread = std::thread([this] {
            char buf[2048];
            while (!stop.load()) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, kPollMs) <= 0) continue;
                sockaddr_in from{};
                socklen_t n = sizeof from;
                const ssize_t got =
                    recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &n);
                if (got < 0 || from.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) continue;
                const std::string answer = "pong " + std::string(buf, static_cast<size_t>(got));
                sendto(fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), n);
            }
        });
    }

    ~UdpPeer() {
        stop = true;
        if (thread.joinable()) thread.join();
        if (fd >= 0) close(fd);
    }
};

// Answers one line per connection in capitals, then closes it.
struct LineServer {
    int fd = -1;
    u16 port = 0;
    std::atomic<bool> stop{false};
    std::thread thread;

    void start() {
        fd = loopback_socket(SOCK_STREAM, &port);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(listen(fd, 4), 0);
        thread = std::thread([this] {
            while (!stop.load()) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, kPollMs) <= 0) continue;
                const int c = accept(fd, nullptr, nullptr);
                if (c >= 0) answer(c);
            }
        });
    }

    void answer(int c) {
        std::string line;
        char ch;
        pollfd q{c, POLLIN, 0};
        while (line.size() < 256 && poll(&q, 1, 5000) > 0 && read(c, &ch, 1) == 1) {
            line.push_back(ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 32) : ch);
            if (ch == '\n') break;
        }
        (void)!write(c, line.data(), line.size());
        close(c);
    }

    ~LineServer() {
        stop = true;
        if (thread.joinable()) thread.join();
        if (fd >= 0) close(fd);
    }
};

TEST(NetRun, InternetSocketsOverLoopback) {
    UdpPeer peer;
    peer.start();
    LineServer server;
    server.start();
    u16 closed_port = 0;
    const int closed = loopback_socket(SOCK_STREAM, &closed_port);
    ASSERT_GE(closed, 0);

    HostRun run(HOST_PROGRAM);
    run.prepare(GUEST_NET_INET_PATH);
    run.start("net_inet.exe",
              std::to_string(peer.port) + " " + std::to_string(server.port) + " " +
                  std::to_string(closed_port),
              {});
    run.finish();
    close(closed);
    EXPECT_EQ(run.exit_code, 0) << run.err();
    EXPECT_EQ(run.guest_output(), slurp(GUEST_NET_INET_EXPECTED)) << run.err();
}

TEST(NetRun, TwoPlayersExchangeIpxDatagramsThroughTheRelay) {
    RelayRun relay(RELAY_PROGRAM);
    ASSERT_TRUE(relay.start()) << relay.log();
    const std::string where = relay.address();
    // Player 3 never comes: datagrams for it wait in the relay.
    HostRun players[2] = {HostRun(HOST_PROGRAM), HostRun(HOST_PROGRAM)};
    for (int i = 0; i < 2; ++i) {
        const std::string own = std::to_string(i + 1), other = std::to_string(2 - i);
        players[i].prepare(GUEST_NET_IPX_TUNNEL_PATH);
        players[i].start(
            "net_ipx_tunnel.exe", own + " " + other,
            {{"HLE_TUNNEL", where}, {"HLE_TUNNEL_ID", own}, {"HLE_TUNNEL_PEERS", "1,2,3"}});
    }
    for (HostRun& p : players) p.finish();
    EXPECT_EQ(relay.stop(), 0);

    const std::string expected = slurp(GUEST_NET_IPX_TUNNEL_EXPECTED);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE("player " + std::to_string(i + 1));
        EXPECT_EQ(players[i].exit_code, 0) << players[i].err();
        EXPECT_EQ(players[i].guest_output(), expected) << players[i].err();
        const std::string line =
            "[wsock32] tunnel: id " + std::to_string(i + 1) + " via " + where + ", 2 peers\n";
        EXPECT_NE(players[i].err().find(line), std::string::npos) << players[i].err();
    }

    // Each player sent its broadcast once to each peer, then a directed
    // datagram and a full one to the other player, and nothing else: three
    // each reached the other player (at once or once it had spoken), the
    // two for player 3 still wait.
    const std::string log = relay.log();
    EXPECT_EQ(lines_with(log, " joined from 127.0.0.1:").size(), 2u) << log;
    EXPECT_EQ(relay_count(log, "forwarded") + relay_count(log, "sent after being held"), 6) << log;
    EXPECT_EQ(relay_count(log, "now held"), 2) << log;
    EXPECT_EQ(relay_count(log, "dropped"), 0) << log;
}

}  // namespace
