#include "QuenforZQ/model/game_run.h"

#include <signal.h>

#include <cerrno>

#include "QuenforZQ/model/child_watch.h"
#include "QuenforZQ/model/game_log.h"

namespace {

const char kGameStopped[] = "The game stopped unexpectedly.";
const char kHostCrashed[] = "The game host crashed in %1: a fault of Quenfor: ZQ, not of the game.";
const char kGameFailed[] = "The game ended with an error (exit status %1).";

// The host's own exit codes for a fault signal it caught and for its
// watchdog: crashes as much as a death by signal is.
constexpr int kHostFaultExit = 3;
constexpr int kHostWatchdogExit = 4;

// How often a found host without a descriptor on it is looked at.
constexpr int kFoundPollMs = 200;

}  // namespace

std::unique_ptr<GameRun> GameRun::start(const Start& how, std::function<void()> ended, int* error) {
    std::vector<std::string> args;
    for (const QString& a : how.args) args.push_back(a.toStdString());
    ChildOutput output;
    if (how.log >= 0) output = {ChildOutput::file_for_both, how.log};
    // The host holds the lock too: it outlives a launcher that is killed,
    // and no other launcher may empty its log or start a second one.
    Child child =
        start_child(how.program.toStdString(), args, output, {how.lock, false}, how.environment);
    if (child.pid < 0) {
        *error = child.error;
        return nullptr;
    }
    std::unique_ptr<GameRun> run(new GameRun);
    run->pid_ = child.pid;
    run->pidfd_ = open_child_end(child.pid);
    run->logged_ = how.log >= 0;
    run->windowless_ = how.args.contains("--headless");
    run->network_ = how.network;
    watch_end(run.get(), run->pid_, run->pidfd_, &run->end_notifier_, std::move(ended));
    return run;
}

GameRun::~GameRun() {
    drop_notifier(end_notifier_);
    close_fd(pidfd_);
}

std::unique_ptr<FoundHost> FoundHost::watch(const ProcessId& id, const QString& program,
                                            std::function<void()> ended) {
    std::unique_ptr<FoundHost> found(new FoundHost);
    found->id_ = id;
    // Opened first, then looked at: the descriptor is on that very process,
    // and it is the game's only when it runs the game's program.
    found->pidfd_ = open_child_end(id.pid);
    if (!still_runs(id) || !runs_program(id.pid, program)) return nullptr;
    FoundHost* self = found.get();
    if (found->pidfd_ >= 0) {
        found->end_notifier_ = new QSocketNotifier(found->pidfd_, QSocketNotifier::Read, self);
        QObject::connect(found->end_notifier_, &QSocketNotifier::activated, self, ended);
    } else {
        found->poll_ = new QTimer(self);
        QObject::connect(found->poll_, &QTimer::timeout, self, [self, ended] {
            if (!still_runs(self->id_)) ended();
        });
        found->poll_->start(kFoundPollMs);
    }
    return found;
}

FoundHost::~FoundHost() {
    drop_notifier(end_notifier_);
    if (poll_) poll_->stop();
    close_fd(pidfd_);
}

int FoundHost::signal(int signal) const {
    if (pidfd_ < 0 && !still_runs(id_)) return ESRCH;
    return send_signal(pidfd_, id_.pid, signal);
}

QString game_end_text(const ChildEnd& end, const QString& last) {
    const bool crashed =
        end.by_signal || end.code == kHostFaultExit || end.code == kHostWatchdogExit;
    QString text = crashed ? QString(kGameStopped) : QString(kGameFailed).arg(end.code);
    const QString place = game_log::host_crash_place(last);
    if (!place.isEmpty()) text = QString(kHostCrashed).arg(place);
    if (!last.isEmpty())
        text += "\n" + last;
    else if (crashed)
        text += "\nIt " + QString::fromStdString(how_it_ended(end)) + ".";
    return text;
}
