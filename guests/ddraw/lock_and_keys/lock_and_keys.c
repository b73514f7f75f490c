// Lock with a rectangle outside the surface, or inverted, answers
// DDERR_INVALIDPARAMS and clears lpSurface, so that a program testing the
// pointer stops. A source colour key set without DDCKEY_COLORSPACE is its
// low value alone, whatever the high value holds; with the flag it is the
// range. One line per case, with the row a keyed blit left.
#include <ddraw.h>
#include <windows.h>

#include "../common/ddraw_guest.h"
#include "guest.h"

// The background lies above the sprite's values 0 to 15, so an untouched pixel cannot pass for a
// copied one.
enum { kWidth = 16, kHeight = 4, kBackground = 0xEE };

// Right and bottom are exclusive: 16 and 4 would still fit, 17 and 5 do not. The last two
// rectangles lie within the surface but have their edges swapped.
static const struct {
    const char* name;
    RECT rect;
} bad_rects[] = {
    {"past the right edge", {0, 0, kWidth + 1, kHeight}},
    {"past the bottom", {0, 2, 4, kHeight + 1}},
    {"left of the surface", {-1, 0, 4, 4}},
    {"inverted", {8, 0, 4, 4}},
    {"upside down", {0, 3, 4, 1}},
};

static void bad_locks(IDirectDrawSurface* s) {
    for (unsigned i = 0; i < sizeof bad_rects / sizeof bad_rects[0]; ++i) {
        DDSURFACEDESC d;
        memset(&d, 0, sizeof d);
        d.dwSize = sizeof d;
        // A non-null marker, so that the check below proves Lock cleared the field; left at zero
        // it would pass even if Lock never wrote there.
        d.lpSurface = (void*)0x00C0FFEE;
        RECT r = bad_rects[i].rect;
        const HRESULT answer = IDirectDrawSurface_Lock(s, &r, &d, DDLOCK_WAIT, 0);
        CHECK_EQ(answer, DDERR_INVALIDPARAMS);
        CHECK(d.lpSurface == 0);
        guest_print("Lock %s: %s, lpSurface %s\n", bad_rects[i].name,
                    answer == DDERR_INVALIDPARAMS ? "DDERR_INVALIDPARAMS" : "other",
                    d.lpSurface ? "kept" : "NULL");
    }
    // The whole surface is still a good rectangle.
    DDSURFACEDESC d;
    memset(&d, 0, sizeof d);
    d.dwSize = sizeof d;
    RECT whole = {0, 0, kWidth, kHeight};
    // The refused locks above took nothing and have no Unlock; this one succeeds and is paired
    // with one.
    CHECK_EQ(IDirectDrawSurface_Lock(s, &whole, &d, DDLOCK_WAIT, 0), DD_OK);
    CHECK(d.lpSurface != 0);
    IDirectDrawSurface_Unlock(s, 0);
}

static void fill(IDirectDrawSurface* s, DWORD colour) {
    DDBLTFX fx;
    memset(&fx, 0, sizeof fx);
    fx.dwSize = sizeof fx;
    fx.dwFillColor = colour;
    CHECK_EQ(IDirectDrawSurface_Blt(s, 0, 0, 0, DDBLT_COLORFILL | DDBLT_WAIT, &fx), DD_OK);
}

static const struct {
    const char* name;
    DWORD flags;
    DDCOLORKEY key;
    // The high value GetColorKey must report, and the last value the blits must skip. For {3, 6}
    // without the colour space flag it is 3, so 4 to 6 are copied.
    DWORD high_kept;
} keys[] = {
    {"key 3, high left as garbage", DDCKEY_SRCBLT, {3, 0xCDCDCDCD}, 3},
    {"key 3, high 6", DDCKEY_SRCBLT, {3, 6}, 3},
    {"colour space 3 to 6", DDCKEY_SRCBLT | DDCKEY_COLORSPACE, {3, 6}, 6},
};

static void keyed_blits(IDirectDraw* dd) {
    IDirectDrawSurface* sprite = ddraw_offscreen(dd, kWidth, 1, 8);
    IDirectDrawSurface* screen = ddraw_offscreen(dd, kWidth, 1, 8);
    BYTE* row = ddraw_lock(sprite);
    // Each pixel's value is its column, so a gap in the output row shows directly which values
    // were keyed. With a single row, no pitch is needed.
    for (int x = 0; x < kWidth; ++x) row[x] = (BYTE)x;
    IDirectDrawSurface_Unlock(sprite, 0);
    for (unsigned i = 0; i < sizeof keys / sizeof keys[0]; ++i) {
        DDCOLORKEY key = keys[i].key, back;
        CHECK_EQ(IDirectDrawSurface_SetColorKey(sprite, keys[i].flags, &key), DD_OK);
        memset(&back, 0, sizeof back);
        CHECK_EQ(IDirectDrawSurface_GetColorKey(sprite, DDCKEY_SRCBLT, &back), DD_OK);
        CHECK_EQ(back.dwColorSpaceLowValue, key.dwColorSpaceLowValue);
        CHECK_EQ(back.dwColorSpaceHighValue, keys[i].high_kept);
        // Both blits keep every pixel outside the key.
        for (int fast = 0; fast < 2; ++fast) {
            // Keyed pixels are not written, so the row is reset before each blit. Otherwise the 3
            // to 6 case would find 4, 5 and 6 left by the case before and fail.
            fill(screen, kBackground);
            if (fast)
                CHECK_EQ(IDirectDrawSurface_BltFast(screen, 0, 0, sprite, 0, DDBLTFAST_SRCCOLORKEY),
                         DD_OK);
            else
                CHECK_EQ(IDirectDrawSurface_Blt(screen, 0, sprite, 0, DDBLT_KEYSRC | DDBLT_WAIT, 0),
                         DD_OK);
            const BYTE* out = ddraw_lock(screen);
            for (int x = 0; x < kWidth; ++x) {
                // Tested against high_kept, not the high value passed in, which may be garbage.
                // With 3 to 6, columns 2 and 7 are copied and 3 to 6 keep the background.
                const int keyed =
                    (DWORD)x >= key.dwColorSpaceLowValue && (DWORD)x <= keys[i].high_kept;
                CHECK_EQ(out[x], keyed ? kBackground : x);
            }
            if (fast) {
                // Each pixel takes three characters, and the next one overwrites its terminator;
                // the last terminator lands at index 48 of 49.
                char line[3 * kWidth + 1];
                for (int x = 0; x < kWidth; ++x) guest_snprintf(line + 3 * x, 4, " %02X", out[x]);
                guest_print("%s: high %lu,%s\n", keys[i].name, back.dwColorSpaceHighValue, line);
            }
            // Comes after the checks and the printing, since out points into the locked surface.
            IDirectDrawSurface_Unlock(screen, 0);
        }
    }
    IDirectDrawSurface_Release(screen);
    IDirectDrawSurface_Release(sprite);
}

// Both parts use off-screen surfaces alone, so no primary is made. The surfaces are released
// before dd.
int guest_main(void) {
    IDirectDraw* dd = 0;
    CHECK_EQ(DirectDrawCreate(0, &dd, 0), DD_OK);
    IDirectDrawSurface* s = ddraw_offscreen(dd, kWidth, kHeight, 8);
    bad_locks(s);
    IDirectDrawSurface_Release(s);
    keyed_blits(dd);
    IDirectDraw_Release(dd);
    return guest_checks_failed();
}
