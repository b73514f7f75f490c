// The launcher's window on a 1024 by 600 X screen with a window manager
// (openbox): it opens inside the screen, and maximised or at its smallest,
// with a banner of three lines, Play and Maintenance are on the screen and
// nothing covers them. Pictures of the whole screen go to the artefacts.
#include <QDataStream>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollArea>
#include <QSettings>
#include <QSpinBox>
#include <QTimer>
#include <QWindow>
#include <cstdio>

#include "QuenforZQ/window/files_section.h"
#include "QuenforZQ/window/network_play_dialog.h"
#include "tests/QuenforZQ/x_window_fixture.h"

namespace launcher_test {
namespace {

constexpr int kWidth = 1024, kHeight = 600;

QRect frame_of(MainWindow& w);
// Waits for the window manager's frame around w, as X has it.
bool framed(MainWindow& w) {
    return wait_for_frame(&w, [&w] { return frame_of(w).height() > w.height(); });
}

class SmallScreenTest : public XWindowTest {
protected:
    static void SetUpTestSuite() { start_screen(kWidth, kHeight); }

    // Where the widget is on the screen.
    static QRect on_screen(QWidget* w) { return {w->mapToGlobal(QPoint(0, 0)), w->size()}; }
    // What of it is drawn: cut by its parents (a scrolled column shows only
    // what its viewport does).
    static QRect drawn(QWidget* w) {
        QRect area = on_screen(w);
        for (QWidget* p = w->parentWidget(); p; p = p->parentWidget()) area &= on_screen(p);
        return area;
    }

    // The widget lies whole on the screen, inside every parent's area (no
    // scrolling hides part of it), and no other visible widget of the
    // window is drawn over it.
    void check_in_view(QWidget* w, const std::string& when) {
        QRect area = on_screen(w);
        std::string name = w->objectName().toStdString() + " " + when;
        EXPECT_TRUE(QRect(0, 0, kWidth, kHeight).contains(area))
            << name << ": " << area.x() << "," << area.y() << " " << area.width() << "x"
            << area.height();
        for (QWidget* p = w->parentWidget(); p; p = p->parentWidget())
            EXPECT_TRUE(on_screen(p).contains(area))
                << name << " cut by " << p->metaObject()->className();
        for (QWidget* other : window->findChildren<QWidget*>()) {
            if (!other->isVisible() || other == w || other->isAncestorOf(w) ||
                w->isAncestorOf(other))
                continue;
            EXPECT_FALSE(drawn(other).intersects(area))
                << name << " under " << other->metaObject()->className() << " "
                << other->objectName().toStdString();
        }
    }

