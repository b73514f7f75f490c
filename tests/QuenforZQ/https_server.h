// A small HTTPS server on 127.0.0.1 for the update check's tests: a
// self-signed certificate made at run time, trusted only by the client the
// test sets up, and answers set per path.
#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QSslCertificate>
#include <QSslServer>
#include <QString>
#include <QStringList>
#include <filesystem>
#include <utility>

struct HttpsAnswer {
    HttpsAnswer(int status = 200, QByteArray body = {}) : status(status), body(std::move(body)) {}
    HttpsAnswer header(const QByteArray& name, const QByteArray& value) const {
        HttpsAnswer a = *this;
        a.headers.push_back({name, value});
        return a;
    }
    HttpsAnswer without_length() const {
        HttpsAnswer a = *this;
        a.send_length = false;
        return a;
    }
    HttpsAnswer dripping(int ms) const {
        HttpsAnswer a = *this;
        a.drip_ms = ms;
        return a;
    }

    int status = 200;
    QByteArray body;
    QList<std::pair<QByteArray, QByteArray>> headers;
    bool send_length = true;  // else the end of the body is the end of the connection
    // > 0: after the header the body comes one byte at a time, this far apart.
    int drip_ms = 0;
};

class HttpsServer : public QObject {
    Q_OBJECT

public:
    // Makes its key and certificate in folder; listening() says whether it runs.
    explicit HttpsServer(const std::filesystem::path& folder);

    bool listening() const { return server_.isListening(); }
    QString error() const { return error_; }
    // "127.0.0.1:<port>"
    QString host() const;
    QString url(const QString& path) const { return "https://" + host() + path; }
    const QList<QSslCertificate>& authority() const { return authority_; }

    void answer(const QString& path, HttpsAnswer answer) { answers_[path] = std::move(answer); }
    // Every request's first line and its Accept header, in order.
    const QStringList& requests() const { return requests_; }
    int hits(const QString& path) const;

private:
    void serve(QSslSocket* socket);
    void respond(QSslSocket* socket, const QString& path);

    QSslServer server_;
    QList<QSslCertificate> authority_;
    QMap<QString, HttpsAnswer> answers_;
    QStringList requests_;
    QString error_;
};
