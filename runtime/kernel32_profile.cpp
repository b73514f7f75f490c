// INI files. Lines are taken as a 512-byte line buffer takes them, so a
// line longer than 511 characters reads as several; the writer keeps every
// byte it does not change and replaces the file through a temporary file and
// a rename, so a crash never leaves it cut short.
#include "runtime/kernel32_profile.h"

#include <fcntl.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "runtime/drives.h"
#include "runtime/file_write.h"
#include "runtime/guest_memory.h"
#include "runtime/kernel32_file_internal.h"
#include "runtime/kernel32_runtime.h"
#include "runtime/shim.h"

using namespace k32file;

namespace {

constexpr size_t kLineBuffer = 512;
constexpr size_t kHeaderMax = 255;
constexpr size_t kIntValueMax = 63;
// The longest section, key, value or file name taken from the guest.
constexpr u32 kProfileTextMax = 65535;

// One line as the line buffer reads it: up to and including its '\n', or
// 511 characters of a longer line.
struct Line {
    size_t start;
    size_t length;
};

std::vector<Line> split_lines(const std::string& text) {
    std::vector<Line> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = at;
        while (end < text.size() && end - at < kLineBuffer - 1) {
            if (text[end++] == '\n') break;
        }
        lines.push_back({at, end - at});
        at = end;
    }
    return lines;
}

bool read_file(const char* path, std::string* text) {
    FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) text->append(chunk, n);
    std::fclose(f);
    return true;
}

struct Ini {
    std::string text;
    std::vector<Line> lines;

    const char* at(size_t i) const { return text.data() + lines[i].start; }
    size_t size(size_t i) const { return lines[i].length; }
    bool begins_section(size_t i) const { return size(i) > 0 && at(i)[0] == '['; }
    bool ends_line(size_t i) const { return size(i) > 0 && at(i)[size(i) - 1] == '\n'; }
};

std::string section_header(const char* section) {
    std::string header = std::string("[") + section + "]";
    if (header.size() > kHeaderMax) header.resize(kHeaderMax);
    return header;
}

// The index of the first line of the section, or -1.
long find_section(const Ini& ini, const char* section) {
    std::string header = section_header(section);
    for (size_t i = 0; i < ini.lines.size(); ++i) {
        if (ini.begins_section(i) && ini.size(i) >= header.size() &&
            strncasecmp(ini.at(i), header.c_str(), header.size()) == 0)
            return static_cast<long>(i);
    }
    return -1;
}

// The line after the section's last line: its next section line or the end.
size_t section_end(const Ini& ini, long section) {
    size_t i = static_cast<size_t>(section) + 1;
    while (i < ini.lines.size() && !ini.begins_section(i)) ++i;
    return i;
}

long find_key(const Ini& ini, long section, const char* key) {
    size_t n = std::strlen(key);
    for (size_t i = static_cast<size_t>(section) + 1; i < section_end(ini, section); ++i) {
        if (ini.size(i) > n && strncasecmp(ini.at(i), key, n) == 0 && ini.at(i)[n] == '=')
            return static_cast<long>(i);
    }
    return -1;
}

// The value of the key line: after its '=' up to the first CR or LF.
std::string key_value(const Ini& ini, long line, const char* key) {
    const char* p = ini.at(static_cast<size_t>(line)) + std::strlen(key) + 1;
    const char* end = ini.at(static_cast<size_t>(line)) + ini.size(static_cast<size_t>(line));
    const char* stop = p;
    while (stop < end && *stop != '\r' && *stop != '\n') ++stop;
    return std::string(p, stop);
}

bool load(const char* file, Ini* ini, char* host) {
    if (!file) return false;
    if (!host_path_for_read(file, host, kHostPathMax)) return false;
    if (!read_file(host, &ini->text)) return false;
    ini->lines = split_lines(ini->text);
    return true;
}

// The value of section/key in the file, if the file and the key are there.
bool lookup(const char* file, const char* section, const char* key, std::string* value) {
    Ini ini;
    char host[kHostPathMax];
    if (!section || !key || !load(file, &ini, host)) return false;
    long s = find_section(ini, section);
    if (s < 0) return false;
    long k = find_key(ini, s, key);
    if (k < 0) return false;
    *value = key_value(ini, k, key);
    return true;
}

// The line ending the writer uses: the file's own when its first line has CR LF.
std::string line_end_of(const Ini& ini) {
    if (!ini.lines.empty() && ini.ends_line(0) && ini.size(0) >= 2 &&
        ini.at(0)[ini.size(0) - 2] == '\r')
        return "\r\n";
    return "\n";
}

// Index one past the last buffer line of the text line starting at i: a long
// line goes on over the buffer lines that do not end it.
size_t whole_line_end(const Ini& ini, size_t i) {
    while (i < ini.lines.size() && !ini.ends_line(i)) ++i;
    return i < ini.lines.size() ? i + 1 : i;
}

std::string text_before(const Ini& ini, size_t line) {
    return line < ini.lines.size() ? ini.text.substr(0, ini.lines[line].start) : ini.text;
}

std::string text_from(const Ini& ini, size_t line) {
    return line < ini.lines.size() ? ini.text.substr(ini.lines[line].start) : std::string();
}

// text before line, with its last line ended when it was not.
std::string ended(std::string text, const std::string& eol) {
    if (!text.empty() && text.back() != '\n') text += eol;
    return text;
}

u32 replace_file(const char* path, const std::string& text, mode_t mode) {
    const int error = write_file_whole(path, text, mode);
    return error ? write_error_from_errno(error) : 0;
}

