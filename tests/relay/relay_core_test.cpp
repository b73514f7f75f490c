// The relay's rules at exact times: learning, holding, silence, keep-alives,
// refusals and their lines, the rate bound and the bounds on what is kept.
#include "relay/relay_core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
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
// Another machine than the players' 127.0.0.1.
constexpr u32 kOther = 0x7F000002;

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
    std::vector<u8> exchange(u16 port, const std::vector<u8>& d, u64 now, u32 ip = 0x7F000001) {
        from(port, d, now, ip);
        after = to(port);
        if (after.empty()) return {};
        std::vector<u8> first = after.front();
        after.erase(after.begin());
        return first;
    }
    std::vector<std::vector<u8>> after;
    bool join(CodedPlayer& p, u16 port, u64 now, u32 ip = 0x7F000001) {
        return p.join([&](const std::vector<u8>& d) { return exchange(port, d, now, ip); });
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
    // The payload of the one open-game datagram that went to to_port after d
    // came from from_port; "(n datagrams)" when there was not exactly one.
    std::string pass_open(u16 from_port, const std::vector<u8>& d, u16 to_port, u64 now) {
        from(from_port, d, now);
        const std::vector<std::vector<u8>> got = to(to_port);
        if (got.size() != 1 || got[0].size() < 4)
            return "(" + std::to_string(got.size()) + " datagrams)";
        return std::string(got[0].begin() + 4, got[0].end());
    }
    // p's answer, sent from port, to the challenges that went there (all
    // else that went there is dropped); false when none went.
    bool answer(CodedPlayer& p, u16 port, u64 now, u32 ip = 0x7F000001) {
        bool any = false;
        for (const std::vector<u8>& d : to(port)) {
            std::vector<u8> out(tunnel_wire::kChallengeAnswerSize);
            if (!p.session().answer_challenge(d.data(), d.size(), out.data())) continue;
            from(port, out, now, ip);
            any = true;
        }
        return any;
    }
    // Open-game id speaks from port and answers the keep-alive that its
    // first datagram draws, which is dropped.
    void in(u16 port, u16 id, u64 now, u32 ip = 0x7F000001) {
        from(port, datagram(id, 0, ""), now, ip);
        from(port, datagram(id, 0, ""), now, ip);
        to(port);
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

// An address first heard is sent one keep-alive, no larger than anything it
// could have sent, and nothing more until it answers: a forged source is
// sent that and no more. What waits for its id goes once it answers.
TEST(RelayCore, ForwardsUnchangedToTheLearntAddressOnceItAnswersAndHoldsUntilThen) {
    Fixture f;
    const std::vector<u8> alive1 = {0, 0, 0, 1}, alive2 = {0, 0, 0, 2};
    f.from(1001, datagram(1, 2, "early"), 0);  // 2 has not spoken: held
    EXPECT_EQ(f.to(1001), std::vector<std::vector<u8>>{alive1});
    EXPECT_EQ(f.said(), std::vector<std::string>{"id 1 joined from 127.0.0.1:1001"});
    f.from(1002, datagram(2, 1, "hello"), 10);
    EXPECT_EQ(f.to(1002), std::vector<std::vector<u8>>{alive2});
    EXPECT_TRUE(f.take().empty()) << "1 has not answered yet";
    f.from(1001, datagram(1, 0, ""), 15);  // 1's host answers the keep-alive
    EXPECT_EQ(f.to(1001), std::vector<std::vector<u8>>{datagram(2, 1, "hello")});
    f.from(1002, datagram(2, 1, "again"), 20);
    std::vector<Sent> out = f.take();
    // The held one goes to 2 now that it has answered, then 2's to 1.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].to.port, 1002);
    EXPECT_EQ(out[0].bytes, datagram(1, 2, "early"));
    EXPECT_EQ(out[1].to.port, 1001);
    EXPECT_EQ(out[1].bytes, datagram(2, 1, "again"));
    f.from(1001, datagram(1, 2, std::string(2044, 'z')), 20);
    out = f.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bytes.size(), 2048u);
    EXPECT_EQ(f.relay.counts().forwarded, 2u);
    EXPECT_EQ(f.relay.counts().released, 2u);

    // A forged source that never answers: its one keep-alive, no more,
    // however long it holds the id.
    f.from(3001, datagram(9, 0, ""), 30);
    for (u64 t = 1000; t < 45000; t += 1000) f.relay.tick(t);
    EXPECT_EQ(f.to(3001), std::vector<std::vector<u8>>{(std::vector<u8>{0, 0, 0, 9})});
}

TEST(RelayCore, MalformedDatagramsAreDroppedWithoutALine) {
    Fixture f;
    f.from(1002, datagram(2, 1), 0);
    f.said();
    f.take();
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
    f.in(1001, 1, 0);
    f.in(1002, 2, 0);
    f.take();
    f.said();
    // Another machine speaking as 1, unproven: refused, and nothing of it
    // reaches 2; one nonce keep-alive, however often it tries within the
    // second, and no line, as a forged source would have.
    for (u64 t = 100; t < 1000; t += 100) f.from(2001, datagram(1, 2, "an intruder!"), t, kOther);
    const std::vector<std::vector<u8>> to_intruder = f.to(2001);
    ASSERT_EQ(to_intruder.size(), 1u);
    EXPECT_EQ(to_intruder[0].size(), tunnel_wire::kNonceKeepaliveSize);
    EXPECT_TRUE(f.take().empty());
    EXPECT_TRUE(f.said().empty());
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
    // Its own goes to 2; what waited for 1 goes to its new address once
    // that answers its keep-alive.
    std::vector<Sent> out = f.take();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].to.port, 1003);
    EXPECT_EQ(out[0].bytes, (std::vector<u8>{0, 0, 0, 1}));
    EXPECT_EQ(out[1].to.port, 1002);
    EXPECT_EQ(out[1].bytes, datagram(1, 2, "back"));
    f.from(1003, datagram(1, 0, ""), 2200);
    EXPECT_EQ(f.to(1003), std::vector<std::vector<u8>>{datagram(2, 1, "while away")});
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
    f.in(1001, 1, 0);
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
    EXPECT_EQ(f.relay.counts().keepalives, 2u) << "the first when it was heard";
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
    f.take();
    f.from(1002, datagram(2, 1), 1100);
    f.from(1002, datagram(2, 0, ""), 1100);
    std::vector<Sent> out = f.take();
    ASSERT_EQ(out.size(), 2u) << "what waited too long is gone";
    EXPECT_EQ(out[0].to.port, 1002) << "its keep-alive";
    EXPECT_EQ(out[1].to.port, 1001);
}

TEST(RelayCore, TheRateBoundKeepsOneFloodingAddressFromTheOthers) {
    RelayLimits limits;
    limits.rate = 100;
    Fixture f(limits);
    f.in(1002, 2, 0);
    f.in(1003, 3, 0);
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

// The count line reads a count of one as one: ids, games and players, one
// and then more.
TEST(RelayCore, TheCountLineReadsOneAsOne) {
    Fixture f;
    CodedPlayer a1("COUN-TONE-GAME", 1), a2("COUN-TONE-GAME", 2), b1("COUN-TTWO-GAME", 1);
    struct Step {
        std::function<void()> make;
        const char* starts;  // the count line's start after it
    } steps[] = {
        {[] {}, "count: 0 ids active, 0 coded games with 0 players, 0 forwarded, "},
        {[&] { f.from(1001, datagram(1, 2, "early"), 0); },
         "count: 1 id active, 0 coded games with 0 players, "},
        {[&] { ASSERT_TRUE(f.join(a1, 2001, 10)); },
         "count: 1 id active, 1 coded game with 1 player, "},
        {[&] {
             f.from(1002, datagram(2, 1, "hello"), 20);
             ASSERT_TRUE(f.join(a2, 2002, 20));
             ASSERT_TRUE(f.join(b1, 2003, 30, 0x0A000001));
         },
         "count: 2 ids active, 2 coded games with 3 players, "},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.starts);
        step.make();
        f.said();
        f.relay.count_line();
        const std::vector<std::string> lines = f.said();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind(step.starts, 0), 0u) << lines[0];
    }
}

// One host sending from many ports fills the table of followed addresses;
// the least recently seen is forgotten for a new one, so a new player
// always gets in, and the players keep their ids.
TEST(RelayCore, TheLeastRecentlySeenAddressMakesRoomForANewOne) {
    RelayLimits limits;
    limits.max_sources = 4;
    Fixture f(limits);
    f.in(2001, 1, 0);
    for (u16 port = 3000; port < 3100; ++port) f.from(port, datagram(1, 2), 1);
    EXPECT_EQ(f.relay.counts().refused, 100u);
    f.take();
    f.from(2002, datagram(2, 1, "in"), 2);
    f.from(2002, datagram(2, 0, ""), 2);
    std::vector<Sent> out = f.take();
    ASSERT_EQ(out.size(), 2u);  // 2's keep-alive, then 2's to 1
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

// A router gives a player a new port: what it sends from there counts at
// once, the new port and the old are challenged, and the number moves to
// the new one once it has answered and the old one has said nothing for
// the new one's round trip and half again (100 ms more at least), or when
// the check closes; meanwhile the others' datagrams go to the old one. A
// slow path's answer, seconds on, still counts.
TEST(RelayCore, ACodedPlayersNumberMovesToANewAddressThatAnswersTheChallenge) {
    for (u64 round_trip : {20, 3000, 7000}) {
        SCOPED_TRACE(round_trip);
        Fixture f;
        CodedPlayer p1("MOVE-MOVE-MOVE", 1), p2("MOVE-MOVE-MOVE", 2);
        f.join_two(p1, p2);
        f.from(1501, p1.seal(2, "from a new port"), 100);
        EXPECT_EQ(f.to(1002).size(), 1u);
        EXPECT_TRUE(f.said().empty());
        const std::vector<std::vector<u8>> to_old = f.to(1001);  // lost with the old mapping
        ASSERT_EQ(to_old.size(), 1u);
        EXPECT_EQ(tunnel_wire::coded_kind(to_old[0].data(), to_old[0].size()),
                  tunnel_wire::kChallenge);
        EXPECT_EQ(f.pass(p2, 1002, "before the answer", p1, 1001, 101), "before the answer");
        // More from the new port while the challenge is out opens no other.
        for (u64 t = 110; t < 100 + round_trip; t += 500) f.from(1501, p1.seal(2, "more"), t);
        f.to(1002);
        ASSERT_TRUE(f.answer(p1, 1501, 100 + round_trip));
        const u64 moves =
            100 + std::min<u64>(round_trip + std::max<u64>(round_trip / 2, 100), 8000);
        f.relay.tick(moves - 1);
        EXPECT_TRUE(f.said().empty());
        f.relay.tick(moves);
        const std::vector<std::string> lines = f.said();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(": id 1 moved from 127.0.0.1:1001 to 127.0.0.1:1501"),
                  std::string::npos)
            << lines[0];
        EXPECT_EQ(f.pass(p2, 1002, "follows", p1, 1501, moves + 1), "follows");
        EXPECT_TRUE(f.take().empty()) << "nothing more to the old port";
        EXPECT_EQ(f.relay.counts().challenges, 1u);
    }
}

