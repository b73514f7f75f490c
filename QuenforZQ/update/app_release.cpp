/*
 * Turns the bytes of an update feed into a release that can be compared and downloaded, or into
 * nothing when a part it needs is wrong. The JSON types are checked first, then the version text
 * goes through the number parser and the chosen address through the https check; a failure in
 * either drops the whole release. Versions are compared by their three numbers, while the text is
 * kept beside them.
 */
#include "QuenforZQ/update/app_release.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <charconv>

namespace {

// The range check comes before the cast: a wider character cut down to a char could otherwise pass
// for an ASCII letter.
bool scheme_char(QChar c, bool first) {
    if (c.unicode() >= 0x80) return false;
    char a = static_cast<char>(c.unicode());
    bool alpha = (a >= 'a' && a <= 'z') || (a >= 'A' && a <= 'Z');
    if (first) return alpha;
    return alpha || (a >= '0' && a <= '9') || a == '+' || a == '-' || a == '.';
}

}  // namespace

std::optional<VersionNumbers> AppRelease::parse(QStringView text) {
    VersionNumbers out{};
    int piece = 0;
    qsizetype start = 0;
    // Runs one step past the end, so that the end of the text closes the last piece as a dot
    // would: "1.10.0" gives 1, 10 and 0.
    for (qsizetype i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != u'.') continue;
        // A fourth piece is refused here, before it could be written past the array's end.
        if (piece == 3) return std::nullopt;
        QStringView run = text.sliced(start, i - start);
        if (run.isEmpty()) return std::nullopt;
        std::string digits;
        for (QChar c : run) {
            if (c < u'0' || c > u'9') return std::nullopt;
            digits += static_cast<char>(c.unicode());
        }
        qint64 value = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // With digits alone in the run, this catches overflow: 9223372036854775808 is one more
        // than int64 holds and gives none.
        if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
        out[piece++] = value;
        start = i + 1;
    }
    if (piece != 3) return std::nullopt;
    return out;
}

bool is_newer(const VersionNumbers& own, const VersionNumbers& release) { return own < release; }

std::optional<QUrl> https_address(const QString& text) {
    // Split by hand: QUrl lowercases the scheme, and it must be exactly "https".
    qsizetype colon = text.indexOf(u':');
    if (colon <= 0) return std::nullopt;
    for (qsizetype i = 0; i < colon; ++i)
        if (!scheme_char(text[i], i == 0)) return std::nullopt;
    if (QStringView(text).first(colon) != u"https") return std::nullopt;
    QStringView rest = QStringView(text).sliced(colon + 1);
    if (!rest.startsWith(u"//")) return std::nullopt;
    rest = rest.sliced(2);
    qsizetype end = 0;
    while (end < rest.size() && rest[end] != u'/' && rest[end] != u'?' && rest[end] != u'#') ++end;
    QStringView authority = rest.first(end);
    if (authority.contains(u'@')) return std::nullopt;
    QStringView host = authority;
    // An IPv6 host has colons of its own, so it ends at its bracket: "[::1]:8080" gives "[::1]".
    // Elsewhere the first colon starts the port.
    if (host.startsWith(u'[')) {
        qsizetype close = host.indexOf(u']');
        if (close < 0) return std::nullopt;
        host = host.first(close + 1);
    } else if (qsizetype port = host.indexOf(u':'); port >= 0) {
        host = host.first(port);
    }
    if (host.isEmpty()) return std::nullopt;

    QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != "https" || url.host().isEmpty() ||
        !url.userInfo().isEmpty())
        return std::nullopt;
    return url;
}

std::optional<AppRelease> AppRelease::from_feed(const QByteArray& data, bool intel) {
    QJsonParseError error{};
    QJsonDocument doc = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
    QJsonObject feed = doc.object();
    QJsonValue version = feed.value("version");
    QJsonValue download = feed.value("downloadURL");
    QJsonValue intel_download = feed.value("intelDownloadURL");
    if (!version.isString() || !download.isString()) return std::nullopt;
    bool has_intel = intel_download.isString();
    // A missing or null Intel address is allowed; one of another type, such as a number, spoils
    // the feed.
    if (!has_intel && !intel_download.isNull() && !intel_download.isUndefined())
        return std::nullopt;

    std::optional<VersionNumbers> numbers = parse(version.toString());
    if (!numbers) return std::nullopt;
    QString chosen = intel && has_intel ? intel_download.toString() : download.toString();
    std::optional<QUrl> url = https_address(chosen);
    if (!url) return std::nullopt;
    AppRelease release{version.toString(), *url, *numbers};
    // No parsed version is below 0.0.0, so is_newer cannot offer this release.
    if (intel && !has_intel) release.components = {0, 0, 0};
    return release;
}

QUrl AppRelease::feed(const QString& host) {
    return QUrl("https://" + host + "/updates/quenfor-zq.json", QUrl::StrictMode);
}