// Sets (value given), deletes (value null) a key, or deletes a section (key
// null). Answers 0 or the Win32 error.
u32 write_profile(const char* file, const char* section, const char* key, const char* value) {
    char host[kHostPathMax];
    PathStatus s = host_path_status_for_read(file, host, sizeof host);
    if (!path_status_usable(s)) return path_status_error(s);
    Ini ini;
    struct stat st {};
    const bool exists = s == PathStatus::kFound && ::stat(host, &st) == 0;
    if (exists) {
        if (S_ISDIR(st.st_mode)) return kErrorAccessDenied;
        if (!read_file(host, &ini.text)) return win32_error_from_errno(errno);
        ini.lines = split_lines(ini.text);
    }
    const long sec = find_section(ini, section);
    // Deleting what is not there changes nothing, and makes no file.
    if ((!key || !value) && (sec < 0 || (key && find_key(ini, sec, key) < 0))) return 0;
    if (host_path_on_cdrom(host) || (exists && (st.st_mode & S_IWUSR) == 0))
        return kErrorAccessDenied;

    const std::string eol = line_end_of(ini);
    std::string text;
    if (!key) {
        size_t end = section_end(ini, sec);
        text = text_before(ini, static_cast<size_t>(sec)) + text_from(ini, end);
    } else {
        std::string line;
        if (value) {
            // A line break in the value would start lines of its own.
            std::string v(value, std::strcspn(value, "\r\n"));
            line = std::string(key) + "=" + v;
        }
        long k = sec < 0 ? -1 : find_key(ini, sec, key);
        if (k >= 0) {
            size_t end = whole_line_end(ini, static_cast<size_t>(k));
            std::string kept_end = ini.ends_line(end - 1) ? eol : std::string();
            if (!value) kept_end.clear();
            text = text_before(ini, static_cast<size_t>(k)) + (value ? line + kept_end : "") +
                   text_from(ini, end);
        } else if (sec >= 0) {
            size_t end = section_end(ini, sec);
            text = ended(text_before(ini, end), eol) + line + eol + text_from(ini, end);
        } else {
            text = ended(ini.text, eol) + "[" + section + "]" + eol + line + eol;
        }
    }
    std::string target = host;
    if (exists) {
        // Through a symbolic link the rename must replace the file it names.
        if (char* real = ::realpath(host, nullptr)) {
            target = real;
            std::free(real);
        }
    }
    return replace_file(target.c_str(), text, exists ? (st.st_mode & 07777) : 0644);
}

}  // namespace

namespace {

// The optional text arguments of the profile shims, read checked: false when
// one is given but not there (998) or longer than a name may be (206).
struct ProfileArgs {
    std::string text[4];
    bool given[4] = {};

    bool read(std::initializer_list<u32> addresses) {
        u32 i = 0;
        for (u32 at : addresses) {
            given[i] = at != 0;
            if (at) {
                if (u32 error = guest_name(at, &text[i], kProfileTextMax)) {
                    set_last_error(error);
                    return false;
                }
            }
            ++i;
        }
        return true;
    }
    const char* get(u32 i) const { return given[i] ? text[i].c_str() : nullptr; }
};

}  // namespace

void GetPrivateProfileStringA() {
    const u32 buffer = shim_arg(4), size = shim_arg(5);
    ProfileArgs a;  // section, key, default, file
    if (!a.read({shim_arg(1), shim_arg(2), shim_arg(3), shim_arg(6)})) return shim_return(0, 6);
    std::string text = a.given[2] ? a.text[2] : "";
    std::string value;
    if (a.given[3] && lookup(a.get(3), a.get(0), a.get(1), &value)) text = value;
    if (!buffer || size == 0) return shim_return(0, 6);
    u32 n = static_cast<u32>(std::min<size_t>(text.size(), size - 1));
    // The value and its terminator only, as Windows writes it: a buffer
    // smaller than the size claimed keeps what lies beyond them.
    if (!guest_range_writable(buffer, n + 1)) return shim_return(win32_fail(kErrorNoAccess, 0), 6);
    guest_copy_out(buffer, text.data(), n);
    guest_put(buffer + n, u8{0});
    shim_return(n, 6);
}

void GetPrivateProfileIntA() {
    const u32 fallback = shim_arg(3);
    ProfileArgs a;  // section, key, -, file
    if (!a.read({shim_arg(1), shim_arg(2), 0, shim_arg(4)})) return shim_return(fallback, 4);
    std::string text = std::to_string(static_cast<i32>(fallback));
    std::string value;
    if (a.given[3] && lookup(a.get(3), a.get(0), a.get(1), &value))
        text = value.substr(0, kIntValueMax);
    shim_return(static_cast<u32>(std::atoi(text.c_str())), 4);
}

void WritePrivateProfileStringA() {
    const u32 section = shim_arg(1), key = shim_arg(2), value = shim_arg(3), file = shim_arg(4);
    // All null only flushes a cache, which there is none of.
    if (!section && !key && !value) return shim_return(1, 4);
    if (!file || !section) return shim_return(win32_fail(kErrorInvalidParameter, 0), 4);
    ProfileArgs a;  // section, key, value, file
    if (!a.read({section, key, value, file})) return shim_return(0, 4);
    u32 error = write_profile(a.get(3), a.get(0), a.get(1), a.get(2));
    if (error) return shim_return(win32_fail(error, 0), 4);
    shim_return(1, 4);
}
