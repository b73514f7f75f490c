// What attacks cost the relay, for each relay program named, side by side:
// its CPU time per datagram for a known player of a coded game, beside a
// trivial UDP echo's, for a datagram of a live session forged by a
// stranger (a junk tag), for a replayed challenge answer, for probes forged
// from sources chosen to share one bucket of an identity-hashed table and
// from sources that do not, for a replayed join and for joins with a bad
// signature; its resident memory at its highest under 256 games of a
// stranger's own, each holding all it may, and with every table full to
// its default size. Each CPU case has a relay of its own, run without its
// rate bound (so what is measured is the work, not the bound). Forging
// needs root; as root it runs in a network namespace of its own.
// And what a stranger learns from the time a failed check takes: how long
// the "unknown" takes to come back for a forgery naming a live session and
// for one naming a random number, at the smallest and the largest size,
// under the relay's default rates (-t: only that).
//
//   relay_bench_attacks [RELAY...] [-n DATAGRAMS] [-t]   (default: the relay of this build)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "tunnel/tunnel_wire.h"
#include "tests/support/network_namespace.h"

namespace {

namespace tw = tunnel_wire;
using Bytes = std::vector<u8>;
using Clock = std::chrono::steady_clock;

int udp_socket(u32 ip = INADDR_LOOPBACK, u16* port = nullptr) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(ip);
    socklen_t n = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
        std::perror("socket");
        std::exit(1);
    }
    const int room = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    if (port) *port = ntohs(a.sin_port);
    return fd;
}

void send_to(int fd, u16 port, const Bytes& d) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    (void)!sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

Bytes ask(int fd, u16 port, const Bytes& d, int ms = 2000) {
    send_to(fd, port, d);
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return {};
    Bytes back(4096);
    back.resize(static_cast<size_t>(std::max<ssize_t>(0, recv(fd, back.data(), back.size(), 0))));
    return back;
}

// A child process; its standard error is read through err.
struct Child {
    pid_t pid = -1;
    int err = -1;
    std::string said;
    // Reads its standard error as it comes, for a child with much to say:
    // a full pipe would stop it.
    std::shared_ptr<std::thread> reader;
    void read_as_it_comes() {
        reader = std::make_shared<std::thread>([this] { read_all(); });
    }
    void read_all() {
        char buf[4096];
        for (ssize_t n; (n = read(err, buf, sizeof buf)) > 0;)
            said.append(buf, static_cast<size_t>(n));
    }

