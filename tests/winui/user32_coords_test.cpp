// Coordinates at the ends of the 32-bit range: every sum and difference a
// user32 shim or helper makes of them wraps as on Windows, never undefined
// (the sanitizer build halts on the first signed overflow).
#include <climits>
#include <functional>
#include <vector>

#include "runtime/guest_access.h"
#include "tests/support/shim_harness.h"
#include "tests/winui/user32_fixture.h"

namespace {

// Feeds user32 shims and controls coordinates near INT_MIN and INT_MAX and compares the results
// with wrapped 32-bit values. Most tests hand run_cases a table of labelled lambdas, each of which
// builds its rectangle or windows, makes the calls and returns the numbers to compare. Expected
// sums are formed in 64 bits and cut down by wrapped, so that the tests do not overflow
// themselves. Cases of one table run in order within one fixture, so windows and globals changed
// by one are still there for the next.
constexpr u32 kWsChild = 0x40000000;
constexpr u32 kWsVisible = 0x10000000;
constexpr u32 kWmLButtonDown = 0x201;
constexpr u32 kWmMeasureItem = 0x2C;

using Values = std::vector<i32>;

// Passes a signed coordinate through the unsigned argument list of call with its bits unchanged:
// -1 becomes 0xFFFFFFFF.
u32 u(i32 v) { return static_cast<u32>(v); }

// The wrapped sum, worked out without signed arithmetic.
i32 wrapped(i64 v) { return static_cast<i32>(static_cast<u32>(static_cast<u64>(v))); }

// Stores the sides as given, without ordering them, so a case may pass a right edge below its left
// one.
GuestAddress rect(i32 l, i32 t, i32 r, i32 b) {
    const i32 v[4] = {l, t, r, b};
    return put_guest_bytes(v, sizeof v);
}

Values read(GuestAddress at, u32 count) {
    Values v(count);
    guest_copy_in(v.data(), at, 4 * count);
    return v;
}

class Coordinates : public User32Test {
protected:
    void SetUp() override {
        User32Test::SetUp();
        record_class();
    }
    u32 top(i32 x, i32 y, i32 w, i32 h) { return create("Rec", kWsVisible, x, y, w, h); }
    // x and y are relative to the parent, so the position on the screen is a sum that can wrap
    // even when both parts fit.
    u32 child(u32 parent, i32 x, i32 y, i32 w, i32 h) {
        return create("Rec", kWsVisible | kWsChild, x, y, w, h, parent);
    }
};

struct Case {
    const char* what;
    // Runs when run_cases reaches it, not when the table is built, so state set by an earlier case
    // is visible to it.
    std::function<Values()> run;
    Values expected;
};

// A mismatch is reported under the case's label and the remaining cases still run.
void run_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) EXPECT_EQ(c.run(), c.expected) << c.what;
}

TEST_F(Coordinates, RectangleShimsWrap) {
    run_cases({
        {"OffsetRect past INT_MAX",
         [&] {
             const GuestAddress r = rect(INT_MAX - 1, INT_MIN, INT_MAX, 0);
             // Moves by 2 and -1: the left edge INT_MAX - 1 becomes INT_MIN, and the top edge
             // INT_MIN becomes INT_MAX.
             call("OffsetRect", {r, 2, u(-1)});
             return read(r, 4);
         },
         {INT_MIN, INT_MAX, INT_MIN + 1, -1}},
        {"InflateRect of the whole plane",
         [&] {
             const GuestAddress r = rect(INT_MIN, INT_MIN, INT_MAX, INT_MAX);
             // Growing by 1 pushes each side over its own end, so left and right, and likewise top
             // and bottom, trade places.
             call("InflateRect", {r, 1, 1});
             return read(r, 4);
         },
         {INT_MAX, INT_MAX, INT_MIN, INT_MIN}},
        {"InflateRect shrinking by INT_MIN",
         [&] {
             const GuestAddress r = rect(0, 0, 10, 10);
             // Subtracting INT_MIN from 0 gives INT_MIN again, because its positive counterpart
             // does not fit in 32 bits. The right edge becomes 10 + INT_MIN, which does fit.
             call("InflateRect", {r, u(INT_MIN), 0});
             return read(r, 4);
         },
         {INT_MIN, 0, wrapped(10ll + INT_MIN), 10}},
        {"DrawTextA measuring at INT_MAX",
         [&] {
             const GuestAddress r = rect(INT_MAX, INT_MAX - 5, 0, 0);
             call("DrawTextA", {0, put_guest_string("abc"), 3, r, 0x400});
             return read(r, 4);
         },
         {INT_MAX, INT_MAX - 5, wrapped(i64{INT_MAX} + 18), wrapped(i64{INT_MAX} + 8)}},
        {"PtInRect, IntersectRect and UnionRect at the ends",
         [&] {
             const GuestAddress a = rect(INT_MIN, INT_MIN, INT_MAX, INT_MAX);
             const GuestAddress b = rect(INT_MAX - 1, INT_MIN, INT_MAX, INT_MIN + 1);
             const GuestAddress out = alloc_guest_buffer(16);
             // Right and bottom edges are outside a rectangle, so INT_MAX - 1 is the last column
             // inside. The intersection is read from out before the union overwrites it.
             Values v{static_cast<i32>(call("PtInRect", {a, u(INT_MAX - 1), u(INT_MIN)})),
                      static_cast<i32>(call("IntersectRect", {out, a, b}))};
             for (i32 x : read(out, 4)) v.push_back(x);
             call("UnionRect", {out, a, b});
             for (i32 x : read(out, 4)) v.push_back(x);
             return v;
         },
         {1, 1, INT_MAX - 1, INT_MIN, INT_MAX, INT_MIN + 1, INT_MIN, INT_MIN, INT_MAX, INT_MAX}},
    });
}

