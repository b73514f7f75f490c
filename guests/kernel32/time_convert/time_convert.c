// Clocks and time conversions: the tick and performance counters never go
// back, the current time agrees in every form, and file times, calendar
// times and DOS dates convert into one another at their limits.
#include "guest.h"
#include "win32.h"

// Checks the clocks against each other and the conversions against fixed dates. File times are
// compared as single 64-bit numbers, which value_of and file_time join from and split into the two
// halves. current_time works on live clocks and so allows a tolerance, while conversions and
// dos_dates use constants and expect exact results. The helpers keep their data to themselves and
// can run in any order.
typedef unsigned short WORD;

struct SystemTime {
    WORD year, month, day_of_week, day, hour, minute, second, milliseconds;
};
// FILETIME's two halves, low first.
struct FileTime {
    DWORD low, high;
};

__declspec(dllimport) DWORD WINAPI GetTickCount(void);
__declspec(dllimport) BOOL WINAPI QueryPerformanceFrequency(unsigned long long* frequency);
__declspec(dllimport) BOOL WINAPI QueryPerformanceCounter(unsigned long long* count);
__declspec(dllimport) void WINAPI GetSystemTime(struct SystemTime* time);
__declspec(dllimport) void WINAPI GetLocalTime(struct SystemTime* time);
__declspec(dllimport) void WINAPI GetSystemTimeAsFileTime(struct FileTime* time);
__declspec(dllimport) BOOL WINAPI
    FileTimeToSystemTime(const struct FileTime* in, struct SystemTime* out);
__declspec(dllimport) BOOL WINAPI
    SystemTimeToFileTime(const struct SystemTime* in, struct FileTime* out);
__declspec(dllimport) BOOL WINAPI
    FileTimeToLocalFileTime(const struct FileTime* in, struct FileTime* out);
__declspec(dllimport) BOOL WINAPI
    LocalFileTimeToFileTime(const struct FileTime* in, struct FileTime* out);
__declspec(dllimport) long WINAPI
    CompareFileTime(const struct FileTime* a, const struct FileTime* b);
__declspec(dllimport) BOOL WINAPI DosDateTimeToFileTime(WORD date, WORD time, struct FileTime* out);
__declspec(dllimport) BOOL WINAPI
    FileTimeToDosDateTime(const struct FileTime* in, WORD* date, WORD* time);
__declspec(dllimport) DWORD WINAPI GetTimeZoneInformation(void* info);
__declspec(dllimport) DWORD WINAPI GetLastError(void);
__declspec(dllimport) void WINAPI SetLastError(DWORD error);

#define ERROR_INVALID_PARAMETER 87u
// A file time counts units of 100 nanoseconds, so ten million make a second.
#define TICKS_PER_SECOND 10000000ULL

static unsigned long long value_of(const struct FileTime* t) {
    // The cast has to come before the shift, because shifting a 32-bit value by 32 is undefined. A
    // high half of 1 with a low half of 0 gives 0x100000000.
    return (unsigned long long)t->high << 32 | t->low;
}

static struct FileTime file_time(unsigned long long value) {
    struct FileTime t = {(DWORD)value, (DWORD)(value >> 32)};
    return t;
}

static void counters(void) {
    unsigned long long frequency = 0, first = 0, now = 0;
    CHECK(QueryPerformanceFrequency(&frequency));
    CHECK(QueryPerformanceCounter(&first));
    const DWORD tick_first = GetTickCount();
    DWORD tick = tick_first;
    int backwards = 0;
    // Spin until the tick count moves, a few milliseconds at most.
    for (int i = 0; i < 1000000 && tick - tick_first < 3; i++) {
        const DWORD t = GetTickCount();
        unsigned long long c;
        QueryPerformanceCounter(&c);
        // The signed difference survives the tick count's wrap: from 0xFFFFFFFF to 0 it is 1,
        // while one step back is -1. The performance counter is 64 bits wide and is compared
        // directly.
        if ((long)(t - tick) < 0 || c < now) backwards++;
        tick = t;
        now = c;
    }
    CHECK_EQ(backwards, 0);
    // Fails if the loop used up its million passes before the ticks had moved by 3.
    CHECK(tick - tick_first >= 3);
    // Demands a counter much finer than the tick count; one that counted milliseconds would have
    // moved by only about 3.
    CHECK(now - first >= 1000);
    guest_print("counters: %llu Hz, both move forward\n", frequency);
}