// What does not move a number: proofs from an address that cannot answer
// (forged with a victim's address), answers that are not the answer, and an
// observer's copies sent faster than the player's own with the player's
// answer replayed: the old address answers too, and the number stays. A
// router's new port later is followed all the same.
TEST(RelayCore, ANumberStaysWhereItIsUntilTheNewAddressAnswersAndTheOldIsQuiet) {
    Fixture f;
    CodedPlayer p1("STAY-STAY-STAY", 1), p2("STAY-STAY-STAY", 2);
    f.join_two(p1, p2);
    // An observer re-sends 1's datagram from 7001 before 1's own copy.
    const std::vector<u8> d = p1.seal(2, "raced");
    f.from(7001, d, 10);
    f.from(1001, d, 11);
    EXPECT_EQ(f.to(1002).size(), 1u) << "once";
    const std::vector<std::vector<u8>> to_observer = f.to(7001);
    ASSERT_EQ(to_observer.size(), 1u);
    EXPECT_EQ(tunnel_wire::coded_kind(to_observer[0].data(), to_observer[0].size()),
              tunnel_wire::kChallenge);
    EXPECT_LE(to_observer[0].size(), d.size()) << "no answer is larger than what it answers";
    // Not the answer: the challenge reflected, an answer from another
    // address.
    std::vector<u8> answer(tunnel_wire::kChallengeAnswerSize);
    ASSERT_TRUE(
        p1.session().answer_challenge(to_observer[0].data(), to_observer[0].size(), answer.data()));
    f.from(7001, to_observer[0], 20);
    f.from(7002, answer, 21);
    // The observer passes its challenge on to the player and replays the
    // answer ahead of the player's own; the player answers the old
    // address's challenge too.
    f.from(7001, answer, 30);
    f.from(1001, answer, 31);
    ASSERT_TRUE(f.answer(p1, 1001, 32));
    EXPECT_EQ(with(f.said(), ": id 1 stays at 127.0.0.1:1001: 127.0.0.1:7001 answered too").size(),
              1u);
    // Further proofs from there make no second challenge.
    f.from(7001, p1.seal(2, "again"), 40);
    f.from(7001, answer, 1010);
    EXPECT_TRUE(f.to(7001).empty());
    EXPECT_EQ(f.to(1002).size(), 1u);
    EXPECT_EQ(f.pass(p2, 1002, "still 1001", p1, 1001, 1020), "still 1001");
    EXPECT_EQ(with(f.said(), "moved").size(), 0u);
    EXPECT_EQ(f.relay.counts().challenges, 1u);
    EXPECT_EQ(f.relay.counts().raced, 1u);
    EXPECT_EQ(f.pass(p1, 1001, "and back", p2, 1002, 1030), "and back");

    // A router's new port, later: followed.
    f.from(1501, p1.seal(2, "new port"), 9000);
    f.to(1001);
    ASSERT_TRUE(f.answer(p1, 1501, 9050));
    f.relay.tick(9150);
    EXPECT_EQ(with(f.said(), ": id 1 moved from 127.0.0.1:1001 to 127.0.0.1:1501").size(), 1u);
}

bool is_unknown(const std::vector<u8>& d) {
    return d.size() == tunnel_wire::kUnknownSize && d[2] == 'q' && d[3] == tunnel_wire::kUnknown;
}

// p's answer to the one challenge among d, or nothing.
std::vector<u8> answer_of(CodedPlayer& p, const std::vector<std::vector<u8>>& d) {
    std::vector<u8> out(tunnel_wire::kChallengeAnswerSize);
    for (const std::vector<u8>& c : d)
        if (p.session().answer_challenge(c.data(), c.size(), out.data())) return out;
    return {};
}

// Players 1 and 2 in from 1001 and 1002 at 0, 1's path to the relay taking
// round_trip (its hello at 0, its join then), their welcomes and lines
// taken.
void join_two_over(Fixture& f, CodedPlayer& p1, CodedPlayer& p2, u64 round_trip) {
    int step = 0;
    ASSERT_TRUE(p1.join([&](const std::vector<u8>& d) {
        return f.exchange(1001, d, step++ == 0 ? 0 : round_trip);
    }));
    ASSERT_TRUE(f.join(p2, 1002, round_trip));
    f.take();
    f.said();
}

// An observer right by the relay (7001) copies each of player 1's datagrams
// and answers to the relay at once and passes the relay's challenges on to
// player 1, whose own datagrams take one way and lag more: they come as
// replays of the counters the copies used. Whether the player is busy or
// quiet, on a fast path or a slow one, the number stays, and the player is
// never told "unknown". So too with the observer beside the player on a
// path of 600 ms each way, the observer's own way to the relay fast: its
// challenge is answered at once, and the player's own datagrams come a way
// later, within the path's round trip that its join showed.
TEST(RelayCore, CopiesAheadOfThePlayersOwnDatagramsAndAnswersMoveNothing) {
    struct Case {
        const char* name;
        u64 one_way;          // the player's path to the relay, each way
        u64 lag;              // the originals behind the copies besides
        bool busy;            // a datagram every 20 ms, or one keep-alive
        bool beside = false;  // the observer beside the player, not the relay
    } cases[] = {
        {"fast", 0, 20, true},
        {"quiet", 0, 20, false},
        {"600 ms", 600, 20, true},
        {"2 s, quiet", 2000, 20, false},
        {"600 ms, the observer beside the player", 600, 20, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        CodedPlayer p1("COPY-COPY-COPY", 1), p2("COPY-COPY-COPY", 2);
        join_two_over(f, p1, p2, 2 * c.one_way);
        struct Event {
            u64 at;
            u16 port;
            std::vector<u8> bytes;
        };
        std::vector<Event> due;
        const u64 t0 = 1000 + 2 * c.one_way;
        for (u64 t = t0; t < (c.busy ? t0 + 3000 : t0 + 1); t += 20) {
            const std::vector<u8> d = c.busy ? p1.seal(2, "busy") : p1.keepalive();
            due.push_back({t, 7001, d});
            due.push_back({t + c.one_way + c.lag, 1001, d});
        }
        std::stable_sort(due.begin(), due.end(),
                         [](const Event& a, const Event& b) { return a.at < b.at; });
        bool answered = false;
        size_t told_unknown = 0;
        for (u64 now = t0; now <= t0 + 10000; ++now) {
            for (; !due.empty() && due.front().at <= now; due.erase(due.begin()))
                f.from(due.front().port, due.front().bytes, now);
            if (now % 250 == 0) f.relay.tick(now);
            // The challenges: the observer's reaches the player one way on,
            // and its answer is copied at once; the old address's takes the
            // way and back.
            const std::vector<std::vector<u8>> to_observer = f.to(7001);
            std::vector<std::vector<u8>> to_player = f.to(1001);
            for (const std::vector<u8>& d : to_player) told_unknown += is_unknown(d);
            if (!answered && !to_observer.empty()) {
                answered = true;
                const std::vector<u8> copied = answer_of(p1, to_observer);
                const std::vector<u8> own = answer_of(p1, to_player);
                ASSERT_FALSE(copied.empty());
                ASSERT_FALSE(own.empty());
                due.push_back({now + (c.beside ? 0 : c.one_way), 7001, copied});
                due.push_back({now + 2 * c.one_way + c.lag, 1001, copied});
                due.push_back({now + 2 * c.one_way + c.lag, 1001, own});
                std::stable_sort(due.begin(), due.end(),
                                 [](const Event& a, const Event& b) { return a.at < b.at; });
            }
            f.to(1002);
        }
        EXPECT_TRUE(answered);
        EXPECT_EQ(told_unknown, 0u);
        const std::vector<std::string> lines = f.said();
        EXPECT_EQ(with(lines, "moved").size(), 0u);
        EXPECT_EQ(with(lines, ": id 1 stays at 127.0.0.1:1001: 127.0.0.1:7001 answered too").size(),
                  1u);
        EXPECT_EQ(f.pass(p2, 1002, "still 1001", p1, 1001, t0 + 10001), "still 1001");
    }
}

// A number that moved while the old address said nothing goes back when the
// old address shows the player is there after all: its answer to its own
// challenge comes late, or it sends a counter newer than any the new one
// showed, or, once the check is over, it answers a challenge that its
// datagram drew. Meanwhile its datagrams, replays included, are never told
// "unknown".
TEST(RelayCore, TheOldAddressTakesBackAMoveByShowingThePlayerIsThere) {
    enum How { kLateAnswer, kNewerCounter, kAfterTheCheck };
    for (How how : {kLateAnswer, kNewerCounter, kAfterTheCheck}) {
        SCOPED_TRACE(how);
        Fixture f;
        CodedPlayer p1("BACK-BACK-BACK", 1), p2("BACK-BACK-BACK", 2);
        f.join_two(p1, p2);
        const std::vector<u8> copied = p1.seal(2, "copied");
        f.from(7001, copied, 1000);
        const std::vector<u8> own_answer = answer_of(p1, f.to(1001));
        f.from(7001, answer_of(p1, f.to(7001)), 1010);
        f.relay.tick(1109);
        EXPECT_TRUE(with(f.said(), "moved").empty()) << "the round trip and 100 ms more";
        f.relay.tick(1110);
        EXPECT_EQ(with(f.said(), ": id 1 moved from 127.0.0.1:1001 to 127.0.0.1:7001").size(), 1u);
        f.take();
        // The player's own datagram, a replay of the copy, draws nothing.
        f.from(1001, copied, 1130);
        EXPECT_TRUE(f.to(1001).empty());
        if (how == kLateAnswer) {
            f.from(1001, own_answer, 1500);
        } else if (how == kNewerCounter) {
            f.from(1001, p1.seal(2, "newer"), 1500);
            EXPECT_EQ(f.to(1002).size(), 1u);
        } else {
            f.relay.tick(9000);
            f.from(1001, copied, 9500);
            const std::vector<u8> again = answer_of(p1, f.to(1001));
            ASSERT_FALSE(again.empty()) << "a challenge for the old address";
            EXPECT_TRUE(f.to(1001).empty());
            f.from(1001, again, 9510);
        }
        const std::vector<std::string> lines = f.said();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(how == kAfterTheCheck
                                    ? ": id 1 moved back from 127.0.0.1:7001 to 127.0.0.1:1001"
                                    : ": id 1 back at 127.0.0.1:1001 from 127.0.0.1:7001"),
                  std::string::npos)
            << lines[0];
        f.take();
        EXPECT_EQ(f.pass(p2, 1002, "back", p1, 1001, 9600), "back");
        // The observer's next copy is where checks start again.
        f.from(7001, p1.seal(2, "copied again"), 9601);
        f.take();
        EXPECT_EQ(f.pass(p2, 1002, "stays", p1, 1001, 9700), "stays");
    }
}

