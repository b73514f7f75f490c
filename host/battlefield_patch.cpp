// Preparing the game for a larger battlefield: every place in its code that
// fixes the screen's size or the sidebar's position is found and checked
// first, then rewritten, once for one width ("--wide") or through the patch
// area so that the size can change up to the pages. A failed check changes
// nothing; a write that fails half way puts back everything written before.
#include <algorithm>
#include <cstring>
#include <vector>

#include "host/battlefield.h"
#include "host/game_adaptations.h"
#include "host/game_names.h"
#include "host/game_scan.h"
#include "host/guest_names.h"
#include "host/hook_chain.h"
#include "host/patch_write.h"
#include "interp/hooks.h"
#include "interp/interp.h"
#include "runtime/cpu_state.h"
#include "runtime/guest_access.h"
#include "runtime/guest_memory.h"
#include "runtime/log.h"
#include "winui/presenter.h"

// Each row gives a function, a constant in its code and how often it must occur there; one wrong
// count makes widen_battlefield refuse the program. Most values are positions measured from the
// left at 640 across, such as the sidebar's edge at 480, and move right by the added width.
const LayoutConstant kLayoutRows[21] = {
    {"W?One_Time$:PowerClass$n()v", 480, 1},
    {"W?Draw_It$:PowerClass$n(i)v", 480, 2},
    {"W?Draw_It$:PowerClass$n(i)v", 490, 2},
    {"W?Draw_It$:PowerClass$n(i)v", 491, 2},
    {"W?Draw_It$:PowerClass$n(i)v", 492, 2},
    {"W?Draw_It$:PowerClass$n(i)v", 493, 2},
    {"W?Draw_It$:PowerClass$n(i)v", 482, 1},
    {"W?Draw_Names$:RadarClass$n()v", 534, 1},
    {"W?AI$:ScrollClass$n(rn$KeyNumType$$ii)v", 540, 2},
    {"W?AI$:ScrollClass$n(rn$KeyNumType$$ii)v", -540, 1},
    {"W?AI$:ScrollClass$n(rn$KeyNumType$$ii)v", 640, 2},
    {"W?$ct:SidebarClass$n()_", 496, 1},
    {"W?$ct:SidebarClass$n()_", 566, 1},
    {"W?One_Time$:SidebarClass$n()v", 496, 1},
    {"W?Init_IO$:SidebarClass$n()v", 498, 1},
    {"W?Init_IO$:SidebarClass$n()v", 543, 1},
    {"W?Init_IO$:SidebarClass$n()v", 588, 1},
    {"W?Draw_It$:SidebarClass$n(i)v", 480, 3},
    {"W?$ct:SBGadgetClass$:SidebarClass$n()_", 496, 1},
    {"W?Draw_Credits_Tab$:TabClass$n()v", 480, 1},
    {"W?Hilite_Tab$:TabClass$n(i)v", 480, 1},
};
// Kept apart from kLayoutRows because it is optional: when its four places are not found, the
// battlefield is still enlarged and only the shaking stays as it was.
const LayoutConstant kShakeRow = {"W?Shake_The_Screen$n(i)v", 640, 4};
// These repeat rows of kLayoutRows whose constant the code also stores in a variable. Moving the
// code does not move a value that came from a saved game, so the variables are collected for
// fix_saved_width.
const LayoutConstant kPlacedRows[5] = {
    {"W?One_Time$:PowerClass$n()v", 480, 1},  {"W?One_Time$:SidebarClass$n()v", 496, 1},
    {"W?Init_IO$:SidebarClass$n()v", 498, 1}, {"W?Init_IO$:SidebarClass$n()v", 543, 1},
    {"W?Init_IO$:SidebarClass$n()v", 588, 1},
};

