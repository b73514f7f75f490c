// The update feed: a small JSON object naming the newest release's version
// and download address, and the rule by which versions compare.
#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <array>
#include <optional>

using VersionNumbers = std::array<qint64, 3>;

struct AppRelease {
    QString version;  // as the feed wrote it; shown to the user
    QUrl downloadURL;
    VersionNumbers components{};

    // The release the feed's bytes describe, or none. With intel the
    // x86-64 download is preferred; a feed without one counts as 0.0.0.
    static std::optional<AppRelease> from_feed(const QByteArray& data, bool intel);
    // Exactly three dot-separated runs of ASCII digits, each within int64.
    static std::optional<VersionNumbers> parse(QStringView text);
    // "https://<host>/updates/quenfor-zq.json"; host may carry a port.
    static QUrl feed(const QString& host);
};

// Lexicographic, as integers: 1.10.0 is newer than 1.9.9.
bool is_newer(const VersionNumbers& own, const VersionNumbers& release);

// The address when it is an absolute https URL with a non-empty host and no
// user information, the scheme compared exactly as written; else none.
std::optional<QUrl> https_address(const QString& text);
