// The Virtual, Heap, Local and Global shims through their thunks, on the
// real guest memory.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/boot_tables.h"
#include "runtime/guest_memory.h"
#include "runtime/kernel32_runtime.h"
#include "tests/support/shim_harness.h"

namespace {

// Calls the memory shims by name with raw u32 arguments and checks eax, the last error and the
// guest memory they leave behind. reserve makes a region that later calls commit, clear, query or
// free, and query reads a region's state back as a MemoryInfo. fill and all_bytes lay down a
// pattern and show which bytes a call changed, while guest_region_count before and after a call
// shows whether a region was made, freed or leaked. The heap tests share one guest heap, and the
// Local and Global tests run the same bodies once for each family of shim names.
constexpr u32 kNotEnoughMemory = 8;
constexpr u32 kInvalidParameter = 87;
constexpr u32 kInvalidAddress = 487;

constexpr u32 kMemCommit = 0x1000;
constexpr u32 kMemReserve = 0x2000;
constexpr u32 kMemDecommit = 0x4000;
constexpr u32 kMemRelease = 0x8000;
constexpr u32 kMemFree = 0x10000;
constexpr u32 kMemPrivate = 0x20000;
constexpr u32 kPageNoAccess = 1;
constexpr u32 kPageReadWrite = 4;
constexpr u32 kHeapZeroMemory = 0x8;
constexpr u32 kHeapReallocInPlaceOnly = 0x10;
constexpr u32 kZeroInit = 0x40;

class Kernel32Memory : public testing::Test {
protected:
    void SetUp() override { harness_register_kernel32(); }

    // Asks for a reservation without access, yet the tests read and write the result at once: a
    // reserved region is already usable memory here. With at left at 0 the shim picks the address;
    // otherwise the answer can lie below at, as 0x30001000 gives 0x30000000. A failure is reported
    // but 0 is still returned.
    static u32 reserve(u32 size, u32 at = 0) {
        u32 base = call_stdcall("VirtualAlloc", {at, size, kMemReserve, kPageNoAccess}).eax;
        EXPECT_NE(base, 0u);
        return base;
    }
};

// Read straight out of guest memory, so the field order is the layout VirtualQuery writes. Seven
// u32 fields without padding make 28 bytes, the least room that call accepts.
struct MemoryInfo {
    u32 base_address, allocation_base, allocation_protect, region_size, state, protect, type;
};

// Expects the success answer, the number of bytes written, and that the shim popped its three
// arguments. It is therefore only for queries that succeed; the failing ones call VirtualQuery
// directly.
MemoryInfo query(u32 address) {
    const GuestAddress info = alloc_guest_buffer(sizeof(MemoryInfo));
    ShimCall c = run_shim("VirtualQuery", {address, info, sizeof(MemoryInfo)});
    EXPECT_EQ(c.eax, sizeof(MemoryInfo));
    EXPECT_TRUE(pops_stdcall(c, 3));
    return guest_read<MemoryInfo>(info);
}

// Writes through a single host pointer, so the whole range must be committed guest memory.
void fill(u32 address, u8 value, u32 length) { std::memset(guest_ptr(address), value, length); }

bool all_bytes(u32 address, u8 value, u32 length) {
    for (u32 i = 0; i < length; ++i)
        if (guest_read8(address + i) != value) return false;
    return true;
}

TEST_F(Kernel32Memory, VirtualAllocGivesUsableAlignedMemoryWhateverTheProtection) {
    // One byte is asked for, but the size is rounded up to a page: the write at offset 4092 uses
    // the last four bytes of the 4096.
    const u32 base = reserve(1);
    EXPECT_EQ(base % 0x10000, 0u);
    EXPECT_GE(base, 0x10000000u);
    guest_write32(base, 0x12345678);
    guest_write32(base + 4092, 0x9ABCDEF0);
    EXPECT_EQ(guest_read32(base), 0x12345678u);
    EXPECT_EQ(guest_read32(base + 4092), 0x9ABCDEF0u);
}

TEST_F(Kernel32Memory, VirtualAllocInsideARegionAnswersItsPageWithoutANewRegion) {
    const u32 base = reserve(3 * 4096);
    const u32 regions = guest_region_count();
    // The address is rounded down to its page, 0x1234 to 0x1000, and that page is the answer, not
    // the region's base.
    EXPECT_EQ(call_stdcall("VirtualAlloc", {base + 0x1234, 0x100, kMemCommit, kPageReadWrite}).eax,
              base + 0x1000);
    // Up to the region's last byte is still inside.
    EXPECT_EQ(call_stdcall("VirtualAlloc", {base + 0x2000, 0x1000, kMemCommit, kPageReadWrite}).eax,
              base + 0x2000);
    EXPECT_EQ(guest_region_count(), regions);
}

// A commit that runs past its reservation would hand out memory that belongs
// to a neighbour or to nobody.
TEST_F(Kernel32Memory, VirtualAllocRefusesARangeThatLeavesItsRegion) {
    const u32 base = reserve(2 * 4096);
    const u32 regions = guest_region_count();
    struct Case {
        u32 offset, size;
    };
    // The region is 0x2000 bytes long. 0x1800+0x1000 ends at 0x2800, and the next two cases both
    // end at 0x2001, one byte too far. In the last, 0x1000+0xFFFFFFFF wraps to 0xFFF in 32 bits,
    // so a check on the sum alone would let it pass.
    for (const Case& c :
         {Case{0x1800, 0x1000}, Case{0, 0x2001}, Case{0x1FFF, 2}, Case{0x1000, 0xFFFFFFFF}}) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << " size " << c.size);
        ShimCall r =
            call_stdcall("VirtualAlloc", {base + c.offset, c.size, kMemCommit, kPageReadWrite});
        EXPECT_EQ(r.eax, 0u);
        EXPECT_EQ(r.last_error, kInvalidAddress);
    }
    EXPECT_EQ(guest_region_count(), regions);
}

