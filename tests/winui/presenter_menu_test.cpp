// The presenter menu on SDL's offscreen driver: opening (and refusing to
// without a font), layout at the edges, keys and mouse, the choice hook, and
// isolation of the game from every event while it is open.
#include <SDL.h>
#include <SDL_ttf.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/x_display.h"
#include "tests/winui/presenter_fixture.h"
#include "winui/presenter_internal.h"

using namespace prtest;

namespace {

std::string liberation;
// The finder is set as a plain function, so the path it answers is kept in a global that SetUp
// fills.
std::string liberation_sans(const char*, bool, bool) { return liberation; }
std::string no_font(const char*, bool, bool) { return ""; }

std::vector<u32> choices;
void record_choice(u32 id) { choices.push_back(id); }

i32 host_keys = 0;
// Answers 0, which leaves the key to the presenter, so the hook counts keys without changing what
// they do.
i32 count_host_key(i32, i32) {
    ++host_keys;
    return 0;
}

const PresenterMenuRow kScaling[] = {
    {"Sharp", nullptr, 11, 1, nullptr, 0},
    {nullptr, nullptr, 0, 0, nullptr, 0},
    {"Smooth", nullptr, 12, 0, nullptr, 0},
};
// A null label is a separator. A row with id 0 and no submenu cannot be chosen, so the selectable
// rows are 0, 3 and 4. Tests use these indices, and the menu height follows from four labelled
// rows and one separator.
const PresenterMenuRow kRows[] = {
    {"Scaling", "sharp", 0, 0, kScaling, 3},      {nullptr, nullptr, 0, 0, nullptr, 0},
    {"Not choosable", nullptr, 0, 0, nullptr, 0}, {"Full screen", "F11", 21, 0, nullptr, 0},
    {"Quit", nullptr, 99, 0, nullptr, 0},
};

struct LevelBox {
    // In selected, -2 stands for a level that is not open and -1 for an open level with no row
    // selected.
    i32 x = 0, y = 0, w = 0, h = 0, selected = -2;
};
LevelBox level(i32 i) {
    LevelBox b;
    presenter_menu_level(i, &b.x, &b.y, &b.w, &b.h, &b.selected);
    return b;
}

class Menu : public Presenting {
protected:
    void SetUp() override {
        // SDL reads the driver name when its video starts, so this has to come before
        // presenter_start.
        setenv("SDL_VIDEODRIVER", "offscreen", 1);
        Presenting::SetUp();
        std::string out;
        // fc-match prints the file of the best match, which may be another font. The tests measure
        // the same file the menu uses, so their sums hold either way.
        ASSERT_EQ(run_program_output({"fc-match", "-f", "%{file}", "Liberation Sans"}, &out), 0);
        liberation = out;
        presenter_menu_set_font_finder(liberation_sans);
        ASSERT_EQ(presenter_start("Quenfor: ZQ", false, false), 0);
        // Opened to fit the offscreen display; the cases are worked out for
        // the full-size window, as after a resize.
        SDL_SetWindowSize(presenter_window(), 1280, 960);
        presenter_set_scaling("sharp");
        test_card();
        // Handles the events left by the start and the resize; what they recorded is cleared next,
        // so tests begin with empty lists.
        pump();
        choices.clear();
        injected.clear();
    }
    void TearDown() override {
        // The finder and the key hook are globals that outlive the fixture, so they are put back
        // for later tests.
        presenter_menu_set_font_finder(nullptr);
        host_key_hook = nullptr;
        Presenting::TearDown();
    }

