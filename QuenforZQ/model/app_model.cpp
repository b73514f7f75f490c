#include "QuenforZQ/model/app_model.h"

#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QTimer>
#include <cerrno>
#include <thread>
#include <utility>

#include "QuenforZQ/model/child_watch.h"
#include "QuenforZQ/model/files_watch.h"
#include "QuenforZQ/model/game_log.h"
#include "QuenforZQ/model/game_run.h"
#include "QuenforZQ/model/host_stop.h"

namespace {

const char kToolUnstarted[] = "The helper tool could not be started: ";
const char kImportUnstarted[] = "The import could not be started: ";
// The tool comes with the launcher: a user can only build or install it again.
const char kToolMissing[] =
    "The launcher's own import tool is missing. It was looked for at:\n%1\nBuild the launcher "
    "again (cmake --build build) or reinstall Quenfor: ZQ.";
const char kImportStopped[] = "The import stopped unexpectedly. Nothing was changed.";
const char kImportCancelled[] = "The import was cancelled. Nothing was changed.";
const char kGameUnstarted[] = "The game could not be started: ";
const char kStillRunning[] = "The game is still running, started earlier from Quenfor: ZQ.";
const char kStopInWindow[] = " Stop ends it.";
const char kStopInCommand[] = " quenfor-zq --stop ends it.";
const char kGameWasStopped[] = "The game was stopped.";
const char kNotRunning[] = "The game is not running.";
const char kRecordDamaged[] = "The game is running but its record is damaged (%1): %2.";
const char kRecordPassedOver[] = "Its record %1 was not used: %2.";
const char kNotStopped[] = "The game could not be stopped: %1.";
// Paths stand on lines of their own: the window would wrap them at a slash.
const char kLogIs[] = "Its log%1:\n%2";
const char kLogsInMenu[] = " (Maintenance, Show Logs in File Manager)";
const char kNoFileManager[] = "No file manager was found to show the folder. It is:\n%1";
const char kFolderUnshown[] = "The folder could not be shown: %1. It is:\n%2";
// A file manager that takes its folders from the launcher's own menu entry
// hands its folders to the window.
const char kOwnLogFolder[] =
    "Quenfor: ZQ was asked to open its own log folder. It holds no game files, so nothing was "
    "imported. It is:\n%1";
const char kOwnGameFolder[] =
    "Quenfor: ZQ was asked to open its own game folder, where it keeps the copied game files, "
    "so nothing was imported. It is:\n%1";
const char kFilesRemoved[] =
    "The copied game files were removed. Saved games and settings were kept.";
const char kNothingToRemove[] = "There were no copied game files to remove.";
const char kWindowSettingsReset[] = "The game's window settings are back to their defaults.";
const char kWindowSettingsKept[] =
    "The game's window settings could not be reset: %1. They are kept in:\n%2";
const char kNoLog[] =
    "The game's log cannot be written: %1. No log is kept of this game; it would be:\n%2";
const char kLinkUnopened[] =
    "The link could not be opened: no web browser was found to open it. Its address is:\n%1";
// The log's file and folder, for the player to open it by hand.
const char kLogUnopened[] = "The log could not be opened: %1. It is the file %2 in the folder:\n%3";
const char kNoLogKept[] = "No log was kept (%1):\n%2";

std::vector<std::string> to_std(const QStringList& list) {
    std::vector<std::string> out;
    for (const QString& s : list) out.push_back(s.toStdString());
    return out;
}

QString error_qtext(int error) { return QString::fromStdString(error_text(error)); }

// Why the tool at path did not start, after what could not be done.
QString tool_unstarted(const char* what, const QString& path, int error) {
    if (error == ENOENT) return QString(kToolMissing).arg(path);
    return what + path + ": " + error_qtext(error) + ".";
}

// A path as it is on disk (through links), or as written when it is not
// there.
QString real_path(const QString& path) {
    QFileInfo info(path);
    QString real = info.canonicalFilePath();
    return real.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : real;
}

bool at_or_inside(const QString& path, const QString& folder) {
    return path == folder || path.startsWith(folder.endsWith(u'/') ? folder : folder + u'/');
}

}  // namespace