namespace {

constexpr char kSidebarCtor[] = "W?$ct:SidebarClass$n()_";
constexpr char kHidPage[] = "W?HidPage$n$GraphicViewPortClass$$";
constexpr char kRadarOneTime[] = "W?One_Time$:RadarClass$n()v";
constexpr char kGadget[] = "W?Background$:SidebarClass$n$SBGadgetClass$:1$";
constexpr char kInRadar[] = "W?In_Radar$:MapClass$n.x(s)i";
constexpr char kCellDraw[] = "W?Draw_It$:CellClass$n.x(iii)v";
constexpr const char* kLayoutResets[] = {"W?Restate_Mission$n(pnxaii)i",
                                         "W?Play_Movie$n(pnxa$ThemeType$$i)v",
                                         "W?Play_Movie$n($VQType$$$ThemeType$$i)v"};
constexpr u32 kCodeStart = 0x401000;
constexpr u32 kLayoutFunctionMax = 0x4000;
constexpr char kPagesClosing[] =
    "[host] battlefield size: a place is not in a form that is known: left at 640 x 400";

// Set by widen_battlefield before it registers skip_cell_outside_map, which reads the map's bounds
// through it at each call.
u32 map_object_address = 0;

// ---- reading the game's code: only committed memory counts ----

bool read8(u32 a, u8* v) { return guest_get(a, v); }
bool read32(u32 a, u32* v) { return guest_get(a, v); }
u32 value32(u32 a) {
    u32 v = 0;
    guest_get(a, &v);
    return v;
}

// Whether the bytes at a are the pattern.
bool bytes_are(u32 a, const std::vector<u8>& pattern) {
    const u8* at = guest_span(a, static_cast<u32>(pattern.size()));
    return at && std::memcmp(at, pattern.data(), pattern.size()) == 0;
}

// Appends v with its low byte first, as x86 stores it: with32({0xA1}, 0x00512344) gives A1 44 23
// 51 00.
std::vector<u8> with32(std::vector<u8> b, u32 v) {
    for (int k = 0; k < 4; ++k) b.push_back(static_cast<u8>(v >> (8 * k)));
    return b;
}

// The first position p from start with p + pattern size not beyond end.
u32 find_first(u32 start, u32 end, const std::vector<u8>& pattern) {
    const u32 n = static_cast<u32>(pattern.size());
    // Comparing the distance rather than start + n keeps a range near the top of the address space
    // from wrapping. An answer of 0 means no match.
    if (end < start || end - start < n) return 0;
    for (u32 p = start; p + n <= end; ++p)
        if (bytes_are(p, pattern)) return p;
    return 0;
}

// A named function and its end, when both are known and it is mapped.
bool function_span(const char* name, u32* start, u32* end) {
    *start = game_anchor(name);
    if (*start == 0) return false;
    *end = guest_symbol_end(*start);
    return *end > *start && guest_range_ok(*start, *end - *start);
}

// Finds mov ebx, [seen_buff + 4], the load of the visible page's width, within the first 96 bytes
// of the radar's One_Time. The instruction is six bytes long, which the later rewrite relies on.
u32 radar_place_in(u32 seen_buff) {
    const u32 one_time = game_anchor(kRadarOneTime);
    if (one_time == 0 || seen_buff == 0) return 0;
    return find_first(one_time, one_time + 96, with32({0x8B, 0x1D}, seen_buff + 4));
}

// ---- what the finding steps keep ----

struct Site {
    u32 at;      // the mov dword [A], 400
    u32 height;  // A
    // Addresses of the four push 640 instructions themselves; the value to rewrite is one byte
    // further on.
    u32 pushes[4];
    u32 test480;        // the place of the 480 in the compare, or 0
    u32 height_choice;  // the place of the 400 in the choice, or 0
};

// Takes the first store of 400 that is followed by exactly four pushes of 640 and whose variable
// sits right behind one holding 640. For taller pages it also looks for the height's places, but
// answers true even when some are missing; the caller checks them.
bool find_setup_site(u32 seen_buff, bool taller, Site* site) {
    u32 region_start = 0, region_end = 0;
    if (!guest_region_find(kCodeStart, &region_start, &region_end)) return false;
    // The scan ends at the visible page's record or at the end of the region, whichever comes
    // first. A region end of 0 stands for 4 GiB, hence the 64-bit limit and counter.
    const u64 limit = std::min<u64>(seen_buff, region_end == 0 ? (1ull << 32) : region_end);
    for (u64 i = kCodeStart; i + 11 <= limit; ++i) {
        const u32 at = static_cast<u32>(i);
        u8 b0 = 0, b1 = 0;
        // C7 05 is mov dword [address], value: the address follows at 2, the value at 6, and the
        // instruction is 10 bytes long.
        if (!read8(at, &b0) || b0 != 0xC7 || !read8(at + 1, &b1) || b1 != 0x05) continue;
        u32 a = 0, imm = 0;
        if (!read32(at + 2, &a) || !read32(at + 6, &imm) || imm != 400) continue;
        u32 pushes[4] = {}, count = 0;
        for (u32 p = at + 10; p <= at + 159;) {
            if (bytes_are(p, {0x68, 0x80, 0x02, 0x00, 0x00})) {
                if (count < 4) pushes[count] = p;
                // Counting goes on past the four that fit, so a fifth push rules the site out
                // instead of going unnoticed.
                ++count;
                p += 5;
            } else {
                ++p;
            }
        }
        u32 width = 0;
        // The width variable lies directly before the height and must already hold 640. The rest
        // of the preparation reaches it as the height's address less 4.
        if (count != 4 || a < 4 || !read32(a - 4, &width) || width != 640) continue;
        *site = {at, a, {pushes[0], pushes[1], pushes[2], pushes[3]}, 0, 0};
        if (!taller) return true;

        u8 load = 0, cmp = 0;
        u32 v = 0;
        // Expects mov eax, [address] right after the store and then cmp eax, 480. The load takes
        // five bytes, which puts the compare at 15 and its value at 16.
        if (read8(at + 10, &load) && load == 0xA1 && read8(at + 15, &cmp) && cmp == 0x3D &&
            read32(at + 16, &v) && v == 480)
            site->test480 = at + 16;

        // Windows that are already known are kept, so a failed attempt has to set them back to 0
        // for the next one to search again.
        if (battlefield.screen_windows[0] == 0) {
            for (u32 k = at + 96; k <= at + 255; ++k) {
                // The code loads the visible page's width into EAX and soon stores EAX twice; the
                // two addresses stored to are the windows' width fields.
                if (!bytes_are(k, with32({0xA1}, seen_buff + 4))) continue;
                u32 stores[2] = {}, found = 0;
                for (u32 q = k + 5; q <= k + 47 && found < 2;) {
                    u8 op = 0;
                    u32 address = 0;
                    // An A3 byte may also be part of some other instruction, so the word after it
                    // counts as an address only within this range.
                    if (read8(q, &op) && op == 0xA3 && read32(q + 1, &address) &&
                        address >= 0x500001 && address <= 0x6FFFFF) {
                        stores[found++] = address;
                        q += 5;
                    } else {
                        ++q;
                    }
                }
                if (found == 2) {
                    battlefield.screen_windows[0] = stores[0];
                    battlefield.screen_windows[1] = stores[1];
                    break;
                }
                battlefield.screen_windows[0] = battlefield.screen_windows[1] = 0;
            }
        }

        // The bytes are mov eax, 480, a jump over the next instruction, and mov eax, 400. The 400
        // begins at byte 8, and a store of EAX to the height variable close behind ties the choice
        // to this site.
        const std::vector<u8> choice = {0xB8, 0xE0, 0x01, 0x00, 0x00, 0xEB,
                                        0x05, 0xB8, 0x90, 0x01, 0x00, 0x00};
        for (u32 p = at; p + 12 <= at + 4096 && site->height_choice == 0; ++p) {
            if (!bytes_are(p, choice)) continue;
            for (u32 q = p + 12; q <= p + 35; ++q) {
                if (bytes_are(q, with32({0xA3}, a))) {
                    site->height_choice = p + 8;
                    break;
                }
            }
        }
        return true;
    }
    return false;
}

// The row's occurrences, as relocation scans them.
std::vector<u32> places_of(const LayoutConstant& row) {
    u32 places[kWidthPatchMax];
    const int n = layout_constant_places(row, places, kWidthPatchMax);
    // A count above the array's size gives no places at all, since the array would hold only part
    // of them.
    if (n <= 0 || static_cast<u32>(n) > kWidthPatchMax) return {};
    return std::vector<u32>(places, places + n);
}

bool is_ctor_row(const LayoutConstant& row) { return std::strcmp(row.name, kSidebarCtor) == 0; }

// The sidebar's background gadget: by name, or the value Activate loads into
// both EAX and EDX near the visible page.
u32 find_gadget(u32 activate, u32 seen_buff) {
    // Without the name, a value counts as the gadget when Activate loads it into EAX and also into
    // EDX and it lies within 2 MiB of the visible page's record, on either side.
    if (u32 g = game_anchor(kGadget)) return g;
    const u32 end = guest_symbol_end(activate);
    if (end < activate + 5 || end - activate > kLayoutFunctionMax) return 0;
    for (u32 p = activate; p + 5 <= end; ++p) {
        u8 op = 0;
        u32 g = 0;
        if (!read8(p, &op) || op != 0xB8 || !read32(p + 1, &g)) continue;
        const u64 distance = g > seen_buff ? g - seen_buff : seen_buff - g;
        if (distance > 0x200000) continue;
        if (find_first(activate, end, with32({0xBA}, g)) != 0) return g;
    }
    return 0;
}

// Hooks are registered only once every write went through.
struct HookPlan {
    u32 address;
    PatchHookFn fn;
};

// Undoes every write since the journal began and clears the state. The addresses kept here were
// found in the unpatched program and remain true, and fix_saved_width still uses the radar and
// column fields at 640.
void put_back(const char* why) {
    patch_journal_rollback();
    reset_patch_area();
    BattlefieldState& b = battlefield;
    const u32 seen = b.seen_page, hidden = b.hidden_page, radar = b.radar_field;
    const u32 c0 = b.build_columns[0], c1 = b.build_columns[1];
    b = {};
    b.seen_page = seen, b.hidden_page = hidden, b.radar_field = radar;
    b.build_columns[0] = c0, b.build_columns[1] = c1;
    hle_log("[host] battlefield size: %s: the program is as it was, at 640 x 400", why);
}

}  // namespace

