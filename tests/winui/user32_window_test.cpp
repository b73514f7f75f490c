// The window manager core: handles, creation and its message order, the
// failed creation, move and size, the desktop resize, the hit test and
// sends across guest threads.
#include <algorithm>
#include <iterator>
#include <thread>

#include "runtime/guest_access.h"
#include "runtime/kernel32_runtime.h"
#include "runtime/kernel32_thread.h"
#include "runtime/mach.h"
#include "tests/support/shim_harness.h"
#include "tests/winui/user32_fixture.h"

namespace {

constexpr u32 kWsChild = 0x40000000;
constexpr u32 kWsVisible = 0x10000000;
constexpr u32 kWsDisabled = 0x08000000;
constexpr u32 kCwUseDefault = 0x80000000;
constexpr u32 kWmUser = 0x400;

using WindowCore = User32Test;

// The slot a handle names, whatever its use count.
u32 slot(u32 handle) { return (handle >> 4) & 0x7FF; }

// Slots are reused lowest first, each time under a new handle: the slot's
// use count rides beside it, so the old handle names no window.
TEST_F(WindowCore, HandlesStartAt0x10010AndASlotsNextWindowGetsANewOne) {
    record_class();
    const u32 first = create("Rec", 0, 0, 0, 10, 10);
    EXPECT_EQ(first, 0x10010u);
    EXPECT_EQ(create("Rec", 0, 0, 0, 10, 10), 0x10020u);
    EXPECT_EQ(call("DestroyWindow", {first}), 1u);
    for (const u32 gone : {first, 0u, 0x12345u}) {
        set_last_error(0);
        EXPECT_EQ(call("DestroyWindow", {gone}), 0u) << std::hex << gone;
        EXPECT_EQ(get_last_error(), 1400u) << std::hex << gone;
    }
    const u32 again = create("Rec", 0, 0, 0, 10, 10);
    EXPECT_EQ(again, 0x30010u);
    EXPECT_FALSE(is_window(first));
    EXPECT_FALSE(is_window(0xFFF0));
    EXPECT_FALSE(is_window(0x10011));
    EXPECT_FALSE(is_window(again & 0xFFFF));
    EXPECT_FALSE(is_window(again | 0x8000));
}

// A slot whose use count has run out is passed over for good: its next
// handle would be one it has already had.
TEST_F(WindowCore, ASlotWhoseCountRunsOutIsSkipped) {
    record_class();
    window_table[1].uses = 0x3FFF;
    const u32 last = create("Rec", 0, 0, 0, 10, 10);
    EXPECT_EQ(last, 0x7FFF0010u);
    EXPECT_TRUE(is_window(last));
    call("DestroyWindow", {last});
    EXPECT_EQ(create("Rec", 0, 0, 0, 10, 10), 0x10020u);
    EXPECT_EQ(create("Rec", 0, 0, 0, 10, 10), 0x10030u);
    EXPECT_FALSE(is_window(0x10010));
}

TEST_F(WindowCore, UseDefaultPlacesAtOriginWithTheDesktopSize) {
    record_class();
    const u32 h =
        create("Rec", 0, static_cast<i32>(kCwUseDefault), 100, static_cast<i32>(kCwUseDefault), 5);
    const WindowRecord* w = window_record(h);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->x, 0);
    EXPECT_EQ(w->y, 0);
    EXPECT_EQ(w->width, 640);
    EXPECT_EQ(w->height, 480);
}

TEST_F(WindowCore, BuiltinClassesResolveByNameAndAtom) {
    const u32 by_name = create("button", 0, 0, 0, 10, 10);
    ASSERT_NE(by_name, 0u);
    EXPECT_EQ(window_record(by_name)->class_kind, 3u);
    const u32 by_atom = call("CreateWindowExA", {0, 0x80, 0, 0, 0, 0, 10, 10, 0, 0, 0, 0});
    ASSERT_NE(by_atom, 0u);
    EXPECT_EQ(window_record(by_atom)->class_kind, 3u);

    testing::internal::CaptureStderr();
    const ShimCall c = call_stdcall("CreateWindowExA",
                                    {0, put_guest_string("NoSuch"), 0, 0, 0, 0, 1, 1, 0, 0, 0, 0});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[user32] CreateWindowEx: no class NoSuch\n");
    EXPECT_EQ(c.eax, 0u);
    EXPECT_EQ(c.last_error, 1407u);
}

TEST_F(WindowCore, CreationMessageOrder) {
    record_class();
    const u32 top = create("Rec", kWsVisible, 0, 0, 100, 100);
    EXPECT_EQ(message_ids(delivered), (std::vector<u32>{0x81, 0x01, 0x18}));
    EXPECT_EQ(delivered[2], (Delivered{top, 0x18, 1, 0}));
    EXPECT_EQ(active_window, top);
    const WindowRecord* w = window_record(top);
    EXPECT_EQ(w->paint_pending, 1);
    EXPECT_EQ(w->update_right, 100);

    delivered.clear();
    const u32 child = create("Rec", kWsChild | kWsVisible, 5, 5, 10, 10, top, 7);
    // The parent hears of the child between its creation and its showing.
    EXPECT_EQ(delivered, (std::vector<Delivered>{{child, 0x81, 0, delivered[0].lparam},
                                                 {child, 0x01, 0, delivered[0].lparam},
                                                 {top, 0x210, (7u << 16) + 1, child},
                                                 {child, 0x18, 1, 0}}));
    EXPECT_EQ(active_window, top);
    // No WM_SIZE, WM_MOVE or focus at creation.
    EXPECT_EQ(focus_window, 0u);

    delivered.clear();
    create("Rec", kWsChild, 0, 0, 1, 1, top, 8, /*ex_style=*/4);
    EXPECT_EQ(message_ids(delivered), (std::vector<u32>{0x81, 0x01}));
}

