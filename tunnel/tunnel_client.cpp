// The tunnel's sends, its checks of what the relay sends, its lines about
// them, and its thread; a coded game's join and session are client_join.cpp.
#include "tunnel/tunnel_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tunnel/client_live.h"
#include "tunnel/tunnel_e2e.h"
#include "tunnel/tunnel_lines.h"

namespace tunnel_client {
namespace detail {

// Heard nothing of the relay this long, the host asks it (the relay's
// probe, and an ask in a coded game), and again this often while the
// silence lasts: a small datagram or two every few seconds. It asks on while
// this computer's network is down (each ask fails at once, for nothing), so
// a game on a loading screen, which sends nothing of its own, sees the
// link's return at its next ask, at most this long after it, and that ask
// draws the relay's answer.
constexpr u64 kQuietAskMs = 2500;
// Another player on our number is told in the log at most this often: two
// hosts on one number may take it from each other all the while.
constexpr u64 kSharedLineMs = 60000;
// Reads the thread makes in a row before it keeps its deadlines again: a
// flood that never lets the socket empty still leaves it time for them.
constexpr u32 kBatchesPerPass = 16;
// While the game has read this recently its reads take what comes, and the
// thread only looks this often for what they left (the two would only wake
// each other); but for this long after it found a batch or more waiting, a
// flood, it reads what comes as it comes.
constexpr u64 kGameReadsMs = 50;
constexpr u64 kGameLeftMs = 2;
constexpr u64 kFloodMs = 1000;
// The open game's relay silent this long while the game sends: it may
// hold our number for another address and wait for this one's proof, which
// a nonce keep-alive asks for. Asked about this often, with a datagram of
// the nonce keep-alive's size, while the silence lasts.
constexpr u64 kNonceAskMs = 1000;

Setup setup;

u64 steady_ms() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}
std::atomic<u64 (*)()> clock_now{steady_ms};

u64 now_ms() { return clock_now.load(std::memory_order_relaxed)(); }

// Made at the set-up and kept for the run: the thread may still run while
// the process ends.
Live* live = nullptr;

bool trace_on() { return setup.output.trace_on && setup.output.trace_on(); }

bool is_peer(u16 id) {
    if (id == 0) return false;
    for (u32 i = 0; i < setup.peer_count; ++i)
        if (setup.peers[i] == id) return true;
    return false;
}

sockaddr_in relay_address() {
    sockaddr_in relay{};
    relay.sin_family = AF_INET;
    relay.sin_addr.s_addr = setup.relay_address;
    relay.sin_port = setup.relay_port;
    return relay;
}

bool say(Live& t, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const bool said = t.budget.say(setup.output, now_ms(), format, args);
    va_end(args);
    return said;
}

// The relay has told that another host plays as our number (either of its
// notices, or the open game's refusal): once a minute, and again soon if
// the budget left it out.
void number_shared(Live& t, u64 now) {
    t.number.clash(now);
    if (t.shared_said && now - t.shared_said_at < kSharedLineMs) return;
    t.shared_said = say(t, tunnel_lines::kSharedNumber, setup.own_id);
    t.shared_said_at = now;
}

// The relay's refusal of an open-game datagram: said once, and again only
// after the relay has carried the game meanwhile.
void open_refused(Live& t, const u8* datagram, size_t size, u64 now) {
    const std::string why = tw::open_refusal_text(datagram, size);
    if (why.empty()) return;
    if (datagram[tw::kHeader] == tw::kOpenIdTaken) return number_shared(t, now);
    // Our own earlier port, which an older relay gives up once it is
    // silent: no other player. Once an episode, outside the budget as its
    // end is.
    if (datagram[tw::kHeader] == tw::kOpenIdOfEarlierPort) {
        if (t.number.held(now)) tell(setup.output, tunnel_lines::kEarlierPort, setup.own_id);
        return;
    }
    if (why != t.open_refused && say(t, tunnel_lines::kOpenRefused, why.c_str()))
        t.open_refused = why;
}

void lost(Live& t, const char* why) {
    ++t.lost;
    if (trace_on())
        tell(setup.output, "[net] tunnel: a datagram to the relay is lost (%s), %llu so far", why,
             static_cast<unsigned long long>(t.lost));
}

// One datagram to the relay as it is; a failure is the network's loss.
// A send that fails for want of a route is this computer's network, told
// once until the relay is heard again, outside the minute's budget as the
// silence's lines are; the first that goes through after it is the
// network's return, from which the relay's silence is counted.
void send_raw(Live& t, const u8* datagram, size_t size) {
    t.last_sent = now_ms();
    const RelaySocket::Sent sent = t.sock.send(datagram, size);
    if (sent == RelaySocket::Sent::kSent) return t.silence.went(t.last_sent);
    const bool tell_down = sent == RelaySocket::Sent::kNoRoute && t.silence.no_route();
    const char* why = std::strerror(errno);
    lost(t, why);
    if (!tell_down) return;
    tell(setup.output, tunnel_lines::kNetworkDown, why, setup.relay_named.c_str());
}

// A payload to a peer: sealed or framed, it goes at once; before a coded
// game's welcome it waits, the oldest lost when too many wait.
void send_datagram(Live& t, u16 receiver, const u8* payload, u32 n) {
    u8 datagram[tw::kLargest];
    if (t.session) {
        if (t.step != Step::kJoined) {
            if (t.waiting.full()) {
                t.waiting.pop();
                lost(t, "too many wait for the relay's welcome");
            }
            t.waiting.push(receiver, payload, n);
            return;
        }
        u8 sealed[tw::kMaxPayload + tw::kEndOverhead];
        const size_t m = t.ends->seal(receiver, payload, n, sealed);
        if (m) send_raw(t, datagram, t.session->seal(receiver, sealed, m, datagram));
        return;
    }
    tw::put16(datagram, setup.own_id);
    tw::put16(datagram + 2, receiver);
    std::memcpy(datagram + tw::kHeader, payload, n);
    send_raw(t, datagram, tw::kHeader + n);
    const u64 now = now_ms();
    if (t.silence.quiet(now) >= kNonceAskMs && since(now, t.nonce_asked_at) >= kNonceAskMs) {
        // A nonce the relay never made: its answer is a fresh one.
        u8 ask[tw::kNonceKeepaliveSize] = {};
        tw::put16(ask, setup.own_id);
        t.nonce_asked_at = now;
        send_raw(t, ask, sizeof ask);
    }
}

void send_keepalive(Live& t) {
    u8 keepalive[tw::kDataOverhead];
    if (t.session) {
        send_raw(t, keepalive, t.session->seal(0, nullptr, 0, keepalive));
        return;
    }
    tw::put16(keepalive, setup.own_id);
    tw::put16(keepalive + 2, 0);
    send_raw(t, keepalive, tw::kHeader);
}

// The open game's nonce keep-alive, answered with its nonce: it shows the
// relay that this host hears it at this address, which a forger cannot.
void answer_nonce(Live& t, const u8* nonce) {
    u8 answer[tw::kNonceKeepaliveSize];
    tw::put16(answer, setup.own_id);
    tw::put16(answer + 2, 0);
    std::memcpy(answer + tw::kHeader, nonce, tw::kOpenNonce);
    send_raw(t, answer, sizeof answer);
}

// The relay's probe, which it answers to its source.
void send_probe(Live& t) {
    u8 out[tw::kProbeSize];
    t.probed = true;
    tw::random_bytes(t.probe_nonce, sizeof t.probe_nonce);
    tw::write_probe(out, t.probe_nonce);
    send_raw(t, out, sizeof out);
}

bool is_probe_answer(const Live& t, const u8* datagram, size_t size) {
    u8 alive[tw::kProbeSize];
    tw::write_probe(alive, t.probe_nonce);
    tw::answer_probe(alive);
    return t.probed && size == sizeof alive && std::memcmp(datagram, alive, sizeof alive) == 0;
}

// The thread is to look at its deadlines: a game's read may have taken
// what moved one.
void wake_thread(Live& t) {
    const u64 one = 1;
    (void)!::write(t.wake, &one, sizeof one);
}

// The relay carried the game to us.
void carried(Live& t, u64 now) {
    if (t.number.carried(now)) wake_thread(t);
}

// The relay has sent something that holds.
void heard(Live& t, u64 now) {
    // Outside the minute's budget, as the silence's lines are: a silence
    // told is always told over, and each comes only after seconds of it.
    if (t.silence.heard(now))
        tell(setup.output, tunnel_lines::kAnswersAgain, setup.relay_named.c_str());
}

// Asks a relay that has been silent a while, and tells the player when the
// silence lasts; answers the milliseconds until its next duty. A coded game
// that has not joined yet asks with its hellos and joins.
u64 keep_silence(Live& t, u64 now) {
    // A refused join waits to ask again: the relay has answered.
    if (t.session && t.refused_until) t.silence.waits_by_word(now);
    const u64 quiet = t.silence.quiet(now);
    u64 next = kKeepaliveMs;
    if (quiet < kQuietAskMs) {
        next = kQuietAskMs - quiet;
    } else if (!t.session || t.step == Step::kJoined) {
        if (now - t.quiet_asked_at >= kQuietAskMs) {
            // The ask also finds a relay that restarted meanwhile; the
            // probe is answered by a relay from before asks too.
            if (t.session) send_ask(t, now);
            send_probe(t);
            t.quiet_asked_at = now;
        }
        next = t.quiet_asked_at + kQuietAskMs - now;
    }
    if (t.silence.line_due(now))
        tell(setup.output, tunnel_lines::kNotAnswered, setup.relay_named.c_str(),
             static_cast<unsigned long long>(t.silence.told_quiet(now) / 1000));
    const u64 line_in = t.silence.next_line_in(now);
    return line_in ? std::min(next, line_in) : next;
}

void deliver(Live& t, u16 sender, const u8* payload, u32 n) {
    if (t.inbox.full()) {
        ++t.dropped;
        if (trace_on())
            tell(setup.output, "[net] tunnel: %llu datagrams dropped, the game reads none",
                 static_cast<unsigned long long>(t.dropped));
        return;
    }
    t.inbox.push(sender, payload, n);
}

// A datagram the relay carried that no player sealed, or one taken before:
// counted, and told within the budget.
void end_dropped(Live& t, u16 from) {
    const tunnel_e2e::Layer::Counts& c = t.ends->counts();
    if (!is_tenfold(t.ends->dropped())) return;
    say(t,
        "[wsock32] tunnel: dropped a datagram said to be from id %u that no player sealed or "
        "that came before (%llu so far: %llu forged, %llu again or too late)",
        from, static_cast<unsigned long long>(t.ends->dropped()),
        static_cast<unsigned long long>(c.forged + c.stranger),
        static_cast<unsigned long long>(c.replayed));
}

// A datagram of length bytes (its full length, MSG_TRUNC) reaches the game
// only from the relay, whole, to the own id, from a peer, and in a coded
// game only under the session's proof. A longer one than the tunnel carries
// is not a tunnel datagram: cut, its payload would be wrong. The relay's
// own datagrams are answered here.
void take(Live& t, const u8* datagram, ssize_t length, const sockaddr_in& source,
          socklen_t source_length, u64 now) {
    if (length < static_cast<ssize_t>(tw::kHeader) || length > static_cast<ssize_t>(tw::kLargest))
        return;
    if (source_length < sizeof source || source.sin_family != AF_INET ||
        source.sin_addr.s_addr != setup.relay_address || source.sin_port != setup.relay_port)
        return;
    const size_t size = static_cast<size_t>(length);
    u16 from = 0;
    const u8* payload = nullptr;
    size_t n = 0;
    u8 plain[tw::kMaxPayload];
    if (is_probe_answer(t, datagram, size)) return heard(t, now);
    if (t.session) {
        const auto what = t.session->open(datagram, size, &from, &payload, &n);
        // An "unknown" anyone could send; all else that opens holds.
        if (what != tw::Session::Opened::kNothing && what != tw::Session::Opened::kUnknown)
            heard(t, now);
        if (what != tw::Session::Opened::kData) return answer_relay(t, what, datagram, size, now);
        t.shown_alive = true;
        carried(t, now);
        // Only what a player sealed is the game's, whatever the relay says.
        if (n > tw::kMaxPayload + tw::kEndOverhead ||
            t.ends->open(from, payload, n, plain, &n) != tunnel_e2e::Layer::Opened::kTaken)
            return end_dropped(t, from);
        payload = plain;
    } else {
        if (size > tw::kOpenLargest) return;
        from = tw::get16(datagram);
        const u16 to = tw::get16(datagram + 2);
        if (from == 0 && tw::coded_kind(datagram, size) == tw::kOpenRefusal) {
            heard(t, now);
            return open_refused(t, datagram, size, now);
        }
        if (to == setup.own_id) {
            t.open_refused.clear();  // the relay carries the game
            heard(t, now);
            carried(t, now);
        }
        if (from == 0 && to == setup.own_id && size == tw::kHeader) return send_keepalive(t);
        if (from == 0 && to == setup.own_id && size == tw::kNonceKeepaliveSize)
            return answer_nonce(t, datagram + tw::kHeader);
        if (to != setup.own_id) return;
        payload = datagram + tw::kHeader;
        n = size - tw::kHeader;
    }
    if (is_peer(from)) deliver(t, from, payload, static_cast<u32>(n));
}

// Resends what the relay has not answered and keeps the mapping; answers
// the milliseconds until the next such duty.
u64 keep_time(Live& t, u64 now) {
    u64 doubt = kKeepaliveMs;  // until the doubt is settled; the session goes on meanwhile
    u64 own_in = 0;
    if (t.number.own_again(now, &own_in)) {
        // Outside the budget: the launcher ends its banner of the clash by
        // it, and it comes at most once a clash or a hold.
        tell(setup.output, tunnel_lines::kOwnAgain, setup.own_id);
        t.shared_said = false;  // a new clash is told at once
    }
    if (own_in) doubt = own_in;
    doubt = std::min(doubt, keep_doubt(t, now));
    doubt = std::min(doubt, keep_silence(t, now));
    if (u64 next = 0; keep_join(t, now, &next)) return std::min(doubt, next);
    const u64 period =
        t.session && t.session->keepalive_s() ? t.session->keepalive_s() * u64(1000) : kKeepaliveMs;
    // A send in this pass stamped its own time, which may be past `now`.
    const u64 idle = since(now, t.last_sent);
    if (idle < period) return std::min(doubt, period - idle);
    send_keepalive(t);
    return std::min(doubt, period);
}

// Up to kReadsPerPass datagrams from the socket into the batch, with
// `reading` held: how many.
u32 read_batch(Live& t) { return t.sock.read(t.batch); }

// What read_batch read, with both locks held.
void take_batch(Live& t, u32 count) {
    const u64 now = now_ms();
    for (u32 i = 0; i < count; ++i) {
        const mmsghdr& m = t.batch.messages[i];
        take(t, t.batch.bytes[i], static_cast<ssize_t>(m.msg_len), t.batch.sources[i],
             m.msg_hdr.msg_namelen, now);
    }
}

// The thread empties the socket, a batch at a time, reading without the
// lock so the game's calls wait at most for one batch to be taken; a game's
// read that finds nothing queued reads too, unless the thread is at it, so
// a game that polls has its datagram without waiting for the thread.
// How many it read.
u32 drain(Live& t) {
    u32 read = 0;
    for (u32 batches = 0; batches < kBatchesPerPass; ++batches) {
        std::lock_guard<std::mutex> reader(t.reading);
        const u32 count = read_batch(t);
        read += count;
        if (count == 0) break;
        std::lock_guard<std::mutex> guard(t.lock);
        if (t.stop) break;
        take_batch(t, count);
        if (count < kReadsPerPass) break;
    }
    return read;
}

// What a game's read does first.
void pump_for_game(Live& t) {
    t.game_read_at.store(now_ms(), std::memory_order_relaxed);
    if (!t.inbox.empty()) return;
    std::unique_lock<std::mutex> reader(t.reading, std::try_to_lock);
    if (reader.owns_lock()) take_batch(t, read_batch(t));
}

void run(Live* t) {
    u64 due = 0;          // when keep_time wants the thread again
    u64 flood_until = 0;  // the thread reads as datagrams come
    for (;;) {
        const u64 then = now_ms();
        const bool look =
            then >= flood_until &&
            since(then, t->game_read_at.load(std::memory_order_relaxed)) < kGameReadsMs;
        u64 wait = due > then ? std::min<u64>(due - then, kKeepaliveMs) : 0;
        if (look) wait = std::min(wait, kGameLeftMs);
        pollfd p[2] = {{t->wake, POLLIN, 0}, {t->sock.fd(), POLLIN, 0}};
        ::poll(p, look ? 1 : 2, static_cast<int>(wait));
        const bool woken = p[0].revents & POLLIN;
        if (woken) {
            u64 count;
            (void)!::read(t->wake, &count, sizeof count);
        }
        u32 read = 0;
        if (look || p[1].revents) read = drain(*t);
        // What was taken may have moved a deadline; nothing else did.
        const u64 now = now_ms();
        if (read >= kReadsPerPass) flood_until = now + kFloodMs;
        if (!woken && read == 0 && now < due) continue;
        std::lock_guard<std::mutex> guard(t->lock);
        if (t->stop) return;
        // Read under the lock: a game's read may have taken a datagram, and
        // its time, since `now`.
        const u64 at = now_ms();
        due = at + keep_time(*t, at);
    }
}

// The tunnel's socket and thread; false, with its line, when the host has
// no socket for it.
bool start_live() {
    auto t = std::make_unique<Live>();
    t->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::string why;
    if (t->wake < 0 || !t->sock.open(relay_address(), &why)) {
        tell(setup.output, "[wsock32] tunnel: cannot open its socket: %s", std::strerror(errno));
        if (t->wake >= 0) ::close(t->wake);
        return false;
    }
    if (!why.empty())
        tell(setup.output,
             "[wsock32] tunnel: no port could be bound by number (%s); port %u, the system's "
             "choice, serves the run",
             why.c_str(), t->sock.port());
    t->keys = setup.keys;
    if (setup.coded) {
        t->session = std::make_unique<tw::Session>(setup.keys, setup.own_id);
        t->ends = std::make_unique<tunnel_e2e::Layer>(setup.keys.end_key.data(), setup.own_id,
                                                      setup.peers, setup.peer_count);
    }
    t->tag = setup.tag;
    const u64 now = now_ms();
    t->last_sent = now;
    t->silence = RelaySilence(now);
    if (t->session) join_anew(*t, now);
    live = t.release();
    live->thread = std::thread(run, live);
    return true;
}

}  // namespace detail