// With a delta of 0 this only counts, which is how the checks use it. A negative constant grows
// away from zero: for a delta of 168, 540 becomes 708 and -540 becomes -708.
int shift_layout_constant(const LayoutConstant& row, i32 delta) {
    u32 places[kWidthPatchMax];
    const int n = layout_constant_places(row, places, kWidthPatchMax);
    if (n <= 0 || delta == 0) return n;
    if (static_cast<u32>(n) > kWidthPatchMax) return n;
    for (int k = 0; k < n; ++k) {
        const u32 value = row.constant < 0 ? static_cast<u32>(row.constant - delta)
                                           : static_cast<u32>(row.constant + delta);
        patch_write32(places[k], value);
    }
    return n;
}

void find_radar_places() {
    BattlefieldState& b = battlefield;
    const u32 seen_buff = game_anchor(game_names::kSeenBuff);
    const u32 map = game_anchor(game_names::kMap);
    const u32 radar = radar_place_in(seen_buff);
    if (radar && map) {
        // 89 9A is mov [edx + disp], ebx, the store of the width loaded just before. Its
        // displacement counts from the map object, so the two added give the field's address.
        const u32 store = find_first(radar, radar + 96, {0x89, 0x9A});
        u32 disp = 0;
        if (store && read32(store + 2, &disp)) b.radar_field = map + disp;
    }
    u32 start = 0, end = 0;
    if (map && function_span(kSidebarCtor, &start, &end) && end - start <= 1023 &&
        end - start >= 10) {
        // C7 83 is mov dword [ebx + disp], value. The columns are recognised by their values 496
        // and 566, so this has to run before the constructor's constants are shifted.
        for (u32 p = start; p + 10 <= end; ++p) {
            if (!bytes_are(p, {0xC7, 0x83})) continue;
            const u32 disp = value32(p + 2), imm = value32(p + 6);
            if (imm == 496) b.build_columns[0] = map + disp;
            if (imm == 566) b.build_columns[1] = map + disp;
        }
    }
}

