/*
 * Checks and carries out writes into guest memory, with a journal that can undo them. A write
 * tests its range, gets a host pointer, saves the old bytes if the journal is open and then
 * overwrites them. The journal is one shared state: a second begin discards what the first had
 * kept, and both commit and rollback empty and close it.
 */
#include "host/patch_write.h"

#include <cstring>
#include <vector>

#include "runtime/guest_access.h"

namespace {

struct Kept {
    u32 address;
    std::vector<u8> bytes;
};

bool journal_open = false;
std::vector<Kept> journal;

}  // namespace

bool patch_range_ok(u32 address, u32 length) {
    if (length == 0) return true;
    u32 start = 0, end = 0;
    bool writable = false;
    if (!guest_region_find(address, &start, &end, &writable) || !writable) return false;
    // end is exclusive and 0 for a region that reaches the top of the space.
    const u64 region_end = end == 0 ? (1ull << 32) : end;
    // Added in 64 bits: in 32 bits 0xFFFFFFF0 + 0x20 would wrap to 0x10 and pass.
    return u64{address} + length <= region_end;
}

bool patch_write(u32 address, const void* bytes, u32 length) {
    if (!patch_range_ok(address, length)) return false;
    if (length == 0) return true;
    u8* at = guest_span_writable(address, length);
    if (!at) return false;
    if (journal_open) journal.push_back({address, std::vector<u8>(at, at + length)});
    std::memcpy(at, bytes, length);
    return true;
}

bool patch_write32(u32 address, u32 value) {
    // Lowest byte first, whatever the host's own order: 0x12345678 is stored as 78 56 34 12.
    u8 b[4] = {static_cast<u8>(value), static_cast<u8>(value >> 8), static_cast<u8>(value >> 16),
               static_cast<u8>(value >> 24)};
    return patch_write(address, b, 4);
}

bool patch_fill(u32 address, u8 value, u32 length) {
    if (!patch_range_ok(address, length)) return false;
    if (length == 0) return true;
    u8* at = guest_span_writable(address, length);
    if (!at) return false;
    if (journal_open) journal.push_back({address, std::vector<u8>(at, at + length)});
    std::memset(at, value, length);
    return true;
}

void patch_journal_begin() {
    journal.clear();
    journal_open = true;
}

void patch_journal_commit() {
    journal.clear();
    journal_open = false;
}

void patch_journal_rollback() {
    // Order matters where writes overlap: a byte changed from 1 to 2 to 3 was kept as 1, then 2,
    // and ends at 1 only when 2 is restored first.
    for (auto it = journal.rbegin(); it != journal.rend(); ++it) {
        if (u8* at = guest_span_writable(it->address, static_cast<u32>(it->bytes.size())))
            std::memcpy(at, it->bytes.data(), it->bytes.size());
    }
    journal.clear();
    journal_open = false;
}
