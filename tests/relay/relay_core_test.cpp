// The relay's rules at exact times: learning, holding, silence, keep-alives,
// refusals and their lines, the rate bound and the bounds on what is kept.
#include "relay/relay_core.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/coded_player.h"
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

    void from(u16 port, const std::vector<u8>& d, u64 now, u32 ip = 0x7F000001) {
        relay.datagram(d.data(), d.size(), at(port, ip), now);
    }
    // What was sent since the last call, and the lines said.
    std::vector<Sent> take() { return std::exchange(sent, {}); }
    std::vector<std::string> said() { return std::exchange(lines, {}); }
    // What went to port since the last call, in order; the rest is left.
    std::vector<std::vector<u8>> to(u16 port) {
        std::vector<std::vector<u8>> out;
        std::vector<Sent> rest;
        for (Sent& s : sent) {
            if (s.to.port == port)
                out.push_back(std::move(s.bytes));
            else
                rest.push_back(std::move(s));
        }
        sent = std::move(rest);
        return out;
    }
    // A datagram from port and the first answer to it; what else went to
    // port is in after.
    std::vector<u8> exchange(u16 port, const std::vector<u8>& d, u64 now) {
        from(port, d, now);
        after = to(port);
        if (after.empty()) return {};
        std::vector<u8> first = after.front();
        after.erase(after.begin());
        return first;
    }
    std::vector<std::vector<u8>> after;
    bool join(CodedPlayer& p, u16 port, u64 now) {
        return p.join([&](const std::vector<u8>& d) { return exchange(port, d, now); });
    }
    // What a coded player at to_port opens of the one datagram that went to
    // it after payload came from from_port under sender's session;
    // "(n datagrams)" when there was not exactly one.
    std::string pass(CodedPlayer& sender, u16 from_port, const std::string& payload,
                     CodedPlayer& receiver, u16 to_port, u64 now) {
        from(from_port, sender.seal(receiver.id(), payload), now);
        const std::vector<std::vector<u8>> got = to(to_port);
        if (got.size() != 1) return "(" + std::to_string(got.size()) + " datagrams)";
        return receiver.open(got[0]);
    }
    // Players 1 and 2 in from 1001 and 1002 at 0, their welcomes and lines
    // taken.
    void join_two(CodedPlayer& p1, CodedPlayer& p2) {
        ASSERT_TRUE(join(p1, 1001, 0));
        ASSERT_TRUE(join(p2, 1002, 0));
        take();
        said();
    }
};

std::vector<std::string> with(const std::vector<std::string>& lines, const std::string& part) {
    std::vector<std::string> out;
    for (const std::string& l : lines)
        if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
}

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
    EXPECT_NE(count[0].find(" without proof), 980 log lines left out"), std::string::npos)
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

