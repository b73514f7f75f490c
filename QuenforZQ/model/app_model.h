// The launcher's one model: what the import tool last reported, the banner
// message, a running import, and whether the game host runs. Views read its
// state and call its operations; only the model assigns its state.
#pragma once

#include <sys/types.h>

#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "QuenforZQ/model/child_process.h"
#include "QuenforZQ/model/desktop_open.h"
#include "QuenforZQ/model/game_lock.h"
#include "QuenforZQ/model/game_run.h"
#include "QuenforZQ/model/host_record.h"
#include "QuenforZQ/model/host_stop.h"
#include "QuenforZQ/model/import_run.h"
#include "QuenforZQ/model/message.h"
#include "QuenforZQ/model/network_play.h"
#include "QuenforZQ/model/paths.h"
#include "QuenforZQ/model/relay_banner.h"
#include "QuenforZQ/model/tool_lines.h"

// What the model asks of its surroundings; tests give fakes.
struct LauncherSeams {
    std::function<QStringList()> choose_files;  // the open panel; empty when cancelled
    // The file manager shows a folder, or a file selected in its folder;
    // done hears how it went. Without it, none is found.
    std::function<void(const QString&, OpenDone done)> show_folder;
    std::function<void()> bring_to_front;  // after the game host ended
    // A file in the desktop's program for it; done hears how it went.
    std::function<void(const QString&, OpenDone done)> open_file;
    // The window and its menus are there: texts may send the user to them.
    bool window = true;
    // What a network game's relay news is timed by; none: the steady clock.
    std::function<std::chrono::steady_clock::time_point()> clock;
};

class AppModel : public QObject {
    Q_OBJECT

public:
    struct ToolAnswer {
        int status = 0;  // the exit status, 128 + the signal for a death by signal, -1 unstarted
        ToolLines lines;
    };

    // Starts the "sweep" refresh.
    explicit AppModel(LauncherPaths paths, LauncherSeams seams = {}, QObject* parent = nullptr);
    ~AppModel() override;

    bool ready() const { return ready_; }
    bool hasData() const { return has_data_; }
    const QString& version() const { return version_; }
    bool hasExpansion() const { return has_expansion_; }
    bool hasBrimholt() const { return has_brimholt_; }
    bool hasSelvane() const { return has_selvane_; }
    const QString& missing() const { return missing_; }
    const QStringList& notes() const { return notes_; }
    const std::optional<Message>& message() const { return message_; }
    const std::optional<QString>& status() const { return status_; }
    const std::optional<double>& progress() const { return progress_; }
    bool gameRunning() const { return game_running_; }
    // The game this launcher started runs without a window (no display).
    bool gameWindowless() const;
    // A game host that this launcher did not start runs: one started from
    // another launcher, or from an earlier one that has gone.
    bool gameFound() const { return found_ != nullptr; }
    // A game host runs that Stop would end.
    bool hostRunning() const { return game_running_ || found_; }
    // Stop was asked for and the host has not ended yet.
    bool stopping() const { return stop_.state() != HostStop::State::none; }
    const LauncherPaths& paths() const { return paths_; }
    // A tool command that changes the files ("import", "prepare", "clear")
    // runs, or the game host does: Play, imports and removal wait for it.
    // Another launcher's actions are not seen here: this one's are refused
    // when they are tried (GameLock).
    bool toolBusy() const { return action_ != Action::none || game_running_; }
    // Tool commands asked for whose answers have not come back yet.
    int toolRuns() const { return tool_runs_; }
    // Nothing runs and nothing is due: no tool command, import or game of
    // this launcher's, no files waiting to go in, no change of the copied
    // files waiting to be checked (whose status would follow).
    bool idle() const;
    // The exit status of the last "import", "prepare" or "clear" (128 + the
    // signal for a death by signal, -1 when it could not be started); none
    // before the first.
    const std::optional<int>& lastActionStatus() const { return last_action_status_; }
    // Why the import tool could not be started the last time it was run, and
    // so what is installed is not known; none when it ran.
    const std::optional<QString>& toolProblem() const { return tool_problem_; }
    // Why the last started game host has no log, or none when it has one.
    const std::optional<QString>& logProblem() const { return log_problem_; }
    // The copied files the last import kept because they changed (the
    // game's program data, damaged or changed since): replaceChanged
    // replaces them.
    const QStringList& changedFiles() const { return changed_files_; }
    // The log that tells how the last game ended, while the banner says
    // it ended badly; none otherwise.
    const std::optional<QString>& endLog() const { return end_log_; }
    // File managers and programs asked to show something that have not
    // answered yet.
    int openersRunning() const { return openers_running_; }
    // The last import ended as it was asked to stop: nothing of it was kept.
    bool importStopped() const { return import_stopped_; }
    // The game host opens full screen, as screen.txt says (or by default):
    // read at start, as a game ends, on Reset Window Settings and, with the
    // window, whenever the file changes.
    bool gameStartsFullScreen() const { return game_full_screen_; }