AppModel::AppModel(LauncherPaths paths, LauncherSeams seams, QObject* parent)
    : QObject(parent), paths_(std::move(paths)), seams_(std::move(seams)) {
    // Queued: the change that lets files waiting go in is over first.
    connect(this, &AppModel::changed, this, &AppModel::add_waiting, Qt::QueuedConnection);
    reread_screen_settings();
    if (seams_.window) watch_copied_files();
    // "sweep" undoes what a stopped import left: never under another
    // launcher's running one, whose files it would take for leftovers.
    // It is this launcher's own action: what it does meanwhile holds the
    // same lock, and is not refused in another launcher's name.
    lock_->fall_back_to(paths_.support);
    // Without a state folder yet, the tool takes the lock itself.
    GameLock::Result got = lock_->take(paths_.logs, GameLock::Use::change, seams_.window, false);
    if (got == GameLock::Result::held) {
        // A host whose launcher has gone is told of here, as nobody else does.
        std::optional<HostRecord> host = find_host(lock_.get());
        if (host && !(host->launcher && still_runs(*host->launcher)))
            set_message(Message{Message::Kind::info, still_running()});
        // A trouble that began before this launcher opened is told at once.
        if (relay_) read_relay_news();
        refresh("status");
        return;
    }
    if (got == GameLock::Result::taken) {
        // Nobody holds the game: any host recorded before has ended.
        host_record::forget(paths_.logs);
        holds_ = 1;
    }
    quint64 answer = next_answer();
    run_async(
        {"sweep"},
        [answer, got](AppModel* model, ToolAnswer a) {
            if (got == GameLock::Result::taken) model->drop_lock();
            // The sweep tells the list as it left it: a change it made is
            // no news to check.
            if (model->files_watch_) model->files_watch_->seen();
            model->apply_if_fresh(answer, a.lines);
        },
        got == GameLock::Result::taken ? lock_ : nullptr);
}

AppModel::~AppModel() {
    // The host outlives its launcher: one opened later is to hear that the
    // launcher that started it has gone.
    if (!game_) return;
    std::optional<HostRecord> record = host_record::load(paths_.logs);
    if (!record || record->host.pid != game_->pid()) return;
    record->launcher.reset();
    host_record::write(paths_.logs, *record);
}

AppModel::ToolAnswer AppModel::run(const QString& tool, const QStringList& args, int keep) {
    std::string output;
    ChildEnd end;
    int error = 0;
    if (!run_child(tool.toStdString(), to_std(args), &output, &end, &error, keep))
        return {-1, {{"error", tool_unstarted(kToolUnstarted, tool, error)}}};
    QString text = QString::fromUtf8(output.data(), static_cast<qsizetype>(output.size()));
    return {end.by_signal ? 128 + end.code : end.code, parse(text)};
}

void AppModel::run_async(const QStringList& args, std::function<void(AppModel*, ToolAnswer)> done,
                         std::shared_ptr<GameLock> lock) {
    QPointer<AppModel> self(this);
    ++tool_runs_;
    // Read here: the main thread may take the lock meanwhile, when it was
    // not to be had for this run.
    int keep = lock ? lock->fd() : -1;
    std::thread([self, tool = paths_.tool, args, done = std::move(done), lock = std::move(lock),
                 keep]() mutable {
        ToolAnswer answer = run(tool, args, keep);
        lock.reset();
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, answer = std::move(answer), done = std::move(done)]() mutable {
                if (!self) return;
                --self->tool_runs_;
                self->tool_problem_.reset();
                if (answer.status == -1 && !answer.lines.empty())
                    self->tool_problem_ = answer.lines.front().second;
                done(self.data(), std::move(answer));
                emit self->changed();
            },
            Qt::QueuedConnection);
    }).detach();
}

bool AppModel::apply_if_fresh(quint64 answer, const ToolLines& lines) {
    if (answer < answers_applied_) return false;
    answers_applied_ = answer;
    take(lines);
    return true;
}

void AppModel::set_message(std::optional<Message> message) {
    // The offer to replace changed copies goes with the import's banner.
    if (!message) changed_files_.clear();
    message_ = std::move(message);
    end_log_.reset();
}

