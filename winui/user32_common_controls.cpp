// The common controls' procedures: trackbar, progress bar, hot-key control
// and a list view that keeps no items. They draw nothing.
#include "runtime/guest_access.h"
#include "winui/coord_math.h"
#include "winui/user32_internal.h"

namespace {

constexpr u32 kWmHScroll = 0x114;
constexpr u32 kWmVScroll = 0x115;
constexpr u32 kWmLButtonDown = 0x201;
constexpr u32 kWmLButtonUp = 0x202;
constexpr u32 kTbThumbPosition = 4;
constexpr u32 kTbThumbTrack = 5;
constexpr u32 kTbEndTrack = 8;
constexpr u32 kTbsVert = 2;

// The state words are stored unsigned. Reading them as signed lets a range such as -10 to 10, held
// as 0xFFFFFFF6 and 10, compare in the right order.
i32 word(const WindowRecord* w, u32 k) { return static_cast<i32>(w->control_state[k]); }

// The lower bound is applied last, so an inverted range gives its minimum for every value: with
// minimum 10 and maximum 0, a value of 5 becomes 0 and then 10.
i32 clamp_to_range(const WindowRecord* w, i64 v) {
    const i64 lo = word(w, kControlRangeMin), hi = word(w, kControlRangeMax);
    if (v > hi) v = hi;
    if (v < lo) v = lo;
    return static_cast<i32>(v);
}

// The parent's procedure runs inside this call and may destroy the trackbar, so a caller that goes
// on using its record must look it up again.
void send_scroll(const WindowRecord* w, u32 wparam) {
    if (!window_record(w->parent)) return;
    send_message(w->parent, (w->style & kTbsVert) ? kWmVScroll : kWmHScroll, wparam, w->handle);
}

// The range may span the whole of 32 bits, so the arithmetic is 64-bit.
void track(WindowRecord* w, u32 lparam, u32 code) {
    repaint_window(w);
    // The coordinate is signed: a captured drag past the left edge gives a negative x, which
    // clamps to the minimum instead of jumping to a huge value.
    const i64 x = static_cast<i16>(lparam & 0xFFFF);
    const i64 lo = word(w, kControlRangeMin), hi = word(w, kControlRangeMax);
    // The thumb is 10 wide, so its travel is the width less 10. The floor of 1 keeps a very narrow
    // control from dividing by zero.
    const i64 d = w->width >= 11 ? w->width - 10 : 1;
    // Adding half the travel rounds to the nearest step. With width 110 and range 0 to 10, x = 59
    // gives (540 + 50) / 100 = 5 and x = 60 gives (550 + 50) / 100 = 6.
    const i32 pos = clamp_to_range(w, lo + ((hi - lo) * (x - 5) + (i64{w->width} - 10) / 2) / d);
    // Stored before the parent is told, so a handler that asks for the position gets the new one.
    w->control_state[kControlPosition] = static_cast<u32>(pos);
    // Just the low 16 bits of the position fit beside the code: 300 with code 5 is sent as
    // 0x012C0005.
    send_scroll(w, (static_cast<u32>(pos) << 16) | code);
}

}  // namespace

