// The adaptations' hooks and installation steps, one group per adaptation;
// install_game_hooks (game_adaptations.h) runs the steps in order. Declared
// here so tests can run a hook on registers they prepared.
#pragma once

#include "host/game_names.h"
#include "runtime/types.h"

// Battle state and the frame hooks (game_battle.cpp).
void find_battle_state();
u32 after_main_loop_call();
u32 on_mission_end();
u32 after_mission_end();
u32 on_main_loop();
u32 on_call_back();
// The Map object's redraw method, called with EDX = 1 when redraw_slot is set.
void redraw_map();

// Input requests, touch scrolling and pointer hiding (game_input.cpp).
void find_touch_scrolling();
void find_pointer_hiding();
void serve_view_move();
void serve_pointer_hiding();
void serve_pending_key();
void serve_tap();
u32 skip_mouse_draw();
u32 skip_mouse_show();

// Movie skip and sidebar toggle (game_movie_sidebar.cpp).
void find_movie_skip();
void find_sidebar_toggle();
void serve_sidebar_toggle();
u32 on_movie_frame();
u32 movie_skip_branch();
u32 skip_sidebar_activate();

// Main menu changes (game_menu.cpp).
void find_main_menu();
u32 internet_entry_skip1();
u32 internet_entry_skip2();
u32 shift_menu_entries();
u32 on_main_menu_answer();
void exit_game_notice();
u32 skirmish_label();
u32 select_skirmish();

// Save on leaving (game_save.cpp).
bool save_may_happen();
void serve_save_on_leaving();
