#include "runtime/ipx_tunnel.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "runtime/guest_access.h"
#include "runtime/guest_memory.h"
#include "runtime/ipv4_names.h"
#include "runtime/log.h"
#include "runtime/mach.h"
#include "runtime/tunnel_wire.h"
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
// How often a hello goes out while a coded game has not welcomed us.
constexpr u64 kHelloEveryMs = 500;

IpxTunnel tunnel{};
std::mutex setup_mutex;
std::atomic<bool> setup_done{false};

// A coded game's session and what the tunnel keeps between calls; every
// use is under the big guest lock.
struct TunnelState {
    std::unique_ptr<tw::Session> session;  // a coded game
    std::string tag;                       // the game's tag for lines
    int fd = -1;                           // the socket that speaks to the relay
    u64 last_sent = 0;
    u64 hello_at = 0;
    bool hello_out = false;
    u64 lost = 0;  // datagrams the host could not send
};
TunnelState state;

u64 now_ms() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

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
    state = TunnelState{};
    if (!normalised.empty()) {
        tw::GameKeys keys;
        if (!tw::game_keys(normalised, &keys)) {
            hle_log("[wsock32] tunnel: cannot make the game code's keys");
            tunnel = IpxTunnel{};
            return;
        }
        state.session = std::make_unique<tw::Session>(keys, tunnel.own_id);
        state.tag = tw::game_tag(keys.public_key.data());
    }
    tunnel.on = 1;
    hle_log("[wsock32] tunnel: id %u via %s:%u, %d peers", tunnel.own_id, host.c_str(), ntohs(port),
            tunnel.peer_count);
    if (state.session)
        hle_log("[wsock32] tunnel: a game of its own by its code (game %s)", state.tag.c_str());
}

u32 fail(i32 code) {
    wsa_set_error(code);
    return kSocketError;
}

sockaddr_in relay_address() {
    sockaddr_in relay{};
    relay.sin_family = AF_INET;
    relay.sin_addr.s_addr = tunnel.relay_address;
    relay.sin_port = tunnel.relay_port;
    return relay;
}

void lost(const char* why) {
    ++state.lost;
    if (net_trace_on())
        hle_log("[net] tunnel: a datagram to the relay is lost (%s), %llu so far", why,
                static_cast<unsigned long long>(state.lost));
}

// One datagram to the relay as it is; a failure is the network's loss.
void send_raw(int fd, const u8* datagram, size_t size) {
    const sockaddr_in relay = relay_address();
    state.last_sent = now_ms();
    if (socket_send(fd, datagram, static_cast<u32>(size), reinterpret_cast<const sockaddr*>(&relay),
                    sizeof relay, socket_blocking(fd)) < 0)
        lost(std::strerror(errno));
}

void say_hello(int fd, u64 now) {
    u8 hello[tw::kHelloSize];
    state.session->hello(hello);
    state.hello_at = now;
    state.hello_out = true;
    send_raw(fd, hello, sizeof hello);
}

// What the tunnel does of its own on each call: joins a coded game,
// and keeps the router's mapping with a keep-alive when it has been quiet.
void look_after(int fd) {
    const u64 now = now_ms();
    if (state.fd != fd) {
        state.fd = fd;
        state.last_sent = now;
        if (state.session) say_hello(fd, now);
        return;
    }
    tw::Session* session = state.session.get();
    if (session && !session->joined()) {
        if (now - state.hello_at >= kHelloEveryMs) say_hello(fd, now);
        return;
    }
    const u64 period =
        session && session->keepalive_s() ? session->keepalive_s() * u64(1000) : kKeepaliveMs;
    if (now - state.last_sent < period) return;
    u8 keepalive[tw::kDataOverhead];
    if (session) {
        send_raw(fd, keepalive, session->seal(0, nullptr, 0, keepalive));
    } else {
        tw::put16(keepalive, tunnel.own_id);
        tw::put16(keepalive + 2, 0);
        send_raw(fd, keepalive, tw::kHeader);
    }
}

