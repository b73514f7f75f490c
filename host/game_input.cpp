// View moves, taps, group keys, the Enter press at a mission's end and the
// pointer: the requests record what is asked, the frame hooks carry it out on
// the game's thread.
#include <climits>
#include <cstdlib>

#include "host/game_adaptations.h"
#include "host/game_hooks.h"
#include "host/game_scan.h"
#include "host/guest_names.h"
#include "interp/hooks.h"
#include "runtime/guest_access.h"
#include "runtime/log.h"
#include "winui/user32.h"

namespace {

constexpr u32 kOffsetMax = 0x3FFF;
constexpr i32 kViewLogLines = 60;
// Both coordinates share one 32-bit word; this limit keeps each inside its 16-bit half with the
// top bit clear.
constexpr i64 kViewMax = 32767;
constexpr i32 kViewRedrawDistance = 256;
constexpr i32 kKeyGapMs = 40;
constexpr u32 kEnterDelayMs = 120;
constexpr u32 kTapHoldMs = 80;
constexpr i32 kVkControl = 0x11, kVkReturn = 0x0D, kVkDigit0 = 0x30;
constexpr u32 kMouseMove = 0x200, kLeftDown = 0x201, kLeftUp = 0x202;
constexpr u8 kPushEdx = 0x52;

// Adds without passing the ends of i32: a script may ask for any sum.
void add_saturating(std::atomic<i32>& sum, i32 delta) {
    // A failed exchange reloads old, so the sum is worked out again from the current value and no
    // other thread's move is lost. For example, 2147483600 plus 100 is held at 2147483647.
    i32 old = sum.load();
    i32 next;
    do {
        const i64 wide = static_cast<i64>(old) + delta;
        next = wide > INT32_MAX ? INT32_MAX : wide < INT32_MIN ? INT32_MIN : static_cast<i32>(wide);
    } while (!sum.compare_exchange_weak(old, next));
}

i64 clamp_view(i64 v) { return v < 0 ? 0 : v > kViewMax ? kViewMax : v; }

// Overwrites whatever is queued, so callers first check that count is 0. A list may hold at most
// kCapacity keys, which is 4; the longest one here, Ctrl with a digit, uses all of them.
void queue_keys(std::initializer_list<PendingKey> keys) {
    PendingKeys& q = game_adaptations.pending_keys;
    q.count = 0;
    for (const PendingKey& k : keys) q.keys[q.count++] = k;
    q.position = 0;
}

bool read_position(u32 offset, u32* out) {
    const GameAdaptations& g = game_adaptations;
    return guest_get(g.map_object + offset, out);
}

}  // namespace

// Moves add up until serve_view_move takes the sum, so several requests between two frames become
// one move.
void request_view_move(i32 dx, i32 dy) {
    add_saturating(game_adaptations.view_dx, dx);
    add_saturating(game_adaptations.view_dy, dy);
}

// A tap asked for while another is under way is dropped. This also keeps tap_x and tap_y unchanged
// until the button is released.
void request_tap(i32 x, i32 y) {
    GameAdaptations& g = game_adaptations;
    if (g.tap_state != 0) return;
    g.tap_x = x;
    g.tap_y = y;
    g.tap_state = 1;
}

void request_group_select(u32 n, i32 ctrl) {
    GameAdaptations& g = game_adaptations;
    if (n < 1 || n > 10 || g.pending_keys.count != 0) return;
    // The remainder maps group 10 to the key 0 (0x30), while group 3 gives 0x33.
    const i32 digit = kVkDigit0 + static_cast<i32>(n % 10);
    if (ctrl)
        queue_keys({{1, kVkControl}, {1, digit}, {0, digit}, {0, kVkControl}});
    else
        queue_keys({{1, digit}, {0, digit}});
    // A last key time that reads as still to come (no key was ever sent, or
    // the clock has wrapped far past it) would hold the keys back for weeks.
    PendingKeys& q = g.pending_keys;
    const u32 now = adaptations_now();
    // The difference is read as signed: with last_time 0 and a clock of 3,000,000,000 it is
    // negative. Moving last_time to 40 ms before now makes the first key due at once.
    if (static_cast<i32>(now - q.last_time) < 0) q.last_time = now - kKeyGapMs;
}