bool AppModel::take_lock(GameLock::Use use) {
    if (lock_->held()) {
        ++holds_;
        return true;
    }
    GameLock::Result taken = lock_->take(paths_.logs, use, seams_.window);
    if (taken == GameLock::Result::taken) {
        // Nobody held the game: a host recorded before has ended.
        host_record::forget(paths_.logs);
        ++holds_;
        return true;
    }
    // No action runs without the lock: where none can be had, the refusal
    // says why. The lock names the launcher that took it, which may have
    // gone since and left its host running.
    std::optional<HostRecord> host =
        taken == GameLock::Result::held ? find_host(lock_.get()) : std::optional<HostRecord>{};
    bool gone = host && !(host->launcher && still_runs(*host->launcher));
    set_message(Message{Message::Kind::error, gone ? still_running() : lock_->refused()});
    emit changed();
    return false;
}

void AppModel::drop_lock() {
    // The last of this launcher's actions lets go; until then another
    // launcher is turned away.
    if (holds_ > 0 && --holds_ == 0) lock_->release();
}

void AppModel::watch_copied_files() {
    files_watch_ =
        new FilesWatch(paths_,
                       {[this] {
                            if (reread_screen_settings()) emit changed();
                        },
                        [this] { return action_ == Action::none && !status_ && holds_ == 0; },
                        [this] { refresh("status"); }},
                       this);
}

bool AppModel::reread_screen_settings() {
    const bool full = game_log::starts_full_screen(paths_.screen_settings());
    if (full == game_full_screen_) return false;
    game_full_screen_ = full;
    return true;
}

void AppModel::refresh(const QString& command) {
    if (files_watch_) files_watch_->seen();
    quint64 answer = next_answer();
    // While this launcher acts, what the tool ends for it is done under
    // its lock.
    run_async(
        {command},
        [answer](AppModel* model, ToolAnswer a) { model->apply_if_fresh(answer, a.lines); },
        lock_->held() ? lock_ : nullptr);
}

void AppModel::take(const ToolLines& lines) {
    // What the tool answered may have made the folder or the list.
    if (files_watch_) files_watch_->rewatch();
    QStringList notes;
    QString detail;
    bool had_ready = false;
    for (const auto& [key, value] : lines) {
        bool one = value == "1";
        if (key == "ready") {
            ready_ = one;
            had_ready = true;
        } else if (key == "any") {
            has_data_ = one;
        } else if (key == "version") {
            version_ = value;
        } else if (key == "expansion") {
            has_expansion_ = one;
        } else if (key == "brimholt") {
            has_brimholt_ = one;
        } else if (key == "selvane") {
            has_selvane_ = one;
        } else if (key == "missing") {
            missing_ = value;
        } else if (key == "note") {
            notes.push_back(value);
        } else if (key == "folder") {
            data_path_ = value;
        } else if (key == "summary") {
            set_message(Message{Message::Kind::info, value});
        } else if (key == "error") {
            set_message(Message{Message::Kind::error, value, detail});
        } else if (key == "detail") {
            detail = value;  // of the error line after it
        }
    }
    if (had_ready) notes_ = notes;
    emit changed();
}

std::optional<QString> AppModel::installedSummary() const {
    if (!has_data_) return std::nullopt;
    if (version_ == "demo") return QString("Sample game");
    QString text = "Zelquor";
    if (!version_.isEmpty()) text += " (" + version_ + ")";
    bool with = version_.contains(" with ");
    if (has_brimholt_ && has_selvane_)
        text += with ? ", both expansions" : ", with Brimholt and The Selvane";
    else if (!with && has_brimholt_)
        text += ", with Brimholt";
    else if (!with && has_selvane_)
        text += ", with The Selvane";
    return text;
}

void AppModel::setNetworkPlay(const NetworkPlay& settings) {
    network_play_ = settings;
    // The relay's banner says what counts from the next Play.
    if (hostRunning() && relay_) {
        const std::optional<Message> banner = relay_->renoted(message_, nextPlayNote());
        if (banner != message_) set_message(banner);
    }
    emit changed();
}

void AppModel::dismissMessage() {
    told_first_.reset();
    set_message(std::nullopt);
    emit changed();
}

void AppModel::chooseFiles() {
    if (status_ || toolBusy() || !seams_.choose_files) return;
    QStringList chosen = seams_.choose_files();
    if (!chosen.isEmpty()) add(chosen);
}

