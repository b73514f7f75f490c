// The dialog manager: templates built here in guest memory, broken ones
// included, a modal dialog worked by keys an idle hook injects, and a
// modeless one worked through IsDialogMessageA.
#include <string>
#include <vector>

#include "runtime/guest_access.h"
#include "runtime/kernel32_runtime.h"
#include "tests/support/shim_harness.h"
#include "tests/winui/user32_fixture.h"

namespace {

constexpr u32 kChild = 0x40000000, kVisible = 0x10000000, kTab = 0x10000;

// A DLGTEMPLATE with its items, laid out as a resource compiler does.
struct Builder {
    std::vector<u8> bytes;
    // Keeps the low 16 bits, low byte first, so a negative coordinate comes out in two's
    // complement: -3 becomes FD FF.
    void u16_(u32 v) {
        bytes.push_back(v & 0xFF);
        bytes.push_back((v >> 8) & 0xFF);
    }
    void u32_(u32 v) {
        u16_(v & 0xFFFF);
        u16_(v >> 16);
    }
    void text(const char* s) {
        while (*s) u16_(static_cast<u8>(*s++));
        u16_(0);
    }
    // Pads relative to the start of the template, which matches guest alignment only because place
    // puts the first byte on a 4-byte boundary.
    void align() {
        while (bytes.size() % 4) bytes.push_back(0);
    }
    // Writes 22 fixed bytes and the 12 of the title, 34 in all. No font follows, so a style passed
    // here must leave out DS_SETFONT (0x40), or the reader would take the next item for font data.
    void header(u32 style, u32 count, i32 x, i32 y, i32 cx, i32 cy) {
        u32_(style);
        u32_(0);
        u16_(count);
        u16_(x), u16_(y), u16_(cx), u16_(cy);
        u16_(0);  // menu
        u16_(0);  // class
        text("Title");
    }
    // After a 34-byte header the first item begins at offset 36. The 0xFFFF marks the class as an
    // atom (0x80 button, 0x81 edit, 0x82 static), and the last word says that no creation data
    // follows.
    void item(u32 style, i32 x, i32 y, i32 cx, i32 cy, u32 id, u32 atom, const char* title) {
        align();
        u32_(style);
        u32_(0);
        u16_(x), u16_(y), u16_(cx), u16_(cy);
        u16_(id);
        u16_(0xFFFF);
        u16_(atom);
        text(title);
        u16_(0);
    }
};

class Dialogs : public User32Test {
protected:
    void SetUp() override {
        User32Test::SetUp();
        record_class();
        delivered.clear();
    }
    // Guest memory holding the bytes at a 4-aligned address.
    u32 place(const std::vector<u8>& bytes) {
        // Four spare bytes leave room to round the address up by as much as 3; 0x1001, say,
        // becomes 0x1004.
        std::vector<u8> padded(bytes.size() + 4, 0);
        const u32 at = put_guest_bytes(padded.data(), static_cast<u32>(padded.size()));
        const u32 aligned = (at + 3) & ~3u;
        guest_copy_out(aligned, bytes.data(), static_cast<u32>(bytes.size()));
        return aligned;
    }
};

TEST_F(Dialogs, TemplateBecomesAWindowWithItsControls) {
    const u32 owner = create("Rec", kVisible, 0, 0, 300, 200);
    Builder b;
    b.header(kChild, 3, 10, 10, 200, 100);
    b.item(kChild | kVisible | kTab, -3, 8, 40, 14, 7, 0x80, "OK");
    b.item(kChild | kVisible, 0, 0, 10, 10, 8, 0x82, "");
    // With an empty title the item ends in two zero words, the terminator and the creation data
    // size. They are replaced by 0xFFFF and 101, a title given as a resource number, and a new
    // zero size.
    b.bytes.resize(b.bytes.size() - 4);
    b.u16_(0xFFFF);
    b.u16_(101);
    b.u16_(0);
    b.item(kChild | kVisible, 0, 0, 10, 10, 9, 0x81, "");
    const u32 d = call("CreateDialogIndirectParamA", {0x400000, place(b.bytes), owner, 0, 0});
    ASSERT_NE(d, 0u);
    const WindowRecord* w = window_record(d);
    // Dialog units become pixels at 6/4 across and 13/8 down: 10 gives 15 and 16, 200 gives 300,
    // 100 gives 162. Fractions are cut towards zero, so the button's -3 below gives -4 and not -5.
    EXPECT_EQ(w->x, 15);
    EXPECT_EQ(w->y, 16);
    EXPECT_EQ(w->width, 300);
    EXPECT_EQ(w->height, 162);
    EXPECT_EQ(w->class_kind, 2u);
    const u32 ok = call("GetDlgItem", {d, 7});
    EXPECT_EQ(window_record(ok)->x, -4);
    EXPECT_EQ(window_record(ok)->class_kind, 3u);
    EXPECT_EQ(send_message(call("GetDlgItem", {d, 8}), 0x173, 0, 0), 101u);
    EXPECT_EQ(window_record(call("GetDlgItem", {d, 9}))->class_kind, 5u);

    Builder popup;
    popup.header(0, 0, 10, 10, 200, 100);
    const u32 p = call("CreateDialogIndirectParamA", {0, place(popup.bytes), 0, 0, 0});
    // Not the 15,16 that the template's units give: the values equal (640 - 300) / 2 and (480 -
    // 162) / 2, the centre of a 640 by 480 screen.
    EXPECT_EQ(window_record(p)->x, 170);
    EXPECT_EQ(window_record(p)->y, 159);
}

// Templates are data the game hands over: broken ones fail cleanly.
TEST_F(Dialogs, BrokenTemplatesFailWithoutReadingPastThem) {
    Builder whole;
    whole.header(0, 1, 0, 0, 100, 50);
    whole.item(kChild | kVisible, 0, 0, 10, 10, 1, 0x80, "OK");
    struct Case {
        const char* what;
        std::vector<u8> bytes;
    };
    std::vector<Case> cases;
    // The whole template is 66 bytes, so each cut falls inside it: up to 30 in the header or its
    // title, at 40 and 50 in the item, after a header that reads well.
    for (size_t cut : {2u, 10u, 18u, 22u, 30u, 40u, 50u})
        cases.push_back(
            {"cut short", std::vector<u8>(whole.bytes.begin(), whole.bytes.begin() + cut)});
    Builder absurd;
    absurd.header(0, 0xFFFF, 0, 0, 100, 50);
    cases.push_back({"absurd count", absurd.bytes});
    // The count is zero and the menu and class words are empty, which leaves the missing
    // terminator as the one thing to fail on.
    Builder unterminated;
    unterminated.u32_(0), unterminated.u32_(0), unterminated.u16_(0);
    for (int i = 0; i < 4; ++i) unterminated.u16_(1);
    unterminated.u16_(0), unterminated.u16_(0);
    for (int i = 0; i < 40; ++i) unterminated.u16_('A');
    cases.push_back({"title without its NUL", unterminated.bytes});
    Builder data;
    data.header(0, 1, 0, 0, 100, 50);
    data.item(kChild, 0, 0, 10, 10, 1, 0x80, "OK");
    data.bytes.resize(data.bytes.size() - 2);
    data.u16_(0x7000);
    cases.push_back({"creation data beyond the end", data.bytes});

    auto windows = [] {
        u32 n = 0;
        for (const WindowRecord& w : window_table) n += w.used;
        return n;
    };
    const u32 before = windows();
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        const u32 at = place(c.bytes);
        // The size is the one mark of the end: place leaves zero bytes behind the template, which
        // a reader that ignored the size could take for data.
        const u32 d =
            create_dialog_from_template(0, at, static_cast<u32>(c.bytes.size()), 0, 0, 0, false);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(d, 0u) << c.what;
        EXPECT_NE(log.find("is malformed"), std::string::npos) << c.what;
        // A dialog created before its items turned out bad would show here as a higher count.
        EXPECT_EQ(windows(), before) << c.what;
    }
    EXPECT_NE(create_dialog_from_template(0, place(whole.bytes),
                                          static_cast<u32>(whole.bytes.size()), 0, 0, 0, false),
              0u);
    // An in-memory template that runs into memory that is not there.
    EXPECT_EQ(call("DialogBoxIndirectParamA", {0, 0x10, 0, 0, 0}), 0xFFFFFFFFu);
}

