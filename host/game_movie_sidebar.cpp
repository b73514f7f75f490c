// Leaving the playing movie as if Escape were pressed, and holding the
// battle's sidebar closed.
#include "host/game_adaptations.h"
#include "host/game_hooks.h"
#include "host/game_scan.h"
#include "host/guest_names.h"
#include "interp/hooks.h"
#include "runtime/log.h"

namespace {

constexpr u32 kMovieSkipWindowMs = 500;
constexpr u32 kSidebarAiBytes = 96;

}  // namespace

bool request_movie_skip() {
    GameAdaptations& g = game_adaptations;
    const bool asked = g.movie_skip_installed && g.last_movie_frame != 0 &&
                       adaptations_now() - g.last_movie_frame <= kMovieSkipWindowMs;
    g.movie_skip_requested = asked;
    return asked;
}

void request_sidebar_toggle() {
    if (game_adaptations.sidebar_activate) game_adaptations.sidebar_toggle_requested = true;
}

void find_movie_skip() {
    GameAdaptations& g = game_adaptations;
    g.movie_skip_installed = false;
    const u32 callback = game_anchor(game_names::kVqCallBack);
    if (!callback) return;
    const ScanWindow w = usual_window(callback, guest_symbol_end(callback));
    const u32 p = find_pattern(w, {0x83, 0xFE, 0x1B, 0x75});
    if (!p || p < 20) return;
    u32 q = 0;
    for (u32 at = p - 20; at <= p - 7 && !q; ++at) {
        u8 b0 = 0, b1 = 0, b6 = 0;
        if (read_image_u8(at, &b0) && read_image_u8(at + 1, &b1) && read_image_u8(at + 6, &b6) &&
            b0 == 0x83 && b1 == 0x3D && b6 == 0x00)
            q = at;
    }
    if (!q || !hooks_fit(2)) return;
    g.movie_breakout = p + 5;
    interp_hook_add_patch(callback, on_movie_frame);
    interp_hook_add_patch(q, movie_skip_branch);
    g.movie_skip_installed = true;
}

u32 on_movie_frame() {
    game_adaptations.last_movie_frame = adaptations_now() | 1;
    return 0;
}

u32 movie_skip_branch() {
    GameAdaptations& g = game_adaptations;
    if (!g.movie_skip_requested) return 0;
    g.movie_skip_requested = false;
    return g.movie_breakout;
}

void find_sidebar_toggle() {
    GameAdaptations& g = game_adaptations;
    g.sidebar_activate = game_anchor(game_names::kSidebarActivate);
    if (!g.sidebar_activate) return;
    const u32 ai = game_anchor(game_names::kSidebarAi);
    if (!ai) {
        g.sidebar_activate = 0;
        return;
    }
    const std::vector<u32> calls = calls_to(fixed_window(ai, kSidebarAiBytes), g.sidebar_activate);
    if (!hooks_fit(calls.size())) {
        g.sidebar_activate = 0;
        return;
    }
    for (u32 at : calls) {
        g.sidebar_skip_target = at + 5;
        interp_hook_add_patch(at, skip_sidebar_activate);
    }
    if (calls.size() != 1) g.sidebar_activate = 0;
}

u32 skip_sidebar_activate() {
    return game_adaptations.sidebar_closed ? game_adaptations.sidebar_skip_target : 0;
}

void serve_sidebar_toggle() {
    GameAdaptations& g = game_adaptations;
    if (!g.sidebar_toggle_requested) return;
    g.sidebar_toggle_requested = false;
    if (!in_battle()) return;
    g.sidebar_closed = !g.sidebar_closed;
    call_game_function(g.sidebar_activate, GameCall(g.map_object, g.sidebar_closed ? 0u : 1u));
    hle_log("[host] sidebar %s", g.sidebar_closed ? "closed" : "opened");
}
