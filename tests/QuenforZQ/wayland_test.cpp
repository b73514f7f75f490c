// The real launcher on a Wayland display alone, weston's headless back end
// as the compositor on a 1024 x 600 output, with no X display named: its
// window reaches the screen, and fits it, title bar and all, below the
// compositor's panel. The launcher's own protocol log (WAYLAND_DEBUG) shows
// the titled window configured by the compositor and drawn; the
// compositor's scene graph, where it placed it; a picture of the
// compositor's screen goes to test_artefacts/launcher/.
#include <sys/stat.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
#include <QRegularExpression>

#include "tests/QuenforZQ/launcher_fixture.h"

namespace launcher_test {
namespace {

class WaylandTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (QProcess* p : {&launcher, &weston}) {
            if (p->state() == QProcess::NotRunning) continue;
            p->terminate();
            if (!p->waitForFinished(ms_left())) {
                p->kill();
                p->waitForFinished();
            }
        }
    }

    TempFolder temp;
    QProcess weston, launcher;
};

TEST_F(WaylandTest, TheLauncherOpensItsWindowOnAWaylandDisplay) {
    app();
    const fs::path runtime = temp.path() / "runtime";
    fs::create_directories(runtime);
    ASSERT_EQ(::chmod(runtime.c_str(), 0700), 0);  // as the Wayland rules want it
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name :
         {"DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET", "QT_QPA_PLATFORM", "XDG_SESSION_TYPE"})
        env.remove(name);
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime.string()));
    for (const char* folder : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "HOME"})
        env.insert(folder, QString::fromStdString((temp.path() / folder).string()));

    // No fading in: the picture shows the window as it is drawn.
    const fs::path config = temp.path() / "weston.ini";
    put(config, "[shell]\nanimation=none\nstartup-animation=none\nclose-animation=none\n");
    weston.setProcessEnvironment(env);
    weston.setProcessChannelMode(QProcess::MergedChannels);
    weston.start(
        WESTON_PROGRAM,
        {"--backend=headless-backend.so", "--use-pixman", "--socket=zq-test", "--width=1024",
         "--height=600", "--idle-time=0", "--config=" + QString::fromStdString(config.string()),
         // the screenshooter's protocol
         "--debug"});
    ASSERT_TRUE(weston.waitForStarted(ms_left()));
    ASSERT_TRUE(wait_until(
        [&] { return fs::exists(runtime / "zq-test") || weston.state() == QProcess::NotRunning; }));
    ASSERT_EQ(weston.state(), QProcess::Running) << weston.readAll().toStdString();

    env.insert("WAYLAND_DISPLAY", "zq-test");
    // The compositor's scene graph, where it has placed its panel and the
    // windows; empty when it cannot be read.
    auto scene_graph = [&] {
        QProcess debug;
        debug.setProcessEnvironment(env);
        debug.start(DEBUG_PROGRAM, {"scene-graph"});
        if (!debug.waitForFinished(ms_left())) return QString();
        return QString::fromLocal8Bit(debug.readAllStandardOutput());
    };
    const QRegularExpression panel(R"(panel for output[^\n]*\n\s*position: \(0, 0\) -> )"
                                   R"(\(1024, (\d+)\))");
    // The panel first, as on a desktop: a window mapped before it is placed
    // as if there were none, and may lie under it.
    QString graph;
    ASSERT_TRUE(wait_until([&] { return panel.match(graph = scene_graph()).hasMatch(); }))
        << graph.toStdString();

    QProcessEnvironment launcher_env = env;
    launcher_env.insert("WAYLAND_DEBUG", "client");
    launcher.setProcessEnvironment(launcher_env);
    launcher.start(LAUNCHER_PROGRAM, {});
    ASSERT_TRUE(launcher.waitForStarted(ms_left()));
    // The window with our title, configured by the compositor, answered,
    // then drawn: a buffer attached to its surface after the answer.
    QString log;
    const QRegularExpression drawn(
        R"(xdg_toplevel@\d+\.set_title\("Quenfor: ZQ"\)[\s\S]*xdg_toplevel@\d+\.configure\()"
        R"([\s\S]*-> xdg_surface@\d+\.ack_configure\([\s\S]*-> wl_surface@\d+\.attach\(wl_buffer)");
    EXPECT_TRUE(wait_until([&] {
        log += QString::fromLocal8Bit(launcher.readAllStandardError());
        return drawn.match(log).hasMatch() || launcher.state() == QProcess::NotRunning;
    }));
    EXPECT_TRUE(drawn.match(log).hasMatch()) << log.right(4000).toStdString();
    EXPECT_EQ(launcher.state(), QProcess::Running);
    EXPECT_FALSE(log.contains("could not connect to display")) << log.toStdString();

    // Where the compositor shows the window, decorations and all, once it
    // has been placed at its size: inside the output, below the panel.
    const QRegularExpression place(
        R"(top-level window 'Quenfor: ZQ'[^\n]*\n\s*position: \((-?\d+), (-?\d+)\) -> )"
        R"(\((-?\d+), (-?\d+)\))");
    QRect window;
    int panel_height = -1;
    const bool fits = wait_until([&] {
        graph = scene_graph();
        const QRegularExpressionMatch at = place.match(graph), bar = panel.match(graph);
        if (!at.hasMatch() || !bar.hasMatch()) return false;
        window = QRect(QPoint(at.captured(1).toInt(), at.captured(2).toInt()),
                       QPoint(at.captured(3).toInt() - 1, at.captured(4).toInt() - 1));
        panel_height = bar.captured(1).toInt();
        return QRect(0, panel_height, 1024, 600 - panel_height).contains(window);
    });
    EXPECT_TRUE(fits) << "the window at " << window.x() << "," << window.y() << " to "
                      << window.right() + 1 << "," << window.bottom() + 1 << ", the panel "
                      << panel_height << " high:\n"
                      << graph.toStdString();
    // One size from the first frame on: a window placed at one size and
    // grown after may hang over the output's edge.
    log += QString::fromLocal8Bit(launcher.readAllStandardError());
    const QRegularExpression sized(
        R"(-> xdg_surface@\d+\.set_window_geometry\((-?\d+, ){2}(\d+, \d+)\))");
    QStringList sizes;
    for (auto it = sized.globalMatch(log); it.hasNext();) {
        const QString size = it.next().captured(2);
        if (!sizes.contains(size)) sizes << size;
    }
    EXPECT_EQ(sizes.size(), 1) << sizes.join("; ").toStdString();

    // The screen as the compositor shows it, kept among the artefacts.
    const fs::path shots = temp.path() / "shots";
    fs::create_directories(shots);
    QProcess shooter;
    shooter.setProcessEnvironment(env);
    shooter.setWorkingDirectory(QString::fromStdString(shots.string()));
    shooter.start(SCREENSHOOTER_PROGRAM, {});
    ASSERT_TRUE(shooter.waitForFinished(ms_left()));
    const fs::path artefacts = fs::path(QZ_ARTEFACT_DIR) / "launcher";
    fs::create_directories(artefacts);
    bool kept = false;
    for (const auto& shot : fs::directory_iterator(shots)) {
        fs::copy_file(shot.path(), artefacts / "wayland_window.png",
                      fs::copy_options::overwrite_existing);
        kept = true;
    }
    EXPECT_TRUE(kept) << shooter.readAll().toStdString();
}

}  // namespace
}  // namespace launcher_test
