// The game host's UDP socket to the relay. It is never connected: Linux
// tells an unconnected socket nothing of the network's ICMP errors, which
// anyone who knows the flow may forge, so none of them can spoil a send or
// a read, and a send that fails has failed for a reason of the host's own.
// It is bound by number to a port of its own for the run, so the relay
// sees the player at one port whatever the host's network does meanwhile,
// and the system drops every datagram not from the relay's address.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

#include "common/int_types.h"
#include "tunnel/tunnel_wire.h"

namespace tunnel_client {

// Datagrams read from the socket at a time.
constexpr u32 kReadsPerPass = 64;

// What one read of the socket takes.
struct Batch {
    mmsghdr messages[kReadsPerPass];
    iovec parts[kReadsPerPass];
    sockaddr_in sources[kReadsPerPass];
    u8 bytes[kReadsPerPass][tunnel_wire::kLargest];
};

class RelaySocket {
public:
    enum class Sent {
        kSent,
        kBusy,     // the system's buffers are full: lost, as on the network
        kNoRoute,  // this computer has no way to the relay: no route, no link
        kFailed,   // any other failure of the host's own
    };

    // The socket, bound and ready for relay (network order); false, with
    // errno, when the host has none. When no port could be bound by number,
    // *why says so (the system's choice serves the run).
    bool open(const sockaddr_in& relay, std::string* why);
    ~RelaySocket();
    int fd() const { return fd_; }
    // The UDP port (host order) the relay sees, 0 when there is none.
    u16 port() const;

    // One datagram to the relay; errno tells a failure.
    Sent send(const u8* datagram, size_t size);
    // Up to kReadsPerPass datagrams into the batch, without waiting: how
    // many. MSG_TRUNC: each length is the datagram's own, however long.
    u32 read(Batch& b);

private:
    int fd_ = -1;
    sockaddr_in relay_{};
};

}  // namespace tunnel_client
