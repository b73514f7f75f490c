/*
 * Exercises guest memory from the bottom up: 64 KB regions first, then decommit, the heap built on
 * regions, the per-thread scratch area and the host-to-guest pointer conversions. The tests call
 * the runtime directly and judge it by returned addresses, region counts, block headers read from
 * memory and captured stderr text. Regions, chunks and free lists are shared state that outlives a
 * call, and the expected values assume none exist when a test begins, so a test that inherits
 * another's regions would fail. Expected faults and fatal errors run in death-test children, which
 * leaves the parent's memory as it was.
 */
#include "runtime/guest_memory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime/mach.h"

namespace {

// The 16 bytes in front of a block's payload, in memory order: requested length, tag, size class
// and a word that stays 0. The layout must match what the heap writes, because tests both read
// headers through it and plant their own.
struct Header {
    u32 length, tag, cls, zero;
};

// Copies the header out instead of casting the pointer. The 16 bytes before the payload must be
// readable, so call it only on blocks the heap returned.
Header header_of(const void* payload) {
    Header h;
    std::memcpy(&h, static_cast<const u8*>(payload) - 16, sizeof h);
    return h;
}

GuestAddress addr(const void* payload) { return to_guest(payload); }

// Builds the full line, newline included. Callers compare it with everything captured from stderr,
// so a second message or a missing one fails the test too.
std::string refusal_line(const void* p) {
    char line[128];
    std::snprintf(line, sizeof line, "[win32hle] free of a block this heap did not hand out: %p\n",
                  p);
    return line;
}

// An exact message as a death-test pattern.
std::string exactly(const std::string& text) {
    std::string out;
    for (char c : text) {
        // Without the backslash, the parentheses in "(5 bytes)" would form a group and match text
        // that has no parentheses.
        if (std::strchr("\\^$.|?*+()[]{}", c)) out += '\\';
        out += c;
    }
    return out;
}

// Asked at run time because the decommit and guard tests place their edges on host pages, whose
// size differs between machines.
size_t page_size() { return static_cast<size_t>(::sysconf(_SC_PAGESIZE)); }

// ---------------------------------------------------------------- regions

TEST(GuestRegion, WantedAddresses) {
    // This region, 0x20000000 to 0x20020000, is the obstacle that the overlap rows below run into.
    ASSERT_EQ(guest_region_alloc(0x20000000, 0x20000), 0x20000000u);
    // An expected value of 0 means the request must be refused.
    struct Case {
        u32 wanted, length, expected;
        const char* why;
    };
    // Row order matters, since each granted region stays for the rows after it: 0x7F00FFFF is
    // refused because 0x7F000000 was granted two rows earlier. Addresses round down and ends round
    // up to 64 KB, so 0x2001FFFF falls in the taken unit 0x20010000, and 0x1FFF0000 plus 0x10001
    // spills one byte into 0x20000000.
    const Case cases[] = {
        {0x8000, 0x1000, 0, "below 0x10000"},
        {0xFFFF, 1, 0, "just below 0x10000"},
        {0x10000, 0x10000, 0x10000, "lowest allowed"},
        {0xFFFF0000, 0x10001, 0, "end past 4 GB"},
        {0xFFFFF000, 0x2000, 0, "end wraps past 4 GB"},
        {0x2001FFFF, 1, 0, "last unit of a region"},
        {0x1FFF0000, 0x10001, 0, "reaches the first unit of a region"},
        {0x1FFF0000, 0x10000, 0x1FFF0000, "ends where a region starts"},
        {0x20020000, 0x10000, 0x20020000, "starts where a region ends"},
        {0x30000000, 0, 0, "length 0"},
        {0, 0, 0, "automatic, length 0"},
        {0x7F000000, 0x10000, 0x7F000000, "thunk window, when free"},
        {0x7FFF1234, 0x100, 0x7FFF0000, "rounded down to 64 KB"},
        {0x7F00FFFF, 1, 0, "thunk window, taken"},
        {0xFFFF0000, 0x10000, 0xFFFF0000, "the top 64 KB"},
    };
    // Starts at 1 for the region taken before the table. Six rows are granted, so the final count
    // is 7, which also shows that refusals leave no entry behind.
    u32 granted = 1;
    for (const Case& c : cases) {
        EXPECT_EQ(guest_region_alloc(c.wanted, c.length), c.expected) << c.why;
        if (c.expected) ++granted;
    }
    EXPECT_EQ(guest_region_count(), granted);

    u32 start = 0, end = 0;
    // The last byte still belongs to the region, and the reported end is exclusive.
    ASSERT_TRUE(guest_region_find(0x2001FFFF, &start, &end));
    EXPECT_EQ(start, 0x20000000u);
    EXPECT_EQ(end, 0x20020000u);
    ASSERT_TRUE(guest_region_find(0xFFFFFFFF, &start, &end));
    EXPECT_EQ(start, 0xFFFF0000u);
    // The exclusive end of the top region is 4 GB, which is 0 in 32 bits. Unsigned subtraction
    // still gives 0x10000, whereas comparing end with start would mislead.
    EXPECT_EQ(end - start, 0x10000u);
    EXPECT_FALSE(guest_region_find(0x20030000, &start, &end));
    EXPECT_TRUE(guest_range_committed(0x20000000, 0x20000));
    // Every byte from 0x1FFF0000 to 0x20030000 is allocated, yet the answer is false: a range
    // counts as committed when a single region holds all of it.
    EXPECT_FALSE(guest_range_committed(0x1FFF0000, 0x40000)) << "spans three regions";
}

TEST(GuestRegion, CommitsAreZeroFilledAndWritable) {
    GuestAddress r = guest_region_alloc(0, 0x30000);
    ASSERT_NE(r, 0u);
    // The first word, an unaligned word in the middle and the last word, as 0x2FFFC + 4 is
    // 0x30000.
    for (u32 off : {0u, 0x12345u, 0x2FFFCu}) {
        EXPECT_EQ(guest_read32(r + off), 0u);
        guest_write32(r + off, 0xDEADBEEF);
        EXPECT_EQ(guest_read32(r + off), 0xDEADBEEFu);
    }
    // A region freed and taken again comes back zeroed.
    guest_region_free(r, 0);
    // First fit must return the same address, otherwise the zero check below would look at memory
    // that never held 0xDEADBEEF.
    ASSERT_EQ(guest_region_alloc(0, 0x30000), r);
    EXPECT_EQ(guest_read32(r + 0x12345), 0u);
}

TEST(GuestRegion, AutomaticIsFirstFitFromTheAutoStart) {
    // These two regions leave a one-unit hole at 0x10020000 and a bigger gap up to 0x10100000 for
    // the search to deal with.
    ASSERT_EQ(guest_region_alloc(0x10020000, 0x10000), 0x10020000u);
    ASSERT_EQ(guest_region_alloc(0x10100000, 0x10000), 0x10100000u);
    ASSERT_EQ(guest_region_alloc(0x400000, 0x10000), 0x400000u);  // below the auto start

    // One byte uses up a whole 64 KB unit, which is why the next request lands at 0x10010000.
    EXPECT_EQ(guest_region_alloc(0, 1), 0x10000000u);
    EXPECT_EQ(guest_region_alloc(0, 0x10000), 0x10010000u);
    // Two units do not fit before the region at 0x10020000, so the search goes on to the space
    // right after it.
    EXPECT_EQ(guest_region_alloc(0, 0x20000), 0x10030000u);
    // The gap 0x10050000..0x10100000 holds 0xB0000 bytes exactly.
    EXPECT_EQ(guest_region_alloc(0, 0xC0000), 0x10110000u);
    EXPECT_EQ(guest_region_alloc(0, 0xB0000), 0x10050000u);

    // A freed region's space is the first fit again; a non-start address
    // frees nothing.
    u32 count = guest_region_count();
    // One byte past a region's start is not rounded down here, unlike a wanted address in an
    // allocation.
    guest_region_free(0x10010001, 0x10000);
    EXPECT_EQ(guest_region_count(), count);
    guest_region_free(0x10010000, 0);
    EXPECT_EQ(guest_region_count(), count - 1);
    EXPECT_FALSE(guest_range_committed(0x10010000, 1));
    EXPECT_EQ(guest_region_alloc(0, 0x8000), 0x10010000u);
}

TEST(GuestRegion, AutomaticNeverReachesTheThunkWindow) {
    // Would end past 0x7F000000 although the space there and above is free.
    EXPECT_EQ(guest_region_alloc(0, 0x6F010000), 0u);
    // Rounding 0xFFFF0001 up to 64 KB gives 4 GB, or 0 in 32 bits. Unchecked, that would turn a
    // huge request into an empty one.
    EXPECT_EQ(guest_region_alloc(0, 0xFFFF0001), 0u);
    EXPECT_EQ(guest_region_count(), 0u);

    // 0x10000000 + 0x6EFF0000 is 0x7EFF0000, which leaves exactly one unit below the window.
    ASSERT_EQ(guest_region_alloc(0, 0x6EFF0000), 0x10000000u);
    EXPECT_EQ(guest_region_alloc(0, 0x10000), 0x7EFF0000u) << "the last unit below the window";
    EXPECT_EQ(guest_region_alloc(0, 1), 0u);
    EXPECT_EQ(guest_region_alloc(0x80000000, 0x10000), 0x80000000u) << "asked for, it is free";
    // Free space above the window does not count for automatic placement, even now that an
    // explicit request has been granted there.
    EXPECT_EQ(guest_region_alloc(0, 1), 0u);
}

TEST(GuestRegion, TheRegionListHolds8192) {
    std::vector<GuestAddress> got;
    // 8192 units of 64 KB end at 0x30000000, far below the window, so the refusals after the loop
    // come from the full list and not from lack of space.
    for (u32 i = 0; i < kMaxRegions; ++i) {
        GuestAddress r = guest_region_alloc(0, 0x10000);
        ASSERT_EQ(r, 0x10000000u + i * 0x10000u);
        got.push_back(r);
    }
    EXPECT_EQ(guest_region_count(), kMaxRegions);
    EXPECT_EQ(guest_region_alloc(0, 0x10000), 0u);
    EXPECT_EQ(guest_region_alloc(0x60000000, 0x10000), 0u);
    // A block this large needs its own region, so the heap must pass the failure on as null.
    EXPECT_EQ(guest_heap_alloc(0x10000, false), nullptr);

    // Frees an entry in the middle. The last region must still be found afterwards, so removing an
    // entry may not lose those behind it.
    guest_region_free(got[4000], 0);
    EXPECT_EQ(guest_region_alloc(0x60000000, 0x10000), 0x60000000u);
    EXPECT_EQ(guest_region_count(), kMaxRegions);
    EXPECT_TRUE(guest_range_committed(got[8191], 0x10000));
    EXPECT_FALSE(guest_range_committed(got[4000], 1));
}

// An access that straddles the top of the guest space, or starts past it,
// must fault like any uncommitted page instead of reaching host memory.
TEST(GuestMemoryDeathTest, AccessesPastTheTopFault) {
    // Makes guest_base valid without committing a region, so the top of the space is still
    // inaccessible.
    guest_memory_reserve();
    ASSERT_FALSE(guest_region_find(0xFFFF0000, nullptr, nullptr));
    // The band after the 4 GB is held, so no other host mapping lands there.
    const size_t page = page_size();
    // Probes the first and the last page of the guard band.
    for (u64 at : {kGuestSpaceSize, kGuestSpaceSize + kGuestGuardSize - page}) {
        // MAP_FIXED_NOREPLACE fails when the address is already mapped, so MAP_FAILED is the good
        // result here: it shows that the band is held.
        void* p = ::mmap(guest_cpu.guest_base + at, page, PROT_READ,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        EXPECT_EQ(p, MAP_FAILED) << std::hex << at;
    }
    // Two of the four bytes lie past 4 GB. The volatile variable keeps the compiler from dropping
    // a read whose value is unused.
    EXPECT_EXIT(
        {
            volatile u32 v = guest_read32(0xFFFFFFFE);
            (void)v;
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    EXPECT_EXIT(
        {
            volatile u8* past = guest_cpu.guest_base + kGuestSpaceSize;
            (void)*past;
        },
        ::testing::KilledBySignal(SIGSEGV), "");
}

TEST(GuestMemoryDeathTest, CommittedTopStillFaultsPastFourGigabytes) {
    // With the top 64 KB committed, a fault below can come only from the guard band and not from
    // an uncommitted page in front of it.
    ASSERT_EQ(guest_region_alloc(0xFFFF0000, 0x10000), 0xFFFF0000u);
    guest_write32(0xFFFFFFFC, 0x11223344);
    EXPECT_EQ(guest_read32(0xFFFFFFFC), 0x11223344u);
    // Guest words are little-endian, so the upper half of 0x11223344 sits at the higher address.
    EXPECT_EQ(guest_read16(0xFFFFFFFE), 0x1122u);
    EXPECT_EXIT(
        {
            volatile u32 v = guest_read32(0xFFFFFFFE);
            (void)v;
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    // Sixteen of the 32 bytes fit below 4 GB and the rest hit the guard. Reading a byte back keeps
    // the memset from being optimised away.
    EXPECT_EXIT(
        {
            std::memset(guest_ptr(0xFFFFFFF0), 0, 32);
            volatile u8 v = guest_read8(0xFFFFFFF0);
            (void)v;
        },
        ::testing::KilledBySignal(SIGSEGV), "");
}

// ---------------------------------------------------------------- decommit

TEST(GuestDecommit, ZeroesTheRangeAndKeepsItAccessible) {
    const size_t page = page_size();
    GuestAddress r = guest_region_alloc(0, 0x30000);
    ASSERT_NE(r, 0u);
    // A nonzero fill makes both a byte that was not cleared and a byte cleared by mistake show up.
    std::memset(guest_ptr(r), 0xAB, 0x30000);

    // With 4 KB pages the third row covers bytes 100 to 12437: the rest of page 0, pages 1 and 2
    // whole, and 150 bytes of page 3. The second row crosses a page border without containing a
    // whole page.
    struct Case {
        u32 offset, length;
    };
    // Partial pages only, one partial page, whole pages with partial ends,
    // exactly whole pages.
    const Case cases[] = {
        {0x100, 0x20},
        {static_cast<u32>(page) - 8, 16},
        {100, static_cast<u32>(3 * page + 50)},
        {static_cast<u32>(8 * page), static_cast<u32>(2 * page)},
    };
    for (const Case& c : cases) {
        const GuestAddress at = r + c.offset;
        ASSERT_TRUE(guest_decommit(at, c.length));
        // The bytes on either side must keep their fill, which catches rounding the range out to
        // whole pages.
        EXPECT_EQ(guest_read8(at - 1), 0xAB) << c.offset;
        EXPECT_EQ(guest_read8(at + c.length), 0xAB) << c.offset;
        for (u32 i = 0; i < c.length; ++i)
            ASSERT_EQ(guest_read8(at + i), 0) << c.offset << "+" << i;
        // Decommitted memory must accept writes again without a new allocation.
        guest_write8(at, 0x5A);
        EXPECT_EQ(guest_read8(at), 0x5A);
    }
}

TEST(GuestDecommit, RefusesRangesOutsideOneRegion) {
    GuestAddress a = guest_region_alloc(0x30000000, 0x10000);
    GuestAddress b = guest_region_alloc(0x30010000, 0x10000);
    ASSERT_TRUE(a && b);
    // The two regions are adjacent, so one fill covers both.
    std::memset(guest_ptr(a), 0xCD, 0x20000);
    EXPECT_FALSE(guest_decommit(0x40000000, 0x1000)) << "nothing committed there";
    EXPECT_FALSE(guest_decommit(a + 0x8000, 0x10000)) << "spans two regions";
    EXPECT_FALSE(guest_decommit(b + 0x8000, 0x10000)) << "runs past the region";
    EXPECT_FALSE(guest_decommit(0x2FFFF000, 0x2000)) << "starts before the region";
    EXPECT_FALSE(guest_range_committed(0x40000000, 1));
    // A refused call must change nothing, not even the part of its range that lay inside a region.
    EXPECT_EQ(guest_read8(a + 0x8000), 0xCD);
    EXPECT_EQ(guest_read8(b + 0x8000), 0xCD);
    EXPECT_EQ(guest_read8(b + 0xFFFF), 0xCD);
}

// ---------------------------------------------------------------- heap

TEST(GuestHeap, ClassSizes) {
    // Sizes include the 16-byte header. From 64 up, each doubling is split into four equal steps,
    // such as 128, 160, 192 and 224.
    const u32 sizes[39] = {32,   48,   64,   80,    96,    112,   128,   160,   192,   224,
                           256,  320,  384,  448,   512,   640,   768,   896,   1024,  1280,
                           1536, 1792, 2048, 2560,  3072,  3584,  4096,  5120,  6144,  7168,
                           8192, 10240, 12288, 14336, 16384, 20480, 24576, 28672, 32768};
    for (u32 c = 0; c < 39; ++c) EXPECT_EQ(heap_class_size(c), sizes[c]) << "class " << c;
}

TEST(GuestHeap, RequestsTakeTheSmallestClassThatFits) {
    struct Case {
        u32 length, cls;
    };
    // The header is added before the class is chosen: 112 + 16 is 128 and fits class 6, while 113
    // + 16 is 129 and needs the 160 bytes of class 7. At 0x7FF1 the sum passes 32768, the largest
    // class.
    const Case cases[] = {{0, 0},     {16, 0},     {17, 1},       {112, 6},      {113, 7},
                          {4080, 26}, {4081, 27},  {5104, 27},    {5105, 28},    {0x7FF0, 38},
                          {0x7FF1, kHeapClassRegion}, {0x100000, kHeapClassRegion}};
    for (const Case& c : cases) {
        EXPECT_EQ(heap_class_for(c.length), c.cls) << c.length;
        void* p = guest_heap_alloc(c.length, false);
        ASSERT_NE(p, nullptr) << c.length;
        const Header h = header_of(p);
        // The header keeps the exact request, not the size it was rounded up to.
        EXPECT_EQ(h.length, c.length);
        EXPECT_EQ(h.tag, kHeapTag);
        EXPECT_EQ(h.cls, c.cls);
        EXPECT_EQ(h.zero, 0u);
        EXPECT_EQ(addr(p) % 16, 0u);
    }
    // The tag is the header's second word, so it starts 12 bytes before the payload. This pins its
    // byte order in memory.
    EXPECT_EQ(std::memcmp(static_cast<u8*>(guest_calloc(1)) - 12, "PAEH", 4), 0);
}

TEST(GuestHeap, LargeBlocksHaveARegionOfTheirOwn) {
    u32 before = guest_region_count();
    void* p = guest_heap_alloc(0x7FF1, false);
    ASSERT_NE(p, nullptr);
    u32 start = 0, end = 0;
    ASSERT_TRUE(guest_region_find(addr(p), &start, &end));
    EXPECT_EQ(start, addr(p) - 16);
    // 0x7FF1 + 16 is 0x8001, which rounds up to one 64 KB unit.
    EXPECT_EQ(end - start, 0x10000u);
    EXPECT_EQ(guest_region_count(), before + 1);
    guest_heap_free(p);
    EXPECT_EQ(guest_region_count(), before);
    EXPECT_FALSE(guest_range_committed(start, 1));
}

TEST(GuestHeap, HugeRequestsFail) {
    EXPECT_EQ(guest_heap_alloc(0xFFFEFFF0, false), nullptr);
    // Adding the header to 0xFFFFFFFF wraps to 15, so the size must be checked before the sum or
    // this would pass as a tiny block.
    EXPECT_EQ(guest_heap_alloc(0xFFFFFFFF, true), nullptr);
    // Fits the allocator's size limit but not below 0x7F000000.
    EXPECT_EQ(guest_heap_alloc(0xFFFEFFEF, false), nullptr);
    // A failed request may not leave a region or a chunk behind.
    EXPECT_EQ(guest_region_count(), 0u);
}

TEST(GuestHeap, BlocksComeFromChunksAndFreeLists) {
    u8* a = static_cast<u8*>(guest_heap_alloc(5000, false));
    u8* b = static_cast<u8*>(guest_heap_alloc(5000, false));
    ASSERT_TRUE(a && b);
    // 5000 + 16 falls in class 27, whose blocks are 5120 bytes and are cut from the chunk one
    // after another.
    EXPECT_EQ(b - a, 5120);
    EXPECT_EQ(addr(a) - 16, 0x10000000u) << "the first chunk is the first automatic region";

    std::memset(a, 0x77, 5000);
    guest_heap_free(a);
    // 4081 is the smallest request of class 27, so it must pop the block freed for a request of
    // 5000.
    u8* c = static_cast<u8*>(guest_heap_alloc(4081, false));
    EXPECT_EQ(c, a);
    EXPECT_EQ(c[100], 0x77) << "a popped block is not cleared without the zero flag";
    EXPECT_EQ(header_of(c).length, 4081u);
    guest_heap_free(c);
    u8* d = static_cast<u8*>(guest_heap_alloc(5104, true));
    EXPECT_EQ(d, a);
    // The zero flag has to clear reused blocks as well, not just rely on fresh regions being zero.
    EXPECT_EQ(d[100], 0);
    guest_heap_free(d);
    // The class 27 block is free at this point, so a match here would mean that lists are shared
    // between classes. The last allocation of 5000 shows it was still waiting.
    EXPECT_NE(guest_heap_alloc(4080, false), a) << "class 26 has its own list";
    EXPECT_NE(guest_heap_alloc(5105, false), a) << "class 28 has its own list";
    EXPECT_EQ(guest_heap_alloc(5000, false), a);

    // Frees push, allocations pop: last freed, first reused.
    void* x = guest_heap_alloc(40, false);
    void* y = guest_heap_alloc(40, false);
    guest_heap_free(x);
    guest_heap_free(y);
    EXPECT_EQ(guest_heap_alloc(40, false), y);
    EXPECT_EQ(guest_heap_alloc(40, false), x);
}

TEST(GuestHeap, AFullChunkIsLeftForANewOne) {
    // 32 blocks of 32 KB fill one 1 MB chunk exactly.
    for (int i = 0; i < 32; ++i) ASSERT_NE(guest_heap_alloc(0x7FF0, false), nullptr);
    EXPECT_EQ(guest_region_count(), 1u);
    // Even the smallest block, 32 bytes, no longer fits, so a second chunk is taken at 0x10000000
    // + 0x100000.
    void* small = guest_heap_alloc(0, false);
    EXPECT_EQ(guest_region_count(), 2u);
    EXPECT_EQ(addr(small) - 16, 0x10100000u);
}

TEST(GuestHeap, ARegionFreeOfAChunkOrScratchAreaIsIgnored) {
    void* block = guest_heap_alloc(40, false);
    GuestAddress scratch = scratch_alloc(4);
    u32 chunk = 0, area = 0;
    // Looks up the start addresses, since a region free acts on those alone and any other address
    // would be ignored for that reason instead.
    ASSERT_TRUE(guest_region_find(addr(block), &chunk, nullptr));
    ASSERT_TRUE(guest_region_find(scratch, &area, nullptr));
    guest_region_free(chunk, 0);
    guest_region_free(area, 0);
    EXPECT_EQ(guest_region_count(), 2u);
    EXPECT_TRUE(is_heap_block(block));
    EXPECT_NE(guest_heap_alloc(40, false), nullptr);
    // The area keeps its position too: 4 bytes were used, and the next allocation starts at the
    // following multiple of 16.
    EXPECT_EQ(scratch_alloc(4), scratch + 16);
}

TEST(GuestHeap, DoubleFreeIsRefusedOnce) {
    void* p = guest_heap_alloc(40, false);
    ASSERT_NE(p, nullptr);
    testing::internal::CaptureStderr();
    guest_heap_free(p);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
    guest_heap_free(p);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), refusal_line(p));
    // The memory is still committed inside its chunk, so it is the header that must tell a freed
    // block from a live one.
    EXPECT_FALSE(is_heap_block(p));
    EXPECT_EQ(heap_block_length(p), 0u);
    // The list holds the block once only.
    EXPECT_EQ(guest_heap_alloc(40, false), p);
    EXPECT_NE(guest_heap_alloc(40, false), p);
}

// Pointers a guest may pass to HeapFree, HeapSize or HeapReAlloc.
TEST(GuestHeap, PointersItDidNotHandOutAreRefusedSafely) {
    GuestAddress r = guest_region_alloc(0x30000000, 0x20000);
    ASSERT_NE(r, 0u);
    // A tagged header with a class the heap never uses, and a class-255
    // header in the middle of a region.
    guest_write<Header>(r + 0x1000, Header{100, kHeapTag, 77, 0});
    // Freeing by class alone would give back the whole region here, although this header is not at
    // its start.
    guest_write<Header>(r + 0x2000, Header{100, kHeapTag, kHeapClassRegion, 0});
    // A classed header whose block would run past the region.
    guest_write<Header>(r + 0x20000 - 48, Header{100, kHeapTag, 38, 0});
    // The last header sits 48 bytes before the region's end, but class 38 claims 32768 bytes.
    int host_local = 0;
    void* const bogus[] = {
        &host_local,                                // host memory
        guest_cpu.guest_base + kGuestSpaceSize + 64,  // past the guest space
        guest_ptr(8),                               // header before guest 0
        guest_ptr(0x50000010),                      // nothing committed
        guest_ptr(r),                               // header in the page before the region
        guest_ptr(r + 0x100),                       // committed, untagged
        guest_ptr(r + 0x1010),
        guest_ptr(r + 0x2010),
        guest_ptr(r + 0x20000 - 32),
    };
    const u32 regions = guest_region_count();
    for (void* p : bogus) {
        // These three carry a valid tag, which is enough for is_heap_block and heap_block_length.
        // Realloc and free must also check class and position, so they refuse them.
        const bool tagged = p == guest_ptr(r + 0x1010) || p == guest_ptr(r + 0x2010) ||
                            p == guest_ptr(r + 0x20000 - 32);
        EXPECT_EQ(is_heap_block(p), tagged) << p;
        EXPECT_EQ(heap_block_length(p), tagged ? 100u : 0u) << p;
        // Sets the recorded length of the tagged three to 0 and must leave the others alone,
        // without faulting on those that have no readable header.
        heap_block_shrink(p, 0);
        EXPECT_EQ(heap_block_length(p), 0u) << p;
        EXPECT_EQ(guest_heap_realloc(p, 10, false), nullptr) << p;
        testing::internal::CaptureStderr();
        guest_heap_free(p);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), refusal_line(p));
    }
    // No refusal may have released a region, least of all through the class-255 header.
    EXPECT_EQ(guest_region_count(), regions);
    EXPECT_TRUE(guest_range_committed(r, 0x20000));
}

TEST(GuestHeap, AWriteAfterFreeDoesNotDerailTheFreeList) {
    void* a = guest_heap_alloc(40, false);
    void* b = guest_heap_alloc(40, false);
    // After both frees the list runs from b to a, and b's link word is the first word of its
    // payload.
    guest_heap_free(a);
    guest_heap_free(b);
    // The guest scribbles over the freed block's link word.
    guest_write32(addr(b), 0x00000005);
    // One capture spans both allocations. The first returns b, which is itself intact; the second
    // must notice that 5 is no block address, report it and still deliver usable memory.
    testing::internal::CaptureStderr();
    EXPECT_EQ(guest_heap_alloc(40, false), b);
    void* c = guest_heap_alloc(40, false);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[win32hle] heap free list"),
              std::string::npos);
    ASSERT_NE(c, nullptr);
    // 40 + 16 needs the 64-byte class, so the whole block is checked from its header on.
    EXPECT_TRUE(guest_range_committed(addr(c) - 16, 64));
    EXPECT_EQ(header_of(c).tag, kHeapTag);
}

TEST(GuestHeap, ResizeKeepsOrMovesTheBlock) {
    u8* p = static_cast<u8*>(guest_heap_alloc(100, false));
    ASSERT_NE(p, nullptr);
    // Fills all 112 bytes the block can hold, beyond the 100 requested, so that old contents are
    // there to be cleared or kept.
    for (int i = 0; i < 112; ++i) p[i] = static_cast<u8>(i + 1);

    EXPECT_EQ(guest_heap_realloc(p, 112, false), p) << "class 6 holds 112 bytes";
    EXPECT_EQ(heap_block_length(p), 112u);
    EXPECT_EQ(guest_heap_realloc(p, 50, false), p);
    // Growing from 50 to 80 clears bytes 50 to 79 alone. The old length comes from the header, so
    // the shrink just before decides where clearing starts.
    EXPECT_EQ(guest_heap_realloc(p, 80, true), p);
    EXPECT_EQ(p[49], 50) << "kept below the old length";
    for (int i = 50; i < 80; ++i) ASSERT_EQ(p[i], 0) << "cleared when growing, byte " << i;
    EXPECT_EQ(p[80], 81) << "untouched past the new length";

    // 0xFFFFFFF0 + 16 wraps to 0, which must not be taken for a size that fits in place.
    EXPECT_EQ(guest_heap_realloc(p, 0xFFFFFFF0, false), nullptr);
    EXPECT_EQ(guest_heap_realloc(p, 0xFFFEFFF0, false), nullptr);
    EXPECT_TRUE(is_heap_block(p)) << "a failed resize leaves the block";
    EXPECT_EQ(heap_block_length(p), 80u);

    // 113 + 16 exceeds the 128 bytes of class 6, so the block moves: 80 bytes are copied and the
    // other 33 cleared.
    u8* q = static_cast<u8*>(guest_heap_realloc(p, 113, true));
    ASSERT_NE(q, nullptr);
    EXPECT_NE(q, p);
    EXPECT_FALSE(is_heap_block(p)) << "the old block is freed";
    EXPECT_EQ(header_of(q).cls, 7u);
    for (int i = 0; i < 80; ++i) ASSERT_EQ(q[i], i < 50 ? i + 1 : 0) << i;
    for (int i = 80; i < 113; ++i) ASSERT_EQ(q[i], 0) << i;

    // A null pointer turns the resize into a plain allocation.
    void* fresh = guest_heap_realloc(nullptr, 30, true);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(heap_block_length(fresh), 30u);
}

TEST(GuestHeap, ResizeOfLargeBlocks) {
    void* p = guest_heap_alloc(0x9000, false);
    ASSERT_NE(p, nullptr);
    // 0xFFF0 plus the header is exactly 0x10000. One byte more needs a second unit, and with it a
    // move to another region.
    EXPECT_EQ(guest_heap_realloc(p, 0xFFF0, false), p) << "the region holds 0x10000";
    u32 before = guest_region_count();
    void* q = guest_heap_realloc(p, 0xFFF1, false);
    ASSERT_NE(q, nullptr);
    EXPECT_NE(q, p);
    EXPECT_EQ(guest_region_count(), before) << "one region taken, one given back";
    // Down to a classed size: the block stays in its region.
    EXPECT_EQ(guest_heap_realloc(q, 10, false), q);
}

TEST(GuestHeap, ResizeDoesNotTrustARecordedLengthTheGuestChanged) {
    u8* p = static_cast<u8*>(guest_heap_alloc(100, false));
    u8* big = static_cast<u8*>(guest_heap_alloc(0x9000, false));
    ASSERT_TRUE(p && big);
    std::memset(p, 0x33, 100);
    // The length is the header's first word. A copy that believed it would run almost 4 GB past
    // the block, so the amount must be bounded by the class, 112 bytes here.
    guest_write32(addr(p) - 16, 0xFFFFFF00);
    guest_write32(addr(big) - 16, 0xFFFFFF00);
    u8* q = static_cast<u8*>(guest_heap_realloc(p, 200, false));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q[99], 0x33);
    // The region is 0x10000 bytes whatever the header says.
    u8* big2 = static_cast<u8*>(guest_heap_realloc(big, 0x20000, true));
    ASSERT_NE(big2, nullptr);
    EXPECT_NE(big2, big);
}

