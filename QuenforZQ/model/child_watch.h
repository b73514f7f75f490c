// A child's end, heard on the main thread: through a descriptor on the
// child where the system gives one, else from a thread that waits for it.
#pragma once

#include <sys/types.h>

#include <QObject>
#include <QSocketNotifier>
#include <functional>

// Runs done on the main thread once the child pid (pidfd, or -1) has
// ended, unless owner is gone by then; *notifier is what hears it, when
// there is a descriptor.
void watch_end(QObject* owner, pid_t pid, int pidfd, QSocketNotifier** notifier,
               std::function<void()> done);
// Stops and lets go of a notifier; none is no harm.
void drop_notifier(QSocketNotifier*& notifier);
void close_fd(int& fd);
