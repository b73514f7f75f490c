// quenfor-zq, the launcher: its window, or with actions on the command line
// (--import, --play, --clear, --reset-window-settings) the model alone.
#include <QApplication>
#include <QPointer>
#include <QSettings>
#include <QStandardPaths>

#include "QuenforZQ/cli_driver.h"
#include "QuenforZQ/model/app_model.h"
#include "QuenforZQ/window/game_files_dialog.h"
#include "QuenforZQ/window/main_window.h"
#include "QuenforZQ/window/window_settings.h"

int main(int argc, char** argv) {
    if (argc > 1) return run_command_line(argc, argv);

    QApplication app(argc, argv);
    QApplication::setApplicationName("Quenfor ZQ");
    QApplication::setApplicationDisplayName("Quenfor: ZQ");
    QApplication::setDesktopFileName("quenfor-zq");

    QSettings user(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                       "/Quenfor ZQ/launcher.conf",
                   QSettings::IniFormat);
    QPointer<MainWindow> window;
    LauncherSeams seams;
    seams.choose_files = [&window] { return pick_game_files(window); };
    seams.bring_to_front = [&window] {
        if (!window) return;
        window->raise();
        window->activateWindow();
    };
    AppModel model(LauncherPaths::standard(QCoreApplication::applicationDirPath()), seams);
    MainWindow main_window(model, WindowSettings::standard(user));
    window = &main_window;
    main_window.show();
    return app.exec();
}
