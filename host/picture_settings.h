// The host's own picture settings menu, drawn by the presenter over the
// game: battlefield size, scaling, the bars beside the picture and full
// screen. It opens on F10, on Ctrl+comma (the Super key too where SDL
// reports it) and from the game's Options box.
#pragma once

#include "runtime/types.h"
#include "winui/presenter.h"

// Row ids of the menu.
enum PictureChoice : u32 {
    kChoiceScalingFirst = 100,  // 100 to 104, in ScalingMode order
    kChoiceBarsBlack = 200,
    kChoiceBarsBlurred = 201,
    kChoiceFullScreen = 300,
    kChoiceSizeAutomatic = 400,  // 401 + i: entry i of the size list
};

constexpr i32 kScancodeF10 = 67;
constexpr i32 kScancodeComma = 54;
// Ctrl (left, right) and the GUI keys (left, right), as SDL's modifier bits.
constexpr u32 kSettingsKeyModifiers = 0x00C0 | 0x0C00;

// Fills the rows from the current settings, says so and opens the menu.
void open_picture_settings();
// The presenter's host_key_hook while the picture settings are offered.
i32 on_settings_key(i32 scancode, i32 down);
void on_picture_menu_choice(u32 id);
// Puts on_settings_key into host_key_hook, keeping the hook there before to
// pass other keys on to.
void install_settings_key();

// The rows as the last open filled them: the five top-level rows.
const PresenterMenuRow* picture_menu_rows(i32* count);

// Where a battlefield size chosen in the menu goes; 1 when it is taken.
extern i32 (*picture_size_request)(i32 width, i32 height);
// The modifier keys held now (the presenter's outside tests).
extern u32 (*settings_key_modifiers)();

// Back to the state at start; for tests.
void reset_picture_settings();
