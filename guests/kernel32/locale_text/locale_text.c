// Code page 1252 text, character classes, case maps, comparisons, locale
// texts and date pictures, asked for the way a C runtime's start-up and its
// formatting functions ask.
#include "guest.h"
#include "win32.h"

// Checks the ANSI text and locale calls of kernel32 against fixed answers for locale 0x0409 and
// code page 1252. Each helper covers one group of calls, pairing checks on lengths and error codes
// with printed results. The helpers share no data, so their order in guest_main matters only for
// the output; locales_seen serves the locale listing alone. Where a failure is expected, the last
// error is cleared first, so that a stale code cannot satisfy the check.
typedef unsigned short WORD;
typedef unsigned short WCHAR;
typedef DWORD LCID;

struct SystemTime {
    WORD year, month, day_of_week, day, hour, minute, second, milliseconds;
};

__declspec(dllimport) UINT WINAPI GetACP(void);
__declspec(dllimport) UINT WINAPI GetOEMCP(void);
__declspec(dllimport) BOOL WINAPI GetCPInfo(UINT page, unsigned char* info);
__declspec(dllimport) int WINAPI
    MultiByteToWideChar(UINT page, DWORD flags, const char* text, int length, WCHAR* out, int size);
__declspec(dllimport) int WINAPI
    WideCharToMultiByte(UINT page, DWORD flags, const WCHAR* text, int length, char* out, int size,
                        const char* default_char, BOOL* used);
__declspec(dllimport) BOOL WINAPI
    GetStringTypeA(LCID locale, DWORD type, const char* text, int length, WORD* out);
__declspec(dllimport) int WINAPI
    LCMapStringA(LCID locale, DWORD flags, const char* text, int length, char* out, int size);
__declspec(dllimport) int WINAPI CompareStringA(LCID locale, DWORD flags, const char* a,
                                                int a_length, const char* b, int b_length);
__declspec(dllimport) int WINAPI GetLocaleInfoA(LCID locale, DWORD type, char* out, int size);
__declspec(dllimport) LCID WINAPI GetUserDefaultLCID(void);
__declspec(dllimport) BOOL WINAPI
    EnumSystemLocalesA(BOOL(WINAPI* callback)(char* locale), DWORD flags);
__declspec(dllimport) int WINAPI
    GetDateFormatA(LCID locale, DWORD flags, const struct SystemTime* date, const char* picture,
                   char* out, int size);
__declspec(dllimport) int WINAPI
    GetTimeFormatA(LCID locale, DWORD flags, const struct SystemTime* time, const char* picture,
                   char* out, int size);
__declspec(dllimport) DWORD WINAPI GetLastError(void);
__declspec(dllimport) void WINAPI SetLastError(DWORD error);

#define ERROR_INVALID_PARAMETER 87u
#define ERROR_INSUFFICIENT_BUFFER 122u
#define CT_CTYPE1 1
#define LCMAP_LOWERCASE 0x100
#define LCMAP_UPPERCASE 0x200
#define NORM_IGNORECASE 1
#define LOCALE_RETURN_NUMBER 0x20000000
#define LOCALE_IDEFAULTCODEPAGE 0x0B
#define LOCALE_SDECIMAL 0x0E
#define LOCALE_SDAYNAME1 0x2A
#define LOCALE_SABBREVMONTHNAME1 0x44
#define DATE_LONGDATE 2

static void code_pages(void) {
    unsigned char info[20];
    // The 20 bytes take a CPINFO: the largest character size comes first and the default character
    // sits at offset 4. The 0xEE fill makes a field that was not written fail the checks below.
    memset(info, 0xEE, sizeof info);
    CHECK(GetCPInfo(GetACP(), info));
    CHECK_EQ(info[0], 1);
    CHECK_EQ(info[4], '?');
    guest_print("code pages: ANSI %u, OEM %u, %u byte a character\n", GetACP(), GetOEMCP(),
                info[0]);
}

