#include "QuenforZQ/window/handover.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QUrl>
#include <algorithm>
#include <memory>
#include <utility>

#include "QuenforZQ/model/set_aside.h"

namespace {

// The lines: the greeting, how many files follow, one "file" line for each
// path (percent-encoded: a name may hold a line break), then "end"; the
// window answers "ok" once it has read and taken them all, and only then.
// A message that stops short is never taken for a whole one. A window that
// is closing answers "closing" first, and holds the files: "ok" follows if
// it stays open after all, else the connection ends with the process.
const QByteArray kHello = "quenfor-zq handover 2\n";
const QByteArray kOk = "ok\n";
const QByteArray kRefused = "refused\n";
const QByteArray kClosing = "closing\n";
// An open window answers at once; one that does not within this is stuck,
// and the new launcher opens its own instead of waiting for ever.
constexpr int kAnswerMs = 20000;
// A closing window undoes an import first, which takes as long as the copy
// took so far: waited for that long at most, then a window of our own opens.
constexpr int kClosingMs = 10 * 60 * 1000;
// What a whole handover may hold, so a stray client cannot make the
// window read without end.
constexpr qint64 kMostBytes = 4 << 20;
// Launchers that may wait on a closing window at once; one more is cut off,
// and opens its own window.
constexpr size_t kMostHeld = 64;

QString quoted(const QString& path) { return "\"" + path + "\""; }

// A folder nobody but this user may enter: there by lstat (no link), owned
// by the user, mode 0700.
bool private_folder(const QString& folder) {
    struct stat st;
    return ::lstat(QFile::encodeName(folder).constData(), &st) == 0 && S_ISDIR(st.st_mode) &&
           st.st_uid == ::getuid() && (st.st_mode & 0777) == 0700;
}

// The folder for the address: $XDG_RUNTIME_DIR when it is private, else
// one made for it in the state folder; empty, with *why, when neither is.
QString address_folder(const QString& state, QString* why) {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (QDir::isAbsolutePath(runtime) && private_folder(runtime)) return QDir::cleanPath(runtime);
    const QString own = state + "/handover";
    QDir().mkpath(state);
    if (::mkdir(QFile::encodeName(own).constData(), 0700) == 0)
        ::chmod(QFile::encodeName(own).constData(), 0700);  // whatever the umask took
    if (private_folder(own)) return own;
    *why = "No window can take the files of a second launcher: " + quoted(own) +
           " is not a folder of yours that only you may enter.";
    return {};
}

// The user of the process at the other end of the connection, and whether
// it is this one.
bool same_user(qintptr socket, uid_t* uid) {
    struct ucred peer {};
    socklen_t size = sizeof peer;
    if (::getsockopt(static_cast<int>(socket), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
        return false;
    *uid = peer.uid;
    return peer.uid == ::getuid();
}

enum class Read { whole, partial, bad };

// The message as far as it has come, read on from where it was left: whole
// once every file it announced and its end are there, and nothing more.
class Reader {
public:
    Read feed(const QByteArray& more) {
        data_ += more;
        if (data_.size() > kMostBytes) return Read::bad;
        for (qsizetype end; (end = data_.indexOf('\n', at_)) >= 0;) {
            const QByteArray line = data_.mid(at_, end - at_);
            at_ = end + 1;
            if (Read r = take(line); r != Read::partial) return r;
        }
        // A greeting that is not ours is known at its first bytes.
        return count_ < 0 && !hello_ && !kHello.startsWith(data_) ? Read::bad : Read::partial;
    }
    const QStringList& files() const { return files_; }

private:
    Read take(const QByteArray& line) {
        if (!hello_) {
            hello_ = line + "\n" == kHello;
            return hello_ ? Read::partial : Read::bad;
        }
        if (count_ < 0) {
            bool number = false;
            count_ = line.startsWith("files ") ? line.mid(6).toLongLong(&number) : -1;
            return number && count_ >= 0 && count_ <= kMostBytes ? Read::partial : Read::bad;
        }
        if (files_.size() < count_) {
            if (!line.startsWith("file ")) return Read::bad;
            files_ << QUrl::fromPercentEncoding(line.mid(5));
            return Read::partial;
        }
        return line == "end" && at_ == data_.size() ? Read::whole : Read::bad;
    }

    QByteArray data_;
    qsizetype at_ = 0;
    bool hello_ = false;
    qlonglong count_ = -1;
    QStringList files_;
};

}  // namespace

Handover::Handover(const QString& support, const QString& state, QObject* parent)
    : QObject(parent) {
    const QString folder = address_folder(state, &problem_);
    if (folder.isEmpty()) return;
    QByteArray key =
        QCryptographicHash::hash(QDir::cleanPath(support).toUtf8(), QCryptographicHash::Sha1)
            .toHex()
            .left(16);
    address_ = folder + "/quenfor-zq-" + QString::fromLatin1(key) + ".window";
}

Handover::~Handover() = default;

Handover::Passed Handover::pass_on(const QStringList& files, const std::function<void()>& closing) {
    if (address_.isEmpty()) return Passed::none;
    const std::string kind = odd_file_kind(QFile::encodeName(address_).toStdString());
    if (!kind.empty() && kind != "a socket") return Passed::none;  // listen() names it
    QLocalSocket socket;
    socket.connectToServer(address_);
    if (!socket.waitForConnected(kAnswerMs)) return Passed::none;
    uid_t uid = 0;
    if (!same_user(socket.socketDescriptor(), &uid)) {
        problem_ = "Another user (user id " + QString::number(uid) + ") listens at " +
                   quoted(address_) + ": nothing was handed over to it.";
        return Passed::refused;
    }
    QByteArray message = kHello + "files " + QByteArray::number(files.size()) + "\n";
    for (const QString& file : files) message += "file " + QUrl::toPercentEncoding(file) + "\n";
    message += "end\n";
    socket.write(message);
    QByteArray answer;
    bool told_closing = false;
    auto read_answer = [&](int ms) {
        while (socket.bytesToWrite() > 0 || !answer.contains('\n')) {
            if (socket.bytesToWrite() > 0 ? !socket.waitForBytesWritten(ms)
                                          : !socket.waitForReadyRead(ms))
                break;
            answer += socket.readAll();
            if (answer.size() > 64) break;
        }
        answer += socket.readAll();
    };
    read_answer(kAnswerMs);
    if (answer.startsWith(kClosing)) {
        // Its end, or "ok" when it stays open after all.
        told_closing = true;
        if (closing) closing();
        answer.remove(0, kClosing.size());
        read_answer(kClosingMs);
    }
    if (answer.startsWith(kOk)) return Passed::handed;
    if (told_closing && answer.isEmpty()) {
        // It has closed: this launcher opens the window.
        if (socket.state() != QLocalSocket::ConnectedState) return Passed::none;
        problem_ =
            "The window open on these game files has not closed in 10 minutes: the files are "
            "imported in a window of this launcher's own.";
        return Passed::refused;
    }
    problem_ =
        "The files were not handed over to the window that is open (it did not take them all): "
        "they are imported in a window of this launcher's own.";
    return Passed::refused;
}

bool Handover::listen() {
    if (server_) return true;
    if (address_.isEmpty()) return false;
    server_ = new QLocalServer(this);
    // Only this user may hand over.
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    auto give_up = [this](const QString& why) {
        problem_ = why;
        delete server_;
        server_ = nullptr;
        return false;
    };
    const QByteArray path = QFile::encodeName(address_);
    const std::string kind = odd_file_kind(path.toStdString());
    struct stat st;
    const bool there = ::lstat(path.constData(), &st) == 0;
    if (there && (kind != "a socket" || st.st_uid != ::getuid()))
        return give_up(quoted(address_) + " is " +
                       QString::fromStdString(kind.empty() ? "a file" : kind) +
                       ", not the window's own address: it is left as it is, and a second "
                       "launcher opens a window of its own.");
    if (there) {
        // Ours, and nobody answers on it (pass_on came first): left by a
        // launcher that ended without tidying, it is taken over.
        QLocalSocket probe;
        probe.connectToServer(address_);
        uid_t uid = 0;
        if (probe.waitForConnected(1000))
            return give_up(same_user(probe.socketDescriptor(), &uid)
                               ? "Another window listens at " + quoted(address_) + "."
                               : "Another user (user id " + QString::number(uid) +
                                     ") listens at " + quoted(address_) + ".");
        QLocalServer::removeServer(address_);
    }
    if (!server_->listen(address_))
        return give_up("No window can take the files of a second launcher: " + quoted(address_) +
                       ": " + server_->errorString() + ".");
    connect(server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = server_->nextPendingConnection()) take(socket);
    });
    return true;
}

