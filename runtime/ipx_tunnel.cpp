#include "runtime/ipx_tunnel.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "runtime/guest_access.h"
#include "runtime/guest_memory.h"
#include "runtime/log.h"
#include "runtime/mach.h"
#include "runtime/wsock32.h"

namespace {

constexpr u32 kRelayHostMax = 255;
constexpr u16 kAfIpx = 6;
constexpr u32 kSockaddrIpxSize = 14;

IpxTunnel tunnel{};
std::mutex setup_mutex;
std::atomic<bool> setup_done{false};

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

bool resolve_relay(const std::string& host, u32* address) {
    in_addr numeric{};
    if (inet_pton(AF_INET, host.c_str(), &numeric) == 1) {
        *address = numeric.s_addr;
        return true;
    }
    if (is_loopback_name(host.c_str())) {
        *address = htonl(INADDR_LOOPBACK);
        return true;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return false;
    bool ok = false;
    for (const addrinfo* a = found; a; a = a->ai_next) {
        if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in)) {
            *address = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
            ok = true;
            break;
        }
    }
    freeaddrinfo(found);
    return ok;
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
    if (!resolve_relay(host, &address)) {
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
    tunnel.on = 1;
    hle_log("[wsock32] tunnel: id %u via %s:%u, %d peers", tunnel.own_id, host.c_str(), ntohs(port),
            tunnel.peer_count);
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

ssize_t send_datagram(int fd, u16 receiver, const u8* payload, u32 n) {
    u8 datagram[kTunnelMaxDatagram];
    datagram[0] = static_cast<u8>(tunnel.own_id >> 8);
    datagram[1] = static_cast<u8>(tunnel.own_id);
    datagram[2] = static_cast<u8>(receiver >> 8);
    datagram[3] = static_cast<u8>(receiver);
    std::memcpy(datagram + kTunnelHeader, payload, n);
    const sockaddr_in relay = relay_address();
    return socket_send(fd, datagram, kTunnelHeader + n, reinterpret_cast<const sockaddr*>(&relay),
                       sizeof relay, socket_blocking(fd));
}

// A datagram of length bytes (its full length, MSG_TRUNC) is delivered only
// from the relay, whole, to the own id, from a peer. A longer one than the
// tunnel carries is not a tunnel datagram: cut, its payload would be wrong.
bool accepted(const u8* datagram, ssize_t length, const sockaddr_in& source,
              socklen_t source_length, u16* sender) {
    if (length < static_cast<ssize_t>(kTunnelHeader) ||
        length > static_cast<ssize_t>(kTunnelMaxDatagram))
        return false;
    if (source_length < sizeof source || source.sin_family != AF_INET ||
        source.sin_addr.s_addr != tunnel.relay_address || source.sin_port != tunnel.relay_port)
        return false;
    const u16 from = static_cast<u16>(datagram[0] << 8 | datagram[1]);
    const u16 to = static_cast<u16>(datagram[2] << 8 | datagram[3]);
    if (to != tunnel.own_id || !is_peer(from)) return false;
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

bool tunnel_on() { return setup_done.load(std::memory_order_acquire) && tunnel.on; }

void tunnel_reset() {
    std::lock_guard<std::mutex> guard(setup_mutex);
    tunnel = IpxTunnel{};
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
        else if (send_datagram(fd, id, payload, n) < 0)
            answer = fail(errno_to_wsa(errno));
    }
    if (net_trace_on())
        hle_log("[net] tunnel sendto %02x%02x%02x%02x %u bytes -> %d", node[0], node[1], node[2],
                node[3], n, static_cast<int>(answer));
    return answer;
}

u32 tunnel_recvfrom(int fd, GuestAddress buffer, u32 len, GuestAddress from, GuestAddress fromlen,
                    u16 socket_number) {
    u8 datagram[kTunnelMaxDatagram];
    for (u32 drops = 0; drops < kTunnelMaxDrops; ++drops) {
        sockaddr_in source{};
        socklen_t source_length = sizeof source;
        const ssize_t length = ::recvfrom(fd, datagram, sizeof datagram, MSG_DONTWAIT | MSG_TRUNC,
                                          reinterpret_cast<sockaddr*>(&source), &source_length);
        if (length < 0) return fail(errno_to_wsa(errno));
        u16 sender = 0;
        if (!accepted(datagram, length, source, source_length, &sender)) continue;
        const u32 payload = static_cast<u32>(length) - kTunnelHeader;
        const u32 copied = std::min(payload, len);
        // The caller has checked every buffer; a failed copy here would
        // only mean the guest freed it meanwhile, on this very thread.
        if (copied && !guest_copy_out(buffer, datagram + kTunnelHeader, copied))
            return fail(kWsaEfault);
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
    u8 datagram[kTunnelMaxDatagram];
    for (u32 drops = 0; drops < kTunnelMaxDrops; ++drops) {
        sockaddr_in source{};
        socklen_t source_length = sizeof source;
        const ssize_t length =
            ::recvfrom(fd, datagram, sizeof datagram, MSG_DONTWAIT | MSG_PEEK | MSG_TRUNC,
                       reinterpret_cast<sockaddr*>(&source), &source_length);
        if (length < 0) return 0;
        u16 sender = 0;
        if (accepted(datagram, length, source, source_length, &sender))
            return static_cast<u32>(length) - kTunnelHeader;
        // What recvfrom would drop is dropped now, so the count is one that
        // recvfrom then delivers.
        ::recv(fd, datagram, 1, MSG_DONTWAIT);
    }
    return 0;
}
