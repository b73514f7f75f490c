#include "runtime/ipx_tunnel.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/guest_access.h"
#include "runtime/guest_memory.h"
#include "runtime/ipv4_names.h"
#include "runtime/log.h"
#include "runtime/mach.h"
#include "tunnel/tunnel_e2e.h"
#include "tunnel/tunnel_wire.h"
#include "runtime/wsock32.h"

namespace {

constexpr u32 kRelayHostMax = 255;
constexpr u16 kAfIpx = 6;
constexpr u32 kSockaddrIpxSize = 14;

namespace tw = tunnel_wire;

// The host sends a keep-alive of its own when it has sent nothing for this
// long (the relay's own period once a coded game's welcome names it), so a
// router that keeps a mapping only for outgoing traffic keeps it.
constexpr u64 kKeepaliveMs = 20000;
// A hello or a join the relay has not answered goes again this often.
constexpr u64 kRetryMs = 500;
// A join that draws no welcome this long starts again from a hello: its
// cookie may have gone stale.
constexpr u64 kJoinGiveUpMs = 5000;
// An "unknown" of our session may be forged by anyone who sees its number:
// the host asks the relay, which only the relay that knows the session can
// answer, kDoubtAsks times over at least kDoubtMs (or kDoubtRoundTrips of
// the path's round trip, if longer), and keeps the session when the answer
// or any datagram of the session that holds comes meanwhile. Only then does
// it join again, and no sooner than kUnknownRejoinMs after the last time an
// "unknown" had it join.
constexpr u64 kDoubtMs = 250;
constexpr u64 kDoubtRoundTrips = 4;
constexpr u32 kDoubtAsks = 3;
constexpr u64 kUnknownRejoinMs = 1000;
// Heard nothing of the relay this long, the host asks it (the relay's
// probe, and an ask in a coded game), and again this often while the
// silence lasts: a small datagram or two every few seconds.
constexpr u64 kQuietAskMs = 2500;
// The player is told of a silence this long, then at the next of these and
// every kSilenceLineEveryMs after the last.
constexpr u64 kSilenceLinesMs[] = {4000, 10000, 30000, 60000};
constexpr u64 kSilenceLineEveryMs = 60000;
// The tunnel's event lines in the player's log, at most this many a minute;
// the next minute's first line tells how many were left out.
constexpr u32 kLinesPerMinute = 8;
constexpr u64 kLineMinuteMs = 60000;
// A join the relay refused is asked again, from a hello, after this long.
constexpr u64 kRefusedRetryMs = 10000;
// Another player on our number is told in the log at most this often: two
// hosts on one number may take it from each other all the while.
constexpr u64 kSharedLineMs = 60000;
// Datagrams read from the socket at a time, then taken under the lock.
constexpr u32 kReadsPerPass = 64;
// Reads the thread makes in a row before it keeps its deadlines again: a
// flood that never lets the socket empty still leaves it time for them.
constexpr u32 kBatchesPerPass = 16;
// Room for the game's datagrams among a flood while the thread is between
// reads; the system may give less.
constexpr int kReceiveRoom = 1 << 20;
// While the game has read this recently its reads take what comes, and the
// thread only looks this often for what they left (the two would only wake
// each other); but for this long after it found a batch or more waiting, a
// flood, it reads what comes as it comes.
constexpr u64 kGameReadsMs = 50;
constexpr u64 kGameLeftMs = 2;
constexpr u64 kFloodMs = 1000;
// A socket the network tells of errors (ICMP, which anyone may forge) wakes
// the thread for each: for this long after one the thread looks only every
// kGameLeftMs, so a flood of them costs it no more than a game's reads do.
constexpr u64 kErrorsMs = 1000;
// Reads that report only such an error made again in a row: the error is
// gone with the read that told it.
constexpr u32 kRereads = 4;
// Ports the host tries to bind its tunnel socket to by number before it
// takes the system's choice, which a dissolved connection gives back.
constexpr u32 kPortTries = 8;

IpxTunnel tunnel{};
std::string relay_named;  // HOST:PORT as the player gave it, for lines
std::mutex setup_mutex;
std::atomic<bool> setup_done{false};

u64 steady_ms() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}
std::atomic<u64 (*)()> clock_now{steady_ms};

u64 now_ms() { return clock_now.load(std::memory_order_relaxed)(); }

// Milliseconds from then to now; none when then is the later, as a time
// another thread took after ours may be.
u64 since(u64 now, u64 then) { return now > then ? now - then : 0; }