TEST_F(Coordinates, WindowGeometryWraps) {
    run_cases({
        {"GetWindowRect of a child past INT_MAX",
         [&] {
             const u32 p = top(10, 20, 100, 100);
             const u32 c = child(p, INT_MAX, INT_MAX - 30, 50, 40);
             const GuestAddress r = alloc_guest_buffer(16);
             // The child's origin is the parent's plus its own: 20 + INT_MAX - 30 gives a top of
             // INT_MAX - 10, and the height of 40 puts the bottom at INT_MAX + 30.
             call("GetWindowRect", {c, r});
             return read(r, 4);
         },
         {wrapped(i64{INT_MAX} + 10), wrapped(i64{INT_MAX} - 10), wrapped(i64{INT_MAX} + 60),
          wrapped(i64{INT_MAX} + 30)}},
        {"ClientToScreen and ScreenToClient",
         [&] {
             const u32 p = top(INT_MIN + 1, 5, 10, 10);
             const u32 c = child(p, -2, INT_MAX, 10, 10);
             const i32 pt[2] = {0, 1};
             const GuestAddress at = put_guest_bytes(pt, sizeof pt);
             // The child's x on the screen is INT_MIN + 1 - 2, which wraps to INT_MAX, and its y
             // is INT_MAX + 5. The way back subtracts the same origin from (0, 0).
             call("ClientToScreen", {c, at});
             Values v = read(at, 2);
             const i32 back[2] = {0, 0};
             const GuestAddress at2 = put_guest_bytes(back, sizeof back);
             call("ScreenToClient", {c, at2});
             for (i32 x : read(at2, 2)) v.push_back(x);
             return v;
         },
         {INT_MAX, wrapped(i64{INT_MAX} + 6), INT_MIN + 1, wrapped(-5ll - INT_MAX)}},
        // (An x or width of INT_MIN is CW_USEDEFAULT, so the windows here keep off it.)
        {"MapWindowPoints from INT_MAX to INT_MIN",
         [&] {
             const u32 from = top(INT_MAX, 0, 10, 10);
             const u32 to = top(INT_MIN + 1, 0, 10, 10);
             const i32 pts[4] = {1, 2, INT_MAX, INT_MIN};
             const GuestAddress at = put_guest_bytes(pts, sizeof pts);
             // The shift is INT_MAX - (INT_MIN + 1), which is 2^32 - 2 and wraps to -2: x 1
             // becomes -1 and y stays. The answer packs the shift as 16-bit halves, x in the low
             // one, hence 0x0000FFFE.
             const u32 answer = call("MapWindowPoints", {from, to, at, 2});
             Values v = read(at, 4);
             v.push_back(static_cast<i32>(answer));
             return v;
         },
         {-1, 2, INT_MAX - 2, INT_MIN, 0x0000FFFE}},
        {"WindowFromPoint and ChildWindowFromPoint over a window that ends past INT_MAX",
         [&] {
             const u32 far = top(INT_MAX - 5, 0, 100, 100);
             const u32 p = top(0, 0, 50, 50);
             const u32 c = child(p, 40, 40, INT_MAX, INT_MAX);
             (void)far;
             // The right edge INT_MAX - 5 + 100 wraps below the left, so the point INT_MAX hits no
             // window. In the same way child c, starting at 40, ends at a negative edge, and (45,
             // 45) belongs to the parent although it looks covered.
             return Values{static_cast<i32>(call("WindowFromPoint", {u(INT_MAX), 0})),
                           static_cast<i32>(call("ChildWindowFromPoint", {p, 45, 45})) ==
                               static_cast<i32>(p),
                           static_cast<i32>(call("ChildWindowFromPoint", {p, 30, 30})) ==
                               static_cast<i32>(p),
                           static_cast<i32>(c != 0)};
         },
         {0, 1, 1, 1}},
        {"moving a child whose old place wraps round",
         [&] {
             const u32 p = top(0, 0, 100, 100);
             const u32 moved = child(p, INT_MAX - 5, INT_MIN, 100, INT_MAX);
             const u32 sibling = child(p, INT_MAX - 10, INT_MIN + 5, INT_MAX, 20);
             // Clears the marks on parent and sibling, so that a 1 found there afterwards could
             // only come from the move.
             window_record(p)->paint_pending = 0;
             window_record(sibling)->paint_pending = 0;
             call("MoveWindow", {moved, 0, 0, 10, 10, 1});
             return Values{window_record(p)->paint_pending, window_record(sibling)->paint_pending,
                           window_record(moved)->paint_pending};
         },
         // Both right edges wrap below their left ones: the old place is empty.
         {0, 0, 1}},
        {"a display mode change with a window whose right edge wraps",
         [&] {
             // The right edge is INT_MIN + 1 - 2, which wraps to INT_MAX, and the bottom does the
             // same. The window thus spans the screen by its wrapped edges and comes out at the
             // new 800 by 600.
             const u32 w = top(INT_MIN + 1, INT_MIN + 1, -2, -2);
             resize_desktop_windows(800, 600);
             const WindowRecord* r = window_record(w);
             return Values{r->x, r->y, r->width, r->height};
         },
         {0, 0, 800, 600}},
        {"a creation after the sequence number has run to INT_MAX",
         [&] {
             // Sets the global counter itself, so a window created after this case in the same
             // test would number on from INT_MIN.
             window_sequence = INT_MAX;
             const u32 w = top(0, 0, 1, 1);
             return Values{window_record(w)->sequence};
         },
         {INT_MIN}},
    });
}

