// The presenter: the one SDL window that shows the game's frame, scaled by
// the chosen mode, and turns SDL's events into the game's input.
#pragma once

#include <string>

#include "runtime/types.h"

// ---- settings ----

enum ScalingMode : i32 { kSharp, kSmooth, kCrt, kNearest, kInteger, kScalingModes };
// "sharp", "smooth", "crt", "nearest", "integer"; null outside 0..4.
const char* scaling_mode_name(i32 mode);
// 1 when name is one of the five (exact case), else 0 and the mode stays.
i32 presenter_set_scaling(const char* name);
void presenter_set_bars(i32 flag);
// Records the flag, closes the menu, changes the window when there is one,
// forces a redraw and calls settings_changed_hook.
void presenter_set_fullscreen(i32 flag);
// The mode's name; bars and full_screen may be null.
const char* presenter_get_settings(i32* bars, i32* full_screen);
extern void (*settings_changed_hook)(const char* mode, i32 bars, i32 full_screen);

// ---- the presenter ----

// Before presenter_start: the window's class (X11) and app id (Wayland),
// the desktop entry's name, and its icon, size x size RGBA pixels (or null).
void presenter_set_identity(const char* app_id, const u8* icon_rgba, i32 icon_size);
// 0, or -1 after its "[screen]" line. Headless: no SDL at all.
i32 presenter_start(const char* title, bool full_screen, bool headless);
// Whether a window may be opened at all: a display is set, or a video driver
// is asked for by name; else false after the "[screen]" line that says so.
bool presenter_display_check();
void presenter_pump();            // the idle hook
void presenter_pump_throttled();  // DirectDraw's present hook
// The watch hook: a pump on the presenter's thread when none came for a
// while, for a game that runs or waits without asking for messages.
void presenter_watch();
void presenter_present();  // GDI's present hook
void window_to_guest(i32 x, i32 y, i32* guest_x, i32* guest_y);
void presenter_warp_mouse(i32 x, i32 y);  // user32's mouse warp hook
// The desktop size in points: "HLE_DESKTOP" ("%dx%d") wins, else the desktop
// mode of the window's display once SDL's video is up; false without either.
bool desktop_size(i32* width, i32* height);
// The desktop size in pixels (points scaled on a high-density display).
bool display_size_pixels(i32* width, i32* height);
void presenter_set_window_title(const char* title);
// The modifier keys held now, as SDL's bits; 0 before SDL's video is up.
u32 presenter_key_modifiers();
bool presenter_menu_is_open();

// Hook slots of the host application.
extern i32 (*host_key_hook)(i32 scancode, i32 down);
extern i32 (*frame_width_hook)(i32 width);
extern void (*frame_crop_hook)(i32* width, i32* height);

// ---- the menu ----

struct PresenterMenuRow {
    const char* label;  // UTF-8; null for a separator
    const char* value;  // shown at the right, or null
    u32 choice;         // 0: not choosable
    u32 checked;
    const PresenterMenuRow* submenu;
    i32 submenu_count;
};
void presenter_open_menu(const PresenterMenuRow* rows, i32 count, void (*choice_hook)(u32 choice));

// ---- geometry, as pure functions ----

struct PictureRect {
    i32 x, y, w, h;
};
// Where a frame of w x h goes in an output of ow x oh in a mode.
PictureRect picture_rect_for(i32 mode, i32 ow, i32 oh, i32 w, i32 h);
struct WindowPlace {
    i32 x, y, w, h;
};
// A window manager's frame: title bar and borders.
struct WindowFrame {
    i32 top, left, bottom, right;
};
// Where the window goes in a display's usable area: 1280 x 960 when it fits
// there with its frame, else the largest 4:3 size that does; centred, so the
// frame lies inside.
WindowPlace window_place_for(const WindowPlace& usable, const WindowFrame& frame);
// The crt scan line of frame row i (of h) in a picture.
PictureRect scan_line_rect(const PictureRect& picture, i32 h, i32 i);
// The Windows virtual key of an SDL scancode (0 for none) and its set-1
// make code (0 where the key has none of its own).
u32 scancode_to_virtual_key(i32 scancode);
u32 scancode_to_scan_code(i32 scancode);

// ---- test seams ----

// The millisecond clock of the throttles and timers; null restores it.
void presenter_set_clock(u32 (*ms_clock)());
// Renderer output and window sizes, for high-density displays that no test
// display has; null restores SDL's answers.
void presenter_set_size_source(void (*sizes)(i32* ow, i32* oh, i32* ww, i32* wh));
// Where the pointer was last moved by presenter_warp_mouse, in window points.
extern void (*presenter_warp_seam)(i32 x, i32 y);
PictureRect presenter_picture_rect();
// Where keys and mouse messages go: user32's injection outside tests.
extern void (*presenter_key_sink)(bool down, u32 virtual_key, u32 scan_code);
extern void (*presenter_mouse_sink)(u32 message, i32 x, i32 y);
// Renderer flags of the window (0 without one).
u32 presenter_renderer_flags();
u32 presenter_present_count();
// Where the menu looks for its font file (GDI's look-up outside tests).
void presenter_menu_set_font_finder(std::string (*finder)(const char* face, bool bold,
                                                          bool italic));
// An open menu level's rectangle and selected row; false when not open.
bool presenter_menu_level(i32 level, i32* x, i32* y, i32* w, i32* h, i32* selected);
