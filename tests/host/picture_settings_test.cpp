// The picture settings menu: its rows for the sizes on offer and the
// current settings, the hot keys, and what each choice changes.
#include "host/picture_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/display_sizes.h"
#include "winui/presenter.h"

namespace {

// Filled by record_view each time the code under test saves its view. The size therefore counts
// the saves since the last SetUp, and the entries show the text handed over.
std::vector<std::string> views_saved;
void record_view(const char* view) { views_saved.push_back(view); }

std::vector<std::pair<i32, i32>> requests;
// The fake's reply to a size request: 1 by default, set to 0 by a test that wants the size
// refused.
i32 request_answer = 1;
// The size is noted before the answer is given, so a refused request is listed as well.
i32 record_request(i32 w, i32 h) {
    requests.push_back({w, h});
    return request_answer;
}

u32 modifiers = 0;
u32 fake_modifiers() { return modifiers; }

std::vector<std::pair<i32, i32>> passed_on;
// Answers 5, which on_settings_key gives for none of its own keys, so a 5 coming back proves that
// the earlier hook's answer was handed through unchanged.
i32 previous_hook(i32 scancode, i32 down) {
    passed_on.push_back({scancode, down});
    return 5;
}

int fullscreen_changes = 0;
void count_settings_change(const char*, i32, i32) { ++fullscreen_changes; }

class PictureSettings : public ::testing::Test {
protected:
    // The resets come first so that the values set after them are the ones a test sees. One test
    // also calls this directly before each of its cases, so it must stay repeatable. It leaves the
    // full screen state and settings_changed_hook alone; only TearDown restores those.
    void SetUp() override {
        reset_display_sizes();
        reset_picture_settings();
        host_key_hook = nullptr;
        views_saved.clear();
        requests.clear();
        passed_on.clear();
        request_answer = 1;
        modifiers = 0;
        fullscreen_changes = 0;
        battlefield_sizes = compute_size_list(1920, 1080);
        view_saved_callback = record_view;
        picture_size_request = record_request;
        settings_key_modifiers = fake_modifiers;
        presenter_set_scaling("crt");
        presenter_set_bars(1);
    }
    // Hooks and presenter settings are globals that outlive the test. The change hook is cleared
    // before the presenter calls, so putting the settings back does not reach the counter.
    void TearDown() override {
        reset_picture_settings();
        reset_display_sizes();
        host_key_hook = nullptr;
        settings_changed_hook = nullptr;
        presenter_set_scaling("sharp");
        presenter_set_bars(0);
        presenter_set_fullscreen(0);
    }
    // Returns what opening wrote to stderr. Tests that ignore the text call it for its other
    // effect, which is to fill the rows again from the current settings.
    std::string open() {
        testing::internal::CaptureStderr();
        open_picture_settings();
        return testing::internal::GetCapturedStderr();
    }
};

// A menu row copied into owned strings, so that rows compare by text and not by pointer. Of a
// submenu only the row count is kept; its rows need an expect_rows call of their own.
struct RowText {
    std::string label;
    std::string hint;
    u32 id;
    u32 marked;
    i32 sub_rows;
};

std::vector<RowText> texts(const PresenterMenuRow* rows, i32 count) {
    std::vector<RowText> out;
    for (i32 k = 0; k < count; ++k) {
        // A null label or value becomes an empty string, since a std::string cannot be built from
        // null. The comparison therefore does not tell null from empty.
        out.push_back({rows[k].label ? rows[k].label : "", rows[k].value ? rows[k].value : "",
                       rows[k].choice, rows[k].checked, rows[k].submenu_count});
    }
    return out;
}

void expect_rows(const PresenterMenuRow* rows, i32 count, const std::vector<RowText>& want) {
    const std::vector<RowText> got = texts(rows, count);
    // Must be fatal: the loop below indexes got by the size of want. It ends only this helper, and
    // the calling test goes on.
    ASSERT_EQ(got.size(), want.size());
    for (size_t k = 0; k < want.size(); ++k) {
        EXPECT_EQ(got[k].label, want[k].label) << "row " << k;
        EXPECT_EQ(got[k].hint, want[k].hint) << "row " << k;
        EXPECT_EQ(got[k].id, want[k].id) << "row " << k;
        EXPECT_EQ(got[k].marked, want[k].marked) << "row " << k << " " << want[k].label;
        EXPECT_EQ(got[k].sub_rows, want[k].sub_rows) << "row " << k;
    }
}

TEST_F(PictureSettings, RowsShowTheSizesAndTheCurrentSettings) {
    EXPECT_EQ(open(), "[host] picture settings opened\n");
    i32 count = 0;
    const PresenterMenuRow* top = picture_menu_rows(&count);
    // Rows that lead to a submenu carry id 0, which on_picture_menu_choice ignores. Full screen
    // acts by itself and so has an id of its own, 300.
    expect_rows(top, count,
                {{"Battlefield size", "", 0, 0, 5},
                 {"", "", 0, 0, 0},
                 {"Scaling", "F12", 0, 0, 5},
                 {"Bars beside the picture", "", 0, 0, 2},
                 {"Full screen", "F11", 300, 0, 0}});
    // Id 400 is the automatic row and 401 + k is entry k of the size list. Only the automatic row
    // is marked, although 952 x 520 (403) is the size it stands for: the mark follows the chosen
    // view, not the resulting size.
    expect_rows(top[0].submenu, top[0].submenu_count,
                {{"Automatic (952 x 520)", "", 400, 1, 0},
                 {"640 x 400  (the original)", "", 401, 0, 0},
                 {"688 x 400", "", 402, 0, 0},
                 {"952 x 520  (2x the map or more)", "", 403, 0, 0},
                 {"1648 x 1024  (4x the map or more)", "", 404, 0, 0}});
    expect_rows(top[2].submenu, top[2].submenu_count,
                {{"Sharp (default)", "", 100, 0, 0},
                 {"Smooth", "", 101, 0, 0},
                 {"CRT", "", 102, 1, 0},
                 {"Nearest", "", 103, 0, 0},
                 {"Whole pixels only", "", 104, 0, 0}});
    // The ids are 200 plus the bars value, not the row's position, so Blurred (bars 1) comes first
    // with 201.
    expect_rows(top[3].submenu, top[3].submenu_count,
                {{"Blurred", "", 201, 1, 0}, {"Black", "", 200, 0, 0}});

    // Filled anew at every open: a listed view marks its row, not the
    // automatic one; full screen marks its row.
    std::snprintf(picture_view, sizeof picture_view, "688x400");
    presenter_set_fullscreen(1);
    presenter_set_bars(0);
    open();
    top = picture_menu_rows(&count);
    EXPECT_EQ(top[0].submenu[0].checked, 0u);
    // Row 2 is the second listed size, because the automatic row takes index 0.
    EXPECT_EQ(top[0].submenu[2].checked, 1u);
    EXPECT_EQ(top[4].checked, 1u);
    EXPECT_EQ(top[3].submenu[1].checked, 1u);
    // A view that is not listed marks the automatic row.
    std::snprintf(picture_view, sizeof picture_view, "700x400");
    open();
    EXPECT_EQ(picture_menu_rows(nullptr)[0].submenu[0].checked, 1u);
}

TEST_F(PictureSettings, SuffixesFollowTheCellsOfEachSize) {
    // A list made by hand, since the sizes for a 1920 x 1080 display do not come near the limits
    // between the suffixes. The cases place the 2x limit above 560 and at most 828 cells, and the
    // 4x limit above 828 and at most 1334.
    battlefield_sizes = {{{640, 400}, {1000, 400}, {1024, 568}, {1264, 712}, {1648, 1024}}, 5, 0};
    open();
    const PresenterMenuRow* sizes = picture_menu_rows(nullptr)[0].submenu;
    EXPECT_STREQ(sizes[2].label, "1000 x 400");                        // 35 x 16 = 560
    EXPECT_STREQ(sizes[3].label, "1024 x 568  (2x the map or more)");  // 36 x 23 = 828
    EXPECT_STREQ(sizes[4].label, "1264 x 712  (4x the map or more)");  // 46 x 29 = 1334
    EXPECT_STREQ(sizes[5].label, "1648 x 1024  (4x the map or more)");
}

TEST_F(PictureSettings, HotKeysOpenOnThePressAndAreUsedBothWays) {
    install_settings_key();
    // A release of one of the menu's own keys is answered 1 without opening anything, so answer
    // and opens are separate columns. The last case shows that Ctrl counts with the comma only,
    // not with the key next to F10.
    const struct {
        i32 scancode, down;
        u32 mods;
        i32 answer;
        bool opens;
    } cases[] = {
        {kScancodeF10, 1, 0, 1, true},         {kScancodeF10, 0, 0, 1, false},
        {kScancodeComma, 1, 0x0040, 1, true},   // left Ctrl
        {kScancodeComma, 0, 0x0080, 1, false},  // right Ctrl
        {kScancodeComma, 1, 0x0400, 1, true},   // left Super
        {kScancodeComma, 1, 0x0800, 1, true},   // right Super
        {kScancodeComma, 1, 0x0001, 0, false},  // Shift alone: the game's comma
        {kScancodeComma, 1, 0, 0, false},      {kScancodeF10 + 1, 1, 0x0040, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.scancode) + " down " + std::to_string(c.down));
        modifiers = c.mods;
        testing::internal::CaptureStderr();
        const i32 answer = on_settings_key(c.scancode, c.down);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(answer, c.answer);  // no hook before: 0 for a key passed on
        // The whole log is compared, so a press that opened the menu twice would print two lines
        // and fail.
        EXPECT_EQ(log == "[host] picture settings opened\n", c.opens) << log;
    }
}