void AppModel::addWhenIdle(const QStringList& paths) {
    waiting_files_ += paths;
    add_waiting();
    if (!waiting_files_.isEmpty()) emit changed();
}

void AppModel::add_waiting() {
    if (waiting_files_.isEmpty()) return;
    if (game_running_) waited_for_game_ = true;
    if (status_ || toolBusy() || tool_runs_ > 0) return;
    const QStringList files = std::exchange(waiting_files_, {});
    add(files, false, std::exchange(waited_for_game_, false));
}

void AppModel::replaceChanged() {
    if (changed_files_.isEmpty()) return;
    add(last_import_, true);
}

void AppModel::add(const QStringList& paths, bool replace_changed, bool after_game) {
    if (paths.isEmpty() || status_ || toolBusy()) return;
    if (!take_lock(GameLock::Use::change)) return;
    // Files that waited for the game to end: what its end said stays, and
    // the import's answer comes under it.
    if (after_game && message_ && message_ == game_end_) {
        told_first_ = {*message_, end_log_, end_text_};
    } else {
        told_first_.reset();
        set_message(std::nullopt);
    }
    progress_.reset();
    changed_files_.clear();
    import_stopped_ = false;
    last_import_ = paths;
    QStringList args{"import"};
    if (replace_changed) args << "--replace-changed";
    args += paths;
    int error = 0;
    importer_ = ImportRun::start(paths_.tool, args, lock_->fd(),
                                 {[this](const ProgressValue& p) {
                                      if (p.number_read) progress_ = p.progress;
                                      if (p.name) status_ = "Copying " + *p.name;
                                  },
                                  [this] { emit changed(); }, [this] { finish_import(); }},
                                 &error);
    if (!importer_) {
        drop_lock();
        status_.reset();
        last_action_status_ = -1;
        tool_problem_ = tool_unstarted(kImportUnstarted, paths_.tool, error);
        set_message(Message{Message::Kind::error, *tool_problem_});
        tell_game_end_first();
        emit changed();
        return;
    }
    // Gone with the model at the latest, also once let go of.
    importer_->setParent(this);
    tool_problem_.reset();
    status_ = QString::fromUtf8("Reading your game files\u2026");
    action_ = Action::import;
    import_answer_ = next_answer();
    emit changed();
}

void AppModel::finish_import() {
    // The answer is only whole once the output has ended and the tool has
    // exited, in whichever order the two arrive.
    if (!importer_) return;
    ToolLines kept = importer_->take_kept();
    for (const auto& [key, value] : kept)
        if (key == "changed") changed_files_.push_back(value);
    const quint64 answer = import_answer_;
    const bool cancelled = importer_->cancelled();
    import_stopped_ = cancelled && kept.empty();
    last_action_status_ = importer_->status();
    // It is still at work calling back here: it goes once that is over.
    importer_.release()->deleteLater();
    drop_lock();
    action_ = Action::none;
    status_.reset();
    progress_.reset();
    apply_if_fresh(answer, kept);
    // A tool that ends without an answer changed nothing: asked to stop, it
    // did what the user wanted.
    if (kept.empty())
        set_message(cancelled ? Message{Message::Kind::info, kImportCancelled}
                              : Message{Message::Kind::error, kImportStopped});
    tell_game_end_first();
    // Asked before the change is told: whoever hears it finds the status on
    // its way, never a moment in which nothing runs.
    refresh("status");
    emit changed();
}

void AppModel::cancelImport() {
    // Without an import there is nothing to stop, and a "Cancelling…" that
    // nothing would ever clear must not be shown.
    if (!importer_) return;
    importer_->cancel();
    status_ = QString::fromUtf8("Cancelling\u2026");
    emit changed();
}

