// The real relay program between real game hosts on 127.0.0.1: three
// players running net_ipx_party exchange broadcasts and directed datagrams,
// games of different codes play apart, a restarted game gets its id back,
// a player's new port costs nothing, intruders, strangers and forgers get
// nothing through, keep-alives keep a quiet game's number and never reach
// it, and the relay's memory, rate and log stay bounded. Its options, its
// probe and its ends. As root each test has a network namespace of its own.
#include <atomic>
#include <chrono>
#include <thread>

#include "tests/relay/relay_scene.h"

namespace {

// Two games with the same numbers on one relay, each by its own code, and
// the open game beside them: each plays as if alone.
TEST(RelayRun, GamesOfDifferentCodesWithTheSameNumbersPlayApart) {
    RelayRun relay(RELAY_PROGRAM);
    ASSERT_TRUE(relay.start()) << relay.log();
    const std::string where = relay.address();
    Party a, b, open;
    a.start(where, "abcd-efgh-jkmn");
    b.start(where, "PQRS TUVW XYZ2");
    open.start(where);
    a.finish_and_check(where);
    b.finish_and_check(where);
    open.finish_and_check(where);
    EXPECT_EQ(relay.stop(), 0);
    const std::string log = relay.log();
    EXPECT_EQ(lines_with(log, ": id 1 joined from 127.0.0.1:").size(), 2u) << log;
    EXPECT_EQ(lines_with(log, "id 1 joined from 127.0.0.1:").size(), 3u) << log;
    EXPECT_EQ(lines_with(log, "refused 127.").size(), 0u) << log;
    for (const char* code : {"ABCD", "abcd", "PQRS", "pqrs"})
        EXPECT_EQ(log.find(code), std::string::npos) << log;
}

// Strangers all round a coded game: sixteen ports holding the open game's
// numbers 1 to 16, a player of the same numbers with a wrong code, and
// (as root) datagrams forged with a player's address to the relay and with
// the relay's address to the players. The game plays exactly as alone, and
// no stranger receives any of it (what the strangers send holds no " have ",
// which the game's datagrams all do).
TEST(RelayRun, StrangersLeaveACodedGameAlone) {
    RelayRun relay(RELAY_PROGRAM);
    ASSERT_TRUE(relay.start()) << relay.log();
    const std::string where = relay.address();
    const u16 relay_port = static_cast<u16>(relay.port);
    std::vector<int> holders;
    for (int id = 1; id <= 16; ++id)
        holders.push_back(loopback_socket(SOCK_DGRAM, nullptr, kStrangers));
    const int wrong = loopback_socket(SOCK_DGRAM, nullptr, kStrangers);
    ASSERT_GE(wrong, 0);
    CodedPlayer impostor("PLAY-TOGE-THE2", 1);
    ASSERT_TRUE(impostor.join([&](const std::vector<u8>& d) {
        send_to(wrong, relay.port, d);
        pollfd p{wrong, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1) return std::vector<u8>{};
        std::vector<u8> back(4096);
        back.resize(
            static_cast<size_t>(std::max<ssize_t>(0, recv(wrong, back.data(), back.size(), 0))));
        return back;
    }));
    const int raw = forging_socket();

    Party party;
    const std::string code = "play-toge-ther";
    party.start(where, code);
    std::atomic<bool> stop{false};
    std::atomic<int> forged{0};
    std::thread strangers([&] {
        while (!stop.load()) {
            for (int id = 1; id <= 16; ++id)
                send_to(holders[id - 1], relay.port,
                        datagram(static_cast<u16>(id), static_cast<u16>(id % 16 + 1), "holder"));
            for (u16 to : {2, 3}) send_to(wrong, relay.port, impostor.seal(to, "impostor"));
            const std::string log = relay.log();
            if (raw >= 0) {
                std::vector<u8> fake(tunnel_wire::kDataOverhead + 11, 0x33);
                fake[0] = fake[1] = 0;
                fake[2] = 'q';
                for (int id = 1; id <= 3; ++id) {
                    const u16 port = joined_port(log, code, id);
                    if (!port) continue;
                    // As the player, to the relay.
                    fake[3] = tunnel_wire::kToRelay;
                    forge(raw, port, relay_port, fake);
                    forge(raw, port, relay_port, datagram(static_cast<u16>(id), 1, "forged"));
                    // As the relay, to the player.
                    fake[3] = tunnel_wire::kFromRelay;
                    forge(raw, relay_port, port, fake);
                    forge(raw, relay_port, port,
                          datagram(static_cast<u16>(id % 3 + 1), static_cast<u16>(id),
                                   "b 1 have 14"));
                    // (what the game would take, were it let through)
                    forged += 4;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    party.finish_and_check(where);
    stop = true;
    strangers.join();
    if (raw >= 0) {
        EXPECT_GT(forged.load(), 0);
        close(raw);
    }
    EXPECT_FALSE(holds_game_text(drain(wrong)));
    for (int fd : holders) {
        EXPECT_FALSE(holds_game_text(drain(fd)));
        close(fd);
    }
    close(wrong);
    EXPECT_EQ(relay.stop(), 0);
    const std::string log = relay.log();
    EXPECT_EQ(lines_with(log, " moved from ").size(), 0u) << log;
    EXPECT_GT(relay_count(log, "without proof"), 0) << log;
    if (raw < 0) std::printf("(not root: no datagrams were forged)\n");
}

// Three real hosts play a coded game through the real relay as they play
// the open game, while a capture of all that passes on loopback (what the
// relay's machine or its network could keep) holds none of the coded game's
// payloads in the clear; in the open game it holds them.
TEST(RelayRun, ACodedGamesPayloadsPassTheRelaySealed) {
    for (const std::string code : {"", "seal-edto-ends"}) {
        SCOPED_TRACE(code.empty() ? "the open game" : "a coded game");
        LoopbackCapture capture;
        if (!capture.ok()) GTEST_SKIP() << "capturing needs root";
        RelayRun relay(RELAY_PROGRAM);
        ASSERT_TRUE(relay.start()) << relay.log();
        Party party;
        party.start(relay.address(), code);
        party.finish_and_check(relay.address());
        EXPECT_EQ(relay.stop(), 0);
        std::vector<std::vector<u8>> passed;
        for (const LoopbackCapture::Seen& s : capture.seen())
            if (s.from_port == relay.port || s.to_port == relay.port) passed.push_back(s.bytes);
        EXPECT_GT(passed.size(), 12u);
        EXPECT_EQ(holds_game_text(passed), code.empty());
    }
}

// A small UDP proxy that plays player 1's home router: it forwards between
// the host and the relay, and after a number of the host's datagrams gives
// the host a new outside port, forgetting the old one.
struct PortChangingRouter {
    int inside = -1, outside = -1;
    u16 port = 0;
    sockaddr_in host{}, relay{};
    std::atomic<int> forwarded{0};
    std::atomic<bool> stop{false};
    std::atomic<bool> changed{false};
    int change_after = 0;
    std::thread loop;

    PortChangingRouter(unsigned relay_port, int after) : change_after(after) {
        inside = loopback_socket(SOCK_DGRAM, &port);
        outside = loopback_socket(SOCK_DGRAM);
        relay.sin_family = AF_INET;
        relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        relay.sin_port = htons(static_cast<u16>(relay_port));
        loop = std::thread([this] { run(); });
    }
    ~PortChangingRouter() {
        stop = true;
        loop.join();
        close(inside);
        close(outside);
    }

    void run() {
        std::vector<u8> d(65536);
        while (!stop.load()) {
            pollfd p[2] = {{inside, POLLIN, 0}, {outside, POLLIN, 0}};
            if (poll(p, 2, 50) <= 0) continue;
            if (p[0].revents & POLLIN) {
                socklen_t n = sizeof host;
                const ssize_t got =
                    recvfrom(inside, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&host), &n);
                if (got >= 0)
                    (void)!sendto(outside, d.data(), static_cast<size_t>(got), 0,
                                  reinterpret_cast<sockaddr*>(&relay), sizeof relay);
                if (++forwarded == change_after) {
                    close(outside);
                    outside = loopback_socket(SOCK_DGRAM);
                    changed = true;
                }
            }
            if (p[1].revents & POLLIN) {
                const ssize_t got = recv(outside, d.data(), d.size(), MSG_DONTWAIT);
                if (got >= 0)
                    (void)!sendto(inside, d.data(), static_cast<size_t>(got), 0,
                                  reinterpret_cast<sockaddr*>(&host), sizeof host);
            }
        }
    }
};

// A coded player's router changes its port mid-game: its next datagram
// takes its number to the new port and the others' follow; the game goes
// on with no refusal and nobody leaving.
TEST(RelayRun, ACodedPlayersNewPortCostsTheGameNothing) {
    RelayRun relay(RELAY_PROGRAM);
    ASSERT_TRUE(relay.start()) << relay.log();
    const std::string where = relay.address();
    PortChangingRouter router(relay.port, 40);
    ASSERT_GE(router.inside, 0);
    Party party;
    party.where_of_1 = "127.0.0.1:" + std::to_string(router.port);
    const auto start = std::chrono::steady_clock::now();
    party.start(where, "move-move-move");
    party.finish_and_check(where);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(router.changed.load());
    EXPECT_EQ(relay.stop(), 0);
    const std::string log = relay.log();
    EXPECT_EQ(lines_with(log, ": id 1 moved from 127.0.0.1:").size(), 1u) << log;
    EXPECT_EQ(lines_with(log, " left: ").size(), 0u) << log;
    EXPECT_EQ(lines_with(log, "refused 127.").size(), 0u) << log;
    RecordProperty("game_seconds", std::to_string(took));
    std::printf("the game with a port change took %.1f s\n", took);
}

TEST(RelayRun, ThreePlayersARestartedGameAndAnIntruder) {
    RelayRun relay(RELAY_PROGRAM);
    ASSERT_TRUE(relay.start({"--idle", "3"})) << relay.log();
    const std::string where = relay.address();
    {
        Party party;
        party.start(where);
        // Another machine speaks as player 1 while player 1 plays, and
        // proves its own address: refused, as player 1's host answers the
        // relay, and none of it reaches players 2 and 3 (their games would
        // count it as unexpected).
        ASSERT_TRUE(wait_until([&] {
            return relay.log().find("id 1 joined") != std::string::npos;
        })) << relay.log();
        const int intruder = loopback_socket(SOCK_DGRAM, nullptr, kStrangers);
        ASSERT_GE(intruder, 0);
        for (int i = 0; i < 50; ++i)
            for (u16 to : {2, 3}) send_to(intruder, relay.port, datagram(1, to, "an intruder!"));
        EXPECT_EQ(claim_until(intruder, relay.port, datagram(1, 2, "an intruder!"),
                              [](const std::vector<u8>& d) { return d.size() == 5; }),
                  (std::vector<u8>{0, 0, 'q', 'n', tunnel_wire::kOpenIdTaken}))
            << relay.log();
        EXPECT_TRUE(wait_until([&] { return relay.log().find("refused ") != std::string::npos; }))
            << relay.log();
        party.finish_and_check(where);
        close(intruder);
    }
    const std::string first = relay.log();
    EXPECT_EQ(lines_with(first, " joined from 127.0.0.1:").size(), 3u) << first;
    const std::vector<std::string> refused = lines_with(first, "refused ");
    ASSERT_EQ(refused.size(), 1u) << first;
    EXPECT_NE(refused[0].find(": id 1 belongs to 127.0.0.1:"), std::string::npos) << refused[0];
    EXPECT_NE(refused[0].find(", which answers the relay"), std::string::npos) << refused[0];

    // Every game restarted, each on a new port: each id moves to its new
    // port as its old one does not answer, or is free again after three
    // silent seconds, whichever comes first, and the three play as before.
    {
        Party party;
        party.start(where);
        party.finish_and_check(where);
    }
    EXPECT_EQ(relay.stop(), 0);
    const std::string log = relay.log();
    for (int id = 1; id <= 3; ++id) {
        const std::string k = std::to_string(id);
        const size_t moved = lines_with(log, "id " + k + " moved from 127.0.0.1:").size();
        EXPECT_EQ(lines_with(log, "id " + k + " left: 127.0.0.1:").size(), 1u - moved) << log;
        // The system may, rarely, give a restarted game its old port again.
        EXPECT_EQ(lines_with(log, "id " + k + " changed address from 127.0.0.1:").size() +
                      lines_with(log, "id " + k + " joined again from 127.0.0.1:").size() + moved,
                  1u)
            << log;
    }
}

// A game whose other player is slow to come hears only keep-alives from the
// relay for many of their periods; it answers each, keeps its number
// (another port of its machine that proves its claim is refused, as the
// host answers the relay's nonce) and its game never sees them.
TEST(RelayRun, AQuietGameKeepsItsNumberAndNeverSeesTheKeepAlives) {
    RelayRun relay(RELAY_PROGRAM);
    ASSERT_TRUE(relay.start({"--keepalive", "1", "--idle", "3", "--count-every", "1"}))
        << relay.log();
    HostRun player(HOST_PROGRAM);
    player.prepare(GUEST_NET_IPX_PARTY_PATH);
    player.start(
        "net_ipx_party.exe", "1 2",
        {{"HLE_TUNNEL", relay.address()}, {"HLE_TUNNEL_ID", "1"}, {"HLE_TUNNEL_PEERS", "2"}});
    // Seven keep-alives: more than twice the idle time.
    ASSERT_TRUE(wait_until([&] { return relay_count(relay.log(), "keep-alives") >= 7; }))
        << relay.log();
    const int me = loopback_socket(SOCK_DGRAM);
    ASSERT_GE(me, 0);
    EXPECT_EQ(claim_until(me, relay.port, datagram(1, 2, "mine now, mine"),
                          [](const std::vector<u8>& d) { return d.size() == 5; }),
              (std::vector<u8>{0, 0, 'q', 'n', tunnel_wire::kOpenIdTaken}))
        << relay.log();
    ASSERT_TRUE(wait_until([&] { return relay.log().find("refused ") != std::string::npos; }));
    close(me);
    // Player 2, played here, speaks at last.
    const int two = loopback_socket(SOCK_DGRAM);
    ASSERT_GE(two, 0);
    ASSERT_TRUE(wait_until([&] {
        send_to(two, relay.port, datagram(2, 1, "b 2 have 2"));
        send_to(two, relay.port, datagram(2, 1, "d 2 have 2"));
        return player.ended();
    }));
    close(two);
    EXPECT_EQ(player.exit_code, 0) << player.err();
    EXPECT_EQ(player.guest_output(), party_output(1, 1)) << player.err();
    EXPECT_EQ(relay.stop(), 0);
    const std::string log = relay.log();
    EXPECT_EQ(lines_with(log, "id 1 left").size(), 0u) << log;
    EXPECT_EQ(lines_with(log, ", which answers the relay").size(), 1u) << log;
    EXPECT_EQ(lines_with(log, " moved ").size(), 0u) << log;
}

// Fifty ports of one machine (127.0.0.2) flood a player: together they
// reach it at most at the per-host bound, however many ports they use.
TEST(RelayRun, FiftyPortsOfOneMachineReachAPlayerAtMostAtTheHostsBound) {
    RelayRun relay(RELAY_PROGRAM);
    ASSERT_TRUE(relay.start({"--rate", "100", "--rate-per-host", "400"})) << relay.log();
    const int player = loopback_socket(SOCK_DGRAM);
    ASSERT_GE(player, 0);
    const int room = 8 << 20;
    setsockopt(player, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    send_to(player, relay.port, datagram(1, 2, "here"));
    ASSERT_TRUE(wait_until([&] { return relay.log().find("id 1 joined") != std::string::npos; }));
    // Its keep-alive answered, as a host answers it: now it is sent to.
    ASSERT_TRUE(wait_until([&] {
        return drain(player) == std::vector<std::vector<u8>>{{0, 0, 0, 1}};
    }));
    send_to(player, relay.port, datagram(1, 0, ""));
    std::vector<int> ports;
    for (int i = 0; i < 50; ++i) {
        ports.push_back(loopback_socket(SOCK_DGRAM, nullptr, 0x7F000002));
        ASSERT_GE(ports.back(), 0);
    }
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < 200; ++round)
        for (int i = 0; i < 50; ++i)
            send_to(ports[i], relay.port, datagram(static_cast<u16>(100 + i), 1, "flood"));
    // The relay has taken them all in once a marker from the player's own
    // host has come round: 1 speaks to itself through a second id.
    const int marker = loopback_socket(SOCK_DGRAM);
    long got = 0;
    bool marked = false;
    ASSERT_TRUE(wait_until([&] {
        send_to(marker, relay.port, datagram(3, 1, "marker"));
        for (const std::vector<u8>& d : drain(player)) {
            if (d == datagram(3, 1, "marker"))
                marked = true;
            else
                ++got;
        }
        return marked;
    }));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (int fd : ports) close(fd);
    close(marker);
    close(player);
    // The host's bucket starts full (400) and fills at 400 a second.
    EXPECT_GT(got, 0);
    EXPECT_LE(got, static_cast<long>(400 + 400 * seconds + 1)) << seconds << " s";
    EXPECT_EQ(relay.stop(), 0);
    std::printf("50 ports sent 10000 in %.2f s; %ld reached the player\n", seconds, got);
}

// A thousand one-off strangers, each from a port of its own, use up the
// lines of the open game and strangers; a coded game's players who join
// then still have theirs.
TEST(RelayRun, AfterAThousandStrangersTheLogStillHasThePlayersWhoJoin) {
    RelayRun relay(RELAY_PROGRAM);
    ASSERT_TRUE(relay.start()) << relay.log();
    for (int i = 0; i < 1000; ++i) {
        const int fd = loopback_socket(SOCK_DGRAM, nullptr, kStrangers);
        ASSERT_GE(fd, 0);
        send_to(fd, relay.port, datagram(static_cast<u16>(1 + i % 2000), 4000, "stranger"));
        close(fd);
    }
    // (A port the system gives again is refused instead: a line as well.)
    ASSERT_TRUE(wait_until([&] { return lines_with(relay.log(), "127.0.0.3:").size() >= 120; }))
        << relay.log();
    const std::string where = relay.address();
    Party party;
    party.start(where, "late-late-late");
    party.finish_and_check(where);
    EXPECT_EQ(relay.stop(), 0);
    const std::string log = relay.log();
    const std::string tag =
        tunnel_wire::game_tag(CodedPlayer::keys_of("late-late-late").public_key.data());
    for (int id = 1; id <= 3; ++id)
        EXPECT_EQ(
            lines_with(log, "game " + tag + ": id " + std::to_string(id) + " joined from ").size(),
            1u)
            << log;
    EXPECT_GT(relay_count(log, "log lines left out"), 0) << log;
}

// The check probe, on a relay without an open game: answered, the same
// nonce, to its source; malformed ones are not; the open game is refused
// and a coded game plays.
TEST(RelayRun, TheProbeIsAnsweredAndTheOpenGameCanBeRefused) {
    RelayRun relay(RELAY_PROGRAM);
    ASSERT_TRUE(relay.start({"--no-open-game"})) << relay.log();
    EXPECT_NE(relay.log().find("; no open game"), std::string::npos) << relay.log();
    const int me = loopback_socket(SOCK_DGRAM);
    ASSERT_GE(me, 0);
    std::vector<u8> probe(tunnel_wire::kProbeSize), other(tunnel_wire::kProbeSize);
    const u8 nonce[8] = {9, 8, 7, 6, 5, 4, 3, 2}, nonce2[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    tunnel_wire::write_probe(probe.data(), nonce);
    tunnel_wire::write_probe(other.data(), nonce2);
    std::vector<u8> longer = probe, shorter = probe, word = probe;
    longer.push_back(0);
    shorter.pop_back();
    word[4] = 'P';
    for (const std::vector<u8>& d : {longer, shorter, word}) send_to(me, relay.port, d);
    send_to(me, relay.port, other);
    pollfd p{me, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    std::vector<u8> alive(64);
    alive.resize(static_cast<size_t>(recv(me, alive.data(), alive.size(), 0)));
    std::vector<u8> expected = {0, 0, 0, 0, 'a', 'l', 'i', 'v', 'e', 1, 1, 1, 1, 1, 1, 1, 1};
    EXPECT_EQ(alive, expected) << "the malformed ones went unanswered";
    close(me);

    const std::string where = relay.address();
    HostRun open(HOST_PROGRAM);
    open.prepare(GUEST_NET_IPX_PARTY_PATH);
    open.start("net_ipx_party.exe", "1 2",
               {{"HLE_TUNNEL", where}, {"HLE_TUNNEL_ID", "1"}, {"HLE_TUNNEL_PEERS", "2"}});
    ASSERT_TRUE(wait_until([&] {
        return relay.log().find(": this relay has no open game: the players need a game code") !=
               std::string::npos;
    })) << relay.log();
    open.stop();
    Party party;
    party.start(where, "code-only-here");
    party.finish_and_check(where);
    EXPECT_EQ(relay.stop(), 0);
    EXPECT_EQ(relay_count(relay.log(), "probe answered"), 1) << relay.log();
}

TEST(RelayRun, HostileDatagramsLeaveThePlayersAndTheMemoryAlone) {
    RelayRun relay(RELAY_PROGRAM);
    ASSERT_TRUE(relay.start({"--count-every", "1"})) << relay.log();
    const long start_kib = relay.memory_kib("VmRSS");
    ASSERT_GT(start_kib, 0);
    const std::string where = relay.address();
    Party party;
    party.start(where);

    std::thread hostile([&] {
        const int fd = loopback_socket(SOCK_DGRAM, nullptr, kStrangers);
        std::vector<u8> bytes(65507, 0x41);
        for (size_t n = 0; n <= 3; ++n)
            send_to(fd, relay.port, std::vector<u8>(bytes.begin(), bytes.begin() + n));
        for (size_t n = 2049; n <= 65507; ++n) {
            bytes[0] = static_cast<u8>(n);
            send_to(fd, relay.port, std::vector<u8>(bytes.begin(), bytes.begin() + n));
        }
        send_to(fd, relay.port, datagram(0, 1, "no sender"));
        send_to(fd, relay.port, datagram(1, 0, "no receiver"));
        close(fd);
        // One address in a burst, as a player 40 no game knows.
        const int flood = loopback_socket(SOCK_DGRAM, nullptr, kStrangers);
        const std::vector<u8> d = datagram(40, 1, "flood");
        for (int i = 0; i < 100000; ++i) send_to(flood, relay.port, d);
        close(flood);
        // Every id as the sender from one address, every id as the receiver
        // from another.
        const int senders = loopback_socket(SOCK_DGRAM, nullptr, kStrangers),
                  receivers = loopback_socket(SOCK_DGRAM, nullptr, kStrangers);
        for (u32 id = 0; id < 65536; ++id) {
            send_to(senders, relay.port, datagram(static_cast<u16>(id), 2, "sender"));
            send_to(receivers, relay.port, datagram(41, static_cast<u16>(id), "receiver"));
        }
        close(senders);
        close(receivers);
    });
    party.finish_and_check(where);
    hostile.join();
    // The relay has taken in all there was once two count lines in a row
    // say the same; then its memory at its highest is read.
    ASSERT_TRUE(wait_until([&] {
        const std::vector<std::string> counts = lines_with(relay.log(), "count: ");
        return counts.size() >= 2 && counts[counts.size() - 1] == counts[counts.size() - 2];
    })) << relay.log();
    const long peak_kib = relay.memory_kib("VmHWM");
    EXPECT_EQ(relay.stop(), 0);
    const std::string log = relay.log();

#if defined(__SANITIZE_ADDRESS__)
    constexpr long kBoundKib = 256 * 1024;  // the sanitizer's own shadow and quarantine
#else
    constexpr long kBoundKib = 24 * 1024;
#endif
    EXPECT_LT(peak_kib, kBoundKib) << "it started at " << start_kib << " KiB";
    // A line per player and per address it refused, and the counts.
    EXPECT_LT(lines_with(log, "").size() - lines_with(log, "count: ").size(), 20u) << log;
    EXPECT_GT(relay_count(log, "malformed"), 0) << log;
    EXPECT_GT(relay_count(log, "refused"), 0) << log;
    EXPECT_GT(relay_count(log, "over the rate"), 0) << log;
}

struct OptionCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string said;  // in the output or the standard error
};

TEST(RelayRun, OptionsAndEnds) {
    u16 taken = 0;
    const int holder = loopback_socket(SOCK_DGRAM, &taken);
    ASSERT_GE(holder, 0);
    const std::string port = std::to_string(taken);
    const OptionCase cases[] = {
        {"help", {"--help"}, 0, "--idle S"},
        {"version", {"--version"}, 0, "quenfor-zq-relay "},
        {"unknown", {"--bogus"}, 2, "unknown option \"--bogus\"."},
        {"no value", {"--port"}, 2, "--port needs a value."},
        {"bad port", {"--port", "65536"}, 2, "--port takes a number from 0 to 65535"},
        {"bad address", {"--listen", "::1"}, 2, "--listen takes an IPv4 address"},
        {"idle 0", {"--idle", "0"}, 2, "--idle takes a number of seconds from 1"},
        {"bad host rate",
         {"--rate-per-host", "-1"},
         2,
         "--rate-per-host takes a number of datagrams a second, not \"-1\"."},
        {"help names the new options", {"--help"}, 0, "  --no-open-game    refuse players"},
        {"port taken",
         {"--listen", "127.0.0.1", "--port", port},
         1,
         "quenfor-zq-relay: cannot listen on UDP 127.0.0.1:" + port +
             ": Address already in use.\n"},
    };
    for (const OptionCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string command = std::string(RELAY_PROGRAM);
        for (const std::string& a : c.args) command += " '" + a + "'";
        command += " 2>&1";
        FILE* p = popen(command.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string out;
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        const int status = pclose(p);
        EXPECT_EQ(WEXITSTATUS(status), c.status) << out;
        EXPECT_NE(out.find(c.said), std::string::npos) << out;
        if (c.name == std::string("port taken")) {
            EXPECT_EQ(out, c.said);
        }
    }
    close(holder);

    for (int sig : {SIGTERM, SIGINT}) {
        RelayRun relay(RELAY_PROGRAM);
        ASSERT_TRUE(relay.start()) << relay.log();
        kill(relay.pid, sig);
        ASSERT_TRUE(wait_until([&] { return relay.ended(); }));
        EXPECT_EQ(relay.exit_code, 0) << sig;
        EXPECT_NE(relay.log().find("count: 0 ids active"), std::string::npos) << relay.log();
        EXPECT_NE(relay.log().find("quenfor-zq-relay: stopped\n"), std::string::npos);
    }
}

}  // namespace
