// The move rule of a coded game's number alone, at exact times: every state
// of a check and what moves it out of it.
#include "relay/path_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using State = PathCheck::State;
using Old = PathCheck::Old;

const RelayEndpoint kAt{0x7F000001, 1001, 0};     // where the number is
const RelayEndpoint kNew{0x7F000001, 1501, 0};    // a router's new port
const RelayEndpoint kNewer{0x7F000001, 1502, 0};  // and its second

enum class Event {
    kProof,         // a proof of the session from where
    kAnswerNew,     // from where, its tag good for the new address's nonce
    kAnswerOldOwn,  // ... for the old address's own
    kHeard,         // a datagram under the key from where
    kCounter,       // a fresh counter from where
    kTick,
};

struct Step {
    Event event;
    RelayEndpoint where;
    u64 at;
    u64 counter = 0;
};

const char* text(PathCheck::Ask a) {
    switch (a) {
        case PathCheck::Ask::kNobody:
            return "nobody";
        case PathCheck::Ask::kNew:
            return "ask new";
        case PathCheck::Ask::kBoth:
            return "ask both";
    }
    return "?";
}

const char* text(PathCheck::Verdict v) {
    using V = PathCheck::Verdict;
    switch (v) {
        case V::kNone:
            return "none";
        case V::kGiveWay:
            return "give way";
        case V::kMove:
            return "move";
        case V::kMoveBack:
            return "move back";
        case V::kStay:
            return "stay";
        case V::kTakeBackLate:
            return "take back, late";
        case V::kTakeBackNewer:
            return "take back, newer";
    }
    return "?";
}

// What the step answers, in words.
std::string run(PathCheck& check, const Step& s, const PathCheck::Known& known) {
    switch (s.event) {
        case Event::kProof:
            return text(check.proof_from(s.where, kAt, known, s.at));
        case Event::kAnswerNew:
        case Event::kAnswerOldOwn: {
            const bool of_new = s.event == Event::kAnswerNew;
            const auto v = check.answer(s.where, of_new, !of_new, known, s.at);
            return v ? text(*v) : "counts for nothing";
        }
        case Event::kHeard:
            check.heard(s.where);
            return "none";
        case Event::kCounter: {
            const std::string out = text(check.newer_from(s.where, s.counter));
            check.shown(s.where, s.counter);
            return out;
        }
        case Event::kTick:
            return text(check.tick(known, s.at));
    }
    return "?";
}