// A script click at the far right of the screen while a window left of the
// screen holds the capture.
TEST_F(Coordinates, ACapturedClickAtIntMaxWraps) {
    const u32 w = top(-100, INT_MIN + 3, 50, 50);
    call("SetCapture", {w});
    inject_mouse(kWmLButtonDown, INT_MAX, INT_MAX);
    MessageRecord m;
    // The range 0x200 to 0x20F covers mouse messages, and the message is removed as it is read.
    // Left in the queue, it would be found again by the check after the capture is released.
    ASSERT_TRUE(get_queued_message(&m, 0, 0x200, 0x20F, true));
    // Works out the client position in unsigned arithmetic. x is 0x80000063, of which the low word
    // 0x63 is kept; y is 0xFFFFFFFC, or -4. Together they make the lparam 0xFFFC0063.
    const u32 x = static_cast<u32>(INT_MAX) + 100, y = static_cast<u32>(INT_MAX) - INT_MIN - 3;
    EXPECT_EQ(m.window, w);
    EXPECT_EQ(m.lparam, (y << 16) | (x & 0xFFFF));
    call("ReleaseCapture", {});
    // Without the capture the hit test finds nothing there.
    inject_mouse(kWmLButtonDown, INT_MAX, INT_MAX);
    EXPECT_FALSE(get_queued_message(&m, 0, 0x200, 0x20F, true));
}

