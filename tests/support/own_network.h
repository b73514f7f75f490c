// A network namespace of the test program's own, with only loopback up, for
// tests that run real relays and hosts and send forged or hostile
// datagrams: nothing they send leaves the test and nothing outside reaches
// it. CTest runs each test in a process of its own, so each test has its
// own network. Without root (or where namespaces are not allowed) the tests
// run on the machine's loopback as they are.
//
//   #include "tests/support/own_network.h"   // once per test program
#pragma once

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

class OwnNetwork : public testing::Environment {
public:
    void SetUp() override {
        if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) return;
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq r{};
        std::strcpy(r.ifr_name, "lo");
        if (ioctl(fd, SIOCGIFFLAGS, &r) == 0) {
            r.ifr_flags |= IFF_UP;
            ioctl(fd, SIOCSIFFLAGS, &r);
        }
        close(fd);
        own = true;
    }
    static inline bool own = false;  // whether the namespace was had
};

inline testing::Environment* const own_network = testing::AddGlobalTestEnvironment(new OwnNetwork);