void request_enter_press() {
    GameAdaptations& g = game_adaptations;
    if (!g.battle_hooks || !g.mission_ending || g.pending_keys.count != 0) return;
    queue_keys({{1, kVkReturn}, {0, kVkReturn}});
    // Setting the last key time 120 ms ahead delays the press: with the usual 40 ms gap it goes
    // out 160 ms from now at the earliest, and the release at least 40 ms later.
    g.pending_keys.last_time = adaptations_now() + kEnterDelayMs;
}

void set_pointer_visible(i32 visible) { game_adaptations.pointer_hide_requested = visible == 0; }

// Reads the offsets of the drawn and the wanted view position out of the function's own code, from
// the first and second store of EDX through EBX. If either is missing, unreadable or too large,
// help_set_position becomes 0 and scrolling is off.
void find_touch_scrolling() {
    GameAdaptations& g = game_adaptations;
    const u32 display = game_anchor(game_names::kDisplaySetPosition);
    const auto off = [&g] { g.help_set_position = 0; };
    if (!g.battle_hooks || !g.help_set_position || !display) return off();
    const ScanWindow w = usual_window(display, guest_symbol_end(display));
    const u32 p1 = find_pattern(w, {0x89, 0x93});
    // The store is two opcode bytes and a four-byte displacement, so the second search starts 6
    // bytes on, past the first match.
    const u32 p2 = p1 ? find_pattern(w, {0x89, 0x93}, p1 + 6) : 0;
    if (!p1 || !p2) return off();
    const u32 p3 = find_pattern(w, {0x89, 0xD8, 0xFF, 0x51}, p2);
    u32 drawn = 0, wanted = 0;
    u8 slot = 0;
    if (!read_image_u32(p1 + 2, &drawn) || !read_image_u32(p2 + 2, &wanted)) return off();
    if (drawn > kOffsetMax || wanted > kOffsetMax) return off();
    // A missing method call is no failure: the slot stays 0, redraw_map then does nothing, and
    // scrolling still works.
    if (p3 && !read_image_u8(p3 + 4, &slot)) slot = 0;
    g.view_drawn_offset = drawn;
    g.view_wanted_offset = wanted;
    g.redraw_slot = slot;
}

void serve_view_move() {
    GameAdaptations& g = game_adaptations;
    // The sums are taken before the checks, so moves asked for outside a battle are dropped
    // instead of piling up for the next one.
    const i32 dx = g.view_dx.exchange(0);
    const i32 dy = g.view_dy.exchange(0);
    if ((dx == 0 && dy == 0) || !in_battle() || !g.help_set_position) return;
    u32 was = 0;
    if (!read_position(g.view_wanted_offset, &was)) return;
    // X is the low half and Y the high half. From 0x01000200, a move of -600,256 gives X 512 -
    // 600, clamped to 0, and Y 256 + 256 = 512, so EDX becomes 0x02000000.
    const u32 x0 = was & 0xFFFF, y0 = was >> 16;
    // Summed moves may reach the ends of i32: add in 64 bits, then clamp.
    const u32 x = static_cast<u32>(clamp_view(static_cast<i64>(x0) + dx));
    const u32 y = static_cast<u32>(clamp_view(static_cast<i64>(y0) + dy));
    call_game_function(g.help_set_position, GameCall(g.map_object, x + y * 65536));

    u32 drawn = 0, wanted = 0;
    read_position(g.view_drawn_offset, &drawn);
    read_position(g.view_wanted_offset, &wanted);
    const auto apart = [](u32 a, u32 b) {
        return std::abs(static_cast<i32>(a) - static_cast<i32>(b)) > kViewRedrawDistance;
    };
    // A full redraw is asked for when the drawn and wanted positions differ by more than 256, one
    // cell, on either axis.
    if (g.redraw_slot &&
        (apart(drawn & 0xFFFF, wanted & 0xFFFF) || apart(drawn >> 16, wanted >> 16)))
        redraw_map();
    if (g.view_log_count < kViewLogLines) {
        ++g.view_log_count;
        hle_log("[host] view asked to move %d,%d (256 to a cell): was %04X,%04X, now %04X,%04X", dx,
                dy, x0, y0, wanted & 0xFFFF, wanted >> 16);
    }
}

