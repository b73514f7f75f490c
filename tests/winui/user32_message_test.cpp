// The message ring, retrieval and its made-up messages, the message shims,
// the empty-poll nap, timers, hooks and input injection.
#include "runtime/guest_access.h"
#include "runtime/kernel32_runtime.h"
#include "runtime/kernel32_thread.h"
#include "tests/support/shim_harness.h"
#include "tests/winui/user32_fixture.h"

namespace {

constexpr u32 kWsChild = 0x40000000;
constexpr u32 kWsVisible = 0x10000000;
constexpr u32 kWmUser = 0x400;

// Mirrors the Win32 MSG, seven 32-bit fields or 28 bytes. It is copied raw to and from guest
// memory, so order and sizes must stay.
struct Msg {
    u32 window, message, wparam, lparam, time;
    i32 x, y;
};

class Messages : public User32Test {
protected:
    GuestAddress msg = 0;
    void SetUp() override {
        User32Test::SetUp();
        msg = alloc_guest_buffer(sizeof(Msg));
        record_class();
    }
    Msg read() {
        Msg m;
        guest_copy_in(&m, msg, sizeof m);
        return m;
    }
    // A low and high of 0 together mean no filter on the message number.
    bool peek(u32 window = 0, u32 low = 0, u32 high = 0, u32 remove = 1) {
        return call("PeekMessageA", {msg, window, low, high, remove}) != 0;
    }
};

TEST_F(Messages, AFullRingDropsItsOldest) {
    // 1025 posts into 1024 places push out number 0, so 1 is the oldest left.
    for (u32 i = 0; i < 1025; ++i) call("PostMessageA", {0, kWmUser, i, 0});
    EXPECT_EQ(ring_count, 1024u);
    ASSERT_TRUE(peek());
    EXPECT_EQ(read().wparam, 1u);
}

// Records nobody can read make room before a live one is dropped: those of
// a thread that ended are dead, and posts to it later are not kept.
TEST_F(Messages, AFullRingGivesUpWhatNobodyReadsFirst) {
    const u32 mine = current_guest_thread_id(), ended = new_guest_thread_id();
    const u32 h = create("Rec", 0, 0, 0, 10, 10);
    window_record(h)->owner_thread = ended;
    call("PostMessageA", {0, kWmUser, 7, 0});
    for (u32 i = 0; i < 500; ++i) call("PostMessageA", {h, kWmUser + 1, i, 0});
    for (u32 i = 0; i < 500; ++i) call("PostThreadMessageA", {ended, kWmUser + 1, i, 0});
    thread_end_hook(ended);
    for (u32 i = 0; i < 2000; ++i)
        EXPECT_EQ(call("PostThreadMessageA", {ended, kWmUser + 2, i, 0}), 0u);
    // The ring has taken 1 + 500 + 500 messages, and 100 more would pass 1024. The thousand of the
    // ended thread have to give way, since dropping the oldest would lose message 7.
    for (u32 i = 0; i < 100; ++i) call("PostThreadMessageA", {mine, kWmUser + 3, i, 0});
    ASSERT_TRUE(peek(0, kWmUser, kWmUser));
    EXPECT_EQ(read().wparam, 7u);
    u32 more = 0;
    while (peek(0, kWmUser + 3, kWmUser + 3)) EXPECT_EQ(read().wparam, more++);
    EXPECT_EQ(more, 100u);
    EXPECT_EQ(ring_count, 0u);
    // A post to a window that is gone answers TRUE, and nobody gets it.
    EXPECT_EQ(call("PostMessageA", {h, kWmUser, 1, 2}), 1u);
    EXPECT_EQ(ring_count, 0u);
}

// PostThreadMessageA to a thread that has ended, or was never made, answers
// FALSE with ERROR_INVALID_THREAD_ID and keeps nothing.
TEST_F(Messages, PostThreadMessageToNoLiveThreadFails) {
    const u32 ended = new_guest_thread_id();
    thread_end_hook(ended);
    const u32 live = new_guest_thread_id();
    for (const u32 thread : {ended, 0u, live + 400, live + 1, 0x100u}) {
        set_last_error(0);
        EXPECT_EQ(call("PostThreadMessageA", {thread, kWmUser, 1, 2}), 0u) << std::hex << thread;
        EXPECT_EQ(get_last_error(), 1444u) << std::hex << thread;
        EXPECT_EQ(ring_count, 0u) << std::hex << thread;
    }
    EXPECT_EQ(call("PostThreadMessageA", {live, kWmUser, 1, 2}), 1u);
    EXPECT_EQ(call("PostThreadMessageA", {current_guest_thread_id(), kWmUser, 1, 2}), 1u);
    EXPECT_EQ(ring_count, 2u);
}

// Each thread has its own WM_QUIT: PostQuitMessage sets the caller's, a
// WM_QUIT posted to a window sets its thread's, retrieval hands out only the
// reader's, and a thread's end drops its own.
TEST_F(Messages, EachThreadHasItsOwnQuit) {
    const u32 main_thread = current_guest_thread_id(), worker = new_guest_thread_id();
    const u32 theirs = create("Rec", 0, 0, 0, 10, 10);
    window_record(theirs)->owner_thread = worker;
    // The same host thread takes on each guest id in turn, so both sides are tested without
    // starting a second thread.
    set_guest_thread_id(worker);
    call("PostQuitMessage", {42});
    set_guest_thread_id(main_thread);
    EXPECT_FALSE(quit_posted(main_thread));
    EXPECT_FALSE(peek());
    call("PostQuitMessage", {7});
    set_guest_thread_id(worker);
    // GetMessageA answers 0 for WM_QUIT. The worker gets its own 42, not the 7 set later by the
    // main thread, and taking it clears it.
    EXPECT_EQ(call("GetMessageA", {msg, 0, 0, 0}), 0u);
    EXPECT_EQ(read().wparam, 42u);
    EXPECT_FALSE(peek());
    set_guest_thread_id(main_thread);
    // Sets the worker's quit through its window. The end of that thread drops it, while the main
    // thread's 7 is still there to read.
    call("PostMessageA", {theirs, 0x12, 9, 0});
    EXPECT_TRUE(quit_posted(worker));
    thread_end_hook(worker);
    EXPECT_FALSE(quit_posted(worker));
    ASSERT_TRUE(peek());
    EXPECT_EQ(read().message, 0x12u);
    EXPECT_EQ(read().wparam, 7u);
    EXPECT_FALSE(peek());
}

TEST_F(Messages, QuitComesAfterQueuedMessagesAndPeekKeepsIt) {
    for (u32 i = 0; i < 3; ++i) call("PostMessageA", {0, kWmUser, i, 0});
    call("PostQuitMessage", {3});
    // A filter of just WM_QUIT (0x12) finds the quit ahead of the three queued messages; remove is
    // 0, so it stays for the end.
    EXPECT_EQ(call("PeekMessageA", {msg, 0, 0x12, 0x12, 0}), 1u);
    EXPECT_EQ(read().message, 0x12u);
    EXPECT_TRUE(quit_posted(current_guest_thread_id()));
    for (u32 i = 0; i < 3; ++i) {
        EXPECT_EQ(call("GetMessageA", {msg, 0, 0, 0}), 1u);
        EXPECT_EQ(read().wparam, i);
    }
    EXPECT_EQ(call("GetMessageA", {msg, 0, 0, 0}), 0u);
    EXPECT_EQ(read().message, 0x12u);
    EXPECT_EQ(read().wparam, 3u);
    EXPECT_FALSE(quit_posted(current_guest_thread_id()));
}

TEST_F(Messages, WithoutAnIdleHookGetMessageAnswersQuitAtOnce) {
    // Nothing has been posted and no hook could bring anything in, so a wait would not end; the
    // answer is a WM_QUIT that no one posted.
    EXPECT_EQ(call("GetMessageA", {msg, 0, 0, 0}), 0u);
    EXPECT_EQ(read().message, 0x12u);
}

TEST_F(Messages, KeyRangeNeverMakesPaintTimerOrQuit) {
    const u32 h = create("Rec", kWsVisible, 0, 0, 10, 10);
    // Three made-up messages are ready before the peek: the window needs painting, the 1 ms timer
    // is 5 ms old and a quit is posted. Their numbers 0x0F, 0x113 and 0x12 lie outside 0x100 to
    // 0x109, so it has to come back empty.
    call("SetTimer", {h, 1, 1, 0});
    call("PostQuitMessage", {0});
    advance_us(5000);
    EXPECT_FALSE(peek(0, 0x100, 0x109));
    EXPECT_TRUE(peek(0, 0x0F, 0x0F, 0));
    EXPECT_EQ(read().message, 0x0Fu);
}

TEST_F(Messages, WindowFilters) {
    const u32 top = create("Rec", 0, 0, 0, 10, 10);
    const u32 child = create("Rec", kWsChild, 0, 0, 5, 5, top);
    const u32 other = create("Rec", 0, 0, 0, 10, 10);
    call("PostMessageA", {other, kWmUser, 1, 0});
    call("PostMessageA", {child, kWmUser, 2, 0});
    call("PostMessageA", {0, kWmUser, 3, 0});
    // A window filter takes in its children, so 2 comes out although 1 was posted first.
    // 0xFFFFFFFF selects messages without a window, which gives 3, and 1 is left for the
    // unfiltered peek.
    ASSERT_TRUE(peek(top));
    EXPECT_EQ(read().wparam, 2u);
    ASSERT_TRUE(peek(0xFFFFFFFF));
    EXPECT_EQ(read().wparam, 3u);
    EXPECT_FALSE(peek(0xFFFFFFFF));
    ASSERT_TRUE(peek());
    EXPECT_EQ(read().wparam, 1u);
}

TEST_F(Messages, PaintComesUntilValidatedAndNotThroughAHiddenParent) {
    const u32 parent = create("Rec", 0, 0, 0, 10, 10);
    const u32 child = create("Rec", kWsChild | kWsVisible, 0, 0, 5, 5, parent);
    EXPECT_FALSE(peek());
    call("ShowWindow", {parent, 5});
    // Paint follows from the window's state and not from the ring: taking the message out changes
    // nothing until the window is validated.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(peek());
        EXPECT_EQ(read().message, 0x0Fu);
        EXPECT_EQ(read().window, parent);
    }
    // A null rectangle validates the whole window. The child's turn then comes, and BeginPaint
    // validates it in the same way.
    call("ValidateRect", {parent, 0});
    ASSERT_TRUE(peek());
    EXPECT_EQ(read().window, child);
    const u32 paint = alloc_guest_buffer(64);
    call("BeginPaint", {child, paint});
    EXPECT_FALSE(peek());
}

