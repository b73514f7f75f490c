/*
 * Keeps a small text record of the running game host in the state folder and matches it against
 * /proc. A process is known by its id together with its start time, so a record stays tied to one
 * process even when the kernel gives the id out again. Writing goes through a temporary file and a
 * rename. Reading passes only a record of the current boot, after which the process itself is
 * checked for being alive and, where the caller names a program, for running it. Nothing is
 * cached: each question reads the files anew.
 */
#include "QuenforZQ/model/host_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <cerrno>
#include <cstdlib>

#include "QuenforZQ/model/set_aside.h"

namespace {

// A small file read whole, or empty; never more than limit bytes.
QByteArray read_small(const QByteArray& path, qsizetype limit = 4096) {
    // O_NONBLOCK keeps the open from waiting on a pipe, and O_NOFOLLOW makes it fail on a link as
    // the last part of the path.
    int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return {};
    QByteArray text(limit, '\0');
    qsizetype got = 0;
    // Files under /proc report no useful size, so reading goes on until the end, an error or the
    // limit; after an error, what was read so far is returned.
    while (got < limit) {
        ssize_t n = ::read(fd, text.data() + got, static_cast<size_t>(limit - got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += n;
    }
    ::close(fd);
    text.truncate(got);
    return text;
}

// A record's most: a log path as long as the system allows, each of its
// bytes written as three, with the rest.
constexpr qsizetype kRecordMost = 3 * 4096 + 1024;

// Empty when it cannot be read: write then stores a bare "boot" line, which load never accepts.
QByteArray boot_id() { return read_small("/proc/sys/kernel/random/boot_id").trimmed(); }

// Digits only, since toULongLong would also take signs and blanks. The largest 64-bit value has 20
// digits, and a 20-digit number above it is caught by ok.
bool read_number(const QByteArray& text, unsigned long long* value) {
    if (text.isEmpty() || text.size() > 20) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    bool ok = false;
    *value = text.toULongLong(&ok);
    return ok;
}

// Expects the line's name and two numbers: "host 1234 56789" gives pid 1234 with start 56789. Pid
// 0 and anything too large for a positive pid_t are refused.
std::optional<ProcessId> read_id(const QList<QByteArray>& words) {
    unsigned long long pid = 0, start = 0;
    if (words.size() != 3 || !read_number(words[1], &pid) || !read_number(words[2], &start) ||
        pid == 0 || pid > 0x7fffffff)
        return std::nullopt;
    return ProcessId{static_cast<pid_t>(pid), start};
}

QByteArray id_line(const char* name, const ProcessId& id) {
    return QByteArray(name) + " " + QByteArray::number(static_cast<qlonglong>(id.pid)) + " " +
           QByteArray::number(id.start) + "\n";
}

}  // namespace

// The identity of whatever runs under pid at this moment, or none when it is gone, unreadable or
// already ended.
std::optional<ProcessId> process_now(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    QByteArray stat = read_small("/proc/" + QByteArray::number(pid) + "/stat");
    // The name in brackets may hold blanks and brackets: the fields are
    // counted from its last closing one, the state being field 3.
    qsizetype close = stat.lastIndexOf(')');
    if (close < 0) return std::nullopt;
    QList<QByteArray> fields = stat.mid(close + 1).simplified().split(' ');
    // Field 22 is the start time; as the list begins at field 3, it sits at index 19.
    constexpr qsizetype kStartTime = 22 - 3;
    unsigned long long start = 0;
    if (fields.size() <= kStartTime || !read_number(fields[kStartTime], &start))
        return std::nullopt;
    // A process that has ended and waits to be reaped runs no more.
    if (fields[0] == "Z" || fields[0] == "X") return std::nullopt;
    return ProcessId{pid, start};
}

// The parent is field 4, index 1 here. Answers 0 when it cannot be told; unlike process_now, it
// also answers for a process waiting to be reaped.
pid_t parent_of(pid_t pid) {
    QByteArray stat = read_small("/proc/" + QByteArray::number(pid) + "/stat");
    qsizetype close = stat.lastIndexOf(')');
    if (close < 0) return 0;
    QList<QByteArray> fields = stat.mid(close + 1).simplified().split(' ');
    unsigned long long parent = 0;
    if (fields.size() < 2 || !read_number(fields[1], &parent) || parent > 0x7fffffff) return 0;
    return static_cast<pid_t>(parent);
}

// No process at all compares unequal, and so does a newer process that got the same id, by its
// start time.
bool still_runs(const ProcessId& id) { return process_now(id.pid) == id; }

bool runs_program(pid_t pid, const QString& program) {
    const QByteArray exe = "/proc/" + QByteArray::number(pid) + "/exe";
    struct stat running, file;
    const QByteArray path = QFile::encodeName(program);
    if (::stat(exe.constData(), &running) != 0) return false;
    // Device and inode settle it first, whatever path or link the program was started through.
    if (::stat(path.constData(), &file) == 0 && running.st_dev == file.st_dev &&
        running.st_ino == file.st_ino)
        return true;
    // The program's file may have been replaced or removed while it runs, as an update does. The
    // kernel then shows "/opt/x/host (deleted)", so the 10-character ending is cut and the paths
    // are compared.
    char link[4096];
    ssize_t n = ::readlink(exe.constData(), link, sizeof link - 1);
    if (n <= 0) return false;
    QByteArray name(link, n);
    if (name.endsWith(" (deleted)")) name.chop(10);
    // Only the folder is made canonical, because the file itself may no longer exist; an empty
    // answer means the folder is gone too.
    const QString canonical = QFileInfo(QFileInfo(program).absolutePath()).canonicalFilePath();
    return !canonical.isEmpty() &&
           name == QFile::encodeName(canonical + "/" + QFileInfo(program).fileName());
}

// Finds the processes running program whose descriptor 3 is open on the given file, such as the
// held place GameLock reports. Processes that cannot be looked into are passed over.
std::vector<ProcessId> hosts_holding(const QString& program, dev_t device, ino_t inode) {
    std::vector<ProcessId> found;
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        // Entries that are not wholly a number, such as "self", are no processes.
        if (pid <= 0 || *end) continue;
        const QByteArray lock = "/proc/" + QByteArray(entry->d_name) + "/fd/3";
        struct stat st;
        if (::stat(lock.constData(), &st) != 0 || st.st_dev != device || st.st_ino != inode)
            continue;
        if (!runs_program(static_cast<pid_t>(pid), program)) continue;
        if (std::optional<ProcessId> id = process_now(static_cast<pid_t>(pid)))
            found.push_back(*id);
    }
    ::closedir(proc);
    return found;
}

namespace host_record {

QString file(const QString& folder) { return folder + "/game.pid"; }

// Puts the record in place whole or leaves the earlier one as it was; false when any step fails.
bool write(const QString& folder, const HostRecord& record) {
    QByteArray text = id_line("host", record.host);
    if (record.launcher) text += id_line("launcher", *record.launcher);
    text += "boot " + boot_id() + "\n";
    if (record.stopped) text += "stopped\n";
    // One word whatever the path holds: blanks and line ends too.
    if (!record.log.isEmpty())
        text += "log " + QFile::encodeName(record.log).toPercentEncoding() + "\n";
    QByteArray path = QFile::encodeName(file(folder));
    // A part of this writer's own: two launchers may write at once, and one
    // must neither remove nor publish the other's half-written part.
    QByteArray part = path + ".part.XXXXXX";
    // mkostemp fills in the X's in part itself, and makes the file readable by its owner alone
    // until fchmod opens it to others.
    int fd = ::mkostemp(part.data(), O_CLOEXEC);
    if (fd < 0) return false;
    ::fchmod(fd, 0644);
    qsizetype done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.constData() + done, static_cast<size_t>(text.size() - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += n;
    }
    // The data must reach the disk before the rename, or a power cut could leave an empty record
    // under the final name.
    bool whole = done == text.size() && ::fsync(fd) == 0;
    // close comes first in the condition so that the descriptor is closed even after a failed
    // write.
    whole = ::close(fd) == 0 && whole;
    if (whole && ::rename(part.constData(), path.constData()) == 0) return true;
    ::unlink(part.constData());
    return false;
}

std::optional<HostRecord> load(const QString& folder) {
    HostRecord record;
    bool host = false, this_boot = false;
    const QByteArray boot = boot_id();
    const QByteArray text = read_small(QFile::encodeName(file(folder)), kRecordMost);
    QList<QByteArray> lines = text.split('\n');
    // A line cut short by the limit is not read.
    if (text.size() == kRecordMost) lines.removeLast();
    // Lines may come in any order and unknown ones are ignored, but a record needs both a valid
    // host line and this boot's id.
    for (const QByteArray& line : lines) {
        QList<QByteArray> words = line.simplified().split(' ');
        if (words[0] == "host") {
            std::optional<ProcessId> id = read_id(words);
            if (!id) return std::nullopt;
            record.host = *id;
            host = true;
        } else if (words[0] == "launcher") {
            // A malformed launcher line only leaves the launcher unknown, while a malformed host
            // line voids the record.
            record.launcher = read_id(words);
        } else if (words[0] == "boot") {
            // Ids and start times begin anew with every boot.
            this_boot = words.size() == 2 && !boot.isEmpty() && words[1] == boot;
        } else if (words[0] == "stopped") {
            record.stopped = true;
        } else if (words[0] == "log" && words.size() == 2) {
            const QString log = QFile::decodeName(QByteArray::fromPercentEncoding(words[1]));
            // A relative path or one with a zero byte is dropped, and the rest of the record still
            // counts.
            if (QFileInfo(log).isAbsolute() && !log.contains(QChar(0))) record.log = log;
        }
    }
    if (!host || !this_boot) return std::nullopt;
    return record;
}

// Asks only whether the recorded process lives, not which program it runs; check does both.
std::optional<HostRecord> running(const QString& folder) {
    std::optional<HostRecord> record = load(folder);
    if (!record || !still_runs(record->host)) return std::nullopt;
    return record;
}

Checked check(const QString& folder, const QString& program) {
    Checked out;
    const QString path = file(folder);
    // Looked at before load, which would find a folder here merely empty and give a less exact
    // reason.
    const std::string kind = odd_file_kind(QFile::encodeName(path).toStdString());
    if (!kind.empty()) {
        out.problem = "it is " + QString::fromStdString(kind) + ", not a file";
        return out;
    }
    std::optional<HostRecord> record = load(folder);
    if (!record) {
        out.problem = QFileInfo::exists(path) ? QString("it does not name the game's process")
                                              : QString("it is not there");
        return out;
    }
    const QString pid = QString::number(record->host.pid);
    if (!still_runs(record->host)) {
        out.problem = "the process it names (" + pid + ") has ended";
        return out;
    }
    if (!runs_program(record->host.pid, program)) {
        out.problem = "it names process " + pid + ", which is not the game";
        return out;
    }
    out.record = record;
    return out;
}

// Returns a sentence for the user whether the move worked or not, and an empty one when nothing
// odd was in the record's place.
QString set_aside(const QString& folder) {
    const QString path = file(folder);
    const SetAside odd = set_aside_odd(QFile::encodeName(path).toStdString());
    if (odd.kind.empty()) return {};
    const QString kind = QString::fromStdString(odd.kind);
    if (odd.error.empty())
        return path + " was " + kind + ", not the game's record: it was set aside as " +
               QString::fromStdString(odd.aside) + ".";
    return path + " is " + kind + ", not the game's record, and could not be set aside: " +
           QString::fromStdString(odd.error) + ".";
}

// A record that is already gone is no error, so the result is not looked at.
void forget(const QString& folder) { ::unlink(QFile::encodeName(file(folder)).constData()); }

}  // namespace host_record