// A datagram for the game (id: its sender) or for the relay (id: its
// receiver).
struct Slot {
    u16 id;
    u16 size;
    u8 bytes[kTunnelMaxPayload];
};

// A bounded queue of datagrams, oldest first, its room made once.
class Ring {
public:
    explicit Ring(u32 slots) : slots_(slots) {}
    bool empty() const { return count_ == 0; }
    bool full() const { return count_ == slots_.size(); }
    const Slot& front() const { return slots_[head_]; }
    void pop() {
        head_ = (head_ + 1) % slots_.size();
        --count_;
    }
    void push(u16 id, const u8* bytes, u32 size) {
        Slot& s = slots_[(head_ + count_++) % slots_.size()];
        s.id = id;
        s.size = static_cast<u16>(size);
        std::memcpy(s.bytes, bytes, size);
    }
    void clear() { head_ = count_ = 0; }

private:
    std::vector<Slot> slots_;
    u32 head_ = 0;
    u32 count_ = 0;
};

// Where a coded game's join stands.
enum class Step { kHello, kJoin, kJoined };

// What one read of the socket takes.
struct Batch {
    mmsghdr messages[kReadsPerPass];
    iovec parts[kReadsPerPass];
    sockaddr_in sources[kReadsPerPass];
    u8 bytes[kReadsPerPass][tw::kLargest];
};

// The tunnel once it is on. `lock` guards every field below it: the
// tunnel's thread holds it while it takes or answers a batch of datagrams or keeps
// a deadline, the game's socket calls while they send or take a datagram.
// Neither waits for anything under it, and the thread never takes the big
// guest lock, so no guest code runs under it and the two locks never wait
// for each other.
struct Live {
    int fd = -1;    // the tunnel's own socket to the relay
    int wake = -1;  // eventfd: the thread is to stop, or to look at its deadlines
    std::thread thread;

    // Held by whoever reads the socket, from the read until what it read is
    // taken, so datagrams are taken in the order they came; taken before
    // `lock`, and by the game's calls only when free.
    std::mutex reading;
    Batch batch;

    std::mutex lock;
    bool stop = false;
    tw::GameKeys keys;
    std::unique_ptr<tw::Session> session;     // a coded game
    std::unique_ptr<tunnel_e2e::Layer> ends;  // its players' own layer
    std::string tag;                          // the game's tag for lines
    Step step = Step::kHello;
    u8 asking[tw::kJoinSize];  // the hello or join that goes again
    size_t asking_size = 0;
    u64 asked_at = 0;
    u64 step_since = 0;
    u64 last_sent = 0;
    std::atomic<u64> game_read_at{0};  // also read by the thread without the lock
    std::atomic<u64> errors_at{0};     // the socket last told an error of the network's
    bool connected = false;            // to the relay: the system drops what others send
    std::string refused;               // why the relay last refused the join, said once
    bool refusal_told = false;         // and a refusal's line was not left out
    u64 refused_until = 0;             // when to ask again
    std::string open_refused;  // why the relay refused the open game, said until it carries it
    u64 shared_said_at = 0;    // the line of another player on our number
    bool shared_said = false;
    Ring inbox{kTunnelInboxSlots};
    Ring waiting{kTunnelWaitingSlots};
    u64 lost = 0;
    u64 dropped = 0;  // arrivals the full inbox had no room for
    // An "unknown" of the joined session, not yet acted on, and whether the
    // relay has shown since that it knows the session.
    bool doubted = false;
    bool shown_alive = false;
    u64 doubted_at = 0;
    u32 doubt_asks = 0;   // asks sent since the doubt began
    u64 ask_sent_at = 0;  // the last ask's
    u64 round_trip = 0;   // the path's, as last measured: hello to cookie, ask to answer
    // When the relay was last heard (a datagram that holds), when a quiet
    // relay was last asked, and the lines that told the player of the
    // silence since.
    u64 heard_at = 0;
    u64 quiet_asked_at = 0;
    u32 silence_lines = 0;
    u8 probe_nonce[tw::kNonce] = {};  // of the last probe
    bool probed = false;
    u64 unknown_rejoin_at = 0;
    bool unknown_rejoined = false;
    u64 unknowns_not_sent = 0;
    u64 lines_since = 0;
    u32 lines = 0;
    u64 lines_left_out = 0;
};
// Made at the set-up and kept for the run: the thread may still run while
// the process ends.
Live* live = nullptr;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal number at p, taken to its low 16 bits; p moves past the digits.
u16 read_decimal(const char*& p) {
    u32 value = 0;
    while (is_digit(*p)) value = (value * 10 + static_cast<u32>(*p++ - '0')) & 0xFFFF;
    return static_cast<u16>(value);
}

