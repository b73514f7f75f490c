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
    QString site;  // the makers' https address
    UpdateCheckSettings updates;
    bool reduce_motion = false;
    // Given only https addresses (open_https checks); the browser by default.
    std::function<void(const QUrl&)> open_url;

    // The build's values, then what the user's settings file changes:
    // "site", "updateHost", "reduceMotion".
    static WindowSettings standard(QSettings& user);
};

// Opens text only when it is an https address without user information.
bool open_https(const WindowSettings& settings, const QUrl& url);
