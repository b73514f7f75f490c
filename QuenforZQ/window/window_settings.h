// What the window is given: the launcher's version, the site, the update
// check, the reduce-motion setting, and how a web address is opened.
#pragma once

#include <QSettings>
#include <QString>
#include <QUrl>
#include <functional>
#include <optional>

#include "QuenforZQ/update/update_model.h"

struct WindowSettings {
    std::optional<QString> version;
    QString site;  // the makers' https address; empty for no link
    UpdateCheckSettings updates;
    bool reduce_motion = false;
    // Given only https addresses (open_https checks); the browser by
    // default. False when nothing could open it.
    std::function<bool(const QUrl&)> open_url;
    // Told of an address that open_url could not open.
    std::function<void(const QUrl&)> unopened;
    // Where the window keeps its size and place between starts; none keeps
    // nothing.
    QSettings* user = nullptr;

    // The build's values, then what the user's settings file changes:
    // "site", "updateHost", "checkForUpdates", "reduceMotion"; the window
    // keeps its size and place there as "windowGeometry". No update host, or
    // checkForUpdates false, leaves the feed empty: no check.
    static WindowSettings standard(QSettings& user);
};

// The build's version of the launcher, a.b.c; none when the build set none.
std::optional<QString> launcher_version();

// Opens text only when it is an https address without user information;
// one that cannot be opened is told to unopened.
bool open_https(const WindowSettings& settings, const QUrl& url);
