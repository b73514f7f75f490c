/*
 * Builds static menu rows from the presenter's settings and the battlefield size list, and turns a
 * chosen row's id back into a setting. A hot key goes through on_settings_key to
 * open_picture_settings, which refills the rows and hands them to the presenter with
 * on_picture_menu_choice as callback. Both ends rely on the same id ranges. The chosen size is
 * kept as text in picture_view, from which the next open finds the row to mark.
 */
#include "host/picture_settings.h"

#include <cstdio>
#include <cstring>

#include "host/battlefield.h"
#include "host/display_sizes.h"
#include "runtime/log.h"

namespace {

constexpr i32 kLabelSize = 64;
constexpr i32 kTopRows = 5;

struct ScalingRow {
    const char* label;
    const char* mode;
};
// The index makes the id: "crt" at index 2 becomes 102, and the choice handler subtracts 100 to
// find the mode again.
const ScalingRow kScalingRows[kScalingModes] = {
    {"Sharp (default)", "sharp"},     {"Smooth", "smooth"}, {"CRT", "crt"}, {"Nearest", "nearest"},
    {"Whole pixels only", "integer"},
};

// Storage of the process, filled anew at every open.
PresenterMenuRow top_rows[kTopRows];
PresenterMenuRow scaling_rows[kScalingModes];
PresenterMenuRow bar_rows[2];
PresenterMenuRow size_rows[kSizeListMax + 1];
char automatic_label[kLabelSize];
// The rows point into these buffers and are still handed out after the open, so the text cannot
// live on the stack.
char size_labels[kSizeListMax][kLabelSize];

i32 (*previous_key_hook)(i32, i32) = nullptr;
bool key_installed = false;

// The 640 x 400 battlefield shows 20 x 16 = 320 cells.
const char* size_suffix(i32 width, i32 height) {
    if (width == 640 && height == 400) return "  (the original)";
    // Whole 24-pixel cells count, after 160 pixels of width and 16 of height are taken off: 1024 x
    // 768 gives 36 * 31 = 1116 cells, the 2x label.
    const i64 cells = i64{(width - 160) / 24} * ((height - 16) / 24);
    if (cells >= 1280) return "  (4x the map or more)";
    if (cells >= 640) return "  (2x the map or more)";
    return "";
}

void choose_view(const BattlefieldSize& size, bool automatic) {
    if (automatic)
        std::snprintf(picture_view, sizeof picture_view, "auto");
    else
        std::snprintf(picture_view, sizeof picture_view, "%dx%d", size.width, size.height);
    // An automatic choice still requests a concrete size; only the text "auto" tells it from the
    // same size picked by hand.
    picture_size_request(size.width, size.height);
}

}  // namespace

i32 (*picture_size_request)(i32, i32) = battlefield_request_size;
u32 (*settings_key_modifiers)() = presenter_key_modifiers;