// Reserving at an address that is not 64 KB aligned starts the region lower;
// committing what was asked for must still work.
TEST_F(Kernel32Memory, VirtualAllocAtAnUnalignedAddressCoversTheRangeAskedFor) {
    const u32 at = 0x30001000;
    EXPECT_EQ(reserve(0xF000, at), 0x30000000u);
    // The range ends at 0x30010000. A region of only 0xF000 bytes from the lowered base 0x30000000
    // would end at 0x3000F000 and miss the last page, so the region must also grow by the 0x1000
    // it starts early.
    EXPECT_EQ(call_stdcall("VirtualAlloc", {at, 0xF000, kMemCommit, kPageReadWrite}).eax, at);
    EXPECT_EQ(query(at).region_size, 0xF000u);
}

TEST_F(Kernel32Memory, VirtualAllocFailures) {
    ShimCall zero = call_stdcall("VirtualAlloc", {0, 0, kMemCommit, kPageReadWrite});
    EXPECT_EQ(zero.eax, 0u);
    EXPECT_EQ(zero.last_error, kInvalidParameter);

    // Rounding 0xFFFFF001 up to a page gives 2^32, which is 0 in a u32. The call must fail for
    // lack of memory and not go on with a size of 0.
    ShimCall huge = call_stdcall("VirtualAlloc", {0, 0xFFFFF001, kMemCommit, kPageReadWrite});
    EXPECT_EQ(huge.eax, 0u);
    EXPECT_EQ(huge.last_error, kNotEnoughMemory);

    // A wanted address that is taken (here by the heap) is not granted.
    const GuestAddress block = put_guest_string("taken");
    // The heap's memory is not a region made by VirtualAlloc, so this does not count as a commit
    // inside an existing region, which would succeed.
    ShimCall taken = call_stdcall("VirtualAlloc", {block, 16, kMemCommit, kPageReadWrite});
    EXPECT_EQ(taken.eax, 0u);
    EXPECT_EQ(taken.last_error, kNotEnoughMemory);
}

TEST_F(Kernel32Memory, VirtualFreeReleasesTheWholeRegionFromAnyAddressInIt) {
    const u32 base = reserve(3 * 4096);
    const u32 regions = guest_region_count();
    // Neither the address nor the size has to match the reservation: a release finds the region
    // that holds base + 0x1800, ignores the 0x10 and frees all three pages.
    EXPECT_EQ(call_stdcall("VirtualFree", {base + 0x1800, 0x10, kMemRelease}).eax, 1u);
    EXPECT_EQ(guest_region_count(), regions - 1);
    EXPECT_FALSE(guest_range_committed(base, 1));
    EXPECT_EQ(query(base).state, kMemFree);

    ShimCall again = call_stdcall("VirtualFree", {base, 0, kMemRelease});
    EXPECT_EQ(again.eax, 0u);
    EXPECT_EQ(again.last_error, kInvalidParameter);
    // The address range is free for the next request.
    EXPECT_EQ(reserve(4096, base), base);
}

