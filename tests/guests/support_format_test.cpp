// The guests' formatter, compiled for the host: guest output is compared with
// expected text, so a formatting slip would show up as a false failure there.
#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

// C linkage, so that the unmangled name is the one the linker looks for.
extern "C" int guest_snprintf(char* buf, size_t size, const char* format, ...);

namespace {

// One row of a table: the text doubles as the expected return value, and the callable lets each
// row pass its own variadic arguments.
struct Case {
    const char* expected;
    std::function<int(char*, size_t)> format;
};

TEST(GuestFormat, Conversions) {
    // The less obvious rows: INT_MIN has no positive counterpart in an int; h and hh narrow the
    // argument first, so 65535 prints as -1 and 257 as 1; a null string prints as (null); %p gives
    // 0x and eight digits; an unknown conversion and a lone % at the end are copied as they stand.
    const Case cases[] = {
        {"42 -7 0", [](char* b, size_t n) { return guest_snprintf(b, n, "%d %i %d", 42, -7, 0); }},
        {"-2147483648 2147483647",
         [](char* b, size_t n) { return guest_snprintf(b, n, "%d %d", INT_MIN, INT_MAX); }},
        {"4294967295", [](char* b, size_t n) { return guest_snprintf(b, n, "%u", UINT_MAX); }},
        {"beef BEEF 0",
         [](char* b, size_t n) { return guest_snprintf(b, n, "%x %X %x", 0xbeefu, 0xbeefu, 0u); }},
        {"-9223372036854775808",
         [](char* b, size_t n) { return guest_snprintf(b, n, "%lld", (long long)INT64_MIN); }},
        {"18446744073709551615 ffffffffffffffff",
         [](char* b, size_t n) {
             // The casts make the arguments exactly the type that ll reads, since a variadic call
             // does not convert them to fit the format.
             return guest_snprintf(b, n, "%llu %llx", (unsigned long long)UINT64_MAX,
                                   (unsigned long long)UINT64_MAX);
         }},
        {"-1 1 255",
         [](char* b, size_t n) { return guest_snprintf(b, n, "%hd %hhu %hhu", 65535, 257, 255); }},
        {"abc (null) x %",
         [](char* b, size_t n) {
             return guest_snprintf(b, n, "%s %s %c %%", "abc", (const char*)nullptr, 'x');
         }},
        {"0x00001234", [](char* b, size_t n) { return guest_snprintf(b, n, "%p", (void*)0x1234); }},
        {"%q %", [](char* b, size_t n) { return guest_snprintf(b, n, "%q %"); }},
    };
    for (const Case& c : cases) {
        char buf[64];
        int length = c.format(buf, sizeof buf);
        EXPECT_STREQ(buf, c.expected);
        // The terminator is not counted. Every row fits in the 64 bytes, so the length returned
        // equals the text's own.
        EXPECT_EQ(length, (int)std::string(c.expected).size()) << c.expected;
    }
}

TEST(GuestFormat, WidthPaddingAndPrecision) {
    // Width is a minimum, so 12345 in %3d is not cut. Precision cuts a string before it is padded:
    // %5.2s makes "ab" of "abc", then adds three spaces. A negative width given through * means
    // left-justified, and the 0 flag pads strings with spaces.
    const Case cases[] = {
        {"[   42]", [](char* b, size_t n) { return guest_snprintf(b, n, "[%5d]", 42); }},
        {"[42   ]", [](char* b, size_t n) { return guest_snprintf(b, n, "[%-5d]", 42); }},
        {"[00042]", [](char* b, size_t n) { return guest_snprintf(b, n, "[%05d]", 42); }},
        // The sign goes before the zeros, the spaces before the sign.
        {"[-0042] [  -42]",
         [](char* b, size_t n) { return guest_snprintf(b, n, "[%05d] [%5d]", -42, -42); }},
        {"[0000BEEF]", [](char* b, size_t n) { return guest_snprintf(b, n, "[%08X]", 0xbeefu); }},
        {"[000000000000002a]",
         [](char* b, size_t n) { return guest_snprintf(b, n, "[%016llx]", 42ull); }},
        {"[  abc] [abc  ] [  abc]",
         [](char* b, size_t n) {
             return guest_snprintf(b, n, "[%5s] [%-5s] [%05s]", "abc", "abc", "abc");
         }},
        {"[ab] [   ab]",
         [](char* b, size_t n) { return guest_snprintf(b, n, "[%.2s] [%5.2s]", "abc", "abc"); }},
        {"[   42] [42   ]",
         [](char* b, size_t n) { return guest_snprintf(b, n, "[%*d] [%*d]", 5, 42, -5, 42); }},
        {"[  x]", [](char* b, size_t n) { return guest_snprintf(b, n, "[%3c]", 'x'); }},
        {"[0x00000010  ]",
         [](char* b, size_t n) { return guest_snprintf(b, n, "[%-12p]", (void*)16); }},
        {"[12345]", [](char* b, size_t n) { return guest_snprintf(b, n, "[%3d]", 12345); }},
    };
    for (const Case& c : cases) {
        char buf[64];
        int length = c.format(buf, sizeof buf);
        EXPECT_STREQ(buf, c.expected);
        EXPECT_EQ(length, (int)std::string(c.expected).size()) << c.expected;
    }
}

// Like C99 snprintf: the answer is the full length; the text is cut to fit
// and always terminated; a zero size writes nothing.
TEST(GuestFormat, TruncatesAndTerminates) {
    // Filled with '#' before the calls so that a byte the formatter should leave alone can be told
    // from one it wrote.
    char buf[8];
    std::memset(buf, '#', sizeof buf);
    // Size 4 leaves room for three characters and the terminator, while the answer counts all 11
    // of "hello 12345".
    EXPECT_EQ(guest_snprintf(buf, 4, "hello %d", 12345), 11);
    EXPECT_STREQ(buf, "hel");
    // The first byte beyond the size given.
    EXPECT_EQ(buf[4], '#');

    std::memset(buf, '#', sizeof buf);
    // With size 1 only the terminator fits.
    EXPECT_EQ(guest_snprintf(buf, 1, "hello"), 5);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(buf[1], '#');

    std::memset(buf, '#', sizeof buf);
    // With size 0 not even the terminator may be written, yet the length is still answered.
    EXPECT_EQ(guest_snprintf(buf, 0, "hello"), 5);
    EXPECT_EQ(buf[0], '#');

    // Padding longer than the buffer is cut like any other text.
    EXPECT_EQ(guest_snprintf(buf, sizeof buf, "%20d", 1), 20);
    // Seven of the 19 padding spaces and the terminator fill the buffer; the digit is cut off.
    EXPECT_STREQ(buf, "       ");
}

}  // namespace
