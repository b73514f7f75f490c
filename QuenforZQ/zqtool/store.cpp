/*
 * Works out where the copied game files live, keeps the list of what was copied, and reports what
 * is installed as key-tab-value lines. `Store::standard` fixes the paths that the later calls
 * take. The list passes between disk and memory through `read_manifest` and `write_manifest`,
 * which apply the same path rule, so a written list reads back with the same entries. `look`
 * combines that list with the game folder's contents, and `say_state` prints its answer through
 * `say`. The output stream is the one piece of state shared between calls.
 */
#include "QuenforZQ/zqtool/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "QuenforZQ/model/paths.h"
#include "QuenforZQ/zqtool/game_folder.h"
#include "QuenforZQ/zqtool/program_check.h"
#include "runtime/file_write.h"

namespace fs = std::filesystem;

namespace {

// Null stands for standard output, looked up at each write; passing null to `say_to` therefore
// restores the default.
std::FILE* say_stream = nullptr;

// The link names the running executable, so a tool at /opt/zq/zqtool gives /opt/zq whatever the
// current folder is. If the link can't be read, the current folder stands in.
std::string tool_folder() {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(".") : self.parent_path().string();
}

}  // namespace

Store Store::standard() {
    // As the launcher finds it: a relative XDG_DATA_HOME is ignored, as the
    // XDG rules say.
    const char* xdg = std::getenv("XDG_DATA_HOME");
    std::string data = xdg && xdg[0] == '/' ? std::string(xdg) : std::string();
    if (data.empty()) {
        const char* home = std::getenv("HOME");
        data = std::string(home ? home : "") + "/.local/share";
    }
    Store store;
    store.support = data + "/" + kFolderName;
    store.game = store.support + "/Game";
    store.manifest = store.support + "/imported.txt";
    store.journal = store.support + "/imported.journal";
    store.demo = tool_folder() + "/demo";
    return store;
}

namespace {

// Inode numbers are unique only within one device, so both fields must match.
bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `folder` is `inner` or one of the folders above it: by name once
// both are resolved, or as the same folder on disk (a second mount of it).
bool at_or_above(const fs::path& folder, const fs::path& inner) {
    struct stat want;
    // A folder that does not exist yet can't be compared by identity; the walk then relies on
    // names alone.
    bool known = ::stat(folder.c_str(), &want) == 0;
    for (fs::path at = inner;; at = at.parent_path()) {
        struct stat st;
        if (at == folder || (known && ::stat(at.c_str(), &st) == 0 && same_file(st, want)))
            return true;
        // The root is its own parent, and a relative path runs out to an empty one: without both
        // tests the walk would not end.
        if (at == at.parent_path() || at.empty()) return false;
    }
}

}  // namespace

std::vector<OwnFolder> own_folders(const Store& store) {
    // The game folder first: inside it says more than inside the folder
    // around it.
    return {{store.game, "game folder"}, {store.support, "own folder"}};
}

std::string own_folder_text(const std::string& source, const std::string& relation,
                            const OwnFolder& folder) {
    return source + " " + relation + " the launcher's " + folder.what +
           (relation == "is" ? std::string() : " " + folder.path) +
           ", where it keeps the copied game files and your saved games: add the game from its "
           "disc, a disc image, an archive or the folder it is installed in.";
}

// The first pass looks for an own folder at or above the source, the second for one below it. With
// support at /d/Q, the source /d/Q/Game/SAVE "is inside" the game folder, /d/Q "is" the own
// folder, and /d "holds" it. The second pass runs backwards so that the outer folder is the one
// named.
std::string own_folder_refusal(const Store& store, const std::string& source) {
    std::error_code ec;
    fs::path real = fs::weakly_canonical(source, ec);
    if (ec) return "";  // unreadable: the import says why
    const std::vector<OwnFolder> own = own_folders(store);
    std::vector<fs::path> resolved;
    // A path that fails to resolve comes back empty, and both passes skip it.
    for (const OwnFolder& o : own) resolved.push_back(fs::weakly_canonical(o.path, ec));
    for (size_t i = 0; i < own.size(); ++i)
        if (!resolved[i].empty() && at_or_above(resolved[i], real))
            return own_folder_text(source, at_or_above(real, resolved[i]) ? "is" : "is inside",
                                   own[i]);
    for (size_t i = own.size(); i-- > 0;)
        if (!resolved[i].empty() && at_or_above(real, resolved[i]))
            return own_folder_text(source, "holds", own[i]);
    return "";
}