TEST(GuestHeap, RecordedLength) {
    void* p = guest_heap_alloc(64, false);
    // A length above the recorded one is ignored, so the call can lower it but not raise it.
    heap_block_shrink(p, 65);
    EXPECT_EQ(heap_block_length(p), 64u);
    heap_block_shrink(p, 10);
    EXPECT_EQ(heap_block_length(p), 10u);
    EXPECT_FALSE(is_heap_block(nullptr));
    EXPECT_EQ(heap_block_length(nullptr), 0u);
    // Freeing null must do nothing and return normally.
    guest_heap_free(nullptr);
    guest_free(p);
    EXPECT_FALSE(is_heap_block(p));
}

TEST(GuestHeap, Strdup) {
    GuestAddress s = guest_strdup("hello");
    ASSERT_NE(s, 0u);
    EXPECT_STREQ(guest_str(s), "hello");
    // Five characters and the terminator.
    EXPECT_EQ(heap_block_length(guest_ptr(s)), 6u);
    EXPECT_EQ(guest_strdup(nullptr), 0u);
    GuestAddress empty = guest_strdup("");
    // An empty string still gets a block of its own, so 0 stands for a null input.
    ASSERT_NE(empty, 0u);
    EXPECT_EQ(guest_read8(empty), 0);
}