TEST_F(PictureSettings, OtherKeysGoToTheHookThatWasThereBefore) {
    // Set before the install, which keeps the hook it finds at that moment for the keys it does
    // not use.
    host_key_hook = previous_hook;
    install_settings_key();
    EXPECT_EQ(host_key_hook, on_settings_key);
    EXPECT_EQ(host_key_hook(kScancodeComma, 1), 5);
    EXPECT_EQ(host_key_hook(kScancodeF10, 1), 1);
    // Only the comma without modifiers was passed on; F10 was used up by the menu.
    ASSERT_EQ(passed_on.size(), 1u);
    EXPECT_EQ(passed_on[0], std::make_pair(kScancodeComma, 1));
    // A second install does not chain the hook to itself.
    install_settings_key();
    // Were the hook chained to itself, a key it does not use would call it again without end
    // instead of reaching the 5.
    EXPECT_EQ(host_key_hook(4, 0), 5);
}

TEST_F(PictureSettings, EachChoiceChangesItsSetting) {
    // Each case states every setting after the choice, not just the one meant to change, so a side
    // effect on another setting shows. With four sizes listed, 401 to 404 are valid and 405 is the
    // first id past them.
    const struct {
        u32 id;
        const char* mode;
        i32 bars;
        const char* view;
        std::vector<std::pair<i32, i32>> requests;
        bool saved;
    } cases[] = {
        {100, "sharp", 1, "auto", {}, true},
        {101, "smooth", 1, "auto", {}, true},
        {102, "crt", 1, "auto", {}, true},
        {103, "nearest", 1, "auto", {}, true},
        {104, "integer", 1, "auto", {}, true},
        {200, "crt", 0, "auto", {}, true},
        {201, "crt", 1, "auto", {}, true},
        {400, "crt", 1, "auto", {{952, 520}}, true},
        {401, "crt", 1, "640x400", {{640, 400}}, true},
        {404, "crt", 1, "1648x1024", {{1648, 1024}}, true},
        {405, "crt", 1, "auto", {}, false},  // past the list
        {399, "crt", 1, "auto", {}, false},
        {0, "crt", 1, "auto", {}, false},
    };
    for (const auto& c : cases) {
        // Brings back "crt", bars 1 and view "auto" and empties the recorded calls. Without it the
        // counts would add up from case to case.
        SetUp();
        on_picture_menu_choice(c.id);
        i32 bars = -1;
        EXPECT_STREQ(presenter_get_settings(&bars, nullptr), c.mode) << c.id;
        EXPECT_EQ(bars, c.bars) << c.id;
        EXPECT_STREQ(picture_view, c.view) << c.id;
        EXPECT_EQ(requests, c.requests) << c.id;
        EXPECT_EQ(views_saved.size(), c.saved ? 1u : 0u) << c.id;
        // The size check above is not fatal, so this guards the read of the first entry. Choices
        // of scaling or bars also hand over the current view.
        if (c.saved && !views_saved.empty()) {
            EXPECT_EQ(views_saved[0], c.view) << c.id;
        }
    }
}

