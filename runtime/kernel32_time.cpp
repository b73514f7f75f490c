/*
 * Answers the guest's clock, calendar and file-time calls from the host's clocks. Calendar
 * conversions pass through the C library's tm: a file time is split by utc_of and system_time_of,
 * and calendar fields go back through utc_seconds and file_time_of. The shims take their arguments
 * from the guest stack, reach guest memory through checked reads and writes, and end in
 * shim_return, whose second argument is the number of stack arguments. No state is kept between
 * calls.
 */
#include "runtime/kernel32_time.h"

#include <time.h>

#include <cstring>

#include "runtime/guest_access.h"
#include "runtime/kernel32_file.h"
#include "runtime/kernel32_runtime.h"
#include "runtime/shim.h"

namespace {

constexpr u32 kErrorInvalidParameter = 87;
constexpr u32 kErrorNoAccess = 998;
// A 4-byte bias, then for standard and for daylight time a 64-byte name, a 16-byte SYSTEMTIME and
// a 4-byte bias: 4 + 2 * 84 = 172.
constexpr u32 kTimeZoneInformationSize = 172;
constexpr u32 kTimeZoneIdUnknown = 0;
constexpr u32 kTimeZoneIdInvalid = 0xFFFFFFFF;

constexpr u64 kTicksPerSecond = 10000000;  // FILETIME counts 100 ns units

// A DOS date holds the years 1980 to 1980 + 127.
constexpr int kDosFirstYear = 1980;
constexpr int kDosLastYear = 2107;

// A null FILETIME reads as 0.
bool read_file_time(GuestAddress address, u64* file_time) {
    *file_time = 0;
    return address == 0 || guest_get(address, file_time);
}

// By the file shims' time rule; a time before 1601 wraps as the guest would
// see it.
u64 file_time_of(i64 seconds, u64 ticks) {
    // Only whole seconds go through the host conversion; the part below a second is added as 100
    // ns ticks, so 250 ms arrives here as 2500000.
    timespec t{};
    t.tv_sec = static_cast<time_t>(seconds);
    return filetime_from_host(t) + ticks;
}

// tm counts years from 1900 and months from 0, so 124 and 0 become January 2024. It has no field
// below a second, hence the separate milliseconds.
SystemTime system_time_of(const tm& t, u32 milliseconds) {
    SystemTime s{};
    s.year = static_cast<u16>(t.tm_year + 1900);
    s.month = static_cast<u16>(t.tm_mon + 1);
    s.day_of_week = static_cast<u16>(t.tm_wday);
    s.day = static_cast<u16>(t.tm_mday);
    s.hour = static_cast<u16>(t.tm_hour);
    s.minute = static_cast<u16>(t.tm_min);
    s.second = static_cast<u16>(t.tm_sec);
    s.milliseconds = static_cast<u16>(milliseconds);
    return s;
}

// The fraction of a second is lost here; a caller that needs it takes it from the file time
// itself.
tm utc_of(u64 file_time) {
    const time_t seconds = host_from_filetime(file_time).tv_sec;
    tm t{};
    gmtime_r(&seconds, &t);
    return t;
}

// The UTC calendar fields as seconds since 1970; out-of-range fields carry
// over as timegm normalises them.
i64 utc_seconds(int year, u32 month, u32 day, u32 hour, u32 minute, u32 second) {
    tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = static_cast<int>(month) - 1;
    t.tm_mday = static_cast<int>(day);
    t.tm_hour = static_cast<int>(hour);
    t.tm_min = static_cast<int>(minute);
    t.tm_sec = static_cast<int>(second);
    return static_cast<i64>(timegm(&t));
}

timespec clock_now(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return ts;
}

}  // namespace

bool read_system_time(GuestAddress address, SystemTime* time) {
    // The struct is copied to and from the guest as raw bytes, so padding or an added field would
    // shift what the guest sees.
    static_assert(sizeof *time == kSystemTimeSize);
    return guest_get(address, time);
}

bool write_system_time(GuestAddress address, const SystemTime& time) {
    return guest_put(address, time);
}

SystemTime host_time_now(bool local) {
    // One clock reading serves both the fields and the milliseconds, so the two cannot come from
    // different seconds.
    const timespec now = clock_now(CLOCK_REALTIME);
    tm t{};
    if (local)
        localtime_r(&now.tv_sec, &t);
    else
        gmtime_r(&now.tv_sec, &t);
    return system_time_of(t, static_cast<u32>(now.tv_nsec / 1000000));
}