static void conversions(void) {
    static const char text[] = "caf\xE9 \x80\x81";
    WCHAR wide[16];
    // A length of -1 takes the text up to and including its terminator, and an output size of 0
    // only asks for the count. Here that is seven characters plus the terminator, so 8.
    const int count = MultiByteToWideChar(1252, 0, text, -1, 0, 0);
    CHECK_EQ(count, 8);
    CHECK_EQ(MultiByteToWideChar(1252, 0, text, -1, wide, 16), count);
    guest_print("to UTF-16:");
    for (int i = 0; i < count; i++) guest_print(" %04x", wide[i]);
    guest_print("\n");

    SetLastError(0);
    // Room for 7 units where 8 are needed must fail with 0, not return a shortened text.
    CHECK_EQ(MultiByteToWideChar(1252, 0, text, -1, wide, count - 1), 0);
    CHECK_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

    // The first two units and the x have a byte in code page 1252, but 0x0100 has none. That one
    // unit is why used must come back set.
    static const WCHAR units[] = {0x0160, 0x2122, 0x0100, 'x', 0};
    char bytes[8];
    BOOL used = 0;
    CHECK_EQ(WideCharToMultiByte(1252, 0, units, -1, 0, 0, 0, 0), 5);
    CHECK_EQ(WideCharToMultiByte(1252, 0, units, -1, bytes, 8, 0, &used), 5);
    CHECK(used);
    guest_print("back to 1252: %02x %02x %02x %02x, default used %d\n", (unsigned char)bytes[0],
                (unsigned char)bytes[1], (unsigned char)bytes[2], (unsigned char)bytes[3], used);
}

static void classes_and_case(void) {
    // The explicit length of 6 leaves the terminator out. A length of -1 would classify it too and
    // write a seventh entry past the end of types.
    static const char text[] = "a1 \t\xD7\xC9";
    WORD types[6];
    CHECK(GetStringTypeA(0x0409, CT_CTYPE1, text, 6, types));
    guest_print("classes:");
    for (int i = 0; i < 6; i++) guest_print(" %03x", types[i]);
    guest_print("\n");

    char upper[8], lower[8];
    // Six characters and the terminator give 7. Code page 1252 has no capital for 0xDF, so that
    // byte stays as it is, while 0xFF maps to 0x9F.
    CHECK_EQ(LCMapStringA(0x0409, LCMAP_UPPERCASE, "stra\xDF\xFF", -1, upper, 8), 7);
    CHECK_EQ(LCMapStringA(0x0409, LCMAP_LOWERCASE, "\xC9T\xC9", -1, lower, 8), 4);
    CHECK_EQ((unsigned char)upper[5], 0x9F);
    CHECK_EQ((unsigned char)upper[4], 0xDF);
    CHECK(strcmp(lower, "\xE9t\xE9") == 0);
    guest_print("upper case keeps sharp s, y with diaeresis becomes %02x\n",
                (unsigned char)upper[5]);

    // CompareStringA answers 1 for less, 2 for equal and 3 for greater, and keeps 0 for failure,
    // unlike strcmp. The first pair is decided by c before d, the second by the shorter text, and
    // the third differs only in case.
    CHECK_EQ(CompareStringA(0x0409, NORM_IGNORECASE, "abc", -1, "ABD", -1), 1);
    CHECK_EQ(CompareStringA(0x0409, 0, "ab", -1, "abc", -1), 1);
    CHECK_EQ(CompareStringA(0x0409, NORM_IGNORECASE, "\xC9t\xE9", -1, "\xE9T\xC9", -1), 2);
    guest_print("compare: abc/ABD %d, ab/abc %d, Ete/eTE %d\n",
                CompareStringA(0x0409, NORM_IGNORECASE, "abc", -1, "ABD", -1),
                CompareStringA(0x0409, 0, "ab", -1, "abc", -1),
                CompareStringA(0x0409, NORM_IGNORECASE, "\xC9t\xE9", -1, "\xE9T\xC9", -1));
}

// The enumeration callback receives nothing but the locale's text, so the count has to live
// outside it.
static int locales_seen;

static BOOL WINAPI count_locale(char* locale) {
    locales_seen++;
    guest_print("locale listed: %s\n", locale);
    // A nonzero answer asks for the next locale. Returning 0 would stop the listing after the
    // first, and a count of 1 would then prove nothing.
    return 1;
}