TEST(GuestHeap, ThreadsShareTheHeapSafely) {
    std::vector<std::thread> threads;
    // Each thread appends to its own inner vector, so the bookkeeping needs no lock and the heap's
    // locking is what gets tested.
    std::vector<std::vector<void*>> got(4);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &got] {
            for (int i = 0; i < 2000; ++i) {
                void* p = guest_heap_alloc(static_cast<u32>(16 + (i % 7) * 100), true);
                ASSERT_NE(p, nullptr);
                // Marks the block with its thread's number. If the heap gave one block to two
                // threads, the later mark would replace the earlier and the check after the joins
                // would find it.
                std::memset(p, t + 1, 16);
                // Freeing every third block mixes pushes onto the shared lists with pops by other
                // threads.
                if (i % 3 == 0)
                    guest_heap_free(p);
                else
                    got[t].push_back(p);
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 4; ++t)
        for (void* p : got[t]) ASSERT_EQ(static_cast<u8*>(p)[15], t + 1);
}

// ---------------------------------------------------------------- scratch

TEST(Scratch, MarksAndReset) {
    // With no area yet the mark reads 0, and asking for it must not create one.
    EXPECT_EQ(scratch_mark(), 0u);
    scratch_reset(0);
    EXPECT_EQ(guest_region_count(), 0u) << "a reset does not make the area";

    GuestAddress a = scratch_alloc(1);
    EXPECT_EQ(a % 16, 0u);
    u32 start = 0, end = 0;
    ASSERT_TRUE(guest_region_find(a, &start, &end));
    // The area is a region with a heap header in front, so the first allocation starts 16 bytes
    // in.
    EXPECT_EQ(start, a - 16);
    const Header h = guest_read<Header>(start);
    EXPECT_EQ(h.length, kScratchSize);
    EXPECT_EQ(h.tag, kHeapTag);
    EXPECT_EQ(h.cls, kHeapClassRegion);
    EXPECT_EQ(host_thread().scratch_base, a);

    EXPECT_EQ(scratch_alloc(3), a + 16);
    const u32 mark = scratch_mark();
    GuestAddress c = scratch_alloc(100);
    // Dirties the memory before the reset, so the zero check below cannot pass on fresh pages.
    std::memset(guest_ptr(c), 0xEE, 100);
    scratch_reset(mark);
    EXPECT_EQ(scratch_alloc(100), c);
    EXPECT_EQ(guest_read8(c + 99), 0) << "scratch memory is handed out zeroed";

    // The length of 4 includes the terminator, as the copy takes bytes and not a string.
    GuestAddress copy = scratch_copy("abc", 4);
    EXPECT_STREQ(guest_str(copy), "abc");
    scratch_reset(0);
    EXPECT_EQ(scratch_alloc(kScratchSize), a) << "the whole 256 KB after a reset to 0";
}

