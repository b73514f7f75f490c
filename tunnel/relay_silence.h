// What the host tells the player of the relay's silence and of this
// computer's network, in the player's log, outside the minute's budget (a
// few lines a minute at most):
//
//   kHeard        the relay quiet 4 s: its silence, then at 10, 30 and
//                 60 s and every minute after (kSilenceTold)
//   kHeard, kSilenceTold
//                 a send finds no way to the relay (no route, no link):
//                 this computer's network, told (kNetworkDown)
//   kNetworkDown  no line at all; the first send that goes through is the
//                 link's return (kNetworkBack)
//   kNetworkBack  the relay's silence counted from the return, its lines as
//                 for any silence (kBackSilenceTold); a send without a route
//                 again is not told again (kNetworkDown)
//   kBackSilenceTold
//                 a send without a route is told again (kNetworkDown): the
//                 last line said the network was back
//   any but kNetworkDown
//                 the relay heard (kHeard): "answers again" when anything
//                 was told
//
// The time the network was down is never the relay's silence: it could not
// answer sends that never left. Nor is what comes from it meanwhile its
// answer (a datagram that waited in the socket, or one a route that works
// one way only lets in), so that ends nothing. A link that comes and goes
// again before the relay is heard goes on from the lines told since its
// first return, and its down line is told again only after a line of the
// silence, so a flapping link tells no more than twice what a silence does.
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
        kNetworkDown,      // this computer's network told; the sends find no route
        kNetworkBack,      // told, and a send went through since: lines() of the silence since
        kBackSilenceTold,  // ... and the relay's silence told since the return
    };

    explicit RelaySilence(u64 now) : heard_at_(now), counted_from_(now) {}

    // The relay sent something that holds: true when a silence or this
    // computer's network was told, so its end is to be.
    bool heard(u64 now);
    // The relay has answered, and the host waits by its word meanwhile (a
    // refused join): no silence.
    void waits_by_word(u64 now) { heard_at_ = counted_from_ = now; }
    // A send went through.
    void went(u64 now);
    // A send found no way to the relay: true when this computer's network
    // is to be told now.
    bool no_route();
    // How long the relay has been quiet, by which the host asks it: what
    // came while the sends found no route does not count.
    u64 quiet(u64 now) const { return since(now, heard_at_); }
    // The silence as it is told: from the network's return, if it came
    // back since the relay was heard.
    u64 told_quiet(u64 now) const { return since(now, counted_from_); }
    // True when a line of the silence is due now; it counts as told.
    bool line_due(u64 now);
    // The milliseconds until the next line of the silence may be due, 0
    // when none is (while the sends find no route).
    u64 next_line_in(u64 now) const;

    State state() const { return state_; }
    u32 lines() const { return lines_; }

private:
    // How long the relay may be silent before the player is told for the
    // (k+1)th time.
    static u64 line_after(u32 k);
    // A time another thread took before ours may be the earlier.
    static u64 since(u64 now, u64 then) { return now > then ? now - then : 0; }

    State state_ = State::kHeard;
    u64 heard_at_;
    u64 counted_from_;
    u32 lines_ = 0;
};

}  // namespace tunnel_client
