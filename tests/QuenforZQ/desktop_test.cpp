// The launcher's window on an X screen with a window manager, as on a
// desktop. Show Game Files, Show Logs and Show Log reach the desktop's own
// programs (a stand-in file manager on a private session bus, or what the
// desktop's defaults name) and never the launcher itself. Closed during a
// real import, the window stops it and takes it back, or says that it has
// ended.
#include <signal.h>
#include <sys/wait.h>

#include <QAbstractButton>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QStandardPaths>
#include <map>

#include "QuenforZQ/window/startup_id.h"
#include "tests/QuenforZQ/x_window_fixture.h"

namespace launcher_test {
namespace {

// A session bus of the test's own, with nothing on it that the machine's
// own session would start.
class SessionBus {
public:
    explicit SessionBus(const fs::path& folder) {
        put(folder / "bus.conf",
            "<busconfig><type>session</type><listen>unix:dir=" + folder.string() +
                "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow "
                "send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow "
                "own=\"*\"/></policy></busconfig>\n");
        const QString daemon = QStandardPaths::findExecutable("dbus-daemon");
        if (daemon.isEmpty()) return;
        Child child = start_child(
            daemon.toStdString(),
            {"--config-file=" + (folder / "bus.conf").string(), "--nofork", "--print-address"},
            {ChildOutput::pipe_and_null});
        if (child.pid < 0) return;
        pid_ = child.pid;
        char c;
        while (::read(child.output, &c, 1) == 1 && c != '\n') address_ += c;
        ::close(child.output);
    }
    ~SessionBus() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    const std::string& address() const { return address_; }

private:
    pid_t pid_ = -1;
    std::string address_;
};

std::vector<std::string> lines_in(const fs::path& path) { return lines_of(slurp(path)); }

class DesktopTest : public XWindowTest {
protected:
    static void SetUpTestSuite() {
        // Before the application, which may look at the session bus.
        bus_folder_ = new TempFolder;
        bus_ = new SessionBus(bus_folder_->path());
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
        start_screen(1024, 768);
    }
    static void TearDownTestSuite() {
        XWindowTest::TearDownTestSuite();
        delete bus_;
        delete bus_folder_;
    }
    void SetUp() override {
        XWindowTest::SetUp();
        ASSERT_FALSE(bus_->address().empty()) << "no session bus (dbus-daemon)";
        // The desktop's defaults are the test's alone: its entries, no
        // mimeapps.list, nothing of the machine's.
        desktop = temp.path() / "desktop";
        for (const auto& [variable, folder] :
             std::map<std::string, std::string>{{"XDG_DATA_HOME", "home"},
                                                {"XDG_DATA_DIRS", "system"},
                                                {"XDG_CONFIG_HOME", "config"},
                                                {"XDG_CONFIG_DIRS", "etc"}}) {
            fs::create_directories(desktop / folder / "applications");
            ::setenv(variable.c_str(), (desktop / folder).c_str(), 1);
        }
        put(fake / "record", "#!/bin/sh\necho \"$@\" >> \"$ZQ_FAKE_DIR/programs.log\"\n");
        fs::permissions(fake / "record", fs::perms::owner_all);
    }
    void TearDown() override {
        stop_file_manager();
        XWindowTest::TearDown();
    }

