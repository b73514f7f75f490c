// A UDP proxy on 127.0.0.1 between one game host and the relay, where a test
// plays the host's home router or an observer on its path: it forwards both
// ways, shows the test what passes, sends the test's own datagrams from the
// address the relay knows the host by, and can take a new outside port as a
// router does when it forgets a mapping.
//
//   RelayProxy proxy(relay.port, [&](const u8* d, size_t n) { ... });
//   ... {"HLE_TUNNEL", proxy.address()} ...
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/types.h"
#include "tests/support/loopback_socket.h"

class RelayProxy {
public:
    // What passed: a datagram and its size. Called on the proxy's thread.
    using Seen = std::function<void(const u8*, size_t)>;

    // outside_ip: the address the relay sees the host at (another machine's
    // than 127.0.0.1, should the test play one).
    explicit RelayProxy(unsigned relay_port, Seen from_host = {}, Seen from_relay = {},
                        u32 outside_ip = INADDR_LOOPBACK)
        : from_host_(std::move(from_host)),
          from_relay_(std::move(from_relay)),
          outside_ip_(outside_ip) {
        inside_ = loopback_socket(SOCK_DGRAM, &port);
        outside_ = loopback_socket(SOCK_DGRAM, nullptr, outside_ip_);
        relay_.sin_family = AF_INET;
        relay_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        relay_.sin_port = htons(static_cast<u16>(relay_port));
        loop_ = std::thread([this] { run(); });
    }
    RelayProxy(const RelayProxy&) = delete;
    RelayProxy& operator=(const RelayProxy&) = delete;
    ~RelayProxy() {
        stop_ = true;
        loop_.join();
        close(inside_);
        close(outside_.load());
    }

    bool ok() const { return inside_ >= 0 && outside_.load() >= 0; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port); }

    // From the proxy's outside address to the relay.
    void send_to_relay(const std::vector<u8>& d) const { to_relay(d.data(), d.size()); }

    // The host's datagrams go out from a new port from now on, and what the
    // relay sends to the old one is lost. Only from a Seen, on the proxy's
    // thread.
    void new_outside_port() {
        close(outside_.load());
        outside_ = loopback_socket(SOCK_DGRAM, nullptr, outside_ip_);
    }

    u16 port = 0;  // where the host is to send

    // The ports the host has sent from, in the order first seen.
    std::vector<u16> host_ports() {
        std::lock_guard<std::mutex> guard(ports_lock_);
        return host_ports_;
    }

private:
    void to_relay(const u8* d, size_t n) const {
        (void)!sendto(outside_.load(), d, n, 0, reinterpret_cast<const sockaddr*>(&relay_),
                      sizeof relay_);
    }

    void run() {
        std::vector<u8> d(65536);
        while (!stop_.load()) {
            pollfd p[2] = {{inside_, POLLIN, 0}, {outside_.load(), POLLIN, 0}};
            if (poll(p, 2, 50) <= 0) continue;
            if (p[0].revents & POLLIN) {
                socklen_t n = sizeof host_;
                const ssize_t got = recvfrom(inside_, d.data(), d.size(), 0,
                                             reinterpret_cast<sockaddr*>(&host_), &n);
                if (got >= 0) {
                    seen_host_port(ntohs(host_.sin_port));
                    to_relay(d.data(), static_cast<size_t>(got));
                    if (from_host_) from_host_(d.data(), static_cast<size_t>(got));
                }
            }
            if (p[1].revents & POLLIN) {
                const ssize_t got = recv(p[1].fd, d.data(), d.size(), MSG_DONTWAIT);
                if (got >= 0) {
                    if (from_relay_) from_relay_(d.data(), static_cast<size_t>(got));
                    (void)!sendto(inside_, d.data(), static_cast<size_t>(got), 0,
                                  reinterpret_cast<sockaddr*>(&host_), sizeof host_);
                }
            }
        }
    }

    void seen_host_port(u16 at) {
        std::lock_guard<std::mutex> guard(ports_lock_);
        if (std::find(host_ports_.begin(), host_ports_.end(), at) == host_ports_.end())
            host_ports_.push_back(at);
    }

    Seen from_host_, from_relay_;
    std::mutex ports_lock_;
    std::vector<u16> host_ports_;
    u32 outside_ip_;
    int inside_ = -1;
    std::atomic<int> outside_{-1};
    sockaddr_in host_{}, relay_{};
    std::atomic<bool> stop_{false};
    std::thread loop_;
};
