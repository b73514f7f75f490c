// Reporting of failed CHECKs; the count lives beside the entry point.
#include "guest.h"

extern int guest_check_failures;

int guest_checks_failed(void) { return guest_check_failures; }

void guest_check_failed(const char* expr, const char* file, int line) {
    guest_check_failures++;
    guest_log("CHECK failed: %s at %s:%d", expr, file, line);
}

// Values that fit 32 bits show in 32-bit hex, as a guest's registers would.
static unsigned long long hex_of(long long v) {
    return v >= -2147483647LL - 1 && v <= 0xFFFFFFFFLL ? (unsigned)v : (unsigned long long)v;
}

void guest_check_eq_failed(const char* a, const char* b, long long a_value, long long b_value,
                           const char* file, int line) {
    guest_check_failures++;
    guest_log("CHECK failed: %s == %s (%lld [0x%llx] vs %lld [0x%llx]) at %s:%d", a, b, a_value,
              hex_of(a_value), b_value, hex_of(b_value), file, line);
}
