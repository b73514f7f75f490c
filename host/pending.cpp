#include "host/pending.h"

#include "winui/presenter.h"
#include "winui/mixer.h"

void set_master_volume_for_mute() { set_master_volume(0.0f); }

// The screen settings reader, which sets the presenter's scaling and bars
// and installs write_screen_settings as its settings_changed_hook.
void read_screen_settings(const char*) {}

// DirectDraw's primary_in_video_memory := 1.
void set_primary_in_video_memory() {}

// install_game_hooks, find_radar_places, then apply_battlefield_size for a
// "--battlefield" width, else set_wide_battlefield for a "--wide" width.
void install_adaptations(const HostOptions&) {}

// Without a screen settings file: presenter_set_scaling ("sharp") and
// presenter_set_bars (0).
void set_default_screen(const HostOptions&) {}

// The window, or none with --headless. The full-screen start comes from the
// screen settings file, which is not read yet: the host starts in a window.
int start_presenter(const HostOptions& options) {
    return presenter_start("Quenfor: ZQ", false, options.headless) == 0 ? 0 : 1;
}

// setup_display_sizes (view_setting, save_view_setting) with "--sizes" and
// neither a "--battlefield" nor a "--wide" width.
void offer_display_sizes(const HostOptions&) {}

// set_idle_hook (frame_recorder_tick).
void set_frame_recorder_idle_hook() {}

// The script thread that replays script_events.
void start_script() {}
