// Preparing the game for a wider battlefield, on a game image made for it:
// the fixed-width form ("--wide"), the form with pages ("--battlefield" and
// the display sizes), every check that leaves the game as it was, and the
// hook that skips cells past a small map's edge.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/battlefield.h"
#include "host/patch_write.h"
#include "interp/hooks.h"
#include "runtime/cpu_state.h"
#include "tests/host/battlefield_fixture.h"
#include "winui/presenter.h"

using namespace patchtest;

namespace {

// The fixture writes a small made-up game into guest memory, and each test runs the patch code on
// it, then reads back the bytes, the battlefield state, the hooks and the printed lines. That
// state is global to the process, so it is cleared both before and after a test. A test calls
// build() before it patches, and calls it again when it needs a fresh game.
class Widen : public PatchImage {
protected:
    void SetUp() override {
        PatchImage::SetUp();
        reset_battlefield();
        interp_hook_count = 0;  // hooks of an earlier test in this process
        frame_width_hook = nullptr;
        frame_crop_hook = nullptr;
    }
    void TearDown() override {
        reset_battlefield();
        frame_width_hook = nullptr;
        frame_crop_hook = nullptr;
        PatchImage::TearDown();
    }
    // Sets the image up anew and resets the battlefield state, so one test can go through many
    // games in a loop. The hook count and the two frame hooks are not touched here; only SetUp
    // clears the hook count. The radar's places are looked up last, because they are read from the
    // code that has just been written.
    void build(const BattlefieldGame& g = {}) {
        PatchImage::SetUp();
        reset_battlefield();
        build_battlefield_game(g,
                               [this](const char* name, u32 address, const std::vector<u8>& code) {
                                   function(name, address, code);
                               });
        find_radar_places();
    }
    // The answer and the lines of one call.
    template <class Call>
    i32 logged(Call call, std::string* log) {
        // The host reports on stderr, so the capture must surround just this one call. What
        // build() prints before it does not end up in the compared text.
        testing::internal::CaptureStderr();
        const i32 answer = call();
        *log = testing::internal::GetCapturedStderr();
        return answer;
    }
    u32 function_at(const char* name) { return guest_symbol(name); }
};

// Gives the addresses of the operands that hold a row's constant, 64 at the most. A count of zero
// or below becomes an empty list.
std::vector<u32> places_of(const LayoutConstant& row) {
    u32 places[64];
    const int n = layout_constant_places(row, places, 64);
    return n > 0 ? std::vector<u32>(places, places + n) : std::vector<u32>{};
}

// The expected fields are the map object's address plus the displacement in the game's code. With
// the radar's place left out of the game, the field stays 0, which later code can take as not
// found.
TEST_F(Widen, RadarAndBuildColumnPlacesAreFoundOnTheUnpatchedCode) {
    build();
    EXPECT_EQ(battlefield.radar_field, kMap + kRadarDisp);
    EXPECT_EQ(battlefield.build_columns[0], kMap + kColumn0Disp);
    EXPECT_EQ(battlefield.build_columns[1], kMap + kColumn1Disp);
    BattlefieldGame g;
    g.radar_place = false;
    build(g);
    EXPECT_EQ(battlefield.radar_field, 0u);
}

// The battlefield grows in steps of 24 from 640: 800 leaves 160 to spare, which holds six whole
// steps, so the width becomes 640 + 144 = 784. The cell count follows from it: 784 less the
// sidebar's 160 is 624, or 26 cells of 24.
TEST_F(Widen, TheFixedWidthFormRewritesEveryConstantInPlace) {
    build();
    // The addresses are collected before the patch, since the checks below need to know where the
    // old constants stood once they have been overwritten.
    std::vector<std::vector<u32>> places;
    for (const LayoutConstant& row : kLayoutRows) places.push_back(places_of(row));
    const std::vector<u32> shake = places_of(kShakeRow);
    const u32 radar = kRadarOneTime + 1;
    std::string log;
    EXPECT_EQ(logged([] { return set_wide_battlefield(800); }, &log), 784);
    EXPECT_EQ(log, "[host] wider battlefield: 784 across, 26 cells beside the sidebar\n");
    for (size_t r = 0; r < std::size(kLayoutRows); ++r) {
        const LayoutConstant& row = kLayoutRows[r];
        // A negative constant moves away from zero as well: 480 becomes 624, and -480 would become
        // -624. The cast gives the two's complement form in which the operand is stored.
        const u32 want = row.constant < 0 ? static_cast<u32>(row.constant - 144)
                                          : static_cast<u32>(row.constant + 144);
        for (u32 p : places[r]) EXPECT_EQ(get32(p), want) << row.name << " " << row.constant;
    }
    // The shake row holds the full width itself, so it takes 784 and not a shifted constant.
    for (u32 p : shake) EXPECT_EQ(get32(p), 784u);
    EXPECT_EQ(get32(kActivate + 1 + 10 + 1), 26u);  // the cell count
    // 0xBB loads a 32-bit constant into EBX and takes five bytes. The 0x90 after it is a no-op
    // that fills the sixth byte of the load it replaces, so the next instruction stays where it
    // was.
    EXPECT_EQ(bytes_at(radar, 6), cat({with32({0xBB}, {784}), {0x90}}));
    EXPECT_EQ(get32(kScreenWidth), 784u);
    // Four instructions of five bytes stand in a row; the 1 steps over each opcode to its operand.
    for (u32 k = 0; k < 4; ++k) EXPECT_EQ(get32(kSetupSite + 20 + 5 * k + 1), 784u);
    EXPECT_EQ(battlefield.width, 784);
    EXPECT_EQ(battlefield.height, 0);
    EXPECT_EQ(battlefield.pages_width, 0);
    // The two forms use different frame hooks: this one limits only the width, while the form with
    // pages sets the crop hook and leaves this one null.
    EXPECT_EQ(frame_width_hook, battlefield_visible_width);
    EXPECT_EQ(frame_crop_hook, nullptr);
    EXPECT_NE(interp_hook_find(kMainGame + 1 + 5, HOOK_PATCH), nullptr);
    EXPECT_NE(interp_hook_find(function_at("W?Restate_Mission$n(pnxaii)i"), HOOK_PATCH), nullptr);
    EXPECT_NE(interp_hook_find(function_at("W?Play_Movie$n($VQType$$$ThemeType$$i)v"), HOOK_PATCH),
              nullptr);
}

TEST_F(Widen, WidthsOffTheGridAndOutOfRange) {
    // 641 to 663 give a 640 battlefield: only the radar's load changes.
    build();
    const std::vector<u8> before = bytes_at(kImage, kImageSize);
    std::string log;
    EXPECT_EQ(logged([] { return set_wide_battlefield(663); }, &log), 640);
    const std::vector<u8> after = bytes_at(kImage, kImageSize);
    std::vector<u32> changed;
    for (u32 k = 0; k < kImageSize; ++k)
        if (before[k] != after[k]) changed.push_back(kImage + k);
    const u32 radar = kRadarOneTime + 1;
    // Offset 3 is absent from the list because that byte does not change. 640 is 0x280, so the new
    // bytes are BB 80 02 00 00 90, and the 00 at offset 3 equals what stood there already.
    EXPECT_EQ(changed, (std::vector<u32>{radar, radar + 1, radar + 2, radar + 4, radar + 5}));
    EXPECT_EQ(bytes_at(radar, 6), cat({with32({0xBB}, {640}), {0x90}}));

    // These widths are turned down with no line printed and no byte changed. 640 itself is refused
    // although 663, which rounds down to 640, is accepted.
    for (i32 width : {640, 1025, 0, -800}) {
        build();
        const std::vector<u8> image = bytes_at(kImage, kImageSize);
        EXPECT_EQ(logged([&] { return set_wide_battlefield(width); }, &log), 0) << width;
        EXPECT_EQ(log, "") << width;
        // The images are compared inside EXPECT_TRUE, so a mismatch reports only the width and
        // does not print the vectors.
        EXPECT_TRUE(bytes_at(kImage, kImageSize) == image) << width;
    }
}

// A size passes when both battlefield sides are whole steps of 24 above 640 x 400, the pages are
// at least as large, no larger than 1648 x 1024, and something is really enlarged. So 700 fails on
// the step (60 over), 1649 and 1025 on the limit, and 640 x 400 on equal pages because nothing
// would grow.
TEST_F(Widen, SizesThatAreRefusedBeforeAnyLookAtTheGame) {
    const struct {
        // The battlefield's size, then the size of the pages that hold it.
        i32 w, h, pw, ph;
        // Whether the game has this name at all. Without it 712 x 448 is refused, yet 640 x 400 on
        // pages of 1000 x 400 still goes through.
        bool adjust_named;
        bool passed_on;
    } cases[] = {
        {712, 448, 712, 448, true, true},   {712, 448, 712, 448, false, false},
        {700, 400, 700, 400, true, false},  {640, 400, 640, 400, true, false},
        {640, 400, 1000, 400, false, true}, {664, 424, 1648, 1024, true, true},
        {664, 400, 1649, 400, true, false}, {664, 400, 1000, 1025, true, false},
        {664, 400, 640, 400, true, false},  {664, 448, 1000, 424, true, false},
        {640, 390, 1000, 400, true, false}, {616, 400, 1000, 400, true, false},
    };
    for (const auto& c : cases) {
        BattlefieldGame g;
        g.adjust_named = c.adjust_named;
        build(g);
        std::string log;
        const i32 answer =
            logged([&] { return apply_battlefield_size(c.w, c.h, c.pw, c.ph); }, &log);
        EXPECT_EQ(answer != 0, c.passed_on)
            << c.w << "x" << c.h << "," << c.pw << "x" << c.ph << "\n"
            << log;
        // A refusal at this stage is silent. Sizes that pass do print lines, so the text is
        // compared only for the refused ones.
        if (!c.passed_on) {
            EXPECT_EQ(log, "");
        }
        reset_battlefield();
    }
}

struct Failure {
    const char* what;
    BattlefieldGame game;
    // A height and pages of 0 ask for the fixed-width form; other values ask for the form with
    // pages.
    i32 w, h, pw, ph;
    // The whole expected text. An empty string means that nothing may be printed, and null means
    // that the text is checked by the branches in the loop below.
    const char* log;
};

TEST_F(Widen, AFailedCheckSaysWhyAndChangesNothing) {
    // Starts from a complete game and changes one thing, so each case can fail for one reason
    // only.
    auto game = [](auto change) {
        BattlefieldGame g;
        change(g);
        return g;
    };
    const std::string closing =
        "[host] battlefield size: a place is not in a form that is known: left at 640 x 400\n";
    // The three numbers in the height messages are the addresses found for the height choice, the
    // 480 test and the windows, in that order. The 0 marks the one that this case leaves out.
    const Failure cases[] = {
        {"no Activate", game([](BattlefieldGame& g) { g.activate_named = false; }), 800, 0, 0, 0,
         "[host] wider battlefield: this program is not known well enough\n"},
        {"no set-up site", game([](BattlefieldGame& g) { g.setup_site = false; }), 800, 0, 0, 0,
         "[host] wider battlefield: the screen's set-up was not found: left at 640\n"},
        {"no height choice", game([](BattlefieldGame& g) { g.height_choice = false; }), 856, 496,
         1000, 640,
         "[host] battlefield size: the screen's height was not found (0 402010 5C0100): left at "
         "640 x 400\n"},
        {"no 480 test", game([](BattlefieldGame& g) { g.test480 = false; }), 856, 496, 1000, 640,
         "[host] battlefield size: the screen's height was not found (402134 0 5C0100): left at "
         "640 x 400\n"},
        {"no windows", game([](BattlefieldGame& g) { g.windows = false; }), 856, 496, 1000, 640,
         "[host] battlefield size: the screen's height was not found (402134 402010 0): left at "
         "640 x 400\n"},
        {"two cell counts", game([](BattlefieldGame& g) { g.cell_counts = 2; }), 800, 0, 0, 0, ""},
        {"no cell count", game([](BattlefieldGame& g) { g.cell_counts = 0; }), 856, 400, 1000, 400,
         ""},
        {"no radar place", game([](BattlefieldGame& g) { g.radar_place = false; }), 800, 0, 0, 0,
         "[host] wider battlefield: the radar's place was not found: left at 640\n"},
        {"four 480s", game([](BattlefieldGame& g) { g.sidebar_draw_480s = 4; }), 800, 0, 0, 0,
         "[host] wider battlefield: W?Draw_It$:SidebarClass$n(i)v holds 4 of 0x1E0, expected 3: "
         "left at 640\n"},
        {"no gadget", game([](BattlefieldGame& g) { g.gadget_loaded = false; }), 856, 400, 1000,
         400, nullptr},
        {"a form that is not known", game([](BattlefieldGame& g) { g.unknown_form = true; }), 856,
         400, 1000, 400, nullptr},
    };
    for (const Failure& c : cases) {
        SCOPED_TRACE(c.what);
        build(c.game);
        const std::vector<u8> image = bytes_at(kImage, kImageSize);
        std::string log;
        // Both forms go through this one function, so the table can mix them. It is called
        // directly, without the checks on size that the test above covers.
        const i32 answer = logged([&] { return widen_battlefield(c.w, c.h, c.pw, c.ph); }, &log);
        EXPECT_EQ(answer, 0);
        if (c.log) {
            EXPECT_EQ(log, c.log);
        } else if (std::string(c.what) == "no gadget") {
            // Only the text before the first bracket is compared, as the values inside it are not
            // pinned down here. The second line must then be the closing one exactly.
            EXPECT_EQ(log.substr(0, log.find('(')),
                      "[host] battlefield size: no memory, no sidebar gadget or the cell count's "
                      "form ");
            EXPECT_EQ(log.substr(log.find('\n') + 1), closing);
        } else {
            EXPECT_EQ(log,
                      "[host] battlefield size: W?Hilite_Tab$:TabClass$n(i)v, 0x1E0\n" + closing);
        }
        // The checks below hold for every case: a refusal may leave no byte, size, window, hook or
        // width patch behind, or the game would run half changed.
        EXPECT_TRUE(bytes_at(kImage, kImageSize) == image);
        EXPECT_EQ(battlefield.width, 0);
        EXPECT_EQ(battlefield.screen_windows[0], 0u);
        EXPECT_EQ(frame_width_hook, nullptr);
        EXPECT_EQ(width_patch_count, 0u);
        reset_battlefield();
    }
}

// The height choice is looked for only when it is needed: without it, pages 640 high are refused
// and pages 400 high are accepted.
TEST_F(Widen, PagesTallerThanTheScreenNeedItsHeightButFourHundredDoNot) {
    BattlefieldGame g;
    g.height_choice = false;
    build(g);
    std::string log;
    EXPECT_EQ(logged([] { return apply_battlefield_size(856, 496, 1000, 640); }, &log), 0);
    build(g);
    EXPECT_EQ(logged([] { return apply_battlefield_size(856, 400, 1000, 400); }, &log), 856);
}

TEST_F(Widen, ThePagesFormMovesEveryPlaceIntoThePatchArea) {
    build();
    // The start of each instruction is noted before the patch, because a jump is written over it
    // and its form can no longer be read afterwards.
    std::vector<std::vector<RelocationForm>> forms;
    for (const LayoutConstant& row : kLayoutRows) {
        forms.emplace_back();
        for (u32 p : places_of(row)) {
            RelocationForm f{};
            relocation_form(p, &f);
            forms.back().push_back(f);
        }
    }
    std::vector<std::vector<u32>> places;
    for (const LayoutConstant& row : kLayoutRows) places.push_back(places_of(row));
    const std::vector<u32> shake = places_of(kShakeRow);
    std::string log;
    EXPECT_EQ(logged([] { return apply_battlefield_size(856, 496, 1000, 640); }, &log), 856);
    EXPECT_EQ(log,
              "[host] battlefield 856 x 496, pages 1000 x 640\n"
              "[host] wider battlefield: 856 across, 29 cells beside the sidebar\n");

    const BattlefieldState& b = battlefield;
    EXPECT_EQ(b.width, 856);
    EXPECT_EQ(b.height, 496);
    EXPECT_EQ(b.pages_width, 1000);
    EXPECT_EQ(b.pages_height, 640);
    EXPECT_EQ(b.pending_width, 856);
    EXPECT_EQ(b.pending_height, 496);
    EXPECT_EQ(b.width_variable, kScreenWidth);
    EXPECT_EQ(b.screen_windows[0], kWindow1);
    EXPECT_EQ(b.screen_windows[1], kWindow2);
    EXPECT_EQ(b.seen_page, kSeenBuff);
    EXPECT_EQ(b.hidden_page, kHidPage);
    // The five placed rows, then the gadget's column.
    ASSERT_EQ(b.placed_count, 6);
    // The list keeps the constants as they are for 640, not shifted by 216, so that a place in a
    // saved game can later be worked out for any width.
    const PlacedConstant placed[] = {{kPlacedBase, 480},      {kPlacedBase + 4, 496},
                                     {kPlacedBase + 8, 498},  {kPlacedBase + 12, 543},
                                     {kPlacedBase + 16, 588}, {kGadgetValue + 12, 496}};
    for (int k = 0; k < 6; ++k) {
        EXPECT_EQ(b.placed[k].address, placed[k].address) << k;
        EXPECT_EQ(b.placed[k].constant, placed[k].constant) << k;
    }

    // Every place but the constructor's jumps into the area and reads a
    // slot that holds the constant for 856.
    for (size_t r = 0; r < std::size(kLayoutRows); ++r) {
        const LayoutConstant& row = kLayoutRows[r];
        for (size_t k = 0; k < places[r].size(); ++k) {
            const u32 p = places[r][k];
            // The constructor's constants are changed in place, with the shift of 856 - 640 = 216,
            // and have no slot.
            if (std::string(row.name) == "W?$ct:SidebarClass$n()_") {
                EXPECT_EQ(get32(p), static_cast<u32>(row.constant + 216));
                continue;
            }
            const u32 start = forms[r][k].start;
            ASSERT_EQ(bytes_at(start, 1)[0], 0xE9) << row.name << " " << row.constant;
            // 0xE9 is a jump whose distance counts from the end of its five bytes. The slot is the
            // four bytes just before the jump's target, so a new width needs a new value there and
            // no new code.
            const u32 target = start + 5 + get32(start + 1);
            const u32 slot = target - 4;
            const u32 want = row.constant < 0 ? static_cast<u32>(row.constant - 216)
                                              : static_cast<u32>(row.constant + 216);
            EXPECT_EQ(get32(slot), want) << row.name << " " << row.constant;
        }
    }
    for (u32 p : shake) EXPECT_EQ(bytes_at(p - 1, 1)[0], 0xE9);
    const u32 cells = kActivate + 1 + 10 + 1;
    EXPECT_EQ(bytes_at(cells - 1, 1)[0], 0xE9);
    // The same sum as above, with the jump starting one byte before the old operand. 856 less 160
    // is 696, or 29 cells of 24.
    EXPECT_EQ(get32(cells - 1 + 5 + get32(cells) - 4), 29u);

    // The common end.
    EXPECT_EQ(bytes_at(kRadarOneTime + 1, 6), cat({with32({0xBB}, {856}), {0x90}}));
    // The width variable takes the pages' 1000, while the four set-up operands below take the
    // battlefield's 856.
    EXPECT_EQ(get32(kScreenWidth), 1000u);
    EXPECT_EQ(get32(kSetupSite + 300 + 8), 640u);  // the height choice's 400
    EXPECT_EQ(get32(kSetupSite + 16), 0x7FFFu);    // the 480 test
    for (u32 k = 0; k < 4; ++k) EXPECT_EQ(get32(kSetupSite + 20 + 5 * k + 1), 856u);
    EXPECT_EQ(frame_width_hook, nullptr);
    EXPECT_EQ(frame_crop_hook, battlefield_frame_size);
    // 0xC3 is a near return, so a skipped cell goes straight back to the caller of the drawing
    // function.
    EXPECT_EQ(bytes_at(b.cell_skip_target, 1)[0], 0xC3);
    EXPECT_NE(interp_hook_find(function_at("W?Draw_It$:CellClass$n.x(iii)v"), HOOK_PATCH), nullptr);
    EXPECT_NE(interp_hook_find(kMainGame + 1 + 5, HOOK_PATCH), nullptr);

    // A later size rewrites only the slots.
    const std::vector<u8> image = bytes_at(kImage, kImageSize);
    // The slots lie outside the compared image, so it must stay equal while the cell count moves
    // on to (1000 - 160) / 24 = 35.
    shift_width_patches(1000);
    EXPECT_TRUE(bytes_at(kImage, kImageSize) == image);
    EXPECT_EQ(get32(cells - 1 + 5 + get32(cells) - 4), 35u);
}

// The skipping of cells is optional: when the bytes it relies on are not there, the patch still
// succeeds, prints a line and sets no hook on the cell drawing.
TEST_F(Widen, WithoutTheInRadarCheckEveryCellIsDrawn) {
    BattlefieldGame g;
    g.in_radar_bytes = false;
    g.gadget_named = true;
    g.gadget_loaded = false;  // found by its name alone
    build(g);
    std::string log;
    EXPECT_EQ(logged([] { return apply_battlefield_size(640, 400, 1000, 400); }, &log), 640);
    EXPECT_NE(log.find("[host] battlefield size: cells past a small map's edge are drawn as the "
                       "program draws them\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(battlefield.cell_skip_target, 0u);
    EXPECT_EQ(interp_hook_find(function_at("W?Draw_It$:CellClass$n.x(iii)v"), HOOK_PATCH), nullptr);
    EXPECT_EQ(battlefield.pending_width, 640);
    EXPECT_EQ(battlefield.pages_width, 1000);
}

TEST_F(Widen, AWriteThatFailsHalfWayPutsTheGameBack) {
    // The radar's function in memory the game may not write: every
    // relocation goes through, then the radar's load cannot be changed.
    const u32 ro = 0x00800000;
    u32 start = 0, end = 0;
    // Guest regions outlive a test in the same process, so the region is allocated only when it is
    // not there yet.
    if (!guest_region_find(ro, &start, &end)) {
        ASSERT_EQ(guest_region_alloc(ro, 0x10000), ro);
    }
    // The game is built here without build(), so that this one function can be put elsewhere. The
    // symbol added behind it marks where its code ends.
    build_battlefield_game({}, [&](const char* name, u32 address, const std::vector<u8>& code) {
        if (std::string(name) == "W?One_Time$:RadarClass$n()v") {
            put_bytes(ro, code);
            ASSERT_TRUE(guest_symbol_add(ro, name));
            ASSERT_TRUE(guest_symbol_add(ro + static_cast<u32>(code.size()), "W?End$n"));
            return;
        }
        function(name, address, code);
    });
    set_game_image(kImage, ro + 0x10000 - kImage);  // the image reaches it
    // The protection comes after the code has been written, since put_bytes has to write there
    // first.
    ASSERT_TRUE(guest_region_set_writable(ro, false));
    const std::vector<u8> image = bytes_at(kImage, kImageSize);
    std::string log;
    EXPECT_EQ(logged([] { return apply_battlefield_size(856, 496, 1000, 640); }, &log), 0);
    EXPECT_EQ(log,
              "[host] battlefield size: a write into the program failed: the program is as it "
              "was, at 640 x 400\n");
    // The relocations had already been written when the radar's load failed, so an equal image
    // shows that they were all taken back.
    EXPECT_TRUE(bytes_at(kImage, kImageSize) == image);
    EXPECT_EQ(battlefield.width, 0);
    EXPECT_EQ(battlefield.pages_width, 0);
    EXPECT_EQ(width_patch_count, 0u);
    EXPECT_EQ(frame_crop_hook, nullptr);
    EXPECT_EQ(interp_hook_find(kMainGame + 1 + 5, HOOK_PATCH), nullptr);
    // The region stays for later tests in this process, which may need to write to it.
    guest_region_set_writable(ro, true);
}

TEST_F(Widen, CellsPastASmallMapsEdgeAreSkipped) {
    build();
    // The skip target is set by this patch. Were it still 0, a drawn and a skipped cell would give
    // the same answer.
    ASSERT_EQ(apply_battlefield_size(856, 400, 1000, 400), 856);
    // The map: columns 10 to 39, rows 5 to 24.
    put32(kMap + 8, 10);
    put32(kMap + 12, 5);
    put32(kMap + 16, 30);
    put32(kMap + 20, 20);
    const u32 cell = 0x005E0000;
    // The edges count from the start and exclude the end: column 39 is the last of 10 + 30, and 40
    // is already outside. Rows work alike, with 24 in and 25 out.
    const struct {
        u32 column, row;
        bool drawn;
    } cases[] = {
        {10, 5, true},   {39, 24, true}, {9, 5, false},     {40, 5, false}, {10, 4, false},
        {10, 25, false}, {0, 0, false},  {127, 127, false}, {20, 10, true},
    };
    for (const auto& c : cases) {
        // The cell's position is 16 bits, row * 128 + column, low byte first. Column 10 in row 25
        // gives 3210, stored as 0x8A and 0x0C: the row's lowest bit is the top bit of the first
        // byte.
        put_bytes(cell,
                  {static_cast<u8>(c.column | (c.row & 1) << 7), static_cast<u8>(c.row >> 1)});
        // The hook takes the cell's address from EAX. It answers 0 to let the drawing go on, or
        // the address at which to continue instead.
        guest_cpu.eax = cell;
        EXPECT_EQ(skip_cell_outside_map(), c.drawn ? 0u : battlefield.cell_skip_target)
            << c.column << "," << c.row;
    }
    // A cell object the game does not have is drawn as the game draws it.
    guest_cpu.eax = 0x7F000000;
    EXPECT_EQ(skip_cell_outside_map(), 0u);
}

}  // namespace