TEST_F(Messages, TimersRepeatWithoutRemovalAndRescheduleByOneInterval) {
    const u32 h = create("Rec", 0, 0, 0, 10, 10);
    EXPECT_EQ(call("SetTimer", {h, 5, 100, 0}), 5u);
    EXPECT_FALSE(peek());
    // The 100 ms timer has run out three times after 350 ms, but one message comes out for it. The
    // next is due after 350 and by 450 ms, as the later peeks show.
    advance_us(350000);
    ASSERT_TRUE(peek(0, 0, 0, 0));
    EXPECT_EQ(read().message, 0x113u);
    EXPECT_TRUE(peek(0, 0, 0, 1));
    EXPECT_EQ(read().wparam, 5u);
    EXPECT_FALSE(peek());
    advance_us(100000);
    EXPECT_TRUE(peek());
    EXPECT_EQ(call("KillTimer", {h, 5}), 1u);
    EXPECT_EQ(call("KillTimer", {h, 5}), 0u);
}

TEST_F(Messages, TimerIds) {
    const u32 h = create("Rec", 0, 0, 0, 10, 10);
    // Without a window the id asked for is ignored and a new one handed out from 0x100. With a
    // window the id is the key: setting 5 again replaces that timer, which makes three in the
    // table and not four.
    EXPECT_EQ(call("SetTimer", {0, 5, 100, callback_thunk()}), 0x100u);
    EXPECT_EQ(call("SetTimer", {0, 5, 100, callback_thunk()}), 0x101u);
    EXPECT_EQ(call("SetTimer", {h, 5, 100, 0}), 5u);
    EXPECT_EQ(call("SetTimer", {h, 5, 100, 0}), 5u);
    u32 used = 0;
    for (const WindowTimer& t : timer_table) used += t.used;
    EXPECT_EQ(used, 3u);
}

