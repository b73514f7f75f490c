#include "runtime/kernel32_time.h"

#include <time.h>

#include <cstring>

#include "runtime/guest_memory.h"
#include "runtime/kernel32_file.h"
#include "runtime/kernel32_runtime.h"
#include "runtime/shim.h"

namespace {

constexpr u32 kErrorInvalidParameter = 87;
constexpr u32 kTimeZoneInformationSize = 172;
constexpr u32 kTimeZoneIdUnknown = 0;
constexpr u32 kTimeZoneIdInvalid = 0xFFFFFFFF;

constexpr u64 kTicksPerSecond = 10000000;  // FILETIME counts 100 ns units

// A DOS date holds the years 1980 to 1980 + 127.
constexpr int kDosFirstYear = 1980;
constexpr int kDosLastYear = 2107;

u64 read_file_time(GuestAddress address) { return address ? guest_read<u64>(address) : 0; }

// By the file shims' time rule; a time before 1601 wraps as the guest would
// see it.
u64 file_time_of(i64 seconds, u64 ticks) {
    timespec t{};
    t.tv_sec = static_cast<time_t>(seconds);
    return filetime_from_host(t) + ticks;
}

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

SystemTime read_system_time(GuestAddress address) {
    SystemTime s;
    static_assert(sizeof s == kSystemTimeSize);
    std::memcpy(&s, guest_ptr(address), sizeof s);
    return s;
}

void write_system_time(GuestAddress address, const SystemTime& time) {
    std::memcpy(guest_ptr(address), &time, sizeof time);
}

SystemTime host_time_now(bool local) {
    const timespec now = clock_now(CLOCK_REALTIME);
    tm t{};
    if (local)
        localtime_r(&now.tv_sec, &t);
    else
        gmtime_r(&now.tv_sec, &t);
    return system_time_of(t, static_cast<u32>(now.tv_nsec / 1000000));
}

i64 host_utc_offset() {
    const time_t now = time(nullptr);
    tm t{};
    localtime_r(&now, &t);
    return t.tm_gmtoff;
}

void GetTickCount() { shim_return(monotonic_ms(), 0); }

void QueryPerformanceFrequency() {
    const GuestAddress frequency = shim_arg(1);
    if (frequency) guest_write<u64>(frequency, 1000000);
    shim_return(1, 1);
}

void QueryPerformanceCounter() {
    const GuestAddress count = shim_arg(1);
    if (count) {
        const timespec now = clock_now(CLOCK_MONOTONIC);
        guest_write<u64>(
            count, static_cast<u64>(now.tv_sec) * 1000000 + static_cast<u64>(now.tv_nsec) / 1000);
    }
    shim_return(1, 1);
}

void GetSystemTime() {
    const GuestAddress out = shim_arg(1);
    if (out) write_system_time(out, host_time_now(false));
    shim_return(0, 1);
}

void GetLocalTime() {
    const GuestAddress out = shim_arg(1);
    if (out) write_system_time(out, host_time_now(true));
    shim_return(0, 1);
}

void GetSystemTimeAsFileTime() {
    const GuestAddress out = shim_arg(1);
    if (out) {
        const timespec now = clock_now(CLOCK_REALTIME);
        guest_write<u64>(out, filetime_from_host(now));
    }
    shim_return(0, 1);
}

void FileTimeToSystemTime() {
    const u64 file_time = read_file_time(shim_arg(1));
    const GuestAddress out = shim_arg(2);
    if (!out) return shim_return(win32_fail(kErrorInvalidParameter, 0), 2);
    const u32 milliseconds = static_cast<u32>(file_time % kTicksPerSecond / 10000);
    write_system_time(out, system_time_of(utc_of(file_time), milliseconds));
    shim_return(1, 2);
}

void SystemTimeToFileTime() {
    const GuestAddress in = shim_arg(1);
    const GuestAddress out = shim_arg(2);
    if (!in) return shim_return(win32_fail(kErrorInvalidParameter, 0), 2);
    const SystemTime s = read_system_time(in);
    const i64 seconds = utc_seconds(s.year, s.month, s.day, s.hour, s.minute, s.second);
    if (out) guest_write<u64>(out, file_time_of(seconds, u64{s.milliseconds} * 10000));
    shim_return(1, 2);
}

void FileTimeToLocalFileTime() {
    const u64 file_time = read_file_time(shim_arg(1));
    const GuestAddress out = shim_arg(2);
    if (!out) return shim_return(win32_fail(kErrorInvalidParameter, 0), 2);
    guest_write<u64>(out, file_time + static_cast<u64>(host_utc_offset()) * kTicksPerSecond);
    shim_return(1, 2);
}

void LocalFileTimeToFileTime() {
    const u64 file_time = read_file_time(shim_arg(1));
    const GuestAddress out = shim_arg(2);
    if (!out) return shim_return(win32_fail(kErrorInvalidParameter, 0), 2);
    guest_write<u64>(out, file_time - static_cast<u64>(host_utc_offset()) * kTicksPerSecond);
    shim_return(1, 2);
}

void CompareFileTime() {
    const u64 a = read_file_time(shim_arg(1));
    const u64 b = read_file_time(shim_arg(2));
    shim_return(a < b ? 0xFFFFFFFF : a > b ? 1 : 0, 2);
}

void DosDateTimeToFileTime() {
    const u32 date = shim_arg(1) & 0xFFFF;
    const u32 time = shim_arg(2) & 0xFFFF;
    const GuestAddress out = shim_arg(3);
    if (!out) return shim_return(win32_fail(kErrorInvalidParameter, 0), 3);
    const i64 seconds = utc_seconds(kDosFirstYear + static_cast<int>(date >> 9), (date >> 5) & 0xF,
                                    date & 0x1F, time >> 11, (time >> 5) & 0x3F, 2 * (time & 0x1F));
    guest_write<u64>(out, file_time_of(seconds, 0));
    shim_return(1, 3);
}

void FileTimeToDosDateTime() {
    const u64 file_time = read_file_time(shim_arg(1));
    const GuestAddress date_out = shim_arg(2);
    const GuestAddress time_out = shim_arg(3);
    const tm t = utc_of(file_time);
    const int year = t.tm_year + 1900;
    // Outside its 128 years a DOS date would wrap into a wrong one.
    if (year < kDosFirstYear || year > kDosLastYear)
        return shim_return(win32_fail(kErrorInvalidParameter, 0), 3);
    const int date = (year - kDosFirstYear) * 512 + (t.tm_mon + 1) * 32 + t.tm_mday;
    const int time = t.tm_hour * 2048 + t.tm_min * 32 + t.tm_sec / 2;
    if (date_out) guest_write16(date_out, static_cast<u16>(date));
    if (time_out) guest_write16(time_out, static_cast<u16>(time));
    shim_return(1, 3);
}

void GetTimeZoneInformation() {
    const GuestAddress out = shim_arg(1);
    if (!out) return shim_return(win32_fail(kErrorInvalidParameter, kTimeZoneIdInvalid), 1);
    std::memset(guest_ptr(out), 0, kTimeZoneInformationSize);
    // Bias is minutes to add to local time to reach UTC.
    guest_write<i32>(out, static_cast<i32>(-host_utc_offset() / 60));
    shim_return(kTimeZoneIdUnknown, 1);
}
