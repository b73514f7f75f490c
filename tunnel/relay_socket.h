// The game host's UDP socket to the relay: bound by number to a port of its
// own for the run, so the relay sees the player at one port whatever the
// host's network does meanwhile.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>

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
        kBusy,    // the system's buffers are full: lost, as on the network
        kFailed,  // any other failure of the host's own
    };

    // The socket, bound and ready for relay (network order); false, with
    // errno, when the host has none.
    bool open(const sockaddr_in& relay, u64 now);
    ~RelaySocket();
    int fd() const { return fd_; }
    // The UDP port (host order) the relay sees, 0 when there is none.
    u16 port() const;

    // One datagram to the relay; errno tells a failure.
    Sent send(const u8* datagram, size_t size, u64 now);
    // Up to kReadsPerPass datagrams into the batch, without waiting: how
    // many. MSG_TRUNC: each length is the datagram's own, however long.
    u32 read(Batch& b, u64 now);
    // Whether the socket has told an error of the network's lately.
    bool errors_lately(u64 now) const;

private:
    void connect_relay();

    int fd_ = -1;
    sockaddr_in relay_{};
    bool connected_ = false;
    std::atomic<u64> errors_at_{0};  // the socket last told an error of the network's
};

}  // namespace tunnel_client