    // The desktop's programs: an entry each, named for the types it opens,
    // and the cache that the desktop's tools read them from.
    void entries(const std::vector<std::array<std::string, 3>>& list) {
        fs::path applications = desktop / "system" / "applications";
        fs::remove_all(applications);
        fs::create_directories(applications);
        for (const auto& [file, exec, types] : list)
            put(applications / file, "[Desktop Entry]\nType=Application\nName=" + file +
                                         "\nExec=" + exec + "\nMimeType=" + types + "\n");
        ASSERT_EQ(run_program({"update-desktop-database", applications.string()}), 0);
    }
    // The model and the window, with the launcher's own ways to the
    // desktop's programs.
    void open_on_the_desktop() {
        follow_user_input();
        LauncherSeams seams;
        seams.show_folder = show_as_asked;
        seams.open_file = open_as_asked;
        model = std::make_unique<AppModel>(paths, seams);
        ASSERT_TRUE(settle());
        window = std::make_unique<MainWindow>(*model, settings);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), ms_left()));
    }
    void start_file_manager() {
        Child child = start_child(FAKE_FILE_MANAGER_PROGRAM, {(fake / "fm.log").string()}, {});
        ASSERT_GT(child.pid, 0);
        file_manager = child.pid;
        ASSERT_TRUE(wait_until([&] {
            std::vector<std::string> said = lines_in(fake / "fm.log");
            return !said.empty() && said.front() == "ready";
        }));
    }
    void stop_file_manager() {
        if (file_manager <= 0) return;
        ::kill(file_manager, SIGTERM);
        ::waitpid(file_manager, nullptr, 0);
        file_manager = -1;
        // Gone from the bus before the next call is made.
        QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
        EXPECT_TRUE(wait_until(
            [&] { return !bus->isServiceRegistered("org.freedesktop.FileManager1").value(); }));
    }

    fs::path desktop;
    pid_t file_manager = -1;
    static inline TempFolder* bus_folder_ = nullptr;
    static inline SessionBus* bus_ = nullptr;
};

// Each way a desktop may be: what Show Game Files, Show Logs and Show Log
// (after a game that failed) reach, or the banner that names the path. The
// launcher is never reached: its entry's program never runs, and nothing
// is imported.
TEST_F(DesktopTest, FoldersAndTheLogAreShownByTheDesktopsProgramsNeverByTheLauncher) {
    const std::string game = (temp.path() / "support" / "Game").string();
    const std::string logs = paths.logs.toStdString(), log = paths.game_log().toStdString();
    const std::string record = (fake / "record").string();
    script("sweep", "write any\\t1\\nversion\\tdemo\\nready\\t1\\nfolder\\t" + game + "\\n\n");
    script("prepare", "write arg\\t--run\\n\n");
    put(fake / "host.end", "say [pe] not MZ\\n\nexit 1\n");
    ASSERT_NO_FATAL_FAILURE(open_on_the_desktop());

    const std::string no_file_manager = "No file manager was found to show the folder. It is:\n";
    // The game's end stays in the banner, with why its log did not open under it.
    const std::string failed =
        "The game ended with an error (exit status 1).\n[pe] not MZ\nIts log "
        "(Maintenance, Show Logs in File Manager):\n" +
        log + "\nThe log could not be opened: ";
    const std::string by_hand = " It is the file game.log in the folder:\n" + logs;
    const std::string no_text_program =
        failed + "no program is set to open text/plain files." + by_hand;
    const std::array<std::string, 3> files{"files.desktop", record + " files %U",
                                           "inode/directory;"};
    const std::array<std::string, 3> notes{"notes.desktop", record + " notes %f", "text/plain;"};
    const std::array<std::string, 3> ours{
        "quenfor-zq.desktop", record + " quenfor-zq %F",
        "inode/directory;application/zip;application/x-cd-image;"};
    struct Desktop {
        const char* name;
        bool file_manager;  // the stand-in on the session bus
        std::vector<std::array<std::string, 3>> entries;
        // Show Log, Show Game Files, Show Logs, as many as are tried: the
        // banners ("" for none),
        std::vector<std::string> banners;
        // and what the file manager and the desktop's programs were asked.
        std::vector<std::string> asked, ran;
    };
    const Desktop desktops[] = {
        {"file_manager_on_the_bus",
         true,
         {ours},
         {no_text_program, "", ""},
         {"ShowFolders file://" + game, "ShowItems file://" + log},
         {}},
        {"programs_by_the_defaults",
         false,
         {files, notes, ours},
         {"", "", ""},
         {},
         {"notes " + log, "files " + game, "files " + logs}},
        {"only_our_entry_takes_folders",
         false,
         {ours},
         {no_text_program, no_file_manager + game, no_file_manager + logs},
         {},
         {}},
        {"nothing_at_all",
         false,
         {},
         {no_text_program, no_file_manager + game, no_file_manager + logs},
         {},
         {}},
        {"a_text_program_that_fails",
         false,
         {{"notes.desktop", "false %f", "text/plain;"}},
         {failed + "xdg-open ended with exit status 4." + by_hand},
         {},
         {}},
    };
    auto menu_item = [&](const QString& text) {
        for (QAction* a : view().maintenanceMenu()->actions())
            if (a->text() == text) a->trigger();
    };
    const std::function<void()> actions[] = {
        [&] { QTest::mouseClick(view().bannerShowLog(), Qt::LeftButton); },
        [&] { menu_item("Show Game Files in File Manager"); },
        [&] { menu_item("Show Logs in File Manager"); },
    };
    const char* action_names[] = {"show_log", "show_game_files", "show_logs"};
    for (const Desktop& d : desktops) {
        SCOPED_TRACE(d.name);
        fs::remove(fake / "fm.log");
        fs::remove(fake / "programs.log");
        entries(d.entries);
        if (d.file_manager) start_file_manager();
        // A game that failed: its banner offers Show Log.
        model->play();
        ASSERT_TRUE(wait_until([&] { return !model->gameRunning() && model->endLog(); }));
        ASSERT_TRUE(view().bannerShowLog()->isVisible());
        std::vector<std::string> banners;
        for (size_t i = 0; i < d.banners.size(); ++i) {
            if (i) model->dismissMessage();
            const std::optional<Message> before = model->message();
            actions[i]();
            ASSERT_TRUE(wait_until([&] { return model->openersRunning() == 0; }));
            QCoreApplication::processEvents();
            // The game's own banner stays when the log opened.
            const bool said = model->message() && model->message() != before;
            banners.push_back(said ? model->message()->text.toStdString() : "");
            if (said) {
                EXPECT_TRUE(view().bannerText()->textInteractionFlags() &
                            Qt::TextSelectableByMouse);
                shot(std::string("desktop_") + d.name + "_" + action_names[i]);
            }
        }
        EXPECT_EQ(banners, d.banners);
        std::vector<std::string> asked = lines_in(fake / "fm.log");
        if (!asked.empty()) asked.erase(asked.begin());  // "ready"
        EXPECT_EQ(asked, d.asked);
        EXPECT_EQ(lines_in(fake / "programs.log"), d.ran);
        stop_file_manager();
    }
    for (const std::string& run : tool_runs()) EXPECT_NE(run.rfind("import", 0), 0u) << run;
}

