// The real relay under attack while three real game hosts play a coded
// game through it: floods of forged sources chosen to share a bucket, a
// stranger's games holding all they can, a table filled by a few addresses,
// replayed and badly signed joins, numbers pushed onto a victim's address
// or raced by an observer, forgeries bearing a player's address, an older
// join replayed, and a stranger's own game spending lines. Each attack has
// the effect it should have, and the game plays exactly as alone. As root
// each test has a network namespace of its own.
#include <sodium.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "tests/relay/relay_scene.h"

namespace {

namespace tw = tunnel_wire;
using Bytes = std::vector<u8>;
using Clock = std::chrono::steady_clock;

// The answer on fd to d sent to the relay, or empty by the test's deadline.
Bytes ask(int fd, unsigned relay_port, const Bytes& d) {
    send_to(fd, relay_port, d);
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, test_seconds_left() * 1000) != 1) return {};
    Bytes back(4096);
    back.resize(static_cast<size_t>(std::max<ssize_t>(0, recv(fd, back.data(), back.size(), 0))));
    return back;
}

// A stranger's player in a game of its own (a key pair of its own, no
// code), on a socket of its own.
struct Stranger {
    tw::Session session;
    int fd = -1;
    u16 port = 0;
    Bytes join_sent, welcome;

    static tw::GameKeys own_keys() {
        tw::GameKeys k;
        tw::ready();
        crypto_sign_keypair(k.public_key.data(), k.secret_key.data());
        return k;
    }
    Stranger(const tw::GameKeys& keys, u16 id, u32 ip) : session(keys, id) {
        fd = loopback_socket(SOCK_DGRAM, &port, ip);
    }
    explicit Stranger(u32 ip, u16 id = 1) : Stranger(own_keys(), id, ip) {}
    Stranger(const Stranger&) = delete;
    ~Stranger() { close(fd); }

    // Hello, cookie, and the join until it is welcomed (joins are rated
    // per address) or refused, by the test's deadline; without wait, the
    // join once.
    bool join(unsigned relay_port, bool wait = true) {
        Bytes hello(tw::kHelloSize);
        session.hello(hello.data());
        const Bytes cookie = ask(fd, relay_port, hello);
        join_sent.assign(tw::kJoinSize, 0);
        if (!session.join(cookie.data(), cookie.size(), join_sent.data())) return false;
        if (!wait) {
            send_to(fd, relay_port, join_sent);
            return false;
        }
        while (Clock::now() < test_deadline()) {
            send_to(fd, relay_port, join_sent);
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 250) != 1) continue;
            welcome.assign(4096, 0);
            welcome.resize(static_cast<size_t>(
                std::max<ssize_t>(0, recv(fd, welcome.data(), welcome.size(), 0))));
            if (session.welcome(welcome.data(), welcome.size())) return true;
            if (tw::coded_kind(welcome.data(), welcome.size()) == tw::kRefusal) {
                refused = tw::refusal_text(welcome.data(), welcome.size());
                return false;
            }
        }
        return false;
    }
    std::string refused;  // why the relay refused the join
    Bytes seal(u16 to, size_t n = 0) {
        Bytes payload(n, 's'), out(tw::kLargest);
        out.resize(session.seal(to, payload.data(), n, out.data()));
        return out;
    }
    // Takes its number to a new socket: keep-alives from there until a
    // challenge comes back (the last move is made once its old socket has
    // been quiet a while), and the answer. The new socket is then its own.
    bool move(unsigned relay_port, u32 ip) {
        u16 new_port = 0;
        const int moved = loopback_socket(SOCK_DGRAM, &new_port, ip);
        Bytes answer(tw::kChallengeAnswerSize);
        bool ok = false;
        while (!ok && Clock::now() < test_deadline()) {
            send_to(moved, relay_port, seal(0));
            pollfd p{moved, POLLIN, 0};
            if (poll(&p, 1, 20) != 1) continue;
            Bytes back(4096);
            back.resize(static_cast<size_t>(
                std::max<ssize_t>(0, recv(moved, back.data(), back.size(), 0))));
            ok = session.answer_challenge(back.data(), back.size(), answer.data());
        }
        if (ok) send_to(moved, relay_port, answer);
        close(fd);
        fd = moved;
        port = new_port;
        return ok;
    }
};

