// A datagram as the relay tunnel frames it, built by hand for tests that
// play a game or the relay themselves: the sender's id and the receiver's,
// two bytes each, high byte first, then the payload.
#pragma once

#include <string>
#include <vector>

#include "runtime/types.h"
#include "tunnel/tunnel_wire.h"

inline std::vector<u8> datagram(u16 sender, u16 receiver, const std::string& payload = "x") {
    std::vector<u8> d = {static_cast<u8>(sender >> 8), static_cast<u8>(sender),
                         static_cast<u8>(receiver >> 8), static_cast<u8>(receiver)};
    for (char c : payload) d.push_back(static_cast<u8>(c));
    return d;
}

// The answer a host makes to the relay's open-game nonce keep-alive for id;
// empty when d is none.
inline std::vector<u8> nonce_answer(const std::vector<u8>& d, u16 id) {
    if (d.size() != tunnel_wire::kNonceKeepaliveSize || d[0] || d[1] ||
        tunnel_wire::get16(&d[2]) != id)
        return {};
    std::vector<u8> out = {static_cast<u8>(id >> 8), static_cast<u8>(id), 0, 0};
    out.insert(out.end(), d.begin() + 4, d.end());
    return out;
}
