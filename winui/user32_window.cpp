// The window manager core: the window table, creation, the move-and-size
// core, message delivery (in this thread or across guest threads), the hit
// test, repaint marking and the desktop resize.
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "runtime/guest_memory.h"
#include "runtime/kernel32_runtime.h"
#include "runtime/kernel32_thread.h"
#include "runtime/log.h"
#include "runtime/mach.h"
#include "runtime/shim.h"
#include "winui/coord_math.h"
#include "winui/user32_internal.h"

WindowRecord window_table[kMaxWindows];
i32 window_high_water = 0;
i32 window_sequence = 0;
i32 desktop_width = 640;
i32 desktop_height = 480;
u32 focus_window = 0;
u32 active_window = 0;
u32 capture_window = 0;
SendSlot send_slots[kSendSlots];
void (*message_observer)(u32, u32, u32, u32) = nullptr;

namespace {

constexpr u32 kErrorInvalidWindowHandle = 1400;
constexpr u32 kErrorCannotFindWndClass = 1407;
// A send whose sender ended while its window's thread had it is abandoned:
// whoever finishes serving it frees the slot.
constexpr u32 kSendFree = 0, kSendPosted = 1, kSendDone = 2, kSendServing = 3, kSendUnanswered = 4,
              kSendAbandoned = 5;
constexpr u32 kSendPollUs = 200;
// A send waiting this long is probably a deadlock; it says so once.
constexpr u64 kSendWarnUs = 5000000;

u64 real_now_us() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<u64>(ts.tv_sec) * 1000000 + static_cast<u64>(ts.tv_nsec) / 1000;
}

void real_sleep_us(u32 us) { usleep(us); }

u64 (*clock_now_us)() = real_now_us;
void (*clock_sleep_us)(u32) = real_sleep_us;

int msgtrace = -1;

bool msgtrace_on() {
    if (msgtrace < 0) msgtrace = std::getenv("HLE_MSGTRACE") ? 1 : 0;
    return msgtrace == 1;
}

// A teardown looks again for windows hung below its window while their
// procedures ran; past this many looks what is left goes without messages,
// so a procedure that keeps hanging new ones cannot keep it going.
constexpr int kTeardownRounds = 4;

// A handle is its slot (bits 4-14) beside the slot's use count (bits 17-30),
// as on Windows, so a destroyed window's handle never names a later window
// in its slot. A slot whose count has run out is used no more. The handle
// stays below 0x80000000, as a guest may take it for a signed number.
constexpr u32 kHandleUseShift = 17;
constexpr u32 kSlotUseLimit = 1u << 14;
constexpr u32 kHandleFixedMask = 0x1800F;

u32 window_handle(u32 slot, u32 uses) {
    return kWindowHandleBase | slot << 4 | uses << kHandleUseShift;
}

u32 handle_slot(u32 handle) { return (handle >> 4) & (kMaxWindows - 1); }

// Empties the slot but for its use count.
void clear_slot(WindowRecord* w) {
    const u32 uses = w->uses;
    std::memset(w, 0, sizeof *w);
    w->uses = uses;
}

void free_slot(WindowRecord* w) {
    free_list_items(w);
    clear_slot(w);
}

bool hangs_below(const WindowRecord& c, u32 handle) {
    return c.used && c.handle != handle && (c.parent == handle || c.owner == handle);
}

void forget_window(WindowRecord* w);
void let_go(u32 handle);

// Windows that go at once, each with every window below or owned by it: no
// procedure runs while they are gathered, so nothing is hung below them
// meanwhile. One gathering at a time (under the big lock, and nothing here
// runs guest code).
bool taking_marked[kMaxWindows];
u32 taking[kMaxWindows];
u32 taking_count = 0;

void begin_taking() {
    std::memset(taking_marked, 0, sizeof taking_marked);
    taking_count = 0;
}

void take(WindowRecord& w) {
    const size_t slot = static_cast<size_t>(&w - window_table);
    if (taking_marked[slot]) return;
    taking_marked[slot] = true;
    taking[taking_count++] = w.handle;
}

