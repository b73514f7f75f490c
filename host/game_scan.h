// Searches in the game's code. Every address and window comes from the
// executable and is untrusted: a search reaches only bytes inside the mapped
// game image, so an anchor that points elsewhere is simply not found.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <vector>

#include "runtime/types.h"

// Positions P with P + n <= end are tried; empty when end <= start.
struct ScanWindow {
    u32 start;
    u32 end;
};

constexpr u32 kUsualSpanMax = 16384;
constexpr u32 kUsualFallback = 2048;
// A byte of a pattern that matches any byte.
constexpr int kAnyByte = -1;

// From start up to the function's end when that lies above start and no more
// than 16,384 bytes away, else up to start + 2,048; cut at the image's end.
ScanWindow usual_window(u32 start, u32 function_end);
// [start, start + length) cut at the image's end.
ScanWindow fixed_window(u32 start, u32 length);

// The first position at or after from where the pattern lies wholly inside
// the window, or 0.
u32 find_pattern(const ScanWindow& window, std::initializer_list<int> pattern, u32 from = 0);
// The same for a pattern of bytes made at run time.
u32 find_bytes(const ScanWindow& window, const u8* pattern, u32 n, u32 from = 0);

// A call to target at position: E8 and a displacement that lands there.
bool is_call_to(u32 position, u32 target);
// Every call to target whose five bytes lie in the window, stepping past each.
template <class Fn>
void for_each_call(const ScanWindow& window, u32 target, Fn fn) {
    for (u32 p = window.start; window.end >= 5 && p <= window.end - 5;) {
        if (is_call_to(p, target)) {
            fn(p);
            p += 5;
        } else {
            ++p;
        }
    }
}

// The same, collected.
std::vector<u32> calls_to(const ScanWindow& window, u32 target);

// Whether n more hooks fit in the interpreter's table: an executable with
// more places than that leaves its adaptation off rather than end the host.
bool hooks_fit(std::size_t n);

// Little-endian reads of the game image; false outside it.
bool read_image_u8(u32 address, u8* out);
bool read_image_u32(u32 address, u32* out);
