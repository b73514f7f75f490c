#include "QuenforZQ/model/game_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "QuenforZQ/model/paths.h"

namespace {

const char kPlayedFromWindow[] =
    "The game is already being played from another Quenfor: ZQ window.";
const char kPlayedFromCommand[] =
    "The game is already being played from another quenfor-zq command.";
const char kChangedFromWindow[] = "Another Quenfor: ZQ window is changing the game files.";
const char kChangedFromCommand[] = "Another quenfor-zq command is changing the game files.";
const char kChangedByTool[] = "A zqtool command is changing the game files.";
const char kUnknownHolder[] =
    "Another Quenfor: ZQ launcher is playing the game or changing its files (which one is not "
    "known).";
const char kFallbackPrefix[] = "quenfor-zq-";

const char* holder_word(GameLock::Holder holder) {
    switch (holder) {
        case GameLock::Holder::window:
            return "window";
        case GameLock::Holder::command:
            return "command";
        case GameLock::Holder::tool:
            break;
    }
    return "tool";
}

// The holder's line: its use, a space, its kind of launcher.
QByteArray holder_line(GameLock::Use use, GameLock::Holder holder) {
    return QByteArray(use == GameLock::Use::play ? "play" : "change") + " " + holder_word(holder) +
           "\n";
}

// A holder whose line cannot be read (not yet written, or a lock without
// room for one) is not known.
QString refusal(const QByteArray& line) {
    const QByteArray kind = line.trimmed();
    const bool play = kind.startsWith("play "), change = kind.startsWith("change ");
    if (play && kind.endsWith(" window")) return kPlayedFromWindow;
    if (play && kind.endsWith(" command")) return kPlayedFromCommand;
    if (change && kind.endsWith(" window")) return kChangedFromWindow;
    if (change && kind.endsWith(" command")) return kChangedFromCommand;
    if (change && kind.endsWith(" tool")) return kChangedByTool;
    return kUnknownHolder;
}

// FNV-1a: a name for the fallback that every launcher of this state folder
// computes alike.
std::string name_hash(const QByteArray& text) {
    unsigned long long hash = 14695981039346656037ull;
    for (char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    char out[17];
    std::snprintf(out, sizeof out, "%016llx", hash);
    return out;
}

// A place the lock may be: opened without following a link or waiting on
// a pipe, and only as what it must be. Answers the descriptor, or -1 with
// errno; *writable tells whether the holder's line can go in.
int open_place(const QByteArray& path, bool folder, bool* writable) {
    *writable = false;
    const int common = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    int fd = -1;
    if (folder) {
        fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | common);
    } else {
        fd = ::open(path.constData(), O_RDWR | O_CREAT | common, 0644);
        *writable = fd >= 0;
        // A lock file that is there but read-only still locks.
        if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM))
            fd = ::open(path.constData(), O_RDONLY | common);
    }
    if (fd < 0) return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))) {
        ::close(fd);
        errno = folder ? ENOTDIR : EINVAL;
        return -1;
    }
    return fd;
}

}  // namespace

QString GameLock::fallback(const QString& folder) {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!QDir::isAbsolutePath(runtime)) return QString();
    const QByteArray name = QFile::encodeName(QDir::cleanPath(QDir(folder).absolutePath()));
    return runtime + "/" + kFallbackPrefix + QString::fromStdString(name_hash(name)) + ".lock";
}

bool GameLock::is_lock(int fd) {
    char link[4096];
    ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
    if (n <= 0) return false;
    link[n] = '\0';
    std::string path(link);
    std::string leaf = path.substr(path.rfind('/') + 1);
    struct stat st;
    if (::fstat(fd, &st) != 0) return false;
    if (S_ISDIR(st.st_mode)) return leaf == kFolderName;
    if (!S_ISREG(st.st_mode)) return false;
    return leaf == "launcher.lock" || (leaf.rfind(kFallbackPrefix, 0) == 0 && leaf.size() > 5 &&
                                       leaf.compare(leaf.size() - 5, 5, ".lock") == 0);
}

