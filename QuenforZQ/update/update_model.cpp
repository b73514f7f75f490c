/*
 * Fetches the update feed and turns the answer into a status that listeners read when changed is
 * emitted. A check starts the request and a deadline timer; arriving bytes are gathered up to a
 * fixed limit, and the finished handler judges the result. Running late or growing too big sets a
 * flag and aborts the reply, so both end in that same handler. A check asked for while one is
 * under way is ignored.
 */
#include "QuenforZQ/update/update_model.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>

AppUpdateModel::AppUpdateModel(UpdateCheckSettings settings, QObject* parent)
    : QObject(parent), settings_(std::move(settings)) {
    deadline_.setSingleShot(true);
    connect(&deadline_, &QTimer::timeout, this, [this] {
        // Set before the abort, because aborting makes the reply finish and finished() reads this
        // flag.
        timed_out_ = true;
        if (reply_) reply_->abort();
    });
}

AppUpdateModel::~AppUpdateModel() {
    if (reply_) {
        // Disconnected first, so that the abort cannot call finished() on an object being
        // destroyed.
        reply_->disconnect(this);
        reply_->abort();
        delete reply_.data();
    }
}

void AppUpdateModel::set_status(Status status, std::optional<AppRelease> release) {
    status_ = status;
    release_ = std::move(release);
    emit changed();
}

void AppUpdateModel::check() {
    // A build or a user without an update host has nothing to ask.
    if (settings_.feed.isEmpty()) return;
    if (status_ == Status::checking) return;
    set_status(Status::checking);
    // Listeners see checking and then unavailable, with no request sent.
    if (!settings_.own_version) {
        set_status(Status::unavailable);
        return;
    }
    QNetworkRequest request(settings_.feed);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(10);
    request.setTransferTimeout(settings_.idle_timeout_ms);
    request.setRawHeader("Accept", "application/json");
    if (!settings_.extra_authorities.isEmpty()) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.addCaCertificates(settings_.extra_authorities);
        request.setSslConfiguration(tls);
    }
    body_.clear();
    too_big_ = false;
    timed_out_ = false;
    ++requests_;
    reply_ = network_.get(request);
    connect(reply_, &QNetworkReply::readyRead, this, &AppUpdateModel::take_bytes);
    connect(reply_, &QNetworkReply::finished, this, &AppUpdateModel::finished);
    deadline_.start(settings_.deadline_ms);
}

void AppUpdateModel::take_bytes() {
    if (!reply_ || too_big_) return;
    QVariant length = reply_->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid() && length.toLongLong() > kFeedMaxBytes) too_big_ = true;
    if (!too_big_) {
        // Asks for one byte more than still fits: a body of 65536 bytes passes, while byte 65537
        // shows that it is too long without the rest being read.
        body_ += reply_->read(kFeedMaxBytes + 1 - body_.size());
        if (body_.size() > kFeedMaxBytes) too_big_ = true;
    }
    // Past the limit nothing more is read: the rest is not wanted.
    if (too_big_ && reply_) reply_->abort();
}

void AppUpdateModel::finished() {
    deadline_.stop();
    if (!reply_) return;
    // Takes what is still buffered, and must run before reply_ is cleared, since take_bytes() does
    // nothing without it.
    take_bytes();
    QNetworkReply* reply = reply_;
    reply_.clear();
    // The reply is still emitting its signal here, so its deletion waits for the event loop.
    reply->deleteLater();

    if (too_big_ || timed_out_ || reply->error() != QNetworkReply::NoError) {
        set_status(Status::unavailable);
        return;
    }
    QVariant code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // The address looked at is the one reached after redirects.
    if (!code.isValid() || code.toInt() != 200 || reply->url().scheme() != "https") {
        set_status(Status::unavailable);
        return;
    }
    std::optional<AppRelease> release = AppRelease::from_feed(body_, true);
    std::optional<VersionNumbers> own = AppRelease::parse(*settings_.own_version);
    if (!release || !own) {
        set_status(Status::unavailable);
        return;
    }
    if (is_newer(*own, release->components))
        set_status(Status::available, std::move(release));
    else
        set_status(Status::current);
}
