/*
 * Translates file names between the guest's drive letters and host folders, and can redirect file
 * access from a game folder to a writable copy. path_map picks a drive's folder as root and
 * append_components walks the rest of the name under it, checking each component on disk and
 * refusing links that lead outside. overlay_map reuses the same walk with the copy folder as root.
 * The read and write lookups call path_map first and then let a file in the copy take its place.
 * Both tables, drives and overlay, must be set up before names are mapped, since lookups consult
 * them on each call.
 */
#include "runtime/drives.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/drives_cache.h"

namespace {

struct Drive {
    std::string folder;  // canonical host folder; meaningful when has_folder
    bool has_folder = false;
    char label[kDriveLabelMax + 1] = {};
};

struct WriteOverlay {
    std::string game;
    std::string copy;
    bool on = false;
};

// Indexed by letter, with A at 0 and C at 2.
Drive drives[kDriveCount];
WriteOverlay overlay;

int drive_index(char letter) {
    if (letter >= 'a' && letter <= 'z') return letter - 'a';
    if (letter >= 'A' && letter <= 'Z') return letter - 'A';
    return -1;
}

bool is_separator(char c) { return c == '\\' || c == '/'; }

bool canonical(const char* path, std::string* out) {
    if (!path) return false;
    // realpath allocates the result when given no buffer, hence the free below. It fails for a
    // path that does not exist, so a canonical folder existed when it was recorded.
    char* resolved = ::realpath(path, nullptr);
    if (!resolved) return false;
    *out = resolved;
    std::free(resolved);
    return true;
}

// Whether path is root itself or lies below it.
bool lies_within(const std::string& root, const char* path, size_t path_len) {
    if (root == "/") return path_len > 0 && path[0] == '/';
    if (path_len < root.size() || std::memcmp(path, root.data(), root.size()) != 0) return false;
    // The character after the prefix must be a slash, or "/games2/x" would count as lying in
    // "/games".
    return path_len == root.size() || path[root.size()] == '/';
}

// The output under construction: always terminated, never past its buffer.
struct PathBuilder {
    char* out;
    size_t size;
    size_t len = 0;
    size_t root_len = 0;  // ".." never cuts below this