void gather_below() {
    for (u32 i = 0; i < taking_count; ++i)
        for (WindowRecord& c : window_table)
            if (hangs_below(c, taking[i])) take(c);
}

// The gathered windows go without a message.
void finish_taking() {
    gather_below();
    for (u32 i = 0; i < taking_count; ++i)
        if (WindowRecord* w = window_record(taking[i])) invalidate_exposed_area(w);
    for (u32 i = 0; i < taking_count; ++i)
        if (WindowRecord* w = window_record(taking[i])) forget_window(w);
    taking_count = 0;
}

// The windows whose teardown is due on their own thread, in the order they
// left the tree (a parent before what was below it). One that left under a
// window being destroyed is held until that window's teardown is over (its
// WM_NCDESTROY sent), whatever its procedure lets the other threads do
// meanwhile: Windows tells a parent of its end before its children.
struct DueTeardown {
    u32 window;
    u32 holder;         // the window whose DestroyWindow it waits for, or 0
    u32 holder_thread;  // that window's thread
};
DueTeardown due_teardowns[kMaxWindows];
u32 due_count = 0;

WindowRecord& slot_of(u32 handle) { return window_table[handle_slot(handle)]; }

void release_teardowns(u32 holder) {
    for (u32 i = 0; i < due_count; ++i)
        if (due_teardowns[i].holder == holder) due_teardowns[i].holder = 0;
}

// The gathered windows leave the tree. A live thread's window, whoever's
// teardown took it, hears of its end from its own thread, when that one next
// reads its queue (after holder's teardown, when there is one); until then
// it is no window to anyone, and its slot stays out of use. One already
// going (its own teardown further up a stack), or whose thread has ended,
// goes without messages.
void leave_gathered(u32 holder) {
    gather_below();
    for (u32 i = 0; i < taking_count; ++i)
        if (WindowRecord* w = window_record(taking[i])) invalidate_exposed_area(w);
    const u32 me = current_guest_thread_id();
    for (u32 i = 0; i < taking_count; ++i) {
        WindowRecord* w = window_record(taking[i]);
        if (!w) continue;
        if (w->destroying || guest_thread_ended(w->owner_thread)) {
            forget_window(w);
            continue;
        }
        w->used = 0;
        w->teardown_due = 1;
        w->parent = w->owner = 0;
        let_go(w->handle);
        due_teardowns[due_count++] = DueTeardown{w->handle, holder, holder ? me : 0};
    }
    taking_count = 0;
}

// Another thread's window below one being destroyed leaves the tree at once
// with everything below it, whoever's: a message to it would wait for its
// thread, which may be waiting for this one.
void leave_tree(WindowRecord& top, u32 holder) {
    begin_taking();
    take(top);
    leave_gathered(holder);
}

void destroy_tree(u32 handle, u32 root);

// Destroys the windows below or owned by handle before its slot goes, so no
// window keeps a parent or owner handle that the next window there takes
// over. Another thread's window leaves the tree, with all below it, and
// hears of its end from its own thread once root's teardown is over. The
// scan repeats, since a procedure told on the way may hang another window
// below in a slot the scan has passed; one already going is left to its own
// destroy further up.
void destroy_dependants(u32 handle, u32 root) {
    for (int round = 0; round < kTeardownRounds; ++round) {
        bool again = false;
        for (u32 s = 1; s < kMaxWindows; ++s) {
            WindowRecord& c = window_table[s];
            if (c.destroying || !hangs_below(c, handle)) continue;
            again = true;
            if (window_of_other_thread(&c))
                leave_tree(c, root);
            else
                destroy_tree(c.handle, root);
        }
        if (!again) return;
    }
    begin_taking();
    for (WindowRecord& c : window_table)
        if (!c.destroying && hangs_below(c, handle)) take(c);
    finish_taking();
}

u32 serve_slot(SendSlot& slot) {
    slot.state = kSendServing;
    u32 result = 0;
    if (const WindowRecord* w = window_record(slot.window))
        result = call_window_proc(w->wndproc, slot.window, slot.message, slot.wparam, slot.lparam);
    // Unless the thread ended meanwhile and the slot went back to its sender.
    if (slot.state == kSendServing) {
        slot.result = result;
        slot.state = kSendDone;
    } else if (slot.state == kSendAbandoned) {
        slot.state = kSendFree;
    }
    return result;
}