void AppModel::play() {
    if (!ready_ || game_running_ || status_ || toolBusy()) return;
    if (!take_lock(GameLock::Use::play)) return;
    set_message(std::nullopt);
    action_ = Action::prepare;
    quint64 answer = next_answer();
    emit changed();
    run_async({"prepare"}, [answer](AppModel* model, ToolAnswer a) {
        model->action_ = Action::none;
        model->last_action_status_ = a.status;
        if (a.status != 0) {
            model->drop_lock();
            model->apply_if_fresh(answer, a.lines);
            return;
        }
        const LauncherPaths& paths = model->paths_;
        QStringList args;
        for (const auto& [key, value] : a.lines)
            if (key == "arg") args.push_back(value);
        args << "--screen-settings" << paths.screen_settings() << "--sizes";

        game_log::NewLog log = game_log::start(paths);
        int log_fd = log.fd;
        model->log_error_.reset();
        model->log_problem_.reset();
        if (log.error) {
            model->log_error_ = error_qtext(log.error);
            model->log_problem_ = QString(kNoLog).arg(*model->log_error_, paths.game_log());
        }
        // Network play reaches the host through the tunnel's variables.
        int error = 0;
        model->game_ = GameRun::start(
            {paths.game_program, args, log_fd, model->lock_->fd(),
             model->network_play_.host_environment()},
            [model] { model->game_exited(); }, &error);
        close_fd(log_fd);
        if (!model->game_) {
            model->drop_lock();
            model->set_message(Message{Message::Kind::error, kGameUnstarted + paths.game_program +
                                                                 ": " + error_qtext(error)});
            emit model->changed();
            return;
        }
        model->game_->setParent(model);
        model->relay_.reset();
        // Recorded beside the lock, for a launcher opened later to find;
        // what stands in the record's place and is no file goes first.
        const QString aside = host_record::set_aside(paths.logs);
        const QString game_log = model->game_->logged() ? paths.game_log() : QString();
        if (std::optional<ProcessId> host = process_now(model->game_->pid()))
            host_record::write(paths.logs, {*host, process_now(::getpid()), false, game_log});
        model->game_running_ = true;
        const NetworkPlay& network = model->game_->network();
        if (!game_log.isEmpty() && network.on())
            model->watch_relay_news(game_log, model->game_.get(), network.relay, false);
        if (model->log_problem_)
            model->set_message(Message{Message::Kind::info, *model->log_problem_});
        else if (!aside.isEmpty())
            model->set_message(Message{Message::Kind::info, aside});
        emit model->changed();
    });
}

void AppModel::watch_relay_news(const QString& log, QObject* game, const QString& relay,
                                bool found) {
    relay_ = std::make_unique<RelayBanner>(log, seams_.clock, found);
    const quint64 watch = ++relay_watches_;
    if (const std::optional<bool> here = relay_here_at_once(relay)) {
        relay_->set_relay_here(*here);
    } else {
        // A name may keep the resolver for seconds: never on this thread.
        relay_here_aside(relay, this, [this, watch](bool here) {
            if (!relay_ || relay_watches_ != watch) return;
            relay_->set_relay_here(here);
            if (hostRunning() && read_relay_news()) emit changed();
        });
    }
    // The game's own: it goes with it.
    auto* timer = new QTimer(game);
    connect(timer, &QTimer::timeout, this, [this] {
        if (hostRunning() && read_relay_news()) emit changed();
    });
    timer->start(1000);
}

bool AppModel::read_relay_news() {
    const std::optional<std::optional<Message>> banner = relay_->read(message_, nextPlayNote());
    if (!banner) return false;
    set_message(*banner);
    return true;
}

const RelayNews* AppModel::relayNews() const {
    return hostRunning() && relay_ ? &relay_->news() : nullptr;
}

const std::optional<QString>& AppModel::relayEnded() const {
    static const std::optional<QString> none;
    return relay_ ? relay_->ended() : none;
}

const NetworkPlay* AppModel::runningNetworkPlay() const {
    if (game_) return &game_->network();
    return found_ && found_->network() ? &*found_->network() : nullptr;
}

QString AppModel::nextPlayNote() const {
    const NetworkPlay* running = runningNetworkPlay();
    if (!running || *running == network_play_.as_used()) return {};
    return network_play_.next_play_note();
}