// A check whose new address (1501) has not answered within two of the
// round trips the join showed (a second at least) gives way to a newer
// address that proves the session (1502: a router's second new port), and
// the number follows it as soon as it answers, the old address quiet since
// the first check; before that time, and for an address that only sends
// copies of what counted already, nothing gives way. The player still at
// the old address, answering, keeps the number from an observer's newer
// address all the same.
TEST(RelayCore, ACheckThatGoesUnansweredGivesWayToANewerAddressThatProvesTheSession) {
    enum Newer { kProves, kProvesOnceThenTicks, kCopies, kObserverWhileThePlayerStays };
    struct Case {
        const char* name;
        u64 round_trip;  // at the join
        Newer newer;
    } cases[] = {
        {"a 1.2 s path", 1200, kProves},
        {"a fast path, one proof and the tick", 20, kProvesOnceThenTicks},
        {"a 1.2 s path, only copies", 1200, kCopies},
        {"the player at the old address", 1200, kObserverWhileThePlayerStays},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        CodedPlayer p1("AWAY-AWAY-AWAY", 1), p2("AWAY-AWAY-AWAY", 2);
        join_two_over(f, p1, p2, c.round_trip);
        const u64 t0 = 10000, gives_way = t0 + std::max<u64>(2 * c.round_trip, 1000);
        const std::vector<u8> first = p1.seal(2, "from the first new port");
        f.from(c.newer == kObserverWhileThePlayerStays ? 7001 : 1501, first, t0);
        const std::vector<u8> own = answer_of(p1, f.to(1001));
        ASSERT_FALSE(own.empty());
        if (c.newer == kObserverWhileThePlayerStays) {
            // The player's original and its answer, the observer's never.
            f.from(1001, first, t0 + 30);
            f.from(1001, own, t0 + c.round_trip);
        }
        f.take();
        // The newer address's proofs until it may take the check's place.
        const u16 newer = c.newer == kObserverWhileThePlayerStays ? 7002 : 1502;
        std::vector<u8> last;
        for (u64 t = t0 + 100; t < gives_way; t += 100) {
            if (c.newer == kCopies) {
                f.from(newer, first, t);
            } else if (t == t0 + 100 || c.newer != kProvesOnceThenTicks) {
                last = p1.seal(2, "from the second");
                f.from(newer, last, t);
            }
            f.relay.tick(t);
        }
        EXPECT_TRUE(answer_of(p1, f.to(newer)).empty()) << "no challenge before its time";
        if (c.newer == kProvesOnceThenTicks)
            f.relay.tick(gives_way);
        else
            f.from(newer, c.newer == kCopies ? first : p1.seal(2, "and now"), gives_way);
        const std::vector<u8> answer = answer_of(p1, f.to(newer));
        f.take();
        if (c.newer == kCopies) {
            EXPECT_TRUE(answer.empty()) << "copies prove nothing";
            EXPECT_EQ(f.relay.counts().challenges, 1u);
            continue;
        }
        ASSERT_FALSE(answer.empty());
        EXPECT_TRUE(f.to(1001).empty()) << "the old address's challenge goes on";
        EXPECT_EQ(f.relay.counts().challenges, 2u);
        f.from(newer, answer, gives_way + c.round_trip);
        f.relay.tick(gives_way + c.round_trip);
        const std::vector<std::string> lines = f.said();
        if (c.newer == kObserverWhileThePlayerStays) {
            EXPECT_EQ(
                with(lines, ": id 1 stays at 127.0.0.1:1001: 127.0.0.1:7002 answered too").size(),
                1u);
            EXPECT_EQ(with(lines, "moved").size(), 0u);
            EXPECT_EQ(f.pass(p2, 1002, "still 1001", p1, 1001, gives_way + c.round_trip + 1),
                      "still 1001");
            continue;
        }
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(": id 1 moved from 127.0.0.1:1001 to 127.0.0.1:1502"),
                  std::string::npos)
            << lines[0];
        EXPECT_EQ(f.pass(p2, 1002, "follows", p1, 1502, gives_way + c.round_trip + 1), "follows");
        // The first new port's answer, come at last, counts for nothing.
        f.from(1501, answer, gives_way + c.round_trip + 2);
        EXPECT_TRUE(f.said().empty());
    }
}

// A router gives player 1 a new port (1501), and one who sees its datagrams
// and can send as its old port (1001) copies there what it sends from the
// new one, at once, or only its answer to the new port's challenge, 300 ms
// late: that answer is no answer of the old port's own challenge, so the
// number moves once four round trips (2 s at least) have gone by, or the
// new one's round trip and half again while the old port is quiet, and no
// late copy takes it back. One that also passes the old port's challenge
// on to the player, and copies that answer too, keeps the number there.
TEST(RelayCore, CopiesFromTheOldAddressHoldANumberForFourRoundTripsAtMost) {
    struct Case {
        const char* name;
        u64 late;
        bool datagrams;  // copied too
        bool passes_on;
        u64 moves;  // after the challenge
    } cases[] = {
        {"its datagrams and answer at once", 1, true, false, 2000},
        {"its answer alone, 300 ms late", 300, false, false, 120},
        {"the old challenge passed on", 1, true, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        CodedPlayer p1("OLDS-OLDS-OLDS", 1), p2("OLDS-OLDS-OLDS", 2);
        f.join_two(p1, p2);
        const u64 t0 = 1000;
        const std::vector<u8> first = p1.seal(2, "from the new port");
        f.from(1501, first, t0);
        const std::vector<u8> to_old = answer_of(p1, f.to(1001));
        const std::vector<u8> answer = answer_of(p1, f.to(1501));
        ASSERT_FALSE(answer.empty());
        // The player goes on sending from the new port, copied as the old.
        std::vector<std::string> lines;
        u64 moved = 0;
        for (u64 t = t0 + 1; t <= t0 + 2500; ++t) {
            if (t == t0 + c.late && c.datagrams) f.from(1001, first, t);
            if (t == t0 + 20) f.from(1501, answer, t);
            if (t == t0 + 20 + c.late) {
                f.from(1001, answer, t);
                if (c.passes_on) f.from(1001, to_old, t);
            }
            if (t % 20 == 0) {
                const std::vector<u8> d = p1.seal(2, "more");
                f.from(1501, d, t);
                if (c.datagrams) f.from(1001, d, t + 1);
                f.relay.tick(t);
            }
            f.take();
            for (const std::string& l : f.said()) {
                lines.push_back(l);
                if (l.find(" moved ") != std::string::npos) moved = t;
            }
        }
        if (c.passes_on) {
            EXPECT_EQ(with(lines, ": id 1 stays at 127.0.0.1:1001").size(), 1u);
            EXPECT_EQ(with(lines, "moved").size(), 0u);
            continue;
        }
        EXPECT_EQ(with(lines, "stays").size(), 0u);
        EXPECT_EQ(with(lines, "back").size(), 0u);
        ASSERT_EQ(with(lines, ": id 1 moved from 127.0.0.1:1001 to 127.0.0.1:1501").size(), 1u);
        EXPECT_GE(moved, t0 + c.moves);
        EXPECT_LE(moved, t0 + c.moves + 20);
        EXPECT_EQ(f.pass(p2, 1002, "at the new port", p1, 1501, t0 + 2501), "at the new port");
    }
}

// An open-game host that answers every keep-alive keeps its id through
// any silence; one that answers none is free after two keep-alives and the
// idle time (45 s by default), never sooner.
TEST(RelayCore, AnOpenGameIdIsFreeOnlyAfterTwoKeepAlivesGoUnanswered) {
    Fixture f;
    f.in(1001, 1, 0);
    f.in(1002, 2, 0);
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
            // Unproven, another machine's claim holds nothing and says nothing.
            f.from(3001, datagram(1, 2, "far too soon"), t, kOther);
            EXPECT_EQ(f.to(3001).size(), 1u) << "its nonce keep-alive";
            EXPECT_TRUE(f.said().empty());
        }
        if (t == 45000) {
            EXPECT_EQ(f.said(),
                      std::vector<std::string>{"id 1 left: 127.0.0.1:1001 was silent for 45 s"});
        }
    }
    EXPECT_TRUE(f.said().empty()) << "2 answered every one and stayed";
    f.from(3002, datagram(2, 1, "stranger"), 300000, kOther);
    EXPECT_TRUE(f.said().empty());
    f.take();
    EXPECT_EQ(f.pass_open(1002, datagram(2, 1, "still 1's"), 3002, 300010), "(0 datagrams)");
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
    for (u16 port : {1001, 1002})
        EXPECT_EQ(f.to(port),
                  (std::vector<std::vector<u8>>{{0, 0, 'q', 'n', tunnel_wire::kNoOpenGame}}));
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
    f.in(1001, 1, 0, 0x0A000001);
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
    f.take();
    f.from(1001, datagram(1, 5000), 1000, 0x0A000001);
    EXPECT_EQ(f.to(5000).size(), 1u);
}

