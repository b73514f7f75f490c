// A socket bound to 127.0.0.1 on a port the system chooses, for tests that
// play a peer, a server or a relay themselves.
//
//   u16 port = 0;
//   const int fd = loopback_socket(SOCK_DGRAM, &port);
//   ASSERT_GE(fd, 0);
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "runtime/types.h"

// -1 when it cannot be made or bound; the port it got goes to port. ip is
// another loopback address (127.x.y.z, host order) where a test plays
// another machine.
inline int loopback_socket(int type, u16* port = nullptr, u32 ip = INADDR_LOOPBACK) {
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(ip);
    socklen_t n = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
        close(fd);
        return -1;
    }
    if (port) *port = ntohs(a.sin_port);
    return fd;
}