    // A new window, as the launcher opens with what it kept, once the
    // window manager has framed it inside the screen.
    void open_kept(const std::string& name, const QRect& screen) {
        window.reset();
        window = std::make_unique<MainWindow>(*model, settings);
        view().playButton()->setObjectName("Play");
        view().maintenanceButton()->setObjectName("Maintenance");
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), ms_left()));
        EXPECT_TRUE(wait_for_frame(window.get(), [&] {
            return frame_of(*window).height() > window->height() &&
                   screen.contains(frame_of(*window));
        })) << name << ": " << frame_of(*window).x() << "," << frame_of(*window).y() << " "
            << frame_of(*window).width() << "x" << frame_of(*window).height();
        QTest::qWait(0);
        QCoreApplication::processEvents();
    }

    // Closed and opened again four times, from where the window first
    // opened and from a place the player moved it to, the window opens
    // where it was closed, to the pixel: its frame, as the window manager
    // placed it, and its size each time.
    void expect_reopens_in_place(const QRect& screen, const std::string& name) {
        QSettings conf(QString::fromStdString((temp.path() / "launcher.conf").string()),
                       QSettings::IniFormat);
        settings.user = &conf;
        open_window("write any\\t1\\nversion\\tdemo\\nready\\t1\\n\n");
        ASSERT_TRUE(wait_until([&] {
            return frame_of(*window).height() > window->height() &&
                   screen.contains(frame_of(*window));
        }));
        for (const bool moved : {false, true}) {
            if (moved) {
                // Elsewhere on the screen, its frame whole on it.
                const QPoint to(screen.width() / 5,
                                (screen.height() - frame_of(*window).height()) / 3);
                window->move(to);
                ASSERT_TRUE(wait_until([&] { return frame_of(*window).topLeft() == to; }))
                    << frame_of(*window).x() << "," << frame_of(*window).y();
            }
            QCoreApplication::processEvents();
            const QRect closed_at = frame_of(*window);
            const QSize size = window->size();
            for (int reopen = 1; reopen <= 4; ++reopen) {
                const std::string which =
                    name + (moved ? " moved" : " as opened") + ", reopen " + std::to_string(reopen);
                SCOPED_TRACE(which);
                window->close();
                XMapWatch watch;
                ASSERT_TRUE(watch.ok());
                ASSERT_NO_FATAL_FAILURE(open_kept(which, screen));
                EXPECT_TRUE(wait_until([&] { return frame_of(*window) == closed_at; }))
                    << frame_of(*window).x() << "," << frame_of(*window).y() << " "
                    << frame_of(*window).width() << "x" << frame_of(*window).height() << " for "
                    << closed_at.x() << "," << closed_at.y() << " " << closed_at.width() << "x"
                    << closed_at.height();
                EXPECT_EQ(window->size(), size);
                // Placed once: the frame was never shown anywhere else.
                char id[32];
                std::snprintf(id, sizeof id, "0x%llx",
                              static_cast<unsigned long long>(window->winId()));
                for (const XWindowGeometry& f : watch.since_map(id).frames)
                    EXPECT_EQ(QPoint(f.x, f.y), closed_at.topLeft())
                        << "shown at " << f.x << "," << f.y;
            }
            shot("reopened_" + name + (moved ? "_moved" : "_as_opened"));
        }
        window->close();
    }

    // Opens the Maintenance menu with a click and pictures it. The menu runs
    // a loop of its own until it closes: the picture is taken from there.
    void shoot_maintenance_menu(const std::string& name) {
        QMenu* menu = view().maintenanceMenu();
        bool shown = false;
        QTimer poll;
        poll.setInterval(20);
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (!menu->isVisible()) return;
            poll.stop();
            shot(name);
            shown = true;
            menu->close();
        });
        poll.start();
        EXPECT_TRUE(click_at(centre_of(view().maintenanceButton())));
        EXPECT_TRUE(wait_until([&] { return shown && !menu->isVisible(); })) << name;
        // Off the button: a move to where the pointer already is would wait
        // for a motion that never comes.
        EXPECT_TRUE(xdotool({"mousemove", "--sync", "1", "1"}));
    }
};

// xdotool's first line of output, run beside the event loop.
QString xdotool_says(const QStringList& args) {
    QProcess p;
    p.start("xdotool", args);
    if (!p.waitForStarted(ms_left()) ||
        !wait_until([&] { return p.state() == QProcess::NotRunning; }))
        return {};
    return QString::fromUtf8(p.readAllStandardOutput()).section('\n', 0, 0);
}

// The frame the window manager drew, from X itself: Qt keeps the frame's
// margins it read first, and may never see them change when the window
// manager sets them after it moved the window.
QRect frame_of(MainWindow& w) {
    char id[32];
    std::snprintf(id, sizeof id, "0x%llx", static_cast<unsigned long long>(w.winId()));
    const XWindowGeometry f = x_frame_geometry(id);
    return {f.x, f.y, f.w, f.h};
}

// The window's size and place as the launcher keeps them, for a widget
// left at where on a screen width pixels wide (Qt refuses what it kept on a
// screen much wider or narrower than the one it restores on).
QByteArray kept_on(const QRect& where, int width) {
    QWidget left;
    left.setGeometry(where);
    QByteArray kept = left.saveGeometry();
    // After the magic, the version, two rectangles, the screen's number and
    // two flags.
    constexpr int kScreenWidthAt = 4 + 2 + 2 + 16 + 16 + 4 + 1 + 1;
    if (kept.size() < kScreenWidthAt + 4) return {};
    for (int i = 0; i < 4; ++i) kept[kScreenWidthAt + i] = char(quint32(width) >> (24 - 8 * i));
    return kept;
}

// The size kept in what kept_on and the window write.
QSize kept_size(const QByteArray& kept) {
    QDataStream in(kept);
    in.setVersion(QDataStream::Qt_4_0);
    quint32 magic;
    quint16 major, minor;
    QRect frame, normal;
    in >> magic >> major >> minor >> frame >> normal;
    return in.status() == QDataStream::Ok ? normal.size() : QSize();
}

