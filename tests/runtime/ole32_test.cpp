// The ole32 and oleaut32 shims besides the class objects: start-up, GUIDs
// and their text, the clock, BSTRs, VARIANTs and the stubs.
#include <gtest/gtest.h>
#include <time.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/boot_tables.h"
#include "runtime/com.h"
#include "runtime/guest_memory.h"
#include "tests/support/shim_harness.h"

namespace {

// The tests here never allocate memory at this address, and most shims are expected to answer it
// with kEInvalidArg or 0. CoDisconnectObject is given the same value and still returns kSOk.
constexpr u32 kNeverCommitted = 0x00001000;

// The first three fields are integers and the last eight are single bytes. The text therefore
// shows FE DC BA 98 in memory order, while 0123ABCD is stored with its low byte first.
constexpr Guid kSample = {
    0x0123ABCD, 0x4567, 0x89EF, {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10}};
constexpr char kSampleText[] = "{0123ABCD-4567-89EF-FEDC-BA9876543210}";

GuestAddress put_guid(const Guid& g) { return put_guest_bytes(&g, sizeof g); }

// The extra unit copies the terminator that c_str() guarantees, so u"abc" takes 8 bytes.
GuestAddress put_wide(const std::u16string& text) {
    return put_guest_bytes(text.c_str(), static_cast<u32>(2 * (text.size() + 1)));
}

std::u16string widen(const char* text) {
    std::u16string w;
    // The cast to u8 stops sign extension: where char is signed, byte 0xE9 would otherwise widen
    // to 0xFFE9.
    for (; *text; ++text) w.push_back(static_cast<u8>(*text));
    return w;
}

// Reads exactly the given number of units and does not stop at a zero, so a caller can ask for one
// unit more and check the terminator too.
std::u16string read_wide(GuestAddress at, u32 units) {
    std::u16string w;
    for (u32 i = 0; i < units; ++i) w.push_back(guest_read16(at + 2 * i));
    return w;
}

Guid read_guid(GuestAddress at) {
    Guid g;
    guid_read(at, &g);
    return g;
}

class Ole32 : public testing::Test {
protected:
    // gtest builds a new fixture for each test, so both calls repeat whenever several tests share
    // a process.
    void SetUp() override {
        guest_memory_reserve();
        harness_register(ole32_table);
    }
};

TEST_F(Ole32, TableHoldsFourteenOle32NamesThenOrdinalAndNamePairs) {
    EXPECT_EQ(boot_tables[9].table, ole32_table);
    u32 n = 0;
    while (ole32_table[n].name) ++n;
    // This is an ASSERT because the loop below indexes up to entry 35. The count is 14 plain names
    // plus 11 pairs.
    ASSERT_EQ(n, 36u);
    EXPECT_STREQ(ole32_table[0].name, "CoCreateGuid");
    EXPECT_STREQ(ole32_table[35].name, "RevokeActiveObject");
    // Even indices hold the ordinal form and the next entry holds the name, so the last pair is 34
    // and 35. Both must lead to the same shim, whichever way the guest imports it.
    for (u32 i = 14; i < n; i += 2) {
        SCOPED_TRACE(ole32_table[i + 1].name);
        EXPECT_EQ(std::strncmp(ole32_table[i].name, "oleaut32.dll#", 13), 0);
        EXPECT_EQ(ole32_table[i].shim, ole32_table[i + 1].shim);
    }
}

TEST_F(Ole32, FixedAnswers) {
    const struct {
        const char* name;
        std::vector<u32> args;
        u32 eax;
    } cases[] = {
        {"CoInitialize", {0}, kSOk},
        {"OleInitialize", {0}, kSOk},
        {"CoUninitialize", {}, 0},
        {"OleUninitialize", {}, 0},
        {"CoDisconnectObject", {0x1000, 0}, kSOk},
        {"OleRun", {0}, kEFail},
        {"OleRun", {0x12345678}, kSOk},
        {"VariantChangeType", {0, 0, 0, 0}, kENotImpl},
        {"oleaut32.dll#12", {0, 0, 0, 0}, kENotImpl},
        {"SetErrorInfo", {0, 0}, kENotImpl},
        {"CreateErrorInfo", {0}, kENotImpl},
        {"LoadTypeLib", {0, 0}, kENotImpl},
        {"RegisterActiveObject", {0, 0, 0, 0}, kENotImpl},
        {"RevokeActiveObject", {0, 0}, kENotImpl},
        {"oleaut32.dll#34", {0, 0}, kENotImpl},
        {"GetErrorInfo", {0, 0}, kSFalse},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // run_shim is used here because the stack check below needs the whole call record as well
        // as eax.
        const ShimCall r = run_shim(c.name, c.args.data(), c.args.size());
        EXPECT_EQ(r.eax, c.eax);
        // Under stdcall the callee removes its own arguments. A shim that pops the wrong number
        // would leave the guest's stack pointer off after it returns, even if eax is right.
        EXPECT_TRUE(pops_stdcall(r, static_cast<u32>(c.args.size())));
    }
    // The table only passes null to GetErrorInfo. With a real out pointer, the word must also read
    // as null afterwards.
    const GuestAddress info = put_guest_word();
    EXPECT_EQ(run_stdcall("oleaut32.dll#200", {0, info}).eax, kSFalse);
    EXPECT_EQ(guest_read32(info), 0u);
}

TEST_F(Ole32, CoCreateGuidMakesVersion4Guids) {
    const GuestAddress a = put_guid(Guid{});
    const GuestAddress b = put_guid(Guid{});
    // A generator that forgot to set the version and variant bits would still pass one round in 64
    // by chance (1/16 times 1/4), so the check is repeated.
    for (int i = 0; i < 16; ++i) {
        ASSERT_EQ(run_stdcall("CoCreateGuid", {a}).eax, kSOk);
        // Data3 lies at offsets 6 and 7 with its low byte first, so the version digit is the high
        // half of byte 7. Byte 8 starts Data4 and carries the variant in its top two bits.
        EXPECT_EQ(guest_read8(a + 7) & 0xF0, 0x40);
        EXPECT_EQ(guest_read8(a + 8) & 0xC0, 0x80);
    }
    run_stdcall("CoCreateGuid", {b});
    EXPECT_FALSE(guid_equal(read_guid(a), read_guid(b)));
    EXPECT_EQ(run_stdcall("CoCreateGuid", {0}).eax, kEInvalidArg);
    EXPECT_EQ(run_stdcall("CoCreateGuid", {kNeverCommitted}).eax, kEInvalidArg);
}

TEST_F(Ole32, CoFileTimeNowIsTheWallClockInFiletimeUnits) {
    // The filler makes an unwritten result fail: 0xDDDDDDDDDDDDDDDD is far above the upper bound.
    const GuestAddress ft = put_guest_bytes("\xDD\xDD\xDD\xDD\xDD\xDD\xDD\xDD", 8);
    timespec before, after;
    clock_gettime(CLOCK_REALTIME, &before);
    EXPECT_EQ(run_stdcall("CoFileTimeNow", {ft}).eax, kSOk);
    clock_gettime(CLOCK_REALTIME, &after);
    const u64 value = guest_read<u64>(ft);
    // The time from 1601 to 1970 in units of 100 ns, which is the distance between the FILETIME
    // epoch and the Unix one.
    const u64 epoch = 0x019DB1DED53E8000ull;
    // tv_sec drops the fraction, so the lower bound is rounded down and the upper one takes a
    // whole extra second. Each second counts 10,000,000 units.
    EXPECT_GE(value, epoch + static_cast<u64>(before.tv_sec) * 10000000ull);
    EXPECT_LE(value, epoch + static_cast<u64>(after.tv_sec + 1) * 10000000ull);
    // A null pointer still gives kSOk here, unlike CoCreateGuid, which answers kEInvalidArg.
    EXPECT_EQ(run_stdcall("CoFileTimeNow", {0}).eax, kSOk);
}

TEST_F(Ole32, StringFromGUID2NeedsRoomForThirtyNineUnits) {
    const GuestAddress guid = put_guid(kSample);
    const GuestAddress buffer = alloc_guest_buffer(100);
    std::memset(guest_ptr(buffer), 0xEE, 100);
    // 38 units would hold the text but not its terminator. The call must return 0 and leave the
    // 0xEE filler in the first unit.
    EXPECT_EQ(run_stdcall("StringFromGUID2", {guid, buffer, 38}).eax, 0u);
    EXPECT_EQ(guest_read16(buffer), 0xEEEEu);
    EXPECT_EQ(run_stdcall("StringFromGUID2", {guid, buffer, 39}).eax, 39u);
    EXPECT_EQ(read_wide(buffer, 39), widen(kSampleText) + u'\0');
    // 39 units take 78 bytes, so this is the first unit past the result and must keep its filler.
    EXPECT_EQ(guest_read16(buffer + 78), 0xEEEEu);
    EXPECT_EQ(run_stdcall("StringFromGUID2", {0, buffer, 39}).eax, 0u);
    EXPECT_EQ(run_stdcall("StringFromGUID2", {guid, kNeverCommitted, 39}).eax, 0u);
}

TEST_F(Ole32, StringFromCLSIDHandsOutAHeapBlock) {
    const GuestAddress out = put_guest_word();
    EXPECT_EQ(run_stdcall("StringFromCLSID", {put_guid(kSample), out}).eax, kSOk);
    const GuestAddress text = guest_read32(out);
    ASSERT_TRUE(is_heap_block(guest_ptr(text)));
    // 80 bytes is 40 units, one more than the 39 that the text and terminator fill.
    EXPECT_EQ(heap_block_length(guest_ptr(text)), 80u);
    EXPECT_EQ(read_wide(text, 39), widen(kSampleText) + u'\0');
    EXPECT_EQ(run_stdcall("StringFromCLSID", {0, out}).eax, kEInvalidArg);
}

TEST_F(Ole32, CLSIDFromStringParsesTheElevenFields) {
    const struct {
        const char* text;
        u32 hr;
    } cases[] = {
        {kSampleText, kSOk},
        {"{0123abcd-4567-89ef-fedc-ba9876543210}", kSOk},
        {"0123ABCD-4567-89EF-FEDC-BA9876543210", kCoEClassString},
        {"{0123ABCD-4567-89EF-FEDC-BA9876543210", kCoEClassString},
        {"{0123ABCD-4567-89EF-FEDC-BA98765432}", kCoEClassString},
        {"{0123ABCD-4567-89EF-FEDCBA9876543210}", kCoEClassString},
        {"{0123ABCD-4567-89EF-FEDC-BA98765432ZZ}", kCoEClassString},
        {"", kCoEClassString},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The output starts as zeros and must still read as zeros after a failure. The ZZ case
        // tests this hardest: ten of the eleven fields are good before the last one fails.
        const GuestAddress out = put_guid(Guid{});
        EXPECT_EQ(run_stdcall("CLSIDFromString", {put_wide(widen(c.text)), out}).eax, c.hr);
        if (c.hr == kSOk) {
            EXPECT_TRUE(guid_equal(read_guid(out), kSample));
        } else {
            EXPECT_TRUE(guid_equal(read_guid(out), Guid{}));
        }
    }
    // A null text reports the same code as a malformed one, not kEInvalidArg.
    EXPECT_EQ(run_stdcall("CLSIDFromString", {0, put_guid(Guid{})}).eax, kCoEClassString);
    // Each unit is narrowed to its low byte.
    std::u16string high = widen(kSampleText);
    // The unit becomes 0x017B, whose low byte 0x7B is still the opening brace, so the text is
    // accepted.
    high[0] = u'{' | 0x100;
    EXPECT_EQ(run_stdcall("CLSIDFromString", {put_wide(high), put_guid(Guid{})}).eax, kSOk);
}

TEST_F(Ole32, GuidTextRoundTrips) {
    const GuestAddress buffer = alloc_guest_buffer(80);
    const GuestAddress made = put_guid(Guid{});
    const GuestAddress back = put_guid(Guid{});
    for (int i = 0; i < 8; ++i) {
        run_stdcall("CoCreateGuid", {made});
        // The result counts the units written, not the capacity: room for 40 still returns 39.
        ASSERT_EQ(run_stdcall("StringFromGUID2", {made, buffer, 40}).eax, 39u);
        ASSERT_EQ(run_stdcall("CLSIDFromString", {buffer, back}).eax, kSOk);
        EXPECT_TRUE(guid_equal(read_guid(made), read_guid(back)));
    }
}

TEST_F(Ole32, SysAllocStringLaysOutALengthPrefixedCopy) {
    const struct {
        const char* what;
        std::u16string text;
    } cases[] = {
        {"empty", u""},
        {"three units", u"abc"},
        {"wide units", u"\u00e9\u4e2d\uffff"},
        {"long", std::u16string(5000, u'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const u32 units = static_cast<u32>(c.text.size());
        const GuestAddress bstr = run_stdcall("SysAllocString", {put_wide(c.text)}).eax;
        ASSERT_NE(bstr, 0u);
        // The guest's pointer lies 4 bytes into the heap block, just after the length word, so the
        // block itself is found at bstr - 4.
        ASSERT_TRUE(is_heap_block(guest_ptr(bstr - 4)));
        // The block holds 4 bytes of length, the text and a 2-byte terminator, while the length
        // word counts the text alone. For u"abc" that is 12 bytes with a length of 6; an empty
        // string still gets a block of 6.
        EXPECT_EQ(heap_block_length(guest_ptr(bstr - 4)), 2 * units + 6);
        EXPECT_EQ(guest_read32(bstr - 4), 2 * units);
        EXPECT_EQ(read_wide(bstr, units + 1), c.text + u'\0');
        EXPECT_EQ(run_stdcall("SysFreeString", {bstr}).eax, 0u);
        EXPECT_FALSE(is_heap_block(guest_ptr(bstr - 4)));
    }
    EXPECT_EQ(run_stdcall("SysAllocString", {0}).eax, 0u);
    // Ordinals 2 and 6 must behave as SysAllocString and SysFreeString do by name.
    const GuestAddress by_ordinal = run_stdcall("oleaut32.dll#2", {put_wide(u"abc")}).eax;
    ASSERT_NE(by_ordinal, 0u);
    EXPECT_EQ(guest_read32(by_ordinal - 4), 6u);
    EXPECT_EQ(run_stdcall("oleaut32.dll#6", {by_ordinal}).eax, 0u);
    EXPECT_FALSE(is_heap_block(guest_ptr(by_ordinal - 4)));
}

TEST_F(Ole32, SysAllocStringStopsWhereTheGuestsMemoryEnds) {
    const GuestAddress region = guest_region_alloc(0, 0x10000);
    ASSERT_NE(region, 0u);
    // Three units fill the last 6 bytes of the region with no terminator, so the scan has to end
    // at the edge of the memory.
    const GuestAddress tail = region + 0x10000 - 6;
    guest_write16(tail, u'x');
    guest_write16(tail + 2, u'y');
    guest_write16(tail + 4, u'z');
    const GuestAddress bstr = run_stdcall("SysAllocString", {tail}).eax;
    ASSERT_NE(bstr, 0u);
    EXPECT_EQ(guest_read32(bstr - 4), 6u);
    // The copy gets its own terminator although the source had none.
    EXPECT_EQ(read_wide(bstr, 4), std::u16string(u"xyz") + u'\0');
    EXPECT_EQ(run_stdcall("SysAllocString", {kNeverCommitted}).eax, 0u);
}

TEST_F(Ole32, SysFreeStringIgnoresWhatItDidNotHandOut) {
    EXPECT_EQ(run_stdcall("SysFreeString", {0}).eax, 0u);
    testing::internal::CaptureStderr();
    run_stdcall("SysFreeString", {kNeverCommitted});
    // 2 is smaller than the 4-byte prefix, so stepping back to the block start would wrap below
    // zero.
    run_stdcall("SysFreeString", {2});
    // This is guest memory without a BSTR prefix. The free must leave its text as it was, which
    // the last check reads back.
    const GuestAddress plain = put_wide(u"not a bstr");
    run_stdcall("SysFreeString", {plain});
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("free of a block this heap did not hand out"), std::string::npos);
    EXPECT_EQ(read_wide(plain, 3), u"not");
}

TEST_F(Ole32, VariantInitAndClearZeroSixteenBytes) {
    for (const char* name : {"VariantInit", "VariantClear", "oleaut32.dll#8", "oleaut32.dll#9"}) {
        SCOPED_TRACE(name);
        // 16 bytes for the VARIANT and 4 more that keep the 0xAB filler, so a write that runs too
        // far shows up at offset 16.
        const GuestAddress var = alloc_guest_buffer(20);
        std::memset(guest_ptr(var), 0xAB, 20);
        // A BSTR held in the VARIANT stays allocated: nothing is released.
        const GuestAddress bstr = run_stdcall("SysAllocString", {put_wide(u"held")}).eax;
        // The type word is at offset 0 and the value at offset 8, so this forms a VARIANT that
        // refers to the live BSTR.
        guest_write16(var, 8);
        guest_write32(var + 8, bstr);
        EXPECT_EQ(run_stdcall(name, {var}).eax, kSOk);
        for (u32 i = 0; i < 16; ++i) EXPECT_EQ(guest_read8(var + i), 0u) << i;
        EXPECT_EQ(guest_read8(var + 16), 0xABu);
        EXPECT_TRUE(is_heap_block(guest_ptr(bstr - 4)));
        // Null is accepted, but a non-null address that cannot be written is an error.
        EXPECT_EQ(run_stdcall(name, {0}).eax, kSOk);
        EXPECT_EQ(run_stdcall(name, {kNeverCommitted}).eax, kEInvalidArg);
    }
}

}  // namespace
