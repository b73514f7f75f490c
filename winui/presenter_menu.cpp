// The presenter menu: the host application's settings menu drawn over the
// picture, up to four levels deep, worked with keys and mouse while the game
// gets no input. All sizes are renderer output pixels.
#include <SDL.h>
#include <SDL_ttf.h>

#include <algorithm>
#include <string>

#include "runtime/log.h"
#include "winui/gdi32.h"
#include "winui/presenter.h"
#include "winui/presenter_internal.h"

namespace {

// Holds the open menu as a stack of levels, where a depth of zero means closed.
// presenter_open_menu picks the scale, loads the font and lays out the first level at the pointer.
// From then on menu_handle_event turns keys and mouse into selections, submenus and choices, and
// menu_draw paints the stack from outer to inner. Font and scale must be set before a level is
// laid out, because layout, hit testing and drawing add up the same row heights.
constexpr i32 kLevels = 4;

// rows points into the caller's array and is not copied, so the rows must outlive the open menu. A
// selected of -1 means no row.
struct Level {
    const PresenterMenuRow* rows = nullptr;
    i32 count = 0;
    i32 x = 0, y = 0, w = 0, h = 0;
    i32 selected = -1;
};

struct Menu {
    i32 depth = 0;
    Level levels[kLevels];
    TTF_Font* font = nullptr;
    i32 scale = 0;  // 0 until first computed
    void (*choice_hook)(u32) = nullptr;
    // Set by a button press while the menu is open. A press that also closes the menu leaves it
    // set, since menu_handle_event ignores the release at depth 0; menu_clear_click_pending is
    // then what resets it.
    bool click_pending = false;
};
Menu menu;

std::string (*font_finder)(const char*, bool, bool) = font_file_for_face;

// A row with a non-empty submenu counts even when its choice is 0; a separator never does.
bool selectable(const PresenterMenuRow& r) {
    return r.label && ((r.submenu && r.submenu_count > 0) || r.choice != 0);
}

// menu_draw repeats these heights (8 and 7 times the scale), so both must change together or
// clicks land on the wrong row.
i32 row_height(const PresenterMenuRow& r) {
    return r.label ? TTF_FontHeight(menu.font) + 8 * menu.scale : 7 * menu.scale;
}

i32 text_width(const char* text) {
    int w = 0, h = 0;
    if (!text || !*text || TTF_SizeUTF8(menu.font, text, &w, &h) != 0) return 0;
    return w;
}

void output_size(i32* ow, i32* oh) {
    i32 ww, wh;
    presenter_sizes(ow, oh, &ww, &wh);
}

void lay_out(i32 L, i32 x, i32 y) {
    Level& level = menu.levels[L];
    const i32 s = menu.scale;
    i32 widest = 0, height = 2 * s;
    for (i32 i = 0; i < level.count; ++i) {
        const PresenterMenuRow& r = level.rows[i];
        height += row_height(r);
        i32 w = text_width(r.label);
        if (r.value) w += text_width(r.value) + 32 * s;
        widest = std::max(widest, w);
    }
    // Leaves 26 * s on each side, the insets at which menu_draw starts labels and ends values;
    // tick and arrow sit inside them.
    level.w = widest + 52 * s;
    level.h = height;
    i32 ow, oh;
    output_size(&ow, &oh);
    // Past the right edge, the first level moves flush to that edge, while a submenu flips to its
    // parent's left. With an output 800 wide and a level 200 wide, x = 700 becomes 600 for the
    // first level, or 300 for a submenu whose parent is at 500.
    if (x + level.w > ow) x = (L == 0 ? ow : menu.levels[L - 1].x) - level.w;
    if (y + level.h > oh) y = oh - level.h;
    // Clamping comes last, so a level larger than the output keeps its top left corner visible.
    level.x = std::max(x, 0);
    level.y = std::max(y, 0);
    level.selected = -1;
}

i32 row_top(const Level& level, i32 i) {
    i32 top = level.y + menu.scale;
    for (i32 k = 0; k < i; ++k) top += row_height(level.rows[k]);
    return top;
}

void select_row(i32 L, i32 i) {
    Level& level = menu.levels[L];
    level.selected = i;
    // Cutting the depth first closes whatever was open below this level; a submenu of the new row
    // then adds one again.
    menu.depth = L + 1;
    const PresenterMenuRow& r = level.rows[i];
    if (r.submenu && r.submenu_count > 0 && L + 1 < kLevels) {
        menu.levels[L + 1].rows = r.submenu;
        menu.levels[L + 1].count = r.submenu_count;
        // Overlaps the parent by 2 * scale and starts one border higher, so the submenu's first
        // row lines up with the row that opened it, unless lay_out has to move it.
        lay_out(L + 1, level.x + level.w - 2 * menu.scale, row_top(level, i) - menu.scale);
        menu.depth = L + 2;
    }
    presenter_force_upload();
}

void activate_row(i32 L, i32 i) {
    const PresenterMenuRow& r = menu.levels[L].rows[i];
    if (!r.label) return;
    if (r.submenu && r.submenu_count > 0) {
        select_row(L, i);
        // At the deepest level select_row opens nothing and the depth stays L + 1, so levels[L +
        // 1] must not be touched.
        if (menu.depth == L + 2) {
            Level& sub = menu.levels[L + 1];
            sub.selected = -1;
            for (i32 k = 0; k < sub.count; ++k) {
                if (selectable(sub.rows[k])) {
                    sub.selected = k;
                    break;
                }
            }
        }
        return;
    }
    if (r.choice == 0) return;
    // The menu is closed before the hook runs, so a hook that opens a new menu doesn't have it
    // closed again here.
    menu.depth = 0;
    presenter_force_upload();
    hle_log("[screen] menu: %s", r.label);
    if (menu.choice_hook) menu.choice_hook(r.choice);
}

// Steps by 1 or -1 with wrap-around, skipping rows that can't be selected. From row 0 of 5 going
// up, (0 - 1 + 5) % 5 gives 4. The count of tries ends the search when no row qualifies, and the
// selection then stays.
void move_selection(Level& level, i32 step) {
    if (level.count <= 0) return;
    i32 i = level.selected;
    for (i32 tries = 0; tries < level.count; ++tries) {
        if (i < 0)
            i = step > 0 ? 0 : level.count - 1;
        else
            i = (i + step + level.count) % level.count;
        if (selectable(level.rows[i])) {
            level.selected = i;
            presenter_force_upload();
            return;
        }
    }
}

// The parent keeps its selected row. At depth 1 this closes the whole menu.
void close_level() {
    --menu.depth;
    presenter_force_upload();
}

void on_key(SDL_Scancode sc) {
    // Needs a depth of at least 1, which menu_handle_event checks before calling.
    Level& inner = menu.levels[menu.depth - 1];
    switch (sc) {
        case SDL_SCANCODE_F10:
            menu_close();
            return;
        case SDL_SCANCODE_ESCAPE:
            close_level();
            return;
        case SDL_SCANCODE_DOWN:
            move_selection(inner, 1);
            return;
        case SDL_SCANCODE_UP:
            move_selection(inner, -1);
            return;
        case SDL_SCANCODE_LEFT:
            if (menu.depth > 1) close_level();
            return;
        default:
            break;
    }
    if (inner.selected < 0) return;
    const PresenterMenuRow& r = inner.rows[inner.selected];
    // Right only opens submenus; it never triggers a choice.
    if (sc == SDL_SCANCODE_RETURN || sc == SDL_SCANCODE_SPACE || sc == SDL_SCANCODE_KP_ENTER ||
        (sc == SDL_SCANCODE_RIGHT && r.submenu && r.submenu_count > 0))
        activate_row(menu.depth - 1, inner.selected);
}

// The innermost open level holding the point and the row under it (-1 in
// the margins); false outside every level.
bool hit(i32 x, i32 y, i32* L, i32* row) {
    // Goes from the innermost level outwards because a submenu overlaps its parent and is drawn
    // above it.
    for (i32 k = menu.depth - 1; k >= 0; --k) {
        const Level& level = menu.levels[k];
        if (x < level.x || y < level.y || x >= level.x + level.w || y >= level.y + level.h)
            continue;
        *L = k;
        *row = -1;
        i32 top = level.y + menu.scale;
        for (i32 i = 0; i < level.count; ++i) {
            // top is now the row's lower edge, so the first row also takes in the border above it.
            top += row_height(level.rows[i]);
            if (y < top) {
                *row = i;
                break;
            }
        }
        return true;
    }
    return false;
}

// Scales window coordinates to output pixels: x = 100 in a window 640 wide with an output of 1280
// gives 200. The product is 64-bit so that it can't overflow.
void to_output(i32* x, i32* y) {
    i32 ow, oh, ww, wh;
    presenter_sizes(&ow, &oh, &ww, &wh);
    if (ww > 0 && wh > 0) {
        *x = i32(i64{*x} * ow / ww);
        *y = i32(i64{*y} * oh / wh);
    }
}

void draw_text(SDL_Renderer* r, const char* text, i32 x, i32 y, u8 g) {
    SDL_Surface* surface = TTF_RenderUTF8_Blended(menu.font, text, SDL_Color{g, g, g, 255});
    if (!surface) return;
    if (SDL_Texture* texture = SDL_CreateTextureFromSurface(r, surface)) {
        const SDL_Rect dst{x, y, surface->w, surface->h};
        SDL_RenderCopy(r, texture, nullptr, &dst);
        SDL_DestroyTexture(texture);
    }
    SDL_FreeSurface(surface);
}

void draw_mark(SDL_Renderer* r, i32 ox, i32 oy, const SDL_Point (&unit)[3]) {
    const i32 s = menu.scale;
    // Repeats the line one pixel lower each pass, which makes the stroke 2 * s thick.
    for (i32 pass = 0; pass < 2 * s; ++pass) {
        SDL_Point p[3];
        for (int k = 0; k < 3; ++k) p[k] = {ox + unit[k].x * s, oy + unit[k].y * s + pass};
        SDL_RenderDrawLines(r, p, 3);
    }
}

}  // namespace

