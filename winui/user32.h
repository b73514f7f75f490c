// The emulated user32's host interface: the window table, message delivery,
// the message ring and idle hook, input injection and the cursor questions
// of the presenter. Everything here runs under the big guest lock.
#pragma once

#include "runtime/types.h"

constexpr u32 kMaxWindows = 2048;
constexpr u32 kWindowHandleBase = 0x10000;
constexpr u32 kDesktopWindow = 0xFFF0;
constexpr u32 kHwndBroadcast = 0xFFFF;

// Window manager state.
extern i32 desktop_width;
extern i32 desktop_height;
extern u32 focus_window;
extern u32 active_window;
extern u32 capture_window;

// class_name is a host string or an atom (a value below 0x10000 cast to a
// pointer); window_name is a host string or null.
u32 create_window(u32 ex_style, const char* class_name, const char* window_name, u32 style, i32 x,
                  i32 y, i32 width, i32 height, u32 parent, u32 menu, u32 instance,
                  u32 create_param);
u32 send_message(u32 window, u32 message, u32 wparam, u32 lparam);
u32 call_window_proc(u32 procedure, u32 window, u32 message, u32 wparam, u32 lparam);
u32 hit_test(i32 x, i32 y, i32* client_x, i32* client_y);
void invalidate_top_windows();
void resize_desktop_windows(i32 width, i32 height);
u32 first_top_level_window();
bool is_window(u32 window);
u32 window_style(u32 window);
u32 parent_or_owner(u32 window);
const char* window_class_name(u32 window);
u32 child_by_id(u32 parent, u32 id);
bool window_screen_rect(u32 window, i32* left, i32* top, i32* right, i32* bottom);
u32 focus_or_active_window();
void destroy_window(u32 window);
void set_focus(u32 window);

// Called before every window procedure when set; nothing in the system sets it.
extern void (*message_observer)(u32 window, u32 message, u32 wparam, u32 lparam);

// The message ring and the idle hook.
void post_message(u32 window, u32 message, u32 wparam, u32 lparam);
void set_idle_hook(void (*hook)());
bool take_first_message(u32* message, u32* wparam, u32* lparam);
void dump_message_queue();

// Input injection.
void inject_key(bool down, u32 virtual_key, u32 scan_code);
void inject_mouse(u32 message, i32 x, i32 y);
u32 key_to_char(u32 virtual_key, u32 shift);
u32 current_cursor();
bool cursor_shown();
void set_pointer_position(i32 x, i32 y);
void set_key_state(u32 virtual_key, bool down);

struct CursorRecord {
    u32 handle;
    i32 hot_x;
    i32 hot_y;
    u8 and_mask[128];  // 32 rows of 4 bytes, top row first
    u8 xor_mask[128];
};
const CursorRecord* cursor_record_for_handle(u32 handle);

// Filled by the presenter; SetCursorPos calls it.
extern void (*mouse_warp_hook)(i32 x, i32 y);

// The time of every rule that depends on it (the PeekMessageA nap, timers,
// message stamps, the cross-thread send poll). sleep_us is called with the
// big guest lock released. Null arguments restore the monotonic clock and
// the real sleep.
void set_user32_clock(u64 (*now_us)(), void (*sleep_us)(u32 us));
