// Host names as the relay tunnel and the launcher's relay check read them:
// IPv4 only, and localhost without asking the resolver.
#pragma once

#include <string>

#include "runtime/types.h"

// "localhost" and the names below it are the loopback address on every
// host, whether or not its resolver or hosts file knows them (a bare
// container may have neither).
bool is_loopback_name(const char* name);

// The IPv4 address (network order) of a dotted address or a host name;
// false when it has none. A name is looked up: this may block.
bool resolve_ipv4(const std::string& host, u32* address);