void Handover::holdWhile(std::function<bool()> closing) { closing_ = std::move(closing); }

void Handover::release() {
    if (closing_ && closing_()) return;
    for (Held& held : std::exchange(held_, {})) {
        if (!held.socket) continue;
        held.socket->write(kOk);
        held.socket->flush();
        emit handed(held.files);
    }
}

void Handover::take(QLocalSocket* socket) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    uid_t uid = 0;
    if (!same_user(socket->socketDescriptor(), &uid)) {
        socket->abort();
        return;
    }
    auto reader = std::make_shared<Reader>();
    connect(socket, &QLocalSocket::readyRead, this, [this, socket, reader] {
        const Read read = reader->feed(socket->readAll());
        if (read == Read::partial) return;
        socket->disconnect(this);
        // A window that is closing would take them with it: they wait, and
        // the launcher that sent them with them.
        if (read == Read::whole && closing_ && closing_()) {
            std::erase_if(held_, [](const Held& h) { return !h.socket; });
            if (held_.size() >= kMostHeld) return socket->abort();
            socket->write(kClosing);
            socket->flush();
            held_.push_back({socket, reader->files()});
            return;
        }
        socket->write(read == Read::whole ? kOk : kRefused);
        socket->flush();
        if (read == Read::whole)
            emit handed(reader->files());
        else
            socket->disconnectFromServer();
    });
}
