#include "runtime/kernel32_memory.h"

#include "runtime/guest_access.h"
#include "runtime/guest_memory.h"
#include "runtime/kernel32_runtime.h"
#include "runtime/log.h"
#include "runtime/shim.h"

namespace {

constexpr u32 kErrorNotEnoughMemory = 8;
constexpr u32 kErrorInvalidParameter = 87;
constexpr u32 kErrorInvalidAddress = 487;
constexpr u32 kErrorNoAccess = 998;

constexpr u32 kPageSize = 4096;
constexpr u32 kProcessHeap = 1;
constexpr u32 kMemCommit = 0x1000;
constexpr u32 kMemDecommit = 0x4000;
constexpr u32 kMemRelease = 0x8000;
constexpr u32 kMemFree = 0x10000;
constexpr u32 kMemPrivate = 0x20000;
constexpr u32 kPageNoAccess = 1;
constexpr u32 kPageReadWrite = 4;
constexpr u32 kHeapZeroMemory = 0x8;
constexpr u32 kHeapReallocInPlaceOnly = 0x10;
constexpr u32 kMemZeroInit = 0x40;  // LMEM_ZEROINIT and GMEM_ZEROINIT
constexpr u32 kMemoryInfoSize = 28;

// The regions VirtualAlloc made; size 0 marks a free entry.
struct VirtualRegion {
    u32 base;
    u32 size;
};
VirtualRegion virtual_regions[kVirtualRegionSlots];

u64 page_down(u64 address) { return address & ~u64{kPageSize - 1}; }
u64 page_up(u64 address) { return (address + kPageSize - 1) & ~u64{kPageSize - 1}; }
u64 region_end(const VirtualRegion& r) { return u64{r.base} + r.size; }

VirtualRegion* virtual_region_holding(u32 address) {
    for (VirtualRegion& r : virtual_regions)
        if (r.size != 0 && r.base <= address && address < region_end(r)) return &r;
    return nullptr;
}

// A full table still leaves the region made, only unknown to later calls.
void virtual_region_enter(u32 base, u32 size) {
    for (VirtualRegion& r : virtual_regions) {
        if (r.size != 0) continue;
        r = VirtualRegion{base, size};
        return;
    }
}

// Guest address 0 is the null pointer, not the payload at guest_base.
void* heap_payload(GuestAddress address) { return address ? guest_ptr(address) : nullptr; }
GuestAddress heap_address(void* payload) { return payload ? to_guest(payload) : 0; }

u32 heap_alloc(u32 length, bool zero) { return heap_address(guest_heap_alloc(length, zero)); }

u32 heap_realloc(GuestAddress block, u32 length, bool zero) {
    return heap_address(guest_heap_realloc(heap_payload(block), length, zero));
}

u32 recorded_length(GuestAddress block, u32 otherwise) {
    void* payload = heap_payload(block);
    return is_heap_block(payload) ? heap_block_length(payload) : otherwise;
}

}  // namespace

void GetProcessHeap() { shim_return(kProcessHeap, 0); }
void HeapCreate() { shim_return(kProcessHeap, 3); }
void HeapDestroy() { shim_return(1, 1); }
void HeapValidate() { shim_return(1, 3); }

void HeapAlloc() {
    const u32 flags = shim_arg(2);
    u32 block = heap_alloc(shim_arg(3), (flags & kHeapZeroMemory) != 0);
    shim_return(block ? block : win32_fail(kErrorNotEnoughMemory, 0), 3);
}

// The heap refuses (and logs) a block it did not hand out; the game is told
// it went well either way.
void HeapFree() {
    guest_heap_free(heap_payload(shim_arg(3)));
    shim_return(1, 3);
}

void HeapReAlloc() {
    const u32 flags = shim_arg(2);
    const GuestAddress block = shim_arg(3);
    const u32 length = shim_arg(4);
    if ((flags & kHeapReallocInPlaceOnly) == 0) {
        shim_return(heap_realloc(block, length, (flags & kHeapZeroMemory) != 0), 4);
        return;
    }
    // A block never grows in place: only a shrink keeps its address.
    void* payload = heap_payload(block);
    if (!is_heap_block(payload) || heap_block_length(payload) < length) {
        shim_return(win32_fail(kErrorNotEnoughMemory, 0), 4);
        return;
    }
    heap_block_shrink(payload, length);
    shim_return(block, 4);
}

void HeapSize() { shim_return(recorded_length(shim_arg(3), 0xFFFFFFFF), 3); }

void LocalAlloc() { shim_return(heap_alloc(shim_arg(2), (shim_arg(1) & kMemZeroInit) != 0), 2); }

void LocalFree() {
    guest_heap_free(heap_payload(shim_arg(1)));
    shim_return(0, 1);
}

void LocalReAlloc() {
    shim_return(heap_realloc(shim_arg(1), shim_arg(2), (shim_arg(3) & kMemZeroInit) != 0), 3);
}

void LocalLock() { shim_return(shim_arg(1), 1); }
void LocalUnlock() { shim_return(1, 1); }
void LocalSize() { shim_return(recorded_length(shim_arg(1), 0), 1); }

