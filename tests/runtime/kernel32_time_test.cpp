// Clocks, calendar times, file times, DOS dates and the time zone, through
// the shims' thunks. Each case fixes TZ itself, so none depends on the
// machine's zone or its time zone database.
#include "runtime/kernel32_time.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "runtime/boot_tables.h"
#include "runtime/guest_memory.h"
#include "runtime/kernel32_runtime.h"
#include "tests/support/shim_harness.h"

namespace {

constexpr u32 kInvalidParameter = 87;
// A file time counts steps of 100 ns from 1 January 1601. kFileTime1970 is the distance to the
// host's epoch: 11644473600 seconds times ten million.
constexpr u64 kTicksPerSecond = 10000000;
constexpr u64 kFileTime1970 = 116444736000000000;
// Output buffers start with this pattern, so a shim that answers success without writing is
// caught.
constexpr u64 kFileTimeMarker = 0xEEEEEEEEEEEEEEEE;

SystemTime system_time_at(GuestAddress address) {
    SystemTime t{};
    EXPECT_TRUE(read_system_time(address, &t));
    return t;
}

// Registers the full kernel32 table and starts each test in UTC. No lock is taken here, as no
// guest threads run.
class Kernel32Time : public testing::Test {
protected:
    void SetUp() override {
        harness_register_kernel32();
        set_zone("UTC0");
    }

