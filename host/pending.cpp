#include "host/pending.h"

#include "host/battlefield.h"
#include "host/display_sizes.h"
#include "host/game_adaptations.h"
#include "host/recorder.h"
#include "host/screen_settings.h"
#include "runtime/log.h"
#include "winui/ddraw.h"
#include "winui/mixer.h"
#include "winui/presenter.h"
#include "winui/user32.h"

#ifdef QZ_GAME_ICON_SIZE
#include "host/game_icon.h"
static_assert(sizeof(kGameIcon) == QZ_GAME_ICON_SIZE * QZ_GAME_ICON_SIZE * 4);
#endif

void set_master_volume_for_mute() { set_master_volume(0.0f); }

void set_primary_in_video_memory() { primary_in_video_memory = 1; }

// The hooks of the game adaptations first, then the battlefield's own
// places and size.
void install_adaptations(const HostOptions& options, const PeImage& image) {
    set_game_image(image.base, image.span);
    install_game_hooks();
    install_battlefield(options);
}

// The radar's places are read before any enlargement rewrites them; a
// refused size leaves the battlefield at 640 x 400. Sizes are judged here,
// once the game's names are known and the last option has won.
void install_battlefield(const HostOptions& options) {
    lend_battle_layout_hooks();
    find_radar_places();
    const i32* request = options.battlefield_request;
    const char* stays = "the battlefield stays as the game has it";
    if (request[0] != 0) {
        if (const char* why =
                battlefield_size_refusal(request[0], request[1], request[2], request[3]))
            hle_log("[host] --battlefield %s: %s; %s", options.battlefield_text, why, stays);
        else
            apply_battlefield_size(request[0], request[1], request[2], request[3]);
    } else if (options.wide_asked) {
        if (options.wide_width < kWideMin || options.wide_width > kWideMax)
            hle_log("[host] --wide %s: not a width from %d to %d; %s", options.wide_text, kWideMin,
                    kWideMax, stays);
        else
            set_wide_battlefield(options.wide_width);
    }
}

void set_default_screen(const HostOptions&) {
    if (screen_settings_path[0]) return;
    presenter_set_scaling("sharp");
    presenter_set_bars(0);
}

// Before anything else that may print: the libraries behind the window
// complain about a missing session in lines of their own.
int check_display(const HostOptions& options) {
    if (!options.run_game || options.headless) return 0;
    return presenter_display_check() ? 0 : 1;
}

// The window, or none with --headless; full screen as the settings file says.
// It belongs to the menu entry quenfor-zq.desktop.
int start_presenter(const HostOptions& options) {
#ifdef QZ_GAME_ICON_SIZE
    presenter_set_identity("quenfor-zq", kGameIcon, QZ_GAME_ICON_SIZE);
#else
    presenter_set_identity("quenfor-zq", nullptr, 0);
#endif
    return presenter_start("Quenfor: ZQ", start_fullscreen != 0, options.headless) == 0 ? 0 : 1;
}

// A "--battlefield" or "--wide" width was applied with the adaptations and
// leaves the sizes alone.
void offer_display_sizes(const HostOptions& options) {
    if (!options.offer_sizes || options.wide_width != 0 || options.battlefield_request[0] != 0)
        return;
    setup_display_sizes(view_setting, save_view_setting);
}

void set_frame_recorder_idle_hook(const HostOptions& options) {
    frame_recorder_start(options.dump_interval_ms, options.dump_folder);
    set_idle_hook(frame_recorder_tick);
}
