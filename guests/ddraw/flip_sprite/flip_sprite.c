// DirectDraw at 640 x 480 x 8: a palette, a primary with a back buffer, a
// colour-keyed sprite put with BltFast, GDI text drawn on a surface through
// GetDC, and a Flip loop driven by PeekMessageA. Clicks and keys are written
// as they come ("click x,y", "key 0x..").
//
// The argument is the number of frames; 0 runs until Escape. At the end the
// primary's pixels are written as "frame checksum 0x%08X" (FNV-1a), the same
// whether the host shows a window or runs headless.
#include <ddraw.h>
#include <windows.h>

#include "../common/ddraw_guest.h"
#include "guest.h"

enum { kWidth = 640, kHeight = 480, kSprite = 32 };
enum { kBlack, kWhite, kBlue, kGreen, kMagenta, kKey, kRed };

static LRESULT CALLBACK window_proc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
    return DefWindowProcA(w, m, wp, lp);
}

static int frames_wanted(void) {
    const char* line = GetCommandLineA();
    const char* last = line;
    for (const char* p = line; *p; ++p)
        if (*p == ' ') last = p + 1;
    int n = 0;
    for (; *last >= '0' && *last <= '9'; ++last) n = n * 10 + (*last - '0');
    return n;
}

static IDirectDrawSurface* offscreen(IDirectDraw* dd, int w, int h) {
    DDSURFACEDESC d;
    memset(&d, 0, sizeof d);
    d.dwSize = sizeof d;
    d.dwFlags = DDSD_CAPS | DDSD_WIDTH | DDSD_HEIGHT;
    d.dwWidth = w;
    d.dwHeight = h;
    d.ddsCaps.dwCaps = DDSCAPS_OFFSCREENPLAIN;
    IDirectDrawSurface* s = 0;
    CHECK_EQ(IDirectDraw_CreateSurface(dd, &d, &s, 0), DD_OK);
    return s;
}

static unsigned checksum(IDirectDrawSurface* primary) {
    DDSURFACEDESC d;
    memset(&d, 0, sizeof d);
    d.dwSize = sizeof d;
    CHECK_EQ(IDirectDrawSurface_Lock(primary, 0, &d, DDLOCK_WAIT, 0), DD_OK);
    unsigned hash = 2166136261u;
    const BYTE* rows = (const BYTE*)d.lpSurface;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) hash = (hash ^ rows[y * d.lPitch + x]) * 16777619u;
    IDirectDrawSurface_Unlock(primary, 0);
    return hash;
}

