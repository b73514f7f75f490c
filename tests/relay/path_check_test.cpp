// The move rule of a coded game's number alone, at exact times: every state
// of a check and what moves it out of it.
#include "relay/path_check.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using State = PathCheck::State;

const RelayEndpoint kAt{0x7F000001, 1001, 0};     // where the number is
const RelayEndpoint kNew{0x7F000001, 1501, 0};    // a router's new port
const RelayEndpoint kNewer{0x7F000001, 1502, 0};  // and its second

// The kind picks the call that run makes: the first two go to proven, the two answers to answer,
// and the tick to tick, which gets no address.
enum class Event {
    kProof,         // a datagram under the key from where, its counter counting
    kReplay,        // ... a replay, or over the session's rate
    kAnswerNew,     // an answer from where, its tag good for the new address's nonce
    kAnswerOldOwn,  // ... for the old address's own
    kTick,
};

// One thing that happens to a check, as the table writes it. It is not PathCheck::Step, which is
// what proven gives back; run uses both, so the latter keeps its qualifier.
struct Step {
    Event event;
    RelayEndpoint where;
    // In milliseconds, on a clock that starts at 0 with the datagram that opens the check. The
    // check is handed this number as its present time, so nothing sleeps and a limit can be tested
    // one millisecond to either side.
    u64 at;
    // Read for kProof alone. The other events leave it at 0, and for a replay run passes no
    // counter at all rather than this 0.
    u64 counter = 0;
};

// The words are half of the table's expectations: they are compared as strings with says, so a
// change here must be made in the cases too.
const char* text(PathCheck::Ask a) {
    switch (a) {
        // Not seen in what run says, since it leaves out an ask of nobody.
        case PathCheck::Ask::kNobody:
            return "nobody";
        case PathCheck::Ask::kNew:
            return "ask new";
        case PathCheck::Ask::kBoth:
            return "ask both";
    }
    // Reached only by a value outside the cases above. No case expects a question mark, so such a
    // value fails the comparison instead of passing for a known one.
    return "?";
}

const char* text(PathCheck::Verdict v) {
    using V = PathCheck::Verdict;
    switch (v) {
        // The "none" in the table does not come from here: done skips this verdict, and run says
        // "none" itself when nothing else was said.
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
        // The two ways of taking a move back have words of their own, so that a case shows which
        // proof did it: an answer to the old address's own challenge, or a counter above the one
        // the new address showed.
        case V::kTakeBackLate:
            return "take back, late";
        case V::kTakeBackNewer:
            return "take back, newer";
    }
    return "?";
}

// What the step says, in words, its verdicts done to known as the relay
// does them.
std::string run(PathCheck& check, const Step& s, PathCheck::Known& known) {
    std::string said;
    const auto say = [&](const char* what) {
        // One step can say several things, and their order is part of what is tested: a move
        // followed by an ask reads "move, ask both".
        said += (said.empty() ? "" : ", ") + std::string(what);
    };
    // Known is replaced after each verdict, kNone included, so the next call starts from where the
    // number is by then. Without it a step after a move would still be judged from the old
    // address, and the next check would keep the old path's round trip: the case that gives way
    // 1000 ms after its challenge, not 2000, depends on this.
    const auto done = [&](PathCheck::Verdict v) {
        if (v != PathCheck::Verdict::kNone) say(text(v));
        known = check.after(v, known);
    };
    switch (s.event) {
        case Event::kProof:
        case Event::kReplay: {
            // An empty counter is what tells a replay from a proof; 0 would be a counter like
            // another. So opened hands over 50, and old_heard hands over nothing.
            const std::optional<u64> counter =
                s.event == Event::kProof ? std::optional(s.counter) : std::nullopt;
            const PathCheck::Step step = check.proven(s.where, counter, known, s.at);
            // The settled verdict is what the time had already decided before this datagram, so it
            // must be done first. With the old address heard and the new one answering in 1000 ms,
            // a proof from the old address at 4000 with counter 51 first settles the move, and its
            // own verdict then takes it back. The other way round, the number would end at the new
            // address.
            done(step.settled);
            done(step.verdict);
            if (step.ask != PathCheck::Ask::kNobody) say(text(step.ask));
            break;
        }
        case Event::kAnswerNew:
        case Event::kAnswerOldOwn: {
            // Just one of the two flags is true for each answer, so the table has no answer that
            // is good for both nonces or for neither.
            const bool of_new = s.event == Event::kAnswerNew;
            const auto v = check.answer(s.where, of_new, !of_new, known, s.at);
            // No verdict is not the same as the verdict kNone. An answer from a stranger's address
            // counts for nothing and leaves known alone, while a copy of the new address's answer
            // sent by the old one is taken in and says "none".
            if (!v) return "counts for nothing";
            done(*v);
            break;
        }
        case Event::kTick:
            // The step's address is not passed on; the kNew in the tick steps only fills its
            // place.
            done(check.tick(known, s.at));
            break;
    }
    return said.empty() ? "none" : said;
}

