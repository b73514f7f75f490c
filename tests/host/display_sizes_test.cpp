// The battlefield sizes a display is offered, the choice among them, the
// retry with widths alone when the game takes no taller screen, and what
// becomes of a display size that cannot be used.
#include "host/display_sizes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "host/picture_settings.h"
#include "winui/presenter.h"

namespace {

// Joins the entries in list order, so a comparison with the expected text checks order and count
// as well as the sizes.
std::string sizes_text(const BattlefieldSizeList& list) {
    std::string out;
    for (i32 k = 0; k < list.count; ++k) {
        if (k) out += ", ";
        out += std::to_string(list.entries[k].width) + "x" + std::to_string(list.entries[k].height);
    }
    return out;
}

// The automatic choice is an index into entries, so the list must hold at least one entry.
std::string automatic_text(const BattlefieldSizeList& list) {
    const BattlefieldSize& a = list.entries[list.automatic];
    return std::to_string(a.width) + "x" + std::to_string(a.height);
}

TEST(DisplaySizes, ListsForKnownDisplays) {
    const struct {
        i32 w, h;
        const char* sizes;
        const char* automatic;
    } cases[] = {
        {1920, 1080, "640x400, 688x400, 952x520, 1648x1024", "952x520"},
        {2560, 1600, "640x400, 832x520, 1264x784, 1648x1024", "640x400"},  // zoom 4
        {1280, 800, "640x400, 1264x784", "640x400"},
        {1024, 768, "640x400, 1024x760", "640x400"},  // no zoom of 2 fits
        {5120, 2880, "640x400, 688x400, 712x400, 832x472, 1024x568, 1264x712, 1648x952, 1648x1024",
         "712x400"},  // zoom 7
        {640, 400, "640x400", "640x400"},
        {800, 600, "640x400, 784x592", "640x400"},
    };
    // The expected sizes follow a grid of 160 + 24n by 16 + 24n. Half of 1920x1080 is 960x540,
    // which rounds down to 952x520 (n = 33 and 21). At full size 1280x800 becomes 1264x784 (n = 46
    // and 32). Larger results stop at 1648x1024.
    for (const auto& c : cases) {
        const BattlefieldSizeList list = compute_size_list(c.w, c.h);
        EXPECT_EQ(sizes_text(list), c.sizes) << c.w << "x" << c.h;
        EXPECT_EQ(automatic_text(list), c.automatic) << c.w << "x" << c.h;
    }
}

// Whatever the display, every entry is on the grid and within the caps,
// the original comes first and the list is sorted by area.
TEST(DisplaySizes, EveryListKeepsItsShape) {
    // The steps 173 and 191 are primes, so the sweep meets many sizes that are off the grid. It
    // starts below 640x400 to cover displays smaller than the original.
    for (i64 w = 320; w <= 8192; w += 173) {
        for (i64 h = 200; h <= 8192; h += 191) {
            const BattlefieldSizeList list = compute_size_list(w, h);
            SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + ": " + sizes_text(list));
            ASSERT_GE(list.count, 1);
            ASSERT_LE(list.count, kSizeListMax);
            EXPECT_EQ(list.entries[0].width, 640);
            EXPECT_EQ(list.entries[0].height, 400);
            ASSERT_GE(list.automatic, 0);
            ASSERT_LT(list.automatic, list.count);
            for (i32 k = 0; k < list.count; ++k) {
                const BattlefieldSize& e = list.entries[k];
                EXPECT_TRUE(e.width >= 640 && e.width <= 1648 && (e.width - 160) % 24 == 0);
                EXPECT_TRUE(e.height >= 400 && e.height <= 1024 && (e.height - 16) % 24 == 0);
                if (k > 0) {
                    const BattlefieldSize& p = list.entries[k - 1];
                    // Equal areas are allowed; only a drop in area from one entry to the next is
                    // an error.
                    EXPECT_LE(i64{p.width} * p.height, i64{e.width} * e.height);
                }
            }
        }
    }
}

TEST(DisplaySizes, UnusableDisplaySizesCountAsUnknown) {
    const struct {
        bool known;
        i32 w, h;
        i32 want_w, want_h;
    } cases[] = {
        {true, 1920, 1080, 1920, 1080},   {false, 1920, 1080, 1280, 800},
        {true, 1920, 0, 1280, 800},       {true, 0, 1080, 1280, 800},
        {true, -1920, 1080, 1280, 800},   {true, 2000000000, 1, 1280, 800},
        {true, 1, 2000000000, 1280, 800}, {true, 65536, 65536, 65536, 65536},
        {true, 65537, 1080, 1280, 800},
    };
    for (const auto& c : cases) {
        i32 w = c.w, h = c.h;
        // The sizes are passed in and out through the pointers, and one bad side replaces both:
        // 1920x0 becomes 1280x800, not 1920x800. A side of 65536 is still accepted and 65537 is
        // not.
        usable_display_size(c.known, &w, &h);
        EXPECT_EQ(w, c.want_w) << c.w << "x" << c.h;
        EXPECT_EQ(h, c.want_h) << c.w << "x" << c.h;
    }
    // The largest usable display still computes without overflow.
    EXPECT_EQ(automatic_text(compute_size_list(65536, 1)), "1648x400");
    EXPECT_EQ(sizes_text(compute_size_list(1, 65536)), "640x400");
}

