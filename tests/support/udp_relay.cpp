/*
 * One thread receives datagrams on a loopback socket, records those with a full header, and passes
 * each on or holds it until its receiver has sent something. relay_start binds the socket before
 * the thread starts, and relay_stop joins the thread before closing it, so the loop does not poll
 * a closed descriptor. The thread and the test share the record under the mutex.
 */
#include "tests/support/udp_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// With this many held, further datagrams for unknown peers are dropped, though still recorded.
constexpr size_t kHeldMax = 256;
constexpr int kPollMs = 10;

// Bytes 01 02 give 258. The caller makes sure that at + 1 lies within d.
u16 word_at(const std::vector<u8>& d, size_t at) {
    return static_cast<u16>(d[at] << 8 | d[at + 1]);
}

void send_to_port(int fd, u16 port, const std::vector<u8>& d) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    (void)!sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

void forward(UdpRelay* relay, std::vector<u8> d, const sockaddr_in& source) {
    if (d.size() < 4 || source.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) return;
    const u16 sender = word_at(d, 0);
    const u16 receiver = word_at(d, 2);
    // Filled under the lock but sent after it is released, so relay_received does not wait for a
    // send.
    std::vector<std::vector<u8>> now;
    u16 receiver_port = 0;
    {
        std::lock_guard<std::mutex> guard(relay->mutex);
        relay->received.push_back({sender, receiver, static_cast<u32>(d.size())});
        // Asked before the assignment below, which would insert the id. A known peer that changes
        // its port just has it updated.
        const bool new_peer = relay->peer_ports.count(sender) == 0;
        relay->peer_ports[sender] = ntohs(source.sin_port);
        if (new_peer) {
            for (auto it = relay->held.begin(); it != relay->held.end();) {
                if (word_at(*it, 2) == sender) {
                    now.push_back(std::move(*it));
                    it = relay->held.erase(it);
                } else {
                    ++it;
                }
            }
        }
        auto known = relay->peer_ports.find(receiver);
        if (known != relay->peer_ports.end())
            receiver_port = known->second;
        else if (relay->held.size() < kHeldMax)
            relay->held.push_back(d);
    }
    for (const auto& h : now) send_to_port(relay->fd, ntohs(source.sin_port), h);
    // 0 means that the datagram was held or dropped above.
    if (receiver_port) send_to_port(relay->fd, receiver_port, d);
}

void run(UdpRelay* relay) {
    // Larger than any UDP payload, so nothing is cut short.
    std::vector<u8> buffer(65536);
    while (!relay->stop.load()) {
        pollfd p{relay->fd, POLLIN, 0};
        // A timeout or an error leads back to the stop test, so an idle thread ends within about
        // kPollMs.
        if (poll(&p, 1, kPollMs) <= 0) continue;
        sockaddr_in source{};
        socklen_t length = sizeof source;
        const ssize_t n = recvfrom(relay->fd, buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr*>(&source), &length);
        if (n < 0) continue;
        forward(relay, std::vector<u8>(buffer.begin(), buffer.begin() + n), source);
    }
}

}  // namespace

bool relay_start(UdpRelay* relay) {
    relay->fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (relay->fd < 0) return false;
    // The port stays 0, which lets the system choose one; getsockname then reads it back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (bind(relay->fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(relay->fd, reinterpret_cast<sockaddr*>(&a), &length) != 0)
        return false;
    relay->port = ntohs(a.sin_port);
    relay->thread = std::thread(run, relay);
    return true;
}

void relay_stop(UdpRelay* relay) {
    relay->stop = true;
    // The checks here and on fd let this follow a failed relay_start, or a second call.
    if (relay->thread.joinable()) relay->thread.join();
    if (relay->fd >= 0) close(relay->fd);
    relay->fd = -1;
}

std::vector<RelayDatagram> relay_received(UdpRelay* relay) {
    std::lock_guard<std::mutex> guard(relay->mutex);
    return relay->received;
}
