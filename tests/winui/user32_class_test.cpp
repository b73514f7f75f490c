// Window classes and the window shims: registration, destruction order,
// window words, showing and activation, positions, enabling, relations,
// focus and geometry.
#include <functional>

#include "runtime/guest_access.h"
#include "runtime/shim.h"
#include "tests/support/shim_harness.h"
#include "tests/winui/user32_fixture.h"

namespace {

// Win32 style bits for child and visible windows, and the first message number free for a window
// class's own use.
constexpr u32 kWsChild = 0x40000000;
constexpr u32 kWsVisible = 0x10000000;
constexpr u32 kWmUser = 0x400;

using Classes = User32Test;

TEST_F(Classes, BuiltinsComeFirstAndResolveWithoutRegardToCase) {
    // Forty bytes hold the ten 32-bit words of a WNDCLASSA: word 1 is the window procedure and
    // word 9 the class name pointer.
    const u32 info = alloc_guest_buffer(40);
    const u32 name = put_guest_string("button");
    EXPECT_EQ(call("GetClassInfoA", {0, name, info}), 1u);
    u32 record[10];
    guest_copy_in(record, info, sizeof record);
    EXPECT_EQ(record[1], shim_thunk_by_name("hle.Button"));
    // The name word hands back the caller's own pointer to "button", not one to the table's
    // spelling.
    EXPECT_EQ(record[9], name);
    // A class resolves to its index in class_table, and an atom is 0xC000 plus that index, so
    // "#32770" and atom 0xC000 both give 0.
    EXPECT_EQ(find_window_class("#32770"), 0);
    EXPECT_EQ(find_window_class(as_atom(0xC000)), 0);
    EXPECT_STREQ(class_table[11].name, "MDICLIENT");
    EXPECT_EQ(class_count, 12u);
    EXPECT_EQ(call("GetClassInfoA", {0, put_guest_string("nope"), info}), 0u);
}

// Registering a known name, in whatever case, reuses its slot and atom. New names take slots until
// the table is full.
TEST_F(Classes, ReRegisteringReplacesAndTheTableFills) {
    const u32 atom = record_class("Mine");
    // The twelve built-ins hold indices 0 to 11, so the first class registered here gets index 12:
    // 0xC000 + 12 = 0xC00C.
    EXPECT_EQ(atom, 0xC00Cu);
    EXPECT_EQ(record_class("MINE"), atom);
    // C1 to C51 join "Mine" and the twelve built-ins: 12 + 1 + 51 = 64 entries, after which a new
    // name is refused with 0.
    for (int i = 1; i < 52; ++i)
        EXPECT_NE(record_class(("C" + std::to_string(i)).c_str()), 0u) << i;
    EXPECT_EQ(record_class("OneTooMany"), 0u);
}

// A name word below 0x10000 is an atom in Win32, not an address, so there is no string to copy and
// the table stores a placeholder.
TEST_F(Classes, AnAtomNameRegistersAsQuestionMark) {
    u32 record[10] = {};
    record[1] = recorder_thunk();
    record[9] = 0x1234;
    const u32 atom = call("RegisterClassA", {put_guest_bytes(record, sizeof record)});
    EXPECT_STREQ(class_table[atom - 0xC000].name, "?");
}

// Three separate failures: a record that can't be read, a readable record whose name pointer is
// bad, and window creation with a bad class name pointer.
TEST_F(Classes, BadClassRecordsFail) {
    EXPECT_EQ(call("RegisterClassA", {0x10}), 0u);
    u32 record[10] = {};
    record[9] = 0x7FFFFFF0;
    EXPECT_EQ(call("RegisterClassA", {put_guest_bytes(record, sizeof record)}), 0u);
    EXPECT_EQ(call("CreateWindowExA", {0, 0x7FFFFFF0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0}), 0u);
}

// Destroying the top window must leave nothing pointing at the tree: queued messages, timers and
// focus are checked along with the order of the destroy messages.
TEST_F(Classes, DestroyTakesChildrenFirstAndKillsTheQueue) {
    record_class();
    const u32 parent = create("Rec", 0, 0, 0, 10, 10);
    const u32 child = create("Rec", kWsChild, 0, 0, 5, 5, parent);
    const u32 grandchild = create("Rec", kWsChild, 0, 0, 5, 5, child);
    call("PostMessageA", {parent, kWmUser, 0, 0});
    call("SetTimer", {parent, 1, 10, 0});
    // The focus sits on the child, not on the window passed to DestroyWindow, so clearing it has
    // to cover descendants too.
    focus_window = child;
    delivered.clear();
    EXPECT_EQ(call("DestroyWindow", {parent}), 1u);
    // Message 0x02 is WM_DESTROY. It reaches the deepest window first, so a parent gets it only
    // after its descendants have.
    EXPECT_EQ(only({0x02}),
              (std::vector<Delivered>{{grandchild, 2, 0, 0}, {child, 2, 0, 0}, {parent, 2, 0, 0}}));
    // The posted message keeps its slot in the ring and is marked dead in place.
    EXPECT_EQ(message_ring[0].message, kDeadMessage);
    EXPECT_EQ(focus_window, 0u);
    for (const WindowTimer& t : timer_table) EXPECT_EQ(t.used, 0u);
    // The handle is stale by now, so a second destroy reports failure.
    EXPECT_EQ(call("DestroyWindow", {parent}), 0u);
}

TEST_F(Classes, ShowWindowActivatesOnce) {
    record_class();
    const u32 h = create("Rec", 0, 0, 0, 10, 10);
    delivered.clear();
    // ShowWindow returns the earlier visibility, not success: 0 here for a hidden window, then 1
    // for the repeat and for the hide.
    EXPECT_EQ(call("ShowWindow", {h, 5}), 0u);
    EXPECT_EQ(
        delivered,
        (std::vector<Delivered>{
            {h, 0x18, 1, 0}, {h, 0x1C, 1, 0}, {h, 0x86, 1, 0}, {h, 0x06, 1, 0}, {h, 0x07, 0, 0}}));
    delivered.clear();
    // Showing a window that is already visible and active sends nothing, so the activation
    // messages aren't repeated.
    EXPECT_EQ(call("ShowWindow", {h, 5}), 1u);
    EXPECT_TRUE(delivered.empty());
    EXPECT_EQ(call("ShowWindow", {h, 0}), 1u);
    EXPECT_EQ(delivered, (std::vector<Delivered>{{h, 0x18, 0, 0}}));
}

TEST_F(Classes, SetWindowPosFlags) {
    record_class();
    const u32 h = create("Rec", 0, 1, 2, 10, 10);
    delivered.clear();
    // 0x43 combines show (0x40), keep position (2) and keep size (1). The window becomes visible,
    // yet its procedure gets no message.
    EXPECT_EQ(call("SetWindowPos", {h, 0, 0, 0, 0, 0, 0x43}), 1u);
    EXPECT_TRUE(delivered.empty());
    EXPECT_TRUE(window_record(h)->style & kWsVisible);
    // Flag 2 keeps the position, so 7 and 8 are ignored and x stays 1. Only the size changes,
    // which gives a lone WM_SIZE (5).
    call("SetWindowPos", {h, 0, 7, 8, 30, 40, 2});
    EXPECT_EQ(message_ids(delivered), (std::vector<u32>{5}));
    EXPECT_EQ(window_record(h)->x, 1);
    EXPECT_EQ(window_record(h)->width, 30);
    EXPECT_EQ(call("SetWindowPos", {0x10011, 0, 0, 0, 0, 0, 0}), 0u);
}

TEST_F(Classes, WindowWords) {
    record_class();
    const u32 h = create("Rec", 0, 0, 0, 10, 10);
    const u32 dlg = create("#32770", 0, 0, 0, 10, 10);
    EXPECT_EQ(call("SetWindowLongA", {h, 4, 0x1234}), 0u);
    // Offset 5 lies inside the word stored at offset 4 and reads that same word.
    EXPECT_EQ(call("GetWindowLongA", {h, 5}), 0x1234u);
    // In a dialog-class window, offset 4 is the dialog procedure, so the value lands in dlg_proc.
    // In the plain window above it was ordinary extra storage.
    EXPECT_EQ(call("SetWindowLongA", {dlg, 4, 0x5678}), 0u);
    EXPECT_EQ(window_record(dlg)->dlg_proc, 0x5678u);
    // Negative offsets name built-in fields: -4 is the window procedure, -8 the parent or owner
    // and -16 the style.
    EXPECT_EQ(call("GetWindowLongA", {h, static_cast<u32>(-4)}), recorder_thunk());
    // On a window without a parent, offset -8 sets the owner. The returned 0 is the previous
    // owner, not an error.
    EXPECT_EQ(call("SetWindowLongA", {h, static_cast<u32>(-8), dlg}), 0u);
    EXPECT_EQ(window_record(h)->owner, dlg);
    EXPECT_EQ(call("GetWindowLongA", {h, 128}), 0u);
    EXPECT_EQ(call("GetWindowLongA", {0x10011, static_cast<u32>(-16)}), 0u);
}

TEST_F(Classes, EnableWindowAndFocus) {
    record_class();
    const u32 h = create("Rec", 0, 0, 0, 10, 10);
    const u32 other = create("Rec", 0, 0, 0, 10, 10);
    // SetFocus returns the window that had the focus before, so the first call answers 0 and the
    // second answers h.
    EXPECT_EQ(call("SetFocus", {h}), 0u);
    EXPECT_EQ(call("SetFocus", {other}), h);
    // The loser is told first, with the gainer as its parameter. The gainer then hears the loser's
    // handle, or 0 if nobody had the focus.
    EXPECT_EQ(only({7, 8}),
              (std::vector<Delivered>{{h, 7, 0, 0}, {h, 8, other, 0}, {other, 7, h, 0}}));
    delivered.clear();
    // EnableWindow returns whether the window was disabled before. Disabling the focused window
    // drops the focus without a kill-focus message: only WM_ENABLE (0x0A) arrives.
    EXPECT_EQ(call("EnableWindow", {other, 0}), 0u);
    EXPECT_EQ(focus_window, 0u);
    EXPECT_EQ(delivered, (std::vector<Delivered>{{other, 0x0A, 0, 0}}));
    delivered.clear();
    // Nothing changes the second time, so no message is sent and the answer is 1 for already
    // disabled.
    EXPECT_EQ(call("EnableWindow", {other, 0}), 1u);
    EXPECT_TRUE(delivered.empty());
}

TEST_F(Classes, Relations) {
    record_class();
    const u32 top = create("Rec", 0, 0, 0, 10, 10, 0, 0, 0, "Title");
    const u32 a = create("Rec", kWsChild, 0, 0, 1, 1, top, 0, 0, "Title");
    const u32 b = create("Rec", kWsChild, 0, 0, 1, 1, top);
    const u32 c = create("Rec", kWsChild, 0, 0, 1, 1, a);
    // Commands 2, 3 and 5 ask for the next sibling, the previous sibling and the first child.
    // Siblings follow creation order, so b comes after a.
    EXPECT_EQ(call("GetWindow", {a, 2}), b);
    EXPECT_EQ(call("GetWindow", {b, 3}), a);
    EXPECT_EQ(call("GetWindow", {top, 5}), a);
    EXPECT_EQ(call("GetWindow", {top, 0}), 0u);
    EXPECT_EQ(call("GetParent", {c}), a);
    // Child a bears the same title, but the answer is the top-level window. A title match isn't
    // enough if the class name given is unknown, as the next call shows.
    EXPECT_EQ(call("FindWindowA", {0, put_guest_string("Title")}), top);
    EXPECT_EQ(call("FindWindowA", {put_guest_string("Nope"), put_guest_string("Title")}), 0u);
    // The enumeration goes below direct children: a, b and the grandchild c make three callbacks,
    // with c last. The caller's value 9 is passed through to the callback.
    EXPECT_EQ(call("EnumChildWindows", {top, callback_thunk(), 9}), 1u);
    ASSERT_EQ(callbacks.size(), 3u);
    EXPECT_EQ(callbacks[2].window, c);
    EXPECT_EQ(callbacks[2].message, 9u);
}

TEST_F(Classes, Geometry) {
    record_class();
    const u32 top = create("Rec", 0, 100, 50, 200, 100);
    const u32 child = create("Rec", kWsChild, 10, 20, 30, 40, top);
    i32 pts[4] = {0, 0, 30, 40};
    const u32 p = put_guest_bytes(pts, sizeof pts);
    // The child's origin on screen is (100 + 10, 50 + 20) = (110, 70). The result packs that shift
    // with y in the high half and x in the low half.
    EXPECT_EQ(call("MapWindowPoints", {child, 0, p, 2}), (70u << 16) | 110u);
    guest_copy_in(pts, p, sizeof pts);
    EXPECT_EQ(pts[0], 110);
    // The second point (30, 40) becomes (140, 110), so its y is 40 + 70.
    EXPECT_EQ(pts[3], 110);
    const u32 r = alloc_guest_buffer(16);
    EXPECT_EQ(call("GetWindowRect", {child, r}), 1u);
    i32 rect[4];
    guest_copy_in(rect, r, sizeof rect);
    EXPECT_EQ(rect[0], 110);
    EXPECT_EQ(rect[3], 110);
    // Points are relative to the parent's client area. The child covers x 10 to 40 and y 20 to 60,
    // so (15, 25) hits it, (5, 5) hits only the parent and (500, 5) misses both.
    EXPECT_EQ(call("ChildWindowFromPoint", {top, 15, 25}), child);
    EXPECT_EQ(call("ChildWindowFromPoint", {top, 5, 5}), top);
    EXPECT_EQ(call("ChildWindowFromPoint", {top, 500, 5}), 0u);
    // Bad pointers answer FALSE without a host fault.
    EXPECT_EQ(call("GetClientRect", {top, 0x7FFFFFF0}), 0u);
    EXPECT_EQ(call("ClientToScreen", {top, 0x10}), 0u);
    // At 8 bytes a point, 0x20000000 points make 2^32 bytes, which wraps to 0 in 32 bits. The
    // shift is still returned although the points can't be read.
    EXPECT_EQ(call("MapWindowPoints", {child, 0, 0x10, 0x20000000}), (70u << 16) | 110u);
}

TEST_F(Classes, WindowText) {
    record_class();
    const u32 h = create("Rec", 0, 0, 0, 10, 10, 0, 0, 0, "abc");
    const u32 out = sentinel_buffer(8);
    // The count of 3 includes the terminator, so two characters are copied and 2 is returned.
    EXPECT_EQ(call("GetWindowTextA", {h, out, 3}), 2u);
    EXPECT_EQ(read_guest_string(out), "ab");
    EXPECT_EQ(call("SetWindowTextA", {h, put_guest_string("hello")}), 1u);
    EXPECT_EQ(call("GetWindowTextLengthA", {h}), 5u);
    // The buffer still holds "ab" here, so reading an empty string afterwards shows that a bad
    // handle also clears the output.
    EXPECT_EQ(call("GetWindowTextA", {0x10011, out, 3}), 0u);
    EXPECT_EQ(read_guest_string(out), "");
}

}  // namespace

