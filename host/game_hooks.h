// The adaptations' hooks and installation steps, one group per adaptation;
// install_game_hooks (game_adaptations.h) runs the steps in order. Declared
// here so tests can run a hook on registers they prepared.
#pragma once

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

// The names the installation looks up.
namespace game_names {
inline constexpr const char* kCallBack = "W?Call_Back$n()v";
inline constexpr const char* kMainLoop = "W?Main_Loop$n()i";
inline constexpr const char* kMainGame = "W?Main_Game$n(ipnpna)v";
inline constexpr const char* kDisplaySetPosition = "W?Set_Tactical_Position$:DisplayClass$n(ul)v";
inline constexpr const char* kHelpSetPosition = "W?Set_Tactical_Position$:HelpClass$n(ul)v";
inline constexpr const char* kMap = "W?Map$n$MouseClass$$";
inline constexpr const char* kFrame = "W?Frame$nl";
inline constexpr const char* kGameActive = "W?GameActive$ni";
inline constexpr const char* kStripInitIo = "W?Init_IO$:StripClass$:SidebarClass$n(i)v";
inline constexpr const char* kSaveGame = "W?Save_Game$n(ipnxai)i";
inline constexpr const char* kSession = "W?Session$n$SessionClass$$";
inline constexpr const char* kDoWin = "W?Do_Win$n()v";
inline constexpr const char* kDoLose = "W?Do_Lose$n()v";
inline constexpr const char* kDoRestart = "W?Do_Restart$n()v";
inline constexpr const char* kAdjustForResolution =
    "W?Adjust_Variables_For_Resolution$:GameOptionsClass$n()v";
inline constexpr const char* kOptions = "W?Options$n$GameOptionsClass$$";
inline constexpr const char* kProcessMouse = "W?Process_Mouse$:WWMouseClass$n()v";
inline constexpr const char* kDrawMouse =
    "W?Draw_Mouse$:WWMouseClass$n(pn$GraphicViewPortClass$$)v";
inline constexpr const char* kLowShowMouse = "W?Low_Show_Mouse$:WWMouseClass$n(ii)v";
inline constexpr const char* kHideMouse = "W?Hide_Mouse$n()v";
inline constexpr const char* kShowMouse = "W?Show_Mouse$n()v";
inline constexpr const char* kVqCallBack = "W?VQ_Call_Back$n(pnucl)l";
inline constexpr const char* kSidebarActivate = "W?Activate$:SidebarClass$n(i)i";
inline constexpr const char* kSidebarAi = "W?AI$:SidebarClass$n(rn$KeyNumType$$ii)v";
inline constexpr const char* kMainMenu = "W?Main_Menu$n(ul)i";
inline constexpr const char* kSelectMultiplayer = "W?Select_MPlayer_Game$n()$GameEnum$$";
}  // namespace game_names
