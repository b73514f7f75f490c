// The launcher's one window: its menus, the column, and the About box.
#pragma once

#include <QMainWindow>
#include <QMessageBox>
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

    // The smallest fits a 1024 by 600 screen with the window's frame and a
    // panel; the ideal size is where it opens when the screen has room.
    static constexpr QSize kMinimumSize{560, 500};
    static constexpr QSize kIdealSize{620, 680};

    ContentView* content() const { return content_; }
    QScrollArea* scrollArea() const;
    QAction* addFilesAction() const { return add_files_; }
    QAction* networkPlayAction() const { return network_play_; }
    QAction* aboutAction() const { return about_; }
    QAction* quitAction() const { return quit_; }
    AboutDialog* about() const { return about_box_; }

    void showAbout();
    void showNetworkPlay();
    // Files to import as if dropped on the window: once nothing runs that
    // would refuse them (the start-up check, an import, the game).
    void importWhenIdle(const QStringList& files);
    // Another launcher was started: this window comes to the front and
    // imports its files.
    void handedOver(const QStringList& files);
    // The question asked when the window is closed during an import; none
    // when it is not asked. It follows the import while it is open.
    QMessageBox* closeQuestion() const { return close_question_; }
    // The window is closing (asked to close during an import, or closed):
    // files handed over now would go with it.
    bool closing() const { return closing_ != Closing::no || closed_; }

signals:
    // Asked to close during an import, the window stays open after all.
    void stayedOpen();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // The size and place kept, fitted to the usable area of the screen it
    // opens on: a size larger than it is shrunk (not below the minimum), an
    // edge off it is moved in. A place whose title bar is off the screens
    // is not kept: the window is centred on the primary screen instead.
    void fit_screen();
    // The close question, new or as it is, with its buttons taken away.
    QMessageBox* close_question();
    // The import has ended while the question was open or after its stop
    // was asked for, and went in: the question says so, and offers Close.
    void say_import_ended(bool stop_asked);
    void follow_import();
    // The ideal size, or as much of it as the screen has room for.
    QSize opening_size() const;

    AppModel& model_;
    WindowSettings settings_;
    QByteArray kept_;  // the size and place kept, as read at the start
    // The size and state it opened at when that is not what was kept (a
    // larger screen's size, shrunk): left so, what was kept stays.
    QSize fitted_size_;
    Qt::WindowStates fitted_state_;
    ContentView* content_;
    QAction* add_files_;
    QAction* network_play_;
    QAction* about_;
    QAction* quit_;
    QPointer<AboutDialog> about_box_;
    QPointer<QMessageBox> close_question_;
    // Where closing the window during an import stands.
    enum class Closing { no, asked, stopping, import_ended } closing_ = Closing::no;
    bool closed_ = false;
};