// A path of 1 s there and back unless a case says otherwise: the give-way
// after 2 s; a new address that answers in 1 s moves the number 1.5 s after
// the old one's challenge, or 4 s after it if the old one is heard
// meanwhile.
TEST(PathCheck, EveryStateAndWhatMovesIt) {
    // Its counter of 50 is the mark for what the old address sends later: 51 is newer and takes
    // the number back, while 50 is not and only opens another check.
    const Step opened = {Event::kProof, kNew, 0, 50};
    // An answer at 1000 to a challenge sent at 0 gives the new address a round trip of 1000 ms,
    // from which the waits below follow.
    const Step answered = {Event::kAnswerNew, kNew, 1000};
    // The first millisecond at which the move is due, 1.5 times 1000 after the challenge; the case
    // at 1499 still says "none".
    const Step moved = {Event::kTick, kNew, 1500};
    // Before the 1500 at which a quiet old address loses the number, so it settles the check for
    // the old address; once the number has moved, such an answer is a late one.
    const Step kept = {Event::kAnswerOldOwn, kAt, 1200};
    // A replay is enough for the old address to be heard, though it proves nothing new. It turns
    // the wait from 1.5 round trips into four: 4 times 1000 is 4000, and the case at 3999 does not
    // move yet.
    const Step old_heard = {Event::kReplay, kAt, 20};
    // The steps in before lead the check to the state under test, and only step has its words
    // compared. The last two fields have defaults, so a case names them only where it differs.
    struct Case {
        const char* name;
        std::vector<Step> before;
        Step step;
        std::string says;
        // The state once step is done, which its words need not give away: at 8000, with the old
        // address heard, the step says "move" and leaves the check closed.
        State state;
        // The address the check is about at the end, not where the number is: it stays kNew after
        // a move to it, and is kAt when the old address asks anew. It is not looked at when the
        // check ends closed.
        RelayEndpoint to = kNew;
        // Where the number is, its path's round trip in milliseconds, and the address it left,
        // here none. The round trip sets floors that the cases probe: giving way takes twice it
        // but at least a second, so 300 gives 1000, not 600. A quiet old address loses the number
        // at the largest of 1.5 times the answer's time, 100 ms more than it, and this round trip:
        // an answer at 100 on a path of 50 moves at 200, one at 10 on a path of 1000 moves at
        // 1000.
        PathCheck::Known known = {kAt, 1000, {}};
    } cases[] = {
        {"closed: a proof from elsewhere", {}, opened, "ask both", State::kAsking},
        {"closed: a proof where the number is",
         {},
         {Event::kProof, kAt, 10, 5},
         "none",
         State::kClosed},
        {"closed: a replay from elsewhere", {}, {Event::kReplay, kNew, 10}, "none", State::kClosed},
        {"closed: a replay from where the number left",
         {},
         {Event::kReplay, kNew, 10},
         "ask both",
         State::kAsking,
         kNew,
         {kAt, 1000, kNew}},
        {"closed: a tick", {}, {Event::kTick, kNew, 100}, "none", State::kClosed},
        {"closed: an answer",
         {},
         {Event::kAnswerNew, kNew, 100},
         "counts for nothing",
         State::kClosed},
        {"asking: its new address again",
         {opened},
         {Event::kProof, kNew, 10, 51},
         "none",
         State::kAsking},
        {"asking: a newer address too soon",
         {opened},
         {Event::kProof, kNewer, 1999, 51},
         "none",
         State::kAsking},
        {"asking: a newer address after two round trips",
         {opened},
         {Event::kProof, kNewer, 2000, 51},
         "ask new",
         State::kAsking,
         kNewer},
        {"asking on a fast path: a newer address before a second",
         {opened},
         {Event::kProof, kNewer, 999, 51},
         "none",
         State::kAsking,
         kNew,
         {kAt, 300, {}}},
        {"asking on a fast path: a newer address after a second",
         {opened},
         {Event::kProof, kNewer, 1000, 51},
         "ask new",
         State::kAsking,
         kNewer,
         {kAt, 300, {}}},
        {"asking: a tick before the give-way, a newer one waiting",
         {opened, {Event::kProof, kNewer, 500, 51}},
         {Event::kTick, kNew, 1999},
         "none",
         State::kAsking},
        {"asking: a tick at the give-way, a newer one waiting",
         {opened, {Event::kProof, kNewer, 500, 51}},
         {Event::kTick, kNew, 2000},
         "give way",
         State::kAsking,
         kNewer},
        // Heard, it has had four of the newer address's round trips (2 s at
        // least) since its own challenge at 0.
        {"asking: the newer address answers, the old one heard before the give-way",
         {opened, old_heard, {Event::kProof, kNewer, 2000, 51}},
         {Event::kAnswerNew, kNewer, 2300},
         "move",
         State::kMoved,
         kNewer},
        {"asking: the newer address answers, the old one heard before a tick's give-way",
         {opened, old_heard, {Event::kProof, kNewer, 500, 51}, {Event::kTick, kNew, 2000}},
         {Event::kAnswerNew, kNewer, 2300},
         "move",
         State::kMoved,
         kNewer},
        {"asking: the new address answers", {opened}, answered, "none", State::kAnswered},
        {"asking: the new address answers where the number was",
         {opened},
         answered,
         "move back",
         State::kKept,
         kNew,
         {kAt, 1000, kNew}},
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
        {"answered on a fast path: the old address quiet less than 100 ms more",
         {opened, {Event::kAnswerNew, kNew, 100}},
         {Event::kTick, kNew, 199},
         "none",
         State::kAnswered,
         kNew,
         {kAt, 50, {}}},
        {"answered on a fast path: the old address quiet 100 ms more",
         {opened, {Event::kAnswerNew, kNew, 100}},
         {Event::kTick, kNew, 200},
         "move",
         State::kMoved,
         kNew,
         {kAt, 50, {}}},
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
         {opened, old_heard, answered},
         {Event::kTick, kNew, 3999},
         "none",
         State::kAnswered},
        {"answered: the old address heard, four round trips",
         {opened, old_heard, answered},
         {Event::kTick, kNew, 4000},
         "move",
         State::kMoved},
        {"answered on a fast path: the old address heard, less than 2 s",
         {opened, old_heard, {Event::kAnswerNew, kNew, 100}},
         {Event::kTick, kNew, 1999},
         "none",
         State::kAnswered,
         kNew,
         {kAt, 50, {}}},
        {"answered on a fast path: the old address heard, 2 s",
         {opened, old_heard, {Event::kAnswerNew, kNew, 100}},
         {Event::kTick, kNew, 2000},
         "move",
         State::kMoved,
         kNew,
         {kAt, 50, {}}},
        // Heard first: its datagram is what the quiet waited for.
        {"answered: the old address sends at a round trip and half again",
         {opened, answered},
         {Event::kProof, kAt, 1500, 40},
         "none",
         State::kAnswered},
        // Its copy is no answer of its own: it is heard.
        {"answered: the old address sends a copy of the new one's answer",
         {opened, answered},
         {Event::kAnswerNew, kAt, 1200},
         "none",
         State::kAnswered},
        {"answered: the old address sent a copy of the new one's answer first",
         {opened, {Event::kAnswerNew, kAt, 500}},
         answered,
         "none",
         State::kAnswered},
        {"answered: a copy from the old address, then a round trip and half again",
         {opened, answered, {Event::kAnswerNew, kAt, 1200}},
         moved,
         "none",
         State::kAnswered},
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
         {Event::kProof, kNewer, 1100, 51},
         "none",
         State::kAnswered},
        {"answered: 8 s with the old address heard",
         {opened, old_heard, {Event::kAnswerNew, kNew, 7000}},
         {Event::kTick, kNew, 8000},
         "move",
         State::kClosed},
        // The move comes first, then the counter takes it back.
        {"answered: the old address sends a newer counter as the number moves",
         {opened, old_heard, answered},
         {Event::kProof, kAt, 4000, 51},
         "move, take back, newer",
         State::kKept},
        // From where the number now moved from: asked anew.
        {"answered: the old address sends an older counter as the number moves",
         {opened, old_heard, answered},
         {Event::kProof, kAt, 4000, 50},
         "move, ask both",
         State::kAsking,
         kAt},
        {"moved: the old address answers its own late",
         {opened, answered, moved},
         {Event::kAnswerOldOwn, kAt, 1600},
         "take back, late",
         State::kKept},
        {"moved: the old address sends a newer counter",
         {opened, answered, moved},
         {Event::kProof, kAt, 1600, 51},
         "take back, newer",
         State::kKept},
        // The new address showed 50 in the datagram that opened the check.
        {"moved: the old address sends an older counter",
         {opened, answered, moved},
         {Event::kProof, kAt, 1600, 50},
         "ask both",
         State::kAsking,
         kAt},
        {"moved: a replay from the old address",
         {opened, answered, moved},
         {Event::kReplay, kAt, 1600},
         "none",
         State::kMoved},
        {"moved: a third address",
         {opened, answered, moved},
         {Event::kProof, kNewer, 1600, 51},
         "ask both",
         State::kAsking,
         kNewer},
        // The move took the new address's round trip, 10 ms: the next
        // check gives way after a second.
        {"moved on a slow path: the address it left proves it a second into the next check",
         {opened,
          {Event::kAnswerNew, kNew, 10},
          {Event::kTick, kNew, 1000},
          {Event::kProof, kNewer, 1100, 51}},
         {Event::kProof, kAt, 2100, 52},
         "ask new",
         State::kAsking,
         kAt},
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
        // A copy, because run changes it as the verdicts are done; it has to last from the first
        // step of before to the step under test. The check is new for each case too, so none leans
        // on the one above it.
        PathCheck::Known known = c.known;
        PathCheck check;
        // What these steps say is dropped. A wrong verdict here shows only through what it does to
        // the last step, so each state on the way needs a case of its own.
        for (const Step& s : c.before) run(check, s, known);
        // This call is the step itself, not just a look at it, so it must come before the state is
        // read. A failure does not end the loop, and the remaining cases still run.
        EXPECT_EQ(run(check, c.step, known), c.says);
        EXPECT_EQ(check.state(), c.state);
        // A closed check has no address under question, and the cases that end so leave to at its
        // default, which says nothing about them.
        if (c.state != State::kClosed) {
            EXPECT_TRUE(check.to().same_place(c.to));
        }
    }
}

}  // namespace
