#include "runtime/kernel32_locale.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/guest_access.h"
#include "runtime/kernel32_runtime.h"
#include "runtime/kernel32_time.h"
#include "runtime/shim.h"

namespace {

constexpr u32 kErrorInvalidParameter = 87;
constexpr u32 kErrorCallNotImplemented = 120;
constexpr u32 kErrorInsufficientBuffer = 122;
constexpr u32 kErrorNoAccess = 998;

constexpr u32 kAnsiCodePage = 1252;
constexpr u32 kOemCodePage = 437;
constexpr u32 kCpInfoSize = 20;

constexpr u32 kLocaleUsEnglish = 0x0409;
constexpr u32 kLocaleSystemDefault = 0x0400;
constexpr u32 kLocaleUserDefault = 0x0800;

constexpr u32 kCtCtype1 = 1;
constexpr u32 kLcmapLowercase = 0x100;
constexpr u32 kLcmapUppercase = 0x200;
constexpr u32 kLcmapSortkey = 0x400;
constexpr u32 kNormIgnoreCase = 1;
constexpr u32 kCstrLessThan = 1;
constexpr u32 kCstrEqual = 2;
constexpr u32 kCstrGreaterThan = 3;
constexpr u32 kLocaleReturnNumber = 0x20000000;
constexpr u32 kLocaleTypeMask = 0x0FFFFFFF;
constexpr u32 kDateLongDate = 2;

// Longest date or time text, without its terminator.
constexpr u32 kPictureTextMax = 255;
// Longest picture read from the guest; nothing past it could reach the text.
constexpr u32 kPictureMax = 0x10000;

// 0x80 to 0x9F of code page 1252; the five unassigned bytes stand for the
// control characters of the same value.
// clang-format off
constexpr u16 kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};
// clang-format on

const char* const kDayNames[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                  "Thursday", "Friday", "Saturday"};
const char* const kMonthNames[12] = {"January",   "February", "March",    "April",
                                     "May",       "June",     "July",     "August",
                                     "September", "October",  "November", "December"};

struct LocaleText {
    u32 type;
    const char* text;
};

// GetLocaleInfoA's texts other than the day and month names.
constexpr LocaleText kLocaleTexts[] = {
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
    {0x50, ""},
    {0x51, "-"},
    {0x59, "en"},
    {0x5A, "US"},
    {0x1003, "h:mm:ss tt"},
    {0x1004, "1252"},
};

constexpr u32 kDayName1 = 0x2A, kAbbrevDayName1 = 0x31, kMonthName1 = 0x38,
              kAbbrevMonthName1 = 0x44;

// The text of an LCTYPE (low 28 bits), or false when there is none.
bool locale_text(u32 type, std::string* text) {
    for (const LocaleText& entry : kLocaleTexts) {
        if (entry.type == type) {
            *text = entry.text;
            return true;
        }
    }
    // LOCALE_SDAYNAME1 is Monday.
    if (type >= kDayName1 && type < kDayName1 + 7) {
        *text = kDayNames[(type - kDayName1 + 1) % 7];
    } else if (type >= kAbbrevDayName1 && type < kAbbrevDayName1 + 7) {
        *text = std::string(kDayNames[(type - kAbbrevDayName1 + 1) % 7], 3);
    } else if (type >= kMonthName1 && type < kMonthName1 + 12) {
        *text = kMonthNames[type - kMonthName1];
    } else if (type >= kAbbrevMonthName1 && type < kAbbrevMonthName1 + 12) {
        *text = std::string(kMonthNames[type - kAbbrevMonthName1], 3);
    } else {
        return false;
    }
    return true;
}

// Source length argument: below 0 counts the string and its terminator.
// False when the source does not lie in committed memory.
bool source_count(GuestAddress source, u32 length, bool wide, u32* count) {
    const u32 unit = wide ? 2 : 1;
    if (static_cast<i32>(length) >= 0) {
        *count = length;
        return guest_range_ok(source, length * unit);
    }
    u32 n = 0;
    if (!(wide ? guest_wstrlen_ok(source, &n) : guest_strlen_ok(source, &n, 0x7FFFFFFF)))
        return false;
    *count = n + 1;
    return true;
}

