// What the host found in the game and what state the game is in, the way a
// hook calls one of the game's own functions, and the requests other parts of
// the host (the script driver, the presenter) make of the adaptations.
//
// Everything in GameAdaptations is written under the big guest lock, but for
// view_dx and view_dy, which are atomic. Hooks run on the game's thread.
#pragma once

#include <array>
#include <atomic>
#include <initializer_list>
#include <optional>

#include "runtime/types.h"

struct PendingKey {
    i32 down;  // 1 press, 0 release
    i32 virtual_key;
};

struct PendingKeys {
    static constexpr i32 kCapacity = 4;
    PendingKey keys[kCapacity];
    i32 count;     // 0: empty
    i32 position;  // the next key to send
    u32 last_time;
};

using SaveCallback = void (*)(bool written);
using HostAction = void (*)();

struct GameAdaptations {
    // Common anchors; 0 = not found.
    u32 map_object;
    u32 frame_counter;
    u32 game_active;
    u32 session_object;
    u32 sidebar_activate;  // 0 while the sidebar toggle is off

    bool battle_hooks;
    bool battle_started;
    bool mission_ending;
    bool sidebar_closed;

    // Battle state and the frame hooks.
    u32 strip_init_io;

    // Input requests, touch scrolling and pointer hiding.
    std::atomic<i32> view_dx;
    std::atomic<i32> view_dy;
    u32 help_set_position;  // 0: touch scrolling off
    u32 view_drawn_offset;
    u32 view_wanted_offset;
    u32 redraw_slot;
    i32 view_log_count;
    i32 tap_state;  // 0 none, 1 asked, 2 button down
    i32 tap_x, tap_y;
    u32 tap_time;
    PendingKeys pending_keys;
    i32 pointer_hiding;  // 0 off, 1 skip hooks, 2 Hide_Mouse and Show_Mouse
    bool pointer_hide_requested;
    bool pointer_hidden;
    u32 hide_mouse, show_mouse;
    u32 mouse_skip_target;

    // Movie skip and sidebar toggle.
    bool movie_skip_installed;
    u32 last_movie_frame;
    bool movie_skip_requested;
    u32 movie_breakout;
    bool sidebar_toggle_requested;
    u32 sidebar_skip_target;

    // Main menu changes.
    u32 menu_skip1_target;
    u32 menu_skip2_target;
    i32 menu_entry_offset;
    u32 removed_entry;
    bool internet_left_out;
    HostAction exit_test_action;
    i32 exit_test_answer;
    u32 skirmish_setup;

    // Save on leaving.
    u32 save_game;
    bool save_requested;
    SaveCallback save_callback;
    bool save_in_progress;
};

extern GameAdaptations game_adaptations;

// Back to the state at start (all zero, the exit-test answer 6); for tests
// and for a fresh install.
void reset_game_adaptations();

// The mapped game image: anchors outside it are not found. Set before
// install_game_hooks; [base, base + span).
void set_game_image(u32 base, u32 span);
bool in_game_image(u32 address, u32 length = 1);
// Just past the image's last byte (0 before set_game_image).
u64 game_image_end();
// The looked-up address of a name when it lies inside the image, else 0.
u32 game_anchor(const char* name);

// Queries; none changes anything.
bool battle_state_known();
bool battle_map_active();
u32 guest_frame();
bool in_battle();
bool sidebar_toggle_available();

// Calls the game's function at address with its register arguments (EAX, EDX,
// EBX, ECX), stack arguments pushed last first, and a return address of 0.
// stack_data, when given, is copied into 64 bytes reserved on the guest stack
// and its guest address goes in EDX. EAX, EBX, ECX, EDX and ESP are put back
// afterwards. Answers false, with nothing changed, when no guest code runs
// at address; else the function's EAX is in *result (when given).
struct GameCall {
    explicit GameCall(u32 eax_value = 0, u32 edx_value = 0, u32 ebx_value = 0)
        : eax(eax_value), edx(edx_value), ebx(ebx_value) {}
    u32 eax, edx, ebx;
    std::optional<u32> ecx;  // left as it is unless given
    // Stack arguments, first argument first.
    std::array<u32, 8> stack{};
    u32 stack_count = 0;
    void set_stack(std::initializer_list<u32> args) {
        stack_count = 0;
        for (u32 a : args)
            if (stack_count < stack.size()) stack[stack_count++] = a;
    }
    const void* stack_data = nullptr;  // at most 64 bytes
    u32 stack_data_size = 0;
};
bool call_game_function(u32 address, const GameCall& call, u32* result = nullptr);

// A hook's answer that returns from the hooked function at once: pops the
// return address and answers it. Only on functions without stack arguments.
u32 return_at_once();

// The millisecond clock the requests and the frame hooks read (monotonic_ms);
// tests set their own, null restores it.
u32 adaptations_now();
void set_adaptations_clock(u32 (*clock)());

// What the battlefield-size adaptation (a separate part of the host) lends
// the frame hooks; each is null until it is installed, and a null one
// answers false or 0.
struct BattleLayoutHooks {
    // Changes the battlefield layout for battle or for outside it; true when
    // something changed.
    bool (*apply_battle_layout)(bool in_battle);
    // After loading a game saved at another width; true when it moved things.
    bool (*fix_saved_width)();
    bool (*battlefield_enlarged)();
    // The build strip object of strip 0 or 1, or 0.
    u32 (*build_strip_object)(int strip);
    // Serves a pending picture-settings request of the Options box.
    void (*serve_picture_request)();
    // The script's "--size" request; true when it is accepted.
    bool (*request_battlefield_size)(i32 width, i32 height);
};
extern BattleLayoutHooks battle_layout_hooks;

// The requests (the script thread calls them under the big guest lock).
void request_view_move(i32 dx, i32 dy);
void request_tap(i32 x, i32 y);
void request_group_select(u32 n, i32 ctrl);
void request_enter_press();
void set_pointer_visible(i32 visible);
bool request_movie_skip();
void request_sidebar_toggle();
void request_save_on_leaving(SaveCallback callback = nullptr);
bool request_battlefield_size(i32 width, i32 height);

// Finds the places in the game and registers every adaptation hook; once, at
// start-up, after the guest names are read and before any guest code runs.
void install_game_hooks();