namespace {

// Every guest pointer a user32 shim takes, given a pointer into nothing:
// each answers its failure and the host lives on.
TEST_F(Classes, BadPointersGetTheFailureAnswer) {
    record_class();
    const u32 h = create("Rec", kWsVisible, 0, 0, 10, 10);
    const u32 menu = call("CreateMenu", {});
    // One address is close to null and the other lies near the top of the lower 2 GB.
    for (const u32 bad : {0x10u, 0x7FFFFFF0u}) {
        // The expected answer is the shim's own failure value, which isn't 0 throughout:
        // GetMessageA gives -1, EndPaint and SetRect give 1, and CharUpperA returns its argument.
        // The window title is combined with 0x7F000000, so 0x10 becomes 0x7F000010 there.
        struct Case {
            const char* shim;
            std::vector<u32> args;
            u32 answer;
        } cases[] = {
            {"RegisterClassA", {bad}, 0},
            {"RegisterClassExA", {bad}, 0},
            {"GetClassInfoA", {0, put_guest_string("Rec"), bad}, 0},
            {"GetClassInfoA", {0, bad, alloc_guest_buffer(40)}, 0},
            {"GetClassNameA", {h, bad, 10}, 0},
            {"CreateWindowExA",
             {0, put_guest_string("Rec"), bad | 0x7F000000, 0, 0, 0, 1, 1, 0, 0, 0, 0},
             0},
            {"SetWindowTextA", {h, bad}, 0},
            {"GetWindowTextA", {h, bad, 10}, 0},
            {"FindWindowA", {bad, 0}, 0},
            {"FindWindowA", {0, bad}, 0},
            {"GetClientRect", {h, bad}, 0},
            {"GetWindowRect", {h, bad}, 0},
            {"ScreenToClient", {h, bad}, 0},
            {"GetMessageA", {bad, 0, 0, 0}, 0xFFFFFFFF},
            {"PeekMessageA", {bad, 0, 0, 0, 1}, 0},
            {"TranslateMessage", {bad}, 0},
            {"DispatchMessageA", {bad}, 0},
            {"RegisterWindowMessageA", {bad}, 0},
            {"InvalidateRect", {h, bad, 0}, 0},
            {"GetUpdateRect", {h, bad, 0}, 0},
            {"BeginPaint", {h, bad}, 0},
            {"EndPaint", {h, bad}, 1},
            {"SetRect", {bad, 1, 2, 3, 4}, 1},
            {"UnionRect", {alloc_guest_buffer(16), bad, bad}, 0},
            {"EqualRect", {bad, bad}, 0},
            {"IsRectEmpty", {bad}, 1},
            {"GetCursorPos", {bad}, 0},
            {"GetKeyboardState", {bad}, 0},
            {"GetKeyNameTextA", {0x1C0000, bad, 10}, 0},
            {"ToAscii", {'A', 0, bad, bad, 0}, 0},
            {"CharUpperA", {bad}, bad},
            {"CharToOemBuffA", {bad, bad + 4, 8}, 1},
            {"MessageBoxA", {0, bad, bad, 0}, 1},
            {"MessageBoxIndirectA", {bad}, 0},
            {"DrawTextA", {0, bad, 0xFFFFFFFF, bad, 0x400}, 13},
            {"wvsprintfA", {bad, put_guest_string("x"), 0}, 0},
            {"wvsprintfA", {alloc_guest_buffer(8), bad, 0}, 0},
            {"AppendMenuA", {menu, 0, 1, bad}, 0},
            {"ModifyMenuA", {menu, 1, 0, 1, bad}, 0},
            {"MsgWaitForMultipleObjects", {1, bad, 0, 0, 0}, 0xFFFFFFFF},
        };
        // Whatever the shims print to stderr is swallowed. googletest allows one such capture at a
        // time, so it has to end before the next round begins.
        testing::internal::CaptureStderr();
        for (const Case& c : cases)
            EXPECT_EQ(run_shim(c.shim, c.args.data(), c.args.size()).eax, c.answer)
                << c.shim << " with 0x" << std::hex << bad;
        testing::internal::GetCapturedStderr();
    }
}

}  // namespace