// A plain length of a string, a length below 0 meaning up to its terminator
// (left out); false when it does not lie in committed memory.
bool compared_length(GuestAddress source, u32 length, u32* count) {
    if (static_cast<i32>(length) >= 0) {
        *count = length;
        return guest_range_ok(source, length);
    }
    return guest_strlen_ok(source, count, 0x7FFFFFFF);
}

// What a shim that fills a buffer of `size` units with `count` units does:
// a size of 0 asks for the count; a buffer too small or absent fails with
// the last error set.
enum class Fit { kFail, kWrite, kCountOnly };

Fit buffer_fit(GuestAddress buffer, u32 size, u32 count) {
    if (size == 0) return Fit::kCountOnly;
    if (static_cast<i32>(size) < 0 || buffer == 0) {
        set_last_error(kErrorInvalidParameter);
        return Fit::kFail;
    }
    if (size < count) {
        set_last_error(kErrorInsufficientBuffer);
        return Fit::kFail;
    }
    return Fit::kWrite;
}

// Copies a host text and its terminator to the guest buffer as buffer_fit
// allows, and answers what the shim answers.
u32 answer_text(GuestAddress buffer, u32 size, const std::string& text) {
    const u32 count = static_cast<u32>(text.size()) + 1;
    switch (buffer_fit(buffer, size, count)) {
        case Fit::kFail:
            return 0;
        case Fit::kCountOnly:
            return count;
        case Fit::kWrite:
            break;
    }
    if (!guest_copy_out(buffer, text.c_str(), count)) return win32_fail(kErrorNoAccess, 0);
    return count;
}

// The head every string conversion shares: a null or empty source fails
// with ERROR_INVALID_PARAMETER, then buffer_fit decides. True when the shim
// goes on to write *count units; otherwise it has answered already.
bool conversion_fits(GuestAddress source, u32 source_length, bool wide, GuestAddress dest,
                     u32 dest_size, u32 arg_words, u32* count) {
    *count = 0;
    if (source && !source_count(source, source_length, wide, count)) {
        shim_return(win32_fail(kErrorNoAccess, 0), arg_words);
        return false;
    }
    // An empty source is a failure in Win32, so it gets its reason too.
    if (*count == 0) {
        shim_return(win32_fail(kErrorInvalidParameter, 0), arg_words);
        return false;
    }
    switch (buffer_fit(dest, dest_size, *count)) {
        case Fit::kFail:
            shim_return(0, arg_words);
            return false;
        case Fit::kCountOnly:
            shim_return(*count, arg_words);
            return false;
        case Fit::kWrite:
            break;
    }
    return true;
}

// ---- date and time pictures ----

void append_cut(std::string* out, const std::string& text) {
    const size_t room = kPictureTextMax - out->size();
    out->append(text, 0, room);
}

void append_number(std::string* out, u32 value, u32 run) {
    char digits[16];
    std::snprintf(digits, sizeof digits, run == 2 ? "%02u" : "%u", value);
    append_cut(out, digits);
}

// At most kPictureMax characters of the picture; false when it runs into
// memory that is not committed first.
bool read_picture(GuestAddress address, std::string* picture) {
    const u32 readable = guest_bytes_committed(address, kPictureMax);
    const u32 length = readable ? static_cast<u32>(strnlen(guest_str(address), readable)) : 0;
    if (length == readable && readable < kPictureMax) return false;
    picture->assign(guest_str(address), length);
    return true;
}

