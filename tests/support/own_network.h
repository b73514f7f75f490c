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

#include "tests/support/network_namespace.h"

class OwnNetwork : public testing::Environment {
public:
    void SetUp() override { own = enter_own_network(); }
    static inline bool own = false;  // whether the namespace was had
};

inline testing::Environment* const own_network = testing::AddGlobalTestEnvironment(new OwnNetwork);