TEST_F(PictureSettings, FullScreenTogglesAndLeavesTheViewToThePresenter) {
    // The toggle is expected to start from 0, the state TearDown leaves behind. Two choices of 300
    // give 1, then 0, with one change reported for each.
    settings_changed_hook = count_settings_change;
    on_picture_menu_choice(300);
    i32 full = -1;
    presenter_get_settings(nullptr, &full);
    EXPECT_EQ(full, 1);
    on_picture_menu_choice(300);
    presenter_get_settings(nullptr, &full);
    EXPECT_EQ(full, 0);
    EXPECT_EQ(fullscreen_changes, 2);
    EXPECT_TRUE(views_saved.empty());
}

TEST_F(PictureSettings, AViewIsKeptEvenWhenTheSizeIsRefused) {
    request_answer = 0;
    // The third listed size, 952 x 520. The request is answered 0, yet the view is still stored
    // and saved.
    on_picture_menu_choice(403);
    EXPECT_STREQ(picture_view, "952x520");
    ASSERT_EQ(views_saved.size(), 1u);
    EXPECT_EQ(views_saved[0], "952x520");

    // After a failed enlargement: the automatic row and the original alone.
    battlefield_sizes = {{{640, 400}}, 1, 0};
    open();
    i32 count = 0;
    const PresenterMenuRow* top = picture_menu_rows(&count);
    expect_rows(
        top[0].submenu, top[0].submenu_count,
        {{"Automatic (640 x 400)", "", 400, 1, 0}, {"640 x 400  (the original)", "", 401, 0, 0}});
    on_picture_menu_choice(401);
    EXPECT_STREQ(picture_view, "640x400");
    on_picture_menu_choice(400);
    EXPECT_STREQ(picture_view, "auto");
    // One save for each of the choices 403, 401 and 400; every request was still being refused.
    EXPECT_EQ(views_saved.size(), 3u);
}

}  // namespace
