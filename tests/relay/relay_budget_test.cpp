// A coded game's lines at exact times: 30 a minute, the minute beginning
// with the first line after the last one ended, whatever pace its moves
// come at; each line left out is counted. The real relay's test checks only
// what holds at any speed.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "relay/relay_core.h"
#include "tests/support/coded_player.h"

namespace {

constexpr u32 kMoverAddress = 0x0A000009;

struct Budget {
    std::vector<std::pair<u16, std::vector<u8>>> sent;
    std::vector<std::string> lines;
    RelayCore relay{RelayLimits{},
                    [this](const RelayEndpoint& to, const u8* d, size_t n) {
                        sent.push_back({to.port, std::vector<u8>(d, d + n)});
                    },
                    [this](const std::string& line) { lines.push_back(line); }};

    void from(u16 port, const std::vector<u8>& d, u64 now) {
        relay.datagram(d.data(), d.size(), {kMoverAddress, port, 0}, now);
    }
    std::vector<std::vector<u8>> to(u16 port) {
        std::vector<std::vector<u8>> out;
        for (auto& [p, bytes] : std::exchange(sent, {}))
            if (p == port) out.push_back(std::move(bytes));
        return out;
    }
    bool join(CodedPlayer& p, u16 port, u64 now) {
        return p.join([&](const std::vector<u8>& d) {
            from(port, d, now);
            std::vector<std::vector<u8>> got = to(port);
            return got.empty() ? std::vector<u8>{} : got.front();
        });
    }
    // The mover speaks from port and answers the challenge that draws.
    bool move(CodedPlayer& p, u16 port, u64 now) {
        from(port, p.keepalive(), now);
        bool answered = false;
        for (const std::vector<u8>& d : to(port)) {
            std::vector<u8> out(tunnel_wire::kChallengeAnswerSize);
            if (!p.session().answer_challenge(d.data(), d.size(), out.data())) continue;
            from(port, out, now);
            answered = true;
        }
        return answered;
    }
    size_t said(const std::string& part) const {
        size_t n = 0;
        for (const std::string& l : lines) n += l.find(part) != std::string::npos;
        return n;
    }
};

// 130 moves of a game of one number, joined at 0, one every every_ms (each
// made 100 ms after its answer): in
// one minute its join and 29 moves; spread over more minutes, 30 lines in
// each minute after the first; slow enough, every move told.
TEST(RelayBudget, AGamesMovesAreToldThirtyLinesAMinuteAndTheRestCounted) {
    struct Case {
        u64 every_ms;
        size_t told, left_out;
    } cases[] = {
        {100, 29, 101},   // all in its first minute
        {1000, 70, 60},   // 29, then 30 at 60 s, then the 11 from 120 s
        {1500, 100, 30},  // 29 of 39, 30 of 40, 30 of 40, then 11
        {2500, 130, 0},   // 24 a minute: none left out
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.every_ms) + " ms apart");
        Budget b;
        CodedPlayer mover("MOVE-ALOT-MOVE", 1);
        ASSERT_TRUE(b.join(mover, 3000, 0));
        for (u16 i = 1; i <= 130; ++i) {
            const u64 now = c.every_ms * i;
            ASSERT_TRUE(b.move(mover, static_cast<u16>(3000 + i), now)) << "move " << i;
            // The old address quiet a round trip and 100 ms: the move is made.
            b.relay.tick(now + 100);
        }
        EXPECT_EQ(b.said(": id 1 joined from "), 1u);
        EXPECT_EQ(b.said(" moved from "), c.told);
        EXPECT_EQ(b.relay.counts().lines_left_out, c.left_out);
        EXPECT_EQ(b.said(" moved from ") + b.relay.counts().lines_left_out, 130u);
    }
}

}  // namespace
