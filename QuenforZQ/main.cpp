// quenfor-zq, the launcher: its window, or with actions on the command line
// (--import, --play, --clear, --reset-window-settings, --stop) the model alone.
#include <unistd.h>

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSettings>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "QuenforZQ/cli_driver.h"
#include "QuenforZQ/model/app_model.h"
#include "QuenforZQ/model/desktop_open.h"
#include "QuenforZQ/model/network_play.h"
#include "QuenforZQ/window/game_files_dialog.h"
#include "QuenforZQ/window/handover.h"
#include "QuenforZQ/window/main_window.h"
#include "QuenforZQ/window/startup_id.h"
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

// Plain paths and --import=PATH are files to import into the window, as if
// dropped on it (what a file manager's Open With passes); anything else is
// the command line's. False when the arguments are the command line's.
bool window_files(int argc, char** argv, QStringList* files) {
    bool plain_only = true;
    for (int i = 1; i < argc; ++i) {
        QString a = QFile::decodeName(argv[i]);
        if (a.startsWith("--import="))
            a = a.mid(9);
        else if (a.startsWith("-"))
            plain_only = false;
        if (a.isEmpty()) continue;
        *files << QFileInfo(a).absoluteFilePath();
    }
    return plain_only;
}

}  // namespace

int main(int argc, char** argv) {
    QStringList files;
    if (argc > 1 && !window_files(argc, argv, &files)) return run_command_line(argc, argv);

    // A window open on the same game files takes them, and comes to the
    // front; this launcher then has nothing more to do. One that did not
    // take them all, or an address another user holds, leaves this
    // launcher to import them in a window of its own, as does one that was
    // closing and has closed.
    const LauncherPaths own = LauncherPaths::standard(QString());
    Handover handover(own.support, own.logs);
    const Handover::Passed passed = handover.pass_on(files, [] {
        std::fputs(
            "quenfor-zq: the window open on these game files is closing; this launcher opens "
            "its own once it has closed.\n",
            stderr);
    });
    if (passed == Handover::Passed::handed) return 0;
    auto tell = [](const QString& problem) {
        if (!problem.isEmpty()) std::fprintf(stderr, "quenfor-zq: %s\n", qPrintable(problem));
    };
    if (passed == Handover::Passed::refused) tell(handover.problem());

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

    QSettings user(launcher_settings_path(), QSettings::IniFormat);
    QPointer<MainWindow> window;
    LauncherSeams seams;
    seams.choose_files = [&window, &user] { return pick_game_files(window, &user); };
    follow_user_input();
    seams.show_folder = show_as_asked;
    seams.open_file = open_as_asked;
    seams.bring_to_front = [&window] {
        if (!window) return;
        window->raise();
        window->activateWindow();
    };
    AppModel model(LauncherPaths::standard(QCoreApplication::applicationDirPath()), seams);
    model.setNetworkPlay(NetworkPlay::load(user));
    MainWindow main_window(model, WindowSettings::standard(user));
    window = &main_window;
    if (passed == Handover::Passed::none && !handover.listen()) tell(handover.problem());
    handover.holdWhile([&window] { return !window || window->closing(); });
    QObject::connect(&handover, &Handover::handed, &main_window, &MainWindow::handedOver);
    QObject::connect(&main_window, &MainWindow::stayedOpen, &handover, &Handover::release);
    main_window.show();
    main_window.importWhenIdle(files);
    return app.exec();
}
