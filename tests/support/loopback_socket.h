// A socket bound to 127.0.0.1 on a port the system chooses, for tests that
// play a peer, a server or a relay themselves.
//
//   u16 port = 0;
//   const int fd = loopback_socket(SOCK_DGRAM, &port);
//   ASSERT_GE(fd, 0);
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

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

// Keeps the calling thread on the processor it runs on. Loopback hands on
// what one processor sends in the order sent; what two processors send may
// pass each other on a loaded machine, so a test thread whose datagrams
// must arrive in the order they leave stays on one.
inline void send_in_order() {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    sched_setaffinity(0, sizeof one, &one);
}

// The drop count and queued bytes of the IPv4 UDP socket on port (host
// order) in this network namespace, from /proc/net/udp; false when there is
// none.
inline bool udp_socket_counts(u16 port, unsigned long long* drops, unsigned long* queued) {
    std::ifstream in("/proc/net/udp");
    std::string line;
    std::getline(in, line);
    char local[64];
    std::snprintf(local, sizeof local, ":%04X", port);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, address, remote, state, queues, skip;
        fields >> slot >> address >> remote >> state >> queues;
        if (address.size() < 5 || address.compare(address.size() - 5, 5, local) != 0) continue;
        for (int i = 0; i < 7; ++i) fields >> skip;
        fields >> *drops;
        *queued = std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
        return true;
    }
    return false;
}