TEST_F(Kernel32Memory, VirtualFreeDecommitZeroesTheRangeAndLeavesItUsable) {
    const u32 base = reserve(4 * 4096);
    fill(base, 0xAA, 4 * 4096);
    EXPECT_EQ(call_stdcall("VirtualFree", {base + 0x1010, 0x1000, kMemDecommit}).eax, 1u);
    // From the page of the address to the page after its end.
    EXPECT_TRUE(all_bytes(base, 0xAA, 0x1000));
    // The range from 0x1010 to 0x2010 touches the pages at 0x1000 and 0x2000, so a request for
    // 0x1000 bytes clears 0x2000.
    EXPECT_TRUE(all_bytes(base + 0x1000, 0, 0x2000));
    EXPECT_TRUE(all_bytes(base + 0x3000, 0xAA, 0x1000));
    // No new commit comes before this write: decommitted pages stay in the region.
    guest_write32(base + 0x1000, 7);
    EXPECT_EQ(guest_read32(base + 0x1000), 7u);

    // Size 0 runs to the region's end.
    EXPECT_EQ(call_stdcall("VirtualFree", {base + 0x3000, 0, kMemDecommit}).eax, 1u);
    EXPECT_TRUE(all_bytes(base + 0x3000, 0, 0x1000));
    // Any other free type does nothing.
    fill(base, 0xAA, 4096);
    EXPECT_EQ(call_stdcall("VirtualFree", {base, 4096, 0}).eax, 1u);
    EXPECT_TRUE(all_bytes(base, 0xAA, 4096));
}

// The next region's memory lies right after this one's in guest memory: a
// decommit that runs past the end must not clear it.
TEST_F(Kernel32Memory, VirtualFreeDecommitRefusesARangeThatLeavesItsRegion) {
    // Both regions are exactly 64 KB, the alignment of a region's base, so the second can start
    // where the first ends, with no gap to hide an overrun.
    const u32 base = reserve(0x10000);
    const u32 next = reserve(0x10000, base + 0x10000);
    ASSERT_EQ(next, base + 0x10000);
    fill(base, 0xAA, 0x10000);
    fill(next, 0xBB, 0x10000);

    // 0xF000+0x2000 ends at 0x11000, one page into the next region. The call is refused as a
    // whole: even the page that lies inside the first region keeps its 0xAA.
    ShimCall r = call_stdcall("VirtualFree", {base + 0xF000, 0x2000, kMemDecommit});
    EXPECT_EQ(r.eax, 0u);
    EXPECT_EQ(r.last_error, kInvalidAddress);
    EXPECT_TRUE(all_bytes(base, 0xAA, 0x10000));
    EXPECT_TRUE(all_bytes(next, 0xBB, 0x10000));

    // An address in no region gives a different error from a range that starts in a region and
    // runs out of it.
    ShimCall nowhere = call_stdcall("VirtualFree", {0x6F000000, 0x1000, kMemDecommit});
    EXPECT_EQ(nowhere.eax, 0u);
    EXPECT_EQ(nowhere.last_error, kInvalidParameter);
}

TEST_F(Kernel32Memory, VirtualQueryOfARegionReportsTheRestOfIt) {
    const u32 base = reserve(3 * 4096);
    // 0x1234 rounds down to the page at 0x1000, and from there 0x3000 - 0x1000 = 0x2000 bytes
    // remain. The region was only reserved, with no access, but is reported as committed and
    // read-write, which is how it behaves.
    const MemoryInfo m = query(base + 0x1234);
    EXPECT_EQ(m.base_address, base + 0x1000);
    EXPECT_EQ(m.allocation_base, base);
    EXPECT_EQ(m.allocation_protect, kPageReadWrite);
    EXPECT_EQ(m.region_size, 0x2000u);
    EXPECT_EQ(m.state, kMemCommit);
    EXPECT_EQ(m.protect, kPageReadWrite);
    EXPECT_EQ(m.type, kMemPrivate);
}