// A path of 1 s there and back: the give-way after 2 s; a new address that
// answers in 1 s moves the number 1.5 s after the old one's challenge, or 4 s
// after it if the old one is heard meanwhile.
TEST(PathCheck, EveryStateAndWhatMovesIt) {
    const Step opened = {Event::kProof, kNew, 0};
    const Step answered = {Event::kAnswerNew, kNew, 1000};
    const Step moved = {Event::kTick, kNew, 1500};
    const Step kept = {Event::kAnswerOldOwn, kAt, 1200};
    struct Case {
        const char* name;
        std::vector<Step> before;
        Step step;
        std::string answers;
        State state;
        RelayEndpoint to = kNew;
        RelayEndpoint moved_from = {};
    } cases[] = {
        {"closed: a proof from elsewhere", {}, opened, "ask both", State::kAsking},
        {"closed: a tick", {}, {Event::kTick, kNew, 100}, "none", State::kClosed, {}},
        {"closed: an answer",
         {},
         {Event::kAnswerNew, kNew, 100},
         "counts for nothing",
         State::kClosed,
         {}},
        {"asking: its new address again",
         {opened},
         {Event::kProof, kNew, 10},
         "nobody",
         State::kAsking},
        {"asking: a newer address too soon",
         {opened},
         {Event::kProof, kNewer, 1999},
         "nobody",
         State::kAsking},
        {"asking: a newer address after two round trips",
         {opened},
         {Event::kProof, kNewer, 2000},
         "ask new",
         State::kAsking,
         kNewer},
        {"asking: a tick before the give-way, a newer one waiting",
         {opened, {Event::kProof, kNewer, 500}},
         {Event::kTick, kNew, 1999},
         "none",
         State::kAsking},
        {"asking: a tick at the give-way, a newer one waiting",
         {opened, {Event::kProof, kNewer, 500}},
         {Event::kTick, kNew, 2000},
         "give way",
         State::kAsking,
         kNewer},
        {"asking: the new address answers", {opened}, answered, "none", State::kAnswered},
        {"asking: the new address answers where the number was",
         {opened},
         answered,
         "move back",
         State::kKept,
         kNew,
         kNew},
        {"asking: the old address answers its own", {opened}, kept, "none", State::kAsking},
        {"asking: the old address sends copies of the new one's answer",
         {opened},
         {Event::kAnswerNew, kAt, 1000},
         "none",
         State::kAsking},
        {"asking: a stranger's answer",
         {opened},
         {Event::kAnswerNew, kNewer, 1000},
         "counts for nothing",
         State::kAsking},
        {"asking: 8 s", {opened}, {Event::kTick, kNew, 8000}, "none", State::kClosed},
        {"answered: the old address quiet not long enough",
         {opened, answered},
         {Event::kTick, kNew, 1499},
         "none",
         State::kAnswered},
        {"answered: the old address quiet a round trip and half again",
         {opened, answered},
         moved,
         "move",
         State::kMoved},
        {"answered at once on a slow path: the old address quiet less than the path's round "
         "trip",
         {opened, {Event::kAnswerNew, kNew, 10}},
         {Event::kTick, kNew, 999},
         "none",
         State::kAnswered},
        {"answered at once on a slow path: the old address quiet the path's round trip",
         {opened, {Event::kAnswerNew, kNew, 10}},
         {Event::kTick, kNew, 1000},
         "move",
         State::kMoved},
        {"answered: the old address heard, not four round trips",
         {opened, {Event::kHeard, kAt, 20}, answered},
         {Event::kTick, kNew, 3999},
         "none",
         State::kAnswered},
        {"answered: the old address heard, four round trips",
         {opened, {Event::kHeard, kAt, 20}, answered},
         {Event::kTick, kNew, 4000},
         "move",
         State::kMoved},
        {"answered: the old address answered before",
         {opened, kept},
         answered,
         "stay",
         State::kKept},
        {"answered: the old address answers its own",
         {opened, answered},
         kept,
         "stay",
         State::kKept},
        {"answered: a newer address waits",
         {opened, answered},
         {Event::kProof, kNewer, 1100},
         "nobody",
         State::kAnswered},
        {"answered: 8 s with the old address heard",
         {opened, {Event::kHeard, kAt, 20}, {Event::kAnswerNew, kNew, 7000}},
         {Event::kTick, kNew, 8000},
         "move",
         State::kClosed},
        {"moved: the old address answers its own late",
         {opened, answered, moved},
         {Event::kAnswerOldOwn, kAt, 1600},
         "take back, late",
         State::kKept},
        {"moved: the old address sends a newer counter",
         {opened, {Event::kCounter, kNew, 0, 50}, answered, moved},
         {Event::kCounter, kAt, 1600, 51},
         "take back, newer",
         State::kKept},
        {"moved: the old address sends an older counter",
         {opened, {Event::kCounter, kNew, 0, 50}, answered, moved},
         {Event::kCounter, kAt, 1600, 50},
         "none",
         State::kMoved},
        {"moved: a third address",
         {opened, answered, moved},
         {Event::kProof, kNewer, 1600},
         "ask both",
         State::kAsking,
         kNewer},
        {"moved: an answer after 8 s",
         {opened, answered, moved},
         {Event::kAnswerOldOwn, kAt, 8000},
         "counts for nothing",
         State::kMoved},
        {"moved: 8 s",
         {opened, answered, moved},
         {Event::kTick, kNew, 8000},
         "none",
         State::kClosed},
        {"kept: the old address answers again",
         {opened, answered, kept},
         {Event::kAnswerOldOwn, kAt, 1300},
         "counts for nothing",
         State::kKept},
        {"kept: 8 s", {opened, answered, kept}, {Event::kTick, kNew, 8000}, "none", State::kClosed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PathCheck::Known known{1000, c.moved_from};
        PathCheck check;
        for (const Step& s : c.before) run(check, s, known);
        EXPECT_EQ(run(check, c.step, known), c.answers);
        EXPECT_EQ(check.state(), c.state);
        if (c.state != State::kClosed) {
            EXPECT_TRUE(check.to().same_place(c.to));
        }
    }
}

// A check made anew for a newer address keeps the old address's side: its
// challenge's time and what it showed count on from the first check.
TEST(PathCheck, GivingWayKeepsTheOldAddressesSide) {
    const PathCheck::Known known{1000, {}};
    PathCheck check;
    check.proof_from(kNew, kAt, known, 0);
    check.heard(kAt);
    ASSERT_EQ(check.proof_from(kNewer, kAt, known, 2000), PathCheck::Ask::kNew);
    EXPECT_EQ(check.old_side(), Old::kHeard);
    EXPECT_TRUE(check.old().same_place(kAt));
    // Heard, it has had four of the newer address's round trips (2 s at
    // least) since its own challenge at 0: the answer moves the number.
    EXPECT_EQ(check.answer(kNewer, true, false, known, 2300), PathCheck::Verdict::kMove);
    EXPECT_EQ(check.state(), State::kMoved);
}

}  // namespace
