/*
 * Builds the window's settings by letting the user's stored values override the build's defaults,
 * and passes web addresses through an https check before handing them to the opener.
 */
#include "QuenforZQ/window/window_settings.h"

#include <QDesktopServices>

#include "QuenforZQ/update/app_release.h"

#ifndef QZ_LAUNCHER_VERSION
#define QZ_LAUNCHER_VERSION ""
#endif
#ifndef QZ_SITE
#define QZ_SITE ""
#endif
#ifndef QZ_UPDATE_HOST
#define QZ_UPDATE_HOST ""
#endif

std::optional<QString> launcher_version() {
    QString version = QStringLiteral(QZ_LAUNCHER_VERSION);
    if (version.isEmpty()) return std::nullopt;
    return version;
}

WindowSettings WindowSettings::standard(QSettings& user) {
    WindowSettings s;
    s.version = launcher_version();
    // Kept as a pointer, so the QSettings object must outlive these settings and their copies.
    s.user = &user;
    s.site = user.value("site", QStringLiteral(QZ_SITE)).toString();
    QString host = user.value("updateHost", QStringLiteral(QZ_UPDATE_HOST)).toString();
    if (!host.isEmpty() && user.value("checkForUpdates", true).toBool())
        s.updates.feed = AppRelease::feed(host);
    s.updates.own_version = s.version;
    s.reduce_motion = user.value("reduceMotion", false).toBool();
    s.open_url = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    return s;
}

// The unopened callback hears only of an address that passed the check and that open_url then
// refused; a rejected address or an unset opener just gives false.
bool open_https(const WindowSettings& settings, const QUrl& url) {
    std::optional<QUrl> checked = https_address(url.toString(QUrl::FullyEncoded));
    if (!checked || !settings.open_url) return false;
    if (settings.open_url(*checked)) return true;
    if (settings.unopened) settings.unopened(*checked);
    return false;
}
