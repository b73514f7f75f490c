// GDI speed: TextOutA of a short string and 640 x 480 BitBlts, same depth and
// converted, on host buffers; prints how many of each run per second.
//   gdi_bench [seconds per figure (default 1)]
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "winui/gdi32.h"
#include "winui/gdi32_internal.h"

namespace {

double now_seconds() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Runs step until `seconds` have passed; answers the calls per second.
template <class Step>
double per_second(double seconds, Step step) {
    step();  // opens fonts and warms caches outside the timing
    long n = 0;
    const double start = now_seconds();
    double elapsed = 0;
    do {
        for (int i = 0; i < 16; ++i) step();
        n += 16;
        elapsed = now_seconds() - start;
    } while (elapsed < seconds);
    return static_cast<double>(n) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
    constexpr i32 kW = 640, kH = 480;
    std::vector<u32> screen(kW * kH), copy(kW * kH, 0x123456);
    std::vector<u8> indexed(kW * kH, 7);
    const u32 dst = dc_on_pixels(reinterpret_cast<u8*>(screen.data()), kW, kH, kW * 4, 32);
    const u32 src = dc_on_pixels(reinterpret_cast<u8*>(copy.data()), kW, kH, kW * 4, 32);
    const u32 src8 = dc_on_pixels(indexed.data(), kW, kH, kW, 8);

    const double text = per_second(seconds, [&] { text_out(dst, 10, 10, "Hello, world", 12); });
    std::printf("TextOutA, 12 characters, default font: %.0f per second\n", text);
    dc_record(dst)->background_mode = 1;
    const double clear = per_second(seconds, [&] { text_out(dst, 10, 10, "Hello, world", 12); });
    std::printf("TextOutA, 12 characters, transparent: %.0f per second\n", clear);
    const double same = per_second(
        seconds, [&] { gdi_blit(dc_record(dst), 0, 0, kW, kH, dc_record(src), 0, 0, kW, kH); });
    std::printf("BitBlt 640x480, 32 to 32 bits: %.0f per second\n", same);
    const double converted = per_second(
        seconds, [&] { gdi_blit(dc_record(dst), 0, 0, kW, kH, dc_record(src8), 0, 0, kW, kH); });
    std::printf("BitBlt 640x480, 8 to 32 bits: %.0f per second\n", converted);
    return 0;
}