// A posted send whose window has gone has no one left to answer it.
bool send_orphaned(const SendSlot& slot) {
    return slot.state == kSendPosted && !window_record(slot.window);
}

// Nothing of the window stays in the focus, capture, active window, timers,
// queue, the sends still waiting for it or another window's parent or owner.
void let_go(u32 handle) {
    if (focus_window == handle) focus_window = 0;
    if (capture_window == handle) capture_window = 0;
    if (active_window == handle) active_window = 0;
    for (WindowTimer& t : timer_table)
        if (t.used && t.window == handle) t = WindowTimer{};
    mark_messages_dead(handle);
    for (SendSlot& slot : send_slots)
        if (slot.state == kSendPosted && slot.window == handle) slot.state = kSendUnanswered;
    // A window still on its way out elsewhere (its own teardown further up
    // a stack) must not name the handle either.
    for (WindowRecord& c : window_table) {
        if (!c.used) continue;
        if (c.parent == handle) c.parent = 0;
        if (c.owner == handle) c.owner = 0;
    }
}

// The last steps of destroying a window, after its messages.
void forget_window(WindowRecord* w) {
    const u32 handle = w->handle;
    free_slot(w);
    let_go(handle);
}

[[maybe_unused]] const bool thread_end_installed = (thread_end_hook = end_thread_windows, true);

// The walks down the parent links mark each window once per walk: a guest
// can make two windows each other's parent (SetWindowLongA), and the walk
// must end even then.
u32 visit_mark[kMaxWindows];
u32 visit_epoch = 0;

bool first_visit(const WindowRecord* w) {
    const size_t slot = static_cast<size_t>(w - window_table);
    if (visit_mark[slot] == visit_epoch) return false;
    visit_mark[slot] = visit_epoch;
    return true;
}

void invalidate_tree(WindowRecord* w, bool children) {
    if (!first_visit(w)) return;
    w->paint_pending = 1;
    w->update_left = w->update_top = 0;
    w->update_right = w->width;
    w->update_bottom = w->height;
    if (!children) return;
    for (u32 s = 1; s < kMaxWindows; ++s) {
        WindowRecord& c = window_table[s];
        if (c.used && c.parent == w->handle) invalidate_tree(&c, true);
    }
}

void add_rect_tree(WindowRecord* w, i32 l, i32 t, i32 r, i32 b) {
    if (l >= r || t >= b || !first_visit(w)) return;
    if (w->paint_pending) {
        if (l < w->update_left) w->update_left = l;
        if (t < w->update_top) w->update_top = t;
        if (r > w->update_right) w->update_right = r;
        if (b > w->update_bottom) w->update_bottom = b;
    } else {
        w->update_left = l;
        w->update_top = t;
        w->update_right = r;
        w->update_bottom = b;
    }
    w->paint_pending = 1;
    if (w->style & kWsClipChildren) return;
    for (u32 s = 1; s < kMaxWindows; ++s) {
        WindowRecord& c = window_table[s];
        if (!c.used || c.parent != w->handle || !(c.style & kWsVisible)) continue;
        const i32 cr = wrap_add(c.x, c.width), cb = wrap_add(c.y, c.height);
        const i32 il = l > c.x ? l : c.x, it = t > c.y ? t : c.y;
        const i32 ir = r < cr ? r : cr, ib = b < cb ? b : cb;
        if (il < ir && it < ib)
            add_rect_tree(&c, wrap_sub(il, c.x), wrap_sub(it, c.y), wrap_sub(ir, c.x),
                          wrap_sub(ib, c.y));
    }
}

}  // namespace

void set_user32_clock(u64 (*now_us)(), void (*sleep_us)(u32)) {
    clock_now_us = now_us ? now_us : real_now_us;
    clock_sleep_us = sleep_us ? sleep_us : real_sleep_us;
}

u64 user32_now_us() { return clock_now_us(); }

void user32_nap(u32 us) {
    mach_block();
    clock_sleep_us(us);
    mach_unblock();
}

