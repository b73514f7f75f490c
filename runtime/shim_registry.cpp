/*
 * Gives imported functions fake guest addresses, called thunks, and runs the host shim behind one
 * when the guest branches to it. Entries are only appended to one array and an entry's index fixes
 * its thunk, so a lookup by address is arithmetic while a lookup by name scans from the front. A
 * branch takes two calls: shim_for_address records the shim in shared variables and answers
 * shim_dispatch, which reads them back and runs it. With HLE_SHIM_STATS set, each dispatch is also
 * timed, and a report follows once 10 s have gone by.
 */
#include <time.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include "runtime/kernel32_runtime.h"
#include "runtime/log.h"
#include "runtime/mach.h"
#include "runtime/shim.h"

int trace_flag = 0;

namespace {

// Thunk numbers are handed out once and never change, so entries are only
// ever appended.
ShimEntry entries[kMaxShims];
u32 entry_count = 0;

// The shim being dispatched; its name lives in guest_cpu.shim_name.
u32 current_thunk = 0;
u32 current_index = 0;

GuestEntryProvider entry_provider = nullptr;

// CPU time of the calling thread, so time a shim spends blocked is not counted. The seconds are
// widened before the multiplication to keep it in 64 bits.
u64 thread_cpu_ns() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<u64>(ts.tv_sec) * 1000000000ull + static_cast<u64>(ts.tv_nsec);
}

struct ShimStats {
    int enabled = -1;  // -1 until the switch has been read
    u64* time_ns = nullptr;
    u64* calls = nullptr;
    bool window_open = false;
    u32 window_start = 0;
    u64 (*cpu_clock)() = thread_cpu_ns;
    u32 (*ms_clock)() = monotonic_ms;
};
ShimStats stats;

bool stats_enabled() {
    // Only the presence of the variable counts: HLE_SHIM_STATS=0 turns the report on too. The
    // answer is kept, so later changes to the environment have no effect.
    if (stats.enabled < 0) stats.enabled = std::getenv("HLE_SHIM_STATS") != nullptr;
    return stats.enabled != 0;
}

void stats_report(u32 elapsed_ms) {
    u64 total_calls = 0;
    u64 total_ns = 0;
    for (u32 i = 0; i < kMaxShims; ++i) {
        total_calls += stats.calls[i];
        total_ns += stats.time_ns[i];
    }
    hle_log("[shim] %.1f s: %llu calls, %.0f ms in imports", elapsed_ms / 1000.0,
            static_cast<unsigned long long>(total_calls), total_ns / 1e6);
    // Each pass picks the largest remaining time and then zeroes it, so that the next pass finds
    // the runner-up. This destroys the table, which is why the totals are summed first.
    for (int line = 0; line < 14; ++line) {
        u32 best = 0;
        for (u32 i = 1; i < kMaxShims; ++i)
            if (stats.time_ns[i] > stats.time_ns[best]) best = i;
        if (stats.time_ns[best] == 0) break;
        const char* name = best < entry_count ? entries[best].name : "?";
        hle_log("[shim]   %-44s %8llu calls %8.1f ms", name,
                static_cast<unsigned long long>(stats.calls[best]), stats.time_ns[best] / 1e6);
        stats.time_ns[best] = 0;
    }
    std::memset(stats.time_ns, 0, kMaxShims * sizeof(u64));
    std::memset(stats.calls, 0, kMaxShims * sizeof(u64));
}

void run_timed(u32 index, ShimFn shim) {
    if (!stats.time_ns) {
        stats.time_ns = static_cast<u64*>(std::calloc(kMaxShims, sizeof(u64)));
        stats.calls = static_cast<u64*>(std::calloc(kMaxShims, sizeof(u64)));
        if (!stats.time_ns || !stats.calls) win32hle_fatal("no host memory for shim statistics");
    }
    u64 before = stats.cpu_clock();
    shim();
    u64 after = stats.cpu_clock();
    stats.time_ns[index] += after - before;
    stats.calls[index] += 1;

    u32 now = stats.ms_clock();
    if (!stats.window_open) {
        stats.window_open = true;
        stats.window_start = now;
    }
    // Started at 0xFFFFF000 and read at 0x00001800, the unsigned difference is 0x2800, or 10240
    // ms, and the report is due.
    u32 elapsed = now - stats.window_start;  // the clock wraps modulo 2^32
    if (elapsed >= 10000) {
        stats_report(elapsed);
        stats.window_start = now;
    }
}

void append(const char* name, ShimFn shim) {
    if (entry_count >= kMaxShims) win32hle_fatal("too many shims");
    entries[entry_count] = ShimEntry{name, shim, shim_thunk_of(entry_count)};
    ++entry_count;
}

