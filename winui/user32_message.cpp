// The message shims: retrieval with the empty-poll nap, posting, sending,
// translation and dispatch, the default procedures, registered messages,
// hooks and window timers.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/guest_access.h"
#include "runtime/kernel32_runtime.h"
#include "runtime/log.h"
#include "runtime/mach.h"
#include "runtime/shim.h"
#include "runtime/wsock32.h"
#include "winui/user32_internal.h"
#include "winui/user32_shims.h"

// Slot 0 belongs to hook id -1 and slot 15 to id 14, so the table needs at least 16 entries.
u32 hook_table[kMaxHooks];

namespace {

constexpr u32 kMaxRegisteredMessages = 256;
constexpr u32 kErrorInvalidWindowHandle = 1400;
constexpr u32 kErrorInvalidThreadId = 1444;
// The size of the Win32 MSG structure on a 32-bit guest. Records are copied to and from the guest
// byte for byte, so the first 28 bytes of MessageRecord must keep the guest's field order.
constexpr u32 kMsgSize = 28;
constexpr u64 kQuickPollUs = 250;
constexpr u32 kNapStreak = 16;
constexpr u32 kLongNapStreak = 400;
constexpr u32 kStreakLimit = 100001;

char registered_names[kMaxRegisteredMessages][64];
u32 registered_count = 0;

u32 arg(u32 k) { return shim_arg(k); }

i32 peek_nap_setting = -1;
i32 msg_stats_setting = -1;

// The environment is read once and the result kept; -1 means not read yet. An unset or negative
// value gives 1, while text that is not a number becomes 0 through atoi and turns the naps off.
i32 peek_nap() {
    if (peek_nap_setting < 0) {
        const char* v = std::getenv("HLE_PEEK_NAP");
        peek_nap_setting = v ? std::atoi(v) : 1;
        if (peek_nap_setting < 0) peek_nap_setting = 1;
    }
    return peek_nap_setting;
}

// The variable's presence is what counts, so setting it to 0 also turns the statistics on.
bool msg_stats() {
    if (msg_stats_setting < 0) msg_stats_setting = std::getenv("HLE_MSG_STATS") ? 1 : 0;
    return msg_stats_setting == 1;
}

// Each pair holds a message number and its count, and a count of 0 marks the pair as free.
struct Stats {
    u32 empty_polls;
    u32 empty_report;
    u32 delivered;
    u32 pairs[8][2];
    u32 message_report;
} stats;

void count_empty_poll(u32 window, u32 low, u32 high, bool remove) {
    ++stats.empty_polls;
    const u32 now = user32_now_ms();
    // Unsigned subtraction keeps the interval right when the millisecond clock wraps to 0.
    if (now - stats.empty_report <= 2000) return;
    u32 used = 0, due = 0;
    for (const WindowTimer& t : timer_table) {
        if (!t.used) continue;
        ++used;
        // The signed difference also works across the wrap: with now at 5 and due at 0xFFFFFFFB it
        // is 10, so the timer counts as due.
        if (static_cast<i32>(now - t.due) >= 0) ++due;
    }
    hle_log(
        "[msg] %u empty polls (window 0x%X, range 0x%X-0x%X, remove %d), %d timers, %d due, "
        "queue %d",
        stats.empty_polls, window, low, high, remove ? 1 : 0, static_cast<int>(used),
        static_cast<int>(due), static_cast<int>(ring_count));
    for (const WindowTimer& t : timer_table)
        if (t.used)
            hle_log("[msg]   timer window 0x%X id 0x%X every %u ms, due in %d ms, window %s",
                    t.window, t.id, t.interval, static_cast<int>(t.due - now),
                    is_window(t.window) ? "alive" : "gone");
    stats.empty_polls = 0;
    stats.empty_report = now;
}

void count_message(const MessageRecord& m) {
    ++stats.delivered;
    for (auto& pair : stats.pairs) {
        // Pairs fill from the front, so a known message is met before a free pair and does not get
        // a second one. Once the eight are taken, a further message number is counted in delivered
        // alone.
        if (pair[1] == 0 || pair[0] == m.message) {
            pair[0] = m.message;
            ++pair[1];
            break;
        }
    }
    const u32 now = user32_now_ms();
    if (now - stats.message_report <= 2000) return;
    std::string line = "[msg] " + std::to_string(stats.delivered) + " messages:";
    char part[64];
    for (const auto& pair : stats.pairs) {
        if (!pair[1]) continue;
        std::snprintf(part, sizeof part, " 0x%X x%u", pair[0], pair[1]);
        line += part;
    }
    std::snprintf(part, sizeof part, " (last to window 0x%X w 0x%X l 0x%X)", m.window, m.wparam,
                  m.lparam);
    line += part;
    hle_log("%s", line.c_str());
    stats.delivered = 0;
    std::memset(stats.pairs, 0, sizeof stats.pairs);
    stats.message_report = now;
}

// Slows a guest that spins on an empty queue. now is the time the poll began and last_empty_peek
// the time the previous one ended, so the gap is the time spent between polls. After a pause
// resets the count, the 16th quick poll in a row naps, and from the 400th the nap is longer.
void empty_poll_nap(u64 now) {
    if (peek_nap() == 0) return;
    HostThreadState& t = host_thread();
    if (now - t.last_empty_peek >= kQuickPollUs) {
        t.empty_peek_count = 0;
    } else {
        ++t.empty_peek_count;
        if (t.empty_peek_count >= kNapStreak) {
            user32_nap(t.empty_peek_count >= kLongNapStreak ? 4000 : 2000);
            // Falling back from 100001 to 400 bounds the counter and keeps the streak in the
            // long-nap range.
            if (t.empty_peek_count >= kStreakLimit) t.empty_peek_count = kLongNapStreak;
        }
    }
    // The clock is read again after the nap. Storing now instead would count the nap as time
    // between polls and could break the streak.
    t.last_empty_peek = user32_now_us();
}

bool put_msg(u32 address, const MessageRecord& m) { return guest_copy_out(address, &m, kMsgSize); }

u32 translated_thread(u32 window) { return thread_for_window(window); }

}  // namespace