i32 menu_depth() { return menu.depth; }
bool menu_click_pending() { return menu.click_pending; }
void menu_clear_click_pending() { menu.click_pending = false; }

void menu_close() {
    if (menu.depth == 0) return;
    menu.depth = 0;
    presenter_force_upload();
}

void presenter_open_menu(const PresenterMenuRow* rows, i32 count, void (*choice_hook)(u32)) {
    SDL_Renderer* renderer = presenter_renderer();
    if (count <= 0 || !rows || !renderer) return;
    i32 ow, oh, ww, wh;
    presenter_sizes(&ow, &oh, &ww, &wh);
    // An output of 2560 for a window of 1280 gives scale 2; 1920 gives 1.
    const i32 s = ww > 0 && ow >= 2 * ww ? 2 : 1;
    // The font is kept between openings until the scale changes. A failed load leaves it null, so
    // the next opening tries again.
    if (!menu.font || s != menu.scale) {
        menu.scale = s;
        const std::string path =
            TTF_WasInit() || TTF_Init() == 0 ? font_finder("MS Sans Serif", false, false) : "";
        if (menu.font) TTF_CloseFont(menu.font);
        menu.font = path.empty() ? nullptr : TTF_OpenFont(path.c_str(), 16 * s);
        if (!menu.font) {
            hle_log("[screen] no font for the menu: install fonts-liberation");
            return;
        }
    }
    i32 mx = 0, my = 0;
    SDL_GetMouseState(&mx, &my);
    to_output(&mx, &my);
    menu.levels[0].rows = rows;
    menu.levels[0].count = count;
    lay_out(0, mx, my);
    menu.depth = 1;
    menu.choice_hook = choice_hook;
    menu.click_pending = false;
    presenter_force_upload();
}

