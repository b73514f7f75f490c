// The main menu: its Internet Game entry left out, its Multiplayer Game entry
// made Skirmish, and for tests its Exit Game choice turned into a notice. Each
// change is made only when the game's code is exactly as expected.
#include <climits>
#include <cstdlib>

#include "host/game_adaptations.h"
#include "host/game_hooks.h"
#include "host/game_scan.h"
#include "host/guest_names.h"
#include "interp/hooks.h"
#include "runtime/cpu_state.h"
#include "runtime/guest_access.h"
#include "runtime/log.h"

namespace {

constexpr u32 kMenuSpanMax = 4096;
constexpr u32 kAnswerPastEnd = 56;
constexpr i32 kSkirmishText = 482;
constexpr u8 kSkirmishGame = 5;

// An unreadable word also reads as 0. The search for the text buffer takes 0 as not found and
// looks further.
u32 read32(u32 address) {
    u32 v = 0;
    return read_image_u32(address, &v) ? v : 0;
}

// Where the menu's answer is loaded; 0 when none.
u32 find_answer_load(u32 menu, u32 end) {
    // The load may start up to 56 bytes past the end, the only search that
    // reaches past it.
    return find_pattern(fixed_window(menu, end - menu + kAnswerPastEnd + 7),
                        {0x8B, 0x45, kAnyByte, 0x8D, 0x65, 0xEC, 0x5F});
}

// Collects every place it needs before it patches anything, so the entry is either left out by all
// three hooks or stays untouched. l is where the menu loads 0x1DF into EBX.
void find_internet_entry(u32 menu, const ScanWindow& w, u32 l, u32 end) {
    GameAdaptations& g = game_adaptations;
    // e: the last ADD ESI, EDI in the 40 bytes below L.
    u32 e = 0;
    // The guard keeps l - 40 from wrapping. The loop runs on after a match, so the one nearest to
    // l is kept.
    if (l >= 40)
        for (u32 at = l - 40; at < l; ++at)
            if (find_pattern(ScanWindow{at, at + 2}, {0x01, 0xFE})) e = at;

    // g: the text buffer's displacement.
    bool have_g = false;
    // Looks for LEA EAX, [EBP + displacement] after the 5-byte load at l. The window reaches 6
    // bytes past the last allowed start, so an instruction starting at l + 19 is still matched
    // whole.
    u32 gd = 0;
    for (u32 at = find_pattern(ScanWindow{l + 5, l + 19 + 6}, {0x8D, 0x85}); at && !have_g;
         at = find_pattern(ScanWindow{l + 5, l + 19 + 6}, {0x8D, 0x85}, at + 1)) {
        if (at > l + 19) break;
        gd = read32(at + 2);
        have_g = gd != 0;
    }
    // Otherwise the last such LEA below l is used. The inner loop steps 6 bytes, one instruction
    // length, from match to match; if the displacement found is 0, the outer loop tries again from
    // a later first match.
    if (!have_g && l >= 40) {
        const ScanWindow below{l - 40, l};
        for (u32 first = find_pattern(below, {0x8D, 0x85}); first && !have_g;
             first = find_pattern(below, {0x8D, 0x85}, first + 1)) {
            u32 taken = first;
            for (u32 next = find_pattern(below, {0x8D, 0x85}, taken + 6); next;
                 next = find_pattern(below, {0x8D, 0x85}, taken + 6))
                taken = next;
            gd = read32(taken + 2);
            have_g = gd != 0;
        }
    }

    u32 d = 0, b = 0, x = 0;
    if (have_g) {
        // The displacement is laid out low byte first, as it stands in the code, so the search
        // matches an LEA of this very buffer followed by a call.
        const u8 lea_call[] = {0x8D,
                               0x85,
                               static_cast<u8>(gd),
                               static_cast<u8>(gd >> 8),
                               static_cast<u8>(gd >> 16),
                               static_cast<u8>(gd >> 24),
                               0xE8};
        const u32 p = find_bytes(w, lea_call, sizeof lea_call, l + 32);
        // The call sequence counts only with a three-byte load of EDX directly before it; d is the
        // start of that load.
        if (p && p >= 3 && find_pattern(ScanWindow{p - 3, p - 1}, {0x8B, 0x55})) d = p - 3;
        const u8 lea_store[] = {0x8D,        0x95,        lea_call[2], lea_call[3],
                                lea_call[4], lea_call[5], 0x89,        0x95};
        b = find_bytes(w, lea_store, sizeof lea_store);
        // The 8 bytes matched are a six-byte LEA and the opcode of a store, so the displacement of
        // the stored-to slot follows at b + 8.
        if (b) x = read32(b + 8);
    }
    // Finds the place where the menu indexes its table of entries by EAX; the table's displacement
    // from EBP follows the five matched bytes.
    const u32 f = find_pattern(w, {0x89, 0xC6, 0x8B, 0x84, 0x85});
    const u32 t = f ? read32(f + 5) : 0;
    const u32 r = find_answer_load(menu, end);

    if (e && d && b && f && r && b <= f && hooks_fit(3)) {
        g.menu_skip1_target = e + 2;
        // Skips the load (3 bytes), the LEA (6) and the call (5), 14 in all. The first target, e +
        // 2, likewise lies just past the two-byte ADD.
        g.menu_skip2_target = d + 14;
        g.menu_entry_offset = static_cast<i32>(x);
        // Slots are four bytes wide, so a slot at EBP - 0x20 in a table at EBP - 0x30 is entry
        // 0x10 / 4 = 4.
        g.removed_entry = (x - t) / 4;
        interp_hook_add_patch(e, internet_entry_skip1);
        interp_hook_add_patch(d, internet_entry_skip2);
        interp_hook_add_patch(f, shift_menu_entries);
        g.internet_left_out = true;
        hle_log("[host] main menu: Internet Game left out (entry %u)", g.removed_entry);
    } else {
        hle_log("[host] main menu not as expected: Internet Game stays");
    }
}

// Needs both the setup call in Select_MPlayer's code and the menu's label load at m; otherwise the
// entry stays Multiplayer Game.
void find_skirmish(u32 m) {
    GameAdaptations& g = game_adaptations;
    const u32 select = game_anchor(game_names::kSelectMultiplayer);
    const u32 s = g.session_object;
    u32 p = 0;
    ScanWindow w{0, 0};
    if (select && s) {
        w = usual_window(select, guest_symbol_end(select));
        // The Session object's address is part of the pattern, so only code that stores 5 into
        // that very object matches. The two patterns differ in the register used, DL or DH, but
        // not in length, so the offsets below hold for both.
        const u8 s0 = static_cast<u8>(s), s1 = static_cast<u8>(s >> 8),
                 s2 = static_cast<u8>(s >> 16), s3 = static_cast<u8>(s >> 24);
        const u8 by_dl[] = {0xB2, 0x05, 0xB8, 0x01, 0x00, 0x00, 0x00,
                            0x88, 0x15, s0,   s1,   s2,   s3,   0xE8};
        const u8 by_dh[] = {0xB6, 0x05, 0xB8, 0x01, 0x00, 0x00, 0x00,
                            0x88, 0x35, s0,   s1,   s2,   s3,   0xE8};
        p = find_bytes(w, by_dl, sizeof by_dl);
        if (!p) p = find_bytes(w, by_dh, sizeof by_dh);
    }
    u32 call_displacement = 0;
    // The call opcode is the pattern's last byte, at p + 13, so its displacement is at p + 14 and
    // counts from p + 18. The function must also load 482, the text number skirmish_label puts in
    // the menu.
    const bool found = p && m && find_pattern(w, {0xBB, 0xE2, 0x01, 0x00, 0x00}) &&
                       read_image_u32(p + 14, &call_displacement) &&
                       in_game_image(p + 18 + call_displacement) && hooks_fit(2);
    if (!found) {
        hle_log("[host] main menu: Multiplayer Game stays");
        return;
    }
    g.skirmish_setup = p + 18 + call_displacement;
    interp_hook_add_patch(m + 5, skirmish_label);
    interp_hook_add_patch(select, select_skirmish);
    hle_log("[host] main menu: Multiplayer Game is Skirmish");
}

}  // namespace

