// The open panel for game files: files and folders together, several at
// once. Qt's own dialog, since the desktop's picks one kind or the other.
#pragma once

#include <QFileDialog>
#include <QSettings>
#include <QStringList>

class GameFilesDialog : public QFileDialog {
    Q_OBJECT

public:
    explicit GameFilesDialog(QWidget* parent = nullptr);
    // What "Add" took: the selected files and folders, in the view's order.
    const QStringList& chosen() const { return chosen_; }

public slots:
    void accept() override;

private:
    QStringList chosen_;
};

// The dialog's filters: all game files first, then disc images, archives
// and programs, then all files. Folders always show.
QStringList game_file_filters();

// The dialog's size where the user keeps none: its columns show whole.
inline constexpr QSize kGameFilesDialogSize{860, 540};

// Runs the dialog at the size the user left it at, kept in user as
// "addFilesDialogSize" (none keeps nothing); empty when cancelled.
QStringList pick_game_files(QWidget* parent, QSettings* user = nullptr);
