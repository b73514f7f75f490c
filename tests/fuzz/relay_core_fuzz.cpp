// Feeds arbitrary datagrams to the relay's rules from four addresses at
// arbitrary times, two of them players of a coded game whose sessions seal
// some of the datagrams (so the proven paths are reached too). Nothing may
// go to an address that never sent, nothing the relay says of its own to a
// sender may be larger than what it answers, and what it holds stays
// within its budget.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "relay/relay_core.h"

namespace tw = tunnel_wire;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

const tw::GameKeys& keys() {
    static const tw::GameKeys k = [] {
        tw::GameKeys g;
        check(tw::game_keys("FUZZFUZZFUZZ", &g));
        return g;
    }();
    return k;
}

RelayEndpoint address(int i) { return {0x0A000001u + static_cast<u32>(i >> 1), static_cast<u16>(1000 + i), 0}; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    RelayLimits limits;
    limits.held_bytes = 64 << 10;
    limits.held_bytes_per_game = 16 << 10;
    limits.rate = 50;
    struct Sent {
        RelayEndpoint to;
        std::vector<u8> bytes;
    };
    std::vector<Sent> sent;
    RelayCore relay(
        limits,
        [&](const RelayEndpoint& to, const u8* d, size_t n) {
            sent.push_back({to, std::vector<u8>(d, d + n)});
        },
        [](const std::string&) {});
    std::set<u64> heard;
    u64 now = 0;
    // The two players join, each through its own address.
    tw::Session players[2] = {tw::Session(keys(), 1), tw::Session(keys(), 2)};
    for (int p = 0; p < 2; ++p) {
        u8 out[tw::kJoinSize];
        const size_t n = players[p].hello(out);
        heard.insert(address(p).key());
        relay.datagram(out, n, address(p), now);
        const std::vector<u8> cookie = sent.back().bytes;
        const size_t j = players[p].join(cookie.data(), cookie.size(), out);
        relay.datagram(out, j, address(p), now);
        check(players[p].welcome(sent.back().bytes.data(), sent.back().bytes.size()));
        sent.clear();
    }

    u8 sealed[tw::kLargest + 64];
    while (size >= 4) {
        const u8 flags = data[0];
        const int from = flags & 3;
        const bool seal = flags & 4;
        now += data[1] * 16u;
        size_t n = static_cast<size_t>(data[2] << 8 | data[3]) % (tw::kLargest + 8);
        data += 4;
        size -= 4;
        n = std::min(n, size);
        const u8* d = data;
        size_t dn = n;
        if (seal && n >= 2) {
            // A player's proof on the bytes given, sent from wherever.
            tw::Session& s = players[flags >> 4 & 1];
            dn = s.seal(tw::get16(data), data + 2, std::min<size_t>(n - 2, tw::kMaxPayload), sealed);
            d = sealed;
        }
        heard.insert(address(from).key());
        relay.datagram(d, dn, address(from), now);
        for (const Sent& s : sent) {
            check(heard.count(s.to.key()) == 1);
            const u8 kind = tw::coded_kind(s.bytes.data(), s.bytes.size());
            const bool carried = kind == tw::kFromRelay || (kind == 0 && tw::get16(s.bytes.data()));
            if (s.to.same_place(address(from)) && !carried) check(s.bytes.size() <= dn);
        }
        sent.clear();
        if (flags & 8) relay.tick(now);
        for (const Sent& s : sent) check(heard.count(s.to.key()) == 1);
        sent.clear();
        check(relay.held_bytes() <= limits.held_bytes);
        data += n;
        size -= n;
    }
    return 0;
}