// Two games of different codes on one relay, with the same numbers: each
// player's datagrams reach only its own game's players, opened under their
// own keys; a datagram held for a number waits in its game only.
TEST(RelayCore, GamesOfDifferentCodesNeverExchangeADatagram) {
    Fixture f;
    CodedPlayer a1("AAAA-BBBB-CCCC", 1), a2("AAAA-BBBB-CCCC", 2);
    CodedPlayer b1("DDDD-EEEE-FFFF", 1), b2("DDDD-EEEE-FFFF", 2);
    ASSERT_TRUE(f.join(a1, 1001, 0));
    ASSERT_TRUE(f.join(b1, 2001, 0));
    // Each 1 speaks to its 2 before either 2 has come: held in its game.
    f.from(1001, a1.seal(2, "for a2"), 10);
    f.from(2001, b1.seal(2, "for b2"), 10);
    EXPECT_TRUE(f.take().empty());
    EXPECT_EQ(f.relay.held_now(), 2u);
    ASSERT_TRUE(f.join(b2, 2002, 20));
    ASSERT_TRUE(f.join(a2, 1002, 30));
    f.take();
    f.from(1002, a2.seal(1, "for a1"), 40);
    f.from(2002, b2.seal(1, "for b1"), 40);
    EXPECT_EQ(f.to(1001).size(), 1u);
    EXPECT_EQ(f.to(2001).size(), 1u);
    // Replayed here to check what each got: only its own game's, in order.
    f.from(1001, a1.seal(2, "again"), 50);
    std::vector<std::vector<u8>> to_a2 = f.to(1002);
    ASSERT_EQ(to_a2.size(), 1u);
    u16 sender = 0;
    EXPECT_EQ(a2.open(to_a2[0], &sender), "again");
    EXPECT_EQ(sender, 1);
    EXPECT_EQ(b2.open(to_a2[0]), "?") << "another game's key opens nothing";
    EXPECT_TRUE(f.take().empty());
    EXPECT_EQ(f.relay.games(), 2u);
    const std::vector<std::string> lines = f.said();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(with(lines, ": id 1 joined from 127.0.0.1:1001").size(), 1u);
    EXPECT_EQ(with(lines, ": id 2 joined from 127.0.0.1:2002").size(), 1u);
    EXPECT_EQ(lines[0].substr(0, 5), "game ");
}

TEST(RelayCore, ACodedGamesHeldDatagramGoesOnlyToThePlayerWhoProvesItsNumber) {
    Fixture f;
    CodedPlayer p1("GAME-CODE-ONE1", 1), p2("GAME-CODE-ONE1", 2);
    CodedPlayer other("GAME-CODE-TWO2", 2);
    ASSERT_TRUE(f.join(p1, 1001, 0));
    f.from(1001, p1.seal(2, "early"), 1);
    ASSERT_TRUE(f.join(other, 3002, 2));
    EXPECT_TRUE(f.after.empty()) << "another game's 2 gets nothing of it";
    // A hello that is no join gets only a cookie.
    std::vector<u8> hello(tunnel_wire::kHelloSize, 0);
    hello[2] = 'q';
    hello[3] = tunnel_wire::kHello;
    f.from(1002, hello, 3);
    EXPECT_EQ(f.to(1002).size(), 1u);
    EXPECT_EQ(f.relay.held_now(), 1u);
    // 2 joins: its welcome, then what waited for it.
    ASSERT_TRUE(f.join(p2, 1002, 4));
    ASSERT_EQ(f.after.size(), 1u);
    u16 sender = 0;
    EXPECT_EQ(p2.open(f.after[0], &sender), "early");
    EXPECT_EQ(sender, 1);
    EXPECT_EQ(f.relay.counts().released, 1u);
    EXPECT_EQ(f.pass(p2, 1002, "hi", p1, 1001, 5), "hi");
}

