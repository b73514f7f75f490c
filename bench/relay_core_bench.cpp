// The relay core's cost for one datagram, without sockets: between two ids
// it knows, and from a new id when its table of ids is full (of players
// still playing, so the new one is refused, and of silent ones, so the
// oldest is forgotten for it); in a coded game, a player's datagram, a
// stranger's datagram naming the player's live session under a junk tag,
// and a replay of the answer that moved the player's number. A stranger's
// datagram should cost about what a player's does.
//
//   relay_core_bench [DATAGRAMS]   (default 1000000 of each kind)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "relay/relay_core.h"
#include "tests/support/coded_player.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kIds = 4096;

void frame(u8* d, u16 sender, u16 receiver) {
    d[0] = static_cast<u8>(sender >> 8);
    d[1] = static_cast<u8>(sender);
    d[2] = static_cast<u8>(receiver >> 8);
    d[3] = static_cast<u8>(receiver);
}

RelayLimits limits() {
    RelayLimits l;
    l.rate = 0;
    l.max_ids = kIds;
    l.idle_ms = 1000;
    return l;
}

// The table full: ids 1..4096, each from its own port, at now.
void fill(RelayCore& relay, u64 now) {
    u8 d[68] = {};
    for (u32 id = 1; id <= kIds; ++id) {
        frame(d, static_cast<u16>(id), id == 1 ? 2 : 1);
        relay.datagram(d, sizeof d, {0x7F000001, static_cast<u16>(10000 + id), 0}, now);
    }
}

double ns_each(long n, Clock::time_point start) {
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / n;
}

}  // namespace

int main(int argc, char** argv) {
    const long n = argc > 1 ? std::atol(argv[1]) : 1000000;
    long sent = 0;
    RelayCore relay(
        limits(), [&](const RelayEndpoint&, const u8*, size_t) { ++sent; },
        [](const std::string&) {});
    fill(relay, 0);
    u8 d[68] = {};

    frame(d, 1, 2);
    auto start = Clock::now();
    for (long i = 0; i < n; ++i) relay.datagram(d, sizeof d, {0x7F000001, 10001, 0}, 1);
    const double known = ns_each(n, start);

    // New ids 5000.. from new ports while every id plays: refused.
    start = Clock::now();
    for (long i = 0; i < n; ++i) {
        frame(d, static_cast<u16>(5000 + i % 60000), 1);
        relay.datagram(d, sizeof d,
                       {0x0A000000u + static_cast<u32>(i >> 16), static_cast<u16>(i), 0}, 2);
    }
    const double refused = ns_each(n, start);

    // Every id silent: each new one takes the oldest one's place.
    RelayCore silent(
        limits(), [&](const RelayEndpoint&, const u8*, size_t) { ++sent; },
        [](const std::string&) {});
    fill(silent, 0);
    start = Clock::now();
    for (long i = 0; i < n; ++i) {
        frame(d, static_cast<u16>(5000 + i % 60000), 1);
        silent.datagram(d, sizeof d,
                        {0x0A000000u + static_cast<u32>(i >> 16), static_cast<u16>(i), 0},
                        5000 + 2 * static_cast<u64>(i));
    }
    const double replaced = ns_each(n, start);

    // A coded game of two; player 1 moves once, and its answer is replayed.
    std::vector<u8> last;
    u16 last_port = 0;
    RelayCore coded(
        limits(),
        [&](const RelayEndpoint& to, const u8* b, size_t size) {
            if (to.port == last_port) last.assign(b, b + size);
        },
        [](const std::string&) {});
    CodedPlayer p1("BENC-HBEN-CHBE", 1), p2("BENC-HBEN-CHBE", 2);
    const auto exchange = [&](u16 port, const std::vector<u8>& b, u64 now) {
        last.clear();
        last_port = port;
        coded.datagram(b.data(), b.size(), {0x7F000001, port, 0}, now);
        return last;
    };
    p1.join([&](const std::vector<u8>& b) { return exchange(1001, b, 1); });
    p2.join([&](const std::vector<u8>& b) { return exchange(1002, b, 1); });
    std::vector<std::vector<u8>> sealed;
    for (long i = 0; i < n; ++i) sealed.push_back(p1.seal(2, std::string(64, 'b')));
    start = Clock::now();
    for (long i = 0; i < n; ++i)
        coded.datagram(sealed[i].data(), sealed[i].size(), {0x7F000001, 1001, 0}, 2 + i / 1000);
    const double player = ns_each(n, start);
    std::vector<u8> forged = sealed.back();
    forged.back() ^= 1;
    start = Clock::now();
    for (long i = 0; i < n; ++i)
        coded.datagram(forged.data(), forged.size(), {0x0A000009, 7001, 0}, 3000);
    const double forgery = ns_each(n, start);
    const std::vector<u8> challenge = exchange(1003, p1.keepalive(), 4000);
    std::vector<u8> answer(tunnel_wire::kChallengeAnswerSize);
    p1.session().answer_challenge(challenge.data(), challenge.size(), answer.data());
    exchange(1003, answer, 4001);
    coded.tick(4200);  // the old address said nothing: moved
    start = Clock::now();
    for (long i = 0; i < n; ++i)
        coded.datagram(answer.data(), answer.size(), {0x0A000009, 7002, 0}, 5000);
    const double replay = ns_each(n, start);

    std::printf("%zu ids in the table, %ld datagrams of each kind\n", kIds, n);
    std::printf("between two known ids:              %8.1f ns\n", known);
    std::printf("a new id, the table full of players: %8.1f ns (%.1f x)\n", refused,
                refused / known);
    std::printf("a new id, the table full of silent:  %8.1f ns (%.1f x)\n", replaced,
                replaced / known);
    std::printf("a coded player's datagram:           %8.1f ns\n", player);
    std::printf("its session forged by a stranger:    %8.1f ns (%.1f x)\n", forgery,
                forgery / player);
    std::printf("its challenge's answer replayed:     %8.1f ns (%.1f x)\n", replay,
                replay / player);
    return sent > 0 ? 0 : 1;
}
