// The variables by which a game host is told its network play: tests that
// start hosts, or stand in for one, clear or copy them by this one list.
#pragma once

#include <cstdlib>

inline constexpr const char* kTunnelVariables[] = {"HLE_TUNNEL", "HLE_TUNNEL_ID",
                                                   "HLE_TUNNEL_PEERS", "HLE_TUNNEL_CODE"};

inline void unset_tunnel_variables() {
    for (const char* name : kTunnelVariables) ::unsetenv(name);
}