void menu_handle_event(const SDL_Event& e) {
    if (menu.depth == 0) return;
    switch (e.type) {
        case SDL_KEYDOWN:
            on_key(e.key.keysym.scancode);
            return;
        case SDL_MOUSEBUTTONDOWN: {
            i32 x = e.button.x, y = e.button.y, L, row;
            to_output(&x, &y);
            // Set before the hit test, so that a click outside, which closes the menu, is marked
            // too.
            menu.click_pending = true;
            if (!hit(x, y, &L, &row))
                menu_close();
            else if (row >= 0)
                activate_row(L, row);
            return;
        }
        case SDL_MOUSEMOTION: {
            i32 x = e.motion.x, y = e.motion.y, L, row;
            to_output(&x, &y);
            // Skipping the row already selected keeps its open submenu from being laid out again,
            // and its selection lost, on each movement.
            if (hit(x, y, &L, &row) && row >= 0 && row != menu.levels[L].selected)
                select_row(L, row);
            return;
        }
        case SDL_MOUSEBUTTONUP:
            menu.click_pending = false;
            return;
        default:
            return;  // key-up, text input and the wheel are swallowed
    }
}

void menu_draw(SDL_Renderer* r) {
    if (!menu.font) return;
    const i32 s = menu.scale;
    const i32 fh = TTF_FontHeight(menu.font);
    for (i32 L = 0; L < menu.depth; ++L) {
        const Level& level = menu.levels[L];
        const SDL_Rect box{level.x, level.y, level.w, level.h};
        SDL_SetRenderDrawColor(r, 242, 242, 242, 255);
        SDL_RenderFillRect(r, &box);
        SDL_SetRenderDrawColor(r, 150, 150, 150, 255);
        SDL_RenderDrawRect(r, &box);
        i32 top = level.y + s;
        for (i32 i = 0; i < level.count; ++i) {
            const PresenterMenuRow& row = level.rows[i];
            if (!row.label) {
                const SDL_Rect line{level.x + 8 * s, top + 7 * s / 2, level.w - 16 * s, s};
                SDL_SetRenderDrawColor(r, 200, 200, 200, 255);
                SDL_RenderFillRect(r, &line);
                top += 7 * s;
                continue;
            }
            const i32 rh = fh + 8 * s;
            u8 g = selectable(row) ? 20 : 150;
            // The mouse can select a row that isn't selectable, so the highlight checks again.
            if (i == level.selected && selectable(row)) {
                const SDL_Rect band{level.x + 2 * s, top, level.w - 4 * s, rh};
                SDL_SetRenderDrawColor(r, 0, 103, 192, 255);
                SDL_RenderFillRect(r, &band);
                g = 255;
            }
            SDL_SetRenderDrawColor(r, g, g, g, 255);
            const i32 centre = top + rh / 2;
            if (row.checked) draw_mark(r, level.x, centre - s, {{9, 0}, {12, 3}, {18, -4}});
            if (row.submenu && row.submenu_count > 0)
                draw_mark(r, level.x + level.w - 16 * s, centre - s, {{0, -4}, {4, 0}, {0, 4}});
            const i32 ty = top + (rh - fh) / 2;
            draw_text(r, row.label, level.x + 26 * s, ty, g);
            if (row.value && *row.value)
                draw_text(r, row.value, level.x + level.w - 26 * s - text_width(row.value), ty, g);
            top += rh;
        }
    }
}

// A font already loaded stays in use; the new finder is asked at the next load.
void presenter_menu_set_font_finder(std::string (*finder)(const char*, bool, bool)) {
    font_finder = finder ? finder : font_file_for_face;
}

// The outputs are written only when the level is open, and none of them may be null then.
bool presenter_menu_level(i32 level, i32* x, i32* y, i32* w, i32* h, i32* selected) {
    if (level < 0 || level >= menu.depth) return false;
    const Level& l = menu.levels[level];
    *x = l.x, *y = l.y, *w = l.w, *h = l.h, *selected = l.selected;
    return true;
}
