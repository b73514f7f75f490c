// What the host tells the player of the relay's silence and of this
// computer's network, in the player's log, outside the minute's budget (a
// few lines a minute at most): a silence of 4 s, then at 10, 30 and 60 s
// and every minute after; a send that finds no way to the relay (no route,
// no link) as this computer's network, once, and never as the relay's
// silence meanwhile; and the end of either as the relay answering again.
#pragma once

#include "common/int_types.h"

namespace tunnel_client {

class RelaySilence {
public:
    static constexpr u64 kLinesMs[] = {4000, 10000, 30000, 60000};
    static constexpr u64 kLineEveryMs = 60000;

    enum class State {
        kHeard,            // nothing told since the relay was last heard
        kSilenceTold,      // its silence, lines() times
        kNetworkDownTold,  // this computer's network
    };

    explicit RelaySilence(u64 now) : heard_at_(now) {}

    // The relay sent something that holds: true when a silence or this
    // computer's network was told, so its end is to be.
    bool heard(u64 now);
    // The relay has answered, and the host waits by its word meanwhile (a
    // refused join): no silence.
    void waits_by_word(u64 now) { heard_at_ = now; }
    // A send went, or found no route: true when this computer's network is
    // to be told now.
    bool sent(bool no_route);
    // How long the relay has been quiet.
    u64 quiet(u64 now) const { return now > heard_at_ ? now - heard_at_ : 0; }
    // True when a line of the silence is due now (never while the sends
    // find no route); it counts as told.
    bool line_due(u64 now);
    // The milliseconds until the next line of the silence may be due.
    u64 next_line_in(u64 now) const;

    State state() const { return state_; }
    u32 lines() const { return lines_; }

private:
    // How long the relay may be silent before the player is told for the
    // (k+1)th time.
    static u64 line_after(u32 k);

    State state_ = State::kHeard;
    u64 heard_at_;
    u32 lines_ = 0;
    bool no_route_ = false;  // the last send's
};

}  // namespace tunnel_client