// The clicks the display sent to a window, counted as they arrive.
class Releases : public QObject {
public:
    explicit Releases(QWindow* window) : window_(window) { window_->installEventFilter(this); }
    ~Releases() override { window_->removeEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::MouseButtonRelease) ++count;
        return false;
    }

private:
    QWindow* window_;
};

// A tmpfs of a few pages at folder, for this test alone (root only).
class TinyDisk {
public:
    explicit TinyDisk(const fs::path& folder, bool filled) : at_(folder) {
        fs::create_directories(folder);
        std::string out;
        ChildEnd end;
        int error = 0;
        mounted_ = ::geteuid() == 0 &&
                   run_child("/bin/mount", {"-t", "tmpfs", "-o", "size=16k", "tmpfs", at_.string()},
                             &out, &end, &error) &&
                   !end.by_signal && end.code == 0;
        if (!mounted_ || !filled) return;
        std::ofstream fill(at_ / "fill", std::ios::binary);
        const std::string page(4096, 'f');
        while (fill.write(page.data(), page.size())) {
        }
    }
    ~TinyDisk() {
        if (!mounted_) return;
        std::string out;
        ChildEnd end;
        int error = 0;
        run_child("/bin/umount", {at_.string()}, &out, &end, &error);
    }
    bool mounted() const { return mounted_; }

private:
    fs::path at_;
    bool mounted_ = false;
};

TEST_F(SmallScreenTest, PlayAndMaintenanceStayOnTheScreenWithAThreeLineBanner) {
    open_window("write any\\t1\\nversion\\tdemo\\nready\\t1\\n\n");
    view().playButton()->setObjectName("Play");
    view().maintenanceButton()->setObjectName("Maintenance");
    QRect screen = window->screen()->geometry();
    ASSERT_EQ(screen, QRect(0, 0, kWidth, kHeight));
    // Opened at a size that fits, frame and all. The window manager frames
    // the window in more than one step: wait for the frame it settles on.
    auto framed_inside = [&] {
        return frame_of(*window).height() > window->height() &&
               screen.contains(frame_of(*window));
    };
    EXPECT_TRUE(wait_for_frame(window.get(), framed_inside))
        << frame_of(*window).width() << "x" << frame_of(*window).height();

    model->take({{"any", "1"},
                 {"version", "demo"},
                 {"ready", "1"},
                 {"error",
                  "The game stopped unexpectedly.\n[host] the guest wrote to a page that is "
                  "not mapped.\nIts log: " +
                      paths.game_log()}});
    ASSERT_TRUE(view().banner()->isVisible());
    EXPECT_EQ(view().bannerText()->text().count('\n'), 2);

    struct Case {
        const char* name;
        std::function<void()> make;
        std::function<bool()> made;
    };
    const Case cases[] = {
        {"maximised", [&] { window->showMaximized(); },
         [&] {
             return window->isMaximized() && frame_of(*window).width() >= kWidth - 4 &&
                    screen.contains(frame_of(*window));
         }},
        {"smallest",
         [&] {
             window->showNormal();
             window->resize(200, 200);
         },
         [&] {
             return !window->isMaximized() && window->size() == MainWindow::kMinimumSize &&
                    screen.contains(frame_of(*window));
         }},
    };
    for (const Case& c : cases) {
        c.make();
        // The state shows before the frame follows it (a maximised window
        // keeps its old frame at first): the case is made once the frame
        // the window manager settles on is in, inside the screen.
        ASSERT_TRUE(wait_until(c.made))
            << c.name << ": " << window->width() << "x" << window->height() << ", frame "
            << frame_of(*window).x() << "," << frame_of(*window).y() << " "
            << frame_of(*window).width() << "x" << frame_of(*window).height();
        // The window manager's answer is in; let the layout follow it.
        QTest::qWait(0);
        QCoreApplication::processEvents();
        check_in_view(view().playButton(), c.name);
        check_in_view(view().maintenanceButton(), c.name);
        EXPECT_TRUE(view().playButton()->isEnabled()) << c.name;
        // The banner is there to be scrolled to, whole.
        QScrollArea* scroll = window->scrollArea();
        EXPECT_TRUE(scroll->widget()->isAncestorOf(view().banner())) << c.name;
        shot(std::string("small_screen_") + c.name);
    }
}

