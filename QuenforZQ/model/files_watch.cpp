#include "QuenforZQ/model/files_watch.h"

#include <QDateTime>
#include <QFileInfo>
#include <QFileSystemWatcher>

FilesWatch::FilesWatch(const LauncherPaths& paths, Hooks hooks, QObject* parent)
    : QObject(parent),
      paths_(paths),
      hooks_(std::move(hooks)),
      watcher_(new QFileSystemWatcher(this)) {
    connect(watcher_, &QFileSystemWatcher::directoryChanged, this, [this] { changed(); });
    connect(watcher_, &QFileSystemWatcher::fileChanged, this, [this] { changed(); });
    stamp_ = list_stamp();
    rewatch();
}

void FilesWatch::rewatch() {
    QString folder = paths_.support;
    while (!folder.isEmpty() && !QFileInfo(folder).isDir()) {
        QString up = QFileInfo(folder).path();
        if (up == folder) break;
        folder = up;
    }
    QStringList want{folder};
    if (QFileInfo::exists(paths_.copied_files())) want << paths_.copied_files();
    // Written in place too, by hand (echo fullscreen=0 > screen.txt).
    if (QFileInfo(paths_.screen_settings()).isFile()) want << paths_.screen_settings();
    QStringList have = watcher_->files() + watcher_->directories();
    for (const QString& path : have)
        if (!want.contains(path)) watcher_->removePath(path);
    for (const QString& path : want)
        if (!have.contains(path)) watcher_->addPath(path);
}

void FilesWatch::changed() {
    rewatch();
    // The host rewrites screen.txt as the player changes its settings.
    hooks_.touched();
    // Changes of this launcher's own actions are read when they end; the
    // tool or a command line changed the files otherwise. One check for a
    // burst of changes.
    if (check_queued_) return;
    check_queued_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            check_queued_ = false;
            if (!hooks_.may_check()) return;
            const QString stamp = list_stamp();
            if (stamp == stamp_) return;
            stamp_ = stamp;
            hooks_.list_changed();
        },
        Qt::QueuedConnection);
}

QString FilesWatch::list_stamp() const {
    QFileInfo list(paths_.copied_files());
    if (!list.exists()) return {};
    return QString("%1 %2 %3")
        .arg(list.size())
        .arg(list.lastModified().toMSecsSinceEpoch())
        .arg(list.metadataChangeTime().toMSecsSinceEpoch());
}