// A thousand strangers use up the lines of the open game and of strangers,
// and a game of a stranger's own uses up its own with moves; another coded
// game's lines are its own.
TEST(RelayCore, NeitherStrangersNorAnotherGameUseUpAGamesLines) {
    Fixture f;
    for (u16 id = 1; id <= 1000; ++id) f.from(static_cast<u16>(10000 + id), datagram(id, 1), 0);
    for (u16 port = 20000; port < 20100; ++port) f.from(port, datagram(1, 2), 0);
    EXPECT_EQ(f.said().size(), 120u);
    CodedPlayer mover("MOVE-ALOT-MOVE", 1);
    ASSERT_TRUE(f.join(mover, 3000, 0, 0x0A000009));
    for (u16 i = 1; i <= 130; ++i) {
        f.from(static_cast<u16>(3000 + i), mover.keepalive(), 100 * i, 0x0A000009);
        ASSERT_TRUE(f.answer(mover, static_cast<u16>(3000 + i), 100 * i, 0x0A000009));
    }
    EXPECT_EQ(with(f.said(), " moved from ").size(), 29u) << "its own 30 lines a minute";
    CodedPlayer p("LINE-LINE-LINE", 1);
    ASSERT_TRUE(f.join(p, 1001, 13010));
    f.from(2001, p.seal(2, "moved"), 13020);
    ASSERT_TRUE(f.answer(p, 2001, 13030));
    f.relay.tick(13130);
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
    f.take();
    f.from(1003, datagram(3, 1), 1011);
    EXPECT_EQ(f.to(1001).size(), 1u) << "the others keep theirs";
}

}  // namespace

namespace {

// A join of p's made at port (hello, cookie, join), not yet sent.
std::vector<u8> fresh_join(Fixture& f, CodedPlayer& p, u16 port, u64 now, u32 ip = 0x7F000001) {
    std::vector<u8> hello(tunnel_wire::kHelloSize);
    p.session().hello(hello.data());
    const std::vector<u8> cookie = f.exchange(port, hello, now, ip);
    std::vector<u8> join(tunnel_wire::kJoinSize);
    p.session().join(cookie.data(), cookie.size(), join.data());
    return join;
}

}  // namespace

// A join seen before costs neither a signature check nor a box: the same
// join is answered with the very welcome it had, and an older one of the
// same number never replaces the session that a later one made.
TEST(RelayCore, AJoinSeenBeforeIsAnsweredFromWhatWasSentThen) {
    Fixture f;
    CodedPlayer p1("JOIN-JOIN-JOIN", 1), p2("JOIN-JOIN-JOIN", 2);
    f.join_two(p1, p2);
    const std::vector<u8> first_join = p1.last_join();
    const std::vector<u8> welcome = f.exchange(1001, first_join, 10);
    ASSERT_EQ(welcome.size(), tunnel_wire::kWelcomeSize);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(f.exchange(1001, first_join, 20), welcome);
    EXPECT_TRUE(f.said().empty());

    // 1 joins again (its game restarted), and its first join comes back
    // within the cookie's minute: nothing changes.
    CodedPlayer again("JOIN-JOIN-JOIN", 1);
    ASSERT_TRUE(f.join(again, 1001, 1000));
    EXPECT_EQ(with(f.said(), ": id 1 joined again from 127.0.0.1:1001").size(), 1u);
    const u64 unproven = f.relay.counts().unproven;
    f.from(1001, first_join, 30000);
    EXPECT_TRUE(f.to(1001).empty());
    EXPECT_EQ(f.relay.counts().unproven, unproven + 1);
    EXPECT_TRUE(f.said().empty());
    EXPECT_EQ(f.pass(p2, 1002, "to the current one", again, 1001, 30001), "to the current one");
    EXPECT_EQ(f.pass(again, 1001, "from it", p2, 1002, 30002), "from it");
}

// Joins from one address are rated before any signature is checked: past
// the bound a bad signature is not even looked at; another address joins.
TEST(RelayCore, JoinsAreRatedPerAddressBeforeTheirSignature) {
    RelayLimits limits;
    limits.joins_per_host = 4;
    Fixture f(limits);
    CodedPlayer forger("SIGN-SIGN-SIGN", 1);
    for (int i = 0; i < 10; ++i) {
        std::vector<u8> join = fresh_join(f, forger, static_cast<u16>(4000 + i), 0);
        join.back() ^= 1;
        f.from(static_cast<u16>(4000 + i), join, 0);
    }
    EXPECT_EQ(f.relay.counts().unproven, 4u) << "checked, and failed";
    EXPECT_EQ(f.relay.counts().over_rate, 6u) << "not checked";
    CodedPlayer p("SIGN-SIGN-SIGN", 1);
    ASSERT_TRUE(f.join(p, 4100, 0, 0x0A000001));
    // A quarter of a second gives the forger's address one more.
    ASSERT_TRUE(f.join(p, 4001, 250)) << "its own join, within the bound again";
    EXPECT_EQ(f.relay.games(), 1u);
}

// What strangers can hold is bounded by their addresses: games made, and
// numbers joined, per address, counted where they joined however the
// numbers move; a full table forgets an idle one-player game to make room
// for a new one, and refuses when every game plays.
TEST(RelayCore, GamesAreBoundedByTheAddressesThatMadeThem) {
    RelayLimits limits;
    limits.games_per_host = 2;
    limits.sessions_per_host = 3;
    limits.max_games = 3;
    limits.idle_game_ms = 60000;
    Fixture f(limits);
    const u32 stranger = 0x0A000005, other = 0x0A000006, players = 0x0A000007;
    std::vector<CodedPlayer> own;
    for (const char* code : {"OWN1-OWN1-OWN1", "OWN2-OWN2-OWN2", "OWN3-OWN3-OWN3"})
        own.emplace_back(code, 1);
    ASSERT_TRUE(f.join(own[0], 5000, 0, stranger));
    ASSERT_TRUE(f.join(own[1], 5001, 0, stranger));
    EXPECT_FALSE(f.join(own[2], 5002, 0, stranger));
    EXPECT_EQ(with(f.said(), "refused 10.0.0.5:5002: it made 2 games already").size(), 1u);
    // Its numbers move to another of its addresses: the counts stay.
    for (int i = 0; i < 2; ++i) {
        f.from(static_cast<u16>(6000 + i), own[i].keepalive(), 10, other);
        ASSERT_TRUE(f.answer(own[i], static_cast<u16>(6000 + i), 10, other));
    }
    EXPECT_FALSE(f.join(own[2], 5003, 20, stranger));
    CodedPlayer second("OWN1-OWN1-OWN1", 2), third("OWN1-OWN1-OWN1", 3);
    ASSERT_TRUE(f.join(second, 5004, 20, stranger));
    EXPECT_FALSE(f.join(third, 5005, 20, stranger));
    EXPECT_EQ(with(f.said(), "refused 10.0.0.5:").size(), 0u) << "one line a minute per address";
    EXPECT_EQ(f.relay.counts().refused, 3u);

    // The table: own[0]'s game has two players, own[1]'s one; a third
    // address fills it.
    CodedPlayer busy1("BUSY-BUSY-BUSY", 1), busy2("BUSY-BUSY-BUSY", 2);
    ASSERT_TRUE(f.join(busy1, 7001, 30, other));
    ASSERT_TRUE(f.join(busy2, 7002, 30, other));
    f.said();
    CodedPlayer late1("LATE-LATE-LATE", 1), late2("LATE-LATE-LATE", 2);
    EXPECT_FALSE(f.join(late1, 8001, 59999, players)) << "nothing idle for a minute yet";
    EXPECT_EQ(with(f.said(), "the relay has 3 games already").size(), 1u);
    // A minute on, own[1]'s one-player game has carried nothing, and goes;
    // busy's keeps playing, and own[0]'s has two players.
    f.from(7001, busy1.seal(2, "playing"), 50000, other);
    f.take();
    ASSERT_TRUE(f.join(late1, 8002, 60010, players));
    const std::vector<std::string> lines = f.said();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(": forgotten to make room: 1 player, nothing carried for 60 s"),
              std::string::npos)
        << lines[0];
    EXPECT_EQ(
        lines[0].substr(0, 13),
        "game " + tunnel_wire::game_tag(CodedPlayer::keys_of("OWN2-OWN2-OWN2").public_key.data()));
    // The forgotten number hears that it is unknown, and may come back when
    // there is room.
    const std::vector<u8> unknown = f.exchange(6001, own[1].keepalive(), 60020, other);
    EXPECT_EQ(tunnel_wire::coded_kind(unknown.data(), unknown.size()), tunnel_wire::kUnknown);
    ASSERT_TRUE(f.join(late2, 8003, 60030, players));
    EXPECT_EQ(f.pass(late1, 8002, "in", late2, 8003, 60040), "in");
}

// Held datagrams have one budget in bytes across every game: many games
// of a stranger's own, each holding for numbers that never come, reach it
// and no further, and a game's datagrams for its own players still pass.
TEST(RelayCore, HeldDatagramsHaveOneBudgetInBytes) {
    RelayLimits limits;
    limits.held_bytes = 64 << 10;
    limits.held_bytes_per_game = 16 << 10;
    limits.games_per_host = 64;
    limits.games_per_prefix = 64;
    Fixture f(limits);
    const std::string big(tunnel_wire::kMaxPayload, 'h');
    for (int g = 0; g < 40; ++g) {
        CodedPlayer holder("HOLD-" + std::to_string(1000 + g) + "-HOLD", 1);
        ASSERT_TRUE(f.join(holder, static_cast<u16>(9000 + g), 0, 0x0A000000 + g / 4));
        for (u16 to = 2; to < 60; ++to)
            f.from(static_cast<u16>(9000 + g), holder.seal(to, big), 1, 0x0A000000 + g / 4);
        EXPECT_LE(f.relay.held_bytes(), size_t(64) << 10);
    }
    EXPECT_GT(f.relay.held_bytes(), size_t(60) << 10);
    EXPECT_GT(f.relay.counts().not_held, 0u);
    CodedPlayer p1("PASS-PASS-PASS", 1), p2("PASS-PASS-PASS", 2);
    ASSERT_TRUE(f.join(p1, 1001, 2));
    ASSERT_TRUE(f.join(p2, 1002, 2));
    f.take();
    EXPECT_EQ(f.pass(p1, 1001, big, p2, 1002, 3), big);
    // Held too long, all goes, and the budget is whole again.
    f.relay.tick(20000);
    EXPECT_EQ(f.relay.held_bytes(), 0u);
}

// Datagrams forged with a player's address draw on that address's rate, not
// on the player's: its proven datagrams are rated by its session alone.
TEST(RelayCore, ForgeriesBearingAPlayersAddressLeaveItsRateAlone) {
    RelayLimits limits;
    limits.rate = 50;
    limits.rate_per_host = 50;
    Fixture f(limits);
    CodedPlayer p1("RATE-RATE-RATE", 1), p2("RATE-RATE-RATE", 2);
    f.join_two(p1, p2);
    std::vector<u8> probe(tunnel_wire::kProbeSize);
    const u8 nonce[8] = {};
    tunnel_wire::write_probe(probe.data(), nonce);
    std::vector<u8> forged = p1.seal(2, "forged");
    forged.back() ^= 1;
    int passed = 0;
    for (int i = 0; i < 200; ++i) {
        f.from(1001, probe, 100);
        f.from(1001, datagram(7, 8), 100);
        if (f.pass(p1, 1001, "mine", p2, 1002, 100) == "mine") ++passed;
        f.take();
    }
    EXPECT_EQ(passed, 50) << "its own rate, whole";
    EXPECT_GT(f.relay.counts().over_rate, 0u);
}

