// The message ring of every guest thread, the quit state, retrieval with its
// filters and the messages made at retrieval (WM_QUIT, WM_PAINT, WM_TIMER),
// the blocking wait and the idle hook.
#include <cstdio>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "runtime/kernel32_runtime.h"
#include "runtime/log.h"
#include "runtime/wsock32.h"
#include "winui/user32_internal.h"

// One array serves all threads: records lie in arrival order from index 0 up to ring_count,
// without wrapping, and each record's thread field says who may read it.
MessageRecord message_ring[kRingSize];
u32 ring_count = 0;
void (*idle_hook)() = nullptr;
WindowTimer timer_table[kMaxTimers];

namespace {

constexpr u32 kWaitPollUs = 1000;

// Closes the gap by shifting the later records down, so order is kept. With 5 records, removing
// index 1 moves 3. The index must be below ring_count, or the unsigned length wraps.
void ring_remove(u32 index) {
    std::memmove(&message_ring[index], &message_ring[index + 1],
                 (ring_count - index - 1) * sizeof(MessageRecord));
    --ring_count;
}

// Thread ids are never handed out twice, so an ended one stays ended.
std::unordered_set<u32> ended_threads;

// The threads whose WM_QUIT is due, with its code; few at a time, and none
// in a game's empty poll.
struct QuitPosting {
    u32 thread;
    i32 code;
};
std::vector<QuitPosting> quits;

// A full ring first gives up the records nobody will read.
void drop_dead_records() {
    // Compacts in place: kept never passes i, so no unread record is overwritten and the order
    // stays.
    u32 kept = 0;
    for (u32 i = 0; i < ring_count; ++i)
        if (message_ring[i].message != kDeadMessage) message_ring[kept++] = message_ring[i];
    ring_count = kept;
}

// Bounds of 0 and 0 mean no filter; otherwise both ends are included.
bool in_range(u32 message, u32 low, u32 high) {
    return (low == 0 && high == 0) || (low <= message && message <= high);
}

// A filter of 0 takes everything, 0xFFFFFFFF only records without a window, and a handle takes
// that window and those below it.
bool passes_window_filter(u32 window, u32 filter) {
    if (filter == 0) return true;
    if (filter == 0xFFFFFFFF) return window == 0;
    if (window == filter) return true;
    const WindowRecord* w = window_record(window);
    // The depth limit ends the walk even if parent links form a loop.
    for (u32 depth = 0; w && w->parent && depth < kMaxWindows; ++depth) {
        if (w->parent == filter) return true;
        w = window_record(w->parent);
    }
    return false;
}

void synthesized(MessageRecord* out, u32 window, u32 message, u32 wparam, u32 lparam) {
    *out = MessageRecord{window, message, wparam, lparam, user32_now_ms(), 0, 0, 0};
}

}  // namespace

void set_idle_hook(void (*hook)()) { idle_hook = hook; }

// Returns 0 for a window that is gone or has no owner thread; a record stored with thread 0 can be
// read by whichever thread asks first.
u32 thread_for_window(u32 window) {
    if (window == kHwndBroadcast) window = first_top_level_window();
    const WindowRecord* w = window_record(window);
    return w ? w->owner_thread : 0;
}

void ring_append(u32 window, u32 message, u32 wparam, u32 lparam, u32 thread) {
    // Nobody would ever read it, and it would push out messages of threads
    // that still read theirs; nor is a window that has gone anyone's.
    if (thread && ended_threads.count(thread)) return;
    if (window && window != kHwndBroadcast && !window_record(window)) return;
    if (ring_count == kRingSize) drop_dead_records();
    // With no dead record to give up, the oldest one is lost, whichever thread it was for.
    if (ring_count == kRingSize) ring_remove(0);
    message_ring[ring_count++] = MessageRecord{window,          message,   wparam,    lparam,
                                               user32_now_ms(), pointer_x, pointer_y, thread};
}

void post_quit(u32 thread, i32 code) {
    if (guest_thread_ended(thread)) return;
    for (QuitPosting& q : quits)
        if (q.thread == thread) {
            // A later quit replaces the code, so a thread has at most one entry and clear_quit can
            // stop at its first match.
            q.code = code;
            return;
        }
    quits.push_back(QuitPosting{thread, code});
}

bool quit_posted(u32 thread, i32* code) {
    for (const QuitPosting& q : quits)
        if (q.thread == thread) {
            if (code) *code = q.code;
            return true;
        }
    return false;
}