// Expands a date or time picture; false (with error 87 set) when it names a
// month or a day of the week that the time does not hold.
bool format_date_time(const SystemTime& t, const std::string& picture, std::string* out) {
    out->clear();
    size_t i = 0;
    while (i < picture.size() && out->size() < kPictureTextMax) {
        const char c = picture[i];
        if (c == '\'') {
            const size_t close = picture.find('\'', i + 1);
            const size_t end = close == std::string::npos ? picture.size() : close;
            append_cut(out, picture.substr(i + 1, end - i - 1));
            i = close == std::string::npos ? end : close + 1;
            continue;
        }
        size_t n = 1;
        while (i + n < picture.size() && picture[i + n] == c) ++n;
        const u32 run = static_cast<u32>(n);
        switch (c) {
            case 'H':
                append_number(out, t.hour, run);
                break;
            case 'h':
                append_number(out, t.hour % 12 == 0 ? 12 : t.hour % 12, run);
                break;
            case 'm':
                append_number(out, t.minute, run);
                break;
            case 's':
                append_number(out, t.second, run);
                break;
            case 'd':
                if (run <= 2) {
                    append_number(out, t.day, run);
                } else {
                    if (t.day_of_week > 6) {
                        set_last_error(kErrorInvalidParameter);
                        return false;
                    }
                    const std::string name = kDayNames[t.day_of_week];
                    append_cut(out, run == 3 ? name.substr(0, 3) : name);
                }
                break;
            case 'M':
                if (t.month < 1 || t.month > 12) {
                    set_last_error(kErrorInvalidParameter);
                    return false;
                }
                if (run <= 2) {
                    append_number(out, t.month, run);
                } else {
                    const std::string name = kMonthNames[t.month - 1];
                    append_cut(out, run == 3 ? name.substr(0, 3) : name);
                }
                break;
            case 'y':
                if (run <= 2) {
                    append_number(out, t.year % 100, 2);
                } else {
                    char digits[8];
                    std::snprintf(digits, sizeof digits, "%04u", unsigned{t.year});
                    append_cut(out, digits);
                }
                break;
            case 't':
                append_cut(out, std::string(t.hour < 12 ? "AM" : "PM", run == 1 ? 1 : 2));
                break;
            default:
                append_cut(out, picture.substr(i, n));
                break;
        }
        i += n;
    }
    return true;
}

// GetDateFormatA and GetTimeFormatA: (Locale, dwFlags, lpTime, lpFormat,
// lpText, cchText).
void format_shim(const char* default_picture) {
    const GuestAddress time = shim_arg(3);
    const GuestAddress format = shim_arg(4);
    const GuestAddress buffer = shim_arg(5);
    const u32 size = shim_arg(6);
    SystemTime t;
    if (time) {
        if (!read_system_time(time, &t)) return shim_return(win32_fail(kErrorNoAccess, 0), 6);
    } else {
        t = host_time_now(true);
        t.milliseconds = 0;
    }
    std::string picture = default_picture;
    if (format && !read_picture(format, &picture))
        return shim_return(win32_fail(kErrorNoAccess, 0), 6);
    std::string text;
    if (!format_date_time(t, picture, &text)) return shim_return(0, 6);
    shim_return(answer_text(buffer, size, text), 6);
}

void not_implemented(u32 arg_words) {
    shim_return(win32_fail(kErrorCallNotImplemented, 0), arg_words);
}

}  // namespace

