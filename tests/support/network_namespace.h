// A network namespace of the process's own, with only loopback up, UDP
// datagrams and ICMP errors forged inside it with any source, and a second
// network behind a veth link: for the programs that run real relays and
// hosts and send forged or hostile datagrams, so that nothing they send
// leaves them and nothing outside reaches them.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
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

// An IPv4 header without options (host order addresses); the system fills
// in its checksum and id.
inline void put_ip_header(iphdr* ip, u8 protocol, u8 ttl, u32 from_ip, u32 to_ip, size_t size) {
    ip->version = 4;
    ip->ihl = 5;
    ip->ttl = ttl;
    ip->protocol = protocol;
    ip->saddr = htonl(from_ip);
    ip->daddr = htonl(to_ip);
    ip->tot_len = htons(static_cast<u16>(size));
}

// A whole IP packet through a raw socket, to to_ip (host order).
inline void send_packet(int raw, const u8* packet, size_t size, u32 to_ip) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(to_ip);
    (void)!sendto(raw, packet, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// A UDP datagram to 127.0.0.1:to_port that seems to come from
// from_ip:from_port (host order).
inline void forge_udp(int raw, u32 from_ip, u16 from_port, u16 to_port,
                      const std::vector<u8>& payload) {
    std::vector<u8> packet(sizeof(iphdr) + sizeof(udphdr) + payload.size());
    put_ip_header(reinterpret_cast<iphdr*>(packet.data()), IPPROTO_UDP, 8, from_ip, INADDR_LOOPBACK,
                  packet.size());
    auto* udp = reinterpret_cast<udphdr*>(packet.data() + sizeof(iphdr));
    udp->source = htons(from_port);
    udp->dest = htons(to_port);
    udp->len = htons(static_cast<u16>(sizeof(udphdr) + payload.size()));
    std::memcpy(packet.data() + sizeof(iphdr) + sizeof(udphdr), payload.data(), payload.size());
    send_packet(raw, packet.data(), packet.size(), INADDR_LOOPBACK);
}

// An ICMP "destination unreachable" of the given code, from from_ip to
// host_ip, about a UDP datagram host_ip:host_port sent to peer_ip:peer_port
// (host order), as any router on the way, or anyone who knows the flow,
// may send; mtu is the next hop's that "fragmentation needed" (code 4)
// names.
inline void forge_unreachable(int raw, u8 code, u32 from_ip, u32 host_ip, u16 host_port,
                              u32 peer_ip, u16 peer_port, u16 mtu = 0) {
    u8 packet[sizeof(iphdr) + 8 + sizeof(iphdr) + sizeof(udphdr)] = {};
    put_ip_header(reinterpret_cast<iphdr*>(packet), IPPROTO_ICMP, 8, from_ip, host_ip,
                  sizeof packet);
    u8* icmp = packet + sizeof(iphdr);
    icmp[0] = ICMP_DEST_UNREACH;
    icmp[1] = code;
    icmp[6] = static_cast<u8>(mtu >> 8);
    icmp[7] = static_cast<u8>(mtu);
    // The datagram it is about: its IP header and the first 8 bytes after.
    put_ip_header(reinterpret_cast<iphdr*>(icmp + 8), IPPROTO_UDP, 64, host_ip, peer_ip,
                  sizeof(iphdr) + sizeof(udphdr) + 40);
    auto* udp = reinterpret_cast<udphdr*>(icmp + 8 + sizeof(iphdr));
    udp->source = htons(host_port);
    udp->dest = htons(peer_port);
    udp->len = htons(sizeof(udphdr) + 40);
    u32 sum = 0;
    for (size_t i = 0; i + 1 < sizeof packet - sizeof(iphdr); i += 2)
        sum += static_cast<u32>(icmp[i] << 8 | icmp[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    icmp[2] = static_cast<u8>(~sum >> 8);
    icmp[3] = static_cast<u8>(~sum);
    send_packet(raw, packet, sizeof packet, host_ip);
}

// A second network inside the test's own, joined to it by a veth pair, as a
// player's machine behind a link of its own: the test's end of the link
// has kNear, the other kFar (root only, in a network of the test's own;
// ok() is false otherwise). A child process enters it with setns(fd()).
class LinkedNetwork {
public:
    static constexpr const char* kNear = "10.75.0.1";
    static constexpr const char* kFar = "10.75.0.2";

    LinkedNetwork() {
        if (geteuid() != 0) return;
        // A thread of its own makes the network: the test's threads stay.
        std::thread([this] {
            if (unshare(CLONE_NEWNET) == 0)
                fd_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        }).join();
        if (fd_ < 0) return;
        far_ = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd_);
        // Each end knows the other's hardware address for good: a datagram
        // sent while the link is down is lost, as on a link that drops,
        // rather than kept by the system's address resolution and handed
        // over, behind newer ones, once the link is back.
        ok_ = run(std::string("ip link add qz-near address ") + kNearMac +
                  " type veth peer name qz-far address " + kFarMac + " netns " + far_) &&
              run(std::string("ip addr add ") + kNear + "/24 dev qz-near") &&
              run("ip link set qz-near up") &&
              run(std::string("ip neigh replace ") + kFar + " lladdr " + kFarMac +
                  " dev qz-near nud permanent") &&
              run_far(std::string("ip addr add ") + kFar + "/24 dev qz-far") &&
              run_far("ip link set lo up") && set_link(true);
    }
    LinkedNetwork(const LinkedNetwork&) = delete;
    LinkedNetwork& operator=(const LinkedNetwork&) = delete;
    // The network, and the pair with it, goes with the last process in it.
    ~LinkedNetwork() {
        if (fd_ >= 0) close(fd_);
    }

    bool ok() const { return ok_; }
    int fd() const { return fd_; }
    // The far end's link down or up, its address kept, as a wireless
    // link that drops.
    bool set_link(bool up) {
        // A link taken down forgets even what was set for good: given again.
        return run_far(std::string("ip link set qz-far ") + (up ? "up" : "down")) &&
               (!up || run_far(std::string("ip neigh replace ") + kNear + " lladdr " + kNearMac +
                               " dev qz-far nud permanent"));
    }
    // The far end's address taken away and another given, as a host that
    // is renumbered.
    bool renumber(const std::string& from, const std::string& to) {
        return run_far("ip addr del " + from + "/24 dev qz-far") &&
               run_far("ip addr add " + to + "/24 dev qz-far");
    }

private:
    static constexpr const char* kNearMac = "02:00:0a:4b:00:01";
    static constexpr const char* kFarMac = "02:00:0a:4b:00:02";

    static bool run(const std::string& command) { return std::system(command.c_str()) == 0; }
    bool run_far(const std::string& command) const {
        return run("nsenter --net=" + far_ + " " + command);
    }

    int fd_ = -1;
    bool ok_ = false;
    std::string far_;
};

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
