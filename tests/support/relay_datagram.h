// A datagram as the relay tunnel frames it, built by hand for tests that
// play a game or the relay themselves: the sender's id and the receiver's,
// two bytes each, high byte first, then the payload.
#pragma once

#include <string>
#include <vector>

#include "runtime/types.h"

inline std::vector<u8> datagram(u16 sender, u16 receiver, const std::string& payload = "x") {
    std::vector<u8> d = {static_cast<u8>(sender >> 8), static_cast<u8>(sender),
                         static_cast<u8>(receiver >> 8), static_cast<u8>(receiver)};
    for (char c : payload) d.push_back(static_cast<u8>(c));
    return d;
}
