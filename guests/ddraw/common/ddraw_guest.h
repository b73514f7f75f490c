// What the DirectDraw guests share: the exclusive 8-bit display on their
// window, the primary surface (alone or with one back buffer) and off-screen
// surfaces. Every step is CHECKed.
#pragma once

#include <ddraw.h>
#include <windows.h>

// A visible popup window of width x height, of a class of its own whose
// procedure is DefWindowProcA: what a program that asks for no messages
// takes its display on.
HWND ddraw_plain_window(const char* class_name, int width, int height);

// DirectDrawCreate, exclusive full-screen level on window, width x height x 8.
IDirectDraw* ddraw_exclusive(HWND window, int width, int height);

// The primary surface; with back not null, a flip chain with one back buffer
// stored there.
IDirectDrawSurface* ddraw_primary(IDirectDraw* dd, IDirectDrawSurface** back);

// An off-screen surface of 8 bits (palette indices) or 16 bits (5-6-5).
IDirectDrawSurface* ddraw_offscreen(IDirectDraw* dd, int width, int height, int bits);
// The same over the program's own memory, rows packed (memory null: the
// surface's own).
IDirectDrawSurface* ddraw_offscreen_at(IDirectDraw* dd, int width, int height, int bits,
                                       void* memory);

// A colour fill of the rectangle l,t to r,b (right and bottom outside).
void ddraw_fill(IDirectDrawSurface* s, int l, int t, int r, int b, DWORD colour);

// Locks the whole surface and answers its memory, row 0 first; the caller
// unlocks.
BYTE* ddraw_lock(IDirectDrawSurface* s);