// A relay port is 1 to 65535 in decimal digits and nothing else: any other
// value would send every datagram to a port nobody named.
bool parse_port(const char* text, u16* port) {
    if (!is_digit(*text)) return false;
    u32 value = 0;
    for (; is_digit(*text); ++text) {
        value = value * 10 + static_cast<u32>(*text - '0');
        if (value > 0xFFFF) return false;
    }
    if (*text != '\0' || value == 0) return false;
    *port = htons(static_cast<u16>(value));
    return true;
}

bool is_peer(u16 id) {
    if (id == 0) return false;
    for (i32 i = 0; i < tunnel.peer_count; ++i)
        if (tunnel.peers[i] == id) return true;
    return false;
}

// Numbers each followed by one separator; 0, the own id and repeats are
// skipped, so a broadcast reaches each peer once.
void parse_peers(const char* p) {
    while (*p && tunnel.peer_count < static_cast<i32>(kTunnelMaxPeers) && is_digit(*p)) {
        const u16 id = read_decimal(p);
        if (id != 0 && id != tunnel.own_id && !is_peer(id)) tunnel.peers[tunnel.peer_count++] = id;
        if (*p) ++p;
    }
}

sockaddr_in relay_address() {
    sockaddr_in relay{};
    relay.sin_family = AF_INET;
    relay.sin_addr.s_addr = tunnel.relay_address;
    relay.sin_port = tunnel.relay_port;
    return relay;
}

// The functions below that take a Live run with its lock held.

// 1, 10, 100, ...: a line for what may come in floods tells the count then.
bool is_tenfold(u64 n) {
    while (n >= 10 && n % 10 == 0) n /= 10;
    return n == 1;
}

// An event line of the tunnel's, within its budget; false when left out.
__attribute__((format(printf, 2, 3))) bool say(Live& t, const char* format, ...) {
    const u64 now = now_ms();
    if (now - t.lines_since >= kLineMinuteMs || t.lines_since == 0) {
        if (t.lines_left_out)
            hle_log("[wsock32] tunnel: %llu lines left out in the last minute",
                    static_cast<unsigned long long>(t.lines_left_out));
        t.lines_since = now;
        t.lines = 0;
        t.lines_left_out = 0;
    }
    if (t.lines >= kLinesPerMinute) {
        ++t.lines_left_out;
        return false;
    }
    ++t.lines;
    va_list args;
    va_start(args, format);
    hle_vlog(format, args);
    va_end(args);
    return true;
}

// The relay has told that another host plays as our number (either of its
// notices, or the open game's refusal): once a minute, and again soon if
// the budget left it out.
void number_shared(Live& t, u64 now) {
    if (t.shared_said && now - t.shared_said_at < kSharedLineMs) return;
    t.shared_said = say(t,
                        "[wsock32] tunnel: another player also plays as number %u in this game: "
                        "one of you should choose another number",
                        tunnel.own_id);
    t.shared_said_at = now;
}

// The relay's refusal of an open-game datagram: said once, and again only
// after the relay has carried the game meanwhile.
void open_refused(Live& t, const u8* datagram, size_t size, u64 now) {
    const std::string why = tw::open_refusal_text(datagram, size);
    if (why.empty()) return;
    if (datagram[kTunnelHeader] == tw::kOpenIdTaken) return number_shared(t, now);
    if (why != t.open_refused &&
        say(t, "[wsock32] tunnel: the relay refused this game: %s", why.c_str()))
        t.open_refused = why;
}

void lost(Live& t, const char* why) {
    ++t.lost;
    if (net_trace_on())
        hle_log("[net] tunnel: a datagram to the relay is lost (%s), %llu so far", why,
                static_cast<unsigned long long>(t.lost));
}

// The socket takes datagrams only from the relay once connected to it. A
// connected socket keeps the source address it was given, which the host
// may have lost meanwhile: a send that fails for want of it connects it
// anew. The port stays: it was bound by number.
void connect_relay(Live& t) {
    sockaddr none{};
    none.sa_family = AF_UNSPEC;
    (void)::connect(t.fd, &none, sizeof none);
    const sockaddr_in relay = relay_address();
    t.connected = ::connect(t.fd, reinterpret_cast<const sockaddr*>(&relay), sizeof relay) == 0;
}