TEST_F(Messages, ATimerCallbackRunsEvenAfterItsWindowIsGone) {
    const u32 h = create("Rec", 0, 0, 0, 10, 10);
    // lparam holds the callback's address. Dispatch calls it directly and answers its 1, without
    // needing the window, which is destroyed by then.
    const Msg m{h, 0x113, 7, callback_thunk(), 0, 0, 0};
    const u32 record = put_guest_bytes(&m, sizeof m);
    call("DestroyWindow", {h});
    EXPECT_EQ(call("DispatchMessageA", {record}), 1u);
    ASSERT_EQ(callbacks.size(), 1u);
    EXPECT_EQ(callbacks[0].window, h);
    EXPECT_EQ(callbacks[0].message, 0x113u);
    EXPECT_EQ(callbacks[0].wparam, 7u);
}

TEST_F(Messages, ThreadIsolation) {
    const u32 mine = current_guest_thread_id();
    EXPECT_EQ(call("PostThreadMessageA", {new_guest_thread_id(), kWmUser, 1, 0}), 1u);
    EXPECT_FALSE(peek());
    call("PostThreadMessageA", {mine, 0x12, 9, 0});
    EXPECT_EQ(call("GetMessageA", {msg, 0, 0, 0}), 0u);
    EXPECT_EQ(read().wparam, 9u);
    EXPECT_FALSE(quit_posted(mine));

    // Keys for a window of another thread stay with that thread.
    const u32 h = create("Rec", kWsVisible, 0, 0, 10, 10);
    window_record(h)->owner_thread = mine + 8;
    inject_key(true, 'A', 0x1E);
    EXPECT_FALSE(peek(0, 0x100, 0x109));
}