// The tables' hash is keyed: keys that would share a bucket under the
// identity (as addresses and ports chosen by a flood would) spread out.
TEST(RelayCore, TheTablesHashSpreadsKeysChosenToCollide) {
    std::unordered_map<u64, int, RelayHash> table;
    table.reserve(4096);
    const size_t buckets = table.bucket_count();
    for (u64 i = 0; i < 4096; ++i) table[i * buckets] = 0;
    size_t most = 0;
    for (size_t b = 0; b < table.bucket_count(); ++b) most = std::max(most, table.bucket_size(b));
    EXPECT_LT(most, 16u);
    std::unordered_map<u64, int> identity;
    identity.reserve(4096);
    for (u64 i = 0; i < 4096; ++i) identity[i * identity.bucket_count()] = 0;
    EXPECT_EQ(identity.bucket_size(identity.bucket(0)), 4096u) << "what it would be otherwise";
}

namespace {

// Datagrams naming a live session that fail its check are charged to
// where they come from: from a stranger's own address, from the player's,
// at any rate, the player's own rate stays whole.
TEST(RelayCore, FailedChecksOfALiveSessionAreTheirSendersNotThePlayers) {
    RelayLimits limits;
    limits.rate = 50;
    limits.rate_per_host = 50;
    Fixture f(limits);
    CodedPlayer p1("OWNS-RATE-RATE", 1), p2("OWNS-RATE-RATE", 2);
    f.join_two(p1, p2);
    int passed = 0;
    for (int i = 0; i < 200; ++i) {
        std::vector<u8> forged = p1.seal(2, "forged");
        forged.back() ^= 1;
        for (int k = 0; k < 10; ++k) {
            f.from(7001, forged, 100, 0x0A000009);  // a stranger's own address
            f.from(1001, forged, 100);              // the player's, forged
        }
        if (f.pass(p1, 1001, "mine", p2, 1002, 100) == "mine") ++passed;
        f.take();
    }
    EXPECT_EQ(passed, 50) << "its own rate, whole";
    EXPECT_GT(f.relay.counts().over_rate, 0u);
}

// Whatever fails a check has one answer, whether or not the session it
// names is live: a stranger's guess, a live session's forgery and a replay
// each draw the same "unknown" of no more bytes, within the stranger's
// rate; from the session's own address, nothing (it would end the game).
TEST(RelayCore, AFailedCheckHasTheSameAnswerWhetherOrNotItsSessionIsLive) {
    RelayLimits limits;
    limits.rate = 20;
    limits.rate_per_host = 20;
    Fixture f(limits);
    CodedPlayer p1("LIVE-OR-NOT1", 1), p2("LIVE-OR-NOT1", 2);
    f.join_two(p1, p2);
    const std::vector<u8> genuine = p1.seal(2, "seen");
    f.from(1001, genuine, 1);
    f.take();
    std::vector<u8> forged = p1.seal(2, "forged");
    forged.back() ^= 1;
    std::vector<u8> guess = forged;
    guess[4] ^= 0x5A;
    struct Case {
        const char* name;
        std::vector<u8> bytes;
    } cases[] = {{"an unknown session", guess},
                 {"a live session, bad tag", forged},
                 {"a live session, replayed", genuine}};
    u16 port = 7000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++port;
        std::vector<std::vector<u8>> answers;
        for (int i = 0; i < 100; ++i) {
            f.from(port, c.bytes, 10 * 1000 * port, 0x0A000000 + port);
            for (std::vector<u8>& a : f.to(port)) answers.push_back(std::move(a));
        }
        ASSERT_EQ(answers.size(), 20u) << "the stranger's rate";
        std::vector<u8> unknown = {0, 0, 'q', tunnel_wire::kUnknown};
        unknown.insert(unknown.end(), c.bytes.begin() + 4, c.bytes.begin() + 8);
        for (const std::vector<u8>& a : answers) EXPECT_EQ(a, unknown);
    }
    f.from(1001, forged, 70000000);
    f.from(1001, genuine, 70000000);
    EXPECT_TRUE(f.take().empty());
    EXPECT_EQ(f.pass(p1, 1001, "plays on", p2, 1002, 70000001), "plays on");
}

// A full table of games gives way to a new one: any game that has carried
// nothing for the idle time, whatever its number of players. A network's
// addresses together make no more games than their bound.
TEST(RelayCore, AFullTableForgetsAnIdleGameOfAnySizeAndANetworkHasItsBound) {
    RelayLimits limits;
    limits.max_games = 4;
    limits.games_per_host = 4;
    limits.games_per_prefix = 3;
    Fixture f(limits);
    std::vector<std::unique_ptr<CodedPlayer>> held;
    // A stranger's addresses in one /24: three games of 8 numbers each.
    for (int g = 0; g < 4; ++g)
        for (u16 id = 1; id <= 8; ++id) {
            held.push_back(std::make_unique<CodedPlayer>("HELD-GAME-000" + std::to_string(g), id));
            const bool in = f.join(*held.back(), static_cast<u16>(5000 + 10 * g + id), 0,
                                   0x0A010000 + static_cast<u32>(g * 8 + id));
            EXPECT_EQ(in, g < 3) << g;
        }
    EXPECT_EQ(with(f.said(), "the addresses of its /24 network made 3 games already").size(), 8u);
    CodedPlayer busy1("BUSY-BUSY-0001", 1), busy2("BUSY-BUSY-0001", 2);
    ASSERT_TRUE(f.join(busy1, 6001, 0, 0x0A020001));
    ASSERT_TRUE(f.join(busy2, 6002, 0, 0x0A020001));
    CodedPlayer late("LATE-LATE-0001", 1);
    EXPECT_FALSE(f.join(late, 6003, 30000, 0x0A030001));
    f.from(6001, busy1.seal(2, "playing"), 59000, 0x0A020001);
    f.said();
    ASSERT_TRUE(f.join(late, 6004, 60000, 0x0A030001));
    const std::vector<std::string> forgotten = with(f.said(), "forgotten to make room");
    ASSERT_EQ(forgotten.size(), 1u);
    EXPECT_NE(forgotten[0].find(": 8 players, nothing carried for 60 s"), std::string::npos)
        << forgotten[0];
}

// A signed join from an address that hears the relay but that it has no
// room for is told why, in fewer bytes than the join; its host takes the
// refusal only for the join it has out, and reads why in words.
TEST(RelayCore, ARefusedJoinIsToldWhyInNoMoreBytesThanItSent) {
    RelayLimits limits;
    limits.games_per_host = 1;
    Fixture f(limits);
    CodedPlayer first("FIRS-TGAM-E001", 1), second("SECO-NDGA-ME01", 1);
    ASSERT_TRUE(f.join(first, 5001, 0));
    std::vector<u8> join = fresh_join(f, second, 5002, 1);
    const std::vector<u8> refusal = f.exchange(5002, join, 2);
    ASSERT_EQ(refusal.size(), tunnel_wire::kRefusalSize);
    EXPECT_LE(refusal.size(), join.size());
    EXPECT_EQ(tunnel_wire::refusal_text(refusal.data(), refusal.size()),
              "this address has made 1 game on it already");
    u16 sender;
    const u8* payload;
    size_t n;
    EXPECT_EQ(second.session().open(refusal.data(), refusal.size(), &sender, &payload, &n),
              tunnel_wire::Session::Opened::kRefused);
    EXPECT_EQ(first.session().open(refusal.data(), refusal.size(), &sender, &payload, &n),
              tunnel_wire::Session::Opened::kNothing)
        << "another's join";
    EXPECT_EQ(with(f.said(), "refused 127.0.0.1:5002: it made 1 game already").size(), 1u);
    // A junk or unsigned join is told nothing.
    join.back() ^= 1;
    EXPECT_TRUE(f.exchange(5002, join, 3).empty());
}

// Every limit a signed join can meet has its refusal, in words, for the
// player and in the relay's log, a limit of one read as one: n players
// join from 10.0.1.1 (of one game, or each of its own), then another (of
// the same game or another, from the same address, its network or
// elsewhere) meets the limit of n.
TEST(RelayCore, EachLimitRefusesWithItsOwnWords) {
    struct Case {
        const char* name;
        size_t RelayLimits::*limit;
        bool same_game;
        u32 second_ip;
        const char* told[2];    // for a limit of 1, of 3
        const char* logged[2];  // after "refused ADDRESS:PORT: "
    } cases[] = {
        {"games of an address",
         &RelayLimits::games_per_host,
         false,
         0x0A000101,
         {"this address has made 1 game on it already",
          "this address has made 3 games on it already"},
         {"it made 1 game already", "it made 3 games already"}},
        {"games of a network",
         &RelayLimits::games_per_prefix,
         false,
         0x0A000102,
         {"addresses of this network have made 1 game on it already",
          "addresses of this network have made 3 games on it already"},
         {"the addresses of its /24 network made 1 game already",
          "the addresses of its /24 network made 3 games already"}},
        {"games of the relay",
         &RelayLimits::max_games,
         false,
         0x0A000201,
         {"it has 1 game already, none of them idle", "it has 3 games already, none of them idle"},
         {"the relay has 1 game already", "the relay has 3 games already"}},
        {"players of a game",
         &RelayLimits::players_per_game,
         true,
         0x0A000201,
         {"the game has 1 player already", "the game has 3 players already"},
         {" has 1 player already", " has 3 players already"}},
        {"numbers of an address",
         &RelayLimits::sessions_per_host,
         true,
         0x0A000101,
         {"this address plays as 1 player on it already",
          "this address plays as 3 players on it already"},
         {"it plays as 1 player already", "it plays as 3 players already"}},
        {"numbers of a network",
         &RelayLimits::sessions_per_prefix,
         true,
         0x0A000102,
         {"addresses of this network play as 1 player on it already",
          "addresses of this network play as 3 players on it already"},
         {"the addresses of its /24 network play as 1 player already",
          "the addresses of its /24 network play as 3 players already"}},
        {"numbers of the relay",
         &RelayLimits::max_sessions,
         true,
         0x0A000201,
         {"it has 1 player already", "it has 3 players already"},
         {"the relay has 1 player already", "the relay has 3 players already"}},
    };
    const char* codes[] = {"LIMI-TSLI-MITS", "OTHE-RGAM-E234", "THIR-DGAM-E567", "FOUR-THGA-ME89"};
    for (const Case& c : cases) {
        for (const size_t n : {size_t{1}, size_t{3}}) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(n));
            RelayLimits limits;
            limits.*c.limit = n;
            Fixture f(limits);
            std::vector<CodedPlayer> first;
            for (size_t i = 0; i < n; ++i)
                first.emplace_back(c.same_game ? codes[0] : codes[i],
                                   static_cast<u16>(c.same_game ? i + 1 : 1));
            for (size_t i = 0; i < n; ++i)
                ASSERT_TRUE(f.join(first[i], static_cast<u16>(5001 + i), i * 1000, 0x0A000101));
            CodedPlayer second(c.same_game ? codes[0] : codes[n], static_cast<u16>(n + 1));
            const u64 now = n * 1000;
            const std::vector<u8> join = fresh_join(f, second, 5100, now, c.second_ip);
            f.said();
            const std::vector<u8> refusal = f.exchange(5100, join, now, c.second_ip);
            EXPECT_EQ(tunnel_wire::refusal_text(refusal.data(), refusal.size()),
                      c.told[n == 1 ? 0 : 1]);
            const std::vector<std::string> lines = f.said();
            ASSERT_EQ(lines.size(), 1u);
            const std::string at = c.second_ip == 0x0A000101   ? "10.0.1.1"
                                   : c.second_ip == 0x0A000102 ? "10.0.1.2"
                                                               : "10.0.2.1";
            EXPECT_EQ(lines[0].rfind("refused " + at + ":5100: ", 0), 0u) << lines[0];
            EXPECT_TRUE(lines[0].ends_with(c.logged[n == 1 ? 0 : 1])) << lines[0];
            EXPECT_EQ(f.relay.sessions(), n);
        }
    }
}

}  // namespace