// What the network may say of an earlier datagram (an ICMP error, which
// anyone who knows the flow may forge, and which a connected socket tells
// its next call): the same error again from the send made anew is the
// host's own way that failed.
bool network_said(int error) {
    switch (error) {
        case ECONNREFUSED:
        case EHOSTUNREACH:
        case ENETUNREACH:
        case ENOPROTOOPT:
        case EPROTO:
        case EHOSTDOWN:
        case ENONET:
        case EACCES:
        case EPERM:
            return true;
        default:
            return false;
    }
}

// Whether the socket has told such an error within kErrorsMs.
bool errors_lately(const Live& t, u64 now) {
    const u64 at = t.errors_at.load(std::memory_order_relaxed);
    return at != 0 && since(now, at) < kErrorsMs;
}

// One datagram to the relay as it is; a failure is the network's loss. A
// send that may have told an earlier datagram's error goes again, once.
void send_raw(Live& t, const u8* datagram, size_t size) {
    const sockaddr_in relay = relay_address();
    const u64 now = now_ms();
    t.last_sent = now;
    if (errors_lately(t, now)) {
        // Errors keep coming: one waiting would fail this send.
        int pending = 0;
        socklen_t n = sizeof pending;
        (void)::getsockopt(t.fd, SOL_SOCKET, SO_ERROR, &pending, &n);
    }
    for (bool again = false;; again = true) {
        if (::sendto(t.fd, datagram, size, MSG_NOSIGNAL | MSG_DONTWAIT,
                     reinterpret_cast<const sockaddr*>(&relay), sizeof relay) >= 0)
            break;
        const int error = errno;
        if (network_said(error)) {
            t.errors_at.store(now, std::memory_order_relaxed);
            if (!again) continue;
        }
        lost(t, std::strerror(error));
        // Full: only busy. Else the host may have lost its address, or
        // its way from it: connected anew, the port stays.
        if (error != EAGAIN && error != ENOBUFS) connect_relay(t);
        return;
    }
    if (!t.connected) connect_relay(t);
}

// Sends the hello or join under way, and again until it is answered.
void ask(Live& t, u64 now) {
    t.asked_at = now;
    send_raw(t, t.asking, t.asking_size);
}

// Joins from the start with a session that knows nothing of any before it,
// so no datagram goes on a session the relay has forgotten.
void join_anew(Live& t, u64 now) {
    t.doubted = false;
    t.session = std::make_unique<tw::Session>(t.keys, tunnel.own_id);
    t.step = Step::kHello;
    t.step_since = now;
    t.asking_size = t.session->hello(t.asking);
    ask(t, now);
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
        u8 sealed[kTunnelMaxPayload + tw::kEndOverhead];
        const size_t m = t.ends->seal(receiver, payload, n, sealed);
        if (m) send_raw(t, datagram, t.session->seal(receiver, sealed, m, datagram));
        return;
    }
    tw::put16(datagram, tunnel.own_id);
    tw::put16(datagram + 2, receiver);
    std::memcpy(datagram + kTunnelHeader, payload, n);
    send_raw(t, datagram, kTunnelHeader + n);
}

void send_keepalive(Live& t) {
    u8 keepalive[tw::kDataOverhead];
    if (t.session) {
        send_raw(t, keepalive, t.session->seal(0, nullptr, 0, keepalive));
        return;
    }
    tw::put16(keepalive, tunnel.own_id);
    tw::put16(keepalive + 2, 0);
    send_raw(t, keepalive, tw::kHeader);
}

