// The relay's cost: datagrams forwarded per second and the round trip it
// adds, in the open game and in a coded game (every datagram proven both
// ways, the two players' own sealing and opening included), beside a
// direct UDP exchange between the same two sockets in the same run (the
// limit). Everything on 127.0.0.1; the relay is the real program, run
// without its rate bound.
//
//   relay_bench [ROUNDS] [-r RUNS] [RELAY...]
//       (default 200000 datagrams each way for the rate, one run, the relay of
//       this build; with several relays, they take turns and each gets the
//       median of its runs)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tunnel/tunnel_wire.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWindow = 64;
constexpr int kPings = 20000;
constexpr size_t kPayload = 64;

int udp_socket(sockaddr_in* bound) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
        std::perror("socket");
        std::exit(1);
    }
    const int room = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    *bound = a;
    return fd;
}

// The relay on a port of its own choosing; its first line names it.
pid_t start_relay(const char* program, sockaddr_in* relay) {
    int out[2];
    if (pipe(out) != 0) std::exit(1);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 2);
        close(out[0]);
        execl(program, program, "--listen", "127.0.0.1", "--port", "0", "--rate", "0",
              static_cast<char*>(nullptr));
        _exit(121);
    }
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    // The relay's later lines go nowhere: it is not read again.
    const std::string mark = "127.0.0.1:";
    const size_t at = line.find(mark);
    if (at == std::string::npos) {
        std::fprintf(stderr, "the relay did not start: %s\n", line.c_str());
        std::exit(1);
    }
    relay->sin_family = AF_INET;
    relay->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    relay->sin_port = htons(static_cast<uint16_t>(std::stoul(line.substr(at + mark.size()))));
    return pid;
}

// The datagram that A sends and B echoes: through the relay with a header
// naming the receiver, or direct without one.
struct Path {
    sockaddr_in a_to, b_to;  // where A sends, where B sends
    bool tunnel;
    tunnel_wire::Session* a_session = nullptr;  // a coded game: A's and B's
    tunnel_wire::Session* b_session = nullptr;
};

// One coded datagram's payload, or -1 when it is not one that holds.
long opened(tunnel_wire::Session* s, std::vector<uint8_t>& d, ssize_t n) {
    if (n <= 0) return -1;
    uint16_t sender = 0;
    const uint8_t* payload = nullptr;
    size_t size = 0;
    return s->open(d.data(), static_cast<size_t>(n), &sender, &payload, &size) ==
                   tunnel_wire::Session::Opened::kData
               ? static_cast<long>(size)
               : -1;
}

// Hello, cookie, join and welcome through the relay, waiting for each.
bool join(int fd, tunnel_wire::Session& s, const sockaddr_in& relay) {
    std::vector<uint8_t> out(tunnel_wire::kJoinSize), in(4096);
    auto ask = [&](size_t n) {
        sendto(fd, out.data(), n, 0, reinterpret_cast<const sockaddr*>(&relay), sizeof relay);
        pollfd q{fd, POLLIN, 0};
        const ssize_t got = poll(&q, 1, 2000) > 0 ? recv(fd, in.data(), in.size(), 0) : -1;
        return got > 0 ? static_cast<size_t>(got) : 0;
    };
    size_t got = ask(s.hello(out.data()));
    const size_t n = s.join(in.data(), got, out.data());
    if (!n) return false;
    got = ask(n);
    return s.welcome(in.data(), got);
}

void fill(std::vector<uint8_t>& d, bool tunnel, uint16_t sender, uint16_t receiver) {
    d.assign(kPayload + (tunnel ? 4 : 0), 0x5A);
    if (!tunnel) return;
    d[0] = static_cast<uint8_t>(sender >> 8);
    d[1] = static_cast<uint8_t>(sender);
    d[2] = static_cast<uint8_t>(receiver >> 8);
    d[3] = static_cast<uint8_t>(receiver);
}

struct Result {
    double rate;       // datagrams delivered per second, both ways together
    double median_us;  // round trip
    long lost;
};

