// What the relay's run tests share: a network of the test's own, datagrams
// forged with any source, and a party of three real game hosts.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/types.h"
#include "tests/support/coded_player.h"
#include "tests/support/host_run.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/network_namespace.h"
#include "tests/support/own_network.h"
#include "tests/support/relay_datagram.h"
#include "tests/support/relay_run.h"
#include "tunnel/tunnel_wire.h"

// Where a test plays strangers on another machine than the players': a
// host's rate bound is then theirs alone.
inline constexpr u32 kStrangers = 0x7F000003;

inline void forge(int raw, u16 from_port, u16 to_port, const std::vector<u8>& payload,
                  u32 from_ip = INADDR_LOOPBACK) {
    forge_udp(raw, from_ip, from_port, to_port, payload);
}

// Everything a socket has been sent, without waiting.
inline std::vector<std::vector<u8>> drain(int fd) {
    std::vector<std::vector<u8>> out;
    std::vector<u8> d(65536);
    for (ssize_t n; (n = recv(fd, d.data(), d.size(), MSG_DONTWAIT)) >= 0;)
        out.emplace_back(d.begin(), d.begin() + n);
    return out;
}

inline bool holds_game_text(const std::vector<std::vector<u8>>& got) {
    const std::string mark = " have ";
    for (const std::vector<u8>& d : got)
        if (std::search(d.begin(), d.end(), mark.begin(), mark.end()) != d.end()) return true;
    return false;
}

// The port a relay's line names after "id K joined from 127.0.0.1:" in the
// coded game of code, or 0.
inline u16 joined_port(const std::string& log, const std::string& code, int id) {
    const std::string mark = "game " +
                             tunnel_wire::game_tag(CodedPlayer::keys_of(code).public_key.data()) +
                             ": id " + std::to_string(id) + " joined from 127.0.0.1:";
    const size_t at = log.find(mark);
    return at == std::string::npos ? 0 : static_cast<u16>(std::stoul(log.substr(at + mark.size())));
}

inline void send_to(int fd, unsigned port, const std::vector<u8>& d) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<u16>(port));
    (void)!sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// A claim on an open-game id from fd that answers the relay's nonce
// keep-alives as a host does: d sent again (at most every 200 ms) until the
// relay sends fd what done takes, which it answers; empty if it never does.
template <typename Done>
std::vector<u8> claim_until(int fd, unsigned relay_port, const std::vector<u8>& d, Done done) {
    const u16 id = tunnel_wire::get16(d.data());
    std::vector<u8> last;
    wait_until([&] {
        send_to(fd, relay_port, d);
        for (pollfd p = {fd, POLLIN, 0}; poll(&p, 1, 200) > 0;) {
            std::vector<u8> got(2048);
            const ssize_t n = recv(fd, got.data(), got.size(), 0);
            if (n < 0) break;
            got.resize(size_t(n));
            if (done(got)) {
                last = got;
                return true;
            }
            const std::vector<u8> answer = nonce_answer(got, id);
            if (!answer.empty()) send_to(fd, relay_port, answer);
        }
        return false;
    });
    return last;
}

inline std::string party_output(int own, int others) {
    const std::string k = std::to_string(own), n = std::to_string(others);
    return "player " + k + ": a broadcast and a direct datagram from " + n + " of " + n +
           " others\nplayer " + k + ": " + n + " of " + n +
           " others have both of ours\nunexpected datagrams: 0\n";
}

// Three game hosts, players 1 to 3, each running net_ipx_party with the
// other two as its peers, through the relay at where, in the game of code
// (the open game when it is empty).
struct Party {
    HostRun players[3] = {HostRun(HOST_PROGRAM), HostRun(HOST_PROGRAM), HostRun(HOST_PROGRAM)};

    std::string where_of_1;  // another way to the relay for player 1

    void start(const std::string& where, const std::string& code = "") {
        for (int i = 0; i < 3; ++i) {
            std::string args = std::to_string(i + 1), peers;
            for (int j = 0; j < 3; ++j) {
                if (j == i) continue;
                args += " " + std::to_string(j + 1);
                peers += (peers.empty() ? "" : ",") + std::to_string(j + 1);
            }
            players[i].prepare(GUEST_NET_IPX_PARTY_PATH);
            std::vector<std::pair<std::string, std::string>> env = {
                {"HLE_TUNNEL", i == 0 && !where_of_1.empty() ? where_of_1 : where},
                {"HLE_TUNNEL_ID", std::to_string(i + 1)},
                {"HLE_TUNNEL_PEERS", peers}};
            if (!code.empty()) env.push_back({"HLE_TUNNEL_CODE", code});
            players[i].start("net_ipx_party.exe", args, env);
        }
    }

    void finish_and_check(const std::string& where) {
        for (HostRun& p : players) p.finish();
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE("player " + std::to_string(i + 1));
            EXPECT_EQ(players[i].exit_code, 0) << players[i].err();
            EXPECT_EQ(players[i].guest_output(), party_output(i + 1, 2)) << players[i].err();
            EXPECT_NE(players[i].err().find(
                          "[wsock32] tunnel: id " + std::to_string(i + 1) + " via " +
                          (i == 0 && !where_of_1.empty() ? where_of_1 : where) + ", 2 peers\n"),
                      std::string::npos)
                << players[i].err();
        }
    }
};