// Strangers: a wrong code, a forged or borrowed proof, a replay. None of it
// reaches a player or moves a number, and nothing is answered to them but
// a cookie (no larger than their hello) and "unknown".
TEST(RelayCore, StrangersCannotJoinSpeakInOrHearACodedGame) {
    Fixture f;
    CodedPlayer p1("REAL-GAME-CODE", 1), p2("REAL-GAME-CODE", 2);
    f.join_two(p1, p2);
    const std::vector<u8> genuine = p1.seal(2, "genuine");

    // A wrong code makes a game of its own, with nobody in it.
    CodedPlayer wrong("REAL-GAME-C0DE", 2);
    ASSERT_TRUE(f.join(wrong, 5001, 10));
    f.from(5001, wrong.seal(1, "wrong code"), 11);

    // A join whose signature does not hold, or whose cookie is another
    // address's, or replayed from another address.
    CodedPlayer thief("REAL-GAME-CODE", 2);
    std::vector<u8> hello(tunnel_wire::kHelloSize);
    thief.session().hello(hello.data());
    const std::vector<u8> cookie = f.exchange(5002, hello, 12);
    std::vector<u8> join(tunnel_wire::kJoinSize);
    ASSERT_EQ(thief.session().join(cookie.data(), cookie.size(), join.data()), join.size());
    f.from(5003, join, 13);  // the cookie is 5002's
    std::vector<u8> forged = join;
    forged[5] ^= 1;  // another number than it signed
    f.from(5002, forged, 13);
    f.from(5004, p2.last_join(), 14);

    // Datagrams: a replay, from the player's address and from another; one
    // with its tag spoilt; one of a session that does not exist.
    f.from(1001, genuine, 20);
    EXPECT_EQ(f.to(1002).size(), 1u) << "the first time it counts";
    f.from(1001, genuine, 21);
    f.from(5005, genuine, 22);
    std::vector<u8> spoilt = p1.seal(2, "spoilt");
    spoilt.back() ^= 1;
    f.from(5005, spoilt, 23);
    std::vector<u8> unknown = spoilt;
    unknown[4] ^= 0x55;
    const std::vector<u8> answer = f.exchange(5006, unknown, 24);
    EXPECT_EQ(answer.size(), tunnel_wire::kUnknownSize);

    // Nothing reached 1 or 2 and no number moved.
    EXPECT_TRUE(f.to(1001).empty());
    EXPECT_TRUE(f.to(1002).empty());
    for (const std::string& line : f.said()) EXPECT_EQ(line.find("moved"), std::string::npos);
    EXPECT_EQ(f.relay.counts().unproven, 7u);
    EXPECT_EQ(f.pass(p2, 1002, "still here", p1, 1001, 30), "still here");
}

// A router gives a player a new port: its next datagram moves its number
// there, and the others' datagrams follow at once.
TEST(RelayCore, ACodedPlayerWhoseProofComesFromANewAddressTakesItsNumberThereAtOnce) {
    Fixture f;
    CodedPlayer p1("MOVE-MOVE-MOVE", 1), p2("MOVE-MOVE-MOVE", 2);
    f.join_two(p1, p2);
    f.from(1501, p1.seal(2, "from a new port"), 100);
    EXPECT_EQ(f.to(1002).size(), 1u);
    const std::vector<std::string> lines = f.said();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(": id 1 moved from 127.0.0.1:1001 to 127.0.0.1:1501"),
              std::string::npos)
        << lines[0];
    EXPECT_EQ(f.pass(p2, 1002, "follows", p1, 1501, 101), "follows");
    EXPECT_TRUE(f.take().empty()) << "nothing more to the old port";
}

// An open-game host that answers every keep-alive keeps its id through
// any silence; one that answers none is free after two keep-alives and the
// idle time (45 s by default), never sooner.
TEST(RelayCore, AnOpenGameIdIsFreeOnlyAfterTwoKeepAlivesGoUnanswered) {
    Fixture f;
    f.from(1001, datagram(1, 2), 0);
    f.from(1002, datagram(2, 1), 0);
    f.take();
    f.said();
    const std::vector<u8> answer = {0, 2, 0, 0};
    for (u64 t = 250; t <= 300000; t += 250) {
        f.relay.tick(t);
        for (const std::vector<u8>& d : f.to(1002)) {
            EXPECT_EQ(d, (std::vector<u8>{0, 0, 0, 2}));
            f.from(1002, answer, t);
        }
        if (t == 44750) {
            EXPECT_EQ(f.to(1001).size(), 2u) << "keep-alives at 20 and 40 s";
            EXPECT_TRUE(f.said().empty());
            f.from(3001, datagram(1, 2, "too soon"), t);
            EXPECT_EQ(with(f.said(), "refused 127.0.0.1:3001: id 1 belongs to").size(), 1u);
        }
        if (t == 45000)
            EXPECT_EQ(f.said(),
                      std::vector<std::string>{"id 1 left: 127.0.0.1:1001 was silent for 45 s"});
    }
    EXPECT_TRUE(f.said().empty()) << "2 answered every one and stayed";
    f.from(3002, datagram(2, 1, "stranger"), 300000);
    EXPECT_EQ(with(f.said(), "refused 127.0.0.1:3002: id 2 belongs to 127.0.0.1:1002").size(), 1u);
    EXPECT_EQ(f.relay.counts().malformed, 0u) << "an answer is no malformed datagram";
}