void open_picture_settings() {
    const BattlefieldSizeList& list = battlefield_sizes;
    // A negative index marks the Automatic row below.
    const i32 listed = size_list_index_of_view(list, picture_view);
    i32 bars = 0, full_screen = 0;
    const char* mode = presenter_get_settings(&bars, &full_screen);

    for (i32 k = 0; k < kScalingModes; ++k) {
        const bool marked = mode && std::strcmp(mode, kScalingRows[k].mode) == 0;
        scaling_rows[k] = {
            kScalingRows[k].label, nullptr, kChoiceScalingFirst + static_cast<u32>(k),
            marked ? 1u : 0u,      nullptr, 0};
    }
    bar_rows[0] = {"Blurred", nullptr, kChoiceBarsBlurred, bars ? 1u : 0u, nullptr, 0};
    bar_rows[1] = {"Black", nullptr, kChoiceBarsBlack, bars ? 0u : 1u, nullptr, 0};

    const BattlefieldSize automatic = list.entries[list.automatic];
    std::snprintf(automatic_label, sizeof automatic_label, "Automatic (%d x %d)", automatic.width,
                  automatic.height);
    size_rows[0] = {automatic_label,      nullptr, kChoiceSizeAutomatic,
                    listed < 0 ? 1u : 0u, nullptr, 0};
    for (i32 k = 0; k < list.count; ++k) {
        const BattlefieldSize& e = list.entries[k];
        std::snprintf(size_labels[k], sizeof size_labels[k], "%d x %d%s", e.width, e.height,
                      size_suffix(e.width, e.height));
        // Row 0 is Automatic, so entry 2 sits in row 3 with id 403, and the handler gets back 403
        // - 400 - 1 = 2.
        size_rows[k + 1] = {
            size_labels[k],        nullptr, kChoiceSizeAutomatic + 1 + static_cast<u32>(k),
            listed == k ? 1u : 0u, nullptr, 0};
    }

    // Rows that open a submenu have id 0, which the choice handler ignores.
    top_rows[0] = {"Battlefield size", nullptr, 0, 0, size_rows, list.count + 1};
    top_rows[1] = {nullptr, nullptr, 0, 0, nullptr, 0};
    top_rows[2] = {"Scaling", "F12", 0, 0, scaling_rows, kScalingModes};
    top_rows[3] = {"Bars beside the picture", nullptr, 0, 0, bar_rows, 2};
    top_rows[4] = {"Full screen", "F11", kChoiceFullScreen, full_screen ? 1u : 0u, nullptr, 0};

    hle_log("[host] picture settings opened");
    presenter_open_menu(top_rows, kTopRows, on_picture_menu_choice);
}

i32 on_settings_key(i32 scancode, i32 down) {
    const bool hot =
        scancode == kScancodeF10 ||
        (scancode == kScancodeComma && (settings_key_modifiers() & kSettingsKeyModifiers) != 0);
    // Press and release are both kept from the previous hook, but only the press opens the menu.
    if (hot) {
        if (down) open_picture_settings();
        return 1;
    }
    return previous_key_hook ? previous_key_hook(scancode, down) : 0;
}

void on_picture_menu_choice(u32 id) {
    const BattlefieldSizeList& list = battlefield_sizes;
    if (id >= kChoiceScalingFirst && id < kChoiceScalingFirst + static_cast<u32>(kScalingModes)) {
        presenter_set_scaling(kScalingRows[id - kChoiceScalingFirst].mode);
    } else if (id == kChoiceBarsBlack || id == kChoiceBarsBlurred) {
        presenter_set_bars(static_cast<i32>(id - kChoiceBarsBlack));
    } else if (id == kChoiceFullScreen) {
        i32 full_screen = 0;
        // Read afresh, since the row's mark dates from the last open.
        presenter_get_settings(nullptr, &full_screen);
        // The presenter's own settings callback writes the file.
        presenter_set_fullscreen(full_screen ? 0 : 1);
        return;
    } else if (id == kChoiceSizeAutomatic) {
        choose_view(list.entries[list.automatic], true);
    } else if (id > kChoiceSizeAutomatic &&
               id <= kChoiceSizeAutomatic + static_cast<u32>(list.count)) {
        choose_view(list.entries[id - kChoiceSizeAutomatic - 1], false);
    } else {
        return;
    }
    // Scaling and bar choices get here too, with picture_view unchanged.
    if (view_saved_callback) view_saved_callback(picture_view);
}

void install_settings_key() {
    // A second install would save on_settings_key as its own predecessor, and other keys would
    // then recurse without end.
    if (key_installed) return;
    key_installed = true;
    previous_key_hook = host_key_hook;
    host_key_hook = on_settings_key;
}

const PresenterMenuRow* picture_menu_rows(i32* count) {
    if (count) *count = kTopRows;
    return top_rows;
}

void reset_picture_settings() {
    // A hook installed over this one since then is left in place.
    if (key_installed && host_key_hook == on_settings_key) host_key_hook = previous_key_hook;
    key_installed = false;
    previous_key_hook = nullptr;
    picture_size_request = battlefield_request_size;
    settings_key_modifiers = presenter_key_modifiers;
}
