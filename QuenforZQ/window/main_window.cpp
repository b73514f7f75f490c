#include "QuenforZQ/window/main_window.h"

#include <QAction>
#include <QMenuBar>
#include <QScrollArea>
#include <QShortcut>

#include "QuenforZQ/model/app_model.h"
#include "QuenforZQ/window/about_dialog.h"
#include "QuenforZQ/window/content_view.h"
#include "QuenforZQ/window/icons.h"

namespace {

const char kGeometryKey[] = "windowGeometry";

}  // namespace

MainWindow::MainWindow(AppModel& model, WindowSettings settings, QWidget* parent)
    : QMainWindow(parent), model_(model), settings_(std::move(settings)) {
    setWindowTitle("Quenfor: ZQ");
    setWindowIcon(app_icon());
    content_ = new ContentView(model_, settings_, this);
    setCentralWidget(content_);

    QMenu* file = menuBar()->addMenu("&File");
    add_files_ = file->addAction(QString::fromUtf8("Add Game Files\u2026"));
    add_files_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
    connect(add_files_, &QAction::triggered, this, [this] { model_.chooseFiles(); });
    file->addSeparator();
    quit_ = file->addAction("Quit");
    quit_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    quit_->setMenuRole(QAction::QuitRole);
    connect(quit_, &QAction::triggered, this, &QMainWindow::close);
    QMenu* help = menuBar()->addMenu("&Help");
    about_ = help->addAction("About Quenfor: ZQ");
    about_->setMenuRole(QAction::AboutRole);
    connect(about_, &QAction::triggered, this, &MainWindow::showAbout);

    // Return plays, as the default button of the window.
    for (int key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* shortcut = new QShortcut(QKeySequence(key), this);
        connect(shortcut, &QShortcut::activated, this, [this] {
            if (play_enabled(model_)) model_.play();
        });
    }

    setMinimumSize(560, 620);
    resize(620, 680);
    // The size and place the user left it at; Qt keeps it within the
    // minimum and on a screen that is there.
    if (settings_.user) restoreGeometry(settings_.user->value(kGeometryKey).toByteArray());
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (settings_.user) {
        settings_.user->setValue(kGeometryKey, saveGeometry());
        settings_.user->sync();
    }
    QMainWindow::closeEvent(event);
}

MainWindow::~MainWindow() = default;

void MainWindow::showAbout() {
    if (!about_box_) {
        about_box_ = new AboutDialog(settings_.version, this);
        about_box_->setAttribute(Qt::WA_DeleteOnClose);
    }
    about_box_->show();
    about_box_->raise();
    about_box_->activateWindow();
}