// Kept on a larger screen, or at a place off this one, the window opens
// inside the 1024 by 600 screen, its frame and all: a size larger than the
// screen is shrunk, never below the window's smallest, whatever screen it
// was kept on, and an edge off the screen is moved in; Play and Maintenance
// are in view, nothing over them. Quit so, the size kept for the larger
// screen stays kept; resized here first, the new size is kept.
TEST_F(SmallScreenTest, AWindowKeptLargerOrOffTheScreenOpensInsideIt) {
    QSettings conf(QString::fromStdString((temp.path() / "launcher.conf").string()),
                   QSettings::IniFormat);
    settings.user = &conf;
    open_window("write any\\t1\\nversion\\tdemo\\nready\\t1\\n\n");
    const QRect screen(0, 0, kWidth, kHeight);
    struct Case {
        const char* name;
        QRect kept;  // where the window was left, and its size
        int kept_on;  // the width of the screen it was left on
    };
    const Case cases[] = {
        {"kept_620x680_from_1280x800", {330, 67, 620, 680}, 1280},
        {"kept_1200x780_from_1280x800", {40, 10, 1200, 780}, 1280},
        {"kept_1200x740_from_1280x800", {30, 20, 1200, 740}, 1280},
        {"kept_1300x700_from_1366x768", {20, 20, 1300, 700}, 1366},
        {"kept_1900x1000_from_1920x1080", {10, 30, 1900, 1000}, 1920},
        {"kept_off_the_bottom_right", {1100, 700, 620, 680}, kWidth},
        {"kept_over_the_bottom_edge", {300, 350, 600, 520}, kWidth},
        {"kept_1900x1000_over_the_left_edge", {-1500, 30, 1900, 1000}, kWidth},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray kept = kept_on(c.kept, c.kept_on);
        ASSERT_FALSE(kept.isEmpty());
        conf.setValue("windowGeometry", kept);
        ASSERT_NO_FATAL_FAILURE(open_kept(c.name, screen));
        // As much of the size kept as the screen has room for, frame and all.
        const QRect area = window->screen()->availableGeometry();
        const QSize room = area.size() - QSize(16, 48);
        EXPECT_EQ(window->size(), c.kept.size().boundedTo(room).expandedTo(MainWindow::kMinimumSize))
            << window->width() << "x" << window->height();
        check_in_view(view().playButton(), c.name);
        check_in_view(view().maintenanceButton(), c.name);
        shot(std::string("small_screen_") + c.name);
        // Quit as it opened: a size shrunk to fit stays kept as chosen.
        window->close();
        if (window->size() != c.kept.size()) {
            EXPECT_EQ(conf.value("windowGeometry").toByteArray(), kept);
        }
    }
    // The larger screen's size, changed on this one: the new size is kept.
    conf.setValue("windowGeometry", kept_on({20, 20, 1300, 700}, 1366));
    ASSERT_NO_FATAL_FAILURE(open_kept("resized", screen));
    window->resize(900, 500);
    ASSERT_TRUE(wait_until([&] { return window->size() == QSize(900, 500); }));
    window->close();
    EXPECT_EQ(kept_size(conf.value("windowGeometry").toByteArray()), QSize(900, 500));
}