// Asks the relay to show that it knows the session.
void send_ask(Live& t, u64 now) {
    u8 out[tw::kAskSize];
    send_raw(t, out, t.session->ask(out));
    t.ask_sent_at = now;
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

// The relay has sent something that holds.
void heard(Live& t, u64 now) {
    t.heard_at = now;
    // Outside the minute's budget, as the silence's lines are: a silence
    // told is always told over, and each comes only after seconds of it.
    if (t.silence_lines)
        hle_log("[wsock32] tunnel: the relay at %s answers again", relay_named.c_str());
    t.silence_lines = 0;
}

// How long the relay may be silent before the player is told for the
// (k+1)th time.
u64 silence_line_after(u32 k) {
    constexpr u32 n = sizeof kSilenceLinesMs / sizeof kSilenceLinesMs[0];
    return k < n ? kSilenceLinesMs[k] : kSilenceLinesMs[n - 1] + (k - n + 1) * kSilenceLineEveryMs;
}

// Asks a relay that has been silent a while, and tells the player when the
// silence lasts; answers the milliseconds until its next duty. A coded game
// that has not joined yet asks with its hellos and joins.
u64 keep_silence(Live& t, u64 now) {
    // A refused join waits to ask again: the relay has answered.
    if (t.session && t.refused_until) t.heard_at = now;
    const u64 quiet = since(now, t.heard_at);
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
    if (quiet >= silence_line_after(t.silence_lines)) {
        // Outside the minute's budget, as its end is: a few lines a minute.
        hle_log("[wsock32] tunnel: the relay at %s has not answered for %llu s; asking again",
                relay_named.c_str(), static_cast<unsigned long long>(quiet / 1000));
        while (quiet >= silence_line_after(t.silence_lines)) ++t.silence_lines;
    }
    return std::min(next, silence_line_after(t.silence_lines) - quiet);
}

void deliver(Live& t, u16 sender, const u8* payload, u32 n) {
    if (t.inbox.full()) {
        ++t.dropped;
        if (net_trace_on())
            hle_log("[net] tunnel: %llu datagrams dropped, the game reads none",
                    static_cast<unsigned long long>(t.dropped));
        return;
    }
    t.inbox.push(sender, payload, n);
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
                t.refusal_told |= say(
                    t, "[wsock32] tunnel: the relay refused this game: %s; asking again every %llu s",
                    why.c_str(), static_cast<unsigned long long>(kRefusedRetryMs / 1000));
            t.refused = why;
            t.refused_until = now + kRefusedRetryMs;
            break;
        }
        case Opened::kWelcome:
            t.refused.clear();
            t.step = Step::kJoined;
            // A refusal told stands until the join is: outside the budget,
            // once for each refusal told.
            if (t.refusal_told)
                hle_log("[wsock32] tunnel: joined game %s as id %u", t.tag.c_str(), tunnel.own_id);
            else
                say(t, "[wsock32] tunnel: joined game %s as id %u", t.tag.c_str(), tunnel.own_id);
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
                t.doubted_at = now;
                t.doubt_asks = 0;
                // A game's read may have taken it: the thread keeps the time.
                const u64 one = 1;
                (void)!::write(t.wake, &one, sizeof one);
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
    if (length < static_cast<ssize_t>(kTunnelHeader) || length > static_cast<ssize_t>(tw::kLargest))
        return;
    if (source_length < sizeof source || source.sin_family != AF_INET ||
        source.sin_addr.s_addr != tunnel.relay_address || source.sin_port != tunnel.relay_port)
        return;
    const size_t size = static_cast<size_t>(length);
    u16 from = 0;
    const u8* payload = nullptr;
    size_t n = 0;
    u8 plain[kTunnelMaxPayload];
    if (is_probe_answer(t, datagram, size)) return heard(t, now);
    if (t.session) {
        const auto what = t.session->open(datagram, size, &from, &payload, &n);
        // An "unknown" anyone could send; all else that opens holds.
        if (what != tw::Session::Opened::kNothing && what != tw::Session::Opened::kUnknown)
            heard(t, now);
        if (what != tw::Session::Opened::kData) return answer_relay(t, what, datagram, size, now);
        t.shown_alive = true;
        // Only what a player sealed is the game's, whatever the relay says.
        if (n > kTunnelMaxPayload + tw::kEndOverhead ||
            t.ends->open(from, payload, n, plain, &n) != tunnel_e2e::Layer::Opened::kTaken)
            return end_dropped(t, from);
        payload = plain;
    } else {
        if (size > kTunnelMaxDatagram) return;
        from = tw::get16(datagram);
        const u16 to = tw::get16(datagram + 2);
        if (from == 0 && tw::coded_kind(datagram, size) == tw::kOpenRefusal) {
            heard(t, now);
            return open_refused(t, datagram, size, now);
        }
        if (to == tunnel.own_id) {
            t.open_refused.clear();  // the relay carries the game
            heard(t, now);
        }
        if (from == 0 && to == tunnel.own_id && size == kTunnelHeader) return send_keepalive(t);
        if (to != tunnel.own_id) return;
        payload = datagram + kTunnelHeader;
        n = size - kTunnelHeader;
    }
    if (is_peer(from)) deliver(t, from, payload, static_cast<u32>(n));
}