TEST(Scratch, TheAreaIsNotAHeapBlockToFree) {
    GuestAddress a = scratch_alloc(16);
    // The header has the tag and the region class and sits at the region's start, so it looks just
    // like a large block. Free and realloc must recognise the area itself, or the thread would go
    // on using memory that is gone.
    EXPECT_TRUE(is_heap_block(guest_ptr(a)));
    EXPECT_EQ(heap_block_length(guest_ptr(a)), kScratchSize);
    testing::internal::CaptureStderr();
    guest_heap_free(guest_ptr(a));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), refusal_line(guest_ptr(a)));
    EXPECT_EQ(guest_heap_realloc(guest_ptr(a), 10, false), nullptr);
    EXPECT_TRUE(guest_range_committed(a, kScratchSize));
    EXPECT_EQ(scratch_alloc(16), a + 16);
}

TEST(Scratch, EachThreadHasItsOwnAreaAndGivesItBack) {
    GuestAddress mine = scratch_alloc(8);
    GuestAddress theirs = 0;
    u32 during = 0;
    std::thread t([&] {
        // Runs while the main thread's area exists, hence two regions. The thread must give its
        // area back before it ends for the count to drop to 1.
        theirs = scratch_alloc(8);
        during = guest_region_count();
        scratch_release();
        EXPECT_EQ(host_thread().scratch_base, 0u);
    });
    // The join also orders the writes to theirs and during before the reads below.
    t.join();
    EXPECT_NE(theirs, 0u);
    EXPECT_FALSE(theirs >= mine && theirs < mine + kScratchSize);
    EXPECT_EQ(during, 2u);
    EXPECT_EQ(guest_region_count(), 1u);
    EXPECT_FALSE(guest_range_committed(theirs, 1));
    EXPECT_EQ(scratch_alloc(8), mine + 16);
}