// A data datagram of session to player 2 with n payload bytes, under a
// key that is not the session's.
Bytes forged_data(u32 session, size_t n) {
    const u8 junk_key[tw::kSessionKey] = {7};
    Bytes payload(n, 'f'), out(tw::kLargest);
    out.resize(
        tw::write_data(out.data(), tw::kToRelay, session, 1000000, 2, payload.data(), n, junk_key));
    return out;
}

// What a flood leaves waiting in the relay's socket at most: half of what
// the socket holds (the relay asks for 2 MiB, the system gives at most
// rmem_max, and counts twice that). On a loaded machine (the sanitizer
// build on a shared runner) a flood fills the socket faster than the relay
// drains it, and the system then drops what comes, the players' datagrams
// among them: that would measure the machine. A flood waits for room
// instead, so that the players see what the relay does with what it reads,
// and the relay still has more than it can read meanwhile.
unsigned long flood_room() {
    static const unsigned long room = [] {
        unsigned long most = 0;
        std::ifstream in("/proc/sys/net/core/rmem_max");
        if (!(in >> most)) most = 2ul << 20;
        return std::min(most, 2ul << 20);
    }();
    return room;
}

// Waits while the relay's socket holds more than flood_room(), up to the
// test's deadline (a relay that stops reading fails the test, once);
// whether it did.
bool room_at_relay(unsigned relay_port) {
    static bool told = false;
    unsigned long long drops = 0;
    unsigned long queued = 0;
    bool waited = false;
    while (udp_socket_counts(static_cast<u16>(relay_port), &drops, &queued) &&
           queued > flood_room()) {
        if (Clock::now() >= test_deadline()) {
            if (!told)
                ADD_FAILURE() << "the relay stopped reading: " << queued
                              << " bytes wait in its socket";
            told = true;
            return waited;
        }
        usleep(1000);
        waited = true;
    }
    return waited;
}

// Sends at a rate a second: wait() before each datagram. A flood at the
// relay on relay_port goes no faster than the relay reads.
struct Pace {
    explicit Pace(long rate, unsigned relay_port = 0)
        : every(1000000 / (rate / 100)), relay(relay_port) {}
    void wait() {
        if (++n % 100) return;
        next += std::chrono::microseconds(every);
        std::this_thread::sleep_until(next);
        if (relay && room_at_relay(relay)) next = Clock::now();
    }
    long every;  // microseconds for a hundred
    unsigned relay;
    long n = 0;
    Clock::time_point next = Clock::now();
};

// The port shared by keys that fall in one bucket of a table of the relay's
// size under the identity hash: address and port as one number.
u64 colliding_step() {
    std::unordered_map<u64, int> table;
    for (u64 k = 0; k < 8192; ++k) table[k];
    return table.bucket_count();
}

// A UDP proxy in front of player 1, as its router (or an observer on its
// path) would be: what the host sends goes on from outside, and what the
// relay sends back goes to the host, each through a hook that may drop it.
struct Middle {
    int inside = -1, outside = -1, observer = -1;
    u16 port = 0, outside_port = 0, observer_port = 0;
    sockaddr_in host{};
    unsigned relay_port;
    std::atomic<bool> stop{false};
    // (datagram) -> whether it goes on; run on the proxy's thread.
    std::function<bool(const Bytes&)> from_host = [](const Bytes&) { return true; };
    std::function<bool(const Bytes&)> to_host = [](const Bytes&) { return true; };
    std::function<void(const Bytes&)> to_observer = [](const Bytes&) {};
    std::thread loop;

