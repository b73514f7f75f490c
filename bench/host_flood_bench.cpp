// What a flood at a host's tunnel port costs it: a real game host runs
// net_ipx_steady as player 1 of the open game, the whole process on one
// processor, with this program as its relay, which plays player 2 (a
// datagram every 20 ms) and sends junk of 34 bytes from the relay's own
// address and port, as fast as it can from other processors, for a few
// seconds. It tells how many junk datagrams a second the host read and
// dropped (what was sent, less what the system dropped for want of room in
// the host's socket or on the way), and player 1's longest silence from
// player 2 meanwhile. --host runs another build's host (main's, to compare).
//
//   host_flood_bench [--host PROGRAM] [SECONDS] [SENDERS]   (default 5 s, 2)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/steady_host.h"
#include "tunnel/tunnel_wire.h"
#include "tests/support/loopback_socket.h"

namespace {

using namespace steady_host;
namespace tw = tunnel_wire;
constexpr int kBatch = 64;

// Datagrams the system dropped before any socket, on every processor.
unsigned long long backlog_drops() {
    std::istringstream in(slurp("/proc/net/softnet_stat"));
    unsigned long long sum = 0;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string processed, dropped;
        fields >> processed >> dropped;
        if (!dropped.empty()) sum += std::stoull(dropped, nullptr, 16);
    }
    return sum;
}

}  // namespace

