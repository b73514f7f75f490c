/*
 * Prints a host-order address as dotted text.
 */
#include "relay/relay_endpoint.h"

#include <cstdio>

std::string RelayEndpoint::text() const {
    char out[32];
    std::snprintf(out, sizeof out, "%u.%u.%u.%u:%u", ip >> 24, ip >> 16 & 255, ip >> 8 & 255,
                  ip & 255, port);
    return out;
}
