// The update check: one GET of the feed, the answer checked, the release
// compared with the launcher's own version. One request at a time.
#pragma once

#include <QByteArray>
#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QTimer>
#include <QUrl>
#include <optional>

#include "QuenforZQ/update/app_release.h"

struct UpdateCheckSettings {
    QUrl feed;  // empty: no feed, and no check at all
    std::optional<QString> own_version;
    // No data for this long ends the check, and so does the whole check
    // running this long: a feed that drips a byte at a time cannot keep it.
    int idle_timeout_ms = 15000;
    int deadline_ms = 30000;
    // Trusted by this checker alone, besides the system's authorities.
    QList<QSslCertificate> extra_authorities;
};

inline constexpr qint64 kFeedMaxBytes = 65536;

class AppUpdateModel : public QObject {
    Q_OBJECT

public:
    enum class Status { idle, checking, current, unavailable, available };

    explicit AppUpdateModel(UpdateCheckSettings settings, QObject* parent = nullptr);
    ~AppUpdateModel() override;

    Status status() const { return status_; }
    // Present while status is available.
    const std::optional<AppRelease>& release() const { return release_; }
    // Requests sent so far.
    int requests() const { return requests_; }

    void check();

signals:
    void changed();

private:
    void set_status(Status status, std::optional<AppRelease> release = std::nullopt);
    void take_bytes();
    void finished();

    UpdateCheckSettings settings_;
    QNetworkAccessManager network_;
    QPointer<QNetworkReply> reply_;
    QTimer deadline_;
    QByteArray body_;
    bool too_big_ = false;
    bool timed_out_ = false;
    Status status_ = Status::idle;
    std::optional<AppRelease> release_;
    int requests_ = 0;
};