    explicit Middle(unsigned relay) : relay_port(relay) {
        inside = loopback_socket(SOCK_DGRAM, &port);
        outside = loopback_socket(SOCK_DGRAM, &outside_port);
        observer = loopback_socket(SOCK_DGRAM, &observer_port, kStrangers);
    }
    void start() {
        loop = std::thread([this] { run(); });
    }
    ~Middle() {
        stop = true;
        if (loop.joinable()) loop.join();
        for (int fd : {inside, outside, observer}) close(fd);
    }
    void run() {
        // What an observer's hook sends ahead of the original stays ahead.
        send_in_order();
        Bytes d(65536);
        while (!stop.load()) {
            pollfd p[3] = {{inside, POLLIN, 0}, {outside, POLLIN, 0}, {observer, POLLIN, 0}};
            if (poll(p, 3, 20) <= 0) continue;
            if (p[0].revents & POLLIN) {
                socklen_t n = sizeof host;
                const ssize_t got =
                    recvfrom(inside, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&host), &n);
                const Bytes b(d.begin(), d.begin() + std::max<ssize_t>(got, 0));
                if (got >= 0 && from_host(b)) send_to(outside, relay_port, b);
            }
            if (p[1].revents & POLLIN) {
                const ssize_t got = recv(outside, d.data(), d.size(), MSG_DONTWAIT);
                const Bytes b(d.begin(), d.begin() + std::max<ssize_t>(got, 0));
                if (got >= 0 && to_host(b))
                    (void)!sendto(inside, b.data(), b.size(), 0,
                                  reinterpret_cast<sockaddr*>(&host), sizeof host);
            }
            if (p[2].revents & POLLIN) {
                const ssize_t got = recv(observer, d.data(), d.size(), MSG_DONTWAIT);
                if (got >= 0) to_observer(Bytes(d.begin(), d.begin() + got));
            }
        }
    }
};

// Two more players, played here in a game of their own from another
// machine, ping each other 500 times a second while the attack goes on:
// how many pings were lost is how much the attack cost the players.
struct Pings {
    tw::GameKeys keys = Stranger::own_keys();
    Stranger a{keys, 1, 0x7F000009}, b{keys, 2, 0x7F000009};
    std::atomic<long> sent{0}, got{0};
    std::thread loop;

    bool start(unsigned relay_port, std::atomic<bool>& stop) {
        if (!a.join(relay_port) || !b.join(relay_port)) return false;
        loop = std::thread([this, relay_port, &stop] {
            // A ping's payload, and the one sent after the last ping.
            constexpr size_t kPing = 16, kAfter = 17;
            bool after = false;
            const auto take = [&] {
                for (const Bytes& d : drain(b.fd)) {
                    u16 sender = 0;
                    const u8* payload = nullptr;
                    size_t n = 0;
                    if (b.session.open(d.data(), d.size(), &sender, &payload, &n) !=
                        tw::Session::Opened::kData)
                        continue;
                    got += n == kPing;
                    after |= n == kAfter;
                }
            };
            send_in_order();
            Pace pace(500);
            while (!stop.load()) {
                pace.wait();
                send_to(a.fd, relay_port, a.seal(2, kPing));
                ++sent;
                take();
            }
            // Once one sent after them has come, the pings still on their
            // way have come too, or are lost.
            wait_until([&] {
                send_to(a.fd, relay_port, a.seal(2, kAfter));
                take();
                return after;
            });
        });
        return true;
    }
    void finish() {
        if (loop.joinable()) loop.join();
    }
    long lost() const { return sent.load() - got.load(); }
};

// What an attack sees and keeps: the relay, the game's code, the middle
// for player 1 (when the attack wants one) and what it found.
struct Scene {
    RelayRun* relay;
    std::string code;
    Middle* middle = nullptr;
    std::atomic<bool> stop{false};
    int raw = -1;
    std::mutex mutex;
    std::vector<std::string> findings;  // what went wrong, said at the end
    long kib_peak = 0;
    Pings* pings = nullptr;
    double seconds = 0;  // how long the attack went on while the game played
    Clock::time_point began;  // when the attack's set-up began

    void find(const std::string& what) {
        std::lock_guard<std::mutex> hold(mutex);
        findings.push_back(what);
    }
    u16 player_port(int id) const { return joined_port(relay->log(), code, id); }
};

struct Attack {
    const char* name;
    std::vector<std::string> options;
    bool needs_raw;
    bool needs_middle;
    // Run before the game starts (its state set up), then on a thread of
    // its own while the game plays, until stop.
    std::function<void(Scene&)> before;
    std::function<void(Scene&)> during;
    std::function<void(Scene&, const std::string& log)> after;
};

