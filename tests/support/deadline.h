// One deadline for every wait of a test that runs a real host or window.
// A loaded machine (a shared CI runner, the sanitizer build) may take many
// times longer than an idle one to reach any state, so tests wait for what
// they need (a line, a frame, a state) instead of for a time, and only a real
// fault reaches this deadline.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

constexpr int kTestDeadlineSeconds = 240;

// When the running test's deadline falls: kTestDeadlineSeconds after the
// test first asked.
inline std::chrono::steady_clock::time_point test_deadline() {
    static const ::testing::TestInfo* test = nullptr;
    static std::chrono::steady_clock::time_point at;
    const ::testing::TestInfo* now = ::testing::UnitTest::GetInstance()->current_test_info();
    if (now != test || at == std::chrono::steady_clock::time_point{}) {
        test = now;
        at = std::chrono::steady_clock::now() + std::chrono::seconds(kTestDeadlineSeconds);
    }
    return at;
}

// Whole seconds left before the deadline, at least 1.
inline int test_seconds_left() {
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(
        test_deadline() - std::chrono::steady_clock::now());
    return left.count() < 1 ? 1 : static_cast<int>(left.count());
}

// Polls done() until it holds; false once the test's deadline has passed.
template <class Done>
bool wait_until(Done done) {
    const auto deadline = test_deadline();
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        usleep(10000);
    }
}