void AppModel::game_exited() {
    if (!game_) return;
    // The host's last lines too, told while the game is still there: what
    // the relay did last is what it ends with.
    if (relay_ && read_relay_news()) emit changed();
    // A banner that tells of the relay is not left saying that the game
    // meets it now.
    const std::optional<std::optional<Message>> news_ended =
        relay_ ? relay_->game_ended(message_) : std::optional<std::optional<Message>>();
    const pid_t pid = game_->pid();
    const ChildEnd end = game_->reap();
    const bool logged = game_->logged();
    // It is still at work calling back here: it goes once that is over.
    game_.release()->deleteLater();
    reread_screen_settings();
    // Read before the lock goes: until then no other launcher records a host.
    std::optional<HostRecord> record = host_record::load(paths_.logs);
    bool recorded = record && record->host.pid == pid;
    if (recorded) host_record::forget(paths_.logs);
    drop_lock();
    game_running_ = false;
    std::optional<Message> stopped = stop_ended();
    // Another launcher may have stopped it. Without a record it could not
    // mark (a full or read-only log folder) the terminate signal, which is
    // what a stop sends, is taken as one.
    if (!stopped && (recorded ? record->stopped : end.by_signal && end.code == SIGTERM))
        stopped = Message{Message::Kind::info, kGameWasStopped};
    // Asked to stop, the host may still end by itself first, a fault among
    // the ways: only an end a stop makes is told as one.
    bool by_stop = end.by_signal ? end.code == SIGTERM || end.code == SIGKILL : end.code == 0;
    if (!by_stop) stopped.reset();
    // Any other end but an orderly exit 0 is told, with the host's own
    // line about it or else how it ended: a game that cannot start exits 1
    // at once and would otherwise look as if nothing had happened.
    if (stopped) {
        set_message(stopped);
    } else if (end.by_signal || end.code != 0) {
        QString text =
            game_end_text(end, logged ? game_log::last_line(paths_.game_log()) : QString());
        if (logged)
            text += "\n" + log_sentence();
        else if (log_error_)
            text += "\n" + QString(kNoLogKept).arg(*log_error_, paths_.game_log());
        set_message(Message{Message::Kind::error, text});
        if (logged) end_log_ = paths_.game_log(), end_text_ = text, end_unopened_.clear();
    } else if (news_ended) {
        set_message(*news_ended);
    }
    game_end_ = message_;
    emit changed();
    if (seams_.bring_to_front) seams_.bring_to_front();
}

void AppModel::stop() {
    if (stopping()) return;
    QString note;
    std::optional<HostRecord> record;
    if (game_) {
        record = host_record::load(paths_.logs);
    } else {
        // Whether a launcher plays at all is the lock's to say, not the
        // record's: that may be missing, damaged or another's.
        GameLock probe;
        probe.fall_back_to(paths_.support);
        const bool held = probe.take(paths_.logs, GameLock::Use::change, seams_.window, false) ==
                          GameLock::Result::held;
        probe.release();
        record = find_host(held ? &probe : nullptr);
        if (found_ && !record_problem_.isEmpty())
            note = QString(kRecordPassedOver).arg(host_record::file(paths_.logs), record_problem_);
        if (!found_ && held && probe.held_for_play() != false) {
            // A launcher plays (or its line cannot be read) and no host of
            // ours can be found: that is said, never that none runs.
            set_message(Message{Message::Kind::error,
                                record_problem_.isEmpty()
                                    ? probe.refused()
                                    : QString(kRecordDamaged)
                                          .arg(host_record::file(paths_.logs), record_problem_)});
            emit changed();
            return;
        }
    }
    if (!game_ && !found_) {
        set_message(Message{Message::Kind::info, kNotRunning});
        emit changed();
        return;
    }
    const pid_t pid = game_ ? game_->pid() : found_->id().pid;
    // Marked first: the launcher that started it tells the same end.
    if (record && record->host.pid == pid) {
        record->stopped = true;
        host_record::write(paths_.logs, *record);
    }
    const int error = game_ ? game_->signal(SIGTERM) : found_->signal(SIGTERM);
    if (error == ESRCH) return;  // it has just ended: its end is on its way
    if (error) {
        set_message(Message{Message::Kind::error, QString(kNotStopped).arg(error_qtext(error))});
        emit changed();
        return;
    }
    stop_.asked(this, note, [this] {
        if (game_)
            game_->signal(SIGKILL);
        else if (found_)
            found_->signal(SIGKILL);
    });
    emit changed();
}

std::optional<Message> AppModel::stop_ended() {
    const std::optional<QString> text = stop_.ended();
    if (!text) return std::nullopt;
    return Message{Message::Kind::info, *text};
}