// A double click on Play, its clicks 150 or 300 ms apart, starts the game
// and leaves it running: the second click meets Play where it was, never
// Stop. Stop ends it at a click once it has been there a double click's
// time, as a person who means it clicks.
TEST_F(SmallScreenTest, ADoubleClickOnPlayLeavesTheGameRunningAndADeliberateStopEndsIt) {
    script("prepare", "write arg\\t--run\\n\n");
    put(fake / "host.end", "wait never\nexit 0\n");
    open_window("write any\\t1\\nversion\\tdemo\\nready\\t1\\n\n");
    ASSERT_TRUE(wait_for_frame(window.get(), [&] {
        return frame_of(*window).height() > window->height() &&
               QApplication::widgetAt(centre_of(view().playButton())) == view().playButton();
    }));
    for (const int interval : {150, 300}) {
        SCOPED_TRACE(interval);
        ASSERT_TRUE(wait_until([&] { return view().playButton()->isEnabled(); }));
        const QPoint at = centre_of(view().playButton());
        Releases releases(window->windowHandle());
        QElapsedTimer since;
        since.start();
        ASSERT_TRUE(click_at(at));
        ASSERT_TRUE(
            wait_until([&] { return model->hostRunning() && view().stopButton()->isVisible(); }));
        // The hand's own pace: the second click comes as long after the
        // first as a person's would, or at once when the game took longer
        // to start, Stop there already.
        if (since.elapsed() < interval) QTest::qWait(interval - int(since.elapsed()));
        ASSERT_TRUE(xdotool({"click", "1"}));
        ASSERT_TRUE(wait_until([&] { return releases.count >= 2; }));
        QCoreApplication::processEvents();
        EXPECT_TRUE(model->hostRunning());
        EXPECT_FALSE(model->stopping());
        EXPECT_FALSE(model->message());
        EXPECT_EQ(QApplication::widgetAt(at), view().playButton());
        EXPECT_FALSE(view().stopButton()->geometry().contains(
            view().stopButton()->parentWidget()->mapFromGlobal(at)));
        shot("double_click_on_play_" + std::to_string(interval) + "ms");

        ASSERT_TRUE(wait_until([&] { return view().stopTakesClicks(); }));
        ASSERT_TRUE(click_at(centre_of(view().stopButton())));
        ASSERT_TRUE(wait_until([&] { return !model->hostRunning(); }));
        ASSERT_TRUE(model->message());
        EXPECT_EQ(model->message()->text, "The game was stopped.");
        shot("deliberate_stop_after_" + std::to_string(interval) + "ms_double_click");
        model->dismissMessage();
    }
}

// The log folder on a full disk: Play says so at once, while the game
// runs; the game runs all the same, and Stop ends it.
TEST_F(SmallScreenTest, PlayOnAFullLogFolderSaysSoAtOnce) {
    TinyDisk disk(temp.path() / "logs", true);
    if (!disk.mounted()) GTEST_SKIP() << "a full disk needs root to mount a tmpfs";
    script("prepare", "write arg\\t--run\\n\n");
    put(fake / "host.end", "wait never\nexit 0\n");
    open_window("write any\\t1\\nversion\\tdemo\\nready\\t1\\n\n");
    ASSERT_TRUE(framed(*window));
    model->play();
    ASSERT_TRUE(wait_until([&] { return model->hostRunning(); }));
    ASSERT_TRUE(model->message());
    EXPECT_EQ(model->message()->text,
              "The game's log cannot be written: No space left on device. No log is kept of "
              "this game; it would be:\n" +
                  paths.game_log());
    EXPECT_TRUE(view().banner()->isVisible());
    shot("play_with_a_full_log_folder");
    model->stop();
    ASSERT_TRUE(wait_until([&] { return !model->hostRunning(); }));
    EXPECT_EQ(model->message()->text, "The game was stopped.");
}

// An import refused for want of room, on a disk of 16 KiB: the sizes read
// as sizes (never "0.0 MB"), and the paths in the banner start their own
// line when they wrap, never split after their first "/".
TEST_F(SmallScreenTest, AnImportRefusedForWantOfRoomGivesSizesThatAreNotZero) {
    const fs::path demo = fs::path(ZQTOOL_PROGRAM).parent_path() / "demo" / "DEMO.EXE";
    if (!fs::exists(demo)) GTEST_SKIP() << "the sample game is built with the guests";
    const fs::path support = temp.path() / "data" / "Quenfor ZQ";
    TinyDisk disk(support, false);
    if (!disk.mounted()) GTEST_SKIP() << "a tiny disk needs root to mount a tmpfs";
    ::setenv("XDG_DATA_HOME", (temp.path() / "data").c_str(), 1);
    paths = LauncherPaths::with_helpers(QString::fromStdString(support.string()), paths.logs,
                                        paths.helpers);
    fs::remove(helpers / "zqtool");
    fs::create_symlink(ZQTOOL_PROGRAM, helpers / "zqtool");
    const fs::path disc = temp.path() / "The sample game, copied from its folder";
    fs::create_directories(disc);
    fs::copy_file(demo, disc / "DEMO.EXE");
    open_window();
    ASSERT_TRUE(framed(*window));
    model->add({QString::fromStdString(disc.string())});
    ASSERT_TRUE(wait_until([&] { return !model->status() && model->message(); }));
    const QString text = model->message()->text;
    const QRegularExpression sizes(
        "need at least (\\d+(\\.\\d)? (bytes|kB|MB|GB)), and (\\d+(\\.\\d)? (bytes|kB|MB|GB)) is "
        "free\\.");
    const QRegularExpressionMatch said = sizes.match(text);
    ASSERT_TRUE(said.hasMatch()) << text.toStdString();
    for (int part : {1, 4}) {
        EXPECT_FALSE(said.captured(part).startsWith("0 ") || said.captured(part).startsWith("0.0"))
            << said.captured(part).toStdString();
    }
    EXPECT_TRUE(text.contains(QString::fromStdString(disc.string()))) << text.toStdString();
    EXPECT_TRUE(wait_until([&] { return model->toolRuns() == 0; }));
    shot("import_refused_on_a_tiny_disk");
}

