// The game host: the one this launcher starts, watched until it ends, one
// that another launcher started and is found running, and what the window
// says of how a game ended.
#pragma once

#include <sys/types.h>

#include <QObject>
#include <QSocketNotifier>
#include <QStringList>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QuenforZQ/model/child_process.h"
#include "QuenforZQ/model/host_record.h"
#include "QuenforZQ/model/network_play.h"

// The host this launcher started. Its end is heard once, on the main
// thread, by the hook given.
class GameRun : public QObject {
public:
    struct Start {
        QString program;
        QStringList args;
        int log = -1;                          // both its outputs, or -1: the launcher's own
        int lock = -1;                         // the game lock, kept open in the host
        std::vector<std::string> environment;  // NAME=value, added to the launcher's
    };
    // None, with *error (errno), when it cannot be started.
    static std::unique_ptr<GameRun> start(const Start& how, std::function<void()> ended,
                                          int* error);
    ~GameRun() override;

    pid_t pid() const { return pid_; }
    bool logged() const { return logged_; }  // its output goes to game.log
    bool windowless() const { return windowless_; }
    // The network play it was started with, as its environment has it.
    const NetworkPlay& network() const { return network_; }
    int signal(int signal) const { return send_signal(pidfd_, pid_, signal); }
    // Once it has ended: how.
    ChildEnd reap() const { return reap_child(pidfd_, pid_); }

private:
    GameRun() = default;

    pid_t pid_ = -1;
    int pidfd_ = -1;
    bool logged_ = false;
    bool windowless_ = false;
    NetworkPlay network_;
    QSocketNotifier* end_notifier_ = nullptr;
};

// A host that another launcher started: its end is watched through a
// descriptor on it, or by looking now and then where there is none.
class FoundHost : public QObject {
public:
    // None when it does not run, or runs another program than program.
    static std::unique_ptr<FoundHost> watch(const ProcessId& id, const QString& program,
                                            std::function<void()> ended);
    ~FoundHost() override;

    const ProcessId& id() const { return id_; }
    // The network play it was started with, as its environment has it;
    // none when that cannot be read.
    const std::optional<NetworkPlay>& network() const { return network_; }
    // Without a descriptor on it, it is looked at first: its id may be
    // another process's by now. ESRCH when it has gone.
    int signal(int signal) const;

private:
    FoundHost() = default;

    ProcessId id_;
    std::optional<NetworkPlay> network_;
    int pidfd_ = -1;
    QSocketNotifier* end_notifier_ = nullptr;
    QTimer* poll_ = nullptr;
};

// How a host that ended otherwise than by an orderly exit 0 ended, with
// its log's last line about it (empty: none); an error for the banner.
QString game_end_text(const ChildEnd& end, const QString& last_line);