// The offset in force at this moment, daylight saving included: 7200 for a zone two hours east of
// UTC.
i64 host_utc_offset() {
    const time_t now = time(nullptr);
    tm t{};
    localtime_r(&now, &t);
    return t.tm_gmtoff;
}

void GetTickCount() { shim_return(monotonic_ms(), 0); }

void QueryPerformanceFrequency() {
    const GuestAddress frequency = shim_arg(1);
    // Must match the unit of QueryPerformanceCounter, which counts microseconds.
    if (frequency && !guest_put<u64>(frequency, 1000000))
        return shim_return(win32_fail(kErrorNoAccess, 0), 1);
    shim_return(1, 1);
}

void QueryPerformanceCounter() {
    const GuestAddress count = shim_arg(1);
    if (count) {
        // The monotonic clock does not jump when the wall clock is set. 3 s and 500000 ns give
        // 3000500.
        const timespec now = clock_now(CLOCK_MONOTONIC);
        if (!guest_put<u64>(count, static_cast<u64>(now.tv_sec) * 1000000 +
                                       static_cast<u64>(now.tv_nsec) / 1000))
            return shim_return(win32_fail(kErrorNoAccess, 0), 1);
    }
    shim_return(1, 1);
}

void GetSystemTime() {
    const GuestAddress out = shim_arg(1);
    // The call has no result to fail with, so a bad pointer shows only in the last error.
    if (out && !write_system_time(out, host_time_now(false))) set_last_error(kErrorNoAccess);
    shim_return(0, 1);
}

void GetLocalTime() {
    const GuestAddress out = shim_arg(1);
    if (out && !write_system_time(out, host_time_now(true))) set_last_error(kErrorNoAccess);
    shim_return(0, 1);
}

void GetSystemTimeAsFileTime() {
    const GuestAddress out = shim_arg(1);
    if (out && !guest_put<u64>(out, filetime_from_host(clock_now(CLOCK_REALTIME))))
        set_last_error(kErrorNoAccess);
    shim_return(0, 1);
}

void FileTimeToSystemTime() {
    u64 file_time;
    const bool readable = read_file_time(shim_arg(1), &file_time);
    const GuestAddress out = shim_arg(2);
    if (!out) return shim_return(win32_fail(kErrorInvalidParameter, 0), 2);
    // The ticks within the second, cut to milliseconds: 12345678 leaves 2345678, which gives 234.
    const u32 milliseconds = static_cast<u32>(file_time % kTicksPerSecond / 10000);
    if (!readable || !write_system_time(out, system_time_of(utc_of(file_time), milliseconds)))
        return shim_return(win32_fail(kErrorNoAccess, 0), 2);
    shim_return(1, 2);
}

void SystemTimeToFileTime() {
    const GuestAddress in = shim_arg(1);
    const GuestAddress out = shim_arg(2);
    if (!in) return shim_return(win32_fail(kErrorInvalidParameter, 0), 2);
    SystemTime s;
    if (!read_system_time(in, &s)) return shim_return(win32_fail(kErrorNoAccess, 0), 2);
    // The day of the week is not used; the date alone decides.
    const i64 seconds = utc_seconds(s.year, s.month, s.day, s.hour, s.minute, s.second);
    if (out && !guest_put<u64>(out, file_time_of(seconds, u64{s.milliseconds} * 10000)))
        return shim_return(win32_fail(kErrorNoAccess, 0), 2);
    shim_return(1, 2);
}

namespace {

// FileTimeToLocalFileTime and LocalFileTimeToFileTime: the time moved by the
// host's offset from UTC, east positive, in the given direction.
void shift_file_time(i64 direction) {
    u64 file_time;
    const bool readable = read_file_time(shim_arg(1), &file_time);
    const GuestAddress out = shim_arg(2);
    if (!out) return shim_return(win32_fail(kErrorInvalidParameter, 0), 2);
    // A negative shift wraps in u64, and the addition below wraps back, so it subtracts. The
    // offset is today's, not that of the date being converted, so both directions cancel out as
    // long as the host's offset stays the same.
    const u64 shift = static_cast<u64>(direction * host_utc_offset()) * kTicksPerSecond;
    if (!readable || !guest_put<u64>(out, file_time + shift))
        return shim_return(win32_fail(kErrorNoAccess, 0), 2);
    shim_return(1, 2);
}

}  // namespace

