#include "tunnel/relay_socket.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>

namespace tunnel_client {
namespace {

// Room for the game's datagrams among a flood while the thread is between
// reads; the system may give less.
constexpr int kReceiveRoom = 1 << 20;
// A socket the network tells of errors (ICMP, which anyone may forge) wakes
// the thread for each: for this long after one the thread looks only now
// and then, so a flood of them costs it no more than a game's reads do.
constexpr u64 kErrorsMs = 1000;
// Reads that report only such an error made again in a row: the error is
// gone with the read that told it.
constexpr u32 kRereads = 4;
// Ports the host tries to bind its tunnel socket to by number before it
// takes the system's choice, which a dissolved connection gives back.
constexpr u32 kPortTries = 8;

u64 since(u64 now, u64 then) { return now > then ? now - then : 0; }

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

}  // namespace

bool RelaySocket::open(const sockaddr_in& relay, u64) {
    relay_ = relay;
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) return false;
    (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &kReceiveRoom, sizeof kReceiveRoom);
    if (!bind_own_port(fd_)) return false;
    // Unconnected (no route to the relay yet), it still takes only the
    // relay's datagrams, and the first send connects it.
    connect_relay();
    return true;
}

RelaySocket::~RelaySocket() {
    if (fd_ >= 0) ::close(fd_);
}

u16 RelaySocket::port() const {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0) return 0;
    return ntohs(a.sin_port);
}

// The socket takes datagrams only from the relay once connected to it. A
// connected socket keeps the source address it was given, which the host
// may have lost meanwhile: a send that fails for want of it connects it
// anew. The port stays: it was bound by number.
void RelaySocket::connect_relay() {
    sockaddr none{};
    none.sa_family = AF_UNSPEC;
    (void)::connect(fd_, &none, sizeof none);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&relay_), sizeof relay_) == 0;
}

bool RelaySocket::errors_lately(u64 now) const {
    const u64 at = errors_at_.load(std::memory_order_relaxed);
    return at != 0 && since(now, at) < kErrorsMs;
}

// A send that may have told an earlier datagram's error goes again, once.
RelaySocket::Sent RelaySocket::send(const u8* datagram, size_t size, u64 now) {
    if (errors_lately(now)) {
        // Errors keep coming: one waiting would fail this send.
        int pending = 0;
        socklen_t n = sizeof pending;
        (void)::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &pending, &n);
    }
    for (bool again = false;; again = true) {
        if (::sendto(fd_, datagram, size, MSG_NOSIGNAL | MSG_DONTWAIT,
                     reinterpret_cast<const sockaddr*>(&relay_), sizeof relay_) >= 0)
            break;
        const int error = errno;
        if (network_said(error)) {
            errors_at_.store(now, std::memory_order_relaxed);
            if (!again) continue;
        }
        // Full: only busy. Else the host may have lost its address, or
        // its way from it: connected anew, the port stays.
        if (error == EAGAIN || error == ENOBUFS) return Sent::kBusy;
        connect_relay();
        errno = error;
        return Sent::kFailed;
    }
    if (!connected_) connect_relay();
    return Sent::kSent;
}

u32 RelaySocket::read(Batch& b, u64 now) {
    for (u32 i = 0; i < kReadsPerPass; ++i) {
        b.parts[i] = {b.bytes[i], sizeof b.bytes[i]};
        msghdr& m = b.messages[i].msg_hdr;
        m = msghdr{};
        m.msg_name = &b.sources[i];
        m.msg_namelen = sizeof b.sources[i];
        m.msg_iov = &b.parts[i];
        m.msg_iovlen = 1;
    }
    // A read that only tells the network's word of an earlier datagram is
    // made again: the datagrams wait behind it.
    for (u32 reads = 0; reads <= kRereads; ++reads) {
        const int got =
            ::recvmmsg(fd_, b.messages, kReadsPerPass, MSG_DONTWAIT | MSG_TRUNC, nullptr);
        if (got > 0) return static_cast<u32>(got);
        if (got == 0 || !network_said(errno)) return 0;
        errors_at_.store(now, std::memory_order_relaxed);
    }
    return 0;
}

}  // namespace tunnel_client