void find_main_menu() {
    GameAdaptations& g = game_adaptations;
    const u32 menu = game_anchor(game_names::kMainMenu);
    const u32 end = menu ? guest_symbol_end(menu) : 0;
    // An end equal to the start is let through; the window then gets the fallback length.
    if (!menu || !end || end < menu || end - menu > kMenuSpanMax) {
        hle_log("[host] main menu not found: left as it is");
        return;
    }
    const ScanWindow w = fixed_window(menu, end == menu ? kUsualFallback : end - menu);
    const u32 l = find_pattern(w, {0xBB, 0xDF, 0x01, 0x00, 0x00});
    const u32 m = find_pattern(w, {0xBB, 0x9A, 0x00, 0x00, 0x00});
    if (!l)
        hle_log("[host] main menu: this program has no Internet Game entry");
    else
        find_internet_entry(menu, w, l, w.end);

    if (const u32 r = find_answer_load(menu, w.end); r && hooks_fit(1)) {
        if (const char* test = std::getenv("ZQ_EXIT_TEST")) {
            g.exit_test_action = exit_game_notice;
            const long answer = std::strtol(test, nullptr, 10);
            // Text that is not a number parses to 0 and, like other values below 2, leaves the
            // answer at 6.
            if (answer >= 2 && answer <= INT32_MAX) g.exit_test_answer = static_cast<i32>(answer);
        }
        // The load of the answer is 3 bytes long, so at r + 3 EAX holds it and the hook can change
        // it. The hook is needed without the exit test too, to correct the number of the removed
        // entry.
        interp_hook_add_patch(r + 3, on_main_menu_answer);
    }
    find_skirmish(m);
}