u32 guest_address_of_string(const char* text) {
    if (!text) return 0;
    const u8* p = reinterpret_cast<const u8*>(text);
    if (p >= guest_cpu.guest_base && p < guest_cpu.guest_base + kGuestSpaceSize)
        return static_cast<u32>(p - guest_cpu.guest_base);
    return scratch_copy(text, static_cast<u32>(std::strlen(text)) + 1);
}

WindowRecord* window_record(u32 h) {
    if ((h & kHandleFixedMask) != kWindowHandleBase) return nullptr;
    WindowRecord* w = &window_table[handle_slot(h)];
    if (!w->used || w->handle != h) return nullptr;
    // Its own thread is telling it of its end, after it left the tree under
    // a window another thread destroyed: to the others it is gone already.
    if (w->teardown_due && window_of_other_thread(w)) return nullptr;
    return w;
}

bool is_window(u32 window) { return window_record(window) != nullptr; }

bool window_of_other_thread(const WindowRecord* w) {
    return w->owner_thread != 0 && w->owner_thread != current_guest_thread_id();
}

bool may_hang_below(u32 above, u32 window) {
    if (above == 0 || above == kDesktopWindow) return true;
    const WindowRecord* w = window_record(above);
    return w && !w->destroying && above != window;
}

u32 window_style(u32 window) {
    const WindowRecord* w = window_record(window);
    return w ? w->style : 0;
}

u32 parent_or_owner(u32 window) {
    const WindowRecord* w = window_record(window);
    if (!w) return 0;
    return w->parent ? w->parent : w->owner;
}

const char* window_class_name(u32 window) {
    const WindowRecord* w = window_record(window);
    return w ? class_table[w->class_index].name : "";
}

u32 child_by_id(u32 parent, u32 id) {
    for (const WindowRecord& w : window_table)
        if (w.used && w.parent == parent && w.id == id) return w.handle;
    return 0;
}

void window_screen_origin(const WindowRecord* w, i32* x, i32* y) {
    i32 ox = 0, oy = 0;
    for (u32 depth = 0; w && depth < kMaxWindows; ++depth) {
        ox = wrap_add(ox, w->x);
        oy = wrap_add(oy, w->y);
        w = w->parent ? window_record(w->parent) : nullptr;
    }
    *x = ox;
    *y = oy;
}

bool window_screen_rect(u32 window, i32* left, i32* top, i32* right, i32* bottom) {
    const WindowRecord* w = window_record(window);
    if (!w) return false;
    window_screen_origin(w, left, top);
    *right = wrap_add(*left, w->width);
    *bottom = wrap_add(*top, w->height);
    return true;
}

u32 focus_or_active_window() { return focus_window ? focus_window : active_window; }

bool window_visible_chain(const WindowRecord* w) {
    for (u32 depth = 0; w && depth < kMaxWindows; ++depth) {
        if (!(w->style & kWsVisible)) return false;
        w = w->parent ? window_record(w->parent) : nullptr;
    }
    return true;
}

u32 window_is_within(u32 window, u32 ancestor) {
    const WindowRecord* w = window_record(window);
    if (window == ancestor) return 1;
    for (u32 depth = 0; w && depth < kMaxWindows; ++depth) {
        if (w->parent == ancestor && ancestor) return 1;
        w = w->parent ? window_record(w->parent) : nullptr;
    }
    return 0;
}

u32 first_top_level_window() {
    for (const WindowRecord& w : window_table)
        if (w.used && w.parent == 0) return w.handle;
    return 0;
}

i32 find_window_class(const char* name) {
    if (!name) return -1;
    if (is_atom(name)) {
        static const char* const kAtomNames[] = {"Button",  "Edit",      "Static",
                                                 "ListBox", "ScrollBar", "ComboBox"};
        const u32 atom = atom_of(name);
        if (atom >= 0x80 && atom <= 0x85) return find_window_class(kAtomNames[atom - 0x80]);
        if (atom == 0x8002) return find_window_class("#32770");
        if (atom >= kClassAtomBase && atom - kClassAtomBase < class_count)
            return static_cast<i32>(atom - kClassAtomBase);
        return -1;
    }
    for (u32 i = 0; i < class_count; ++i)
        if (strcasecmp(class_table[i].name, name) == 0) return static_cast<i32>(i);
    return -1;
}