TEST_F(Messages, NapFromTheSeventeenthQuickEmptyPoll) {
    // Polls 10 us apart count as one streak: the first 16 are free and 17 to 20 nap, which makes
    // four. The 2000 us that a nap adds to the clock must not break the streak, or one nap would
    // be all.
    for (int i = 0; i < 20; ++i) {
        peek();
        advance_us(10);
    }
    const std::vector<u32> slept = naps();
    ASSERT_EQ(slept.size(), 4u);
    for (u32 us : slept) EXPECT_EQ(us, 2000u);
}

TEST_F(Messages, APauseRestartsTheStreak) {
    for (int i = 0; i < 15; ++i) peek();
    // 250 us without a poll starts the count anew: 15 and 16 polls stay under the limit
    // separately, though 31 together would not.
    advance_us(250);
    for (int i = 0; i < 16; ++i) peek();
    EXPECT_EQ(naps().size(), 0u);
    peek();
    EXPECT_EQ(naps().size(), 1u);
}

TEST_F(Messages, LongStreaksNapFourMilliseconds) {
    // Puts the streak just below its next step: the coming poll is number 399 and naps 2000 us,
    // number 400 naps 4000. The time of the last poll is set too, or the streak would look broken.
    host_thread().empty_peek_count = 398;
    host_thread().last_empty_peek = fake_now_us;
    peek();
    peek();
    EXPECT_EQ(naps(), (std::vector<u32>{2000, 4000}));
}

TEST_F(Messages, NoNapWhenSwitchedOff) {
    setenv("HLE_PEEK_NAP", "0", 1);
    for (int i = 0; i < 20; ++i) peek();
    EXPECT_TRUE(naps().empty());
}