// The same in a coded game, under the session's keys: a keep-alive sealed
// for the player, its sealed answer, and the silent one's leaving.
TEST(RelayCore, ACodedPlayerAnsweringKeepAlivesStaysAndASilentOneLeaves) {
    RelayLimits limits;
    limits.keepalive_ms = 1000;
    limits.idle_ms = 3000;
    Fixture f(limits);
    CodedPlayer quiet("KEEP-ALIV-ESSS", 1), gone("KEEP-ALIV-ESSS", 2);
    ASSERT_TRUE(f.join(quiet, 1001, 0));
    ASSERT_TRUE(f.join(gone, 1002, 0));
    f.take();
    f.said();
    int keepalives = 0;
    for (u64 t = 250; t <= 20000; t += 250) {
        f.relay.tick(t);
        for (const std::vector<u8>& d : f.to(1001)) {
            ASSERT_EQ(quiet.open(d), "(keep-alive)");
            ++keepalives;
            f.from(1001, quiet.keepalive(), t);
        }
        f.to(1002);
    }
    EXPECT_EQ(keepalives, 20);
    const std::vector<std::string> lines = f.said();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(": id 2 left: 127.0.0.1:1002 was silent for 3 s"), std::string::npos)
        << lines[0];
    EXPECT_EQ(f.relay.games(), 1u);
}

// The check probe: answered to its source, the same size, taking no id;
// nothing else of its shape is answered; it is answered without an open
// game too, and within the rate bound.
TEST(RelayCore, TheProbeIsAnsweredAndNothingElseOfItsShape) {
    for (bool open_game : {true, false}) {
        SCOPED_TRACE(open_game ? "open game" : "no open game");
        RelayLimits limits;
        limits.open_game = open_game;
        limits.rate = 10;
        Fixture f(limits);
        const std::vector<u8> nonce = {1, 2, 3, 4, 5, 6, 7, 8};
        std::vector<u8> probe(tunnel_wire::kProbeSize);
        tunnel_wire::write_probe(probe.data(), nonce.data());
        std::vector<u8> alive = {0, 0, 0, 0, 'a', 'l', 'i', 'v', 'e'};
        alive.insert(alive.end(), nonce.begin(), nonce.end());
        EXPECT_EQ(f.exchange(1001, probe, 0), alive);
        std::vector<u8> longer = probe, shorter = probe, word = probe, ids = probe;
        longer.push_back(0);
        shorter.pop_back();
        word[8] = 'x';
        ids[3] = 1;
        for (const std::vector<u8>& d : {longer, shorter, word, ids}) f.from(1001, d, 0);
        EXPECT_TRUE(f.take().empty());
        for (int i = 0; i < 20; ++i) f.from(1001, probe, 0);
        EXPECT_EQ(f.take().size(), 9u) << "within the rate bound";
        EXPECT_EQ(f.relay.ids(), 0u);
        EXPECT_EQ(f.relay.counts().probes, 10u);
        EXPECT_TRUE(f.said().empty());
    }
}

TEST(RelayCore, WithoutTheOpenGameOnlyCodedGamesPlay) {
    RelayLimits limits;
    limits.open_game = false;
    Fixture f(limits);
    f.from(1001, datagram(1, 2), 0);
    f.from(1002, datagram(2, 1), 0);
    EXPECT_TRUE(f.take().empty());
    EXPECT_EQ(f.relay.ids(), 0u);
    EXPECT_EQ(f.relay.counts().refused, 2u);
    EXPECT_EQ(with(f.said(), ": this relay has no open game: the players need a game code").size(),
              2u);
    CodedPlayer p1("ONLY-CODE-DGAM", 1), p2("ONLY-CODE-DGAM", 2);
    ASSERT_TRUE(f.join(p1, 1001, 1));
    ASSERT_TRUE(f.join(p2, 1002, 1));
    EXPECT_EQ(f.pass(p2, 1002, "coded", p1, 1001, 2), "coded");
}