// Sends at most one key a call, so presses and releases reach the game at least 40 ms apart.
void serve_pending_key() {
    PendingKeys& q = game_adaptations.pending_keys;
    if (q.count == 0) return;
    // The signed comparison makes a last_time in the future, as the Enter press sets it, count as
    // not yet due.
    if (static_cast<i32>(adaptations_now() - q.last_time) < kKeyGapMs) return;
    const PendingKey& k = q.keys[q.position];
    inject_key(k.down != 0, static_cast<u32>(k.virtual_key), 0);
    q.last_time = adaptations_now();
    // Setting count to 0 after the last key marks the queue empty, which lets the next request in.
    if (++q.position >= q.count) q.count = 0;
}

// The press and the release fall in different calls, at least 80 ms apart. The unsigned time
// difference stays right when the clock wraps.
void serve_tap() {
    GameAdaptations& g = game_adaptations;
    if (g.tap_state == 1) {
        inject_mouse(kMouseMove, g.tap_x, g.tap_y);
        inject_mouse(kLeftDown, g.tap_x, g.tap_y);
        g.tap_time = adaptations_now();
        g.tap_state = 2;
    } else if (g.tap_state == 2 && adaptations_now() - g.tap_time >= kTapHoldMs) {
        inject_mouse(kLeftUp, g.tap_x, g.tap_y);
        g.tap_state = 0;
    }
}

// Prefers hooks on the drawing code (way 1) and falls back to calling Hide_Mouse and Show_Mouse
// alone (way 2). If neither fits, pointer_hiding stays 0 and requests have no effect.
void find_pointer_hiding() {
    using namespace game_names;
    GameAdaptations& g = game_adaptations;
    const u32 process = game_anchor(kProcessMouse);
    const u32 draw = game_anchor(kDrawMouse);
    const u32 low_show = game_anchor(kLowShowMouse);
    g.hide_mouse = game_anchor(kHideMouse);
    g.show_mouse = game_anchor(kShowMouse);
    g.pointer_hiding = 0;

    const u32 d = low_show ? find_pattern(fixed_window(low_show, 96),
                                          {0x8B, 0x78, 0x3A, 0x8B, 0x47, 0x1C, 0xE8})
                           : 0;
    const u32 j = low_show ? find_pattern(fixed_window(low_show, 48), {0x0F, 0x84}) : 0;
    u32 je_displacement = 0;
    // The bytes 0F 84 are a JE with a four-byte displacement counted from its end, hence j + 6. At
    // j = 0x1000 a displacement of 0x40 leads to 0x1046. The jump must come before the drawing
    // code at d, and its target must lie in the image.
    if (process && draw && d && j && g.hide_mouse && g.show_mouse && j < d && hooks_fit(3) &&
        read_image_u32(j + 2, &je_displacement) && in_game_image(j + 6 + je_displacement)) {
        g.mouse_skip_target = j + 6 + je_displacement;
        interp_hook_add_patch(process, skip_mouse_draw);
        interp_hook_add_patch(draw, skip_mouse_draw);
        interp_hook_add_patch(d, skip_mouse_show);
        g.pointer_hiding = 1;
        return;
    }
    u8 hide_first = 0, show_first = 0;
    if (g.hide_mouse && g.show_mouse && read_image_u8(g.hide_mouse, &hide_first) &&
        read_image_u8(g.show_mouse, &show_first) && hide_first == kPushEdx &&
        show_first == kPushEdx)
        g.pointer_hiding = 2;
}

void serve_pointer_hiding() {
    GameAdaptations& g = game_adaptations;
    if (g.pointer_hiding == 0 || g.pointer_hide_requested == g.pointer_hidden) return;
    if (g.pointer_hide_requested) {
        // In way 1 the hide is paired with a show at once, and pointer_hidden has to be set
        // between them so the hooks skip the drawing. Showing again then needs just the flag
        // cleared. In way 2 the hide stays open until Show_Mouse is called.
        call_game_function(g.hide_mouse, GameCall());
        g.pointer_hidden = true;
        if (g.pointer_hiding == 1) call_game_function(g.show_mouse, GameCall());
    } else {
        g.pointer_hidden = false;
        if (g.pointer_hiding == 2) call_game_function(g.show_mouse, GameCall());
    }
}

// Sits on the function's first instruction, where ESP still points at the return address, as
// return_at_once needs.
u32 skip_mouse_draw() { return game_adaptations.pointer_hidden ? return_at_once() : 0; }

// Goes where the function's own JE would have gone, passing over the drawing.
u32 skip_mouse_show() {
    return game_adaptations.pointer_hidden ? game_adaptations.mouse_skip_target : 0;
}
