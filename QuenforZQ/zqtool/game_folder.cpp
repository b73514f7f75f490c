#include "QuenforZQ/zqtool/game_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "QuenforZQ/zqtool/program_check.h"
#include "runtime/file_write.h"

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string folder_of(const std::string& rel) {
    size_t slash = rel.rfind('/');
    return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

std::string leaf_of(const std::string& rel) {
    size_t slash = rel.rfind('/');
    return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

// The launcher's folder, which holds the journal and Replaced.
std::string support_of(const std::string& journal) {
    return std::filesystem::path(journal).parent_path().string();
}

}  // namespace

std::string folded_name(const std::string& name) {
    std::string out = name;
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool find_name(int folder, const std::string& name, std::string* actual) {
    struct stat st;
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        *actual = name;
        return true;
    }
    if (errno != ENOENT) return false;
    int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
    if (!dir) {
        if (fd >= 0) ::close(fd);
        return false;
    }
    const std::string want = folded_name(name);
    bool found = false;
    while (const dirent* entry = ::readdir(dir)) {
        std::string leaf = entry->d_name;
        if (leaf == "." || leaf == ".." || folded_name(leaf) != want) continue;
        *actual = leaf;
        found = true;
        break;
    }
    ::closedir(dir);
    errno = found ? 0 : ENOENT;
    return found;
}

const CopiedFile* find_listed(const Manifest& list, const std::string& rel,
                              std::string* listed_as) {
    auto exact = list.find(rel);
    if (exact == list.end()) {
        const std::string want = folded_name(rel);
        for (exact = list.begin(); exact != list.end(); ++exact)
            if (folded_name(exact->first) == want) break;
    }
    if (exact == list.end()) return nullptr;
    if (listed_as) *listed_as = exact->first;
    return &exact->second;
}

namespace {

// Whether the spelling other names something in the game folder besides
// the file rel (two spellings an older import left side by side).
bool another_file(const std::string& game, const std::string& other, const std::string& rel) {
    if (other == rel) return false;
    struct stat own, theirs;
    if (::lstat((game + "/" + other).c_str(), &theirs) != 0)
        return !(errno == ENOENT || errno == ENOTDIR);
    if (::lstat((game + "/" + rel).c_str(), &own) != 0) return true;
    // A file system that folds case itself finds the same file.
    return own.st_dev != theirs.st_dev || own.st_ino != theirs.st_ino;
}

}  // namespace

const CopiedFile* listed_file(const std::string& game, const Manifest& list,
                              const std::string& rel) {
    std::string listed_as;
    const CopiedFile* listed = find_listed(list, rel, &listed_as);
    return listed && !another_file(game, listed_as, rel) ? listed : nullptr;
}

namespace {

// The folder rel inside the folder open as root, one part at a time and
// never through a link, each part matched as the game matches it (the
// name as given first, else without regard to case), or with `make` made
// when missing under the name given. Answers a descriptor, or -1 with
// errno (ELOOP or ENOTDIR when a link or a file is on the way).
int open_folder(int root, const std::string& rel, bool make = false) {
    int fd = ::fcntl(root, F_DUPFD_CLOEXEC, 0);
    size_t at = 0;
    while (fd >= 0 && at < rel.size()) {
        size_t slash = rel.find('/', at);
        if (slash == std::string::npos) slash = rel.size();
        std::string part = rel.substr(at, slash - at);
        at = slash + 1;
        std::string actual;
        int error = 0;
        if (make && ::mkdirat(fd, part.c_str(), 0755) != 0 && errno != EEXIST) error = errno;
        if (!make && find_name(fd, part, &actual)) part = actual;
        int next = error ? -1 : ::openat(fd, part.c_str(), kFolderFlags);
        if (!error) error = errno;
        ::close(fd);
        fd = next;
        errno = error;
    }
    return fd;
}

bool in_the_way(int error) { return error == ELOOP || error == ENOTDIR; }

// Removes the folder rel when it is empty, and with `upward` then each
// folder above it, as long as they are empty.
void remove_empty_folders(int root, std::string rel, bool upward) {
    while (!rel.empty()) {
        int parent = open_folder(root, folder_of(rel));
        if (parent < 0) return;
        int r = ::unlinkat(parent, leaf_of(rel).c_str(), AT_REMOVEDIR);
        ::close(parent);
        if (r != 0 || !upward) return;
        rel = folder_of(rel);
    }
}

// Copies the file at from to the new file leaf in the folder parent, with
// its modification time (for a game folder on another file system).
// ECANCELED, and no file, once stop says so.
int copy_into(const std::string& from, int parent, const std::string& leaf,
              const std::function<bool()>& stop = {}) {
    int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return errno;
    int out =
        ::openat(parent, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out < 0) {
        int error = errno;
        ::close(in);
        return error;
    }
    move_step();
    int error = 0;
    char buffer[1 << 16];
    for (;;) {
        if (stop && stop()) {
            error = ECANCELED;
            break;
        }
        ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = errno;
        if (n <= 0) break;
        for (ssize_t put = 0; put < n && !error;) {
            ssize_t w = ::write(out, buffer + put, static_cast<size_t>(n - put));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) error = w < 0 ? errno : EIO;
            put += w > 0 ? w : 0;
        }
        if (error) break;
    }
    struct stat st;
    if (!error && ::fstat(in, &st) == 0) {
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::futimens(out, times);
    }
    if (!error && ::fsync(out) != 0) error = errno;
    if (::close(out) != 0 && !error) error = errno;
    ::close(in);
    if (error) ::unlinkat(parent, leaf.c_str(), 0);
    return error;
}

// The process's start time in clock ticks since boot, to tell it from a
// later process given the same number; empty when it is not running (a
// killed tool its parent has not yet reaped is no longer at work).
std::string process_start(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(in, text);
    // The name in parentheses may hold spaces: the fields count from its end.
    size_t close = text.rfind(')');
    if (close == std::string::npos) return "";
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    for (int i = 3; i <= 22 && fields >> field; ++i) {
        if (i == 3 && (field == "Z" || field == "X")) return "";
        if (i == 22) return field;
    }
    return "";
}

// What the list of copied files holds, in a word: the move has reached its
// end once the list is no longer the one it started from.
std::string fingerprint(const std::string& path) {
    std::string text;
    if (read_own_file(path, &text) != 0) return "none";
    std::uint64_t hash = 14695981039346656037ull;
    for (char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    return std::to_string(text.size()) + ":" + std::to_string(hash);
}

// The journal's folder on disk, so that its name is there before the move.
void sync_folder_of(const std::string& path) {
    int fd = ::open(std::filesystem::path(path).parent_path().c_str(),
                    O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

std::vector<std::string> split_tabs(const std::string& line) {
    std::vector<std::string> fields;
    size_t at = 0;
    for (;;) {
        size_t tab = line.find('\t', at);
        fields.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
        if (tab == std::string::npos) return fields;
        at = tab + 1;
    }
}

// The file leaf in parent is the one the move put there: the staged file
// itself, or its copy (whose time a coarser file system may round).
bool is_ours(int parent, const std::string& leaf, const CopiedFile& staged) {
    struct stat st;
    if (::fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return false;
    CopiedFile now = describe(st);
    std::int64_t apart = now.mtime_ns - staged.mtime_ns;
    return now.size == staged.size && apart < 2000000000 && apart > -2000000000;
}

bool is_there(int parent, const std::string& leaf) {
    struct stat st;
    return ::fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The replaced file old back as leaf. Where the new one is a second name of
// the same file (staged so as the same bytes), a rename would do nothing
// and leave old there: the second name just goes.
void put_back(int parent, const std::string& old, const std::string& leaf) {
    struct stat a, b;
    if (::fstatat(parent, old.c_str(), &a, AT_SYMLINK_NOFOLLOW) == 0 &&
        ::fstatat(parent, leaf.c_str(), &b, AT_SYMLINK_NOFOLLOW) == 0 && a.st_dev == b.st_dev &&
        a.st_ino == b.st_ino)
        ::unlinkat(parent, old.c_str(), 0);
    else
        ::renameat(parent, old.c_str(), parent, leaf.c_str());
}

// Whether the file leaf in parent holds what the file at path holds.
bool same_bytes(const std::string& path, int parent, const std::string& leaf) {
    int a = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    int b = ::openat(parent, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    bool same = a >= 0 && b >= 0 && same_content(a, b);
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
    return same;
}

// Moves (or, across file systems, copies) the file old in parent to the
// path keep under the launcher's folder support, making its folders there
// without following a link. Answers 0 once it is there, or an error number.
int put_aside(int parent, const std::string& old, const std::string& keep,
              const std::string& support) {
    if (keep.rfind(support + "/", 0) != 0) return EINVAL;
    const std::filesystem::path rel = keep.substr(support.size() + 1);
    int top = ::open(support.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top < 0) return errno;
    int folder = open_folder(top, rel.parent_path().string(), true);
    int error = errno;
    ::close(top);
    if (folder < 0) return error;
    const std::string leaf = rel.filename().string();
    error = ::renameat(parent, old.c_str(), folder, leaf.c_str()) == 0 ? 0 : errno;
    if (error == EXDEV) {
        const std::string from = "/proc/self/fd/" + std::to_string(parent) + "/" + old;
        error = copy_into(from, folder, leaf);
    }
    ::close(folder);
    return error;
}

const char kJournalHead[] = "zqtool move 1";

}  // namespace

void move_step() {
    // "K" kills, "K:stop" stops (a tool caught in its move, still alive).
    static const char* const how = std::getenv("ZQTOOL_STOP_AT_STEP");
    static const long stop_at = how ? std::strtol(how, nullptr, 10) : 0L;
    static long step = 0;
    if (stop_at > 0 && ++step == stop_at) ::raise(std::strstr(how, ":stop") ? SIGSTOP : SIGKILL);
}

bool as_copied(const struct stat& st, const CopiedFile& file) {
    CopiedFile now = describe(st);
    return S_ISREG(st.st_mode) && now.size == file.size && now.mtime_ns == file.mtime_ns;
}

GameFolderMove::~GameFolderMove() {
    if (root_ >= 0) ::close(root_);
}

int GameFolderMove::root() {
    if (root_ < 0) {
        std::error_code ec;
        std::filesystem::create_directories(game_, ec);
        // The game folder itself may be a link the user made to put it
        // elsewhere; only what is inside it is never followed.
        root_ = ::open(game_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    return root_;
}

std::string GameFolderMove::hidden(const char* kind) {
    return ".zqtool-" + std::string(kind) + "-" + std::to_string(::getpid()) + "-" +
           std::to_string(counter_++);
}

GameFolderMove::Plan GameFolderMove::plan(const std::string& from, const std::string& rel,
                                          const Manifest& list, std::string* named) {
    auto fail = [&](const std::string& where, int error) {
        error_ = where + ": " + std::strerror(error);
        return Plan::failed;
    };
    *named = rel;
    if (root() < 0) return fail(game_, errno);
    struct stat st;
    if (::lstat(from.c_str(), &st) != 0) return fail(from, errno);
    const CopiedFile staged = describe(st);
    // Names are the game's: without regard to case, so one name stays, the
    // game folder's spelling (or the first source's, for a new one).
    const std::string key = folded_name(rel);
    auto again = file_at_.find(key);
    if (again != file_at_.end()) {
        // The same name in a later source: its copy goes in instead,
        // unchanged still when it has the earlier one's bytes.
        File& earlier = files_[again->second];
        earlier.unchanged = earlier.unchanged && same_bytes(from, AT_FDCWD, earlier.from);
        earlier.from = from;
        earlier.staged = staged;
        *named = files_[again->second].rel;
        return Plan::move;
    }
    auto made_here = folder_made_.find(key);
    if (made_here != folder_made_.end()) {
        clash_ = "the file " + rel + ", as the folder " + made_here->second + " has its name";
        return Plan::clash;
    }
    const std::string folder = folder_of(rel);
    std::string leaf = leaf_of(rel);
    // The folders on the way, as they are or as this import will make them,
    // spelled as they are or will be.
    std::vector<std::string> to_make;
    std::string actual;
    bool fresh = false;
    int parent = ::fcntl(root_, F_DUPFD_CLOEXEC, 0);
    for (size_t at = 0; parent >= 0 && at < folder.size();) {
        size_t slash = folder.find('/', at);
        if (slash == std::string::npos) slash = folder.size();
        std::string part = folder.substr(at, slash - at);
        at = slash + 1;
        const std::string prefix = folded_name(folder.substr(0, slash));
        auto file_here = file_at_.find(prefix);
        if (file_here != file_at_.end()) {
            ::close(parent);
            clash_ = "the folder " + folder.substr(0, slash) + ", as the file " +
                     files_[file_here->second].rel + " has its name";
            return Plan::clash;
        }
        auto made = folder_made_.find(prefix);
        if (made != folder_made_.end()) {
            actual = made->second;
            fresh = true;
            continue;
        }
        if (!fresh) {
            std::string real;
            if (find_name(parent, part, &real)) {
                part = real;
            } else if (errno == ENOENT) {
                fresh = true;
            } else {
                int error = errno;
                ::close(parent);
                return fail(game_ + "/" + (actual.empty() ? part : actual + "/" + part), error);
            }
        }
        actual = actual.empty() ? part : actual + "/" + part;
        if (fresh) {
            to_make.push_back(actual);
            continue;
        }
        int next = ::openat(parent, part.c_str(), kFolderFlags);
        int error = errno;
        ::close(parent);
        parent = next;
        if (parent < 0) {
            if (in_the_way(error)) return Plan::skipped;
            return fail(game_ + "/" + actual, error);
        }
    }
    if (parent < 0) return fail(game_, errno);
    if (!fresh) {
        std::string real;
        if (find_name(parent, leaf, &real)) leaf = real;
    }
    const std::string target = actual.empty() ? leaf : actual + "/" + leaf;
    *named = target;
    File file{from, actual, leaf, target, "", "", "", staged};
    Plan result = Plan::move;
    if (!fresh) {
        int found = ::fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW);
        int error = errno;
        const CopiedFile* listed =
            found == 0 && S_ISREG(st.st_mode) ? listed_file(game_, list, target) : nullptr;
        // Replaced only when it is a copy still as it was copied, or the
        // game's program gone bad (the game never writes it, and the player
        // is told to add the files again), or byte for byte the source's:
        // the game's own file, unchanged, whatever the list says (a list
        // lost or set aside).
        const bool same = found == 0 && S_ISREG(st.st_mode) && same_bytes(from, parent, leaf);
        const bool keep = found == 0 && S_ISREG(st.st_mode) &&
                          !(listed && as_copied(st, *listed)) &&
                          !(actual.empty() && is_program_name(leaf) &&
                            !program_damage(game_ + "/" + target).empty()) &&
                          !same;
        file.unchanged = same;
        ::close(parent);
        if (found != 0 && error != ENOENT) return fail(game_ + "/" + target, error);
        if (found == 0) {
            if (!S_ISREG(st.st_mode)) return Plan::skipped;  // the user's folder or link
            if (keep) {
                if (!listed || replaced_folder_.empty()) return Plan::kept;
                file.keep = replaced_folder_ + "/" + target;
                result = Plan::replace;
            }
            file.old = hidden("old");
        }
    } else if (parent >= 0) {
        ::close(parent);
    }
    file.part = hidden("new");
    for (const std::string& f : to_make) {
        folders_.push_back(f);
        folder_made_.emplace(folded_name(f), f);
    }
    file_at_[key] = files_.size();
    files_.push_back(std::move(file));
    return result;
}

size_t GameFolderMove::unchanged() const {
    return static_cast<size_t>(
        std::count_if(files_.begin(), files_.end(), [](const File& f) { return f.unchanged; }));
}

bool GameFolderMove::unchanged(const std::string& from) const {
    return std::any_of(files_.begin(), files_.end(),
                       [&](const File& f) { return f.unchanged && f.from == from; });
}

bool GameFolderMove::replace_changed_into(const std::string& folder) {
    // Replaced itself is only ever a folder of ours: a link there would
    // take the old copies out of the launcher's folder.
    const std::string replaced = std::filesystem::path(folder).parent_path().string();
    const std::string kind = odd_file_kind(replaced);
    struct stat st;
    if (!kind.empty() && kind != "a folder") {
        error_ = replaced + " is " + kind + ", not a folder";
        return false;
    }
    if (kind.empty() && ::lstat(replaced.c_str(), &st) == 0) {
        error_ = replaced + " is a file, not a folder";
        return false;
    }
    int error = 0;
    replaced_folder_ = free_name(folder, &error);
    if (replaced_folder_.empty()) {
        error_ = folder + ": " + std::strerror(error);
        return false;
    }
    return true;
}

bool GameFolderMove::run(Manifest* list, const std::function<bool()>& stop) {
    auto fail = [&](const std::string& where, int error) {
        error_ = where + ": " + std::strerror(error);
        return false;
    };
    stopped_ = false;
    if (root() < 0) return fail(game_, errno);
    std::string journal = std::string(kJournalHead) + "\nprocess\t" + std::to_string(::getpid()) +
                          "\t" + process_start(::getpid()) + "\nlist\t" + fingerprint(list_) + "\n";
    for (const std::string& folder : folders_) journal += "folder\t" + folder + "\n";
    for (const auto& [key, at] : file_at_) {
        const File& f = files_[at];
        journal += "file\t" + std::to_string(f.staged.size) + "\t" +
                   std::to_string(f.staged.mtime_ns) + "\t" + f.old + "\t" + f.part + "\t" + f.rel +
                   (f.keep.empty() ? "" : "\t" + f.keep) + "\n";
    }
    move_step();
    if (int error = write_file_whole(journal_.c_str(), journal)) {
        error_ = own_write_failure(journal_, error);
        return false;
    }
    sync_folder_of(journal_);
    for (const std::string& folder : folders_) {
        int parent = open_folder(root_, folder_of(folder));
        if (parent < 0) return fail(game_ + "/" + folder_of(folder), errno);
        move_step();
        int made = ::mkdirat(parent, leaf_of(folder).c_str(), 0755);
        int error = errno;
        ::close(parent);
        if (made != 0) return fail(game_ + "/" + folder, error);
        made_.push_back(folder);
    }
    for (const auto& [key, at] : file_at_) {
        // Asked to stop, the move goes no further: what it did is undone.
        if (stop && stop()) {
            stopped_ = true;
            return false;
        }
        File& f = files_[at];
        const std::string target = game_ + "/" + f.rel;
        int parent = open_folder(root_, f.folder);
        if (parent < 0) return fail(game_ + "/" + f.folder, errno);
        auto give_up = [&](int error) {
            ::close(parent);
            stopped_ = error == ECANCELED;
            return fail(target, error);
        };
        if (!f.old.empty()) {
            move_step();
            if (::renameat(parent, f.leaf.c_str(), parent, f.old.c_str()) != 0)
                return give_up(errno);
            f.set_aside = true;
        }
        move_step();
        int error = 0;
        if (::renameat(AT_FDCWD, f.from.c_str(), parent, f.leaf.c_str()) != 0) {
            error = errno;
            if (error == EXDEV) {
                error = copy_into(f.from, parent, f.part, stop);
                move_step();
                if (!error && ::renameat(parent, f.part.c_str(), parent, f.leaf.c_str()) != 0) {
                    error = errno;
                    ::unlinkat(parent, f.part.c_str(), 0);
                }
            }
        }
        struct stat st;
        if (!error && ::fstatat(parent, f.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            error = errno;
        if (error) return give_up(error);
        f.moved = true;
        ::close(parent);
        // One line for the name, in its spelling on disk; a twin of
        // another spelling beside it keeps its own.
        for (auto other = list->begin(); other != list->end();)
            other = other->first != f.rel && folded_name(other->first) == key &&
                            !another_file(game_, other->first, f.rel)
                        ? list->erase(other)
                        : std::next(other);
        (*list)[f.rel] = describe(st);
    }
    // The new names on disk before the list names them.
    std::set<std::string> folders;
    for (const File& f : files_) folders.insert(f.folder);
    for (const std::string& folder : folders) {
        int fd = open_folder(root_, folder);
        if (fd < 0) continue;
        ::fsync(fd);
        ::close(fd);
    }
    return true;
}

void GameFolderMove::undo() {
    if (root_ < 0) return;
    for (auto it = files_.rbegin(); it != files_.rend(); ++it) {
        if (!it->moved && !it->set_aside) continue;
        int parent = open_folder(root_, it->folder);
        if (parent < 0) continue;
        move_step();
        if (it->set_aside)
            put_back(parent, it->old, it->leaf);
        else
            ::unlinkat(parent, it->leaf.c_str(), 0);
        ::close(parent);
    }
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
        move_step();
        remove_empty_folders(root_, *it, false);
    }
    finish();
}

void GameFolderMove::commit() {
    sync_folder_of(list_);  // the new list on disk before the old files go
    for (const File& f : files_) {
        if (!f.set_aside) continue;
        int parent = open_folder(root_, f.folder);
        if (parent < 0) continue;
        move_step();
        // A changed file that was replaced as asked is moved aside, never
        // lost: where it cannot be, it stays.
        if (f.keep.empty() || put_aside(parent, f.old, f.keep, support_of(journal_)) == 0)
            ::unlinkat(parent, f.old.c_str(), 0);
        ::close(parent);
    }
    finish();
}

void GameFolderMove::finish() {
    files_.clear();
    file_at_.clear();
    made_.clear();
    move_step();
    ::unlink(journal_.c_str());
    sync_folder_of(journal_);
}

Recovery recover_move(const std::string& game, const std::string& journal,
                      const std::string& list) {
    std::string text;
    if (int error = read_own_file(journal, &text))
        return error == ENOENT ? Recovery::none : Recovery::failed;
    std::istringstream in(text);
    struct Entry {
        CopiedFile staged;
        std::string old, part, folder, leaf;
        std::string keep;  // where a replaced changed file goes
    };
    std::vector<Entry> files;
    std::vector<std::string> folders;
    std::string line, was_list;
    long pid = 0;
    std::string start;
    if (!std::getline(in, line) || line != kJournalHead) return Recovery::failed;
    while (std::getline(in, line)) {
        std::vector<std::string> f = split_tabs(line);
        std::string rel;
        if (f[0] == "process" && f.size() == 3) {
            pid = std::strtol(f[1].c_str(), nullptr, 10);
            start = f[2];
        } else if (f[0] == "list" && f.size() == 2) {
            was_list = f[1];
        } else if (f[0] == "folder" && f.size() == 2 && safe_relative_path(f[1], &rel) &&
                   rel == f[1]) {
            folders.push_back(rel);
        } else if (f[0] == "file" && (f.size() == 6 || f.size() == 7) &&
                   safe_relative_path(f[5], &rel) && rel == f[5]) {
            Entry e{
                {std::strtoull(f[1].c_str(), nullptr, 10), std::strtoll(f[2].c_str(), nullptr, 10)},
                f[3],
                f[4],
                folder_of(rel),
                leaf_of(rel),
                f.size() == 7 ? f[6] : ""};
            // Only names of the tool's own are ever removed or moved back.
            auto own = [](const std::string& name) {
                return name.empty() ||
                       (name.rfind(".zqtool-", 0) == 0 && name.find('/') == std::string::npos);
            };
            if (!own(e.old) || !own(e.part)) return Recovery::failed;
            // A replaced file is only ever kept in the tool's own folder.
            const std::string replaced = support_of(journal) + "/Replaced";
            if (!e.keep.empty() &&
                (e.keep.rfind(replaced, 0) != 0 || e.keep.find("/..") != std::string::npos ||
                 has_control_character(e.keep)))
                return Recovery::failed;
            files.push_back(std::move(e));
        } else {
            return Recovery::failed;
        }
    }
    if (pid <= 0 || was_list.empty()) return Recovery::failed;
    if ((::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) &&
        (start.empty() || process_start(pid) == start))
        return Recovery::busy;
    // A write of the list or of the journal that was cut off.
    ::unlink((list + ".part").c_str());
    ::unlink((journal + ".part").c_str());
    const bool listed = fingerprint(list) != was_list;
    int root = ::open(game.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root >= 0) {
        for (auto it = files.rbegin(); it != files.rend(); ++it) {
            int parent = open_folder(root, it->folder);
            if (parent < 0) continue;
            if (!it->part.empty()) ::unlinkat(parent, it->part.c_str(), 0);
            if (listed) {
                // The list names the new files: the replaced ones go, but a
                // changed one replaced as asked goes aside.
                if (!it->old.empty() && (it->keep.empty() || !is_there(parent, it->old) ||
                                         put_aside(parent, it->old, it->keep,
                                                   support_of(journal)) == 0))
                    ::unlinkat(parent, it->old.c_str(), 0);
            } else if (!it->old.empty() && is_there(parent, it->old)) {
                if (!is_there(parent, it->leaf) || is_ours(parent, it->leaf, it->staged))
                    put_back(parent, it->old, it->leaf);
            } else if (it->old.empty() && is_ours(parent, it->leaf, it->staged)) {
                ::unlinkat(parent, it->leaf.c_str(), 0);
            }
            ::close(parent);
        }
        if (!listed)
            for (auto it = folders.rbegin(); it != folders.rend(); ++it)
                remove_empty_folders(root, *it, false);
        ::close(root);
    }
    ::unlink(journal.c_str());
    sync_folder_of(journal);
    return listed ? Recovery::finished : Recovery::undone;
}

std::string game_file_path(const std::string& game, const std::string& rel) {
    int fd = ::open(game.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string spelled;
    for (size_t at = 0; fd >= 0;) {
        size_t slash = rel.find('/', at);
        std::string part = rel.substr(at, slash == std::string::npos ? slash : slash - at), real;
        if (find_name(fd, part, &real)) part = real;
        spelled += (spelled.empty() ? "" : "/") + part;
        struct stat st;
        if (slash == std::string::npos) {
            bool there =
                ::fstatat(fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
            ::close(fd);
            return there ? game + "/" + spelled : std::string();
        }
        int next = ::openat(fd, part.c_str(), kFolderFlags);
        ::close(fd);
        fd = next;
        at = slash + 1;
    }
    return "";
}

bool same_content(int a, int b) {
    struct stat sa, sb;
    if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0 || !S_ISREG(sa.st_mode) ||
        !S_ISREG(sb.st_mode) || sa.st_size != sb.st_size)
        return false;
    if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino) return true;
    std::vector<char> one(1 << 16), two(1 << 16);
    for (off_t at = 0;;) {
        ssize_t n = ::pread(a, one.data(), one.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return at == sa.st_size;
        for (ssize_t got = 0; got < n;) {
            ssize_t m = ::pread(b, two.data() + got, static_cast<size_t>(n - got), at + got);
            if (m < 0 && errno == EINTR) continue;
            if (m <= 0) return false;
            got += m;
        }
        if (std::memcmp(one.data(), two.data(), static_cast<size_t>(n)) != 0) return false;
        at += n;
    }
}

Removal remove_copied(const std::string& game, const std::string& rel, const CopiedFile& file,
                      int* error) {
    int root = ::open(game.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) {
        *error = errno;
        return errno == ENOENT ? Removal::gone : Removal::failed;
    }
    const std::string folder = folder_of(rel);
    int parent = open_folder(root, folder);
    if (parent < 0) {
        *error = errno;
        ::close(root);
        // A link or a file of the user's where a folder of ours was: what
        // it leads to is not in the game folder, and no copy of ours is.
        return errno == ENOENT || in_the_way(errno) ? Removal::gone : Removal::failed;
    }
    struct stat st;
    Removal result = Removal::removed;
    std::string leaf = leaf_of(rel), actual;
    if (find_name(parent, leaf, &actual)) leaf = actual;
    if (::fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        *error = errno;
        result = errno == ENOENT ? Removal::gone : Removal::failed;
    } else {
        // Changed since it was copied: the game's own (settings, saves).
        if (!as_copied(st, file)) {
            result = Removal::changed;
        } else if (::unlinkat(parent, leaf.c_str(), 0) != 0) {
            *error = errno;
            result = Removal::failed;
        }
    }
    ::close(parent);
    if (result == Removal::removed) remove_empty_folders(root, folder, true);
    ::close(root);
    return result;
}