TEST_F(WindowCore, CreateStructCarriesTheArguments) {
    record_class();
    u32 cs[12] = {};
    recorder_answer = [&](u32, u32 m, u32, u32 l) -> u32 {
        if (m == 0x01) guest_copy_in(cs, l, sizeof cs);
        return m == 0x81 ? 1 : 0;
    };
    create("Rec", 0x00CF0000, 3, 4, 50, 60, 0, 0, 0x8, "Hello");
    EXPECT_EQ(cs[1], 0x400000u);
    EXPECT_EQ(cs[4], 60u);
    EXPECT_EQ(cs[5], 50u);
    EXPECT_EQ(cs[6], 4u);
    EXPECT_EQ(cs[7], 3u);
    EXPECT_EQ(cs[8], 0x00CF0000u);
    EXPECT_EQ(read_guest_string(cs[9]), "Hello");
    EXPECT_EQ(read_guest_string(cs[10]), "Rec");
    EXPECT_EQ(cs[11], 0x8u);
}

TEST_F(WindowCore, CreateAnsweringMinusOneLeavesNothing) {
    record_class();
    recorder_answer = [](u32, u32 m, u32, u32) -> u32 { return m == 0x01 ? 0xFFFFFFFF : 0; };
    EXPECT_EQ(create("Rec", kWsVisible, 0, 0, 10, 10), 0u);
    EXPECT_EQ(message_ids(delivered), (std::vector<u32>{0x81, 0x01}));
    EXPECT_FALSE(is_window(0x10010));
    EXPECT_EQ(active_window, 0u);
}

// What WM_CREATE pointed at its window before failing goes with it: the
// window that takes the slot next inherits no focus, capture, timer or
// queued message.
TEST_F(WindowCore, FailedCreationLeavesNoFocusCaptureTimerOrMessage) {
    record_class();
    bool failing = true;
    recorder_answer = [&](u32 h, u32 m, u32, u32) -> u32 {
        if (m != 0x01 || !failing) return 0;
        focus_window = h;  // as SetFocus, without its messages
        capture_window = h;
        call("SetTimer", {h, 7, 10, 0});
        call("PostMessageA", {h, kWmUser, 0, 0});
        return 0xFFFFFFFF;
    };
    EXPECT_EQ(create("Rec", 0, 0, 0, 10, 10), 0u);
    failing = false;
    const u32 next = create("Rec", 0, 0, 0, 10, 10);
    ASSERT_EQ(slot(next), 1u);
    EXPECT_NE(focus_window, next);
    EXPECT_NE(capture_window, next);
    for (const WindowTimer& timer : timer_table) EXPECT_FALSE(timer.used && timer.window == next);
    MessageRecord m;
    EXPECT_FALSE(get_queued_message(&m, next, kWmUser, kWmUser, true));
}

// Windows made while WM_CREATE ran must not outlive the window that failed:
// the next window in the freed slot would otherwise inherit them.
TEST_F(WindowCore, FailedCreationTakesItsChildrenAndOwnedWindowsWithIt) {
    record_class();
    u32 child = 0, owned = 0;
    bool failing = true, inside = false;
    recorder_answer = [&](u32 h, u32 m, u32, u32) -> u32 {
        if (m != 0x01 || !failing || inside) return 0;
        inside = true;
        child = create_window(0, "Rec", nullptr, kWsChild | kWsVisible, 0, 0, 5, 5, h, 1, 0, 0);
        owned = create_window(0, "Rec", nullptr, 0, 0, 0, 5, 5, h, 0, 0, 0);
        return 0xFFFFFFFF;
    };
    EXPECT_EQ(create("Rec", 0, 0, 0, 10, 10), 0u);
    ASSERT_NE(child, 0u);
    EXPECT_FALSE(is_window(child));
    EXPECT_FALSE(is_window(owned));
    // The children heard of their end; the failed window itself did not.
    EXPECT_EQ(only({0x02}), (std::vector<Delivered>{{child, 2, 0, 0}, {owned, 2, 0, 0}}));

    failing = false;
    const u32 next = create("Rec", 0, 0, 0, 10, 10);
    EXPECT_EQ(slot(next), 1u);
    EXPECT_EQ(call("GetWindow", {next, 5}), 0u);
    EXPECT_EQ(call("GetTopWindow", {next}), 0u);
}

// While a window goes, a procedure told of its children's end may hang
// another window below it in a slot the teardown has passed: a new child is
// refused, a window moved below goes too, and no window is left naming the
// slot's next occupant as its parent or owner.
TEST_F(WindowCore, ATeardownTakesWhatIsHungBelowOnTheWay) {
    struct Case {
        const char* what;
        bool move_below;  // else make a new child
    } cases[] = {{"a child made", false}, {"a window moved below", true}};
    record_class();
    for (const Case& c : cases) {
        const u32 top = create("Rec", 0, 0, 0, 10, 10);
        const u32 lower = create("Rec", 0, 0, 0, 10, 10);
        const u32 child = create("Rec", kWsChild, 0, 0, 5, 5, top);
        ASSERT_LT(lower, child);
        if (!c.move_below) call("DestroyWindow", {lower});
        u32 made = 0xFFFF, error = 0;
        recorder_answer = [&](u32 h, u32 m, u32, u32) -> u32 {
            if (h != child || m != 0x02) return 0;
            if (c.move_below) {
                window_record(lower)->owner = top;  // as SetWindowLongA(GWL_HWNDPARENT)
            } else {
                set_last_error(0);
                made = create_window(0, "Rec", nullptr, kWsChild, 0, 0, 2, 2, top, 0, 0, 0);
                error = get_last_error();
            }
            return 0;
        };
        EXPECT_EQ(call("DestroyWindow", {top}), 1u) << c.what;
        recorder_answer = nullptr;
        if (!c.move_below) {
            EXPECT_EQ(made, 0u) << c.what;
            EXPECT_EQ(error, 1400u) << c.what;
        }
        for (const u32 h : {top, lower, child}) EXPECT_FALSE(is_window(h)) << c.what;
        const u32 next = create("Rec", 0, 0, 0, 10, 10);
        EXPECT_EQ(slot(next), slot(top)) << c.what;
        for (const WindowRecord& w : window_table)
            if (w.used) {
                EXPECT_EQ(parent_or_owner(w.handle), 0u) << c.what;
            }
        call("DestroyWindow", {next});
    }
}

