#include "QuenforZQ/model/game_run.h"

#include <signal.h>

#include <QFile>
#include <cerrno>
#include <cstdlib>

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

// What a process's environment holds of the tunnel's variables; none when
// it cannot be read.
std::optional<NetworkPlay> network_of(pid_t pid) {
    QFile file(QString("/proc/%1/environ").arg(pid));
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    // An environment larger than this is no game host's.
    constexpr qint64 kMost = 1 << 20;
    const QList<QByteArray> entries = file.read(kMost).split('\0');
    return NetworkPlay::from_environment([&](const char* name) -> std::optional<std::string> {
        const QByteArray key = QByteArray(name) + '=';
        for (const QByteArray& entry : entries)
            if (entry.startsWith(key)) return entry.mid(key.size()).toStdString();
        return std::nullopt;
    });
}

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
    // A variable of the launcher's own is the host's, else the one added.
    run->network_ =
        NetworkPlay::from_environment([&](const char* name) -> std::optional<std::string> {
            if (const char* own = std::getenv(name)) return own;
            const std::string key = std::string(name) + "=";
            for (const std::string& entry : how.environment)
                if (entry.rfind(key, 0) == 0) return entry.substr(key.size());
            return std::nullopt;
        }).value_or(NetworkPlay{});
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
    found->network_ = network_of(id.pid);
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
