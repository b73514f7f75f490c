// A coded game's join and session: the hello, the join with its proof,
// what the relay's own datagrams ask for, and an "unknown" doubted until the
// relay shows it knows nothing of the session.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "tunnel/client_live.h"
#include "tunnel/tunnel_lines.h"

namespace tunnel_client::detail {
namespace {

// A hello or a join the relay has not answered goes again this often.
constexpr u64 kRetryMs = 500;
// A join that draws no welcome this long starts again from a hello: its
// cookie may have gone stale.
constexpr u64 kJoinGiveUpMs = 5000;
// A join the relay refused is asked again, from a hello, after this long.
constexpr u64 kRefusedRetryMs = 10000;
// An "unknown" of our session may be forged by anyone who sees its number:
// the host asks the relay, which only the relay that knows the session can
// answer, kDoubtAsks times over at least kDoubtMs (or kDoubtRoundTrips of
// the path's round trip, if longer), and keeps the session when the answer
// or any datagram of the session that holds comes meanwhile. It joins again
// once that time is up and the relay has said "unknown" again since the
// first ask (a relay that forgot the session says so to each ask), and no
// sooner than kUnknownRejoinMs after the last time an "unknown" had it
// join. A relay silent all the while may only be slow (a flood fills its
// queue): it is asked on for up to kSilentDoubtMs before the host joins
// again all the same.
constexpr u64 kDoubtMs = 250;
constexpr u64 kDoubtRoundTrips = 4;
constexpr u32 kDoubtAsks = 3;
constexpr u64 kUnknownRejoinMs = 1000;
constexpr u64 kSilentDoubtMs = 3000;

// Sends the hello or join under way, and again until it is answered.
void ask(Live& t, u64 now) {
    t.asked_at = now;
    send_raw(t, t.asking, t.asking_size);
}

}  // namespace

// Joins from the start with a session that knows nothing of any before it,
// so no datagram goes on a session the relay has forgotten.
void join_anew(Live& t, u64 now) {
    t.doubted = false;
    t.session = std::make_unique<tw::Session>(t.keys, setup.own_id);
    t.step = Step::kHello;
    t.step_since = now;
    t.asking_size = t.session->hello(t.asking);
    ask(t, now);
}

// Asks the relay to show that it knows the session.
void send_ask(Live& t, u64 now) {
    u8 out[tw::kAskSize];
    send_raw(t, out, t.session->ask(out));
    t.ask_sent_at = now;
}

// What the relay's own datagrams to a coded game ask for.
void answer_relay(Live& t, tw::Session::Opened what, const u8* datagram, size_t size, u64 now) {
    using Opened = tw::Session::Opened;
    u8 out[tw::kJoinSize];
    switch (what) {
        case Opened::kCookie:
            // One join for the hello under way; a cookie for a hello sent
            // again changes nothing.
            if (t.step != Step::kHello) break;
            t.round_trip = now - t.asked_at;
            if (const size_t n = t.session->join(datagram, size, out)) {
                std::memcpy(t.asking, out, n);
                t.asking_size = n;
                t.step = Step::kJoin;
                t.step_since = now;
                ask(t, now);
            }
            break;
        case Opened::kRefused: {
            const std::string why = tw::refusal_text(datagram, size);
            if (why != t.refused)
                t.refusal_told |= say(t, tunnel_lines::kRefused, why.c_str(),
                                      static_cast<unsigned long long>(kRefusedRetryMs / 1000));
            t.refused = why;
            t.refused_until = now + kRefusedRetryMs;
            break;
        }
        case Opened::kWelcome:
            t.refused.clear();
            carried(t, now);
            t.step = Step::kJoined;
            // A refusal told stands until the join is: outside the budget,
            // once for each refusal told.
            if (t.refusal_told)
                tell(setup.output, tunnel_lines::kJoined, t.tag.c_str(), setup.own_id);
            else
                say(t, tunnel_lines::kJoined, t.tag.c_str(), setup.own_id);
            t.refusal_told = false;
            for (; !t.waiting.empty(); t.waiting.pop()) {
                const Slot& s = t.waiting.front();
                send_datagram(t, s.id, s.bytes, s.size);
            }
            break;
        case Opened::kUnknown:
            // The relay has forgotten the session (it restarted, or another
            // join took the number), or someone says so in its name: see
            // keep_time.
            if (!t.doubted) {
                t.doubted = true;
                t.shown_alive = false;
                t.said_again = false;
                t.doubted_at = now;
                t.doubt_asks = 0;
                // A game's read may have taken it: the thread keeps the time.
                wake_thread(t);
            } else if (t.doubt_asks > 0) {
                t.said_again = true;
            }
            break;
        case Opened::kKeepalive:
            t.shown_alive = true;
            send_keepalive(t);
            break;
        case Opened::kChallenge:
            t.shown_alive = true;
            if (const size_t n = t.session->answer_challenge(datagram, size, out))
                send_raw(t, out, n);
            break;
        case Opened::kNotice:
            // Taken from us or from another: the rest goes on as before.
            if (datagram[tw::kDataHead] == tw::kNumberTaken ||
                datagram[tw::kDataHead] == tw::kNumberWasElsewhere)
                number_shared(t, now);
            break;
        case Opened::kAnswer:
            t.shown_alive = true;
            t.round_trip = now - t.ask_sent_at;
            break;
        default:
            break;
    }
}

// An "unknown" not yet acted on: the relay is asked, and the session
// ended only when the relay shows nothing of it. The milliseconds until the
// doubt's next duty.
u64 keep_doubt(Live& t, u64 now) {
    u64 doubt = kKeepaliveMs;
    if (t.session && t.doubted) {
        const u64 wait = std::max(kDoubtMs, kDoubtRoundTrips * t.round_trip);
        const u64 due = std::max(t.doubted_at + wait,
                                 t.unknown_rejoined ? t.unknown_rejoin_at + kUnknownRejoinMs : 0);
        const u64 end = t.said_again ? due : std::max(due, t.doubted_at + kSilentDoubtMs);
        if (t.shown_alive) {
            t.doubted = false;
            if (is_tenfold(++t.unknowns_not_sent))
                say(t,
                    "[wsock32] tunnel: an \"unknown\" of our session that the relay did not "
                    "send (%llu so far)",
                    static_cast<unsigned long long>(t.unknowns_not_sent));
        } else if (now >= end) {
            say(t, "[wsock32] tunnel: the relay no longer knows our session; joining again");
            t.unknown_rejoined = true;
            t.unknown_rejoin_at = now;
            join_anew(t, now);
        } else {
            // Asked again and again, in case an ask or its answer is lost.
            const u64 gap = wait / kDoubtAsks;
            if (now - t.ask_sent_at >= gap) {
                send_ask(t, now);
                ++t.doubt_asks;
            }
            doubt = std::min(end - now, t.ask_sent_at + gap - now);
        }
    }
    return doubt;
}

// A coded game not yet joined asks again what the relay has not answered,
// and after a refusal waits its while: true, with the milliseconds until
// the next ask, while it has not joined.
bool keep_join(Live& t, u64 now, u64* next) {
    if (t.session && t.step != Step::kJoined) {
        if (t.refused_until) {
            if (now < t.refused_until) {
                *next = t.refused_until - now;
                return true;
            }
            t.refused_until = 0;
            join_anew(t, now);
        }
        if (now - t.asked_at >= kRetryMs) {
            if (t.step == Step::kJoin && now - t.step_since >= kJoinGiveUpMs)
                join_anew(t, now);
            else
                ask(t, now);
        }
        *next = t.asked_at + kRetryMs - now;
        return true;
    }
    return false;
}

}  // namespace tunnel_client::detail