u32 trackbar_proc(u32 window, u32 message, u32 wparam, u32 lparam) {
    WindowRecord* w = window_record(window);
    if (!w) return 0;
    switch (message) {
        case kWmPaint:
            w->paint_pending = 0;
            return 0;
        case kWmMouseMove:
            if (w->control_state[kControlDragging]) track(w, lparam, kTbThumbTrack);
            return 0;
        case kWmLButtonDown:
            w->control_state[kControlDragging] = 1;
            capture_window = window;
            set_focus(window);
            // The window may be gone once set_focus returns, so the record is fetched again before
            // it is used.
            if ((w = window_record(window))) track(w, lparam, kTbThumbTrack);
            return 0;
        case kWmLButtonUp:
            track(w, lparam, kTbThumbPosition);
            // The scroll message sent by track may have destroyed the window.
            if (!(w = window_record(window))) return 0;
            w->control_state[kControlDragging] = 0;
            // A handler may have given the capture to another window by now, and that one must
            // keep it.
            if (capture_window == window) capture_window = 0;
            send_scroll(w, kTbEndTrack);
            return 0;
        case 0x400:
            return w->control_state[kControlPosition];
        case 0x401:
            return w->control_state[kControlRangeMin];
        case 0x402:
            return w->control_state[kControlRangeMax];
        case 0x405:
            // Setting the position clamps it but sends the parent nothing; scroll messages come
            // from mouse input alone.
            w->control_state[kControlPosition] =
                static_cast<u32>(clamp_to_range(w, static_cast<i32>(lparam)));
            if (wparam) repaint_window(w);
            return 0;
        case 0x406:
            // Both ends arrive as signed 16-bit halves: 0x000AFFF6 sets -10 to 10. Messages 0x407
            // and 0x408 set one end each at full width.
            w->control_state[kControlRangeMin] =
                static_cast<u32>(static_cast<i16>(lparam & 0xFFFF));
            w->control_state[kControlRangeMax] = static_cast<u32>(static_cast<i16>(lparam >> 16));
            if (wparam) repaint_window(w);
            return 0;
        case 0x407:
            w->control_state[kControlRangeMin] = lparam;
            return 0;
        case 0x408:
            w->control_state[kControlRangeMax] = lparam;
            return 0;
        case 0x414:
        case 0x415:
        case 0x417:
            return 0;
        case 0x418:
        case 0x41F:
            return 1;
        case 0x419:
            if (lparam) {
                const i64 lo = word(w, kControlRangeMin), hi = word(w, kControlRangeMax);
                // An empty or inverted range counts as 1 so that the division below is defined.
                const i64 span = hi > lo ? hi - lo : 1;
                // This is the reverse of the mapping in track: width 110, range 0 to 10 and
                // position 5 give a left edge of 50, whose centre, 55, maps back to 5.
                const i64 t = (i64{w->width} - 10) * (word(w, kControlPosition) - lo) / span;
                const i32 rect[4] = {static_cast<i32>(t), 0, static_cast<i32>(t + 10), w->height};
                guest_copy_out(lparam, rect, sizeof rect);
            }
            return 0;
        case 0x41A:
            if (lparam) {
                const i32 rect[4] = {5, w->height / 2 - 2, wrap_sub(w->width, 5), w->height / 2 + 2};
                guest_copy_out(lparam, rect, sizeof rect);
            }
            return 0;
    }
    return default_window_proc(window, message, wparam, lparam);
}

u32 progress_proc(u32 window, u32 message, u32 wparam, u32 lparam) {
    WindowRecord* w = window_record(window);
    if (!w) return 0;
    u32& pos = w->control_state[kControlPosition];
    // Kept before any change, because the messages that move the bar answer with the position it
    // had before.
    const u32 old = pos;
    switch (message) {
        case kWmPaint:
            w->paint_pending = 0;
            return 0;
        case 0x401:
            w->control_state[kControlRangeMin] = lparam & 0xFFFF;
            w->control_state[kControlRangeMax] = lparam >> 16;
            return 0;
        case 0x402:
            pos = wparam;
            repaint_window(w);
            return old;
        case 0x403:
            pos += wparam;
            repaint_window(w);
            return old;
        case 0x404:
            w->control_state[kControlStep] = wparam;
            return 0;
        case 0x405:
            // A step of zero stands for the default of 10, so a bar at 20 with no step set moves
            // to 30 and answers 20.
            pos += w->control_state[kControlStep] ? w->control_state[kControlStep] : 10;
            repaint_window(w);
            return old;
        case 0x406:
            w->control_state[kControlRangeMin] = wparam;
            w->control_state[kControlRangeMax] = lparam;
            return 0;
        case 0x408:
            return pos;
    }
    return default_window_proc(window, message, wparam, lparam);
}

u32 hotkey_proc(u32 window, u32 message, u32 wparam, u32 lparam) {
    WindowRecord* w = window_record(window);
    if (!w) return 0;
    switch (message) {
        case kWmPaint:
            w->paint_pending = 0;
            return 0;
        case 0x401:
            // The value is kept whole and handed back as given; nothing here interprets it.
            w->control_state[kControlPosition] = wparam;
            return 0;
        case 0x402:
            return w->control_state[kControlPosition];
        case 0x403:
            return 0;
    }
    return default_window_proc(window, message, wparam, lparam);
}

u32 list_view_proc(u32 window, u32 message, u32 wparam, u32 lparam) {
    WindowRecord* w = window_record(window);
    if (!w) return 0;
    if (message == kWmPaint) {
        w->paint_pending = 0;
        return 0;
    }
    // These three messages share one counter and answer its value before the increment, so
    // successive calls get 0, 1, 2.
    if (message == 0x1007 || message == 0x101B || message == 0x1061) return w->list_count++;
    // This is -1 to a signed reader. It must be tested before the range below, which would answer
    // 0.
    if (message == 0x100C) return 0xFFFFFFFF;
    if (message >= 0x1000 && message <= 0x10FF) return 0;
    return default_window_proc(window, message, wparam, lparam);
}
