// The battlefield's size once the game has been prepared for a larger one:
// the layout switched between the battlefield size in battle and the game's
// own 640 x 400 layout for its menus, briefings and movies, sizes asked for
// while the game runs, a game saved at another width put right, and how much
// of the frame the presenter and the recorder show.
//
// Everything here runs with the big guest lock held.
#pragma once

#include "host/relocate.h"
#include "runtime/types.h"

constexpr i32 kPlacedConstantMax = 8;

struct PlacedConstant {
    u32 address;   // a game variable
    i32 constant;  // what the game puts there for a 640-pixel screen
};

struct BattlefieldState {
    i32 width;                      // 0 while the battlefield has not been enlarged
    i32 height;                     // 0 when only the width is managed
    i32 pages_width, pages_height;  // pages_width 0: the size cannot change
    i32 pending_width, pending_height;
    u32 seen_page, hidden_page;  // the game's view ports
    u32 screen_windows[2];       // {width, height} pairs that follow the size
    u32 width_variable;
    u32 radar_field;
    u32 build_columns[2];
    PlacedConstant placed[kPlacedConstantMax];
    i32 placed_count;
    i32 layout_in_battle;  // 1 the battlefield size, 0 the 640 x 400 layout
    u32 cell_skip_target;  // a ret in the patch area
};

extern BattlefieldState battlefield;

// View port fields, as the host uses them.
constexpr u32 kViewPixels = 0, kViewWidth = 4, kViewHeight = 8, kViewLineExtra = 12, kViewX = 16,
              kViewY = 20, kViewFlag = 32;

// 1 when the size is taken for the next battle frame, else 0.
i32 battlefield_request_size(i32 width, i32 height);
// The layout for battle (1) or outside it (0); 1 when it changed anything.
i32 apply_battle_layout(i32 in_battle);
bool battlefield_enlarged();
// After a game saved at another width: 1 when it moved anything.
i32 fix_saved_width();
u32 build_strip_object(i32 strip);
i32 battlefield_visible_width(i32 frame_width);
void battlefield_frame_size(i32* width, i32* height);
u32 on_battle_layout();
u32 reset_battle_layout();

// Whether a battle is running: the adaptations' own answer outside tests.
extern bool (*battlefield_in_battle)();
// Gives the game adaptations' frame hooks the operations above.
void lend_battle_layout_hooks();

// ---- preparing the game (battlefield_patch.cpp) ----

// The places of the radar and the build columns, on the unpatched code.
void find_radar_places();
constexpr i32 kWideMin = 641, kWideMax = 1024;
// "--wide": a width from kWideMin to kWideMax, the fixed-width form.
i32 set_wide_battlefield(i32 width);
// Why apply_battlefield_size refuses the size before trying it, or null.
const char* battlefield_size_refusal(i32 width, i32 height, i32 pages_width, i32 pages_height);
// "--battlefield" and the display sizes: the form with pages.
i32 apply_battlefield_size(i32 width, i32 height, i32 pages_width, i32 pages_height);
i32 widen_battlefield(i32 width, i32 height, i32 pages_width, i32 pages_height);
u32 skip_cell_outside_map();

// The layout tables: the 21 rows of layout constants, the shaking screen's
// 640s and the rows whose stored values are placed constants.
extern const LayoutConstant kLayoutRows[21];
extern const LayoutConstant kShakeRow;
extern const LayoutConstant kPlacedRows[5];
// Counts the row's occurrences and adds delta to each in place (subtracts
// it for a negative constant); the count, or -1 or 0 as for relocation.
int shift_layout_constant(const LayoutConstant& row, i32 delta);

// Back to the state at start; for tests.
void reset_battlefield();
