/*
 * Carries the guest's IPX datagrams over a relay. setup_tunnel reads the HLE_TUNNEL variables
 * once, fills the shared tunnel record and starts the tunnel client; the send and receive calls
 * then translate between guest buffers and that client. A peer's 16-bit id travels inside the IPX
 * node address, so tunnel_node and tunnel_sendto must agree on its layout. The record is written
 * under setup_mutex, and tunnel_on trusts it only once setup_done is set.
 */
#include "runtime/ipx_tunnel.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "runtime/guest_access.h"
#include "runtime/guest_memory.h"
#include "runtime/ipv4_names.h"
#include "runtime/log.h"
#include "runtime/mach.h"
#include "runtime/wsock32.h"
#include "tunnel/tunnel_client.h"
#include "tunnel/tunnel_wire.h"

namespace {

constexpr u32 kRelayHostMax = 255;
constexpr u16 kAfIpx = 6;
// Family 2 bytes, network 4, node 6 and socket 2, which puts the node at offset 6 and the socket
// at 12.
constexpr u32 kSockaddrIpxSize = 14;

namespace tw = tunnel_wire;
namespace tc = tunnel_client;

IpxTunnel tunnel{};
std::mutex setup_mutex;
std::atomic<bool> setup_done{false};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal number at p, taken to its low 16 bits; p moves past the digits.
u16 read_decimal(const char*& p) {
    // Masking at each digit keeps long input from overflowing: 65537 reads as 1.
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
        // Tested at each digit, so value never exceeds 655359 and cannot wrap, however long the
        // text.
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
    // With own id 1, "1,2,2,3" leaves peers 2 and 3. Parsing ends at the first non-digit where a
    // number should start, so "2, 3" yields only 2.
    while (*p && tunnel.peer_count < static_cast<i32>(kTunnelMaxPeers) && is_digit(*p)) {
        const u16 id = read_decimal(p);
        if (id != 0 && id != tunnel.own_id && !is_peer(id)) tunnel.peers[tunnel.peer_count++] = id;
        if (*p) ++p;
    }
}

// The text goes through "%s" so that a percent sign in it is not taken as a format.
void log_line(const char* text) { hle_log("%s", text); }

// Host work only (the big guest lock is released meanwhile).
void read_setup() {
    const char* relay = std::getenv("HLE_TUNNEL");
    const char* id = std::getenv("HLE_TUNNEL_ID");
    const char* peers = std::getenv("HLE_TUNNEL_PEERS");
    // Leaving early still counts as a finished setup: the environment is not read again until
    // tunnel_reset.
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
    // parse_peers appends to the global record and compares with its own_id, so the record must be
    // in place first.
    tunnel = t;
    parse_peers(peers);
    // An id without leading digits reads as 0, and so does 65536 after the mask; either leaves the
    // tunnel off.
    if (tunnel.own_id == 0) {
        tunnel = IpxTunnel{};
        return;
    }
    const char* code = std::getenv("HLE_TUNNEL_CODE");
    const std::string normalised = tw::normalise_code(code ? code : "");
    tc::Setup client;
    // No code starts an uncoded client. A code whose keys cannot be made turns the tunnel off
    // instead of falling back to an uncoded game.
    if (!normalised.empty()) {
        if (!tw::game_keys(normalised, &client.keys)) {
            hle_log("[wsock32] tunnel: cannot make the game code's keys");
            tunnel = IpxTunnel{};
            return;
        }
        client.coded = true;
        client.tag = tw::game_tag(client.keys.public_key.data());
    }
    client.relay_address = tunnel.relay_address;
    client.relay_port = tunnel.relay_port;
    client.relay_named = host + ":" + std::to_string(ntohs(port));
    client.own_id = tunnel.own_id;
    std::copy(tunnel.peers, tunnel.peers + tunnel.peer_count, client.peers);
    client.peer_count = static_cast<u32>(tunnel.peer_count);
    client.output = {log_line, net_trace_on};
    hle_log("[wsock32] tunnel: id %u via %s:%u, %d peers", tunnel.own_id, host.c_str(), ntohs(port),
            tunnel.peer_count);
    if (client.coded)
        hle_log("[wsock32] tunnel: a game of its own by its code (game %s)", client.tag.c_str());
    if (!tc::start(client)) {
        tunnel = IpxTunnel{};
        return;
    }
    // Set last, once the client has started.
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
        // Released before mach_unblock, so the big guest lock is not waited for with this mutex
        // held.
        std::lock_guard<std::mutex> guard(setup_mutex);
        // Another thread may have finished the setup while this one waited for the mutex.
        if (!setup_done.load(std::memory_order_relaxed)) {
            read_setup();
            setup_done.store(true, std::memory_order_release);
        }
    }
    mach_unblock();
}