TEST_F(Kernel32Memory, VirtualQueryOfMemoryOutsideTheTable) {
    // Committed memory the shims did not make: one read-write page.
    const GuestAddress block = put_guest_string("heap");
    // With no region to measure, the base is the address rounded down to 4 KB, the allocation base
    // the address rounded down to 64 KB, and the size a single page.
    const MemoryInfo heap = query(block);
    EXPECT_EQ(heap.base_address, block & ~0xFFFu);
    EXPECT_EQ(heap.allocation_base, block & ~0xFFFFu);
    EXPECT_EQ(heap.region_size, 4096u);
    EXPECT_EQ(heap.state, kMemCommit);
    EXPECT_EQ(heap.protect, kPageReadWrite);

    // Memory in no region is free: a guest that probes must not touch it.
    const u32 nowhere = 0x6F001234;
    // The expectations below hold only while nothing is committed at this address, so the test
    // stops here if something is.
    ASSERT_FALSE(guest_range_committed(nowhere, 1));
    const MemoryInfo free = query(nowhere);
    EXPECT_EQ(free.base_address, 0x6F001000u);
    EXPECT_EQ(free.state, kMemFree);
    EXPECT_EQ(free.protect, kPageNoAccess);
    EXPECT_EQ(free.region_size, 4096u);
}

TEST_F(Kernel32Memory, VirtualQueryWithoutRoomWritesNothing) {
    // The buffer is also the address asked about, so the query itself has a valid target and only
    // the room is wrong: 27 is one byte less than a MemoryInfo needs. The 0x55 pattern shows that
    // no part of the answer was written.
    const GuestAddress info = put_guest_bytes(std::string(28, '\x55').data(), 28);
    EXPECT_EQ(call_stdcall("VirtualQuery", {info, info, 27}).eax, 0u);
    EXPECT_TRUE(all_bytes(info, 0x55, 28));
    EXPECT_EQ(call_stdcall("VirtualQuery", {info, 0, 28}).eax, 0u);
}

TEST_F(Kernel32Memory, VirtualProtectReportsReadWriteAndChangesNothing) {
    const u32 base = reserve(4096);
    const GuestAddress old = alloc_guest_buffer(4);
    // The old protection is reported as read-write, and the write below still works after no
    // access was asked for. A null pointer for the old protection is accepted as well.
    EXPECT_EQ(call_stdcall("VirtualProtect", {base, 4096, kPageNoAccess, old}).eax, 1u);
    EXPECT_EQ(guest_read32(old), kPageReadWrite);
    guest_write32(base, 1);
    EXPECT_EQ(call_stdcall("VirtualProtect", {base, 4096, kPageNoAccess, 0}).eax, 1u);
}

