#include "QuenforZQ/zqtool/game_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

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

// The folder rel inside the folder open as root, one part at a time and
// never through a link; made when `made` is given (each new folder added to
// it). Answers a descriptor, or -1 with errno (ELOOP or ENOTDIR when a link
// or a file is on the way).
int open_folder(int root, const std::string& rel, std::vector<std::string>* made) {
    int fd = ::fcntl(root, F_DUPFD_CLOEXEC, 0);
    size_t at = 0;
    while (fd >= 0 && at < rel.size()) {
        size_t slash = rel.find('/', at);
        if (slash == std::string::npos) slash = rel.size();
        std::string part = rel.substr(at, slash - at);
        at = slash + 1;
        int next = ::openat(fd, part.c_str(), kFolderFlags);
        if (next < 0 && errno == ENOENT && made) {
            if (::mkdirat(fd, part.c_str(), 0755) == 0) made->push_back(rel.substr(0, slash));
            next = ::openat(fd, part.c_str(), kFolderFlags);
        }
        int error = errno;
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
        int parent = open_folder(root, folder_of(rel), nullptr);
        if (parent < 0) return;
        int r = ::unlinkat(parent, leaf_of(rel).c_str(), AT_REMOVEDIR);
        ::close(parent);
        if (r != 0 || !upward) return;
        rel = folder_of(rel);
    }
}

// Copies the file at from to the new file leaf in the folder parent, with
// its modification time (for a game folder on another file system).
int copy_into(const std::string& from, int parent, const std::string& leaf) {
    int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return errno;
    int out =
        ::openat(parent, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out < 0) {
        int error = errno;
        ::close(in);
        return error;
    }
    int error = 0;
    char buffer[1 << 16];
    for (;;) {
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

}  // namespace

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

GameFolderMove::Result GameFolderMove::move(const std::string& from, const std::string& rel,
                                            CopiedFile* now) {
    auto fail = [&](const std::string& where, int error) {
        error_ = where + ": " + std::strerror(error);
        return Result::failed;
    };
    if (root() < 0) return fail(game_, errno);
    const std::string folder = folder_of(rel), leaf = leaf_of(rel);
    int parent = open_folder(root_, folder, &made_);
    if (parent < 0) {
        if (in_the_way(errno)) return Result::skipped;
        return fail(game_ + "/" + folder, errno);
    }
    struct stat st;
    Done done{folder, leaf, ""};
    const std::string target = game_ + "/" + rel;
    if (::fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISREG(st.st_mode)) {
            ::close(parent);
            return Result::skipped;  // never replace the user's folders or links
        }
        done.old = hidden("old");
        if (::renameat(parent, leaf.c_str(), parent, done.old.c_str()) != 0) {
            int error = errno;
            ::close(parent);
            return fail(target, error);
        }
    }
    int error = 0;
    if (::renameat(AT_FDCWD, from.c_str(), parent, leaf.c_str()) != 0) {
        error = errno;
        if (error == EXDEV) {
            std::string part = hidden("new");
            error = copy_into(from, parent, part);
            if (!error && ::renameat(parent, part.c_str(), parent, leaf.c_str()) != 0) {
                error = errno;
                ::unlinkat(parent, part.c_str(), 0);
            }
        }
    }
    if (!error && ::fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) error = errno;
    if (error) {
        if (!done.old.empty()) ::renameat(parent, done.old.c_str(), parent, leaf.c_str());
        ::close(parent);
        return fail(target, error);
    }
    ::close(parent);
    *now = describe(st);
    done_.push_back(std::move(done));
    return Result::moved;
}

void GameFolderMove::undo() {
    if (root_ < 0) return;
    for (auto it = done_.rbegin(); it != done_.rend(); ++it) {
        int parent = open_folder(root_, it->folder, nullptr);
        if (parent < 0) continue;
        if (!it->old.empty())
            ::renameat(parent, it->old.c_str(), parent, it->leaf.c_str());
        else
            ::unlinkat(parent, it->leaf.c_str(), 0);
        ::close(parent);
    }
    done_.clear();
    for (auto it = made_.rbegin(); it != made_.rend(); ++it)
        remove_empty_folders(root_, *it, false);
    made_.clear();
}

void GameFolderMove::commit() {
    for (const Done& d : done_) {
        if (d.old.empty()) continue;
        int parent = open_folder(root_, d.folder, nullptr);
        if (parent < 0) continue;
        ::unlinkat(parent, d.old.c_str(), 0);
        ::close(parent);
    }
    done_.clear();
    made_.clear();
}

Removal remove_copied(const std::string& game, const std::string& rel, const CopiedFile& file,
                      int* error) {
    int root = ::open(game.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) {
        *error = errno;
        return errno == ENOENT ? Removal::gone : Removal::failed;
    }
    const std::string folder = folder_of(rel), leaf = leaf_of(rel);
    int parent = open_folder(root, folder, nullptr);
    if (parent < 0) {
        *error = errno;
        ::close(root);
        // A link or a file of the user's where a folder of ours was: what
        // it leads to is not in the game folder, and no copy of ours is.
        return errno == ENOENT || in_the_way(errno) ? Removal::gone : Removal::failed;
    }
    struct stat st;
    Removal result = Removal::removed;
    if (::fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        *error = errno;
        result = errno == ENOENT ? Removal::gone : Removal::failed;
    } else {
        CopiedFile now = describe(st);
        // Changed since it was copied: the game's own (settings, saves).
        if (!S_ISREG(st.st_mode) || now.size != file.size || now.mtime_ns != file.mtime_ns) {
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
