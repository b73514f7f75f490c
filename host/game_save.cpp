// Saving the running single-player battle when the host is asked to, from
// inside the game's own Call_Back.
#include <cstring>

#include "host/game_adaptations.h"
#include "host/game_hooks.h"
#include "runtime/guest_access.h"
#include "runtime/log.h"

namespace {

constexpr u32 kSaveSlot = 900;
constexpr char kSaveDescription[] = "Saved on leaving";

// A request still waiting is answered before another takes its place: one
// request is held at a time, and its asker must not wait for ever.
void complete_pending(bool written) {
    GameAdaptations& g = game_adaptations;
    SaveCallback pending = g.save_callback;
    g.save_callback = nullptr;
    if (pending) pending(written);
}

}  // namespace

bool save_may_happen() {
    const GameAdaptations& g = game_adaptations;
    if (!in_battle() || !g.save_game || !g.session_object) return false;
    u8 game_type = 0xFF;
    return guest_get(g.session_object, &game_type) && game_type == 0;
}

void request_save_on_leaving(SaveCallback callback) {
    GameAdaptations& g = game_adaptations;
    if (callback && !save_may_happen()) {
        callback(false);
        return;
    }
    complete_pending(false);
    g.save_callback = callback;
    g.save_requested = true;
}

void serve_save_on_leaving() {
    GameAdaptations& g = game_adaptations;
    if (!g.save_requested || g.save_in_progress) return;
    SaveCallback callback = g.save_callback;
    g.save_callback = nullptr;
    g.save_requested = false;
    bool written = false;
    if (save_may_happen()) {
        g.save_in_progress = true;
        u32 answer = 0;
        GameCall save(kSaveSlot);
        save.stack_data = kSaveDescription;
        save.stack_data_size = sizeof kSaveDescription;
        // The game's answer counts by its low byte.
        written = call_game_function(g.save_game, save, &answer) && (answer & 0xFF) != 0;
        g.save_in_progress = false;
    }
    hle_log("[host] save on leaving: %s", written ? "written" : "not written");
    if (callback) callback(written);
}
