/*
 * Runs a small HTTPS server on the loopback address that gives prepared answers and records what
 * was asked. The constructor makes a fresh key and self-signed certificate in the given folder,
 * then listens; a failure on the way ends up as text in error_ instead of being thrown. Each
 * connection is buffered until its request header is complete, logged in requests_, and answered
 * from answers_ by path. Everything runs on Qt signals, so the owning thread's event loop must
 * turn for a client to be served.
 */
#include "tests/QuenforZQ/https_server.h"

#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTimer>

namespace fs = std::filesystem;

HttpsServer::HttpsServer(const fs::path& folder) {
    QString key = QString::fromStdString((folder / "key.pem").string());
    QString cert = QString::fromStdString((folder / "cert.pem").string());
    QProcess openssl;
    openssl.start("openssl",
                  {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                   "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
                   "-addext", "subjectAltName=IP:127.0.0.1"});
    // This is also false when openssl cannot be started; the prefix keeps error_ non-empty even
    // then.
    if (!openssl.waitForFinished(60000) || openssl.exitCode() != 0) {
        error_ = "openssl: " + QString::fromLocal8Bit(openssl.readAllStandardError());
        return;
    }
    QFile key_file(key), cert_file(cert);
    if (!key_file.open(QIODevice::ReadOnly) || !cert_file.open(QIODevice::ReadOnly)) {
        error_ = "cannot read the key or the certificate";
        return;
    }
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(QSslCertificate(&cert_file, QSsl::Pem));
    tls.setPrivateKey(QSslKey(&key_file, QSsl::Ec, QSsl::Pem));
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    // Self-signed, the certificate is its own authority, so a client needs just this one to verify
    // the server.
    authority_ = {tls.localCertificate()};
    server_.setSslConfiguration(tls);
    connect(&server_, &QSslServer::pendingConnectionAvailable, this, [this] {
        while (QTcpSocket* s = server_.nextPendingConnection()) serve(static_cast<QSslSocket*>(s));
    });
    // Port 0 lets the system pick a free port, which host() reads back.
    if (!server_.listen(QHostAddress::LocalHost, 0)) error_ = server_.errorString();
}

QString HttpsServer::host() const { return QString("127.0.0.1:%1").arg(server_.serverPort()); }

int HttpsServer::hits(const QString& path) const {
    int n = 0;
    // The space after the path keeps "/a" from counting a request for "/ab".
    for (const QString& r : requests_)
        if (r.startsWith("GET " + path + " ")) ++n;
    return n;
}

void HttpsServer::serve(QSslSocket* socket) {
    connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
    auto* pending = new QByteArray;
    connect(socket, &QObject::destroyed, [pending] { delete pending; });
    connect(socket, &QSslSocket::readyRead, this, [this, socket, pending] {
        *pending += socket->readAll();
        // A header may arrive in pieces, so nothing is answered before its closing blank line.
        qsizetype end = pending->indexOf("\r\n\r\n");
        if (end < 0) return;
        QList<QByteArray> lines = pending->left(end).split('\n');
        QString first = QString::fromLatin1(lines.value(0).trimmed());
        QString accept;
        for (const QByteArray& line : lines)
            if (line.toLower().startsWith("accept:"))
                accept = QString::fromLatin1(line.mid(7).trimmed());
        requests_ << first + " | Accept: " + accept;
        pending->clear();
        respond(socket, first.section(' ', 1, 1));
    });
}

void HttpsServer::respond(QSslSocket* socket, const QString& path) {
    HttpsAnswer a = answers_.value(path, HttpsAnswer(404, "not here"));
    QByteArray head = "HTTP/1.1 " + QByteArray::number(a.status) + " Answer\r\n";
    head += "Connection: close\r\n";
    // Without a length, only the closing of the connection tells the client where the body ends.
    if (a.send_length) head += "Content-Length: " + QByteArray::number(a.body.size()) + "\r\n";
    for (const auto& [name, value] : a.headers) head += name + ": " + value + "\r\n";
    head += "\r\n";
    socket->write(head);
    if (a.drip_ms <= 0) {
        socket->write(a.body);
        socket->disconnectFromHost();
        return;
    }
    // As the socket's child, the timer dies with it if the client leaves early, and its counter
    // follows.
    auto* drip = new QTimer(socket);
    auto* sent = new qsizetype(0);
    connect(drip, &QObject::destroyed, [sent] { delete sent; });
    connect(drip, &QTimer::timeout, socket, [socket, drip, sent, body = a.body] {
        // Checked before sending, so a 3-byte body takes four ticks: three bytes, then the close.
        if (*sent >= body.size()) {
            drip->stop();
            socket->disconnectFromHost();
            return;
        }
        socket->write(body.mid((*sent)++, 1));
    });
    drip->start(a.drip_ms);
}