// The keys an idle hook injects, one per empty wait, as the presenter would.
std::vector<std::pair<bool, u32>> script;
size_t script_at = 0;
std::vector<bool> owner_disabled;
u32 owner_window = 0;

void play() {
    owner_disabled.push_back((window_style(owner_window) & 0x08000000) != 0);
    // One key per call lets the dialog handle it before the next. inject_key picks the window at
    // that moment, so an Enter sent before the Tab was handled would still go to the edit.
    if (script_at < script.size()) {
        inject_key(script[script_at].first, script[script_at].second, 0);
        ++script_at;
    } else if (owner_disabled.size() > script.size() + 100) {
        // A dialog that never ends fails the test instead of hanging it.
        post_quit(current_guest_thread_id(), 0);
    }
}

// Characters serve directly as virtual key codes, which holds for digits and upper-case letters; a
// lower-case 'a' would be the code of numpad 1. No Shift is sent, so "HI" arrives as "hi".
void type(const std::string& keys) {
    for (char k : keys) {
        script.push_back({true, static_cast<u32>(k)});
        script.push_back({false, static_cast<u32>(k)});
    }
}

TEST_F(Dialogs, ModalDialogTakesKeysAndEndsWithItsResult) {
    owner_window = create("Rec", kVisible, 0, 0, 300, 200);
    Builder b;
    b.header(0, 3, 0, 0, 200, 100);
    b.item(kChild | kVisible | kTab, 0, 0, 50, 12, 10, 0x81, "");
    b.item(kChild | kVisible | kTab | 1, 0, 20, 50, 12, 1, 0x80, "OK");
    b.item(kChild | kVisible | kTab, 0, 40, 50, 12, 2, 0x80, "Cancel");
    std::string typed;
    u32 dialog = 0;
    // The recorder is both the owner's window procedure and the dialog's, so windows of another
    // kind than 2, the dialog, go to the default procedure. The lambda refers to locals and must
    // be taken out before the test returns.
    recorder_answer = [&](u32 w, u32 m, u32 wp, u32 lp) -> u32 {
        if (window_record(w)->class_kind != 2) return default_window_proc(w, m, wp, lp);
        dialog = w;
        if (m == 0x110) return 1;
        if (m == 0x111 && (wp == 1 || wp == 2)) {
            const u32 out = put_guest_bytes("................", 16);
            send_message(child_by_id(w, 10), 0x0D, 16, out);
            typed = read_guest_string(out);
            // Ends the dialog through its record, without EndDialog; the modal loop sees the mark
            // and returns the result, 55 for OK or 66 for Cancel.
            window_record(w)->dlg_ended = 1;
            window_record(w)->dlg_end_result = wp == 1 ? 55 : 66;
            return 1;
        }
        return 0;
    };
    script.clear();
    script_at = 0;
    owner_disabled.clear();
    type("HI");
    script.push_back({true, 9});
    script.push_back({false, 9});
    script.push_back({true, 0x0D});
    set_idle_hook(play);
    const u32 result = call("DialogBoxIndirectParamA",
                            {0x400000, place(b.bytes), owner_window, recorder_thunk(), 0});
    set_idle_hook(nullptr);
    recorder_answer = nullptr;
    EXPECT_EQ(result, 55u);
    EXPECT_EQ(typed, "hi");
    ASSERT_FALSE(owner_disabled.empty());
    EXPECT_TRUE(owner_disabled.front());
    EXPECT_EQ(window_style(owner_window) & 0x08000000, 0u);
    EXPECT_FALSE(is_window(dialog));
    EXPECT_EQ(active_window, owner_window);
}

