// Installing the adaptations, and the battle state the game's own loop
// shows: Main_Game calls Main_Loop once a frame while a battle runs, and
// Call_Back runs whenever the game waits.
#include <cstdio>

#include "host/builds.h"
#include "host/game_adaptations.h"
#include "host/game_hooks.h"
#include "host/game_scan.h"
#include "host/guest_names.h"
#include "interp/hooks.h"
#include "runtime/cpu_state.h"
#include "runtime/guest_access.h"
#include "runtime/log.h"

namespace {

constexpr u8 kPushEbp = 0x55, kPushEbx = 0x53;
constexpr u32 kMapMethodTable = 4;

// Answers 0 for a missing or unreadable address. That equals neither push opcode, so the callers'
// comparisons fail without a separate check.
u8 first_byte(u32 address) {
    u8 b = 0;
    return address && read_image_u8(address, &b) ? b : 0;
}

// The end of the function at start when it lies 5 to 16,384 bytes above it,
// else 0.
u32 usable_end(u32 start) {
    const u32 end = guest_symbol_end(start);
    // The order test comes first, so the unsigned subtraction cannot wrap when the end lies below
    // the start.
    if (end <= start || end - start < 5 || end - start > kUsualSpanMax) return 0;
    return end;
}

void layout_outside_battle() {
    if (battle_layout_hooks.apply_battle_layout) battle_layout_hooks.apply_battle_layout(false);
}

void call_activate(u32 control) {
    call_game_function(game_adaptations.sidebar_activate,
                       GameCall(game_adaptations.map_object, control));
}

}  // namespace

// Turns battle_hooks on only when the anchors, the opening bytes of both hooked functions and at
// least one call to Main_Loop are found. Until then nothing is patched, so an early return leaves
// the game as it was.
void find_battle_state() {
    using namespace game_names;
    GameAdaptations& g = game_adaptations;
    const u32 call_back = game_anchor(kCallBack);
    const u32 main_loop = game_anchor(kMainLoop);
    const u32 main_game = game_anchor(kMainGame);
    g.battle_hooks = false;
    if (!call_back || !main_loop || !main_game || !g.map_object || !g.frame_counter ||
        !g.game_active || first_byte(call_back) != kPushEbp || first_byte(main_loop) != kPushEbp)
        return;
    const u32 game_end = usable_end(main_game);
    if (!game_end || !in_game_image(main_game, game_end - main_game)) return;

    const std::vector<u32> loop_calls = calls_to(ScanWindow{main_game, game_end}, main_loop);
    // Room is checked for the whole set before the first patch: one hook after each call, plus the
    // two on Main_Loop and Call_Back. Three calls need five hooks.
    if (loop_calls.empty() || !hooks_fit(loop_calls.size() + 2)) return;
    // A near call is 5 bytes long, so this hook sits on the instruction after it, where EAX still
    // holds Main_Loop's answer.
    for (u32 at : loop_calls) interp_hook_add_patch(at + 5, after_main_loop_call);

    g.battle_hooks = true;
    interp_hook_add_patch(main_loop, on_main_loop);
    interp_hook_add_patch(call_back, on_call_back);

    const u32 loop_end = usable_end(main_loop);
    if (!loop_end || !in_game_image(main_loop, loop_end - main_loop)) return;
    for (const char* name : {kDoWin, kDoLose, kDoRestart}) {
        const u32 target = game_anchor(name);
        if (!target) continue;
        const std::vector<u32> calls = calls_to(ScanWindow{main_loop, loop_end}, target);
        // Two hooks go around each call. A name whose calls do not fit is passed over and the next
        // is still tried; the battle state stays on either way.
        if (!hooks_fit(2 * calls.size())) continue;
        for (u32 at : calls) {
            // The pair keeps mission_ending true just while the called function runs, which is the
            // time request_enter_press accepts a request.
            interp_hook_add_patch(at, on_mission_end);
            interp_hook_add_patch(at + 5, after_mission_end);
        }
    }
}

// Main_Loop answering nonzero is taken as the end of the battle; on 0 the state is kept. Answering
// 0 from the hook lets the game go on at the hooked place.
u32 after_main_loop_call() {
    if (guest_cpu.eax == 0) return 0;
    GameAdaptations& g = game_adaptations;
    g.battle_started = false;
    g.mission_ending = false;
    g.sidebar_closed = false;
    layout_outside_battle();
    return 0;
}

u32 on_mission_end() {
    game_adaptations.mission_ending = true;
    game_adaptations.sidebar_closed = false;
    layout_outside_battle();
    return 0;
}

u32 after_mission_end() {
    game_adaptations.mission_ending = false;
    return 0;
}

