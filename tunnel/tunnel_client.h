// The game host's side of the relay tunnel, which needs no guest: its
// socket to the relay, a coded game's join and session, its keep-alives,
// its checks of what the relay sends, and its lines in the player's log.
// It runs on a thread of its own from the start on, whether or not the game
// calls its sockets, and queues the datagrams that pass its checks for the
// game's reads, which never wait. One tunnel a process.
#pragma once

#include <string>

#include "common/int_types.h"
#include "tunnel/client_lines.h"
#include "tunnel/tunnel_wire.h"

namespace tunnel_client {

constexpr u32 kMaxPeers = 16;
// Datagrams that wait for the game's reads; more are dropped as a full
// socket buffer drops them.
constexpr u32 kInboxSlots = 256;
// What a coded game sends before its welcome waits for it, the newest this
// many; older ones are lost.
constexpr u32 kWaitingSlots = 32;

struct Setup {
    u32 relay_address = 0;    // IPv4, network order
    u16 relay_port = 0;       // network order
    std::string relay_named;  // HOST:PORT as the player gave it, for lines
    u16 own_id = 0;
    u16 peers[kMaxPeers] = {};
    u32 peer_count = 0;
    bool coded = false;  // a game of its own by its code: keys and tag hold
    tunnel_wire::GameKeys keys;
    std::string tag;
    Output output;
};

// A datagram for the game.
struct Datagram {
    u16 sender;
    u16 size;
    u8 bytes[tunnel_wire::kMaxPayload];
};

// The socket and thread; false, with its line, when the host has no socket
// for them.
bool start(const Setup& setup);
// Tests only: the thread stopped and everything forgotten.
void stop();
// The clock, in milliseconds (nullptr: the steady clock's), until stop.
void set_clock(u64 (*clock)());

// A payload of at most kMaxPayload bytes to a peer, or to every peer.
void send(u16 receiver, const u8* payload, u32 n);
void send_to_all(const u8* payload, u32 n);
// The next datagram for the game: false when none waits.
bool take(Datagram* out);
// The payload length of the next datagram for the game, 0 when none waits.
u32 waiting_payload();
bool has_waiting();
// The game has closed its last socket: what waited for it is gone.
void forget_waiting();

// Datagrams the host could not send (a refused or failed local send, or a
// coded game's oldest waiting ones): lost, as on the network.
u64 lost();
// Datagrams of a coded game that the relay carried but no player sealed for
// us, or that we took before: dropped, never the game's.
u64 end_dropped();
// The UDP port (host order) the relay sees the tunnel at, 0 when it is off.
u16 port();

}  // namespace tunnel_client