Result run(int a, int b, const Path& p, long rounds) {
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        std::vector<uint8_t> back, in(4096), sealed(tunnel_wire::kLargest);
        fill(back, p.tunnel, 2, 1);
        while (!stop.load()) {
            pollfd q{b, POLLIN, 0};
            if (poll(&q, 1, 50) <= 0) continue;
            for (ssize_t got; (got = recv(b, in.data(), in.size(), MSG_DONTWAIT)) > 0;) {
                const uint8_t* d = back.data();
                size_t n = back.size();
                if (p.b_session) {
                    if (opened(p.b_session, in, got) < 0) continue;
                    n = p.b_session->seal(1, back.data(), kPayload, sealed.data());
                    d = sealed.data();
                }
                sendto(b, d, n, 0, reinterpret_cast<const sockaddr*>(&p.b_to), sizeof p.b_to);
            }
        }
    });
    std::vector<uint8_t> out, in(4096), sealed(tunnel_wire::kLargest);
    fill(out, p.tunnel, 1, 2);
    auto send_one = [&] {
        const uint8_t* d = out.data();
        size_t n = out.size();
        if (p.a_session) {
            n = p.a_session->seal(2, out.data(), kPayload, sealed.data());
            d = sealed.data();
        }
        sendto(a, d, n, 0, reinterpret_cast<const sockaddr*>(&p.a_to), sizeof p.a_to);
    };
    auto wait_one = [&](int ms) {
        pollfd q{a, POLLIN, 0};
        if (poll(&q, 1, ms) <= 0) return false;
        const ssize_t got = recv(a, in.data(), in.size(), 0);
        return p.a_session ? opened(p.a_session, in, got) >= 0 : got > 0;
    };

    Result r{};
    std::vector<double> trips;
    trips.reserve(kPings);
    for (int i = 0; i < kPings; ++i) {
        const auto t = Clock::now();
        send_one();
        if (!wait_one(1000)) {
            ++r.lost;
            continue;
        }
        trips.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
    }
    std::sort(trips.begin(), trips.end());
    r.median_us = trips.empty() ? 0 : trips[trips.size() / 2];

    // Up to kWindow in flight; a lost one is given up after a while.
    const auto start = Clock::now();
    long sent = 0, back = 0, in_flight = 0;
    while (back < rounds) {
        while (in_flight < kWindow && sent < rounds + r.lost) {
            send_one();
            ++sent;
            ++in_flight;
        }
        if (wait_one(200)) {
            ++back;
            --in_flight;
        } else {
            r.lost += in_flight;
            in_flight = 0;
            if (sent >= rounds + r.lost) break;
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    r.rate = 2.0 * back / seconds;
    stop = true;
    echo.join();
    while (recv(a, in.data(), in.size(), MSG_DONTWAIT) > 0) {
    }
    return r;
}

struct Measured {
    Result direct, relayed, coded;
};

// One relay program's figures, with a direct exchange beside them.
bool measure(const char* program, long rounds, Measured* m) {
    sockaddr_in relay{}, at_a{}, at_b{};
    const pid_t pid = start_relay(program, &relay);
    const int a = udp_socket(&at_a), b = udp_socket(&at_b);

    // Each id speaks twice, so the relay knows both addresses and has heard
    // each again after its first keep-alive.
    std::vector<uint8_t> hello;
    for (int twice = 0; twice < 2; ++twice) {
        fill(hello, true, 2, 1);
        sendto(b, hello.data(), hello.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay);
        usleep(100000);
        fill(hello, true, 1, 2);
        sendto(a, hello.data(), hello.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay);
        usleep(100000);
    }
    std::vector<uint8_t> drain(4096);
    for (int fd : {a, b})
        while (recv(fd, drain.data(), drain.size(), MSG_DONTWAIT) > 0) {
        }

    m->direct = run(a, b, {at_b, at_a, false}, rounds);
    m->relayed = run(a, b, {relay, relay, true}, rounds);
    // Two other sockets play a coded game.
    sockaddr_in at_c{}, at_d{};
    const int c = udp_socket(&at_c), d = udp_socket(&at_d);
    tunnel_wire::GameKeys keys;
    bool ok = tunnel_wire::game_keys("BENCHGAMECODE", &keys);
    tunnel_wire::Session one(keys, 1), two(keys, 2);
    if (ok && (!join(c, one, relay) || !join(d, two, relay))) {
        std::fprintf(stderr, "%s: the coded game was not joined\n", program);
        ok = false;
    }
    if (ok) m->coded = run(c, d, {relay, relay, true, &one, &two}, rounds);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    for (int fd : {a, b, c, d}) close(fd);
    return ok;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    long rounds = 200000;
    int runs = 1;
    std::vector<const char*> programs;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-r") == 0 && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (argv[i][0] >= '0' && argv[i][0] <= '9')
            rounds = std::atol(argv[i]);
        else
            programs.push_back(argv[i]);
    }
    if (programs.empty()) programs.push_back(RELAY_PROGRAM);
    // The programs take turns, so that what else the machine does falls on
    // each alike.
    std::vector<std::vector<Measured>> all(programs.size());
    for (int r = 0; r < runs; ++r)
        for (size_t i = 0; i < programs.size(); ++i) {
            Measured m{};
            if (!measure(programs[i], rounds, &m)) return 1;
            all[i].push_back(m);
        }

    std::printf("%ld round trips each, %d in flight, %zu-byte payloads, 127.0.0.1; median of %d\n",
                rounds, kWindow, kPayload, runs);
    for (size_t i = 0; i < programs.size(); ++i) {
        auto pick = [&](auto field) {
            std::vector<double> v;
            for (const Measured& m : all[i]) v.push_back(field(m));
            return median(v);
        };
        const double direct = pick([](const Measured& m) { return m.direct.rate; });
        const double direct_us = pick([](const Measured& m) { return m.direct.median_us; });
        const double relayed = pick([](const Measured& m) { return m.relayed.rate; });
        const double relayed_us = pick([](const Measured& m) { return m.relayed.median_us; });
        const double coded = pick([](const Measured& m) { return m.coded.rate; });
        const double coded_us = pick([](const Measured& m) { return m.coded.median_us; });
        long lost = 0;
        for (const Measured& m : all[i]) lost += m.relayed.lost + m.coded.lost;
        std::printf("%s\n", programs[i]);
        std::printf("  direct UDP:        %9.0f datagrams/s, round trip median %6.1f us\n", direct,
                    direct_us);
        std::printf(
            "  through the relay: %9.0f datagrams/s (%.0f%% of direct), round trip median "
            "%6.1f us (+%.1f us)\n",
            relayed, 100.0 * relayed / direct, relayed_us, relayed_us - direct_us);
        std::printf(
            "  a coded game:      %9.0f datagrams/s (%.0f%% of direct), round trip median "
            "%6.1f us (+%.1f us)\n",
            coded, 100.0 * coded / direct, coded_us, coded_us - direct_us);
        std::printf("  %ld lost in all\n", lost);
    }
    return 0;
}
