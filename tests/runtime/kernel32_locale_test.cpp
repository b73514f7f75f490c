// Code page 1252 conversions, character classes, case maps, comparisons,
// locale texts and the date and time pictures, through the shims' thunks.
#include <gtest/gtest.h>
#include <iconv.h>
#include <locale.h>
#include <stdlib.h>
#include <time.h>
#include <wctype.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "runtime/boot_tables.h"
#include "runtime/guest_memory.h"
#include "runtime/kernel32_runtime.h"
#include "runtime/kernel32_time.h"
#include "tests/support/shim_harness.h"

namespace {

// Refused calls are checked against these last error values; calls that must succeed are checked
// against kStaleError instead, which shows that the shim left the last error alone.
constexpr u32 kInvalidParameter = 87;
constexpr u32 kNotImplemented = 120;
constexpr u32 kInsufficientBuffer = 122;

class Kernel32Locale : public testing::Test {
protected:
    // The tests reach the shims by name, so the table must be registered before the body of each
    // test runs.
    void SetUp() override { harness_register_kernel32(); }
};

// The size passed on is in bytes, two per unit. No terminator is added, so a caller that wants
// length -1 to work has to put the 0 in the list itself.
GuestAddress put_units(const std::vector<u16>& units) {
    return put_guest_bytes(units.data(), static_cast<u32>(2 * units.size()));
}

// Reads exactly n bytes and does not stop at a zero, so buffers with embedded zeros and sentinels
// behind the data can be compared whole.
std::vector<u8> read_bytes(GuestAddress at, u32 n) {
    std::vector<u8> out(n);
    for (u32 i = 0; i < n; ++i) out[i] = guest_read8(at + i);
    return out;
}

// The UTF-16 unit of a byte by the host's own code page table, or 0 when it
// has none (the five unassigned bytes).
u16 iconv_unit(u8 byte) {
    iconv_t cd = iconv_open("UTF-16LE", "CP1252");
    // 0xFFFF says that the host has no such converter, which keeps this case apart from the 0 of
    // an unassigned byte.
    if (cd == reinterpret_cast<iconv_t>(-1)) return 0xFFFF;
    char in[1] = {static_cast<char>(byte)};
    unsigned char out[4] = {};
    char* ip = in;
    char* op = reinterpret_cast<char*>(out);
    size_t il = 1, ol = sizeof out;
    // One byte of this code page gives one unit, so two of the four output bytes are used. Naming
    // the LE form keeps iconv from putting a byte order mark in front.
    const size_t r = iconv(cd, &ip, &il, &op, &ol);
    iconv_close(cd);
    if (r == static_cast<size_t>(-1)) return 0;
    // The low byte comes first: 0x80 leaves AC 20 in out, which joins to 0x20AC.
    return static_cast<u16>(out[0] | out[1] << 8);
}

// ---- code pages ----

TEST_F(Kernel32Locale, AnswersCodePages1252And437) {
    EXPECT_EQ(call_stdcall("GetACP", {}).eax, 1252u);
    EXPECT_EQ(call_stdcall("GetOEMCP", {}).eax, 437u);
    // Pages 0 and 1 are the Windows aliases for the ANSI and the OEM default page, so they are
    // valid along with 1252 and 437 themselves. UTF-8, 65001, is among those refused.
    const struct {
        u32 page;
        u32 valid;
    } cases[] = {{0, 1}, {1, 1}, {437, 1}, {1252, 1}, {2, 0}, {850, 0}, {65001, 0}, {1251, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(call_stdcall("IsValidCodePage", {c.page}).eax, c.valid) << c.page;
}

TEST_F(Kernel32Locale, GetCPInfoIsSingleByteWithQuestionMarkForAnyPage) {
    // 932 is a double-byte page on Windows, yet the shim must give the same answer as for 1252: a
    // maximum size of one byte and no lead byte ranges.
    for (u32 page : {1252u, 932u}) {
        const GuestAddress info = sentinel_buffer(24);
        EXPECT_EQ(call_stdcall("GetCPInfo", {page, info}).eax, 1u);
        // The structure takes 20 bytes: the character size as a word at 0, the default character
        // at 4, then the lead bytes and padding, all zero. The sentinel added as a 21st byte
        // proves that the shim stops there.
        std::vector<u8> want(20, 0);
        want[0] = 1;
        want[4] = '?';
        want.push_back(kSentinel);
        EXPECT_EQ(read_bytes(info, 21), want) << page;
    }
    const ShimCall null = call_stdcall("GetCPInfo", {1252, 0});
    EXPECT_EQ(null.eax, 0u);
    EXPECT_EQ(null.last_error, kInvalidParameter);
}

// ---- MultiByteToWideChar and WideCharToMultiByte ----

TEST_F(Kernel32Locale, EveryByteConvertsToItsCp1252UnitAndBack) {
    std::vector<u8> all(256);
    for (u32 b = 0; b < 256; ++b) all[b] = static_cast<u8>(b);
    const GuestAddress bytes = put_guest_bytes(all.data(), 256);
    const GuestAddress units = alloc_guest_buffer(512);
    ASSERT_EQ(call_stdcall("MultiByteToWideChar", {1252, 0, bytes, 256, units, 256}).eax, 256u);

    // 'A' serves as a probe: iconv_unit answers 0xFFFF without a converter, so the comparison
    // fails and the loop falls back to what it can check by itself.
    const bool have_iconv = iconv_unit('A') == 'A';
    for (u32 b = 0; b < 256; ++b) {
        const u16 unit = guest_read16(units + 2 * b);
        // These five are sorted out first because iconv_unit gives 0 for them, while the shim must
        // hand back the byte's own value.
        const bool unassigned = b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D;
        if (unassigned) {
            EXPECT_EQ(unit, b) << "unassigned bytes stand for the control characters";
        } else if (have_iconv) {
            EXPECT_EQ(unit, iconv_unit(static_cast<u8>(b))) << std::hex << b;
        } else if (b < 0x80 || b >= 0xA0) {
            // Outside 0x80 to 0x9F the page agrees with Latin-1, where the unit equals the byte.
            // Without iconv the assigned bytes inside that range are covered by the euro check and
            // the round trip below.
            EXPECT_EQ(unit, b) << std::hex << b;
        }
    }
    EXPECT_EQ(guest_read16(units + 2 * 0x80), 0x20ACu);

    // One byte more than the conversion needs, so the last one still holds the sentinel if the
    // shim keeps to its 256 bytes.
    const GuestAddress back = sentinel_buffer(257);
    // The flag starts as 0x55555555, so reading 0 afterwards shows that the shim wrote it, all
    // four bytes of it.
    const u32 used = put_guest_bytes("\x55\x55\x55\x55", 4);
    ASSERT_EQ(call_stdcall("WideCharToMultiByte", {1252, 0, units, 256, back, 256, 0, used}).eax,
              256u);
    EXPECT_EQ(read_bytes(back, 256), all);
    EXPECT_EQ(guest_read8(back + 256), kSentinel);
    EXPECT_EQ(guest_read32(used), 0u);
}

// One row of the length and size rules that both conversions and LCMapStringA share. Counts are in
// the units of the destination: 16-bit units for MultiByteToWideChar, bytes for the other two.
struct CountCase {
    const char* what;
    // 0xFFFFFFFF is -1: the source ends at its zero and the terminator is converted and counted
    // too, so "abc" gives 4. An explicit 3 gives 3 and writes no terminator.
    u32 source_length;  // as the guest passes it
    u32 size;
    u32 answer;
    u32 error;    // 0: the last error is left alone
    // This is 0 when a buffer is too small: with room for 3 of 4 units nothing is written, not
    // even the part that would fit.
    u32 written;  // units that must be written
};

// The source is "abc" and its terminator.
const CountCase kCountCases[] = {
    {"length -1 counts the terminator, size 0 asks", 0xFFFFFFFF, 0, 4, 0, 0},
    {"explicit length, size 0 asks", 3, 0, 3, 0, 0},
    {"exact fit with terminator", 0xFFFFFFFF, 4, 4, 0, 4},
    {"exact fit without terminator", 3, 3, 3, 0, 3},
    {"one short", 0xFFFFFFFF, 3, 0, kInsufficientBuffer, 0},
    {"roomy buffer", 2, 10, 2, 0, 2},
    {"empty source", 0, 10, 0, kInvalidParameter, 0},
    {"negative size", 3, 0xFFFFFFFE, 0, kInvalidParameter, 0},
};

TEST_F(Kernel32Locale, MultiByteToWideCharCountsAndChecksItsBuffer) {
    const GuestAddress source = put_guest_string("abc");
    for (const CountCase& c : kCountCases) {
        SCOPED_TRACE(c.what);
        // 24 bytes hold 12 units, more than the largest size in the table, 10, so the sentinel
        // check after the loop stays inside the buffer.
        const GuestAddress dest = sentinel_buffer(24);
        const ShimCall r =
            call_stdcall("MultiByteToWideChar", {0, 0, source, c.source_length, dest, c.size});
        EXPECT_EQ(r.eax, c.answer);
        EXPECT_EQ(r.last_error, c.error ? c.error : kStaleError);
        // At i = 3 the literal supplies its own zero, so the row with four written units checks
        // the terminator as well.
        for (u32 i = 0; i < c.written; ++i) EXPECT_EQ(guest_read16(dest + 2 * i), "abc"[i]);
        // With nothing written this is the first byte of the buffer, so the same line covers size
        // queries and refused calls.
        EXPECT_EQ(guest_read8(dest + 2 * c.written), kSentinel) << "nothing past the answer";
    }
}

TEST_F(Kernel32Locale, WideCharToMultiByteCountsAndChecksItsBuffer) {
    // The zero is spelled out because put_units adds none, and the rows with length -1 search for
    // it.
    const GuestAddress source = put_units({'a', 'b', 'c', 0});
    for (const CountCase& c : kCountCases) {
        SCOPED_TRACE(c.what);
        const GuestAddress dest = sentinel_buffer(12);
        const ShimCall r = call_stdcall("WideCharToMultiByte",
                                        {0, 0, source, c.source_length, dest, c.size, 0, 0});
        EXPECT_EQ(r.eax, c.answer);
        EXPECT_EQ(r.last_error, c.error ? c.error : kStaleError);
        for (u32 i = 0; i < c.written; ++i) EXPECT_EQ(guest_read8(dest + i), "abc"[i]);
        EXPECT_EQ(guest_read8(dest + c.written), kSentinel) << "nothing past the answer";
    }
}

TEST_F(Kernel32Locale, ConversionsRefuseNullPointers) {
    const GuestAddress text = put_guest_string("abc");
    const GuestAddress units = put_units({'a', 0});
    // The calls run while the array is built, and each result carries its own last error, so a
    // later call cannot hide what an earlier one left. Each row has exactly one null pointer among
    // its source and destination.
    const ShimCall cases[] = {
        call_stdcall("MultiByteToWideChar", {1252, 0, 0, 0xFFFFFFFF, alloc_guest_buffer(8), 4}),
        call_stdcall("MultiByteToWideChar", {1252, 0, text, 0xFFFFFFFF, 0, 4}),
        call_stdcall("WideCharToMultiByte",
                     {1252, 0, 0, 0xFFFFFFFF, alloc_guest_buffer(8), 4, 0, 0}),
        call_stdcall("WideCharToMultiByte", {1252, 0, units, 0xFFFFFFFF, 0, 4, 0, 0}),
    };
    for (const ShimCall& r : cases) {
        EXPECT_EQ(r.eax, 0u);
        EXPECT_EQ(r.last_error, kInvalidParameter);
    }
}

TEST_F(Kernel32Locale, UnitsWithoutAByteBecomeTheDefaultCharacter) {
    const struct {
        std::vector<u16> units;
        const char* default_char;  // null: none given
        const char* bytes;
        // A flag, not a count: the last row replaces two units and still expects 1. It stays 0
        // when each unit has a byte, as with 0x0178, 0x2122 and 0x00FF, which become 9F 99 FF.
        u32 used;
    } cases[] = {
        {{0x20AC, 'x'}, nullptr, "\x80x", 0},
        {{0x0081, 0x009D}, nullptr, "\x81\x9D", 0},
        {{0x0100, 'x'}, nullptr, "?x", 1},
        {{0x0080}, nullptr, "?", 1},  // not in the table: 0x80 stands for the euro
        {{0x0178, 0x2122, 0x00FF}, nullptr, "\x9F\x99\xFF", 0},
        {{0x4E00, 0xFFFF}, "#", "##", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        // The length is explicit, since put_units adds no terminator; the answer is then one byte
        // per unit.
        const u32 n = static_cast<u32>(c.units.size());
        const GuestAddress dest = sentinel_buffer(8);
        const GuestAddress used = put_guest_bytes("\x55\x55\x55\x55", 4);
        // A zero address means that the caller names no default character, and the shim then puts
        // '?'.
        const GuestAddress def = c.default_char ? put_guest_string(c.default_char) : 0;
        const ShimCall r = call_stdcall("WideCharToMultiByte",
                                        {1252, 0, put_units(c.units), n, dest, 8, def, used});
        EXPECT_EQ(r.eax, n);
        EXPECT_EQ(read_bytes(dest, n), std::vector<u8>(c.bytes, c.bytes + n));
        EXPECT_EQ(guest_read32(used), c.used);
    }
}

// ---- GetStringTypeA ----

u16 expected_class(u32 b) {
    // The results are sums of the CT_CTYPE1 bits: 1 upper, 2 lower, 4 digit, 8 space, 0x10
    // punctuation, 0x20 control, 0x40 blank, 0x80 hex digit and 0x100 letter. A tab is 0x40 + 0x20
    // + 8 = 0x68, and 'A' is 0x100 + 0x80 + 1 = 0x181.
    const auto in = [b](u32 lo, u32 hi) { return b >= lo && b <= hi; };
    if (b == 0x09) return 0x68;
    if (in(0x0A, 0x0D)) return 0x28;
    if (in(0x00, 0x08) || in(0x0E, 0x1F) || b == 0x7F) return 0x20;
    if (b == 0x20 || b == 0xA0) return 0x48;
    if (in('0', '9')) return 0x84;
    if (in('A', 'F')) return 0x181;
    if (in('a', 'f')) return 0x182;
    for (u32 u : {0x8Au, 0x8Cu, 0x8Eu, 0x9Fu})
        if (b == u) return 0x101;
    // The gap at 0xD7 is the multiplication sign, which sits among the capital letters but is
    // none; it falls through to punctuation. The division sign at 0xF7 is left out of the lower
    // case ranges in the same way.
    if (in('G', 'Z') || in(0xC0, 0xD6) || in(0xD8, 0xDE)) return 0x101;
    for (u32 l : {0x83u, 0x9Au, 0x9Cu, 0x9Eu, 0xAAu, 0xB5u, 0xBAu})
        if (b == l) return 0x102;
    if (in('g', 'z') || in(0xDF, 0xF6) || in(0xF8, 0xFF)) return 0x102;
    // The unassigned bytes belong to no class at all. They have to be caught here, or the last
    // line would call them punctuation.
    for (u32 z : {0x81u, 0x8Du, 0x8Fu, 0x90u, 0x9Du})
        if (b == z) return 0;
    return 0x10;
}

TEST_F(Kernel32Locale, GetStringTypeAGivesEveryByteItsCtype1Class) {
    std::vector<u8> all(256);
    for (u32 b = 0; b < 256; ++b) all[b] = static_cast<u8>(b);
    const GuestAddress source = put_guest_bytes(all.data(), 256);
    for (const char* name : {"GetStringTypeA", "GetStringTypeExA"}) {
        SCOPED_TRACE(name);
        // 256 types of two bytes make 512; the two bytes left over hold the sentinel.
        const GuestAddress types = sentinel_buffer(514);
        ASSERT_EQ(call_stdcall(name, {0x0409, 1, source, 256, types}).eax, 1u);
        for (u32 b = 0; b < 256; ++b)
            EXPECT_EQ(guest_read16(types + 2 * b), expected_class(b)) << std::hex << b;
        EXPECT_EQ(guest_read8(types + 512), kSentinel);
    }
    // Two values fixed by hand guard expected_class itself, since the loop above would not notice
    // a mistake made both there and in the shim.
    EXPECT_EQ(expected_class(0x09), 0x68u);
    EXPECT_EQ(expected_class(0xD7), 0x10u);
}

TEST_F(Kernel32Locale, GetStringTypeACountsTheTerminatorAndKnowsOnlyCtype1) {
    const GuestAddress source = put_guest_string("A ");
    GuestAddress types = sentinel_buffer(8);
    EXPECT_EQ(call_stdcall("GetStringTypeA", {0, 1, source, 0xFFFFFFFF, types}).eax, 1u);
    EXPECT_EQ(guest_read16(types), 0x181u);
    // A blank is white space and blank, 8 + 0x40, but unlike the tab it is no control character.
    EXPECT_EQ(guest_read16(types + 2), 0x48u);
    EXPECT_EQ(guest_read16(types + 4), 0x20u) << "the terminator is a control character";
    EXPECT_EQ(guest_read8(types + 6), kSentinel);

    types = sentinel_buffer(8);
    // A type other than CT_CTYPE1 still succeeds and fills in zeros: two characters give four
    // bytes, read below as one word.
    EXPECT_EQ(call_stdcall("GetStringTypeA", {0, 2, source, 2, types}).eax, 1u) << "CT_CTYPE2";
    EXPECT_EQ(guest_read32(types), 0u);
    EXPECT_EQ(guest_read8(types + 4), kSentinel);
}

TEST_F(Kernel32Locale, GetStringTypeRefusesNullPointers) {
    const GuestAddress source = put_guest_string("A");
    const GuestAddress types = alloc_guest_buffer(8);
    for (const char* name : {"GetStringTypeA", "GetStringTypeExA"}) {
        for (const ShimCall& r :
             {call_stdcall(name, {0, 1, 0, 1, types}), call_stdcall(name, {0, 1, source, 1, 0})}) {
            EXPECT_EQ(r.eax, 0u) << name;
            EXPECT_EQ(r.last_error, kInvalidParameter) << name;
        }
    }
}

// ---- LCMapStringA and CompareStringA ----

// The case pair of a byte by the host's Unicode tables, kept only when code
// page 1252 holds the other case.
u8 unicode_case(u8 b, bool upper) {
    // The byte goes to a unit, through the host's case tables and back to a byte. Both conversions
    // are the shim's own, so the result rests on the round trip test above, and the host tables
    // depend on the LC_CTYPE that the caller has set.
    const GuestAddress unit = alloc_guest_buffer(2);
    run_shim("MultiByteToWideChar", {1252, 0, put_guest_bytes(&b, 1), 1, unit, 1});
    const u16 other =
        static_cast<u16>(upper ? towupper(guest_read16(unit)) : towlower(guest_read16(unit)));
    const GuestAddress byte = alloc_guest_buffer(1);
    const GuestAddress used = alloc_guest_buffer(4);
    run_shim("WideCharToMultiByte", {1252, 0, put_units({other}), 1, byte, 1, 0, used});
    // A set flag means that the other case has no byte here, so the byte stays as it is. 0xB5 has
    // its capital in the Greek block and stays; 0xFF goes to unit 0x0178 and comes back as 0x9F.
    return guest_read32(used) ? b : guest_read8(byte);
}

TEST_F(Kernel32Locale, CaseMapsAgreeWithUnicodeWithinTheCodePage) {
    // In the plain C locale the host's towupper and towlower would not map the accented letters,
    // and the expected values would be wrong.
    ASSERT_NE(setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    std::vector<u8> all(256);
    for (u32 b = 0; b < 256; ++b) all[b] = static_cast<u8>(b);
    const GuestAddress source = put_guest_bytes(all.data(), 256);
    const GuestAddress lower = alloc_guest_buffer(256);
    const GuestAddress upper = alloc_guest_buffer(256);
    // Flag 0x100 asks for lower case and 0x200 for upper case. The explicit length keeps the zero
    // at the start of the source from ending it.
    ASSERT_EQ(call_stdcall("LCMapStringA", {0x0409, 0x100, source, 256, lower, 256}).eax, 256u);
    ASSERT_EQ(call_stdcall("LCMapStringA", {0x0409, 0x200, source, 256, upper, 256}).eax, 256u);
    for (u32 b = 0; b < 256; ++b) {
        const u8 byte = static_cast<u8>(b);
        EXPECT_EQ(guest_read8(lower + b), unicode_case(byte, false)) << std::hex << b;
        EXPECT_EQ(guest_read8(upper + b), unicode_case(byte, true)) << std::hex << b;
    }
    // Those whose other case lies outside the code page stay.
    EXPECT_EQ(guest_read8(upper + 0xDF), 0xDFu);
    EXPECT_EQ(guest_read8(upper + 0xB5), 0xB5u);
    EXPECT_EQ(guest_read8(upper + 0xFF), 0x9Fu);
    EXPECT_EQ(guest_read8(lower + 0x9F), 0xFFu);
}

TEST_F(Kernel32Locale, LCMapStringAMapsByItsFlags) {
    const struct {
        u32 flags;
        const char* in;
        const char* out;
    } cases[] = {
        {0x100, "AbC\xC9\x8A", "abc\xE9\x9A"},
        {0x200, "AbC\xE9\xFF\xDF", "ABC\xC9\x9F\xDF"},
        {0x300, "AbC", "abc"},            // lower case wins
        {0x400, "sort Key", "SORT KEY"},  // a sort key is the upper-cased text
        {0, "AbC", "AbC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        // The length without the terminator; the call passes -1, so the answer is one more and the
        // sentinel is looked for at n + 1.
        const u32 n = static_cast<u32>(std::strlen(c.in));
        const GuestAddress dest = sentinel_buffer(16);
        EXPECT_EQ(call_stdcall("LCMapStringA",
                               {0x0409, c.flags, put_guest_string(c.in), 0xFFFFFFFF, dest, 16})
                      .eax,
                  n + 1);
        EXPECT_EQ(read_guest_string(dest), c.out);
        EXPECT_EQ(guest_read8(dest + n + 1), kSentinel);
    }
}

TEST_F(Kernel32Locale, LCMapStringACountsAndChecksItsBuffer) {
    const GuestAddress source = put_guest_string("abc");
    for (const CountCase& c : kCountCases) {
        SCOPED_TRACE(c.what);
        const GuestAddress dest = sentinel_buffer(12);
        const ShimCall r =
            call_stdcall("LCMapStringA", {0x0409, 0x200, source, c.source_length, dest, c.size});
        EXPECT_EQ(r.eax, c.answer);
        EXPECT_EQ(r.last_error, c.error ? c.error : kStaleError);
        // The upper case map shows that the bytes went through the mapping and were not merely
        // copied; at i = 3 the literal supplies the terminator.
        for (u32 i = 0; i < c.written; ++i) EXPECT_EQ(guest_read8(dest + i), "ABC"[i]);
        EXPECT_EQ(guest_read8(dest + c.written), kSentinel);
    }
    const ShimCall null =
        call_stdcall("LCMapStringA", {0x0409, 0x200, 0, 3, alloc_guest_buffer(4), 4});
    EXPECT_EQ(null.eax, 0u);
    EXPECT_EQ(null.last_error, kInvalidParameter);
}

TEST_F(Kernel32Locale, CompareStringAComparesBytesUnsigned) {
    const struct {
        // Flag 1 ignores case, also for accented letters. "abc" against "ABD" is then decided by
        // 'c' and 'd' and gives 1; without it 'a', 0x61, is above 'A', 0x41, and the answer is 3.
        u32 flags;
        const char* a;
        u32 a_length;
        // -1 measures up to the terminator but does not count it, unlike in the conversions: the
        // row with "" at -1 and "" at 0 expects equal.
        const char* b;
        u32 b_length;
        // The Win32 answers: 1 is less, 2 equal, 3 greater. 0 is left for failure, as in the null
        // case below.
        u32 answer;
    } cases[] = {
        {1, "abc", 0xFFFFFFFF, "ABD", 0xFFFFFFFF, 1},
        {0, "abc", 0xFFFFFFFF, "ABD", 0xFFFFFFFF, 3},  // 'a' is above 'A'
        {0, "ab", 0xFFFFFFFF, "abc", 0xFFFFFFFF, 1},
        {0, "abc", 0xFFFFFFFF, "ab", 0xFFFFFFFF, 3},
        {0, "abc", 0xFFFFFFFF, "abc", 0xFFFFFFFF, 2},
        {1, "\xC9t\xE9", 0xFFFFFFFF, "\xE9T\xC9", 0xFFFFFFFF, 2},
        {0, "\xE9", 0xFFFFFFFF, "z", 0xFFFFFFFF, 3},  // unsigned: 0xE9 is above 'z'
        {0, "abcX", 3, "abcY", 3, 2},                 // explicit lengths
        {0, "ab", 2, "abc", 0xFFFFFFFF, 1},
        {0, "", 0xFFFFFFFF, "", 0, 2},
        {0x1000, "a", 0xFFFFFFFF, "b", 0xFFFFFFFF, 1},  // other flags ignored
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        EXPECT_EQ(call_stdcall("CompareStringA", {0x0409, c.flags, put_guest_string(c.a),
                                                  c.a_length, put_guest_string(c.b), c.b_length})
                      .eax,
                  c.answer);
    }
    const ShimCall null =
        call_stdcall("CompareStringA", {0x0409, 0, 0, 1, put_guest_string("a"), 1});
    EXPECT_EQ(null.eax, 0u);
    EXPECT_EQ(null.last_error, kInvalidParameter);
}

TEST_F(Kernel32Locale, WideFormsAreNotImplemented) {
    const struct {
        const char* name;
        // The number of argument words, which differs between the shims. It is both what is passed
        // and what must be popped.
        u32 words;
    } cases[] = {
        {"GetStringTypeW", 4}, {"GetLocaleInfoW", 4}, {"LCMapStringW", 6}, {"CompareStringW", 6}};
    for (const auto& c : cases) {
        // Set by hand before run_shim, so the error checked below can only come from this call.
        set_last_error(kStaleError);
        // One set of six words serves all the rows; those with four arguments take the first four.
        const u32 args[6] = {0x0409, 1, put_guest_string("x"), 1, alloc_guest_buffer(8), 4};
        const ShimCall r = run_shim(c.name, args, c.words);
        EXPECT_EQ(r.eax, 0u) << c.name;
        EXPECT_EQ(r.last_error, kNotImplemented) << c.name;
        // Under stdcall the callee removes the arguments, so even a shim that refuses must pop the
        // right number or the guest's stack would be off after the call.
        EXPECT_TRUE(pops_stdcall(r, c.words)) << c.name;
    }
}

// ---- locale ----

TEST_F(Kernel32Locale, EveryLocaleIsUnitedStatesEnglish) {
    for (const char* name :
         {"GetUserDefaultLCID", "GetSystemDefaultLCID", "GetUserDefaultLangID", "GetThreadLocale"})
        EXPECT_EQ(call_stdcall(name, {}).eax, 0x0409u) << name;
    // 0x0400 and 0x0800 are the Windows values for the user and the system default, so they count
    // as the one locale. Other languages, another kind of English and 0 do not.
    const struct {
        u32 locale;
        u32 valid;
    } cases[] = {{0x0409, 1}, {0x0400, 1}, {0x0800, 1}, {0x0407, 0}, {0x0809, 0}, {0, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(call_stdcall("IsValidLocale", {c.locale, 2}).eax, c.valid)
            << std::hex << c.locale;
}

// What the callback was handed: the text's address and the text.
std::vector<std::pair<GuestAddress, std::string>> enumerated;

void record_locale() {
    // Both are kept: the text must be read while the callback runs, and the address lets the test
    // see whether a later enumeration hands out the same one.
    enumerated.emplace_back(shim_arg(1), read_guest_string(shim_arg(1)));
    shim_return(0, 1);  // FALSE would stop a real enumeration; here it is ignored
}

const ShimTable kCallbackTable[] = {{"test.LocaleCallback", record_locale}, {nullptr, nullptr}};

TEST_F(Kernel32Locale, EnumSystemLocalesACallsBackOnceWithTheOneLocale) {
    harness_register(kCallbackTable);
    // The thunk's address is what a guest would pass as its function pointer, so the shim's call
    // back lands in record_locale.
    const u32 callback = shim_thunk_by_name("test.LocaleCallback");
    EXPECT_EQ(call_stdcall("EnumSystemLocalesA", {callback, 1}).eax, 1u);
    ASSERT_EQ(enumerated.size(), 1u);
    EXPECT_EQ(enumerated[0].second, "00000409");

    EXPECT_EQ(call_stdcall("EnumSystemLocalesA", {0, 1}).eax, 1u) << "no callback";
    // The list is not cleared between calls, so these sizes are running totals: still one after a
    // call without a callback, two after the next.
    EXPECT_EQ(enumerated.size(), 1u);

    // The text is made once and kept: a callback may hold on to it.
    EXPECT_EQ(call_stdcall("EnumSystemLocalesA", {callback, 2}).eax, 1u);
    ASSERT_EQ(enumerated.size(), 2u);
    EXPECT_EQ(enumerated[1].first, enumerated[0].first);
    EXPECT_EQ(enumerated[1].second, "00000409");
}

struct LocaleCase {
    // The low 28 bits choose the text; the last two rows of the table set higher bits and expect
    // the same answer as without them.
    u32 type;
    const char* text;
};

// Names of days and months lie in runs, of which the table samples a few: 0x2A is Monday, so 0x2A
// + 6 = 0x30 is Sunday, and 0x38 is January, so 0x38 + 11 = 0x43 is December. The short names
// follow the same order.
const LocaleCase kLocaleTexts[] = {
    {0x01, "0409"},
    {0x09, "0409"},
    {0x02, "English"},
    {0x04, "English"},
    {0x1001, "English"},
    {0x03, "ENU"},
    {0x05, "1"},
    {0x0A, "1"},
    {0x0D, "1"},
    {0x12, "1"},
    {0x1009, "1"},
    {0x06, "United States"},
    {0x08, "United States"},
    {0x1002, "United States"},
    {0x07, "USA"},
    {0x0B, "437"},
    {0x0C, ","},
    {0x0F, ","},
    {0x17, ","},
    {0x0E, "."},
    {0x16, "."},
    {0x10, "3;0"},
    {0x18, "3;0"},
    {0x11, "2"},
    {0x19, "2"},
    {0x1A, "2"},
    {0x14, "$"},
    {0x15, "USD"},
    {0x1B, "0"},
    {0x1C, "0"},
    {0x21, "0"},
    {0x22, "0"},
    {0x23, "0"},
    {0x24, "0"},
    {0x25, "0"},
    {0x26, "0"},
    {0x27, "0"},
    {0x100C, "0"},
    {0x1D, "/"},
    {0x1E, ":"},
    {0x1F, "M/d/yyyy"},
    {0x20, "dddd, MMMM dd, yyyy"},
    {0x28, "AM"},
    {0x29, "PM"},
    {0x2A, "Monday"},
    {0x2E, "Friday"},
    {0x30, "Sunday"},
    {0x31, "Mon"},
    {0x36, "Sat"},
    {0x37, "Sun"},
    {0x38, "January"},
    {0x40, "September"},
    {0x43, "December"},
    {0x44, "Jan"},
    {0x4C, "Sep"},
    {0x4F, "Dec"},
    {0x50, ""},
    {0x51, "-"},
    {0x59, "en"},
    {0x5A, "US"},
    {0x1003, "h:mm:ss tt"},
    {0x1004, "1252"},
    // The flags above the low 28 bits do not change the text.
    {0x80000000 | 0x2A, "Monday"},
    {0x40000000 | 0x1004, "1252"},
};

TEST_F(Kernel32Locale, GetLocaleInfoAAnswersItsTexts) {
    for (const LocaleCase& c : kLocaleTexts) {
        SCOPED_TRACE(c.text);
        // The answer counts the terminator: "0409" gives 5 and the empty text of 0x50 gives 1,
        // which keeps it apart from a failure's 0.
        const u32 count = static_cast<u32>(std::strlen(c.text)) + 1;
        EXPECT_EQ(call_stdcall("GetLocaleInfoA", {0x0409, c.type, 0, 0}).eax, count)
            << "size query";
        const GuestAddress buffer = sentinel_buffer(32);
        // The size query used 0x0409 and this call uses 0x0800, so both must lead to the same
        // text. The longest one, the long date picture, needs 20 of the 32 bytes.
        EXPECT_EQ(call_stdcall("GetLocaleInfoA", {0x0800, c.type, buffer, 32}).eax, count);
        EXPECT_EQ(read_guest_string(buffer), c.text);
        EXPECT_EQ(guest_read8(buffer + count), kSentinel);
    }
}

TEST_F(Kernel32Locale, GetLocaleInfoARefusesUnknownTypesAndSmallBuffers) {
    // The list takes in gaps between known types, such as 0x13 and 0x52, and not just values
    // beyond the end.
    for (u32 type : {0x00u, 0x13u, 0x52u, 0x58u, 0x5Bu, 0x1005u, 0x0FFFFFFFu}) {
        const ShimCall r =
            call_stdcall("GetLocaleInfoA", {0x0409, type, alloc_guest_buffer(32), 32});
        EXPECT_EQ(r.eax, 0u) << std::hex << type;
        EXPECT_EQ(r.last_error, kInvalidParameter) << std::hex << type;
    }
    GuestAddress buffer = sentinel_buffer(8);
    ShimCall r = call_stdcall("GetLocaleInfoA", {0x0409, 0x2A, buffer, 6});  // "Monday" needs 7
    EXPECT_EQ(r.eax, 0u);
    EXPECT_EQ(r.last_error, kInsufficientBuffer);
    EXPECT_EQ(guest_read8(buffer), kSentinel);
    // A null buffer is a size query when the size is 0 too; with a size of 7 it is refused,
    // although 7 would be enough.
    r = call_stdcall("GetLocaleInfoA", {0x0409, 0x2A, 0, 7});
    EXPECT_EQ(r.eax, 0u);
    EXPECT_EQ(r.last_error, kInvalidParameter);
}

TEST_F(Kernel32Locale, GetLocaleInfoAReturnsNumbers) {
    const struct {
        u32 type;
        // The text's digits are read as decimal throughout, so type 0x01, whose text is "0409",
        // gives 409 and not 0x409.
        u32 number;
    } cases[] = {{0x0B, 437}, {0x1004, 1252}, {0x11, 2}, {0x1B, 0}, {0x01, 409}};
    for (const auto& c : cases) {
        const GuestAddress buffer = sentinel_buffer(8);
        // 0x20000000 asks for a number in place of the text. The size passed is in bytes, 4, but
        // the answer is 2, the word counted in 16-bit units.
        EXPECT_EQ(call_stdcall("GetLocaleInfoA", {0x0409, 0x20000000 | c.type, buffer, 4}).eax, 2u);
        EXPECT_EQ(guest_read32(buffer), c.number) << std::hex << c.type;
        EXPECT_EQ(guest_read8(buffer + 4), kSentinel);
    }
}

TEST_F(Kernel32Locale, GetLocaleInfoANumberNeedsRoomForItsWord) {
    EXPECT_EQ(call_stdcall("GetLocaleInfoA", {0x0409, 0x2000000B, 0, 0}).eax, 2u) << "size query";
    // Sizes are bytes, so even 2, the very answer of the size query, is too small for the four
    // bytes of the number.
    for (u32 size : {1u, 2u, 3u}) {
        const GuestAddress buffer = sentinel_buffer(4);
        const ShimCall r = call_stdcall("GetLocaleInfoA", {0x0409, 0x2000000B, buffer, size});
        EXPECT_EQ(r.eax, 0u) << size;
        EXPECT_EQ(r.last_error, kInsufficientBuffer) << size;
        // Four untouched sentinel bytes read as one word.
        EXPECT_EQ(guest_read32(buffer), 0xEEEEEEEEu) << "nothing written";
    }
}

// ---- GetDateFormatA and GetTimeFormatA ----

SystemTime make_time(u16 year, u16 month, u16 dow, u16 day, u16 hour, u16 minute, u16 second) {
    // The weekday stands before the day of the month, and the final 0 is the milliseconds.
    return SystemTime{year, month, dow, day, hour, minute, second, 0};
}

// The structure is copied as it lies in host memory, so SystemTime must have the layout that the
// guest's code expects.
GuestAddress put_time(const SystemTime& t) { return put_guest_bytes(&t, sizeof t); }

// Weekdays count from Sunday as 0, so Monday is 1. Hour 13 tells the 12-hour and 24-hour pictures
// apart, and the one-digit day, month, minute and second show where zeros are added.
const SystemTime kMonday7March2005 = make_time(2005, 3, 1, 7, 13, 5, 9);

struct PictureCase {
    const char* shim;
    SystemTime time;
    // 2 chooses the long default date, and only matters while the picture is null; the last row
    // passes it with "M" and gets "3".
    u32 flags;
    const char* picture;  // null: the default one
    const char* text;
};

// Runs longer than the known ones act like the longest: "HHH" gives 13, "tttt" gives PM and
// "dddddd" the full day name. Hour 0 is written as 12 AM and hour 12 as 12 PM. Year 5 is padded to
// 05 or 0005.
const PictureCase kPictures[] = {
    {"GetDateFormatA", kMonday7March2005, 0, nullptr, "3/7/2005"},
    {"GetDateFormatA", kMonday7March2005, 2, nullptr, "Monday, March 07, 2005"},
    {"GetDateFormatA", kMonday7March2005, 0, "ddd',' MMM dd yy", "Mon, Mar 07 05"},
    {"GetTimeFormatA", kMonday7March2005, 0, nullptr, "1:05:09 PM"},
    {"GetTimeFormatA", kMonday7March2005, 0, "HH:mm:ss t", "13:05:09 P"},
    {"GetTimeFormatA", kMonday7March2005, 0, "H h HHH hh", "13 1 13 01"},
    {"GetTimeFormatA", make_time(2000, 1, 6, 1, 0, 0, 0), 0, "h tt", "12 AM"},
    {"GetTimeFormatA", make_time(2000, 1, 6, 1, 12, 0, 0), 0, "hh tttt", "12 PM"},
    {"GetTimeFormatA", make_time(2000, 1, 6, 1, 11, 59, 59), 0, "h:m:s t", "11:59:59 A"},
    {"GetDateFormatA", make_time(2009, 12, 0, 27, 0, 0, 0), 0, "dddddd MMMMM d",
     "Sunday December 27"},
    {"GetDateFormatA", make_time(2009, 1, 6, 3, 0, 0, 0), 0, "dd/MM/y yyy yyyyy",
     "03/01/09 2009 2009"},
    {"GetDateFormatA", make_time(5, 1, 6, 3, 0, 0, 0), 0, "yy yyyy", "05 0005"},
    {"GetDateFormatA", kMonday7March2005, 0, "'d''M' d", "dM 7"},       // quotes end literals
    {"GetDateFormatA", kMonday7March2005, 0, "d 'of MMM", "7 of MMM"},  // unclosed literal
    {"GetDateFormatA", kMonday7March2005, 0, "[d-M]  x", "[7-3]  x"},
    {"GetDateFormatA", kMonday7March2005, 0, "", ""},
    // Locale and the other flags are ignored once a picture is given.
    {"GetDateFormatA", kMonday7March2005, 2, "M", "3"},
};

TEST_F(Kernel32Locale, PicturesExpandTheirRuns) {
    for (const PictureCase& c : kPictures) {
        SCOPED_TRACE(std::string(c.shim) + " " + (c.picture ? c.picture : "(default)"));
        const GuestAddress picture = c.picture ? put_guest_string(c.picture) : 0;
        const GuestAddress time = put_time(c.time);
        const u32 count = static_cast<u32>(std::strlen(c.text)) + 1;
        // The size query must expand the picture as the real call does, since its count has to
        // match the one returned with a buffer.
        EXPECT_EQ(call_stdcall(c.shim, {0x0409, c.flags, time, picture, 0, 0}).eax, count);
        const GuestAddress out = sentinel_buffer(64);
        EXPECT_EQ(call_stdcall(c.shim, {0x0409, c.flags, time, picture, out, 64}).eax, count);
        EXPECT_EQ(read_guest_string(out), c.text);
        EXPECT_EQ(guest_read8(out + count), kSentinel);
    }
}

TEST_F(Kernel32Locale, PictureTextIsCutTo255Characters) {
    const std::string picture(300, 'x');
    // The buffer is larger than the limit, so it is the limit of 255 and not the size that cuts
    // the text; the terminator makes the answer 256.
    const GuestAddress out = sentinel_buffer(300);
    const u32 args_time = put_time(kMonday7March2005);
    EXPECT_EQ(call_stdcall("GetDateFormatA",
                           {0, 0, args_time, put_guest_string(picture.c_str()), out, 300})
                  .eax,
              256u);
    EXPECT_EQ(read_guest_string(out), std::string(255, 'x'));
    EXPECT_EQ(guest_read8(out + 256), kSentinel);

    // A name that crosses the limit is cut, not dropped.
    const std::string names = std::string(252, '.') + "MMMM";
    EXPECT_EQ(
        call_stdcall("GetDateFormatA", {0, 0, args_time, put_guest_string(names.c_str()), out, 300})
            .eax,
        256u);
    // 252 dots leave room for three characters, so "March" is cut to "Mar". The run has four
    // letters, so this is the full name shortened and not the short form.
    EXPECT_EQ(read_guest_string(out), std::string(252, '.') + "Mar");
}

TEST_F(Kernel32Locale, PicturesCheckTheirBuffer) {
    const GuestAddress time = put_time(kMonday7March2005);
    GuestAddress out = sentinel_buffer(16);
    ShimCall r = call_stdcall("GetDateFormatA", {0, 0, time, 0, out, 8});  // "3/7/2005" needs 9
    EXPECT_EQ(r.eax, 0u);
    EXPECT_EQ(r.last_error, kInsufficientBuffer);
    EXPECT_EQ(guest_read8(out), kSentinel);
    // As with GetLocaleInfoA, a null buffer with a size other than 0 is no size query and is
    // refused.
    r = call_stdcall("GetTimeFormatA", {0, 0, time, 0, 0, 16});
    EXPECT_EQ(r.eax, 0u);
    EXPECT_EQ(r.last_error, kInvalidParameter);
    // The exact fit: eight characters and the terminator.
    EXPECT_EQ(call_stdcall("GetDateFormatA", {0, 0, time, 0, out, 9}).eax, 9u);
    EXPECT_EQ(read_guest_string(out), "3/7/2005");
}

TEST_F(Kernel32Locale, PicturesRefuseMonthsAndWeekdaysOutOfRange) {
    // Valid months are 1 to 12 and valid weekdays 0 to 6, since both select a name. 0xFFFF and
    // 0x8000 would turn negative in a signed 16-bit value and slip past a check of the upper bound
    // alone. The time form is held to the same rule when its picture asks for a weekday.
    const struct {
        const char* shim;
        SystemTime time;
        u32 flags;
        const char* picture;
    } bad[] = {
        {"GetDateFormatA", make_time(2005, 0, 1, 7, 0, 0, 0), 0, nullptr},
        {"GetDateFormatA", make_time(2005, 13, 1, 7, 0, 0, 0), 0, "MMMM"},
        {"GetDateFormatA", make_time(2005, 0xFFFF, 1, 7, 0, 0, 0), 0, "MMM"},
        {"GetDateFormatA", make_time(2005, 3, 7, 7, 0, 0, 0), 0, "ddd"},
        {"GetDateFormatA", make_time(2005, 3, 9, 7, 0, 0, 0), 2, nullptr},  // long date
        {"GetTimeFormatA", make_time(2005, 3, 0x8000, 7, 0, 0, 0), 0, "dddd"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.picture ? c.picture : "(default)");
        const GuestAddress out = sentinel_buffer(64);
        const GuestAddress picture = c.picture ? put_guest_string(c.picture) : 0;
        const ShimCall r = call_stdcall(c.shim, {0, c.flags, put_time(c.time), picture, out, 64});
        EXPECT_EQ(r.eax, 0u);
        EXPECT_EQ(r.last_error, kInvalidParameter);
        // Nothing may be written before the fields are found valid, so the first byte still holds
        // the sentinel.
        EXPECT_EQ(guest_read8(out), kSentinel);
    }
    // A field the picture does not use may hold anything.
    const GuestAddress out = alloc_guest_buffer(64);
    EXPECT_EQ(call_stdcall("GetTimeFormatA",
                           {0, 0, put_time(make_time(0, 0, 99, 0, 1, 2, 3)), 0, out, 64})
                  .eax,
              11u);
    EXPECT_EQ(read_guest_string(out), "1:02:03 AM");
}

TEST_F(Kernel32Locale, PicturesWithoutATimeUseTheHostsLocalTime) {
    // With the zone set to UTC the local time that the shim uses equals what gmtime_r gives below;
    // tzset makes the C library take up the change.
    setenv("TZ", "UTC0", 1);
    tzset();
    // The clock is read on both sides of the call, so a run that crosses midnight still finds its
    // date in one of the two.
    const time_t before = host_clock_seconds();
    const GuestAddress out = alloc_guest_buffer(64);
    ASSERT_EQ(
        call_stdcall("GetDateFormatA", {0, 0, 0, put_guest_string("yyyy-MM-dd"), out, 64}).eax,
        11u);
    const time_t after = host_clock_seconds();
    char want_before[16], want_after[16];
    tm t{};
    // t can serve twice because strftime has finished with it before the next gmtime_r fills it
    // again.
    strftime(want_before, sizeof want_before, "%Y-%m-%d", gmtime_r(&before, &t));
    strftime(want_after, sizeof want_after, "%Y-%m-%d", gmtime_r(&after, &t));
    const std::string got = read_guest_string(out);
    EXPECT_TRUE(got == want_before || got == want_after) << got;
}

}  // namespace
