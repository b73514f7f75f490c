// Feeds arbitrary datagrams to the relay's rules from four addresses at
// arbitrary times, two of them players of a coded game whose sessions seal
// some of the datagrams (so the proven paths are reached too), some of them
// sealed end to end first. Nothing may go to an address that never sent,
// nothing the relay says of its own to a sender may be larger than what it
// answers, and what it holds stays within its budget. The players open
// what the relay sends them, through their own layer too: a payload it
// takes is one the other player sealed for it, and taken once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "relay/relay_core.h"
#include "tunnel/tunnel_e2e.h"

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

    // Each player's own layer, and what was sealed for each player by
    // counter, until it is taken.
    const u16 ids[] = {1, 2};
    tunnel_e2e::Layer ends[2] = {tunnel_e2e::Layer(keys().end_key.data(), 1, ids, 2, 1000),
                                 tunnel_e2e::Layer(keys().end_key.data(), 2, ids, 2, 1000)};
    std::map<u64, std::vector<u8>> sealed_for[2];
    const auto open_at_players = [&](const auto& what) {
        for (int q = 0; q < 2; ++q) {
            if (!what.to.same_place(address(q)) ||
                tw::coded_kind(what.bytes.data(), what.bytes.size()) != tw::kFromRelay)
                continue;
            u16 sender = 0;
            const u8* payload = nullptr;
            size_t n = 0;
            if (players[q].open(what.bytes.data(), what.bytes.size(), &sender, &payload, &n) !=
                tw::Session::Opened::kData)
                continue;
            u8 plain[tw::kLargest];
            size_t m = 0;
            if (ends[q].open(sender, payload, n, plain, &m) != tunnel_e2e::Layer::Opened::kTaken)
                continue;
            auto it = sealed_for[q].find(tw::get64(payload + tunnel_e2e::kSalt));
            check(sender == 2 - q && it != sealed_for[q].end() &&
                  it->second == std::vector<u8>(plain, plain + m));
            sealed_for[q].erase(it);
        }
    };

    u8 sealed[tw::kLargest + 64];
    u8 inner[tw::kLargest];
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
            // A player's proof on the bytes given, sent from wherever; with
            // 0x20 sealed end to end first for the receiver given.
            const int p = flags >> 4 & 1;
            const u16 receiver = tw::get16(data);
            const u8* payload = data + 2;
            size_t pn = std::min<size_t>(n - 2, tw::kMaxPayload);
            if (flags & 0x20) {
                const size_t e = ends[p].seal(receiver, payload, pn, inner);
                if (e) {
                    sealed_for[receiver - 1][tw::get64(inner + tunnel_e2e::kSalt)] =
                        std::vector<u8>(payload, payload + pn);
                    payload = inner;
                    pn = e;
                }
            }
            dn = players[p].seal(receiver, payload, pn, sealed);
            d = sealed;
        }
        heard.insert(address(from).key());
        relay.datagram(d, dn, address(from), now);
        for (const Sent& s : sent) {
            check(heard.count(s.to.key()) == 1);
            const u8 kind = tw::coded_kind(s.bytes.data(), s.bytes.size());
            const bool carried = kind == tw::kFromRelay || (kind == 0 && tw::get16(s.bytes.data()));
            if (s.to.same_place(address(from)) && !carried) check(s.bytes.size() <= dn);
            open_at_players(s);
        }
        sent.clear();
        if (flags & 8) relay.tick(now);
        for (const Sent& s : sent) {
            check(heard.count(s.to.key()) == 1);
            open_at_players(s);
        }
        sent.clear();
        check(relay.held_bytes() <= limits.held_bytes);
        data += n;
        size -= n;
    }
    return 0;
}