// ---- setup_display_sizes ----

struct ApplyCall {
    // One call of the apply step. In the expected cases w and h are the size to start with, and pw
    // and ph are the largest entry of the list in use.
    i32 w, h, pw, ph;
};
std::vector<ApplyCall> applied;
i32 max_height_taken = 1024;
// Stands in for the game taking a size. It decides by ph, the largest height on offer, not by h:
// with a limit of 400, a list reaching 1024 lines is refused even when the view to start with is
// 640x400. The answer is the width when taken and 0 when refused.
i32 apply_recording(i32 w, i32 h, i32 pw, i32 ph) {
    applied.push_back({w, h, pw, ph});
    return ph <= max_height_taken ? w : 0;
}

i32 display_w = 1920, display_h = 1080;
bool display_known = true;
// Writes the size even when it answers false, so a test can show that the numbers are ignored when
// the display is not known.
bool fake_display(i32* w, i32* h) {
    *w = display_w;
    *h = display_h;
    return display_known;
}

void (*button_open)() = nullptr;
int button_installs = 0;
void record_button(void (*open)()) {
    button_open = open;
    ++button_installs;
}

// Answers 7 for scancode 4 alone, a value that shows whether a key was passed on to this hook.
i32 previous_hook(i32 scancode, i32) { return scancode == 4 ? 7 : 0; }

// Puts the settings, the fakes and their records back to a known start. Tests with several cases
// call SetUp again for each case, because the state is global and one case would otherwise leak
// into the next.
class Setup : public ::testing::Test {
protected:
    void SetUp() override {
        reset_display_sizes();
        reset_picture_settings();
        applied.clear();
        max_height_taken = 1024;
        display_w = 1920;
        display_h = 1080;
        display_known = true;
        button_open = nullptr;
        button_installs = 0;
        // Set after reset_display_sizes, so nothing that call does can undo the fakes.
        display_size_steps = {fake_display, record_button, apply_recording};
        host_key_hook = nullptr;
    }
    void TearDown() override {
        reset_display_sizes();
        reset_picture_settings();
        host_key_hook = nullptr;
    }
    // Runs the set-up with stderr captured and hands the text back through log, which must not be
    // null. The answer is 1 when the game took a size and 0 when it refused them all.
    int setup(const char* view, std::string* log) {
        testing::internal::CaptureStderr();
        const int answer = setup_display_sizes(view, nullptr);
        *log = testing::internal::GetCapturedStderr();
        return answer;
    }
};

TEST_F(Setup, ChoosesTheSavedViewWhenTheDisplayListsIt) {
    const struct {
        i32 w, h;
        const char* view;
        const char* line;
        ApplyCall apply;
    } cases[] = {
        {1920,
         1080,
         "952x520",
         "[host] display 1920 x 1080 pixels: 4 sizes, chosen 952 x 520\n",
         {952, 520, 1648, 1024}},
        {1280,
         800,
         "952x520",
         "[host] display 1280 x 800 pixels: 2 sizes, automatic 640 x 400\n",
         {640, 400, 1264, 784}},
        {1920,
         1080,
         nullptr,
         "[host] display 1920 x 1080 pixels: 4 sizes, automatic 952 x 520\n",
         {952, 520, 1648, 1024}},
        {1920,
         1080,
         "",
         "[host] display 1920 x 1080 pixels: 4 sizes, automatic 952 x 520\n",
         {952, 520, 1648, 1024}},
        {1920,
         1080,
         "1648x1024",
         "[host] display 1920 x 1080 pixels: 4 sizes, chosen 1648 x 1024\n",
         {1648, 1024, 1648, 1024}},
        {1920,
         1080,
         "953x520",
         "[host] display 1920 x 1080 pixels: 4 sizes, automatic 952 x 520\n",
         {952, 520, 1648, 1024}},
    };
    // A saved view counts as chosen only when its text names a listed size exactly. 952x520 is not
    // in the list for 1280x800, and 953x520 is not rounded to its neighbour, so both fall back to
    // the automatic size, as a null or empty view does.
    for (const auto& c : cases) {
        SetUp();
        display_w = c.w;
        display_h = c.h;
        std::string log;
        EXPECT_EQ(setup(c.view, &log), 1);
        // If the log had no newline, find would answer npos, and adding 1 wraps to 0. The text
        // compared is then empty and the check fails instead of passing by accident.
        EXPECT_EQ(log.substr(0, log.find('\n') + 1), c.line);
        // One call means the first list was taken without a retry. It is an ASSERT because the
        // lines below index the vector.
        ASSERT_EQ(applied.size(), 1u);
        EXPECT_EQ(applied[0].w, c.apply.w);
        EXPECT_EQ(applied[0].h, c.apply.h);
        EXPECT_EQ(applied[0].pw, c.apply.pw);
        EXPECT_EQ(applied[0].ph, c.apply.ph);
        // The view keeps the saved text until the user chooses a size.
        EXPECT_STREQ(picture_view, c.view && c.view[0] ? c.view : "auto");
    }
}