// Memory that is not there is bad whatever its address; a read-only view
// is good to read and bad to write; a length of 0 is never bad.
TEST_F(Kernel32Memory, BadPointerChecksAnswerFromTheCommittedRegions) {
    // Two 64 KB regions at fixed addresses: one stays writable, the other is made read-only to
    // stand in for a view.
    const u32 region = guest_region_alloc(0x31000000, 0x10000);
    const u32 view = guest_region_alloc(0x31100000, 0x10000);
    ASSERT_EQ(region, 0x31000000u);
    ASSERT_TRUE(guest_region_set_writable(view, false));
    const u32 end = region + 0x10000;
    struct Case {
        const char* name;
        u32 pointer, size, bad;
    };
    // Four bytes at end - 4 stop exactly at the region's end and are good; five are one too many.
    // 0xFFFFFFF0 + 0x20 wraps to 0x10, so the end must not be compared after a 32-bit sum. Size 0
    // is good even at null. The thunk area is bad to read, although the thunks in it are good code
    // pointers below.
    for (const Case& c :
         {Case{"IsBadReadPtr", 0, 4, 1}, Case{"IsBadReadPtr", 0, 0, 0},
          Case{"IsBadReadPtr", 0xFFFF, 1, 1}, Case{"IsBadReadPtr", region, 4, 0},
          Case{"IsBadReadPtr", end - 4, 4, 0}, Case{"IsBadReadPtr", end - 4, 5, 1},
          Case{"IsBadReadPtr", end, 1, 1}, Case{"IsBadReadPtr", end, 0, 0},
          Case{"IsBadReadPtr", 0x10000, 4, 1}, Case{"IsBadReadPtr", kThunkBase, 4, 1},
          Case{"IsBadReadPtr", 0xFFFFFFF0, 0x20, 1}, Case{"IsBadReadPtr", view, 16, 0},
          Case{"IsBadWritePtr", 0, 4, 1}, Case{"IsBadWritePtr", region, 0x10000, 0},
          Case{"IsBadWritePtr", end - 2, 4, 1}, Case{"IsBadWritePtr", view, 16, 1},
          Case{"IsBadWritePtr", view, 0, 0}}) {
        SCOPED_TRACE(testing::Message()
                     << c.name << "(" << std::hex << c.pointer << ", " << c.size << ")");
        EXPECT_EQ(call_stdcall(c.name, {c.pointer, c.size}).eax, c.bad);
    }
    EXPECT_EQ(call_stdcall("IsBadCodePtr", {0xFFFF}).eax, 1u);
    EXPECT_EQ(call_stdcall("IsBadCodePtr", {0x10000}).eax, 1u);
    // Committed memory counts as good code here, whether or not it holds instructions.
    EXPECT_EQ(call_stdcall("IsBadCodePtr", {region + 8}).eax, 0u);
    // A shim's thunk is code the guest may call; between thunks is nothing.
    EXPECT_EQ(call_stdcall("IsBadCodePtr", {shim_thunk_by_name("GetTickCount")}).eax, 0u);
    EXPECT_EQ(call_stdcall("IsBadCodePtr", {shim_thunk_by_name("GetTickCount") + 4}).eax, 1u);
    EXPECT_EQ(call_stdcall("FlushInstructionCache", {0xFFFFFFFF, 0, 0}).eax, 1u);
}

TEST_F(Kernel32Memory, EveryHeapIsTheOneGuestHeap) {
    // HeapCreate hands out the same value 1 as GetProcessHeap, so the handle cannot tell heaps
    // apart.
    EXPECT_EQ(call_stdcall("GetProcessHeap", {}).eax, 1u);
    EXPECT_EQ(call_stdcall("HeapCreate", {0, 0x10000, 0}).eax, 1u);
    EXPECT_EQ(call_stdcall("HeapDestroy", {1}).eax, 1u);
    EXPECT_EQ(call_stdcall("HeapValidate", {1, 0, 0}).eax, 1u);
}

TEST_F(Kernel32Memory, HeapAllocZeroesOnRequestAndRecordsTheLengthAsked) {
    // A recycled block shows whether it was cleared.
    const u32 first = call_stdcall("HeapAlloc", {1, 0, 100}).eax;
    ASSERT_NE(first, 0u);
    fill(first, 0xAA, 100);
    EXPECT_EQ(call_stdcall("HeapFree", {1, 0, first}).eax, 1u);
    const u32 zeroed = call_stdcall("HeapAlloc", {1, kHeapZeroMemory, 100}).eax;
    // The test depends on the freed block coming straight back for the same size. With another
    // block, zeros could simply be memory that was never used.
    EXPECT_EQ(zeroed, first);
    EXPECT_TRUE(all_bytes(zeroed, 0, 100));
    // The size is the length asked for, not what the allocator may have rounded it to.
    EXPECT_EQ(call_stdcall("HeapSize", {1, 0, zeroed}).eax, 100u);

    fill(zeroed, 0xAA, 100);
    call_stdcall("HeapFree", {1, 0, zeroed});
    const u32 kept = call_stdcall("HeapAlloc", {1, 0, 100}).eax;
    EXPECT_EQ(kept, first);
    // Without the zero flag the old contents show through. Only a byte in the middle is looked at,
    // so nothing is claimed about the block's ends.
    EXPECT_EQ(guest_read8(kept + 50), 0xAA);
}

TEST_F(Kernel32Memory, HeapAllocFailureSetsNotEnoughMemory) {
    // The size is 16 short of 2^32, so a header or rounding added to it in 32 bits can wrap to a
    // small number and make the request look possible.
    ShimCall r = call_stdcall("HeapAlloc", {1, 0, 0xFFFFFFF0});
    EXPECT_EQ(r.eax, 0u);
    EXPECT_EQ(r.last_error, kNotEnoughMemory);
}