// A datagram to a peer; before a coded game's welcome it is lost, as the
// game would lose one on the network.
void send_datagram(int fd, u16 receiver, const u8* payload, u32 n) {
    u8 datagram[tw::kLargest];
    if (state.session) {
        if (!state.session->joined()) {
            lost("the relay has not welcomed us yet");
            return;
        }
        send_raw(fd, datagram, state.session->seal(receiver, payload, n, datagram));
        return;
    }
    tw::put16(datagram, tunnel.own_id);
    tw::put16(datagram + 2, receiver);
    std::memcpy(datagram + kTunnelHeader, payload, n);
    send_raw(fd, datagram, kTunnelHeader + n);
}

// What the relay's own datagrams ask for: the next step of joining, or a
// keep-alive's answer.
void answer_relay(int fd, tw::Session::Opened what, const u8* datagram, size_t length) {
    using Opened = tw::Session::Opened;
    tw::Session* session = state.session.get();
    u8 out[tw::kJoinSize];
    switch (what) {
        case Opened::kCookie:
            if (const size_t n = session->join(datagram, length, out)) send_raw(fd, out, n);
            break;
        case Opened::kWelcome:
            hle_log("[wsock32] tunnel: joined game %s as id %u", state.tag.c_str(), tunnel.own_id);
            break;
        case Opened::kUnknown:
            // The relay restarted: join again.
            say_hello(fd, now_ms());
            break;
        case Opened::kKeepalive:
            send_raw(fd, out, session->seal(0, nullptr, 0, out));
            break;
        default:
            break;
    }
}