void GlobalAlloc() { LocalAlloc(); }
void GlobalFree() { LocalFree(); }
void GlobalReAlloc() { LocalReAlloc(); }
void GlobalLock() { LocalLock(); }
void GlobalUnlock() { LocalUnlock(); }
void GlobalSize() { LocalSize(); }
void GlobalHandle() { shim_return(shim_arg(1), 1); }

void VirtualAlloc() {
    const u32 address = shim_arg(1);
    const u32 size = shim_arg(2);
    const u32 type = shim_arg(3);
    if (address != 0) {
        if (const VirtualRegion* r = virtual_region_holding(address)) {
            // Committing inside a reservation: its memory is already usable,
            // but only up to the reservation's end.
            const u64 end = page_up(u64{address} + size);
            if (end > region_end(*r)) {
                shim_return(win32_fail(kErrorInvalidAddress, 0), 4);
                return;
            }
            shim_return(static_cast<u32>(page_down(address)), 4);
            return;
        }
    }
    const u64 rounded = page_up(size);
    if (rounded == 0) {
        shim_return(win32_fail(kErrorInvalidParameter, 0), 4);
        return;
    }
    const GuestAddress base =
        rounded < u64{1} << 32 ? guest_region_alloc(address, static_cast<u32>(rounded)) : 0;
    if (base == 0) {
        shim_return(win32_fail(kErrorNotEnoughMemory, 0), 4);
        return;
    }
    // At an address that is not 64 KB aligned the region starts lower, and
    // must still reach the end the caller asked for.
    const u64 end = address != 0 ? page_up(u64{address} + size) : base + rounded;
    virtual_region_enter(base, static_cast<u32>(end - base));
    if (trace_flag)
        hle_log("[hle] VirtualAlloc(%08X, %X, %X) = %08X", address, static_cast<u32>(rounded), type,
                base);
    shim_return(base, 4);
}

void VirtualFree() {
    const u32 address = shim_arg(1);
    const u32 size = shim_arg(2);
    const u32 type = shim_arg(3);
    VirtualRegion* r = virtual_region_holding(address);
    if (!r) {
        shim_return(win32_fail(kErrorInvalidParameter, 0), 3);
        return;
    }
    if (type & kMemRelease) {
        // The whole region goes, whatever offset and size the caller gave.
        guest_region_free(r->base, r->size);
        *r = VirtualRegion{0, 0};
    } else if (type & kMemDecommit) {
        const u64 begin = page_down(address);
        const u64 end = size != 0 ? page_up(u64{address} + size) : region_end(*r);
        // Decommitting past the region would clear its neighbour's memory.
        if (end > region_end(*r) ||
            !guest_decommit(static_cast<u32>(begin), static_cast<u32>(end - begin))) {
            shim_return(win32_fail(kErrorInvalidAddress, 0), 3);
            return;
        }
    }
    shim_return(1, 3);
}

void VirtualProtect() {
    const GuestAddress old_protect = shim_arg(4);
    if (old_protect && !guest_put(old_protect, kPageReadWrite))
        return shim_return(win32_fail(kErrorNoAccess, 0), 4);
    shim_return(1, 4);
}

void VirtualQuery() {
    const u32 address = shim_arg(1);
    const GuestAddress info = shim_arg(2);
    if (info == 0 || shim_arg(3) < kMemoryInfoSize) {
        shim_return(0, 3);
        return;
    }
    struct {
        u32 base_address, allocation_base, allocation_protect, region_size, state, protect, type;
    } m{};
    static_assert(sizeof m == kMemoryInfoSize);
    m.base_address = static_cast<u32>(page_down(address));
    const VirtualRegion* r = virtual_region_holding(address);
    if (r || guest_region_find(address, nullptr, nullptr)) {
        // Memory the table does not know (heap, image, stacks) shows as one page.
        m.allocation_base = r ? r->base : address & ~0xFFFFu;
        m.allocation_protect = kPageReadWrite;
        m.region_size = r ? static_cast<u32>(region_end(*r) - m.base_address) : kPageSize;
        m.state = kMemCommit;
        m.protect = kPageReadWrite;
        m.type = kMemPrivate;
    } else {
        // A guest that probes memory must see what it may not touch.
        m.region_size = kPageSize;
        m.state = kMemFree;
        m.protect = kPageNoAccess;
    }
    if (!guest_put(info, m)) return shim_return(win32_fail(kErrorNoAccess, 0), 3);
    shim_return(kMemoryInfoSize, 3);
}

// Answered from the committed regions, so memory that is not there (or a
// read-only view, for writing) is bad; a length of 0 is never bad.
void IsBadReadPtr() {
    const u32 length = shim_arg(2);
    shim_return(length != 0 && !guest_range_ok(shim_arg(1), length) ? 1 : 0, 2);
}

void IsBadWritePtr() {
    const u32 length = shim_arg(2);
    shim_return(length != 0 && !guest_range_writable(shim_arg(1), length) ? 1 : 0, 2);
}

// A shim's thunk is code the guest may call, though no memory lies there.
void IsBadCodePtr() {
    const u32 address = shim_arg(1);
    const bool code = guest_range_ok(address, 1) || shim_name_by_thunk(address) != nullptr;
    shim_return(code ? 0 : 1, 1);
}
void FlushInstructionCache() { shim_return(1, 3); }