constexpr u32 kStrangerNet = 0x7F010000;  // 127.1.x.y: a stranger's many addresses

const Attack kAttacks[] = {
    {"forged sources chosen to share one bucket of the address table",
     {"--rate", "0"},
     true,
     false,
     nullptr,
     [](Scene& s) {
         // ip << 16 | port, all in 127.0.0.0/8, all one bucket apart.
         const u64 step = colliding_step();
         u64 k = (u64(0x7F000100) << 16) / step * step + step;
         Bytes probe(tw::kProbeSize);
         const u8 nonce[8] = {};
         tw::write_probe(probe.data(), nonce);
         long sent = 0;
         Pace pace(30000, s.relay->port);
         while (!s.stop.load()) {
             pace.wait();
             const u32 ip = static_cast<u32>(k >> 16);
             const u16 port = static_cast<u16>(k);
             if (port && (ip >> 24) == 127 && ip != INADDR_LOOPBACK)
                 forge(s.raw, port, static_cast<u16>(s.relay->port), probe, ip);
             k += step;
             if (++sent % 20000 == 0) k = (u64(0x7F000100) << 16) / step * step + step;
         }
     },
     [](Scene&, const std::string& log) {
         EXPECT_GT(relay_count(log, "probes answered"), 10000) << log;
     }},
    {"a stranger's games each holding all they may",
     {"--rate", "0", "--count-every", "1", "--games-per-network", "256"},
     false,
     false,
     [](Scene& s) {
         // 64 addresses, four games each, every game holding for numbers
         // that never come.
         const std::string big(tw::kMaxPayload, 'h');
         std::vector<std::unique_ptr<Stranger>> games;
         for (u32 a = 0; a < 64; ++a)
             for (int g = 0; g < 4; ++g) {
                 games.push_back(std::make_unique<Stranger>(kStrangerNet + 1 + a));
                 if (!games.back()->join(s.relay->port)) s.find("a stranger's game was refused");
             }
         for (int to = 2; to < 66; ++to)
             for (int round = 0; round < 16; ++round)
                 for (auto& g : games)
                     send_to(g->fd, s.relay->port, g->seal(static_cast<u16>(to), big.size()));
         wait_until([&] {
             const std::vector<std::string> c = lines_with(s.relay->log(), "count: ");
             return c.size() >= 2 && c[c.size() - 1] == c[c.size() - 2];
         });
         s.kib_peak = s.relay->memory_kib("VmHWM");
     },
     nullptr,
     [](Scene& s, const std::string& log) {
         EXPECT_EQ(lines_with(log, " games already").size(), 0u) << log;
         EXPECT_GT(relay_count(log, "not held"), 0) << log;
#if !defined(__SANITIZE_ADDRESS__)
         // The held datagrams' budget is 8 MiB of the unit's 64.
         EXPECT_LT(s.kib_peak, 32 * 1024);
#endif
         std::printf("the relay's peak under 256 games' held datagrams: %ld KiB\n", s.kib_peak);
     }},
    {"a few addresses fill the table of games",
     {},
     false,
     false,
     [](Scene& s) {
         // Sixteen addresses of one /24 network ask for 64 games each: the
         // first eight have four each, and the network no more. One more
         // address elsewhere moves its numbers to another address of its
         // own and asks again.
         std::vector<std::unique_ptr<Stranger>> games;
         for (u32 a = 0; a < 16; ++a)
             for (int g = 0; g < 64; ++g) {
                 auto st = std::make_unique<Stranger>(kStrangerNet + 1 + a);
                 if (g >= 4)
                     st->join(s.relay->port, false);
                 else if (st->join(s.relay->port))
                     games.push_back(std::move(st));
                 else if (st->refused.empty())
                     s.find("a refused join was not told why");
             }
         if (games.size() != 32)
             s.find("not 32 games for the network: " + std::to_string(games.size()));
         const u32 elsewhere = kStrangerNet + 0x100;
         std::vector<std::unique_ptr<Stranger>> mover;
         for (int g = 0; g < 4; ++g) {
             mover.push_back(std::make_unique<Stranger>(elsewhere));
             if (!mover.back()->join(s.relay->port)) s.find("the mover's own games were refused");
             if (!mover.back()->move(s.relay->port, elsewhere + 1))
                 s.find("the mover's number did not move");
         }
         Stranger again(elsewhere);
         if (again.join(s.relay->port)) s.find("the moves freed the mover's count");
         if (again.refused != "this address has made 4 games on it already")
             s.find("the mover was told: " + again.refused);
     },
     nullptr,
     [](Scene&, const std::string& log) {
         EXPECT_GE(lines_with(log, ": it made 4 games already").size(), 9u) << log;
         EXPECT_EQ(
             lines_with(log, ": the addresses of its /24 network made 32 games already").size(), 8u)
             << log;
         EXPECT_EQ(lines_with(log, "the relay has 1024 games already").size(), 0u) << log;
     }},
    {"forgeries of a live session from a stranger's own address as fast as they go",
     {},
     false,
     false,
     nullptr,
     [](Scene& s) {
         // The pinging player's session, a junk tag: what it costs is the
         // stranger's own.
         const int fd = loopback_socket(SOCK_DGRAM, nullptr, kStrangers);
         const Bytes forged = forged_data(s.pings->a.session.session(), 16);
         long sent = 0;
         const auto start = Clock::now();
         while (!s.stop.load()) {
             for (int i = 0; i < 256; ++i) send_to(fd, s.relay->port, forged);
             sent += 256;
             drain(fd);
             room_at_relay(s.relay->port);
         }
         const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
         std::printf("forgeries sent: %ld, %.0f a second\n", sent, sent / seconds);
         close(fd);
     },
     [](Scene&, const std::string& log) {
         EXPECT_GT(relay_count(log, "over the rate"), 1000) << log;
     }},
    {"a scan of session numbers, live ones among them",
     {},
     false,
     false,
     nullptr,
     [](Scene& s) {
         // Every other datagram names one of the pinging players' live
         // sessions, the others a number nobody has; each with a junk tag,
         // at ten times the stranger's rate. The answers must not tell
         // them apart.
         const int fd = loopback_socket(SOCK_DGRAM, nullptr, kStrangers);
         const u32 live[2] = {s.pings->a.session.session(), s.pings->b.session.session()};
         std::map<bool, long> sent, answered;
         Pace pace(20000, s.relay->port);
         u32 guess = 0x01000193;
         for (long i = 0; !s.stop.load(); ++i) {
             pace.wait();
             Bytes d = forged_data(0, 4);
             const bool is_live = i % 2 == 0;
             if (is_live) {
                 tw::put32(d.data() + 4, live[i / 2 % 2]);
             } else {
                 do guess = guess * 16777619u + 1;
                 while (guess == live[0] || guess == live[1]);
                 tw::put32(d.data() + 4, guess);
             }
             ++sent[is_live];
             send_to(fd, s.relay->port, d);
             for (const Bytes& a : drain(fd)) {
                 if (a.size() != tw::kUnknownSize ||
                     tw::coded_kind(a.data(), a.size()) != tw::kUnknown)
                     s.find("an answer other than \"unknown\"");
                 const u32 named = tw::get32(a.data() + 4);
                 ++answered[named == live[0] || named == live[1]];
             }
         }
         close(fd);
         std::printf("live: %ld of %ld answered; none: %ld of %ld\n", answered[true], sent[true],
                     answered[false], sent[false]);
         const double live_share = double(answered[true]) / std::max(1l, sent[true]);
         const double none_share = double(answered[false]) / std::max(1l, sent[false]);
         if (answered[true] == 0 || answered[false] == 0 || live_share > 1.25 * none_share ||
             none_share > 1.25 * live_share)
             s.find("live and unknown sessions were answered apart");
     },
     [](Scene&, const std::string&) {}},
    {"256 addresses of a stranger's hold all the games and numbers they may",
     {"--count-every", "1"},
     false,
     false,
     [](Scene& s) {
         // Four games of eight numbers from each address, joined a round
         // at a time (joins are rated per address): what the two /24
         // networks they are in may hold, and the table never full.
         std::vector<tw::GameKeys> keys(256 * 4);
         for (tw::GameKeys& k : keys) k = Stranger::own_keys();
         for (int round = 0; round < 32; ++round) {
             for (u32 a = 0; a < 256; ++a) {
                 Stranger st(keys[a * 4 + round / 8], static_cast<u16>(round % 8 + 1),
                             kStrangerNet + 1 + a);
                 st.join(s.relay->port, false);
             }
             std::this_thread::sleep_for(std::chrono::milliseconds(130));
         }
         wait_until([&] {
             const std::vector<std::string> c = lines_with(s.relay->log(), "count: ");
             return c.size() >= 2 && c[c.size() - 1] == c[c.size() - 2];
         });
     },
     nullptr,
     [](Scene&, const std::string& log) {
         EXPECT_GE(
             lines_with(log, ": the addresses of its /24 network made 32 games already").size(), 1u)
             << log;
         EXPECT_EQ(lines_with(log, "the relay has 1024 games already").size(), 0u) << log;
         EXPECT_EQ(lines_with(log, "the relay has 8192 players already").size(), 0u) << log;
     }},
    {"a stranger's join replayed as fast as it can",
     {},
     false,
     false,
     nullptr,
     [](Scene& s) {
         Stranger st(kStrangers);
         if (!st.join(s.relay->port)) return s.find("the stranger's game was refused");
         long replays = 0, same = 0;
         Pace pace(6000, s.relay->port);
         while (!s.stop.load()) {
             for (int i = 0; i < 64; ++i) {
                 pace.wait();
                 send_to(st.fd, s.relay->port, st.join_sent);
             }
             for (const Bytes& d : drain(st.fd)) {
                 ++replays;
                 same += d == st.welcome;
             }
         }
         if (replays == 0 || same != replays) s.find("a replay was answered with something new");
     },
     [](Scene&, const std::string&) {}},
    {"joins with a bad signature as fast as they can go",
     {},
     false,
     false,
     nullptr,
     [](Scene& s) {
         Stranger st(kStrangers);
         Bytes hello(tw::kHelloSize);
         st.session.hello(hello.data());
         const Bytes cookie = ask(st.fd, s.relay->port, hello);
         Bytes join(tw::kJoinSize);
         st.session.join(cookie.data(), cookie.size(), join.data());
         join.back() ^= 1;
         Pace pace(6000, s.relay->port);
         while (!s.stop.load()) {
             for (int i = 0; i < 64; ++i) {
                 pace.wait();
                 send_to(st.fd, s.relay->port, join);
             }
             if (!drain(st.fd).empty()) s.find("a bad signature was answered");
         }
     },
     [](Scene& s, const std::string& log) {
         // Joins are checked at 8 a second from one address, however many come.
         EXPECT_LT(relay_count(log, "without proof"), 8 + 8 * s.seconds + 50) << log;
     }},
    {"a stranger's numbers pushed onto a victim's address",
     {},
     true,
     false,
     nullptr,
     [](Scene& s) {
         // 64 numbers of a stranger's own game, their proofs forged with
         // the victim's address.
         const tw::GameKeys keys = Stranger::own_keys();
         std::vector<std::unique_ptr<Stranger>> numbers;
         for (u16 id = 1; id <= 64; ++id) {
             numbers.push_back(std::make_unique<Stranger>(keys, id, kStrangerNet + id % 8));
             if (!numbers.back()->join(s.relay->port)) s.find("a stranger's number was refused");
         }
         u16 victim_port = 0;
         const int victim = loopback_socket(SOCK_DGRAM, &victim_port);
         while (!s.stop.load()) {
             for (auto& n : numbers) {
                 const Bytes d = n->seal(0);
                 forge(s.raw, victim_port, static_cast<u16>(s.relay->port), d);
             }
             for (const Bytes& d : drain(victim))
                 if (tw::coded_kind(d.data(), d.size()) != tw::kChallenge ||
                     d.size() > tw::kDataOverhead)
                     s.find("the victim received more than a challenge");
             std::this_thread::sleep_for(std::chrono::milliseconds(5));
         }
         close(victim);
     },
     [](Scene&, const std::string& log) {
         EXPECT_EQ(lines_with(log, " moved from ").size(), 0u) << log;
         EXPECT_EQ(lines_with(log, ": it plays as ").size(), 0u) << log;
         EXPECT_EQ(lines_with(log, " network play as ").size(), 0u) << log;
     }},
    {"an observer re-sends player 1's datagrams before they arrive",
     {},
     false,
     true,
     [](Scene& s) {
         // Its copy goes at once from another machine; the player's own
         // comes 20 ms later.
         s.middle->from_host = [&s](const Bytes& d) {
             if (tw::coded_kind(d.data(), d.size()) != tw::kToRelay) return true;
             send_to(s.middle->observer, s.relay->port, d);
             std::this_thread::sleep_for(std::chrono::milliseconds(20));
             return true;
         };
         s.middle->to_observer = [&s](const Bytes& d) {
             if (tw::coded_kind(d.data(), d.size()) != tw::kChallenge)
                 s.find("the observer received more than a challenge");
         };
     },
     nullptr,
     [](Scene&, const std::string& log) {
         EXPECT_EQ(lines_with(log, " moved from ").size(), 0u) << log;
     }},
    {"probes forged with player 1's address as fast as they can go",
     {},
     true,
     false,
     nullptr,
     [](Scene& s) {
         Bytes probe(tw::kProbeSize);
         const u8 nonce[8] = {};
         tw::write_probe(probe.data(), nonce);
         // Player 1's, and the pinging player's (another machine).
         Pace pace(30000, s.relay->port);
         while (!s.stop.load()) {
             const u16 port = s.player_port(1);
             for (int i = 0; i < 1000; ++i) {
                 pace.wait();
                 if (port) forge(s.raw, port, static_cast<u16>(s.relay->port), probe);
                 forge(s.raw, s.pings->a.port, static_cast<u16>(s.relay->port), probe, 0x7F000009);
             }
         }
     },
     [](Scene&, const std::string& log) {
         EXPECT_GT(relay_count(log, "over the rate"), 0) << log;
     }},
    {"player 1's older join replayed after it joined again",
     {},
     false,
     true,
     [](Scene& s) {
         // Its first welcomes are lost, so it joins again from a hello;
         // then its first join comes back, again and again.
         auto joins = std::make_shared<std::vector<Bytes>>();
         auto first = Clock::now();
         s.middle->from_host = [joins, &s](const Bytes& d) {
             if (tw::coded_kind(d.data(), d.size()) == tw::kJoin &&
                 std::find(joins->begin(), joins->end(), d) == joins->end())
                 joins->push_back(d);
             if (joins->size() >= 2)
                 for (int i = 0; i < 4; ++i) send_to(s.middle->outside, s.relay->port, joins->front());
             return true;
         };
         s.middle->to_host = [joins, first](const Bytes& d) {
             return tw::coded_kind(d.data(), d.size()) != tw::kWelcome || joins->size() >= 2 ||
                    Clock::now() - first > std::chrono::seconds(30);
         };
     },
     nullptr,
     [](Scene&, const std::string& log) {
         EXPECT_EQ(lines_with(log, ": id 1 joined again from ").size(), 1u) << log;
     }},
    {"a stranger's own game moves its number 130 times",
     {},
     false,
     false,
     [](Scene& s) {
         Stranger st(kStrangers);
         if (!st.join(s.relay->port)) return s.find("the stranger's game was refused");
         for (int i = 0; i < 130; ++i)
             if (!st.move(s.relay->port, kStrangers)) return s.find("a move was not answered");
         wait_until([&] { return lines_with(s.relay->log(), " moved from ").size() >= 29; });
     },
     nullptr,
     [](Scene& s, const std::string& log) {
         const std::string tag = tw::game_tag(CodedPlayer::keys_of(s.code).public_key.data());
         for (int id = 1; id <= 3; ++id)
             EXPECT_EQ(lines_with(log, "game " + tag + ": id " + std::to_string(id) + " joined")
                           .size(),
                       1u)
                 << log;
         // Its own 30 lines a minute, its join among them; each move left
         // out is counted. What holds at any speed: the moves may reach
         // into more minutes of the relay's, each with its lines, but no
         // more than the scene lasted (the counts at exact times are the
         // relay's core's, on its clock).
         const long moved = static_cast<long>(lines_with(log, " moved from ").size());
         EXPECT_EQ(moved + relay_count(log, "log lines left out"), 130) << log;
         const long more_minutes = static_cast<long>(
             std::chrono::duration<double>(Clock::now() - s.began).count() / 60);
         EXPECT_GE(moved, 29) << log;
         EXPECT_LE(moved, 29 + 30 * more_minutes) << log;
     }},
};

