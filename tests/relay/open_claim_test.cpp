// The open game's claim rule at exact times: whom it asks, when the number
// moves, stays or goes back, and the nonces that prove an address.
#include "relay/open_claim.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using State = OpenClaim::State;
using Verdict = OpenClaim::Verdict;

// The table's holder. kClaimant differs from it in port alone, while kOther has kClaimant's port
// on another machine, so the cases can show that the number and the port each matter.
const RelayEndpoint kHolder{0x7F000001, 1001, 0};
const RelayEndpoint kClaimant{0x7F000001, 1003, 0};  // another port of the holder's machine
const RelayEndpoint kOther{0x7F000002, 1003, 0};     // another machine
// The idle time given to each take(), in ms. It runs from the holder's own time, 0 in the table,
// and not from the move: a number moved at 2100 can go back at 6000, but at exactly 45000 the
// earlier address has to ask like anyone else.
constexpr u64 kIdle = 45000;

enum class Event { kTake, kHeard, kStep };
// One event and what must follow it. The state is the one after the event, and heard() and step()
// take no address, so their rows carry an empty one.
struct Step {
    u64 at;
    Event event;
    RelayEndpoint from;  // kTake's
    Verdict verdict;
    State state;
};

// Gives the states words, so that a failed EXPECT_STREQ prints "asking" against "held" and not
// bare numbers. A new state needs its own case here, or it shows as "?".
const char* name(State s) {
    switch (s) {
        case State::kHeld:
            return "held";
        case State::kAsking:
            return "asking";
        case State::kRefusing:
            return "refusing";
    }
    return "?";
}