// Resends what the relay has not answered and keeps the mapping; answers
// the milliseconds until the next such duty.
u64 keep_time(Live& t, u64 now) {
    u64 doubt = kKeepaliveMs;  // until the doubt is settled; the session goes on meanwhile
    if (t.session && t.doubted) {
        const u64 wait = std::max(kDoubtMs, kDoubtRoundTrips * t.round_trip);
        const u64 due = std::max(t.doubted_at + wait,
                                 t.unknown_rejoined ? t.unknown_rejoin_at + kUnknownRejoinMs : 0);
        if (t.shown_alive) {
            t.doubted = false;
            if (is_tenfold(++t.unknowns_not_sent))
                say(t,
                    "[wsock32] tunnel: an \"unknown\" of our session that the relay did not "
                    "send (%llu so far)",
                    static_cast<unsigned long long>(t.unknowns_not_sent));
        } else if (now >= due) {
            say(t, "[wsock32] tunnel: the relay no longer knows our session; joining again");
            t.unknown_rejoined = true;
            t.unknown_rejoin_at = now;
            join_anew(t, now);
        } else {
            // Asked again a few times, in case an ask or its answer is lost.
            const u64 gap = wait / kDoubtAsks;
            if (t.doubt_asks < kDoubtAsks && now - t.ask_sent_at >= gap) {
                send_ask(t, now);
                ++t.doubt_asks;
            }
            doubt = due - now;
            if (t.doubt_asks < kDoubtAsks) doubt = std::min(doubt, t.ask_sent_at + gap - now);
        }
    }
    doubt = std::min(doubt, keep_silence(t, now));
    if (t.session && t.step != Step::kJoined) {
        if (t.refused_until) {
            if (now < t.refused_until) return t.refused_until - now;
            t.refused_until = 0;
            join_anew(t, now);
        }
        if (now - t.asked_at >= kRetryMs) {
            if (t.step == Step::kJoin && now - t.step_since >= kJoinGiveUpMs)
                join_anew(t, now);
            else
                ask(t, now);
        }
        return std::min(doubt, t.asked_at + kRetryMs - now);
    }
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
u32 read_batch(Live& t) {
    Batch& b = t.batch;
    for (u32 i = 0; i < kReadsPerPass; ++i) {
        b.parts[i] = {b.bytes[i], sizeof b.bytes[i]};
        msghdr& m = b.messages[i].msg_hdr;
        m = msghdr{};
        m.msg_name = &b.sources[i];
        m.msg_namelen = sizeof b.sources[i];
        m.msg_iov = &b.parts[i];
        m.msg_iovlen = 1;
    }
    // MSG_TRUNC: each length is the datagram's own, however long. A read
    // that only tells the network's word of an earlier datagram is made
    // again: the datagrams wait behind it.
    for (u32 reads = 0; reads <= kRereads; ++reads) {
        const int got =
            ::recvmmsg(t.fd, b.messages, kReadsPerPass, MSG_DONTWAIT | MSG_TRUNC, nullptr);
        if (got > 0) return static_cast<u32>(got);
        if (got == 0 || !network_said(errno)) return 0;
        t.errors_at.store(now_ms(), std::memory_order_relaxed);
    }
    return 0;
}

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
            (since(then, t->game_read_at.load(std::memory_order_relaxed)) < kGameReadsMs ||
             errors_lately(*t, then));
        u64 wait = due > then ? std::min<u64>(due - then, kKeepaliveMs) : 0;
        if (look) wait = std::min(wait, kGameLeftMs);
        pollfd p[2] = {{t->wake, POLLIN, 0}, {t->fd, POLLIN, 0}};
        ::poll(p, look ? 1 : 2, static_cast<int>(wait));
        const bool woken = p[0].revents & POLLIN;
        if (woken) {
            u64 count;
            (void)!::read(t->wake, &count, sizeof count);
        }
        // An error the network told is read with the datagrams, and so
        // forgotten.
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

// Binds fd to a port the system chooses, by its number: a port the system
// gave at a connect or a bind to port 0 goes back when the connection is
// dissolved, and the relay would see the player move at each reconnect.
bool bind_own_port(int fd) {
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    for (u32 tries = 0; tries < kPortTries; ++tries) {
        sockaddr_in chosen = any;
        socklen_t n = sizeof chosen;
        const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const bool got = probe >= 0 &&
                         ::bind(probe, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0 &&
                         ::getsockname(probe, reinterpret_cast<sockaddr*>(&chosen), &n) == 0;
        if (probe >= 0) ::close(probe);
        if (!got) break;
        // Another may take it meanwhile: then another port.
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&chosen), sizeof chosen) == 0) return true;
        if (errno != EADDRINUSE) return false;
    }
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0;
}