int guest_main(void) {
    const int frames = frames_wanted();
    WNDCLASSA wc;
    memset(&wc, 0, sizeof wc);
    wc.lpfnWndProc = window_proc;
    wc.lpszClassName = "FlipSprite";
    CHECK(RegisterClassA(&wc) != 0);
    HWND window = CreateWindowExA(0, "FlipSprite", "flip", WS_POPUP | WS_VISIBLE, 0, 0, kWidth,
                                  kHeight, 0, 0, 0, 0);
    CHECK(window != 0);

    IDirectDraw* dd = ddraw_exclusive(window, kWidth, kHeight);
    IDirectDrawSurface* back = 0;
    IDirectDrawSurface* primary = ddraw_primary(dd, &back);

    PALETTEENTRY colours[256];
    memset(colours, 0, sizeof colours);
    const PALETTEENTRY used[] = {{0, 0, 0, 0},   {255, 255, 255, 0}, {0, 0, 200, 0},
                                 {0, 160, 0, 0}, {255, 0, 255, 0},   {255, 255, 0, 0},
                                 {200, 0, 0, 0}};
    memcpy(colours, used, sizeof used);
    IDirectDrawPalette* palette = 0;
    CHECK_EQ(IDirectDraw_CreatePalette(dd, DDPCAPS_8BIT | DDPCAPS_ALLOW256, colours, &palette, 0),
             DD_OK);
    CHECK_EQ(IDirectDrawSurface_SetPalette(primary, palette), DD_OK);

    // The sprite: magenta with a keyed square hole.
    IDirectDrawSurface* sprite = offscreen(dd, kSprite, kSprite);
    ddraw_fill(sprite, 0, 0, kSprite, kSprite, kMagenta);
    ddraw_fill(sprite, 8, 8, 24, 24, kKey);
    DDCOLORKEY key = {kKey, kKey};
    CHECK_EQ(IDirectDrawSurface_SetColorKey(sprite, DDCKEY_SRCBLT, &key), DD_OK);

    // GDI text drawn on a 16-bit surface (GDI draws text on 16 and 32 bits
    // only), then turned into palette indices: white ink, keyed paper.
    IDirectDrawSurface* ink = ddraw_offscreen(dd, 160, 24, 16);
    ddraw_fill(ink, 0, 0, 160, 24, 0);
    HDC dc = 0;
    CHECK_EQ(IDirectDrawSurface_GetDC(ink, &dc), DD_OK);
    if (dc) {
        HFONT font = CreateFontA(-18, 0, 0, 0, FW_BOLD, 0, 0, 0, ANSI_CHARSET, 0, 0,
                                 NONANTIALIASED_QUALITY, 0, "Arial");
        SelectObject(dc, font);
        SetBkMode(dc, TRANSPARENT);
        SetTextColor(dc, RGB(255, 255, 255));
        CHECK(TextOutA(dc, 4, 2, "DirectDraw", 10));
        IDirectDrawSurface_ReleaseDC(ink, dc);
    }
    IDirectDrawSurface* label = offscreen(dd, 160, 24);
    DDSURFACEDESC from, to;
    memset(&from, 0, sizeof from);
    from.dwSize = sizeof from;
    to = from;
    CHECK_EQ(IDirectDrawSurface_Lock(ink, 0, &from, DDLOCK_WAIT, 0), DD_OK);
    CHECK_EQ(IDirectDrawSurface_Lock(label, 0, &to, DDLOCK_WAIT, 0), DD_OK);
    for (int y = 0; y < 24; ++y) {
        const WORD* in = (const WORD*)((const BYTE*)from.lpSurface + y * from.lPitch);
        BYTE* out = (BYTE*)to.lpSurface + y * to.lPitch;
        for (int x = 0; x < 160; ++x) out[x] = in[x] > 0x8410 ? kWhite : kKey;
    }
    IDirectDrawSurface_Unlock(label, 0);
    IDirectDrawSurface_Unlock(ink, 0);
    IDirectDrawSurface_SetColorKey(label, DDCKEY_SRCBLT, &key);

    int quit = 0;
    guest_print("loop\n");  // a window test's cue that input will be read
    for (int frame = 0; !quit && (frames == 0 || frame < frames); ++frame) {
        ddraw_fill(back, 0, 0, kWidth / 2, kHeight, kBlue);
        ddraw_fill(back, kWidth / 2, 0, kWidth, kHeight, kGreen);
        ddraw_fill(back, 0, 400, kWidth, 440, kRed);
        const int x = 100 + (frame * 4) % 400;
        CHECK_EQ(IDirectDrawSurface_BltFast(back, x, 120, sprite, 0, DDBLTFAST_SRCCOLORKEY), DD_OK);
        IDirectDrawSurface_BltFast(back, 20, 20, label, 0, DDBLTFAST_SRCCOLORKEY);
        CHECK_EQ(IDirectDrawSurface_Flip(primary, 0, DDFLIP_WAIT), DD_OK);
        MSG m;
        while (PeekMessageA(&m, 0, 0, 0, PM_REMOVE)) {
            if (m.message == WM_QUIT) quit = 1;
            if (m.message == WM_LBUTTONDOWN)
                guest_print("click %d,%d\n", (int)(short)LOWORD(m.lParam),
                            (int)(short)HIWORD(m.lParam));
            if (m.message == WM_KEYDOWN) {
                guest_print("key 0x%X\n", (unsigned)m.wParam);
                if (m.wParam == VK_ESCAPE) quit = 1;
            }
            TranslateMessage(&m);
            DispatchMessageA(&m);
        }
    }
    guest_print("frame checksum 0x%08X\n", checksum(primary));
    IDirectDrawSurface_Release(sprite);
    IDirectDrawSurface_Release(label);
    IDirectDrawSurface_Release(ink);
    IDirectDrawSurface_Release(primary);
    return guest_checks_failed();
}