// Whole seconds and the remainder become one count of nanoseconds: 2 s and 5 ns give 2000000005.
CopiedFile describe(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_size),
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

int read_own_file(const std::string& path, std::string* text) {
    text->clear();
    // O_NOFOLLOW makes a link in the last place fail with ELOOP, and O_NONBLOCK keeps the open
    // from waiting for a pipe's writer. The type is checked on the open descriptor, so the file
    // checked is the one read.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return errno == ELOOP ? kNotAFile : errno;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        int error = S_ISREG(st.st_mode) ? errno : kNotAFile;
        ::close(fd);
        return error;
    }
    char buffer[1 << 16];
    int error = 0;
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // Bytes read before the error stay in `text`, so callers must look at the result first.
        if (n < 0) error = errno;
        if (n <= 0) break;
        text->append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return error;
}

std::string own_file_reason(int error) {
    return error == kNotAFile ? std::string("it is not a file") : std::strerror(error);
}

std::string own_write_failure(const std::string& path, int error) {
    const std::string part = path + ".part", kind = odd_file_kind(part);
    if (!kind.empty()) return part + ": " + kind + " is in its place";
    return path + ": " + std::strerror(error);
}

// One line per file: size, tab, modification time in nanoseconds, tab, path.
int read_manifest(const Store& store, Manifest* manifest) {
    manifest->clear();
    std::string text;
    // After an error the manifest stays empty, even if part of the text was read.
    if (int error = read_own_file(store.manifest, &text)) return error == ENOENT ? 0 : error;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        CopiedFile file;
        std::string path, normal;
        char tab1 = 0, tab2 = 0;
        // The path is the rest of the line, so it may hold spaces. It must already be in normal
        // form: "SAVE//A" is dropped because it normalizes to "SAVE/A", which keeps one key per
        // file. A repeated path takes its last line's values.
        if (!(fields >> file.size) || !fields.get(tab1) || !(fields >> file.mtime_ns) ||
            !fields.get(tab2) || tab1 != '\t' || tab2 != '\t' || !std::getline(fields, path) ||
            !safe_relative_path(path, &normal) || normal != path)
            continue;
        (*manifest)[path] = file;
    }
    return 0;
}

int write_manifest(const Store& store, const Manifest& manifest) {
    // An empty list is stored as no file at all, which `read_manifest` reads back as empty.
    if (manifest.empty()) {
        if (::unlink(store.manifest.c_str()) != 0 && errno != ENOENT) return errno;
        return 0;
    }
    std::string text;
    for (const auto& [path, file] : manifest) {
        std::string normal;
        // One bad path refuses the whole list before anything is written, leaving the old file as
        // it was.
        if (!safe_relative_path(path, &normal) || normal != path) return EINVAL;
        text +=
            std::to_string(file.size) + "\t" + std::to_string(file.mtime_ns) + "\t" + path + "\n";
    }
    return write_file_whole(store.manifest.c_str(), text);
}