// The tunnel's socket and thread; false, with its line, when the host has
// no socket for it.
bool start(std::unique_ptr<tw::Session> session, const tw::GameKeys& keys, const std::string& tag) {
    auto t = std::make_unique<Live>();
    t->fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    t->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (t->fd >= 0)
        (void)::setsockopt(t->fd, SOL_SOCKET, SO_RCVBUF, &kReceiveRoom, sizeof kReceiveRoom);
    if (t->fd < 0 || t->wake < 0 || !bind_own_port(t->fd)) {
        hle_log("[wsock32] tunnel: cannot open its socket: %s", std::strerror(errno));
        if (t->fd >= 0) ::close(t->fd);
        if (t->wake >= 0) ::close(t->wake);
        return false;
    }
    // Unconnected (no route to the relay yet), it still takes only the
    // relay's datagrams, and the first send connects it.
    connect_relay(*t);
    t->keys = keys;
    if (session)
        t->ends =
            std::make_unique<tunnel_e2e::Layer>(keys.end_key.data(), tunnel.own_id, tunnel.peers,
                                                static_cast<size_t>(tunnel.peer_count));
    t->session = std::move(session);
    t->tag = tag;
    const u64 now = now_ms();
    t->last_sent = now;
    t->heard_at = now;
    if (t->session) join_anew(*t, now);
    live = t.release();
    live->thread = std::thread(run, live);
    return true;
}

// Host work only (the big guest lock is released meanwhile).
void read_setup() {
    const char* relay = std::getenv("HLE_TUNNEL");
    const char* id = std::getenv("HLE_TUNNEL_ID");
    const char* peers = std::getenv("HLE_TUNNEL_PEERS");
    if (!relay || !id || !peers) return;
    const char* colon = std::strrchr(relay, ':');
    if (!colon || colon == relay || static_cast<u32>(colon - relay) > kRelayHostMax) return;
    const std::string host(relay, static_cast<size_t>(colon - relay));
    u16 port = 0;
    if (!parse_port(colon + 1, &port)) return;
    u32 address = 0;
    if (!resolve_ipv4(host, &address)) {
        hle_log("[wsock32] tunnel: cannot resolve %s", host.c_str());
        return;
    }
    IpxTunnel t{};
    t.relay_address = address;
    t.relay_port = port;
    const char* p = id;
    t.own_id = read_decimal(p);
    tunnel = t;
    parse_peers(peers);
    if (tunnel.own_id == 0) {
        tunnel = IpxTunnel{};
        return;
    }
    const char* code = std::getenv("HLE_TUNNEL_CODE");
    const std::string normalised = tw::normalise_code(code ? code : "");
    tw::GameKeys keys;
    std::unique_ptr<tw::Session> session;
    std::string tag;
    if (!normalised.empty()) {
        if (!tw::game_keys(normalised, &keys)) {
            hle_log("[wsock32] tunnel: cannot make the game code's keys");
            tunnel = IpxTunnel{};
            return;
        }
        session = std::make_unique<tw::Session>(keys, tunnel.own_id);
        tag = tw::game_tag(keys.public_key.data());
    }
    relay_named = host + ":" + std::to_string(ntohs(port));
    hle_log("[wsock32] tunnel: id %u via %s:%u, %d peers", tunnel.own_id, host.c_str(), ntohs(port),
            tunnel.peer_count);
    if (session) hle_log("[wsock32] tunnel: a game of its own by its code (game %s)", tag.c_str());
    if (!start(std::move(session), keys, tag)) {
        tunnel = IpxTunnel{};
        return;
    }
    tunnel.on = 1;
}

u32 fail(i32 code) {
    wsa_set_error(code);
    return kSocketError;
}

}  // namespace

void setup_tunnel() {
    if (setup_done.load(std::memory_order_acquire)) return;
    // The relay may be a name to look up; other guest threads run meanwhile.
    mach_block();
    {
        std::lock_guard<std::mutex> guard(setup_mutex);
        if (!setup_done.load(std::memory_order_relaxed)) {
            read_setup();
            setup_done.store(true, std::memory_order_release);
        }
    }
    mach_unblock();
}

const IpxTunnel& ipx_tunnel() { return tunnel; }

u64 tunnel_lost() {
    if (!live) return 0;
    std::lock_guard<std::mutex> guard(live->lock);
    return live->lost;
}

u64 tunnel_end_dropped() {
    if (!live) return 0;
    std::lock_guard<std::mutex> guard(live->lock);
    return live->ends ? live->ends->dropped() : 0;
}