u32 create_window(u32 ex_style, const char* class_name, const char* window_name, u32 style, i32 x,
                  i32 y, i32 width, i32 height, u32 parent, u32 menu, u32 instance,
                  u32 create_param) {
    // A window made below (or owned by) one that is gone or going would
    // outlive it, its parent handle taken over by the next window in that
    // slot (itself, even).
    if (!may_hang_below(parent, 0)) {
        set_last_error(kErrorInvalidWindowHandle);
        return 0;
    }
    const i32 cls = find_window_class(class_name);
    if (cls < 0) {
        hle_log("[user32] CreateWindowEx: no class %s",
                is_atom(class_name) ? "(atom)" : class_name);
        set_last_error(kErrorCannotFindWndClass);
        return 0;
    }
    const u32 mark = scratch_mark();
    u32 slot = 1;
    while (slot < kMaxWindows && (window_table[slot].used || window_table[slot].teardown_due ||
                                  window_table[slot].uses >= kSlotUseLimit))
        ++slot;
    if (slot == kMaxWindows) return 0;
    if (window_high_water < static_cast<i32>(slot) + 1) window_high_water = slot + 1;

    WindowRecord* w = &window_table[slot];
    clear_slot(w);
    const u32 handle = window_handle(slot, w->uses++);
    const WindowClass& c = class_table[cls];
    w->used = 1;
    w->handle = handle;
    w->class_index = static_cast<u32>(cls);
    w->class_kind = c.kind;
    w->wndproc = c.wndproc;
    w->style = style;
    w->ex_style = ex_style;
    w->instance = instance;
    w->sequence = window_sequence = wrap_add(window_sequence, 1);
    w->owner_thread = current_guest_thread_id();
    if (style & kWsChild) {
        w->parent = parent;
        w->id = menu;
    } else {
        w->owner = parent;
        w->menu = menu;
    }
    if (static_cast<u32>(x) == kCwUseDefault) x = y = 0;
    if (static_cast<u32>(width) == kCwUseDefault) {
        width = desktop_width;
        height = desktop_height;
    }
    w->x = x;
    w->y = y;
    w->width = width;
    w->height = height;
    w->control_state[kControlRangeMax] = 100;
    w->control_state[kControlCurSel] = 0xFFFFFFFF;
    w->control_state[kControlItemHeight] = 13;
    w->control_state[kControlTextLimit] = 0x7FFFFFFE;
    const bool named = window_name && !is_atom(window_name);
    if (named) {
        std::strncpy(w->text, window_name, sizeof w->text - 1);
        w->text[sizeof w->text - 1] = 0;
    }

    const u32 create_struct = scratch_alloc(48);
    const u32 fields[12] = {
        create_param,
        instance,
        menu,
        parent,
        static_cast<u32>(height),
        static_cast<u32>(width),
        static_cast<u32>(y),
        static_cast<u32>(x),
        style,
        named ? guest_address_of_string(window_name) : 0,
        is_atom(class_name) ? atom_of(class_name) : guest_address_of_string(class_name),
        ex_style};
    for (u32 i = 0; i < 12; ++i) guest_write32(create_struct + 4 * i, fields[i]);
    const u32 cbt = scratch_alloc(8);
    guest_write32(cbt, create_struct);
    guest_write32(cbt + 4, 0);

    u32 answer = 0;
    if (const u32 cbt_hook = hook_table[kWhCbt + 1]) {
        const u32 args[3] = {3, handle, cbt};
        if (call_guest(cbt_hook, 3, args) != 0) {
            if (WindowRecord* live = window_record(handle)) {
                live->destroying = 1;
                destroy_dependants(handle, handle);
                if ((live = window_record(handle))) forget_window(live);
                release_teardowns(handle);
            }
            scratch_reset(mark);
            return 0;
        }
    }
    send_message(handle, kWmNcCreate, 0, create_struct);
    if (send_message(handle, kWmCreate, 0, create_struct) == 0xFFFFFFFF) {
        if (WindowRecord* live = window_record(handle)) {
            live->destroying = 1;
            destroy_dependants(handle, handle);
            if ((live = window_record(handle))) forget_window(live);
            release_teardowns(handle);
        }
        scratch_reset(mark);
        return 0;
    }
    if (!(w = window_record(handle))) {
        scratch_reset(mark);
        return 0;
    }
    if (w->class_kind == kClassKindListBox || w->class_kind == kClassKindComboBox) {
        measure_list_items(w);
        if (!(w = window_record(handle))) {
            scratch_reset(mark);
            return 0;
        }
    }
    if (w->parent && window_record(w->parent) && !(ex_style & kWsExNoParentNotify))
        send_message(w->parent, kWmParentNotify, (w->id << 16) + 1, handle);
    if ((w = window_record(handle)) && (style & kWsVisible)) {
        w->paint_pending = 1;
        w->update_left = w->update_top = 0;
        w->update_right = w->width;
        w->update_bottom = w->height;
        send_message(handle, kWmShowWindow, 1, 0);
        if ((w = window_record(handle)) && active_window == 0 && w->parent == 0)
            active_window = handle;
    }
    answer = window_record(handle) ? handle : 0;
    scratch_reset(mark);
    return answer;
}

