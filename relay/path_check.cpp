#include "relay/path_check.h"

#include <algorithm>

using State = PathCheck::State;
using Old = PathCheck::Old;
using Verdict = PathCheck::Verdict;

u64 PathCheck::give_way_after(u64 round_trip) {
    return std::clamp(kGiveWayTrips * round_trip, kGiveWayLeast, kOpen);
}

bool PathCheck::is_new(const RelayEndpoint& from) const {
    return state_ != State::kClosed && to_.same_place(from);
}

bool PathCheck::is_old(const RelayEndpoint& from) const {
    return state_ != State::kClosed && old_.same_place(from);
}

void PathCheck::open(const RelayEndpoint& to, const RelayEndpoint& at, const Known& known, u64 now,
                     bool keep_old) {
    state_ = State::kAsking;
    to_ = to;
    old_ = at;
    back_ = known.moved_from.same_place(to);
    since_ = now;
    round_trip_ = 0;
    to_top_ = 0;
    newer_.reset();
    if (keep_old) return;
    old_side_ = Old::kQuiet;
    old_since_ = now;
    old_round_trip_ = 0;
}

PathCheck::Ask PathCheck::proof_from(const RelayEndpoint& from, const Known& known, u64 now) {
    switch (state_) {
        case State::kAsking:
        case State::kAnswered:
            if (to_.same_place(from)) return Ask::kNobody;
            // One at a time: a newer address waits, unless the new one has
            // not answered within a few round trips.
            if (state_ == State::kAnswered || now - since_ < give_way_after(known.round_trip)) {
                newer_ = from;
                return Ask::kNobody;
            }
            // Until a check is decided the number is where it found it.
            open(from, old_, known, now, true);
            return Ask::kNew;
        case State::kMoved:
        case State::kKept:
            if (to_.same_place(from)) return Ask::kNobody;
            [[fallthrough]];
        case State::kClosed:
            break;
    }
    // The old address too: a player still there answers, and the number stays.
    open(from, known.at, known, now, false);
    return Ask::kBoth;
}

PathCheck::Step PathCheck::proven(const RelayEndpoint& from, std::optional<u64> counter,
                                  Known known, u64 now) {
    Step step;
    // Under the key from the old address, a replay of what a copy used
    // included: the player is still there. A stranger who forges it can at
    // most keep the number where it is.
    heard(from);
    // From where the number left, once its check is over: asked again.
    if (state_ == State::kClosed && known.moved_from.same_place(from))
        step.ask = proof_from(from, known, now);
    if (!counter) return step;
    step.settled = tick(known, now);
    known = after(step.settled, known);
    // Newer than anything the new address showed: the player is here.
    step.verdict = newer_from(from, *counter);
    known = after(step.verdict, known);
    // A proof from elsewhere counts, but the number stays where it is until
    // the new address shows it can hear the session.
    if (!known.at.same_place(from) && step.ask == Ask::kNobody)
        step.ask = proof_from(from, known, now);
    // After the challenge, which starts the new address's count afresh.
    shown(from, *counter);
    return step;
}

PathCheck::Known PathCheck::after(Verdict verdict, Known known) const {
    switch (verdict) {
        case Verdict::kNone:
        case Verdict::kGiveWay:
            break;
        case Verdict::kMove:
            known.moved_from = known.at;
            known.at = to_;
            known.round_trip = round_trip_;
            break;
        case Verdict::kMoveBack:
            known.moved_from = RelayEndpoint{};
            known.at = to_;
            known.round_trip = round_trip_;
            break;
        case Verdict::kStay:
            known.round_trip = old_round_trip_;
            break;
        case Verdict::kTakeBackLate:
            known.round_trip = old_round_trip_;
            [[fallthrough]];
        case Verdict::kTakeBackNewer:
            // What the number left was no place of the player's.
            known.moved_from = RelayEndpoint{};
            known.at = old_;
            break;
    }
    return known;
}

bool PathCheck::may_answer(const RelayEndpoint& from, u64 now) const {
    return state_ != State::kClosed && now - since_ < kOpen &&
           (to_.same_place(from) || old_.same_place(from));
}

std::optional<Verdict> PathCheck::answer(const RelayEndpoint& from, bool of_new, bool of_old,
                                         const Known& known, u64 now) {
    if (!may_answer(from, now)) return std::nullopt;
    // Only the old address's own challenge shows that the player hears the
    // relay there: the new one's answer from there is what anyone who sees
    // the player's datagrams can copy.
    const bool own = old_.same_place(from) && of_old && old_side_ != Old::kAnswered;
    switch (state_) {
        case State::kMoved:
            if (!own) return std::nullopt;
            old_side_ = Old::kAnswered;
            old_round_trip_ = now - old_since_;
            state_ = State::kKept;
            return Verdict::kTakeBackLate;
        case State::kKept:
        case State::kClosed:
            return std::nullopt;
        case State::kAsking:
        case State::kAnswered:
            break;
    }
    if (state_ == State::kAsking && to_.same_place(from) && of_new) {
        state_ = State::kAnswered;
        round_trip_ = now - since_;
    } else if (own) {
        old_side_ = Old::kAnswered;
        old_round_trip_ = now - old_since_;
    } else if (old_.same_place(from) && of_new) {
        // Passed on to a player there, or a copy of the new address's: the
        // old one has its own challenge to answer meanwhile.
        if (old_side_ == Old::kQuiet) old_side_ = Old::kHeard;
    } else {
        return std::nullopt;
    }
    return tick(known, now);
}

void PathCheck::heard(const RelayEndpoint& from) {
    if (is_old(from) && old_side_ == Old::kQuiet) old_side_ = Old::kHeard;
}

Verdict PathCheck::newer_from(const RelayEndpoint& from, u64 counter) {
    if (state_ != State::kMoved || !old_.same_place(from) || counter <= to_top_)
        return Verdict::kNone;
    state_ = State::kKept;
    return Verdict::kTakeBackNewer;
}

void PathCheck::shown(const RelayEndpoint& from, u64 counter) {
    if (is_new(from)) to_top_ = std::max(to_top_, counter);
}

Verdict PathCheck::tick(const Known& known, u64 now) {
    Verdict verdict = Verdict::kNone;
    switch (state_) {
        case State::kClosed:
            return Verdict::kNone;
        case State::kAsking:
            if (newer_ && now - since_ >= give_way_after(known.round_trip)) {
                open(*newer_, old_, known, now, true);
                return Verdict::kGiveWay;
            }
            break;
        case State::kAnswered: {
            // The old address's quiet counts from its challenge, which may be
            // older than the new address's.
            // A quiet one's, at least the path's round trip: a copy sent
            // from beside the player and answered at once is ahead of the
            // player's own by up to its way to the relay.
            const u64 waited = now - old_since_, r = round_trip_;
            const u64 enough = old_side_ == Old::kHeard
                                   ? std::max(4 * r, kOldAnswerGrace)
                                   : std::max(r + std::max(r / 2, kOldQuiet), known.round_trip);
            if (back_) {
                // Where the player was proven before, and proven again there.
                state_ = State::kKept;
                verdict = Verdict::kMoveBack;
            } else if (old_side_ == Old::kAnswered) {
                state_ = State::kKept;
                verdict = Verdict::kStay;
            } else if (now - since_ >= kOpen || waited >= enough) {
                // The old address is silent (a router's new port), or still
                // sends but cannot hear the relay.
                state_ = State::kMoved;
                verdict = Verdict::kMove;
            }
            break;
        }
        case State::kMoved:
        case State::kKept:
            break;
    }
    if (now - since_ >= kOpen) state_ = State::kClosed;
    return verdict;
}
