/*
 * Turns the display's pixel size into a short list of picture sizes and starts the game at one of
 * them. setup_display_sizes measures the display, builds the list, picks the saved view or the
 * automatic entry, and applies it through display_size_steps. If that is refused it may try
 * 400-line widths, and otherwise stays at 640 x 400. The outcome is kept in battlefield_sizes,
 * picture_view and view_saved_callback.
 */
#include "host/display_sizes.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/battlefield.h"
#include "host/picture_button.h"
#include "host/picture_settings.h"
#include "runtime/log.h"
#include "winui/presenter.h"

BattlefieldSizeList battlefield_sizes = {{{640, 400}}, 1, 0};
char picture_view[kPictureViewMax + 1] = "auto";
void (*view_saved_callback)(const char* view) = nullptr;

namespace {

// Both caps lie on the 24-pixel grids used below, 1648 being 160 + 24 * 62 and 1024 being 16 + 24
// * 42, so a capped size is still a grid size.
constexpr i64 kWidthCap = 1648;
constexpr i64 kHeightCap = 1024;

// The width, rounded down to the 24-pixel grid, of a 400-line picture with
// the display's shape. 64 bits: a tall or huge display must not overflow.
i64 shaped_width(i64 w, i64 h) { return 160 + 24 * ((w * 400 / h - 160) / 24); }

// A desktop size given in the environment that is not a usable size stands
// for none at all, rather than for whatever the display reports.
bool environment_size_unusable() {
    const char* text = std::getenv("HLE_DESKTOP");
    if (!text) return false;
    int w = 0, h = 0;
    // Fewer than two numbers, as in "1024x", counts as unusable; text after the second number is
    // ignored.
    if (std::sscanf(text, "%dx%d", &w, &h) != 2) return true;
    return w <= 0 || h <= 0 || w > kDisplaySideMax || h > kDisplaySideMax;
}

i32 index_of(const BattlefieldSizeList& list, i32 width, i32 height) {
    for (i32 k = 0; k < list.count; ++k)
        if (list.entries[k].width == width && list.entries[k].height == height) return k;
    return -1;
}

BattlefieldSizeList single_original() { return {{{640, 400}}, 1, 0}; }

// Null or empty text becomes "auto", and longer text is cut to kPictureViewMax bytes. Nothing is
// checked against the list here, so picture_view may name a size that isn't offered.
void set_picture_view(const char* text) {
    const char* from = text && text[0] ? text : "auto";
    const size_t n = strnlen(from, kPictureViewMax);
    std::memcpy(picture_view, from, n);
    picture_view[n] = '\0';
}

}  // namespace

DisplaySizeSteps display_size_steps = {display_size_pixels, install_picture_button,
                                       apply_battlefield_size};

void usable_display_size(bool known, i32* width, i32* height) {
    if (!known || *width <= 0 || *height <= 0 || *width > kDisplaySideMax ||
        *height > kDisplaySideMax) {
        *width = kDisplayUnknownWidth;
        *height = kDisplayUnknownHeight;
    }
}

// For 1920 x 1080 the shaped width is 688, zoom 2 gives 952 x 520 and zoom 1 gives 1648 x 1024
// after capping. With 640 x 400 these make four entries, and 952 x 520 is the automatic one. The
// height must not be 0, as shaped_width divides by it.
BattlefieldSizeList compute_size_list(i64 w, i64 h) {
    BattlefieldSizeList list = single_original();
    BattlefieldSize automatic = {640, 400};
    const i64 a = shaped_width(w, h);
    if (a > 640) {
        automatic = {static_cast<i32>(std::min(a, kWidthCap)), 400};
        list.entries[list.count++] = automatic;
    }
    bool zoom_found = false;
    for (i64 n = 16; n >= 1; --n) {
        // Skipping zooms that leave less than 640 x 400 keeps every entry at least as large as the
        // original.
        if (w / n < 640 || h / n < 400) continue;
        const i32 cw = static_cast<i32>(std::min(160 + 24 * ((w / n - 160) / 24), kWidthCap));
        const i32 ch = static_cast<i32>(std::min(16 + 24 * ((h / n - 16) / 24), kHeightCap));
        i32 meant = index_of(list, cw, ch);
        // Different zooms can round or cap to the same size; that entry is reused, and a full list
        // takes no more.
        if (meant < 0 && list.count < kSizeListMax) {
            meant = list.count;
            list.entries[list.count++] = {cw, ch};
        }
        // The size that still fills the display at the largest whole zoom.
        if (meant >= 0 && n != 1 && !zoom_found) {
            // Counting down makes the first hit the largest zoom. Zoom 1 never sets the automatic
            // size, which then stays the shaped one or 640 x 400.
            zoom_found = true;
            automatic = list.entries[meant];
        }
    }
    std::stable_sort(list.entries, list.entries + list.count,
                     [](const BattlefieldSize& x, const BattlefieldSize& y) {
                         return i64{x.width} * x.height < i64{y.width} * y.height;
                     });
    // Sorting moves the entries, so the automatic one is looked up again by its size.
    list.automatic = std::max(0, index_of(list, automatic.width, automatic.height));
    return list;
}