void invalidate_window(WindowRecord* w, bool children) {
    ++visit_epoch;
    invalidate_tree(w, children);
}

void invalidate_top_windows() {
    for (u32 s = 1; s < kMaxWindows; ++s)
        if (window_table[s].used && window_table[s].parent == 0)
            invalidate_window(&window_table[s], true);
}

void set_window_pos(WindowRecord* w, i32 x, i32 y, i32 width, i32 height, bool move, bool size) {
    const u32 handle = w->handle;
    if (size && w->class_kind == kClassKindComboBox && (w->style & 3) != 1) {
        if (height > w->height) w->control_state[kControlDropHeight] = static_cast<u32>(height);
        height = w->height;
    }
    if ((move && (x != w->x || y != w->y)) || (size && (width != w->width || height != w->height)))
        invalidate_exposed_area(w);
    if (move) {
        w->x = x;
        w->y = y;
    }
    if (size) {
        w->width = width;
        w->height = height;
    }
    invalidate_window(w, true);
    if (size)
        send_message(handle, kWmSize, 0,
                     (static_cast<u32>(height) << 16) | (static_cast<u32>(width) & 0xFFFF));
    if (move && window_record(handle))
        send_message(handle, kWmMove, 0,
                     (static_cast<u32>(y) << 16) | (static_cast<u32>(x) & 0xFFFF));
}

void resize_desktop_windows(i32 width, i32 height) {
    const i32 old_w = desktop_width, old_h = desktop_height;
    desktop_width = width;
    desktop_height = height;
    for (u32 s = 1; s < kMaxWindows; ++s) {
        WindowRecord& w = window_table[s];
        if (!w.used || w.parent || w.owner) continue;
        if (w.x <= 0 && w.y <= 0 && wrap_add(w.x, w.width) >= old_w &&
            wrap_add(w.y, w.height) >= old_h)
            set_window_pos(&w, 0, 0, width, height, true, true);
    }
}

void serve_sends() {
    const u32 me = current_guest_thread_id();
    for (SendSlot& slot : send_slots)
        if (slot.state == kSendPosted && slot.target_thread == me) serve_slot(slot);
}

u32 send_message(u32 window, u32 message, u32 wparam, u32 lparam) {
    bool answered;
    return send_message_answered(window, message, wparam, lparam, &answered);
}