TEST_F(Messages, PeekRunsTheIdleHookBetweenItsAttempts) {
    static int idle_calls = 0;
    set_idle_hook([] {
        ++idle_calls;
        // The first attempt finds nothing, the hook posts this, and the second attempt returns it
        // within the same call.
        post_message(0, kWmUser, 77, 0);
    });
    // post_message takes the owner thread of window 0: any thread.
    EXPECT_TRUE(peek());
    EXPECT_EQ(read().wparam, 77u);
    EXPECT_EQ(idle_calls, 1);
    set_idle_hook(nullptr);
}

TEST_F(Messages, TranslateMessage) {
    const u32 h = create("Rec", 0, 0, 0, 10, 10);
    // Ctrl+A gives character 1, its place in the alphabet; shifted 2 gives '@' as on a US
    // keyboard. F1 and a key release have no character, so they answer 0 and post nothing.
    struct Case {
        const char* what;
        std::vector<u32> held;
        u32 message, vk;
        u32 answer, ch;
    } cases[] = {
        {"plain a", {}, 0x100, 'A', 1, 'a'}, {"shift", {0x10}, 0x100, 'A', 1, 'A'},
        {"ctrl", {0x11}, 0x100, 'A', 1, 1},  {"shifted digit", {0x10}, 0x100, '2', 1, '@'},
        {"F1", {}, 0x100, 0x70, 0, 0},       {"key up", {}, 0x101, 'A', 0, 0},
    };
    for (const Case& c : cases) {
        std::memset(key_state, 0, sizeof key_state);
        for (u32 k : c.held) set_key_state(k, true);
        ring_count = 0;
        const Msg m{h, c.message, c.vk, 0x001E0001, 0, 0, 0};
        EXPECT_EQ(call("TranslateMessage", {put_guest_bytes(&m, sizeof m)}), c.answer) << c.what;
        if (c.answer) {
            ASSERT_EQ(ring_count, 1u);
            EXPECT_EQ(message_ring[0].message, 0x102u);
            EXPECT_EQ(message_ring[0].wparam, c.ch) << c.what;
            EXPECT_EQ(message_ring[0].lparam, 0x001E0001u);
        } else {
            EXPECT_EQ(ring_count, 0u) << c.what;
        }
    }
}

TEST_F(Messages, RegisteredMessagesAndHooks) {
    const u32 x = call("RegisterWindowMessageA", {put_guest_string("X")});
    EXPECT_EQ(x, 0xC000u);
    EXPECT_EQ(call("RegisterWindowMessageA", {put_guest_string("X")}), x);
    EXPECT_EQ(call("RegisterWindowMessageA", {put_guest_string("x")}), 0xC001u);
    EXPECT_EQ(call("SetWindowsHookExA", {2, callback_thunk(), 0, 0}), 0x484B0003u);
    EXPECT_EQ(call("SetWindowsHookExA", {15, callback_thunk(), 0, 0}), 0u);
    create("Rec", 0, 0, 0, 1, 1);
    EXPECT_TRUE(callbacks.empty());
}

// A bad message pointer gets the Win32 failure and takes nothing out.
TEST_F(Messages, BadMessagePointers) {
    call("PostMessageA", {0, kWmUser, 1, 0});
    // call_stdcall also shows the last error: 998 is ERROR_NOACCESS. The pointer has to be found
    // bad before the message leaves the ring, as the count of 1 below shows.
    const ShimCall get = call_stdcall("GetMessageA", {0x7FFF0000, 0, 0, 0});
    EXPECT_EQ(get.eax, 0xFFFFFFFFu);
    EXPECT_EQ(get.last_error, 998u);
    const ShimCall peek_call = call_stdcall("PeekMessageA", {0x10, 0, 0, 0, 1});
    EXPECT_EQ(peek_call.eax, 0u);
    EXPECT_EQ(peek_call.last_error, 998u);
    EXPECT_EQ(ring_count, 1u);
    EXPECT_EQ(call("TranslateMessage", {0x10}), 0u);
    EXPECT_EQ(call("DispatchMessageA", {0x7FFFFFF0}), 0u);
    EXPECT_EQ(call("MsgWaitForMultipleObjects", {2, 0x10, 0, 0, 0}), 0xFFFFFFFFu);
}