// Show Game Files and Show Logs, chosen with the pointer, hand the file
// manager a startup id with the time of that click: the desktop then lets
// the file manager's window come to the front.
TEST_F(DesktopTest, ShowGameFilesAndShowLogsTellTheFileManagerThatTheUserAsked) {
    script("sweep", "write any\\t1\\nversion\\tdemo\\nready\\t1\\n\n");
    ASSERT_NO_FATAL_FAILURE(open_on_the_desktop());
    ASSERT_TRUE(wait_until([&] { return window->isActiveWindow(); }));
    start_file_manager();
    const QRegularExpression id("^quenfor-zq-\\d+-.+-\\d+_TIME([1-9]\\d*)$");
    int asked = 0;
    for (const char* item : {"Show Game Files in File Manager", "Show Logs in File Manager"}) {
        SCOPED_TRACE(item);
        // Opened without a click: the button's own opens it in a loop of its
        // own, which would hold this one until the menu closed.
        QMenu* menu = view().maintenanceMenu();
        menu->popup(view().maintenanceButton()->mapToGlobal(QPoint(0, 0)));
        ASSERT_TRUE(wait_until([&] { return menu->isVisible(); }));
        QAction* action = nullptr;
        for (QAction* a : menu->actions())
            if (a->text() == item) action = a;
        ASSERT_NE(action, nullptr);
        ASSERT_TRUE(wait_until([&] {
            return QApplication::widgetAt(
                       menu->mapToGlobal(menu->actionGeometry(action).center())) == menu;
        }));
        ASSERT_TRUE(click_at(menu->mapToGlobal(menu->actionGeometry(action).center())));
        ++asked;
        ASSERT_TRUE(wait_until([&] {
            return lines_in(fake / "fm.log").size() == size_t(asked) + 1;  // and "ready"
        }));
        const std::vector<std::string> ids = lines_in(fake / "fm.log.startup");
        ASSERT_EQ(ids.size(), size_t(asked));
        EXPECT_TRUE(id.match(QString::fromStdString(ids.back())).hasMatch()) << ids.back();
    }
    shot("desktop_show_logs_asked");
}