void clear_quit(u32 thread) {
    for (size_t i = 0; i < quits.size(); ++i)
        if (quits[i].thread == thread) {
            quits.erase(quits.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
}

u32 quit_thread_for_window(u32 window) {
    const u32 thread = thread_for_window(window);
    // If the window gives no thread, the quit goes to the caller.
    return thread ? thread : current_guest_thread_id();
}

void post_message(u32 window, u32 message, u32 wparam, u32 lparam) {
    // WM_QUIT stays out of the ring, so it cannot be pushed out of a full one or overtake messages
    // already queued.
    if (message == kWmQuit) return post_quit(quit_thread_for_window(window), static_cast<i32>(wparam));
    ring_append(window, message, wparam, lparam, thread_for_window(window));
}

// Records are marked, not removed, so ring indexes stay put; retrieval skips them and drops them
// once they reach the front.
void mark_messages_dead(u32 window) {
    for (u32 i = 0; i < ring_count; ++i)
        if (message_ring[i].window == window) message_ring[i].message = kDeadMessage;
}

void forget_thread_messages(u32 thread) {
    // Recorded first, so from here on ring_append and post_quit refuse the thread.
    ended_threads.insert(thread);
    clear_quit(thread);
    for (u32 i = 0; i < ring_count; ++i)
        if (message_ring[i].thread == thread) message_ring[i].message = kDeadMessage;
}

bool guest_thread_ended(u32 thread) { return thread && ended_threads.count(thread); }

bool guest_thread_live(u32 thread) {
    return guest_thread_id_issued(thread) && !ended_threads.count(thread);
}

// Looks in a fixed order: queued messages, quit, paint, timers. Each later source is reached only
// when the earlier ones have nothing that passes the filters.
bool get_queued_message(MessageRecord* out, u32 filter, u32 low, u32 high, bool remove) {
    // These two can run window procedures, which may post or destroy, so they come before the scan
    // takes a reference into the ring.
    serve_sends();
    run_due_teardowns();
    while (ring_count && message_ring[0].message == kDeadMessage) ring_remove(0);
    const u32 me = current_guest_thread_id();
    for (u32 i = 0; i < ring_count; ++i) {
        const MessageRecord& r = message_ring[i];
        if (r.message == kDeadMessage || (r.thread && r.thread != me)) continue;
        if (!passes_window_filter(r.window, filter) || !in_range(r.message, low, high)) continue;
        *out = r;
        // Must follow the copy, since r refers to the slot that the shift overwrites.
        if (remove) ring_remove(i);
        return true;
    }
    i32 code = 0;
    if (!quits.empty() && in_range(kWmQuit, low, high) && quit_posted(me, &code)) {
        synthesized(out, 0, kWmQuit, static_cast<u32>(code), 0);
        // A peek leaves the quit in place, so the next read finds it again.
        if (remove) clear_quit(me);
        return true;
    }
    // A read for windowless records stops here, so it gets no timer either, even one whose window
    // is 0.
    if (filter == 0xFFFFFFFF) return false;
    if (in_range(kWmPaint, low, high)) {
        for (i32 s = 0; s < window_high_water; ++s) {
            const WindowRecord& w = window_table[s];
            if (!w.used || !w.paint_pending || !window_visible_chain(&w)) continue;
            if (w.owner_thread && w.owner_thread != me) continue;
            if (!passes_window_filter(w.handle, filter)) continue;
            // paint_pending is not cleared here, even with remove set, so WM_PAINT comes back
            // until other code clears the flag.
            synthesized(out, w.handle, kWmPaint, 0, 0);
            return true;
        }
    }
    if (in_range(kWmTimer, low, high)) {
        const u32 now = user32_now_ms();
        for (WindowTimer& t : timer_table) {
            // The signed difference survives the clock's wrap: now 5 and due 0xFFFFFFFB give 10,
            // so the timer has expired.
            if (!t.used || static_cast<i32>(now - t.due) < 0) continue;
            if (!passes_window_filter(t.window, filter)) continue;
            synthesized(out, t.window, kWmTimer, t.id, t.callback);
            // Counted from now, so missed periods merge: interval 10, due 100, read at 135 gives
            // one message and the next at 145.
            if (remove) t.due = now + t.interval;
            return true;
        }
    }
    return false;
}

void wait_message(MessageRecord* out, u32 filter, u32 low, u32 high) {
    for (;;) {
        if (get_queued_message(out, filter, low, high, true)) return;
        // Without a hook the wait does not block: the caller gets WM_QUIT with code 0.
        if (!idle_hook) {
            *out = MessageRecord{0, kWmQuit, 0, 0, 0, 0, 0, 0};
            return;
        }
        poll_async_select();
        idle_hook();
        // A second look before the nap, so what the poll or the hook posted is not held up by it.
        if (get_queued_message(out, filter, low, high, true)) return;
        user32_nap(kWaitPollUs);
    }
}

bool take_first_message(u32* message, u32* wparam, u32* lparam) {
    if (ring_count) {
        *message = message_ring[0].message;
        *wparam = message_ring[0].wparam;
        *lparam = message_ring[0].lparam;
        ring_remove(0);
        return true;
    }
    // The quit is considered only once the ring is empty, and taking it clears it.
    const u32 me = current_guest_thread_id();
    i32 code = 0;
    if (!quit_posted(me, &code)) return false;
    clear_quit(me);
    *message = kWmQuit;
    *wparam = static_cast<u32>(code);
    *lparam = 0;
    return true;
}

void dump_message_queue() {
    hle_log("[user32] %d queued, quit %d, focus %05X capture %05X active %05X",
            static_cast<int>(ring_count), quit_posted(current_guest_thread_id()) ? 1 : 0,
            focus_window, capture_window, active_window);
    for (u32 i = 0; i < ring_count && i < 16; ++i) {
        const MessageRecord& r = message_ring[i];
        // The window may be gone by now, hence the "?" and 0 below.
        const WindowRecord* w = window_record(r.window);
        hle_log("  %05X %s#%u <- %04X %08X %08X", r.window,
                w ? class_table[w->class_index].name : "?", w ? w->id : 0, r.message, r.wparam,
                r.lparam);
    }
}

namespace {

// WSAAsyncSelect's notifications come to the windows through the ring.
const bool async_select_installed = (async_select_post = post_message, true);

}  // namespace
