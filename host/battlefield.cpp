/*
 * Switches the enlarged game between its battle layout and its 640 x 400 layout by rewriting the
 * game's own view port and window records. A size asked for is only noted as pending;
 * apply_battle_layout takes it up at the next call made for battle, moves the relocated width
 * constants first and then the records. Everything works on the one battlefield record, which the
 * preparation fills, and a width of 0 there makes the switch do nothing.
 */
#include "host/battlefield.h"

#include <cstring>

#include "host/game_adaptations.h"
#include "host/patch_write.h"
#include "host/picture_button.h"
#include "runtime/guest_access.h"
#include "runtime/log.h"

BattlefieldState battlefield = {};

namespace {

u32 read32(u32 address) {
    u32 v = 0;
    guest_get(address, &v);
    return v;
}

// A view port field; the record lies in the game's data.
void put_view(u32 view, u32 offset, u32 value) {
    if (view) patch_write32(view + offset, value);
}

// The layout flag changes only when a layout is applied, so it can outlast the battle; the game's
// own answer is asked as well.
bool battle_layout_shown() { return battlefield.layout_in_battle == 1 && battlefield_in_battle(); }

}  // namespace

bool (*battlefield_in_battle)() = in_battle;

i32 battlefield_request_size(i32 width, i32 height) {
    const BattlefieldState& b = battlefield;
    if (b.pages_width == 0) return 0;
    if (width < 640 || width > b.pages_width || height < 400 || height > b.pages_height) return 0;
    // A width is 160 pixels plus whole 24-pixel cells, a height 16 plus whole cells: 808 passes as
    // 160 + 27 x 24, 800 does not.
    if ((width - 160) % 24 != 0 || (height - 16) % 24 != 0) return 0;
    battlefield.pending_width = width;
    battlefield.pending_height = height;
    return 1;
}

i32 apply_battle_layout(i32 in_battle) {
    BattlefieldState& b = battlefield;
    const bool change_due = in_battle == 1 && b.pages_width != 0 && b.pending_width != 0 &&
                            (b.pending_width != b.width || b.pending_height != b.height);
    if (b.width == 0) return 0;
    // A pending size gets past this even when the battle layout is already up, so the size can
    // change in mid-battle.
    if (in_battle == b.layout_in_battle && !change_due) return 0;
    // Rows lie a whole page width apart whatever part of them is used. With pages 1024 wide and a
    // battlefield of 808, a view port gets width 808 and line extra 216 in battle, 640 and 384
    // outside it.
    const i32 pitch = b.pages_width != 0 ? b.pages_width : b.width;
    if (change_due) {
        b.width = b.pending_width;
        b.height = b.pending_height;
        shift_width_patches(b.width);
        hle_log("[host] battlefield %d x %d", b.width, b.height);
    }
    const i32 w = in_battle == 1 ? b.width : 640;
    for (u32 view : {b.seen_page, b.hidden_page}) {
        put_view(view, kViewWidth, static_cast<u32>(w));
        put_view(view, kViewLineExtra, static_cast<u32>(pitch - w));
    }
    if (b.height != 0) {
        const i32 h = in_battle == 1 ? b.height : 400;
        for (u32 view : {b.seen_page, b.hidden_page})
            put_view(view, kViewHeight, static_cast<u32>(h));
        for (u32 window : b.screen_windows) {
            if (!window) continue;
            patch_write32(window, static_cast<u32>(w));
            patch_write32(window + 4, static_cast<u32>(h));
        }
        if (in_battle == 1 && b.hidden_page) {
            const u32 pixels = read32(b.hidden_page + kViewPixels);
            // The clear covers whole rows counted from the page's start, so it is made only for a
            // view port that begins at 0, 0.
            if (pixels != 0 && read32(b.hidden_page + kViewX) == 0 &&
                read32(b.hidden_page + kViewY) == 0 && read32(b.hidden_page + kViewFlag) == 0) {
                const u64 rows = b.pages_height != 0 ? b.pages_height : b.height;
                const u64 bytes = u64(static_cast<u32>(pitch)) * rows;
                // The page is the game's: a clear that would reach past the
                // memory it lies in is not made.
                if (bytes <= 0xFFFFFFFFu) patch_fill(pixels, 0, static_cast<u32>(bytes));
            }
        }
    }
    b.layout_in_battle = in_battle;
    return 1;
}

