// Whether the host's number is its own on the relay, as the relay's words
// tell it. After another player on the number (either coded-game notice, or
// the open game's refusal of an id another address holds) or the relay's
// hold of the number for this computer's earlier port, the host tells once
// when the number has been its own again for kOwnForMs: the relay carried
// the game meanwhile and no new clash or refusal came.
#pragma once

#include "common/int_types.h"

namespace tunnel_client {

class NumberStanding {
public:
    static constexpr u64 kOwnForMs = 5000;

    enum class State {
        kOwn,       // nothing to tell
        kDoubted,   // a clash or a hold came, and the relay has carried nothing since
        kCarrying,  // the relay has carried the game since `since_`
    };

    // Another player on the number.
    void clash(u64 now);
    // The relay holds the number for this computer's earlier port: true when
    // that is to be told (once an episode).
    bool held(u64 now);
    // The relay carried the game to us: true when that starts the count to
    // kOwnForMs.
    bool carried(u64 now);
    // True once, when the number has been the host's own for kOwnForMs:
    // the episode ends. Else the milliseconds until it may (0: none due).
    bool own_again(u64 now, u64* due_in);

    State state() const { return state_; }

private:
    State state_ = State::kOwn;
    u64 since_ = 0;
    bool held_told_ = false;
};

}  // namespace tunnel_client
