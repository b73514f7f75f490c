// The launcher without its window: the start-up sweep, then each action in
// the order given. The first action that fails ends the run with exit
// status 1 and its reason on the standard error; the state is printed once,
// at the end, on the standard output.
//
//   quenfor-zq [--import [--replace-changed] PATH...] [--play] [--clear]
//              [--reset-window-settings] [--stop]
//              [--check-relay [HOST:PORT]]
//              [--relay HOST:PORT --players N --player K --code CODE]
//   quenfor-zq [PATH | --import=PATH]...     (the window, importing them)
//   quenfor-zq --help | --version
#include "QuenforZQ/cli_driver.h"

#include <sys/stat.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QSettings>
#include <QTextStream>
#include <QTimer>
#include <cerrno>
#include <cstring>
#include <vector>

#include "QuenforZQ/model/app_model.h"
#include "QuenforZQ/model/network_play.h"
#include "QuenforZQ/window/window_settings.h"

namespace {

const char kProgram[] = "quenfor-zq";
const char kNoRelay[] =
    "There is no relay to check: none is kept in File, Network Play\u2026 or given with --relay. "
    "Name one: quenfor-zq --check-relay HOST:PORT.";
const char kWindowless[] =
    "no display: the game runs without a window, as neither DISPLAY nor WAYLAND_DISPLAY is set.";

QString usage(const LauncherPaths& paths) {
    return QString(
               "Usage: quenfor-zq [ACTION...]\n"
               "\n"
               "Without actions, opens the launcher's window (it needs a display); paths\n"
               "given alone, or as --import=PATH, are imported in the window, as if dropped\n"
               "on it. A window already open on the same game files, on any display, takes\n"
               "them instead and comes to the front, and the launcher exits 0 at once, with\n"
               "or without a display of its own.\n"
               "With actions, runs them in the order given without a window, then prints\n"
               "the state; none of them needs a display. The first action that fails\n"
               "ends the run with exit status 1 and says why.\n"
               "\n"
               "Actions:\n"
               "  --import PATH...          copy the game files from discs, disc images,\n"
               "                            folders or archives (several paths may follow)\n"
               "  --import --replace-changed PATH...\n"
               "                            the same, replacing the copied files that changed\n"
               "                            (each first moved to Replaced/<date>/)\n"
               "  --play                    start the game and wait for it to end\n"
               "  --clear                   remove the copied game files (saved games stay)\n"
               "  --reset-window-settings   forget the game's window settings (screen.txt)\n"
               "  --stop                    stop the running game, whichever launcher started\n"
               "                            it (killed when it has not ended 5 seconds later)\n"
               "  --check-relay [HOST:PORT]\n"
               "                            ask the relay (by default the one network play\n"
               "                            names) whether it answers, within 3 seconds; it\n"
               "                            fails (exit status 1) on no answer, and when\n"
               "                            there is no relay to ask\n"
               "\n"
               "Options:\n"
               "  --relay HOST:PORT         play over the network through this relay\n"
               "                            (an empty one: no network play)\n"
               "  --players N               the number of players, 2 to 16\n"
               "  --player K                which player this is, 1 to N\n"
               "  --code CODE               the game code, the same for every player of the\n"
               "                            game (XXXX-XXXX-XXXX; empty: the relay's open game)\n"
               "  --help                    show this text and exit\n"
               "  --version                 show the launcher's version and exit\n"
               "\n"
               "The network play options hold for this run only; File, Network Play... in\n"
               "the window keeps them. While a network game plays, --play says on the\n"
               "standard error what the relay does to it, as the game's log tells it (a\n"
               "refusal, a relay that does not answer, this computer's network down, an\n"
               "open game at a relay that takes only coded games, two players on one\n"
               "number, a number the relay still holds for this computer's earlier port),\n"
               "and what mended it; such a trouble that lasts until the game ends fails\n"
               "the action, and is said once more, in the past, after the state. A relay\n"
               "at an address of this computer that does not answer is told as one that\n"
               "may not run there, to be started or its port checked.\n"
               "\n"
               "Files:\n"
               "  %1\n"
               "                            the game files and screen.txt\n"
               "  %2\n"
               "                            the game's log\n"
               "\n"
               "Exit status: 0 done, 1 an action failed, 2 a bad command line.\n")
        .arg(paths.support, paths.game_log());
}

int bad_command_line(const QString& why) {
    QTextStream err(stderr);
    err << kProgram << ": " << why << "\n"
        << "Try \"quenfor-zq --help\" for the actions and options.\n";
    return 2;
}

struct Step {
    enum class Kind { import, play, clear, reset_window_settings, stop, check_relay } kind;
    QStringList paths;  // for check_relay: the relay given, if any
    bool replace_changed = false;
};

// One line of the key-tab-value state: a value never breaks it.
QString one_line(QString text) {
    text.replace(u'\n', u' ');
    return text;
}

void print_state(const AppModel& m) {
    QTextStream out(stdout);
    out << "ready\t" << (m.ready() ? 1 : 0) << "\n";
    out << "installed\t" << one_line(m.installedSummary().value_or("")) << "\n";
    if (!m.ready() && !m.missing().isEmpty()) out << "missing\t" << one_line(m.missing()) << "\n";
    for (const QString& note : m.notes()) out << "note\t" << one_line(note) << "\n";
    const NetworkPlay& network = m.networkPlay();
    if (network.used()) out << "network\t" << one_line(network.summary()) << "\n";
    // Where the log is, or will be once the game has run.
    out << "log\t" << m.paths().game_log() << "\n";
    out.flush();
}

bool settled(const AppModel& m) {
    return !m.status() && !m.toolBusy() && m.toolRuns() == 0 && !m.stopping();
}

// Runs the event loop until no import, tool command or game runs. The check
// waits for the queue: an import's end asks for "status" right after it
// reports its own change.
void settle(AppModel& m) {
    QEventLoop loop;
    auto check = [&] {
        QTimer::singleShot(0, &loop, [&] {
            if (settled(m)) loop.quit();
        });
    };
    QObject::connect(&m, &AppModel::changed, &loop, check);
    check();
    loop.exec();
}

// A sentence's text with exactly one full stop at its end.
QString sentence(QString text) {
    while (text.endsWith(u'.')) text.chop(1);
    return text + ".";
}

// Why a path given to --import cannot be imported, or nothing.
QString unreadable(const QString& path) {
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) == 0) return {};
    return QString("Cannot import \"%1\": %2.")
        .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
}

