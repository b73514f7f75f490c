// The IPX relay tunnel: with "HLE_TUNNEL", "HLE_TUNNEL_ID" and
// "HLE_TUNNEL_PEERS" set, the IPX datagram sockets carry their datagrams in
// UDP datagrams through one relay, each headed by the sender's and the
// receiver's 16-bit ids (big-endian), and IPX node numbers stand for ids.
// With "HLE_TUNNEL_CODE" too the game is the code's own on the relay, and
// every datagram carries its proof (runtime/tunnel_wire.h).
#pragma once

#include "runtime/tunnel_wire.h"
#include "runtime/types.h"

constexpr u32 kTunnelHeader = tunnel_wire::kHeader;
constexpr u32 kTunnelMaxPayload = tunnel_wire::kMaxPayload;
constexpr u32 kTunnelMaxDatagram = tunnel_wire::kOpenLargest;
constexpr u32 kTunnelMaxPeers = 16;
// Rejected datagrams one call drops before it gives up with 10035, so a
// flood cannot keep the big guest lock.
constexpr u32 kTunnelMaxDrops = 64;
constexpr u32 kIpxNodeSize = 6;

struct IpxTunnel {
    u32 on;
    u32 relay_address;  // IPv4, network order
    u16 relay_port;     // network order
    u16 own_id;
    u16 peers[kTunnelMaxPeers];
    i32 peer_count;
};

// Reads the variables on the first call of the run, then does nothing.
void setup_tunnel();
// The tunnel as set up (all zero before the set-up or when it is off).
const IpxTunnel& ipx_tunnel();
bool tunnel_on();
// Tests only: forget the set-up, so the next call reads the variables again.
void tunnel_reset();

// Datagrams the host could not send (a refused or failed local send, or a
// coded game not yet joined): lost, as on the network, and never the
// game's error.
u64 tunnel_lost();

// The IPX node of a peer id: 0A 00 id-high id-low 00 00.
void tunnel_node(u16 id, u8* node);

// sendto through the tunnel of n guest bytes at data to the SOCKADDR_IPX at
// to: the answer of sendto, with the Winsock error set on failure.
u32 tunnel_sendto(int fd, GuestAddress data, u32 n, GuestAddress to);
// recvfrom through the tunnel into len guest bytes at buffer; from, when not
// 0, gets the sender's node and socket_number (network order), and fromlen,
// when not 0, 14. The caller has checked the guest buffers.
u32 tunnel_recvfrom(int fd, GuestAddress buffer, u32 len, GuestAddress from, GuestAddress fromlen,
                    u16 socket_number);
// FIONREAD on a tunnel socket: the payload length of the next datagram that
// recvfrom would deliver, 0 when none waits.
u32 tunnel_waiting_payload(int fd);