TEST_F(Kernel32Memory, HeapFreeAnswersTrueAlsoForForeignPointers) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(call_stdcall("HeapFree", {1, 0, 0}).eax, 1u);
    const std::string quiet = testing::internal::GetCapturedStderr();
    EXPECT_EQ(quiet, "");

    const u32 base = reserve(4096);
    testing::internal::CaptureStderr();
    // The address is committed memory but no heap block. The free is logged and otherwise passes
    // as a success, while a null pointer passes without a word.
    EXPECT_EQ(call_stdcall("HeapFree", {1, 0, base + 64}).eax, 1u);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("free of a block this heap did not hand out"), std::string::npos);
}

TEST_F(Kernel32Memory, HeapReAllocMovesGrowsAndZeroes) {
    const u32 block = call_stdcall("HeapAlloc", {1, 0, 16}).eax;
    fill(block, 0x11, 16);
    // The zero flag applies only to the growth: the first 16 bytes are carried over and the 4984
    // after them are cleared.
    const u32 moved = call_stdcall("HeapReAlloc", {1, kHeapZeroMemory, block, 5000}).eax;
    ASSERT_NE(moved, 0u);
    EXPECT_NE(moved, block);
    EXPECT_TRUE(all_bytes(moved, 0x11, 16));
    EXPECT_TRUE(all_bytes(moved + 16, 0, 5000 - 16));
    EXPECT_EQ(call_stdcall("HeapSize", {1, 0, moved}).eax, 5000u);
}

TEST_F(Kernel32Memory, HeapReAllocInPlaceOnlyShrinksButNeverGrows) {
    const u32 block = call_stdcall("HeapAlloc", {1, 0, 100}).eax;
    // One byte more than the recorded length is already refused, and the refusal leaves the block
    // and its length as they were.
    ShimCall grow = call_stdcall("HeapReAlloc", {1, kHeapReallocInPlaceOnly, block, 101});
    EXPECT_EQ(grow.eax, 0u);
    EXPECT_EQ(grow.last_error, kNotEnoughMemory);
    EXPECT_EQ(call_stdcall("HeapSize", {1, 0, block}).eax, 100u);

    EXPECT_EQ(call_stdcall("HeapReAlloc", {1, kHeapReallocInPlaceOnly, block, 40}).eax, block);
    EXPECT_EQ(call_stdcall("HeapSize", {1, 0, block}).eax, 40u);

    const u32 base = reserve(4096);
    // A size of 1 would be a shrink for nearly any block, so the refusal comes from the pointer
    // and not from the size.
    ShimCall foreign = call_stdcall("HeapReAlloc", {1, kHeapReallocInPlaceOnly, base + 64, 1});
    EXPECT_EQ(foreign.eax, 0u);
    EXPECT_EQ(foreign.last_error, kNotEnoughMemory);
}

TEST_F(Kernel32Memory, HeapSizeOfAPointerTheHeapDidNotHandOut) {
    const u32 base = reserve(4096);
    // HeapSize reports failure as 0xFFFFFFFF, where LocalSize and GlobalSize answer 0 for the same
    // kind of pointer.
    EXPECT_EQ(call_stdcall("HeapSize", {1, 0, base + 64}).eax, 0xFFFFFFFFu);
    EXPECT_EQ(call_stdcall("HeapSize", {1, 0, 0}).eax, 0xFFFFFFFFu);
}