TEST_F(Coordinates, ControlGeometryWraps) {
    const u32 parent = top(0, 0, 300, 300);
    // The height the parent answers when asked to measure an item. A case sets it just before
    // creating its control and puts it back to 0 afterwards.
    u32 measured = 0;
    recorder_answer = [&](u32 w, u32 m, u32 wp, u32 lp) -> u32 {
        if (m == kWmMeasureItem) {
            guest_write32(lp + 16, measured);
            return 1;
        }
        return default_window_proc(w, m, wp, lp);
    };
    auto control = [&](const char* cls, u32 style, i32 x, i32 w, i32 h) {
        return create(cls, kWsChild | kWsVisible | style, x, 0, w, h, parent, 7);
    };
    auto send = [](u32 h, u32 m, u32 wp = 0, u32 lp = 0) { return send_message(h, m, wp, lp); };
    run_cases({
        {"LB_GETITEMRECT far below the top item",
         [&] {
             const u32 l = control("ListBox", 0, 0, 100, 100);
             const GuestAddress r = alloc_guest_buffer(16);
             // The list is empty and the index is taken as it is. With rows 13 high the top is 13
             // * INT_MAX, which wraps to INT_MAX - 12, and the bottom wraps to INT_MIN.
             send(l, 0x198, 0x7FFFFFFF, r);
             return read(r, 4);
         },
         {0, wrapped(13ll * INT_MAX), 100, wrapped(13ll * (i64{INT_MAX} + 1))}},
        {"an owner-drawn list of INT_MIN height with items -1 high paints",
         [&] {
             measured = 0xFFFFFFFF;
             const u32 l = control("ListBox", 0x10, 0, 100, INT_MIN);
             // Changing the answer now has no effect on this list: the height was asked for at
             // creation and stays -1. Painting two such rows must come to an end and clear the
             // pending mark.
             measured = 0;
             send(l, 0x180, 0, 1);
             send(l, 0x180, 0, 2);
             send(l, 0x0F);
             return Values{static_cast<i32>(send(l, 0x1A1)), window_record(l)->paint_pending};
         },
         {-1, 0}},
        {"an owner-drawn combo box whose field is measured INT_MAX - 10 high",
         [&] {
             measured = 0x7FFFFFF9;
             // The control ends up 10 higher than the measured field: 0x7FFFFFF9 + 10 is INT_MAX +
             // 4, which wraps to INT_MIN + 3.
             const u32 c = control("ComboBox", 0x12, 0, 100, 20);
             measured = 0;
             return Values{window_record(c)->height};
         },
         {wrapped(i64{0x7FFFFFFF} + 4)}},
        {"CB_GETDROPPEDCONTROLRECT of a combo box at INT_MAX",
         [&] {
             const u32 c = control("ComboBox", 2, INT_MAX, 100, 20);
             const GuestAddress r = alloc_guest_buffer(16);
             // The right edge INT_MAX + 100 wraps, while top and bottom keep their ordinary values
             // 0 and 20.
             send(c, 0x152, 0, r);
             return read(r, 4);
         },
         {INT_MAX, 0, wrapped(i64{INT_MAX} + 100), 20}},
        {"trackbar channel and thumb of a trackbar INT_MIN + 1 wide",
         [&] {
             const u32 t = control("msctls_trackbar32", 0, 0, INT_MIN + 1, 20);
             const GuestAddress channel = alloc_guest_buffer(16);
             const GuestAddress thumb = alloc_guest_buffer(16);
             // The channel ends 5 before the right side, and INT_MIN + 1 - 5 wraps to a large
             // positive number. The thumb at position 0 still begins at 0. The click after it has
             // no value of its own to compare; it takes the mouse arithmetic through the same
             // width.
             send(t, 0x41A, 0, channel);
             send(t, 0x419, 0, thumb);
             send(t, kWmLButtonDown, 0, 5);
             Values v = read(channel, 4);
             v.push_back(read(thumb, 1)[0]);
             return v;
         },
         {5, 8, wrapped(i64{INT_MIN} - 4), 12, 0}},
    });
}

// A dialog placed by its template beside an owner that lies at INT_MAX.
TEST_F(Coordinates, ADialogBesideAnOwnerAtIntMaxWraps) {
    const u32 owner = top(INT_MAX, INT_MAX, 10, 10);
    // DLGTEMPLATE: style, ex style, no items, x 100, y 8, cx 40, cy 16, no menu, class or title.
    const u8 t[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 100, 0, 8, 0, 40, 0, 16, 0, 0, 0, 0, 0, 0, 0};
    // Template units become pixels at 6 to 4 across and 13 to 8 down: x 100 gives 150, y 8 gives
    // 13, and 40 by 16 gives 60 by 26. The position is added to the owner's corner and wraps,
    // while the size does not depend on the owner.
    const u32 d = call("CreateDialogIndirectParamA",
                       {0x400000, put_guest_bytes(t, sizeof t), owner, 0, 0});
    ASSERT_NE(d, 0u);
    const WindowRecord* w = window_record(d);
    EXPECT_EQ(w->x, wrapped(i64{INT_MAX} + 150));
    EXPECT_EQ(w->y, wrapped(i64{INT_MAX} + 13));
    EXPECT_EQ(w->width, 60);
    EXPECT_EQ(w->height, 26);
}

}  // namespace
