// What ties the window to the desktop's menu entry: a task bar groups a
// window with the entry whose StartupWMClass (X11) or file name (Wayland)
// equals the window's class or app id, and shows the window's own icon.
#include <SDL.h>

#include <cstdlib>

#include "winui/presenter.h"
#include "winui/presenter_internal.h"

namespace {

const char* app_id = nullptr;
const u8* icon_rgba = nullptr;
i32 icon_size = 0;

}  // namespace

void presenter_set_identity(const char* id, const u8* rgba, i32 size) {
    app_id = id;
    icon_rgba = rgba;
    icon_size = rgba ? size : 0;
}

// SDL reads these when its video starts (SDL 2.26 has no hint for them);
// a class the user set for this run is kept.
void identity_before_video() {
    if (!app_id) return;
    setenv("SDL_VIDEO_X11_WMCLASS", app_id, 0);
    setenv("SDL_VIDEO_WAYLAND_WMCLASS", app_id, 0);
}

void identity_to_window(SDL_Window* window) {
    if (!icon_rgba || icon_size <= 0) return;
    // SDL copies the pixels into the window's icon property.
    SDL_Surface* icon =
        SDL_CreateRGBSurfaceWithFormatFrom(const_cast<u8*>(icon_rgba), icon_size, icon_size, 32,
                                           icon_size * 4, SDL_PIXELFORMAT_RGBA32);
    if (!icon) return;
    SDL_SetWindowIcon(window, icon);
    SDL_FreeSurface(icon);
}
