// The screen settings file: the player's picture settings between runs,
// read once at start and rewritten whole after every change.
#pragma once

#include "runtime/types.h"

constexpr u32 kScreenSettingsPathMax = 1023;
constexpr u32 kViewSettingMax = 31;
// A settings file is four short lines; anything larger is not one.
constexpr u32 kScreenSettingsFileMax = 65536;

extern char screen_settings_path[kScreenSettingsPathMax + 1];  // empty: no file
extern i32 start_fullscreen;
extern char view_setting[kViewSettingMax + 1];

// Sets the defaults, reads the file when there is one and installs
// write_screen_settings as the presenter's settings_changed_hook. A path
// that is not a regular file of at most kScreenSettingsFileMax bytes gives
// the defaults with a line, and is never written. A relative path is taken
// from the working folder at the call, which the host makes before it
// enters the game folder.
void read_screen_settings(const char* path);
void write_screen_settings(const char* mode, i32 bars, i32 full_screen);
void save_view_setting(const char* view);
// Forgets the file and the view; for tests.
void reset_screen_settings();