GameLock::Result GameLock::take_as(const QString& folder, Use use, Holder holder,
                                   bool make_folder) {
    release();
    refused_.clear();
    held_place_.reset();
    held_for_play_.reset();
    if (make_folder) {
        QDir().mkpath(folder);
    } else if (!QFileInfo(folder).isDir()) {
        refused_ = "The folder of the game's lock " + folder + " is not there.";
        return Result::unavailable;
    }
    const Place places[] = {{file(folder), false}, {data_, true}, {fallback(folder), false}};
    QString first_failure;
    for (const Place& place : places) {
        if (place.path.isEmpty()) continue;
        bool writable = false;
        if (place.folder) QDir().mkpath(place.path);
        int fd = open_place(QFile::encodeName(place.path), place.folder, &writable);
        int error = errno;
        int locked = -1;
        if (fd >= 0) {
            while ((locked = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
            }
            error = errno;
        }
        if (fd >= 0 && locked != 0 && error == EWOULDBLOCK) {
            turned_away(fd, place.folder);
            return Result::held;
        }
        if (fd >= 0 && locked == 0) {
            // The places after this one are held too: a launcher for which
            // this one cannot be opened (its file made or set right since,
            // or not yet) takes one of those and is turned away there, and
            // one that took one of those before turns this one away now.
            if (!hold_later(&place + 1, std::end(places), fd)) return Result::held;
            // Only the holder writes the line, and only while it holds the
            // lock.
            if (writable && ::ftruncate(fd, 0) == 0) {
                QByteArray line = holder_line(use, holder);
                ssize_t written =
                    ::pwrite(fd, line.constData(), static_cast<size_t>(line.size()), 0);
                (void)written;  // a holder without its line is still the holder
            }
            fd_ = fd;
            return Result::taken;
        }
        if (fd >= 0) ::close(fd);
        if (first_failure.isEmpty())
            first_failure = place.path + ": " +
                            (error == EINVAL ? QString("not a file")
                                             : QString::fromLocal8Bit(std::strerror(error)));
    }
    refused_ = "The lock that keeps a second launcher off the game cannot be taken (" +
               first_failure + "), nor anywhere else. Nothing was done.";
    return Result::unavailable;
}

bool GameLock::hold_later(const Place* from, const Place* end, int taken) {
    for (const Place* place = from; place != end; ++place) {
        if (place->path.isEmpty()) continue;
        bool writable = false;
        if (place->folder) QDir().mkpath(place->path);
        int fd = open_place(QFile::encodeName(place->path), place->folder, &writable);
        if (fd < 0) continue;  // nobody can hold what cannot be opened
        int locked;
        while ((locked = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
        }
        if (locked == 0) {
            later_.push_back(fd);
            continue;
        }
        const int error = errno;
        if (error != EWOULDBLOCK) {
            ::close(fd);
            continue;
        }
        turned_away(fd, place->folder);
        ::close(taken);
        for (int held : later_) ::close(held);
        later_.clear();
        return false;
    }
    return true;
}

void GameLock::turned_away(int fd, bool folder) {
    char buffer[64];
    ssize_t n = folder ? -1 : ::pread(fd, buffer, sizeof buffer, 0);
    const QByteArray line(buffer, n > 0 ? static_cast<qsizetype>(n) : 0);
    refused_ = refusal(line);
    held_for_play_.reset();
    if (line.startsWith("play ") || line.startsWith("change "))
        held_for_play_ = line.startsWith("play ");
    struct stat st;
    held_place_.reset();
    if (::fstat(fd, &st) == 0) held_place_ = HeldPlace{st.st_dev, st.st_ino};
    ::close(fd);
}

void GameLock::release() {
    for (int fd : later_) ::close(fd);
    later_.clear();
    if (fd_ < 0) return;
    // Closing drops our hold; a helper that inherited the lock keeps it.
    ::close(fd_);
    fd_ = -1;
}