std::optional<HostRecord> AppModel::find_host(const GameLock* held) {
    if (game_) return std::nullopt;
    host_record::Checked checked = host_record::check(paths_.logs, paths_.game_program);
    record_problem_ = checked.problem;
    std::optional<HostRecord> record = checked.record;
    if (!record && held && held->held_place()) {
        // The host holds the lock it inherited: one of the game's program
        // that holds the very place held is ours, whatever the record says.
        std::vector<ProcessId> hosts = hosts_holding(
            paths_.game_program, held->held_place()->device, held->held_place()->inode);
        if (hosts.size() == 1) {
            record = HostRecord{hosts.front(), std::nullopt, false};
            if (pid_t parent = parent_of(hosts.front().pid); parent > 1)
                record->launcher = process_now(parent);
        }
    }
    if (!record) return std::nullopt;
    if (found_ && found_->id() == record->host) return record;
    std::unique_ptr<FoundHost> found =
        FoundHost::watch(record->host, paths_.game_program, [this] { found_host_ended(); });
    if (!found) return std::nullopt;
    found->setParent(this);
    found_ = std::move(found);
    // Its relay's news as the launcher that started it tells it, from the
    // log's start: in the window, as a command line never plays that game.
    // A record of a launcher from before it was kept names no log; that
    // launcher gave its host game.log beside the record, the folder this
    // launcher found the record in: this launcher's own log.
    if (seams_.window && found_->network() && found_->network()->on())
        watch_relay_news(record->log.isEmpty() ? paths_.game_log() : record->log, found_.get(),
                         found_->network()->relay, true);
    emit changed();
    return record;
}

void AppModel::found_host_ended() {
    if (!found_) return;
    // As for a game of this launcher's: its last lines, then what it met
    // said in the past. How it ended is not known here.
    if (relay_ && read_relay_news()) emit changed();
    const std::optional<std::optional<Message>> news_ended =
        relay_ ? relay_->game_ended(message_) : std::optional<std::optional<Message>>();
    // It is still at work calling back here: it goes once that is over.
    found_.release()->deleteLater();
    reread_screen_settings();
    if (std::optional<Message> stopped = stop_ended()) {
        set_message(stopped);
        game_end_ = message_;
    } else if (news_ended) {
        set_message(*news_ended);
        game_end_ = message_;
    } else if (message_ && message_->text == still_running()) {
        set_message(std::nullopt);
    }
    emit changed();
}

QString AppModel::still_running() const {
    return QString(kStillRunning) + (seams_.window ? kStopInWindow : kStopInCommand);
}

QString AppModel::log_sentence() const {
    return QString(kLogIs).arg(QString(seams_.window ? kLogsInMenu : ""), paths_.game_log());
}

void AppModel::removeGameData() {
    if (status_ || toolBusy()) return;
    if (!take_lock(GameLock::Use::change)) return;
    set_message(std::nullopt);
    action_ = Action::clear;
    quint64 answer = next_answer();
    emit changed();
    bool had_data = has_data_;
    run_async(
        {"clear"},
        [answer, had_data](AppModel* model, ToolAnswer a) {
            model->drop_lock();
            model->action_ = Action::none;
            model->last_action_status_ = a.status;
            model->apply_if_fresh(answer, a.lines);
            if (a.status == 0)
                model->set_message(
                    Message{Message::Kind::info, had_data ? kFilesRemoved : kNothingToRemove});
            emit model->changed();
        },
        lock_);
}

void AppModel::resetWindowSettings() {
    // Our own running game does not refuse it; another launcher's does, as
    // its host would write the settings back.
    if (!take_lock(GameLock::Use::change)) return;
    // No file (or no folder for it) is the defaults already.
    int error = ::unlink(QFile::encodeName(paths_.screen_settings()).constData()) == 0 ? 0 : errno;
    drop_lock();
    if (error && error != ENOENT && error != ENOTDIR)
        set_message(Message{
            Message::Kind::error,
            QString(kWindowSettingsKept).arg(error_qtext(error), paths_.screen_settings())});
    else
        set_message(Message{Message::Kind::info, kWindowSettingsReset});
    reread_screen_settings();
    emit changed();
}