u16 tunnel_port() {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    if (!tunnel_on() || ::getsockname(live->fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) return 0;
    return ntohs(a.sin_port);
}

bool tunnel_on() { return setup_done.load(std::memory_order_acquire) && tunnel.on; }

void tunnel_reset() {
    std::lock_guard<std::mutex> guard(setup_mutex);
    if (live) {
        {
            std::lock_guard<std::mutex> stop(live->lock);
            live->stop = true;
        }
        const u64 one = 1;
        (void)!::write(live->wake, &one, sizeof one);
        live->thread.join();
        ::close(live->fd);
        ::close(live->wake);
        delete live;
        live = nullptr;
    }
    tunnel = IpxTunnel{};
    clock_now.store(steady_ms, std::memory_order_relaxed);
    setup_done.store(false, std::memory_order_release);
}

void tunnel_clock_for_tests(u64 (*clock)()) {
    clock_now.store(clock ? clock : steady_ms, std::memory_order_relaxed);
}

void tunnel_node(u16 id, u8* node) {
    node[0] = 0x0A;
    node[1] = 0x00;
    node[2] = static_cast<u8>(id >> 8);
    node[3] = static_cast<u8>(id);
    node[4] = 0x00;
    node[5] = 0x00;
}

u32 tunnel_sendto(GuestAddress data, u32 n, GuestAddress to) {
    u8 node[kIpxNodeSize];
    const u8* payload = guest_span(data, n);
    if (!guest_copy_in(node, to + 6, sizeof node) || (n && !payload)) return fail(kWsaEfault);
    const bool broadcast = std::all_of(node, node + sizeof node, [](u8 b) { return b == 0xFF; });
    const u16 id = static_cast<u16>(node[2] << 8 | node[3]);
    u32 answer = n;
    if ((broadcast || (node[0] == 0x0A && node[1] == 0x00 && is_peer(id))) &&
        n > kTunnelMaxPayload) {
        answer = fail(kWsaEmsgsize);
    } else if (broadcast) {
        std::lock_guard<std::mutex> guard(live->lock);
        for (i32 i = 0; i < tunnel.peer_count; ++i)
            send_datagram(*live, tunnel.peers[i], payload, n);
    } else if (node[0] == 0x0A && node[1] == 0x00 && is_peer(id)) {
        std::lock_guard<std::mutex> guard(live->lock);
        send_datagram(*live, id, payload, n);
    }
    if (net_trace_on())
        hle_log("[net] tunnel sendto %02x%02x%02x%02x %u bytes -> %d", node[0], node[1], node[2],
                node[3], n, static_cast<int>(answer));
    return answer;
}

u32 tunnel_recvfrom(GuestAddress buffer, u32 len, GuestAddress from, GuestAddress fromlen,
                    u16 socket_number) {
    Slot got;
    {
        std::lock_guard<std::mutex> guard(live->lock);
        pump_for_game(*live);
        if (live->inbox.empty()) return fail(kWsaEwouldblock);
        const Slot& s = live->inbox.front();
        got.id = s.id;
        got.size = s.size;
        std::memcpy(got.bytes, s.bytes, s.size);
        live->inbox.pop();
    }
    const u32 copied = std::min<u32>(got.size, len);
    // The caller has checked every buffer; a failed copy here would only
    // mean the guest freed it meanwhile, on this very thread.
    if (copied && !guest_copy_out(buffer, got.bytes, copied)) return fail(kWsaEfault);
    if (from) {
        u8 address[kSockaddrIpxSize] = {};
        const u16 family = kAfIpx;
        std::memcpy(address, &family, 2);
        tunnel_node(got.id, address + 6);
        std::memcpy(address + 12, &socket_number, 2);
        guest_copy_out(from, address, sizeof address);
    }
    if (fromlen) guest_put<u32>(fromlen, kSockaddrIpxSize);
    if (net_trace_on()) hle_log("[net] tunnel recvfrom %u %d bytes", got.id, int(got.size));
    return copied;
}

u32 tunnel_waiting_payload() {
    std::lock_guard<std::mutex> guard(live->lock);
    pump_for_game(*live);
    return live->inbox.empty() ? 0 : live->inbox.front().size;
}

bool tunnel_has_waiting() {
    std::lock_guard<std::mutex> guard(live->lock);
    pump_for_game(*live);
    return !live->inbox.empty();
}

void tunnel_forget_waiting() {
    std::lock_guard<std::mutex> guard(live->lock);
    live->inbox.clear();
}
