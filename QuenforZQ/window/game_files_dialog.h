// The open panel for game files: files and folders together, several at
// once. Qt's own dialog, since the desktop's picks one kind or the other.
#pragma once

#include <QFileDialog>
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

// Runs the dialog; empty when cancelled.
QStringList pick_game_files(QWidget* parent);