TEST_F(Setup, AGameWithoutATallerScreenIsOfferedWidthsOnly) {
    // The first list for 1920x1080 reaches 1024 lines, so the fake refuses it. The retry keeps the
    // widths 640, 688, 952 and 1648 but gives each 400 lines, which the fake takes.
    max_height_taken = 400;
    std::string log;
    EXPECT_EQ(setup("auto", &log), 1);
    EXPECT_EQ(sizes_text(battlefield_sizes), "640x400, 688x400, 952x400, 1648x400");
    // The automatic entry moves from 952x520 to 688x400: 1080 / 400 is 2.7, and 1920 / 2.7 is
    // about 711, which rounds down to 688 on the grid.
    EXPECT_EQ(automatic_text(battlefield_sizes), "688x400");
    ASSERT_EQ(applied.size(), 2u);
    EXPECT_EQ(applied[1].w, 688);
    EXPECT_EQ(applied[1].h, 400);
    EXPECT_EQ(applied[1].pw, 1648);
    EXPECT_EQ(applied[1].ph, 400);
    // The display line appears once and already names the second list's choice, so it has to be
    // written after the retry is settled.
    EXPECT_EQ(log.substr(0, log.find("[host] F10")),
              "[host] display 1920 x 1080 pixels: 4 sizes, automatic 688 x 400\n"
              "[host] this program is offered widths only\n");

    // A saved view of 400 lines names an entry of the new list and starts
    // as itself, whatever the first list would have chosen.
    for (const char* view : {"952x400", "1648x400"}) {
        SetUp();
        // SetUp has just put the limit back to 1024, so it must be lowered again after that call
        // and before the set-up runs.
        max_height_taken = 400;
        EXPECT_EQ(setup(view, &log), 1);
        ASSERT_EQ(applied.size(), 2u);
        EXPECT_EQ(std::to_string(applied[1].w) + "x400", view);
        EXPECT_EQ(log.substr(0, log.find('\n') + 1),
                  std::string("[host] display 1920 x 1080 pixels: 4 sizes, chosen ") +
                      std::to_string(applied[1].w) + " x 400\n");
    }
}

// The log names what the picture settings then offer: the original alone,
// whatever the display would have allowed.
TEST_F(Setup, AGameThatCannotBeEnlargedKeepsTheOriginalAlone) {
    const struct {
        i32 w, h;
        const char* view;
        const char* line;
    } cases[] = {
        {1920, 1080, "952x520", "[host] display 1920 x 1080 pixels: 1 size, automatic 640 x 400\n"},
        {1024, 600, "auto", "[host] display 1024 x 600 pixels: 1 size, automatic 640 x 400\n"},
        {1024, 600, "640x400", "[host] display 1024 x 600 pixels: 1 size, chosen 640 x 400\n"},
    };
    std::string log;
    for (const auto& c : cases) {
        SetUp();
        // No list has a height of 0 or less, so this limit refuses the first list and the retry
        // alike.
        max_height_taken = 0;
        display_w = c.w;
        display_h = c.h;
        EXPECT_EQ(setup(c.view, &log), 0);
        EXPECT_EQ(sizes_text(battlefield_sizes), "640x400");
        EXPECT_EQ(battlefield_sizes.automatic, 0);
        EXPECT_EQ(log.substr(0, log.find('\n') + 1), c.line);
        // The retry with widths was refused too, so the log must not claim that widths are on
        // offer.
        EXPECT_EQ(log.find("widths only"), std::string::npos);
        // The saved text survives even when it could not be used, as with 952x520 in the first
        // case.
        EXPECT_STREQ(picture_view, c.view);
    }

    // A display whose sizes are all 640 wide: no retry with widths.
    SetUp();
    max_height_taken = 0;
    display_w = 640;
    display_h = 480;
    EXPECT_EQ(setup("auto", &log), 0);
    // A second call would mean that widths were tried although there is no width but 640 to offer.
    EXPECT_EQ(applied.size(), 1u);
    EXPECT_EQ(sizes_text(battlefield_sizes), "640x400");
}

