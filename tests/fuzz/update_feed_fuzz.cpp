// Feeds arbitrary bytes to the update feed's reader and its version rule.
// A release that comes out must hold what the check relies on: an https
// download address with a host and no user information, and numbers that
// are the feed's own version (or 0.0.0 for a feed with no x86-64 download).
// The version rule is checked against a plain reading of the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "QuenforZQ/update/app_release.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// Three dot-separated runs of ASCII digits, each at most INT64_MAX.
std::optional<VersionNumbers> plain_version(std::string_view text) {
    VersionNumbers out{};
    size_t piece = 0, start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != '.') continue;
        if (piece == 3 || i == start) return std::nullopt;
        unsigned long long value = 0;
        for (size_t j = start; j < i; ++j) {
            if (text[j] < '0' || text[j] > '9') return std::nullopt;
            unsigned digit = static_cast<unsigned>(text[j] - '0');
            if (value > (9223372036854775807ULL - digit) / 10) return std::nullopt;
            value = value * 10 + digit;
        }
        out[piece++] = static_cast<qint64>(value);
        start = i + 1;
    }
    if (piece != 3) return std::nullopt;
    return out;
}

void check_address(const std::optional<QUrl>& url) {
    if (!url) return;
    check(url->scheme() == "https");
    check(!url->host().isEmpty());
    check(url->userInfo().isEmpty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 70000) return 0;
    const char* bytes = reinterpret_cast<const char*>(data);
    std::string_view view(bytes, size);
    QString text = QString::fromUtf8(bytes, static_cast<qsizetype>(size));

    // The version rule on the whole input, as text.
    std::optional<VersionNumbers> numbers = AppRelease::parse(text);
    check(numbers == plain_version(view));

    // The address rule on the whole input: what passes is an https address.
    check_address(https_address(text));

    // The feed, read both ways.
    QByteArray feed = QByteArray::fromRawData(bytes, static_cast<qsizetype>(size));
    for (bool intel : {false, true}) {
        std::optional<AppRelease> release = AppRelease::from_feed(feed, intel);
        if (!release) continue;
        check_address(release->downloadURL);
        check(https_address(release->downloadURL.toString(QUrl::FullyEncoded)).has_value());
        std::optional<VersionNumbers> own = AppRelease::parse(release->version);
        check(own.has_value());
        const VersionNumbers zero{0, 0, 0};
        if (intel)
            check(release->components == *own || release->components == zero);
        else
            check(release->components == *own);
        for (qint64 n : release->components) check(n >= 0);
        // Not newer than itself, and the order is one way only.
        check(!is_newer(release->components, release->components));
        if (is_newer(*own, release->components)) check(!is_newer(release->components, *own));
    }
    return 0;
}
