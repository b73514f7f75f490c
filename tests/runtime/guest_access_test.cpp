#include "runtime/guest_access.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/shim.h"

namespace {

constexpr u32 kSize = 0x20000;

// Two regions that follow one another, then nothing: a run that crosses
// their seam is committed, one that reaches past the second is not.
struct Regions : ::testing::Test {
    void SetUp() override {
        guest_memory_reserve();
        first = guest_region_alloc(0x30000000, kSize);
        second = guest_region_alloc(0x30000000 + kSize, kSize);
        ASSERT_EQ(first, 0x30000000u);
        ASSERT_EQ(second, first + kSize);
    }
    GuestAddress first = 0, second = 0;
    GuestAddress end() const { return second + kSize; }
};

TEST_F(Regions, RangesStopAtUncommittedMemory) {
    struct Case {
        u32 address, length;
        bool ok;
    } cases[] = {
        {first, kSize, true},       {first + kSize - 4, 8, true},  // across the seam
        {first, 2 * kSize, true},   {end() - 4, 4, true},
        {end() - 4, 5, false},      {end(), 1, false},
        {end(), 0, true},           {kThunkBase, 4, false},
        {0xFFFFFFFC, 8, false},  // would wrap
        {first, 0xFFFFFFFF, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(guest_range_ok(c.address, c.length), c.ok);
        u8 buffer[16] = {};
        if (c.length <= sizeof buffer) {
            EXPECT_EQ(guest_copy_in(buffer, c.address, c.length), c.ok);
            EXPECT_EQ(guest_copy_out(c.address, buffer, c.length), c.ok);
        }
    }
    EXPECT_EQ(guest_bytes_committed(end() - 10, 100), 10u);
    EXPECT_EQ(guest_span(0, 0), nullptr);
    EXPECT_EQ(guest_span(first, 4), guest_ptr(first));
}

TEST_F(Regions, ValuesAreReadAndWrittenWhole) {
    u32 value = 0;
    EXPECT_TRUE(guest_put<u32>(first + kSize - 2, 0x11223344));
    EXPECT_TRUE(guest_get(first + kSize - 2, &value));
    EXPECT_EQ(value, 0x11223344u);
    value = 7;
    EXPECT_FALSE(guest_get(end() - 2, &value));
    EXPECT_EQ(value, 7u);  // untouched on failure
    guest_write16(end() - 2, 0xABCD);
    EXPECT_FALSE(guest_put<u32>(end() - 2, 0));
    EXPECT_EQ(guest_read16(end() - 2), 0xABCD);  // nothing half-written
}

TEST_F(Regions, StringsNeedTheirTerminatorInCommittedMemory) {
    std::memset(guest_ptr(first), 'a', 2 * kSize);
    guest_write8(first + kSize + 5, 0);  // terminator just past the seam
    u32 n = 0;
    EXPECT_TRUE(guest_strlen_ok(first + kSize - 3, &n));
    EXPECT_EQ(n, 8u);
    std::string text;
    EXPECT_TRUE(guest_string(first + kSize - 3, &text));
    EXPECT_EQ(text, "aaaaaaaa");
    EXPECT_FALSE(guest_strlen_ok(first + kSize - 3, &n, 8));  // max reached first
    EXPECT_TRUE(guest_strlen_ok(first + kSize - 3, &n, 9));

    EXPECT_FALSE(guest_strlen_ok(end() - 16, &n));  // runs off the end
    EXPECT_EQ(guest_cstr(end() - 16), nullptr);
    EXPECT_EQ(guest_cstr(0), nullptr);
    EXPECT_EQ(guest_cstr(kThunkBase), nullptr);
    guest_write8(end() - 1, 0);
    EXPECT_STREQ(guest_cstr(end() - 3), "aa");

    // Wide strings: the terminator is a 16-bit zero; an odd tail never is.
    guest_write16(first + 100, 'x');
    guest_write16(first + 102, 0);
    EXPECT_TRUE(guest_wstrlen_ok(first + 100, &n));
    EXPECT_EQ(n, 1u);
    EXPECT_FALSE(guest_wstrlen_ok(end() - 3, &n));
    EXPECT_FALSE(guest_wstrlen_ok(end() - 4, &n));
    guest_write16(end() - 2, 0);
    EXPECT_TRUE(guest_wstrlen_ok(end() - 4, &n));
    EXPECT_EQ(n, 1u);
}

}  // namespace

// A region marked read-only (a view of a file opened to read) is there to
// read but never written through the accessors.
TEST_F(Regions, AReadOnlyRegionIsReadButNeverWritten) {
    ASSERT_TRUE(guest_region_set_writable(second, false));
    EXPECT_TRUE(guest_range_ok(first, 2 * kSize));
    EXPECT_FALSE(guest_range_writable(first, 2 * kSize));
    EXPECT_EQ(guest_bytes_writable(first + kSize - 4, 8), 4u);
    EXPECT_TRUE(guest_range_writable(first, kSize));
    EXPECT_EQ(guest_span_writable(second, 4), nullptr);
    EXPECT_EQ(guest_span(second, 4), guest_ptr(second));
    u32 value = 0;
    EXPECT_TRUE(guest_get(second, &value));
    EXPECT_FALSE(guest_put<u32>(second, 1));
    EXPECT_FALSE(guest_optional_ok(second, 4));
    EXPECT_TRUE(guest_optional_ok(0, 4));
    EXPECT_FALSE(guest_region_set_writable(second + 0x10000, false));  // starts no region
    ASSERT_TRUE(guest_region_set_writable(second, true));
    EXPECT_TRUE(guest_put<u32>(second, 1));
}
