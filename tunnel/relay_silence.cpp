/*
 * Two times drive this: heard_at_ for when to ask the relay, counted_from_ for what the player is
 * told, which a network's return also moves. Sends report through went and no_route, while a timer
 * polls line_due, then next_line_in.
 */
#include "tunnel/relay_silence.h"

namespace tunnel_client {

u64 RelaySilence::line_after(u32 k) {
    constexpr u32 n = sizeof kLinesMs / sizeof kLinesMs[0];
    // Past the table, k = 4 gives 60000 + 1 * 60000 = 120000.
    return k < n ? kLinesMs[k] : kLinesMs[n - 1] + (k - n + 1) * kLineEveryMs;
}

bool RelaySilence::heard(u64 now) {
    // The sends cannot have reached it: this is no answer to them.
    if (state_ == State::kNetworkDown) return false;
    const bool told = state_ != State::kHeard;
    state_ = State::kHeard;
    heard_at_ = counted_from_ = now;
    lines_ = 0;
    return told;
}

void RelaySilence::went(u64 now) {
    if (state_ != State::kNetworkDown) return;
    state_ = State::kNetworkBack;
    counted_from_ = now;
}

bool RelaySilence::no_route() {
    switch (state_) {
        case State::kHeard:
        case State::kSilenceTold:
            state_ = State::kNetworkDown;
            lines_ = 0;  // the silence's lines start again after the return
            return true;
        case State::kNetworkBack:
            state_ = State::kNetworkDown;
            return false;
        case State::kBackSilenceTold:
            // lines_ stays: with one line told, the next return waits for 10 s of silence, not 4.
            state_ = State::kNetworkDown;
            return true;
        case State::kNetworkDown:
            return false;
    }
    return false;
}

bool RelaySilence::line_due(u64 now) {
    if (state_ == State::kNetworkDown) return false;
    const u64 q = told_quiet(now);
    // A late call at 35 s with lines_ at 0 tells one line and leaves lines_ at 3.
    if (q < line_after(lines_)) return false;
    while (q >= line_after(lines_)) ++lines_;
    if (state_ == State::kHeard) state_ = State::kSilenceTold;
    if (state_ == State::kNetworkBack) state_ = State::kBackSilenceTold;
    return true;
}

u64 RelaySilence::next_line_in(u64 now) const {
    if (state_ == State::kNetworkDown) return 0;
    const u64 q = told_quiet(now), after = line_after(lines_);
    return q < after ? after - q : 0;
}

}  // namespace tunnel_client
