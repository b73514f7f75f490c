// A payload sealed as tunnel/tunnel_e2e.h seals one, with the salt and
// counter a test chooses: what a holder of the game code can make in any
// player's name.
//
//   Bytes d = end_seal(keys.end_key.data(), 2, 1, salt, ~u64(0), "hello");
#pragma once

#include <sodium.h>

#include <cstring>
#include <string>
#include <vector>

#include "tunnel/tunnel_e2e.h"
#include "tunnel/tunnel_wire.h"

inline std::vector<u8> end_seal(const u8* key, u16 sender, u16 receiver, const u8* salt,
                                u64 counter, const std::string& payload) {
    namespace te = tunnel_e2e;
    std::vector<u8> out(te::kOverhead + payload.size());
    std::memcpy(out.data(), salt, te::kSalt);
    tunnel_wire::put64(out.data() + te::kSalt, counter);
    u8 nonce[crypto_aead_xchacha20poly1305_ietf_NPUBBYTES] = {};
    tunnel_wire::put16(nonce, sender);
    tunnel_wire::put16(nonce + 2, receiver);
    std::memcpy(nonce + 4, salt, te::kSalt);
    tunnel_wire::put64(nonce + 4 + te::kSalt, counter);
    unsigned long long sealed = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + te::kHead, &sealed,
                                               reinterpret_cast<const u8*>(payload.data()),
                                               payload.size(), nullptr, 0, nullptr, nonce, key);
    out.resize(te::kHead + static_cast<size_t>(sealed));
    return out;
}