// A window can go while its own DestroyWindow waits in WM_DESTROY (its
// thread ends meanwhile), and a new window can take its slot before the
// wait is over: the rest of the teardown leaves the new window and its
// children alone.
TEST_F(WindowCore, ATeardownLeavesTheNextWindowUnderItsHandleAlone) {
    record_class();
    const u32 going = create("Rec", 0, 0, 0, 10, 10);
    u32 next = 0, below = 0;
    recorder_answer = [&](u32 h, u32 m, u32, u32) -> u32 {
        if (h != going || m != 0x02 || next) return 0;
        thread_end_hook(current_guest_thread_id());
        next = create_window(0, "Rec", nullptr, 0, 0, 0, 10, 10, 0, 0, 0, 0);
        below = create_window(0, "Rec", nullptr, kWsChild, 0, 0, 5, 5, next, 0, 0, 0);
        return 0;
    };
    call("DestroyWindow", {going});
    recorder_answer = nullptr;
    ASSERT_EQ(slot(next), slot(going));
    EXPECT_NE(next, going);
    EXPECT_TRUE(is_window(next));
    EXPECT_TRUE(is_window(below));
    EXPECT_EQ(parent_or_owner(below), next);
    // The old window heard WM_DESTROY; the new one nothing of its end.
    EXPECT_EQ(only({0x02, 0x82}), (std::vector<Delivered>{{going, 2, 0, 0}}));
}

// A parent or owner that fails the handle test makes no window and takes no
// slot: the next window would otherwise adopt the orphan, or the orphan in
// the freed slot be its own parent. The desktop stays a parent as before.
TEST_F(WindowCore, NoWindowIsMadeBelowOneThatIsGone) {
    record_class();
    const u32 ended = new_guest_thread_id();
    const u32 of_ended = create("Rec", 0, 0, 0, 10, 10);
    const u32 keep = create("Rec", 0, 0, 0, 10, 10);
    const u32 destroyed = create("Rec", 0, 0, 0, 10, 10);
    call("DestroyWindow", {destroyed});
    window_record(of_ended)->owner_thread = ended;
    thread_end_hook(ended);
    ASSERT_FALSE(is_window(of_ended));
    for (const u32 gone : {destroyed, of_ended, 0x12345u, 0xFFFFu, keep + 1}) {
        for (const u32 style : {kWsChild, 0u}) {
            set_last_error(0);
            EXPECT_EQ(create("Rec", style, 0, 0, 5, 5, gone), 0u) << std::hex << gone;
            EXPECT_EQ(get_last_error(), 1400u) << std::hex << gone;
        }
    }
    const u32 next = create("Rec", 0, 0, 0, 10, 10);
    EXPECT_EQ(slot(next), slot(of_ended));
    EXPECT_EQ(call("GetWindow", {next, 5}), 0u);
    EXPECT_EQ(slot(create("Rec", 0, 0, 0, 10, 10)), slot(destroyed));
    for (const WindowRecord& w : window_table)
        if (w.used) {
            EXPECT_EQ(parent_or_owner(w.handle), 0u) << std::hex << w.handle;
        }
    const u32 on_desktop = create("Rec", kWsChild, 0, 0, 5, 5, 0xFFF0);
    EXPECT_NE(on_desktop, 0u);
    EXPECT_EQ(parent_or_owner(on_desktop), 0xFFF0u);
}

// GWL_HWNDPARENT takes none, the desktop or a live window, but never the
// window itself, one that is gone or one that is going.
TEST_F(WindowCore, GwlHwndParentTakesNoWindowThatIsGoneGoingOrItself) {
    record_class();
    const u32 w = create("Rec", 0, 0, 0, 10, 10);
    const u32 other = create("Rec", 0, 0, 0, 10, 10);
    const u32 gone = create("Rec", 0, 0, 0, 10, 10);
    call("DestroyWindow", {gone});
    const u32 going = create("Rec", 0, 0, 0, 10, 10);
    u32 during = 0xFFFF, during_error = 0;
    recorder_answer = [&](u32 h, u32 m, u32, u32) -> u32 {
        if (h != going || m != 0x02) return 0;
        set_last_error(0);
        during = call("SetWindowLongA", {w, 0xFFFFFFF8, going});
        during_error = get_last_error();
        return 0;
    };
    call("DestroyWindow", {going});
    recorder_answer = nullptr;
    EXPECT_EQ(during, 0u);
    EXPECT_EQ(during_error, 1400u);
    EXPECT_EQ(parent_or_owner(w), 0u);
    for (const u32 refused : {w, gone, 0x12345u}) {
        set_last_error(0);
        EXPECT_EQ(call("SetWindowLongA", {w, 0xFFFFFFF8, refused}), 0u) << std::hex << refused;
        EXPECT_EQ(get_last_error(), 1400u) << std::hex << refused;
        EXPECT_EQ(parent_or_owner(w), 0u) << std::hex << refused;
    }
    for (const u32 taken : {other, 0xFFF0u, 0u}) {
        call("SetWindowLongA", {w, 0xFFFFFFF8, taken});
        EXPECT_EQ(parent_or_owner(w), taken) << std::hex << taken;
    }
}