using namespace detail;

bool start(const Setup& s) {
    setup = s;
    if (start_live()) return true;
    setup = Setup{};
    return false;
}

void stop() {
    if (live) {
        {
            std::lock_guard<std::mutex> guard(live->lock);
            live->stop = true;
        }
        const u64 one = 1;
        (void)!::write(live->wake, &one, sizeof one);
        live->thread.join();
        ::close(live->wake);
        delete live;
        live = nullptr;
    }
    setup = Setup{};
    clock_now.store(steady_ms, std::memory_order_relaxed);
}

void set_clock(u64 (*clock)()) {
    clock_now.store(clock ? clock : steady_ms, std::memory_order_relaxed);
}

void send(u16 receiver, const u8* payload, u32 n) {
    std::lock_guard<std::mutex> guard(live->lock);
    send_datagram(*live, receiver, payload, n);
}

void send_to_all(const u8* payload, u32 n) {
    std::lock_guard<std::mutex> guard(live->lock);
    for (u32 i = 0; i < setup.peer_count; ++i) send_datagram(*live, setup.peers[i], payload, n);
}

bool take(Datagram* out) {
    std::lock_guard<std::mutex> guard(live->lock);
    pump_for_game(*live);
    if (live->inbox.empty()) return false;
    const Slot& s = live->inbox.front();
    out->sender = s.id;
    out->size = s.size;
    std::memcpy(out->bytes, s.bytes, s.size);
    live->inbox.pop();
    return true;
}

u32 waiting_payload() {
    std::lock_guard<std::mutex> guard(live->lock);
    pump_for_game(*live);
    return live->inbox.empty() ? 0 : live->inbox.front().size;
}

bool has_waiting() {
    std::lock_guard<std::mutex> guard(live->lock);
    pump_for_game(*live);
    return !live->inbox.empty();
}

void forget_waiting() {
    std::lock_guard<std::mutex> guard(live->lock);
    live->inbox.clear();
}

u64 lost() {
    if (!live) return 0;
    std::lock_guard<std::mutex> guard(live->lock);
    return live->lost;
}

u64 end_dropped() {
    if (!live) return 0;
    std::lock_guard<std::mutex> guard(live->lock);
    return live->ends ? live->ends->dropped() : 0;
}

u16 port() { return live ? live->sock.port() : 0; }

}  // namespace tunnel_client
