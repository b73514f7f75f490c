#include "tunnel/relay_silence.h"

namespace tunnel_client {

u64 RelaySilence::line_after(u32 k) {
    constexpr u32 n = sizeof kLinesMs / sizeof kLinesMs[0];
    return k < n ? kLinesMs[k] : kLinesMs[n - 1] + (k - n + 1) * kLineEveryMs;
}

bool RelaySilence::heard(u64 now) {
    heard_at_ = now;
    const bool told = state_ != State::kHeard;
    state_ = State::kHeard;
    lines_ = 0;
    return told;
}

bool RelaySilence::sent(bool no_route) {
    no_route_ = no_route;
    if (!no_route || state_ == State::kNetworkDownTold) return false;
    state_ = State::kNetworkDownTold;
    return true;
}

bool RelaySilence::line_due(u64 now) {
    const u64 q = quiet(now);
    if (no_route_ || q < line_after(lines_)) return false;
    while (q >= line_after(lines_)) ++lines_;
    // Once this computer's network is told, its end is what is told next.
    if (state_ == State::kHeard) state_ = State::kSilenceTold;
    return true;
}

u64 RelaySilence::next_line_in(u64 now) const {
    const u64 q = quiet(now), after = line_after(lines_);
    return q < after ? after - q : 0;
}

}  // namespace tunnel_client
