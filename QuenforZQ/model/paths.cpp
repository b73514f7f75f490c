/*
 * Builds the launcher's paths from the environment, the home folder and the launcher's own folder:
 * standard() gets its bases from xdg_home() and hands them to with_helpers(), which fills in the
 * set.
 */
#include "QuenforZQ/model/paths.h"

#include <QDir>

QString xdg_home(const char* variable, const QString& below_home) {
    // The XDG rule: a relative value is ignored, as an unset one is.
    QString value = qEnvironmentVariable(variable);
    // cleanPath drops a trailing slash, so "/data/" becomes "/data" and a caller can append "/"
    // and a name.
    if (QDir::isAbsolutePath(value)) return QDir::cleanPath(value);
    return QDir::homePath() + "/" + below_home;
}

LauncherPaths LauncherPaths::with_helpers(const QString& support, const QString& logs,
                                          const QString& helpers) {
    LauncherPaths paths;
    paths.support = support;
    paths.logs = logs;
    paths.helpers = helpers;
    paths.tool = helpers + "/zqtool";
    paths.game_program = helpers + "/quenfor-zq-game";
    return paths;
}

LauncherPaths LauncherPaths::standard(const QString& launcher_folder) {
    QString data = xdg_home("XDG_DATA_HOME", ".local/share");
    QString state = xdg_home("XDG_STATE_HOME", ".local/state");
    // The ".." is resolved in the text alone, without following symbolic links: with the default,
    // "/usr/bin" gives "/usr/libexec/quenfor-zq".
    QString helpers = QDir::cleanPath(launcher_folder + "/" + kHelpersFromLauncher);
    return with_helpers(data + "/" + kFolderName, state + "/" + kFolderName, helpers);
}
