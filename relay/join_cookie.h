// The cookie the relay answers a hello with, which the join hands back: it
// proves that the join's address hears the relay, and when it was made. The
// tag covers the relay's whole clock; the cookie carries only its low 32
// bits, and the whole time is recovered as the most recent time no later
// than now with those bits, so no span of time makes an old cookie young.
#pragma once

#include <optional>

#include "common/int_types.h"

namespace join_cookie {

// A cookie holds for ages below this (60,000 ms exactly is too old); one
// from the relay's future is none. A join that made a session is
// remembered, and its replay refused, for as long as its cookie holds
// (RelayCore's joins_seen_; past RelayLimits::joins_remembered, every cookie
// as old as a forgotten one is refused): after that its cookie holds nothing.
constexpr u64 kHolds = 60000;

// The cookie (tunnel_wire::kCookie bytes) for a hello's nonce from ip:port,
// made at made on the relay's clock.
void make(const u8* secret, u32 ip, u16 port, const u8* nonce, u64 made, u8* out);
// When a join's cookie was made, if it holds at now for ip:port and nonce.
std::optional<u64> made_at(const u8* secret, u32 ip, u16 port, const u8* nonce, const u8* cookie,
                           u64 now);

}  // namespace join_cookie