namespace {

// One window's life as a script: each step is a shim call and the messages
// the window procedure gets from it, in order.
TEST_F(Classes, MessageOrderThroughAWindowsLife) {
    record_class();
    const u32 msg = alloc_guest_buffer(28);
    // The steps capture h by reference: "create" fills it in and the later steps use it, so they
    // work only in the listed order.
    u32 h = 0;
    struct Step {
        const char* what;
        std::function<void()> act;
        std::vector<u32> messages;
    } steps[] = {
        {"create", [&] { h = create("Rec", 0, 0, 0, 10, 10); }, {0x81, 0x01}},
        {"show",
         [&] {
             call("ShowWindow", {h, 5});
         },
         {0x18, 0x1C, 0x86, 0x06, 0x07}},
        {"move",
         [&] {
             // Position and size both change here, and the size message (0x05) comes before the
             // move message (0x03).
             call("MoveWindow", {h, 5, 5, 20, 20, 1});
         },
         {0x05, 0x03}},
        {"size only",
         [&] {
             call("SetWindowPos", {h, 0, 0, 0, 30, 30, 2});
         },
         {0x05}},
        {"sent",
         [&] {
             call("SendMessageA", {h, 0x400, 1, 2});
         },
         {0x400}},
        {"posted",
         [&] {
             // Posting only queues the message, so the procedure sees nothing until the next step
             // retrieves and dispatches it.
             call("PostMessageA", {h, 0x401, 1, 2});
         },
         {}},
        {"dispatched",
         [&] {
             // The filter 0x401 to 0x401 picks out the message posted by the step before, and the
             // final 1 removes it from the queue. A failed ASSERT leaves only this lambda, not the
             // whole test.
             ASSERT_EQ(call("PeekMessageA", {msg, 0, 0x401, 0x401, 1}), 1u);
             call("DispatchMessageA", {msg});
         },
         {0x401}},
        {"paint at retrieval",
         [&] {
             // Nobody posted a paint message: retrieval produces it because the window still needs
             // painting. ValidateRect with a null rectangle then marks the whole window as
             // painted.
             ASSERT_EQ(call("PeekMessageA", {msg, h, 0, 0, 1}), 1u);
             call("DispatchMessageA", {msg});
             call("ValidateRect", {h, 0});
         },
         {0x0F}},
        {"focus away", [&] { call("SetFocus", {0}); }, {0x08}},
        {"disable",
         [&] {
             call("EnableWindow", {h, 0});
         },
         {0x0A}},
        {"capture released",
         [&] {
             // Taking the capture sends the window nothing. Releasing it sends WM_CAPTURECHANGED
             // (0x215).
             call("SetCapture", {h});
             call("ReleaseCapture", {});
         },
         {0x215}},
        {"hide",
         [&] {
             call("ShowWindow", {h, 0});
         },
         {0x18}},
        {"destroy", [&] { call("DestroyWindow", {h}); }, {0x02, 0x82}},
    };
    for (Step& s : steps) {
        // The record is emptied before each step, so a step is judged only by the messages it
        // caused itself.
        delivered.clear();
        s.act();
        EXPECT_EQ(message_ids(delivered), s.messages) << s.what;
    }
}

}  // namespace