// Follows the object's method table pointer at offset 4, then the entry at redraw_slot. A method
// address outside the image is not called.
void redraw_map() {
    const GameAdaptations& g = game_adaptations;
    if (!g.redraw_slot || !g.map_object) return;
    u32 table = 0, method = 0;
    if (!guest_get(g.map_object + kMapMethodTable, &table)) return;
    if (!guest_get(table + g.redraw_slot, &method) || !in_game_image(method)) return;
    call_game_function(method, GameCall(g.map_object, 1));
}

// The flags are set first because serve_view_move, at the end, asks in_battle, which needs
// battle_started true and mission_ending false. Layout changes come before the redraw so that the
// map is drawn at its new size.
u32 on_main_loop() {
    GameAdaptations& g = game_adaptations;
    const BattleLayoutHooks& layout = battle_layout_hooks;
    g.battle_started = true;
    g.mission_ending = false;
    if (layout.serve_picture_request) layout.serve_picture_request();

    const bool changed = layout.apply_battle_layout && layout.apply_battle_layout(true);
    const bool moved = layout.fix_saved_width && layout.fix_saved_width();
    if (changed && layout.battlefield_enlarged && layout.battlefield_enlarged() &&
        g.sidebar_activate) {
        const u32 adjust = game_anchor(game_names::kAdjustForResolution);
        const u32 options = game_anchor(game_names::kOptions);
        // Closed and opened again, or opened and closed again: the sidebar
        // ends as sidebar_closed asks, laid out for the new size.
        call_activate(g.sidebar_closed ? 1 : 0);
        // With sidebar_closed true the two controls are 1 and then 0, otherwise 0 and then 1, so
        // this second call decides how the sidebar ends.
        call_activate(g.sidebar_closed ? 0 : 1);
        if (adjust && options) call_game_function(adjust, GameCall(options));
    }
    if (moved && g.strip_init_io && layout.build_strip_object) {
        // The object goes in EAX and the strip number in EDX. A strip without an object is skipped
        // and the other still handled.
        for (u32 strip = 0; strip < 2; ++strip) {
            const u32 object = layout.build_strip_object(static_cast<int>(strip));
            if (object) call_game_function(g.strip_init_io, GameCall(object, strip));
        }
    }
    if (changed || moved) redraw_map();
    serve_sidebar_toggle();
    serve_view_move();
    return 0;
}

// These requests are served here because they must also work while Main_Loop is not being entered
// anew, as during a mission's end, when the Enter press is wanted.
u32 on_call_back() {
    serve_pointer_hiding();
    serve_save_on_leaving();
    serve_pending_key();
    serve_tap();
    return 0;
}

// The common anchors are filled in first, because find_battle_state and the later steps read them
// from the shared record. The steps that depend on the battle hooks run after it.
void install_game_hooks() {
    using namespace game_names;
    GameAdaptations& g = game_adaptations;
    g.map_object = game_anchor(kMap);
    g.frame_counter = game_anchor(kFrame);
    g.game_active = game_anchor(kGameActive);
    g.help_set_position = game_anchor(kHelpSetPosition);
    g.strip_init_io = game_anchor(kStripInitIo);
    // A missing anchor gives first byte 0 and so ends as 0 here too.
    if (first_byte(g.strip_init_io) != kPushEbp && first_byte(g.strip_init_io) != kPushEbx)
        g.strip_init_io = 0;
    g.save_game = game_anchor(kSaveGame);
    g.session_object = game_anchor(kSession);

    find_battle_state();
    if (g.battle_hooks) {
        find_touch_scrolling();
        find_pointer_hiding();
        find_movie_skip();
        find_sidebar_toggle();
        find_main_menu();
    } else {
        // Touch scrolling counts as on while help_set_position is nonzero, so it has to be cleared
        // when the battle state is unknown.
        g.help_set_position = 0;
        g.sidebar_activate = 0;
    }

    const auto yes = [](bool on) { return on ? "yes" : "no"; };
    // A save needs the Session object too: without it the game type cannot
    // be read and the save would never happen.
    hle_log(
        "[host] program %s: battle state %s, touch scrolling %s, pointer hiding %s, movie skip "
        "%s, save on leaving %s",
        current_build ? "in the table" : "not in the table", yes(g.battle_hooks),
        yes(g.help_set_position != 0), yes(g.pointer_hiding != 0), yes(g.movie_skip_installed),
        yes(g.battle_hooks && g.save_game && g.session_object));
    if (g.help_set_position)
        hle_log("[host] map %08X: view drawn +%X, wanted +%X, redraw slot %X", g.map_object,
                g.view_drawn_offset, g.view_wanted_offset, g.redraw_slot);
}
