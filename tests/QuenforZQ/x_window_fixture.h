// The launcher's window in this process on an X screen of its own (Xvfb)
// with a window manager (openbox), as a desktop shows it; pictures of the
// whole screen go to the build's test artefacts.
#pragma once

#include <QApplication>
#include <QProcess>
#include <QWidget>
#include <chrono>
#include <functional>
#include <iostream>
#include <string>

#include "tests/QuenforZQ/window_fixture.h"
#include "tests/support/x_display.h"

namespace launcher_test {

// A picture of the whole X screen as <name>.png among the test artefacts.
inline void display_shot(XDisplay& display, const std::string& name) {
    fs::path folder = fs::path(QZ_ARTEFACT_DIR) / "launcher";
    fs::create_directories(folder);
    XDisplay::Shot shot;
    EXPECT_TRUE(display.screenshot((folder / (name + ".png")).string(), &shot)) << name;
}

// The real pointer (xdotool), run beside the event loop: the window takes
// each click as it comes, as from a person's hand.
inline bool xdotool(const QStringList& args) {
    QProcess p;
    p.start("xdotool", args);
    return p.waitForStarted(ms_left()) &&
           wait_until([&] { return p.state() == QProcess::NotRunning; }) &&
           p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}
// Waits for framed() (by default: the window manager's frame around the
// window w, as X has it: Qt keeps the frame's margins it read first, and may
// never see them once the manager sets them late). A window with no frame at
// all by a quarter of the time left was lost by a busy manager: it is mapped
// again, once, and the test says so, rather than waiting out its whole time.
inline bool wait_for_frame(QWidget* w, std::function<bool()> framed = {}) {
    if (!framed) framed = [w] { return x_framed(w->winId()); };
    const auto now = std::chrono::steady_clock::now();
    const auto part = now + (test_deadline() - now) / 4;
    while (!framed()) {
        if (std::chrono::steady_clock::now() >= part) {
            if (x_framed(w->winId())) return wait_until(framed);
            std::cerr << "no frame around \"" << w->windowTitle().toStdString() << "\" after "
                      << std::chrono::duration_cast<std::chrono::seconds>(part - now).count()
                      << " s: mapping it again\n";
            return x_map_again(w->winId()) && wait_until(framed);
        }
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

inline QPoint centre_of(QWidget* w) { return w->mapToGlobal(w->rect().center()); }
inline bool click_at(QPoint at) {
    return xdotool(
        {"mousemove", "--sync", QString::number(at.x()), QString::number(at.y()), "click", "1"});
}

class XWindowTest : public WindowTest {
protected:
    // The X server, then the application on it, before any window: the
    // window tests' own offscreen platform is no screen. A suite calls it
    // from its SetUpTestSuite.
    static void start_screen(int width, int height) {
        display_ = new XDisplay(width, height);
        if (!display_->ok() || !display_->start_window_manager()) return;
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        ::unsetenv("WAYLAND_DISPLAY");
        ::setenv("XDG_CURRENT_DESKTOP", "none", 1);
        static int argc = 1;
        static char name[] = "launcher_x_window_test";
        static char* argv[] = {name, nullptr};
        new QApplication(argc, argv);
    }
    static void TearDownTestSuite() {
        // The window system goes before its server does.
        delete QApplication::instance();
        delete display_;
        display_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(display_ && display_->ok() && QApplication::instance())
            << "no X server with openbox";
        WindowTest::SetUp();
    }
    // The whole screen, once a new text's passes of layout have run.
    void shot(const std::string& name) {
        for (int pass = 0; pass < 4; ++pass) QCoreApplication::processEvents();
        display_shot(*display_, name);
    }

#ifdef ZQTOOL_PROGRAM
    // The real import tool, keeping its files where the model looks, and
    // with_host the real game host, in the helper folder.
    void use_real_helpers(bool with_host) {
        const fs::path support = temp.path() / "data" / "Quenfor ZQ";
        ::setenv("XDG_DATA_HOME", (temp.path() / "data").c_str(), 1);
        paths = LauncherPaths::with_helpers(QString::fromStdString(support.string()), paths.logs,
                                            paths.helpers);
        fs::remove(helpers / "zqtool");
        fs::create_symlink(ZQTOOL_PROGRAM, helpers / "zqtool");
        if (!with_host) return;
        fs::remove(helpers / "quenfor-zq-game");
        fs::create_symlink(fs::path(ZQTOOL_PROGRAM).parent_path() / "quenfor-zq-game",
                           helpers / "quenfor-zq-game");
    }
    static fs::path demo_folder() { return fs::path(ZQTOOL_PROGRAM).parent_path() / "demo"; }
#endif

    static inline XDisplay* display_ = nullptr;
};

}  // namespace launcher_test
