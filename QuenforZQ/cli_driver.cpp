// The launcher without its window: the start-up sweep, then each action in
// the order given, printing the state after each.
//
//   quenfor-zq [--import PATH...] [--play] [--clear] [--reset-window-settings]
#include "QuenforZQ/cli_driver.h"

#include <QCoreApplication>
#include <QTextStream>
#include <QTimer>
#include <deque>
#include <functional>

#include "QuenforZQ/model/app_model.h"

namespace {

void print_state(const AppModel& m) {
    QTextStream out(stdout);
    out << "ready\t" << (m.ready() ? 1 : 0) << "\n";
    out << "installed\t" << m.installedSummary().value_or("") << "\n";
    if (!m.missing().isEmpty()) out << "missing\t" << m.missing() << "\n";
    for (const QString& note : m.notes()) out << "note\t" << note << "\n";
    if (m.message())
        out << (m.message()->kind == Message::Kind::error ? "error\t" : "info\t")
            << m.message()->text << "\n";
    out.flush();
}

bool settled(const AppModel& m) { return !m.status() && !m.toolBusy() && m.toolRuns() == 0; }

}  // namespace

int run_command_line(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    std::deque<std::function<void(AppModel&)>> steps;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        if (a == "--import") {
            QStringList paths;
            while (i + 1 < args.size() && !args[i + 1].startsWith("--")) paths << args[++i];
            steps.push_back([paths](AppModel& m) { m.add(paths); });
        } else if (a == "--play") {
            steps.push_back([](AppModel& m) { m.play(); });
        } else if (a == "--clear") {
            steps.push_back([](AppModel& m) { m.removeGameData(); });
        } else if (a == "--reset-window-settings") {
            steps.push_back([](AppModel& m) { m.resetWindowSettings(); });
        } else {
            QTextStream(stderr) << "usage: quenfor-zq [--import PATH...] [--play] [--clear] "
                                   "[--reset-window-settings]\n";
            return 2;
        }
    }

    AppModel model(LauncherPaths::standard(QCoreApplication::applicationDirPath()));
    // Each step starts once the one before has settled.
    QObject::connect(&model, &AppModel::changed, &app, [&] {
        QTimer::singleShot(0, &app, [&] {
            if (!settled(model)) return;
            print_state(model);
            if (steps.empty()) {
                app.quit();
                return;
            }
            auto step = std::move(steps.front());
            steps.pop_front();
            step(model);
            if (settled(model)) emit model.changed();
        });
    });
    return app.exec();
}