// CT_CTYPE1: C1_UPPER 0x01, C1_LOWER 0x02, C1_DIGIT 0x04, C1_SPACE 0x08,
// C1_PUNCT 0x10, C1_CNTRL 0x20, C1_BLANK 0x40, C1_XDIGIT 0x80, C1_ALPHA 0x100.
// clang-format off
const u16 char_class_1252[256] = {
    0x020, 0x020, 0x020, 0x020, 0x020, 0x020, 0x020, 0x020,  // 0x00
    0x020, 0x068, 0x028, 0x028, 0x028, 0x028, 0x020, 0x020,  // 0x08
    0x020, 0x020, 0x020, 0x020, 0x020, 0x020, 0x020, 0x020,  // 0x10
    0x020, 0x020, 0x020, 0x020, 0x020, 0x020, 0x020, 0x020,  // 0x18
    0x048, 0x010, 0x010, 0x010, 0x010, 0x010, 0x010, 0x010,  // 0x20
    0x010, 0x010, 0x010, 0x010, 0x010, 0x010, 0x010, 0x010,  // 0x28
    0x084, 0x084, 0x084, 0x084, 0x084, 0x084, 0x084, 0x084,  // 0x30
    0x084, 0x084, 0x010, 0x010, 0x010, 0x010, 0x010, 0x010,  // 0x38
    0x010, 0x181, 0x181, 0x181, 0x181, 0x181, 0x181, 0x101,  // 0x40
    0x101, 0x101, 0x101, 0x101, 0x101, 0x101, 0x101, 0x101,  // 0x48
    0x101, 0x101, 0x101, 0x101, 0x101, 0x101, 0x101, 0x101,  // 0x50
    0x101, 0x101, 0x101, 0x010, 0x010, 0x010, 0x010, 0x010,  // 0x58
    0x010, 0x182, 0x182, 0x182, 0x182, 0x182, 0x182, 0x102,  // 0x60
    0x102, 0x102, 0x102, 0x102, 0x102, 0x102, 0x102, 0x102,  // 0x68
    0x102, 0x102, 0x102, 0x102, 0x102, 0x102, 0x102, 0x102,  // 0x70
    0x102, 0x102, 0x102, 0x010, 0x010, 0x010, 0x010, 0x020,  // 0x78
    0x010, 0x000, 0x010, 0x102, 0x010, 0x010, 0x010, 0x010,  // 0x80
    0x010, 0x010, 0x101, 0x010, 0x101, 0x000, 0x101, 0x000,  // 0x88
    0x000, 0x010, 0x010, 0x010, 0x010, 0x010, 0x010, 0x010,  // 0x90
    0x010, 0x010, 0x102, 0x010, 0x102, 0x000, 0x102, 0x101,  // 0x98
    0x048, 0x010, 0x010, 0x010, 0x010, 0x010, 0x010, 0x010,  // 0xA0
    0x010, 0x010, 0x102, 0x010, 0x010, 0x010, 0x010, 0x010,  // 0xA8
    0x010, 0x010, 0x010, 0x010, 0x010, 0x102, 0x010, 0x010,  // 0xB0
    0x010, 0x010, 0x102, 0x010, 0x010, 0x010, 0x010, 0x010,  // 0xB8
    0x101, 0x101, 0x101, 0x101, 0x101, 0x101, 0x101, 0x101,  // 0xC0
    0x101, 0x101, 0x101, 0x101, 0x101, 0x101, 0x101, 0x101,  // 0xC8
    0x101, 0x101, 0x101, 0x101, 0x101, 0x101, 0x101, 0x010,  // 0xD0
    0x101, 0x101, 0x101, 0x101, 0x101, 0x101, 0x101, 0x102,  // 0xD8
    0x102, 0x102, 0x102, 0x102, 0x102, 0x102, 0x102, 0x102,  // 0xE0
    0x102, 0x102, 0x102, 0x102, 0x102, 0x102, 0x102, 0x102,  // 0xE8
    0x102, 0x102, 0x102, 0x102, 0x102, 0x102, 0x102, 0x010,  // 0xF0
    0x102, 0x102, 0x102, 0x102, 0x102, 0x102, 0x102, 0x102,  // 0xF8
};
// clang-format on

u16 cp1252_to_unicode(u8 byte) {
    return byte >= 0x80 && byte < 0xA0 ? kCp1252High[byte - 0x80] : byte;
}

bool cp1252_from_unicode(u16 unit, u8* byte) {
    if (unit < 0x80 || (unit >= 0xA0 && unit <= 0xFF)) {
        *byte = static_cast<u8>(unit);
        return true;
    }
    for (u32 i = 0; i < 32; ++i) {
        if (kCp1252High[i] == unit) {
            *byte = static_cast<u8>(0x80 + i);
            return true;
        }
    }
    return false;
}

u8 to_lower_1252(u8 b) {
    if ((b >= 'A' && b <= 'Z') || (b >= 0xC0 && b <= 0xDE && b != 0xD7)) return b + 0x20;
    if (b == 0x8A || b == 0x8C || b == 0x8E) return b + 0x10;
    if (b == 0x9F) return 0xFF;
    return b;
}

u8 to_upper_1252(u8 b) {
    if ((b >= 'a' && b <= 'z') || (b >= 0xE0 && b <= 0xFE && b != 0xF7)) return b - 0x20;
    if (b == 0x9A || b == 0x9C || b == 0x9E) return b - 0x10;
    if (b == 0xFF) return 0x9F;
    return b;
}

// ---- code pages and characters ----

void GetACP() { shim_return(kAnsiCodePage, 0); }
void GetOEMCP() { shim_return(kOemCodePage, 0); }

void IsValidCodePage() {
    const u32 page = shim_arg(1);
    shim_return(page == 0 || page == 1 || page == kOemCodePage || page == kAnsiCodePage, 1);
}

