// comctl32, version and shell32 shims, and stubs of the game's own movie and
// sound libraries. No movie or sound library exists on the host: the game
// finds no movie, and takes the sound library's file and memory services
// from these stubs.
#pragma once

#include "runtime/types.h"

// DirectDraw's answer for a guest COM object: 1 with the surface's pixels,
// width, height, pitch and bits per pixel when it is a DirectDraw surface,
// else 0.
using SurfaceInfoFn = int (*)(GuestAddress object, u32* pixels, u32* width, u32* height, u32* pitch,
                              u32* bits);
// DirectDraw fills this seam; until then no address is a surface. Null
// empties it again.
void set_surface_info_provider(SurfaceInfoFn provider);