namespace {

namespace tw = tunnel_wire;

std::vector<u8> open_refusal(tw::OpenRefusal why) {
    std::vector<u8> out(tw::kOpenRefusalSize);
    tw::write_open_refusal(out.data(), why);
    return out;
}

// What a coded player opens of d: "notice N" for a notice of the relay's.
std::string opened(CodedPlayer& p, const std::vector<u8>& d) {
    u16 sender = 0;
    const u8* payload = nullptr;
    size_t n = 0;
    switch (p.session().open(d.data(), d.size(), &sender, &payload, &n)) {
        case tw::Session::Opened::kNotice:
            return "notice " + std::to_string(*payload);
        case tw::Session::Opened::kData:
            return std::string(reinterpret_cast<const char*>(payload), n);
        case tw::Session::Opened::kUnknown:
            return "unknown";
        case tw::Session::Opened::kNothing:
            return "nothing";
        default:
            return "other";
    }
}

std::vector<u8> ask_of(CodedPlayer& p) {
    std::vector<u8> out(tunnel_wire::kAskSize);
    p.session().ask(out.data());
    return out;
}

tunnel_wire::Session::Opened opened_kind(CodedPlayer& p, const std::vector<u8>& d) {
    u16 sender = 0;
    const u8* payload = nullptr;
    size_t n = 0;
    return p.session().open(d.data(), d.size(), &sender, &payload, &n);
}

}  // namespace

// An open-game datagram the relay refuses for want of an open game is told
// why in 5 bytes; one claiming an id another address holds is sent a nonce
// keep-alive (16 bytes) to prove its own. Each answer goes only to a
// datagram at least its size (never a 4-byte keep-alive's answer), and one
// source, however much it sends, draws about one a second; a thousand
// forged sources draw one each, no more than they sent.
TEST(RelayCore, AnOpenGameRefusalIsNoLargerThanWhatItAnswersAndComesOnceASecond) {
    const auto is_nonce = [](const std::vector<u8>& d) {
        return d.size() == tw::kNonceKeepaliveSize && d[0] == 0 && d[1] == 0 && d[2] == 0 &&
               d[3] == 1;
    };
    struct Case {
        const char* name;
        bool open_game;
        size_t least;  // the answer's size
    } cases[] = {{"no open game", false, tw::kOpenRefusalSize},
                 {"the id is taken", true, tw::kNonceKeepaliveSize}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RelayLimits limits;
        limits.open_game = c.open_game;
        limits.keepalive_ms = 0;
        Fixture f(limits);
        if (c.open_game) f.in(1001, 1, 0);
        f.take();
        f.said();
        const auto answers = [&](const std::vector<u8>& d) {
            return c.open_game ? is_nonce(d) : d == open_refusal(tw::kNoOpenGame);
        };
        for (size_t payload : {0, 1, 8, 11, 12, 2044}) {
            const std::vector<u8> d = datagram(1, payload ? 2 : 0, std::string(payload, 'p'));
            const u16 port = static_cast<u16>(3000 + payload);
            f.from(port, d, 10, kOther);
            const std::vector<std::vector<u8>> got = f.to(port);
            if (d.size() < c.least) {
                EXPECT_TRUE(got.empty()) << d.size() << " bytes";
                continue;
            }
            ASSERT_EQ(got.size(), 1u) << d.size() << " bytes";
            EXPECT_TRUE(answers(got[0]));
            EXPECT_LE(got[0].size(), d.size());
        }
        EXPECT_TRUE(f.take().empty());

        // One source for ten seconds at 100 a second: one a second.
        size_t told = 0;
        for (u64 t = 100; t < 10100; t += 10) {
            f.from(4000, datagram(1, 2, "sixteen byte"), t, kOther);
            told += f.to(4000).size();
        }
        EXPECT_EQ(told, 10u);
        // Forged sources: one each, of no more bytes than theirs.
        for (u16 port = 5000; port < 6000; ++port)
            f.from(port, datagram(1, 2, "sixteen byte"), 20000, 0x0A000005);
        const std::vector<Sent> out = f.take();
        EXPECT_EQ(out.size(), 1000u);
        for (const Sent& s : out) EXPECT_TRUE(answers(s.bytes));
        EXPECT_TRUE(f.said().empty() || !c.open_game) << "a claim unproven says nothing";
    }
    EXPECT_EQ(tw::open_refusal_text(open_refusal(tw::kOpenIdTaken).data(), tw::kOpenRefusalSize),
              "another player plays as this number");
    EXPECT_EQ(tw::open_refusal_text(open_refusal(tw::kNoOpenGame).data(), tw::kOpenRefusalSize),
              "this relay has no open game: the players need a game code");
}

// Two players on one number of a coded game: a join from another address
// takes it, and once the session it was taken from shows it still plays (a
// datagram of it that holds) its player is told, under its key, that the
// number was taken, and the new one that it was elsewhere; the relay says
// so once a minute. Neither game ends: the old one hears "unknown" as
// before and may take the number back. What shows nothing: a forged or
// replayed datagram of the old session, a notice made without the session
// key, a restarted host's old session that stays silent, and a host that
// joins again from its own address.
TEST(RelayCore, TwoPlayersOnOneNumberAreBothToldAndAForgedNoticeIsNothing) {
    RelayLimits limits;
    limits.keepalive_ms = 0;
    Fixture f(limits);
    CodedPlayer p1("TWOO-NONE-NUMB", 1), p2("TWOO-NONE-NUMB", 2);
    f.join_two(p1, p2);
    const std::vector<u8> before = p1.seal(2, "before");
    EXPECT_EQ(f.pass(p1, 1001, "playing", p2, 1002, 100), "playing");
    f.from(1001, before, 150);
    f.take();

    CodedPlayer other("TWOO-NONE-NUMB", 1);
    ASSERT_TRUE(f.join(other, 2001, 1000));
    EXPECT_EQ(with(f.said(), ": id 1 joined again from 127.0.0.1:2001").size(), 1u);
    EXPECT_TRUE(f.after.empty()) << "nobody is told before the old session speaks";

    // Forged with p1's address, replayed, or from elsewhere: "unknown" at
    // most, no notice.
    std::vector<u8> forged = p1.seal(2, "forged");
    forged.back() ^= 1;
    f.from(1001, forged, 1100);
    f.from(1001, before, 1100);
    f.from(3001, p1.seal(2, "elsewhere"), 1100);
    for (const std::vector<u8>& d : f.to(1001)) EXPECT_EQ(opened(p1, d), "unknown");
    EXPECT_TRUE(f.to(2001).empty());
    f.take();
    EXPECT_TRUE(with(f.said(), "two players").empty());

    // A notice made without the session key is nothing to the player.
    const u8 taken = tw::kNumberTaken;
    std::vector<u8> fake(tw::kDataOverhead + 1);
    const std::array<u8, tw::kSessionKey> wrong{};
    tw::write_data(fake.data(), tw::kFromRelay, p1.session().session(), 1000, 0, &taken, 1,
                   wrong.data());
    EXPECT_EQ(opened(p1, fake), "nothing");

    // p1 plays on: told, and "unknown" as before; the newcomer told too.
    const std::vector<u8> still = p1.keepalive();
    f.from(1001, still, 1200);
    const std::vector<std::vector<u8>> to_p1 = f.to(1001), to_other = f.to(2001);
    ASSERT_EQ(to_p1.size(), 2u);
    EXPECT_EQ(opened(p1, to_p1[0]), "notice 1");
    EXPECT_EQ(to_p1[0].size(), still.size() + 1) << "a keep-alive is told too";
    EXPECT_EQ(opened(p1, to_p1[1]), "unknown");
    ASSERT_EQ(to_other.size(), 1u);
    EXPECT_EQ(opened(other, to_other[0]), "notice 2");
    EXPECT_TRUE(f.take().empty()) << "nothing of it reaches player 2";
    EXPECT_EQ(f.said(),
              std::vector<std::string>{
                  "game " + tw::game_tag(CodedPlayer::keys_of("TWOO-NONE-NUMB").public_key.data()) +
                  ": two players play as id 1, at 127.0.0.1:1001 and at "
                  "127.0.0.1:2001: both are told"});
    // Once: more of the old session draws "unknown" only.
    f.from(1001, p1.seal(2, "again"), 1300);
    for (const std::vector<u8>& d : f.to(1001)) EXPECT_EQ(opened(p1, d), "unknown");
    EXPECT_TRUE(f.take().empty());
    // The newcomer's game goes on.
    EXPECT_EQ(f.pass(other, 2001, "new one", p2, 1002, 1400), "new one");

    // p1 takes the number back and the other still plays: both told
    // again, the relay's line once a minute.
    CodedPlayer back("TWOO-NONE-NUMB", 1);
    ASSERT_TRUE(f.join(back, 1001, 2000));
    f.from(2001, other.seal(2, "mine"), 2100);
    ASSERT_EQ(f.to(2001).size(), 2u);
    const std::vector<std::vector<u8>> to_back = f.to(1001);
    ASSERT_EQ(to_back.size(), 1u);
    EXPECT_EQ(opened(back, to_back[0]), "notice 2");
    EXPECT_TRUE(with(f.said(), "two players").empty());
    EXPECT_EQ(f.pass(back, 1001, "back", p2, 1002, 2200), "back");

    // A host restarted on a new port: its old session says nothing more,
    // and nobody is told, however long.
    CodedPlayer restarted("TWOO-NONE-NUMB", 2);
    ASSERT_TRUE(f.join(restarted, 1003, 3000));
    f.take();
    for (u64 t = 4000; t < 40000; t += 1000) {
        f.relay.tick(t);
        f.from(1003, restarted.keepalive(), t);
        f.from(1001, back.keepalive(), t);
    }
    EXPECT_TRUE(f.take().empty());
    // Past the watch, a datagram of the old session is only unknown.
    f.from(1002, p2.seal(1, "late"), 40000);
    for (const std::vector<u8>& d : f.to(1002)) EXPECT_EQ(opened(p2, d), "unknown");
    EXPECT_TRUE(f.to(1003).empty());

    // A host that joins again from its own address is the same player.
    CodedPlayer same("TWOO-NONE-NUMB", 2);
    ASSERT_TRUE(f.join(same, 1003, 41000));
    f.from(1003, restarted.seal(1, "old"), 41100);
    for (const std::vector<u8>& d : f.to(1003)) EXPECT_EQ(opened(restarted, d), "unknown");
    EXPECT_TRUE(f.take().empty());
    EXPECT_TRUE(with(f.said(), "two players").empty());
}