// DestroyWindow never waits on another thread: another thread's window below
// the one destroyed leaves the tree at once, with what is below it; the
// destroying thread's own windows hear of their end as before. Another
// thread's window itself is that thread's to destroy.
TEST_F(WindowCore, DestroyWindowWaitsForNoOtherThread) {
    record_class();
    const u32 worker = new_guest_thread_id();
    const u32 top = create("Rec", 0, 0, 0, 20, 20);
    const u32 mine = create("Rec", kWsChild, 0, 0, 5, 5, top);
    const u32 theirs = create("Rec", kWsChild, 0, 0, 5, 5, top);
    const u32 below_theirs = create("Rec", kWsChild, 0, 0, 2, 2, theirs);
    const u32 owned = create("Rec", 0, 0, 0, 5, 5, top);
    const u32 apart = create("Rec", 0, 0, 0, 5, 5);
    for (const u32 h : {theirs, owned, apart}) window_record(h)->owner_thread = worker;
    delivered.clear();

    set_last_error(0);
    EXPECT_EQ(call("DestroyWindow", {apart}), 0u);
    EXPECT_EQ(get_last_error(), 5u);
    EXPECT_TRUE(is_window(apart));

    EXPECT_EQ(call("DestroyWindow", {top}), 1u);
    for (const u32 h : {top, mine, theirs, below_theirs, owned})
        EXPECT_FALSE(is_window(h)) << std::hex << h;
    EXPECT_TRUE(is_window(apart));
    EXPECT_EQ(only({0x02, 0x82}),
              (std::vector<Delivered>{
                  {mine, 2, 0, 0}, {mine, 0x82, 0, 0}, {top, 2, 0, 0}, {top, 0x82, 0, 0}}));
    EXPECT_TRUE(naps().empty());
    for (const SendSlot& slot : send_slots) EXPECT_EQ(slot.state, 0u);
}

// The windows that left the tree hear WM_DESTROY then WM_NCDESTROY from
// their own thread as it next reads its queue, and only then give their
// slots back. Until then they are no window to anyone (no parent, no child,
// no look-up), nor to another thread while they hear it, posting to one
// still answers TRUE, and no new window takes their slots. A thread that
// ends before it reads takes its own without messages; one that has ended
// already leaves none behind.
TEST_F(WindowCore, WindowsThatLeftTheTreeHearOfItFromTheirOwnThread) {
    record_class();
    const u32 main_thread = current_guest_thread_id();
    struct Case {
        const char* what;
        bool worker_reads;
        bool ended_before;
    } cases[] = {
        {"the worker reads its queue", true, false},
        {"the worker ends before it reads", false, false},
        {"the worker had ended", false, true},
    };
    for (const Case& c : cases) {
        const u32 worker = new_guest_thread_id();
        const u32 top = create("Rec", 0, 0, 0, 20, 20);
        const u32 theirs = create("Rec", kWsChild | kWsVisible, 0, 0, 5, 5, top);
        const u32 below = create("Rec", kWsChild, 0, 0, 2, 2, theirs);
        const u32 owned = create("Rec", 0, 0, 0, 5, 5, theirs);
        // Its windows as though made by the worker (and, had it ended, so
        // long before its end that they are still here).
        if (c.ended_before) thread_end_hook(worker);
        for (const u32 h : {theirs, owned}) window_record(h)->owner_thread = worker;
        focus_window = theirs;
        call("SetTimer", {theirs, 1, 10, 0});
        delivered.clear();
        delivered_threads.clear();
        EXPECT_EQ(call("DestroyWindow", {top}), 1u) << c.what;
        for (const u32 h : {top, theirs, below, owned}) {
            EXPECT_FALSE(is_window(h)) << c.what << std::hex << h;
            EXPECT_EQ(call("GetParent", {h}), 0u) << c.what;
        }
        EXPECT_EQ(focus_window, 0u) << c.what;
        for (const WindowTimer& t : timer_table) EXPECT_FALSE(t.used) << c.what;
        EXPECT_EQ(only({0x02, 0x82}), (std::vector<Delivered>{{top, 2, 0, 0}, {top, 0x82, 0, 0}}))
            << c.what;
        EXPECT_EQ(call("PostMessageA", {theirs, kWmUser, 0, 0}), 1u) << c.what;
        const u32 next = create("Rec", 0, 0, 0, 10, 10);
        EXPECT_EQ(slot(next), slot(top)) << c.what;
        const u32 second = create("Rec", 0, 0, 0, 10, 10);
        if (c.ended_before) {
            // Nothing of the worker is left to wait for.
            EXPECT_EQ(slot(second), slot(theirs)) << c.what;
            EXPECT_EQ(only({0x02, 0x82}).size(), 2u) << c.what;
            call("DestroyWindow", {second});
            call("DestroyWindow", {next});
            continue;
        }
        for (const u32 h : {theirs, below, owned}) EXPECT_NE(slot(second), slot(h)) << c.what;
        delivered.clear();
        delivered_threads.clear();
        MessageRecord m;
        // The main thread's read gives its own window below the worker's its end.
        get_queued_message(&m, 0, 0, 0, false);
        EXPECT_EQ(only({0x02, 0x82}),
                  (std::vector<Delivered>{{below, 2, 0, 0}, {below, 0x82, 0, 0}}))
            << c.what;
        delivered.clear();
        delivered_threads.clear();
        set_guest_thread_id(worker);
        if (c.worker_reads) {
            // While it hears of its end the window is its own thread's only.
            std::vector<std::pair<bool, bool>> seen;
            recorder_answer = [&](u32 w, u32 m, u32 wp, u32 lp) -> u32 {
                if (m == 0x02 || m == 0x82) {
                    const bool to_worker = is_window(w);
                    set_guest_thread_id(main_thread);
                    seen.emplace_back(to_worker, is_window(w));
                    set_guest_thread_id(worker);
                }
                return default_window_proc(w, m, wp, lp);
            };
            get_queued_message(&m, 0, 0, 0, true);
            recorder_answer = nullptr;
            EXPECT_EQ(only({0x02, 0x82}), (std::vector<Delivered>{{theirs, 2, 0, 0},
                                                                  {theirs, 0x82, 0, 0},
                                                                  {owned, 2, 0, 0},
                                                                  {owned, 0x82, 0, 0}}))
                << c.what;
            for (const u32 t : delivered_threads) EXPECT_EQ(t, worker) << c.what;
            EXPECT_EQ(seen, (std::vector<std::pair<bool, bool>>(4, {true, false}))) << c.what;
            // The second read has nothing left to tell.
            delivered.clear();
            get_queued_message(&m, 0, 0, 0, true);
            EXPECT_TRUE(only({0x02, 0x82}).empty()) << c.what;
        } else {
            thread_end_hook(worker);
            EXPECT_TRUE(delivered.empty()) << c.what;
        }
        set_guest_thread_id(main_thread);
        for (const u32 h : {theirs, below, owned}) EXPECT_FALSE(is_window(h)) << c.what;
        // Their slots are free again, the lowest first.
        EXPECT_EQ(slot(create("Rec", 0, 0, 0, 10, 10)), slot(theirs)) << c.what;
        for (const WindowRecord& w : window_table)
            if (w.used) call("DestroyWindow", {w.handle});
    }
}