// What went wrong with the step just run, or nothing when it went well.
// The tool's "error" line is the reason; a tool that failed without one
// still fails the step.
QString failure(const AppModel& m, const Step& step) {
    if (m.message() && m.message()->kind == Message::Kind::error) {
        const Message& said = *m.message();
        return said.detail.isEmpty() ? said.text : said.text + "\nDetails: " + said.detail;
    }
    if (step.kind == Step::Kind::reset_window_settings || step.kind == Step::Kind::stop ||
        step.kind == Step::Kind::check_relay)
        return {};
    const std::optional<int>& status = m.lastActionStatus();
    if (!status || *status == 0) return {};
    QString how = *status > 128 ? QString("was stopped by signal %1").arg(*status - 128)
                                : QString("ended with exit status %1").arg(*status);
    switch (step.kind) {
        case Step::Kind::import:
            return "The import failed: the helper tool " + how + ".";
        case Step::Kind::play:
            return "The game could not be prepared: the helper tool " + how + ".";
        default:
            return "The copied game files could not be removed: the helper tool " + how + ".";
    }
}

}  // namespace

int run_command_line(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    LauncherPaths paths = LauncherPaths::standard(QCoreApplication::applicationDirPath());
    std::vector<Step> steps;
    QSettings user(launcher_settings_path(), QSettings::IniFormat);
    NetworkPlay network = NetworkPlay::load(user);
    bool network_given = false, relay_given = false, code_given = false;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        if (a == "--help" || a == "-h") {
            QTextStream(stdout) << usage(paths);
            return 0;
        }
        if (a == "--version") {
            QTextStream(stdout) << kProgram << " " << launcher_version().value_or("Unknown")
                                << "\n";
            return 0;
        }
        if (a == "--import") {
            // "--import --replace-changed PATH...": a repair.
            bool replace = i + 1 < args.size() && args[i + 1] == "--replace-changed";
            if (replace) ++i;
            QStringList list;
            while (i + 1 < args.size() && !args[i + 1].startsWith("--")) list << args[++i];
            if (list.isEmpty())
                return bad_command_line("--import needs the path of what to import.");
            steps.push_back({Step::Kind::import, list, replace});
        } else if (a.startsWith("--import=") && a.size() > 9) {
            steps.push_back({Step::Kind::import, {a.mid(9)}, false});
        } else if (a == "--play") {
            steps.push_back({Step::Kind::play, {}});
        } else if (a == "--clear") {
            steps.push_back({Step::Kind::clear, {}});
        } else if (a == "--reset-window-settings") {
            steps.push_back({Step::Kind::reset_window_settings, {}});
        } else if (a == "--stop") {
            steps.push_back({Step::Kind::stop, {}});
        } else if (a == "--check-relay") {
            QStringList relay;
            if (i + 1 < args.size() && !args[i + 1].startsWith("--")) relay << args[++i];
            steps.push_back({Step::Kind::check_relay, relay});
        } else if (a == "--code") {
            if (i + 1 >= args.size()) return bad_command_line(a + " needs a value.");
            network.code = args[++i].trimmed();
            code_given = true;
        } else if (a == "--relay" || a == "--players" || a == "--player") {
            if (i + 1 >= args.size()) return bad_command_line(a + " needs a value.");
            const QString value = args[++i];
            network_given = true;
            if (a == "--relay") {
                network.relay = value.trimmed();
                relay_given = true;
                continue;
            }
            bool number = false;
            const int n = value.toInt(&number);
            if (!number) return bad_command_line(a + " takes a number, not \"" + value + "\".");
            (a == "--players" ? network.players : network.player) = n;
        } else if (!a.startsWith("-")) {
            return bad_command_line("\"" + a +
                                    "\" is not an action: to import it, give it after --import, "
                                    "or give paths alone to import them in the window.");
        } else {
            return bad_command_line("unknown option \"" + a + "\".");
        }
    }

    // An empty --relay turns network play off for the run.
    if (network_given && !relay_given && !network.on())
        return bad_command_line("--players and --player need a relay: --relay HOST:PORT.");
    if (network_given && network.problem()) return bad_command_line(*network.problem());
    if (code_given) {
        if (std::optional<QString> why = game_code::problem(network.code))
            return bad_command_line(*why);
        if (!network.on() && !network.code.isEmpty())
            return bad_command_line("--code needs a relay: --relay HOST:PORT.");
    }
    // --check-relay alone asks the relay network play names. Having none,
    // or one that is no HOST:PORT, fails the action as no answer does.
    for (Step& step : steps)
        if (step.kind == Step::Kind::check_relay && step.paths.isEmpty() && network.on())
            step.paths << network.relay;

    LauncherSeams seams;
    seams.window = false;
    AppModel model(paths, seams);
    model.setNetworkPlay(network);
    settle(model);
    QTextStream out(stdout);
    QString failed;
    // Said as each game starts, not when it has ended: no window, no log.
    QObject::connect(&model, &AppModel::changed, &model, [&model, told = false]() mutable {
        if (!model.gameRunning()) told = false;
        if (told || !model.gameRunning()) return;
        told = true;
        QTextStream err(stderr);
        if (model.gameWindowless()) err << kProgram << ": " << kWindowless << "\n";
        if (model.logProblem()) err << kProgram << ": " << *model.logProblem() << "\n";
    });
    // What the relay does to a network game, said as the game's log tells
    // it, and what mended it: a terminal keeps every line, where the
    // window's banner shows the last. A silence's seconds, which count on
    // between the host's lines, are said again at its next line only.
    QString news_said, news_about;
    quint64 news_lines = 0;
    QObject::connect(&model, &AppModel::changed, &model, [&] {
        const RelayNews* news = model.relayNews();
        if (!news) return;
        const std::optional<RelayNews::Told> told = news->told();
        const QString now = told ? told->text : QString();
        if (now == news_said) return;
        if (told && told->about == news_about && news->lines() == news_lines) return;
        const QString line = told ? now : news->mended();
        news_said = now;
        news_about = told ? told->about : QString();
        news_lines = news->lines();
        if (!line.isEmpty()) QTextStream(stderr) << kProgram << ": " << line << "\n";
    });
    for (const Step& step : steps) {
        model.dismissMessage();
        switch (step.kind) {
            case Step::Kind::import:
                for (const QString& path : step.paths)
                    if (failed.isEmpty()) failed = unreadable(path);
                if (failed.isEmpty()) model.add(step.paths, step.replace_changed);
                break;
            case Step::Kind::play:
                if (!model.ready() && model.toolProblem()) {
                    // Not that nothing was imported: it is not known.
                    failed = *model.toolProblem();
                    break;
                }
                if (!model.ready()) {
                    failed = model.missing().isEmpty()
                                 ? QString(
                                       "The game cannot start yet: no game files have been "
                                       "imported (--import PATH).")
                                 : "The game cannot start yet. Still needed: " +
                                       sentence(model.missing());
                    break;
                }
                model.play();
                break;
            case Step::Kind::clear:
                model.removeGameData();
                break;
            case Step::Kind::reset_window_settings:
                model.resetWindowSettings();
                break;
            case Step::Kind::stop:
                model.stop();
                break;
            case Step::Kind::check_relay: {
                if (step.paths.isEmpty()) {
                    failed = kNoRelay;
                    break;
                }
                const RelayAnswer answer = check_relay(step.paths.front());
                if (!answer.answered)
                    failed = answer.text;
                else
                    out << "info\t" << one_line(answer.text) << "\n";
                break;
            }
        }
        if (!failed.isEmpty()) break;
        settle(model);
        failed = failure(model, step);
        if (!failed.isEmpty()) break;
        // The log's problem was told as the game started.
        if (model.message() && model.message()->text != model.logProblem()) {
            out << "info\t" << one_line(model.message()->text) << "\n";
        }
        out.flush();
    }
    print_state(model);
    if (failed.isEmpty()) return 0;
    // A relay's trouble that lasted to the game's end fails the play, said
    // in the past as the window's banner says it.
    QTextStream(stderr) << kProgram << ": " << failed << "\n";
    return 1;
}
