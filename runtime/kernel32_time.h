// kernel32 clocks, calendar times, file times, DOS dates and the time zone,
// all taken from the host's clocks and its local time zone.
#pragma once

#include "runtime/types.h"

// The guest's SYSTEMTIME: eight u16 in this order.
struct SystemTime {
    u16 year;
    u16 month;        // 1 = January
    u16 day_of_week;  // 0 = Sunday
    u16 day;
    u16 hour;
    u16 minute;
    u16 second;
    u16 milliseconds;
};
constexpr u32 kSystemTimeSize = 16;

// False, with nothing read or written, for memory the guest cannot reach.
bool read_system_time(GuestAddress address, SystemTime* time);
bool write_system_time(GuestAddress address, const SystemTime& time);
// The host's current time, in UTC or in its local time zone.
SystemTime host_time_now(bool local);
// The host's current offset from UTC in seconds (east positive).
i64 host_utc_offset();

// Shims (stdcall, arguments on the guest stack).
void GetTickCount();
void QueryPerformanceFrequency();
void QueryPerformanceCounter();
void GetSystemTime();
void GetLocalTime();
void GetSystemTimeAsFileTime();
void FileTimeToSystemTime();
void SystemTimeToFileTime();
void FileTimeToLocalFileTime();
void LocalFileTimeToFileTime();
void CompareFileTime();
void DosDateTimeToFileTime();
void FileTimeToDosDateTime();
void GetTimeZoneInformation();