// A procedure that hangs a new window below its owner at every WM_DESTROY
// (here straight into the table, as nothing in the shims lets it) gets a
// few rounds; then the rest goes without messages, and DestroyWindow ends.
TEST_F(WindowCore, ATeardownThatKeepsRegrowingEnds) {
    record_class();
    const u32 top = create("Rec", 0, 0, 0, 10, 10);
    create("Rec", 0, 0, 0, 5, 5, top);
    std::vector<u32> made;
    recorder_answer = [&](u32 h, u32 m, u32, u32) -> u32 {
        if (m != 0x02 || made.size() > 1000) return 0;
        const u32 next = create_window(0, "Rec", nullptr, 0, 0, 0, 2, 2, 0, 0, 0, 0);
        if (next) {
            window_record(next)->owner = top;
            made.push_back(next);
        }
        (void)h;
        return 0;
    };
    EXPECT_EQ(call("DestroyWindow", {top}), 1u);
    recorder_answer = nullptr;
    EXPECT_LT(made.size(), 50u);
    EXPECT_FALSE(is_window(top));
    for (const WindowRecord& w : window_table)
        if (w.used) {
            EXPECT_EQ(parent_or_owner(w.handle), 0u) << std::hex << w.handle;
        }
}

TEST_F(WindowCore, CbtHookVetoesCreation) {
    record_class();
    call("SetWindowsHookExA", {5, callback_thunk(), 0, 0});
    // The test callback answers 1: a veto.
    EXPECT_EQ(create("Rec", 0, 0, 0, 10, 10), 0u);
    ASSERT_EQ(callbacks.size(), 1u);
    EXPECT_EQ(callbacks[0].window, 3u);
    EXPECT_EQ(callbacks[0].message, 0x10010u);
    EXPECT_TRUE(delivered.empty());
    EXPECT_FALSE(is_window(0x10010));
}

TEST_F(WindowCore, SetWindowPosSendsSizeThenMove) {
    record_class();
    const u32 h = create("Rec", 0, 0, 0, 10, 10);
    delivered.clear();
    set_window_pos(window_record(h), 5, 6, 70, 80, true, true);
    EXPECT_EQ(delivered,
              (std::vector<Delivered>{{h, 5, 0, (80u << 16) | 70}, {h, 3, 0, (6u << 16) | 5}}));
    delivered.clear();
    set_window_pos(window_record(h), 5, 6, 70, 80, true, false);
    EXPECT_EQ(message_ids(delivered), (std::vector<u32>{3}));
    EXPECT_EQ(window_record(h)->paint_pending, 1);
}

TEST_F(WindowCore, DropDownComboKeepsItsHeightAndRecordsTheListHeight) {
    const u32 h = create("ComboBox", 2 /* CBS_DROPDOWN */, 0, 0, 100, 21);
    set_window_pos(window_record(h), 0, 0, 100, 150, false, true);
    EXPECT_EQ(window_record(h)->height, 21);
    EXPECT_EQ(window_record(h)->control_state[kControlDropHeight], 150u);
    const u32 simple = create("ComboBox", 1, 0, 0, 100, 21);
    set_window_pos(window_record(simple), 0, 0, 100, 150, false, true);
    EXPECT_EQ(window_record(simple)->height, 150);
}

