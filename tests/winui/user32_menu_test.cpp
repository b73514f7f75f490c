// Menus: handles, templates (well-formed, cut short, too deep), look-up
// through submenus, checks and radio groups, and menus that hold themselves.
#include <string>
#include <vector>

#include "runtime/guest_access.h"
#include "tests/support/shim_harness.h"
#include "tests/winui/user32_fixture.h"

namespace {

constexpr u32 kMfPopup = 0x10;
constexpr u32 kMfEnd = 0x80;
constexpr u32 kMfChecked = 8;
constexpr u32 kMfByPosition = 0x400;

// Builds a menu resource: the header, then items.
struct Template {
    // The menu resource header: two zero words, for the version and the extra header size.
    std::vector<u8> bytes{0, 0, 0, 0};
    void word(u16 w) {
        bytes.push_back(static_cast<u8>(w));
        bytes.push_back(static_cast<u8>(w >> 8));
    }
    void text(const std::string& s) {
        for (char c : s) word(static_cast<u8>(c));
        word(0);
    }
    // A popup has no id word. Items that follow belong to it until one with kMfEnd closes it, so
    // nesting follows from call order alone.
    Template& popup(u16 flags, const std::string& s) {
        word(flags | kMfPopup);
        text(s);
        return *this;
    }
    Template& item(u16 flags, u16 id, const std::string& s) {
        word(flags);
        word(id);
        text(s);
        return *this;
    }
    u32 load() {
        // The exact size goes along, which lets the reader stop at the end of the resource even
        // when no item carries kMfEnd.
        return load_menu_template(put_guest_bytes(bytes.data(), bytes.size()), bytes.size());
    }
};

class Menus : public User32Test {
protected:
    u32 file_menu() {
        // The end flag on "File" closes the bar and the one on "Exit" the popup: one item at the
        // top, two below it.
        return Template{}
            .popup(kMfEnd, "File")
            .item(0, 100, "Open")
            .item(kMfEnd, 101, "Exit")
            .load();
    }
};

TEST_F(Menus, HandlesStartAtTheBaseAndAreReused) {
    const u32 a = call("CreateMenu", {});
    EXPECT_EQ(a, 0x4D450000u);
    EXPECT_EQ(call("CreatePopupMenu", {}), 0x4D450001u);
    call("DestroyMenu", {a});
    // The slot of the destroyed menu is taken before a fresh one: base + 0 again, not base + 2.
    EXPECT_EQ(call("CreateMenu", {}), 0x4D450000u);
    EXPECT_EQ(call("GetMenuItemCount", {0x4D450005}), 0xFFFFFFFFu);
}

TEST_F(Menus, TemplateWithAPopup) {
    const u32 menu = file_menu();
    ASSERT_NE(menu, 0u);
    EXPECT_EQ(call("GetMenuItemCount", {menu}), 1u);
    EXPECT_EQ(call("GetMenuItemID", {menu, 0}), 0xFFFFFFFFu);
    const u32 sub = call("GetSubMenu", {menu, 0});
    EXPECT_EQ(call("GetMenuItemCount", {sub}), 2u);
    EXPECT_EQ(call("GetMenuItemID", {sub, 1}), 101u);
    // Look-up by id starts at the bar and finds 101 in the submenu. The answer is the state before
    // the call, 0 for unchecked; an unknown id answers 0xFFFFFFFF.
    EXPECT_EQ(call("CheckMenuItem", {menu, 101, kMfChecked}), 0u);
    EXPECT_EQ(call("GetMenuState", {menu, 101, 0}), kMfChecked);
    EXPECT_EQ(call("EnableMenuItem", {menu, 999, 0}), 0xFFFFFFFFu);
    EXPECT_EQ(call("DeleteMenu", {menu, 101, 0}), 1u);
    EXPECT_EQ(call("GetMenuItemCount", {sub}), 1u);
}

TEST_F(Menus, LongTextKeepsSixtyThreeCharactersAndTheNextItemReads) {
    // All 70 characters have to be consumed, even those not kept: a reader that stopped early
    // would take the next 'x' for the flags of item 2.
    const std::string text(70, 'x');
    const u32 menu = Template{}.item(0, 1, text).item(kMfEnd, 2, "B").load();
    ASSERT_NE(menu, 0u);
    EXPECT_EQ(call("GetMenuItemID", {menu, 1}), 2u);
    EXPECT_EQ(call("GetMenuItemCount", {menu}), 2u);
}

// A template that never ends reads no further than its resource.
TEST_F(Menus, ATemplateWithoutItsEndFails) {
    EXPECT_EQ(Template{}.item(0, 1, "A").item(0, 2, "B").load(), 0u);
    EXPECT_EQ(Template{}.popup(0, "A").popup(0, "B").popup(0, "C").load(), 0u);
    // Nothing of the failed templates stays in the table.
    EXPECT_EQ(call("CreateMenu", {}), 0x4D450000u);
}

TEST_F(Menus, TooDeepAPopupNestingFails) {
    Template deep;
    // Each popup carries kMfEnd and the leaf closes the innermost, so the template is well-formed
    // and its depth is the one reason to fail.
    for (int i = 0; i < 40; ++i) deep.popup(kMfEnd, "P");
    deep.item(kMfEnd, 1, "leaf");
    EXPECT_EQ(deep.load(), 0u);
    Template fine;
    for (int i = 0; i < 4; ++i) fine.popup(kMfEnd, "P");
    fine.item(kMfEnd, 1, "leaf");
    EXPECT_NE(fine.load(), 0u);
}

// A menu that is its own submenu must not send the look-up round forever.
TEST_F(Menus, AMenuThatHoldsItselfIsSearchedToABoundedDepth) {
    const u32 menu = call("CreateMenu", {});
    // With kMfPopup the third argument is a submenu handle instead of an id.
    call("AppendMenuA", {menu, kMfPopup, menu, put_guest_string("me")});
    call("AppendMenuA", {menu, 0, 7, put_guest_string("seven")});
    EXPECT_EQ(call("CheckMenuItem", {menu, 8, kMfChecked}), 0xFFFFFFFFu);
    EXPECT_EQ(call("GetMenuState", {menu, 7, 0}), 0u);
    EXPECT_EQ(call("CheckMenuRadioItem", {menu, 0, 0xFFFFFFFF, 7, 0}), 1u);
    EXPECT_EQ(call("GetMenuState", {menu, 7, 0}), kMfChecked);
}

TEST_F(Menus, RadioItemsUpToTheLastId) {
    const u32 menu = call("CreateMenu", {});
    // All four start checked, so the zeros below prove that the call clears the others in its
    // range. A loop counting ids up to 0xFFFFFFFF in 32 bits would wrap to 0 and not end.
    for (u32 id : {10u, 11u, 12u, 0xFFFFFFFFu}) call("AppendMenuA", {menu, kMfChecked, id, 0});
    // A last of 0xFFFFFFFF covers the whole range and ends.
    EXPECT_EQ(call("CheckMenuRadioItem", {menu, 10, 0xFFFFFFFF, 11, 0}), 1u);
    EXPECT_EQ(call("GetMenuState", {menu, 10, 0}), 0u);
    EXPECT_EQ(call("GetMenuState", {menu, 11, 0}), kMfChecked);
    EXPECT_EQ(call("GetMenuState", {menu, 0xFFFFFFFF, 0}), 0u);
    // By position the range reaches past the four items; the check moves from position 1 (id 11)
    // to position 3.
    EXPECT_EQ(call("CheckMenuRadioItem", {menu, 0, 0xFFFFFFFF, 3, kMfByPosition}), 1u);
    EXPECT_EQ(call("GetMenuState", {menu, 3, kMfByPosition}), kMfChecked);
    EXPECT_EQ(call("GetMenuState", {menu, 1, kMfByPosition}), 0u);
}

TEST_F(Menus, InsertAppendsAndModifyKeepsTheId) {
    const u32 menu = call("CreateMenu", {});
    call("AppendMenuA", {menu, 0, 100, put_guest_string("Old")});
    call("InsertMenuA", {menu, 0, kMfByPosition, 5, put_guest_string("x")});
    // Position 0 was asked for, yet the item lands behind "Old" at 1. Likewise ModifyMenuA below
    // leaves id 100 although 200 is passed.
    EXPECT_EQ(call("GetMenuItemID", {menu, 1}), 5u);
    EXPECT_EQ(call("ModifyMenuA", {menu, 100, 0, 200, put_guest_string("New")}), 1u);
    EXPECT_EQ(call("GetMenuItemID", {menu, 0}), 100u);
    EXPECT_EQ(call("ModifyMenuA", {menu, 300, 0, 200, 0}), 0u);
    // A text pointer that does not read adds nothing.
    EXPECT_EQ(call("AppendMenuA", {menu, 0, 6, 0x7FFFFFF0}), 0u);
    EXPECT_EQ(call("GetMenuItemCount", {menu}), 2u);
}

TEST_F(Menus, WindowsKeepTheirMenuAndNothingIsShown) {
    record_class();
    const u32 menu = call("CreateMenu", {});
    const u32 h = create("Rec", 0, 0, 0, 10, 10, 0, menu);
    EXPECT_EQ(call("GetMenu", {h}), menu);
    EXPECT_EQ(call("SetMenu", {h, 0}), 1u);
    EXPECT_EQ(call("GetMenu", {h}), 0u);
    // Drops what window creation delivered, so an empty list afterwards means that TrackPopupMenu
    // sent nothing.
    delivered.clear();
    EXPECT_EQ(call("TrackPopupMenu", {menu, 0, 0, 0, 0, h, 0}), 0u);
    EXPECT_TRUE(delivered.empty());
}

}  // namespace

namespace {

// Every item a popup of the menu itself: a look-up that went down each link
// to a depth limit would take 128^8 steps.
TEST_F(Menus, AMenuFullOfItselfIsSearchedOnce) {
    const u32 menu = call("CreateMenu", {});
    const u32 other = call("CreateMenu", {});
    call("AppendMenuA", {other, 0, 42, 0});
    // 127 links back to the menu come before the one to other, 128 items in all. Id 42 sits behind
    // the last of them, and a miss on 41 has to try everything.
    for (int i = 0; i < 127; ++i) call("AppendMenuA", {menu, kMfPopup, menu, 0});
    call("AppendMenuA", {menu, kMfPopup, other, 0});
    EXPECT_EQ(call("GetMenuState", {menu, 41, 0}), 0xFFFFFFFFu);
    EXPECT_EQ(call("CheckMenuItem", {menu, 42, kMfChecked}), 0u);
    EXPECT_EQ(call("GetMenuState", {other, 42, 0}), kMfChecked);
    EXPECT_EQ(call("CheckMenuRadioItem", {menu, 0, 0xFFFFFFFF, 42, 0}), 1u);
}

}  // namespace
