// The launcher's window on a 1024 by 600 X screen with a window manager
// (openbox): it opens inside the screen, and maximised or at its smallest,
// with a banner of three lines, Play and Maintenance are on the screen and
// nothing covers them. Pictures of the whole screen go to the artefacts.
#include <QScreen>
#include <QScrollArea>
#include <QWindow>
#include <cstdio>

#include "tests/QuenforZQ/x_window_fixture.h"

namespace launcher_test {
namespace {

constexpr int kWidth = 1024, kHeight = 600;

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
};

// The frame the window manager drew, from X itself: Qt keeps the frame's
// margins it read first, and may never see them change when the window
// manager sets them after it moved the window.
QRect frame_of(MainWindow& w) {
    char id[32];
    std::snprintf(id, sizeof id, "0x%llx", static_cast<unsigned long long>(w.winId()));
    const XWindowGeometry f = x_frame_geometry(id);
    return {f.x, f.y, f.w, f.h};
}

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
    EXPECT_TRUE(wait_until(framed_inside))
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

}  // namespace
}  // namespace launcher_test