// A datagram of length bytes (its full length, MSG_TRUNC) is delivered only
// from the relay, whole, to the own id, from a peer, and in a coded game
// only under the session's proof. A longer one than the tunnel carries is
// not a tunnel datagram: cut, its payload would be wrong. The relay's own
// datagrams are answered here. take: whether a coded datagram's counter is
// taken (not on a look ahead).
bool accepted(int fd, const u8* datagram, ssize_t length, const sockaddr_in& source,
              socklen_t source_length, bool take, u16* sender, const u8** payload, u32* n) {
    if (length < static_cast<ssize_t>(kTunnelHeader) || length > static_cast<ssize_t>(tw::kLargest))
        return false;
    if (source_length < sizeof source || source.sin_family != AF_INET ||
        source.sin_addr.s_addr != tunnel.relay_address || source.sin_port != tunnel.relay_port)
        return false;
    const size_t size = static_cast<size_t>(length);
    u16 from = 0;
    if (state.session) {
        size_t inside = 0;
        const auto what = state.session->open(datagram, size, &from, payload, &inside, take);
        if (what != tw::Session::Opened::kData) {
            answer_relay(fd, what, datagram, size);
            return false;
        }
        *n = static_cast<u32>(inside);
    } else {
        if (size > kTunnelMaxDatagram) return false;
        from = tw::get16(datagram);
        const u16 to = tw::get16(datagram + 2);
        if (from == 0 && to == tunnel.own_id && size == kTunnelHeader) {
            u8 answer[kTunnelHeader];
            tw::put16(answer, tunnel.own_id);
            tw::put16(answer + 2, 0);
            send_raw(fd, answer, sizeof answer);
            return false;
        }
        if (to != tunnel.own_id) return false;
        *payload = datagram + kTunnelHeader;
        *n = static_cast<u32>(size - kTunnelHeader);
    }
    if (!is_peer(from)) return false;
    *sender = from;
    return true;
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

u64 tunnel_lost() { return state.lost; }

bool tunnel_on() { return setup_done.load(std::memory_order_acquire) && tunnel.on; }

void tunnel_reset() {
    std::lock_guard<std::mutex> guard(setup_mutex);
    tunnel = IpxTunnel{};
    state = TunnelState{};
    setup_done.store(false, std::memory_order_release);
}

void tunnel_node(u16 id, u8* node) {
    node[0] = 0x0A;
    node[1] = 0x00;
    node[2] = static_cast<u8>(id >> 8);
    node[3] = static_cast<u8>(id);
    node[4] = 0x00;
    node[5] = 0x00;
}

u32 tunnel_sendto(int fd, GuestAddress data, u32 n, GuestAddress to) {
    u8 node[kIpxNodeSize];
    const u8* payload = guest_span(data, n);
    if (!guest_copy_in(node, to + 6, sizeof node) || (n && !payload)) return fail(kWsaEfault);
    const bool broadcast = std::all_of(node, node + sizeof node, [](u8 b) { return b == 0xFF; });
    const u16 id = static_cast<u16>(node[2] << 8 | node[3]);
    look_after(fd);
    u32 answer = n;
    if (broadcast) {
        if (n > kTunnelMaxPayload) {
            answer = fail(kWsaEmsgsize);
        } else {
            for (i32 i = 0; i < tunnel.peer_count; ++i)
                send_datagram(fd, tunnel.peers[i], payload, n);
        }
    } else if (node[0] == 0x0A && node[1] == 0x00 && is_peer(id)) {
        if (n > kTunnelMaxPayload)
            answer = fail(kWsaEmsgsize);
        else
            send_datagram(fd, id, payload, n);
    }
    if (net_trace_on())
        hle_log("[net] tunnel sendto %02x%02x%02x%02x %u bytes -> %d", node[0], node[1], node[2],
                node[3], n, static_cast<int>(answer));
    return answer;
}

u32 tunnel_recvfrom(int fd, GuestAddress buffer, u32 len, GuestAddress from, GuestAddress fromlen,
                    u16 socket_number) {
    look_after(fd);
    u8 datagram[tw::kLargest];
    for (u32 drops = 0; drops < kTunnelMaxDrops; ++drops) {
        sockaddr_in source{};
        socklen_t source_length = sizeof source;
        const ssize_t length = ::recvfrom(fd, datagram, sizeof datagram, MSG_DONTWAIT | MSG_TRUNC,
                                          reinterpret_cast<sockaddr*>(&source), &source_length);
        if (length < 0) return fail(errno_to_wsa(errno));
        u16 sender = 0;
        const u8* inside = nullptr;
        u32 payload = 0;
        if (!accepted(fd, datagram, length, source, source_length, true, &sender, &inside,
                      &payload))
            continue;
        const u32 copied = std::min(payload, len);
        // The caller has checked every buffer; a failed copy here would
        // only mean the guest freed it meanwhile, on this very thread.
        if (copied && !guest_copy_out(buffer, inside, copied)) return fail(kWsaEfault);
        if (from) {
            u8 address[kSockaddrIpxSize] = {};
            const u16 family = kAfIpx;
            std::memcpy(address, &family, 2);
            tunnel_node(sender, address + 6);
            std::memcpy(address + 12, &socket_number, 2);
            guest_copy_out(from, address, sizeof address);
        }
        if (fromlen) guest_put<u32>(fromlen, kSockaddrIpxSize);
        if (net_trace_on()) hle_log("[net] tunnel recvfrom %u %d bytes", sender, int(payload));
        return copied;
    }
    return fail(kWsaEwouldblock);
}

u32 tunnel_waiting_payload(int fd) {
    look_after(fd);
    u8 datagram[tw::kLargest];
    for (u32 drops = 0; drops < kTunnelMaxDrops; ++drops) {
        sockaddr_in source{};
        socklen_t source_length = sizeof source;
        const ssize_t length =
            ::recvfrom(fd, datagram, sizeof datagram, MSG_DONTWAIT | MSG_PEEK | MSG_TRUNC,
                       reinterpret_cast<sockaddr*>(&source), &source_length);
        if (length < 0) return 0;
        u16 sender = 0;
        const u8* inside = nullptr;
        u32 payload = 0;
        if (accepted(fd, datagram, length, source, source_length, false, &sender, &inside,
                     &payload))
            return payload;
        // What recvfrom would drop is dropped now, so the count is one that
        // recvfrom then delivers.
        ::recv(fd, datagram, 1, MSG_DONTWAIT);
    }
    return 0;
}