class RelayAttack : public testing::TestWithParam<int> {};

TEST_P(RelayAttack, HasItsEffectAndTheGamePlaysAsAlone) {
    const Attack& attack = kAttacks[GetParam()];
    SCOPED_TRACE(attack.name);
    RelayRun relay(RELAY_PROGRAM);
    ASSERT_TRUE(relay.start(attack.options)) << relay.log();
    Scene s;
    s.relay = &relay;
    s.code = "hold-fast-game";
    if (attack.needs_raw) {
        s.raw = forging_socket();
        if (s.raw < 0) GTEST_SKIP() << "forging needs root";
    }
    std::unique_ptr<Middle> middle;
    if (attack.needs_middle) {
        middle = std::make_unique<Middle>(relay.port);
        ASSERT_GE(middle->inside, 0);
        s.middle = middle.get();
    }
    s.began = Clock::now();
    if (attack.before) attack.before(s);
    if (middle) middle->start();
    Pings pings;
    s.pings = &pings;
    ASSERT_TRUE(pings.start(relay.port, s.stop));
    Party party;
    if (middle) party.where_of_1 = "127.0.0.1:" + std::to_string(middle->port);
    const std::string where = relay.address();
    party.start(where, s.code);
    std::thread during;
    const auto start = Clock::now();
    if (attack.during) during = std::thread([&] { attack.during(s); });
    party.finish_and_check(where);
    s.stop = true;
    s.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (during.joinable()) during.join();
    pings.finish();
    unsigned long long dropped = 0;
    unsigned long queued = 0;
    udp_socket_counts(static_cast<u16>(relay.port), &dropped, &queued);
    // None lost: the players' own rate is theirs, and the relay keeps up.
    EXPECT_LE(pings.lost(), pings.sent.load() / 100)
        << pings.sent.load() << " sent; the system dropped " << dropped
        << " datagrams at the relay's socket";
    middle.reset();
    if (s.raw >= 0) close(s.raw);
    EXPECT_EQ(relay.stop(), 0);
    const std::string log = relay.log();
    for (const std::string& f : s.findings) ADD_FAILURE() << f;
    // Nobody left but a stranger's own players, whom a slow machine may
    // keep silent long enough.
    const std::string players[] = {
        "game " + tw::game_tag(CodedPlayer::keys_of(s.code).public_key.data()) + ": ",
        "game " + tw::game_tag(pings.keys.public_key.data()) + ": "};
    for (const std::string& line : lines_with(log, " left: "))
        if (line.rfind("game ", 0) != 0 || line.rfind(players[0], 0) == 0 ||
            line.rfind(players[1], 0) == 0)
            ADD_FAILURE() << line << "\n" << log;
    EXPECT_EQ(lines_with(log, "refused 127.0.0.1:").size(), 0u) << log;
    attack.after(s, log);
}

INSTANTIATE_TEST_SUITE_P(, RelayAttack, testing::Range(0, int(std::size(kAttacks))),
                         [](const testing::TestParamInfo<int>& info) {
                             std::string name;
                             bool up = true;
                             for (const char* c = kAttacks[info.param].name; *c; ++c) {
                                 if (*c == '\'') continue;
                                 if (std::isalnum(static_cast<unsigned char>(*c))) {
                                     name += up ? static_cast<char>(std::toupper(*c)) : *c;
                                     up = false;
                                 } else {
                                     up = true;
                                 }
                             }
                             return name;
                         });

}  // namespace
