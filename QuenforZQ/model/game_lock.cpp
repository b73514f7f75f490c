#include "QuenforZQ/model/game_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <cerrno>

namespace {

const char kPlayedFromWindow[] =
    "The game is already being played from another Quenfor: ZQ window.";
const char kPlayedFromCommand[] =
    "The game is already being played from another quenfor-zq command.";
const char kChangedFromWindow[] = "Another Quenfor: ZQ window is changing the game files.";
const char kChangedFromCommand[] = "Another quenfor-zq command is changing the game files.";

// The holder's line: its use, a space, its kind of launcher.
QByteArray holder_line(GameLock::Use use, bool window) {
    return QByteArray(use == GameLock::Use::play ? "play" : "change") + " " +
           (window ? "window" : "command") + "\n";
}

// A holder that has not written its line yet reads as one changing files
// from a window.
QString refusal(const QByteArray& line) {
    bool play = line.startsWith("play ");
    bool command = line.trimmed().endsWith(" command");
    if (play) return command ? kPlayedFromCommand : kPlayedFromWindow;
    return command ? kChangedFromCommand : kChangedFromWindow;
}

}  // namespace

GameLock::Result GameLock::take(const QString& folder, Use use, bool window, bool make_folder) {
    release();
    refused_.clear();
    if (make_folder) QDir().mkpath(folder);
    QByteArray path = QFile::encodeName(file(folder));
    int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return Result::unavailable;
    int locked;
    while ((locked = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (locked != 0) {
        int error = errno;
        if (error != EWOULDBLOCK) {
            ::close(fd);
            return Result::unavailable;
        }
        char buffer[64];
        ssize_t n = ::pread(fd, buffer, sizeof buffer, 0);
        ::close(fd);
        refused_ = refusal(QByteArray(buffer, n > 0 ? static_cast<qsizetype>(n) : 0));
        return Result::held;
    }
    // Only the holder writes the line, and only while it holds the lock.
    QByteArray line = holder_line(use, window);
    if (::ftruncate(fd, 0) == 0) {
        ssize_t written = ::pwrite(fd, line.constData(), static_cast<size_t>(line.size()), 0);
        (void)written;  // a holder without its line is still the holder
    }
    fd_ = fd;
    return Result::taken;
}

void GameLock::release() {
    if (fd_ < 0) return;
    // Closing drops our hold; a helper that inherited the lock keeps it.
    ::close(fd_);
    fd_ = -1;
}
