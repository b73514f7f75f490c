// Where a datagram comes from or goes to, as the relay's rules see it.
#pragma once

#include <string>

#include "common/int_types.h"

// An IPv4 address and UDP port, host order. local is the relay's own address
// that the datagram came in on (network order, 0 when not known): the answer
// leaves from there.
struct RelayEndpoint {
    u32 ip = 0;
    u16 port = 0;
    u32 local = 0;

    u64 key() const { return u64(ip) << 16 | port; }
    bool same_place(const RelayEndpoint& o) const { return ip == o.ip && port == o.port; }
    std::string text() const;
};