    bool assign(const char* text, size_t n) {
        if (n + 1 > size) return false;
        std::memcpy(out, text, n);
        len = n;
        out[len] = '\0';
        return true;
    }
    bool append_component(const char* name, size_t n) {
        bool slash = !(len > 0 && out[len - 1] == '/');
        // Counts the slash, the name and the terminator before anything is written, so a refusal
        // leaves the path unchanged. Adding "a.txt" to "/data" needs 5 + 1 + 5 + 1 = 12 bytes.
        size_t need = len + (slash ? 1 : 0) + n + 1;
        if (need > size) return false;
        if (slash) out[len++] = '/';
        std::memcpy(out + len, name, n);
        len += n;
        out[len] = '\0';
        return true;
    }
    // Windows semantics: "C:\.." is "C:\".
    void up() {
        if (len <= root_len) return;
        size_t cut = len;
        while (cut > 0 && out[cut - 1] != '/') --cut;
        if (cut > 0) --cut;  // drop the slash itself
        // With the root "/g/drive", "/g/drive/a" is cut to 8 characters, the root itself. With the
        // root "/", "/a" is cut to 0 and raised to 1 here.
        if (cut < root_len) cut = root_len;
        if (cut == 0) cut = 1;  // the host root keeps its "/"
        len = cut;
        out[len] = '\0';
    }
    void clear() {
        len = 0;
        if (size > 0) out[0] = '\0';
    }
};

PathStatus fail(PathBuilder& b, PathStatus s) {
    b.clear();
    return s;
}

// A symbolic link at the builder's path is acceptable only when what it
// leads to resolves inside root. A dangling link is refused: creating
// through it would make its target, wherever that is.
bool link_stays_inside(const PathBuilder& b, const std::string& root) {
    if (root == "/") return true;
    std::string target;
    if (!canonical(b.out, &target)) return false;
    return lies_within(root, target.data(), target.size());
}

// Appends one component. Answers kFound, kMissing or a refusal.
PathStatus append_matched(PathBuilder& b, const std::string& root, const char* name, size_t n,
                          bool parent_exists) {
    if (n > kPathComponentMax) return PathStatus::kTooLong;
    size_t parent_len = b.len;
    if (!b.append_component(name, n)) return PathStatus::kTooLong;
    struct stat st;
    // lstat looks at the link itself, so a dangling link counts as existing and reaches the check
    // below instead of passing for a missing name.
    bool exists = ::lstat(b.out, &st) == 0;
    if (!exists && parent_exists) {
        // The parent path, without the slash the append put in (the host
        // root keeps it).
        std::string parent(b.out, parent_len == 0 ? 1 : parent_len);
        std::string match;
        // Takes over the name the folder cache answers in place of the one asked for. The second
        // lstat confirms it on disk and refills st, which the link check reads.
        if (folder_cache_match(parent, std::string(name, n), &match)) {
            b.len = parent_len;
            b.out[b.len] = '\0';
            if (!b.append_component(match.data(), match.size())) return PathStatus::kTooLong;
            exists = ::lstat(b.out, &st) == 0;
        }
    }
    // The missing component stays in the builder, so the caller still gets the full path at which
    // the file could be created.
    if (!exists) return PathStatus::kMissing;
    if (S_ISLNK(st.st_mode) && !link_stays_inside(b, root)) return PathStatus::kEscapes;
    return PathStatus::kFound;
}

// Appends the components of rest (split at the given separators) under root,
// starting from the builder's current contents.
PathStatus append_components(PathBuilder& b, const std::string& root, const char* rest,
                             bool backslash_too) {
    // Components are dropped by ".." lexically, as Windows does, so a missing
    // component that ".." takes away no longer counts.
    u32 depth = 0;
    u32 missing_from = 0;  // depth of the first missing component; 0 = none
    const char* p = rest;
    while (*p) {
        while (*p == '/' || (backslash_too && *p == '\\')) ++p;
        if (!*p) break;
        const char* start = p;
        while (*p && *p != '/' && !(backslash_too && *p == '\\')) ++p;
        size_t n = static_cast<size_t>(p - start);
        if (n == 1 && start[0] == '.') continue;
        if (n == 2 && start[0] == '.' && start[1] == '.') {
            size_t before = b.len;
            b.up();
            // At the root, up() removes nothing and depth must stay as it is. It also stays 0 when
            // ".." climbs above a current folder the walk started from, because those components
            // were never counted.
            if (b.len < before && depth > 0) --depth;
            // For "a\gone\..\b" where only gone is missing, missing_from is 2. The ".." lowers
            // depth to 1, so the mark is dropped and b is looked up on disk again.
            if (missing_from > depth) missing_from = 0;
            continue;
        }
        // Below a missing component there is no folder to search, so the cache is asked only while
        // everything so far exists.
        PathStatus s = append_matched(b, root, start, n, missing_from == 0);
        ++depth;
        if (s == PathStatus::kMissing) {
            if (missing_from == 0) missing_from = depth;
        } else if (s != PathStatus::kFound) {
            return fail(b, s);
        }
    }
    return missing_from == 0 ? PathStatus::kFound : PathStatus::kMissing;
}

// The drive whose folder is the longest prefix of path (the later letter on a
// tie), or -1.
int drive_holding(const char* path, size_t path_len) {
    int best = -1;
    size_t best_len = 0;
    for (u32 i = 0; i < kDriveCount; ++i) {
        const Drive& d = drives[i];
        if (!d.has_folder || !lies_within(d.folder, path, path_len)) continue;
        // With one drive at "/g" and another at "/g/cd", the path "/g/cd/x" belongs to the second,
        // whose folder is longer.
        if (best < 0 || d.folder.size() >= best_len) {
            best = static_cast<int>(i);
            best_len = d.folder.size();
        }
    }
    return best;
}

bool current_folder(std::string* out) {
    char buffer[PATH_MAX];
    if (!::getcwd(buffer, sizeof buffer)) return false;
    *out = buffer;
    return true;
}

// host_path made absolute against the current folder, trailing "/" removed.
bool absolute_host_path(const char* host_path, std::string* out) {
    if (host_path[0] == '/') {
        *out = host_path;
    } else {
        if (!current_folder(out)) return false;
        if (*host_path) {
            if (out->back() != '/') out->push_back('/');
            out->append(host_path);
        }
    }
    while (out->size() > 1 && out->back() == '/') out->pop_back();
    return true;
}

bool copy_file_blocks(const char* from, const char* to) {
    int in = ::open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    int out = ::open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        ::close(in);
        return false;
    }
    // Kept out of the stack because of its 64 KiB, and one per thread so that copies running at
    // the same time do not share it.
    static thread_local char block[64 * 1024];
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(in, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        // write may take fewer bytes than offered, so the rest is offered again until the block is
        // done.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out, block + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                ok = false;
                break;
            }
            done += w;
        }
        if (!ok) break;
    }
    ::close(in);
    ::close(out);
    return ok;
}