// Typing, a settings problem and Check's answers move nothing in the
// Network Play dialog: every control stays where it was when it opened.
TEST_F(SmallScreenTest, TheNetworkPlayDialogsControlsKeepTheirPlaces) {
    open_window("write any\\t1\\nversion\\tdemo\\nready\\t1\\n\n");
    window->networkPlayAction()->trigger();
    auto* dialog = window->findChild<NetworkPlayDialog*>();
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog, ms_left()));
    ASSERT_TRUE(wait_for_frame(dialog));
    QPushButton* ok = dialog->buttons()->button(QDialogButtonBox::Ok);
    QPushButton* cancel = dialog->buttons()->button(QDialogButtonBox::Cancel);
    const std::vector<QWidget*> controls = {dialog->relayField(),
                                            dialog->checkButton(),
                                            dialog->playersField(),
                                            dialog->playerField(),
                                            dialog->codeField(),
                                            dialog->newCodeButton(),
                                            ok,
                                            cancel};
    // Where each is on the screen, once the passes of layout have run.
    auto places = [&] {
        for (int pass = 0; pass < 4; ++pass) QCoreApplication::processEvents();
        std::vector<QRect> out{dialog->geometry()};
        for (QWidget* w : controls) out.push_back(on_screen(w));
        return out;
    };
    const std::vector<QRect> first = places();
    shot("network_play_dialog_opened");
    auto keep_places = [&](const std::string& when) {
        const std::vector<QRect> now = places();
        for (size_t i = 0; i < now.size(); ++i)
            EXPECT_EQ(now[i], first[i])
                << when << ": " << (i ? controls[i - 1]->metaObject()->className() : "the dialog")
                << " at " << now[i].x() << "," << now[i].y() << " " << now[i].width() << "x"
                << now[i].height();
    };
    // Letter by letter, as typed: a relay without its port is a problem
    // until the port is there.
    for (QChar c : QString("relay.example.org:35510")) {
        QTest::keyClick(dialog->relayField(), c.toLatin1());
        keep_places("typing the relay");
    }
    dialog->relayField()->setText("relay.example.org");
    ASSERT_TRUE(dialog->problemText()->isVisible());
    keep_places("a relay without its port");
    shot("network_play_dialog_problem");
    dialog->relayField()->setText(QString(70, 'r') + ".example.org");
    keep_places("a long relay name without its port");
    QTest::keyClicks(dialog->codeField(), "k7qm-4xpd-9tr0");
    keep_places("a code that is none");
    dialog->codeField()->clear();
    // Check, asked of a port where nothing answers, and its answer.
    dialog->relayField()->setText("127.0.0.1:9");
    keep_places("a relay to check");
    QTest::mouseClick(dialog->checkButton(), Qt::LeftButton);
    ASSERT_TRUE(dialog->checkText()->text().startsWith("Asking the relay"));
    keep_places("asking");
    shot("network_play_dialog_asking");
    ASSERT_TRUE(wait_until([&] { return dialog->checkButton()->isEnabled(); }));
    keep_places("answered");
    shot("network_play_dialog_answered");
    dialog->reject();
    ASSERT_TRUE(wait_until([&] { return !window->findChild<NetworkPlayDialog*>(); }));
}

