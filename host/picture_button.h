// The "Picture Settings" button in the game's Options box: made by the
// game's own button code under the box's column of buttons; a press stands
// for one of the box's own buttons and opens the picture settings at the
// next frame of a running battle.
#pragma once

#include "runtime/types.h"

struct PictureButton {
    void (*picture_callback)();  // set once
    bool picture_requested;
    u32 text_button_ctor;
    u32 options_object;
    u32 seen_buff;
    u32 button_allocator;
    i32 options_button_index;  // 1 to 20
    u32 picture_label;         // 32 bytes of guest memory
    u32 flag_to_redraw;
    u32 render;
};

extern PictureButton picture_button;

constexpr u32 kPictureButtonId = 100;
constexpr u32 kPictureButtonPress = 0x8000 + kPictureButtonId;

// Finds the places in GameOptionsClass::Process and registers the hooks;
// after install_game_hooks, before the guest runs. Nothing without open.
void install_picture_button(void (*open)());
u32 add_picture_button();
u32 on_options_button();
u32 redraw_after_load();
// The Main_Loop hook's step: a press while no battle runs is forgotten.
void serve_picture_request();

// Back to the state at start; for tests.
void reset_picture_button();
