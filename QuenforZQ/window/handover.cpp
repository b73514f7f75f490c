#include "QuenforZQ/window/handover.h"

#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QUrl>
#include <memory>

namespace {

// The lines: the greeting, one "file" line for each path (percent-encoded:
// a name may hold a line break), then "end"; the window answers "ok".
const QByteArray kHello = "quenfor-zq handover 1\n";
const QByteArray kEnd = "end\n";
const QByteArray kOk = "ok\n";
// An open window answers at once; one that does not within this is stuck,
// and the new launcher opens its own instead of waiting for ever.
constexpr int kAnswerMs = 20000;
// What a line and a whole handover may hold, so a stray client cannot make
// the window read without end.
constexpr qint64 kMostBytes = 4 << 20;

QString folder_for_address() {
    QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (QDir::isAbsolutePath(runtime) && QFileInfo(runtime).isDir()) return runtime;
    return QDir::tempPath();
}

}  // namespace

Handover::Handover(const QString& support, QObject* parent) : QObject(parent) {
    QByteArray key =
        QCryptographicHash::hash(QDir::cleanPath(support).toUtf8(), QCryptographicHash::Sha1)
            .toHex()
            .left(16);
    address_ = QString("%1/quenfor-zq-%2-%3.window")
                   .arg(folder_for_address())
                   .arg(::getuid())
                   .arg(QString::fromLatin1(key));
}

Handover::~Handover() = default;

bool Handover::pass_on(const QStringList& files) const {
    QLocalSocket socket;
    socket.connectToServer(address_);
    if (!socket.waitForConnected(kAnswerMs)) return false;
    QByteArray message = kHello;
    for (const QString& file : files) message += "file " + QUrl::toPercentEncoding(file) + "\n";
    message += kEnd;
    socket.write(message);
    if (!socket.waitForBytesWritten(kAnswerMs)) return false;
    QByteArray answer;
    while (!answer.contains('\n') && answer.size() < 16) {
        if (!socket.waitForReadyRead(kAnswerMs)) break;
        answer += socket.readAll();
    }
    return answer.startsWith(kOk);
}

bool Handover::listen() {
    if (server_) return true;
    server_ = new QLocalServer(this);
    // Only this user may hand over.
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(address_)) {
        // Left by a launcher that ended without tidying: nobody answered
        // on it (pass_on came first), so it is taken over.
        QLocalServer::removeServer(address_);
        if (!server_->listen(address_)) {
            delete server_;
            server_ = nullptr;
            return false;
        }
    }
    connect(server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = server_->nextPendingConnection()) take(socket);
    });
    return true;
}

void Handover::take(QLocalSocket* socket) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    auto received = std::make_shared<QByteArray>();
    connect(socket, &QLocalSocket::readyRead, this, [this, socket, received] {
        *received += socket->readAll();
        if (received->size() > kMostBytes) {
            socket->abort();
            return;
        }
        if (!received->endsWith(kEnd)) return;
        QList<QByteArray> lines = received->split('\n');
        if (lines.value(0) + "\n" != kHello) {
            socket->abort();
            return;
        }
        QStringList files;
        for (const QByteArray& line : lines)
            if (line.startsWith("file ")) files << QUrl::fromPercentEncoding(line.mid(5));
        received->clear();
        socket->write(kOk);
        socket->flush();
        emit handed(files);
    });
}
