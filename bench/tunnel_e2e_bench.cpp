// The game hosts' CPU for one datagram of a coded game, sender and receiver
// together, without sockets: the session's tag made and checked (what the
// tunnel did before the players' own layer), and then with the payload
// sealed and opened end to end as well, for small, middling and the
// largest payloads. Thread CPU time, so a busy machine counts less.
//
//   tunnel_e2e_bench [DATAGRAMS]   (default 200000 of each size)
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tunnel/tunnel_e2e.h"
#include "tunnel/tunnel_wire.h"

namespace {

namespace tw = tunnel_wire;

double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Figures {
    double ns_per_datagram;
    size_t bytes;
};

// One datagram from player 1 to player 2, count times: with ends, through
// the players' layer too.
Figures run(size_t payload_size, long count, bool ends) {
    tw::GameKeys keys;
    if (!tw::game_keys("BENCHBENCHBE", &keys)) std::exit(1);
    u8 session_key[tw::kSessionKey];
    tw::random_bytes(session_key, sizeof session_key);
    const u16 ids[] = {1, 2};
    tunnel_e2e::Layer one(keys.end_key.data(), 1, ids, 2), two(keys.end_key.data(), 2, ids, 2);
    std::vector<u8> payload(payload_size, 'p'), sealed(payload_size + tw::kEndOverhead),
        datagram(tw::kLargest), plain(tw::kLargest);
    size_t size = 0;
    u64 counter = 0;
    const double start = cpu_seconds();
    for (long i = 0; i < count; ++i) {
        const u8* carried = payload.data();
        size_t n = payload_size;
        if (ends) {
            n = one.seal(2, payload.data(), payload_size, sealed.data());
            carried = sealed.data();
        }
        size =
            tw::write_data(datagram.data(), tw::kToRelay, 7, ++counter, 2, carried, n, session_key);
        if (!tw::data_tag_ok(session_key, datagram.data(), size)) std::exit(1);
        if (ends) {
            size_t m = 0;
            if (two.open(1, datagram.data() + tw::kDataHead, size - tw::kDataOverhead, plain.data(),
                         &m) != tunnel_e2e::Layer::Opened::kTaken ||
                m != payload_size)
                std::exit(1);
        }
    }
    return {(cpu_seconds() - start) * 1e9 / static_cast<double>(count), size};
}

}  // namespace

int main(int argc, char** argv) {
    const long count = argc > 1 ? std::atol(argv[1]) : 200000;
    std::printf("%-10s %-28s %s\n", "payload", "before (session tag)",
                "after (and sealed end to end)");
    for (size_t n : {size_t(16), size_t(512), tw::kMaxPayload}) {
        const Figures before = run(n, count, false), after = run(n, count, true);
        std::printf("%-10zu %7.0f ns, %4zu bytes       %7.0f ns, %4zu bytes\n", n,
                    before.ns_per_datagram, before.bytes, after.ns_per_datagram, after.bytes);
    }
    return 0;
}
