// The relay's rules at exact times: learning, holding, silence, keep-alives,
// refusals and their lines, the rate bound and the bounds on what is kept.
#include "relay/relay_core.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/relay_datagram.h"

namespace {

struct Sent {
    RelayEndpoint to;
    std::vector<u8> bytes;
};

RelayEndpoint at(u16 port, u32 ip = 0x7F000001) { return {ip, port, 0}; }

struct Fixture {
    std::vector<Sent> sent;
    std::vector<std::string> lines;
    RelayCore relay;

    explicit Fixture(RelayLimits limits = {})
        : relay(
              limits,
              [this](const RelayEndpoint& to, const u8* d, size_t n) {
                  sent.push_back({to, std::vector<u8>(d, d + n)});
              },
              [this](const std::string& line) { lines.push_back(line); }) {}

    void from(u16 port, const std::vector<u8>& d, u64 now) {
        relay.datagram(d.data(), d.size(), at(port), now);
    }
    // What was sent since the last call, and the lines said.
    std::vector<Sent> take() { return std::exchange(sent, {}); }
    std::vector<std::string> said() { return std::exchange(lines, {}); }
};

TEST(RelayCore, ForwardsUnchangedToTheLearntAddressAndHoldsForOneNotHeardYet) {
    Fixture f;
    f.from(1001, datagram(1, 2, "early"), 0);  // 2 has not spoken: held
    EXPECT_TRUE(f.take().empty());
    EXPECT_EQ(f.said(), std::vector<std::string>{"id 1 joined from 127.0.0.1:1001"});
    f.from(1002, datagram(2, 1, "hello"), 10);
    std::vector<Sent> out = f.take();
    // The held one goes to 2 when it first speaks, then 2's goes to 1.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].to.port, 1002);
    EXPECT_EQ(out[0].bytes, datagram(1, 2, "early"));
    EXPECT_EQ(out[1].to.port, 1001);
    EXPECT_EQ(out[1].bytes, datagram(2, 1, "hello"));
    f.from(1001, datagram(1, 2, std::string(2044, 'z')), 20);
    out = f.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bytes.size(), 2048u);
    EXPECT_EQ(f.relay.counts().forwarded, 2u);
    EXPECT_EQ(f.relay.counts().released, 1u);
}

TEST(RelayCore, MalformedDatagramsAreDroppedWithoutALine) {
    Fixture f;
    f.from(1002, datagram(2, 1), 0);
    f.said();
    struct Case {
        const char* name;
        std::vector<u8> bytes;
    } cases[] = {
        {"empty", {}},
        {"3 bytes", {0, 1, 0}},
        {"2049 bytes", datagram(1, 2, std::string(2045, 'a'))},
        {"sender 0", datagram(0, 2)},
        {"receiver 0", datagram(1, 0)},
        {"to itself", datagram(1, 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        f.from(1001, c.bytes, 5);
        EXPECT_TRUE(f.take().empty());
    }
    EXPECT_TRUE(f.said().empty());
    EXPECT_EQ(f.relay.counts().malformed, std::size(cases));
    EXPECT_EQ(f.relay.ids(), 1u) << "no id was learnt from them";
}

TEST(RelayCore, AnActiveIdIsRefusedToAnotherAddressUntilItsSilenceEnds) {
    RelayLimits limits;
    limits.idle_ms = 2000;
    limits.keepalive_ms = 0;
    Fixture f(limits);
    f.from(1001, datagram(1, 2), 0);
    f.from(1002, datagram(2, 1), 0);
    f.take();
    f.said();
    // Another port speaking as 1: refused, and nothing of it reaches 2;
    // one line, however often it tries within the minute.
    for (u64 t = 100; t < 1000; t += 100) f.from(2001, datagram(1, 2, "intruder"), t);
    EXPECT_TRUE(f.take().empty());
    EXPECT_EQ(f.said(),
              std::vector<std::string>{"refused 127.0.0.1:2001: id 1 belongs to 127.0.0.1:1001"});
    EXPECT_EQ(f.relay.counts().refused, 9u);

    // 1's game restarts on a new port: after 2 s of silence the id is free.
    f.from(1002, datagram(2, 1), 1500);
    EXPECT_EQ(f.take().size(), 1u) << "to the old address, still 1's";
    f.relay.tick(2000);
    EXPECT_EQ(f.said(), std::vector<std::string>{"id 1 left: 127.0.0.1:1001 was silent for 2 s"});
    f.from(1002, datagram(2, 1, "while away"), 2050);
    EXPECT_TRUE(f.take().empty());
    f.from(1003, datagram(1, 2, "back"), 2100);
    EXPECT_EQ(f.said(), std::vector<std::string>{
                            "id 1 changed address from 127.0.0.1:1001 to 127.0.0.1:1003"});
    // What waited for 1 goes to its new address, then its own goes to 2.
    std::vector<Sent> out = f.take();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].to.port, 1003);
    EXPECT_EQ(out[0].bytes, datagram(2, 1, "while away"));
    EXPECT_EQ(out[1].to.port, 1002);
    EXPECT_EQ(out[1].bytes, datagram(1, 2, "back"));
}

TEST(RelayCore, OneAddressSpeaksForOneIdAtATime) {
    Fixture f;
    f.from(1001, datagram(1, 2), 0);
    f.said();
    for (u32 id = 3; id < 65536; ++id) f.from(1001, datagram(static_cast<u16>(id), 2), 1);
    EXPECT_EQ(f.relay.ids(), 1u);
    EXPECT_EQ(f.said(), std::vector<std::string>{
                            "refused 127.0.0.1:1001: it speaks for id 1 already, not for 3"});
}

