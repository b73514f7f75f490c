// The host's tunnel between real game hosts and the real relay program, each
// test in a network of its own: a relay restarted mid-game and a join
// replayed cost the game a few seconds at most, two coded games of the
// tunnel guest each deliver what the open game delivers alone, a host whose
// game makes no socket call for many keep-alive periods keeps its number,
// and a game that reads with recv() gets its peers' datagrams and never a
// stranger's. In a coded game, a hostile relay has none of its own
// datagrams taken and none of a player's twice, a player restarted mid-game
// is heard again, forged "unknown"s cost the game nothing, a quiet one
// too, beside a flood of junk joins, and one datagram that a holder of the
// code forges in a player's name silences that player for a few seconds at
// most; a flood at a host's port costs its player nothing; a relay that
// does not answer is told in game.log, and so is its return; a player's
// link that drops for a second costs the game little more than that second,
// one down for longer is told as this computer's network and its return as
// the relay's answer, never as the relay's silence, and ICMP errors forged
// about a host's flow move or silence nobody. The
// games tell what they saw; their hosts' tunnels run the relay's side of
// things by themselves.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/types.h"
#include "tests/support/coded_player.h"
#include "tests/support/end_seal.h"
#include "tests/support/host_run.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/own_network.h"
#include "tests/support/relay_datagram.h"
#include "tests/support/relay_proxy.h"
#include "tests/support/relay_run.h"
#include "tests/support/steady_pair.h"
#include "tunnel/tunnel_e2e.h"
#include "tunnel/tunnel_wire.h"

namespace {

using Bytes = std::vector<u8>;

// The longest a game may go without hearing a player across a relay's
// restart or a replayed join.
constexpr long kRecoveryMs = 5000;

// Calls send() rate times a second for ms, keeping to the rate however long
// each call takes; the count sent and the milliseconds it took.
template <typename Send>
std::pair<long, long> send_at_rate(long rate, long ms, Send send) {
    const auto start = std::chrono::steady_clock::now();
    long sent = 0;
    for (long due = 0; due < rate * ms / 1000; usleep(200)) {
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
        due = std::min<long>(rate * us / 1000000, rate * ms / 1000);
        for (; sent < due; ++sent) send();
    }
    return {sent, std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count()};
}

// What passes player 1's way to the relay: the joins the host sends, the
// welcomes and data datagrams that come back.
struct PathWatch {
    std::mutex lock;
    std::vector<Bytes> joins;
    std::atomic<int> welcomes{0};
    std::atomic<int> data_to_host{0};

    void from_host(const u8* d, size_t n) {
        if (tunnel_wire::coded_kind(d, n) != tunnel_wire::kJoin) return;
        std::lock_guard<std::mutex> guard(lock);
        joins.emplace_back(d, d + n);
    }
    void from_relay(const u8* d, size_t n) {
        const u8 kind = tunnel_wire::coded_kind(d, n);
        if (kind == tunnel_wire::kWelcome) ++welcomes;
        if (kind == tunnel_wire::kFromRelay) ++data_to_host;
    }
    size_t join_count() {
        std::lock_guard<std::mutex> guard(lock);
        return joins.size();
    }
    Bytes join(size_t k) {
        std::lock_guard<std::mutex> guard(lock);
        return k < joins.size() ? joins[k] : Bytes{};
    }
};

struct GameCase {
    const char* name;
    std::string code;  // empty: the open game
};
const GameCase kGames[] = {{"open game", ""}, {"coded game", "keep-ongo-ing2"}};

// The relay goes away mid-game and comes back on its port, knowing nothing:
// in a coded game every datagram on the old sessions draws "unknown". Then
// an observer on player 1's path replays player 1's join, and replays it
// again once player 1 has a newer one. Each game hears the other again
// within 5 s each time; a coded host forgets its session once and joins
// anew.
TEST(TunnelRun, ARelayRestartedAndAJoinReplayedCostTheGameAFewSecondsAtMost) {
    for (const GameCase& c : kGames) {
        SCOPED_TRACE(c.name);
        auto relay = std::make_unique<RelayRun>(RELAY_PROGRAM);
        ASSERT_TRUE(relay->start()) << relay->log();
        const unsigned port = relay->port;
        PathWatch path;
        RelayProxy proxy(
            port, [&](const u8* d, size_t n) { path.from_host(d, n); },
            [&](const u8* d, size_t n) { path.from_relay(d, n); });
        ASSERT_TRUE(proxy.ok());
        SteadyPair game;
        game.start(relay->address(), c.code, "", proxy.address());
        ASSERT_TRUE(game.hear_each_other()) << relay->log();

        const size_t first_to_new = path.join_count();
        EXPECT_EQ(relay->stop(), 0);
        relay = std::make_unique<RelayRun>(RELAY_PROGRAM);
        ASSERT_TRUE(relay->start({"--port", std::to_string(port)})) << relay->log();
        ASSERT_TRUE(wait_until([&] {
            const std::string log = relay->log();
            return log.find("id 1 joined from") != std::string::npos &&
                   log.find("id 2 joined from") != std::string::npos;
        })) << relay->log();
        if (!c.code.empty()) {
            // Player 1's join to the new relay, replayed: then, once player
            // 1 has joined again or the game has gone on a while, the same
            // join once more, older than the session by then.
            const Bytes join = path.join(first_to_new);
            ASSERT_FALSE(join.empty());
            const int welcomed = path.welcomes.load();
            const int data = path.data_to_host.load();
            proxy.send_to_relay(join);
            ASSERT_TRUE(wait_until([&] {
                return path.welcomes.load() > welcomed && (path.join_count() > first_to_new + 1 ||
                                                           path.data_to_host.load() > data + 50);
            }));
            proxy.send_to_relay(join);
        }
        game.end_and_check(kRecoveryMs);
        EXPECT_EQ(relay->stop(), 0);
        for (HostRun& p : game.players) {
            const std::string err = p.err();
            if (c.code.empty()) continue;
            EXPECT_GE(lines_with(err, "tunnel: the relay no longer knows our session").size(), 1u)
                << err;
            EXPECT_GE(lines_with(err, "tunnel: joined game ").size(), 2u) << err;
        }
    }
}

// The tunnel guest sends its broadcast, its directed datagram and its
// largest one once, as soon as it is bound, then only listens: two coded
// games of it beside each other each see what the open game sees alone, and
// the relay forwards and holds for them what it does for the open game.
TEST(TunnelRun, TwoCodedGamesOfTheTunnelGuestEachPlayAsTheOpenGameAlone) {
    const std::string expected = slurp(GUEST_NET_IPX_TUNNEL_EXPECTED);
    long open_passed = -1, open_held = -1;
    const std::vector<std::vector<std::string>> rounds = {{""},
                                                          {"abcd-efgh-jkmn", "pqrs-tuvw-xyz2"}};
    for (const std::vector<std::string>& codes : rounds) {
        SCOPED_TRACE(codes.size() == 1 ? "the open game alone" : "two coded games");
        RelayRun relay(RELAY_PROGRAM);
        ASSERT_TRUE(relay.start()) << relay.log();
        std::vector<std::unique_ptr<HostRun>> players;
        for (const std::string& code : codes) {
            for (int own = 1; own <= 2; ++own) {
                players.push_back(std::make_unique<HostRun>(HOST_PROGRAM));
                players.back()->prepare(GUEST_NET_IPX_TUNNEL_PATH);
                // Player 3 never comes: what is for it waits in the relay.
                players.back()->start("net_ipx_tunnel.exe",
                                      std::to_string(own) + " " + std::to_string(3 - own),
                                      tunnel_env(relay.address(), own, "1,2,3", code));
            }
        }
        for (auto& p : players) p->finish();
        EXPECT_EQ(relay.stop(), 0);
        for (auto& p : players) {
            EXPECT_EQ(p->exit_code, 0) << p->err();
            EXPECT_EQ(p->guest_output(), expected) << p->err();
        }
        const std::string log = relay.log();
        const long passed =
            relay_count(log, "forwarded") + relay_count(log, "sent after being held");
        const long held = relay_count(log, "now held");
        if (codes.size() == 1) {
            open_passed = passed;
            open_held = held;
        } else {
            EXPECT_EQ(passed, 2 * open_passed) << log;
            EXPECT_EQ(held, 2 * open_held) << log;
        }
    }
}

// Both games bind, say one word, and then make no socket call at all for
// many of the relay's keep-alive periods, twice its idle time and more:
// their tunnels answer for them, they keep their numbers (no "left", no
// second join) and then play.
TEST(TunnelRun, AQuietHostKeepsItsNumber) {
    for (const GameCase& c : kGames) {
        SCOPED_TRACE(c.name);
        RelayRun relay(RELAY_PROGRAM);
        ASSERT_TRUE(relay.start({"--keepalive", "1", "--idle", "3", "--count-every", "1"}))
            << relay.log();
        SteadyPair game;
        game.start(relay.address(), c.code, "quiet");
        ASSERT_TRUE(wait_until([&] {
            const std::string log = relay.log();
            return lines_with(log, "joined from").size() >= 2 &&
                   relay_count(log, "keep-alives") >= 16;
        })) << relay.log();
        EXPECT_EQ(game.players[0].guest_output(), "") << "the game is still asleep";
        game.tell("go");
        ASSERT_TRUE(game.both_say(": awake\n"));
        ASSERT_TRUE(game.hear_each_other()) << relay.log();
        game.end_and_check(kRecoveryMs);
        EXPECT_EQ(relay.stop(), 0);
        const std::string log = relay.log();
        EXPECT_EQ(lines_with(log, " left: ").size(), 0u) << log;
        for (const char* id : {"id 1 ", "id 2 "})
            EXPECT_EQ(lines_with(log, std::string(id) + "joined from").size(), 1u) << log;
    }
}

// A stranger sends to the port the relay knows player 1 at, all through the
// game: framed as the tunnel frames a datagram from player 2, and in the
// game's own words. Player 1 reads with recv() and gets only player 2's
// datagrams through the relay.
TEST(TunnelRun, AGameReadingWithRecvGetsItsPeersAndNoStranger) {
    for (const GameCase& c : kGames) {
        SCOPED_TRACE(c.name);
        RelayRun relay(RELAY_PROGRAM);
        ASSERT_TRUE(relay.start()) << relay.log();
        SteadyPair game;
        game.start(relay.address(), c.code, "recv");
        const std::string mark = "id 1 joined from 127.0.0.1:";
        ASSERT_TRUE(wait_until([&] { return relay.log().find(mark) != std::string::npos; }))
            << relay.log();
        const std::string log = relay.log();
        const u16 port = static_cast<u16>(std::stoul(log.substr(log.find(mark) + mark.size())));
        std::atomic<bool> stop{false};
        std::atomic<int> sent{0};
        std::thread stranger([&] {
            const int fd = loopback_socket(SOCK_DGRAM);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            to.sin_port = htons(port);
            const std::string own_words = "s 2 stranger";
            const Bytes framed = datagram(2, 1, "s 2 7");
            while (!stop.load()) {
                (void)!sendto(fd, framed.data(), framed.size(), 0, reinterpret_cast<sockaddr*>(&to),
                              sizeof to);
                (void)!sendto(fd, own_words.data(), own_words.size(), 0,
                              reinterpret_cast<sockaddr*>(&to), sizeof to);
                sent += 2;
                usleep(5000);
            }
            close(fd);
        });
        const bool heard = game.hear_each_other();
        game.end_and_check(kRecoveryMs);
        stop = true;
        stranger.join();
        EXPECT_TRUE(heard);
        EXPECT_GT(sent.load(), 0);
        EXPECT_EQ(relay.stop(), 0);
    }
}

// A relay of the test's own that plays the coded game's rules towards the
// hosts (cookie, join, welcome, data under the session keys it gives out)
// and abuses what it can: of what player 2 sends player 1 it sends each
// again at once, an old one again now and then, and every tenth one only
// once 70 newer ones have gone; and it makes datagrams of its own from
// player 2 and from player 3, who never plays, in the game's own words, in
// the clear and sealed under the session keys as if they were the players'.
struct HostileRelay {
    struct Player {
        sockaddr_in at{};
        u32 session = 0;
        std::array<u8, tunnel_wire::kSessionKey> key{};
        u64 to_host = 0;
    };
    int fd = -1;
    u16 port = 0;
    std::map<u16, Player> players;  // the loop's own
    std::vector<Bytes> from_two;    // what player 2 sent player 1, in order
    std::vector<bool> delivered;    // of those, the ones player 1 was sent
    std::deque<size_t> held;        // of those, the ones not sent yet
    std::atomic<long> passed{0}, again{0}, late{0}, made{0};
    std::atomic<bool> stop{false};
    std::thread loop;

