#include "QuenforZQ/window/game_files_dialog.h"

#include <QAbstractItemView>
#include <QAbstractProxyModel>
#include <QDir>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QTreeView>
#include <algorithm>

namespace {

const char kSizeKey[] = "addFilesDialogSize";

}  // namespace

QStringList game_file_filters() {
    const QString discs = "*.iso *.img";
    const QString archives = "*.zip *.7z *.rar *.tar *.tgz *.tar.gz *.tar.bz2 *.tar.xz *.cab";
    const QString programs = "*.exe";
    return {
        "Game files (" + discs + " " + archives + " " + programs + ")",
        "Disc images (" + discs + ")",
        "Archives (" + archives + ")",
        "Programs (" + programs + ")",
        "All Files (*)",
    };
}

GameFilesDialog::GameFilesDialog(QWidget* parent) : QFileDialog(parent) {
    setOption(QFileDialog::DontUseNativeDialog);
    setFileMode(QFileDialog::ExistingFiles);
    setAcceptMode(QFileDialog::AcceptOpen);
    setWindowTitle(QString::fromUtf8("Add Game Files"));
    setLabelText(QFileDialog::Accept, "Add");
    setDirectory(QDir::home());
    setNameFilters(game_file_filters());
    // Folders are picked as they are, not only entered.
    for (QAbstractItemView* view : findChildren<QAbstractItemView*>())
        view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Qt relabels the button "Open" while a folder is selected, meaning to
    // enter it; here it adds the folder, so the label stays.
    auto keep_label = [this] {
        QMetaObject::invokeMethod(
            this, [this] { setLabelText(QFileDialog::Accept, "Add"); }, Qt::QueuedConnection);
    };
    for (QAbstractItemView* view : findChildren<QAbstractItemView*>())
        if (view->selectionModel())
            connect(view->selectionModel(), &QItemSelectionModel::selectionChanged, this,
                    keep_label);
    if (auto* line = findChild<QLineEdit*>("fileNameEdit"))
        connect(line, &QLineEdit::textChanged, this, keep_label);
    connect(this, &QFileDialog::directoryEntered, this, keep_label);
    // Qt sizes the size, type and date columns for short texts ("DOS/Windows
    // executable" is not): once a folder is read they take what they show.
    if (auto* tree = findChild<QTreeView*>("treeView")) {
        auto fit = [tree] {
            for (int column = 1; column < tree->header()->count(); ++column)
                tree->resizeColumnToContents(column);
        };
        if (auto* files = findChild<QFileSystemModel*>())
            connect(files, &QFileSystemModel::directoryLoaded, this,
                    [this, fit] { QMetaObject::invokeMethod(this, fit, Qt::QueuedConnection); });
    }
    if (auto* grid = qobject_cast<QGridLayout*>(layout())) {
        auto* message = new QLabel(
            "Choose your Zelquor discs, disc images, an installed copy's folder, or archives of "
            "them.",
            this);
        message->setWordWrap(true);
        grid->addWidget(message, grid->rowCount(), 0, 1, grid->columnCount());
    }
}

void GameFilesDialog::accept() {
    QStringList paths;
    QAbstractItemView* view = nullptr;
    for (QAbstractItemView* v : findChildren<QAbstractItemView*>())
        if (v->isVisible() && (v->objectName() == "listView" || v->objectName() == "treeView"))
            view = v;
    if (view && view->selectionModel()) {
        auto* files = qobject_cast<QFileSystemModel*>(view->model());
        QModelIndexList rows = view->selectionModel()->selectedRows();
        std::sort(rows.begin(), rows.end(),
                  [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
        for (const QModelIndex& row : rows) {
            QModelIndex source = row;
            // The dialog's views sit on a sorting proxy over the file model.
            if (auto* proxy = qobject_cast<const QAbstractProxyModel*>(row.model()))
                source = proxy->mapToSource(row);
            if (auto* fs = qobject_cast<const QFileSystemModel*>(source.model()))
                paths << fs->filePath(source);
            else if (files)
                paths << files->filePath(row);
        }
    }
    if (paths.isEmpty()) {
        // Names typed into the line, or nothing selected: Qt's own way, which
        // enters a folder rather than take it.
        QFileDialog::accept();
        if (result() == QDialog::Accepted) chosen_ = selectedFiles();
        return;
    }
    chosen_ = paths;
    QDialog::accept();
}

QStringList pick_game_files(QWidget* parent, QSettings* user) {
    GameFilesDialog dialog(parent);
    QSize size = user ? user->value(kSizeKey).toSize() : QSize();
    dialog.resize(size.isValid() ? size.expandedTo(dialog.minimumSizeHint())
                                 : kGameFilesDialogSize);
    int result = dialog.exec();
    if (user) {
        user->setValue(kSizeKey, dialog.size());
        user->sync();
    }
    if (result != QDialog::Accepted) return {};
    return dialog.chosen();
}
