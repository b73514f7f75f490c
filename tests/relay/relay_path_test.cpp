// The real relay between two real game hosts playing a steady game, with
// player 1's path to it played by the test: an observer on it that races
// every datagram and answer of player 1's, fast and slow paths whose router
// gives player 1 a new port, and beside the game a forged
// open-game datagram from a victim's address and a refused third host. The
// games tell how long they went without hearing each other. What the relay
// tells a host: that it has no open game, and that another host plays as
// its number. As root each test has a network namespace of its own.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "tests/relay/relay_scene.h"
#include "tests/support/relay_proxy.h"
#include "tests/support/steady_pair.h"

namespace {

namespace tw = tunnel_wire;
using Bytes = std::vector<u8>;
using Clock = std::chrono::steady_clock;

// Who, besides the router, sends as player 1's old outside port once the
// router has given it a new one: nobody, or one who sees player 1's
// datagrams and answers and sends a copy of each from the old port as it
// goes by and again 300 ms later.
enum class OldPort { kGone, kCopies };

// Player 1's way to the relay: each direction delayed by delay_ms, a new
// outside port on request, and with race on an observer (on another
// machine) that sends a copy of each of player 1's datagrams to the relay
// at once, the original going 20 ms later, and passes the challenges it is
// sent on to player 1 (the way's delay on, or at once when beside player 1).
class Path {
public:
    Path(unsigned relay_port, long delay_ms, bool race, OldPort old_port = OldPort::kGone,
         bool beside = false)
        : delay_(delay_ms), race_(race), beside_(beside), old_port_(old_port) {
        relay_.sin_family = AF_INET;
        relay_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        relay_.sin_port = htons(static_cast<u16>(relay_port));
        inside_ = loopback_socket(SOCK_DGRAM, &port);
        outside_ = loopback_socket(SOCK_DGRAM);
        observer_ = loopback_socket(SOCK_DGRAM, nullptr, kStrangers);
        loop_ = std::thread([this] { run(); });
    }
    ~Path() {
        stop_ = true;
        loop_.join();
        for (int fd : {inside_, outside_, observer_, old_}) close(fd);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port); }
    // The router forgets player 1's mapping: a new outside port from now
    // on, and what comes to the old one is lost; with again_ms another
    // that much later.
    void new_outside_port(long again_ms = 0) {
        again_ms_ = again_ms;
        renew_ = true;
    }
    // No more copies as the old port.
    void stop_copying() { copying_ = false; }
    std::atomic<int> copies{0}, passed_on{0};
    // What the path has handed on: to the host, the relay's open-game
    // refusals among them, and to the relay from the current port; and the
    // copies sent as the old port.
    std::atomic<int> to_host{0}, open_refusals{0}, to_relay{0}, old_copies{0};
    u16 port = 0;

private:
    struct Due {
        Clock::time_point at;
        bool to_relay;
        Bytes bytes;
        bool as_old = false;
    };
    // In the order due: a challenge passed on at once overtakes originals
    // that lag behind their copies. Times count from when the datagram came
    // (got), so that a thread held up between two of them keeps their order.
    void later(Clock::time_point got, long ms, bool to_relay, Bytes b, bool as_old = false) {
        const auto at = got + std::chrono::milliseconds(ms);
        const auto place = std::upper_bound(queue_.begin(), queue_.end(), at,
                                            [](auto t, const Due& d) { return t < d.at; });
        queue_.insert(place, {at, to_relay, std::move(b), as_old});
    }
    void renew() {
        if (old_port_ == OldPort::kGone || old_ >= 0)
            close(outside_);
        else
            old_ = outside_;
        outside_ = loopback_socket(SOCK_DGRAM);
    }
    void run() {
        // A copy as the old port must come after its original, and a
        // racing copy before it.
        send_in_order();
        Bytes d(65536);
        sockaddr_in host{};
        Clock::time_point again{};
        while (!stop_.load()) {
            if (renew_.exchange(false)) {
                renew();
                if (again_ms_ > 0) again = Clock::now() + std::chrono::milliseconds(again_ms_);
            }
            if (again != Clock::time_point{} && Clock::now() >= again) {
                again = {};
                renew();
            }
            int wait = 5;
            pollfd p[4] = {{inside_, POLLIN, 0},
                           {outside_, POLLIN, 0},
                           {observer_, POLLIN, 0},
                           {old_, POLLIN, 0}};
            poll(p, old_ >= 0 ? 4 : 3, wait);
            if (p[0].revents & POLLIN) {
                socklen_t n = sizeof host;
                const ssize_t got = recvfrom(inside_, d.data(), d.size(), 0,
                                             reinterpret_cast<sockaddr*>(&host), &n);
                if (got >= 0) {
                    const auto came = Clock::now();
                    Bytes b(d.begin(), d.begin() + got);
                    const u8 kind = tw::coded_kind(b.data(), b.size());
                    const bool copied =
                        race_ && (kind == tw::kToRelay || kind == tw::kChallengeAnswer);
                    if (copied) {
                        to(observer_, relay_, b);
                        ++copies;
                    }
                    // Seen on the way and sent again as the old port: it
                    // comes after the original, and once more later.
                    if (old_ >= 0 && copying_ &&
                        (kind == tw::kToRelay || kind == tw::kChallengeAnswer)) {
                        later(came, delay_ + 1, true, b, true);
                        later(came, delay_ + 300, true, b, true);
                    }
                    later(came, delay_ + (copied ? 20 : 0), true, std::move(b));
                }
            }
            // What comes to the old port is lost.
            if (old_ >= 0 && (p[3].revents & POLLIN))
                (void)!recv(old_, d.data(), d.size(), MSG_DONTWAIT);
            if (p[1].revents & POLLIN) {
                const ssize_t got = recv(outside_, d.data(), d.size(), MSG_DONTWAIT);
                if (got >= 0) later(Clock::now(), delay_, false, Bytes(d.begin(), d.begin() + got));
            }
            if (p[2].revents & POLLIN) {
                const ssize_t got = recv(observer_, d.data(), d.size(), MSG_DONTWAIT);
                Bytes b(d.begin(), d.begin() + std::max<ssize_t>(got, 0));
                if (got >= 0 && tw::coded_kind(b.data(), b.size()) == tw::kChallenge) {
                    later(Clock::now(), beside_ ? 0 : delay_, false, std::move(b));
                    ++passed_on;
                }
            }
            const auto now = Clock::now();
            while (!queue_.empty() && queue_.front().at <= now) {
                Due& due = queue_.front();
                if (due.to_relay) {
                    to(due.as_old ? old_ : outside_, relay_, due.bytes);
                    ++(due.as_old ? old_copies : to_relay);
                } else if (host.sin_port) {
                    to(inside_, host, due.bytes);
                    ++to_host;
                    if (tw::coded_kind(due.bytes.data(), due.bytes.size()) == tw::kOpenRefusal)
                        ++open_refusals;
                }
                queue_.pop_front();
            }
        }
    }
    static void to(int fd, const sockaddr_in& where, const Bytes& b) {
        (void)!sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&where),
                      sizeof where);
    }

    long delay_;
    bool race_, beside_;
    OldPort old_port_;
    int inside_ = -1, outside_ = -1, observer_ = -1, old_ = -1;
    sockaddr_in relay_{};
    std::deque<Due> queue_;  // in the order due
    std::atomic<long> again_ms_{0};
    std::atomic<bool> renew_{false}, stop_{false}, copying_{true};
    std::thread loop_;
};

