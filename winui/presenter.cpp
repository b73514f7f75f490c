// The SDL presenter.
#include "winui/presenter.h"

#include <SDL.h>

#include <cstdio>
#include <cstdlib>

bool desktop_size(i32* width, i32* height) {
    if (const char* text = std::getenv("HLE_DESKTOP")) {
        int w = 0, h = 0;
        if (std::sscanf(text, "%dx%d", &w, &h) == 2 && w > 0 && h > 0) {
            *width = w;
            *height = h;
            return true;
        }
    }
    if (!SDL_WasInit(SDL_INIT_VIDEO)) return false;
    SDL_DisplayMode mode;
    if (SDL_GetDesktopDisplayMode(0, &mode) != 0) return false;
    *width = mode.w;
    *height = mode.h;
    return true;
}