    // The CPU time it has had, in nanoseconds.
    long long cpu_ns() const {
        std::ifstream f("/proc/" + std::to_string(pid) + "/schedstat");
        long long ns = 0;
        f >> ns;
        return ns;
    }
    long kib(const std::string& field) const {
        std::ifstream f("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(f, line))
            if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
        return -1;
    }
    // Until its CPU time stands still: it has taken in all it was sent.
    void settle() const {
        long long last = -1;
        for (int i = 0; i < 200; ++i) {
            const long long now = cpu_ns();
            if (now == last) return;
            last = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
    }
    void stop() {
        kill(pid, SIGTERM);
        if (reader)
            reader->join();
        else
            read_all();
        waitpid(pid, nullptr, 0);
        close(err);
    }
    // The number before " what" in its last count line, or -1.
    long count(const std::string& what) const {
        const size_t line = said.rfind("count: ");
        if (line == std::string::npos) return -1;
        const size_t end = said.find(" " + what, line);
        if (end == std::string::npos) return -1;
        size_t start = end;
        while (start > line && said[start - 1] >= '0' && said[start - 1] <= '9') --start;
        return std::atol(said.substr(start, end - start).c_str());
    }
};

// The relay on a port of its own choosing; its first line names it.
Child start_relay(const std::string& program, u16* port, bool rated = false) {
    int out[2];
    if (pipe(out) != 0) std::exit(1);
    Child c;
    c.pid = fork();
    if (c.pid == 0) {
        dup2(out[1], 2);
        close(out[0]);
        if (rated)
            execl(program.c_str(), program.c_str(), "--listen", "127.0.0.1", "--port", "0",
                  "--count-every", "0", static_cast<char*>(nullptr));
        else
            execl(program.c_str(), program.c_str(), "--listen", "127.0.0.1", "--port", "0",
                  "--rate", "0", "--count-every", "0", static_cast<char*>(nullptr));
        _exit(121);
    }
    close(out[1]);
    c.err = out[0];
    std::string line;
    char ch;
    while (read(c.err, &ch, 1) == 1 && ch != '\n') line.push_back(ch);
    const std::string mark = "127.0.0.1:";
    const size_t at = line.find(mark);
    if (at == std::string::npos) {
        std::fprintf(stderr, "%s did not start: %s\n", program.c_str(), line.c_str());
        std::exit(1);
    }
    *port = static_cast<u16>(std::stoul(line.substr(at + mark.size())));
    return c;
}

// A trivial echo: each datagram straight back to its source, in batches
// as the relay takes them.
Child start_echo(u16* port) {
    const int fd = udp_socket(INADDR_LOOPBACK, port);
    Child c;
    c.pid = fork();
    if (c.pid == 0) {
        constexpr int kBatch = 32;
        static u8 bytes[kBatch][2048];
        sockaddr_in from[kBatch];
        iovec io[kBatch];
        mmsghdr m[kBatch];
        for (;;) {
            for (int i = 0; i < kBatch; ++i) {
                io[i] = {bytes[i], sizeof bytes[i]};
                m[i].msg_hdr = {};
                m[i].msg_hdr.msg_name = &from[i];
                m[i].msg_hdr.msg_namelen = sizeof from[i];
                m[i].msg_hdr.msg_iov = &io[i];
                m[i].msg_hdr.msg_iovlen = 1;
            }
            const int got = recvmmsg(fd, m, kBatch, MSG_WAITFORONE, nullptr);
            for (int i = 0; i < got; ++i) io[i].iov_len = m[i].msg_len;
            if (got > 0) sendmmsg(fd, m, static_cast<unsigned>(got), 0);
        }
    }
    close(fd);
    c.err = open("/dev/null", O_RDONLY);
    return c;
}

struct Player {
    tw::Session session;
    int fd;
    Bytes join_sent, welcome;

    static tw::GameKeys own_keys() {
        tw::GameKeys k;
        crypto_sign_keypair(k.public_key.data(), k.secret_key.data());
        return k;
    }
    Player(const tw::GameKeys& keys, u16 id, u32 ip = INADDR_LOOPBACK)
        : session(keys, id), fd(udp_socket(ip)) {}
    ~Player() { close(fd); }
    bool join(u16 relay) {
        Bytes hello(tw::kHelloSize);
        session.hello(hello.data());
        const Bytes cookie = ask(fd, relay, hello);
        join_sent.assign(tw::kJoinSize, 0);
        if (!session.join(cookie.data(), cookie.size(), join_sent.data())) return false;
        welcome = ask(fd, relay, join_sent);
        return session.welcome(welcome.data(), welcome.size());
    }
    Bytes seal(u16 to, size_t n) {
        Bytes payload(n, 'b'), out(tw::kLargest);
        out.resize(session.seal(to, payload.data(), n, out.data()));
        return out;
    }
};

// Sends n datagrams made by next, a burst at a time with a breath
// between, so a relay that keeps up loses none.
template <typename Next>
void send_paced(long n, Next next) {
    for (long i = 0; i < n; ++i) {
        next(i);
        if (i % 64 == 63) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

struct Figure {
    double us = -1;  // CPU per datagram taken in
    long taken = 0;
};

Figure per_datagram(Child& c, long long cpu_before, const char* what) {
    c.settle();
    const long long cpu = c.cpu_ns() - cpu_before;
    c.stop();
    Figure f;
    f.taken = c.count(what);
    if (f.taken > 0) f.us = cpu / 1000.0 / f.taken;
    return f;
}

Figure known_player(const std::string& relay, long n) {
    u16 port = 0;
    Child c = start_relay(relay, &port);
    const tw::GameKeys keys = Player::own_keys();
    Player a(keys, 1), b(keys, 2);
    if (!a.join(port) || !b.join(port)) return {};
    const long long before = c.cpu_ns();
    std::thread sink([&] {
        for (long got = 0; got < n;) {
            pollfd p{b.fd, POLLIN, 0};
            if (poll(&p, 1, 1000) != 1) break;
            u8 d[4096];
            while (recv(b.fd, d, sizeof d, MSG_DONTWAIT) >= 0) ++got;
        }
    });
    send_paced(n, [&](long) { send_to(a.fd, port, a.seal(2, 64)); });
    sink.join();
    return per_datagram(c, before, "forwarded");
}

// A stranger's datagrams naming a live session, under a key not its own.
Figure forged_session(const std::string& relay, long n) {
    u16 port = 0;
    Child c = start_relay(relay, &port);
    const tw::GameKeys keys = Player::own_keys();
    Player a(keys, 1), b(keys, 2);
    if (!a.join(port) || !b.join(port)) return {};
    const int stranger = udp_socket(0x7F000003);
    const u8 junk_key[tw::kSessionKey] = {7};
    Bytes payload(64, 'f'), forged(tw::kLargest);
    const long long before = c.cpu_ns();
    send_paced(n, [&](long i) {
        forged.resize(tw::kLargest);
        forged.resize(tw::write_data(forged.data(), tw::kToRelay, a.session.session(),
                                     1000 + static_cast<u64>(i), 2, payload.data(), payload.size(),
                                     junk_key));
        send_to(stranger, port, forged);
        if (i % 64 == 63) {
            u8 in[4096];
            while (recv(stranger, in, sizeof in, MSG_DONTWAIT) >= 0) {
            }
        }
    });
    close(stranger);
    return per_datagram(c, before, "without proof");
}

// A player's answer to the challenge that moved its number, replayed by an
// observer from its own address.
Figure replayed_answer(const std::string& relay, long n) {
    u16 port = 0;
    Child c = start_relay(relay, &port);
    const tw::GameKeys keys = Player::own_keys();
    Player a(keys, 1), b(keys, 2);
    if (!a.join(port) || !b.join(port)) return {};
    const int moved = udp_socket();
    const Bytes challenge = ask(moved, port, a.seal(0, 0));
    Bytes answer(tw::kChallengeAnswerSize);
    if (!a.session.answer_challenge(challenge.data(), challenge.size(), answer.data())) return {};
    send_to(moved, port, answer);
    const int observer = udp_socket(0x7F000003);
    const long long before = c.cpu_ns();
    send_paced(n, [&](long) { send_to(observer, port, answer); });
    close(moved);
    close(observer);
    return per_datagram(c, before, "without proof");
}

// Every table of a relay with its default sizes and rates full: 1024 coded
// games of 8 numbers from 256 addresses of 256 networks, each holding what
// it may for numbers that never come, 4096 open-game ids, and probes
// forged from 8192 addresses and ports of 8192 IP addresses. Its resident
// memory then.
long full_tables_kib(const std::string& relay, long* peak) {
    u16 port = 0;
    Child c = start_relay(relay, &port, true);
    c.read_as_it_comes();
    std::vector<tw::GameKeys> keys(1024);
    for (tw::GameKeys& k : keys) k = Player::own_keys();
    std::vector<std::unique_ptr<Player>> first;  // number 1 of each address's first game
    for (int round = 0; round < 32; ++round) {
        for (u32 a = 0; a < 256; ++a) {
            const u32 ip = 0x7F000001 + ((a + 16) << 8);
            auto p = std::make_unique<Player>(keys[a * 4 + round / 8],
                                              static_cast<u16>(round % 8 + 1), ip);
            if (p->join(port) && round == 0) first.push_back(std::move(p));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(130));
    }
    const std::string big(tw::kMaxPayload, 'h');
    for (int to = 9; to < 40; ++to)
        for (auto& g : first) {
            send_to(g->fd, port, g->seal(static_cast<u16>(to), big.size()));
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    const int open_game = udp_socket();
    for (u32 id = 1; id <= 4096; ++id) {
        const int fd = udp_socket();
        Bytes d = {static_cast<u8>(id >> 8), static_cast<u8>(id), 0, 0};
        send_to(fd, port, d);
        close(fd);
    }
    close(open_game);
    const int raw = forging_socket();
    if (raw >= 0) {
        Bytes probe(tw::kProbeSize);
        const u8 nonce[8] = {};
        tw::write_probe(probe.data(), nonce);
        for (u32 i = 0; i < 8192; ++i) {
            forge_udp(raw, 0x7F400000 + i * 7, static_cast<u16>(1000 + i), port, probe);
            if (i % 64 == 63) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        close(raw);
    }
    c.settle();
    const long kib = c.kib("VmRSS");
    *peak = c.kib("VmHWM");
    c.stop();
    std::printf("full tables: %ld games' numbers 1 holding; %s\n", static_cast<long>(first.size()),
                c.said.substr(c.said.rfind("count: ")).c_str());
    return kib;
}

Figure echo(long n) {
    u16 port = 0;
    Child c = start_echo(&port);
    const int fd = udp_socket();
    const Bytes d(72, 0x5a);
    const long long before = c.cpu_ns();
    long back = 0;
    send_paced(n, [&](long i) {
        send_to(fd, port, d);
        if (i % 64 == 63) {
            u8 in[4096];
            while (recv(fd, in, sizeof in, MSG_DONTWAIT) >= 0) ++back;
        }
    });
    c.settle();
    u8 in[4096];
    while (recv(fd, in, sizeof in, MSG_DONTWAIT) >= 0) ++back;
    const long long cpu = c.cpu_ns() - before;
    kill(c.pid, SIGKILL);
    waitpid(c.pid, nullptr, 0);
    close(c.err);
    close(fd);
    Figure f;
    f.taken = back;
    if (back) f.us = cpu / 1000.0 / back;
    return f;
}

// The bucket count of an identity-hashed table of the relay's size.
u64 colliding_step() {
    std::unordered_map<u64, int> table;
    for (u64 k = 0; k < 8192; ++k) table[k];
    return table.bucket_count();
}

Figure forged_sources(const std::string& relay, long n, bool colliding) {
    const int raw = forging_socket();
    if (raw < 0) return {};
    u16 port = 0;
    Child c = start_relay(relay, &port);
    Bytes probe(tw::kProbeSize);
    const u8 nonce[8] = {};
    tw::write_probe(probe.data(), nonce);
    const u64 step = colliding_step();
    const u64 base = (u64(0x7F010000) << 16) / step * step + step;
    std::mt19937_64 random(61);
    const long long before = c.cpu_ns();
    send_paced(n, [&](long i) {
        const u64 k = colliding ? base + u64(i % 16384) * step
                                : (u64(0x7F010000) << 16) + random() % (u64(1) << 40);
        const u16 from_port = static_cast<u16>(k);
        forge_udp(raw, static_cast<u32>(k >> 16), from_port ? from_port : 1, port, probe);
    });
    close(raw);
    return per_datagram(c, before, "probes answered");
}

Figure replayed_join(const std::string& relay, long n) {
    u16 port = 0;
    Child c = start_relay(relay, &port);
    Player p(Player::own_keys(), 1);
    if (!p.join(port)) return {};
    const long long before = c.cpu_ns();
    long back = 0;
    send_paced(n, [&](long i) {
        send_to(p.fd, port, p.join_sent);
        if (i % 64 == 63) {
            u8 in[4096];
            while (recv(p.fd, in, sizeof in, MSG_DONTWAIT) >= 0) ++back;
        }
    });
    c.settle();
    u8 in[4096];
    while (recv(p.fd, in, sizeof in, MSG_DONTWAIT) >= 0) ++back;
    const long long cpu = c.cpu_ns() - before;
    c.stop();
    Figure f;
    f.taken = back;
    if (back) f.us = cpu / 1000.0 / back;
    return f;
}

Figure bad_signature(const std::string& relay, long n) {
    u16 port = 0;
    Child c = start_relay(relay, &port);
    Player p(Player::own_keys(), 1);
    Bytes hello(tw::kHelloSize);
    p.session.hello(hello.data());
    const Bytes cookie = ask(p.fd, port, hello);
    Bytes join(tw::kJoinSize);
    p.session.join(cookie.data(), cookie.size(), join.data());
    join.back() ^= 1;
    const long long before = c.cpu_ns();
    send_paced(n, [&](long) { send_to(p.fd, port, join); });
    return per_datagram(c, before, "dropped");
}

long held_flood_kib(const std::string& relay) {
    u16 port = 0;
    Child c = start_relay(relay, &port);
    std::vector<std::unique_ptr<Player>> games;
    for (u32 a = 0; a < 64; ++a)
        for (int g = 0; g < 4; ++g) {
            games.push_back(std::make_unique<Player>(Player::own_keys(), 1, 0x7F020001 + a));
            if (!games.back()->join(port)) games.pop_back();
        }
    std::string big(tw::kMaxPayload, 'h');
    for (int to = 2; to < 66; ++to)
        for (int round = 0; round < 16; ++round) {
            for (auto& g : games) send_to(g->fd, port, g->seal(static_cast<u16>(to), big.size()));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    c.settle();
    const long kib = c.kib("VmHWM");
    c.stop();
    return kib;
}

// Microseconds from sending to the answer, the median and the 10th
// percentile, for each case of failed_checks.
struct Timing {
    std::vector<double> us[4];
    double median[4] = {-1, -1, -1, -1};
    double tenth[4] = {-1, -1, -1, -1};
    void sum_up() {
        for (int k = 0; k < 4; ++k) {
            if (us[k].empty()) continue;
            std::sort(us[k].begin(), us[k].end());
            median[k] = us[k][us[k].size() / 2];
            tenth[k] = us[k][us[k].size() / 10];
        }
    }
};
constexpr size_t kTimedSizes[2] = {tw::kDataOverhead, 2076};

// A stranger's forgeries under a junk key, n of each case taken in turn so
// that every case sees the same machine: live session then a random
// number, 34 bytes, then the same at 2,076. Paced below a source's rate.
void failed_checks(const std::string& relay, long n, Timing* t) {
    u16 port = 0;
    Child c = start_relay(relay, &port, true);
    c.read_as_it_comes();
    const tw::GameKeys keys = Player::own_keys();
    Player a(keys, 1), b(keys, 2);
    if (!a.join(port) || !b.join(port)) {
        c.stop();
        return;
    }
    const int stranger = udp_socket(0x7F000003);
    const u8 junk_key[tw::kSessionKey] = {7};
    const Bytes payload(tw::kLargest, 'f');
    Bytes forged(tw::kLargest);
    std::mt19937 random(71);
    for (long i = 0; i < 4 * n; ++i) {
        const int what = static_cast<int>(i % 4);
        u32 session = a.session.session();
        while (what % 2 &&
               (session == a.session.session() || session == b.session.session() || session == 0))
            session = static_cast<u32>(random());
        const size_t size = kTimedSizes[what / 2];
        forged.resize(tw::kLargest);
        forged.resize(tw::write_data(forged.data(), tw::kToRelay, session,
                                     1000 + static_cast<u64>(i), 2, payload.data(),
                                     size - tw::kDataOverhead, junk_key));
        const auto start = Clock::now();
        send_to(stranger, port, forged);
        pollfd p{stranger, POLLIN, 0};
        u8 in[64];
        if (poll(&p, 1, 200) == 1 && recv(stranger, in, sizeof in, 0) == tw::kUnknownSize)
            t->us[what].push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        std::this_thread::sleep_for(std::chrono::microseconds(600));
    }
    close(stranger);
    c.stop();
}

void print_timings(const std::vector<std::string>& relays, const std::vector<Timing>& timings,
                   long n) {
    std::printf(
        "a stranger's forgery to its \"unknown\", us: median / 10th percentile (%ld each)\n", n);
    for (size_t i = 0; i < relays.size(); ++i) std::printf("  [%zu] %s\n", i, relays[i].c_str());
    std::printf("%-30s", "");
    for (size_t i = 0; i < relays.size(); ++i)
        std::printf("  %17s", ("[" + std::to_string(i) + "]").c_str());
    std::printf("\n");
    for (int s = 0; s < 2; ++s) {
        const std::string bytes = std::to_string(kTimedSizes[s]) + " bytes";
        const char* names[3] = {"live session, ", "random number, ", "live - random, "};
        for (int r = 0; r < 3; ++r) {
            std::printf("%-30s", (names[r] + bytes).c_str());
            for (const Timing& t : timings) {
                const int live = 2 * s, none = 2 * s + 1;
                if (t.median[live] < 0 || t.median[none] < 0) {
                    std::printf("  %17s", "-");
                } else if (r < 2) {
                    std::printf("  %7.2f / %7.2f", t.median[live + r], t.tenth[live + r]);
                } else {
                    std::printf("  %+7.2f / %+7.2f", t.median[live] - t.median[none],
                                t.tenth[live] - t.tenth[none]);
                }
            }
            std::printf("\n");
        }
    }
}

std::string cell(const Figure& f) {
    char out[64];
    if (f.us < 0)
        std::snprintf(out, sizeof out, "%18s", "-");
    else
        std::snprintf(out, sizeof out, "%8.2f us (%6ld)", f.us, f.taken);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> relays;
    long n = 100000;
    bool only_timing = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "-n" && i + 1 < argc)
            n = std::atol(argv[++i]);
        else if (std::string(argv[i]) == "-t")
            only_timing = true;
        else
            relays.push_back(argv[i]);
    }
    if (relays.empty()) relays.push_back(RELAY_PROGRAM);
    if (!tw::ready()) return 1;
    signal(SIGPIPE, SIG_IGN);
    enter_own_network();

    // Taken in turn, relay by relay, so that the machine's load falls on
    // each alike.
    const long timed = std::max(200L, n / 50);
    std::vector<Timing> timings(relays.size());
    for (int round = 0; round < 4; ++round)
        for (size_t i = 0; i < relays.size(); ++i) failed_checks(relays[i], timed / 4, &timings[i]);
    for (Timing& t : timings) t.sum_up();
    if (only_timing) {
        print_timings(relays, timings, timed);
        return 0;
    }
    struct Row {
        const char* what;
        std::vector<Figure> figures;
    };
    std::vector<Row> rows = {
        {"a known player's datagram", {}},    {"a forged session datagram", {}},
        {"a replayed challenge answer", {}},  {"forged source, colliding", {}},
        {"forged source, not colliding", {}}, {"a replayed join", {}},
        {"a join, bad signature", {}}};
    std::vector<long> held, full, full_peak;
    for (const std::string& r : relays) {
        rows[0].figures.push_back(known_player(r, n));
        rows[1].figures.push_back(forged_session(r, n));
        rows[2].figures.push_back(replayed_answer(r, n));
        rows[3].figures.push_back(forged_sources(r, n / 5, true));
        rows[4].figures.push_back(forged_sources(r, n, false));
        rows[5].figures.push_back(replayed_join(r, n / 10));
        rows[6].figures.push_back(bad_signature(r, n / 10));
        held.push_back(held_flood_kib(r));
        long peak = 0;
        full.push_back(full_tables_kib(r, &peak));
        full_peak.push_back(peak);
    }
    const Figure trivial = echo(n);

    std::printf("relay CPU per datagram taken in (how many taken), %ld sent for a player\n", n);
    for (size_t i = 0; i < relays.size(); ++i) std::printf("  [%zu] %s\n", i, relays[i].c_str());
    std::printf("%-30s", "");
    for (size_t i = 0; i < relays.size(); ++i) std::printf("  %18s", ("[" + std::to_string(i) + "]").c_str());
    std::printf("\n%-30s  %s\n", "a trivial UDP echo", cell(trivial).c_str());
    for (const Row& row : rows) {
        std::printf("%-30s", row.what);
        for (const Figure& f : row.figures) std::printf("  %s", cell(f).c_str());
        std::printf("\n");
    }
    std::printf("%-30s", "peak memory, held flood");
    for (long kib : held) std::printf("  %14ld KiB", kib);
    std::printf("\n%-30s", "memory, every table full");
    for (long kib : full) std::printf("  %14ld KiB", kib);
    std::printf("\n%-30s", "  its peak");
    for (long kib : full_peak) std::printf("  %14ld KiB", kib);
    std::printf("\n");
    print_timings(relays, timings, timed);
    return 0;
}