// Stopped (by a signal or by its own hand), not running.
bool held(pid_t pid) {
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(") ");
    return close != std::string::npos && stat.compare(close + 2, 1, "T") == 0;
}

// Every file and folder under root, files with their bytes.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string rel = it->path().lexically_relative(root).generic_string();
        out[rel] = it->is_directory() ? "(folder)" : slurp(it->path());
    }
    return out;
}

QStringList button_texts(QMessageBox* box) {
    QStringList texts;
    for (QAbstractButton* b : box->buttons()) texts << b->text();
    texts.sort();
    return texts;
}

// The window closed while the real import tool copies: after an earlier
// import and with a save of the player's, Stop Import and Close takes back
// all the import did, while it copies a disc's large file or while it moves
// the files into the game folder; a stop that comes after the list names
// the new files, or an import that ends while the question is open, is
// told as such, and Close is all that is offered.
class CloseDuringImportTest : public XWindowTest {
protected:
    static void SetUpTestSuite() { start_screen(1024, 768); }
};

TEST_F(CloseDuringImportTest, StopImportAndCloseTakesTheImportBack) {
    const fs::path demo = fs::path(ZQTOOL_PROGRAM).parent_path() / "demo" / "DEMO.EXE";
    if (!fs::exists(demo)) GTEST_SKIP() << "the sample game is built with the guests";
    ::setenv("XDG_DATA_HOME", (temp.path() / "data").c_str(), 1);
    const fs::path support = temp.path() / "data" / "Quenfor ZQ", game = support / "Game";
    paths = LauncherPaths::with_helpers(QString::fromStdString(support.string()), paths.logs,
                                        paths.helpers);
    fs::remove(helpers / "zqtool");
    fs::create_symlink(ZQTOOL_PROGRAM, helpers / "zqtool");
    const fs::path first = temp.path() / "Disc 1", second = temp.path() / "Disc 2",
                   big = temp.path() / "big disc";
    for (const fs::path& disc : {first, second, big}) {
        fs::create_directories(disc);
        fs::copy_file(demo, disc / "DEMO.EXE");
    }
    put(first / "README.TXT", "the first disc's\n");
    put(second / "README.TXT", "the second disc's\n");
    put(second / "NEW.DAT", "new\n");
    put(second / "MAPS" / "ONE.MAP", "a map\n");
    if (!make_big_file(big / "BIG.DAT")) GTEST_SKIP() << "not room enough for the big disc";

    enum class Then { taken_back, ended_before_the_stop, ended_while_asked };
    struct Case {
        const char* name;
        fs::path source;
        // The step of its move where the tool holds itself; 0: it is held
        // while it copies BIG.DAT.
        int step;
        bool stop;  // Stop Import and Close is chosen
        Then then;
    };
    // The move of "Disc 2": 1 the journal, 2 the folder MAPS, 3 and 4
    // DEMO.EXE replaced, 5 MAPS/ONE.MAP, 6 NEW.DAT, 7 and 8 README.TXT,
    // 9 the list; from 10 the replaced files go.
    const Case cases[] = {
        {"copying_a_large_file", big, 0, true, Then::taken_back},
        {"moving_into_the_game_folder", second, 5, true, Then::taken_back},
        {"after_the_list_was_written", second, 10, true, Then::ended_before_the_stop},
        {"ended_while_asked", second, 5, false, Then::ended_while_asked},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        window.reset();
        model.reset();
        fs::remove_all(temp.path() / "data");
        model = std::make_unique<AppModel>(paths);
        ASSERT_TRUE(settle());
        model->add({QString::fromStdString(first.string())});
        ASSERT_TRUE(settle());
        ASSERT_TRUE(model->ready());
        put(game / "SAVEGAME.000", "the player's save\n");
        const auto before = snapshot(support);
        ASSERT_TRUE(before.count("imported.txt"));
        window = std::make_unique<MainWindow>(*model, settings);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), ms_left()));

        if (c.step) ::setenv("ZQTOOL_STOP_AT_STEP", (std::to_string(c.step) + ":stop").c_str(), 1);
        model->add({QString::fromStdString(c.source.string())});
        ::unsetenv("ZQTOOL_STOP_AT_STEP");
        pid_t tool = 0;
        auto the_tool = [&] {
            return tool ? tool : tool = child_running(::getpid(), "zqtool", "import");
        };
        if (c.step) {
            ASSERT_TRUE(wait_until([&] { return the_tool() && held(tool); }));
        } else {
            ASSERT_TRUE(wait_until([&] { return the_tool() && copy_begun(support, "BIG.DAT"); }));
            // Held where it is: on any machine the copy is still under way.
            ASSERT_EQ(::kill(tool, SIGSTOP), 0);
            ASSERT_TRUE(wait_until([&] { return held(tool); }));
        }

        window->close();
        QMessageBox* box = window->closeQuestion();
        ASSERT_TRUE(box);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(box, ms_left()));
        EXPECT_EQ(box->text(), "Stop the import and close?");
        EXPECT_EQ(box->informativeText(),
                  "The game files are still being copied. Stopped now, everything this import "
                  "added is taken back: the game files stay as they were before it.");
        EXPECT_EQ(button_texts(box), (QStringList{"Go On", "Stop Import and Close"}));
        if (c.step == 0) shot("close_during_import_asked");
        if (c.stop)
            for (QAbstractButton* b : box->buttons())
                if (b->text() == "Stop Import and Close") QTest::mouseClick(b, Qt::LeftButton);
        ASSERT_EQ(::kill(tool, SIGCONT), 0);

        if (c.then == Then::taken_back) {
            ASSERT_TRUE(wait_until([&] { return !window->isVisible(); }));
            EXPECT_TRUE(model->importStopped());
            EXPECT_EQ(snapshot(support), before);
        } else {
            const QString said = c.then == Then::ended_while_asked
                                     ? "The import has ended."
                                     : "The import ended before it could be stopped.";
            ASSERT_TRUE(wait_until([&] {
                return window->closeQuestion() && window->closeQuestion()->isVisible() &&
                       window->closeQuestion()->text() == said;
            }));
            box = window->closeQuestion();
            EXPECT_TRUE(window->isVisible());
            EXPECT_EQ(button_texts(box), QStringList{"Close"});
            // The second disc's program is the first's, byte for byte.
            const std::string second_disc = "Copied 3 files; 1 file was already there, unchanged.";
            EXPECT_EQ(box->informativeText().toStdString(),
                      c.then == Then::ended_while_asked
                          ? second_disc
                          : second_disc + "\n\nWhat it copied is kept.");
            shot(std::string("close_during_import_") + c.name);
            QTest::mouseClick(box->buttons().front(), Qt::LeftButton);
            ASSERT_TRUE(wait_until([&] { return !window->isVisible(); }));
            EXPECT_EQ(slurp(game / "NEW.DAT"), "new\n");
            EXPECT_EQ(slurp(game / "README.TXT"), "the second disc's\n");
        }
        EXPECT_EQ(slurp(game / "SAVEGAME.000"), "the player's save\n");
        ASSERT_TRUE(settle());
    }
}