// 50 ports of one machine flood a player: together they get the host's
// bound, no more, and a new port brings no burst of its own.
TEST(RelayCore, ManyPortsOfOneHostShareTheHostsRate) {
    RelayLimits limits;
    limits.rate = 100;
    limits.rate_per_host = 400;
    Fixture f(limits);
    f.from(1001, datagram(1, 2), 0, 0x0A000001);
    for (int round = 0; round < 100; ++round)
        for (u16 port = 5000; port < 5050; ++port)
            f.from(port, datagram(static_cast<u16>(port), 1), 0);
    EXPECT_EQ(f.to(1001).size(), 400u);
    for (u16 port = 6000; port < 6050; ++port) f.from(port, datagram(static_cast<u16>(port), 1), 0);
    EXPECT_TRUE(f.to(1001).empty());
    // A second on, another second's worth.
    for (int round = 0; round < 100; ++round)
        for (u16 port = 5000; port < 5050; ++port)
            f.from(port, datagram(static_cast<u16>(port), 1), 1000);
    EXPECT_EQ(f.to(1001).size(), 400u);
    // The player's own host is another one: it plays on.
    f.from(1001, datagram(1, 5000), 1000, 0x0A000001);
    EXPECT_EQ(f.to(5000).size(), 1u);
}

// A thousand strangers use up the lines of the open game and of strangers;
// the lines of a coded game's players have their own.
TEST(RelayCore, StrangersCannotUseUpThePlayersLines) {
    Fixture f;
    for (u16 id = 1; id <= 1000; ++id) f.from(static_cast<u16>(10000 + id), datagram(id, 1), 0);
    for (u16 port = 20000; port < 20100; ++port) f.from(port, datagram(1, 2), 0);
    EXPECT_EQ(f.said().size(), 120u);
    CodedPlayer p("LINE-LINE-LINE", 1);
    ASSERT_TRUE(f.join(p, 1001, 10));
    f.from(2001, p.seal(2, "moved"), 20);
    const std::vector<std::string> lines = f.said();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(": id 1 joined from 127.0.0.1:1001"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(": id 1 moved from 127.0.0.1:1001 to 127.0.0.1:2001"),
              std::string::npos)
        << lines[1];
}

// A full table forgets the least recently heard id when it is silent, and
// refuses a new one while even that one plays: no search of the table.
TEST(RelayCore, AFullTableForgetsItsLeastRecentlyHeardSilentId) {
    RelayLimits limits;
    limits.max_ids = 3;
    limits.idle_ms = 1000;
    limits.keepalive_ms = 0;
    Fixture f(limits);
    f.from(1001, datagram(1, 9), 0);
    f.from(1002, datagram(2, 9), 10);
    f.from(1003, datagram(3, 9), 20);
    f.from(1001, datagram(1, 9), 900);  // 1 speaks again: 2 is now the oldest
    f.said();
    f.from(1004, datagram(4, 9), 950);
    EXPECT_EQ(with(f.said(), "refused 127.0.0.1:1004: the relay knows 3 ids already").size(), 1u);
    f.from(1005, datagram(5, 9), 1010);
    EXPECT_EQ(f.said(), (std::vector<std::string>{"id 2 left: 127.0.0.1:1002 was silent for 1 s",
                                                  "id 5 joined from 127.0.0.1:1005"}));
    EXPECT_EQ(f.relay.ids(), 3u);
    f.from(1003, datagram(3, 1), 1011);
    EXPECT_EQ(f.to(1001).size(), 1u) << "the others keep theirs";
}

}  // namespace
