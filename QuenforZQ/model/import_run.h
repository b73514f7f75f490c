// One run of the import tool: its output read as it comes, its "progress"
// lines handed on at once and the others kept for its end, which is whole
// only once the output has ended and the tool has exited, in whichever
// order the two arrive.
#pragma once

#include <sys/types.h>

#include <QObject>
#include <QSocketNotifier>
#include <QStringList>
#include <functional>
#include <memory>

#include "QuenforZQ/model/tool_lines.h"

class ImportRun : public QObject {
public:
    struct Hooks {
        std::function<void(const ProgressValue&)> progress;  // each "progress" line
        std::function<void()> read;                          // after each part read
        std::function<void()> ended;                         // may delete the run later
    };
    // The tool with args; keep (the game lock) is its descriptor 3 and
    // stays open in it. None, with *error (errno), when it cannot start.
    static std::unique_ptr<ImportRun> start(const QString& tool, const QStringList& args, int keep,
                                            Hooks hooks, int* error);
    ~ImportRun() override;

    // The terminate signal, unless it has exited; the end comes as any.
    void cancel();
    bool cancelled() const { return cancelled_; }
    // Its answer: every line but the "progress" ones, in order.
    ToolLines take_kept() { return std::move(kept_); }
    // The exit status, 128 + the signal for a death by signal.
    int status() const { return status_; }

private:
    ImportRun(Hooks hooks) : hooks_(std::move(hooks)) {}
    void readable();
    void exited();
    void finish();

    Hooks hooks_;
    pid_t pid_ = -1;
    int output_ = -1;
    int pidfd_ = -1;
    QSocketNotifier* output_notifier_ = nullptr;
    QSocketNotifier* end_notifier_ = nullptr;
    QByteArray pending_;
    ToolLines kept_;
    bool output_ended_ = false;
    bool exited_ = false;
    bool cancelled_ = false;
    bool finished_ = false;
    int status_ = 0;
};
