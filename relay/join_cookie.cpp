#include "relay/join_cookie.h"

#include <sodium.h>

#include <cstring>

#include "tunnel/tunnel_wire.h"

namespace tw = tunnel_wire;

namespace join_cookie {

void make(const u8* secret, u32 ip, u16 port, const u8* nonce, u64 made, u8* out) {
    u8 tag[tw::kCookie];
    tw::cookie_for(secret, ip, port, nonce, made, tag);
    tw::put32(out, static_cast<u32>(made));
    std::memcpy(out + 4, tag, tw::kCookie - 4);
}

std::optional<u64> made_at(const u8* secret, u32 ip, u16 port, const u8* nonce, const u8* cookie,
                           u64 now) {
    // The age its low bits give; one from the future reads as older than
    // any cookie holds.
    const u64 age = static_cast<u32>(static_cast<u32>(now) - tw::get32(cookie));
    if (age >= kHolds || age > now) return std::nullopt;
    const u64 made = now - age;
    u8 ours[tw::kCookie];
    make(secret, ip, port, nonce, made, ours);
    if (sodium_memcmp(ours, cookie, tw::kCookie) != 0) return std::nullopt;
    return made;
}

}  // namespace join_cookie