void AppModel::reveal(const QString& folder, const QString& selected) {
    QDir().mkpath(folder);
    auto unshown = [folder](const OpenOutcome& outcome) {
        return outcome.kind == OpenOutcome::Kind::failed
                   ? QString(kFolderUnshown).arg(outcome.why, folder)
                   : QString(kNoFileManager).arg(folder);
    };
    if (!seams_.show_folder) {
        set_message(Message{Message::Kind::error, unshown({OpenOutcome::Kind::no_program, {}})});
        emit changed();
        return;
    }
    QPointer<AppModel> self(this);
    ++openers_running_;
    seams_.show_folder(selected.isEmpty() ? folder : selected,
                       [self, unshown](const OpenOutcome& outcome) {
                           if (!self) return;
                           --self->openers_running_;
                           if (outcome.kind != OpenOutcome::Kind::shown)
                               self->set_message(Message{Message::Kind::error, unshown(outcome)});
                           emit self->changed();
                       });
}

void AppModel::showGameFiles() { reveal(data_path_.isEmpty() ? paths_.support : data_path_); }

// The log of the last game selected, when there is one.
void AppModel::showLogs() {
    reveal(paths_.logs, QFileInfo(paths_.game_log()).isFile() ? paths_.game_log() : QString());
}

void AppModel::linkUnopened(const QString& address) {
    set_message(Message{Message::Kind::error, QString(kLinkUnopened).arg(address)});
    emit changed();
}

void AppModel::showEndLog() {
    if (!end_log_) return;
    QString log = *end_log_;
    auto unopened = [this, log](const QString& why) {
        // The game's end stays told, its fault line and all, while its
        // banner is there: why the log did not open is added under it, once.
        const QFileInfo file(log);
        const QString said =
            QString(kLogUnopened).arg(why, file.fileName(), QDir::toNativeSeparators(file.path()));
        if (message_ && end_log_ == log && message_->text.startsWith(end_text_)) {
            QString rest = message_->text.mid(end_text_.size());
            if (!end_unopened_.isEmpty() && rest.startsWith("\n" + end_unopened_))
                rest = rest.mid(end_unopened_.size() + 1);
            message_->text = end_text_ + "\n" + said + rest;
            end_unopened_ = said;
        } else {
            set_message(Message{Message::Kind::error, said});
        }
        emit changed();
    };
    if (!seams_.open_file) return unopened("no program to show it was found");
    QPointer<AppModel> self(this);
    ++openers_running_;
    seams_.open_file(log, [self, unopened](const OpenOutcome& outcome) {
        if (!self) return;
        --self->openers_running_;
        if (outcome.kind != OpenOutcome::Kind::shown) return unopened(outcome.why);
        emit self->changed();
    });
}

bool AppModel::idle() const {
    return tool_runs_ == 0 && !status_ && !toolBusy() && waiting_files_.isEmpty() &&
           !(files_watch_ && files_watch_->check_due());
}

bool AppModel::gameWindowless() const { return game_ && game_->windowless(); }

void AppModel::tell_game_end_first() {
    if (!told_first_) return;
    const ToldFirst first = *std::exchange(told_first_, std::nullopt);
    if (!message_) {
        message_ = first.message;
    } else if (*message_ != first.message) {
        message_->text = first.message.text + "\n\n" + message_->text;
        if (first.message.kind == Message::Kind::error) message_->kind = Message::Kind::error;
    }
    end_log_ = first.log;
    end_text_ = first.log_text;
    game_end_ = message_;
}

bool AppModel::refuseOwnFolders(const QStringList& paths) {
    // The game folder may be a link to another place: both are the game's.
    const QString logs = real_path(paths_.logs);
    const QStringList game{real_path(paths_.support),
                           real_path(data_path_.isEmpty() ? paths_.support + "/Game" : data_path_)};
    for (const QString& path : paths) {
        const QString real = real_path(path);
        const char* text = nullptr;
        if (at_or_inside(real, logs))
            text = kOwnLogFolder;
        else if (at_or_inside(real, game[0]) || at_or_inside(real, game[1]))
            text = kOwnGameFolder;
        if (!text) continue;
        set_message(Message{Message::Kind::info, QString(text).arg(path)});
        emit changed();
        return true;
    }
    return false;
}