i32 size_list_index_of_view(const BattlefieldSizeList& list, const char* view) {
    int w = 0, h = 0;
    if (!view || std::sscanf(view, "%dx%d", &w, &h) != 2) return -1;
    return index_of(list, w, h);
}

int setup_display_sizes(const char* saved_view, void (*view_saved)(const char* view)) {
    i32 w = 0, h = 0;
    const bool known = display_size_steps.display_size && display_size_steps.display_size(&w, &h) &&
                       !environment_size_unusable();
    usable_display_size(known, &w, &h);

    BattlefieldSizeList list = compute_size_list(w, h);
    set_picture_view(saved_view);
    const i32 named = size_list_index_of_view(list, picture_view);
    const BattlefieldSize chosen = list.entries[named >= 0 ? named : list.automatic];
    i32 pages_width = 0, pages_height = 0;
    for (i32 k = 0; k < list.count; ++k) {
        pages_width = std::max(pages_width, list.entries[k].width);
        pages_height = std::max(pages_height, list.entries[k].height);
    }
    if (display_size_steps.install_picture_button)
        display_size_steps.install_picture_button(open_picture_settings);

    int answer = 0;
    bool widths_only = false;
    BattlefieldSize started = chosen;
    auto apply = display_size_steps.apply_battlefield_size;
    if (apply(chosen.width, chosen.height, pages_width, pages_height) != 0) {
        answer = 1;
    } else if (pages_width == 640) {
        // Every entry is 640 wide here, so a list of widths would offer nothing beyond the
        // original.
        list = single_original();
    } else {
        // The game may still take a wider screen of 400 lines.
        BattlefieldSizeList widths{};
        for (i32 k = 0; k < list.count && widths.count < kSizeListMax; ++k) {
            if (index_of(widths, list.entries[k].width, 400) < 0)
                widths.entries[widths.count++] = {list.entries[k].width, 400};
        }
        // Repeats the shaped width of compute_size_list, so it is among the widths: 1920 x 1080
        // gives 688, although the full list's automatic entry is 952 wide.
        const i32 auto_width = static_cast<i32>(std::clamp<i64>(shaped_width(w, h), 640, 1648));
        widths.automatic = std::max(0, index_of(widths, auto_width, 400));
        const i32 named_width = size_list_index_of_view(widths, picture_view);
        // A saved view of 400 lines starts as itself, as the menu marks it.
        const i32 width = widths.entries[named_width >= 0 ? named_width : widths.automatic].width;
        if (apply(width, 400, pages_width, 400) != 0) {
            widths_only = true;
            list = widths;
            started = {width, 400};
            answer = 1;
        } else {
            list = single_original();
        }
    }
    // Nothing was applied, so the list is the lone 640 x 400 and the log reports that.
    if (answer == 0) started = list.entries[0];
    battlefield_sizes = list;
    // Said once the game has taken its sizes: the count and the size are
    // the ones the picture settings offer.
    hle_log("[host] display %d x %d pixels: %d size%s, %s %d x %d", w, h, list.count,
            list.count == 1 ? "" : "s",
            size_list_index_of_view(list, picture_view) >= 0 ? "chosen" : "automatic",
            started.width, started.height);
    if (widths_only) hle_log("[host] this program is offered widths only");

    view_saved_callback = view_saved;
    install_settings_key();
    hle_log("[host] F10 or Ctrl+comma for the picture's settings");
    return answer;
}

void reset_display_sizes() {
    battlefield_sizes = single_original();
    set_picture_view("auto");
    view_saved_callback = nullptr;
    display_size_steps = {display_size_pixels, install_picture_button, apply_battlefield_size};
}
