/*
 * Runs a child process and joins two independent events, the end of its output pipe and its exit,
 * into one ended hook. start() sets up a watch for each; readable() drains the pipe and splits it
 * into lines, exited() collects the status, and both call finish(), which acts only once both
 * flags are set. cancel() merely signals, so a cancelled run ends by the same path.
 */
#include "QuenforZQ/model/import_run.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "QuenforZQ/model/child_process.h"
#include "QuenforZQ/model/child_watch.h"

std::unique_ptr<ImportRun> ImportRun::start(const QString& tool, const QStringList& args, int keep,
                                            Hooks hooks, int* error) {
    std::vector<std::string> argv;
    for (const QString& a : args) argv.push_back(a.toStdString());
    // The tool holds the lock as long as it runs, and stops (undoing what
    // it staged) when the launcher ends.
    Child child = start_child(tool.toStdString(), argv, {ChildOutput::pipe_and_null}, {keep, true});
    if (child.pid < 0) {
        *error = child.error;
        return nullptr;
    }
    std::unique_ptr<ImportRun> run(new ImportRun(std::move(hooks)));
    run->pid_ = child.pid;
    // Made non-blocking because readable() reads until nothing is left; a blocking read would then
    // hold up the event loop.
    run->output_ = child.output;
    ::fcntl(run->output_, F_SETFL, ::fcntl(run->output_, F_GETFL) | O_NONBLOCK);
    run->output_notifier_ = new QSocketNotifier(run->output_, QSocketNotifier::Read, run.get());
    ImportRun* self = run.get();
    connect(run->output_notifier_, &QSocketNotifier::activated, self, [self] { self->readable(); });
    run->pidfd_ = open_child_end(run->pid_);
    watch_end(self, run->pid_, run->pidfd_, &run->end_notifier_, [self] { self->exited(); });
    return run;
}

ImportRun::~ImportRun() {
    drop_notifier(output_notifier_);
    drop_notifier(end_notifier_);
    close_fd(output_);
    close_fd(pidfd_);
}

void ImportRun::readable() {
    if (output_ < 0) return;
    char buffer[16384];
    bool got = false;
    for (;;) {
        ssize_t n = ::read(output_, buffer, sizeof buffer);
        if (n > 0) {
            pending_.append(buffer, n);
            got = true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // End of file and a real read error both end the output; a pipe that is merely empty stays
        // open for the next activation.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            drop_notifier(output_notifier_);
            close_fd(output_);
            output_ended_ = true;
        }
        break;
    }
    if (got) {
        qsizetype feed;
        // Lines are cut as bytes before decoding, so a UTF-8 character split between two reads is
        // joined first. What follows the last newline waits in pending_.
        while ((feed = pending_.indexOf('\n')) >= 0) {
            QString text = QString::fromUtf8(pending_.constData(), feed);
            pending_.remove(0, feed + 1);
            ToolLines pairs = parse_tool_output(text);
            if (pairs.empty()) continue;
            const auto& [key, value] = pairs.front();
            if (key == "progress") {
                if (hooks_.progress) hooks_.progress(read_progress_value(value));
            } else {
                kept_.push_back(pairs.front());
            }
        }
        if (hooks_.read) hooks_.read();
    }
    if (output_ended_) finish();
}

void ImportRun::exited() {
    if (exited_) return;
    ChildEnd end = reap_child(pidfd_, pid_);
    // A death by SIGTERM, signal 15, gives 143.
    status_ = end.by_signal ? 128 + end.code : end.code;
    drop_notifier(end_notifier_);
    close_fd(pidfd_);
    exited_ = true;
    // A cancelled tool may have left its output open in a child of its own:
    // what is there now is all that is waited for.
    if (cancelled_ && !output_ended_) {
        readable();
        // exited_ is already set, so readable() may have met the end of the output and called
        // finish() itself.
        if (finished_) return;
        drop_notifier(output_notifier_);
        close_fd(output_);
        output_ended_ = true;
    }
    finish();
}

void ImportRun::finish() {
    if (finished_ || !output_ended_ || !exited_) return;
    finished_ = true;
    if (hooks_.ended) hooks_.ended();
}

void ImportRun::cancel() {
    // Until exited() reaps the child, its id cannot pass to another process.
    if (!exited_) ::kill(pid_, SIGTERM);
    cancelled_ = true;
}