const IpxTunnel& ipx_tunnel() { return tunnel; }

u64 tunnel_lost() { return tc::lost(); }

u64 tunnel_end_dropped() { return tc::end_dropped(); }

u16 tunnel_port() { return tunnel_on() ? tc::port() : 0; }

// setup_done is read first: its acquire pairs with the release store in setup_tunnel and makes the
// finished record visible.
bool tunnel_on() { return setup_done.load(std::memory_order_acquire) && tunnel.on; }

// Stops the client before clearing its record; with setup_done false again, the next setup_tunnel
// rereads the environment.
void tunnel_reset() {
    std::lock_guard<std::mutex> guard(setup_mutex);
    tc::stop();
    tunnel = IpxTunnel{};
    setup_done.store(false, std::memory_order_release);
}

void tunnel_clock_for_tests(u64 (*clock)()) { tc::set_clock(clock); }

// Id 0x0102 becomes 0A 00 01 02 00 00; tunnel_sendto takes the id back from bytes 2 and 3.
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
    // An empty datagram needs no readable payload, so a null span fails only when n is not 0.
    if (!guest_copy_in(node, to + 6, sizeof node) || (n && !payload)) return fail(kWsaEfault);
    const bool broadcast = std::all_of(node, node + sizeof node, [](u8 b) { return b == 0xFF; });
    const u16 id = static_cast<u16>(node[2] << 8 | node[3]);
    // A node that is neither broadcast nor a known peer's matches no branch below: nothing is
    // sent, yet the guest is told all n bytes went out.
    u32 answer = n;
    if ((broadcast || (node[0] == 0x0A && node[1] == 0x00 && is_peer(id))) &&
        n > kTunnelMaxPayload) {
        answer = fail(kWsaEmsgsize);
    } else if (broadcast) {
        tc::send_to_all(payload, n);
    } else if (node[0] == 0x0A && node[1] == 0x00 && is_peer(id)) {
        tc::send(id, payload, n);
    }
    if (net_trace_on())
        hle_log("[net] tunnel sendto %02x%02x%02x%02x %u bytes -> %d", node[0], node[1], node[2],
                node[3], n, static_cast<int>(answer));
    return answer;
}

u32 tunnel_recvfrom(GuestAddress buffer, u32 len, GuestAddress from, GuestAddress fromlen,
                    u16 socket_number) {
    tc::Datagram got;
    if (!tc::take(&got)) return fail(kWsaEwouldblock);
    const u32 copied = std::min<u32>(got.size, len);
    // The caller has checked every buffer; a failed copy here would only
    // mean the guest freed it meanwhile, on this very thread.
    if (copied && !guest_copy_out(buffer, got.bytes, copied)) return fail(kWsaEfault);
    if (from) {
        // The network number, bytes 2 to 5, stays zero. socket_number is copied as it stands, so
        // the caller passes it in the byte order the guest is to see.
        u8 address[kSockaddrIpxSize] = {};
        const u16 family = kAfIpx;
        std::memcpy(address, &family, 2);
        tunnel_node(got.sender, address + 6);
        std::memcpy(address + 12, &socket_number, 2);
        guest_copy_out(from, address, sizeof address);
    }
    if (fromlen) guest_put<u32>(fromlen, kSockaddrIpxSize);
    if (net_trace_on()) hle_log("[net] tunnel recvfrom %u %d bytes", got.sender, int(got.size));
    return copied;
}

u32 tunnel_waiting_payload() { return tc::waiting_payload(); }

bool tunnel_has_waiting() { return tc::has_waiting(); }

void tunnel_forget_waiting() { tc::forget_waiting(); }
