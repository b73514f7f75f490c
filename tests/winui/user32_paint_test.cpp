// Update regions and the painting shims, rectangles, cursors, keyboard
// queries, message boxes and the text functions.
#include <array>
#include <cstring>

#include "runtime/boot_tables.h"
#include "runtime/guest_access.h"
#include "tests/support/shim_harness.h"
#include "tests/winui/user32_fixture.h"

namespace {

// Calls the user32 shims by name, passing guest addresses for structures and strings, and checks
// their answers, the bytes they write and the window records they leave. The painting tests share
// a fixture that puts rectangles into guest memory and reads back either a result or a window's
// stored update region. A window created visible starts with its whole area pending, so tests that
// expect a smaller region clear paint_pending first. Later tests pin the order of the shim table
// and its shared entries, the failure of dialog look-ups, and repainting when parent links form a
// circle.
constexpr u32 kWsChild = 0x40000000;
constexpr u32 kWsVisible = 0x10000000;
constexpr u32 kWsClipChildren = 0x02000000;

// Copied to and from guest memory as raw bytes, so the four fields must stay 32 bits wide and in
// the order of a Win32 RECT. Right and bottom lie just outside the rectangle.
struct Rect {
    i32 l, t, r, b;
    bool operator==(const Rect&) const = default;
};

class Painting : public User32Test {
protected:
    // Returns the guest address of a new copy, so the result can be passed straight to a shim as a
    // rectangle pointer. Keep the address if the shim changes the rectangle in place.
    u32 rect(i32 l, i32 t, i32 r, i32 b) {
        const Rect x{l, t, r, b};
        return put_guest_bytes(&x, sizeof x);
    }
    Rect read(u32 address) {
        Rect r;
        guest_copy_in(&r, address, sizeof r);
        return r;
    }
    // Reads the stored region directly, without GetUpdateRect, in coordinates relative to the
    // window itself. The handle must name a live window, since the record is used without a null
    // test.
    Rect update(u32 h) {
        const WindowRecord* w = window_record(h);
        return {w->update_left, w->update_top, w->update_right, w->update_bottom};
    }
    // The base set-up runs first; the class registered after it is what lets the tests create
    // "Rec" windows.
    void SetUp() override {
        User32Test::SetUp();
        record_class();
    }
};

TEST_F(Painting, UpdateRectIsTheUnion) {
    const u32 h = create("Rec", 0, 0, 0, 100, 100);
    call("InvalidateRect", {h, rect(10, 10, 20, 20), 1});
    call("InvalidateRect", {h, rect(30, 0, 40, 5), 1});
    // The region is one bounding rectangle, not a list: smallest left 10 and top 0, largest right
    // 40 and bottom 20. The window was created hidden, so no region from creation widens it.
    EXPECT_EQ(update(h), (Rect{10, 0, 40, 20}));
    const u32 out = alloc_guest_buffer(16);
    EXPECT_EQ(call("GetUpdateRect", {h, out, 0}), 1u);
    EXPECT_EQ(read(out), (Rect{10, 0, 40, 20}));
    // A null rectangle validates the whole window. GetUpdateRect then answers 0 but still writes
    // the output, replacing the union left there by the earlier call.
    call("ValidateRect", {h, 0});
    EXPECT_EQ(call("GetUpdateRect", {h, out, 0}), 0u);
    EXPECT_EQ(read(out), (Rect{0, 0, 0, 0}));
}

TEST_F(Painting, ChildrenGetTheirPartUnlessClipped) {
    const u32 parent = create("Rec", kWsVisible, 0, 0, 100, 100);
    const u32 child = create("Rec", kWsChild | kWsVisible, 10, 10, 20, 20, parent);
    const u32 hidden = create("Rec", kWsChild, 10, 10, 20, 20, parent);
    // Drops the region left by creation; otherwise the new part would be merged into the child's
    // full 20 by 20 area.
    window_record(child)->paint_pending = 0;
    call("InvalidateRect", {parent, rect(0, 0, 15, 15), 0});
    // The child covers 10 to 30 in its parent, so the invalid 0 to 15 overlaps it from 10 to 15.
    // Subtracting the child's origin of 10 gives 0 to 5.
    EXPECT_EQ(update(child), (Rect{0, 0, 5, 5}));
    EXPECT_EQ(window_record(hidden)->paint_pending, 0);

    const u32 clipping = create("Rec", kWsVisible | kWsClipChildren, 0, 0, 100, 100);
    const u32 kept = create("Rec", kWsChild | kWsVisible, 0, 0, 20, 20, clipping);
    window_record(kept)->paint_pending = 0;
    // A null rectangle invalidates the whole parent, which covers the child entirely, so only the
    // clip-children style can keep the child's flag at 0.
    call("InvalidateRect", {clipping, 0, 0});
    EXPECT_EQ(window_record(kept)->paint_pending, 0);
}

TEST_F(Painting, HidingAChildExposesItsArea) {
    const u32 parent = create("Rec", kWsVisible, 0, 0, 100, 100);
    const u32 child = create("Rec", kWsChild | kWsVisible, 10, 20, 30, 40, parent);
    window_record(parent)->paint_pending = 0;
    call("ShowWindow", {child, 0});
    // The exposed area is in the parent's coordinates: 10 + 30 = 40 on the right and 20 + 40 = 60
    // at the bottom. Without the reset above, the parent's full 100 by 100 region would hide this
    // result.
    EXPECT_EQ(update(parent), (Rect{10, 20, 40, 60}));
}

TEST_F(Painting, BeginPaintReportsTheLastRectangle) {
    const u32 h = create("Rec", kWsVisible, 0, 0, 50, 60);
    const u32 paint = sentinel_buffer(64);
    call("BeginPaint", {h, paint});
    u8 record[64];
    guest_copy_in(record, paint, 64);
    Rect r;
    // In the 64-byte paint structure the erase flag sits at offset 4 and the rectangle at offset
    // 8. Checking byte 63 as well shows that the structure is filled to its end.
    std::memcpy(&r, record + 8, sizeof r);
    EXPECT_EQ(r, (Rect{0, 0, 50, 60}));
    EXPECT_EQ(record[4], 0);
    EXPECT_EQ(record[63], 0);
    EXPECT_EQ(window_record(h)->paint_pending, 0);
    // Nothing is pending now, as the first call cleared the flag, yet the same rectangle is
    // reported again rather than an empty one.
    call("BeginPaint", {h, paint});
    guest_copy_in(record, paint, 64);
    std::memcpy(&r, record + 8, sizeof r);
    EXPECT_EQ(r, (Rect{0, 0, 50, 60}));
    EXPECT_EQ(call("EndPaint", {h, paint}), 1u);
    // The 64-byte record would run from 0x7FFFFFF0 past 0x80000000, so this checks the error for
    // an output that cannot be written.
    EXPECT_EQ(run_shim("BeginPaint", {h, 0x7FFFFFF0}).last_error, 998u);
}

TEST_F(Painting, InvalidateEverything) {
    const u32 top = create("Rec", 0, 0, 0, 10, 10);
    const u32 child = create("Rec", kWsChild, 0, 0, 5, 5, top);
    // Window 0 stands for all windows. Both are marked although neither has the visible style,
    // unlike a hidden child reached through its parent.
    call("InvalidateRect", {0, 0, 1});
    EXPECT_EQ(window_record(top)->paint_pending, 1);
    EXPECT_EQ(window_record(child)->paint_pending, 1);
}

TEST_F(Painting, RedrawAndUpdateSendPaint) {
    const u32 h = create("Rec", kWsVisible, 0, 0, 10, 10);
    delivered.clear();
    // The procedure answers without calling BeginPaint, so the region stays pending after the
    // paint message is sent.
    recorder_answer = [](u32, u32, u32, u32) -> u32 { return 0; };
    EXPECT_EQ(call("UpdateWindow", {h}), 1u);
    EXPECT_EQ(message_ids(delivered), (std::vector<u32>{0x0F}));
    EXPECT_EQ(window_record(h)->paint_pending, 1);
    delivered.clear();
    // Flag 8 validates and 0x100 updates at once. Validation comes first, so no message is left to
    // send; with flag 1 the window is invalidated first and the paint message goes out.
    EXPECT_EQ(call("RedrawWindow", {h, 0, 0, 8 | 0x100}), 1u);
    EXPECT_TRUE(delivered.empty());
    EXPECT_EQ(call("RedrawWindow", {h, 0, 0, 1 | 0x100}), 1u);
    EXPECT_EQ(message_ids(delivered), (std::vector<u32>{0x0F}));
    EXPECT_EQ(call("RedrawWindow", {0, 0, 0, 1}), 0u);
}

TEST_F(Painting, Rectangles) {
    const u32 out = alloc_guest_buffer(16);
    // The rectangles only touch at x = 10. As right edges are exclusive, they share nothing, and
    // the output is zeroed along with the answer 0.
    EXPECT_EQ(call("IntersectRect", {out, rect(0, 0, 10, 10), rect(10, 0, 20, 10)}), 0u);
    EXPECT_EQ(read(out), (Rect{0, 0, 0, 0}));
    // The empty source still counts here: the minima of 0 and 5 give 0, and the maxima of 0 and 10
    // give 10.
    EXPECT_EQ(call("UnionRect", {out, rect(0, 0, 0, 0), rect(5, 5, 10, 10)}), 1u);
    EXPECT_EQ(read(out), (Rect{0, 0, 10, 10}));
    const u32 r = rect(0, 0, 10, 10);
    // The point is passed by value as two arguments. The left and top edges are inside, the right
    // and bottom edges outside.
    EXPECT_EQ(call("PtInRect", {r, 0, 0}), 1u);
    EXPECT_EQ(call("PtInRect", {r, 10, 5}), 0u);
    EXPECT_EQ(call("PtInRect", {r, 5, 10}), 0u);
    // Both calls change r in place, so order matters: inflating gives -2, -3, 12, 13, and moving
    // that by 2, 3 gives 0, 0, 14, 16.
    call("InflateRect", {r, 2, 3});
    EXPECT_EQ(read(r), (Rect{-2, -3, 12, 13}));
    call("OffsetRect", {r, 2, 3});
    EXPECT_EQ(call("EqualRect", {r, rect(0, 0, 14, 16)}), 1u);
    EXPECT_EQ(call("IsRectEmpty", {0}), 1u);
    // Unreadable sources are the Win32 failure, never a host fault.
    EXPECT_EQ(call("IntersectRect", {out, 0x10, r}), 0u);
    EXPECT_EQ(call("PtInRect", {0x7FFFFFF0, 0, 0}), 0u);
    // Here the source is readable and the destination is the bad address, yet the answer is still
    // 1.
    EXPECT_EQ(call("CopyRect", {0x10, r}), 1u);
}

TEST_F(Painting, CursorsAndCounters) {
    EXPECT_EQ(call("LoadCursorA", {0, 32512}), 0x1C000002u);
    EXPECT_EQ(call("SetCursor", {0x1C000002}), 0u);
    EXPECT_EQ(current_cursor(), 0x1C000002u);
    // ShowCursor keeps a count instead of a flag. Two hides take it from 0 to -1 and then -2, and
    // the cursor is hidden while the count is negative.
    EXPECT_EQ(call("ShowCursor", {0}), 0xFFFFFFFFu);
    EXPECT_EQ(call("ShowCursor", {0}), 0xFFFFFFFEu);
    EXPECT_FALSE(cursor_shown());
    // Static, so the lambda can write to it without a capture.
    static i32 warped[2];
    mouse_warp_hook = [](i32 x, i32 y) {
        warped[0] = x;
        warped[1] = y;
    };
    call("SetCursorPos", {30, 40});
    EXPECT_EQ(warped[1], 40);
    const u32 pt = alloc_guest_buffer(8);
    call("GetCursorPos", {pt});
    i32 p[2];
    guest_copy_in(p, pt, 8);
    EXPECT_EQ(p[0], 30);
    // The hook is global and would otherwise stay installed for later tests.
    mouse_warp_hook = nullptr;
}

TEST_F(Painting, KeyboardQueries) {
    set_key_state('A', true);
    // The answer is a 16-bit value: the key byte 0x80 sign-extended to 0xFF80, with the upper half
    // of the result clear. The asynchronous query sets just the top bit.
    EXPECT_EQ(call("GetKeyState", {'A'}), 0xFF80u);
    EXPECT_EQ(call("GetAsyncKeyState", {'A'}), 0x8000u);
    EXPECT_EQ(call("MapVirtualKeyA", {0x41, 0}), 0x1Eu);
    EXPECT_EQ(call("MapVirtualKeyA", {0x1E, 1}), 0x41u);
    EXPECT_EQ(call("MapVirtualKeyA", {0, 1}), 0u);
    EXPECT_EQ(call("MapVirtualKeyA", {0x41, 2}), static_cast<u32>('a'));
    // The size counts the terminator, so a size of 3 cuts "Esc" to "Es" and answers 2. A scan code
    // without a name gives an empty string and 0.
    struct Case {
        u32 scan, size, answer;
        const char* text;
    } cases[] = {{0x1C, 16, 5, "Enter"}, {0x1E, 16, 1, "A"}, {0x01, 3, 2, "Es"}, {0x7F, 16, 0, ""}};
    for (const Case& c : cases) {
        const u32 out = sentinel_buffer(16);
        // The scan code travels in bits 16 and up, as in the lParam of a key message.
        EXPECT_EQ(call("GetKeyNameTextA", {c.scan << 16, out, c.size}), c.answer);
        EXPECT_EQ(read_guest_string(out), c.text);
    }
    EXPECT_EQ(call("GetKeyNameTextA", {0x1C << 16, sentinel_buffer(4), 0}), 0u);
    u8 keys[256] = {};
    // The high bit marks a key as held; index 0x10 is Shift, which goes with the upper-case
    // answer.
    keys[0x10] = 0x80;
    const u32 ch = put_guest_word();
    EXPECT_EQ(call("ToAscii", {'Q', 0, put_guest_bytes(keys, 256), ch, 0}), 1u);
    u16 got;
    guest_get(ch, &got);
    EXPECT_EQ(got, 'Q');
}

TEST_F(Painting, MessageBoxesLogAndAnswerByType) {
    testing::internal::CaptureStderr();
    // Type 4 offers Yes and No and answers Yes (6); type 5 offers Retry and Cancel and answers
    // Retry (4). Null strings are logged as empty, and the title comes first in the log although
    // the text is the earlier argument.
    EXPECT_EQ(call("MessageBoxA", {0, put_guest_string("text"), put_guest_string("title"), 4}), 6u);
    EXPECT_EQ(call("MessageBoxA", {0, 0, 0, 5}), 4u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[MessageBox] title: text\n[MessageBox] : \n");
}

TEST_F(Painting, TextFunctions) {
    // A value that fits in the low word is taken as a character and returned converted. Anything
    // larger is a string address, converted in place and returned unchanged.
    EXPECT_EQ(call("CharUpperA", {0x61}), 0x41u);
    const u32 s = put_guest_string("abC1");
    EXPECT_EQ(call("CharUpperA", {s}), s);
    EXPECT_EQ(read_guest_string(s), "ABC1");
    const u32 r = put_guest_bytes(std::array<i32, 4>{10, 20, 0, 0}.data(), 16);
    // Length -1 means the text ends at its terminator, and flag 0x400 measures without drawing.
    // The corner 10, 20 stays the origin: width 18 puts right at 28, height 13 puts bottom at 33,
    // and the height is the answer.
    EXPECT_EQ(call("DrawTextA", {0, put_guest_string("abc"), 0xFFFFFFFF, r, 0x400}), 13u);
    i32 rect[4];
    guest_copy_in(rect, r, 16);
    EXPECT_EQ(rect[2], 28);
    EXPECT_EQ(rect[3], 33);
    const u32 out = alloc_guest_buffer(64);
    const u32 args = put_guest_bytes(std::array<u32, 2>{42, put_guest_string("x")}.data(), 8);
    // The arguments come as the address of consecutive words, whereas wsprintfA below takes them
    // on the stack, where the caller removes them.
    EXPECT_EQ(call("wvsprintfA", {out, put_guest_string("%d-%s"), args}), 4u);
    EXPECT_EQ(read_guest_string(out), "42-x");
    const ShimCall c = run_shim("wsprintfA", {out, put_guest_string("<%d>"), 7});
    EXPECT_TRUE(pops_cdecl(c));
    EXPECT_EQ(read_guest_string(out), "<7>");
}

TEST_F(Painting, SystemAnswers) {
    EXPECT_EQ(call("GetSystemMetrics", {1}), 480u);
    EXPECT_EQ(call("GetSystemMetrics", {4}), 19u);
    EXPECT_EQ(call("GetSystemMetrics", {99}), 0u);
    EXPECT_EQ(call("GetSysColor", {1}), 0x808000u);
    EXPECT_EQ(call("SetClipboardData", {1, 0x1234}), 0x1234u);
    EXPECT_EQ(call("GetClipboardData", {1}), 0x1234u);
    // The clipboard keeps handles by format, so one stored under format 1 is not found under
    // format 2.
    EXPECT_EQ(call("GetClipboardData", {2}), 0u);
}

}  // namespace

namespace {

// A null name ends the table. The result for an unknown name is no valid index, so names used
// directly as subscripts must be present.
u32 table_index(const char* name) {
    for (u32 i = 0; user32_table[i].name; ++i)
        if (std::strcmp(user32_table[i].name, name) == 0) return i;
    return 0xFFFFFFFF;
}

TEST(User32Table, OrderAndSharedShims) {
    u32 n = 0;
    while (user32_table[n].name) ++n;
    // Adding or removing an entry changes this count, the full_count in the boot tables and the
    // fixed positions below, so they must be updated together.
    EXPECT_EQ(n, 171u);
    for (const BootTable& t : boot_tables)
        if (t.table == user32_table) {
            EXPECT_EQ(t.full_count, n);
        }
    EXPECT_STREQ(user32_table[0].name, "RegisterWindowMessageA");
    EXPECT_STREQ(user32_table[170].name, "wvsprintfA");
    EXPECT_EQ(table_index("GetMessageA"), 120u);
    EXPECT_EQ(table_index("SetTimer"), 141u);
    EXPECT_EQ(user32_table[table_index("SetWindowsHookExW")].shim,
              user32_table[table_index("SetWindowsHookExA")].shim);
    EXPECT_EQ(user32_table[table_index("IsDialogMessage")].shim,
              user32_table[table_index("IsDialogMessageA")].shim);
    EXPECT_EQ(user32_table[table_index("RemoveMenu")].shim,
              user32_table[table_index("DeleteMenu")].shim);
    EXPECT_EQ(user32_table[table_index("ImmGetCandidateListA")].shim,
              user32_table[table_index("ImmNotifyIME")].shim);
    EXPECT_EQ(user32_table[table_index("ImmReleaseContext")].shim,
              user32_table[table_index("ImmSetOpenStatus")].shim);
}

using DialogLookup = User32Test;

TEST_F(DialogLookup, AMissingTemplateSaysSoAndFails) {
    testing::internal::CaptureStderr();
    const ShimCall a = call_stdcall("DialogBoxParamA", {0x400000, 1, 0, 0, 0});
    const ShimCall c = call_stdcall("CreateDialogParamA", {0x400000, 5, 0, 0, 0});
    const std::string log = testing::internal::GetCapturedStderr();
    // The two calls fail differently: the modal one answers -1, the modeless one a null handle.
    // Both still remove their five arguments from the stack.
    EXPECT_EQ(a.eax, 0xFFFFFFFFu);
    EXPECT_EQ(c.eax, 0u);
    EXPECT_TRUE(pops_stdcall(a, 5));
    EXPECT_TRUE(pops_stdcall(c, 5));
    EXPECT_EQ(log,
              "[user32] DialogBoxParamA: no dialog 1\n[user32] CreateDialogParamA: no dialog 5\n");
}

}  // namespace

namespace {

// SetWindowLongA may make two children each other's parent; repainting
// walks down the parent links and must still end.
TEST_F(Painting, ParentLinksThatCloseACircleStillEnd) {
    const u32 top = create("Rec", kWsVisible, 0, 0, 100, 100);
    const u32 a = create("Rec", kWsChild | kWsVisible, 0, 0, 50, 50, top);
    const u32 b = create("Rec", kWsChild | kWsVisible, 0, 0, 50, 50, a);
    // Index -8 sets the parent, so a now hangs below b while b still hangs below a.
    call("SetWindowLongA", {a, static_cast<u32>(-8), b});
    window_record(b)->paint_pending = 0;
    call("InvalidateRect", {a, rect(0, 0, 10, 10), 0});
    // The child b sits at 0, 0 within a, so its part needs no shift.
    EXPECT_EQ(update(b), (Rect{0, 0, 10, 10}));
    // Moving, redrawing with all children and invalidating every window each have to return
    // despite the circle.
    call("MoveWindow", {a, 1, 1, 40, 40, 1});
    call("RedrawWindow", {a, 0, 0, 0x81});
    call("InvalidateRect", {0, 0, 0});
    EXPECT_EQ(window_record(b)->paint_pending, 1);
}

}  // namespace
