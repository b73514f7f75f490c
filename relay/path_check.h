// The move rule of a coded game's number: when a session's proof comes from
// an address other than the number's, the relay challenges that new address
// and the old one under the session key, and this check decides, from what
// each answers and when, whether the number moves, stays or goes back.
//
// The number moves once the new address answers and the old one has either
// stayed quiet for the new one's round trip and half again (kOldQuiet more
// at least, and the path's known round trip at least) or, if it still
// sends, not answered its own challenge within four of those round trips
// (kOldAnswerGrace at least): a copy that overtakes the player's own,
// answered with the player's own answer, moves nothing, since the player
// answers from the old address too. Once moved,
// the old address takes the number back by answering its own challenge
// late or by a counter newer than any the new one showed. A new address
// that has not answered within kGiveWayTrips of the path's round trips
// gives way to a newer one that proves the session (a router's second new
// port), the old address's side going on as it was. A check is answerable
// for kOpen; then it closes.
//
// Each datagram under the key goes to proven(), which keeps the rule's order:
// the old address heard (a replay too), time passing, a take-back by a newer
// counter, the challenge, then the counter the new address showed. The relay
// does its Step in that order, each verdict as after() says.
//
// It knows nothing of keys or sockets: the relay checks each answer's tag
// against the nonce it was sent (nonce() and old_nonce(), which the relay
// fills when it challenges) and tells the check which it was.
#pragma once

#include <array>
#include <optional>

#include "common/int_types.h"
#include "relay/relay_endpoint.h"

class PathCheck {
public:
    static constexpr u64 kOpen = 8000;
    static constexpr u64 kGiveWayTrips = 2;
    static constexpr u64 kGiveWayLeast = 1000;
    static constexpr u64 kOldAnswerGrace = 2000;
    // A copy on the path is ahead of the player's own by about what it saves
    // on the way; a router's new port costs a round trip and half again.
    static constexpr u64 kOldQuiet = 100;
    static constexpr size_t kNonce = 8;

    enum class State {
        kClosed,    // no check: a proof from elsewhere opens one
        kAsking,    // the new address is challenged and has not answered
        kAnswered,  // it has: the old address's quiet or its own answer decides
        kMoved,     // the number moved; the old address may still take it back
        kKept,      // decided otherwise (it stayed, went back or was taken back)
    };
    // What the old address has shown since it was challenged.
    enum class Old {
        kQuiet,
        kHeard,     // a datagram under the key, or the new address's answer
        kAnswered,  // its own challenge: the player hears the relay there
    };
    // Whom the relay challenges for a proof from a new address.
    enum class Ask {
        kNobody,
        kNew,   // the new address only: the old address's side goes on
        kBoth,  // a check anew: the new address and the old one
    };
    // What the relay does with the number.
    enum class Verdict {
        kNone,
        kGiveWay,        // challenge to(), a newer address: the old side goes on
        kMove,           // to the new address
        kMoveBack,       // to the new address, where the number was proven before
        kStay,           // both answered: the new one saw the player's answer go by
        kTakeBackLate,   // the old address answered its own challenge late
        kTakeBackNewer,  // the old address sent a newer counter than the new one showed
    };
    // What the relay knows of the player's path.
    struct Known {
        RelayEndpoint at;          // where the number is
        u64 round_trip;            // the path's, as the join or the last check showed it
        RelayEndpoint moved_from;  // where the number last moved from
    };
    // What a datagram under the key makes the relay do, in this order.
    struct Step {
        Verdict settled = Verdict::kNone;  // time passing, before the datagram counts
        Verdict verdict = Verdict::kNone;  // its counter: a take-back by a newer one
        Ask ask = Ask::kNobody;            // then whom to challenge
    };

    State state() const { return state_; }
    Old old_side() const { return old_side_; }
    const RelayEndpoint& to() const { return to_; }
    const RelayEndpoint& old() const { return old_; }
    u8* nonce() { return nonce_.data(); }
    u8* old_nonce() { return old_nonce_.data(); }
    // The new address's round trip, and the old one's to its own challenge.
    u64 round_trip() const { return round_trip_; }
    u64 old_round_trip() const { return old_round_trip_; }
    // Whether from is the new address of an open check.
    bool is_new(const RelayEndpoint& from) const;
    // Whether from is the old address of an open check.
    bool is_old(const RelayEndpoint& from) const;

    // A datagram from from whose tag holds under the session key; counter is
    // its counter when it counts (fresh, within the session's rate), none
    // for a replay, which still shows someone at the old address and still
    // asks where the number left. Once its verdicts are carried out (after())
    // from is challenged unless the number is there.
    Step proven(const RelayEndpoint& from, std::optional<u64> counter, Known known, u64 now);
    // Whether an answer from from may count now: from the new or the old
    // address of a check still answerable.
    bool may_answer(const RelayEndpoint& from, u64 now) const;
    // An answer from from whose tag holds for nonce() (of_new) or for
    // old_nonce() (of_old): what it decides, or nothing when it counts for
    // nothing.
    std::optional<Verdict> answer(const RelayEndpoint& from, bool of_new, bool of_old,
                                  const Known& known, u64 now);
    // Time passing: a newer address takes an unanswered one's place, the
    // number moves once the old address's quiet says so, the check closes.
    Verdict tick(const Known& known, u64 now);
    // The path once the relay has done what verdict says: where the number
    // is, its round trip and where it moved from.
    Known after(Verdict verdict, Known known) const;

    // How long a new address may take to answer before a newer one may take
    // its place.
    static u64 give_way_after(u64 round_trip);

private:
    // A proof of the session from from, not where the number is.
    Ask proof_from(const RelayEndpoint& from, const Known& known, u64 now);
    // Someone at the old address sees the session.
    void heard(const RelayEndpoint& from);
    // The old address takes a move back with a counter newer than any the
    // new one showed.
    Verdict newer_from(const RelayEndpoint& from, u64 counter);
    // The newest counter the new address showed.
    void shown(const RelayEndpoint& from, u64 counter);
    // Challenges to anew, with the old address's side kept or begun.
    void open(const RelayEndpoint& to, const RelayEndpoint& at, const Known& known, u64 now,
              bool keep_old);

    State state_ = State::kClosed;
    Old old_side_ = Old::kQuiet;
    bool back_ = false;  // the new address is where the number was proven before
    RelayEndpoint to_, old_;
    std::array<u8, kNonce> nonce_{}, old_nonce_{};
    u64 since_ = 0;      // when the new address was challenged
    u64 old_since_ = 0;  // ... and the old one
    u64 round_trip_ = 0, old_round_trip_ = 0;
    u64 to_top_ = 0;                      // the newest counter the new address proved
    std::optional<RelayEndpoint> newer_;  // the latest other address that proved it meanwhile
};