    static void set_zone(const char* tz) {
        // The C library caches the zone, so tzset must follow the change. In these POSIX strings
        // the sign is reversed: XYZ-3 is three hours east of UTC and ABC5 five hours west.
        setenv("TZ", tz, 1);
        tzset();
    }
};

GuestAddress put_file_time(u64 value) { return put_guest_bytes(&value, 8); }
GuestAddress file_time_buffer() { return put_file_time(kFileTimeMarker); }
u64 read_file_time(GuestAddress at) { return guest_read<u64>(at); }

GuestAddress put_time(const SystemTime& t) { return put_guest_bytes(&t, sizeof t); }
GuestAddress time_buffer() {
    // 0xEEEE is out of range for each field, so one that the shim leaves out makes same() fail.
    const SystemTime marker{0xEEEE, 0xEEEE, 0xEEEE, 0xEEEE, 0xEEEE, 0xEEEE, 0xEEEE, 0xEEEE};
    return put_time(marker);
}

bool same(const SystemTime& a, const SystemTime& b) {
    return a.year == b.year && a.month == b.month && a.day_of_week == b.day_of_week &&
           a.day == b.day && a.hour == b.hour && a.minute == b.minute && a.second == b.second &&
           a.milliseconds == b.milliseconds;
}

std::string text(const SystemTime& t) {
    char out[64];
    std::snprintf(out, sizeof out, "%04u-%02u-%02u (%u) %02u:%02u:%02u.%03u", t.year, t.month,
                  t.day, t.day_of_week, t.hour, t.minute, t.second, t.milliseconds);
    return out;
}

// Example: 0 seconds gives 116444736000000000. The tests use it to turn host clock readings and
// DOS limits into file times.
u64 file_time_of_unix(i64 seconds) {
    return static_cast<u64>(seconds) * kTicksPerSecond + kFileTime1970;
}

// ---- counters ----

TEST_F(Kernel32Time, TickCountIsMonotonicAndCountsMilliseconds) {
    u32 last = call_stdcall("GetTickCount", {}).eax;
    for (int i = 0; i < 1000; ++i) {
        const u32 now = call_stdcall("GetTickCount", {}).eax;
        // The difference is read as signed so that the check holds across the 32-bit wrap: from
        // 0xFFFFFFFF to 1 gives -2, still forward. The unsigned subtraction further down copes
        // with the wrap in the same way.
        ASSERT_LE(static_cast<i32>(last - now), 0) << "went back";
        last = now;
    }
    const u32 start = call_stdcall("GetTickCount", {}).eax;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const u32 elapsed = call_stdcall("GetTickCount", {}).eax - start;
    EXPECT_GE(elapsed, 29u);
    // Wide enough for a slow machine, yet a counter in microseconds would read about 30000 and
    // fail.
    EXPECT_LT(elapsed, 5000u);
}

TEST_F(Kernel32Time, PerformanceCounterRunsAtOneMegahertz) {
    const GuestAddress frequency = file_time_buffer();
    EXPECT_EQ(call_stdcall("QueryPerformanceFrequency", {frequency}).eax, 1u);
    EXPECT_EQ(read_file_time(frequency), 1000000u);
    // A null pointer is accepted by both calls and still answers 1.
    EXPECT_EQ(call_stdcall("QueryPerformanceFrequency", {0}).eax, 1u);
    EXPECT_EQ(call_stdcall("QueryPerformanceCounter", {0}).eax, 1u);

    const GuestAddress counter = file_time_buffer();
    ASSERT_EQ(call_stdcall("QueryPerformanceCounter", {counter}).eax, 1u);
    u64 last = read_file_time(counter);
    for (int i = 0; i < 1000; ++i) {
        call_stdcall("QueryPerformanceCounter", {counter});
        ASSERT_GE(read_file_time(counter), last);
        last = read_file_time(counter);
    }
    // The tick readings come just after the matching counter readings, so the two intervals are
    // shifted slightly against each other. Ticks also drop the fraction, hence the allowance of 2
    // ms: 30 ticks permit up to 32000 microseconds.
    const u32 tick_start = call_stdcall("GetTickCount", {}).eax;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    call_stdcall("QueryPerformanceCounter", {counter});
    const u32 ticks = call_stdcall("GetTickCount", {}).eax - tick_start;
    const u64 micros = read_file_time(counter) - last;
    EXPECT_GE(micros, 29000u);
    // Both come from the same clock, so they agree within a few milliseconds.
    EXPECT_LE(micros, (u64{ticks} + 2) * 1000);
}

// ---- the current time ----

TEST_F(Kernel32Time, CurrentTimesFollowTheHostClockAndZone) {
    set_zone("XYZ-3");  // three hours east of UTC, no summer time
    const GuestAddress utc = time_buffer();
    const GuestAddress local = time_buffer();
    const GuestAddress now = file_time_buffer();
    // The two host readings bracket the shim calls, so the reported time must lie between them.
    const time_t before = host_clock_seconds();
    call_stdcall("GetSystemTime", {utc});
    call_stdcall("GetLocalTime", {local});
    call_stdcall("GetSystemTimeAsFileTime", {now});
    const time_t after = host_clock_seconds();

    const GuestAddress utc_ft = file_time_buffer();
    const GuestAddress local_ft = file_time_buffer();
    ASSERT_EQ(call_stdcall("SystemTimeToFileTime", {utc, utc_ft}).eax, 1u);
    ASSERT_EQ(call_stdcall("SystemTimeToFileTime", {local, local_ft}).eax, 1u);
    for (u64 t : {read_file_time(utc_ft), read_file_time(now)}) {
        EXPECT_GE(t, file_time_of_unix(before));
        // after is cut down to a whole second, and the shim may have answered later within that
        // second, so the upper limit is the start of the next.
        EXPECT_LT(t, file_time_of_unix(after + 1));
    }
    const i64 shift = static_cast<i64>(read_file_time(local_ft) - read_file_time(utc_ft));
    // UTC and local time are read by separate calls, and a second may pass in between. The
    // expected gap is 10800 seconds, give or take 2.
    EXPECT_NEAR(static_cast<double>(shift) / kTicksPerSecond, 3 * 3600.0, 2.0);
    EXPECT_LT(system_time_at(utc).milliseconds, 1000u);

    // 8 bytes are the return address and one argument, so the stack is cleaned up even when
    // nothing is written.
    EXPECT_EQ(call_stdcall("GetSystemTime", {0}).esp_delta, 8) << "a null pointer is skipped";
    EXPECT_EQ(call_stdcall("GetSystemTimeAsFileTime", {0}).esp_delta, 8);
}

// ---- FILETIME and SYSTEMTIME ----

struct CalendarCase {
    // The time's fields go in SYSTEMTIME order, where the day of the week, with Sunday as 0,
    // stands before the day: {2005, 3, 1, 7, ...} is Monday, 7 March.
    const char* what;
    u64 file_time;
    SystemTime time;
};

// Other tests use entries 0 and 2 by index, so new cases belong at the end. In the milliseconds
// case the 1234567 ticks past the second are 123.4567 ms, which break down to 123.
const CalendarCase kCalendar[] = {
    {"the FILETIME epoch", 0, {1601, 1, 1, 1, 0, 0, 0, 0}},
    {"the host epoch", kFileTime1970, {1970, 1, 4, 1, 0, 0, 0, 0}},
    {"a Monday", 127546743090000000, {2005, 3, 1, 7, 13, 5, 9, 0}},
    {"milliseconds", 127546743091234567, {2005, 3, 1, 7, 13, 5, 9, 123}},
    {"1 March of a common year", 126909504000000000, {2003, 3, 6, 1, 0, 0, 0, 0}},
    {"29 February 2004", 127224864000000000, {2004, 2, 0, 29, 0, 0, 0, 0}},
    {"the end of 1999", 125911583999990000, {1999, 12, 5, 31, 23, 59, 59, 999}},
    {"past 2038", 139453056000000000, {2042, 11, 6, 29, 0, 0, 0, 0}},
};

TEST_F(Kernel32Time, FileTimesBreakDownInUtc) {
    set_zone("XYZ-3");  // the zone must not matter
    for (const CalendarCase& c : kCalendar) {
        SCOPED_TRACE(c.what);
        const GuestAddress out = time_buffer();
        EXPECT_EQ(call_stdcall("FileTimeToSystemTime", {put_file_time(c.file_time), out}).eax, 1u);
        const SystemTime got = system_time_at(out);
        EXPECT_TRUE(same(got, c.time)) << text(got) << " instead of " << text(c.time);
    }
    const GuestAddress out = time_buffer();
    EXPECT_EQ(call_stdcall("FileTimeToSystemTime", {0, out}).eax, 1u) << "null counts as 0";
    EXPECT_TRUE(same(system_time_at(out), kCalendar[0].time));
    // Only the output pointer is required; without it the call fails with error 87.
    const ShimCall r = call_stdcall("FileTimeToSystemTime", {put_file_time(0), 0});
    EXPECT_EQ(r.eax, 0u);
    EXPECT_EQ(r.last_error, kInvalidParameter);
}

TEST_F(Kernel32Time, SystemTimesBuildFileTimes) {
    for (const CalendarCase& c : kCalendar) {
        SCOPED_TRACE(c.what);
        SystemTime t = c.time;
        // A weekday that is wrong for nearly all the cases shows that the result comes from the
        // date alone.
        t.day_of_week = 5;  // ignored
        // Sub-millisecond ticks are lost on the way back.
        const u64 want = c.file_time - c.file_time % 10000;
        const GuestAddress out = file_time_buffer();
        EXPECT_EQ(call_stdcall("SystemTimeToFileTime", {put_time(t), out}).eax, 1u);
        // The milliseconds case ends in 1230000 instead of 1234567, because a SYSTEMTIME has no
        // room for the last four digits.
        EXPECT_EQ(read_file_time(out), want);
    }
    // No range check: fields past their range carry over.
    const GuestAddress out = file_time_buffer();
    call_stdcall("SystemTimeToFileTime", {put_time({2004, 13, 0, 1, 0, 0, 0, 0}), out});
    EXPECT_EQ(read_file_time(out), 127490112000000000u) << "month 13 is January 2005";
    call_stdcall("SystemTimeToFileTime", {put_time({2005, 3, 0, 7, 13, 5, 9, 1000}), out});
    EXPECT_EQ(read_file_time(out), 127546743100000000u) << "1000 ms is one more second";

    // The roles are the reverse of FileTimeToSystemTime: here a missing output is skipped with
    // success, and a missing input is the error.
    EXPECT_EQ(call_stdcall("SystemTimeToFileTime", {put_time(kCalendar[2].time), 0}).eax, 1u);
    const ShimCall r = call_stdcall("SystemTimeToFileTime", {0, file_time_buffer()});
    EXPECT_EQ(r.eax, 0u);
    EXPECT_EQ(r.last_error, kInvalidParameter);
}

TEST_F(Kernel32Time, LocalFileTimesShiftByTheHostsOffset) {
    const struct {
        const char* zone;
        // East is positive here, opposite to the TZ string: NPT-5:45 is 5 * 3600 + 45 * 60 =
        // 20700. The odd offset catches code that handles whole hours only.
        i64 offset_seconds;
    } zones[] = {{"UTC0", 0}, {"XYZ-3", 3 * 3600}, {"ABC5", -5 * 3600}, {"NPT-5:45", 20700}};
    const u64 base = kCalendar[2].file_time;
    for (const auto& z : zones) {
        SCOPED_TRACE(z.zone);
        set_zone(z.zone);
        // A negative offset wraps in the unsigned type, and adding it to base wraps back, so ABC5
        // subtracts 18000 seconds as intended.
        const u64 shift = static_cast<u64>(z.offset_seconds) * kTicksPerSecond;
        const GuestAddress local = file_time_buffer();
        EXPECT_EQ(call_stdcall("FileTimeToLocalFileTime", {put_file_time(base), local}).eax, 1u);
        EXPECT_EQ(read_file_time(local), base + shift);
        const GuestAddress back = file_time_buffer();
        EXPECT_EQ(call_stdcall("LocalFileTimeToFileTime", {local, back}).eax, 1u);
        EXPECT_EQ(read_file_time(back), base);

        EXPECT_EQ(call_stdcall("FileTimeToLocalFileTime", {0, local}).eax, 1u)
            << "null counts as 0";
        // With a time of 0 the shift is all that is left. West of UTC that is a wrapped value just
        // below 2^64, which the shim must pass on unchanged.
        EXPECT_EQ(read_file_time(local), shift);
    }
    for (const char* name : {"FileTimeToLocalFileTime", "LocalFileTimeToFileTime"}) {
        const ShimCall r = call_stdcall(name, {put_file_time(base), 0});
        EXPECT_EQ(r.eax, 0u) << name;
        EXPECT_EQ(r.last_error, kInvalidParameter) << name;
    }
}

TEST_F(Kernel32Time, CompareFileTimeIsUnsigned64Bit) {
    const struct {
        u64 a;
        u64 b;
        // The guest sees -1 as 0xFFFFFFFF in eax.
        u32 answer;
    } cases[] = {
        {5, 5, 0},
        {4, 5, 0xFFFFFFFF},
        {5, 4, 1},
        {0x100000000, 0xFFFFFFFF, 1},  // the high word decides
        {0x1FFFFFFFF, 0x200000000, 0xFFFFFFFF},
        {0x8000000000000000, 1, 1},  // unsigned, not signed
        {0, 0xFFFFFFFFFFFFFFFF, 0xFFFFFFFF},
    };
    for (const auto& c : cases)
        EXPECT_EQ(call_stdcall("CompareFileTime", {put_file_time(c.a), put_file_time(c.b)}).eax,
                  c.answer)
            << std::hex << c.a << " " << c.b;
    EXPECT_EQ(call_stdcall("CompareFileTime", {0, put_file_time(0)}).eax, 0u) << "null counts as 0";
    EXPECT_EQ(call_stdcall("CompareFileTime", {put_file_time(1), 0}).eax, 1u);
}

TEST_F(Kernel32Time, TimeZoneInformationHoldsOnlyTheBias) {
    const struct {
        const char* zone;
        // The bias is in minutes and is what must be added to local time to get UTC, so its sign
        // is opposite to the offset: three hours east gives -180.
        i32 bias;
    } zones[] = {{"UTC0", 0}, {"XYZ-3", -180}, {"ABC5", 300}, {"NPT-5:45", -345}};
    for (const auto& z : zones) {
        SCOPED_TRACE(z.zone);
        set_zone(z.zone);
        // The record takes 172 bytes; the four extra ones are a guard that must keep its pattern.
        std::vector<u8> filled(176, 0xEE);
        const GuestAddress info = put_guest_bytes(filled.data(), 176);
        EXPECT_EQ(call_stdcall("GetTimeZoneInformation", {info}).eax, 0u);
        EXPECT_EQ(guest_read<i32>(info), z.bias);
        // Names, changeover dates and the other two biases must be cleared, not left as they were,
        // since the guest may read them.
        for (u32 i = 4; i < 172; ++i) ASSERT_EQ(guest_read8(info + i), 0u) << i;
        EXPECT_EQ(guest_read32(info + 172), 0xEEEEEEEEu) << "nothing past the record";
    }
    const ShimCall r = call_stdcall("GetTimeZoneInformation", {0});
    EXPECT_EQ(r.eax, 0xFFFFFFFFu);
    EXPECT_EQ(r.last_error, kInvalidParameter);
}

// ---- DOS dates ----

struct DosCase {
    // The date packs the years since 1980 in the top 7 bits, then 4 bits of month and 5 of day:
    // 0x3267 is 25, 3 and 7, so 7 March 2005. The time packs 5 bits of hour, 6 of minute and 5 of
    // half seconds: 0x68A4 is 13, 5 and 4, so 13:05:08.
    const char* what;
    u16 date;
    u16 time;
    SystemTime utc;
};

const DosCase kDos[] = {
    {"the first DOS day", 0x0021, 0x0000, {1980, 1, 2, 1, 0, 0, 0, 0}},
    {"the last DOS second", 0xFF9F, 0xBF7D, {2107, 12, 6, 31, 23, 59, 58, 0}},
    {"a Monday", 0x3267, 0x68A4, {2005, 3, 1, 7, 13, 5, 8, 0}},
    {"29 February 2000", 0x285D, 0x0001, {2000, 2, 2, 29, 0, 0, 2, 0}},
};

TEST_F(Kernel32Time, DosDatesRoundTripAtTheirLimits) {
    set_zone("XYZ-3");  // read and written as UTC whatever the zone
    for (const DosCase& c : kDos) {
        SCOPED_TRACE(c.what);
        const GuestAddress ft = file_time_buffer();
        EXPECT_EQ(call_stdcall("DosDateTimeToFileTime", {c.date, c.time, ft}).eax, 1u);
        const GuestAddress st = time_buffer();
        call_stdcall("FileTimeToSystemTime", {ft, st});
        EXPECT_TRUE(same(system_time_at(st), c.utc)) << text(system_time_at(st));

        // Four bytes for a 2-byte result, so that a 32-bit write would damage the upper half.
        const GuestAddress date = put_guest_bytes("\xEE\xEE\xEE\xEE", 4);
        const GuestAddress time = put_guest_bytes("\xEE\xEE\xEE\xEE", 4);
        EXPECT_EQ(call_stdcall("FileTimeToDosDateTime", {ft, date, time}).eax, 1u);
        EXPECT_EQ(guest_read16(date), c.date);
        EXPECT_EQ(guest_read16(time), c.time);
        EXPECT_EQ(guest_read16(date + 2), 0xEEEEu) << "a u16 each";
    }
}

TEST_F(Kernel32Time, DosDatesDropOddSecondsAndSkipMissingPointers) {
    const GuestAddress ft = file_time_buffer();
    // Second 9 with 999 ms is halved to 4 units and not rounded up, so it reads back as 8.
    call_stdcall("SystemTimeToFileTime", {put_time({2005, 3, 0, 7, 13, 5, 9, 999}), ft});
    const GuestAddress date = alloc_guest_buffer(2);
    const GuestAddress time = alloc_guest_buffer(2);
    EXPECT_EQ(call_stdcall("FileTimeToDosDateTime", {ft, date, time}).eax, 1u);
    EXPECT_EQ(guest_read16(date), 0x3267u);
    EXPECT_EQ(guest_read16(time), 0x68A4u) << "13:05:08";
    EXPECT_EQ(call_stdcall("FileTimeToDosDateTime", {ft, 0, 0}).eax, 1u);
    // The pointers for date and time may be missing in the other direction, but here the file time
    // is the only result and has to be given.
    const ShimCall r = call_stdcall("DosDateTimeToFileTime", {0x21, 0, 0});
    EXPECT_EQ(r.eax, 0u);
    EXPECT_EQ(r.last_error, kInvalidParameter);
}

TEST_F(Kernel32Time, DosDatesRefuseYearsTheyCannotHold) {
    // Seven bits of year reach from 1980 to 2107. The last two values lie just outside: one second
    // before the range begins, and the first second after it ends.
    const u64 outside[] = {
        0,                              // 1601, also what a null FILETIME stands for
        file_time_of_unix(315532799),   // 31 December 1979 23:59:59
        file_time_of_unix(4354819200),  // 1 January 2108
    };
    for (u64 value : outside) {
        const GuestAddress date = put_guest_bytes("\xEE\xEE", 2);
        const GuestAddress time = put_guest_bytes("\xEE\xEE", 2);
        const ShimCall r =
            call_stdcall("FileTimeToDosDateTime", {put_file_time(value), date, time});
        EXPECT_EQ(r.eax, 0u) << value;
        EXPECT_EQ(r.last_error, kInvalidParameter);
        // The range is checked before anything is stored, so a refused call leaves both outputs
        // untouched.
        EXPECT_EQ(guest_read16(date), 0xEEEEu) << "nothing written";
        EXPECT_EQ(guest_read16(time), 0xEEEEu);
    }
    const ShimCall r = call_stdcall("FileTimeToDosDateTime", {0, alloc_guest_buffer(2), 0});
    EXPECT_EQ(r.eax, 0u) << "a null FILETIME is 1601";
}

}  // namespace