// A network game whose relay has not answered, ended by its guest (exit
// status 0), by Stop and by a crash: the window's banner no longer says that
// the game asks the relay. An end of its own tells in the past what the game
// met, with the same advice (for a relay of this computer's, that none may
// run there); Stop and a crash tell their own end.
class NetworkGameEndTest : public XWindowTest {
protected:
    static void SetUpTestSuite() { start_screen(1024, 768); }
};

TEST_F(NetworkGameEndTest, TheBannerOfAGameThatEndedTellsItInThePast) {
    struct Case {
        const char* name;
        const char* end;     // how the host ends once the test says "end"
        bool stop;           // the player presses Stop
        const char* banner;  // the banner then, as a pattern
    } cases[] = {
        {"by_its_guest", "wait end\nexit 0\n", false,
         "^The last game could not reach the relay at 127\\.0\\.0\\.1:35510: it had not "
         "answered for 1\\d seconds when the game ended\\. No relay may run at "
         "127\\.0\\.0\\.1:35510 on this computer: start the relay, or check the port it was "
         "given in File, Network Play\u2026 \\(Check there asks it\\)\\.$"},
        {"by_stop", "wait never\nexit 0\n", true, "^The game was stopped\\.$"},
        {"by_a_crash", "wait end\nsignal 11\n", false,
         "^The game stopped unexpectedly\\.\nIt was stopped by signal 11 \\(Segmentation "
         "fault\\)\\.\n"},
    };
    // The news is timed by a clock of the test's, moved on by hand: the
    // count's next second is never skipped by a late refresh, and the end
    // comes at a known silence however slow the machine. Kept by the model,
    // which may outlive this function.
    const auto now = std::make_shared<RelayNews::Clock::time_point>(RelayNews::Clock::now());
    clock = [now] { return *now; };
    open_window("write any\\t1\\nversion\\tdemo\\nready\\t1\\n\n");
    script("prepare", "write arg\\t--run\\n\n");
    NetworkPlay n;
    n.relay = "127.0.0.1:35510";
    n.players = 2;
    n.player = 1;
    n.code = "K7QM-4XPD-9TRW";
    model->setNetworkPlay(n);
    const auto banner = [&] {
        return model->message() && view().bannerText()->isVisible() ? view().bannerText()->text()
                                                                    : QString();
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(fake / "end");
        script("host.end",
               "say [wsock32] tunnel: the relay at 127.0.0.1:35510 has not answered for 4 s; "
               "asking again\\n\nsay [wsock32] tunnel: the relay at 127.0.0.1:35510 has not "
               "answered for 10 s; asking again\\n\n" +
                   std::string(c.end));
        ASSERT_TRUE(wait_until([&] { return view().playButton()->isEnabled(); }));
        QTest::mouseClick(view().playButton(), Qt::LeftButton);
        ASSERT_TRUE(wait_until([&] {
            return banner().startsWith(
                "The relay at 127.0.0.1:35510 has not answered for 10 seconds;");
        })) << banner().toStdString();
        // It counts on while the game runs.
        *now += std::chrono::seconds(1);
        ASSERT_TRUE(wait_until([&] {
            return banner().startsWith(
                "The relay at 127.0.0.1:35510 has not answered for 11 seconds;");
        })) << banner().toStdString();
        if (c.stop) {
            QTest::mouseClick(view().stopButton(), Qt::LeftButton);
        } else {
            touch("end");
        }
        ASSERT_TRUE(wait_until([&] { return !model->gameRunning(); }));
        ASSERT_TRUE(settle());
        const QString said = banner();
        EXPECT_TRUE(QRegularExpression(c.banner).match(said).hasMatch()) << said.toStdString();
        EXPECT_FALSE(said.contains("has not answered for")) << said.toStdString();
        EXPECT_FALSE(said.contains("goes on asking")) << said.toStdString();
        shot(std::string("network_game_ended_") + c.name);
    }
}

}  // namespace
}  // namespace launcher_test
