#include "host/screen_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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

enum class SettingsText { kRead, kCannotOpen, kNotRegular, kTooLarge };

SettingsText read_settings_text(const char* path, std::string* text) {
    // A device is not even opened (opening some has effects of its own); the
    // check after opening holds against a swap in between.
    struct stat st;
    if (::stat(path, &st) == 0 && !S_ISREG(st.st_mode)) return SettingsText::kNotRegular;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return SettingsText::kCannotOpen;
    SettingsText result = SettingsText::kRead;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        result = SettingsText::kNotRegular;
    } else if (st.st_size > static_cast<off_t>(kScreenSettingsFileMax)) {
        result = SettingsText::kTooLarge;
    } else {
        // One byte past the bound tells a file that grew since fstat.
        text->resize(kScreenSettingsFileMax + 1);
        size_t got = 0;
        while (got < text->size()) {
            const ssize_t n = ::read(fd, text->data() + got, text->size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        text->resize(got);
        if (got > kScreenSettingsFileMax) result = SettingsText::kTooLarge;
    }
    ::close(fd);
    return result;
}

// Pieces of at most kPieceMax characters up to and including a line feed, a
// longer line giving several pieces, each cut at its first CR or LF.
void read_settings_lines(const std::string& text) {
    for (size_t at = 0; at < text.size();) {
        size_t n = 0;
        while (n < kPieceMax && at + n < text.size())
            if (text[at + n++] == '\n') break;
        std::string piece = text.substr(at, n);
        at += n;
        // As a C string: the text ends at a NUL, CR or LF.
        piece.resize(std::strcspn(piece.c_str(), "\r\n"));
        const char* rest = nullptr;
        if (starts_with(piece.c_str(), "scale=", &rest)) {
            presenter_set_scaling(rest);
        } else if (starts_with(piece.c_str(), "bars=", &rest)) {
            presenter_set_bars(static_cast<i32>(decimal(rest) != 0));
        } else if (starts_with(piece.c_str(), "fullscreen=", &rest)) {
            start_fullscreen = decimal(rest) != 0 ? 1 : 0;
        } else if (starts_with(piece.c_str(), "view=", &rest)) {
            copy_cut(view_setting, sizeof view_setting, rest);
        }
    }
}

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

void read_screen_settings(const char* given) {
    // The file is rewritten after the host has entered the game folder: a
    // relative path is taken from the folder the host started in, now.
    std::string absolute = given;
    if (given[0] != '/') {
        // Whatever its length: one too long for a path is named as such below.
        char* here = ::getcwd(nullptr, 0);
        if (!here) {
            hle_log(
                "screen settings %s: the folder the host started in cannot be found: not "
                "read or written",
                given);
            return;
        }
        absolute = std::string(here) + "/" + given;
        std::free(here);
    }
    const char* path = absolute.c_str();
    // A cut path would name another file: such a path is not used at all.
    if (absolute.size() > kScreenSettingsPathMax) {
        hle_log("screen settings path longer than %u characters: not read or written",
                kScreenSettingsPathMax);
        return;
    }
    presenter_set_scaling("sharp");
    presenter_set_bars(0);
    start_fullscreen = 1;

    std::string text;
    switch (read_settings_text(path, &text)) {
    case SettingsText::kNotRegular:
        // A FIFO, a device or a folder is neither waited on, read without
        // end, nor replaced by a settings file.
        hle_log("screen settings %s is not a regular file: not read or written", path);
        return;
    case SettingsText::kTooLarge:
        hle_log("screen settings %s is larger than %u bytes: not read or written", path,
                kScreenSettingsFileMax);
        return;
    case SettingsText::kRead:
        read_settings_lines(text);
        break;
    case SettingsText::kCannotOpen:
        break;  // the defaults stand; the file is made at the first change
    }
    copy_cut(screen_settings_path, sizeof screen_settings_path, path);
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
