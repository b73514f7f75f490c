// Start-up services of neighbours that have not been built yet: each keeps
// its place in the start-up order, and its body names what replaces it.
#pragma once

#include "host/options.h"
#include "runtime/pe_loader.h"
#include "runtime/types.h"

void set_master_volume_for_mute();
void set_primary_in_video_memory();
void install_adaptations(const HostOptions& options, const PeImage& image);
// The battlefield-size step of install_adaptations, after the game's hooks.
void install_battlefield(const HostOptions& options);
void set_default_screen(const HostOptions& options);
// 0, or 1 after its line when the run wants a window and there is no display.
int check_display(const HostOptions& options);
int start_presenter(const HostOptions& options);
void offer_display_sizes(const HostOptions& options);
void set_frame_recorder_idle_hook(const HostOptions& options);