// The note under the drop zone says how the game starts as screen.txt has
// it: full screen at first; once F11 in the real game's window made it
// windowed and kept that there, "in a window", while the game runs too; full screen again after
// Reset Window Settings; and it follows the file written by hand too.
TEST_F(SmallScreenTest, TheStartNoteFollowsWhatTheGameKeptInScreenTxt) {
    if (!fs::exists(demo_folder() / "DEMO.EXE"))
        GTEST_SKIP() << "the sample game is built with the guests";
    use_real_helpers(true);
    open_window();
    ASSERT_TRUE(framed(*window));
    model->add({QString::fromStdString(demo_folder().string())});
    ASSERT_TRUE(wait_until([&] {
        return model->ready() && !model->status() && model->toolRuns() == 0;
    })) << (model->message() ? model->message()->text.toStdString() : "");
    QLabel* note = view().filesSection()->startNote();
    // The note scrolled into view once the new texts are laid out.
    auto shot_note = [&](const std::string& name) {
        for (int pass = 0; pass < 4; ++pass) QCoreApplication::processEvents();
        window->scrollArea()->ensureWidgetVisible(note);
        shot(name);
    };
    const QString full = FilesSection::start_note(true), windowed = FilesSection::start_note(false);
    EXPECT_TRUE(full.startsWith("The game starts in full screen and sizes the battlefield"));
    EXPECT_TRUE(windowed.startsWith("The game starts in a window and sizes the battlefield"));
    EXPECT_EQ(note->text(), full);
    shot_note("start_note_full_screen");

    const fs::path screen = paths.screen_settings().toStdString();
    model->play();
    ASSERT_TRUE(wait_until([&] { return model->hostRunning(); }));
    const pid_t host = child_running(::getpid(), "quenfor-zq-game", "--run");
    ASSERT_GT(host, 0);
    ASSERT_TRUE(wait_until([&] {
        return slurp(paths.game_log().toStdString()).find("demo: in its window") !=
               std::string::npos;
    })) << slurp(paths.game_log().toStdString());
    // The game's window, not the launcher's of the same title, has the keys.
    auto focus_the_game = [&] {
        return wait_until([&] {
            const QString id =
                xdotool_says({"search", "--onlyvisible", "--pid", QString::number(host)});
            if (id.isEmpty()) return false;
            xdotool({"windowactivate", "--sync", id});
            return xdotool_says({"getwindowfocus"}) == id;
        });
    };
    ASSERT_TRUE(focus_the_game()) << "the game's window never had the focus";
    ASSERT_TRUE(xdotool({"key", "F11"}));
    ASSERT_TRUE(wait_until([&] {
        return slurp(screen).find("fullscreen=0\n") != std::string::npos;
    })) << slurp(screen)
        << slurp(paths.game_log().toStdString());
    // The note tells how the game starts next, so it follows the file while
    // the game still runs; when the watch sees the change is the
    // desktop's to say, so it is waited for.
    EXPECT_TRUE(wait_until([&] { return note->text() == windowed; })) << note->text().toStdString();
    // Out of full screen the window manager frames it anew: the keys go to
    // it once it has the focus again.
    ASSERT_TRUE(focus_the_game());
    ASSERT_TRUE(xdotool({"key", "Escape"}));
    ASSERT_TRUE(wait_until([&] { return !model->hostRunning(); }));
    EXPECT_FALSE(model->message()) << model->message()->text.toStdString();
    EXPECT_EQ(note->text(), windowed);
    shot_note("start_note_after_f11");

    model->resetWindowSettings();
    EXPECT_FALSE(fs::exists(screen));
    EXPECT_EQ(note->text(), full);
    shot_note("start_note_after_reset_window_settings");

    // By hand, in place or anew: the window watches the file.
    put(screen, "scale=crt\nfullscreen=0\n");
    EXPECT_TRUE(wait_until([&] { return note->text() == windowed; }));
    std::ofstream(screen, std::ios::trunc) << "fullscreen=1\n";
    EXPECT_TRUE(wait_until([&] { return note->text() == full; }));
}

