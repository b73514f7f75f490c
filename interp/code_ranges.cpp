// Code ranges with their per-byte maps, and the decoded-code arenas.
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

#include "interp/interp.h"
#include "runtime/log.h"
#include "runtime/shim.h"

CodeRange code_ranges[kMaxCodeRanges];
u32 code_range_count = 0;
DecodedRecord* code_arenas[kMaxArenas];
u32 next_record = 1;
u32 records_generation = 0;

int code_range_add(u32 start, u32 length) {
    if (code_range_count >= kMaxCodeRanges) return -1;
    void* map = ::mmap(nullptr, static_cast<size_t>(length) * sizeof(u32), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) return -1;
    code_ranges[code_range_count++] = CodeRange{start, length, static_cast<u32*>(map)};
    // Guest code can run from here on: call_guest and guest_function_at
    // reach the interpreter through this provider.
    set_guest_entry_provider(interp_entry_for);
    return 0;
}

CodeRange* code_range_of(u32 address) {
    for (u32 i = 0; i < code_range_count; ++i) {
        CodeRange& r = code_ranges[i];
        if (address - r.start < r.length) return &r;
    }
    return nullptr;
}

DecodedRecord* allocate_record(u32* index) {
    if (next_record >= kRecordLimit) win32hle_fatal("interp32: decoded-code arena is full");
    const u32 arena = next_record >> 15;
    if (!code_arenas[arena]) {
        code_arenas[arena] =
            static_cast<DecodedRecord*>(std::calloc(kArenaRecords, sizeof(DecodedRecord)));
        if (!code_arenas[arena]) win32hle_fatal("interp32: no memory for decoded code");
    }
    const u32 i = next_record++;
    if (index) *index = i;
    DecodedRecord* rec = record_at(i);
    // After interp_reset a slot may still hold an old record.
    std::memset(rec, 0, sizeof *rec);
    return rec;
}

void interp_reset() {
    // A run in progress anywhere (this thread included) would go on into
    // records that are about to be handed out again.
    if (interp_active_runs != 0) win32hle_fatal("interp32: reset while guest code runs");
    for (u32 i = 0; i < code_range_count; ++i)
        std::memset(code_ranges[i].map, 0,
                    static_cast<size_t>(code_ranges[i].length) * sizeof(u32));
    next_record = 1;
    // Every thread's dispatch cache, not only the caller's, is emptied when
    // that thread next enters a run.
    ++records_generation;
}