i32 set_wide_battlefield(i32 width) {
    if (width < kWideMin || width > kWideMax) return 0;
    // A page width of 0 selects the fixed-width form, and a height of 0 leaves the height alone.
    return widen_battlefield(width, 0, 0, 0);
}

const char* battlefield_size_refusal(i32 width, i32 height, i32 pages_width, i32 pages_height) {
    // Every rule must hold; the order only picks the reason that helps most.
    if (height < 400 || width < 640) return "smaller than 640 x 400";
    if (width > 1648 || height > 1024 || pages_width > 1648 || pages_height > 1024)
        return "larger than 1648 x 1024";
    if (pages_width < width || pages_height < height)
        return "the largest size is smaller than the size";
    // Pages of this size leave room for no battlefield but the game's own.
    if (pages_width == 640 && pages_height == 400) return "640 x 400 is the game's own size";
    if ((height - 16) % 24 != 0 || (width - 160) % 24 != 0)
        return "not on the battlefield's grid (widths 640 + 24 n, heights 400 + 24 n)";
    if (pages_height > 400 && game_anchor(game_names::kAdjustForResolution) == 0)
        return "this program cannot be given a battlefield taller than 400";
    return nullptr;
}

i32 apply_battlefield_size(i32 width, i32 height, i32 pages_width, i32 pages_height) {
    if (battlefield_size_refusal(width, height, pages_width, pages_height)) return 0;
    return widen_battlefield(width, height, pages_width, pages_height);
}