TEST_F(Messages, DispatchClearsPaintOfBuiltinWindowsOnly) {
    const u32 game = create("Rec", kWsVisible, 0, 0, 10, 10);
    const u32 button = create("Button", kWsVisible, 0, 0, 10, 10);
    // Answers without validating, so the game window's paint mark survives its dispatch, while the
    // built-in button's is cleared.
    recorder_answer = [](u32, u32, u32, u32) -> u32 { return 0; };
    for (u32 h : {game, button}) {
        const Msg m{h, 0x0F, 0, 0, 0, 0, 0};
        window_record(h)->paint_pending = 1;
        call("DispatchMessageA", {put_guest_bytes(&m, sizeof m)});
    }
    EXPECT_EQ(window_record(game)->paint_pending, 1);
    EXPECT_EQ(window_record(button)->paint_pending, 0);
}

class Input : public Messages {};

TEST_F(Input, KeysGoToFocusElseActive) {
    const u32 a = create("Rec", kWsVisible, 0, 0, 10, 10);
    EXPECT_EQ(active_window, a);
    inject_key(true, 'A', 0x1E);
    ASSERT_EQ(ring_count, 1u);
    EXPECT_EQ(message_ring[0].window, a);
    EXPECT_EQ(message_ring[0].message, 0x100u);
    // Repeat count 1 with scan code 0x1E in bits 16 to 23; a release adds bits 30 and 31,
    // 0xC0000000.
    EXPECT_EQ(message_ring[0].lparam, 0x001E0001u);
    inject_key(false, 'A', 0x1E);
    EXPECT_EQ(message_ring[1].lparam, 0xC01E0001u);
    // With no window to take the key nothing is queued, yet the key state still changes: 0xFF81 is
    // the byte 0x81, down and toggled, sign-extended to 16 bits.
    active_window = 0;
    ring_count = 0;
    inject_key(true, 'B', 0);
    EXPECT_EQ(ring_count, 0u);
    EXPECT_EQ(call("GetKeyState", {'B'}), 0xFF81u);
}

TEST_F(Input, AltMakesSystemKeys) {
    create("Rec", kWsVisible, 0, 0, 10, 10);
    inject_key(true, 0x12, 0x38);
    inject_key(true, 'F', 0x21);
    inject_key(false, 0x12, 0x38);
    inject_key(true, 0x79, 0x44);
    inject_key(false, 0x79, 0x44);
    // Bit 29 (0x20000000) says that Alt is held. F gets it; the release of Alt and F10 do not,
    // although F10 is a system key even by itself.
    const u32 expect[][2] = {{0x104, 0x20380001},
                             {0x104, 0x20210001},
                             {0x105, 0xC0380001},
                             {0x104, 0x00440001},
                             {0x105, 0xC0440001}};
    ASSERT_EQ(ring_count, 5u);
    for (u32 i = 0; i < 5; ++i) {
        EXPECT_EQ(message_ring[i].message, expect[i][0]) << i;
        EXPECT_EQ(message_ring[i].lparam, expect[i][1]) << i;
    }
}

TEST_F(Input, ToggleFlipsOnEachFreshPress) {
    inject_key(true, 0x14, 0);
    inject_key(true, 0x14, 0);
    // The second press without a release is a repeat and leaves the toggle alone: 0x81 is down and
    // on. After a release the next press turns it off, 0x80.
    EXPECT_EQ(key_state[0x14], 0x81);
    inject_key(false, 0x14, 0);
    inject_key(true, 0x14, 0);
    EXPECT_EQ(key_state[0x14], 0x80);
    inject_key(true, 0xA0, 0);
    inject_key(true, 0xA1, 0);
    inject_key(false, 0xA0, 0);
    EXPECT_EQ(key_state[0x10] & 0x80, 0);
    // Caps Lock on and Shift held: lower case.
    inject_key(false, 0x14, 0);
    inject_key(true, 0x14, 0);
    EXPECT_EQ(key_to_char('A', 1), static_cast<u32>('a'));
}

