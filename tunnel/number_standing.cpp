/*
 * Events move one state, and own_again, polled with the time, ends an episode once the count begun
 * by carried runs out undisturbed.
 */
#include "tunnel/number_standing.h"

namespace tunnel_client {

void NumberStanding::clash(u64) { state_ = State::kDoubted; }

bool NumberStanding::held(u64) {
    state_ = State::kDoubted;
    if (held_told_) return false;
    held_told_ = true;
    return true;
}

bool NumberStanding::carried(u64 now) {
    // Later datagrams must leave since_ alone, or steady traffic would put off the end for ever.
    if (state_ != State::kDoubted) return false;
    state_ = State::kCarrying;
    since_ = now;
    return true;
}

bool NumberStanding::own_again(u64 now, u64* due_in) {
    *due_in = 0;
    if (state_ != State::kCarrying) return false;
    // A time another thread took before ours may be the earlier.
    const u64 own = now > since_ ? now - since_ : 0;
    if (own < kOwnForMs) {
        *due_in = kOwnForMs - own;
        return false;
    }
    state_ = State::kOwn;
    held_told_ = false;
    return true;
}

}  // namespace tunnel_client
