#include "QuenforZQ/model/game_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QRegularExpression>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "QuenforZQ/model/set_aside.h"

namespace game_log {
namespace {

// The lines the host writes at one of its ends, and only those: a fault or
// the watchdog (and the state line after either), the host's own crash (its
// call chain after it is routine), a fatal error (an import
// no shim serves among them), a program it cannot find, read or map, no
// window, and the program's own end. Every other line is routine.
const char* const kEndLines[] = {
    "^\\[host\\] signal \\d+ at host address ",
    "^\\[host\\] the game host itself crashed: ",
    "^\\[host\\] (fault|watchdog): in sub_",
    "^\\[win32hle\\] FATAL: ",
    "^\\[win32hle\\] (ExitProcess|TerminateProcess|FatalAppExitA|RaiseException)\\b",
    "^\\[pe\\] (not MZ|not a PE32|bad |a section lies |the entry point lies |map @|cannot read )",
    "^cannot map ",
    "^no memory for the code index$",
    "^\\[screen\\] (no window can be opened|SDL|window|renderer): ",
    "^no (game |disc )?folder at ",
    "^no \\S+ in ",
    "^cannot enter ",
    "^guest command line longer than ",
    "^\\[host\\] unknown option ",
    "^entry returned eax=",
};

// A screen settings file is four short lines; the host reads none larger.
constexpr qint64 kScreenSettingsMost = 65536;

bool tells_the_end(const QString& line) {
    static const std::vector<QRegularExpression> kEnds = [] {
        std::vector<QRegularExpression> out;
        for (const char* pattern : kEndLines) out.emplace_back(QString::fromLatin1(pattern));
        return out;
    }();
    for (const QRegularExpression& end : kEnds)
        if (line.contains(end)) return true;
    return false;
}

// A line of the log made fit for one line of the banner.
QString tidied(QString line) {
    constexpr qsizetype kLongest = 300;
    for (QChar& c : line)
        if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format) c = u' ';
    line = line.trimmed();
    if (line.size() > kLongest) line = line.first(kLongest) + QString::fromUtf8("\u2026");
    return line;
}

// Whether a new, empty log can take the host's first lines: a full disk
// still lets the file be made, and the host's writes would be lost without a
// word. 0, or why not.
int log_room(int fd) {
    constexpr off_t kFirstLines = 4096;
    int error = ::posix_fallocate(fd, 0, kFirstLines);
    ::ftruncate(fd, 0);
    // A file system that cannot reserve space says so; it may still write.
    if (error == EOPNOTSUPP || error == EINVAL) return 0;
    return error;
}

}  // namespace

NewLog start(const LauncherPaths& paths) {
    // The reason given is the one of the step that failed: a log folder
    // that could not be made (a read-only home) is why the log is not
    // there, not the missing folder the log's own open then meets.
    std::error_code made;
    std::filesystem::create_directories(QFile::encodeName(paths.logs).toStdString(), made);
    // The old log is replaced, never written through: a link planted in
    // its place is removed, not followed.
    QByteArray log = QFile::encodeName(paths.game_log());
    // The previous run's log is kept beside the new one: the run that
    // went wrong is still there after one more try.
    QByteArray previous = QFile::encodeName(paths.previous_game_log());
    // Something there that is not a log (a folder) goes aside, and
    // the log before is kept all the same.
    set_aside_odd(previous.toStdString());
    int unlink_error = 0;
    if (::rename(log.constData(), previous.constData()) != 0 && errno != ENOENT)
        unlink_error = ::unlink(log.constData()) == 0 || errno == ENOENT ? 0 : errno;
    int log_fd =
        ::open(log.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    int log_error = log_fd >= 0 ? log_room(log_fd) : errno;
    if (log_fd < 0 && unlink_error) log_error = unlink_error;
    if (log_fd < 0 && log_error == ENOENT && made) log_error = made.value();
    if (log_error && log_fd >= 0) {
        ::close(log_fd);
        log_fd = -1;
        ::unlink(log.constData());
    }
    return {log_fd, log_error};
}

QString last_line(const QString& path) {
    constexpr qint64 kTail = 65536;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    qint64 size = file.size();
    if (size > kTail) file.seek(size - kTail);
    QString text = QString::fromUtf8(file.read(kTail));
    QStringList lines = text.split(u'\n');
    for (QString& line : lines) line = tidied(line);
    lines.removeAll(QString());
    for (qsizetype i = lines.size() - 1; i >= 0; --i) {
        if (!tells_the_end(lines[i])) continue;
        if (i > 0 && lines[i].startsWith("cannot map ") && lines[i - 1].startsWith("[pe] ") &&
            tells_the_end(lines[i - 1]))
            return lines[i - 1] + "\n" + lines[i];
        return lines[i];
    }
    return {};
}

QString host_crash_place(const QString& line) {
    static const QRegularExpression kCrash(
        "^\\[host\\] the game host itself crashed: signal \\d+ \\([^)]*\\) in (.+), not in the "
        "game's code$");
    const QRegularExpressionMatch match = kCrash.match(line);
    return match.hasMatch() ? match.captured(1) : QString();
}

bool starts_full_screen(const QString& path) {
    struct stat st;
    // A pipe or a device is never opened.
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return true;
    const QByteArray text = file.read(kScreenSettingsMost + 1);
    if (text.size() > kScreenSettingsMost) return true;
    constexpr qsizetype kPiece = 127;
    bool full = true;
    for (qsizetype at = 0; at < text.size();) {
        qsizetype n = 0;
        while (n < kPiece && at + n < text.size())
            if (text[at + n++] == '\n') break;
        QByteArray piece = text.mid(at, n);
        at += n;
        const qsizetype end = piece.indexOf('\0');
        if (end >= 0) piece.truncate(end);
        for (char stop : {'\r', '\n'})
            if (piece.contains(stop)) piece.truncate(piece.indexOf(stop));
        if (piece.startsWith("fullscreen="))
            full = std::strtol(piece.constData() + 11, nullptr, 10) != 0;
    }
    return full;
}

}  // namespace game_log
