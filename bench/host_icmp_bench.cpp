// What forged ICMP errors cost a host: a real game host runs net_ipx_steady
// as player 1 of the open game, the whole process on one processor, with
// this program as its relay, which plays player 2 (a datagram every 20 ms,
// to wherever the host last sent from); once as a game that reads all the
// while, once as one asleep on a loading screen (no socket call). In a few
// seconds each, it forges nothing, then ICMP "port unreachable",
// "fragmentation needed" (a next hop of 576 bytes) and "protocol
// unreachable" errors about the host's flow to the relay, then as many junk
// datagrams in the relay's name and from a stranger's address, and tells in each the host's
// processor time, the datagrams of its game it lost (its trace tells each) and the longest gap
// between them at the relay; and player 1's longest silence from player 2 and the ports the host
// sent from. Several hosts (--host, this build's and main's) run at once, each on a processor of
// its own, side by side in the table. Root only: it forges in a network of its own.
//
//   host_icmp_bench [--host PROGRAM]... [SECONDS] [RATE]   (default 4 s, 20000 a second)
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "bench/steady_host.h"
#include "tests/support/network_namespace.h"
#include "tunnel/tunnel_wire.h"

namespace {

using namespace steady_host;
namespace tw = tunnel_wire;

// The process's user and system time so far, in seconds.
double cpu_seconds(pid_t pid) {
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    const size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos) return 0;
    std::istringstream fields(stat.substr(name_end + 2));
    std::string skip;
    for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
    unsigned long long user = 0, system = 0;
    fields >> user >> system;
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

enum class Forged { kNothing, kUnreachable, kJunk, kStrangersJunk };
struct Phase {
    const char* name;
    Forged what;
    u8 code = 0;  // of the ICMP error
    u16 mtu = 0;  // the next hop's, of "fragmentation needed"
};
const Phase kPhases[] = {{"nothing forged", Forged::kNothing},
                         {"ICMP port unreachable (3)", Forged::kUnreachable, 3},
                         {"ICMP frag. needed (4)", Forged::kUnreachable, 4, 576},
                         {"ICMP protocol unr. (2)", Forged::kUnreachable, 2},
                         {"junk as the relay", Forged::kJunk},
                         {"junk from a stranger", Forged::kStrangersJunk}};
constexpr size_t kPhaseCount = sizeof kPhases / sizeof kPhases[0];

struct Result {
    bool ok = false;
    double cpu[kPhaseCount] = {};     // share of one processor
    size_t lost[kPhaseCount] = {};    // the game's datagrams the host could not send
    double gap_ms[kPhaseCount] = {};  // the longest between them at the relay
    std::string silence = "?";
    size_t ports = 0;
    double forged = 0;  // a second, in the phases that forge
};

Result run_host(const std::string& host, bool quiet, int host_cpu, int other_cpu, double seconds,
                long rate) {
    Result result;
    u16 relay_port = 0;
    const int relay = relay_socket(&relay_port);
    if (relay < 0) {
        std::perror("host_icmp_bench: socket");
        return result;
    }
    const Host started =
        start(host, "host_icmp_bench", relay_port, host_cpu, quiet ? "1 2 quiet" : "1 2", true);
    if (started.pid < 0) {
        close(relay);
        return result;
    }
    const pid_t pid = started.pid;
    const std::string& root = started.root;
    const std::string& game = started.game;

    // Player 2 and the relay's ear: the host's port, as it last sent.
    std::atomic<u16> port{0};
    std::mutex lock;
    std::set<u16> ports;
    std::atomic<bool> done{false};
    // The game's datagrams from player 1 at the relay: the longest gap
    // between two since the phase began (µs), and when the last came.
    std::atomic<long long> gap_us{0}, last_game_us{0};
    const auto epoch = Clock::now();
    auto us_now = [&] {
        return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - epoch).count();
    };
    std::thread two([&] {
        pin(other_cpu);
        u8 d[4096];
        sockaddr_in player{};
        auto last = Clock::now();
        for (unsigned round = 1; !done.load();) {
            pollfd p{relay, POLLIN, 0};
            poll(&p, 1, 5);
            sockaddr_in from{};
            socklen_t length = sizeof from;
            for (ssize_t n; (n = recvfrom(relay, d, sizeof d, MSG_DONTWAIT,
                                          reinterpret_cast<sockaddr*>(&from), &length)) >= 0;) {
                if (n > 4 && tw::get16(d) == 1 && tw::get16(d + 2) == 2) {
                    const long long at = us_now(), last = last_game_us.exchange(at);
                    if (last && at - last > gap_us.load()) gap_us = at - last;
                }
                player = from;
                port = ntohs(from.sin_port);
                std::lock_guard<std::mutex> hold(lock);
                ports.insert(ntohs(from.sin_port));
            }
            if (!player.sin_port || seconds_since(last) < 0.02) continue;
            last = Clock::now();
            const std::vector<u8> s = framed(2, 1, "s 2 " + std::to_string(round++));
            sendto(relay, s.data(), s.size(), 0, reinterpret_cast<sockaddr*>(&player),
                   sizeof player);
        }
    });
    auto finish = [&] {
        done = true;
        two.join();
        close(relay);
        if (waitpid(pid, nullptr, WNOHANG) != pid) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        std::system(("rm -rf '" + root + "'").c_str());
    };
    for (const auto start = Clock::now(); !port.load();) {
        if (seconds_since(start) > 30) {
            std::fprintf(stderr, "host_icmp_bench: %s sent nothing in 30 s\n%s", host.c_str(),
                         slurp(root + "/stderr.txt").c_str());
            finish();
            return result;
        }
        usleep(10000);
    }
    usleep(1000000);  // a second to settle into the game