TEST(RelayCore, IdlePeersGetKeepAlivesFromSenderZeroAndSilentOnesNone) {
    RelayLimits limits;
    limits.keepalive_ms = 1000;
    limits.idle_ms = 5000;
    Fixture f(limits);
    f.from(1001, datagram(1, 2), 0);
    f.relay.tick(999);
    EXPECT_TRUE(f.take().empty());
    f.relay.tick(1000);
    std::vector<Sent> out = f.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].to.port, 1001);
    EXPECT_EQ(out[0].bytes, (std::vector<u8>{0, 0, 0, 1}));
    f.relay.tick(1500);
    EXPECT_TRUE(f.take().empty()) << "not again before another second";
    f.relay.tick(5000);  // silent: it left
    f.relay.tick(7000);
    EXPECT_TRUE(f.take().empty());
    EXPECT_EQ(f.relay.counts().keepalives, 1u);
}

TEST(RelayCore, HeldDatagramsAreBoundedPerIdInAllAndInTime) {
    RelayLimits limits;
    limits.held_per_id = 3;
    limits.held_total = 5;
    limits.hold_ms = 1000;
    Fixture f(limits);
    for (int i = 0; i < 10; ++i) f.from(1001, datagram(1, 2), 0);
    EXPECT_EQ(f.relay.held_now(), 3u);
    for (u32 id = 3; id < 65536; ++id) f.from(1001, datagram(1, static_cast<u16>(id)), 0);
    EXPECT_EQ(f.relay.held_now(), 5u);
    f.relay.tick(1000);
    EXPECT_EQ(f.relay.held_now(), 0u);
    f.from(1002, datagram(2, 1), 1100);
    std::vector<Sent> out = f.take();
    ASSERT_EQ(out.size(), 1u) << "what waited too long is gone";
    EXPECT_EQ(out[0].to.port, 1001);
}

TEST(RelayCore, TheRateBoundKeepsOneFloodingAddressFromTheOthers) {
    RelayLimits limits;
    limits.rate = 100;
    Fixture f(limits);
    f.from(1002, datagram(2, 1), 0);
    f.from(1003, datagram(3, 1), 0);
    for (int i = 0; i < 100000; ++i) f.from(1001, datagram(1, 2), 0);
    // A second's worth goes at once, the rest is dropped.
    EXPECT_EQ(f.relay.counts().forwarded, 100u);
    EXPECT_EQ(f.relay.counts().over_rate, 100000u - 100u);
    f.take();
    // The others are untouched by it.
    f.from(1003, datagram(3, 2), 1);
    f.from(1002, datagram(2, 3), 1);
    EXPECT_EQ(f.take().size(), 2u);
    // Half a second on: half a second's worth more.
    for (int i = 0; i < 1000; ++i) f.from(1001, datagram(1, 2), 500);
    EXPECT_EQ(f.relay.counts().forwarded, 100u + 2u + 50u);
}

TEST(RelayCore, LinesAndTablesStayBoundedUnderManyAddresses) {
    RelayLimits limits;
    limits.max_ids = 100;
    limits.max_sources = 200;
    limits.lines_per_minute = 20;
    limits.idle_ms = 600000;
    Fixture f(limits);
    // Ids 2 to 1001, each from its own port: 100 get an id, the other 900
    // are refused, each new one followed in the place of one without an id.
    for (u16 id = 2; id <= 1001; ++id) f.from(static_cast<u16>(10000 + id), datagram(id, 1), 0);
    EXPECT_EQ(f.relay.ids(), 100u);
    EXPECT_EQ(f.said().size(), 20u);
    EXPECT_EQ(f.relay.counts().refused, 900u);
    EXPECT_EQ(f.relay.sources(), 200u);
    // A minute on, lines come again; the left-out ones are counted.
    f.from(10150, datagram(150, 1), 61000);
    EXPECT_EQ(f.said(),
              std::vector<std::string>{"refused 127.0.0.1:10150: the relay knows 100 ids already"});
    f.relay.count_line();
    const std::vector<std::string> count = f.said();
    ASSERT_EQ(count.size(), 1u);
    EXPECT_NE(count[0].find(" without proof), 980 log lines left out"),
              std::string::npos)
        << count[0];
}

// One host sending from many ports fills the table of followed addresses;
// the least recently seen is forgotten for a new one, so a new player
// always gets in, and the players keep their ids.
TEST(RelayCore, TheLeastRecentlySeenAddressMakesRoomForANewOne) {
    RelayLimits limits;
    limits.max_sources = 4;
    Fixture f(limits);
    f.from(2001, datagram(1, 2), 0);
    for (u16 port = 3000; port < 3100; ++port) f.from(port, datagram(1, 2), 1);
    EXPECT_EQ(f.relay.counts().refused, 100u);
    f.take();
    f.from(2002, datagram(2, 1, "in"), 2);
    std::vector<Sent> out = f.take();
    ASSERT_EQ(out.size(), 2u);  // the held one to 2, then 2's to 1
    EXPECT_EQ(out[1].to.port, 2001);
    EXPECT_EQ(out[1].bytes, datagram(2, 1, "in"));

    for (u16 id = 3; id <= 6; ++id) f.from(static_cast<u16>(2000 + id), datagram(id, 1), 3);
    EXPECT_EQ(f.relay.ids(), 6u);
    EXPECT_EQ(f.relay.sources(), 4u);
    f.take();
    // The players keep playing.
    f.from(2001, datagram(1, 2), 5);
    EXPECT_EQ(f.take().size(), 1u);
}

}  // namespace
