// Two game hosts running net_ipx_steady as players 1 and 2 through a relay
// (player 1 may reach it another way, through a proxy of the test's): the
// games tell whom they heard and the longest silence each had from the
// other, so a test sees what an attack or a slow path cost them.
//
//   SteadyPair game;
//   game.start(relay.address(), "code-of-it", "", proxy.address());
//   ASSERT_TRUE(game.hear_each_other());
//   game.end_and_check(5000);   // each heard the other, silent < 5 s
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/host_run.h"

inline std::vector<std::pair<std::string, std::string>> tunnel_env(const std::string& where,
                                                                   int own,
                                                                   const std::string& peers,
                                                                   const std::string& code) {
    std::vector<std::pair<std::string, std::string>> env = {
        {"HLE_TUNNEL", where}, {"HLE_TUNNEL_ID", std::to_string(own)}, {"HLE_TUNNEL_PEERS", peers}};
    if (!code.empty()) env.push_back({"HLE_TUNNEL_CODE", code});
    return env;
}

// Two hosts running net_ipx_steady as players 1 and 2; player 1 may reach
// the relay another way.
struct SteadyPair {
    HostRun players[2] = {HostRun(HOST_PROGRAM), HostRun(HOST_PROGRAM)};
    // More of player 1's environment (its trace, say).
    std::vector<std::pair<std::string, std::string>> env_of_1;

    void start(const std::string& where, const std::string& code, const std::string& words,
               const std::string& where_of_1 = "") {
        for (int i = 0; i < 2; ++i) {
            const int own = i + 1, other = 2 - i;
            players[i].prepare(GUEST_NET_IPX_STEADY_PATH);
            auto env = tunnel_env(i == 0 && !where_of_1.empty() ? where_of_1 : where, own,
                                  std::to_string(other), code);
            if (i == 0) env.insert(env.end(), env_of_1.begin(), env_of_1.end());
            players[i].start("net_ipx_steady.exe",
                             std::to_string(own) + " " + std::to_string(other) + " " + words, env);
        }
    }

    // Puts a file the games look for into both game folders.
    void tell(const std::string& name) {
        for (HostRun& p : players) std::ofstream(p.root + "/game/" + name) << "";
    }

    bool both_say(const std::string& text) {
        return wait_until([&] {
            return players[0].guest_output().find(text) != std::string::npos &&
                   players[1].guest_output().find(text) != std::string::npos;
        });
    }

    bool hear_each_other() {
        return wait_until([&] {
            return players[0].guest_output().find("player 1: hears 2\n") != std::string::npos &&
                   players[1].guest_output().find("player 2: hears 1\n") != std::string::npos;
        });
    }

    // Ends both games and checks what they said: no stranger's datagram,
    // and each other player heard within at most longest_ms of silence.
    void end_and_check(long longest_ms) {
        tell("end");
        for (HostRun& p : players) p.finish();
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE("player " + std::to_string(i + 1));
            const std::string own = std::to_string(i + 1), other = std::to_string(2 - i);
            const std::string out = players[i].guest_output();
            EXPECT_EQ(players[i].exit_code, 0) << out << players[i].err();
            EXPECT_NE(out.find("player " + own + ": 1 others, unexpected datagrams: 0\n"),
                      std::string::npos)
                << out;
            EXPECT_NE(out.find("player " + own + ": old or repeated datagrams: 0\n"),
                      std::string::npos)
                << out;
            const std::string mark = "player " + own + ": longest silence from " + other + ": ";
            const size_t at = out.find(mark);
            ASSERT_NE(at, std::string::npos) << out;
            EXPECT_LT(std::stol(out.substr(at + mark.size())), longest_ms) << out;
        }
    }
};