TEST(OpenClaim, ItsVerdictsAtExactTimes) {
    constexpr auto T = Event::kTake;
    constexpr auto H = Event::kHeard;
    constexpr auto S = Event::kStep;
    const RelayEndpoint none{};
    struct Case {
        const char* name;
        // Sets the wait after each ask: half again the round trip, kept between 1000 and 3000 ms.
        // A trip of 20 would give 30 and is raised to 1000, so an ask at 100 is repeated at 1100
        // and the number moves at 2100; 800 gives 1200; 0 and 60000 both give 3000.
        u64 holder_trip;  // 0: unknown
        // Run in order on one claim, so each row depends on those before it and the times must not
        // go back. Pairs such as 5149 and 5150 pin a limit to the millisecond: a refusal made at
        // 150 lasts 5000 ms.
        std::vector<Step> steps;
        // The address the number moved away from, still remembered. It is empty if the number
        // never moved, went back, or a step() came after the idle time; with a take() at that time
        // and no step, it is still there.
        RelayEndpoint earlier;  // at the end
    } cases[] = {
        {"the holder answers the first ask: refused, and asked for again after the refusal",
         20,
         {{100, T, kClaimant, Verdict::kAsk, State::kAsking},
          {150, H, none, Verdict::kRefuse, State::kRefusing},
          {200, T, kClaimant, Verdict::kRefuse, State::kRefusing},
          {5149, S, none, Verdict::kNone, State::kRefusing},
          {5150, S, none, Verdict::kNone, State::kHeld},
          {5200, T, kClaimant, Verdict::kAsk, State::kAsking}},
         none},
        {"the holder answers the second ask, the first lost",
         20,
         {{100, T, kClaimant, Verdict::kAsk, State::kAsking},
          {1099, S, none, Verdict::kNone, State::kAsking},
          {1100, S, none, Verdict::kAsk, State::kAsking},
          {2000, H, none, Verdict::kRefuse, State::kRefusing}},
         none},
        {"a silent holder: the number moves after two asks",
         20,
         {{100, T, kClaimant, Verdict::kAsk, State::kAsking},
          {1100, S, none, Verdict::kAsk, State::kAsking},
          {2099, S, none, Verdict::kNone, State::kAsking},
          {2100, S, none, Verdict::kMove, State::kHeld},
          {2200, H, none, Verdict::kNone, State::kHeld}},
         kHolder},
        {"another machine is asked for the same way",
         20,
         {{100, T, kOther, Verdict::kAsk, State::kAsking},
          {1100, S, none, Verdict::kAsk, State::kAsking},
          {2100, S, none, Verdict::kMove, State::kHeld}},
         kHolder},
        {"the earlier address proven again within the idle time takes the number back",
         20,
         {{100, T, kClaimant, Verdict::kAsk, State::kAsking},
          {1100, S, none, Verdict::kAsk, State::kAsking},
          {2100, S, none, Verdict::kMove, State::kHeld},
          {6000, T, kHolder, Verdict::kBack, State::kRefusing},
          {6100, T, kClaimant, Verdict::kRefuse, State::kRefusing}},
         none},
        {"after the idle time the earlier address claims as any address does",
         20,
         {{100, T, kClaimant, Verdict::kAsk, State::kAsking},
          {1100, S, none, Verdict::kAsk, State::kAsking},
          {2100, S, none, Verdict::kMove, State::kHeld},
          {kIdle, S, none, Verdict::kNone, State::kHeld},
          {kIdle + 1, T, kHolder, Verdict::kAsk, State::kAsking}},
         none},
        {"... even with no step between",
         20,
         {{100, T, kClaimant, Verdict::kAsk, State::kAsking},
          {1100, S, none, Verdict::kAsk, State::kAsking},
          {2100, S, none, Verdict::kMove, State::kHeld},
          {kIdle, T, kHolder, Verdict::kAsk, State::kAsking}},
         kHolder},
        {"one claim at a time: a second claimant waits for the first's verdict",
         20,
         {{100, T, kClaimant, Verdict::kAsk, State::kAsking},
          {200, T, kOther, Verdict::kNone, State::kAsking},
          {300, H, none, Verdict::kRefuse, State::kRefusing},
          {400, T, kOther, Verdict::kNone, State::kRefusing}},
         none},
        {"an unknown round trip counts as the longest, and half again",
         0,
         {{0, T, kClaimant, Verdict::kAsk, State::kAsking},
          {2999, S, none, Verdict::kNone, State::kAsking},
          {3000, S, none, Verdict::kAsk, State::kAsking},
          {6000, S, none, Verdict::kMove, State::kHeld}},
         kHolder},
        {"a longer round trip counts as the longest",
         60000,
         {{0, T, kClaimant, Verdict::kAsk, State::kAsking},
          {3000, S, none, Verdict::kAsk, State::kAsking},
          {6000, S, none, Verdict::kMove, State::kHeld}},
         kHolder},
        {"a round trip of 800 ms waits 1.2 s",
         800,
         {{0, T, kClaimant, Verdict::kAsk, State::kAsking},
          {1199, S, none, Verdict::kNone, State::kAsking},
          {1200, S, none, Verdict::kAsk, State::kAsking},
          {2400, S, none, Verdict::kMove, State::kHeld}},
         kHolder},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpenClaim claim;
        // The claim is told who holds the number on every take(), so the test keeps the holder as
        // the relay would and changes it below when the number changes hands.
        OpenClaim::Holder holder{kHolder, 0, c.holder_trip};
        for (const Step& s : c.steps) {
            SCOPED_TRACE("at " + std::to_string(s.at));
            Verdict v = Verdict::kNone;
            switch (s.event) {
                case Event::kTake:
                    // The 30 is the claimant's own round trip. It plays no part in the wait for
                    // the present holder, but comes back from claimant_trip() when the number
                    // moves.
                    v = claim.take(s.from, 30, holder, kIdle, s.at);
                    break;
                case Event::kHeard:
                    v = claim.heard(s.at);
                    break;
                case Event::kStep:
                    v = claim.step(s.at);
                    break;
            }
            EXPECT_EQ(v, s.verdict);
            // Where the relay then has the number.
            if (v == Verdict::kMove) holder = {claim.claimant(), s.at, claim.claimant_trip()};
            // The address that just proved itself holds the number again, with the trip it gave to
            // take(). This has to be set before the next row, whose take() is given this holder.
            if (v == Verdict::kBack) holder = {s.from, s.at, 30};
            EXPECT_STREQ(name(claim.state()), name(s.state));
        }
        EXPECT_TRUE(claim.earlier().same_place(c.earlier)) << claim.earlier().text();
    }
}