// Index of the entry whose thunk is exactly address, or -1.
i64 index_of_thunk(u32 address) {
    if (address < kThunkBase) return -1;
    // 0x7F000020 gives offset 32 and index 2; 0x7F000024 leaves a remainder of 4 and is refused.
    u32 offset = address - kThunkBase;
    if (offset % kThunkStride != 0) return -1;
    u32 index = offset / kThunkStride;
    if (index >= entry_count || entries[index].thunk != address) return -1;
    return index;
}

}  // namespace

// Names are not checked for duplicates: a second row of the same name gets its own thunk, but a
// lookup by name keeps finding the first. shim_find_after reaches the later one.
u32 shim_register_table(const ShimTable* table) {
    u32 added = 0;
    for (const ShimTable* row = table; row && row->name; ++row, ++added)
        append(row->name, row->shim);
    return added;
}

u32 shim_thunk_by_name(const char* name) {
    if (!name) return 0;
    for (u32 i = 0; i < entry_count; ++i)
        if (std::strcmp(entries[i].name, name) == 0) return entries[i].thunk;
    return 0;
}

u32 shim_bind_or_stub(const char* name) {
    if (!name) name = "";
    // A thunk is at least kThunkBase, so 0 can only mean not found. A stub bound earlier is found
    // here too, so repeated imports of one name share a thunk.
    if (u32 thunk = shim_thunk_by_name(name)) return thunk;
    if (entry_count >= kMaxShims) win32hle_fatal("too many shims");
    // The import name may lie in guest memory the game can overwrite later;
    // the registry keeps its names for the whole process.
    char* copy = strdup(name);
    if (!copy) win32hle_fatal("no host memory for an import name");
    append(copy, unimplemented_import);
    return entries[entry_count - 1].thunk;
}

void unimplemented_import() {
    // One function serves all stubs, so the import is told apart by the thunk that shim_dispatch
    // has just set.
    const char* name = shim_name_by_thunk(current_thunk);
    win32hle_fatal("unimplemented import %s (0x%08X) called from guest 0x%08X", name ? name : "?",
                   current_thunk, guest_cpu.last_call_site);
}

u32 shim_count() { return entry_count; }

const ShimEntry* shim_entry(u32 index) { return index < entry_count ? &entries[index] : nullptr; }

const char* shim_name_by_thunk(u32 thunk) {
    i64 index = index_of_thunk(thunk);
    return index < 0 ? nullptr : entries[index].name;
}

ShimFn shim_find_after(const char* name, ShimFn shim) {
    if (!name) return nullptr;
    u32 i = 0;
    // If the pair is not found, i ends at entry_count and the search below visits nothing. With
    // the name at 3 and 9, passing the shim of 3 answers that of 9.
    while (i < entry_count && !(entries[i].shim == shim && std::strcmp(entries[i].name, name) == 0))
        ++i;
    for (++i; i < entry_count; ++i)
        if (std::strcmp(entries[i].name, name) == 0) return entries[i].shim;
    return nullptr;
}

HostFn shim_for_address(u32 address) {
    i64 index = index_of_thunk(address);
    if (index < 0) return nullptr;
    current_index = static_cast<u32>(index);
    current_thunk = address;
    guest_cpu.shim_name = entries[index].name;
    if (trace_flag) hle_log("[hle] %s", entries[index].name);
    return shim_dispatch;
}

void shim_dispatch() {
    // Kept in a local because a yield, or a dispatch nested in the shim, may change current_index;
    // the statistics and the fatal messages below must name this shim.
    u32 index = current_index;
    if (mach_waiter_count() != 0) mach_yield();
    // Another thread may have dispatched while this one let the lock go.
    current_index = index;
    current_thunk = entries[index].thunk;
    guest_cpu.shim_name = entries[index].name;
    ShimFn shim = entries[index].shim;
    // A host exception cannot travel through the guest's frames: it ends
    // the host here, with its shim named, instead of as an uncaught throw.
    // Only std::exception is caught: the forced unwind of ExitThread's
    // pthread_exit must pass.
    try {
        if (!stats_enabled()) {
            shim();
            return;
        }
        run_timed(index, shim);
    } catch (const std::bad_alloc&) {
        win32hle_fatal("no host memory in %s", entries[index].name);
    } catch (const std::exception& e) {
        win32hle_fatal("%s in %s", e.what(), entries[index].name);
    }
}

u32 shim_current_thunk() { return current_thunk; }
u32 shim_current_index() { return current_index; }

void shim_stats_set_clocks(u64 (*thread_cpu_clock)(), u32 (*ms_clock)()) {
    stats.cpu_clock = thread_cpu_clock ? thread_cpu_clock : thread_cpu_ns;
    stats.ms_clock = ms_clock ? ms_clock : monotonic_ms;
}

HostFn lifted_function_at(u32) { return nullptr; }

HostFn guest_function_at(u32 address) { return entry_provider ? entry_provider(address) : nullptr; }

void set_guest_entry_provider(GuestEntryProvider provider) { entry_provider = provider; }