u32 send_message_answered(u32 window, u32 message, u32 wparam, u32 lparam, bool* answered) {
    *answered = false;
    const WindowRecord* w = window_record(window);
    if (!w) return 0;
    *answered = true;
    const u32 me = current_guest_thread_id();
    if (w->owner_thread == 0 || w->owner_thread == me)
        return call_window_proc(w->wndproc, window, message, wparam, lparam);
    SendSlot* slot = nullptr;
    for (SendSlot& s : send_slots)
        if (s.state == kSendFree) {
            slot = &s;
            break;
        }
    if (!slot) return call_window_proc(w->wndproc, window, message, wparam, lparam);
    *slot = SendSlot{window, message, wparam, lparam, 0, w->owner_thread, kSendPosted, me};
    const u64 start = user32_now_us();
    bool warned = false;
    for (;;) {
        serve_sends();
        if (slot->state == kSendDone || slot->state == kSendUnanswered) break;
        if (send_orphaned(*slot)) {
            slot->state = kSendUnanswered;
            break;
        }
        user32_nap(kSendPollUs);
        if (!warned && user32_now_us() - start > kSendWarnUs) {
            warned = true;
            hle_log("[user32] SendMessage %04X to %05X has waited 5 s for thread %u", message,
                    window, slot->target_thread);
        }
    }
    const bool done = slot->state == kSendDone;
    const u32 result = done ? slot->result : 0;
    slot->state = kSendFree;
    *answered = done;
    return result;
}

u32 call_window_proc(u32 procedure, u32 window, u32 message, u32 wparam, u32 lparam) {
    if (message_observer) message_observer(window, message, wparam, lparam);
    if (procedure == 0) return 0;
    const WindowRecord* w = msgtrace_on() ? window_record(window) : nullptr;
    const bool traced = w && message != 0x20 && message != 0x84 && message != kWmMouseMove;
    if (traced)
        hle_log("[msg] %05X %s#%u <- %04X %08X %08X", window, class_table[w->class_index].name,
                w->id, message, wparam, lparam);
    const u32 args[4] = {window, message, wparam, lparam};
    const u32 answer = call_guest(procedure, 4, args);
    if (traced && answer) hle_log("[msg] %05X     -> %08X", window, answer);
    return answer;
}

u32 hit_test(i32 x, i32 y, i32* client_x, i32* client_y) {
    const WindowRecord* best = nullptr;
    i32 best_depth = -1, best_x = 0, best_y = 0;
    for (u32 s = 0; s < kMaxWindows; ++s) {
        const WindowRecord* w = &window_table[s];
        if (!w->used || (w->style & kWsDisabled) || w->class_kind == kClassKindStatic) continue;
        if (!window_visible_chain(w)) continue;
        i32 ox = 0, oy = 0, depth = 0;
        for (const WindowRecord* a = w; a && depth <= static_cast<i32>(kMaxWindows); ++depth) {
            ox = wrap_add(ox, a->x);
            oy = wrap_add(oy, a->y);
            a = a->parent ? window_record(a->parent) : nullptr;
        }
        if (x < ox || x >= wrap_add(ox, w->width) || y < oy || y >= wrap_add(oy, w->height))
            continue;
        if (depth > best_depth || (depth == best_depth && w->sequence > best->sequence)) {
            best = w;
            best_depth = depth;
            best_x = wrap_sub(x, ox);
            best_y = wrap_sub(y, oy);
        }
    }
    if (!best) return 0;
    *client_x = best_x;
    *client_y = best_y;
    return best->handle;
}

void add_update_rect(WindowRecord* w, i32 l, i32 t, i32 r, i32 b) {
    ++visit_epoch;
    add_rect_tree(w, l, t, r, b);
}

void invalidate_exposed_area(WindowRecord* w) {
    if (!w->parent || !(w->style & kWsVisible)) return;
    WindowRecord* parent = window_record(w->parent);
    if (!parent) return;
    const i32 l = w->x, t = w->y, r = wrap_add(w->x, w->width), b = wrap_add(w->y, w->height);
    add_update_rect(parent, l, t, r, b);
    for (u32 s = 1; s < kMaxWindows; ++s) {
        WindowRecord& c = window_table[s];
        if (!c.used || &c == w || c.parent != w->parent || !(c.style & kWsVisible)) continue;
        const i32 cr = wrap_add(c.x, c.width), cb = wrap_add(c.y, c.height);
        const i32 il = l > c.x ? l : c.x, it = t > c.y ? t : c.y;
        const i32 ir = r < cr ? r : cr, ib = b < cb ? b : cb;
        if (il < ir && it < ib)
            add_update_rect(&c, wrap_sub(il, c.x), wrap_sub(it, c.y), wrap_sub(ir, c.x),
                            wrap_sub(ib, c.y));
    }
}