void FileTimeToLocalFileTime() { shift_file_time(1); }

void LocalFileTimeToFileTime() { shift_file_time(-1); }

void CompareFileTime() {
    u64 a, b;
    // An unreadable time compares as 0, as a null one does.
    if (!read_file_time(shim_arg(1), &a) || !read_file_time(shim_arg(2), &b))
        set_last_error(kErrorNoAccess);
    // 0xFFFFFFFF is -1 to the guest, meaning the first time is the earlier one.
    shim_return(a < b ? 0xFFFFFFFF : a > b ? 1 : 0, 2);
}

void DosDateTimeToFileTime() {
    // The guest passes 16-bit values in 32-bit stack slots; the upper halves are dropped.
    const u32 date = shim_arg(1) & 0xFFFF;
    const u32 time = shim_arg(2) & 0xFFFF;
    const GuestAddress out = shim_arg(3);
    if (!out) return shim_return(win32_fail(kErrorInvalidParameter, 0), 3);
    // The date packs 7 bits of year, 4 of month and 5 of day; the time 5 bits of hour, 6 of minute
    // and 5 of two-second steps. 0x5821 and 0x6BC5 give 2024-01-01 13:30:10. A zero date has month
    // 0 and day 0, which timegm carries back to 30 November 1979.
    const i64 seconds = utc_seconds(kDosFirstYear + static_cast<int>(date >> 9), (date >> 5) & 0xF,
                                    date & 0x1F, time >> 11, (time >> 5) & 0x3F, 2 * (time & 0x1F));
    if (!guest_put<u64>(out, file_time_of(seconds, 0)))
        return shim_return(win32_fail(kErrorNoAccess, 0), 3);
    shim_return(1, 3);
}

void FileTimeToDosDateTime() {
    u64 file_time;
    const bool readable = read_file_time(shim_arg(1), &file_time);
    const GuestAddress date_out = shim_arg(2);
    const GuestAddress time_out = shim_arg(3);
    // Both outputs are checked before either is written, so a failure leaves neither half changed.
    // Either may be null.
    if (!readable || !guest_optional_ok(date_out, 2) || !guest_optional_ok(time_out, 2))
        return shim_return(win32_fail(kErrorNoAccess, 0), 3);
    const tm t = utc_of(file_time);
    const int year = t.tm_year + 1900;
    // Outside its 128 years a DOS date would wrap into a wrong one.
    if (year < kDosFirstYear || year > kDosLastYear)
        return shim_return(win32_fail(kErrorInvalidParameter, 0), 3);
    // The packing DosDateTimeToFileTime undoes, with 512, 32 and 2048 in place of shifts by 9, 5
    // and 11. An odd second rounds down: 11 is stored as 5 and reads back as 10.
    const int date = (year - kDosFirstYear) * 512 + (t.tm_mon + 1) * 32 + t.tm_mday;
    const int time = t.tm_hour * 2048 + t.tm_min * 32 + t.tm_sec / 2;
    if (date_out) guest_put(date_out, static_cast<u16>(date));
    if (time_out) guest_put(time_out, static_cast<u16>(time));
    shim_return(1, 3);
}

void GetTimeZoneInformation() {
    const GuestAddress out = shim_arg(1);
    if (!out) return shim_return(win32_fail(kErrorInvalidParameter, kTimeZoneIdInvalid), 1);
    // Everything but the leading bias stays zero: empty names, no changeover dates and no extra
    // standard or daylight bias.
    u8 info[kTimeZoneInformationSize] = {};
    // Bias is minutes to add to local time to reach UTC.
    const i32 bias = static_cast<i32>(-host_utc_offset() / 60);
    std::memcpy(info, &bias, sizeof bias);
    if (!guest_copy_out(out, info, sizeof info))
        return shim_return(win32_fail(kErrorNoAccess, kTimeZoneIdInvalid), 1);
    // The bias already includes any daylight saving in force, so no separate daylight state is
    // reported.
    shim_return(kTimeZoneIdUnknown, 1);
}
