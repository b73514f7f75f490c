/*
 * Each way of calling a shim ends in the run_shim that takes a pointer and a count: it builds the
 * guest stack, dispatches through the thunk and notes the registers and the last error.
 * run_stdcall adds checks of the stack and the kept registers, and call_stdcall plants a stale
 * last error before that. The put and alloc helpers make guest blocks whose addresses serve as
 * arguments. A table must be registered before its shims can be found by name. The calls work on
 * guest_cpu and put it back afterwards.
 */
#include "tests/support/shim_harness.h"

#include <time.h>

#include <cstring>
#include <vector>

#include "runtime/boot_tables.h"
#include "runtime/guest_memory.h"
#include "runtime/kernel32_runtime.h"
#include "runtime/mach.h"

namespace {

// Values a shim has no reason to produce, so a clobbered register shows.
constexpr u32 kMarkEcx = 0xC1C1C1C1;
constexpr u32 kMarkEbx = 0xB1B1B1B1;
constexpr u32 kMarkEbp = 0xB5B5B5B5;
constexpr u32 kMarkEsi = 0x51515151;
constexpr u32 kMarkEdi = 0xD1D1D1D1;

// Tables already passed to shim_register_table, compared by address. No lock guards the list.
std::vector<const ShimTable*> registered_tables;

}  // namespace

ShimCall run_shim(const char* name, std::initializer_list<u32> args) {
    return run_shim(name, args.begin(), args.size());
}

ShimCall run_shim(const char* name, const u32* args, std::size_t count) {
    ShimCall call{};
    // Only a lock taken here is given up again, on the early return too: a caller that held it
    // still holds it afterwards.
    const bool entered = !mach_held();
    if (entered) mach_enter();

    const u32 thunk = shim_thunk_by_name(name);
    HostFn dispatch = thunk ? shim_for_address(thunk) : nullptr;
    if (!dispatch) {
        ADD_FAILURE() << "no shim named \"" << name << "\" is registered";
        if (entered) mach_leave();
        return call;
    }

    // Copied before the pushes, so that restoring it also drops the arguments and the return
    // address, however much the shim popped.
    const GuestCpuState saved = guest_cpu;
    // The test comes before the decrement, so the unsigned i stops after 0 and a count of 0 pushes
    // nothing. For {7, 9}, 9 goes first, and 7 ends at esp + 4 under the return address.
    for (std::size_t i = count; i-- > 0;) {
        guest_cpu.esp -= 4;
        guest_write32(guest_cpu.esp, args[i]);
    }
    guest_cpu.esp -= 4;
    guest_write32(guest_cpu.esp, kHarnessReturnAddress);
    guest_cpu.ecx = kMarkEcx;
    guest_cpu.ebx = kMarkEbx;
    guest_cpu.ebp = kMarkEbp;
    guest_cpu.esi = kMarkEsi;
    guest_cpu.edi = kMarkEdi;
    const u32 entry_esp = guest_cpu.esp;

    dispatch();

    call.eax = guest_cpu.eax;
    call.edx = guest_cpu.edx;
    // The cast makes a shim that leaves esp 4 too low show as -4, not as a huge unsigned number.
    call.esp_delta = static_cast<i32>(guest_cpu.esp - entry_esp);
    call.last_error = get_last_error();
    // fs_base gets no marker, so it is compared with the saved copy.
    call.regs_kept = guest_cpu.ecx == kMarkEcx && guest_cpu.ebx == kMarkEbx &&
                     guest_cpu.ebp == kMarkEbp && guest_cpu.esi == kMarkEsi &&
                     guest_cpu.edi == kMarkEdi && guest_cpu.fs_base == saved.fs_base;

    // The one field the restore does not roll back: what the call left in it stays readable.
    const char* shim_name = guest_cpu.shim_name;
    guest_cpu = saved;
    guest_cpu.shim_name = shim_name;
    if (entered) mach_leave();
    return call;
}

void harness_register(const ShimTable* table) {
    for (const ShimTable* t : registered_tables)
        if (t == table) return;
    registered_tables.push_back(table);
    shim_register_table(table);
}

ShimCall run_stdcall(const char* name, std::initializer_list<u32> args) {
    return run_stdcall(name, args.begin(), args.size());
}

ShimCall run_stdcall(const char* name, const u32* args, std::size_t count) {
    // An unknown name fails both checks below as well: its zeroed result has esp_delta 0 and
    // regs_kept false.
    const ShimCall c = run_shim(name, args, count);
    EXPECT_TRUE(pops_stdcall(c, static_cast<u32>(count))) << name;
    EXPECT_TRUE(c.regs_kept) << name;
    return c;
}

ShimCall call_stdcall(const char* name, std::initializer_list<u32> args) {
    return call_stdcall(name, args.begin(), args.size());
}

ShimCall call_stdcall(const char* name, const u32* args, std::size_t count) {
    set_last_error(kStaleError);
    return run_stdcall(name, args, count);
}

void harness_register_kernel32() {
    harness_register(kernel32_table_1);
    harness_register(kernel32_table_2);
    harness_register(kernel32_table_3);
}

GuestAddress sentinel_buffer(u32 length) {
    const std::vector<u8> bytes(length, kSentinel);
    return put_guest_bytes(bytes.data(), length);
}

GuestAddress put_guest_word(u32 value) { return put_guest_bytes(&value, 4); }

GuestAddress put_guest_bytes(const void* bytes, u32 length) {
    // One byte is asked for when length is 0, so empty input still gets a block; the copy is then
    // skipped.
    void* block = guest_calloc(length ? length : 1);
    if (!block) {
        ADD_FAILURE() << "guest heap refused " << length << " bytes";
        return 0;
    }
    if (length) std::memcpy(block, bytes, length);
    return to_guest(block);
}

GuestAddress put_guest_string(const char* text) {
    return put_guest_bytes(text, static_cast<u32>(std::strlen(text) + 1));
}

GuestAddress alloc_guest_buffer(u32 length) {
    void* block = guest_calloc(length ? length : 1);
    if (!block) {
        ADD_FAILURE() << "guest heap refused " << length << " bytes";
        return 0;
    }
    return to_guest(block);
}

std::string read_guest_string(GuestAddress address, u32 max_length) {
    std::string text;
    // Without a NUL the text ends at max_length characters, so an unterminated buffer cannot run
    // on.
    for (u32 i = 0; i < max_length; ++i) {
        char c = static_cast<char>(guest_read8(address + i));
        if (c == 0) break;
        text.push_back(c);
    }
    return text;
}

namespace {

testing::AssertionResult pops(const ShimCall& call, i32 expected, const char* what) {
    if (call.esp_delta == expected) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "esp moved by " << call.esp_delta << ", expected "
                                       << expected << " (" << what << ")";
}

}  // namespace

testing::AssertionResult pops_stdcall(const ShimCall& call, u32 arg_words) {
    // 4 bytes for the return address and 4 for each argument: three arguments give 16.
    return pops(call, static_cast<i32>(4 + 4 * arg_words), "stdcall");
}

testing::AssertionResult pops_cdecl(const ShimCall& call) { return pops(call, 4, "cdecl"); }

void join_unlocked(std::thread& t) {
    // The caller must hold the lock. A thread from guest_thread needs it to finish, so joining
    // with it held would deadlock.
    mach_block();
    t.join();
    mach_unblock();
}

long long host_clock_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec;
}