static void current_time(void) {
    struct SystemTime utc, local;
    struct FileTime now, from_utc;
    GetSystemTimeAsFileTime(&now);
    GetSystemTime(&utc);
    GetLocalTime(&local);
    CHECK(SystemTimeToFileTime(&utc, &from_utc));
    CHECK(utc.month >= 1 && utc.month <= 12 && utc.day_of_week <= 6);
    // The subtraction wraps as unsigned and the cast restores the sign, so a calendar time
    // slightly behind gives a small negative gap. The clocks are read one after another and the
    // calendar form stops at milliseconds, hence the two seconds allowed either way.
    const long long gap = (long long)(value_of(&from_utc) - value_of(&now));
    CHECK(gap > -2 * (long long)TICKS_PER_SECOND && gap < 2 * (long long)TICKS_PER_SECOND);

    // The zone's bias, the local file time and the local calendar agree.
    unsigned char zone[172];
    // The 172 bytes take a TIME_ZONE_INFORMATION, whose first field is the bias in minutes. The
    // fill exposes a bias that was not written.
    memset(zone, 0xEE, sizeof zone);
    // 0 means that no daylight saving applies, so the bias alone gives the whole offset checked
    // below.
    CHECK_EQ(GetTimeZoneInformation(zone), 0u);
    long bias;
    memcpy(&bias, zone, sizeof bias);
    struct FileTime shifted, from_local;
    CHECK(FileTimeToLocalFileTime(&from_utc, &shifted));
    CHECK(SystemTimeToFileTime(&local, &from_local));
    const long long offset = (long long)(value_of(&shifted) - value_of(&from_utc));
    // The bias is what must be added to local time to reach UTC, hence the minus. A bias of 300
    // gives -300 * 60 * 10000000, five hours back, which needs 64 bits.
    CHECK_EQ(offset, -(long long)bias * 60 * (long long)TICKS_PER_SECOND);
    const long long local_gap = (long long)(value_of(&from_local) - value_of(&shifted));
    CHECK(local_gap > -2 * (long long)TICKS_PER_SECOND &&
          local_gap < 2 * (long long)TICKS_PER_SECOND);
    struct FileTime back;
    CHECK(LocalFileTimeToFileTime(&shifted, &back));
    // Both directions apply the same offset, so the way back must be exact, with no tolerance.
    CHECK_EQ(value_of(&back), value_of(&from_utc));
    guest_print("current time: system, local, file time and zone agree\n");
}

static void show(const char* what, const struct SystemTime* t) {
    guest_print("%s: %04u-%02u-%02u day %u %02u:%02u:%02u.%03u\n", what, t->year, t->month, t->day,
                t->day_of_week, t->hour, t->minute, t->second, t->milliseconds);
}

static void conversions(void) {
    // File time 0 is the start of 1 January 1601, a Monday, so show prints day 1.
    struct FileTime zero = file_time(0);
    struct SystemTime t;
    CHECK(FileTimeToSystemTime(&zero, &t));
    show("file time 0", &t);

    // The weekday given is 5 although the date is a Monday. SystemTimeToFileTime ignores that
    // field, so the way back prints day 1.
    const struct SystemTime monday = {2005, 3, 5, 7, 13, 5, 9, 250};
    struct FileTime ft;
    CHECK(SystemTimeToFileTime(&monday, &ft));
    guest_print("7 March 2005 13:05:09.250 is file time %08lx%08lx\n", ft.high, ft.low);
    CHECK(FileTimeToSystemTime(&ft, &t));
    show("and back", &t);

    struct FileTime later = file_time(value_of(&ft) + 1);
    CHECK_EQ(CompareFileTime(&ft, &later), -1);
    CHECK_EQ(CompareFileTime(&later, &ft), 1);
    CHECK_EQ(CompareFileTime(&ft, &ft), 0);
    // These two differ by 1 across the halves: the larger has high 1 and low 0, the smaller high 0
    // and low 0xFFFFFFFF. Comparing the low halves first would give the wrong order.
    struct FileTime high = file_time(0x100000000ULL);
    struct FileTime low = file_time(0xFFFFFFFFULL);
    CHECK_EQ(CompareFileTime(&high, &low), 1);
}

static void dos_dates(void) {
    // A DOS date packs years since 1980, month and day into 7, 4 and 5 bits; a time packs hour,
    // minute and half seconds into 5, 6 and 5. The pairs are 1 January 1980 at midnight, 31
    // December 2107 at 23:59:58, and 7 March 2005 at 13:05:08. Seconds are even by format, so the
    // round trip loses nothing.
    static const struct {
        WORD date, time;
    } limits[] = {{0x0021, 0x0000}, {0xFF9F, 0xBF7D}, {0x3267, 0x68A4}};
    for (int i = 0; i < 3; i++) {
        struct FileTime ft;
        struct SystemTime t;
        WORD date = 0, time = 0;
        CHECK(DosDateTimeToFileTime(limits[i].date, limits[i].time, &ft));
        CHECK(FileTimeToSystemTime(&ft, &t));
        CHECK(FileTimeToDosDateTime(&ft, &date, &time));
        CHECK_EQ(date, limits[i].date);
        CHECK_EQ(time, limits[i].time);
        guest_print("DOS %04x %04x: ", limits[i].date, limits[i].time);
        show("round trip", &t);
    }
    // 1979 and 2108 do not fit a DOS date.
    static const struct SystemTime outside[] = {{1979, 12, 1, 31, 23, 59, 58, 0},
                                                {2108, 1, 0, 1, 0, 0, 0, 0}};
    for (int i = 0; i < 2; i++) {
        struct FileTime ft;
        // The marker values show whether a refused conversion still writes its output; date must
        // keep 0xEEEE.
        WORD date = 0xEEEE, time = 0xEEEE;
        // Both dates are valid file times, so the refusal that follows comes from the DOS range
        // alone.
        CHECK(SystemTimeToFileTime(&outside[i], &ft));
        SetLastError(0);
        CHECK(!FileTimeToDosDateTime(&ft, &date, &time));
        CHECK_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        CHECK_EQ(date, 0xEEEE);
    }
    guest_print("DOS dates refuse 1979 and 2108\n");
}

int guest_main(void) {
    counters();
    current_time();
    conversions();
    dos_dates();
    guest_print("time convert: %s\n", guest_checks_failed() ? "FAILED" : "ok");
    return guest_checks_failed();
}
