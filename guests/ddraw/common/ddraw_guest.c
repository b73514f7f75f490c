/*
 * Sets up DirectDraw for the guests and wraps the surface work they repeat: creating, filling and
 * locking. The display comes first, since the flip chain that ddraw_primary builds needs the
 * exclusive level taken by ddraw_exclusive. Descriptors are zeroed and given their dwSize before
 * use, because DirectDraw checks that size. Returned interfaces are the caller's to release.
 */
#include "ddraw_guest.h"

#include "guest.h"

IDirectDraw* ddraw_exclusive(HWND window, int width, int height) {
    IDirectDraw* dd = 0;
    CHECK_EQ(DirectDrawCreate(0, &dd, 0), DD_OK);
    /* Must precede SetDisplayMode, which needs the exclusive level. */
    CHECK_EQ(IDirectDraw_SetCooperativeLevel(dd, window, DDSCL_EXCLUSIVE | DDSCL_FULLSCREEN),
             DD_OK);
    CHECK_EQ(IDirectDraw_SetDisplayMode(dd, width, height, 8), DD_OK);
    return dd;
}

IDirectDrawSurface* ddraw_primary(IDirectDraw* dd, IDirectDrawSurface** back) {
    DDSURFACEDESC d;
    memset(&d, 0, sizeof d);
    d.dwSize = sizeof d;
    d.dwFlags = DDSD_CAPS;
    d.ddsCaps.dwCaps = DDSCAPS_PRIMARYSURFACE;
    if (back) {
        d.dwFlags |= DDSD_BACKBUFFERCOUNT;
        d.dwBackBufferCount = 1;
        d.ddsCaps.dwCaps |= DDSCAPS_FLIP | DDSCAPS_COMPLEX;
    }
    IDirectDrawSurface* primary = 0;
    CHECK_EQ(IDirectDraw_CreateSurface(dd, &d, &primary, 0), DD_OK);
    if (back) {
        DDSCAPS caps = {DDSCAPS_BACKBUFFER};
        *back = 0;
        /* The back buffer was created along with the primary, so it is looked up by its
           capability. */
        CHECK_EQ(IDirectDrawSurface_GetAttachedSurface(primary, &caps, back), DD_OK);
    }
    return primary;
}

IDirectDrawSurface* ddraw_offscreen(IDirectDraw* dd, int width, int height, int bits) {
    return ddraw_offscreen_at(dd, width, height, bits, 0);
}

IDirectDrawSurface* ddraw_offscreen_at(IDirectDraw* dd, int width, int height, int bits,
                                       void* memory) {
    DDSURFACEDESC d;
    memset(&d, 0, sizeof d);
    d.dwSize = sizeof d;
    d.dwFlags = DDSD_CAPS | DDSD_WIDTH | DDSD_HEIGHT | DDSD_PIXELFORMAT;
    d.dwWidth = width;
    d.dwHeight = height;
    d.ddpfPixelFormat.dwSize = sizeof d.ddpfPixelFormat;
    d.ddpfPixelFormat.dwFlags = DDPF_RGB;
    d.ddpfPixelFormat.dwRGBBitCount = bits;
    /* Only 16 bits gets channel masks; at other depths they stay zero. */
    if (bits == 16) {
        d.ddpfPixelFormat.dwRBitMask = 0xF800;
        d.ddpfPixelFormat.dwGBitMask = 0x07E0;
        d.ddpfPixelFormat.dwBBitMask = 0x001F;
    }
    d.ddsCaps.dwCaps = DDSCAPS_OFFSCREENPLAIN;
    if (memory) {
        d.dwFlags |= DDSD_LPSURFACE | DDSD_PITCH;
        d.lpSurface = memory;
        /* Pitch is in bytes: 160 pixels at 16 bits give 320. The memory must hold height such rows
           and outlive the surface. */
        d.lPitch = width * bits / 8;
    }
    IDirectDrawSurface* s = 0;
    CHECK_EQ(IDirectDraw_CreateSurface(dd, &d, &s, 0), DD_OK);
    return s;
}

void ddraw_fill(IDirectDrawSurface* s, int l, int t, int r, int b, DWORD colour) {
    RECT rect = {l, t, r, b};
    DDBLTFX fx;
    memset(&fx, 0, sizeof fx);
    fx.dwSize = sizeof fx;
    /* A raw pixel value, so a palette index on an 8-bit surface. */
    fx.dwFillColor = colour;
    CHECK_EQ(IDirectDrawSurface_Blt(s, &rect, 0, 0, DDBLT_COLORFILL | DDBLT_WAIT, &fx), DD_OK);
}

/* The pitch is not returned, so the pointer alone suffices only for row 0. */
BYTE* ddraw_lock(IDirectDrawSurface* s) {
    DDSURFACEDESC d;
    memset(&d, 0, sizeof d);
    d.dwSize = sizeof d;
    CHECK_EQ(IDirectDrawSurface_Lock(s, 0, &d, DDLOCK_WAIT, 0), DD_OK);
    return d.lpSurface;
}
