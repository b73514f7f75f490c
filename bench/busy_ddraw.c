// A busy DirectDraw program: it shows one 640 x 480 x 8 picture, filled
// once, then computes without asking for a message (the rounds its argument
// names, default 800) and ends with its checksum. What a window costs it is
// the presenter's watch alone: bench/run_busy_bench times it in a window and
// headless.
#include <ddraw.h>
#include <windows.h>

#include "../guests/ddraw/common/ddraw_guest.h"
#include "guest.h"

enum { kWidth = 640, kHeight = 480 };

static unsigned rounds(void) {
    const char* line = GetCommandLineA();
    const char* last = line;
    for (const char* p = line; *p; ++p)
        if (*p == ' ') last = p + 1;
    unsigned n = 0;
    for (const char* p = last; *p >= '0' && *p <= '9'; ++p) n = n * 10 + (unsigned)(*p - '0');
    return n ? n : 800;
}

// A million steps of integer mixing, as a game's simulation would do.
static unsigned round_of_work(unsigned x) {
    for (int i = 0; i < 1000000; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        x += (unsigned)i;
    }
    return x;
}

int guest_main(void) {
    HWND window = ddraw_plain_window("Busy", kWidth, kHeight);
    IDirectDraw* dd = ddraw_exclusive(window, kWidth, kHeight);
    IDirectDrawSurface* primary = ddraw_primary(dd, 0);
    PALETTEENTRY colours[256];
    for (int i = 0; i < 256; ++i) {
        colours[i].peRed = (BYTE)i;
        colours[i].peGreen = (BYTE)(255 - i);
        colours[i].peBlue = (BYTE)(i * 3);
        colours[i].peFlags = 0;
    }
    IDirectDrawPalette* palette = 0;
    CHECK_EQ(IDirectDraw_CreatePalette(dd, DDPCAPS_8BIT | DDPCAPS_ALLOW256, colours, &palette, 0),
             DD_OK);
    CHECK_EQ(IDirectDrawSurface_SetPalette(primary, palette), DD_OK);
    BYTE* pixels = ddraw_lock(primary);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) pixels[y * kWidth + x] = (BYTE)(x ^ y);
    IDirectDrawSurface_Unlock(primary, 0);

    const unsigned n = rounds();
    guest_print("busy: %u rounds\n", n);
    unsigned x = 2463534242u;
    for (unsigned r = 0; r < n; ++r) x = round_of_work(x);
    guest_print("busy: checksum %08X\n", x);
    return 0;
}
