// The IPX relay tunnel: with "HLE_TUNNEL", "HLE_TUNNEL_ID" and
// "HLE_TUNNEL_PEERS" set, the IPX datagram sockets carry their datagrams in
// UDP datagrams through one relay, each headed by the sender's and the
// receiver's 16-bit ids (big-endian), and IPX node numbers stand for ids.
// With "HLE_TUNNEL_CODE" too the game is the code's own on the relay, every
// datagram carries its proof (tunnel/tunnel_wire.h), and every payload is
// sealed between the players (tunnel/tunnel_e2e.h).
//
// The tunnel's host side, which needs no guest, is tunnel/tunnel_client.h;
// here is the game's: the set-up from the variables and the guest's sends
// and reads.
#pragma once

#include "runtime/types.h"
#include "tunnel/tunnel_client.h"
#include "tunnel/tunnel_wire.h"

constexpr u32 kTunnelHeader = tunnel_wire::kHeader;
constexpr u32 kTunnelMaxPayload = tunnel_wire::kMaxPayload;
constexpr u32 kTunnelMaxDatagram = tunnel_wire::kOpenLargest;
constexpr u32 kTunnelMaxPeers = tunnel_client::kMaxPeers;
constexpr u32 kTunnelWaitingSlots = tunnel_client::kWaitingSlots;
constexpr u32 kIpxNodeSize = 6;

struct IpxTunnel {
    u32 on;
    u32 relay_address;  // IPv4, network order
    u16 relay_port;     // network order
    u16 own_id;
    u16 peers[kTunnelMaxPeers];
    i32 peer_count;
};

// Reads the variables on the first call of the run and, when the tunnel is
// on, starts its socket and thread; then does nothing.
void setup_tunnel();
// The tunnel as set up (all zero before the set-up or when it is off).
const IpxTunnel& ipx_tunnel();
bool tunnel_on();
// Tests only: stop the thread and forget the set-up, so the next call reads
// the variables again.
void tunnel_reset();
// Tests only: the tunnel's clock, in milliseconds, until the next reset
// (nullptr: the steady clock's).
void tunnel_clock_for_tests(u64 (*clock)());

// Datagrams the host could not send (a refused or failed local send, or a
// coded game's oldest waiting ones): lost, as on the network, and never the
// game's error.
u64 tunnel_lost();
// Datagrams of a coded game that the relay carried but no player sealed for
// us, or that we took before: dropped, never the game's.
u64 tunnel_end_dropped();
// The UDP port (host order) the relay sees the tunnel at, 0 when it is off.
u16 tunnel_port();

// The IPX node of a peer id: 0A 00 id-high id-low 00 00.
void tunnel_node(u16 id, u8* node);

// sendto through the tunnel of n guest bytes at data to the SOCKADDR_IPX at
// to: the answer of sendto, with the Winsock error set on failure.
u32 tunnel_sendto(GuestAddress data, u32 n, GuestAddress to);
// The next datagram for the game into len guest bytes at buffer (recvfrom,
// and recv with from 0); from, when not 0, gets the sender's node and
// socket_number (network order), and fromlen, when not 0, 14. The caller has
// checked the guest buffers.
u32 tunnel_recvfrom(GuestAddress buffer, u32 len, GuestAddress from, GuestAddress fromlen,
                    u16 socket_number);
// FIONREAD on a tunnel socket: the payload length of the next datagram for
// the game, 0 when none waits.
u32 tunnel_waiting_payload();
// Whether a datagram waits for the game (the window notice's test).
bool tunnel_has_waiting();
// The game has closed its last IPX socket: what waited for it is gone.
void tunnel_forget_waiting();
