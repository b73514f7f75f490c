// Drawing with rectangles and lines that span the whole coordinate range,
// into a 640 x 480 DIB section and a 640 x 480 DirectDraw surface: each call
// must come back at once and draw the part inside. Then drawing into memory
// the program has given back (the bits of a DIB section, the memory under a
// surface, a released surface): each call draws nothing and the program goes
// on. One line per attempt, with the pixels it looked at.
#include <ddraw.h>
#include <limits.h>
#include <windows.h>

#include "../../ddraw/common/ddraw_guest.h"
#include "guest.h"

// Draws at the limits of int coordinates, then through DCs whose pixel memory has been handed
// back, and prints sample pixels. huge_gdi works on DIB sections from dib_dc, and huge_ddraw on
// 16-bit surfaces reached through locked. given_back prepares three stale targets and passes each
// to draw_on. The order of draws matters, because a printed pixel shows the last call that covered
// it.
enum { kWidth = 640, kHeight = 480 };

static HDC dib_dc(int width, int height, DWORD** bits) {
    BITMAPINFO info;
    memset(&info, 0, sizeof info);
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    // A negative height makes the rows run top down, so bits[0] is the top left pixel; at 32 bits
    // a pixel the rows need no padding, and (x, y) is bits[y * width + x].
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    *bits = 0;
    HBITMAP dib = CreateDIBSection(0, &info, DIB_RGB_COLORS, (void**)bits, 0, 0);
    CHECK(dib != 0 && *bits != 0);
    HDC dc = CreateCompatibleDC(0);
    SelectObject(dc, dib);
    return dc;
}

// Returns the first pixel and sets the pitch in bytes, which callers halve to step in 16-bit
// pixels. The caller must unlock the surface before blitting with it.
static WORD* locked(IDirectDrawSurface* s, LONG* pitch) {
    DDSURFACEDESC d;
    memset(&d, 0, sizeof d);
    // DirectDraw checks dwSize, so it must be set before the call.
    d.dwSize = sizeof d;
    CHECK_EQ(IDirectDrawSurface_Lock(s, 0, &d, DDLOCK_WAIT, 0), DD_OK);
    *pitch = d.lPitch;
    return (WORD*)d.lpSurface;
}

static void huge_gdi(void) {
    DWORD *screen, *sprite;
    HDC dc = dib_dc(kWidth, kHeight, &screen);
    HDC src = dib_dc(64, 64, &sprite);
    // Each pixel holds its own position, row in the high byte: (63, 63) is 3F3F, so a printed
    // value tells which source pixel arrived.
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) sprite[y * 64 + x] = (DWORD)(y << 8 | x);

    // Each source column spreads over about 33 million pixels, so the screen shows column 0 alone.
    // Row 479 comes from source row 479 * 64 / 480 = 63, which makes the last pixel 3F00.
    CHECK(StretchBlt(dc, 0, 0, 0x7FFFFFFF, 480, src, 0, 0, 64, 64, SRCCOPY));
    guest_print("StretchBlt 0x7FFFFFFF wide: %06lX %06lX\n", screen[0], screen[479 * kWidth + 639]);
    // INT_MIN + INT_MAX is -1, so this rectangle ends before the screen begins; the next one, from
    // -1000, covers it all.
    CHECK(StretchBlt(dc, INT_MIN, INT_MIN, INT_MAX, INT_MAX, src, 63, 63, -64, -64, SRCCOPY));
    CHECK(StretchBlt(dc, -1000, -1000, INT_MAX, INT_MAX, src, 63, 63, -64, -64, SRCCOPY));
    guest_print("StretchBlt mirrored, INT_MAX square: %06lX\n", screen[0]);
    CHECK(StretchBlt(dc, 0, 0, INT_MAX, INT_MAX, src, 0, 0, 64, 64, SRCCOPY));
    guest_print("StretchBlt INT_MAX square: %06lX\n", screen[479 * kWidth + 639]);
    CHECK(BitBlt(dc, INT_MIN, INT_MIN, INT_MAX, INT_MAX, src, INT_MIN, INT_MIN, SRCCOPY));
    // Source and target are shifted alike, so source (0, 0) still lands on screen (0, 0). Of the
    // pixels printed, (63, 63) is the source's last and (64, 0) lies just past its edge.
    CHECK(BitBlt(dc, -10, -20, INT_MAX, INT_MAX, src, -10, -20, SRCCOPY));
    guest_print("BitBlt INT_MAX sizes: %06lX %06lX\n", screen[63 * kWidth + 63], screen[64]);
    CHECK(PatBlt(dc, INT_MIN, INT_MIN, INT_MAX, INT_MAX, WHITENESS));
    CHECK(PatBlt(dc, -1, -1, INT_MAX, INT_MAX, WHITENESS));
    guest_print("PatBlt INT_MIN to INT_MAX: %06lX\n", screen[0]);
    SelectObject(dc, CreatePen(PS_SOLID, 1, RGB(255, 0, 0)));
    // The line spans 4294967295 in each direction, more than a signed 32-bit difference can hold,
    // yet must still pass through (5, 5). The screen is white by now, so (6, 5) shows that the
    // pixels beside it were left alone.
    MoveToEx(dc, INT_MIN, INT_MIN, 0);
    CHECK(LineTo(dc, INT_MAX, INT_MAX));
    MoveToEx(dc, INT_MAX, 7, 0);
    CHECK(LineTo(dc, INT_MIN, 7));
    guest_print("LineTo INT_MIN to INT_MAX: %06lX %06lX %06lX\n", screen[5 * kWidth + 5],
                screen[7 * kWidth + 600], screen[5 * kWidth + 6]);
}