// The Local and Global families behave the same, with handles that are the
// blocks' addresses.
struct Family {
    // These are shim names for call_stdcall. The values in INSTANTIATE_TEST_SUITE_P are given by
    // position, so the order of the fields must match them.
    const char* alloc;
    const char* free;
    const char* realloc;
    const char* lock;
    const char* unlock;
    const char* size;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Family.
// Without it the parameter would be printed as raw bytes.
void PrintTo(const Family& f, std::ostream* os) { *os << f.alloc; }

// Inherits the shim registration and reserve from Kernel32Memory. WithParamInterface adds GetParam
// without a second testing::Test base.
class Kernel32LocalGlobal : public Kernel32Memory, public testing::WithParamInterface<Family> {};

TEST_P(Kernel32LocalGlobal, HandlesAreTheBlocksThemselves) {
    const Family& f = GetParam();
    const u32 block = call_stdcall(f.alloc, {0x2, 64}).eax;  // LMEM_MOVEABLE changes nothing
    ASSERT_NE(block, 0u);
    EXPECT_EQ(call_stdcall(f.lock, {block}).eax, block);
    EXPECT_EQ(call_stdcall(f.unlock, {block}).eax, 1u);
    EXPECT_EQ(call_stdcall(f.size, {block}).eax, 64u);

    fill(block, 0x22, 64);
    // Growing from 64 to 200 bytes keeps the first 64 and clears the 136 new ones.
    const u32 grown = call_stdcall(f.realloc, {block, 200, kZeroInit}).eax;
    ASSERT_NE(grown, 0u);
    EXPECT_TRUE(all_bytes(grown, 0x22, 64));
    EXPECT_TRUE(all_bytes(grown + 64, 0, 136));
    EXPECT_EQ(call_stdcall(f.size, {grown}).eax, 200u);
    // Success is 0 here, the reverse of HeapFree, which answers 1.
    EXPECT_EQ(call_stdcall(f.free, {grown}).eax, 0u);
}

TEST_P(Kernel32LocalGlobal, ZeroInitClearsARecycledBlock) {
    const Family& f = GetParam();
    const u32 first = call_stdcall(f.alloc, {0, 48}).eax;
    fill(first, 0xAA, 48);
    call_stdcall(f.free, {first});
    const u32 again = call_stdcall(f.alloc, {kZeroInit, 48}).eax;
    EXPECT_EQ(again, first);
    EXPECT_TRUE(all_bytes(again, 0, 48));
}

TEST_P(Kernel32LocalGlobal, FailuresAnswerZeroWithoutALastError) {
    const Family& f = GetParam();
    ShimCall r = call_stdcall(f.alloc, {0, 0xFFFFFFF0});
    EXPECT_EQ(r.eax, 0u);
    // HeapAlloc sets kNotEnoughMemory for this same size; here the value from before the call
    // stays, so the failure shows in eax alone.
    EXPECT_EQ(r.last_error, kStaleError);
    const u32 base = reserve(4096);
    EXPECT_EQ(call_stdcall(f.size, {base + 64}).eax, 0u);
    EXPECT_EQ(call_stdcall(f.realloc, {base + 64, 10, 0}).eax, 0u);
}

INSTANTIATE_TEST_SUITE_P(Families, Kernel32LocalGlobal,
                         testing::Values(Family{"LocalAlloc", "LocalFree", "LocalReAlloc",
                                                "LocalLock", "LocalUnlock", "LocalSize"},
                                         Family{"GlobalAlloc", "GlobalFree", "GlobalReAlloc",
                                                "GlobalLock", "GlobalUnlock", "GlobalSize"}),
                         [](const testing::TestParamInfo<Family>& info) {
                             // The result becomes part of the test names, which must be unique and
                             // hold only letters, digits or underscores. "GlobalAlloc" cuts to
                             // "Globa" and so takes the other branch.
                             return std::string(info.param.alloc).substr(0, 5) == "Local"
                                        ? "Local"
                                        : "Global";
                         });

TEST_F(Kernel32Memory, GlobalHandleAnswersThePointer) {
    // The test allocates nothing at this address: the argument comes back as it is, without a look
    // at the heap.
    EXPECT_EQ(call_stdcall("GlobalHandle", {0x10203040}).eax, 0x10203040u);
}

TEST_F(Kernel32Memory, VirtualAllocTraceLine) {
    // The flag is global, so it is set for this one call only and cleared before the check.
    trace_flag = 1;
    testing::internal::CaptureStderr();
    const u32 base = call_stdcall("VirtualAlloc", {0, 0x1801, kMemCommit, kPageReadWrite}).eax;
    const std::string log = testing::internal::GetCapturedStderr();
    trace_flag = 0;
    char want[80];
    // The line shows the size after rounding, 0x1801 up to 0x2000, and then the allocation type;
    // the protection is not in it.
    std::snprintf(want, sizeof want, "[hle] VirtualAlloc(00000000, 2000, 1000) = %08X\n", base);
    EXPECT_NE(log.find(want), std::string::npos) << log;
}

}  // namespace
