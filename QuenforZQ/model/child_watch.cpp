/*
 * Hears a child's exit without reaping it, through a notifier on its pidfd or, lacking one, a
 * detached thread that queues the callback to the application's thread.
 */
#include "QuenforZQ/model/child_watch.h"

#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QPointer>
#include <cerrno>
#include <thread>

void watch_end(QObject* owner, pid_t pid, int pidfd, QSocketNotifier** notifier,
               std::function<void()> done) {
    if (pidfd >= 0) {
        *notifier = new QSocketNotifier(pidfd, QSocketNotifier::Read, owner);
        QObject::connect(*notifier, &QSocketNotifier::activated, owner, done);
        return;
    }
    QPointer<QObject> guard(owner);
    std::thread([pid, guard, done = std::move(done)] {
        siginfo_t info{};
        // WNOWAIT leaves the ended child waitable, so reap_child can still collect its status.
        while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 &&
               errno == EINTR) {
        }
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [guard, done] {
                // Tested inside the queued call, as owner may go while the thread waits.
                if (guard) done();
            },
            Qt::QueuedConnection);
    }).detach();
}

void drop_notifier(QSocketNotifier*& notifier) {
    if (!notifier) return;
    notifier->setEnabled(false);
    // Not deleted at once, since this may run inside the notifier's own activated signal.
    notifier->deleteLater();
    notifier = nullptr;
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}