TEST_F(WindowCore, DisplayModeResizesOnlyFullScreenWindows) {
    record_class();
    const u32 full = create("Rec", 0, 0, 0, 640, 480);
    const u32 small = create("Rec", 0, 0, 0, 320, 200);
    delivered.clear();
    resize_desktop_windows(800, 600);
    EXPECT_EQ(delivered,
              (std::vector<Delivered>{{full, 5, 0, (600u << 16) | 800}, {full, 3, 0, 0}}));
    EXPECT_EQ(window_record(small)->width, 320);
    EXPECT_EQ(call("GetSystemMetrics", {0}), 800u);
}

TEST_F(WindowCore, HitTest) {
    record_class();
    const u32 a = create("Rec", kWsVisible, 0, 0, 100, 100);
    const u32 b = create("Rec", kWsVisible, 50, 50, 100, 100);
    const u32 child = create("Rec", kWsVisible | kWsChild, 10, 10, 20, 20, a);
    const u32 label = create("Static", kWsVisible | kWsChild, 40, 10, 20, 20, a);
    const u32 off = create("Rec", kWsVisible | kWsChild | kWsDisabled, 10, 40, 20, 20, a);
    const u32 hidden = create("Rec", kWsChild, 70, 10, 20, 20, a);
    struct Case {
        i32 x, y;
        u32 window;
        i32 cx, cy;
    } cases[] = {
        {60, 60, b, 10, 10},    // the later of two overlapping windows
        {15, 15, child, 5, 5},  // a child over its parent
        {45, 15, a, 45, 15},    // a static control lets the point through
        {15, 45, a, 15, 45},    // so does a disabled one
        {75, 15, a, 75, 15},    // and a hidden one
        {200, 200, 0, -1, -1},
    };
    (void)hidden;
    (void)label;
    (void)off;
    for (const Case& c : cases) {
        i32 cx = -1, cy = -1;
        EXPECT_EQ(hit_test(c.x, c.y, &cx, &cy), c.window) << c.x << "," << c.y;
        EXPECT_EQ(cx, c.cx);
        EXPECT_EQ(cy, c.cy);
    }
}

TEST_F(WindowCore, SendFromAnotherGuestThreadRunsOnTheWindowsThread) {
    record_class();
    const u32 main_thread = current_guest_thread_id();
    const u32 h = create("Rec", 0, 0, 0, 10, 10);
    recorder_answer = [](u32, u32 m, u32 w, u32) -> u32 { return m == kWmUser ? w * 2 : 0; };
    u32 answer = 0, sender = 0;
    std::thread t = guest_thread([&] {
        sender = current_guest_thread_id();
        answer = send_message(h, kWmUser, 21, 0);
    });
    MessageRecord m;
    while (delivered.empty() || delivered.back().message != kWmUser) {
        EXPECT_FALSE(get_queued_message(&m, 0, 0, 0, true));
        mach_block();
        std::this_thread::yield();
        mach_unblock();
    }
    join_unlocked(t);
    EXPECT_EQ(answer, 42u);
    EXPECT_NE(sender, main_thread);
    EXPECT_EQ(delivered_threads.back(), main_thread);
    for (const SendSlot& s : send_slots) EXPECT_EQ(s.state, 0u);
}

TEST_F(WindowCore, ALongCrossThreadSendSaysSoOnce) {
    record_class();
    const u32 h = create("Rec", 0, 0, 0, 10, 10);
    const u64 start = fake_now_us;
    testing::internal::CaptureStderr();
    std::thread t = guest_thread([&] { send_message(h, kWmUser, 0, 0); });
    MessageRecord m;
    const auto let_it_run = [] {
        mach_block();
        std::this_thread::yield();
        mach_unblock();
    };
    // The send's own naps move the clock 200 us each, which a loaded machine
    // makes slow: once the send waits (its start taken under the lock this
    // thread now holds), the clock is moved on here too, then the send naps
    // twice more to see its 5 s gone.
    const auto sending = [] {
        return std::any_of(std::begin(send_slots), std::end(send_slots),
                           [](const SendSlot& s) { return s.state == 1; });
    };
    while (!sending()) let_it_run();
    while (fake_now_us < start + 7000000) {
        advance_us(100000);
        let_it_run();
    }
    const size_t napped = naps().size();
    while (naps().size() < napped + 2) let_it_run();
    while (delivered.empty() || delivered.back().message != kWmUser) {
        get_queued_message(&m, 0, 0, 0, true);
        mach_block();
        std::this_thread::yield();
        mach_unblock();
    }
    join_unlocked(t);
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string line = "[user32] SendMessage 0400 to 10010 has waited 5 s for thread ";
    ASSERT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos) << log;
    for (u32 us : naps()) EXPECT_EQ(us, 200u);
}