TEST_F(Input, MouseRoutingCaptureAndDisabledChildren) {
    const u32 top = create("Rec", kWsVisible, 100, 100, 200, 200);
    // The disabled child covers 110 to 160 on the screen, under the click at 120. The click passes
    // through to top, with coordinates from top's corner: 20, 20.
    create("Rec", kWsVisible | kWsChild | 0x08000000, 10, 10, 50, 50, top);
    inject_mouse(0x201, 120, 120);
    ASSERT_EQ(ring_count, 1u);
    EXPECT_EQ(message_ring[0].window, top);
    EXPECT_EQ(message_ring[0].wparam, 1u);
    EXPECT_EQ(message_ring[0].lparam, (20u << 16) | 20u);
    inject_mouse(0x200, 130, 130);
    EXPECT_EQ(message_ring[1].wparam, 1u);
    inject_mouse(0x202, 130, 130);
    EXPECT_EQ(message_ring[2].wparam, 0u);
    call("SetCapture", {top});
    // The point lies outside top, whose corner is at 100,100, so the client point is -50,-40,
    // packed as signed 16-bit halves; pt keeps the screen point. Without capture, 5,5 hits no
    // window and queues nothing.
    inject_mouse(0x200, 50, 60);
    EXPECT_EQ(message_ring[3].window, top);
    EXPECT_EQ(message_ring[3].lparam,
              (static_cast<u32>(-40) << 16) | (static_cast<u32>(-50) & 0xFFFF));
    EXPECT_EQ(message_ring[3].pt_x, 50);
    call("ReleaseCapture", {});
    inject_mouse(0x200, 5, 5);
    EXPECT_EQ(ring_count, 4u);
}

TEST_F(Input, KeyToChar) {
    struct Case {
        u32 vk, shift, ch;
    } cases[] = {{0xBA, 0, ';'}, {0xBA, 1, ':'}, {0x65, 0, '5'}, {0x65, 1, '5'}, {0x70, 0, 0},
                 {'0', 1, ')'},  {0xDE, 1, '"'}, {0x0D, 0, 13},  {0x6F, 0, '/'}, {'Z', 0, 'z'}};
    for (const Case& c : cases) EXPECT_EQ(key_to_char(c.vk, c.shift), c.ch) << c.vk;
}

}  // namespace

namespace {

TEST_F(Messages, StatisticsEveryTwoSeconds) {
    setenv("HLE_MSG_STATS", "1", 1);
    setenv("HLE_PEEK_NAP", "0", 1);
    const u32 h = create("Rec", 0, 0, 0, 10, 10);
    call("SetTimer", {h, 3, 5000, 0});
    testing::internal::CaptureStderr();
    // The range 1 to 2 matches nothing waiting, so this counts as an empty poll, and the first one
    // is reported at once.
    peek(h, 1, 2, 1);
    call("PostMessageA", {0, kWmUser, 1, 2});
    // Retrieved 1 ms after the first, so it is counted but not yet reported; it turns up in the
    // next report, more than 2 seconds later, as the 0x400 x1 beside 0x401.
    call("PostMessageA", {0, kWmUser, 1, 2});
    peek();
    advance_us(1000);
    peek();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[msg] 1 empty polls (window 0x10010, range 0x1-0x2, remove 1), 1 timers, 0 due, "
              "queue 0\n"
              "[msg]   timer window 0x10010 id 0x3 every 5000 ms, due in 5000 ms, window alive\n"
              "[msg] 1 messages: 0x400 x1 (last to window 0x0 w 0x1 l 0x2)\n");
    testing::internal::CaptureStderr();
    advance_us(2001000);
    call("PostMessageA", {0, 0x401, 3, 4});
    peek();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[msg] 2 messages: 0x400 x1 0x401 x1 (last to window 0x0 w 0x3 l 0x4)\n");
}

}  // namespace
