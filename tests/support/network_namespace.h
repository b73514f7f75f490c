// A network namespace of the process's own, with only loopback up, and UDP
// datagrams forged inside it with any source: for the programs that run real
// relays and hosts and send forged or hostile datagrams, so that nothing
// they send leaves them and nothing outside reaches them.
#pragma once

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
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

// Every UDP payload that passes through loopback while it runs, as whoever
// runs the relay's machine or watches its network could keep them (root
// only: ok() is false otherwise).
class LoopbackCapture {
public:
    LoopbackCapture() {
        fd_ = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
        if (fd_ < 0) return;
        sockaddr_ll at{};
        at.sll_family = AF_PACKET;
        at.sll_protocol = htons(ETH_P_IP);
        at.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
        if (bind(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
            close(fd_);
            fd_ = -1;
            return;
        }
        loop_ = std::thread([this] { run(); });
    }
    LoopbackCapture(const LoopbackCapture&) = delete;
    LoopbackCapture& operator=(const LoopbackCapture&) = delete;
    ~LoopbackCapture() {
        stop_ = true;
        if (loop_.joinable()) loop_.join();
        if (fd_ >= 0) close(fd_);
    }

    struct Seen {
        u16 from_port, to_port;  // host order
        std::vector<u8> bytes;
    };
    bool ok() const { return fd_ >= 0; }
    std::vector<Seen> seen() {
        std::lock_guard<std::mutex> hold(lock_);
        return seen_;
    }

private:
    void run() {
        std::vector<u8> d(65536);
        while (!stop_.load()) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) != 1) continue;
            const ssize_t n = recv(fd_, d.data(), d.size(), MSG_DONTWAIT);
            if (n < static_cast<ssize_t>(sizeof(iphdr))) continue;
            const auto* ip = reinterpret_cast<const iphdr*>(d.data());
            const size_t head = ip->ihl * 4u + sizeof(udphdr);
            if (ip->protocol != IPPROTO_UDP || static_cast<size_t>(n) < head) continue;
            const auto* udp = reinterpret_cast<const udphdr*>(d.data() + ip->ihl * 4u);
            std::lock_guard<std::mutex> hold(lock_);
            seen_.push_back({ntohs(udp->source), ntohs(udp->dest),
                             std::vector<u8>(d.begin() + static_cast<long>(head), d.begin() + n)});
        }
    }

    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::vector<Seen> seen_;
    std::thread loop_;
};