    const int raw = forging_socket();
    std::vector<u8> junk(tw::kDataOverhead, 0x5A);
    junk[0] = junk[1] = 0;
    junk[2] = 'q';
    junk[3] = tw::kFromRelay;
    auto lost_so_far = [&] {
        return count_of(slurp(root + "/stderr.txt"), "a datagram to the relay is lost");
    };
    for (size_t k = 0; k < kPhaseCount; ++k) {
        const size_t lost0 = lost_so_far();
        gap_us = 0;
        last_game_us = 0;
        const double cpu0 = cpu_seconds(pid);
        const auto start = Clock::now();
        unsigned long long sent = 0;
        for (;;) {
            const double elapsed = seconds_since(start);
            if (elapsed >= seconds) break;
            const auto due = static_cast<unsigned long long>(elapsed * static_cast<double>(rate));
            for (; kPhases[k].what != Forged::kNothing && sent < due; ++sent) {
                const u16 to = port.load();
                if (kPhases[k].what == Forged::kJunk)
                    forge_udp(raw, INADDR_LOOPBACK, relay_port, to, junk);
                else if (kPhases[k].what == Forged::kStrangersJunk)
                    forge_udp(raw, 0x7F000009, relay_port, to, junk);
                else
                    forge_unreachable(raw, kPhases[k].code, 0x7F000009, INADDR_LOOPBACK, to,
                                      INADDR_LOOPBACK, relay_port, kPhases[k].mtu);
            }
            usleep(200);
        }
        const double took = seconds_since(start);
        if (kPhases[k].what != Forged::kNothing)
            result.forged += static_cast<double>(sent) / took / (kPhaseCount - 1);
        result.cpu[k] = (cpu_seconds(pid) - cpu0) / took;
        result.lost[k] = lost_so_far() - lost0;
        result.gap_ms[k] = static_cast<double>(gap_us.load()) / 1000;
    }
    close(raw);