bool has_control_character(const std::string& text) {
    // Unsigned, so that UTF-8 bytes from 0x80 up don't compare as negative and count as control
    // characters.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

// "\DATA\.\A.TXT" becomes "DATA/A.TXT". "A/../B" is refused although it would stay inside. `out`
// is set only on success.
bool safe_relative_path(const std::string& name, std::string* out) {
    if (has_control_character(name)) return false;
    std::string rel;
    size_t at = 0;
    while (at <= name.size()) {
        size_t next = name.find_first_of("/\\", at);
        if (next == std::string::npos) next = name.size();
        std::string part = name.substr(at, next - at);
        at = next + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") return false;
        if (!rel.empty()) rel += '/';
        rel += part;
    }
    if (rel.empty()) return false;
    *out = rel;
    return true;
}

Installed look(const Store& store) {
    Installed installed;
    Manifest manifest;
    // The error is dropped: a list that can't be read counts as nothing installed.
    read_manifest(store, &manifest);
    for (const auto& [path, file] : manifest) {
        if (game_file_there(store.game, path)) {
            installed.any = true;
            break;
        }
    }
    if (!installed.any) return installed;
    // The program the game starts with: the first of its names present,
    // copied by us and whole.
    std::error_code ec;
    // Of two names differing only in case, `emplace` keeps the first the folder yields.
    std::map<std::string, std::string> on_disk;  // upper-case name -> name
    for (const fs::directory_entry& entry : fs::directory_iterator(store.game, ec)) {
        std::error_code kind;
        // `is_regular_file` follows links, hence the separate link test.
        if (!entry.is_regular_file(kind) || entry.is_symlink(kind)) continue;
        std::string name = entry.path().filename().string();
        if (is_program_name(name) && find_listed(manifest, name, nullptr))
            on_disk.emplace(upper(name), name);
    }
    // Array order decides. With ZQ95.EXE damaged and ZQ95.DAT whole, the second becomes `exe` and
    // `ready` is set, while `damaged` still names the first.
    for (const char* program : kProgramNames) {
        auto found = on_disk.find(program);
        if (found == on_disk.end()) continue;
        std::string why = program_damage(store.game + "/" + found->second);
        if (!why.empty()) {
            if (installed.damaged.empty()) {
                installed.damaged = found->second;
                installed.damage = why;
            }
            continue;
        }
        installed.exe = found->second;
        // Index 2 is the sample game's place in `kProgramNames`; reordering that array means
        // changing this too.
        installed.demo = std::string(program) == kProgramNames[2];
        installed.ready = true;
        break;
    }
    // A damaged sample game is still the sample game, never the real game
    // half there.
    if (!installed.ready && upper(installed.damaged) == kProgramNames[2]) installed.demo = true;
    return installed;
}

void say_to(std::FILE* stream) { say_stream = stream; }

void say(const std::string& key, const std::string& value) {
    std::string line = key + "\t";
    for (unsigned char c : value) {
        // Tabs in the value pass through unchanged; a line break becomes the three UTF-8 bytes of
        // U+FFFD.
        if ((c < 0x20 && c != '\t') || c == 0x7F)
            line += "\xEF\xBF\xBD";
        else
            line += static_cast<char>(c);
    }
    line += "\n";
    std::FILE* out = say_stream ? say_stream : stdout;
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
}

void say_state(const Store& store) {
    Installed installed = look(store);
    say("any", installed.any ? "1" : "0");
    // `demo` is tested first because a damaged sample game sets it without `ready`.
    say("version", installed.demo ? "demo" : installed.ready ? "Windows 95" : "");
    say("expansion", "0");
    say("brimholt", "0");
    say("selvane", "0");
    if (installed.ready) {
        say("missing", "");
    } else if (!installed.damaged.empty()) {
        // The launcher ends the text with its own full stop.
        say("missing", "a whole copy of " + installed.damaged + " (the one in " + store.game +
                           " is damaged: " + installed.damage + ")");
    } else {
        std::string missing = "your Zelquor discs, their disc images or an installed copy's folder";
        struct stat st;
        // The sample game is offered only when its folder exists.
        if (::stat(store.demo.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            missing += " (or, to try it first, the sample game in " + store.demo + ")";
        say("missing", missing);
    }
    if (installed.demo)
        say("note",
            "This is the sample game: add your own copy of Zelquor to play the game itself.");
    say("folder", store.game);
    say("ready", installed.ready ? "1" : "0");
}
