// Runs one shim the way the interpreter would, for shim tests.
//
//   harness_register(kernel32_file_table);           // once per process
//   GuestAddress path = put_guest_string("C:\\GAME\\A.DAT");
//   ShimCall call = run_shim("GetFileAttributesA", {path});
//   EXPECT_EQ(call.eax, 0xFFFFFFFFu);
//   EXPECT_EQ(call.last_error, 2u);
//   EXPECT_TRUE(pops_stdcall(call, 1));
//
// run_shim looks the shim up by name, pushes the arguments (last first) and
// a return address on the calling thread's guest stack, and runs it through
// its thunk: shim_for_address(thunk), then the dispatcher it answers. It
// takes the big guest lock itself when the caller does not hold it. Before
// the call ecx, ebx, ebp, esi and edi are set to marker values; afterwards
// every register is put back as it was, so calls can follow one another.
// run_shim leaves the last error alone: call set_last_error first to see
// whether a shim keeps it.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <thread>

#include "runtime/mach.h"
#include "runtime/shim.h"
#include "runtime/types.h"

// The return address run_shim pushes: a shim must not depend on it.
constexpr u32 kHarnessReturnAddress = 0x00401234;

struct ShimCall {
    u32 eax;
    u32 edx;          // for the few entry points with a 64-bit result
    i32 esp_delta;    // esp after the shim minus esp at entry (at the return address)
    u32 last_error;   // the thread's last error after the call
    bool regs_kept;   // ecx, ebx, ebp, esi, edi and fs_base as the shim found them
};

ShimCall run_shim(const char* name, std::initializer_list<u32> args);
ShimCall run_shim(const char* name, const u32* args, std::size_t count);

// Registers a table unless this process has registered it already, so a test
// binary also works when all its cases run in one process.
void harness_register(const ShimTable* table);

// Guest heap copies that live for the rest of the test.
GuestAddress put_guest_string(const char* text);
GuestAddress put_guest_bytes(const void* bytes, u32 length);
// length zeroed bytes.
GuestAddress alloc_guest_buffer(u32 length);
// The NUL-terminated string at address, at most max_length characters.
std::string read_guest_string(GuestAddress address, u32 max_length = 0x10000);

// Values a shim has no reason to write: the last error call_stdcall sets
// before the call, the byte sentinel_buffer fills with, the word
// put_guest_word holds unless told otherwise.
constexpr u32 kStaleError = 0xABCD;
constexpr u8 kSentinel = 0xEE;
constexpr u32 kUntouched = 0xDDDDDDDD;

// run_shim, expecting the shim to pop its arguments (stdcall) and keep the
// registers; a failure names the shim.
ShimCall run_stdcall(const char* name, std::initializer_list<u32> args);
ShimCall run_stdcall(const char* name, const u32* args, std::size_t count);
// The same with kStaleError as the last error first, so a failure shows
// whether the shim set its own.
ShimCall call_stdcall(const char* name, std::initializer_list<u32> args);
ShimCall call_stdcall(const char* name, const u32* args, std::size_t count);

// The three kernel32 tables, as the boot order has them.
void harness_register_kernel32();

// length bytes of kSentinel, so writes past an answer's count show.
GuestAddress sentinel_buffer(u32 length);
// A guest word holding value.
GuestAddress put_guest_word(u32 value = kUntouched);

// Whether the shim popped its return address and arg_words arguments, or
// (cdecl) the return address only; the message tells what it did instead.
testing::AssertionResult pops_stdcall(const ShimCall& call, u32 arg_words);
testing::AssertionResult pops_cdecl(const ShimCall& call);

// The seconds of the clock the time shims read. time() may read a coarser
// clock still in the last second when the shims' reading is in the next.
long long host_clock_seconds();

// Runs body on a new host thread under the big guest lock.
template <class Body>
std::thread guest_thread(Body body) {
    return std::thread([body] {
        mach_enter();
        body();
        mach_leave();
    });
}

// Joins t with the lock released, so the other thread can take it.
void join_unlocked(std::thread& t);