TEST_F(Dialogs, ModelessDialogIsWorkedThroughIsDialogMessage) {
    Builder b;
    b.header(kVisible, 2, 0, 0, 200, 100);
    // The 4 is ES_MULTILINE, which makes the edit want Enter and Tab for itself.
    b.item(kChild | kVisible | kTab | 4, 0, 0, 50, 12, 10, 0x81, "");
    b.item(kChild | kVisible | kTab, 0, 20, 50, 12, 11, 0x80, "Go");
    std::vector<u32> commands;
    recorder_answer = [&](u32 w, u32 m, u32 wp, u32 lp) -> u32 {
        if (window_record(w)->class_kind != 2) return default_window_proc(w, m, wp, lp);
        if (m == 0x111 && (wp >> 16) == 0) commands.push_back(wp);
        return m == 0x110 ? 1 : 0;
    };
    const u32 d = call("CreateDialogIndirectParamA", {0, place(b.bytes), 0, recorder_thunk(), 0});
    ASSERT_NE(d, 0u);
    const u32 edit = call("GetDlgItem", {d, 10}), go = call("GetDlgItem", {d, 11});
    EXPECT_EQ(focus_window, edit);
    auto message = [&](u32 window, u32 msg, u32 wp) {
        const u32 m[7] = {window, msg, wp, 0, 0, 0, 0};
        return call("IsDialogMessageA", {d, put_guest_bytes(m, sizeof m)});
    };
    // The multi-line edit keeps Enter, Escape and Tab; from the button Tab
    // wraps round to the edit.
    EXPECT_EQ(message(edit, 0x100, 0x0D), 1u);
    EXPECT_EQ(message(edit, 0x100, 0x1B), 1u);
    EXPECT_EQ(message(edit, 0x100, 9), 1u);
    EXPECT_TRUE(commands.empty());
    EXPECT_EQ(focus_window, edit);
    set_focus(go);
    EXPECT_EQ(message(go, 0x100, 9), 1u);
    EXPECT_EQ(focus_window, edit);
    set_focus(go);
    EXPECT_EQ(message(go, 0x100, 0x0D), 1u);
    EXPECT_EQ(message(go, 0x100, 0x1B), 1u);
    // Enter presses the focused button, id 11; Escape sends IDCANCEL (2) although no item has that
    // id.
    EXPECT_EQ(commands, (std::vector<u32>{11, 2}));
    const u32 other = create("Rec", kVisible, 0, 0, 10, 10);
    EXPECT_EQ(message(other, 0x100, 9), 0u);
    // EndDialog hides a modeless dialog but leaves its window in place; destroying it stays with
    // the caller.
    EXPECT_EQ(call("EndDialog", {d, 3}), 1u);
    EXPECT_TRUE(is_window(d));
    EXPECT_EQ(window_style(d) & kVisible, 0u);
    recorder_answer = nullptr;
}

}  // namespace