TEST_F(Setup, AnUnusableDisplayCountsAs1280By800) {
    const struct {
        bool known;
        i32 w, h;
    } cases[] = {{false, 1920, 1080}, {true, 1920, 0}, {true, 0, 0}, {true, 2000000000, 1}};
    // The first case has a good size but an answer of false; the others answer true with a size
    // that cannot be used. Either fault alone is enough for the fallback.
    for (const auto& c : cases) {
        SetUp();
        display_known = c.known;
        display_w = c.w;
        display_h = c.h;
        std::string log;
        setup("auto", &log);
        EXPECT_EQ(log.substr(0, log.find('\n') + 1),
                  "[host] display 1280 x 800 pixels: 2 sizes, automatic 640 x 400\n")
            << c.w << "x" << c.h;
    }
}

TEST_F(Setup, TheEnvironmentsDesktopSizeIsCheckedToo) {
    // Replaces the fake with the real query, which reads HLE_DESKTOP here. The loop must not call
    // SetUp, as that would put the fake back and the environment's size would no longer reach the
    // log.
    display_size_steps.display_size = display_size_pixels;
    const struct {
        const char* env;
        const char* line;
    } cases[] = {
        {"1920x1080", "[host] display 1920 x 1080 pixels: 4 sizes, automatic 952 x 520\n"},
        {"1920x0", "[host] display 1280 x 800 pixels: 2 sizes, automatic 640 x 400\n"},
        {"0x0", "[host] display 1280 x 800 pixels: 2 sizes, automatic 640 x 400\n"},
        {"2000000000x1", "[host] display 1280 x 800 pixels: 2 sizes, automatic 640 x 400\n"},
        {"wide", "[host] display 1280 x 800 pixels: 2 sizes, automatic 640 x 400\n"},
    };
    for (const auto& c : cases) {
        setenv("HLE_DESKTOP", c.env, 1);
        std::string log;
        setup("auto", &log);
        EXPECT_EQ(log.substr(0, log.find('\n') + 1), c.line) << c.env;
    }
    // The variable belongs to the whole process and SetUp does not clear it, so leaving it set
    // would change the tests that run later.
    unsetenv("HLE_DESKTOP");
}

// With a window the display answers its own size even when the environment
// names a size that is no size at all: that still counts as unknown.
TEST_F(Setup, AnUnusableEnvironmentSizeIsNotReplacedByTheDisplays) {
    // The fake display still answers 1920x1080, so a log line with 1280 x 800 can only come from
    // the environment's unusable size overruling it.
    for (const char* env : {"1920x0", "x", "-1x800"}) {
        setenv("HLE_DESKTOP", env, 1);
        std::string log;
        setup("auto", &log);
        EXPECT_EQ(log.substr(0, log.find('\n') + 1),
                  "[host] display 1280 x 800 pixels: 2 sizes, automatic 640 x 400\n")
            << env;
    }
    // A usable size in the environment does not overrule the display: the log below says 1920 x
    // 1080, not 2560 x 1600.
    setenv("HLE_DESKTOP", "2560x1600", 1);
    std::string log;
    setup("auto", &log);  // the display's own answer is used as it is
    EXPECT_EQ(log.substr(0, log.find('\n') + 1),
              "[host] display 1920 x 1080 pixels: 4 sizes, automatic 952 x 520\n");
    unsetenv("HLE_DESKTOP");
}

TEST_F(Setup, OffersTheButtonAndTheHotKeyWhateverTheOutcome) {
    // The first pass has the game take the list, the second has it refuse everything. The button,
    // the hook and the log line must be there in both.
    for (i32 taken : {1024, 0}) {
        SetUp();
        max_height_taken = taken;
        // Must be in place before the set-up, which puts on_settings_key in front of the hook it
        // finds and passes other keys on to it.
        host_key_hook = previous_hook;
        std::string log;
        setup("auto", &log);
        EXPECT_EQ(button_installs, 1);
        EXPECT_EQ(button_open, open_picture_settings);
        EXPECT_EQ(host_key_hook, on_settings_key);
        EXPECT_EQ(host_key_hook(4, 1), 7);  // passed on to the hook before
        EXPECT_NE(log.find("[host] F10 or Ctrl+comma for the picture's settings\n"),
                  std::string::npos)
            << log;
    }
}

}  // namespace