    std::optional<QString> installedSummary() const;
    // Network play for the games started from now on.
    const NetworkPlay& networkPlay() const { return network_play_; }
    // While a game runs (this launcher's, or one found running): the
    // network play it was started with, which a change of networkPlay()
    // leaves as it is; none when that is not known.
    const NetworkPlay* runningNetworkPlay() const;
    // Changed during a game: says that networkPlay() counts from the next
    // Play; empty otherwise.
    QString nextPlayNote() const;
    void setNetworkPlay(const NetworkPlay& settings);
    // What the running network game's log has said of its relay (this
    // launcher's game, or one found running); none without one.
    const RelayNews* relayNews() const;
    // What the last network game met of its relay, said in the past as it
    // ended by itself while the banner told of it; none otherwise.
    const std::optional<QString>& relayEnded() const;

    void refresh(const QString& command);
    void take(const ToolLines& lines);
    void dismissMessage();
    void chooseFiles();
    // With replace_changed, the copied files that changed are replaced too,
    // each first moved aside (Replaced/<date>/ beside the game folder).
    // after_game: the files waited for the game to end (handed over while
    // it ran); what its end said stays in the banner, the import's answer
    // under it.
    void add(const QStringList& paths, bool replace_changed = false, bool after_game = false);
    // Files to import as soon as nothing else runs (an import, a tool
    // command, the game): at once when nothing does.
    void addWhenIdle(const QStringList& paths);
    // The files addWhenIdle holds until then, and whether the game is what
    // they wait for.
    const QStringList& waitingFiles() const { return waiting_files_; }
    bool waitingForGame() const { return waited_for_game_; }
    // Paths the launcher was given from outside (a second launcher, its
    // command line) are never imported when one is the launcher's own game
    // or log folder, or inside one: true, with the banner saying why.
    bool refuseOwnFolders(const QStringList& paths);
    // The last import again, replacing the files it kept because they
    // changed; nothing when it kept none.
    void replaceChanged();
    void cancelImport();
    void play();
    // Asks the running game host to end (the terminate signal), and ends it
    // by force when it has not ended 5 seconds later; the banner then says
    // it was stopped.
    void stop();
    void removeGameData();
    void resetWindowSettings();
    void showGameFiles();
    void showLogs();
    // A web address the window could not open: the banner says so.
    void linkUnopened(const QString& address);
    // Opens endLog in the user's program for it.
    void showEndLog();
    // Shows the folder in the file manager (made first), with the file
    // selected when one is given.
    void reveal(const QString& folder, const QString& selected = {});

    // Blocks until the tool has ended; never on the main thread. keep is
    // handed to the tool as its descriptor 3 (the game lock).
    static ToolAnswer run(const QString& tool, const QStringList& args, int keep = -1);
    static ToolLines parse(const QString& text) { return parse_tool_output(text); }

signals:
    // Any published property was assigned.
    void changed();

private:
    enum class Action { none, import, prepare, clear };

    // Runs the tool on a worker thread and hands the answer to done on the
    // main thread, unless the model is gone by then. The tool holds lock
    // too, when one is given; the lock stays open until the tool has ended.
    void run_async(const QStringList& args, std::function<void(AppModel*, ToolAnswer)> done,
                   std::shared_ptr<GameLock> lock = nullptr);
    // This launcher's hold on the game for an action of its own, taken now
    // unless an action of ours holds it already; false, with the reason in
    // the banner, when another launcher acts.
    bool take_lock(GameLock::Use use);
    // An action of ours that took the lock has ended.
    void drop_lock();
    // Answers are numbered when asked for; one older than the state already
    // applied is stale and dropped.
    quint64 next_answer() { return ++answers_asked_; }
    bool apply_if_fresh(quint64 answer, const ToolLines& lines);

