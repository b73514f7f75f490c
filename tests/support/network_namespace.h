// A network namespace of the process's own, with only loopback up, and UDP
// datagrams forged inside it with any source: for the programs that run real
// relays and hosts and send forged or hostile datagrams, so that nothing
// they send leaves them and nothing outside reaches them.
#pragma once

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "runtime/types.h"

// Whether the process now has a network of its own (root only, where
// namespaces are allowed); otherwise it stays on the machine's loopback.
inline bool enter_own_network() {
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) return false;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq r{};
    std::strcpy(r.ifr_name, "lo");
    if (ioctl(fd, SIOCGIFFLAGS, &r) == 0) {
        r.ifr_flags |= IFF_UP;
        ioctl(fd, SIOCSIFFLAGS, &r);
    }
    close(fd);
    return true;
}

// A raw socket for UDP datagrams with a source address of the caller's
// choosing (root only; -1 otherwise).
inline int forging_socket() { return socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW); }

// A UDP datagram to 127.0.0.1:to_port that seems to come from
// from_ip:from_port (host order).
inline void forge_udp(int raw, u32 from_ip, u16 from_port, u16 to_port,
                      const std::vector<u8>& payload) {
    std::vector<u8> packet(sizeof(iphdr) + sizeof(udphdr) + payload.size());
    auto* ip = reinterpret_cast<iphdr*>(packet.data());
    ip->version = 4;
    ip->ihl = 5;
    ip->ttl = 8;
    ip->protocol = IPPROTO_UDP;
    ip->saddr = htonl(from_ip);
    ip->daddr = htonl(INADDR_LOOPBACK);
    ip->tot_len = htons(static_cast<u16>(packet.size()));
    auto* udp = reinterpret_cast<udphdr*>(packet.data() + sizeof(iphdr));
    udp->source = htons(from_port);
    udp->dest = htons(to_port);
    udp->len = htons(static_cast<u16>(sizeof(udphdr) + payload.size()));
    std::memcpy(packet.data() + sizeof(iphdr) + sizeof(udphdr), payload.data(), payload.size());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)!sendto(raw, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to),
                  sizeof to);
}