// Every missing parent folder of path below root, created with mode 0755.
void make_parents(const char* path, size_t root_len) {
    std::string p(path);
    // Starts behind the root's own slash and stops at each later one. For "/copy/save/a.dat" with
    // the root "/copy", only "/copy/save" is created; the last component is left to the caller.
    for (size_t i = root_len + 1; i < p.size(); ++i) {
        if (p[i] != '/') continue;
        p[i] = '\0';
        ::mkdir(p.c_str(), 0755);
        p[i] = '/';
    }
}

// Follows links and accepts whatever exists and is not a folder, so devices and pipes pass too.
bool is_plain_file(const char* path) {
    struct stat st;
    return ::stat(path, &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

// A null or unresolvable folder removes the drive. The label is left alone, but drive_label hides
// it while there is no folder.
void drive_set(char letter, const char* host_folder) {
    int i = drive_index(letter);
    if (i < 0) return;
    Drive& d = drives[i];
    d.folder.clear();
    d.has_folder = canonical(host_folder, &d.folder);
    if (!d.has_folder) d.folder.clear();
}

void drive_set_labelled(char letter, const char* host_folder, const char* label) {
    int i = drive_index(letter);
    if (i < 0) return;
    drive_set(letter, host_folder);
    Drive& d = drives[i];
    // Zeroing the whole array, one byte longer than strncpy may fill, keeps a label of full length
    // terminated. A null label leaves the drive without one.
    std::memset(d.label, 0, sizeof d.label);
    if (label) std::strncpy(d.label, label, kDriveLabelMax);
}

const char* drive_label(char letter) {
    int i = drive_index(letter);
    if (i < 0 || !drives[i].has_folder || drives[i].label[0] == '\0') return nullptr;
    return drives[i].label;
}

const char* drive_folder(char letter) {
    int i = drive_index(letter);
    if (i < 0 || !drives[i].has_folder) return nullptr;
    return drives[i].folder.c_str();
}

// A label is what marks a CD drive: a letter with a folder but an empty or null label answers
// false.
bool drive_is_cdrom(char letter) { return drive_label(letter) != nullptr; }

u32 drive_mask() {
    u32 mask = 0;
    for (u32 i = 0; i < kDriveCount; ++i) {
        // Bit 0 is A, so folders on A and C give 1 + 4 = 5.
        if (drives[i].has_folder) mask |= 1u << i;
    }
    return mask;
}

u32 path_status_error(PathStatus s) {
    switch (s) {
        case PathStatus::kFound:
            return 0;
        case PathStatus::kMissing:
            return 2;
        case PathStatus::kNoDrive:
            return 3;
        case PathStatus::kTooLong:
            return 206;
        case PathStatus::kEscapes:
            return 5;
    }
    // A value that none of the cases names gets the same answer as kNoDrive.
    return 3;
}

PathStatus path_map(const char* windows_path, char* out, size_t size) {
    if (!out || size == 0) return PathStatus::kTooLong;
    PathBuilder b{out, size};
    b.clear();
    if (!windows_path) return PathStatus::kNoDrive;

    std::string root;
    const char* rest = windows_path;
    int letter = drive_index(windows_path[0]);
    // Every name lands inside some drive's folder, or nowhere.
    if (letter >= 0 && windows_path[1] == ':') {
        if (!drives[letter].has_folder) return PathStatus::kNoDrive;
        root = drives[letter].folder;
        // The walk skips leading separators, so "C:save.dat" starts at the drive's folder just as
        // "C:\save.dat" does.
        rest = windows_path + 2;
    } else if (is_separator(windows_path[0])) {
        if (!drives['C' - 'A'].has_folder) return PathStatus::kNoDrive;
        root = drives['C' - 'A'].folder;
    } else {
        // Relative: from the current folder, held inside the drive that
        // holds it; outside every drive it maps nowhere.
        std::string cwd;
        if (!current_folder(&cwd)) return PathStatus::kNoDrive;
        int d = drive_holding(cwd.data(), cwd.size());
        if (d < 0) return PathStatus::kNoDrive;
        root = drives[d].folder;
        if (!b.assign(cwd.data(), cwd.size())) return fail(b, PathStatus::kTooLong);
    }
    // The builder is already filled for a relative name, which starts at the current folder; the
    // other forms start at the root.
    if (b.len == 0 && !b.assign(root.data(), root.size())) return fail(b, PathStatus::kTooLong);
    // The limit is the drive's folder even for a relative name, so ".." may leave the current
    // folder but not the drive.
    b.root_len = root.size();
    return append_components(b, root, rest, true);
}

bool path_to_host(const char* windows_path, char* out, size_t size) {
    return path_map(windows_path, out, size) == PathStatus::kFound;
}

bool path_to_guest(const char* host_path, char* out, size_t size) {
    if (!out || size == 0) return false;
    out[0] = '\0';
    if (!host_path) return false;
    std::string path;
    if (host_path[0] == '/') {
        path = host_path;
    } else {
        // Without a current folder the name is taken as lying directly under "/".
        if (!current_folder(&path)) path.clear();
        if (path.empty() || path.back() != '/') path.push_back('/');
        path.append(host_path);
    }
    std::string resolved;
    // A path that does not exist cannot be resolved and goes on as it was given.
    if (canonical(path.c_str(), &resolved)) path = resolved;

    std::string guest;
    int d = drive_holding(path.data(), path.size());
    const char* rest = path.c_str();
    if (d >= 0) {
        guest.push_back(static_cast<char>('A' + d));
        guest.push_back(':');
        // Drops the drive's folder and the slashes after it. With D at "/g/cd", "/g/cd/data/a.txt"
        // becomes "D:\data\a.txt" and the folder itself becomes "D:\".
        rest += drives[d].folder == "/" ? 0 : drives[d].folder.size();
        while (*rest == '/') ++rest;
        guest.push_back('\\');
    } else {
        // A letter without a folder, so the name maps nowhere: the guest
        // sees where a thing lies but can never reach it through this name.
        int free_letter = -1;
        for (u32 i = 0; i < kDriveCount && free_letter < 0; ++i)
            if (!drives[i].has_folder) free_letter = static_cast<int>(i);
        if (free_letter < 0) return false;
        guest.push_back(static_cast<char>('A' + free_letter));
        // No backslash is added here because rest still begins with the host's slash: with A free,
        // "/etc/x" becomes "A:\etc\x".
        guest.push_back(':');
    }
    for (const char* p = rest; *p; ++p) guest.push_back(*p == '/' ? '\\' : *p);

    bool fits = guest.size() + 1 <= size;
    // A name that does not fit is still written, cut to size - 1 characters, while the answer is
    // false.
    size_t n = fits ? guest.size() : size - 1;
    std::memcpy(out, guest.data(), n);
    out[n] = '\0';
    return fits;
}

void set_write_overlay(const char* game_folder, const char* copy_folder) {
    // The old pair goes first, and the new one counts only if both folders resolve, so a failed
    // call leaves the overlay off.
    overlay = WriteOverlay{};
    if (!canonical(game_folder, &overlay.game) || !canonical(copy_folder, &overlay.copy)) {
        overlay = WriteOverlay{};
        return;
    }
    overlay.on = true;
}

// Answers 1 when the path has a counterpart in the copy folder, 0 when out holds the place where
// it would be, and -1 when the overlay does not apply or the walk refuses the name.
int overlay_map(const char* host_path, char* out, size_t size) {
    if (out && size > 0) out[0] = '\0';
    if (!overlay.on || !host_path || !out || size == 0) return -1;
    std::string abs;
    if (!absolute_host_path(host_path, &abs)) return -1;
    // Tested before the game folder because the copy may lie inside it, and a path already in the
    // copy must not be mapped a second time.
    if (lies_within(overlay.copy, abs.data(), abs.size())) return -1;
    if (!lies_within(overlay.game, abs.data(), abs.size())) return -1;
    const char* rest = abs.c_str() + (overlay.game == "/" ? 0 : overlay.game.size());

    PathBuilder b{out, size};
    if (!b.assign(overlay.copy.data(), overlay.copy.size())) return -1;
    b.root_len = overlay.copy.size();
    // Host names are split at "/" only, since a backslash is an ordinary character in them.
    PathStatus s = append_components(b, overlay.copy, rest, false);
    if (s == PathStatus::kFound) return 1;
    if (s == PathStatus::kMissing) return 0;
    return -1;
}

PathStatus host_path_status_for_read(const char* windows_path, char* out, size_t size) {
    PathStatus s = path_map(windows_path, out, size);
    if (!overlay.on || !path_status_usable(s)) return s;
    std::string copy(size, '\0');
    // Applies even when the game folder has no such file, so one that exists only in the copy is
    // found. A folder in the copy does not replace the answer from path_map.
    if (overlay_map(out, copy.data(), size) == 1 && is_plain_file(copy.c_str())) {
        std::strcpy(out, copy.c_str());
        return PathStatus::kFound;
    }
    return s;
}

bool host_path_for_read(const char* windows_path, char* out, size_t size) {
    return host_path_status_for_read(windows_path, out, size) == PathStatus::kFound;
}

bool host_path_for_write(const char* windows_path, char* out, size_t size, bool copy_first) {
    PathStatus s = path_map(windows_path, out, size);
    bool answer = s == PathStatus::kFound;
    if (!overlay.on || !path_status_usable(s)) return answer;

    std::string copy(size, '\0');
    int in_copy = overlay_map(out, copy.data(), size);
    if (in_copy < 0) return answer;  // not below the game folder
    if (in_copy == 1 && is_plain_file(copy.c_str())) {
        std::strcpy(out, copy.c_str());
        return true;
    }
    // Opening a file for writing does not create its folders, so those that exist only in the game
    // folder are made in the copy first.
    make_parents(copy.c_str(), overlay.copy.size());
    bool game_file = answer && is_plain_file(out);
    // Has to run while out still names the game's file, because the next step overwrites it with
    // the path in the copy.
    if (copy_first && game_file) copy_file_blocks(out, copy.c_str());
    std::strcpy(out, copy.c_str());
    // A game file that was not to be copied first answers false, as a new file does, though out
    // then names its place in the copy.
    return copy_first && game_file;
}