// A host's ask is answered only under its session's proof, to where the
// session is, in no more bytes, within the session's rate; only the answer
// to the last ask is one, and nobody else's datagram passes for it.
TEST(RelayCore, AnAskIsAnsweredUnderItsSessionsProofToWhereTheSessionIs) {
    using Opened = tunnel_wire::Session::Opened;
    RelayLimits limits;
    limits.rate = 5;
    Fixture f(limits);
    CodedPlayer p1("ASKS-ASKS-ASKS", 1), p2("ASKS-ASKS-ASKS", 2);
    f.join_two(p1, p2);

    const std::vector<u8> ask = ask_of(p1);
    f.from(1001, ask, 10);
    std::vector<std::vector<u8>> got = f.to(1001);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), ask.size());
    EXPECT_EQ(opened_kind(p1, got[0]), Opened::kAnswer);
    EXPECT_EQ(opened_kind(p1, got[0]), Opened::kNothing) << "taken once";
    EXPECT_TRUE(f.take().empty()) << "nothing to the other player";

    // Two asks: the answer to the first is no answer any more.
    const std::vector<u8> first = ask_of(p1), second = ask_of(p1);
    f.from(1001, first, 1200);
    f.from(1001, second, 1200);
    got = f.to(1001);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(opened_kind(p1, got[0]), Opened::kNothing);
    EXPECT_EQ(opened_kind(p1, got[1]), Opened::kAnswer);

    // The same ask again, or one with a bad tag, is answered nothing from
    // the session's address and "unknown" from elsewhere; another player's
    // session cannot answer for it.
    f.from(1001, second, 1300);
    std::vector<u8> forged = ask_of(p1);
    forged.back() ^= 1;
    f.from(1001, forged, 1300);
    EXPECT_TRUE(f.to(1001).empty());
    f.from(7001, forged, 1300, 0x0A000009);
    got = f.to(7001);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), tunnel_wire::kUnknownSize);
    f.from(1002, ask_of(p2), 1300);
    got = f.to(1002);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(opened_kind(p1, got[0]), Opened::kNothing);

    // From a new address: answered where the number is, while the new one
    // is challenged.
    f.take();
    f.from(1003, ask_of(p1), 2400);
    got = f.to(1001);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(opened_kind(p1, got[0]), Opened::kChallenge);
    EXPECT_EQ(opened_kind(p1, got[1]), Opened::kAnswer);

    // Within the session's rate.
    f.take();
    int answers = 0;
    for (int i = 0; i < 20; ++i) {
        f.from(1001, ask_of(p1), 9000);
        for (const std::vector<u8>& d : f.to(1001))
            answers += opened_kind(p1, d) == Opened::kAnswer;
    }
    EXPECT_EQ(answers, 5);
}

// Junk joins forged from a player's IP address at many times its shared
// allowance, from its other ports, are charged to that allowance and leave
// the player's own hello and join alone; a hello from one port still gets
// no more cookies than that port's rate, and a cookie made for another port
// is no cookie.
TEST(RelayCore, JunkJoinsFromAPlayersIpAddressLeaveItsJoinAlone) {
    RelayLimits limits;
    limits.rate = 100;
    limits.rate_per_host = 400;
    Fixture f(limits);
    std::vector<u8> junk(tunnel_wire::kJoinSize, 0x5A);
    junk[0] = junk[1] = 0;
    junk[2] = 'q';
    junk[3] = tunnel_wire::kJoin;
    for (int round = 0; round < 40; ++round)
        for (u16 port = 5000; port < 5100; ++port) f.from(port, junk, 0);
    EXPECT_EQ(f.relay.counts().unproven, 400u) << "the IP address's allowance";
    EXPECT_EQ(f.relay.counts().over_rate, 3600u);
    EXPECT_TRUE(f.take().empty());

    CodedPlayer p1("JUNK-JUNK-JUNK", 1);
    ASSERT_TRUE(f.join(p1, 1001, 0)) << "through the flood";
    f.take();
    for (u16 port = 5000; port < 5100; ++port) f.from(port, junk, 0);

    // A join whose cookie was made for another port of the same IP.
    CodedPlayer p2("JUNK-JUNK-JUNK", 2);
    const std::vector<u8> elsewhere = fresh_join(f, p2, 1002, 0);
    const u64 unproven = f.relay.counts().unproven;
    f.from(1003, elsewhere, 0);
    EXPECT_TRUE(f.to(1003).empty());
    EXPECT_EQ(f.relay.games(), 1u);
    EXPECT_EQ(f.relay.sessions(), 1u);
    EXPECT_LE(f.relay.counts().unproven, unproven + 1);
    ASSERT_TRUE(f.join(p2, 1002, 0));
    EXPECT_EQ(f.relay.sessions(), 2u);

    std::vector<u8> hello(tunnel_wire::kHelloSize);
    p2.session().hello(hello.data());
    for (int i = 0; i < 300; ++i) f.from(2000, hello, 10);
    EXPECT_EQ(f.to(2000).size(), 100u) << "the port's own rate";
}

