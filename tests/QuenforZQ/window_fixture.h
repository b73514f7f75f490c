// The launcher's real window on Qt's offscreen platform, over the model with
// the scripted fakes; screenshots go to the build's test artefacts.
#pragma once

#include <QApplication>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <memory>
#include <vector>

#include "QuenforZQ/window/content_view.h"
#include "QuenforZQ/window/main_window.h"
#include "tests/QuenforZQ/launcher_fixture.h"

namespace launcher_test {

inline QApplication& gui_app() {
    if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance()))
        return *existing;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // No theme: the drawn icons show, the same on every machine.
    ::setenv("XDG_CURRENT_DESKTOP", "none", 1);
    static int argc = 1;
    static char name[] = "launcher_window_test";
    static char* argv[] = {name, nullptr};
    static QApplication* instance = new QApplication(argc, argv);
    return *instance;
}

// Saves a picture of the widget as <name>.png among the test artefacts.
inline void screenshot(QWidget* widget, const std::string& name) {
    fs::path folder = fs::path(QZ_ARTEFACT_DIR) / "launcher";
    fs::create_directories(folder);
    // A new text lays out in more than one pass (a wrapped label's height
    // follows its width): let every pass run before the picture.
    for (int pass = 0; pass < 4; ++pass) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
    std::string file = (folder / (name + ".png")).string();
    EXPECT_TRUE(widget->grab().save(QString::fromStdString(file))) << file;
}

class WindowTest : public LauncherTest {
protected:
    void SetUp() override {
        gui_app();
        LauncherTest::SetUp();
        use_fakes();
        settings.version = "1.2.3";
        settings.site = "https://quenfor.example.org";
        // No version to compare: the check ends at once, with no request.
        settings.updates.own_version.reset();
        settings.open_url = [this](const QUrl& url) {
            opened.push_back(url);
            return urls_open;
        };
    }
    void TearDown() override {
        window.reset();
        LauncherTest::TearDown();
    }
    // The model (its sweep answered) and the window, shown.
    MainWindow& open_window(const std::string& sweep = "write ready\\t0\\n\n") {
        script("sweep", sweep);
        start_model();
        EXPECT_TRUE(settle());
        window = std::make_unique<MainWindow>(*model, settings);
        window->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get(), ms_left()));
        return *window;
    }
    ContentView& view() { return *window->content(); }
    QString banner() { return model->message() ? view().bannerText()->text() : QString(); }
    // The card's row with this text (or one holding this part) is shown. A
    // row that a change of the model adds shows once the event loop has
    // run after it: a test waits for it with card_drawn.
    bool card_shows(const QString& text) {
        for (QLabel* label : view().statusLines()->findChildren<QLabel*>())
            if (label->text() == text && label->isVisible()) return true;
        return false;
    }
    bool card_holds(const QString& part) {
        for (QLabel* label : view().statusLines()->findChildren<QLabel*>())
            if (label->text().contains(part) && label->isVisible()) return true;
        return false;
    }
    // Waits, up to the test's deadline, until the card shows a row of each
    // of rows and one holding each of parts; else says what it shows.
    ::testing::AssertionResult card_drawn(const QStringList& rows, const QStringList& parts = {}) {
        const bool drawn = wait_until([&] {
            for (const QString& row : rows)
                if (!card_shows(row)) return false;
            for (const QString& part : parts)
                if (!card_holds(part)) return false;
            return true;
        });
        if (drawn) return ::testing::AssertionSuccess();
        auto failure = ::testing::AssertionFailure() << "the card shows:";
        for (QLabel* label : view().statusLines()->findChildren<QLabel*>())
            if (label->isVisible()) failure << "\n  " << label->text().toStdString();
        return failure;
    }
    // Waits, up to the test's deadline, until the banner shows text.
    ::testing::AssertionResult banner_drawn(const QString& text) {
        if (wait_until([&] { return view().banner()->isVisible() && banner() == text; }))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the banner says: " << banner().toStdString();
    }
    // Runs action once a modal dialog shows, from within its own loop.
    template <typename Dialog>
    void when_modal(std::function<void(Dialog*)> action) {
        auto* poll = new QTimer(&gui_app());
        poll->setInterval(10);
        QObject::connect(poll, &QTimer::timeout, [poll, action] {
            if (auto* d = qobject_cast<Dialog*>(QApplication::activeModalWidget())) {
                poll->stop();
                poll->deleteLater();
                action(d);
            }
        });
        poll->start();
    }

    WindowSettings settings;
    std::unique_ptr<MainWindow> window;
    std::vector<QUrl> opened;
    bool urls_open = true;  // whether open_url finds a browser
};

}  // namespace launcher_test