    if (quiet) std::ofstream(game + "/go") << "";
    std::ofstream(game + "/end") << "";
    for (const auto ending = Clock::now(); waitpid(pid, nullptr, WNOHANG) != pid;) {
        if (seconds_since(ending) > 30) {
            std::fprintf(stderr, "host_icmp_bench: %s: the game did not end\n", host.c_str());
            finish();
            return result;
        }
        usleep(10000);
    }
    const std::string out = slurp(root + "/stdout.txt");
    const std::string mark = "player 1: longest silence from 2: ";
    const size_t silence = out.find(mark);
    if (silence != std::string::npos)
        result.silence =
            out.substr(silence + mark.size(), out.find('\n', silence) - silence - mark.size());
    {
        std::lock_guard<std::mutex> hold(lock);
        result.ports = ports.size();
    }
    finish();
    result.ok = true;
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> hosts;
    int arg = 1;
    while (arg + 1 < argc && std::strcmp(argv[arg], "--host") == 0) {
        // The host starts in its own folder: a relative name would miss.
        char* full = realpath(argv[arg + 1], nullptr);
        hosts.push_back(full ? full : argv[arg + 1]);
        std::free(full);
        arg += 2;
    }
    if (hosts.empty()) hosts.push_back(HOST_PROGRAM);
    const double seconds = arg < argc ? std::atof(argv[arg++]) : 4.0;
    const long rate = arg < argc ? std::atol(argv[arg++]) : 20000;
    if (seconds <= 0 || rate < 1) {
        std::fprintf(stderr, "usage: host_icmp_bench [--host PROGRAM]... [SECONDS] [RATE]\n");
        return 2;
    }
    if (!enter_own_network() || forging_socket() < 0) {
        std::fprintf(stderr, "host_icmp_bench: forging needs root and a network of its own\n");
        return 2;
    }
    const std::vector<int> cpus = allowed_cpus();
    if (cpus.size() < hosts.size() + 1) {
        std::fprintf(stderr, "host_icmp_bench: needs a processor for each host and one more\n");
        return 2;
    }
    pin(cpus[0]);
    std::printf("%.1f s a phase, %ld a second forged; the host's processor, as a share of one:\n",
                seconds, rate);
    for (size_t h = 0; h < hosts.size(); ++h) std::printf("  [%zu] %s\n", h + 1, hosts[h].c_str());
    bool ok = true;
    for (const bool quiet : {false, true}) {
        std::vector<Result> results(hosts.size());
        std::vector<std::thread> runs;
        for (size_t h = 0; h < hosts.size(); ++h)
            runs.emplace_back([&, h] {
                results[h] =
                    run_host(hosts[h], quiet, cpus[cpus.size() - 1 - h], cpus[0], seconds, rate);
            });
        for (std::thread& r : runs) r.join();
        std::printf("%-30s", quiet ? "a game asleep" : "a game that reads");
        for (size_t h = 0; h < hosts.size(); ++h)
            std::printf("%12s", ("[" + std::to_string(h + 1) + "]").c_str());
        std::printf("\n");
        for (size_t k = 0; k < kPhaseCount; ++k) {
            std::printf("  %-28s", kPhases[k].name);
            for (const Result& r : results) std::printf("%11.1f%%", 100 * r.cpu[k]);
            std::printf("\n");
        }
        if (!quiet) {
            for (size_t k = 0; k < kPhaseCount; ++k) {
                std::printf("    %-26s", "lost, longest gap (ms)");
                for (const Result& r : results)
                    std::printf("%12s", (std::to_string(r.lost[k]) + ", " +
                                         std::to_string(static_cast<long>(r.gap_ms[k])))
                                            .c_str());
                std::printf("  %s\n", kPhases[k].name);
            }
        }
        if (!quiet) {
            std::printf("  %-28s", "longest silence from 2 (ms)");
            for (const Result& r : results) std::printf("%12s", r.silence.c_str());
            std::printf("\n");
        }
        std::printf("  %-28s", "forged a second");
        for (const Result& r : results) std::printf("%12.0f", r.forged);
        std::printf("\n  %-28s", "ports the host sent from");
        for (const Result& r : results) std::printf("%12zu", r.ports);
        std::printf("\n");
        for (const Result& r : results) ok = ok && r.ok;
    }
    return ok ? 0 : 1;
}