TEST(ScratchDeathTest, ExhaustionIsFatal) {
    // The area holds 262144 bytes, so a request of one byte more fails even when nothing has been
    // used.
    EXPECT_DEATH(scratch_alloc(kScratchSize + 1),
                 exactly("[win32hle] FATAL: guest scratch exhausted (262145 bytes)"));
    // Both calls run in one child because the second depends on the mark left by the first. 262136
    // rounds up to 262144, which is the end of the area.
    EXPECT_DEATH(
        {
            // The mark rounds up to 16 first: 8 bytes left are no room for 5.
            scratch_alloc(kScratchSize - 8);
            scratch_alloc(5);
        },
        exactly("[win32hle] FATAL: guest scratch exhausted (5 bytes)"));
}

// ---------------------------------------------------------------- conversions

TEST(Conversions, ToGuest) {
    guest_memory_reserve();
    // Guest address 0 is a real host address, guest_base itself, and not a host null pointer.
    EXPECT_EQ(to_guest(guest_ptr(0)), 0u);
    EXPECT_EQ(to_guest(guest_ptr(0x12345678)), 0x12345678u);
    EXPECT_EQ(to_guest(guest_ptr(0xFFFFFFFF)), 0xFFFFFFFFu);
}

TEST(Conversions, ToGuestString) {
    // Values below 0x10000 pass through unchanged, because Win32 lets small integer ids travel in
    // string parameters. They must not be read as pointers.
    EXPECT_EQ(to_guest_string(reinterpret_cast<const char*>(0x8001)), 0x8001u);
    EXPECT_EQ(to_guest_string(reinterpret_cast<const char*>(0xFFFF)), 0xFFFFu);
    EXPECT_EQ(to_guest_string(nullptr), 0u);
    GuestAddress in_guest = guest_strdup("inside");
    // A string already in guest memory keeps its address and is not copied.
    EXPECT_EQ(to_guest_string(guest_str(in_guest)), in_guest);
    const u32 mark = scratch_mark();
    std::string host = "from the host";
    // A host string is copied to scratch, so the result lasts until the scratch is reset below the
    // mark it was made at.
    GuestAddress copy = to_guest_string(host.c_str());
    EXPECT_STREQ(guest_str(copy), "from the host");
    EXPECT_GE(copy, host_thread().scratch_base);
    scratch_reset(mark);
}

TEST(ConversionsDeathTest, HostPointersAreFatal) {
    guest_memory_reserve();
    static int host_value;
    // An unrelated host variable, then the first byte past the guest space and the last one before
    // it, which test both bounds.
    const void* const bad[] = {&host_value, guest_cpu.guest_base + kGuestSpaceSize,
                               guest_cpu.guest_base - 1};
    for (const void* p : bad) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "[win32hle] FATAL: host pointer %p handed to the guest (not in guest "
                      "memory at %p)",
                      p, static_cast<void*>(guest_cpu.guest_base));
        // The message prints both pointers, so the pattern is built again for each value.
        EXPECT_DEATH(to_guest(p), exactly(text));
    }
}

}  // namespace
