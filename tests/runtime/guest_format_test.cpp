#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/guest_memory.h"

namespace {

// One guest argument: a 32-bit word, a double in two slots, or a string
// whose guest address fills one slot.
struct Arg {
    enum Kind { Word, Double, Text } kind;
    u32 word;
    double real;
    const char* text;
};
Arg W(u32 v) { return {Arg::Word, v, 0, nullptr}; }
Arg D(double v) { return {Arg::Double, 0, v, nullptr}; }
Arg T(const char* s) { return {Arg::Text, 0, 0, s}; }

// The arguments laid out as the guest's wvsprintfA would find them.
GuestAddress guest_args(const std::vector<Arg>& args) {
    std::vector<u32> slots;
    for (const Arg& a : args) {
        switch (a.kind) {
            case Arg::Word:
                slots.push_back(a.word);
                break;
            case Arg::Double: {
                u64 bits;
                std::memcpy(&bits, &a.real, sizeof bits);
                slots.push_back(static_cast<u32>(bits));
                slots.push_back(static_cast<u32>(bits >> 32));
                break;
            }
            case Arg::Text:
                slots.push_back(guest_strdup(a.text));
                break;
        }
    }
    slots.push_back(0xA5A5A5A5);  // what a conversion too many would read
    return scratch_copy(slots.data(), static_cast<u32>(slots.size() * 4));
}

std::string format(const char* fmt, const std::vector<Arg>& args, u32 size = 1024) {
    std::vector<char> out(size + 1, '#');
    int n = guest_format(out.data(), size, fmt, guest_args(args));
    EXPECT_GE(n, 0);
    EXPECT_EQ(out[n], '\0') << fmt;
    EXPECT_EQ(out[size], '#') << fmt << ": wrote past the size";
    return std::string(out.data(), static_cast<size_t>(n));
}

TEST(GuestFormat, Conversions) {
    struct Case {
        const char* fmt;
        std::vector<Arg> args;
        const char* expected;
    };
    const Case cases[] = {
        {"plain text", {}, "plain text"},
        {"100%%", {}, "100%"},
        {"ab%", {}, "ab"},
        {"%d|%i|%u", {W(0xFFFFFFFF), W(7), W(0xFFFFFFFF)}, "-1|7|4294967295"},
        {"%x %X %o %#x", {W(0xABC), W(0xABC), W(8), W(255)}, "abc ABC 10 0xff"},
        {"[%5d][%-5d][%05d][%+d][% d]",
         {W(42), W(42), W(static_cast<u32>(-42)), W(5), W(5)},
         "[   42][42   ][-0042][+5][ 5]"},
        {"[%*d][%-*d]", {W(5), W(42), W(4), W(7)}, "[   42][7   ]"},
        {"[%*d]", {W(static_cast<u32>(-4)), W(7)}, "[7   ]"},
        {"%.3d", {W(7)}, "007"},
        {"%hd %hhd", {W(0x12345), W(0x101)}, "74565 257"},
        {"%ld %lu", {W(static_cast<u32>(-3)), W(3)}, "-3 3"},
        {"%I32d", {W(9)}, "9"},
        {"%I64d %d", {W(0xFFFFFFFF), W(0xFFFFFFFF), W(5)}, "-1 5"},
        {"%I64x", {W(0x89ABCDEF), W(0x01234567)}, "123456789abcdef"},
        {"%lld %llu", {W(1), W(1), W(0), W(0x80000000)}, "4294967297 9223372036854775808"},
        {"%c%c", {W('A'), W(0x142)}, "AB"},
        {"%llc|%I64c", {W(0x141), W(0xFFFFFFFF), W('z'), W(1)}, "A|z"},
        {"%.2f", {D(3.14159)}, "3.14"},
        {"%.*f", {W(3), D(2.5)}, "2.500"},
        {"%lf %e %E", {D(0.5), D(12345.678), D(-1e-10)}, "0.500000 1.234568e+04 -1.000000E-10"},
        {"%g %G %F", {D(0.0001), D(1e20), D(1.5)}, "0.0001 1E+20 1.500000"},
        {"%s and %S", {T("narrow"), T("capital")}, "narrow and capital"},
        {"[%s][%8s][%-3.2s]", {W(0), W(0), T("abcdef")}, "[(null)][  (null)][ab ]"},
        {"%.*s", {W(2), T("xyz")}, "xy"},
        {"%p|%-20.5p|%#p", {W(0xBEEF), W(0x1A), W(0xFFFFFFFF)}, "0000BEEF|0000001A|FFFFFFFF"},
        {"%I64p", {W(0x12), W(0x34)}, "00000012"},
        // n and other unknown conversions are copied and consume no argument.
        {"%n%d", {W(7)}, "%n7"},
        {"%q %5.2q %d", {W(1)}, "%q %5.2q 1"},
        {"%lq", {}, "%q"},
        {"%Iq", {}, "%Iq"},
        {"%I6d", {}, "%I6d"},
        {"%5", {}, "%5"},
        {"%-+ #0w", {}, "%-+ #0w"},
        {"%d %s %d", {W(1), T("two"), W(3)}, "1 two 3"},
    };
    for (const Case& c : cases) EXPECT_EQ(format(c.fmt, c.args), c.expected) << c.fmt;
}

TEST(GuestFormat, ConversionTextLimits) {
    // At most 19 flags are kept; the rest are skipped.
    EXPECT_EQ(format("[%-------------------------3d]", {W(7)}), "[7  ]");
    // The text stops growing at 28 characters: the 28th digit of a width is
    // taken as the conversion letter, an unknown one.
    const char* long_width = "%1234567890123456789012345678d";
    EXPECT_EQ(format(long_width, {W(1)}), long_width);
    // "*" values may carry the text past 28: the letter right after still
    // counts, without a modifier.
    std::string padded =
        format("%-------------*.*s|", {W(static_cast<u32>(-1000)), W(1000), T("hi")}, 512);
    EXPECT_EQ(padded, "hi" + std::string(509, ' '));
    // 20 characters and an 11-character width: the "." ends it, unknown.
    EXPECT_EQ(format("%-------------------*.*d", {W(0x80000000)}),
              "%--------------------2147483648.*d");
}

TEST(GuestFormat, OutputSizes) {
    char out[16];
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(guest_format(out, 0, "abc", guest_args({})), 0);
    EXPECT_EQ(out[0], '#') << "size 0 writes nothing";
    EXPECT_EQ(guest_format(out, 1, "abc%d", guest_args({W(5)})), 0);
    EXPECT_EQ(out[0], '\0');
    EXPECT_EQ(out[1], '#');

    EXPECT_EQ(format("%d-%s", {W(12345), T("abcdef")}, 6), "12345");
    EXPECT_EQ(format("%d-%s", {W(12345), T("abcdef")}, 9), "12345-ab");
    EXPECT_EQ(format("ab%5dcd", {W(1)}, 5), "ab  ");
    EXPECT_EQ(format("%600d", {W(1)}, 256), std::string(255, ' '));
}

TEST(GuestFormat, EachConversionPassesAtMost511Characters) {
    EXPECT_EQ(format("%600d", {W(1)}), std::string(511, ' '));
    EXPECT_EQ(format("%-600dX", {W(1)}), "1" + std::string(510, ' ') + "X");
    std::string long_text(700, 'y');
    EXPECT_EQ(format("%s|%s", {T(long_text.c_str()), T("z")}), std::string(511, 'y') + "|z");
}

}  // namespace

// A string or an argument list the guest points at memory that is not
// there prints what is there: nothing past the end of committed memory.
TEST(GuestFormat, StopsAtMemoryThatIsNotThere) {
    guest_memory_reserve();
    const u32 region = guest_region_alloc(0x3D000000, 0x10000);
    ASSERT_EQ(region, 0x3D000000u);
    const u32 end = region + 0x10000;
    std::memset(guest_ptr(region), 'x', 0x10000);
    EXPECT_EQ(format("[%s]", {W(end - 3)}), "[xxx]");
    EXPECT_EQ(format("[%s]", {W(0x7F000010)}), "[]");
    // The list itself ends two slots before the memory does.
    guest_write32(end - 8, 7);
    guest_write32(end - 4, 8);
    char out[64];
    const int n = guest_format(out, sizeof out, "%u %u %u", end - 8);
    EXPECT_EQ(std::string(out, n), "7 8 0");
}
