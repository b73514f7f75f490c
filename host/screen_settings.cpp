#include "host/screen_settings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/file_write.h"
#include "runtime/log.h"
#include "winui/presenter.h"

char screen_settings_path[kScreenSettingsPathMax + 1] = {};
i32 start_fullscreen = 0;
char view_setting[kViewSettingMax + 1] = "auto";

namespace {

constexpr int kPieceMax = 127;

void copy_cut(char* to, size_t size, const char* from) {
    size_t n = strnlen(from, size - 1);
    std::memcpy(to, from, n);
    to[n] = '\0';
}

bool starts_with(const char* text, const char* key, const char** rest) {
    size_t n = std::strlen(key);
    if (std::strncmp(text, key, n) != 0) return false;
    *rest = text + n;
    return true;
}

// Decimal with an optional sign; no digits give 0, overflow saturates.
long decimal(const char* text) { return std::strtol(text, nullptr, 10); }

void rewrite(const char* mode, i32 bars, i32 full_screen) {
    if (!screen_settings_path[0]) return;
    char text[256];
    int n = std::snprintf(text, sizeof text, "scale=%s\nbars=%d\nfullscreen=%d\nview=%s\n",
                          mode ? mode : "sharp", bars ? 1 : 0, full_screen ? 1 : 0, view_setting);
    if (n < 0 || static_cast<size_t>(n) >= sizeof text) return;
    // A file that cannot be written is skipped: the settings still apply.
    write_file_whole(screen_settings_path, text, static_cast<size_t>(n));
}

}  // namespace

void read_screen_settings(const char* path) {
    // A cut path would name another file: such a path is not used at all.
    if (std::strlen(path) > kScreenSettingsPathMax) {
        hle_log("screen settings path longer than %u characters: not read or written",
                kScreenSettingsPathMax);
        return;
    }
    copy_cut(screen_settings_path, sizeof screen_settings_path, path);
    presenter_set_scaling("sharp");
    presenter_set_bars(0);
    start_fullscreen = 1;

    if (std::FILE* f = std::fopen(path, "r")) {
        char piece[kPieceMax + 1];
        while (std::fgets(piece, sizeof piece, f)) {
            piece[std::strcspn(piece, "\r\n")] = '\0';
            const char* rest = nullptr;
            if (starts_with(piece, "scale=", &rest)) {
                presenter_set_scaling(rest);
            } else if (starts_with(piece, "bars=", &rest)) {
                presenter_set_bars(static_cast<i32>(decimal(rest) != 0));
            } else if (starts_with(piece, "fullscreen=", &rest)) {
                start_fullscreen = decimal(rest) != 0 ? 1 : 0;
            } else if (starts_with(piece, "view=", &rest)) {
                copy_cut(view_setting, sizeof view_setting, rest);
            }
        }
        std::fclose(f);
    }
    settings_changed_hook = write_screen_settings;
}

void write_screen_settings(const char* mode, i32 bars, i32 full_screen) {
    rewrite(mode, bars, full_screen);
}

void save_view_setting(const char* view) {
    copy_cut(view_setting, sizeof view_setting, view ? view : "");
    i32 bars = 0, full_screen = 0;
    const char* mode = presenter_get_settings(&bars, &full_screen);
    rewrite(mode, bars, full_screen);
}

void reset_screen_settings() {
    screen_settings_path[0] = '\0';
    start_fullscreen = 0;
    copy_cut(view_setting, sizeof view_setting, "auto");
    settings_changed_hook = nullptr;
}
