// The battlefield sizes that suit the display: worked out once at start-up
// with "--sizes", one of them chosen (the saved view, or an automatic one),
// the game prepared for the largest and the picture settings made
// reachable.
#pragma once

#include "runtime/types.h"

constexpr i32 kSizeListMax = 12;
constexpr i32 kPictureViewMax = 31;

struct BattlefieldSize {
    i32 width;
    i32 height;
};

struct BattlefieldSizeList {
    BattlefieldSize entries[kSizeListMax];
    i32 count;
    i32 automatic;  // index of the automatic entry
};

// The list of the running host and the view the picture settings show:
// "auto" or a size written "%dx%d".
extern BattlefieldSizeList battlefield_sizes;
extern char picture_view[kPictureViewMax + 1];
// Kept from start-up; called with picture_view after every choice of a view.
extern void (*view_saved_callback)(const char* view);

// The sizes for a display of width x height pixels (both above 0), sorted
// by area with the automatic one marked.
BattlefieldSizeList compute_size_list(i64 width, i64 height);

// A display size that is usable: above 0 and not absurd; anything else,
// and a display whose size cannot be had, counts as 1280 x 800.
constexpr i32 kDisplayUnknownWidth = 1280;
constexpr i32 kDisplayUnknownHeight = 800;
constexpr i32 kDisplaySideMax = 65536;
void usable_display_size(bool known, i32* width, i32* height);

// The index of the entry that "%dx%d" text names, or -1.
i32 size_list_index_of_view(const BattlefieldSizeList& list, const char* view);

// What setup_display_sizes asks of the rest of the host; the defaults are
// the battlefield's and the Options box's own operations.
struct DisplaySizeSteps {
    bool (*display_size)(i32* width, i32* height);
    void (*install_picture_button)(void (*open)());
    i32 (*apply_battlefield_size)(i32 width, i32 height, i32 pages_width, i32 pages_height);
};
extern DisplaySizeSteps display_size_steps;

// 1 when a battlefield size was applied, 0 when it stays at 640 x 400.
int setup_display_sizes(const char* saved_view, void (*view_saved)(const char* view));

// Back to the state at start; for tests.
void reset_display_sizes();