    HostileRelay() {
        fd = loopback_socket(SOCK_DGRAM, &port);
        loop = std::thread([this] { run(); });
    }
    ~HostileRelay() {
        stop = true;
        loop.join();
        close(fd);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port); }

    void send(const sockaddr_in& to, const u8* d, size_t n) {
        (void)!sendto(fd, d, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    // A data datagram to player to from sender, under to's session.
    bool deliver(u16 to, u16 sender, const Bytes& payload) {
        auto p = players.find(to);
        if (p == players.end()) return false;
        Bytes d(tunnel_wire::kLargest + 64);
        d.resize(tunnel_wire::write_data(d.data(), tunnel_wire::kFromRelay, p->second.session,
                                         ++p->second.to_host, sender, payload.data(),
                                         payload.size(), p->second.key.data()));
        send(p->second.at, d.data(), d.size());
        return true;
    }
    void forge(u16 sender, const std::string& text) {
        auto one = players.find(1);
        if (one == players.end()) return;
        const Bytes clear(text.begin(), text.end());
        deliver(1, sender, clear);
        // Sealed as a player seals, under a key the relay has.
        const u16 ids[] = {1, 2, 3};
        tunnel_e2e::Layer as_player(one->second.key.data(), sender, ids, 3);
        Bytes sealed(text.size() + tunnel_e2e::kOverhead);
        as_player.seal(1, clear.data(), clear.size(), sealed.data());
        deliver(1, sender, sealed);
        made += 2;
    }
    void from_player_two(const Bytes& payload) {
        const size_t k = from_two.size();
        from_two.push_back(payload);
        delivered.push_back(false);
        if (k % 10 == 5) {
            held.push_back(k);
        } else if (deliver(1, 2, payload)) {
            delivered[k] = true;
            ++passed;
            deliver(1, 2, payload);
            ++again;
        }
        if (k >= 50 && k % 10 == 0 && delivered[k - 50]) {
            deliver(1, 2, from_two[k - 50]);
            ++again;
        }
        for (; !held.empty() && held.front() + 70 <= k; held.pop_front()) {
            deliver(1, 2, from_two[held.front()]);
            ++late;
        }
        if (k % 5 == 0) {
            forge(3, "s 3 " + std::to_string(k));
            forge(2, "s 2 " + std::to_string(1000000 + k));
        }
    }
    void datagram(const u8* d, size_t n, const sockaddr_in& from) {
        const u8 kind = tunnel_wire::coded_kind(d, n);
        if (kind == tunnel_wire::kHello && n == tunnel_wire::kHelloSize) {
            Bytes cookie(tunnel_wire::kCookieSize, 0x5A);
            std::copy(d, d + 4, cookie.begin());
            cookie[3] = tunnel_wire::kCookieKind;
            std::copy(d + 4, d + 12, cookie.begin() + 4);
            send(from, cookie.data(), cookie.size());
        } else if (kind == tunnel_wire::kJoin) {
            tunnel_wire::Join join{};
            if (!tunnel_wire::read_join(d, n, &join)) return;
            Player& p = players[join.id];
            p.at = from;
            p.session = 0x51000000u + join.id;
            tunnel_wire::random_bytes(p.key.data(), p.key.size());
            p.to_host = 0;
            Bytes welcome(tunnel_wire::kWelcomeSize);
            tunnel_wire::write_welcome(welcome.data(), join.box_key, p.session, p.key.data(),
                                       join.id, 20);
            send(from, welcome.data(), welcome.size());
        } else if (kind == tunnel_wire::kToRelay && n >= tunnel_wire::kDataOverhead) {
            for (auto& [id, p] : players) {
                if (p.session != tunnel_wire::get32(d + 4) ||
                    !tunnel_wire::data_tag_ok(p.key.data(), d, n))
                    continue;
                const u16 receiver = tunnel_wire::get16(d + tunnel_wire::kDataHead - 2);
                const Bytes payload(d + tunnel_wire::kDataHead, d + n - tunnel_wire::kTag);
                if (receiver == 0) return;
                if (id == 2 && receiver == 1)
                    from_player_two(payload);
                else
                    deliver(receiver, id, payload);
                return;
            }
        }
    }
    void run() {
        Bytes d(65536);
        while (!stop.load()) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20) != 1) continue;
            sockaddr_in from{};
            socklen_t size = sizeof from;
            const ssize_t n =
                recvfrom(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), &size);
            if (n > 0) datagram(d.data(), static_cast<size_t>(n), from);
        }
    }
};