// The claimant a verdict speaks of: the one asked for, or, when the number
// goes back, the one it leaves.
TEST(OpenClaim, TheClaimantIsTheOneToTell) {
    OpenClaim claim;
    const OpenClaim::Holder holder{kHolder, 0, 20};
    ASSERT_EQ(claim.take(kClaimant, 30, holder, kIdle, 100), Verdict::kAsk);
    EXPECT_TRUE(claim.claimant().same_place(kClaimant));
    EXPECT_EQ(claim.claimant_trip(), 30u);
    // The second ask. A move needs two unanswered asks, so without this step the one at 2100 would
    // not yet give kMove.
    claim.step(1100);
    ASSERT_EQ(claim.step(2100), Verdict::kMove);
    // Now the claimant holds the number.
    const OpenClaim::Holder moved{kClaimant, 2100, 30};
    // At 3000 the idle time has not run out, so the earlier holder gets the number back without an
    // ask. The claimant must still be kClaimant afterwards, since it is the one that loses the
    // number.
    ASSERT_EQ(claim.take(kHolder, 25, moved, kIdle, 3000), Verdict::kBack);
    EXPECT_TRUE(claim.claimant().same_place(kClaimant));
    // Going back left the claim refusing; clear() ends that at once, with no step() to wait out
    // the refusal.
    claim.clear();
    EXPECT_EQ(claim.state(), State::kHeld);
    EXPECT_EQ(claim.earlier().port, 0);
}

TEST(OpenClaim, ANonceProvesOnlyItsOwnAddressAndIdWhileItIsFresh) {
    u8 secret[OpenClaim::kSecret] = {1, 2, 3};
    u8 other_secret[OpenClaim::kSecret] = {4, 5, 6};
    // 5000000000 is 705032704 in its low 32 bits, so made_at() has to work out the full time from
    // the present one.
    const u64 made = 5000000000ull;  // past 32 bits: the relay's clock wraps in the nonce
    u8 nonce[OpenClaim::kNonce];
    OpenClaim::nonce_for(secret, kHolder, 1, made, nonce);
    u8 flipped[OpenClaim::kNonce];
    std::copy(nonce, nonce + sizeof nonce, flipped);
    // Changes one bit in the tag. The byte must stay within the tag for the row below to test what
    // its name says.
    flipped[7] ^= 1;
    struct Case {
        const char* name;
        const u8* secret;
        RelayEndpoint from;
        u16 id;
        const u8* nonce;
        // The life is inclusive: a nonce holds at made + kNonceLife and fails 1 ms later, or at
        // any time before it was made.
        u64 now;
        bool holds;
    } cases[] = {
        {"its own, 40 ms on", secret, kHolder, 1, nonce, made + 40, true},
        {"its own, at the end of its life", secret, kHolder, 1, nonce, made + OpenClaim::kNonceLife,
         true},
        {"too old", secret, kHolder, 1, nonce, made + OpenClaim::kNonceLife + 1, false},
        {"before it was made", secret, kHolder, 1, nonce, made - 1, false},
        {"another port", secret, kClaimant, 1, nonce, made + 40, false},
        {"another machine", secret, RelayEndpoint{0x7F000002, 1001, 0}, 1, nonce, made + 40, false},
        {"another id", secret, kHolder, 2, nonce, made + 40, false},
        {"a changed tag", secret, kHolder, 1, flipped, made + 40, false},
        {"another relay's secret", other_secret, kHolder, 1, nonce, made + 40, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<u64> at = OpenClaim::made_at(c.secret, c.from, c.id, c.nonce, c.now);
        EXPECT_EQ(at.has_value(), c.holds);
        // EXPECT_EQ does not stop the test, so the value is read only when there is one.
        if (at) {
            EXPECT_EQ(*at, made);
        }
    }
}

}  // namespace
