/*
 * Runs user32 shims in the test process and records what they send back to guest procedures.
 * create and record_class build guest arguments and go through call, which runs a shim and checks
 * its stack clean-up; messages and callbacks then land in recorder or callback, which append to
 * shared vectors. Time is a counter that fake_sleep and advance_us move, so waits end at once.
 * SetUp has to run before the other helpers, as the shims and thunks they look up by name are
 * registered there.
 */
#include "tests/winui/user32_fixture.h"

#include <mutex>
#include <ostream>
#include <thread>

#include "runtime/boot_tables.h"
#include "runtime/kernel32_runtime.h"
#include "runtime/mach.h"
#include "runtime/shim.h"
#include "tests/support/shim_harness.h"
#include "winui/user32.h"
#include "winui/user32_shims.h"

std::vector<Delivered> delivered;
std::vector<Delivered> callbacks;
std::vector<u32> delivered_threads;
std::function<u32(u32, u32, u32, u32)> recorder_answer;
std::atomic<u64> fake_now_us{1000000000};

std::ostream& operator<<(std::ostream& out, const Delivered& d) {
    char text[80];
    std::snprintf(text, sizeof text, "{%05X %04X %08X %08X}", d.window, d.message, d.wparam,
                  d.lparam);
    return out << text;
}

namespace {

void recorder() {
    const u32 a = shim_arg(1), b = shim_arg(2), c = shim_arg(3), d = shim_arg(4);
    delivered.push_back({a, b, c, d});
    delivered_threads.push_back(current_guest_thread_id());
    // A test's answer takes the place of the default procedure, so a lambda that wants normal
    // handling calls default_window_proc itself.
    const u32 answer =
        recorder_answer ? recorder_answer(a, b, c, d) : default_window_proc(a, b, c, d);
    shim_return(answer, 4);
}

void callback() {
    callbacks.push_back({shim_arg(1), shim_arg(2), shim_arg(3), shim_arg(4)});
    shim_return(1, 4);
}

const ShimTable test_table[] = {
    {"test.WndProc", recorder},
    {"test.Callback", callback},
    {nullptr, nullptr},
};

u64 fake_now() { return fake_now_us; }
std::mutex naps_lock;
std::vector<u32> naps_us;

void fake_sleep(u32 us) {
    {
        // The lock covers the list alone; the clock is atomic, and the yield gives other threads a
        // turn although no real time passes.
        std::lock_guard<std::mutex> hold(naps_lock);
        naps_us.push_back(us);
    }
    fake_now_us += us;
    std::this_thread::yield();
}

}  // namespace

void advance_us(u64 us) { fake_now_us += us; }

std::vector<u32> naps() {
    std::lock_guard<std::mutex> hold(naps_lock);
    return naps_us;
}

u32 recorder_thunk() { return shim_thunk_by_name("test.WndProc"); }
u32 callback_thunk() { return shim_thunk_by_name("test.Callback"); }

std::vector<Delivered> only(const std::vector<u32>& messages) {
    std::vector<Delivered> out;
    for (const Delivered& d : delivered)
        for (u32 m : messages)
            if (d.message == m) out.push_back(d);
    return out;
}

std::vector<u32> message_ids(const std::vector<Delivered>& list) {
    std::vector<u32> out;
    for (const Delivered& d : list) out.push_back(d.message);
    return out;
}

void User32Test::SetUp() {
    harness_register_kernel32();
    harness_register(user32_table);
    harness_register(test_table);
    set_user32_clock(fake_now, fake_sleep);
    mach_enter();
}

void User32Test::TearDown() {
    mach_leave();
    set_user32_clock(nullptr, nullptr);
}

u32 User32Test::record_class(const char* name) {
    // A WNDCLASSA is ten 32-bit fields: 1 is the window procedure and 9 the class name; the rest
    // stay zero.
    u32 record[10] = {};
    record[1] = recorder_thunk();
    record[9] = put_guest_string(name);
    return call("RegisterClassA", {put_guest_bytes(record, sizeof record)});
}

u32 User32Test::create(const char* class_name, u32 style, i32 x, i32 y, i32 w, i32 h, u32 parent,
                       u32 menu, u32 ex_style, const char* title) {
    return call("CreateWindowExA",
                {ex_style, put_guest_string(class_name), title ? put_guest_string(title) : 0u,
                 style, static_cast<u32>(x), static_cast<u32>(y), static_cast<u32>(w),
                 static_cast<u32>(h), parent, menu, 0x400000u, 0u});
}

u32 User32Test::call(const char* name, std::initializer_list<u32> args) {
    // Each argument counts as one stack slot, so a shim that pops a different number fails here
    // under its name.
    const ShimCall c = run_shim(name, args);
    EXPECT_TRUE(pops_stdcall(c, static_cast<u32>(args.size()))) << name;
    return c.eax;
}