namespace user32 {

void GetMessageA() {
    const u32 out = arg(1);
    // The address is checked before waiting, so no message is taken from the queue that could not
    // be handed over.
    if (!guest_range_ok(out, kMsgSize)) return shim_return(win32_fail(998, 0xFFFFFFFF), 4);
    MessageRecord m;
    wait_message(&m, arg(2), arg(3), arg(4));
    put_msg(out, m);
    // The quit message is written out like the others, but the answer 0 ends the guest's message
    // loop.
    shim_return(m.message == kWmQuit ? 0 : 1, 4);
}

void PeekMessageA() {
    const u32 out = arg(1), window = arg(2), low = arg(3), high = arg(4);
    const bool remove = arg(5) & 1;
    const u64 now = user32_now_us();
    if (!guest_range_ok(out, kMsgSize)) return shim_return(win32_fail(998, 0), 5);
    MessageRecord m;
    bool got = get_queued_message(&m, window, low, high, remove);
    if (!got) {
        // These two calls may bring in new messages, so the queue is tried a second time before
        // the poll counts as empty.
        poll_async_select();
        if (idle_hook) idle_hook();
        got = get_queued_message(&m, window, low, high, remove);
    }
    if (!got) {
        if (msg_stats()) count_empty_poll(window, low, high, remove);
        empty_poll_nap(now);
        return shim_return(0, 5);
    }
    if (msg_stats()) count_message(m);
    put_msg(out, m);
    shim_return(1, 5);
}

void WaitMessage() {
    MessageRecord m;
    // The look-up does not remove the message, so the guest's next retrieval still finds it.
    // Without an idle_hook the loop ends at once, even on an empty queue.
    while (!get_queued_message(&m, 0, 0, 0, false) && idle_hook) {
        poll_async_select();
        idle_hook();
        // Looking again before the nap avoids delaying a message that the hook has just queued.
        if (get_queued_message(&m, 0, 0, 0, false)) break;
        user32_nap(1000);
    }
    shim_return(1, 0);
}

void MsgWaitForMultipleObjects() {
    const u32 count = arg(1), all = arg(3), timeout = arg(4);
    const u32 n = count > 64 ? 64 : count;
    u32 handles[64];
    if (n && !guest_copy_in(handles, arg(2), 4 * n)) {
        set_last_error(998);
        return shim_return(0xFFFFFFFF, 5);
    }
    const u32 start = user32_now_ms();
    for (;;) {
        if (count) {
            // A zero timeout makes this a mere test of the handles, so the message queue gets its
            // turn in each round.
            const u32 r = wait_for_handles(n, handles, all != 0, 0);
            if (r != kWaitTimeout) return shim_return(r, 5);
        }
        MessageRecord m;
        // The answer n is one past the last handle index. With two handles, 0 and 1 name a handle
        // and 2 means a message is waiting.
        if (get_queued_message(&m, 0, 0, 0, false)) return shim_return(n, 5);
        // The deadline is tested after both checks, so a timeout of 0 still looks at the handles
        // and the queue once.
        if (timeout != kInfinite && user32_now_ms() - start >= timeout)
            return shim_return(kWaitTimeout, 5);
        user32_nap(1000);
    }
}

void PostMessageA() {
    const u32 window = arg(1), message = arg(2);
    if (message == kWmQuit) {
        // A quit message does not go through ring_append. It becomes a quit request for the
        // thread, with wparam as the exit code.
        post_quit(quit_thread_for_window(window), static_cast<i32>(arg(3)));
    } else {
        const u32 thread = window == 0 ? current_guest_thread_id() : thread_for_window(window);
        ring_append(window, message, arg(3), arg(4), thread);
    }
    shim_return(1, 4);
}

void PostThreadMessageA() {
    if (!guest_thread_live(arg(1))) return shim_return(win32_fail(kErrorInvalidThreadId, 0), 4);
    ring_append(0, arg(2), arg(3), arg(4), arg(1));
    shim_return(1, 4);
}

void PostQuitMessage() {
    post_quit(current_guest_thread_id(), static_cast<i32>(arg(1)));
    shim_return(0, 1);
}

void SendMessageA() {
    bool answered;
    const u32 answer = send_message_answered(arg(1), arg(2), arg(3), arg(4), &answered);
    // The answer alone cannot show failure, since a window procedure may return 0; the separate
    // flag decides whether the error is set.
    if (!answered) set_last_error(kErrorInvalidWindowHandle);
    shim_return(answer, 4);
}

void TranslateMessage() {
    MessageRecord m;
    if (!guest_copy_in(&m, arg(1), kMsgSize)) return shim_return(0, 1);
    if (m.message != kWmKeyDown && m.message != kWmSysKeyDown) return shim_return(0, 1);
    u32 ch;
    // With Ctrl held, letters become control codes: 'C' is 67, so the character is 3. Otherwise
    // the Shift state selects the character.
    if ((key_state[0x11] & 0x80) && m.wparam >= 'A' && m.wparam <= 'Z')
        ch = m.wparam - 64;
    else
        ch = key_to_char(m.wparam, (key_state[0x10] & 0x80) ? 1 : 0);
    if (ch == 0) return shim_return(0, 1);
    // The character goes into the queue as a message of its own, and the key message is left
    // unchanged.
    ring_append(m.window, m.message == kWmKeyDown ? kWmChar : kWmSysChar, ch, m.lparam,
                translated_thread(m.window));
    shim_return(1, 1);
}

void DispatchMessageA() {
    MessageRecord m;
    if (!guest_copy_in(&m, arg(1), kMsgSize)) return shim_return(0, 1);
    // For a timer message, lparam carries the callback. It is called directly with the current
    // time, and no window record is needed.
    if (m.message == kWmTimer && m.lparam != 0) {
        const u32 args[4] = {m.window, kWmTimer, m.wparam, user32_now_ms()};
        return shim_return(call_guest(m.lparam, 4, args), 1);
    }
    const WindowRecord* w = window_record(m.window);
    if (!w) return shim_return(0, 1);
    const u32 answer = call_window_proc(w->wndproc, m.window, m.message, m.wparam, m.lparam);
    if (m.message == kWmPaint) {
        // The window procedure may have destroyed its window, so the record is looked up again
        // rather than reusing w.
        WindowRecord* after = window_record(m.window);
        if (after && after->paint_pending && after->class_kind != kClassKindGame)
            after->paint_pending = 0;
    }
    shim_return(answer, 1);
}

void DefWindowProcA() { shim_return(default_window_proc(arg(1), arg(2), arg(3), arg(4)), 4); }

// Argument 2 is the MDI client window, which the default procedure does not take, so the message
// starts at argument 3.
void DefFrameProcA() { shim_return(default_window_proc(arg(1), arg(3), arg(4), arg(5)), 5); }

void DefMDIChildProcA() { shim_return(default_window_proc(arg(1), arg(2), arg(3), arg(4)), 4); }

void CallWindowProcA() { shim_return(call_window_proc(arg(1), arg(2), arg(3), arg(4), arg(5)), 5); }

void RegisterWindowMessageA() {
    std::string name;
    if (arg(1) == 0 || !guest_string(arg(1), &name, 0x10000)) return shim_return(0, 1);
    // The cut leaves room for the terminator in the 64-byte entry. It comes before the comparison,
    // so a long name matches its stored form when registered again.
    if (name.size() > 63) name.resize(63);
    for (u32 i = 0; i < registered_count; ++i)
        if (name == registered_names[i]) return shim_return(kClassAtomBase + i, 1);
    if (registered_count == kMaxRegisteredMessages) return shim_return(kClassAtomBase, 1);
    std::memcpy(registered_names[registered_count], name.c_str(), name.size() + 1);
    shim_return(kClassAtomBase + registered_count++, 1);
}

void SetMessageQueue() { shim_return(1, 1); }

void SetWindowsHookExA() {
    const i32 id = static_cast<i32>(arg(1));
    if (id < -1 || id > 14) return shim_return(0, 4);
    // The slot is id + 1 and the handle is 0x484B0000 plus that slot. Id -1 gives slot 0 and
    // 0x484B0000, id 14 gives slot 15 and 0x484B000F, and UnhookWindowsHookEx subtracts the base
    // to get back.
    hook_table[id + 1] = arg(2);
    shim_return(0x484B0001 + static_cast<u32>(id), 4);
}

void UnhookWindowsHookEx() {
    const u32 h = arg(1);
    if (h >= 0x484B0000 && h <= 0x484B000F) hook_table[h - 0x484B0000] = 0;
    shim_return(1, 1);
}

void CallNextHookEx() { shim_return(0, 4); }

void SetTimer() {
    const u32 window = arg(1), id = arg(2), callback = arg(4);
    const u32 interval = arg(3) ? arg(3) : 1;
    const u32 now = user32_now_ms();
    // Setting a window's timer again restarts the existing entry instead of taking a second one.
    // Timers without a window skip this, as their id is made below.
    if (window)
        for (WindowTimer& t : timer_table)
            if (t.used && t.window == window && t.id == id) {
                t.interval = interval;
                t.due = now + interval;
                t.callback = callback;
                return shim_return(id, 4);
            }
    for (u32 s = 0; s < kMaxTimers; ++s) {
        WindowTimer& t = timer_table[s];
        if (t.used) continue;
        // Without a window the guest's id is ignored and one is built from the slot, for example
        // 0x103 for slot 3. KillTimer then needs window 0 and that id.
        t = WindowTimer{window, window ? id : 0x100 | s, interval, now + interval, callback, 1};
        return shim_return(t.id, 4);
    }
    shim_return(0, 4);
}

void KillTimer() {
    for (WindowTimer& t : timer_table)
        if (t.used && t.window == arg(1) && t.id == arg(2)) {
            t = WindowTimer{};
            return shim_return(1, 2);
        }
    shim_return(0, 2);
}

}  // namespace user32
