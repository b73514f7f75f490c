// Shared pieces of the user32 tests: a window procedure that records every
// message it gets, a fake clock and sleeper, and the registered tables.
//
//   User32Test: registers kernel32, user32 and the test procedures, takes
//   the big guest lock and installs the fake clock. record_class("Rec")
//   registers a class whose procedure is the recorder; log() is what it got.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "runtime/types.h"
#include "winui/user32_internal.h"

struct Delivered {
    u32 window, message, wparam, lparam;
    bool operator==(const Delivered&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Delivered& d);

// Every message the recorder received, in order.
extern std::vector<Delivered> delivered;
// The guest thread each of those ran on.
extern std::vector<u32> delivered_threads;
// The recorder's answer; by default DefWindowProcA's.
extern std::function<u32(u32 window, u32 message, u32 wparam, u32 lparam)> recorder_answer;
// The thunk address of the recorder, and of a callback that records (a, b, c, d).
u32 recorder_thunk();
u32 callback_thunk();
extern std::vector<Delivered> callbacks;

// The fake clock: microseconds, moved only by the sleeper and by advance().
// Sleeps may come from other threads with the lock released.
extern std::atomic<u64> fake_now_us;
std::vector<u32> naps();
void advance_us(u64 us);

// Only the messages among messages, so tests can ignore the rest.
std::vector<Delivered> only(const std::vector<u32>& messages);
std::vector<u32> message_ids(const std::vector<Delivered>& list);

class User32Test : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Registers a game class served by the recorder; answers its atom.
    u32 record_class(const char* name = "Rec");
    // CreateWindowExA through the shim.
    u32 create(const char* class_name, u32 style, i32 x, i32 y, i32 w, i32 h, u32 parent = 0,
               u32 menu = 0, u32 ex_style = 0, const char* title = nullptr);
    // A shim's eax, expecting it to pop its arguments.
    u32 call(const char* name, std::initializer_list<u32> args);
};
