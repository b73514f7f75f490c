// The relay core's cost for one datagram, without sockets: between two ids
// it knows, and from a new id when its table of ids is full (of players
// still playing, so the new one is refused, and of silent ones, so the
// oldest is forgotten for it). A stranger's datagram should cost about what
// a player's does.
//
//   relay_core_bench [DATAGRAMS]   (default 1000000 of each kind)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "relay/relay_core.h"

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

    std::printf("%zu ids in the table, %ld datagrams of each kind\n", kIds, n);
    std::printf("between two known ids:              %8.1f ns\n", known);
    std::printf("a new id, the table full of players: %8.1f ns (%.1f x)\n", refused,
                refused / known);
    std::printf("a new id, the table full of silent:  %8.1f ns (%.1f x)\n", replaced,
                replaced / known);
    return sent > 0 ? 0 : 1;
}
