// State the user32 areas share: the window, class, timer and hook tables,
// the message ring and the clock seam.
#pragma once

#include <string>
#include <vector>

#include "runtime/types.h"
#include "winui/user32.h"

// Window styles and messages the core acts on.
constexpr u32 kWsChild = 0x40000000;
constexpr u32 kWsVisible = 0x10000000;
constexpr u32 kWsDisabled = 0x08000000;
constexpr u32 kWsClipChildren = 0x02000000;
constexpr u32 kWsExNoParentNotify = 4;
constexpr u32 kCwUseDefault = 0x80000000;

constexpr u32 kWmCreate = 0x01;
constexpr u32 kWmDestroy = 0x02;
constexpr u32 kWmMove = 0x03;
constexpr u32 kWmSize = 0x05;
constexpr u32 kWmActivate = 0x06;
constexpr u32 kWmSetFocus = 0x07;
constexpr u32 kWmKillFocus = 0x08;
constexpr u32 kWmEnable = 0x0A;
constexpr u32 kWmSetText = 0x0C;
constexpr u32 kWmGetText = 0x0D;
constexpr u32 kWmGetTextLength = 0x0E;
constexpr u32 kWmPaint = 0x0F;
constexpr u32 kWmClose = 0x10;
constexpr u32 kWmQuit = 0x12;
constexpr u32 kWmShowWindow = 0x18;
constexpr u32 kWmActivateApp = 0x1C;
constexpr u32 kWmNcCreate = 0x81;
constexpr u32 kWmNcDestroy = 0x82;
constexpr u32 kWmNcActivate = 0x86;
constexpr u32 kWmKeyDown = 0x100;
constexpr u32 kWmKeyUp = 0x101;
constexpr u32 kWmChar = 0x102;
constexpr u32 kWmSysKeyDown = 0x104;
constexpr u32 kWmSysKeyUp = 0x105;
constexpr u32 kWmSysChar = 0x106;
constexpr u32 kWmTimer = 0x113;
constexpr u32 kWmMouseMove = 0x200;
constexpr u32 kWmParentNotify = 0x210;
constexpr u32 kWmCaptureChanged = 0x215;

constexpr u32 kClassKindGame = 0;
constexpr u32 kClassKindDialog = 2;
constexpr u32 kClassKindStatic = 4;
constexpr u32 kClassKindListBox = 6;
constexpr u32 kClassKindComboBox = 7;

constexpr u32 kClassKindMdiClient = 1;
constexpr u32 kClassKindButton = 3;
constexpr u32 kClassKindEdit = 5;
constexpr u32 kClassKindListView = 12;

// Words of WindowRecord::control_state; create_window sets the four with
// initial values (range maximum, selection, item height, text limit).
constexpr u32 kControlPressed = 0;
constexpr u32 kControlCheck = 1;
constexpr u32 kControlPosition = 2;
constexpr u32 kControlRangeMin = 3;
constexpr u32 kControlRangeMax = 4;
constexpr u32 kControlCurSel = 5;
constexpr u32 kControlTopIndex = 6;
constexpr u32 kControlItemHeight = 7;
constexpr u32 kControlSelStart = 8;
constexpr u32 kControlStep = 8;
constexpr u32 kControlSelEnd = 9;
constexpr u32 kControlTextLimit = 10;
constexpr u32 kControlDropped = 11;
constexpr u32 kControlDragging = 12;
constexpr u32 kControlFieldHeight = 13;
constexpr u32 kControlDropHeight = 14;
constexpr u32 kControlStateWords = 15;

struct ListItem {
    char* text;
    u32 data;
};

struct WindowRecord {
    u32 used;
    u32 class_index;
    u32 class_kind;
    u32 destroying;
    u32 handle;
    u32 wndproc;
    u32 parent;
    u32 owner;
    u32 style;
    u32 ex_style;
    u32 id;
    u32 user_data;
    u32 instance;
    u32 font;
    u32 menu;
    u32 owner_thread;
    i32 x, y, width, height;
    u32 dlg_proc;
    u32 dlg_result;
    u32 dlg_user;
    u32 dlg_ended;
    u32 dlg_end_result;
    u8 extra[128];
    char text[512];
    i32 paint_pending;
    i32 update_left, update_top, update_right, update_bottom;
    i32 sequence;
    u32 control_state[kControlStateWords];
    ListItem* list_items;
    u32 list_count;
    u32 list_capacity;
    // Out of the tree and no window to any look-up (used is 0), its slot kept
    // until its own thread gives it WM_DESTROY and WM_NCDESTROY; while it
    // does, the window is its own thread's only, and still none to others.
    u32 teardown_due;
    // How many windows the slot has held; kept when the slot is freed, so
    // the next window there gets another handle.
    u32 uses;
};