int main(int argc, char** argv) {
    std::string host = HOST_PROGRAM;
    int arg = 1;
    if (arg + 1 < argc && std::strcmp(argv[arg], "--host") == 0) {
        // The host starts in its own folder: a relative name would miss.
        char* full = realpath(argv[arg + 1], nullptr);
        host = full ? full : argv[arg + 1];
        std::free(full);
        arg += 2;
    }
    const double seconds = arg < argc ? std::atof(argv[arg++]) : 5.0;
    const int senders = arg < argc ? std::atoi(argv[arg++]) : 2;
    if (seconds <= 0 || senders < 1 || senders > 16) {
        std::fprintf(stderr, "usage: host_flood_bench [--host PROGRAM] [SECONDS] [SENDERS]\n");
        return 2;
    }
    const std::vector<int> cpus = allowed_cpus();
    if (cpus.size() < 2) {
        std::fprintf(stderr, "host_flood_bench: needs two processors\n");
        return 2;
    }
    const int host_cpu = cpus.back();

    // The relay's socket.
    u16 relay_port = 0;
    const int relay = relay_socket(&relay_port);
    if (relay < 0) {
        std::perror("host_flood_bench: socket");
        return 1;
    }
    const int room = 4 << 20;
    setsockopt(relay, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);

    // The host in a game folder of its own.
    const Host started = start(host, "host_flood_bench", relay_port, host_cpu, "1 2");
    if (started.pid < 0) return 1;
    const pid_t pid = started.pid;
    const std::string& root = started.root;
    const std::string& game = started.game;
    auto fail = [&](const char* why) {
        std::fprintf(stderr, "host_flood_bench: %s\n%s", why, slurp(root + "/stderr.txt").c_str());
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        std::system(("rm -rf '" + root + "'").c_str());
        return 1;
    };

    // The host's port, from its first datagram.
    sockaddr_in player{};
    for (const auto start = Clock::now(); !player.sin_port;) {
        if (seconds_since(start) > 30) return fail("the host sent nothing in 30 s");
        pollfd p{relay, POLLIN, 0};
        if (poll(&p, 1, 100) != 1) continue;
        u8 d[4096];
        socklen_t length = sizeof player;
        (void)!recvfrom(relay, d, sizeof d, 0, reinterpret_cast<sockaddr*>(&player), &length);
    }
    const u16 port = ntohs(player.sin_port);

    // Player 2, every 20 ms, until the host ends; what the host sends is
    // read and forgotten.
    std::atomic<bool> done{false};
    std::thread two([&] {
        pin(cpus.front());
        u8 d[4096];
        for (unsigned round = 1; !done.load(); ++round) {
            const std::vector<u8> s = framed(2, 1, "s 2 " + std::to_string(round));
            sendto(relay, s.data(), s.size(), 0, reinterpret_cast<sockaddr*>(&player),
                   sizeof player);
            while (recv(relay, d, sizeof d, MSG_DONTWAIT) >= 0) {
            }
            usleep(20000);
        }
    });
    // A second to settle into the game.
    usleep(1000000);

    // The junk: 34 bytes shaped as the relay's data, which the open game
    // takes for a datagram to id 0x7144 and drops.
    std::vector<u8> junk(tw::kDataOverhead, 0x5A);
    junk[0] = junk[1] = 0;
    junk[2] = 'q';
    junk[3] = tw::kFromRelay;
    unsigned long long drops0 = 0, drops1 = 0;
    unsigned long queued = 0;
    if (!udp_socket_counts(port, &drops0, &queued)) return fail("the host's socket is not listed");
    const unsigned long long backlog0 = backlog_drops();
    std::atomic<bool> stop{false};
    std::atomic<unsigned long long> sent{0};
    std::vector<std::thread> floods;
    const auto start = Clock::now();
    for (int k = 0; k < senders; ++k)
        floods.emplace_back([&, k] {
            pin(cpus[static_cast<size_t>(k) % (cpus.size() - 1)]);
            iovec part{junk.data(), junk.size()};
            mmsghdr m[kBatch] = {};
            for (mmsghdr& one : m) {
                one.msg_hdr.msg_name = &player;
                one.msg_hdr.msg_namelen = sizeof player;
                one.msg_hdr.msg_iov = &part;
                one.msg_hdr.msg_iovlen = 1;
            }
            unsigned long long mine = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                const int got = sendmmsg(relay, m, kBatch, 0);
                if (got > 0) mine += static_cast<unsigned long long>(got);
            }
            sent += mine;
        });
    usleep(static_cast<useconds_t>(seconds * 1e6));
    stop = true;
    for (std::thread& t : floods) t.join();
    // What is still queued is the host's to read yet: counted once read.
    for (const auto drained = Clock::now(); seconds_since(drained) < 5;) {
        udp_socket_counts(port, &drops1, &queued);
        if (queued == 0) break;
        usleep(1000);
    }
    const double took = seconds_since(start);
    const unsigned long long backlog = backlog_drops() - backlog0;
    const unsigned long long dropped = drops1 - drops0;
    const unsigned long long total = sent.load();
    const unsigned long long read = total > dropped + backlog ? total - dropped - backlog : 0;

    // The game ends once it has heard player 2 again, and tells its silences.
    std::ofstream(game + "/end") << "";
    int status = 0;
    for (const auto ending = Clock::now(); waitpid(pid, &status, WNOHANG) != pid;) {
        if (seconds_since(ending) > 30) {
            done = true;
            two.join();
            return fail("the game did not end");
        }
        usleep(10000);
    }
    done = true;
    two.join();
    const std::string out = slurp(root + "/stdout.txt");
    const std::string mark = "player 1: longest silence from 2: ";
    const size_t silence = out.find(mark);
    std::printf("host %s on processor %d, %d senders for %.1f s\n", host.c_str(), host_cpu, senders,
                seconds);
    std::printf("junk sent:                 %12.0f a second\n", total / took);
    std::printf("dropped for want of room:  %12.0f a second (%llu on the way)\n",
                (dropped + backlog) / took, backlog);
    std::printf("read and dropped by host:  %12.0f a second\n", read / took);
    std::printf(
        "player 1's longest silence from 2: %s\n",
        silence == std::string::npos
            ? "?"
            : out.substr(silence + mark.size(), out.find('\n', silence) - silence - mark.size())
                  .c_str());
    std::system(("rm -rf '" + root + "'").c_str());
    return 0;
}
