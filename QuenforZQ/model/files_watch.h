// The window follows what the tool or a command line changes: the list of
// copied files is watched (its folder, or the nearest one above it that is
// there, as the list is replaced, not written through), and the host's
// screen settings file, which the player may also write by hand.
#pragma once

#include <QObject>
#include <QString>
#include <functional>

#include "QuenforZQ/model/paths.h"

class QFileSystemWatcher;

class FilesWatch : public QObject {
public:
    struct Hooks {
        std::function<void()> touched;       // anything watched changed
        std::function<bool()> may_check;     // no action of the launcher's own runs
        std::function<void()> list_changed;  // the list is not as last seen
    };
    FilesWatch(const LauncherPaths& paths, Hooks hooks, QObject* parent);

    // What is there to watch may have changed (the tool made the folder).
    void rewatch();
    // The list as it is now is known: a check of it has been asked for.
    void seen() { stamp_ = list_stamp(); }
    // A change was seen and its check has not run yet.
    bool check_due() const { return check_queued_; }

private:
    void changed();
    QString list_stamp() const;

    const LauncherPaths& paths_;
    Hooks hooks_;
    QFileSystemWatcher* watcher_;
    bool check_queued_ = false;
    QString stamp_;  // the list as the last check found it
};