// A join's cookie holds for ages below a minute on the relay's whole clock:
// its low 32 bits are on the wire, the rest is recovered as now minus the
// age before the tag is checked, so a cookie from the relay's future, or
// one made 2^32 ms ago and read with the same low bits, holds nothing.
TEST(RelayCore, AJoinsCookieHoldsForAMinuteOfTheRelaysWholeClock) {
    constexpr u64 k2to32 = u64(1) << 32;
    struct Case {
        const char* name;
        u64 hello_at, join_at;
        bool holds;
    } cases[] = {
        {"59,999 ms old", 1000, 1000 + 59999, true},
        {"60,000 ms old", 1000, 1000 + 60000, false},
        {"from the future", 10000, 9000, false},
        {"2^32 ms and 5 old", 1000, 1000 + k2to32 + 5, false},
        {"2^32 ms old, at once", 1000, 1000 + k2to32, false},
        {"made at 2^32 and a little", k2to32 + 10, k2to32 + 20, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        CodedPlayer p("COOK-COOK-COOK", 1);
        const std::vector<u8> join = fresh_join(f, p, 1001, c.hello_at);
        f.take();
        const std::vector<u8> answer = f.exchange(1001, join, c.join_at);
        EXPECT_EQ(answer.size(), c.holds ? tunnel_wire::kWelcomeSize : 0u);
        EXPECT_EQ(f.relay.sessions(), c.holds ? 1u : 0u);
        EXPECT_EQ(f.relay.counts().unproven, c.holds ? 0u : 1u);
    }
}

// A join is remembered at least as long as its cookie holds, and no span of
// the clock makes its cookie young again: replayed from its own address
// 2^32 ms later (the player long gone), or within the cookie's minute, it
// makes no session and no line.
TEST(RelayCore, AReplayedJoinMakesNoSessionAtAnyLaterTime) {
    constexpr u64 k2to32 = u64(1) << 32;
    Fixture f;
    CodedPlayer p1("AGAIN-AGAIN-AG", 1);
    ASSERT_TRUE(f.join(p1, 1001, 0));
    const std::vector<u8> join = p1.last_join();
    f.relay.tick(60000);
    ASSERT_EQ(f.relay.sessions(), 0u) << "silent: gone";
    f.take();
    f.said();
    for (u64 later : {k2to32, k2to32 + 10, 2 * k2to32}) {
        f.from(1001, join, later);
        EXPECT_TRUE(f.to(1001).empty()) << later;
        EXPECT_EQ(f.relay.sessions(), 0u);
    }
    EXPECT_TRUE(f.said().empty());

    // Within the minute: after its player left, after the number joined
    // again and again (two hosts on one number take it from each other), and
    // past what the relay remembers, where the oldest forgotten sets the
    // floor: no cookie as old holds. A fresh join goes all the while.
    struct Case {
        const char* name;
        size_t remembered;
        bool leaves;
    } cases[] = {
        {"its player left", 8192, true},
        {"joined again twenty times", 8192, false},
        {"forgotten to make room", 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RelayLimits limits;
        limits.joins_remembered = c.remembered;
        limits.idle_ms = 3000;
        limits.keepalive_ms = 0;
        Fixture g(limits);
        CodedPlayer first("AGAIN-AGAIN-AG", 1);
        ASSERT_TRUE(g.join(first, 1001, 0));
        const std::vector<u8> oldest = first.last_join();
        u64 t = 100;
        if (c.leaves) {
            g.relay.tick(3000);
            ASSERT_EQ(g.relay.sessions(), 0u);
        } else {
            for (int i = 0; i < 20; ++i, t += 150) {
                CodedPlayer again("AGAIN-AGAIN-AG", 1);
                EXPECT_TRUE(g.join(again, static_cast<u16>(1001 + i % 2), t)) << i;
            }
        }
        g.take();
        g.said();
        g.from(1001, oldest, 59000);
        EXPECT_TRUE(g.to(1001).empty());
        EXPECT_TRUE(with(g.said(), " joined").empty());
        CodedPlayer later("AGAIN-AGAIN-AG", 1);
        EXPECT_TRUE(g.join(later, 1001, 59100));
    }
}

// Another address claims open-game id 1 (another port of its machine, or
// another machine) while the id's own address is heard: the claim counts
// only once it answers the relay's nonce keep-alive; the relay then asks
// the id's address twice, and the id stays where that answers (or sends,
// as an older host does), the claimant told another player plays it, or
// moves to the claimant a second or so after the second ask, nobody told
// of another player. A claimant that never answers, or answers another
// address's nonce, holds nothing and draws a nonce a second at most.
TEST(RelayCore, AnOpenGameIdMovesOnlyByProof) {
    enum class Holder { kAnswers, kAnswersSecond, kSends, kSilent };
    enum class Claimant { kAnswers, kNever, kAnswersFromElsewhere };
    const std::string moved =
        "id 1 moved from 127.0.0.1:1001 to 127.0.0.1:1003: 127.0.0.1:1001 did not answer the "
        "relay and was silent for 3 s";
    const std::string refused =
        "refused 127.0.0.1:1003: id 1 belongs to 127.0.0.1:1001, which answers the relay";
    struct Case {
        const char* name;
        u32 ip;  // the claimant's
        Claimant claimant;
        Holder holder;
        bool moves;
        std::vector<std::string> lines;
    } cases[] = {
        {"its machine, the holder answers",
         0x7F000001,
         Claimant::kAnswers,
         Holder::kAnswers,
         false,
         {refused}},
        {"its machine, the holder answers the second ask",
         0x7F000001,
         Claimant::kAnswers,
         Holder::kAnswersSecond,
         false,
         {refused}},
        {"its machine, an older holder still sends",
         0x7F000001,
         Claimant::kAnswers,
         Holder::kSends,
         false,
         {refused}},
        {"its machine, the holder silent",
         0x7F000001,
         Claimant::kAnswers,
         Holder::kSilent,
         true,
         {moved}},
        {"another machine, the holder answers",
         kOther,
         Claimant::kAnswers,
         Holder::kAnswers,
         false,
         {"refused 127.0.0.2:1003: id 1 belongs to 127.0.0.1:1001, which answers the relay"}},
        {"another machine, the holder silent",
         kOther,
         Claimant::kAnswers,
         Holder::kSilent,
         true,
         {"id 1 moved from 127.0.0.1:1001 to 127.0.0.2:1003: 127.0.0.1:1001 did not answer the "
          "relay and was silent for 3 s"}},
        {"a claimant that never answers", 0x7F000001, Claimant::kNever, Holder::kSilent, false, {}},
        {"a claimant that answers another address's nonce",
         0x7F000001,
         Claimant::kAnswersFromElsewhere,
         Holder::kSilent,
         false,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RelayLimits limits;
        limits.keepalive_ms = 0;
        Fixture f(limits);
        f.in(1001, 1, 0);
        f.in(1002, 2, 0);
        f.take();
        f.said();
        f.from(1003, datagram(1, 2, "mine"), 1000, c.ip);
        f.from(1003, datagram(1, 2, "mine again, now"), 1010, c.ip);
        const std::vector<std::vector<u8>> nonces = f.to(1003);
        ASSERT_EQ(nonces.size(), 1u) << "one nonce keep-alive a second";
        const std::vector<u8> proof = nonce_answer(nonces[0], 1);
        ASSERT_FALSE(proof.empty());
        EXPECT_TRUE(f.take().empty()) << "nothing else, to nobody";
        if (c.claimant == Claimant::kAnswers) f.from(1003, proof, 1020, c.ip);
        if (c.claimant == Claimant::kAnswersFromElsewhere) f.from(1004, proof, 1020, c.ip);
        // The claimant goes on sending; the holder does as the case says.
        for (u64 t = 1020; t <= 6000; t += 250) {
            f.relay.tick(t);
            for (const std::vector<u8>& d : f.to(1001)) {
                const std::vector<u8> answer = nonce_answer(d, 1);
                if (answer.empty()) continue;
                if (c.holder == Holder::kAnswers) f.from(1001, answer, t + 10);
                if (c.holder == Holder::kAnswersSecond && t >= 2000) f.from(1001, answer, t + 10);
            }
            if (c.holder == Holder::kSends) f.from(1001, datagram(1, 2, "older"), t + 20);
            f.from(1003, datagram(1, 2, "claim"), t + 30, c.ip);
            if (c.claimant == Claimant::kNever) continue;
            for (const std::vector<u8>& d : f.to(1003))
                EXPECT_TRUE(d == open_refusal(tunnel_wire::kOpenIdTaken) ||
                            !nonce_answer(d, 1).empty())
                    << "a refusal or a nonce only";
        }
        EXPECT_EQ(f.said(), c.lines);
        const u16 reached = c.moves ? 1003 : 1001;
        f.take();
        f.from(1002, datagram(2, 1, "to 1"), 6100);
        EXPECT_EQ(f.to(reached), std::vector<std::vector<u8>>{datagram(2, 1, "to 1")});
        EXPECT_TRUE(f.take().empty());
    }
}

// After the move the earlier address, heard again within the idle time and
// proven there, is a second machine that stalled: the id goes back to it
// and the newcomer is told another player plays it, first by the relay's
// word and then at each claim (at most once a second), asked for again only
// after the answer's five seconds.
TEST(RelayCore, AnOpenGameIdGoesBackToItsEarlierAddressHeardAgain) {
    RelayLimits limits;
    limits.keepalive_ms = 0;
    Fixture f(limits);
    f.in(1001, 1, 0);
    f.in(1002, 2, 0);
    f.take();
    f.said();
    f.from(1003, datagram(1, 2, "the newcomer's"), 1000);
    f.from(1003, nonce_answer(f.to(1003).at(0), 1), 1020);
    for (u64 t = 1250; t <= 3500; t += 250) f.relay.tick(t);
    ASSERT_EQ(f.said().size(), 1u);
    f.take();
    ASSERT_EQ(f.pass_open(1002, datagram(2, 1, "to the newcomer"), 1003, 3600), "to the newcomer");

    f.from(1001, datagram(1, 2, "awake again now"), 4000);
    const std::vector<std::vector<u8>> to_earlier = f.to(1001);
    ASSERT_EQ(to_earlier.size(), 1u);
    EXPECT_TRUE(f.take().empty()) << "unproven, it moves nothing";
    f.from(1001, nonce_answer(to_earlier[0], 1), 4010);
    EXPECT_EQ(f.said(), (std::vector<std::string>{
                            "id 1 moved back from 127.0.0.1:1003 to 127.0.0.1:1001: 127.0.0.1:1001 "
                            "answered again, so 127.0.0.1:1003 is another player",
                            "refused 127.0.0.1:1003: id 1 belongs to 127.0.0.1:1001, which answers "
                            "the relay"}));
    EXPECT_EQ(f.to(1003), std::vector<std::vector<u8>>{open_refusal(tunnel_wire::kOpenIdTaken)});
    EXPECT_EQ(f.pass_open(1002, datagram(2, 1, "back"), 1001, 4020), "back");
    EXPECT_EQ(f.pass_open(1001, datagram(1, 2, "and on"), 1002, 4030), "and on");
    // The newcomer's claims: refused about once a second, asked for anew
    // only after five seconds, then refused again as the id's address answers.
    u32 refusals = 0, asks = 0;
    for (u64 t = 4100; t <= 10000; t += 100) {
        f.relay.tick(t);
        f.from(1003, datagram(1, 2, "claim it again"), t);
        for (const std::vector<u8>& d : f.to(1003)) {
            if (d == open_refusal(tunnel_wire::kOpenIdTaken)) ++refusals;
            if (!nonce_answer(d, 1).empty()) f.from(1003, nonce_answer(d, 1), t + 5);
        }
        for (const std::vector<u8>& d : f.to(1001)) {
            if (nonce_answer(d, 1).empty()) continue;
            EXPECT_GE(t, 9000u) << "asked for again too soon";
            ++asks;
            f.from(1001, nonce_answer(d, 1), t + 10);
        }
    }
    EXPECT_GE(refusals, 5u);
    EXPECT_LE(refusals, 7u);
    EXPECT_EQ(asks, 1u);
    EXPECT_EQ(f.pass_open(1002, datagram(2, 1, "still"), 1001, 10100), "still");
    EXPECT_TRUE(with(f.said(), " moved").empty());
}

// The round trip a check counts its give-way in is the answered join's:
// from the welcome to the session's first datagram, not from the cookie,
// which lost joins make older. Player 1's path takes 1.2 s there and back
// and loses its first two joins (sent again every 500 ms): a check's new
// address gives way to a newer one after 2.4 s, not after 4.4 s; without a
// datagram since the welcome, the join's age is all the relay knows.
TEST(RelayCore, LostJoinsLeaveTheGiveWayAtTheAnsweredJoinsRoundTrips) {
    struct Case {
        const char* name;
        bool sends_after_welcome;
        u64 gives_way;  // after the first new port is challenged
    } cases[] = {
        {"a datagram after the welcome", true, 2400},
        {"nothing after the welcome", false, 4400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        CodedPlayer p1("LOST-LOST-LOST", 1), p2("LOST-LOST-LOST", 2);
        int step = 0;
        // The hello at 0, its cookie at the host at 600, the third join
        // (at 1600) at the relay at 2200.
        ASSERT_TRUE(p1.join(
            [&](const std::vector<u8>& d) { return f.exchange(1001, d, step++ == 0 ? 0 : 2200); }));
        ASSERT_TRUE(f.join(p2, 1002, 2200));
        if (c.sends_after_welcome) f.from(1001, p1.seal(2, "first"), 2200 + 1200);
        f.take();
        f.said();
        const u64 t0 = 10000;
        f.from(1501, p1.seal(2, "from the first new port"), t0);
        f.take();
        f.from(1502, p1.seal(2, "too soon"), t0 + c.gives_way - 100);
        EXPECT_TRUE(answer_of(p1, f.to(1502)).empty()) << "no challenge before its time";
        f.from(1502, p1.seal(2, "in time"), t0 + c.gives_way);
        EXPECT_FALSE(answer_of(p1, f.to(1502)).empty());
    }
}
