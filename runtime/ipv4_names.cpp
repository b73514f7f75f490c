/*
 * Finds one IPv4 address for a host by trying a dotted address first, then the loopback names, and
 * only then the system resolver. The first two steps need no lookup, so only the last can block.
 */
#include "runtime/ipv4_names.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <string_view>

bool is_loopback_name(const char* name) {
    std::string_view n(name);
    if (!n.empty() && n.back() == '.') n.remove_suffix(1);
    constexpr std::string_view kLocal = "localhost";
    if (n.size() < kLocal.size()) return false;
    std::string_view tail = n.substr(n.size() - kLocal.size());
    if (strncasecmp(tail.data(), kLocal.data(), kLocal.size()) != 0) return false;
    // The tail must be the whole name or follow a dot: "a.localhost" passes, "mylocalhost" does
    // not.
    return n.size() == kLocal.size() || n[n.size() - kLocal.size() - 1] == '.';
}

bool resolve_ipv4(const std::string& host, u32* address) {
    in_addr numeric{};
    if (inet_pton(AF_INET, host.c_str(), &numeric) == 1) {
        *address = numeric.s_addr;
        return true;
    }
    if (is_loopback_name(host.c_str())) {
        *address = htonl(INADDR_LOOPBACK);
        return true;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Naming one socket type keeps getaddrinfo from listing the same address once per type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return false;
    bool ok = false;
    // The first usable entry wins; with none, *address is left as it was.
    for (const addrinfo* a = found; a && !ok; a = a->ai_next) {
        if (a->ai_family != AF_INET || a->ai_addrlen < sizeof(sockaddr_in)) continue;
        *address = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
        ok = true;
    }
    freeaddrinfo(found);
    return ok;
}
