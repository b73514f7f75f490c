// The guest's 4 GB address space: the reservation, its committed regions,
// the guest heap, per-thread scratch memory and guest_format.
#pragma once

#include <cstring>

#include "runtime/cpu_state.h"
#include "runtime/types.h"

constexpr u64 kGuestSpaceSize = 0x100000000ull;
// Never-committed band after the 4 GB, so an access that straddles the top
// of the guest space faults like any other uncommitted guest page.
constexpr u64 kGuestGuardSize = 0x1000000ull;
constexpr u32 kRegionGranularity = 0x10000;
constexpr u32 kMaxRegions = 8192;
constexpr u32 kAutoRegionStart = 0x10000000;
constexpr u32 kAutoRegionLimit = 0x7F000000;  // the shim thunks live above
constexpr u32 kHeapTag = 0x48454150;          // "PAEH" in memory order
constexpr u32 kHeapClassRegion = 255;
constexpr u32 kHeapMaxClassed = 0x7FF0;  // larger blocks get a region
constexpr u32 kHeapChunkSize = 0x100000;
constexpr u32 kScratchSize = 0x40000;

// Reserves the 4 GB once per process; every allocating entry point calls it.
void guest_memory_reserve();
// The reservation's base, safe to read without the big lock (null before).
u8* guest_reservation_base();

// Regions (64 KB granularity). A wanted address of 0 lets the allocator
// choose, first fit from 0x10000000, always below 0x7F000000.
GuestAddress guest_region_alloc(u32 wanted, u32 length);
// Frees the region starting exactly at start (length is not consulted).
// Heap chunks and scratch areas are kept: the host still writes into them.
void guest_region_free(u32 start, u32 length);
// The committed region holding address, if any. end is exclusive and taken
// modulo 2^32 (0 for a region that ends at 4 GB), so end - start is its size.
bool guest_region_find(u32 address, u32* start, u32* end, bool* writable = nullptr);
// Marks the region that starts exactly at start read-only or writable again,
// as a read-only file view over it is; the host protection is the caller's.
// False when no region starts there.
bool guest_region_set_writable(u32 start, bool writable);
// Whether [address, address + length) lies inside one committed region.
bool guest_range_committed(u32 address, u32 length);
u32 guest_region_count();
// A guest stack of length bytes with guard bytes below it that stay
// uncommitted and are never handed out, so an overflow faults instead of
// running into the block below. Answers the stack's lowest address, 0 when
// the automatic range has no room; guest_stack_free takes both back.
GuestAddress guest_stack_alloc(u32 length, u32 guard);
void guest_stack_free(GuestAddress base);
// Zeroes the range and gives its whole pages fresh zero-filled backing. A
// range not inside one committed region is left alone and answers false.
bool guest_decommit(u32 address, u32 length);

// The guest heap: size classes with free lists, large blocks in regions.
void* guest_heap_alloc(u32 length, bool zero);
void* guest_calloc(u32 length);
void guest_heap_free(void* payload);
void guest_free(void* payload);
void* guest_heap_realloc(void* payload, u32 length, bool zero);
bool is_heap_block(const void* payload);
u32 heap_block_length(const void* payload);
void heap_block_shrink(void* payload, u32 length);
GuestAddress guest_strdup(const char* text);
// Size class of a request (0 to 38), or kHeapClassRegion above 0x7FF0.
u32 heap_class_for(u32 length);
u32 heap_class_size(u32 cls);

// Per-thread scratch area for short-lived guest data built by shims.
u32 scratch_mark();
GuestAddress scratch_alloc(u32 n);
GuestAddress scratch_copy(const void* bytes, u32 n);
void scratch_reset(u32 mark);
// Gives the calling thread's scratch area back (at host thread end).
void scratch_release();

// Conversions between host pointers and guest addresses.
GuestAddress to_guest_string(const char* text);
GuestAddress to_guest(const void* host);
[[noreturn]] void host_pointer_fault(const void* host);

// printf-style formatting with the arguments in guest memory (wvsprintfA).
int guest_format(char* out, u32 size, const char* format, GuestAddress args);

// Host view of guest memory. No bounds check: every 32-bit address lies in
// the reservation, and uncommitted pages fault.
inline u8* guest_ptr(GuestAddress address) { return guest_cpu.guest_base + address; }
inline char* guest_str(GuestAddress address) {
    return reinterpret_cast<char*>(guest_cpu.guest_base + address);
}

template <class T>
inline T guest_read(GuestAddress address) {
    T value;
    std::memcpy(&value, guest_ptr(address), sizeof value);
    return value;
}

template <class T>
inline void guest_write(GuestAddress address, T value) {
    std::memcpy(guest_ptr(address), &value, sizeof value);
}

inline u8 guest_read8(GuestAddress a) { return guest_read<u8>(a); }
inline u16 guest_read16(GuestAddress a) { return guest_read<u16>(a); }
inline u32 guest_read32(GuestAddress a) { return guest_read<u32>(a); }
inline void guest_write8(GuestAddress a, u8 v) { guest_write<u8>(a, v); }
inline void guest_write16(GuestAddress a, u16 v) { guest_write<u16>(a, v); }
inline void guest_write32(GuestAddress a, u32 v) { guest_write<u32>(a, v); }