static void locale_texts(void) {
    char text[32];
    CHECK_EQ(GetUserDefaultLCID(), 0x0409u);
    // Returned lengths include the terminator: Monday gives 6 + 1 = 7, and Jan below gives 3 + 1 =
    // 4.
    CHECK_EQ(GetLocaleInfoA(0x0409, LOCALE_SDAYNAME1, text, sizeof text), 7);
    guest_print("first day: %s\n", text);
    CHECK_EQ(GetLocaleInfoA(0x0409, LOCALE_SABBREVMONTHNAME1, text, sizeof text), 4);
    guest_print("first month: %s\n", text);
    // With no buffer and size 0 the call only reports the room needed, here the decimal point and
    // its terminator.
    CHECK_EQ(GetLocaleInfoA(0x0409, LOCALE_SDECIMAL, 0, 0), 2);

    DWORD number = 0;
    // LOCALE_RETURN_NUMBER stores a binary DWORD instead of digits, hence the cast of number's
    // address. The expected answer is 2, so it must not be read as the number of bytes stored.
    CHECK_EQ(GetLocaleInfoA(0x0409, LOCALE_RETURN_NUMBER | LOCALE_IDEFAULTCODEPAGE, (char*)&number,
                            sizeof number),
             2);
    guest_print("OEM code page as a number: %lu\n", number);
    SetLastError(0);
    // Two bytes cannot hold the DWORD, so the same request now fails for lack of room.
    CHECK_EQ(
        GetLocaleInfoA(0x0409, LOCALE_RETURN_NUMBER | LOCALE_IDEFAULTCODEPAGE, (char*)&number, 2),
        0);
    CHECK_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    SetLastError(0);
    CHECK_EQ(GetLocaleInfoA(0x0409, 0x13, text, sizeof text), 0);
    CHECK_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    CHECK(EnumSystemLocalesA(count_locale, 1));
    CHECK_EQ(locales_seen, 1);
}

static void pictures(void) {
    // The weekday stands between month and day, so this reads as Monday, 7 March 2005, 13:05:09.
    const struct SystemTime monday = {2005, 3, 1, 7, 13, 5, 9, 0};
    char text[64];
    // A null picture selects the locale's own format. 3/7/2005 has 8 characters, so 9 with the
    // terminator; the later call with room for 8 is one byte short.
    CHECK_EQ(GetDateFormatA(0x0409, 0, &monday, 0, text, sizeof text), 9);
    guest_print("short date: %s\n", text);
    CHECK(GetDateFormatA(0x0409, DATE_LONGDATE, &monday, 0, text, sizeof text));
    guest_print("long date: %s\n", text);
    // Text in single quotes is copied as it stands and the rest are fields, which gives Mon, Mar
    // 07 05.
    CHECK(GetDateFormatA(0x0409, 0, &monday, "ddd',' MMM dd yy", text, sizeof text));
    guest_print("picture: %s\n", text);
    CHECK(GetTimeFormatA(0x0409, 0, &monday, 0, text, sizeof text));
    guest_print("time: %s\n", text);
    // The quoted h is literal and HH counts 24 hours, so the result is 13h05.
    CHECK(GetTimeFormatA(0x0409, 0, &monday, "HH'h'mm", text, sizeof text));
    guest_print("time picture: %s\n", text);

    SetLastError(0);
    CHECK_EQ(GetDateFormatA(0x0409, 0, &monday, 0, text, 8), 0);
    CHECK_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    const struct SystemTime month13 = {2005, 13, 1, 7, 0, 0, 0, 0};
    SetLastError(0);
    CHECK_EQ(GetDateFormatA(0x0409, 0, &month13, "MMMM", text, sizeof text), 0);
    CHECK_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // A null date means the current day. The test stays independent of the clock because a
    // four-digit year takes 5 bytes with its terminator.
    CHECK(GetDateFormatA(0x0409, 0, 0, "yyyy", text, sizeof text) == 5);
}

int guest_main(void) {
    code_pages();
    conversions();
    classes_and_case();
    locale_texts();
    pictures();
    guest_print("locale text: %s\n", guest_checks_failed() ? "FAILED" : "ok");
    return guest_checks_failed();
}
