// GDI drawing into a 32-bit DIB section: a filled and framed rectangle,
// lines, an 8-bit DIB stretched with its colour table, and TextOutA opaque
// at the top left and transparent centred on its baseline. Writes a header
// (picture size, the two text boxes, the font's ascent) and the pixels to
// C:\DIB.RAW for the test to check.
#include <windows.h>

#include "guest.h"

// Draws a fixed picture through a memory DC and saves its raw pixels behind a header of eight
// LONGs. guest_main runs the steps in order, with fill for plain areas and small_dib for the
// source of the stretch. Pen, brush, font, colours and text alignment stay in the DC until
// replaced, so moving a step can change what later ones draw.
enum { kWidth = 256, kHeight = 128 };

// Both strings are 8 characters long, and the text calls pass that 8 as a literal, so a new text
// needs its length changed there too.
static const char kOpaqueText[] = "GDI text";
static const char kClearText[] = "Baseline";

static HBRUSH solid(COLORREF c) { return CreateSolidBrush(c); }

static void fill(HDC dc, int l, int t, int r, int b, HBRUSH brush) {
    RECT rect = {l, t, r, b};
    CHECK(FillRect(dc, &rect, brush));
}

// A 4 x 4 bottom-up DIB of four colours, index (x + y) & 3 at row y.
static HDC small_dib(void) {
    // BITMAPINFO has room for one colour, so this struct puts four straight after the header,
    // where GDI looks for the table.
    struct {
        BITMAPINFOHEADER head;
        RGBQUAD colours[4];
    } info;
    memset(&info, 0, sizeof info);
    info.head.biSize = sizeof info.head;
    info.head.biWidth = 4;
    info.head.biHeight = 4;
    info.head.biPlanes = 1;
    info.head.biBitCount = 8;
    info.head.biClrUsed = 4;
    // RGBQUAD runs blue, green, red: these are red, green, blue and yellow.
    const RGBQUAD colours[4] = {{0, 0, 255, 0}, {0, 255, 0, 0}, {255, 0, 0, 0}, {0, 255, 255, 0}};
    memcpy(info.colours, colours, sizeof colours);
    BYTE* bits = 0;
    HBITMAP dib = CreateDIBSection(0, (BITMAPINFO*)&info, DIB_RGB_COLORS, (void**)&bits, 0, 0);
    CHECK(dib != 0 && bits != 0);
    // Row 0 is stored last: pixel (1, 0) goes to bits[13] and gets index 1, green. Rows of 4 bytes
    // need no padding.
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) bits[(3 - y) * 4 + x] = (BYTE)((x + y) & 3);
    HDC dc = CreateCompatibleDC(0);
    SelectObject(dc, dib);
    return dc;
}

int guest_main(void) {
    BITMAPINFO info;
    memset(&info, 0, sizeof info);
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = kWidth;
    // A negative height makes the rows run from the top, so the file starts with the top left
    // pixel.
    info.bmiHeader.biHeight = -kHeight;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    DWORD* pixels = 0;
    HBITMAP dib = CreateDIBSection(0, &info, DIB_RGB_COLORS, (void**)&pixels, 0, 0);
    CHECK(dib != 0 && pixels != 0);
    HDC dc = CreateCompatibleDC(0);
    SelectObject(dc, dib);
    fill(dc, 0, 0, kWidth, kHeight, (HBRUSH)GetStockObject(WHITE_BRUSH));

    SelectObject(dc, solid(RGB(0, 0, 255)));
    SelectObject(dc, CreatePen(PS_SOLID, 1, RGB(255, 0, 0)));
    // The right and bottom edges are left out, so the outline ends at x 59 and y 49.
    CHECK(Rectangle(dc, 10, 10, 60, 50));
    RECT frame = {70, 10, 120, 50};
    CHECK(FrameRect(dc, &frame, solid(RGB(0, 160, 0))));

    SelectObject(dc, GetStockObject(BLACK_PEN));
    MoveToEx(dc, 130, 10, 0);
    // LineTo leaves out its end point. The corner at (180, 49) is drawn by the second line, which
    // starts there; (130, 49) stays unpainted.
    CHECK(LineTo(dc, 180, 49));
    CHECK(LineTo(dc, 130, 49));

    HDC src = small_dib();
    // Each source pixel becomes a block of 15 x 10.
    CHECK(StretchBlt(dc, 190, 10, 60, 40, src, 0, 0, 4, 4, SRCCOPY));

    // A negative height asks for 16 pixels of character height, without the internal leading.
    HFONT font = CreateFontA(-16, 0, 0, 0, FW_NORMAL, 0, 0, 0, ANSI_CHARSET, 0, 0,
                             ANTIALIASED_QUALITY, 0, "Arial");
    SelectObject(dc, font);
    SIZE opaque, clear;
    TEXTMETRICA tm;
    CHECK(GetTextExtentPoint32A(dc, kOpaqueText, 8, &opaque));
    CHECK(GetTextExtentPoint32A(dc, kClearText, 8, &clear));
    CHECK(GetTextMetricsA(dc, &tm));
    SetBkColor(dc, RGB(255, 255, 0));
    SetTextColor(dc, RGB(0, 0, 0));
    CHECK(TextOutA(dc, 10, 70, kOpaqueText, 8));

    fill(dc, 0, 95, kWidth, 125, solid(RGB(128, 128, 128)));
    SetBkMode(dc, TRANSPARENT);
    // From here (x, y) means the text's middle and baseline, no longer its top left corner.
    SetTextAlign(dc, TA_CENTER | TA_BASELINE);
    SetTextColor(dc, RGB(255, 255, 255));
    CHECK(TextOutA(dc, 128, 115, kClearText, 8));

    const LONG head[8] = {kWidth, kHeight, opaque.cx, opaque.cy, clear.cx, clear.cy, tm.tmAscent, 0};
    HANDLE out = CreateFileA("C:\\DIB.RAW", GENERIC_WRITE, 0, 0, CREATE_ALWAYS, 0, 0);
    CHECK(out != INVALID_HANDLE_VALUE);
    DWORD done = 0;
    CHECK(WriteFile(out, head, sizeof head, &done, 0) && done == sizeof head);
    CHECK(WriteFile(out, pixels, kWidth * kHeight * 4, &done, 0) && done == kWidth * kHeight * 4);
    CHECK(CloseHandle(out));

    CHECK(DeleteDC(src));
    // The DC goes before the bitmap and font, which cannot be properly deleted while selected into
    // it.
    CHECK(DeleteDC(dc));
    CHECK(DeleteObject(dib));
    CHECK(DeleteObject(font));
    guest_print("drew %dx%d and wrote C:\\DIB.RAW\n", kWidth, kHeight);
    return guest_checks_failed();
}
