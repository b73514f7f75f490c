// What the presenter and its menu share.
#pragma once

#include <SDL.h>

#include "runtime/types.h"
#include "winui/presenter.h"

SDL_Renderer* presenter_renderer();
// Renderer output and window sizes (the size seam's answers in tests).
void presenter_sizes(i32* ow, i32* oh, i32* ww, i32* wh);
// The next present uploads the frame again.
void presenter_force_upload();

i32 menu_depth();
bool menu_click_pending();
void menu_clear_click_pending();
void menu_close();
// Key, text-input, wheel and mouse events while the menu is open.
void menu_handle_event(const SDL_Event& event);
void menu_draw(SDL_Renderer* renderer);

SDL_Window* presenter_window();

// The window's class or app id, set before SDL's video starts, and its icon
// (presenter_set_identity).
void identity_before_video();
void identity_to_window(SDL_Window* window);
// Whether the Wayland display of WAYLAND_DISPLAY has an input seat (true
// where it cannot be reached: SDL then says why).
bool wayland_display_has_seat();

// The frame that the X window manager is going to put around the window,
// while the window is not mapped yet: false when the window is not an X one,
// the window manager does not answer such a question, or it has not
// answered within wait_ms.
bool x11_frame_before_map(SDL_Window* window, u32 wait_ms, WindowFrame* frame);
// Gives an X window that is not mapped yet its size and the place of its
// frame's corner (where a window manager puts the frame of a window asked
// to be at x, y).
void x11_geometry_before_map(SDL_Window* window, const WindowPlace& place);
// Makes an X window that is not mapped yet open in full screen (SDL would
// map it as a window first, then make it full screen).
void x11_full_screen_before_map(SDL_Window* window);