    // The menu opens at the pointer. The warp can queue a motion event, and the queue is emptied
    // so that no stale motion selects a row in the first pump.
    void open_at(i32 x, i32 y) {
        SDL_WarpMouseInWindow(presenter_window(), x, y);
        SDL_Event e;
        while (SDL_PollEvent(&e)) {
        }
        presenter_open_menu(kRows, 5, record_choice);
        ASSERT_TRUE(presenter_menu_is_open());
    }
    // Press and release go through one pump, so when the press closes the menu the release is
    // handled with it already closed.
    void key(SDL_Scancode sc) {
        push_key(sc, true);
        push_key(sc, false);
        pump();
    }
    // The centre of row i of an open level, in window points.
    void row_centre(i32 L, i32 i, i32* x, i32* y) {
        const LevelBox b = level(L);
        const PresenterMenuRow* rows = L == 0 ? kRows : kScaling;
        TTF_Font* font = TTF_OpenFont(liberation.c_str(), 16);
        const i32 fh = TTF_FontHeight(font);
        TTF_CloseFont(font);
        // Rows start below the 1-pixel border. A labelled row is the font height plus 8, a
        // separator 7, so row 4 starts after three labelled rows and one separator.
        i32 top = b.y + 1;
        for (i32 k = 0; k < i; ++k) top += rows[k].label ? fh + 8 : 7;
        *x = b.x + b.w / 2;
        *y = top + (rows[i].label ? fh + 8 : 7) / 2;
    }
};

// Not a Menu test, because that fixture's SetUp needs a font. Capturing starts after
// presenter_start, so the exact comparison covers only what opening the menu prints.
TEST(MenuWithoutFont, SaysSoAndStaysClosed) {
    setenv("SDL_VIDEODRIVER", "offscreen", 1);
    ASSERT_EQ(presenter_start("Quenfor: ZQ", false, false), 0);
    presenter_menu_set_font_finder(no_font);
    testing::internal::CaptureStderr();
    presenter_open_menu(kRows, 5, record_choice);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(presenter_menu_is_open());
    EXPECT_EQ(log, "[screen] no font for the menu: install fonts-liberation\n");
    presenter_menu_set_font_finder(nullptr);
}

TEST_F(Menu, EmptyRowsOpenNothing) {
    presenter_open_menu(kRows, 0, record_choice);
    EXPECT_FALSE(presenter_menu_is_open());
    presenter_open_menu(nullptr, 3, record_choice);
    EXPECT_FALSE(presenter_menu_is_open());
}

TEST_F(Menu, KeysMoveOverSelectableRowsAndChoose) {
    open_at(100, 100);
    EXPECT_EQ(level(0).selected, -1);
    key(SDL_SCANCODE_UP);  // from no selection to the last
    EXPECT_EQ(level(0).selected, 4);
    key(SDL_SCANCODE_DOWN);  // cyclic
    EXPECT_EQ(level(0).selected, 0);
    key(SDL_SCANCODE_DOWN);  // over the separator and the row with no choice
    EXPECT_EQ(level(0).selected, 3);
    testing::internal::CaptureStderr();
    key(SDL_SCANCODE_RETURN);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(presenter_menu_is_open());
    EXPECT_EQ(choices, std::vector<u32>{21});
    // Searched for instead of compared whole, as the choice may cause other lines too.
    EXPECT_NE(log.find("[screen] menu: Full screen\n"), std::string::npos);
    // Only the release of the Return that chose, which came after the menu
    // had closed, is the game's.
    for (const Injected& i : injected) EXPECT_FALSE(i.down) << i.code;
}

TEST_F(Menu, SubmenusOpenAndCloseByKeys) {
    open_at(100, 100);
    key(SDL_SCANCODE_DOWN);
    key(SDL_SCANCODE_RETURN);  // opens the submenu on its first selectable row
    ASSERT_EQ(level(1).selected, 0);
    const LevelBox parent = level(0), sub = level(1);
    // The submenu overlaps its parent by 2 pixels. It opens from the top row, so both boxes have
    // the same top edge.
    EXPECT_EQ(sub.x, parent.x + parent.w - 2);
    EXPECT_EQ(sub.y, parent.y);
    key(SDL_SCANCODE_DOWN);
    EXPECT_EQ(level(1).selected, 2);
    // Escape and Left close only the submenu, while F10 closes the whole menu without making a
    // choice.
    key(SDL_SCANCODE_ESCAPE);
    EXPECT_EQ(level(1).selected, -2);  // closed
    key(SDL_SCANCODE_RIGHT);
    EXPECT_EQ(level(1).selected, 0);
    key(SDL_SCANCODE_LEFT);
    EXPECT_EQ(level(1).selected, -2);
    key(SDL_SCANCODE_F10);
    EXPECT_FALSE(presenter_menu_is_open());
    EXPECT_TRUE(choices.empty());
}

TEST_F(Menu, NoKeyReachesTheHostOrTheGameWhileOpen) {
    host_key_hook = count_host_key;
    open_at(100, 100);
    for (SDL_Scancode sc : {SDL_SCANCODE_A, SDL_SCANCODE_F11, SDL_SCANCODE_F12, SDL_SCANCODE_Q})
        key(sc);
    // Starts at 1 so that the 0 below must have been written. F11 and F12 normally switch full
    // screen and scaling, and here both settings have to stay as they were.
    i32 full = 1;
    EXPECT_STREQ(presenter_get_settings(nullptr, &full), "sharp");
    EXPECT_EQ(full, 0);
    EXPECT_EQ(host_keys, 0);
    EXPECT_TRUE(injected.empty());
    EXPECT_TRUE(presenter_menu_is_open());
}

TEST_F(Menu, HoverOpensSubmenusAndAClickChoosesWithItsButtonUpSwallowed) {
    open_at(100, 100);
    i32 x, y;
    row_centre(0, 0, &x, &y);
    push_motion(x, y);
    pump();
    EXPECT_EQ(level(0).selected, 0);
    EXPECT_NE(level(1).selected, -2);  // the submenu opened at once
    row_centre(0, 4, &x, &y);
    push_motion(x, y);
    pump();
    EXPECT_EQ(level(1).selected, -2);  // and closed again
    // The press itself chooses and closes the menu. Its release arrives in a later pump and still
    // must not reach the game.
    push_button(x, y, SDL_BUTTON_LEFT, true);
    pump();
    EXPECT_FALSE(presenter_menu_is_open());
    push_button(x, y, SDL_BUTTON_LEFT, false);
    pump();
    EXPECT_EQ(choices, std::vector<u32>{99});
    EXPECT_TRUE(injected.empty());
    push_button(x, y, SDL_BUTTON_LEFT, true);  // the next click is the game's again
    pump();
    ASSERT_EQ(injected.size(), 1u);
    EXPECT_EQ(injected[0].code, 0x201u);
}

TEST_F(Menu, AClickOutsideClosesAndItsButtonUpIsSwallowed) {
    open_at(100, 100);
    // Both events are handled in one pump: the press closes the menu, and the release behind it is
    // swallowed although no menu is open by then.
    push_button(1200, 900, SDL_BUTTON_LEFT, true);
    push_button(1200, 900, SDL_BUTTON_LEFT, false);
    pump();
    EXPECT_FALSE(presenter_menu_is_open());
    EXPECT_TRUE(injected.empty());
    EXPECT_TRUE(choices.empty());
}

TEST_F(Menu, NearTheRightEdgeItAndItsSubmenuOpenLeftward) {
    open_at(1275, 950);
    const LevelBox top = level(0);
    // The menu is moved back until it touches the right and bottom edges.
    EXPECT_EQ(top.x + top.w, 1280);
    EXPECT_EQ(top.y + top.h, 960);
    key(SDL_SCANCODE_DOWN);
    key(SDL_SCANCODE_RIGHT);
    const LevelBox sub = level(1);
    // With no room on the right the submenu ends exactly at its parent's left edge, without the
    // 2-pixel overlap used on the other side.
    EXPECT_EQ(sub.x, top.x - sub.w);
}

void double_density(i32* ow, i32* oh, i32* ww, i32* wh) {
    *ow = 2560, *oh = 1920, *ww = 1280, *wh = 960;
}

TEST_F(Menu, OnADoubleDensityOutputEveryMarginDoubles) {
    open_at(10, 10);
    const LevelBox single = level(0);
    // Closes the first menu, so that the second one is laid out anew with the doubled output size.
    key(SDL_SCANCODE_F10);
    presenter_set_size_source(double_density);
    open_at(10, 10);
    const LevelBox twice = level(0);
    TTF_Font* small = TTF_OpenFont(liberation.c_str(), 16);
    // The 32-pixel font is measured on its own, since its height need not be exactly twice that of
    // the 16-pixel one.
    TTF_Font* big = TTF_OpenFont(liberation.c_str(), 32);
    const i32 h1 = TTF_FontHeight(small), h2 = TTF_FontHeight(big);
    TTF_CloseFont(small);
    TTF_CloseFont(big);
    // Two borders of 1, four labelled rows with 8 added, and a separator of 7; at double density
    // these become 2, 16 and 14.
    EXPECT_EQ(single.h, 2 + 4 * (h1 + 8) + 7);
    EXPECT_EQ(twice.h, 4 + 4 * (h2 + 16) + 14);
    EXPECT_EQ(twice.x, 20);  // the pointer, scaled to output pixels
}

}  // namespace
