#include "QuenforZQ/model/desktop_open.h"

#include <sys/wait.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QFileInfo>
#include <QStandardPaths>
#include <QUrl>
#include <cerrno>
#include <thread>

#include "QuenforZQ/model/child_process.h"

namespace {

const char kFileManagerService[] = "org.freedesktop.FileManager1";
const char kFileManagerPath[] = "/org/freedesktop/FileManager1";
// A file manager that the bus starts for the call takes a while to answer.
constexpr int kFileManagerAnswerMs = 20000;

void done_on_main_thread(const OpenDone& done, const OpenOutcome& outcome) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [done, outcome] { done(outcome); }, Qt::QueuedConnection);
}

// The first line a helper printed; empty when it printed none or failed.
QString first_line(const QString& program, const QStringList& args) {
    std::vector<std::string> words;
    for (const QString& a : args) words.push_back(a.toStdString());
    std::string out;
    ChildEnd end;
    int error = 0;
    if (!run_child(program.toStdString(), words, &out, &end, &error) || end.by_signal || end.code)
        return {};
    return QString::fromUtf8(out.data(), static_cast<qsizetype>(out.size()))
        .section(u'\n', 0, 0)
        .trimmed();
}

// Opens target with xdg-open and waits for it, but only when the program the
// desktop has for its type is there and is not the launcher: xdg-open would
// otherwise start us (a second launcher, which imports what it is given) or
// guess at a web browser. Runs on a thread of its own: xdg-open may wait for
// the program it started.
OpenOutcome through_xdg_open(const QString& target, QString type, const QString& startup_id) {
    using Kind = OpenOutcome::Kind;
    const QString opener = QStandardPaths::findExecutable("xdg-open");
    const QString mime = QStandardPaths::findExecutable("xdg-mime");
    if (opener.isEmpty()) return {Kind::no_program, "xdg-open was not found"};
    if (mime.isEmpty()) return {Kind::no_program, "xdg-mime was not found"};
    if (type.isEmpty()) type = first_line(mime, {"query", "filetype", target}).section(u';', 0, 0);
    if (type.isEmpty())
        return {Kind::no_program, "the desktop could not tell what kind of file it is"};
    const QString program = first_line(mime, {"query", "default", type});
    if (program.isEmpty())
        return {Kind::no_program, "no program is set to open " + type + " files"};
    if (program == kOwnDesktopEntry)
        return {Kind::no_program,
                "the program set to open " + type + " files is Quenfor: ZQ itself"};
    std::vector<std::string> environment;
    if (!startup_id.isEmpty())
        environment.push_back("DESKTOP_STARTUP_ID=" + startup_id.toStdString());
    Child child = start_child(opener.toStdString(), {target.toStdString()}, {}, {}, environment);
    if (child.pid < 0)
        return {Kind::failed, "xdg-open could not be started: " +
                                  QString::fromStdString(error_text(child.error))};
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED) != 0 && errno == EINTR) {
    }
    ChildEnd end{info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED, info.si_status};
    if (end.by_signal || end.code != 0)
        return {Kind::failed, "xdg-open " + QString::fromStdString(how_it_ended(end))};
    return {};
}

void on_a_thread(const QString& target, const QString& type, const OpenDone& done,
                 const QString& startup_id) {
    std::thread([target, type, done, startup_id] {
        done_on_main_thread(done, through_xdg_open(target, type, startup_id));
    }).detach();
}

}  // namespace

void show_in_file_manager(const QString& path, OpenDone done) {
    show_in_file_manager_for(QString(), path, std::move(done));
}

void show_in_file_manager_for(const QString& startup_id, const QString& path, OpenDone done) {
    const QFileInfo info(path);
    const bool folder = info.isDir();
    const QString folder_path = folder ? path : info.absolutePath();
    // The file manager's own interface first: it shows a file selected, and
    // never reaches a program by a type's default.
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        on_a_thread(folder_path, "inode/directory", done, startup_id);
        return;
    }
    QDBusMessage call =
        QDBusMessage::createMethodCall(kFileManagerService, kFileManagerPath, kFileManagerService,
                                       folder ? "ShowFolders" : "ShowItems");
    call << QStringList{QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded)} << startup_id;
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, kFileManagerAnswerMs),
                                                QCoreApplication::instance());
    QObject::connect(
        watcher, &QDBusPendingCallWatcher::finished,
        [folder_path, done = std::move(done), startup_id](QDBusPendingCallWatcher* answer) {
            answer->deleteLater();
            if (answer->isError())
                on_a_thread(folder_path, "inode/directory", done, startup_id);
            else
                done({});
        });
}

void open_in_program(const QString& file, OpenDone done) {
    open_in_program_for(QString(), file, std::move(done));
}

void open_in_program_for(const QString& startup_id, const QString& file, OpenDone done) {
    on_a_thread(file, QString(), done, startup_id);
}