// Answers the width really set, or 0 when the program was left as it was. Both forms share the
// checks at the start and the radar, variable and push writes at the end; between them, the fixed
// form rewrites constants in place while the form with pages sends them through slots that can
// change later.
i32 widen_battlefield(i32 W, i32 H, i32 PW, i32 PH) {
    BattlefieldState& b = battlefield;
    // Rounds down to whole cells beside the 160-pixel sidebar: a width of 800 gives 26 cells and a
    // battlefield of 784. The unsigned subtraction needs W to be at least 160, which both callers
    // see to.
    const u32 cells = (static_cast<u32>(W) - 160u) / 24u;
    const i32 Wg = static_cast<i32>(160 + 24 * cells);
    const i32 d = Wg - 640;

    // 1. The names this needs at all.
    const u32 activate = game_anchor(game_names::kSidebarActivate);
    const u32 seen_buff = game_anchor(game_names::kSeenBuff);
    const u32 hid_page = game_anchor(kHidPage);
    b.seen_page = seen_buff;
    b.hidden_page = hid_page;
    if (!activate || !seen_buff || !hid_page) {
        hle_log("[host] wider battlefield: this program is not known well enough");
        return 0;
    }

    // 2-5. The screen set-up site and, for taller pages, its height places.
    Site site{};
    const bool taller = PH > 400;
    if (!find_setup_site(seen_buff, taller, &site)) {
        hle_log("[host] wider battlefield: the screen's set-up was not found: left at 640");
        return 0;
    }
    if (taller && (!site.height_choice || !site.test480 || !b.screen_windows[0])) {
        hle_log(
            "[host] battlefield size: the screen's height was not found (%X %X %X): left at 640 "
            "x 400",
            site.height_choice, site.test480, b.screen_windows[0]);
        // Cleared so that another attempt searches for the windows again; find_setup_site skips
        // that search when they are set.
        b.screen_windows[0] = b.screen_windows[1] = 0;
        return 0;
    }

    // 6. The cell count, exactly once in Activate.
    const u32 activate_end = guest_symbol_end(activate);
    if (activate_end < activate + 10 || activate_end - activate > kLayoutFunctionMax) return 0;
    // The bytes are mov ecx, 20 and mov ebx, 16, the cells across and down at 640 x 400: (640 -
    // 160) / 24 and (400 - 16) / 24. Only the 20 is taken as a place to rewrite.
    const std::vector<u8> cell_pattern = {0xB9, 0x14, 0x00, 0x00, 0x00,
                                          0xBB, 0x10, 0x00, 0x00, 0x00};
    u32 cell_count = 0, cell_matches = 0;
    for (u32 p = activate; p + 10 <= activate_end; ++p) {
        if (!bytes_are(p, cell_pattern)) continue;
        // All matches are counted, because with two there would be no telling which one sets the
        // cell count.
        if (++cell_matches == 1) cell_count = p + 1;
    }
    if (cell_matches != 1) return 0;

    // 7. The radar's place and Main_Game's first call.
    const u32 radar = radar_place_in(seen_buff);
    const u32 main_game = game_anchor(game_names::kMainGame);
    u32 first_call = 0;
    // E8 is a call of five bytes. Its address is kept so that on_battle_layout can be hooked to
    // the instruction after it, where the call has returned.
    for (u32 p = main_game; main_game && p < main_game + 32 && !first_call; ++p) {
        u8 op = 0;
        if (read8(p, &op) && op == 0xE8) first_call = p;
    }
    if (!radar || !first_call) {
        hle_log("[host] wider battlefield: the radar's place was not found: left at 640");
        return 0;
    }

    // 8. Every layout constant exactly as often as expected.
    for (const LayoutConstant& row : kLayoutRows) {
        const int count = shift_layout_constant(row, 0);
        if (count != row.count) {
            hle_log("[host] wider battlefield: %s holds %d of 0x%X, expected %d: left at 640",
                    row.name, count, static_cast<u32>(row.constant), row.count);
            return 0;
        }
    }

    // Its hooks: the cell skip, the layout after Main_Game's call and three resets.
    if (!hooks_fit(5)) {
        hle_log("[host] wider battlefield: no room for its hooks: left at 640");
        return 0;
    }
    std::vector<HookPlan> hooks;
    // What the game's width variable will hold: the battlefield's width in the fixed form, the
    // pages' width in the form with pages.
    i32 width_value = Wg;
    patch_journal_begin();
    bool wrote = true;

    if (PW == 0) {
        // 9-11. One fixed width, rewritten in place.
        for (const LayoutConstant& row : kLayoutRows)
            for (u32 place : places_of(row)) wrote = wrote && patch_range_ok(place, 4);
        // shift_layout_constant answers with a count and does not report a failed write, so every
        // place is checked beforehand.
        if (!wrote) {
            put_back("a place of a layout constant cannot be written");
            return 0;
        }
        for (const LayoutConstant& row : kLayoutRows) shift_layout_constant(row, d);
        if (shift_layout_constant(kShakeRow, 0) == 4) {
            shift_layout_constant(kShakeRow, d);
        } else {
            hle_log("[host] wider battlefield: a shaking screen moves only its left 640");
        }
        wrote = patch_write32(cell_count, cells);
    } else {
        // 13-17. The gadget, the patch area and every place in a known form.
        const u32 gadget = find_gadget(activate, seen_buff);
        u8* area_host = static_cast<u8*>(guest_calloc(kPatchAreaSize));
        auto give_up = [&](bool closing_only) {
            if (!closing_only) {
                hle_log(
                    "[host] battlefield size: no memory, no sidebar gadget or the cell count's "
                    "form (%p %X)",
                    static_cast<void*>(area_host), gadget);
            }
            hle_log("%s", kPagesClosing);
            b.screen_windows[0] = b.screen_windows[1] = 0;
            if (area_host) guest_free(area_host);
            // Each use of give_up comes before the first write to the program, so the journal has
            // nothing to put back and is simply closed.
            patch_journal_commit();
            return 0;
        };
        if (!area_host || !gadget) return give_up(false);
        const u32 area = to_guest(area_host);
        // A last argument of 0 only asks whether the place can be relocated; the same call with 1
        // further down does it.
        if (!patch_to_slot(cell_count, kPatchAddCells, 0)) return give_up(false);

        // What the relocations will take, checked before anything is written.
        u32 records = 0, bytes = 1;  // the cell skip's ret
        // Adds up the records and bytes that the relocations will need, so that one test of the
        // area's room covers them all and none runs out half way.
        auto plan = [&](u32 place) {
            RelocationForm form{};
            if (!relocation_form(place, &form)) return false;
            ++records;
            bytes += form.replacement_length + kRelocationOverhead;
            return true;
        };
        plan(cell_count);
        for (const LayoutConstant& row : kLayoutRows) {
            // The constructor's constants are rewritten where they stand and take nothing from the
            // patch area.
            if (is_ctor_row(row)) continue;
            if (patch_layout_constant(row, 0) != row.count) {
                hle_log("[host] battlefield size: %s, 0x%X", row.name,
                        static_cast<u32>(row.constant));
                return give_up(true);
            }
            for (u32 place : places_of(row)) plan(place);
        }
        const std::vector<u32> shake = places_of(kShakeRow);
        // All four places must be found and in a known form, or none of them is relocated; the
        // battlefield is enlarged either way.
        bool shake_known = shake.size() == 4;
        for (u32 place : shake) shake_known = shake_known && relocation_form(place, nullptr);
        if (shake_known)
            for (u32 place : shake) plan(place);

        patch_area = {area, area};
        if (!patch_area_has_room(records, bytes) || code_range_add(area, kPatchAreaSize) != 0) {
            reset_patch_area();
            return give_up(true);
        }

        // 18. The placed constants.
        b.placed_count = 0;
        // Follows each constant from the register it is loaded into to the variable it is stored
        // in. This must come before the relocations, while the loads still stand in their first
        // form.
        for (const LayoutConstant& row : kPlacedRows) {
            if (b.placed_count >= kPlacedConstantMax) break;
            const std::vector<u32> at = places_of(row);
            if (at.empty()) continue;
            u8 op = 0;
            if (!read8(at[0] - 1, &op) || (op & 0xF8) != 0xB8) continue;
            // B8 to BF load a constant into the register given by the low three bits. For BB,
            // register 3, this makes 1D, and 89 1D is mov [address], ebx; the address then follows
            // two bytes after the start of that store.
            const u8 modrm = static_cast<u8>(((op & 7) << 3) | 5);
            for (u32 q = at[0] + 4; q < at[0] + 4 + 124; ++q) {
                u8 x = 0, y = 0;
                if (read8(q, &x) && x == 0x89 && read8(q + 1, &y) && y == modrm) {
                    b.placed[b.placed_count++] = {value32(q + 2), row.constant};
                    break;
                }
            }
        }
        // The gadget's address is known, so its field needs no search. With at most five rows
        // before it, the list of eight has room.
        if (b.placed_count < kPlacedConstantMax) b.placed[b.placed_count++] = {gadget + 12, 496};

        // 19-21. The relocations, then the slots for the first width.
        for (const LayoutConstant& row : kLayoutRows) {
            if (is_ctor_row(row)) {
                // The constructor's constants get the first width only; a later change of size
                // does not reach them through the slots.
                wrote = wrote && shift_layout_constant(row, d) == row.count;
                continue;
            }
            wrote = wrote && patch_layout_constant(row, 1) == row.count;
        }
        if (shake_known)
            for (u32 place : shake) wrote = wrote && patch_to_slot(place, kPatchAdd, 1);
        wrote = wrote && patch_to_slot(cell_count, kPatchAddCells, 1);
        // The relocated instructions take their values from the slots, so these are filled for the
        // first width straight away.
        if (wrote) shift_width_patches(Wg);

        // 22. Cells past a small map's edge.
        const u32 in_radar = game_anchor(kInRadar);
        const u32 cell_draw = game_anchor(kCellDraw);
        map_object_address = game_anchor(game_names::kMap);
        u8 first = 0;
        // 8B 48 08 is mov ecx, [eax + 8]. Finding it in In_Radar confirms that the map's bounds
        // begin at offset 8, where skip_cell_outside_map reads them. The 55, push ebp, shows that
        // the cell's drawing starts in the expected way.
        if (in_radar && find_first(in_radar, in_radar + 48, {0x8B, 0x48, 0x08}) && cell_draw &&
            read8(cell_draw, &first) && first == 0x55 && map_object_address) {
            const u8 ret = 0xC3;
            wrote = wrote && patch_write(patch_area.next, &ret, 1);
            // The address of a lone ret, which the hook gives as the place to go on from when a
            // cell is not to be drawn.
            b.cell_skip_target = patch_area.next;
            patch_area.next += 1;
            hooks.push_back({cell_draw, skip_cell_outside_map});
        } else {
            hle_log(
                "[host] battlefield size: cells past a small map's edge are drawn as the program "
                "draws them");
        }

        // 23-24.
        b.pages_width = PW;
        b.pages_height = PH;
        b.pending_width = Wg;
        b.pending_height = H;
        b.width_variable = site.height - 4;
        width_value = PW;
    }

    // 25-26. The radar's load, the width variable and the four pushes.
    wrote = wrote && patch_write(radar, with32({0xBB}, static_cast<u32>(Wg)).data(), 5);
    const u8 nop = 0x90;
    wrote = wrote && patch_write(radar + 5, &nop, 1);
    wrote = wrote && patch_write32(site.height - 4, static_cast<u32>(width_value));
    for (u32 push : site.pushes) wrote = wrote && patch_write32(push + 1, static_cast<u32>(Wg));
    // 28. The height places of the form with pages.
    if (H != 0 && site.height_choice) {
        // The choice between 480 and 400 now yields the pages' height in place of 400. The value
        // in the compare goes to 0x7FFF, far above the 1024 that pages may have, so no page height
        // can reach it.
        wrote = wrote && patch_write32(site.height_choice, static_cast<u32>(PH));
        wrote = wrote && patch_write32(site.test480, 0x7FFF);
    }
    if (!wrote) {
        put_back("a write into the program failed");
        return 0;
    }
    // From here on nothing can fail, so the hooks and the state are set without a way back.
    patch_journal_commit();

    // 27-28. The frame hooks.
    b.width = Wg;
    frame_width_hook = battlefield_visible_width;
    if (H != 0) {
        b.height = H;
        // The crop hook gives both width and height, so it takes the place of the hook that knows
        // only the width.
        frame_width_hook = nullptr;
        frame_crop_hook = battlefield_frame_size;
        hle_log("[host] battlefield %d x %d, pages %d x %d", Wg, H, PW, PH);
    }

    // 29. The layout hooks.
    hooks.push_back({first_call + 5, on_battle_layout});
    for (const char* name : kLayoutResets) {
        const u32 at = game_anchor(name);
        u8 op = 0;
        // Only a function that begins with push ebp or push ebx is hooked; one that is unknown or
        // starts otherwise is passed over without a message.
        if (at && read8(at, &op) && (op == 0x55 || op == 0x53))
            hooks.push_back({at, reset_battle_layout});
    }
    for (const HookPlan& h : hooks) add_patch_hook_chained(h.address, h.fn);

    hle_log("[host] wider battlefield: %d across, %d cells beside the sidebar", Wg,
            static_cast<i32>(cells));
    return Wg;
}

// Runs at the start of a cell's drawing. An answer of 0 lets the drawing go on, also when the cell
// or the map cannot be read; otherwise execution moves to the ret and the cell is left out.
u32 skip_cell_outside_map() {
    u16 cell = 0;
    if (!guest_get(guest_cpu.eax, &cell)) return 0;
    // The cell number holds the column in its low seven bits and the row in the next seven: 1290
    // is 10 x 128 + 10, so column 10, row 10.
    const u32 column = cell & 0x7F, row = (cell >> 7) & 0x7F;
    u32 map[4] = {};
    if (!guest_copy_in(map, map_object_address + 8, sizeof map)) return 0;
    const u32 left = map[0], top = map[1], width = map[2], height = map[3];
    // One unsigned compare tests both edges: a column of 3 with left at 5 wraps to 0xFFFFFFFE,
    // which is not below the width, so the cell counts as outside.
    if (column - left < width && row - top < height) return 0;
    return battlefield.cell_skip_target;
}