bool battlefield_enlarged() { return battlefield.pages_width != 0; }

i32 fix_saved_width() {
    BattlefieldState& b = battlefield;
    const i32 d = b.width != 0 ? b.width - 640 : 0;
    bool wrote = false;
    auto place = [&](u32 address, i32 value) {
        if (!address) return;
        if (read32(address) != static_cast<u32>(value) &&
            patch_write32(address, static_cast<u32>(value)))
            wrote = true;
    };
    // At a width of 808, d is 168: the radar goes to 648 and the columns to 664 and 734. Without
    // an enlarged battlefield d is 0, which brings a wider save back to the 640 places.
    place(b.radar_field, d + 480);
    place(b.build_columns[0], d + 496);
    place(b.build_columns[1], d + 566);
    for (i32 k = 0; k < b.placed_count; ++k) {
        const PlacedConstant& p = b.placed[k];
        u32 v = 0;
        if (!guest_get(p.address, &v)) continue;
        const i64 value = static_cast<i32>(v);
        // For constant 496 and d 168, a stored 520 is 24 away and becomes 664, while 500 is no
        // whole number of cells away and stays. In 64 bits the difference cannot overflow.
        const i64 away = value - p.constant;
        // A value the game placed for another width moves to this width's
        // place; any other value is the game's own and stays.
        if (value >= p.constant && value != i64{p.constant} + d && away <= 1648 && away % 24 == 0) {
            if (patch_write32(p.address, static_cast<u32>(p.constant + d))) wrote = true;
        }
    }
    if (wrote && b.pages_width == 0)
        hle_log(
            "[host] a game saved at another width: radar and build columns put at this width's "
            "places");
    return wrote ? 1 : 0;
}

u32 build_strip_object(i32 strip) {
    if (strip < 0 || strip > 1) return 0;
    const u32 column = battlefield.build_columns[strip];
    // The column's field lies 17 bytes into the strip's object; 0 stands for a column that was not
    // found.
    return column ? column - 17 : 0;
}

i32 battlefield_visible_width(i32 frame_width) {
    if (frame_width <= 640) return frame_width;
    return battle_layout_shown() ? frame_width : 640;
}

void battlefield_frame_size(i32* width, i32* height) {
    if (battle_layout_shown()) {
        *width = battlefield.width;
        *height = battlefield.height;
    } else {
        *width = 640;
        *height = 400;
    }
}

u32 on_battle_layout() {
    BattlefieldState& b = battlefield;
    if (b.pages_width != 0 && b.width_variable != 0 && b.screen_windows[0] == 0) {
        u32 found = 0;
        // The windows are known by their value, {width, 400}, so they must still hold the width
        // from the preparation. A match is stepped over whole, lest its height be read as the next
        // pair's width.
        for (u32 a = b.width_variable + 16; a < b.width_variable + 512 && found < 2;) {
            u32 pair[2];
            if (!guest_copy_in(pair, a, 8)) break;
            if (pair[0] == static_cast<u32>(b.width) && pair[1] == 400) {
                b.screen_windows[found++] = a;
                a += 8;
            } else {
                a += 4;
            }
        }
        if (found == 0) hle_log("[host] battlefield size: the screen's windows were not found");
    }
    apply_battle_layout(0);
    return 0;
}

u32 reset_battle_layout() {
    apply_battle_layout(0);
    return 0;
}

void reset_battlefield() {
    battlefield = {};
    battlefield_in_battle = in_battle;
    reset_patch_area();
}

void lend_battle_layout_hooks() {
    BattleLayoutHooks& h = battle_layout_hooks;
    h.apply_battle_layout = [](bool in) { return apply_battle_layout(in ? 1 : 0) != 0; };
    h.fix_saved_width = [] { return fix_saved_width() != 0; };
    h.battlefield_enlarged = battlefield_enlarged;
    h.build_strip_object = [](int strip) { return build_strip_object(strip); };
    h.serve_picture_request = serve_picture_request;
    h.request_battlefield_size = [](i32 w, i32 h) { return battlefield_request_size(w, h) != 0; };
}