static void huge_ddraw(IDirectDraw* dd) {
    IDirectDrawSurface* back = ddraw_offscreen(dd, kWidth, kHeight, 16);
    IDirectDrawSurface* sprite = ddraw_offscreen(dd, 4, 4, 16);
    LONG pitch;
    WORD* p = locked(sprite, &pitch);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) p[y * (pitch / 2) + x] = (WORD)(0x100 * y + x + 1);
    IDirectDrawSurface_Unlock(sprite, 0);
    RECT everything = {INT_MIN, INT_MIN, INT_MAX, INT_MAX};
    CHECK_EQ(IDirectDrawSurface_Blt(back, &everything, sprite, 0, DDBLT_WAIT, 0), DD_OK);
    // The width is 400000005, about 100 million pixels for each of the 4 source columns, so only
    // column 0 is in sight. Rows are 120 high, which puts source row 3 at row 479: the pixels are
    // 0001 and 0301.
    RECT wide = {-5, 0, 400000000, 480};
    CHECK_EQ(IDirectDrawSurface_Blt(back, &wide, sprite, 0, DDBLT_WAIT, 0), DD_OK);
    p = locked(back, &pitch);
    guest_print("Blt INT_MIN to INT_MAX, then 400 million wide: %04X %04X\n", p[0],
                p[479 * (pitch / 2) + 639]);
    IDirectDrawSurface_Unlock(back, 0);
    DDCOLORKEY key = {1, 1};
    IDirectDrawSurface_SetColorKey(sprite, DDCKEY_SRCBLT, &key);
    CHECK_EQ(IDirectDrawSurface_Blt(back, &everything, back, &everything, DDBLT_KEYSRC, 0), DD_OK);
    guest_print("keyed Blt of a surface onto itself, INT_MIN to INT_MAX: done\n");
    IDirectDrawSurface_Release(sprite);
    IDirectDrawSurface_Release(back);
}

// The results of the drawing calls are not checked: what counts is that each returns. The only
// value looked at is bits[0] of a live 8 x 8 bitmap, set to 123456 before the copies to and from
// dc.
static void draw_on(HDC dc, const char* what) {
    RECT r = {0, 0, 300, 300};
    FillRect(dc, &r, (HBRUSH)GetStockObject(WHITE_BRUSH));
    PatBlt(dc, 0, 0, 300, 300, BLACKNESS);
    SetPixel(dc, 1, 1, RGB(1, 2, 3));
    MoveToEx(dc, 0, 0, 0);
    LineTo(dc, 100, 100);
    TextOutA(dc, 0, 0, "gone", 4);
    DWORD* bits;
    HDC other = dib_dc(8, 8, &bits);
    bits[0] = 0x123456;
    BitBlt(dc, 0, 0, 8, 8, other, 0, 0, SRCCOPY);
    StretchBlt(other, 0, 0, 8, 8, dc, 0, 0, 16, 16, SRCCOPY);
    guest_print("%s: drew nothing, read %06lX back\n", what, bits[0]);
}

static void given_back(IDirectDraw* dd) {
    DWORD* bits;
    HDC dc = dib_dc(300, 300, &bits);
    // The DC keeps the bitmap selected, so it still refers to this memory when draw_on uses it.
    HeapFree(GetProcessHeap(), 0, bits);
    draw_on(dc, "DIB section whose bits were freed");

    // Two bytes for each of 320 x 240 pixels, 153600 in all, owned by the program and not by the
    // surface.
    void* memory = VirtualAlloc(0, 2 * 320 * 240, MEM_COMMIT, PAGE_READWRITE);
    CHECK(memory != 0);
    IDirectDrawSurface* s = ddraw_offscreen_at(dd, 320, 240, 16, memory);
    // The DC is taken while the memory is still there, so that only the drawing meets the released
    // pages.
    HDC sdc = 0;
    CHECK_EQ(IDirectDrawSurface_GetDC(s, &sdc), DD_OK);
    CHECK(VirtualFree(memory, 0, MEM_RELEASE));
    draw_on(sdc, "surface DC over released memory");
    IDirectDrawSurface_ReleaseDC(s, sdc);

    IDirectDrawSurface* t = ddraw_offscreen(dd, 320, 240, 16);
    HDC tdc = 0;
    CHECK_EQ(IDirectDrawSurface_GetDC(t, &tdc), DD_OK);
    // The DC is still held here, and draw_on uses it after this reference to the surface is
    // dropped.
    IDirectDrawSurface_Release(t);
    draw_on(tdc, "surface DC after its surface's release");
}

int guest_main(void) {
    huge_gdi();
    IDirectDraw* dd = 0;
    CHECK_EQ(DirectDrawCreate(0, &dd, 0), DD_OK);
    huge_ddraw(dd);
    given_back(dd);
    return 0;
}