u32 internet_entry_skip1() { return game_adaptations.menu_skip1_target; }

u32 internet_entry_skip2() { return game_adaptations.menu_skip2_target; }

// Copies the following entry's pointer over the removed one before the menu reads its table. If
// the removed entry is 4, slot 4 then shows what was entry 5.
u32 shift_menu_entries() {
    const u32 slot = guest_cpu.ebp + static_cast<u32>(game_adaptations.menu_entry_offset);
    u32 next = 0;
    if (guest_get(slot + 4, &next)) guest_put(slot, next);
    return 0;
}

u32 on_main_menu_answer() {
    GameAdaptations& g = game_adaptations;
    // The slot now shows the entry after it, so its answer is raised by one, from 4 to 5 in that
    // case. This comes before the exit test, which compares the game's own numbering.
    if (g.internet_left_out && guest_cpu.eax == g.removed_entry) guest_cpu.eax += 1;
    if (std::getenv("ZQ_EXIT_TEST"))
        hle_log("[host] main menu answered %d", static_cast<i32>(guest_cpu.eax));
    if (g.exit_test_action && static_cast<i32>(guest_cpu.eax) == g.exit_test_answer) {
        g.exit_test_action();
        // The chosen answer is replaced by -1 after the notice, so the game does not act on Exit
        // Game.
        guest_cpu.eax = static_cast<u32>(-1);
    }
    return 0;
}

void exit_game_notice() { hle_log("[host] Exit Game: the launcher would open here"); }

// Runs right after the menu loaded 0x9A into EBX and puts the Skirmish text number in its place.
u32 skirmish_label() {
    guest_cpu.ebx = kSkirmishText;
    return 0;
}

// Takes the place of the whole function: it sets the game type, runs the setup with EAX = 1 and
// returns to the menu's caller with 5 on success or 0 when the setup answered 0 or could not run.
u32 select_skirmish() {
    GameAdaptations& g = game_adaptations;
    guest_put(g.session_object, kSkirmishGame);
    u32 answer = 0;
    const bool ran = call_game_function(g.skirmish_setup, GameCall(1), &answer);
    if (ran && answer != 0) {
        guest_cpu.eax = kSkirmishGame;
    } else {
        // The cast keeps this write to one byte, the same size as the 5 it takes back.
        guest_put(g.session_object, static_cast<u8>(0));
        guest_cpu.eax = 0;
    }
    return return_at_once();
}