extern WindowRecord window_table[kMaxWindows];
extern i32 window_high_water;
extern i32 window_sequence;

// The record of a live window, or null.
WindowRecord* window_record(u32 handle);
// The window belongs to a guest thread other than the calling one.
bool window_of_other_thread(const WindowRecord* w);
// Whether above may be the parent or owner of window (0 for a new one):
// none, the desktop, or a live window that is not going and not the window.
bool may_hang_below(u32 above, u32 window);
// The window and each live ancestor have WS_VISIBLE.
bool window_visible_chain(const WindowRecord* w);
// Sum of x and y over the window and its live ancestors.
void window_screen_origin(const WindowRecord* w, i32* x, i32* y);
void invalidate_window(WindowRecord* w, bool children);
void set_window_pos(WindowRecord* w, i32 x, i32 y, i32 width, i32 height, bool move, bool size);
void add_update_rect(WindowRecord* w, i32 left, i32 top, i32 right, i32 bottom);
void invalidate_exposed_area(WindowRecord* w);
u32 window_is_within(u32 window, u32 ancestor);

// Cross-thread sends.
constexpr u32 kSendSlots = 32;
struct SendSlot {
    u32 window, message, wparam, lparam;
    u32 result;
    u32 target_thread;
    u32 state;  // 0 free, 1 posted, 3 being processed, 2 done, 4 never answered, 5 abandoned
    u32 sender_thread;
};
extern SendSlot send_slots[kSendSlots];
void serve_sends();
// send_message that also says whether a window procedure took the message:
// false for a window that is not (or no longer) alive, or whose thread ended.
u32 send_message_answered(u32 window, u32 message, u32 wparam, u32 lparam, bool* answered);
// A thread's end: its windows go without a message (no code of it runs any
// more), and so do those of ended threads below or owned by them; a live
// thread's windows there leave the tree and hear WM_DESTROY and
// WM_NCDESTROY from their own thread at its next read of its queue, as
// under DestroyWindow. Nothing waits on another thread, and sends to the
// ended one end unanswered.
void end_thread_windows(u32 guest_thread_id);
// The teardowns due on the calling thread (windows of it that left the tree
// under a window another thread destroyed, or whose thread ended): WM_DESTROY
// and WM_NCDESTROY, as it reads its queue, once the window destroyed above
// them has had its WM_NCDESTROY.
void run_due_teardowns();

// Window classes.
constexpr u32 kMaxClasses = 64;
struct WindowClass {
    char name[64];
    u32 wndproc;
    u32 style;
    u32 wnd_extra;
    u32 instance;
    u32 reserved;
    u32 kind;
};
extern WindowClass class_table[kMaxClasses];
extern u32 class_count;
constexpr u32 kClassAtomBase = 0xC000;
// The slot of a class name or atom (a value below 0x10000), or -1.
i32 find_window_class(const char* name);
i32 register_window_class(const char* name, u32 wndproc, u32 style, u32 wnd_extra, u32 instance,
                          u32 kind);
void register_builtin_classes();
inline bool is_atom(const char* name) { return reinterpret_cast<uintptr_t>(name) < 0x10000; }
inline u32 atom_of(const char* name) { return static_cast<u32>(reinterpret_cast<uintptr_t>(name)); }
inline const char* as_atom(u32 atom) { return reinterpret_cast<const char*>(uintptr_t{atom}); }

// The message ring.
constexpr u32 kRingSize = 1024;
constexpr u32 kDeadMessage = 0xFFFFFFFF;
struct MessageRecord {
    u32 window, message, wparam, lparam, time;
    i32 pt_x, pt_y;
    u32 thread;
};
extern MessageRecord message_ring[kRingSize];
extern u32 ring_count;
// Each thread's WM_QUIT: PostQuitMessage's flag and code, handed out only
// to that thread.
void post_quit(u32 thread, i32 code);
bool quit_posted(u32 thread, i32* code = nullptr);
void clear_quit(u32 thread);
// Whose quit a WM_QUIT posted to window sets: the window's thread, else
// (window 0, or one that is gone) the caller's.
u32 quit_thread_for_window(u32 window);
extern void (*idle_hook)();
extern i32 pointer_x, pointer_y;
// A record for a window that is not live, or for a thread that has ended, is
// kept for nobody.
void ring_append(u32 window, u32 message, u32 wparam, u32 lparam, u32 thread);
// The append rule's thread for a message to window.
u32 thread_for_window(u32 window);
bool get_queued_message(MessageRecord* out, u32 filter, u32 low, u32 high, bool remove);
void wait_message(MessageRecord* out, u32 filter, u32 low, u32 high);
void mark_messages_dead(u32 window);
// A thread's end: its records are dead, and later ones for it are dropped.
void forget_thread_messages(u32 thread);
// The guest thread of that id has ended.
bool guest_thread_ended(u32 thread);
// A thread of that id has been made and has not ended.
bool guest_thread_live(u32 thread);

