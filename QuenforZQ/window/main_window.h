// The launcher's one window: its menus, the column, and the About box.
#pragma once

#include <QMainWindow>
#include <QPointer>

#include "QuenforZQ/window/about_dialog.h"
#include "QuenforZQ/window/window_settings.h"

class AppModel;
class ContentView;
class QAction;
class QScrollArea;

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    MainWindow(AppModel& model, WindowSettings settings, QWidget* parent = nullptr);
    ~MainWindow() override;

    ContentView* content() const { return content_; }
    QScrollArea* scrollArea() const { return scroll_; }
    QAction* addFilesAction() const { return add_files_; }
    QAction* networkPlayAction() const { return network_play_; }
    QAction* aboutAction() const { return about_; }
    QAction* quitAction() const { return quit_; }
    AboutDialog* about() const { return about_box_; }

    void showAbout();
    void showNetworkPlay();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // A saved place whose title bar is off the screens is not kept: the
    // window is centred on the primary screen instead.
    void keep_reachable();

    AppModel& model_;
    WindowSettings settings_;
    ContentView* content_;
    QScrollArea* scroll_;
    QAction* add_files_;
    QAction* network_play_;
    QAction* about_;
    QAction* quit_;
    QPointer<AboutDialog> about_box_;
};
