// The built-in controls: buttons, statics, edits, list boxes, combo boxes,
// the MDI client and the default procedure, each inside a recorded parent.
#include <cstring>

#include "runtime/guest_access.h"
#include "runtime/guest_memory.h"
#include "tests/support/shim_harness.h"
#include "tests/winui/user32_fixture.h"

namespace {

// Drives the built-in controls with raw window messages and compares what comes back: answers,
// window text, fields of the window record and messages that reach the parent. The fixture makes a
// recording parent whose deliveries collect in delivered; a test creates controls below it, clears
// that record once its own setup is done, sends input and reads the notifications that follow.
// Where a control questions its parent, as owner-drawn ones do, a lambda in recorder_answer has to
// be in place before the question comes. Strings, rectangles and structures go into guest memory
// first, because a message carries just two 32-bit values.
constexpr u32 kChild = 0x40000000, kVisible = 0x10000000;
constexpr u32 kWmCommand = 0x111, kWmDrawItem = 0x2B, kWmMeasureItem = 0x2C;

class Controls : public User32Test {
protected:
    void SetUp() override {
        User32Test::SetUp();
        record_class();
        parent = create("Rec", kVisible, 0, 0, 300, 200);
        // Drops whatever the parent recorded during its own creation, so that a test starts from
        // an empty record.
        delivered.clear();
    }
    // The id comes back in the low word of a WM_COMMAND wparam, so controls whose notifications a
    // test must tell apart need different ids.
    u32 control(const char* cls, u32 style, u32 id, i32 w = 100, i32 h = 20,
                const char* title = nullptr) {
        return create(cls, kChild | kVisible | style, 0, 0, w, h, parent, id, 0, title);
    }
    u32 send(u32 h, u32 m, u32 wp = 0, u32 lp = 0) { return send_message(h, m, wp, lp); }
    // Asks the control through WM_GETTEXT instead of reading its record, so the message path is
    // tested too. The 600 bytes hold the longest text read this way, 511 characters and the
    // terminator; a longer one would need a larger buffer.
    std::string text(u32 h) {
        const u32 out = guest_alloc_bytes(600);
        send(h, 0x0D, 600, out);
        return read_guest_string(out);
    }
    static u32 guest_alloc_bytes(u32 n) {
        std::string zeros(n, '\0');
        return put_guest_bytes(zeros.data(), n);
    }
    // Reduces the recorded WM_COMMAND messages to their wparams: notification code in the high
    // word, control id in the low. 0x4000003 is thus code 0x400 from control 3, while a button
    // click has code 0 and shows as the bare id.
    std::vector<u32> commands() {
        std::vector<u32> out;
        for (const Delivered& d : only({kWmCommand})) out.push_back(d.wparam);
        return out;
    }
    u32 parent = 0;
};

TEST_F(Controls, AutoRadioButtonsClearTheirGroupAndNotify) {
    const u32 a = control("Button", 9, 11), b = control("Button", 9, 12),
              c = control("Button", 9, 13);
    // Setting the check by message does not clear the rest of the group, so b and c are both
    // checked here. The click on a then has two buttons to clear, not just one.
    send(b, 0xF1, 1);
    send(c, 0xF1, 1);
    delivered.clear();
    send(a, 0xF5);
    EXPECT_EQ(send(a, 0xF0), 1u);
    EXPECT_EQ(send(b, 0xF0), 0u);
    EXPECT_EQ(send(c, 0xF0), 0u);
    // A second click leaves the checked radio button checked but still notifies, which is why 11
    // is expected twice.
    send(a, 0xF5);
    EXPECT_EQ(send(a, 0xF0), 1u);
    EXPECT_EQ(commands(), (std::vector<u32>{11, 11}));
}

TEST_F(Controls, ThreeStateCyclesAndClicksNeedThePressInside) {
    const u32 t = control("Button", 6, 5);
    std::vector<u32> states;
    for (int i = 0; i < 4; ++i) {
        send(t, 0xF5);
        states.push_back(send(t, 0xF0));
    }
    // Each click moves on one state, from unchecked to checked to indeterminate and back. The
    // fourth click shows that the cycle starts again after 0.
    EXPECT_EQ(states, (std::vector<u32>{1, 2, 0, 1}));
    const u32 p = control("Button", 0, 7);
    delivered.clear();
    send(p, 0x201, 0, 0);
    // The release point packs y in the high word and x in the low: x 500 lies outside the button's
    // width of 100. The button must come up again without a command; the second press, released at
    // (5, 5), is the one that counts.
    send(p, 0x202, 0, (5u << 16) | 500);
    EXPECT_EQ(send(p, 0xF2) & 4, 0u);
    EXPECT_TRUE(commands().empty());
    send(p, 0x201, 0, 0);
    send(p, 0x202, 0, (5u << 16) | 5);
    EXPECT_EQ(commands(), (std::vector<u32>{7}));
}

TEST_F(Controls, OwnerDrawnButtonAsksItsParentToDraw) {
    const u32 b = control("Button", 11, 9, 40, 30);
    std::vector<std::vector<u32>> items;
    recorder_answer = [&](u32 w, u32 m, u32 wp, u32 lp) -> u32 {
        if (m == kWmDrawItem) {
            // DRAWITEMSTRUCT is twelve 32-bit fields, 48 bytes. It is copied out while the message
            // is being handled, since lp is only known to be good for that long.
            std::vector<u32> f(12);
            guest_copy_in(f.data(), lp, 48);
            items.push_back(f);
            return 1;
        }
        return default_window_proc(w, m, wp, lp);
    };
    send(b, 0x0F);
    send(b, 0xF3, 1);
    send(b, 0x0F);
    // Taken out before the assertion below can leave the test early, because the lambda holds a
    // reference to items.
    recorder_answer = nullptr;
    ASSERT_EQ(items.size(), 2u);
    // The fields in order are control type, id, item, action, state, window, device context, the
    // four sides of the rectangle and item data. The rectangle is the whole 40 by 30 button.
    // Changing the pushed state sends no draw request by itself, so two paints make two items, and
    // only the second has state 1.
    EXPECT_EQ(items[0], (std::vector<u32>{4, 9, 0, 1, 0, b, 0x0DC00001, 0, 0, 40, 30, 0}));
    EXPECT_EQ(items[1][4], 1u);
    EXPECT_EQ(window_record(b)->paint_pending, 0);
}

TEST_F(Controls, EditTypingSelectionsAndLimits) {
    const u32 e = control("Edit", 0, 3, 100, 20, "abc");
    send(e, 0xB1, 1, 1);
    delivered.clear();
    send(e, 0x102, 'x');
    EXPECT_EQ(text(e), "axbc");
    EXPECT_EQ(send(e, 0xB0) & 0xFFFF, 2u);
    // One typed character brings two notifications, and their order matters: EN_UPDATE (0x400)
    // comes before EN_CHANGE (0x300).
    EXPECT_EQ(commands(), (std::vector<u32>{0x4000003, 0x3000003}));

    send(e, 0x0C, 0, put_guest_string("abcdef"));
    // The ends are given in reverse, yet the answer has the smaller one in its low word: 3 and 1
    // come back as 1 to 3. Enter in this single-line edit then takes out the selected "bc",
    // inserts nothing and sends no command.
    send(e, 0xB1, 3, 1);
    EXPECT_EQ(send(e, 0xB0), (3u << 16) | 1);
    delivered.clear();
    send(e, 0x102, 13);
    EXPECT_EQ(text(e), "adef");
    EXPECT_TRUE(commands().empty());
    // A start of 0xFFFFFFFF leaves an empty selection at the end of the text, although the end
    // passed is 0: both words are 4, the length of "adef".
    send(e, 0xB1, 0xFFFFFFFF, 0);
    EXPECT_EQ(send(e, 0xB0), (4u << 16) | 4);

    // The limit holds for typing only. "adef" takes the g as its fifth character and refuses the
    // h, while WM_SETTEXT may still store a longer text.
    send(e, 0xC5, 5);
    send(e, 0x102, 'g');
    send(e, 0x102, 'h');
    EXPECT_EQ(text(e), "adefg");
    send(e, 0x0C, 0, put_guest_string("longer than five"));
    EXPECT_EQ(text(e), "longer than five");

    // A limit of 0 does not mean unlimited: a text of 511 characters takes no further typed
    // character.
    send(e, 0xC5, 0);
    send(e, 0x0C, 0, put_guest_string(std::string(511, 'z').c_str()));
    send(e, 0x102, 'y');
    EXPECT_EQ(text(e), std::string(511, 'z'));
}

// The default procedure's WM_SETTEXT leaves the selection words alone, so a
// selection beyond a shortened text must be clamped before the text is edited.
TEST_F(Controls, EditClampsAStaleSelectionBeforeEditing) {
    const u32 e = control("Edit", 0, 3, 100, 20, "abcdef");
    send(e, 0xB1, 5, 6);
    // Calls the default procedure directly to get past the edit's own handling. The selection 5 to
    // 6 now lies beyond "ab"; clamped to 2 it is empty, so x is appended and gives "abx".
    default_window_proc(e, 0x0C, 0, put_guest_string("ab"));
    send(e, 0x102, 'x');
    EXPECT_EQ(text(e), "abx");
    send(e, 0xB1, 6, 6);
    default_window_proc(e, 0x0C, 0, put_guest_string("a"));
    // Replacing the selection edits the text by another message than typing and needs the same
    // clamp. Q lands at 1, behind "a", and the caret ends at 2.
    send(e, 0xC2, 0, put_guest_string("Q"));
    EXPECT_EQ(text(e), "aQ");
    EXPECT_EQ(send(e, 0xB0), (2u << 16) | 2);
}

// Answers the index the new item got, which is how the tests see where sorting put it. The message
// defaults to the list box's; combo boxes need 0x143.
u32 add(u32 h, const char* s, u32 m = 0x180) { return send_message(h, m, 0, put_guest_string(s)); }

TEST_F(Controls, SortedListsFindAndDelete) {
    const u32 s = control("ListBox", 2, 20), u = control("ListBox", 0, 21);
    add(s, "a");
    add(s, "C");
    // Sorting ignores case. By character code "C" would come before "a" and "b" would land at 2;
    // here the order is a, b, C and the answer is 1. The unsorted list simply appends, at 2.
    EXPECT_EQ(add(s, "b"), 1u);
    add(u, "a");
    add(u, "c");
    EXPECT_EQ(add(u, "b"), 2u);

    const u32 l = control("ListBox", 0, 22);
    add(l, "abc");
    add(l, "abd");
    // The search begins after the given index, so 0xFFFFFFFF starts at item 0 and 0 starts at item
    // 1. It matches beginnings without regard to case, whereas the exact search two lines on finds
    // no item that is just "ab".
    EXPECT_EQ(send(l, 0x18F, 0xFFFFFFFF, put_guest_string("AB")), 0u);
    EXPECT_EQ(send(l, 0x18F, 0, put_guest_string("AB")), 1u);
    EXPECT_EQ(send(l, 0x1A2, 0xFFFFFFFF, put_guest_string("ab")), 0xFFFFFFFFu);
    EXPECT_EQ(send(l, 0x186, 2), 0xFFFFFFFFu);
    EXPECT_EQ(send(l, 0x188), 0xFFFFFFFFu);

    // The selection follows its item. With C selected at 2, deleting item 0 moves it to 1;
    // deleting item 1, the selected one, leaves no selection.
    send(s, 0x186, 2);
    send(s, 0x182, 0);
    EXPECT_EQ(send(s, 0x188), 1u);
    send(s, 0x182, 1);
    EXPECT_EQ(send(s, 0x188), 0xFFFFFFFFu);
    EXPECT_EQ(send(s, 0x182, 7), 0xFFFFFFFFu);
}

// LB_SETSEL once stored any index; VK_UP then read the item before it from
// beyond the item array, also in a combo box that took the list box message.
TEST_F(Controls, SelectionsOutsideTheListAreRefused) {
    const u32 l = control("ListBox", 0, 20), c = control("ComboBox", 2, 21, 100, 100);
    for (u32 h : {l, c}) {
        add(h, "one", h == l ? 0x180 : 0x143);
        add(h, "two", h == l ? 0x180 : 0x143);
        // Here the index is in lparam and wparam says select or not. The two refused calls must
        // also leave the earlier selection of 1 in place, so that the up key has a real item to
        // move to.
        EXPECT_EQ(send(h, 0x185, 1, 1), 0u);
        EXPECT_EQ(send(h, 0x185, 1, 1000), 0xFFFFFFFFu);
        EXPECT_EQ(send(h, 0x185, 1, 0xFFFFFFFF), 0xFFFFFFFFu);
        EXPECT_EQ(send(h, 0x188), 1u);
        send(h, 0x100, 0x26);
        EXPECT_EQ(send(h, 0x188), 0u);
        EXPECT_EQ(send(h, 0x187, 0), 1u);
    }
    EXPECT_EQ(text(c), "one");
}

// An item's text and the text of all lists together are bounded: beyond
// either an add answers LB_ERRSPACE (CB_ERRSPACE) and takes nothing, and
// what the lists give back is free again.
TEST_F(Controls, ListTextIsBoundedPerItemAndInAll) {
    constexpr u32 kErrSpace = 0xFFFFFFFE, kLongest = 0xFFFF;
    struct Case {
        const char* cls;
        u32 add, count, length, reset;
    } cases[] = {{"ListBox", 0x180, 0x18B, 0x18A, 0x184}, {"ComboBox", 0x143, 0x146, 0x149, 0x14B}};
    std::string longest(kLongest, 'x');
    // Different first and last characters make a text cut short or shifted differ from the
    // original; a row of equal ones would hide a shift.
    longest[0] = 'a';
    longest[kLongest - 1] = 'z';
    const u32 at_most = put_guest_string(longest.c_str());
    const u32 too_long = put_guest_string((longest + "!").c_str());
    for (const Case& c : cases) {
        const u32 h = control(c.cls, 0, 40, 100, 100);
        EXPECT_EQ(add(h, "ordinary", c.add), 0u) << c.cls;
        EXPECT_EQ(send(h, c.add, 0, too_long), kErrSpace) << c.cls;
        EXPECT_EQ(send(h, c.count), 1u) << c.cls;
        EXPECT_EQ(send(h, c.add, 0, at_most), 1u) << c.cls;
        EXPECT_EQ(send(h, c.length, 1), kLongest) << c.cls;
        EXPECT_EQ(std::string(window_record(h)->list_items[1].text), longest) << c.cls;

        // Counting starts at 2 for the ordinary item and the longest one already in the list. The
        // bound of 4096 items, close to 256 MiB of text, ends the loop if no add is ever refused.
        // The count afterwards must equal taken, so the refused add left nothing behind.
        u32 taken = 2, answer = 0;
        while (taken < 4096 && (answer = send(h, c.add, 0, at_most)) != kErrSpace) ++taken;
        EXPECT_EQ(answer, kErrSpace) << c.cls << ": the lists took " << taken << " items";
        EXPECT_EQ(send(h, c.count), taken) << c.cls;
        EXPECT_EQ(std::string(window_record(h)->list_items[0].text), "ordinary") << c.cls;
        send(h, c.reset);
        EXPECT_EQ(send(h, c.add, 0, at_most), 0u) << c.cls;
        // Gives the shared room back before the next class is tried, since this control is not
        // destroyed in the loop.
        send(h, c.reset);
    }
}

// A list whose items went one by one still holds the array they lay in: it
// counts against what all lists may hold until a reset or the list's end
// lets it go, or emptied lists would hold the host's memory unaccounted.
TEST_F(Controls, AnEmptiedListsArrayCountsUntilItGoes) {
    constexpr u32 kErrSpace = 0xFFFFFFFE, kMostItems = 32767;
    const u32 longest = put_guest_string(std::string(0xFFFF, 'x').c_str());
    const u32 empty = put_guest_string("");
    const u32 other = control("ListBox", 0, 41);
    // How many of the longest texts another list takes, then let go.
    const auto room = [&] {
        u32 n = 0;
        while (n < 4096 && send(other, 0x180, 0, longest) != kErrSpace) ++n;
        send(other, 0x184);
        return n;
    };
    const u32 fresh = room();
    struct Case {
        const char* what;
        bool reset;  // else destroyed
    } cases[] = {{"reset", true}, {"destroyed", false}};
    for (const Case& c : cases) {
        const u32 emptied = control("ListBox", 0, 40);
        for (u32 i = 0; i < kMostItems; ++i) send(emptied, 0x180, 0, empty);
        // Deletes from the last index down to 0, so each index is still valid when its turn comes.
        // No reset is sent, which leaves the array in place for the comparison that follows.
        for (u32 i = kMostItems; i-- > 0;) send(emptied, 0x182, i);
        EXPECT_LT(room(), fresh) << c.what;
        if (c.reset)
            send(emptied, 0x184);
        else
            call("DestroyWindow", {emptied});
        EXPECT_EQ(room(), fresh) << c.what;
        // The reset case still has its window; it goes now so that the next case starts with the
        // same windows as the first.
        if (c.reset) call("DestroyWindow", {emptied});
    }
}

TEST_F(Controls, ComboBoxShowsItsSelectionAndKeepsItsListHeight) {
    const u32 c = control("ComboBox", 2, 30, 80, 100);
    // The height of 100 passed at creation belongs to the box with its list dropped. The window
    // itself is 21 high, and the dropped rectangle asked for below gives the 100 back.
    EXPECT_EQ(window_record(c)->height, 21);
    add(c, "first", 0x143);
    add(c, "second", 0x143);
    EXPECT_EQ(send(c, 0x14E, 1), 1u);
    EXPECT_EQ(text(c), "second");
    const u32 rect = put_guest_bytes("0123456789abcdef", 16);
    send(c, 0x152, 0, rect);
    i32 r[4];
    guest_copy_in(r, rect, 16);
    EXPECT_EQ(r[3] - r[1], 100);
    delivered.clear();
    send(c, 0x100, 0x26);
    EXPECT_EQ(text(c), "first");
    EXPECT_EQ(commands(), (std::vector<u32>{(1u << 16) | 30}));
}

TEST_F(Controls, OwnerDrawnListMeasuresAndDrawsEachVisibleRow) {
    std::vector<u32> drawn;
    // Set before the list box is created, because item height is asked for during creation. Offset
    // 16 is the item height in MEASUREITEMSTRUCT and offset 8 the item index in DRAWITEMSTRUCT.
    recorder_answer = [&](u32 w, u32 m, u32 wp, u32 lp) -> u32 {
        if (m == kWmMeasureItem) guest_write32(lp + 16, 20);
        if (m == kWmDrawItem) drawn.push_back(guest_read32(lp + 8));
        if (m == kWmMeasureItem || m == kWmDrawItem) return 1;
        return default_window_proc(w, m, wp, lp);
    };
    const u32 l = control("ListBox", 0x10, 40, 100, 50);
    EXPECT_EQ(send(l, 0x1A1), 20u);
    // This owner-drawn list does not keep strings, so lparam is stored as the item's data and no
    // guest string is needed. Item 3 answers 103 below.
    for (u32 i = 0; i < 5; ++i) send(l, 0x180, 0, 100 + i);
    EXPECT_EQ(send(l, 0x1A9, 0, 45u << 16), 2u);
    send(l, 0x0F);
    recorder_answer = nullptr;
    // With rows 20 high in a list 50 high, row 2 spans 40 to 60 and is partly visible, so it is
    // drawn; row 3 begins at 60 and is not. The same division puts y 45 in row 2.
    EXPECT_EQ(drawn, (std::vector<u32>{0, 1, 2}));
    EXPECT_EQ(send(l, 0x199, 3), 103u);
}

TEST_F(Controls, MdiClientCreatesVisibleChildren) {
    const u32 client = control("MDICLIENT", 0, 1, 200, 150);
    // Laid out as MDICREATESTRUCT: class, title, owner, x, y, width, height, style, parameter. The
    // style is 0, so the child and visible bits checked below come from the client.
    const u32 fields[9] = {
        put_guest_string("Rec"), put_guest_string("doc"), 0x400000, 1, 2, 30, 40, 0, 7};
    const u32 child = send(client, 0x220, 0, put_guest_bytes(fields, sizeof fields));
    ASSERT_NE(child, 0u);
    EXPECT_EQ(window_record(child)->style & 0x50000000, 0x50000000u);
    EXPECT_EQ(window_record(child)->ex_style, 0x40u);
    EXPECT_EQ(send(client, 0x229), child);
}

TEST_F(Controls, DefaultProcedureAnswers) {
    const u32 w = create("Rec", kVisible, 0, 0, 10, 10);
    EXPECT_EQ(default_window_proc(w, 0x135, 0, 0), 0x0DB00001u);
    EXPECT_EQ(default_window_proc(w, 0x21, 0, 0), 1u);
    // The low four bits of a system command are not part of it, so 0xF061 still closes the window.
    // The dead handle must then answer 0.
    default_window_proc(w, 0x112, 0xF061, 0);
    EXPECT_FALSE(is_window(w));
    EXPECT_EQ(default_window_proc(w, 0x0E, 0, 0), 0u);
}

TEST_F(Controls, TrackbarFollowsTheMouseAndReportsToItsParent) {
    const u32 t = control("msctls_trackbar32", 0, 50, 110, 20);
    // The track runs from x 5 to x 105 in a width of 110, so with the range 0 to 100 x 55 gives
    // 50. Press and release report tracking (5), final position (4) and end (8), the first two
    // with the position in the high word. Later releases at 2 and 106 are held to 0 and 100.
    send(t, 0x201, 0, 55);
    send(t, 0x202, 0, 55);
    std::vector<u32> scrolls;
    for (const Delivered& d : only({0x114})) scrolls.push_back(d.wparam);
    EXPECT_EQ(scrolls, (std::vector<u32>{(50u << 16) | 5, (50u << 16) | 4, 8}));
    send(t, 0x202, 0, 2);
    EXPECT_EQ(send(t, 0x400), 0u);
    send(t, 0x202, 0, 106);
    EXPECT_EQ(send(t, 0x400), 100u);
    send(t, 0x405, 0, 50);
    const u32 rect = put_guest_bytes("0123456789abcdef", 16);
    send(t, 0x419, 0, rect);
    i32 r[4];
    guest_copy_in(r, rect, 16);
    // The thumb is 10 wide around its centre: position 50 has its centre at x 55.
    EXPECT_EQ(std::vector<i32>(r, r + 4), (std::vector<i32>{50, 0, 60, 20}));
    // The range comes as two signed 16-bit halves, minimum low, maximum high. Without sign
    // extension 0xFFF6 would read as 65526 instead of -10.
    send(t, 0x406, 0, (0xFFFFu << 16) | 0xFFF6);
    EXPECT_EQ(static_cast<i32>(send(t, 0x401)), -10);
    EXPECT_EQ(static_cast<i32>(send(t, 0x402)), -1);
}

// (maximum - minimum) * (x - 5) once overflowed 32 bits for wide ranges.
TEST_F(Controls, TrackbarArithmeticHoldsForTheWholeRange) {
    const u32 t = control("msctls_trackbar32", 0, 50, 110, 20);
    send(t, 0x407, 0, 0x80000000);
    send(t, 0x408, 0, 0x7FFFFFFF);
    // The range is 2^32 - 1 wide, and times 50 it needs more than 32 bits. Half of it above the
    // minimum is -0.5, expected as 0; x 105 must reach the maximum exactly.
    send(t, 0x202, 0, 55);
    EXPECT_EQ(send(t, 0x400), 0u);
    send(t, 0x202, 0, 105);
    EXPECT_EQ(send(t, 0x400), 0x7FFFFFFFu);
    send(t, 0x405, 0, 0);
    const u32 rect = put_guest_bytes("0123456789abcdef", 16);
    send(t, 0x419, 0, rect);
    EXPECT_EQ(guest_read32(rect), 50u);
}

TEST_F(Controls, ProgressHotkeyAndListView) {
    const u32 p = control("msctls_progress32", 0, 60);
    // Setting and stepping answer the position before the change. 150 is kept as given, and one
    // step adds 10.
    EXPECT_EQ(send(p, 0x402, 150), 0u);
    EXPECT_EQ(send(p, 0x408), 150u);
    EXPECT_EQ(send(p, 0x405), 150u);
    EXPECT_EQ(send(p, 0x408), 160u);
    const u32 h = control("msctls_hotkey32", 0, 61);
    send(h, 0x401, 0x241);
    EXPECT_EQ(send(h, 0x402), 0x241u);
    const u32 v = control("SysListView32", 0, 62);
    EXPECT_EQ(send(v, 0x1007), 0u);
    EXPECT_EQ(send(v, 0x1007), 1u);
    EXPECT_EQ(send(v, 0x1007), 2u);
    EXPECT_EQ(send(v, 0x101B), 3u);
    EXPECT_EQ(send(v, 0x100C), 0xFFFFFFFFu);
    call("DestroyWindow", {v});
    EXPECT_FALSE(is_window(v));
}

TEST_F(Controls, DialogItemShimsReachTheControlById) {
    const u32 e = control("Edit", 0, 101), b = control("Button", 3, 102);
    EXPECT_EQ(call("GetDlgItem", {parent, 101}), e);
    EXPECT_EQ(call("GetDlgItem", {parent, 999}), 0u);
    EXPECT_EQ(call("GetDlgCtrlID", {b}), 102u);
    EXPECT_EQ(call("GetDlgCtrlID", {0x1234}), 0u);
    EXPECT_EQ(call("SetDlgItemTextA", {parent, 101, put_guest_string("hello")}), 1u);
    // Filled with x so that the terminator has to be written by the call: a size of 4 leaves room
    // for "hel" and the zero. With a missing control the buffer must become an empty string.
    const u32 out = put_guest_bytes("xxxxxxxxxx", 10);
    EXPECT_EQ(call("GetDlgItemTextA", {parent, 101, out, 4}), 3u);
    EXPECT_EQ(read_guest_string(out), "hel");
    EXPECT_EQ(call("GetDlgItemTextA", {parent, 999, out, 4}), 0u);
    EXPECT_EQ(read_guest_string(out), "");
    EXPECT_EQ(call("GetDlgItemTextA", {parent, 999, 0x10, 4}), 0u);
    EXPECT_EQ(call("CheckDlgButton", {parent, 102, 1}), 1u);
    EXPECT_EQ(call("IsDlgButtonChecked", {parent, 102}), 1u);
    EXPECT_EQ(call("CheckDlgButton", {parent, 999, 1}), 0u);
    EXPECT_EQ(call("SendDlgItemMessageA", {parent, 101, 0x0E, 0, 0}), 5u);
    // Ending the dialog stores the result and hides the window but does not destroy it; its record
    // is still read afterwards.
    EXPECT_EQ(call("EndDialog", {parent, 7}), 1u);
    EXPECT_EQ(window_record(parent)->dlg_end_result, 7u);
    EXPECT_EQ(window_record(parent)->style & kVisible, 0u);
    EXPECT_EQ(call("EndDialog", {0x1234, 7}), 0u);
}

TEST_F(Controls, DialogClassCallsTheDialogProcedureFirst) {
    const u32 d = create("#32770", 0, 0, 0, 100, 100);
    // Offset 4 holds the dialog procedure and offset 0 the message result. For a handled
    // WM_COMMAND the sender gets the stored 42, not the procedure's 7; WM_INITDIALOG hands the 7
    // straight through.
    call("SetWindowLongA", {d, 4, recorder_thunk()});
    call("SetWindowLongA", {d, 0, 42});
    recorder_answer = [](u32, u32 m, u32, u32) -> u32 { return m == 0x111 || m == 0x110 ? 7 : 0; };
    EXPECT_EQ(send(d, 0x111, 1, 0), 42u);
    EXPECT_EQ(send(d, 0x110, 0, 0), 7u);
    EXPECT_EQ(send(d, 0x14), 1u);
    // Empties the queue so that the first message taken is the one the close request posted. An
    // unhandled WM_CLOSE becomes a cancel command with id 2 and leaves the dialog alive.
    ring_count = 0;
    EXPECT_EQ(send(d, 0x10), 0u);
    recorder_answer = nullptr;
    EXPECT_TRUE(is_window(d));
    u32 m = 0, wp = 0, lp = 1;
    ASSERT_TRUE(take_first_message(&m, &wp, &lp));
    EXPECT_EQ(m, 0x111u);
    EXPECT_EQ(wp, 2u);
    EXPECT_EQ(lp, 0u);
}

TEST_F(Controls, TabOrderSkipsDisabledAndHiddenControlsAndWraps) {
    constexpr u32 kTab = 0x10000;
    const u32 a = control("Button", kTab, 1), b = control("Button", kTab | 0x08000000, 2);
    const u32 c = create("Button", kChild | kTab, 0, 0, 10, 10, parent, 3);
    const u32 e = control("Edit", kTab, 4), f = control("Static", 0, 5);
    (void)b, (void)c, (void)f;
    // Of the five controls only a and e qualify: b is disabled, c is not visible and f has no tab
    // stop. Both directions therefore wrap between the two, and a start of 0 gives the first going
    // forward and the last going back.
    EXPECT_EQ(call("GetNextDlgTabItem", {parent, a, 0}), e);
    EXPECT_EQ(call("GetNextDlgTabItem", {parent, e, 0}), a);
    EXPECT_EQ(call("GetNextDlgTabItem", {parent, a, 1}), e);
    EXPECT_EQ(call("GetNextDlgTabItem", {parent, 0, 0}), a);
    EXPECT_EQ(call("GetNextDlgTabItem", {parent, 0, 1}), e);
    const u32 lone = create("Rec", kVisible, 0, 0, 10, 10);
    // With no control to move to, the given handle comes back unchanged, even one that names no
    // window.
    EXPECT_EQ(call("GetNextDlgTabItem", {lone, 0x1234, 0}), 0x1234u);
}

}  // namespace