// Window timers.
constexpr u32 kMaxTimers = 64;
struct WindowTimer {
    u32 window, id, interval, due, callback, used;
};
extern WindowTimer timer_table[kMaxTimers];

// Windows hooks: slot = hook id + 1.
constexpr u32 kMaxHooks = 16;
constexpr u32 kWhCbt = 5;
extern u32 hook_table[kMaxHooks];

// The input state.
extern u8 key_state[256];

// Built-in procedures and list items.
u32 default_window_proc(u32 window, u32 message, u32 wparam, u32 lparam);
void measure_list_items(WindowRecord* w);
void free_list_items(WindowRecord* w);
// Sets paint pending with the whole window (not its children) to update.
void repaint_window(WindowRecord* w);
// WM_COMMAND (code << 16 | id) to a live parent; answers the parent's answer.
u32 notify_parent(const WindowRecord* w, u32 code);
// WM_DRAWITEM to a live parent, the DRAWITEMSTRUCT in the scratch area.
u32 send_draw_item(const WindowRecord* w, u32 type, u32 item, u32 item_state, i32 left, i32 top,
                   i32 right, i32 bottom);
u32 list_box_proc(u32 window, u32 message, u32 wparam, u32 lparam);
u32 combo_box_proc(u32 window, u32 message, u32 wparam, u32 lparam);
u32 list_common_message(WindowRecord* w, u32 message, u32 wparam, u32 lparam, bool* handled);
u32 insert_list_item(WindowRecord* w, i32 index, const char* text, u32 data, bool sorted);
// A dialog template (DLGTEMPLATE or DLGTEMPLATEEX) and its items as read
// from guest memory; strings are kept as 8-bit text, cut to 63 characters
// for class names and 255 for titles.
struct DialogItemTemplate {
    u32 style, ex_style, id;
    i32 x, y, cx, cy;
    std::string class_name, title;
    u32 class_ordinal, title_ordinal;
    u32 create_param;  // the guest address of the item's creation data, or 0
};
struct DialogTemplate {
    u32 style, ex_style;
    i32 x, y, cx, cy;
    std::string class_name, title;
    u32 class_ordinal;
    std::vector<DialogItemTemplate> items;
};
// Reads the template at address within size bytes, every read checked
// against both the size and committed guest memory; false when it is
// malformed or runs out of either.
bool parse_dialog_template(GuestAddress address, u32 size, DialogTemplate* t);
// A dialog from the template at address, read within size bytes; 0 when the
// template is malformed or the dialog does not live through its creation.
u32 create_dialog_from_template(u32 instance, GuestAddress address, u32 size, u32 parent,
                                u32 procedure, u32 init_param, bool modal);
// The procedure of "#32770" and the dialog tab order.
u32 dialog_proc(u32 window, u32 message, u32 wparam, u32 lparam);
u32 next_tab_item(u32 dialog, u32 control, bool backward);
// The procedures of the common controls.
u32 trackbar_proc(u32 window, u32 message, u32 wparam, u32 lparam);
u32 progress_proc(u32 window, u32 message, u32 wparam, u32 lparam);
u32 hotkey_proc(u32 window, u32 message, u32 wparam, u32 lparam);
u32 list_view_proc(u32 window, u32 message, u32 wparam, u32 lparam);

// A menu from a menu resource's data (header and items), or 0 when the
// table is full or the template is malformed.
u32 load_menu_template(GuestAddress data, u32 size);

// The clock seam.
u64 user32_now_us();
inline u32 user32_now_ms() { return static_cast<u32>(user32_now_us() / 1000); }
// Sleeps with the big guest lock released.
void user32_nap(u32 us);

// A guest address for a host string: itself when it lies in guest memory,
// else a copy in the scratch area; 0 for null.
u32 guest_address_of_string(const char* text);