    void add_waiting();
    void finish_import();
    void game_exited();
    // A running host that another launcher started, watched from now on;
    // none when no host runs or this launcher's own does. Without a record
    // of it that can be used (record_problem_ says why), it is looked for
    // among the processes that hold the place held, when one is given.
    std::optional<HostRecord> find_host(const GameLock* held);
    void found_host_ended();
    // The stop under way is over: the host has ended.
    std::optional<Message> stop_ended();
    // What a launcher that finds the game running says of it.
    QString still_running() const;
    void set_message(std::optional<Message> message);
    // An import after the game's end has its answer told under what the
    // end said, and the end's Show Log stays.
    void tell_game_end_first();
    // While a network game runs (game, this launcher's or one found
    // running, whose log is log): tells the player what its relay does when
    // it keeps the game from playing (a refusal, no answer, a number two
    // players use), and once that has mended, that it has. found: the game
    // ran before it was watched.
    void watch_relay_news(const QString& log, QObject* game, const QString& relay, bool found);
    // Reads what the log has added; true when the banner changed.
    bool read_relay_news();
    // The window follows what the tool or a command line changes: the list
    // of copied files is watched, and a change of it is checked.
    void watch_copied_files();
    // True when what screen.txt says of full screen changed.
    bool reread_screen_settings();
    // Where the host's log is, for the end of a game that went wrong.
    QString log_sentence() const;

    LauncherPaths paths_;
    LauncherSeams seams_;

    bool ready_ = false;
    bool has_data_ = false;
    QString version_;
    bool has_expansion_ = false;
    bool has_brimholt_ = false;
    bool has_selvane_ = false;
    QString missing_;
    QStringList notes_;
    QStringList changed_files_, last_import_;
    QStringList waiting_files_;
    bool waited_for_game_ = false;  // they wait for the game to end: its words stay
    std::optional<Message> message_;
    std::optional<QString> status_;
    std::optional<double> progress_;
    bool game_running_ = false;
    bool game_full_screen_ = true;

    QString data_path_;
    NetworkPlay network_play_;
    Action action_ = Action::none;
    quint64 answers_asked_ = 0;
    quint64 answers_applied_ = 0;
    int tool_runs_ = 0;
    std::optional<int> last_action_status_;
    int openers_running_ = 0;
    bool import_stopped_ = false;
    std::optional<QString> tool_problem_;
    std::optional<QString> log_problem_;
    std::optional<QString> log_error_;  // why, in the system's words
    std::optional<QString> end_log_;
    QString end_text_;      // what the banner said of the end that endLog tells
    QString end_unopened_;  // why endLog did not open, said under end_text_
    // What the game's last end said; the banner still says it while equal.
    std::optional<Message> game_end_;
    // The last network game's relay news: read while it runs, and what it
    // said as it ended.
    std::unique_ptr<RelayBanner> relay_;
    quint64 relay_watches_ = 0;  // counts relay_'s: a late look-up is for an earlier one
    struct ToldFirst {
        Message message;
        std::optional<QString> log;
        QString log_text;
    };
    std::optional<ToldFirst> told_first_;  // the game's end, for an import after it
    class FilesWatch* files_watch_ = nullptr;
    std::unique_ptr<ImportRun> importer_;
    quint64 import_answer_ = 0;
    std::unique_ptr<GameRun> game_;
    std::unique_ptr<FoundHost> found_;
    QString record_problem_;  // why game.pid could not be used, the last time it was looked at
    HostStop stop_;
    // Held from an action's start to its end, while any of them runs: the
    // start-up sweep, an import, a "prepare" and the game host it starts, a
    // "clear", a reset of the window settings.
    std::shared_ptr<GameLock> lock_ = std::make_shared<GameLock>();
    int holds_ = 0;  // this launcher's actions under way that hold it
};