void GetCPInfo() {
    const GuestAddress info = shim_arg(2);
    if (!info) return shim_return(win32_fail(kErrorInvalidParameter, 0), 2);
    u8 record[kCpInfoSize] = {};
    record[0] = 1;    // MaxCharSize
    record[4] = '?';  // DefaultChar[0]
    if (!guest_copy_out(info, record, sizeof record))
        return shim_return(win32_fail(kErrorNoAccess, 0), 2);
    shim_return(1, 2);
}

void MultiByteToWideChar() {
    const GuestAddress source = shim_arg(3);
    const GuestAddress dest = shim_arg(5);
    u32 count;
    if (!conversion_fits(source, shim_arg(4), false, dest, shim_arg(6), 6, &count)) return;
    const u8* from = guest_span(source, count);
    u8* to = guest_span_writable(dest, 2 * count);
    if (!to) return shim_return(win32_fail(kErrorNoAccess, 0), 6);
    // Units are read whole before any is written: the buffers may overlap.
    std::vector<u16> units(count);
    for (u32 i = 0; i < count; ++i) units[i] = cp1252_to_unicode(from[i]);
    std::memcpy(to, units.data(), 2 * count);
    shim_return(count, 6);
}

void WideCharToMultiByte() {
    const GuestAddress source = shim_arg(3);
    const GuestAddress dest = shim_arg(5);
    const GuestAddress default_char = shim_arg(7);
    const GuestAddress used_default = shim_arg(8);
    u32 count;
    u8 fallback = '?';
    if ((default_char && !guest_get(default_char, &fallback)) ||
        !guest_optional_ok(used_default, 4))
        return shim_return(win32_fail(kErrorNoAccess, 0), 8);
    if (!conversion_fits(source, shim_arg(4), true, dest, shim_arg(6), 8, &count)) return;
    const u8* from = guest_span(source, 2 * count);
    u8* to = guest_span_writable(dest, count);
    if (!to) return shim_return(win32_fail(kErrorNoAccess, 0), 8);
    std::vector<u8> bytes(count);
    bool used = false;
    for (u32 i = 0; i < count; ++i) {
        u16 unit;
        std::memcpy(&unit, from + 2 * i, 2);
        if (!cp1252_from_unicode(unit, &bytes[i])) {
            bytes[i] = fallback;
            used = true;
        }
    }
    std::memcpy(to, bytes.data(), count);
    if (used_default) guest_put<u32>(used_default, used ? 1 : 0);
    shim_return(count, 8);
}

// GetStringTypeA and GetStringTypeExA: (Locale, dwInfoType, lpSrcStr, cchSrc,
// lpCharType).
void string_type_shim() {
    const u32 info_type = shim_arg(2);
    const GuestAddress source = shim_arg(3);
    const u32 source_length = shim_arg(4);
    const GuestAddress types = shim_arg(5);
    if (!source || !types) return shim_return(win32_fail(kErrorInvalidParameter, 0), 5);
    u32 count = 0;
    if (!source_count(source, source_length, false, &count) ||
        !guest_range_writable(types, 2 * count) || u64{count} * 2 > 0xFFFFFFFFu)
        return shim_return(win32_fail(kErrorNoAccess, 0), 5);
    const u8* from = guest_span(source, count);
    std::vector<u16> flags(count);
    for (u32 i = 0; i < count; ++i)
        flags[i] = info_type == kCtCtype1 ? char_class_1252[from[i]] : 0;
    guest_copy_out(types, flags.data(), 2 * count);
    shim_return(1, 5);
}

void GetStringTypeA() { string_type_shim(); }
// Same checks as GetStringTypeA: a null pointer fails rather than faulting.
void GetStringTypeExA() { string_type_shim(); }
void GetStringTypeW() { not_implemented(4); }

void LCMapStringA() {
    const u32 flags = shim_arg(2);
    const GuestAddress source = shim_arg(3);
    const GuestAddress dest = shim_arg(5);
    u32 count;
    if (!conversion_fits(source, shim_arg(4), false, dest, shim_arg(6), 6, &count)) return;
    const u8* from = guest_span(source, count);
    u8* to = guest_span_writable(dest, count);
    if (!to) return shim_return(win32_fail(kErrorNoAccess, 0), 6);
    for (u32 i = 0; i < count; ++i) {
        u8 b = from[i];
        // Lower case wins over upper case; a sort key is the upper-cased text.
        if (flags & kLcmapLowercase)
            b = to_lower_1252(b);
        else if (flags & (kLcmapUppercase | kLcmapSortkey))
            b = to_upper_1252(b);
        to[i] = b;
    }
    shim_return(count, 6);
}