// Remove Copied Game Files… is offered only while something is copied, and
// only then asks; a file named like an archive that is none is refused in
// the player's words, the archive library's own on a details line under
// them. Through the real import tool.
TEST_F(SmallScreenTest, RemoveIsOfferedOnlyWithCopiedFilesAndARefusalIsInThePlayersWords) {
    use_real_helpers(false);
    open_window();
    ASSERT_TRUE(framed(*window));
    ASSERT_FALSE(model->hasData());
    view().maintenanceButton()->setObjectName("Maintenance");
    QAction* remove = view().removeAction();
    EXPECT_FALSE(remove->isEnabled());
    // The menu as a person opens it, with a click.
    shoot_maintenance_menu("maintenance_menu_with_nothing_copied");
    remove->trigger();
    QCoreApplication::processEvents();
    EXPECT_FALSE(view().confirmation()) << "nothing to remove, nothing asked";

    const fs::path zip = temp.path() / "game.zip";
    put(zip, std::string(5000, 'Z') + "not an archive\n");
    model->add({QString::fromStdString(zip.string())});
    ASSERT_TRUE(
        wait_until([&] { return !model->status() && model->toolRuns() == 0 && model->message(); }));
    EXPECT_EQ(model->message()->text,
              QString::fromStdString(zip.string()) +
                  " could not be read as a disc image or an archive: it is damaged, or it is "
                  "another kind of file. Nothing was changed.");
    EXPECT_EQ(model->message()->detail, "Unrecognized archive format");
    EXPECT_EQ(view().bannerText()->text().remove(QChar(0x2060)), model->message()->text);
    EXPECT_TRUE(view().bannerDetail()->isVisible());
    EXPECT_EQ(view().bannerDetail()->text(), "Details: Unrecognized archive format");
    shot("banner_not_an_archive");
    model->dismissMessage();
    EXPECT_FALSE(view().bannerDetail()->isVisibleTo(window.get()));

    if (!fs::exists(demo_folder() / "DEMO.EXE"))
        GTEST_SKIP() << "the sample game is built with the guests";
    model->add({QString::fromStdString(demo_folder().string())});
    ASSERT_TRUE(
        wait_until([&] { return model->hasData() && !model->status() && model->toolRuns() == 0; }));
    EXPECT_FALSE(view().bannerDetail()->isVisibleTo(window.get()));
    EXPECT_TRUE(remove->isEnabled());
    shoot_maintenance_menu("maintenance_menu_with_the_sample_game");
    remove->trigger();
    ASSERT_TRUE(
        wait_until([&] { return view().confirmation() && view().confirmation()->isVisible(); }));
    shot("remove_confirmation_with_the_sample_game");
    view().confirmation()->reject();
    EXPECT_TRUE(model->hasData());
}

TEST_F(SmallScreenTest, FourReopensOpenWhereTheWindowWasClosed) {
    expect_reopens_in_place(QRect(0, 0, kWidth, kHeight), "1024x600");
}

// A 1366 by 768 screen, after the smaller one: what the player chose on
// either opens as chosen, in its place; Qt alone would give up a size kept
// on the 1024 by 600 screen here.
class LargerScreenTest : public SmallScreenTest {
protected:
    static void SetUpTestSuite() { start_screen(1366, 768); }
};

TEST_F(LargerScreenTest, TheSizeChosenOnEitherScreenOpensAsChosen) {
    QSettings conf(QString::fromStdString((temp.path() / "launcher.conf").string()),
                   QSettings::IniFormat);
    settings.user = &conf;
    open_window("write any\\t1\\nversion\\tdemo\\nready\\t1\\n\n");
    const QRect screen(0, 0, 1366, 768);
    ASSERT_EQ(window->screen()->geometry(), screen);
    struct Case {
        const char* name;
        QRect kept;
        int kept_on;
    } cases[] = {
        {"kept_1300x700_on_1366x768", {20, 20, 1300, 700}, 1366},
        {"kept_1200x740_from_1280x800", {30, 20, 1200, 740}, 1280},
        {"kept_900x500_from_1024x600", {40, 30, 900, 500}, 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        conf.setValue("windowGeometry", kept_on(c.kept, c.kept_on));
        ASSERT_NO_FATAL_FAILURE(open_kept(c.name, screen));
        // As chosen, but for the room the frame needs.
        const QSize room = window->screen()->availableGeometry().size() - QSize(16, 48);
        EXPECT_EQ(window->size(), c.kept.size().boundedTo(room))
            << window->width() << "x" << window->height();
        // In its place, give or take what the window manager's frame takes.
        const QPoint moved = window->geometry().topLeft() - c.kept.topLeft();
        EXPECT_TRUE(std::abs(moved.x()) <= 16 && std::abs(moved.y()) <= 48)
            << window->geometry().x() << "," << window->geometry().y();
        shot(std::string("larger_screen_") + c.name);
        window->close();
    }
}

TEST_F(LargerScreenTest, FourReopensOpenWhereTheWindowWasClosed) {
    expect_reopens_in_place(QRect(0, 0, 1366, 768), "1366x768");
}

}  // namespace
}  // namespace launcher_test