// The longest silence player own had from the other, or -1.
long longest_silence(const SteadyPair& game, int own) {
    const std::string out = game.players[own - 1].guest_output();
    const std::string mark = "player " + std::to_string(own) + ": longest silence from " +
                             std::to_string(3 - own) + ": ";
    const size_t at = out.find(mark);
    return at == std::string::npos ? -1 : std::stol(out.substr(at + mark.size()));
}

// An observer copies each of player 1's datagrams and answers to the relay
// ahead of the original, from its own address, and passes the challenges
// that draws on to player 1, whose answers it copies too: on a fast path,
// in a quiet game (a loading screen, keep-alives every 2 s) and on a path
// of 600 ms each way, the observer by the relay or beside player 1 (its
// own way to the relay fast, player 1's answers to its challenges at once).
// The number stays with player 1 (the relay challenged its address as well,
// and heard it before the observer's round trip and half again, and the
// path's round trip, were over), the host never joins again, and player 1
// hears player 2 as it would without the observer.
TEST(RelayPath, AnObserverRacingAPlayerWithItsOwnAnswersTakesNoNumber) {
    struct Case {
        const char* name;
        long delay_ms;
        const char* words;
        std::vector<std::string> options;
        bool beside = false;
    } cases[] = {
        {"a fast path", 0, "", {}},
        {"a quiet game", 0, "quiet", {"--keepalive", "2"}},
        {"a 600 ms path", 600, "", {}},
        {"a 600 ms path, the observer beside player 1", 600, "", {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RelayRun relay(RELAY_PROGRAM);
        ASSERT_TRUE(relay.start(c.options)) << relay.log();
        Path path(relay.port, c.delay_ms, true, OldPort::kGone, c.beside);
        SteadyPair game;
        game.start(relay.address(), "race-race-race", c.words, path.address());
        const bool quiet = *c.words != 0;
        // Ten seconds of the game's rounds (500 of player 1's datagrams
        // copied), or asleep through six of its keep-alives, each copied.
        if (quiet) {
            ASSERT_TRUE(wait_until([&] { return path.passed_on.load() >= 1; })) << relay.log();
            const int asleep = path.copies.load();
            ASSERT_TRUE(wait_until([&] { return path.copies.load() >= asleep + 6; }))
                << relay.log();
            game.tell("go");
            ASSERT_TRUE(game.both_say(": awake\n"));
        }
        ASSERT_TRUE(game.hear_each_other()) << relay.log();
        if (!quiet) {
            ASSERT_TRUE(wait_until([&] { return path.copies.load() >= 500; })) << relay.log();
        }
        game.end_and_check(2000);
        EXPECT_EQ(relay.stop(), 0);
        const std::string log = relay.log();
        EXPECT_GT(path.copies.load(), quiet ? 5 : 100);
        EXPECT_GE(path.passed_on.load(), 1) << log;
        EXPECT_EQ(lines_with(log, " moved ").size(), 0u) << log;
        EXPECT_EQ(lines_with(log, " back at ").size(), 0u) << log;
        EXPECT_GE(lines_with(log, ": id 1 stays at 127.0.0.1:").size(), 1u) << log;
        EXPECT_EQ(lines_with(log, ": id 1 joined ").size(), 1u) << log;
        EXPECT_EQ(lines_with(game.players[0].err(), "tunnel: joined game ").size(), 1u)
            << game.players[0].err();
        const long silence = longest_silence(game, 1);
        EXPECT_LT(silence, 500) << "about as without the observer";
        std::printf("%s: player 1 heard nothing for %ld ms at most\n", c.name, silence);
    }
}

// A router gives player 1 a new port on a fast path and while each way
// takes 600 ms, 1.5 s or 2 s, or two new ports 0.5 s apart on the 600 ms
// path (the check sent to the first is never answered): the number
// follows, and the game hears player 1 again within three round trips
// (half a second on the fast path), player 1 the game within 5 s of the
// first new port.
TEST(RelayPath, ASlowPathsNewPortIsFollowedWithinThreeRoundTrips) {
    struct Case {
        long delay;
        long second_port_after;  // 0: one new port
        long longest;            // player 1's silence at most
    } cases[] = {
        {0, 0, 500}, {600, 0, 3600}, {1500, 0, 9000}, {2000, 0, 12000}, {600, 500, 5000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.delay) + " ms, then " + std::to_string(c.second_port_after));
        RelayRun relay(RELAY_PROGRAM);
        ASSERT_TRUE(relay.start()) << relay.log();
        Path path(relay.port, c.delay, false);
        SteadyPair game;
        game.start(relay.address(), "slow-slow-path", "", path.address());
        ASSERT_TRUE(game.hear_each_other()) << relay.log();
        path.new_outside_port(c.second_port_after);
        ASSERT_TRUE(wait_until([&] {
            return relay.log().find(" moved from ") != std::string::npos;
        })) << relay.log();
        // Heard again both ways, the relay's datagrams reaching player 1
        // and player 1's reaching the relay from its new port, then an
        // ending under the delay.
        const int to_host = path.to_host.load(), to_relay = path.to_relay.load();
        ASSERT_TRUE(wait_until([&] {
            return path.to_host.load() >= to_host + 5 && path.to_relay.load() >= to_relay + 5;
        })) << relay.log();
        game.end_and_check(c.longest);
        EXPECT_EQ(relay.stop(), 0);
        const std::string log = relay.log();
        EXPECT_EQ(lines_with(log, ": id 1 moved from ").size(), 1u) << log;
        EXPECT_EQ(lines_with(log, " left: ").size(), 0u) << log;
        std::printf("one way %ld ms, %s: player 1 heard nothing for %ld ms at most\n", c.delay,
                    c.second_port_after ? "two new ports 0.5 s apart" : "one new port",
                    longest_silence(game, 1));
    }
}

// Player 1's router gives it a new port, and one who sees player 1's
// datagrams and answers sends a copy of each as the old port, as it goes by
// and again 300 ms later: a copy of the answer to the new port's challenge
// is no answer of the old port's, so the number moves while the copies go
// on (within four round trips, 2 s at least) and is never taken back by the
// copies that follow (1,000 of them, what 10 s of the game gave).
TEST(RelayPath, CopiesSentAsTheOldPortHoldANumberForFourRoundTripsAtMost) {
    RelayRun relay(RELAY_PROGRAM);
    ASSERT_TRUE(relay.start()) << relay.log();
    Path path(relay.port, 0, false, OldPort::kCopies);
    SteadyPair game;
    game.start(relay.address(), "copy-olds-port", "", path.address());
    ASSERT_TRUE(game.hear_each_other()) << relay.log();
    const auto renewed = Clock::now();
    path.new_outside_port();
    ASSERT_TRUE(wait_until([&] { return relay.log().find(" moved from ") != std::string::npos; }))
        << relay.log();
    const double moved_after = std::chrono::duration<double>(Clock::now() - renewed).count();
    const int copies_then = path.old_copies.load();
    ASSERT_GT(copies_then, 0) << "the copies had not begun when the number moved";
    ASSERT_TRUE(wait_until([&] { return path.old_copies.load() >= copies_then + 1000; }))
        << relay.log();
    path.stop_copying();
    game.end_and_check(3000);
    EXPECT_EQ(relay.stop(), 0);
    const std::string log = relay.log();
    std::printf(
        "copies as the old port: the number moved %.1f s after the new port, with %d "
        "copies sent; player 1 heard nothing for %ld ms at most\n",
        moved_after, copies_then, longest_silence(game, 1));
    EXPECT_EQ(lines_with(log, ": id 1 moved from ").size(), 1u) << log;
    EXPECT_EQ(lines_with(log, " stays at ").size(), 0u) << log;
    EXPECT_EQ(lines_with(log, " back at ").size(), 0u) << log;
    EXPECT_EQ(lines_with(game.players[0].err(), "tunnel: joined game ").size(), 1u)
        << game.players[0].err();
}

// One 4-byte open-game datagram forged with a victim's address draws one
// datagram of no more bytes to the victim, however long the id it names
// stays known; a real open game plays beside it.
TEST(RelayPath, ASpoofedOpenGameDatagramDrawsOneNoLargerDatagram) {
    RelayRun relay(RELAY_PROGRAM);
    ASSERT_TRUE(relay.start({"--keepalive", "1", "--idle", "4"})) << relay.log();
    const int raw = forging_socket();
    if (raw < 0) GTEST_SKIP() << "forging needs root";
    SteadyPair game;
    game.start(relay.address(), "", "");
    ASSERT_TRUE(game.hear_each_other()) << relay.log();
    u16 victim_port = 0;
    const int victim = loopback_socket(SOCK_DGRAM, &victim_port, kStrangers);
    const Bytes forged = datagram(77, 0, "");
    forge(raw, victim_port, static_cast<u16>(relay.port), forged, kStrangers);
    ASSERT_TRUE(wait_until([&] { return relay.log().find("id 77 left") != std::string::npos; }))
        << relay.log();
    const std::vector<Bytes> got = drain(victim);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_LE(got[0].size(), forged.size());
    game.end_and_check(2000);
    EXPECT_EQ(relay.stop(), 0);
    close(victim);
    close(raw);
}

// Players behind one address (a carrier's NAT): the relay takes one game
// from it here, the second host's game is refused, and that host says why
// while the first game plays on.
TEST(RelayPath, ARefusedHostSaysWhyAndTheGameBesideItPlays) {
    RelayRun relay(RELAY_PROGRAM);
    ASSERT_TRUE(relay.start({"--games-per-address", "1"})) << relay.log();
    SteadyPair game;
    game.start(relay.address(), "firs-tgam-e123", "");
    ASSERT_TRUE(game.hear_each_other()) << relay.log();
    HostRun refused(HOST_PROGRAM);
    refused.prepare(GUEST_NET_IPX_STEADY_PATH);
    refused.start("net_ipx_steady.exe", "1 2",
                  tunnel_env(relay.address(), 1, "2", "seco-ndga-me45"));
    const std::string line =
        "[wsock32] tunnel: the relay refused this game: this address has made 1 game on it "
        "already; asking again every 10 s\n";
    EXPECT_TRUE(wait_until([&] { return refused.err().find(line) != std::string::npos; }))
        << refused.err();
    refused.stop();
    game.end_and_check(2000);
    EXPECT_EQ(relay.stop(), 0);
    const std::string log = relay.log();
    EXPECT_EQ(lines_with(log, ": it made 1 game already").size(), 1u) << log;
    EXPECT_EQ(lines_with(refused.err(), "the relay refused this game").size(), 1u)
        << "said once, however often it is told";
}

// Numbers of one address, in words that read as the count: n hosts of one
// coded game play as numbers 1 to n, and the next is refused with the
// count of players, in its log and in the relay's.
TEST(RelayPath, ARefusedNumberOfOneAddressIsToldAsPlayers) {
    struct Case {
        int limit;
        const char* told;    // the refused host's words
        const char* logged;  // the relay's
    } cases[] = {
        {1, "this address plays as 1 player on it already", ": it plays as 1 player already"},
        {3, "this address plays as 3 players on it already", ": it plays as 3 players already"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        RelayRun relay(RELAY_PROGRAM);
        ASSERT_TRUE(relay.start({"--players-per-address", std::to_string(c.limit)}))
            << relay.log();
        std::vector<std::unique_ptr<HostRun>> hosts;
        // Ids 1 to n + 1, each naming the others.
        const auto start = [&](int own) {
            std::string peers, args = std::to_string(own);
            for (int id = 1; id <= c.limit + 1; ++id) {
                if (id == own) continue;
                peers += (peers.empty() ? "" : ",") + std::to_string(id);
                args += " " + std::to_string(id);
            }
            hosts.push_back(std::make_unique<HostRun>(HOST_PROGRAM));
            hosts.back()->prepare(GUEST_NET_IPX_STEADY_PATH);
            hosts.back()->start("net_ipx_steady.exe", args,
                                tunnel_env(relay.address(), own, peers, "thir-dgam-e678"));
            return hosts.back().get();
        };
        for (int own = 1; own <= c.limit; ++own) {
            HostRun* host = start(own);
            ASSERT_TRUE(wait_until([&] {
                return host->err().find("[wsock32] tunnel: joined game ") != std::string::npos;
            })) << host->err()
                << relay.log();
        }
        HostRun* refused = start(c.limit + 1);
        const std::string line = std::string("[wsock32] tunnel: the relay refused this game: ") +
                                 c.told + "; asking again every 10 s\n";
        EXPECT_TRUE(wait_until([&] { return refused->err().find(line) != std::string::npos; }))
            << refused->err() << relay.log();
        for (auto& host : hosts) host->stop();
        EXPECT_EQ(relay.stop(), 0);
        EXPECT_EQ(lines_with(relay.log(), c.logged).size(), 1u) << relay.log();
    }
}

// The seconds since start.
double since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

const char kShared[] =
    "[wsock32] tunnel: another player also plays as number 1 in this game: one of you should "
    "choose another number\n";

// A relay that takes only coded games tells an open-game host so: its log
// says it once, however often it is told.
TEST(RelayPath, ARelayWithoutTheOpenGameTellsTheHostWhy) {
    RelayRun relay(RELAY_PROGRAM);
    ASSERT_TRUE(relay.start({"--no-open-game"})) << relay.log();
    Path path(relay.port, 0, false);
    HostRun open(HOST_PROGRAM);
    open.prepare(GUEST_NET_IPX_STEADY_PATH);
    open.start("net_ipx_steady.exe", "1 2", tunnel_env(path.address(), 1, "2", ""));
    const std::string line =
        "[wsock32] tunnel: the relay refused this game: this relay has no open game: the players "
        "need a game code\n";
    ASSERT_TRUE(wait_until([&] { return open.err().find(line) != std::string::npos; }))
        << open.err() << relay.log();
    // A few more of the relay's refusals, about one a second.
    const int told = path.open_refusals.load();
    ASSERT_TRUE(wait_until([&] { return path.open_refusals.load() >= told + 3; })) << relay.log();
    open.stop();
    EXPECT_EQ(relay.stop(), 0);
    EXPECT_EQ(lines_with(open.err(), "the relay refused this game").size(), 1u) << open.err();
    EXPECT_EQ(lines_with(relay.log(), ": this relay has no open game").size(), 1u) << relay.log();
}

// A third host plays as number 1 beside a game of 1 and 2, in a coded game
// and in the open game: within 15 s the hosts the relay can tell say so (in
// a coded game both, who go on taking the number from each other; in the
// open game the one refused), and the games go on to their end.
TEST(RelayPath, TwoHostsOnOneNumberAreToldAndTheGamesGoOn) {
    for (const std::string code : {"same-numb-er12", ""}) {
        SCOPED_TRACE(code.empty() ? "the open game" : "a coded game");
        RelayRun relay(RELAY_PROGRAM);
        ASSERT_TRUE(relay.start()) << relay.log();
        SteadyPair game;
        game.start(relay.address(), code, "");
        ASSERT_TRUE(game.hear_each_other()) << relay.log();
        // In the open game the third plays from another machine: a new port
        // of player 1's own would be player 1's.
        RelayProxy elsewhere(relay.port, {}, {}, kStrangers);
        HostRun third(HOST_PROGRAM);
        third.prepare(GUEST_NET_IPX_STEADY_PATH);
        third.start("net_ipx_steady.exe", "1 2",
                    tunnel_env(code.empty() ? elsewhere.address() : relay.address(), 1, "2", code));
        // From the third host's tunnel on.
        ASSERT_TRUE(wait_until([&] {
            return third.err().find("[wsock32] tunnel: id 1 via ") != std::string::npos;
        })) << third.err();
        const auto start = Clock::now();
        std::vector<HostRun*> told = {&third};
        if (!code.empty()) told.push_back(&game.players[0]);
        ASSERT_TRUE(wait_until([&] {
            for (HostRun* h : told)
                if (h->err().find(kShared) == std::string::npos) return false;
            return true;
        })) << third.err()
            << game.players[0].err() << relay.log();
        const double took = since(start);
        EXPECT_LT(took, 15.0);
        std::printf("%s: told in %.1f s\n", code.empty() ? "open game" : "coded game", took);
        const std::string log = relay.log();
        if (code.empty()) {
            EXPECT_EQ(game.players[0].err().find(kShared), std::string::npos);
            EXPECT_GE(lines_with(log, ": id 1 belongs to 127.0.0.1:").size(), 1u) << log;
            // The game of 1 and 2 as alone; the third hears nobody.
            game.end_and_check(2000);
            third.stop();
        } else {
            // Both ones and the two play on, taking the number from each
            // other (five more joins again at the relay, as in 5 s of it,
            // well within its minute's lines), told no more than once, and
            // hear each other to the end.
            const auto joins = [&] {
                return lines_with(relay.log(), ": id 1 joined again from 127.0.0.1:").size();
            };
            const size_t then = joins();
            ASSERT_TRUE(wait_until([&] { return joins() >= then + 5; })) << relay.log();
            game.tell("end");
            std::ofstream(third.root + "/game/end") << "";
            for (HostRun* h : {&game.players[0], &game.players[1], &third}) {
                h->finish();
                EXPECT_EQ(h->exit_code, 0) << h->guest_output() << h->err();
            }
            EXPECT_NE(third.guest_output().find("player 1: hears 2\n"), std::string::npos)
                << third.guest_output();
            EXPECT_EQ(lines_with(relay.log(), ": two players play as id 1, at 127.0.0.1:").size(),
                      1u)
                << relay.log();
            EXPECT_GE(lines_with(relay.log(), ": id 1 joined again from 127.0.0.1:").size(), 2u)
                << relay.log();
        }
        for (HostRun* h : {&game.players[0], &game.players[1], &third})
            EXPECT_LE(lines_with(h->err(), "another player also plays").size(), 1u) << h->err();
        EXPECT_EQ(relay.stop(), 0);
    }
}

// A host restarted mid-game takes its number back from its old session,
// which is silent from then on: nobody is told of another player.
TEST(RelayPath, ARestartedHostIsToldOfNoOtherPlayer) {
    const std::string code = "rest-arte-d123";
    RelayRun relay(RELAY_PROGRAM);
    ASSERT_TRUE(relay.start()) << relay.log();
    SteadyPair game;
    game.start(relay.address(), code, "");
    ASSERT_TRUE(game.hear_each_other()) << relay.log();
    game.players[0].stop();
    Path path(relay.port, 0, false);
    HostRun again(HOST_PROGRAM);
    again.prepare(GUEST_NET_IPX_STEADY_PATH);
    again.start("net_ipx_steady.exe", "1 2", tunnel_env(path.address(), 1, "2", code));
    ASSERT_TRUE(wait_until([&] {
        return again.guest_output().find("player 1: hears 2\n") != std::string::npos;
    })) << again.err()
        << relay.log();
    // A while of the game (150 of the relay's datagrams to it, 3 s of the
    // game's rounds): a notice would have come within a round trip.
    const int heard = path.to_host.load();
    ASSERT_TRUE(wait_until([&] { return path.to_host.load() >= heard + 150; })) << relay.log();
    std::ofstream(game.players[1].root + "/game/end") << "";
    std::ofstream(again.root + "/game/end") << "";
    for (HostRun* h : {&game.players[1], &again}) {
        h->finish();
        EXPECT_EQ(h->exit_code, 0) << h->guest_output() << h->err();
        EXPECT_EQ(h->err().find("another player also plays"), std::string::npos) << h->err();
    }
    EXPECT_EQ(relay.stop(), 0);
    const std::string log = relay.log();
    EXPECT_EQ(lines_with(log, ": id 1 joined again from 127.0.0.1:").size(), 1u) << log;
    EXPECT_EQ(lines_with(log, "two players").size(), 0u) << log;
}

}  // namespace
