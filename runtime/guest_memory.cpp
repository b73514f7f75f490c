/*
 * Keeps the guest's 4 GB address space as one inaccessible host reservation and opens parts of it
 * on demand. A sorted region list records what is in use; functions ending in _locked expect
 * memory_mutex to be held. The heap cuts small blocks from chunk regions and gives large ones a
 * region each. Its headers and free links lie in guest memory, where the guest can overwrite them,
 * so they are checked against the region list before use. Scratch memory is a bump area held in
 * the host_thread() state and rewound by marks.
 */
#include "runtime/guest_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "runtime/log.h"
#include "runtime/mach.h"

GuestCpuState guest_cpu;

namespace {

// Heap chunks, scratch areas and stacks stay while the host writes into
// them: a guest VirtualFree of their address must not take them away. A
// guard is listed so nothing is placed there, but never committed.
enum class RegionUse : u8 { Plain, HeapChunk, Scratch, Stack, Guard };

// Bounds are 64-bit and end is exclusive, so a region may end at 0x100000000. Both are multiples
// of kRegionGranularity.
struct Region {
    u64 start;
    u64 end;
    RegionUse use;
    // A note for the checked accessors only; setting it does not change the host page protection.
    bool read_only = false;
};

constexpr u32 kHeapClasses = 39;
constexpr u32 kHeaderSize = 16;
// Lengths from here up are refused. Just below it, adding the header still fits in 32 bits and
// stays within kAutoMaxSize.
constexpr u32 kHeapMaxLength = 0xFFFEFFF0;
constexpr u64 kAutoMaxSize = 0xFFFF0000ull;
constexpr u32 kScratchRegionSize = kScratchSize + kHeaderSize;

// Capacities, header included: steps of 16 from 32 to 128, then four equal steps per doubling.
// Class 7 is 128 + 32 = 160, class 10 is 256 and class 11 is 320. All are multiples of 16, which
// keeps blocks and payloads aligned to 16.
constexpr u32 class_size(u32 c) {
    if (c < 7) return 32 + 16 * c;
    u32 b = 128u << ((c - 7) / 4);
    return b + ((c - 7) % 4 + 1) * b / 4;
}

constexpr auto make_class_table() {
    struct Table {
        u32 size[kHeapClasses];
    } t{};
    for (u32 c = 0; c < kHeapClasses; ++c) t.size[c] = class_size(c);
    return t;
}

constexpr auto kClassTable = make_class_table();
static_assert(kClassTable.size[38] == 0x8000);
static_assert(kClassTable.size[27] == 5120);

std::once_flag reserve_once;
std::mutex memory_mutex;
size_t host_page_size;

// Sorted by start, non-overlapping; guarded by memory_mutex.
Region regions[kMaxRegions];
// Entries at and past this index are leftovers and must not be read.
u32 region_count;

// Heap bookkeeping, guarded by memory_mutex.
GuestAddress free_heads[kHeapClasses];
// The part of the newest chunk not yet cut into blocks; bump_next is 0 until the first chunk
// exists.
u32 bump_next;
u32 bump_end;

// unit must be a power of two, since the rounding is done with a mask.
u64 align_up(u64 value, u64 unit) { return (value + unit - 1) & ~(unit - 1); }

// The reservation's own copy of the base: threads ending outside the big
// lock free their stacks while the lock's holder writes guest_cpu whole.
std::atomic<u8*> reservation{nullptr};

// Acquire pairs with the release store in guest_memory_reserve. The result is null before the
// reservation is made.
u8* reservation_base() { return reservation.load(std::memory_order_acquire); }

u8* host_at(u64 address) { return reservation_base() + address; }

// The heap's own reads and writes of guest words, through the reservation.
template <class T>
T load(u64 address) {
    // memcpy allows any alignment and avoids reading guest bytes through a pointer of the wrong
    // type.
    T value;
    std::memcpy(&value, host_at(address), sizeof value);
    return value;
}

template <class T>
void store(u64 address, T value) {
    std::memcpy(host_at(address), &value, sizeof value);
}

// Index of the first region whose end lies above address.
u32 first_ending_after(u64 address) {
    // Binary search, which relies on the regions being sorted and apart. An address equal to a
    // region's end belongs to what follows, hence the <=. The result is region_count when nothing
    // ends above address.
    u32 lo = 0, hi = region_count;
    while (lo < hi) {
        u32 mid = lo + (hi - lo) / 2;
        if (regions[mid].end <= address)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// The region holding address, or null.
Region* region_holding(u64 address) {
    u32 i = first_ending_after(address);
    if (i < region_count && regions[i].start <= address) return &regions[i];
    return nullptr;
}

// The committed region holding address, or null (guards are not committed).
Region* committed_holding(u64 address) {
    Region* r = region_holding(address);
    return r && r->use != RegionUse::Guard ? r : nullptr;
}

// The range must lie in a single region: one that crosses into an adjoining region is refused,
// even if both are committed. A length of 0 still needs address itself to be committed.
bool range_committed_locked(u64 address, u64 length) {
    Region* r = committed_holding(address);
    return r && address + length <= r->end;
}

// Mapping over the reservation gives zero-filled pages, which ensure_scratch relies on. The region
// list is left to the caller.
bool commit(u64 start, u64 size) {
    void* want = host_at(start);
    void* got =
        ::mmap(want, size, PROT_READ | PROT_WRITE, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (got == want) return true;
    if (got != MAP_FAILED) ::munmap(got, size);
    // A failed fixed mapping may have left a hole; put the reservation back.
    ::mmap(want, size, PROT_NONE, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return false;
}

// Mapping fresh inaccessible pages drops the contents and keeps the addresses reserved. Plain
// munmap would let the host place its own mappings inside guest space.
void release(u64 start, u64 size) {
    void* at = host_at(start);
    if (::mmap(at, size, PROT_NONE, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1,
               0) != at) {
        ::madvise(at, size, MADV_DONTNEED);
        ::mprotect(at, size, PROT_NONE);
    }
}

// First fit from 0x10000000; never reaches the thunk window at 0x7F000000.
bool find_automatic(u64 size, u64* found) {
    u64 candidate = kAutoRegionStart;
    for (u32 i = first_ending_after(candidate); i < region_count; ++i) {
        if (candidate + size > kAutoRegionLimit) return false;
        // A gap that fits exactly is taken: between regions ending at 0x10010000 and starting at
        // 0x10030000, a size of 0x20000 goes in at 0x10010000.
        if (candidate + size <= regions[i].start) {
            *found = candidate;
            return true;
        }
        candidate = std::max(candidate, regions[i].end);
    }
    if (candidate + size > kAutoRegionLimit) return false;
    *found = candidate;
    return true;
}

// A nonzero wanted is a demand, not a hint: if the place is taken the answer is 0 and no other is
// tried. The result is the start of the region, which may lie below wanted.
GuestAddress region_alloc_locked(u32 wanted, u32 length, RegionUse use = RegionUse::Plain) {
    if (length == 0) return 0;
    u64 start, end;
    if (wanted != 0) {
        if (wanted < kRegionGranularity) return 0;
        start = wanted & ~u64{kRegionGranularity - 1};
        // The end is rounded from wanted, not from the rounded start. For wanted 0x20008000 and
        // length 0x10000 the region is 0x20000000 to 0x20020000; otherwise its tail would be cut
        // off.
        end = align_up(u64{wanted} + length, kRegionGranularity);
        if (end > kGuestSpaceSize) return 0;
        u32 i = first_ending_after(start);
        // Only the first region ending above start needs a look, because later ones start higher
        // still. Guards count as taken here.
        if (i < region_count && regions[i].start < end) return 0;
    } else {
        u64 size = align_up(length, kRegionGranularity);
        if (size > kAutoMaxSize) return 0;
        if (!find_automatic(size, &start)) return 0;
        end = start + size;
    }
    // Checked before committing, so a full table leaves no mapping to undo.
    if (region_count == kMaxRegions) return 0;
    if (!commit(start, end - start)) return 0;
    u32 at = first_ending_after(start);
    // The entries move up by one from the back, because source and target overlap. Pointers into
    // regions are stale after this.
    std::move_backward(regions + at, regions + region_count, regions + region_count + 1);
    regions[at] = Region{start, end, use};
    ++region_count;
    return static_cast<GuestAddress>(start);
}

void region_free_locked(u32 start, bool owned_too = false) {
    Region* r = region_holding(start);
    // Only the exact start frees a region; an address inside one does nothing.
    if (!r || r->start != start) return;
    // A guest request leaves owned_too false and so cannot take away heap chunks, scratch areas or
    // stacks.
    if (r->use != RegionUse::Plain && !owned_too) return;
    release(r->start, r->end - r->start);
    u32 at = static_cast<u32>(r - regions);
    std::move(regions + at + 1, regions + region_count, regions + at);
    --region_count;
}

// Sits in guest memory in the 16 bytes before the payload. The heap also writes length at offset 0
// and tag at offset 4 directly, so the field order must stay.
struct BlockHeader {
    u32 length;
    u32 tag;
    u32 cls;
    u32 zero;
};

// Guest address of the header before payload when the payload lies in guest
// memory and its header is committed; the pointer may come from the guest.
bool header_address(const void* payload, u32* header) {
    if (!payload || !reservation_base()) return false;
    uintptr_t p = reinterpret_cast<uintptr_t>(payload);
    uintptr_t base = reinterpret_cast<uintptr_t>(reservation_base());
    // A payload address exactly at the end of guest space passes, since the header before it still
    // lies inside.
    if (p < base + kHeaderSize || p - base > kGuestSpaceSize) return false;
    u64 h = p - base - kHeaderSize;
    if (!range_committed_locked(h, kHeaderSize)) return false;
    *header = static_cast<u32>(h);
    return true;
}

BlockHeader read_header(u32 header) { return load<BlockHeader>(header); }

// A tagged block whose header and whole capacity are committed and whose
// class is one this heap uses; capacity counts the header.
bool live_block_locked(const void* payload, u32* header, BlockHeader* h, u64* capacity) {
    // The stricter check, used before a block is freed or resized. The outputs mean something only
    // when it answers true.
    if (!header_address(payload, header)) return false;
    *h = read_header(*header);
    if (h->tag != kHeapTag) return false;
    if (h->cls == kHeapClassRegion) {
        // Not null: header_address has just found the header in committed memory, and the lock is
        // still held.
        Region* r = region_holding(*header);
        // A scratch area carries the same tag and class, so only the region's use keeps it from
        // being freed as a heap block.
        if (r->start != *header || r->use != RegionUse::Plain) return false;
        *capacity =
            std::min(align_up(u64{h->length} + kHeaderSize, kRegionGranularity), r->end - r->start);
        return true;
    }
    if (h->cls >= kHeapClasses) return false;
    *capacity = kClassTable.size[h->cls];
    return range_committed_locked(*header, *capacity);
}

// Whether a free-list link written in guest memory still names a freed
// block of this class; the guest can overwrite it after a free.
bool plausible_free_block(GuestAddress header, u32 cls) {
    // Blocks start at multiples of 16, so any other value cannot be one.
    if (header % kHeaderSize != 0) return false;
    if (!range_committed_locked(header, kClassTable.size[cls])) return false;
    BlockHeader h = read_header(header);
    // guest_heap_free clears the tag and leaves the class in place, so a freed block shows exactly
    // this pair.
    return h.tag == 0 && h.cls == cls;
}

GuestAddress take_classed_locked(u32 cls) {
    u32 size = kClassTable.size[cls];
    if (GuestAddress head = free_heads[cls]) {
        // The link occupies the first payload word of a freed block.
        GuestAddress next = load<u32>(head + kHeaderSize);
        // The link is checked before it becomes the head, since the next call hands out the head
        // without checking it.
        if (next != 0 && !plausible_free_block(next, cls)) {
            hle_log(
                "[win32hle] heap free list of class %u damaged by a write after free; "
                "dropping its blocks",
                cls);
            // The current head is still handed out. Blocks behind the damaged link stay unused,
            // because there is no other record of them.
            next = 0;
        }
        free_heads[cls] = next;
        return head;
    }
    // When the rest of a chunk is too small it is given up: with 96 bytes left, a 160-byte class
    // starts a new chunk.
    if (bump_next == 0 || bump_end - bump_next < size) {
        GuestAddress chunk = region_alloc_locked(0, kHeapChunkSize, RegionUse::HeapChunk);
        if (!chunk) return 0;
        bump_next = chunk;
        bump_end = chunk + kHeapChunkSize;
    }
    GuestAddress block = bump_next;
    bump_next += size;
    return block;
}

void ensure_scratch() {
    HostThreadState& t = host_thread();
    if (t.scratch_base != 0) return;
    guest_memory_reserve();
    GuestAddress start;
    {
        // Only the region list needs the lock; the scratch fields belong to the host_thread()
        // state.
        std::lock_guard<std::mutex> lock(memory_mutex);
        start = region_alloc_locked(0, kScratchRegionSize, RegionUse::Scratch);
    }
    if (!start) win32hle_fatal("no guest memory for scratch");
    // A fresh commit is zero-filled, so the 256 KB need no clearing.
    store(start, BlockHeader{kScratchSize, kHeapTag, kHeapClassRegion, 0});
    // The base is the payload address behind the header, so scratch_release has to subtract
    // kHeaderSize to find the region.
    t.scratch_base = start + kHeaderSize;
    t.scratch_mark = t.scratch_base;
}

}  // namespace

u8* guest_reservation_base() { return reservation_base(); }

void guest_memory_reserve() {
    // Every allocator may call this first; call_once holds concurrent callers back until the base
    // has been published.
    std::call_once(reserve_once, [] {
        host_page_size = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        // Inaccessible and without swap reservation, the mapping takes address space but no
        // memory. The guard size past 4 GB makes an access that runs over the end fault instead of
        // reaching other host memory.
        void* base = ::mmap(nullptr, kGuestSpaceSize + kGuestGuardSize, PROT_NONE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (base == MAP_FAILED) win32hle_fatal("cannot reserve the guest's 4 GB");
        reservation.store(static_cast<u8*>(base), std::memory_order_release);
        guest_cpu.guest_base = static_cast<u8*>(base);
    });
}

GuestAddress guest_region_alloc(u32 wanted, u32 length) {
    guest_memory_reserve();
    std::lock_guard<std::mutex> lock(memory_mutex);
    return region_alloc_locked(wanted, length);
}

// The length is ignored: a region goes as a whole or not at all, and an address that is not its
// start is quietly skipped.
void guest_region_free(u32 start, u32 /*length*/) {
    std::lock_guard<std::mutex> lock(memory_mutex);
    region_free_locked(start);
}

bool guest_region_find(u32 address, u32* start, u32* end, bool* writable) {
    std::lock_guard<std::mutex> lock(memory_mutex);
    Region* r = committed_holding(address);
    if (!r) return false;
    if (start) *start = static_cast<u32>(r->start);
    // A region ending at 4 GB is reported with end 0, which callers must read as the end of guest
    // space.
    if (end) *end = static_cast<u32>(r->end);
    if (writable) *writable = !r->read_only;
    return true;
}

bool guest_region_set_writable(u32 start, bool writable) {
    std::lock_guard<std::mutex> lock(memory_mutex);
    Region* r = committed_holding(start);
    if (!r || r->start != start) return false;
    r->read_only = !writable;
    return true;
}

bool guest_range_committed(u32 address, u32 length) {
    std::lock_guard<std::mutex> lock(memory_mutex);
    return range_committed_locked(address, length);
}

// Places the guard directly below the stack, so a stack growing down too far faults. A guard of
// 0x1000 rounds up to 0x10000: if the pair lands at 0x10000000, the stack's base, which is
// returned, is 0x10010000.
GuestAddress guest_stack_alloc(u32 length, u32 guard) {
    guest_memory_reserve();
    std::lock_guard<std::mutex> lock(memory_mutex);
    const u64 guard_size = align_up(guard, kRegionGranularity);
    const u64 size = align_up(length, kRegionGranularity);
    u64 start;
    // Guard and stack take one list entry each, so two must be free.
    if (size == 0 || region_count + 2 > kMaxRegions || !find_automatic(guard_size + size, &start))
        return 0;
    const u64 base = start + guard_size;
    if (!commit(base, size)) return 0;
    // The reservation below base stays without access: the guard needs no
    // mapping of its own, only its place in the list.
    u32 at = first_ending_after(start);
    std::move_backward(regions + at, regions + region_count, regions + region_count + 2);
    regions[at] = Region{start, base, RegionUse::Guard};
    regions[at + 1] = Region{base, base + size, RegionUse::Stack};
    region_count += 2;
    return static_cast<GuestAddress>(base);
}

void guest_stack_free(GuestAddress base) {
    std::lock_guard<std::mutex> lock(memory_mutex);
    Region* stack = region_holding(base);
    if (!stack || stack->start != base || stack->use != RegionUse::Stack) return;
    const u32 at = static_cast<u32>(stack - regions);
    // The guard is known only by its place in the list: the entry before the stack, ending where
    // the stack begins.
    const bool guarded =
        at > 0 && regions[at - 1].use == RegionUse::Guard && regions[at - 1].end == base;
    if (guarded) {
        // Removing the guard shifts the stack's entry down, so the stack pointer is stale
        // afterwards and the next call searches by address again.
        region_free_locked(static_cast<u32>(regions[at - 1].start), true);
    }
    region_free_locked(base, true);
}

u32 guest_region_count() {
    std::lock_guard<std::mutex> lock(memory_mutex);
    return region_count;
}

// Discards the contents but leaves the range committed: later reads see zeros. The region list
// does not change.
bool guest_decommit(u32 address, u32 length) {
    std::lock_guard<std::mutex> lock(memory_mutex);
    if (!range_committed_locked(address, length)) return false;
    if (length == 0) return true;
    u64 begin = address;
    u64 end = begin + length;
    // Both bounds round inwards, so only pages wholly inside the range are replaced. With 4 KB
    // pages, 0x10000800 and length 0x2000 replace the page at 0x10001000 and clear 0x800 bytes by
    // hand on each side.
    u64 first_page = align_up(begin, host_page_size);
    u64 last_page = end & ~u64{host_page_size - 1};
    // The range holds no whole page; replacing one would wipe neighbouring data.
    if (first_page >= last_page) {
        std::memset(host_at(begin), 0, length);
        return true;
    }
    std::memset(host_at(begin), 0, first_page - begin);
    std::memset(host_at(last_page), 0, end - last_page);
    void* at = host_at(first_page);
    size_t size = last_page - first_page;
    if (::mmap(at, size, PROT_READ | PROT_WRITE, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) !=
        at) {
        // Out of host mappings: keep the pages and clear them instead.
        ::mprotect(at, size, PROT_READ | PROT_WRITE);
        std::memset(at, 0, size);
    }
    return true;
}

u32 heap_class_for(u32 length) {
    if (length > kHeapMaxClassed) return kHeapClassRegion;
    const u32* sizes = kClassTable.size;
    // Picks the smallest class that holds length plus header: 100 bytes need 116 and get class 6
    // with 128.
    return static_cast<u32>(std::lower_bound(sizes, sizes + kHeapClasses, length + kHeaderSize) -
                            sizes);
}

u32 heap_class_size(u32 cls) { return cls < kHeapClasses ? kClassTable.size[cls] : 0; }

void* guest_heap_alloc(u32 length, bool zero) {
    if (length >= kHeapMaxLength) return nullptr;
    guest_memory_reserve();
    u32 cls = heap_class_for(length);
    GuestAddress block;
    {
        std::lock_guard<std::mutex> lock(memory_mutex);
        if (cls == kHeapClassRegion)
            block = region_alloc_locked(0, length + kHeaderSize);
        else
            block = take_classed_locked(cls);
    }
    if (!block) return nullptr;
    // The block is already out of the free list and the bump range, so its header can be written
    // after the lock is released.
    store(block, BlockHeader{length, kHeapTag, cls, 0});
    u8* payload = host_at(block + kHeaderSize);
    // Reused blocks keep their old bytes, including a free-list link in the first word, so zeroing
    // cannot be skipped.
    if (zero) std::memset(payload, 0, length);
    return payload;
}

void* guest_calloc(u32 length) { return guest_heap_alloc(length, true); }

void guest_heap_free(void* payload) {
    if (!payload) return;
    {
        std::lock_guard<std::mutex> lock(memory_mutex);
        u32 header;
        BlockHeader h;
        u64 capacity;
        if (live_block_locked(payload, &header, &h, &capacity)) {
            // Clearing the tag makes a second free of the same payload fail the check above. It
            // must come before a region is released, as its header is inaccessible afterwards.
            store<u32>(header + 4, 0);
            if (h.cls == kHeapClassRegion) {
                region_free_locked(header);
            } else {
                // Even the smallest class has 16 bytes of payload, enough for the link. The last
                // block freed is the first one reused.
                store<u32>(header + kHeaderSize, free_heads[h.cls]);
                free_heads[h.cls] = header;
            }
            return;
        }
    }
    hle_log("[win32hle] free of a block this heap did not hand out: %p", payload);
}

void guest_free(void* payload) { guest_heap_free(payload); }

// Null acts as a plain allocation, and a payload that is not a live block gives null. A length of
// 0 does not free; the block stays with length 0.
void* guest_heap_realloc(void* payload, u32 length, bool zero) {
    if (!payload) return guest_heap_alloc(length, zero);
    u32 header;
    BlockHeader h;
    u64 capacity;
    {
        std::lock_guard<std::mutex> lock(memory_mutex);
        if (!live_block_locked(payload, &header, &h, &capacity)) return nullptr;
    }
    // The recorded length lies in guest memory: never trust it past the block.
    u64 old_length = std::min<u64>(h.length, capacity - kHeaderSize);
    // The block stays in place while its capacity suffices, so shrinking does not move it. In a
    // 128-byte class 112 bytes still fit, while 113 move.
    if (u64{length} + kHeaderSize <= capacity) {
        // Bytes beyond the old length may be leftovers from earlier use, so only that part is
        // cleared.
        if (zero && length > old_length)
            std::memset(static_cast<u8*>(payload) + old_length, 0, length - old_length);
        store<u32>(header, length);
        return payload;
    }
    void* moved = guest_heap_alloc(length, zero);
    // On failure the old block is untouched and still belongs to the caller.
    if (!moved) return nullptr;
    std::memcpy(moved, payload, std::min<u64>(old_length, length));
    guest_heap_free(payload);
    return moved;
}

// Looks at the tag alone, without class or capacity, so the base of a scratch area also answers
// true.
bool is_heap_block(const void* payload) {
    std::lock_guard<std::mutex> lock(memory_mutex);
    u32 header;
    return header_address(payload, &header) && read_header(header).tag == kHeapTag;
}

u32 heap_block_length(const void* payload) {
    std::lock_guard<std::mutex> lock(memory_mutex);
    u32 header;
    if (!header_address(payload, &header)) return 0;
    BlockHeader h = read_header(header);
    // This is the length asked for, not the capacity. A 0 may mean an empty block or no block at
    // all.
    return h.tag == kHeapTag ? h.length : 0;
}

// Changes only the recorded length; no memory is given back, and a larger length is ignored.
void heap_block_shrink(void* payload, u32 length) {
    std::lock_guard<std::mutex> lock(memory_mutex);
    u32 header;
    if (!header_address(payload, &header)) return;
    BlockHeader h = read_header(header);
    if (h.tag == kHeapTag && length <= h.length) store<u32>(header, length);
}

// The copy includes the terminator and is a heap block, so it lasts until it is freed. 0 stands
// for null text and for failure alike.
GuestAddress guest_strdup(const char* text) {
    if (!text) return 0;
    size_t n = std::strlen(text) + 1;
    if (n >= kHeapMaxLength) return 0;
    void* block = guest_heap_alloc(static_cast<u32>(n), false);
    if (!block) return 0;
    std::memcpy(block, text, n);
    return to_guest(block);
}

// Before the first scratch allocation this is 0, which scratch_reset takes as the start of the
// area.
u32 scratch_mark() { return host_thread().scratch_mark; }

GuestAddress scratch_alloc(u32 n) {
    ensure_scratch();
    HostThreadState& t = host_thread();
    // Rounding up to 16 means a mark of 0x10000015 yields a block at 0x10000020.
    u64 at = align_up(t.scratch_mark, 16);
    if (at + n > u64{t.scratch_base} + kScratchSize)
        win32hle_fatal("guest scratch exhausted (%u bytes)", n);
    t.scratch_mark = static_cast<u32>(at + n);
    // Memory is reused after a reset, so it is cleared on each allocation, not only when the area
    // is new.
    std::memset(host_at(at), 0, n);
    return static_cast<GuestAddress>(at);
}

GuestAddress scratch_copy(const void* bytes, u32 n) {
    GuestAddress at = scratch_alloc(n);
    if (n) std::memcpy(host_at(at), bytes, n);
    return at;
}

// Gives up everything allocated since the mark was taken, so nested users must reset in reverse
// order. Pointers handed out after the mark must no longer be used.
void scratch_reset(u32 mark) {
    HostThreadState& t = host_thread();
    if (t.scratch_base == 0) return;
    // A mark outside the area (0 included) goes back to its start.
    if (mark < t.scratch_base || u64{mark} > u64{t.scratch_base} + kScratchSize)
        mark = t.scratch_base;
    t.scratch_mark = mark;
}

void scratch_release() {
    HostThreadState& t = host_thread();
    if (t.scratch_base == 0) return;
    {
        std::lock_guard<std::mutex> lock(memory_mutex);
        // The region is marked Scratch, so it goes only with owned_too set.
        region_free_locked(t.scratch_base - kHeaderSize, true);
    }
    // A base of 0 makes the next scratch_alloc set up a new area.
    t.scratch_base = 0;
    t.scratch_mark = 0;
}

GuestAddress to_guest_string(const char* text) {
    uintptr_t p = reinterpret_cast<uintptr_t>(text);
    // Atoms and ordinals stand in string arguments below 0x10000.
    if (p < kRegionGranularity) return static_cast<GuestAddress>(p);
    guest_memory_reserve();
    uintptr_t base = reinterpret_cast<uintptr_t>(reservation_base());
    // Text already in guest memory is passed on by address without a copy, so the guest sees the
    // caller's own bytes.
    if (p >= base && p - base < kGuestSpaceSize) return static_cast<GuestAddress>(p - base);
    size_t n = std::strlen(text) + 1;
    // Compared at full width before the cast to u32, which would cut a huge length to a small one.
    if (n > kScratchSize) win32hle_fatal("guest scratch exhausted (%zu bytes)", n);
    // The copy lives in scratch and ends with the next reset to an earlier mark; guest_strdup
    // gives one that lasts.
    return scratch_copy(text, static_cast<u32>(n));
}

GuestAddress to_guest(const void* host) {
    uintptr_t p = reinterpret_cast<uintptr_t>(host);
    uintptr_t base = reinterpret_cast<uintptr_t>(reservation_base());
    // A host pointer outside the reservation has no guest address, so the program stops here
    // instead of passing on a meaningless number. The same happens before the reservation exists.
    if (!base || p < base || p - base >= kGuestSpaceSize) host_pointer_fault(host);
    return static_cast<GuestAddress>(p - base);
}

void host_pointer_fault(const void* host) {
    win32hle_fatal("host pointer %p handed to the guest (not in guest memory at %p)", host,
                   static_cast<void*>(reservation_base()));
}