// Player 1 knows a player 3 who never plays: whatever the hostile relay
// makes in the name of 2 or 3, and whatever of player 2's it sends again or
// too late, player 1's game takes none of it, and its host counts it.
TEST(TunnelRun, AHostileRelayHasNoneOfItsOwnDatagramsTakenAndNoneTwice) {
    HostileRelay relay;
    HostRun players[2] = {HostRun(HOST_PROGRAM), HostRun(HOST_PROGRAM)};
    const std::string code = "rela-yfor-ges1";
    for (int i = 0; i < 2; ++i) {
        players[i].prepare(GUEST_NET_IPX_STEADY_PATH);
        players[i].start("net_ipx_steady.exe", i == 0 ? "1 2" : "2 1",
                         tunnel_env(relay.address(), i + 1, i == 0 ? "2,3" : "1", code));
    }
    ASSERT_TRUE(wait_until([&] { return relay.late.load() >= 5 && relay.made.load() >= 40; }))
        << players[0].err();
    for (HostRun& p : players) std::ofstream(p.root + "/game/end") << "";
    for (HostRun& p : players) p.finish();
    const std::string out = players[0].guest_output(), err = players[0].err();
    EXPECT_EQ(players[0].exit_code, 0) << out << err;
    EXPECT_EQ(players[1].exit_code, 0) << players[1].err();
    EXPECT_NE(out.find("player 1: hears 2\n"), std::string::npos) << out;
    EXPECT_NE(out.find("player 1: 1 others, unexpected datagrams: 0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("player 1: old or repeated datagrams: 0\n"), std::string::npos) << out;
    EXPECT_GT(relay.again.load(), 0);
    EXPECT_GE(lines_with(err, "no player sealed or that came before (10 so far").size(), 1u) << err;
    EXPECT_LE(lines_with(err, "[wsock32] tunnel:").size(), 12u) << err;
}

// Player 2's host is ended mid-game and started again: it joins anew, and
// player 1's game hears the new run's datagrams (and plays to its end, which
// it cannot without them).
TEST(TunnelRun, AHostRestartedMidGameIsHeardAgain) {
    RelayRun relay(RELAY_PROGRAM);
    ASSERT_TRUE(relay.start()) << relay.log();
    SteadyPair game;
    game.start(relay.address(), "rest-arte-dmid", "");
    ASSERT_TRUE(game.hear_each_other()) << relay.log();
    HostRun& two = game.players[1];
    two.stop();
    two.start("net_ipx_steady.exe", "2 1", tunnel_env(relay.address(), 2, "1", "rest-arte-dmid"));
    ASSERT_TRUE(wait_until([&] {
        return two.guest_output().find("player 2: hears 1\n") != std::string::npos;
    })) << two.err();
    game.tell("end");
    for (HostRun& p : game.players) p.finish();
    const std::string out = game.players[0].guest_output();
    EXPECT_EQ(game.players[0].exit_code, 0) << out << game.players[0].err();
    EXPECT_EQ(two.exit_code, 0) << two.err();
    EXPECT_NE(out.find("player 1: 1 others, unexpected datagrams: 0\n"), std::string::npos) << out;
    EXPECT_EQ(relay.stop(), 0);
    EXPECT_EQ(lines_with(relay.log(), "id 2 joined again from").size(), 1u) << relay.log();
}

// Someone who sees player 1's session number sends its host "unknown"s in
// the relay's name, 20 a second for 8 s: the game loses nothing (no rejoin,
// no silence), and player 1's log has a few lines about it. The relay's
// real restart afterwards is followed at once.
TEST(TunnelRun, ForgedUnknownsCostTheGameNothingAndTheLogAFewLines) {
    LoopbackCapture capture;
    const int raw = forging_socket();
    if (!capture.ok() || raw < 0) GTEST_SKIP() << "capturing and forging need root";
    auto relay = std::make_unique<RelayRun>(RELAY_PROGRAM);
    ASSERT_TRUE(relay->start()) << relay->log();
    const unsigned relay_port = relay->port;
    SteadyPair game;
    const std::string code = "unkn-ownu-nkno";
    game.start(relay->address(), code, "");
    ASSERT_TRUE(game.hear_each_other()) << relay->log();
    const std::string mark = "id 1 joined from 127.0.0.1:";
    const std::string log = relay->log();
    ASSERT_NE(log.find(mark), std::string::npos) << log;
    const u16 port = static_cast<u16>(std::stoul(log.substr(log.find(mark) + mark.size())));
    int forged = 0;
    for (; forged < 160; ++forged) {
        u32 session = 0;
        for (const LoopbackCapture::Seen& s : capture.seen())
            if (s.from_port == port && s.to_port == relay_port &&
                tunnel_wire::coded_kind(s.bytes.data(), s.bytes.size()) == tunnel_wire::kToRelay)
                session = tunnel_wire::get32(s.bytes.data() + 4);
        ASSERT_NE(session, 0u);
        Bytes unknown = {0, 0, 'q', tunnel_wire::kUnknown, 0, 0, 0, 0};
        tunnel_wire::put32(unknown.data() + 4, session);
        forge_udp(raw, INADDR_LOOPBACK, static_cast<u16>(relay_port), port, unknown);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    close(raw);
    std::string err = game.players[0].err();
    EXPECT_EQ(lines_with(err, "tunnel: joined game ").size(), 1u) << err;
    EXPECT_EQ(lines_with(err, "the relay no longer knows our session").size(), 0u) << err;
    EXPECT_EQ(lines_with(relay->log(), " joined again from ").size(), 0u) << relay->log();

    // The relay restarts: both hosts join it again at once.
    EXPECT_EQ(relay->stop(), 0);
    relay = std::make_unique<RelayRun>(RELAY_PROGRAM);
    ASSERT_TRUE(relay->start({"--port", std::to_string(relay_port)})) << relay->log();
    const auto up = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_until([&] { return lines_with(relay->log(), " joined from ").size() >= 2; }))
        << relay->log();
    const auto followed = std::chrono::steady_clock::now() - up;
    std::printf("the relay's restart was followed in %lld ms\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(followed).count()));
    EXPECT_LT(followed, std::chrono::seconds(3));
    game.end_and_check(kRecoveryMs);
    EXPECT_EQ(relay->stop(), 0);
    err = game.players[0].err();
    EXPECT_EQ(lines_with(err, "tunnel: joined game ").size(), 2u) << err;
    EXPECT_EQ(lines_with(err, "the relay no longer knows our session").size(), 1u) << err;
    EXPECT_LE(lines_with(err, "that the relay did not send").size(), 3u) << err;
    const std::vector<std::string> said = lines_with(err, "[wsock32] tunnel:");
    EXPECT_LE(said.size(), 10u) << err;
    for (const std::string& line : said) std::printf("player 1's log: %s\n", line.c_str());
}

// A player who has the code takes number 2 from an address of its own, sends
// player 1 one payload sealed as player 2's with the highest counter there
// is and a salt of its own, and leaves once player 2 has its number back:
// player 1's game takes the forgery (a datagram it cannot read) and hears
// player 2 again within a few seconds, neither host restarted.
TEST(TunnelRun, OneDatagramOfAPlayerWithTheCodeSilencesNobodyForGood) {
    RelayRun relay(RELAY_PROGRAM);
    ASSERT_TRUE(relay.start()) << relay.log();
    const std::string code = "insi-deri-nsid";
    SteadyPair game;
    for (int i = 0; i < 2; ++i) {
        auto env = tunnel_env(relay.address(), i + 1, std::to_string(2 - i), code);
        // Player 1's host tells each datagram its game reads, and whose.
        if (i == 0) env.push_back({"HLE_NETTRACE", "1"});
        game.players[i].prepare(GUEST_NET_IPX_STEADY_PATH);
        game.players[i].start("net_ipx_steady.exe",
                              std::to_string(i + 1) + " " + std::to_string(2 - i) + " ", env);
    }
    ASSERT_TRUE(game.hear_each_other()) << relay.log();
    const auto read_from_two = [&] {
        return lines_with(game.players[0].err(), "[net] tunnel recvfrom 2 ").size();
    };

    u16 own_port = 0;
    const int fd = loopback_socket(SOCK_DGRAM, &own_port, 0x7F000005);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<u16>(relay.port));
    const auto exchange = [&](const Bytes& d) {
        (void)!sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        pollfd p{fd, POLLIN, 0};
        Bytes back(tunnel_wire::kLargest);
        if (poll(&p, 1, 2000) != 1) return Bytes{};
        back.resize(
            static_cast<size_t>(std::max<ssize_t>(0, recv(fd, back.data(), back.size(), 0))));
        return back;
    };
    CodedPlayer insider(code, 2);
    ASSERT_TRUE(insider.join(exchange)) << relay.log();
    const u8 salt[tunnel_e2e::kSalt] = {'i', 'n', 's', 'i', 'd', 'e', 'r', 0};
    const Bytes forged =
        end_seal(CodedPlayer::keys_of(code).end_key.data(), 2, 1, salt, ~u64(0), "forged");
    const Bytes sent = insider.seal(1, std::string(forged.begin(), forged.end()));
    (void)!sendto(fd, sent.data(), sent.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                  sizeof to);
    const auto forged_at = std::chrono::steady_clock::now();
    // Player 2's host finds its session gone and takes its number back;
    // nothing of player 2's reached player 1's game since the forgery but
    // the forgery itself. Then player 1's game reads player 2's own again.
    ASSERT_TRUE(wait_until([&] {
        return lines_with(relay.log(), "id 2 joined again from 127.0.0.1:").size() >= 1;
    })) << relay.log();
    close(fd);
    const size_t read_then = read_from_two();
    ASSERT_TRUE(wait_until([&] { return read_from_two() >= read_then + 2; }))
        << game.players[0].err();
    const auto heard_again = std::chrono::steady_clock::now() - forged_at;
    std::printf("player 1 read player 2's own again %lld ms after the forgery\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(heard_again).count()));
    EXPECT_LT(heard_again, std::chrono::milliseconds(kRecoveryMs));

    game.tell("end");
    for (HostRun& p : game.players) p.finish();
    const std::string out = game.players[0].guest_output();
    EXPECT_EQ(game.players[0].exit_code, 0) << out << game.players[0].err();
    EXPECT_EQ(game.players[1].exit_code, 0) << game.players[1].err();
    EXPECT_NE(out.find("player 1: 1 others, unexpected datagrams: 1\n"), std::string::npos) << out;
    const std::string mark = "player 1: longest silence from 2: ";
    ASSERT_NE(out.find(mark), std::string::npos) << out;
    const long silence = std::stol(out.substr(out.find(mark) + mark.size()));
    std::printf("player 1's longest silence from player 2: %ld ms\n", silence);
    EXPECT_LT(silence, kRecoveryMs) << out;
    EXPECT_EQ(relay.stop(), 0);
    EXPECT_EQ(lines_with(game.players[0].err(), "tunnel: joined game ").size(), 1u)
        << game.players[0].err();
    EXPECT_EQ(lines_with(game.players[1].err(), "tunnel: joined game ").size(), 2u)
        << game.players[1].err();
}

// Junk of 34 bytes at 20,000 a second for 5 s to the port the relay knows
// player 1 at, from a stranger's own address and (as root) forged as the
// relay's, shaped as the relay's data naming player 1's session: the game
// goes on, player 1 never hearing player 2 late by more than the bound.
TEST(TunnelRun, AFloodAtAHostsPortCostsItsPlayerNothing) {
    // Player 2 sends every 20 ms; without the flood a game here sees
    // silences of 40 to 60 ms, up to about 150 ms on a busy machine.
    constexpr long kFloodSilenceMs = 500;
    constexpr long kRate = 20000, kFloodMs = 5000;
    constexpr u32 kStranger = 0x7F000003;
    struct FloodCase {
        const char* name;
        bool as_relay;
    };
    const FloodCase cases[] = {{"from a stranger", false}, {"forged as the relay", true}};
    for (const FloodCase& c : cases) {
        SCOPED_TRACE(c.name);
        const int raw = c.as_relay ? forging_socket() : -1;
        if (c.as_relay && raw < 0) {
            std::printf("(not root: nothing forged as the relay)\n");
            continue;
        }
        auto capture = c.as_relay ? std::make_unique<LoopbackCapture>() : nullptr;
        RelayRun relay(RELAY_PROGRAM);
        ASSERT_TRUE(relay.start()) << relay.log();
        SteadyPair game;
        game.start(relay.address(), "floo-dthe-host", "");
        ASSERT_TRUE(game.hear_each_other()) << relay.log();
        const std::string mark = "id 1 joined from 127.0.0.1:";
        const std::string log = relay.log();
        ASSERT_NE(log.find(mark), std::string::npos) << log;
        const u16 port = static_cast<u16>(std::stoul(log.substr(log.find(mark) + mark.size())));
        Bytes junk(tunnel_wire::kDataOverhead, 0x5A);
        junk[0] = junk[1] = 0;
        junk[2] = 'q';
        junk[3] = tunnel_wire::kFromRelay;
        if (capture) {
            for (const LoopbackCapture::Seen& s : capture->seen())
                if (s.from_port == port && s.to_port == relay.port &&
                    tunnel_wire::coded_kind(s.bytes.data(), s.bytes.size()) ==
                        tunnel_wire::kToRelay)
                    std::copy_n(s.bytes.begin() + 4, 4, junk.begin() + 4);
            capture.reset();
            ASSERT_NE(tunnel_wire::get32(junk.data() + 4), 0x5A5A5A5Au) << "no session seen";
        }
        const int stranger = loopback_socket(SOCK_DGRAM, nullptr, kStranger);
        ASSERT_GE(stranger, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        const auto [sent, flood_ms] = send_at_rate(kRate, kFloodMs, [&] {
            if (c.as_relay)
                forge_udp(raw, INADDR_LOOPBACK, static_cast<u16>(relay.port), port, junk);
            else
                (void)!sendto(stranger, junk.data(), junk.size(), 0,
                              reinterpret_cast<const sockaddr*>(&to), sizeof to);
        });
        close(stranger);
        if (raw >= 0) close(raw);
        game.end_and_check(kFloodSilenceMs);
        EXPECT_EQ(relay.stop(), 0);
        // Player 2, not flooded, shows what the machine gives the game.
        const auto silence = [&](int own) {
            const std::string out = game.players[own - 1].guest_output();
            const std::string said = "player " + std::to_string(own) + ": longest silence from " +
                                     std::to_string(3 - own) + ": ";
            const size_t at = out.find(said);
            return at == std::string::npos
                       ? std::string("?")
                       : out.substr(at + said.size(), out.find('\n', at) - at - said.size());
        };
        std::printf(
            "%s: %ld datagrams in %ld ms; longest silence of player 1: %s, of player 2: %s\n",
            c.name, sent, flood_ms, silence(1).c_str(), silence(2).c_str());
        EXPECT_EQ(lines_with(game.players[0].err(), "tunnel: joined game ").size(), 1u)
            << game.players[0].err();
    }
}

}  // namespace

namespace {

// Junk joins forged from 127.0.0.1, from ports the hosts never have, at
// about rate a second, until it is ended or a minute has passed.
struct JoinFlood {
    std::atomic<bool> stop{false};
    std::atomic<long> sent{0};
    std::thread loop;

    JoinFlood(int raw, unsigned relay_port, long rate) {
        loop = std::thread([=, this] {
            Bytes junk(tunnel_wire::kJoinSize, 0x5A);
            junk[2] = 'q';
            junk[3] = tunnel_wire::kJoin;
            const auto start = std::chrono::steady_clock::now();
            for (long k = 0; !stop.load() && k < 60 * rate; ++k) {
                forge_udp(raw, INADDR_LOOPBACK, static_cast<u16>(1024 + k % 30000),
                          static_cast<u16>(relay_port), junk);
                ++sent;
                if (k % 500 == 499)
                    std::this_thread::sleep_until(start +
                                                  std::chrono::microseconds(k * 1000000 / rate));
            }
        });
    }
    ~JoinFlood() {
        stop = true;
        loop.join();
    }
};

// The session player 1's host sends on, as whoever sees its datagrams would
// learn it; 0 when none was seen.
u32 session_seen(LoopbackCapture& capture, u16 host_port, unsigned relay_port) {
    u32 session = 0;
    for (const LoopbackCapture::Seen& s : capture.seen())
        if (s.from_port == host_port && s.to_port == relay_port &&
            tunnel_wire::coded_kind(s.bytes.data(), s.bytes.size()) == tunnel_wire::kToRelay)
            session = tunnel_wire::get32(s.bytes.data() + 4);
    return session;
}

}  // namespace

// One "unknown" forged in the relay's name while both games sleep on a
// loading screen (nothing from the relay for many seconds): the host asks
// the relay, which answers, and keeps its session; no rejoin. The same with
// junk joins forged from the players' IP address at 50,000 a second, many
// times its shared allowance; and when the relay then restarts and truly
// forgets both, both join again through the flood within a few seconds.
TEST(TunnelRun, AForgedUnknownInAQuietGameCostsNoRejoinWithAFloodOfJoinsOrWithout) {
    const int raw = forging_socket();
    if (!LoopbackCapture().ok() || raw < 0) GTEST_SKIP() << "capturing and forging need root";
    for (const bool flooded : {false, true}) {
        SCOPED_TRACE(flooded ? "with junk joins from the players' IP" : "alone");
        auto relay = std::make_unique<RelayRun>(RELAY_PROGRAM);
        ASSERT_TRUE(relay->start()) << relay->log();
        const unsigned relay_port = relay->port;
        SteadyPair game;
        const std::string code = flooded ? "quie-tflo-oded" : "quie-tunk-nown";
        game.start(relay->address(), code, "quiet");
        const std::string mark = "id 1 joined from 127.0.0.1:";
        ASSERT_TRUE(wait_until([&] {
            return lines_with(relay->log(), " joined from ").size() >= 2;
        })) << relay->log();
        const std::string log = relay->log();
        const u16 port = static_cast<u16>(std::stoul(log.substr(log.find(mark) + mark.size())));
        u32 session = 0;
        {
            // Only until the session is seen: the flood would fill it.
            LoopbackCapture capture;
            ASSERT_TRUE(
                wait_until([&] { return (session = session_seen(capture, port, relay_port)); }));
        }
        std::unique_ptr<JoinFlood> flood;
        if (flooded) {
            flood = std::make_unique<JoinFlood>(raw, relay_port, 50000);
            ASSERT_TRUE(wait_until([&] { return flood->sent.load() > 50000; }));
        }
        Bytes unknown = {0, 0, 'q', tunnel_wire::kUnknown, 0, 0, 0, 0};
        tunnel_wire::put32(unknown.data() + 4, session);
        forge_udp(raw, INADDR_LOOPBACK, static_cast<u16>(relay_port), port, unknown);
        ASSERT_TRUE(wait_until([&] {
            const std::string err = game.players[0].err();
            return err.find("that the relay did not send (1 so far)") != std::string::npos ||
                   err.find("the relay no longer knows our session") != std::string::npos;
        })) << game.players[0].err();
        EXPECT_NE(game.players[0].err().find("that the relay did not send (1 so far)"),
                  std::string::npos);
        EXPECT_EQ(lines_with(game.players[0].err(), "the relay no longer knows our session").size(),
                  0u)
            << game.players[0].err();
        EXPECT_EQ(lines_with(relay->log(), " joined again from ").size(), 0u) << relay->log();

        if (flooded) {
            EXPECT_EQ(relay->stop(), 0);
            relay = std::make_unique<RelayRun>(RELAY_PROGRAM);
            ASSERT_TRUE(relay->start({"--port", std::to_string(relay_port)})) << relay->log();
            const auto up = std::chrono::steady_clock::now();
            ASSERT_TRUE(wait_until([&] {
                return lines_with(relay->log(), " joined from ").size() >= 2;
            })) << relay->log();
            const auto took = std::chrono::steady_clock::now() - up;
            const long sent = flood->sent.load();
            flood.reset();
            std::printf(
                "both joined the restarted relay through the flood in %lld ms (%ld junk "
                "joins sent)\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                sent);
            // A quiet host finds the restart at its next ask (2.5 s of
            // silence); a loaded machine may take a few seconds more.
            EXPECT_LT(took, std::chrono::seconds(10));
        }
        game.tell("go");
        ASSERT_TRUE(game.both_say(": awake\n"));
        game.end_and_check(kRecoveryMs);
        EXPECT_EQ(relay->stop(), 0);
        for (const std::string& line : lines_with(game.players[0].err(), "[wsock32] tunnel:"))
            std::printf("player 1's log: %s\n", line.c_str());
    }
    close(raw);
}

// No relay at the address the players gave (nothing on that port), then a
// relay there, then gone mid-game, then back: each silence is told in
// game.log within 10 s, and each return, in the open game and a coded one.
TEST(TunnelRun, ARelayThatDoesNotAnswerIsToldWithinTenSecondsAndSoIsItsReturn) {
    for (const GameCase& c : kGames) {
        SCOPED_TRACE(c.name);
        u16 port = 0;
        close(loopback_socket(SOCK_DGRAM, &port));
        const std::string where = "127.0.0.1:" + std::to_string(port);
        const std::string silent =
            "[wsock32] tunnel: the relay at " + where + " has not answered for ";
        const std::string again = "[wsock32] tunnel: the relay at " + where + " answers again";
        SteadyPair game;
        auto both = [&](const std::string& what, size_t times) {
            return wait_until([&] {
                for (HostRun& p : game.players)
                    if (lines_with(p.err(), what).size() < times) return false;
                return true;
            });
        };
        auto within = [](std::chrono::steady_clock::time_point since) {
            return std::chrono::steady_clock::now() - since;
        };
        auto start = std::chrono::steady_clock::now();
        game.start(where, c.code, "");
        ASSERT_TRUE(both(silent, 1)) << game.players[0].err();
        EXPECT_LT(within(start), std::chrono::seconds(10));

        auto relay = std::make_unique<RelayRun>(RELAY_PROGRAM);
        ASSERT_TRUE(relay->start({"--port", std::to_string(port)})) << relay->log();
        ASSERT_TRUE(both(again, 1)) << game.players[0].err();
        ASSERT_TRUE(game.hear_each_other()) << relay->log();

        EXPECT_EQ(relay->stop(), 0);
        start = std::chrono::steady_clock::now();
        const size_t before = lines_with(game.players[0].err(), silent).size();
        ASSERT_TRUE(both(silent, before + 1)) << game.players[0].err();
        EXPECT_LT(within(start), std::chrono::seconds(10));

        relay = std::make_unique<RelayRun>(RELAY_PROGRAM);
        ASSERT_TRUE(relay->start({"--port", std::to_string(port)})) << relay->log();
        ASSERT_TRUE(both(again, 2)) << game.players[0].err();
        game.end_and_check(1000L * kTestDeadlineSeconds);
        EXPECT_EQ(relay->stop(), 0);
        for (HostRun& p : game.players) {
            for (const std::string& line : lines_with(p.err(), silent))
                EXPECT_NE(line.find(" s; asking again"), std::string::npos) << line;
        }
        for (const std::string& line : lines_with(game.players[0].err(), "[wsock32] tunnel:"))
            std::printf("player 1's log: %s\n", line.c_str());
    }
}

namespace {

// The port the relay first saw player 1's host at ("id 1 joined from
// WHERE:PORT"), 0 while it has not joined.
u16 port_of_one(const std::string& log, const std::string& where) {
    const std::string mark = "id 1 joined from " + where + ":";
    const size_t at = log.find(mark);
    return at == std::string::npos ? 0 : static_cast<u16>(std::stoul(log.substr(at + mark.size())));
}

// What the relay said of id 1 but its join from where:port: a move, a
// refusal, a join again, a leave.
std::vector<std::string> one_elsewhere(const std::string& log, const std::string& where, u16 port) {
    const std::string joined = "id 1 joined from " + where + ":" + std::to_string(port);
    std::vector<std::string> out;
    for (const std::string& line : lines_with(log, "id 1 "))
        if (line.find(joined) == std::string::npos) out.push_back(line);
    return out;
}

// The longest silence game's player own had from the other, as it told it.
long longest_silence(SteadyPair& game, int own) {
    const std::string out = game.players[own - 1].guest_output();
    const std::string mark = "player " + std::to_string(own) + ": longest silence from " +
                             std::to_string(3 - own) + ": ";
    const size_t at = out.find(mark);
    return at == std::string::npos ? -1 : std::stol(out.substr(at + mark.size()));
}

// The open game and a coded one, each with a relay of its own on the
// link's near end and player 1 behind the link (root only: link.ok() is
// false otherwise), both steady or both on a loading screen ("quiet");
// start() waits until both players of each have joined (steady: until they
// hear each other) and keeps the port the relay saw each player 1 at.
struct GamesBehindALink {
    LinkedNetwork link;
    std::unique_ptr<RelayRun> relays[2];
    SteadyPair games[2];
    u16 ports[2] = {};

    void start(const std::string& words = "") {
        for (int i = 0; i < 2; ++i) {
            relays[i] = std::make_unique<RelayRun>(RELAY_PROGRAM);
            relays[i]->listen = LinkedNetwork::kNear;
            ASSERT_TRUE(relays[i]->start()) << relays[i]->log();
            games[i].players[0].network = link.fd();
            games[i].start(relays[i]->address(), kGames[i].code, words);
        }
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(kGames[i].name);
            if (words.empty()) {
                ASSERT_TRUE(games[i].hear_each_other())
                    << relays[i]->log() << games[i].players[0].err();
            }
            ASSERT_TRUE(wait_until([&] {
                return lines_with(relays[i]->log(), " joined from ").size() >= 2 &&
                       (ports[i] = port_of_one(relays[i]->log(), LinkedNetwork::kFar));
            })) << relays[i]->log();
        }
    }
};

}  // namespace

// Player 1 plays from a network of its own behind a veth link, and the link
// goes down for a second, its address kept, as a wireless link drops: in
// the open game and in a coded one (both at once, behind the one link) each
// player hears the other again within 2.5 s of the drop's start, and the
// relay sees player 1 where it was, its port the same.
TEST(TunnelRun, ALinkThatDropsForASecondCostsTheGameLittleMore) {
    constexpr long kDropMs = 1000, kHeardWithinMs = 2500;
    // Never a link in the machine's own network.
    if (!OwnNetwork::own) GTEST_SKIP() << "a network of the test's own needs root";
    GamesBehindALink behind;
    if (!behind.link.ok()) GTEST_SKIP() << "no veth link here (ip, nsenter)";
    ASSERT_NO_FATAL_FAILURE(behind.start());
    auto& [link, relays, games, ports] = behind;
    ASSERT_TRUE(link.set_link(false));
    std::this_thread::sleep_for(std::chrono::milliseconds(kDropMs));  // the drop itself
    ASSERT_TRUE(link.set_link(true));
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(kGames[i].name);
        games[i].end_and_check(kHeardWithinMs);
        EXPECT_EQ(relays[i]->stop(), 0);
        std::printf("%s: longest silences %ld ms (player 1), %ld ms (player 2)\n", kGames[i].name,
                    longest_silence(games[i], 1), longest_silence(games[i], 2));
        const std::string log = relays[i]->log();
        EXPECT_EQ(one_elsewhere(log, LinkedNetwork::kFar, ports[i]), std::vector<std::string>{})
            << log;
        EXPECT_EQ(lines_with(games[i].players[0].err(), "another player also plays as").size(), 0u)
            << games[i].players[0].err();
    }
}

// Player 1's host, behind its link, loses its address mid-game and gets
// another: in a coded game the relay follows it there, at the same port,
// and the game goes on.
TEST(TunnelRun, AHostRenumberedMidGameIsFollowedAtItsPort) {
    if (!OwnNetwork::own) GTEST_SKIP() << "a network of the test's own needs root";
    LinkedNetwork link;
    if (!link.ok()) GTEST_SKIP() << "no veth link here (ip, nsenter)";
    const std::string far = LinkedNetwork::kFar, renumbered = "10.75.0.3";
    RelayRun relay(RELAY_PROGRAM);
    relay.listen = LinkedNetwork::kNear;
    ASSERT_TRUE(relay.start()) << relay.log();
    SteadyPair game;
    game.players[0].network = link.fd();
    game.start(relay.address(), "renu-mber-edho", "");
    ASSERT_TRUE(game.hear_each_other()) << relay.log();
    u16 port = 0;
    ASSERT_TRUE(wait_until([&] { return (port = port_of_one(relay.log(), far)); }));
    ASSERT_TRUE(link.renumber(far, renumbered));
    const std::string moved = "id 1 moved from " + far + ":" + std::to_string(port) + " to " +
                              renumbered + ":" + std::to_string(port);
    ASSERT_TRUE(wait_until([&] { return relay.log().find(moved) != std::string::npos; }))
        << relay.log() << game.players[0].err();
    game.end_and_check(kRecoveryMs);
    EXPECT_EQ(relay.stop(), 0);
    std::printf("longest silences %ld ms (player 1), %ld ms (player 2)\n", longest_silence(game, 1),
                longest_silence(game, 2));
}

// ICMP "destination unreachable" errors forged about player 1's flow to the
// relay, as anyone who knows the two addresses and ports may send them from
// anywhere, 20,000 a second for 8 s, each row a game of its own and all at
// once: protocol unreachable (2), port unreachable (3) and administratively
// prohibited (13) in a steady coded game, 2 in the open game, 3 in a coded
// game asleep on a loading screen. No game loses its way: no long silence,
// no move or join again, the port the same, no word of another player on
// the number, no word of a silent relay.
TEST(TunnelRun, ForgedIcmpErrorsNeitherMoveNorSilenceAPlayer) {
    constexpr long kRate = 20000, kFloodMs = 8000;
    const int raw = forging_socket();
    if (raw < 0) GTEST_SKIP() << "forging needs root";
    struct Row {
        const char* name;
        std::string code;  // empty: the open game
        const char* words;
        u8 icmp;
        long longest_ms;  // 0: a quiet game, no silence to measure
    };
    const Row rows[] = {
        {"protocol unreachable, a coded game", "icmp-twoc-oded", "", 2, 500},
        {"port unreachable, a coded game", "icmp-thre-ecod", "", 3, 500},
        {"administratively prohibited, a coded game", "icmp-thir-teen", "", 13, 500},
        {"protocol unreachable, the open game", "", "", 2, 1000},
        {"port unreachable, a quiet coded game", "icmp-quie-tone", "quiet", 3, 0},
    };
    constexpr size_t kRows = sizeof rows / sizeof rows[0];
    std::unique_ptr<RelayRun> relays[kRows];
    SteadyPair games[kRows];
    u16 ports[kRows] = {};
    for (size_t i = 0; i < kRows; ++i) {
        relays[i] = std::make_unique<RelayRun>(RELAY_PROGRAM);
        ASSERT_TRUE(relays[i]->start()) << relays[i]->log();
        games[i].start(relays[i]->address(), rows[i].code, rows[i].words);
    }
    for (size_t i = 0; i < kRows; ++i) {
        SCOPED_TRACE(rows[i].name);
        if (rows[i].longest_ms) {
            ASSERT_TRUE(games[i].hear_each_other()) << relays[i]->log();
        }
        ASSERT_TRUE(wait_until([&] {
            return lines_with(relays[i]->log(), " joined from ").size() >= 2 &&
                   (ports[i] = port_of_one(relays[i]->log(), "127.0.0.1"));
        })) << relays[i]->log();
    }
    // From an address nobody plays at.
    constexpr u32 kStranger = 0x7F000009;
    const auto [sent, flood_ms] = send_at_rate(kRate, kFloodMs, [&] {
        for (size_t i = 0; i < kRows; ++i)
            forge_unreachable(raw, rows[i].icmp, kStranger, INADDR_LOOPBACK, ports[i],
                              INADDR_LOOPBACK, static_cast<u16>(relays[i]->port));
    });
    close(raw);
    std::printf("%ld errors in %ld ms for each game\n", sent, flood_ms);
    for (size_t i = 0; i < kRows; ++i) {
        SCOPED_TRACE(rows[i].name);
        const Row& row = rows[i];
        if (!row.longest_ms) {
            games[i].tell("go");
            ASSERT_TRUE(games[i].both_say(": awake\n"));
        }
        games[i].end_and_check(row.longest_ms ? row.longest_ms : kRecoveryMs);
        EXPECT_EQ(relays[i]->stop(), 0);
        std::printf("%s: longest silences %ld ms (player 1), %ld ms (player 2)\n", row.name,
                    longest_silence(games[i], 1), longest_silence(games[i], 2));
        const std::string log = relays[i]->log();
        EXPECT_EQ(one_elsewhere(log, "127.0.0.1", ports[i]), std::vector<std::string>{}) << log;
        for (HostRun& p : games[i].players) {
            const std::string err = p.err();
            EXPECT_EQ(lines_with(err, "another player also plays as").size(), 0u) << err;
            EXPECT_EQ(lines_with(err, "has not answered").size(), 0u) << err;
            if (!row.code.empty()) {
                EXPECT_EQ(lines_with(err, "tunnel: joined game ").size(), 1u) << err;
            }
        }
    }
}

namespace {

// Whether d is one of player 1's game datagrams to player 2, as the host
// sends it to the relay (not a keep-alive, an ask or a probe).
bool game_datagram_of_1(const u8* d, size_t n) {
    if (tunnel_wire::coded_kind(d, n) == tunnel_wire::kToRelay)
        return n > tunnel_wire::kDataOverhead && tunnel_wire::get16(d + 16) == 2;
    return n > tunnel_wire::kHeader && tunnel_wire::get16(d) == 1 && tunnel_wire::get16(d + 2) == 2;
}

// The ICMP "destination unreachable" errors this network's system has
// taken in so far (/proc/net/snmp), -1 when it does not say.
long unreachables_taken() {
    std::ifstream in("/proc/net/snmp");
    std::string names, values;
    while (std::getline(in, names) && std::getline(in, values)) {
        if (names.rfind("Icmp:", 0) != 0) continue;
        std::istringstream n(names), v(values);
        for (std::string name, value; n >> name && v >> value;)
            if (name == "InDestUnreachs") return std::stol(value);
    }
    return -1;
}

// The datagrams player 1's game sent, as its host's trace tells them (one
// peer: one datagram a send).
size_t sends_of_game(const std::string& err) {
    size_t n = 0;
    for (const std::string& line : lines_with(err, "[net] tunnel sendto "))
        if (line.find("-> -1") == std::string::npos) ++n;
    return n;
}

}  // namespace

// ICMP "destination unreachable" errors of every code a host's flow may be
// forged (net unreachable 0, host 1, protocol 2, port 3, fragmentation
// needed 4 with a small next hop, administratively prohibited 13), about
// player 1's flow to the relay through a proxy of the test's that counts
// what arrives: 20,000 a second of each at once for a few seconds, then port
// unreachable as fast as the test can forge. Every datagram player 1's game
// sent reaches the relay's side, from the one port; the host loses none,
// never joins again, and tells no silence, no network down, no other
// player.
TEST(TunnelRun, ForgedIcmpErrorsOfAnyCodeAndRateCostNoDatagram) {
    constexpr long kRate = 20000, kFloodMs = 3000, kFlatOutMs = 3000;
    const int raw = forging_socket();
    if (raw < 0) GTEST_SKIP() << "forging needs root";
    struct Row {
        const char* name;
        std::string code;  // empty: the open game
        u8 icmp;
        u16 mtu;
        bool flat_out;  // then forged as fast as the test can
    };
    const Row rows[] = {
        {"net unreachable, the open game", "", 0, 0, false},
        {"host unreachable, a coded game", "icmp-zero-oneh", 1, 0, false},
        {"protocol unreachable, a coded game", "icmp-twoc-oded", 2, 0, false},
        {"port unreachable, the open game", "", 3, 0, true},
        {"fragmentation needed, a coded game", "icmp-four-frag", 4, 576, false},
        {"fragmentation needed, the open game", "", 4, 68, false},
        {"administratively prohibited, a coded game", "icmp-thir-teen", 13, 0, false},
    };
    constexpr size_t kRows = sizeof rows / sizeof rows[0];
    std::unique_ptr<RelayRun> relays[kRows];
    std::unique_ptr<RelayProxy> proxies[kRows];
    std::atomic<size_t> arrived[kRows] = {};
    SteadyPair games[kRows];
    u16 ports[kRows] = {};
    for (size_t i = 0; i < kRows; ++i) {
        relays[i] = std::make_unique<RelayRun>(RELAY_PROGRAM);
        ASSERT_TRUE(relays[i]->start()) << relays[i]->log();
        proxies[i] =
            std::make_unique<RelayProxy>(relays[i]->port, [&arrived, i](const u8* d, size_t n) {
                if (game_datagram_of_1(d, n)) ++arrived[i];
            });
        ASSERT_TRUE(proxies[i]->ok());
        games[i].env_of_1 = {{"HLE_NETTRACE", "1"}};
        games[i].start(relays[i]->address(), rows[i].code, "", proxies[i]->address());
    }
    for (size_t i = 0; i < kRows; ++i) {
        SCOPED_TRACE(rows[i].name);
        ASSERT_TRUE(games[i].hear_each_other()) << relays[i]->log();
        ports[i] = proxies[i]->host_ports().at(0);
    }
    constexpr u32 kStranger = 0x7F000009;
    auto forge = [&](size_t i) {
        forge_unreachable(raw, rows[i].icmp, kStranger, INADDR_LOOPBACK, ports[i], INADDR_LOOPBACK,
                          proxies[i]->port, rows[i].mtu);
    };
    const auto [sent, flood_ms] = send_at_rate(kRate, kFloodMs, [&] {
        for (size_t i = 0; i < kRows; ++i) forge(i);
    });
    std::printf("%ld errors in %ld ms for each game\n", sent, flood_ms);
    for (size_t i = 0; i < kRows; ++i) {
        if (!rows[i].flat_out) continue;
        const long taken = unreachables_taken();
        const auto start = std::chrono::steady_clock::now();
        long n = 0;
        for (; std::chrono::steady_clock::now() - start < std::chrono::milliseconds(kFlatOutMs);
             n += 1000)
            for (int k = 0; k < 1000; ++k) forge(i);
        std::printf("%s: then %ld a second forged flat out, %ld a second taken in\n", rows[i].name,
                    n * 1000 / kFlatOutMs, (unreachables_taken() - taken) * 1000 / kFlatOutMs);
    }
    close(raw);
    for (size_t i = 0; i < kRows; ++i) {
        SCOPED_TRACE(rows[i].name);
        games[i].end_and_check(1000);
        const std::string err = games[i].players[0].err();
        const size_t game_sent = sends_of_game(err);
        EXPECT_GT(game_sent, 0u);
        EXPECT_TRUE(wait_until([&] { return arrived[i].load() >= game_sent; }));
        EXPECT_EQ(arrived[i].load(), game_sent);
        EXPECT_EQ(lines_with(err, "a datagram to the relay is lost").size(), 0u)
            << lines_with(err, "a datagram to the relay is lost").at(0);
        EXPECT_EQ(proxies[i]->host_ports(), std::vector<u16>{ports[i]});
        EXPECT_EQ(relays[i]->stop(), 0);
        std::printf(
            "%s: %zu sent, %zu arrived; longest silences %ld ms (player 1), %ld ms "
            "(player 2)\n",
            rows[i].name, game_sent, arrived[i].load(), longest_silence(games[i], 1),
            longest_silence(games[i], 2));
        for (HostRun& p : games[i].players) {
            const std::string said = p.err();
            EXPECT_EQ(lines_with(said, "another player also plays as").size(), 0u);
            EXPECT_EQ(lines_with(said, "has not answered").size(), 0u);
            EXPECT_EQ(lines_with(said, "network connection seems to be down").size(), 0u);
            if (!rows[i].code.empty()) {
                EXPECT_EQ(lines_with(said, "tunnel: joined game ").size(), 1u);
            }
        }
    }
}

namespace {

using Clock = std::chrono::steady_clock;

// The relay's answer after the link's return comes within this: a game on a
// loading screen sends nothing of its own, so its host sees the return at
// its next ask of the quiet relay, 2.5 s after it at most, and the relay
// answers that ask.
constexpr long kAnsweredWithinMs = kRecoveryMs;
// The relay's idle time by default: a link down longer loses player 1 its
// id on the relay meanwhile, which it takes again, at its port, once back.
constexpr long kRelayIdleMs = 45000;

struct LinkDownRow {
    const char* name;
    long down_ms;
    const char* words;   // "quiet": both games on a loading screen while it is down
    long relay_gone_ms;  // both relays ended this long after the link went down; 0: never
};

void PrintTo(const LinkDownRow& row, std::ostream* os) { *os << row.name; }

const LinkDownRow kLinkDownRows[] = {
    {"SixSecondsSteady", 6000, "", 0},
    {"AMinuteSteady", 60000, "", 0},
    {"TenSecondsOnALoadingScreen", 10000, "quiet", 0},
    {"SixSecondsSteadyTheRelayGoneOneSecondIn", 6000, "", 1000},
};

// When each game's player 1 first told a line holding its needle, the two
// polled together so that one's wait is never the other's time; false
// when one never did.
bool first_told(GamesBehindALink& behind, const std::array<std::string, 2>& needle,
                std::array<Clock::time_point, 2>* at) {
    *at = {};
    return wait_until([&] {
        bool both = true;
        for (int i = 0; i < 2; ++i) {
            if ((*at)[i] != Clock::time_point{}) continue;
            if (lines_with(behind.games[i].players[0].err(), needle[i]).empty())
                both = false;
            else
                (*at)[i] = Clock::now();
        }
        return both;
    });
}

long ms_between(Clock::time_point from, Clock::time_point to) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

class TunnelRunALinkDown : public testing::TestWithParam<LinkDownRow> {};

}  // namespace

// Player 1's link goes down, its address kept, and comes back: its sends
// find no route, and its host tells this computer's network (once), then,
// with no word of the relay's silence between, the relay's answer within a
// few seconds of the return; in the open game and a coded one, both behind
// the one link at once, for 6 s and a minute in steady games and 10 s on a
// loading screen. With both relays ended 1 s into the drop, the host tells
// the relay's silence counted from the link's return: 4 s after it, not
// sooner, then 10 s. The player keeps its port on the relay.
TEST_P(TunnelRunALinkDown, IsToldAsThisComputersNetworkAndItsReturnAsTheRelaysAnswer) {
    const LinkDownRow& row = GetParam();
    const bool quiet = row.words[0] != 0;
    if (!OwnNetwork::own) GTEST_SKIP() << "a network of the test's own needs root";
    GamesBehindALink behind;
    if (!behind.link.ok()) GTEST_SKIP() << "no veth link here (ip, nsenter)";
    ASSERT_NO_FATAL_FAILURE(behind.start(row.words));
    auto& [link, relays, games, ports] = behind;
    const std::string down_mark =
        "[wsock32] tunnel: this computer's network connection seems to be down (";
    std::array<std::string, 2> where, down, again, silent;
    for (int i = 0; i < 2; ++i) {
        where[i] = relays[i]->address();
        down[i] = down_mark;
        again[i] = "[wsock32] tunnel: the relay at " + where[i] + " answers again";
        silent[i] = "[wsock32] tunnel: the relay at " + where[i] + " has not answered for ";
    }

    const Clock::time_point went_down = Clock::now();
    ASSERT_TRUE(link.set_link(false));
    std::array<Clock::time_point, 2> told_down;
    ASSERT_TRUE(first_told(behind, down, &told_down))
        << games[0].players[0].err() << games[1].players[0].err();
    if (row.relay_gone_ms) {
        std::this_thread::sleep_until(went_down + std::chrono::milliseconds(row.relay_gone_ms));
        for (auto& relay : relays) EXPECT_EQ(relay->stop(), 0);
    }
    // The drop itself.
    std::this_thread::sleep_until(went_down + std::chrono::milliseconds(row.down_ms));
    const Clock::time_point coming_back = Clock::now();
    ASSERT_TRUE(link.set_link(true));
    const Clock::time_point back = Clock::now();

    if (row.relay_gone_ms) {
        std::array<Clock::time_point, 2> four, ten;
        std::array<std::string, 2> at_four, at_ten;
        for (int i = 0; i < 2; ++i) {
            at_four[i] = silent[i] + "4 s; asking again";
            at_ten[i] = silent[i] + "10 s; asking again";
        }
        ASSERT_TRUE(first_told(behind, at_four, &four))
            << games[0].players[0].err() << games[1].players[0].err();
        ASSERT_TRUE(first_told(behind, at_ten, &ten))
            << games[0].players[0].err() << games[1].players[0].err();
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(kGames[i].name);
            const std::string err = games[i].players[0].err();
            EXPECT_GE(ms_between(coming_back, four[i]), 4000) << err;
            EXPECT_LT(ms_between(back, four[i]), 4000 + kAnsweredWithinMs) << err;
            const std::vector<std::string> told = lines_with(err, down_mark);
            ASSERT_EQ(told.size(), 1u) << err;
            // What it told of the relay after the network: its silence from
            // the return, nothing sooner.
            EXPECT_EQ(lines_with(err.substr(err.find(told[0])), "tunnel: the relay at "),
                      (std::vector<std::string>{at_four[i], at_ten[i]}))
                << err;
            std::printf(
                "%s: this computer's network told %ld ms into the drop; the relay's silence "
                "of 4 s %ld ms after the link's return, of 10 s %ld ms after it\n",
                kGames[i].name, ms_between(went_down, told_down[i]), ms_between(back, four[i]),
                ms_between(back, ten[i]));
            for (const std::string& line : lines_with(err, "[wsock32] tunnel:"))
                std::printf("player 1's log: %s\n", line.c_str());
        }
        for (SteadyPair& game : games)
            for (HostRun& p : game.players) p.stop();
        return;
    }

    std::array<Clock::time_point, 2> answered;
    ASSERT_TRUE(first_told(behind, again, &answered))
        << games[0].players[0].err() << games[1].players[0].err();
    if (quiet) {
        for (SteadyPair& game : games) {
            game.tell("go");
            ASSERT_TRUE(game.both_say(": awake\n"));
        }
    }
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(kGames[i].name);
        EXPECT_LT(ms_between(back, answered[i]), kAnsweredWithinMs);
        games[i].end_and_check(quiet ? kRecoveryMs : row.down_ms + kRecoveryMs);
        EXPECT_EQ(relays[i]->stop(), 0);
        const std::string err = games[i].players[0].err();
        const std::vector<std::string> told = lines_with(err, down_mark);
        ASSERT_EQ(told.size(), 1u) << err;
        EXPECT_EQ(told[0], down_mark + "Network is unreachable); asking the relay at " + where[i] +
                               " again");
        const size_t down_at = err.find(told[0]), again_at = err.find(again[i], down_at);
        ASSERT_NE(again_at, std::string::npos) << err;
        EXPECT_EQ(lines_with(err.substr(down_at, again_at - down_at), "has not answered"),
                  std::vector<std::string>{})
            << err;
        EXPECT_EQ(lines_with(err, again[i]).size(), 1u) << err;
        const std::string log = relays[i]->log();
        // What the relay did, when what the players saw was wrong.
        if (HasFailure()) std::printf("%s: the relay's log:\n%s", kGames[i].name, log.c_str());
        if (row.down_ms < kRelayIdleMs) {
            EXPECT_EQ(one_elsewhere(log, LinkedNetwork::kFar, ports[i]), std::vector<std::string>{})
                << log;
        } else {
            const std::string at_port = "id 1 joined from " + std::string(LinkedNetwork::kFar) +
                                        ":" + std::to_string(ports[i]);
            for (const std::string& line : lines_with(log, "id 1 joined from "))
                EXPECT_NE(line.find(at_port), std::string::npos) << log;
            EXPECT_EQ(lines_with(log, "id 1 moved").size(), 0u) << log;
        }
        std::printf(
            "%s: this computer's network told %ld ms into the drop, the relay's answer %ld ms "
            "after the link's return; longest silences %ld ms (player 1), %ld ms (player 2)\n",
            kGames[i].name, ms_between(went_down, told_down[i]), ms_between(back, answered[i]),
            longest_silence(games[i], 1), longest_silence(games[i], 2));
        for (const std::string& line : lines_with(err, "[wsock32] tunnel:"))
            std::printf("player 1's log: %s\n", line.c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, TunnelRunALinkDown, testing::ValuesIn(kLinkDownRows),
                         [](const testing::TestParamInfo<LinkDownRow>& info) {
                             return std::string(info.param.name);
                         });
