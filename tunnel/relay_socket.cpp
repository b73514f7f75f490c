#include "tunnel/relay_socket.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tunnel_client {
namespace {

// Room for the game's datagrams among a flood while the thread is between
// reads; the system may give less.
constexpr int kReceiveRoom = 1 << 20;
// Ports the host tries to bind its tunnel socket to by number before it
// takes the system's choice.
constexpr u32 kPortTries = 8;
// Tries of one send whose failure could be an error left pending on the
// socket rather than this send's own; the last failure is the host's.
constexpr u32 kSendTries = 4;

// Binds fd to a port the system chooses, by its number: a port bound by
// number is the socket's for good, whatever it does later, where one the
// system gave at a bind to port 0 goes back if it is ever connected and
// dissolved. The last resort, port 0, is told in *why.
bool bind_own_port(int fd, std::string* why) {
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    int error = 0;
    for (u32 tries = 0; tries < kPortTries; ++tries) {
        sockaddr_in chosen = any;
        socklen_t n = sizeof chosen;
        const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const bool got = probe >= 0 &&
                         ::bind(probe, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0 &&
                         ::getsockname(probe, reinterpret_cast<sockaddr*>(&chosen), &n) == 0;
        error = errno;
        if (probe >= 0) ::close(probe);
        if (!got) break;
        // Another may take it meanwhile: then another port.
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&chosen), sizeof chosen) == 0) return true;
        error = errno;
        if (error != EADDRINUSE) break;
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return false;
    *why = std::strerror(error);
    return true;
}

// The system drops what does not come from the relay's address and port,
// as it would for a connected socket: a flood at the host's port from
// anyone else costs the host nothing. (The tunnel checks each source too.)
void take_only_from(int fd, const sockaddr_in& relay) {
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 0),  // the UDP source port
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ntohs(relay.sin_port), 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<u32>(SKF_NET_OFF) + 12),  // IPv4 source
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ntohl(relay.sin_addr.s_addr), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFF),
        BPF_STMT(BPF_RET | BPF_K, 0),
    };
    const sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    (void)::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program);
}

// An error the socket may hold from before, which the next call tells and
// forgets: the send goes again. Linux sets none of them on an unconnected
// socket for the network's ICMP errors (without IP_RECVERR).
bool may_be_pending(int error) {
    switch (error) {
        case ECONNREFUSED:
        case EHOSTUNREACH:
        case ENETUNREACH:
        case EMSGSIZE:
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

bool no_route(int error) {
    switch (error) {
        case ENETUNREACH:
        case EHOSTUNREACH:
        case ENETDOWN:
        case ENONET:
        case EADDRNOTAVAIL:
            return true;
        default:
            return false;
    }
}

}  // namespace

bool RelaySocket::open(const sockaddr_in& relay, std::string* why) {
    relay_ = relay;
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) return false;
    (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &kReceiveRoom, sizeof kReceiveRoom);
    take_only_from(fd_, relay);
    return bind_own_port(fd_, why);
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

RelaySocket::Sent RelaySocket::send(const u8* datagram, size_t size) {
    int error = 0;
    for (u32 tries = 0; tries < kSendTries; ++tries) {
        if (::sendto(fd_, datagram, size, MSG_NOSIGNAL | MSG_DONTWAIT,
                     reinterpret_cast<const sockaddr*>(&relay_), sizeof relay_) >= 0)
            return Sent::kSent;
        error = errno;
        if (!may_be_pending(error)) break;
    }
    errno = error;
    if (error == EAGAIN || error == ENOBUFS) return Sent::kBusy;
    return no_route(error) ? Sent::kNoRoute : Sent::kFailed;
}

u32 RelaySocket::read(Batch& b) {
    for (u32 i = 0; i < kReadsPerPass; ++i) {
        b.parts[i] = {b.bytes[i], sizeof b.bytes[i]};
        msghdr& m = b.messages[i].msg_hdr;
        m = msghdr{};
        m.msg_name = &b.sources[i];
        m.msg_namelen = sizeof b.sources[i];
        m.msg_iov = &b.parts[i];
        m.msg_iovlen = 1;
    }
    // A read that tells only an error the socket held is made again: the
    // datagrams wait behind it.
    for (u32 reads = 0; reads < kSendTries; ++reads) {
        const int got =
            ::recvmmsg(fd_, b.messages, kReadsPerPass, MSG_DONTWAIT | MSG_TRUNC, nullptr);
        if (got >= 0) return static_cast<u32>(got);
        if (!may_be_pending(errno)) return 0;
    }
    return 0;
}

}  // namespace tunnel_client
