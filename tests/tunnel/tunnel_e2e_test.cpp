// The players' own layer of a coded game: a payload sealed by one player for
// another is taken once by that player alone; anything changed, sealed
// under another key, for another receiver, said to be from another sender,
// replayed or older than the window is dropped and counted; a sender's
// restarted run is taken and its older run's datagrams are not; and what a
// holder of the code forges in a player's name, with any counter and as
// many runs as it likes, keeps that player's own run from being heard for
// kLeadMs at most.
#include "tunnel/tunnel_e2e.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tunnel/tunnel_wire.h"
#include "tests/support/end_seal.h"

namespace {

namespace tw = tunnel_wire;
namespace te = tunnel_e2e;
using Bytes = std::vector<u8>;
using Opened = te::Layer::Opened;

constexpr u64 kStart = 1'800'000'000'000;  // ms, some day in 2027
const u16 kPlayers[] = {1, 2, 3};

const tw::GameKeys& keys_of(const std::string& code) {
    static std::map<std::string, tw::GameKeys> made;  // references stay good
    auto found = made.find(code);
    if (found != made.end()) return found->second;
    tw::GameKeys& k = made[code];
    EXPECT_TRUE(tw::game_keys(code, &k));
    return k;
}
const u8* game_key() { return keys_of("ABCDEFGHJKMN").end_key.data(); }

// Player own of the three, in a run that started at start_ms.
te::Layer player(u16 own, u64 start_ms = kStart, const u8* key = game_key()) {
    return te::Layer(key, own, kPlayers, 3, start_ms);
}

Bytes seal(te::Layer& from, u16 to, const std::string& text) {
    Bytes out(text.size() + te::kOverhead);
    const size_t n =
        from.seal(to, reinterpret_cast<const u8*>(text.data()), text.size(), out.data());
    out.resize(n);
    return out;
}

constexpr u64 kNow = 5'000'000;  // ms on the receiver's steady clock

// What open answers at now, and the payload when taken.
std::pair<Opened, std::string> open(te::Layer& at, u16 sender, const Bytes& d, u64 now = kNow) {
    Bytes out(d.size() + 1);
    size_t n = 0;
    const Opened what = at.open(sender, d.data(), d.size(), out.data(), &n, now);
    return {what, what == Opened::kTaken ? std::string(out.begin(), out.begin() + n) : ""};
}

TEST(EndToEnd, APayloadOfAnySizeGoesToItsReceiverAsItWas) {
    te::Layer one = player(1), two = player(2);
    for (size_t size : {size_t(0), size_t(1), size_t(17), size_t(tw::kMaxPayload)}) {
        SCOPED_TRACE(size);
        std::string text(size, '\0');
        for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>(i * 7);
        const Bytes d = seal(one, 2, text);
        ASSERT_EQ(d.size(), size + te::kOverhead);
        // Nothing of the payload is in the clear (the longer ones).
        if (size >= 17) {
            EXPECT_EQ(std::search(d.begin(), d.end(), text.begin(), text.begin() + 8), d.end());
        }
        EXPECT_EQ(open(two, 1, d), std::make_pair(Opened::kTaken, text));
    }
    EXPECT_EQ(two.counts().taken, 4u);
    EXPECT_EQ(two.dropped(), 0u);
    // Nothing is sealed for one who is not a player, nor for oneself.
    u8 out[64];
    EXPECT_EQ(one.seal(9, nullptr, 0, out), 0u);
    EXPECT_EQ(one.seal(1, nullptr, 0, out), 0u);
}

// One good datagram from player 1 to player 2, then each case spoils what
// player 2 is handed; none is taken and the good one still is afterwards.
TEST(EndToEnd, WhatNoPlayerSealedForTheReceiverIsDropped) {
    struct Case {
        const char* name;
        std::function<Bytes(const Bytes& good)> make;
        u16 said_sender;
        Opened expected;
    };
    const auto flip = [](size_t at) {
        return [at](const Bytes& good) {
            Bytes d = good;
            d[at < d.size() ? at : d.size() - 1] ^= 0x20;
            return d;
        };
    };
    const Case cases[] = {
        {"a byte of the salt changed", flip(3), 1, Opened::kForged},
        {"a byte of the counter changed", flip(te::kSalt + 7), 1, Opened::kForged},
        {"a byte of the payload changed", flip(te::kHead + 2), 1, Opened::kForged},
        {"a byte of the tag changed", flip(1000), 1, Opened::kForged},
        {"cut short by a byte", [](const Bytes& g) { return Bytes(g.begin(), g.end() - 1); }, 1,
         Opened::kForged},
        {"longer by a byte",
         [](const Bytes& g) {
             Bytes d = g;
             d.push_back(0);
             return d;
         },
         1, Opened::kForged},
        {"shorter than the layer's own bytes",
         [](const Bytes& g) { return Bytes(g.begin(), g.begin() + te::kOverhead - 1); }, 1,
         Opened::kStranger},
        {"said to be from player 3", [](const Bytes& g) { return g; }, 3, Opened::kForged},
        {"said to be from one who is not a player", [](const Bytes& g) { return g; }, 9,
         Opened::kStranger},
        {"sealed for player 3",
         [](const Bytes&) {
             te::Layer one = player(1, kStart + 5);
             return seal(one, 3, "hello two");
         },
         1, Opened::kForged},
        {"sealed under another game's key",
         [](const Bytes&) {
             te::Layer other = player(1, kStart + 5, keys_of("PQRSTUVWXYZ2").end_key.data());
             return seal(other, 2, "hello two");
         },
         1, Opened::kForged},
        {"sealed under the relay's session key of the player",
         [](const Bytes&) {
             u8 session_key[32];
             tw::random_bytes(session_key, sizeof session_key);
             te::Layer relay = player(1, kStart + 5, session_key);
             return seal(relay, 2, "hello two");
         },
         1, Opened::kForged},
        {"the payload as the open game carries it",
         [](const Bytes&) {
             const std::string text = "hello two, in the clear of the game";
             return Bytes(text.begin(), text.end());
         },
         1, Opened::kForged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        te::Layer one = player(1), two = player(2);
        const Bytes good = seal(one, 2, "hello two");
        EXPECT_EQ(open(two, c.said_sender, c.make(good)).first, c.expected);
        EXPECT_EQ(two.counts().taken, 0u);
        EXPECT_EQ(two.dropped(), 1u);
        EXPECT_EQ(open(two, 1, good), std::make_pair(Opened::kTaken, std::string("hello two")));
    }
}

// Counters k = 1..70 of player 1's run to player 2, handed over in an
// order: each is taken the first time if it is within the 64 below the
// highest taken, and never twice.
TEST(EndToEnd, EachDatagramIsTakenOnceWithinTheWindow) {
    struct Case {
        const char* name;
        std::vector<int> order;
        std::vector<Opened> expected;
    };
    const Opened T = Opened::kTaken, R = Opened::kReplayed;
    const Case cases[] = {
        {"in order, then one again", {1, 2, 3, 3}, {T, T, T, R}},
        {"reordered inside the window", {5, 3, 4, 1, 2, 5, 1}, {T, T, T, T, T, R, R}},
        {"the oldest the window holds", {70, 7, 7}, {T, T, R}},
        {"just beyond the window", {70, 6}, {T, R}},
        {"a jump far ahead forgets all below", {1, 70, 2}, {T, T, R}},
        {"the window moves with the highest", {64, 1, 65, 1, 2}, {T, T, T, R, T}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        te::Layer one = player(1), two = player(2);
        std::vector<Bytes> sent;
        for (int k = 1; k <= 70; ++k) sent.push_back(seal(one, 2, "k" + std::to_string(k)));
        std::vector<Opened> got;
        for (int k : c.order) {
            const auto [what, text] = open(two, 1, sent[k - 1]);
            got.push_back(what);
            if (what == T) {
                EXPECT_EQ(text, "k" + std::to_string(k));
            }
        }
        EXPECT_EQ(got, c.expected);
    }
}

// Each receiver has its own counters: what player 1 sends player 3 leaves
// no gap in what player 2 takes.
TEST(EndToEnd, EachReceiverHasCountersOfItsOwn) {
    te::Layer one = player(1), two = player(2);
    std::vector<Bytes> to_two;
    for (int k = 0; k < 100; ++k) {
        seal(one, 3, "to three");
        to_two.push_back(seal(one, 2, "to two"));
    }
    // The first is the oldest the window holds after the 64th: taken.
    EXPECT_EQ(open(two, 1, to_two[63]).first, Opened::kTaken);
    EXPECT_EQ(open(two, 1, to_two[0]).first, Opened::kTaken);
}

// A player restarted later on the clock is taken at once; what its earlier
// run sent, replayed after that, is not. A run whose clock went back is not
// taken while the later run plays, but never repeats a nonce; once the
// later run has been silent for kLeadMs it is, and the earlier run's
// replays are still not.
TEST(EndToEnd, ALaterRunOfAPlayerIsTakenAndItsEarlierRunNoMore) {
    te::Layer two = player(2);
    te::Layer first = player(1, kStart);
    const Bytes old_a = seal(first, 2, "first run a"), old_b = seal(first, 2, "first run b");
    EXPECT_EQ(open(two, 1, old_a).first, Opened::kTaken);
    te::Layer second = player(1, kStart + 1);
    EXPECT_EQ(open(two, 1, seal(second, 2, "second run")),
              std::make_pair(Opened::kTaken, std::string("second run")));
    EXPECT_EQ(open(two, 1, old_b).first, Opened::kReplayed);
    EXPECT_EQ(open(two, 1, old_a).first, Opened::kReplayed);

    te::Layer back = player(1, kStart);
    const Bytes again = seal(back, 2, "first run a");
    EXPECT_EQ(open(two, 1, again).first, Opened::kReplayed);
    // Same counter, same payload, a salt of its own: other bytes entirely.
    EXPECT_EQ(tw::get64(again.data() + te::kSalt), tw::get64(old_a.data() + te::kSalt));
    EXPECT_NE(Bytes(again.begin() + te::kHead, again.end()),
              Bytes(old_a.begin() + te::kHead, old_a.end()));
    EXPECT_EQ(open(two, 1, again, kNow + te::kLeadMs - 1).first, Opened::kReplayed);
    EXPECT_EQ(open(two, 1, again, kNow + te::kLeadMs).first, Opened::kTaken);
    EXPECT_EQ(open(two, 1, old_a, kNow + te::kLeadMs).first, Opened::kReplayed);
    EXPECT_EQ(open(two, 1, seal(back, 2, "back on"), kNow + te::kLeadMs).first, Opened::kTaken);
}

// Player 1's run plays; at kNow a holder of the code sends player 2 runs
// of its own in player 1's name, each under a new salt. Player 1's own
// datagrams are refused for kLeadMs at most after the last of them (not at
// all when none was taken), and taken from then on; the last forged one
// taken is not taken again.
TEST(EndToEnd, RunsForgedInAPlayersNameSilenceItForTheLeadAtMost) {
    struct Case {
        const char* name;
        int runs;
        // The counter of forged run k, beside the last that player 1 sent.
        u64 (*counter)(int k, u64 players);
        bool taken;  // the forged ones
    };
    const Case cases[] = {
        {"one with the highest counter there is", 1, [](int, u64) { return ~u64(0); }, true},
        {"one just above the player's", 1, [](int, u64 p) { return p + 1; }, true},
        {"a thousand at once, each above the last", 1000,
         [](int k, u64) { return ~u64(0) - 1000 + static_cast<u64>(k); }, true},
        {"a thousand at once, all alike", 1000, [](int, u64) { return ~u64(0) - 7; }, true},
        {"one below the player's", 1, [](int, u64 p) { return p - 1; }, false},
    };
    const tw::GameKeys& keys = keys_of("ABCDEFGHJKMN");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        te::Layer one = player(1), two = player(2);
        ASSERT_EQ(open(two, 1, seal(one, 2, "own 1")).first, Opened::kTaken);
        const u64 players = kStart << te::kCounterShift | 1;
        std::vector<Bytes> forged;
        size_t last_taken = 0;
        for (int k = 0; k < c.runs; ++k) {
            u8 salt[te::kSalt];
            tw::put64(salt, 0xF0F0F0F000000000u + static_cast<u64>(k));
            forged.push_back(end_seal(keys.end_key.data(), 1, 2, salt, c.counter(k, players),
                                      "forged " + std::to_string(k)));
            const Opened want =
                c.taken && (k == 0 || c.counter(k, players) > c.counter(k - 1, players))
                    ? Opened::kTaken
                    : Opened::kReplayed;
            ASSERT_EQ(open(two, 1, forged.back(), kNow).first, want) << k;
            if (want == Opened::kTaken) last_taken = forged.size() - 1;
        }
        EXPECT_EQ(open(two, 1, seal(one, 2, "own 2"), kNow + 10).first,
                  c.taken ? Opened::kReplayed : Opened::kTaken);
        EXPECT_EQ(open(two, 1, seal(one, 2, "own 3"), kNow + te::kLeadMs),
                  std::make_pair(Opened::kTaken, std::string("own 3")));
        EXPECT_EQ(open(two, 1, seal(one, 2, "own 4"), kNow + te::kLeadMs + 1).first,
                  Opened::kTaken);
        EXPECT_EQ(open(two, 1, forged[last_taken], kNow + te::kLeadMs + 2).first,
                  Opened::kReplayed);
        EXPECT_EQ(open(two, 1, seal(one, 2, "own 5"), kNow + te::kLeadMs + 3).first,
                  Opened::kTaken);
    }
}

// After a forged run with the highest counter, player 1 really restarts:
// its new run is taken within kLeadMs of the forgery, and then what its
// earlier run still sends (a relay's late copies) is not.
TEST(EndToEnd, ARealRestartAfterAForgedRunIsTakenWithinTheLead) {
    const tw::GameKeys& keys = keys_of("ABCDEFGHJKMN");
    te::Layer two = player(2);
    te::Layer first = player(1, kStart);
    ASSERT_EQ(open(two, 1, seal(first, 2, "first")).first, Opened::kTaken);
    const u8 salt[te::kSalt] = {9, 9, 9};
    ASSERT_EQ(open(two, 1, end_seal(keys.end_key.data(), 1, 2, salt, ~u64(0), "forged")).first,
              Opened::kTaken);
    const Bytes late = seal(first, 2, "late copy");
    te::Layer second = player(1, kStart + 60000);
    EXPECT_EQ(open(two, 1, seal(second, 2, "second a"), kNow + 100).first, Opened::kReplayed);
    EXPECT_EQ(open(two, 1, seal(second, 2, "second b"), kNow + te::kLeadMs),
              std::make_pair(Opened::kTaken, std::string("second b")));
    EXPECT_EQ(open(two, 1, late, kNow + te::kLeadMs + 1).first, Opened::kReplayed);
    EXPECT_EQ(open(two, 1, seal(second, 2, "second c"), kNow + te::kLeadMs + 2).first,
              Opened::kTaken);
}

// A sender restarted more often than its runs are kept: the oldest run's
// window is forgotten, and its datagrams replayed then are still not taken
// while the latest run plays.
TEST(EndToEnd, AForgottenRunsReplaysAreNotTakenWhileItsSenderPlays) {
    te::Layer two = player(2);
    te::Layer oldest = player(1, kStart);
    const Bytes a = seal(oldest, 2, "a"), b = seal(oldest, 2, "b");
    ASSERT_EQ(open(two, 1, a).first, Opened::kTaken);
    std::vector<Bytes> latest;
    for (u64 k = 1; k <= te::kRuns + 8; ++k) {
        te::Layer run = player(1, kStart + k);
        latest = {seal(run, 2, "run"), seal(run, 2, "run again")};
        ASSERT_EQ(open(two, 1, latest[0], kNow + 10 * k).first, Opened::kTaken);
    }
    const u64 now = kNow + 10 * (te::kRuns + 8);
    EXPECT_EQ(open(two, 1, a, now + 1).first, Opened::kReplayed);
    EXPECT_EQ(open(two, 1, b, now + 1).first, Opened::kReplayed);
    EXPECT_EQ(open(two, 1, latest[1], now + 2).first, Opened::kTaken);
}

TEST(EndToEnd, ThePlayersKeyIsTheCodesAndNotTheRelays) {
    const tw::GameKeys& a = keys_of("ABCDEFGHJKMN");
    tw::GameKeys again;
    ASSERT_TRUE(tw::game_keys("ABCDEFGHJKMN", &again));
    EXPECT_EQ(again.end_key, a.end_key);
    EXPECT_NE(keys_of("PQRSTUVWXYZ2").end_key, a.end_key);
    // Neither what the relay is shown (the public key) nor the key pair's
    // secret seed is the players' key.
    EXPECT_NE(Bytes(a.end_key.begin(), a.end_key.end()),
              Bytes(a.public_key.begin(), a.public_key.end()));
    EXPECT_NE(Bytes(a.end_key.begin(), a.end_key.end()),
              Bytes(a.secret_key.begin(), a.secret_key.begin() + 32));
}

}  // namespace
