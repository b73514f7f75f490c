// quenfor-zq, the launcher: its window, or with actions on the command line
// (--import, --play, --clear, --reset-window-settings) the model alone.
#include <unistd.h>

#include <QApplication>
#include <QDesktopServices>
#include <QPointer>
#include <QSettings>
#include <QStandardPaths>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "QuenforZQ/cli_driver.h"
#include "QuenforZQ/model/app_model.h"
#include "QuenforZQ/window/game_files_dialog.h"
#include "QuenforZQ/window/main_window.h"
#include "QuenforZQ/window/window_settings.h"

namespace {

const char kNoWindow[] =
    "Without a display, --import PATH... and --play work all the same; see quenfor-zq --help.\n";

bool named(const char* variable) {
    const char* value = std::getenv(variable);
    return value && *value;
}

std::string shown(const char* variable) {
    return named(variable) ? std::string("\"") + std::getenv(variable) + "\"" : "not set";
}

// Qt ends the process when none of its platforms starts, with advice to
// reinstall; what the user needs to hear is that no display was reached.
QtMessageHandler qt_handler = nullptr;
void no_platform(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type != QtFatalMsg) {
        if (qt_handler) qt_handler(type, context, text);
        return;
    }
    std::string why =
        "quenfor-zq: the window cannot be opened: no display could be reached "
        "(DISPLAY is " +
        shown("DISPLAY") + ", WAYLAND_DISPLAY is " + shown("WAYLAND_DISPLAY") + ").\n" + kNoWindow;
    std::fputs(why.c_str(), stderr);
    std::fflush(stderr);
    ::_exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) return run_command_line(argc, argv);

    // A platform named by hand (offscreen, say) is Qt's to try; otherwise a
    // window needs an X11 or Wayland display.
    if (!named("QT_QPA_PLATFORM") && !named("DISPLAY") && !named("WAYLAND_DISPLAY")) {
        std::fputs(
            "quenfor-zq: no display: the window needs an X11 or Wayland display, and "
            "neither DISPLAY nor WAYLAND_DISPLAY is set.\n",
            stderr);
        std::fputs(kNoWindow, stderr);
        return 1;
    }
    qt_handler = qInstallMessageHandler(no_platform);
    QApplication app(argc, argv);
    qInstallMessageHandler(qt_handler);
    QApplication::setApplicationName("Quenfor ZQ");
    QApplication::setApplicationDisplayName("Quenfor: ZQ");
    QApplication::setDesktopFileName("quenfor-zq");

    QSettings user(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                       "/Quenfor ZQ/launcher.conf",
                   QSettings::IniFormat);
    QPointer<MainWindow> window;
    LauncherSeams seams;
    seams.choose_files = [&window, &user] { return pick_game_files(window, &user); };
    seams.open_file = [](const QString& file) {
        return QDesktopServices::openUrl(QUrl::fromLocalFile(file));
    };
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