// A thread that has ended answers nothing: its windows go with it, without
// a message, and no send waits for it, whether it was sent before the end
// (waiting, or taken up when the thread ended inside the procedure) or after.
TEST_F(WindowCore, NoSendWaitsForAThreadThatHasEnded) {
    record_class();
    const u32 ended = new_guest_thread_id();
    struct Case {
        const char* what;
        bool sent_before_the_end;
        bool taken_up;
    } cases[] = {
        {"sent after the end", false, false},
        {"waiting when the thread ends", true, false},
        {"taken up when the thread ends", true, true},
    };
    for (const Case& c : cases) {
        const u32 parent = create("Rec", 0, 0, 0, 10, 10);
        const u32 child = create("Rec", kWsChild, 0, 0, 5, 5, parent);
        window_record(parent)->owner_thread = ended;
        window_record(child)->owner_thread = ended;
        capture_window = child;
        call("SetTimer", {parent, 1, 10, 0});
        delivered.clear();
        u32 answer = 0xFFFF, error = 0;
        std::thread t;
        auto send = [&] {
            set_last_error(0);
            answer = call("SendMessageA", {parent, kWmUser, 1, 2});
            error = get_last_error();
        };
        if (c.sent_before_the_end) {
            t = guest_thread(send);
            while (send_slots[0].state != 1) {
                mach_block();
                std::this_thread::yield();
                mach_unblock();
            }
            // The procedure has it when the thread ends (ExitThread inside it).
            if (c.taken_up) send_slots[0].state = 3;
        }
        ASSERT_NE(thread_end_hook, nullptr);
        thread_end_hook(ended);
        if (c.sent_before_the_end)
            join_unlocked(t);
        else
            send();
        EXPECT_EQ(answer, 0u) << c.what;
        EXPECT_EQ(error, 1400u) << c.what;
        EXPECT_FALSE(is_window(parent)) << c.what;
        EXPECT_FALSE(is_window(child)) << c.what;
        EXPECT_EQ(capture_window, 0u) << c.what;
        EXPECT_TRUE(delivered.empty()) << c.what;
        for (const SendSlot& s : send_slots) EXPECT_EQ(s.state, 0u) << c.what;
        for (const WindowTimer& timer : timer_table) EXPECT_FALSE(timer.used) << c.what;
    }
}

// The windows of live threads below or owned by an ended thread's window, and
// theirs in turn, leave the tree with it at once: the end waits on no
// thread. Each hears WM_DESTROY then WM_NCDESTROY from its own thread at
// that thread's next read; one of an ended thread goes without a word. The
// live threads' other windows stay.
TEST_F(WindowCore, AnEndedThreadsTreeHearsOfItFromEachLiveThread) {
    record_class();
    const u32 main_thread = current_guest_thread_id();
    const u32 ended = new_guest_thread_id(), other = new_guest_thread_id();
    const u32 gone_before = new_guest_thread_id();
    thread_end_hook(gone_before);
    const u32 gone = create("Rec", 0, 0, 0, 10, 10);
    const u32 below = create("Rec", kWsChild, 0, 0, 5, 5, gone);
    const u32 further = create("Rec", kWsChild, 0, 0, 2, 2, below);
    const u32 owned = create("Rec", 0, 0, 0, 5, 5, gone);
    const u32 orphan = create("Rec", 0, 0, 0, 5, 5, gone);
    const u32 mine = create("Rec", 0, 0, 0, 10, 10);
    window_record(gone)->owner_thread = ended;
    window_record(below)->owner_thread = other;
    window_record(orphan)->owner_thread = gone_before;
    delivered.clear();
    thread_end_hook(ended);
    for (const u32 h : {gone, below, further, owned, orphan})
        EXPECT_FALSE(is_window(h)) << std::hex << h;
    EXPECT_TRUE(is_window(mine));
    EXPECT_TRUE(delivered.empty());
    MessageRecord m;
    get_queued_message(&m, 0, 0, 0, false);
    EXPECT_EQ(only({0x02, 0x82}), (std::vector<Delivered>{{owned, 2, 0, 0},
                                                          {owned, 0x82, 0, 0},
                                                          {further, 2, 0, 0},
                                                          {further, 0x82, 0, 0}}));
    delivered.clear();
    set_guest_thread_id(other);
    get_queued_message(&m, 0, 0, 0, false);
    set_guest_thread_id(main_thread);
    EXPECT_EQ(only({0x02, 0x82}),
              (std::vector<Delivered>{{below, 2, 0, 0}, {below, 0x82, 0, 0}}));
    EXPECT_EQ(delivered_threads.back(), other);
}

// Another thread's window below one being destroyed hears of its end only
// once that window's WM_NCDESTROY has been sent, whenever its thread reads
// its queue meanwhile; and at once when the destroying thread ends inside
// its WM_DESTROY.
TEST_F(WindowCore, AnotherThreadsChildHearsOfItsEndAfterItsParent) {
    record_class();
    const u32 main_thread = current_guest_thread_id();
    struct Case {
        const char* what;
        u32 read_in;  // the message of the parent's during which the worker reads
        bool parent_thread_ends;
    } cases[] = {
        {"the worker reads during the parent's WM_DESTROY", 0x02, false},
        {"the worker reads during the parent's WM_NCDESTROY", 0x82, false},
        {"the parent's thread ends in its WM_DESTROY", 0x02, true},
    };
    for (const Case& c : cases) {
        const u32 worker = new_guest_thread_id(), destroyer = new_guest_thread_id();
        set_guest_thread_id(destroyer);
        const u32 parent = create("Rec", 0, 0, 0, 20, 20);
        set_guest_thread_id(worker);
        // No WM_PARENTNOTIFY: it would wait for the destroyer's thread.
        const u32 child = create("Rec", kWsChild, 0, 0, 5, 5, parent, 0, 4);
        const u32 below = create("Rec", kWsChild, 0, 0, 2, 2, child);
        set_guest_thread_id(destroyer);
        std::vector<Delivered> heard_meanwhile;
        recorder_answer = [&](u32 h, u32 m, u32, u32) -> u32 {
            if (h != parent || m != c.read_in) return 0;
            if (c.parent_thread_ends) thread_end_hook(destroyer);
            const size_t before = delivered.size();
            set_guest_thread_id(worker);
            MessageRecord r;
            get_queued_message(&r, 0, 0, 0, false);
            set_guest_thread_id(destroyer);
            heard_meanwhile.assign(delivered.begin() + static_cast<std::ptrdiff_t>(before),
                                   delivered.end());
            return 0;
        };
        delivered.clear();
        EXPECT_EQ(call("DestroyWindow", {parent}), 1u) << c.what;
        recorder_answer = nullptr;
        const std::vector<Delivered> teardown{
            {child, 2, 0, 0}, {child, 0x82, 0, 0}, {below, 2, 0, 0}, {below, 0x82, 0, 0}};
        if (c.parent_thread_ends) {
            EXPECT_EQ(heard_meanwhile, teardown) << c.what;
            continue;
        }
        EXPECT_TRUE(heard_meanwhile.empty()) << c.what;
        EXPECT_EQ(only({0x02, 0x82}), (std::vector<Delivered>{{parent, 2, 0, 0},
                                                              {parent, 0x82, 0, 0}}))
            << c.what;
        delivered.clear();
        set_guest_thread_id(worker);
        MessageRecord r;
        get_queued_message(&r, 0, 0, 0, false);
        EXPECT_EQ(only({0x02, 0x82}), teardown) << c.what;
        set_guest_thread_id(main_thread);
    }
}