namespace {

// The teardown of handle, within that of root (the window DestroyWindow was
// called for): the windows below first, then its own messages. Another
// thread's windows that leave the tree on the way hear of their end only
// once root's teardown is over.
void destroy_tree(u32 handle, u32 root) {
    WindowRecord* w = window_record(handle);
    // Another thread's window is its own thread's to destroy (DestroyWindow
    // refuses it); the teardown of a window above takes it out of the tree,
    // for its own thread to tell.
    if (!w || w->destroying || window_of_other_thread(w)) return;
    w->destroying = 1;
    // The window may go while a message waits on another thread (its thread
    // ends meanwhile, or that of a window above it).
    const auto still_here = [&] { return (w = window_record(handle)) != nullptr; };
    invalidate_exposed_area(w);
    destroy_dependants(handle, root);
    send_message(handle, kWmDestroy, 0, 0);
    if (still_here()) send_message(handle, kWmNcDestroy, 0, 0);
    // What its own procedure hung below it meanwhile goes too.
    if (still_here()) destroy_dependants(handle, root);
    if (still_here()) forget_window(w);
    if (handle == root) release_teardowns(root);
}

}  // namespace

void destroy_window(u32 handle) { destroy_tree(handle, handle); }

void end_thread_windows(u32 thread) {
    if (thread == 0) return;
    // Nobody will read the thread's own queue, now or later, and its windows
    // count as an ended thread's from here on.
    forget_thread_messages(thread);
    // The thread's windows and every window below or owned by one of them
    // leave at once. No procedure of the ended thread may run (it would make
    // windows after its end), and nothing here may wait on another thread,
    // which could be waiting for this one.
    begin_taking();
    for (WindowRecord& w : window_table)
        if (w.used && w.owner_thread == thread) take(w);
    leave_gathered(0);
    // Its windows whose teardown was still due go without one; those that
    // waited for a teardown of its own will not wait for it any longer.
    u32 kept = 0;
    for (u32 i = 0; i < due_count; ++i) {
        DueTeardown& due = due_teardowns[i];
        WindowRecord& w = slot_of(due.window);
        if (w.owner_thread == thread) {
            free_slot(&w);
            continue;
        }
        if (due.holder_thread == thread) due.holder = due.holder_thread = 0;
        due_teardowns[kept++] = due;
    }
    due_count = kept;
    for (SendSlot& slot : send_slots) {
        // Sends the thread took up, or still had to, stay unanswered for ever;
        // one whose sender has ended too is nobody's any more.
        if ((slot.state == kSendPosted || slot.state == kSendServing) &&
            slot.target_thread == thread)
            slot.state = kSendUnanswered;
        else if (slot.state == kSendAbandoned && slot.target_thread == thread)
            slot.state = kSendFree;
        // A send of the thread's own has no one left to read its answer.
        if (slot.sender_thread == thread && slot.state != kSendFree)
            slot.state = slot.state == kSendServing ? kSendAbandoned : kSendFree;
    }
}

void run_due_teardowns() {
    if (due_count == 0) return;
    const u32 me = current_guest_thread_id();
    for (u32 i = 0; i < due_count;) {
        const DueTeardown due = due_teardowns[i];
        WindowRecord& w = slot_of(due.window);
        if (due.holder || (w.owner_thread && w.owner_thread != me)) {
            ++i;
            continue;
        }
        // Out of the list before its procedure runs, which may read the
        // queue again or end the thread.
        std::memmove(&due_teardowns[i], &due_teardowns[i + 1],
                     (due_count - i - 1) * sizeof due_teardowns[0]);
        --due_count;
        w.used = 1;
        destroy_window(due.window);
        i = 0;
    }
}

void set_focus(u32 window) {
    if (focus_window == window) return;
    const u32 old = focus_window;
    focus_window = window;
    if (window_record(old)) send_message(old, kWmKillFocus, window, 0);
    if (window_record(window)) send_message(window, kWmSetFocus, old, 0);
}
