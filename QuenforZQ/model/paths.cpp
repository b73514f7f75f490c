#include "QuenforZQ/model/paths.h"

#include <QDir>
#include <QStandardPaths>

namespace {

const char kFolderName[] = "Quenfor ZQ";

// Qt 6.4 names no state folder: the XDG rule by hand.
QString state_home() {
    QString state = qEnvironmentVariable("XDG_STATE_HOME");
    if (QDir::isAbsolutePath(state)) return state;
    return QDir::homePath() + "/.local/state";
}

}  // namespace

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
    QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (data.isEmpty()) data = QDir::homePath() + "/.local/share";
    QString helpers = QDir::cleanPath(launcher_folder + "/" + kHelpersFromLauncher);
    return with_helpers(data + "/" + kFolderName, state_home() + "/" + kFolderName, helpers);
}