// A thread that ends (ExitThread inside a procedure) while a send of its own
// waits gives its slot back: no one would ever read the answer or free it.
TEST_F(WindowCore, ASendOfAnEndedThreadGivesItsSlotBack) {
    record_class();
    const u32 h = create("Rec", 0, 0, 0, 10, 10);
    const u32 ended = new_guest_thread_id();
    const u32 me = current_guest_thread_id();
    for (const u32 state : {1u, 2u}) {
        send_slots[0] = SendSlot{h, kWmUser, 0, 0, 0, me, state, ended};
        delivered.clear();
        thread_end_hook(ended);
        EXPECT_EQ(send_slots[0].state, 0u) << state;
        serve_sends();
        EXPECT_TRUE(delivered.empty()) << state;
        EXPECT_TRUE(is_window(h));
    }
}

// A send still waiting for its window's thread when the window goes ends
// unanswered: the window that takes the slot and handle next, on the same
// thread, never gets it.
TEST_F(WindowCore, ASendToAWindowThatWentReachesNoOtherWindow) {
    record_class();
    const u32 gone = create("Rec", 0, 0, 0, 10, 10);
    const u32 me = current_guest_thread_id(), sender = new_guest_thread_id();
    send_slots[0] = SendSlot{gone, kWmUser, 0, 0, 0, me, 1, sender};
    call("DestroyWindow", {gone});
    EXPECT_EQ(send_slots[0].state, 4u);
    const u32 next = create("Rec", 0, 0, 0, 10, 10);
    ASSERT_EQ(slot(next), slot(gone));
    delivered.clear();
    serve_sends();
    EXPECT_TRUE(only({kWmUser}).empty());
    send_slots[0].state = 0;
}

// A send being served when both its sender and its window's thread end
// (each by ExitThread inside a procedure) gives its slot back, whichever
// ends first: neither is left to free it.
TEST_F(WindowCore, ASendWhoseTwoThreadsEndGivesItsSlotBack) {
    record_class();
    const u32 h = create("Rec", 0, 0, 0, 10, 10);
    const u32 sender = new_guest_thread_id(), server = new_guest_thread_id();
    for (const bool sender_first : {true, false}) {
        send_slots[0] = SendSlot{h, kWmUser, 0, 0, 0, server, 3, sender};
        thread_end_hook(sender_first ? sender : server);
        thread_end_hook(sender_first ? server : sender);
        EXPECT_EQ(send_slots[0].state, 0u) << (sender_first ? "sender first" : "server first");
    }
}

TEST_F(WindowCore, WithEverySendSlotBusyTheSendRunsInline) {
    record_class();
    const u32 h = create("Rec", 0, 0, 0, 10, 10);
    for (SendSlot& s : send_slots) s = SendSlot{h, 1, 0, 0, 0, 0x7777, 1, 0};
    const u32 other = new_guest_thread_id();
    const u32 mine = current_guest_thread_id();
    set_guest_thread_id(other);
    send_message(h, kWmUser, 0, 0);
    set_guest_thread_id(mine);
    EXPECT_EQ(delivered_threads.back(), other);
    EXPECT_TRUE(naps().empty());
}

}  // namespace

namespace {

TEST_F(WindowCore, MessageTraceSkipsMouseMovesAndZeroAnswers) {
    setenv("HLE_MSGTRACE", "1", 1);
    record_class();
    const u32 h = create("Rec", 0, 0, 0, 10, 10);
    recorder_answer = [](u32, u32 m, u32, u32) -> u32 { return m == 0x401 ? 5 : 0; };
    testing::internal::CaptureStderr();
    send_message(h, 0x200, 1, 2);
    send_message(h, 0x400, 3, 4);
    send_message(h, 0x401, 0, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[msg] 10010 Rec#0 <- 0400 00000003 00000004\n"
              "[msg] 10010 Rec#0 <- 0401 00000000 00000000\n"
              "[msg] 10010     -> 00000005\n");
}

}  // namespace

namespace {

// A procedure that sends itself the same message without end meets the
// host's bound on nested guest calls: a clear fatal line, not a crash.
TEST_F(WindowCore, EndlessSendsToItselfStopAtTheNestingBound) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    record_class();
    const u32 h = create("Rec", 0, 0, 0, 10, 10);
    recorder_answer = [h](u32, u32 m, u32, u32) -> u32 {
        return m == kWmUser ? send_message(h, kWmUser, 0, 0) : 0;
    };
    EXPECT_DEATH(send_message(h, kWmUser, 0, 0), "guest calls nested [0-9]+ deep");
}

}  // namespace