void LCMapStringW() { not_implemented(6); }

void CompareStringA() {
    const u32 flags = shim_arg(2);
    const GuestAddress a = shim_arg(3);
    const u32 a_length = shim_arg(4);
    const GuestAddress b = shim_arg(5);
    const u32 b_length = shim_arg(6);
    if (!a || !b) return shim_return(win32_fail(kErrorInvalidParameter, 0), 6);
    // Here a length below 0 leaves the terminator out.
    u32 na = 0, nb = 0;
    if (!compared_length(a, a_length, &na) || !compared_length(b, b_length, &nb))
        return shim_return(win32_fail(kErrorNoAccess, 0), 6);
    const u8* pa = guest_ptr(a);
    const u8* pb = guest_ptr(b);
    const bool fold = flags & kNormIgnoreCase;
    for (u32 i = 0; i < na && i < nb; ++i) {
        u8 ca = pa[i];
        u8 cb = pb[i];
        if (fold) {
            ca = to_lower_1252(ca);
            cb = to_lower_1252(cb);
        }
        if (ca != cb) return shim_return(ca < cb ? kCstrLessThan : kCstrGreaterThan, 6);
    }
    shim_return(na < nb ? kCstrLessThan : na > nb ? kCstrGreaterThan : kCstrEqual, 6);
}

void CompareStringW() { not_implemented(6); }

// ---- locale ----

void GetLocaleInfoA() {
    const u32 type = shim_arg(2);
    const GuestAddress buffer = shim_arg(3);
    const u32 size = shim_arg(4);
    std::string text;
    if (!locale_text(type & kLocaleTypeMask, &text))
        return shim_return(win32_fail(kErrorInvalidParameter, 0), 4);
    if (type & kLocaleReturnNumber) {
        // The number is a u32 however the buffer is counted: 2 characters of
        // the wide form, 4 bytes here. A smaller buffer must not pass as
        // success with nothing written.
        constexpr u32 kNumberCount = 2;
        if (size == 0) return shim_return(kNumberCount, 4);
        if (static_cast<i32>(size) < 0 || buffer == 0)
            return shim_return(win32_fail(kErrorInvalidParameter, 0), 4);
        if (size < 4) return shim_return(win32_fail(kErrorInsufficientBuffer, 0), 4);
        if (!guest_put(buffer, static_cast<u32>(std::strtoul(text.c_str(), nullptr, 10))))
            return shim_return(win32_fail(kErrorNoAccess, 0), 4);
        return shim_return(kNumberCount, 4);
    }
    shim_return(answer_text(buffer, size, text), 4);
}

void GetLocaleInfoW() { not_implemented(4); }

void GetUserDefaultLCID() { shim_return(kLocaleUsEnglish, 0); }
void GetSystemDefaultLCID() { shim_return(kLocaleUsEnglish, 0); }
void GetUserDefaultLangID() { shim_return(kLocaleUsEnglish, 0); }
void GetThreadLocale() { shim_return(kLocaleUsEnglish, 0); }

void IsValidLocale() {
    const u32 locale = shim_arg(1);
    shim_return(locale == kLocaleUsEnglish || locale == kLocaleSystemDefault ||
                    locale == kLocaleUserDefault,
                2);
}

void EnumSystemLocalesA() {
    // Made once and kept: the callback may hold on to the text.
    static GuestAddress text = 0;
    const u32 callback = shim_arg(1);
    if (!text) text = guest_strdup("00000409");
    if (callback) call_guest(callback, 1, &text);
    shim_return(1, 2);
}

// ---- date and time pictures ----

void GetDateFormatA() {
    format_shim(shim_arg(2) & kDateLongDate ? "dddd, MMMM dd, yyyy" : "M/d/yyyy");
}

void GetTimeFormatA() { format_shim("h:mm:ss tt"); }
