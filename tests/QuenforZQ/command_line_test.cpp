// The launcher's command line as a user meets it: the real launcher with our
// import tool and the game host, and a copy of the launcher beside the
// scripted fakes where a helper has to misbehave. Every failed action exits
// non-zero with its reason, prints the state once and leaves the files as
// they were; the window without a display says so.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>

#include "tests/QuenforZQ/launcher_fixture.h"
#include "tests/support/leased_file.h"

namespace launcher_test {
namespace {

struct Outcome {
    int status = -1;
    std::string out, err;
};

// The exit status and each text on its stream; nothing at all on the
// standard error when nothing is to be said there.
void expect_outcome(const char* name, const Outcome& o, int status,
                    const std::vector<std::string>& said, const std::vector<std::string>& shown) {
    EXPECT_EQ(o.status, status) << name << "\n" << o.out << o.err;
    if (said.empty()) {
        EXPECT_EQ(o.err, "") << name;
    }
    for (const std::string& s : said)
        EXPECT_NE(o.err.find(s), std::string::npos) << name << ": " << s << "\n" << o.err;
    for (const std::string& s : shown)
        EXPECT_NE(o.out.find(s), std::string::npos) << name << ": " << s << "\n" << o.out;
}

// What --play says when the game runs without a window (the sample game
// with no display).
const std::string kWindowless =
    "quenfor-zq: no display: the game runs without a window, as neither DISPLAY nor "
    "WAYLAND_DISPLAY is set.\n";

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Every file under root with its contents.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> files;
    std::error_code ec;
    if (fs::is_regular_file(root, ec)) files[root.string()] = slurp(root);
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file()) files[it->path().string()] = slurp(it->path());
    return files;
}

// Reaps pid, a child left to this test, once it has ended; false when it
// did not end in time.
bool reap_ended(pid_t pid, siginfo_t* info) {
    return wait_until([&] {
        *info = {};
        return ::waitid(P_PID, static_cast<id_t>(pid), info, WEXITED | WNOHANG) == 0 &&
               info->si_pid == pid;
    });
}

class CommandLineTest : public LauncherTest {
protected:
    void SetUp() override {
        LauncherTest::SetUp();
        data = temp.path() / "data";
        state = temp.path() / "state";
        store = data / "Quenfor ZQ";
        log = state / "Quenfor ZQ" / "game.log";
        fs::create_directories(temp.path() / "home");
    }

    // The launcher's folders under the test's own, no display unless env
    // names one; env's empty values unset.
    QProcessEnvironment environment(const std::map<QString, QString>& env = {}) {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert("XDG_DATA_HOME", QString::fromStdString(data.string()));
        e.insert("XDG_STATE_HOME", QString::fromStdString(state.string()));
        e.insert("XDG_CONFIG_HOME", QString::fromStdString((temp.path() / "config").string()));
        e.insert("HOME", QString::fromStdString((temp.path() / "home").string()));
        for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) e.remove(v);
        for (const auto& [key, value] : env) {
            if (value.isEmpty())
                e.remove(key);
            else
                e.insert(key, value);
        }
        return e;
    }
    // Runs program with args in that environment.
    Outcome launch(const std::string& program, const QStringList& args,
                   const std::map<QString, QString>& env = {}) {
        QProcess p;
        p.setProcessEnvironment(environment(env));
        p.start(QString::fromStdString(program), args);
        Outcome o;
        if (!p.waitForStarted(60000) || !p.waitForFinished(300000)) {
            p.kill();
            p.waitForFinished();
            ADD_FAILURE() << program << " did not end";
            return o;
        }
        o.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : 128 + p.exitCode();
        o.out = p.readAllStandardOutput().toStdString();
        o.err = p.readAllStandardError().toStdString();
        return o;
    }
    Outcome launcher(const QStringList& args, const std::map<QString, QString>& env = {}) {
        return launch(LAUNCHER_PROGRAM, args, env);
    }
    Outcome launcher_at(const std::string& program, const QStringList& args) {
        return launch(program, args);
    }
    static QString q(const fs::path& p) { return QString::fromStdString(p.string()); }

    // A copy of the launcher whose helper folder holds the scripted fakes
    // (the host may be the real one): the launcher finds its helpers beside
    // its own executable, wherever that is.
    std::string fake_install(const std::string& host = FAKE_HOST_PROGRAM,
                             const std::string& tool = FAKE_TOOL_PROGRAM) {
        fs::path root = temp.path() / "install";
        fs::path libexec = root / "libexec" / "quenfor-zq";
        fs::create_directories(root / "bin");
        fs::create_directories(libexec);
        fs::copy_file(LAUNCHER_PROGRAM, root / "bin" / "quenfor-zq",
                      fs::copy_options::overwrite_existing);
        fs::remove(libexec / "zqtool");
        fs::remove(libexec / "quenfor-zq-game");
        fs::create_symlink(tool, libexec / "zqtool");
        fs::create_symlink(host, libexec / "quenfor-zq-game");
        return (root / "bin" / "quenfor-zq").string();
    }

    bool have_demo() const { return fs::exists(fs::path(QZ_DEMO_FOLDER) / "DEMO.EXE"); }
    void import_demo() {
        Outcome o = launcher({"--import", QZ_DEMO_FOLDER});
        ASSERT_EQ(o.status, 0) << o.err;
        ASSERT_NE(o.out.find("ready\t1\n"), std::string::npos) << o.out;
    }

    fs::path data, state, store, log;
};

struct FailureCase {
    const char* name;
    bool with_game;  // the sample game imported first
    std::function<QStringList(const fs::path& temp)> args;
    int status;
    std::vector<std::string> said;  // on the standard error
};

// Bad input to the real programs: each says what and why, exits non-zero,
// prints the state once (or, for a bad command line, not at all) and leaves
// the copied files as they were.
TEST_F(CommandLineTest, FailedActionsSayWhyAndChangeNothing) {
    if (!have_demo()) GTEST_SKIP() << "the sample game is built with the guests";
    const std::string demo = QZ_DEMO_FOLDER;
    const FailureCase cases[] = {
        {"a path that is not there",
         true,
         [](const fs::path& t) {
             return QStringList{"--import", q(t / "nowhere" / "DISC.ISO")};
         },
         1,
         {"nowhere/DISC.ISO\": No such file or directory."}},
        {"a good path, then one that is not there",
         true,
         [&](const fs::path& t) {
             return QStringList{"--import", q(demo), q(t / "gone")};
         },
         1,
         {"Cannot import \"", "/gone\": No such file or directory."}},
        {"a damaged zip",
         true,
         [](const fs::path& t) {
             return QStringList{"--import", q(t / "damaged.zip")};
         },
         1,
         {"damaged.zip"}},
        {"a zip that is no zip",
         true,
         [](const fs::path& t) {
             return QStringList{"--import", q(t / "notes.zip")};
         },
         1,
         {"notes.zip"}},
        // A folder of the user's own is no source of the game's, whatever
        // is installed already.
        {"a downloads folder",
         true,
         [](const fs::path& t) {
             put(t / "Downloads" / "family.mp4", "a film");
             put(t / "Downloads" / "tax.pdf", "a form");
             return QStringList{"--import", q(t / "Downloads")};
         },
         1,
         {"quenfor-zq: None of the game's files are in " + (temp.path() / "Downloads").string() +
          ": nothing of it was copied. Nothing was changed.\n"}},
        {"a folder that holds the game's disc image",
         false,
         [](const fs::path& t) {
             put(t / "Discs" / "ZELQUOR.ISO", "an image");
             return QStringList{"--import", q(t / "Discs")};
         },
         1,
         {"). " + (temp.path() / "Discs").string() + " holds " +
          (temp.path() / "Discs" / "ZELQUOR.ISO").string() +
          ": add that file if it is the game's disc. Nothing was changed.\n"}},
        // The launcher's own folders are no source: the game folder's saves
        // would become copied files, and Remove would take them.
        {"the game folder",
         true,
         [](const fs::path& t) {
             return QStringList{"--import", q(t / "data" / "Quenfor ZQ" / "Game")};
         },
         1,
         {"quenfor-zq: " + (temp.path() / "data" / "Quenfor ZQ" / "Game").string() +
          " is the launcher's game folder, where it keeps the copied game files and your saved "
          "games: add the game from its disc, a disc image, an archive or the folder it is "
          "installed in. Nothing was changed.\n"}},
        {"a folder inside the launcher's data folder",
         true,
         [](const fs::path& t) {
             fs::create_directories(t / "data" / "Quenfor ZQ" / "Old copy");
             return QStringList{"--import", q(t / "data" / "Quenfor ZQ" / "Old copy")};
         },
         1,
         {"/Old copy is inside the launcher's own folder ", "Nothing was changed.\n"}},
        {"the launcher's data folder",
         true,
         [](const fs::path& t) {
             return QStringList{"--import", q(t / "data" / "Quenfor ZQ")};
         },
         1,
         {"/Quenfor ZQ is the launcher's own folder, where it keeps", "Nothing was changed.\n"}},
        {"play with no game files",
         false,
         [](const fs::path&) { return QStringList{"--play"}; },
         1,
         {"The game cannot start yet."}},
        {"play after clearing",
         true,
         [](const fs::path&) {
             return QStringList{"--clear", "--play"};
         },
         1,
         {"The game cannot start yet."}},
        {"--import without a path",
         true,
         [](const fs::path&) { return QStringList{"--import"}; },
         2,
         {"--import needs the path of what to import.", "quenfor-zq --help"}},
        {"an unknown option",
         true,
         [](const fs::path&) {
             return QStringList{"--play", "--frobnicate"};
         },
         2,
         {"unknown option \"--frobnicate\".", "quenfor-zq --help"}},
    };
    // A deflated archive of the sample game with its middle overwritten, and
    // a text named as a zip.
    put(temp.path() / "zip-src" / "DEMO.EXE", slurp(fs::path(demo) / "DEMO.EXE"));
    put(temp.path() / "zip-src" / "README.TXT", std::string(20000, 'r'));
    QProcess zip;
    zip.start("bsdtar",
              {"-a", "-cf", q(temp.path() / "damaged.zip"), "-C", q(temp.path() / "zip-src"), "."});
    ASSERT_TRUE(zip.waitForFinished(60000) && zip.exitCode() == 0);
    std::string bytes = slurp(temp.path() / "damaged.zip");
    ASSERT_GT(bytes.size(), 4000u);
    for (size_t i = bytes.size() / 4; i < bytes.size() / 4 + 200; ++i) bytes[i] = '\xA5';
    put(temp.path() / "damaged.zip", bytes);
    put(temp.path() / "notes.zip", "these are my notes, not an archive\n");

    for (const FailureCase& c : cases) {
        fs::remove_all(data);
        fs::remove_all(state);
        if (c.with_game) import_demo();
        auto before = snapshot(store);
        if (c.with_game) {
            ASSERT_FALSE(before.empty());
        }
        Outcome o = launcher(c.args(temp.path()));
        EXPECT_EQ(o.status, c.status) << c.name << "\n" << o.out << o.err;
        for (const std::string& s : c.said)
            EXPECT_NE(o.err.find(s), std::string::npos) << c.name << ": " << s << "\n" << o.err;
        EXPECT_EQ(count(o.out, "ready\t"), c.status == 2 ? 0 : 1) << c.name << "\n" << o.out;
        if (std::string(c.name) != "play after clearing") {
            EXPECT_EQ(snapshot(store), before) << c.name;
        }
    }
}

// A store that cannot be written (its folder is a file): the import fails
// with the reason and the file stays as it was.
TEST_F(CommandLineTest, AnUnwritableStore) {
    if (!have_demo()) GTEST_SKIP() << "the sample game is built with the guests";
    put(store, "not a folder\n");
    Outcome o = launcher({"--import", QZ_DEMO_FOLDER});
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    EXPECT_NE(o.err.find("Not a directory"), std::string::npos) << o.err;
    EXPECT_EQ(count(o.out, "ready\t"), 1) << o.out;
    EXPECT_EQ(slurp(store), "not a folder\n");
}

// A second import of a source: the save the game changed and the settings
// file it made stay, and the answer names them; a patch of the program
// still goes in; Remove then keeps the player's files, as it says.
TEST_F(CommandLineTest, ASecondImportKeepsWhatTheGameChanged) {
    if (!have_demo()) GTEST_SKIP() << "the sample game is built with the guests";
    const std::string program = slurp(fs::path(QZ_DEMO_FOLDER) / "DEMO.EXE");
    const fs::path source = temp.path() / "source", game = store / "Game";
    put(source / "DEMO.EXE", program);
    put(source / "SAVEGAME.002", "the save the source came with");
    put(source / "SETTINGS.INI", "the source's settings");
    put(temp.path() / "patch" / "DEMO.EXE", program + "a patched tail");
    ASSERT_EQ(launcher({"--import", q(source)}).status, 0);
    fs::remove(game / "SETTINGS.INI");
    put(game / "SAVEGAME.002", "the player's progress");
    put(game / "SETTINGS.INI", "made by the game");

    struct Step {
        QStringList args;
        std::string said;  // the answer's line
        std::map<std::string, std::string> files;
    } steps[] = {
        {{"--import", q(source)},
         "info\tNothing needed copying: 1 file was already there, unchanged; kept 2 files that "
         "have changed since they were copied (by the game or by you): SAVEGAME.002, "
         "SETTINGS.INI.\n",
         {{"DEMO.EXE", program}}},
        {{"--import", q(temp.path() / "patch"), "--play"},
         "info\tCopied 1 file.\n",
         {{"DEMO.EXE", program + "a patched tail"}}},
        {{"--clear"},
         "info\tThe copied game files were removed. Saved games and settings were kept.\n",
         {}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.args.join(' ').toStdString());
        Outcome o = launcher(step.args);
        EXPECT_EQ(o.status, 0) << o.out << o.err;
        EXPECT_EQ(o.err, step.args.contains("--play") ? kWindowless : "");
        EXPECT_NE(o.out.find(step.said), std::string::npos) << o.out;
        auto files = step.files;
        files["SAVEGAME.002"] = "the player's progress";
        files["SETTINGS.INI"] = "made by the game";
        std::map<std::string, std::string> now;
        for (const auto& [path, text] : snapshot(game))
            now[fs::path(path).lexically_relative(game).generic_string()] = text;
        EXPECT_EQ(now, files);
    }
    EXPECT_NE(slurp(log).find("demo: finished"), std::string::npos) << "the patched program runs";
}

// Names as the game sees them, through the launcher's command line: an
// old install's files in another case never stand beside the player's, a
// copied file in another case is replaced in its place, and a repair
// replaces the changed copies only, moving each aside first. The game then
// reads the player's bytes under every spelling of each name.
TEST_F(CommandLineTest, TheImportSeesNamesAsTheGameDoes) {
    if (!have_demo()) GTEST_SKIP() << "the sample game is built with the guests";
    const std::string program = slurp(fs::path(QZ_DEMO_FOLDER) / "DEMO.EXE");
    const fs::path first = temp.path() / "first", old = temp.path() / "old install";
    const fs::path game = store / "Game";
    put(first / "DEMO.EXE", program);
    put(first / "ZQ95.INI", "[Options]\nSpeed=3\n");
    ASSERT_EQ(launcher({"--import", q(first)}).status, 0);
    // The player's and the game's own: a save, changed settings, a folder
    // of saves.
    put(game / "SAVEGAME.000", "the player's save");
    put(game / "ZQ95.INI", "[Options]\nSpeed=5\n");
    put(game / "SAVE" / "GAME01.SAV", "the player's game");
    put(old / "demo.exe", program);
    put(old / "savegame.000", "the old install's save");
    put(old / "zq95.ini", "[Options]\nSpeed=3\n");
    put(old / "save" / "game01.sav", "the old install's game");
    put(old / "save" / "game02.sav", "the old install's second game");
    auto files = [&] {
        std::map<std::string, std::string> now;
        for (const auto& [path, text] : snapshot(game))
            now[fs::path(path).lexically_relative(game).generic_string()] = text;
        return now;
    };
    std::map<std::string, std::string> expected = {
        {"DEMO.EXE", program},
        {"SAVEGAME.000", "the player's save"},
        {"ZQ95.INI", "[Options]\nSpeed=5\n"},
        {"SAVE/GAME01.SAV", "the player's game"},
        {"SAVE/game02.sav", "the old install's second game"},
    };
    Outcome o = launcher({"--import", q(old)});
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_NE(o.out.find("info\tCopied 1 file; 1 file was already there, unchanged; kept 1 "
                         "file that has changed since it was copied (by the game or by you): "
                         "ZQ95.INI; kept 2 files that the game folder already had, different "
                         "from the source's: SAVE/GAME01.SAV, SAVEGAME.000.\n"),
              std::string::npos)
        << o.out;
    EXPECT_EQ(files(), expected);

    // The repair: the copied settings that changed are replaced and kept
    // aside; the saves the game made are never replaced.
    o = launcher({"--import", "--replace-changed", q(old)});
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_NE(o.out.find("\tReplaced 1 changed file (ZQ95.INI): it was first moved to " +
                         (store / "Replaced").string() + "/"),
              std::string::npos)
        << o.out;
    expected["ZQ95.INI"] = "[Options]\nSpeed=3\n";
    EXPECT_EQ(files(), expected);
    ASSERT_TRUE(fs::is_directory(store / "Replaced"));
    const fs::path day = fs::directory_iterator(store / "Replaced")->path();
    EXPECT_EQ(slurp(day / "ZQ95.INI"), "[Options]\nSpeed=5\n");

#ifdef GUEST_LAUNCHER_READ_NAMES_PATH
    // The game reads each name in three spellings and finds the player's.
    fs::copy_file(GUEST_LAUNCHER_READ_NAMES_PATH, game / "READ.EXE");
    QProcess host;
    host.setProcessEnvironment(environment());
    host.start(HOST_PROGRAM,
               {"--run", "--headless", "--game", q(game), "--exe", "READ.EXE", "--args",
                "SAVEGAME.000 savegame.000 SaveGame.000 save\\game01.sav SAVE\\GAME01.SAV "
                "Save\\Game01.Sav zq95.ini ZQ95.INI Zq95.Ini"});
    ASSERT_TRUE(host.waitForFinished(ms_left()));
    const std::string said = host.readAllStandardOutput().toStdString();
    for (const char* name : {"SAVEGAME.000", "savegame.000", "SaveGame.000"})
        EXPECT_NE(said.find(std::string(name) + ": the player's save\n"), std::string::npos)
            << said;
    for (const char* name : {"save\\game01.sav", "SAVE\\GAME01.SAV", "Save\\Game01.Sav"})
        EXPECT_NE(said.find(std::string(name) + ": the player's game\n"), std::string::npos)
            << said;
    for (const char* name : {"zq95.ini", "ZQ95.INI", "Zq95.Ini"})
        EXPECT_NE(said.find(std::string(name) + ": [Options]\nSpeed=3\n"), std::string::npos)
            << said;
#endif
}

// The game's program chosen itself (the Add Game Files dialog offers
// programs) imports the folder it lies in.
TEST_F(CommandLineTest, TheProgramStandsForItsFolder) {
    if (!have_demo()) GTEST_SKIP() << "the sample game is built with the guests";
    Outcome o = launcher({"--import", q(fs::path(QZ_DEMO_FOLDER) / "DEMO.EXE")});
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_NE(o.out.find("ready\t1\ninstalled\tSample game\n"), std::string::npos) << o.out;
    EXPECT_EQ(slurp(store / "Game" / "DEMO.EXE"), slurp(fs::path(QZ_DEMO_FOLDER) / "DEMO.EXE"));
}

// Without a display the sample game runs without a window, and the
// launcher says so.
TEST_F(CommandLineTest, ImportAndPlayTheSampleGameWithoutADisplay) {
    if (!have_demo()) GTEST_SKIP() << "the sample game is built with the guests";
    Outcome o = launcher({"--import", QZ_DEMO_FOLDER, "--play"});
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_EQ(o.err, kWindowless);
    EXPECT_EQ(count(o.out, "ready\t"), 1) << o.out;
    EXPECT_NE(o.out.find("ready\t1\ninstalled\tSample game\n"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("log\t" + log.string() + "\n"), std::string::npos) << o.out;
    EXPECT_NE(slurp(log).find("demo: finished"), std::string::npos) << slurp(log);
}

// Launchers started side by side, and the processes they leave.
class TwoLaunchersTest : public CommandLineTest {
protected:
    void TearDown() override {
        // A test that failed half-way leaves no helper waiting for ever.
        touch("end-host");
        if (tool) {
            ::kill(tool, SIGKILL);
            ::kill(tool, SIGCONT);
            ::waitpid(tool, nullptr, 0);
        }
        if (first) first->waitForFinished(ms_left());
        if (subreaper) ::prctl(PR_SET_CHILD_SUBREAPER, 0);
        CommandLineTest::TearDown();
    }
    // A launcher that goes on while the test does.
    std::unique_ptr<QProcess> start(const std::string& program, const QStringList& args) {
        auto p = std::make_unique<QProcess>();
        p->setProcessEnvironment(environment());
        p->start(QString::fromStdString(program), args);
        EXPECT_TRUE(p->waitForStarted(ms_left()));
        return p;
    }
    static std::string real_tool() {
        return (fs::path(LAUNCHER_PROGRAM).parent_path() / kHelpersFromLauncher / "zqtool")
            .lexically_normal()
            .string();
    }
    // Every path under root, folders too.
    static std::vector<std::string> entries(const fs::path& root) {
        std::vector<std::string> out;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
            out.push_back(it->path().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    // The child of parent that runs program with the command word, or 0.
    // Orphans of the launchers become ours, to wait for.
    void adopt_orphans() {
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        subreaper = true;
    }

    std::unique_ptr<QProcess> first;
    pid_t tool = 0;  // the first launcher's import tool, once seen
    bool subreaper = false;
};

// While one launcher plays, another one's every action is refused with the
// reason and exit 1, and neither the game files, the settings nor the
// running host's log change.
TEST_F(TwoLaunchersTest, TheSecondIsRefusedWhileTheFirstPlays) {
    if (!have_demo()) GTEST_SKIP() << "the sample game is built with the guests";
    std::string program = fake_install(FAKE_HOST_PROGRAM, real_tool());
    ASSERT_EQ(launch(program, {"--import", QZ_DEMO_FOLDER}).status, 0);
    put(store / "screen.txt", "my window settings\n");
    put(fake / "host.end", "say first words\\n\nwait end-host\nsay last words\\n\nexit 0\n");
    const std::string started =
        "fake host: standard output\nfake host: standard error\nfirst words\n";

    first = start(program, {"--play"});
    ASSERT_TRUE(wait_until([&] { return slurp(log) == started; })) << slurp(log);
    const auto before = snapshot(store);
    struct stat log_before {};
    ASSERT_EQ(::stat(log.c_str(), &log_before), 0);

    const QStringList tries[] = {
        {"--play"},
        {"--import", QZ_DEMO_FOLDER},
        {"--clear"},
        {"--reset-window-settings"},
        {"--reset-window-settings", "--play"},
    };
    for (const QStringList& args : tries) {
        SCOPED_TRACE(args.join(' ').toStdString());
        Outcome o = launch(program, args);
        EXPECT_EQ(o.status, 1) << o.out << o.err;
        EXPECT_EQ(o.err,
                  "quenfor-zq: The game is already being played from another quenfor-zq "
                  "command.\n");
        EXPECT_NE(o.out.find("ready\t1\n"), std::string::npos) << o.out;
        EXPECT_EQ(snapshot(store), before);
        struct stat log_now {};
        ASSERT_EQ(::stat(log.c_str(), &log_now), 0);
        EXPECT_EQ(log_now.st_ino, log_before.st_ino) << "the log was replaced";
        EXPECT_EQ(slurp(log), started);
    }

    touch("end-host");
    ASSERT_TRUE(first->waitForFinished(ms_left()));
    EXPECT_EQ(first->exitCode(), 0) << first->readAllStandardError().toStdString();
    EXPECT_EQ(slurp(log), started + "last words\n");
    // The game is free again.
    EXPECT_EQ(launch(program, {"--reset-window-settings"}).status, 0);
    EXPECT_FALSE(fs::exists(store / "screen.txt"));
}

// A launcher killed while it imports: its tool stops, undoes what it had
// staged, and the game folder and its list stay as they were. Until the
// tool has ended, no other launcher acts on the game.
TEST_F(TwoLaunchersTest, KillingTheLauncherMidImportStopsTheTool) {
    if (!have_demo()) GTEST_SKIP() << "the sample game is built with the guests";
    import_demo();
    const auto before = snapshot(store);
    const auto before_entries = entries(store);
    // A disc of the game (its program) with far more than is copied
    // before the tool is stopped: the import is still at it when the
    // launcher is killed.
    fs::path source = temp.path() / "big disc";
    fs::create_directories(source);
    fs::copy_file(fs::path(QZ_DEMO_FOLDER) / "DEMO.EXE", source / "DEMO.EXE");
    if (!make_big_file(source / "BIG.DAT")) GTEST_SKIP() << "not room enough for the big disc";
    adopt_orphans();

    first = start(LAUNCHER_PROGRAM, {"--import", q(source)});
    const pid_t launcher_pid = static_cast<pid_t>(first->processId());
    ASSERT_TRUE(wait_until([&] {
        if (!tool) tool = child_running(launcher_pid, "zqtool", "import");
        return tool && copy_begun(store, "BIG.DAT");
    }));
    // Held where it is, the tool cannot finish while the launcher dies.
    ASSERT_EQ(::kill(tool, SIGSTOP), 0);
    first->kill();
    ASSERT_TRUE(first->waitForFinished(ms_left()));

    for (const QStringList& args : {QStringList{"--play"}, QStringList{"--clear"}}) {
        Outcome o = launcher(args);
        EXPECT_EQ(o.status, 1) << o.out << o.err;
        EXPECT_EQ(o.err, "quenfor-zq: Another quenfor-zq command is changing the game files.\n");
    }

    ASSERT_EQ(::kill(tool, SIGCONT), 0);
    siginfo_t info{};
    ASSERT_TRUE(reap_ended(tool, &info));
    tool = 0;
    EXPECT_EQ(info.si_code, CLD_EXITED) << "the tool ended by its own hand";
    EXPECT_NE(info.si_status, 0);
    ASSERT_FALSE(fs::exists(store / "Game" / "BIG.DAT")) << "the import went on";
    EXPECT_EQ(entries(store), before_entries);
    EXPECT_EQ(snapshot(store), before);
    // The tool held the game until it ended; now another launcher acts.
    EXPECT_EQ(launcher({"--reset-window-settings"}).status, 0);
}

// A launcher killed by force in the middle of a repair, with a file or a
// pipe where Replaced is: its tool ends with it (it waits on a source that
// gives nothing, a file whose open waits), no tool is left in /proc, and the
// game is free again. A repair left alone to meet such a Replaced ends
// with a message naming it.
TEST_F(TwoLaunchersTest, KillingTheLauncherMidRepairEndsTheTool) {
    fs::create_directories(store / "Game");
    put(store / "Replaced", "in the way");
    const fs::path source = temp.path() / "disc.tar";
    // Held by the test: the tool waits on its open.
    std::optional<LeasedFile> held(std::in_place, source.string());
    ASSERT_TRUE(held->held());
    adopt_orphans();
    first = start(LAUNCHER_PROGRAM, {"--import", "--replace-changed", q(source)});
    const pid_t launcher_pid = static_cast<pid_t>(first->processId());
    ASSERT_TRUE(wait_until([&] {
        tool = child_running(launcher_pid, "zqtool", "import");
        return tool != 0;
    }));
    ::kill(launcher_pid, SIGKILL);
    ASSERT_TRUE(first->waitForFinished(ms_left()));
    siginfo_t info{};
    ASSERT_TRUE(reap_ended(tool, &info)) << "the tool outlived its launcher";
    tool = 0;
    held.reset();
    EXPECT_FALSE(fs::exists(fs::path("/proc") / std::to_string(info.si_pid)));
    EXPECT_EQ(slurp(store / "Replaced"), "in the way");
    EXPECT_EQ(launcher({"--reset-window-settings"}).status, 0) << "the game is still held";
}

// The real launcher, tool and host on a game that hangs without calling
// anything: --stop from another command ends it, and so does one run after
// the launcher that started it was killed; a host killed from outside is
// told by its signal. The game lock is free afterwards each time.
class StopCommandTest : public TwoLaunchersTest {
protected:
    void SetUp() override {
        TwoLaunchersTest::SetUp();
#ifndef HUNG_GAME_PROGRAM
        GTEST_SKIP() << "the game that hangs is built with the guests";
#else
        fs::path hung = temp.path() / "hung";
        fs::create_directories(hung);
        fs::copy_file(HUNG_GAME_PROGRAM, hung / "DEMO.EXE");
        Outcome o = launcher({"--import", q(hung)});
        ASSERT_EQ(o.status, 0) << o.out << o.err;
        ASSERT_NE(o.out.find("ready\t1\n"), std::string::npos) << o.out;
#endif
    }
    void TearDown() override {
        if (host) ::kill(host, SIGKILL);
        TwoLaunchersTest::TearDown();
        if (host) ::waitpid(host, nullptr, 0);
    }
    // Plays in a launcher of its own until the program loops in the host.
    void play_until_hung() {
        first = start(LAUNCHER_PROGRAM, {"--play"});
        // The launcher writes its record once the host has started, so on a
        // busy machine the host may loop before it is there.
        std::string word;
        ASSERT_TRUE(wait_until([&] {
            std::istringstream record(slurp(state / "Quenfor ZQ" / "game.pid"));
            word.clear();
            host = 0;
            record >> word >> host;
            return slurp(log).find("hung game: looping") != std::string::npos && word == "host" &&
                   host > 0;
        })) << slurp(log)
            << " record: " << word;
    }
    void expect_free() {
        Outcome o = launcher({"--reset-window-settings"});
        EXPECT_EQ(o.status, 0) << o.err;
        o = launcher({"--stop"});
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_NE(o.out.find("info\tThe game is not running.\n"), std::string::npos) << o.out;
    }

    pid_t host = 0;
};

TEST_F(StopCommandTest, StopFromAnotherCommand) {
    play_until_hung();
    Outcome o = launcher({"--stop"});
    expect_outcome("--stop", o, 0, {}, {"info\tThe game was stopped.\n", "ready\t1\n"});
    ASSERT_TRUE(first->waitForFinished(ms_left()));
    host = 0;  // reaped by the launcher that started it
    EXPECT_EQ(first->exitCode(), 0) << first->readAllStandardError().toStdString();
    EXPECT_NE(first->readAllStandardOutput().toStdString().find("info\tThe game was stopped.\n"),
              std::string::npos);
    expect_free();
}

// The record damaged while the game runs, or never written (a read-only
// state folder, for a plain user): --stop still finds the host by the
// game's lock and ends it, saying the record was not used.
TEST_F(StopCommandTest, StopEndsTheGameWhoseRecordIsDamagedOrMissing) {
    play_until_hung();
    put(state / "Quenfor ZQ" / "game.pid", "host 1 nonsense\n");
    Outcome o = launcher({"--stop"});
    expect_outcome("--stop", o, 0, {},
                   {"info\tThe game was stopped. Its record " +
                    (state / "Quenfor ZQ" / "game.pid").string() +
                    " was not used: it does not name the game's process.\n"});
    ASSERT_TRUE(first->waitForFinished(ms_left()));
    host = 0;
    expect_free();

    const std::optional<std::vector<std::string>> user = as_a_user();
    if (!user) return;
    fs::remove(state / "Quenfor ZQ" / "game.pid");
    fs::remove(state / "Quenfor ZQ" / "launcher.lock");
    fs::permissions(state / "Quenfor ZQ", fs::perms::owner_read | fs::perms::owner_exec);
    QStringList words;
    for (size_t i = 1; i < user->size(); ++i) words << QString::fromStdString((*user)[i]);
    first = start(user->front(), words + QStringList{LAUNCHER_PROGRAM, "--play"});
    const pid_t player = static_cast<pid_t>(first->processId());
    ASSERT_TRUE(wait_until([&] { return child_running(player, "quenfor-zq-game", "--run") != 0; }));
    o = launch(user->front(), words + QStringList{LAUNCHER_PROGRAM, "--stop"});
    fs::permissions(state / "Quenfor ZQ", fs::perms::owner_all);
    expect_outcome("--stop", o, 0, {}, {"info\tThe game was stopped. Its record "});
    ASSERT_TRUE(first->waitForFinished(ms_left()));
    // The launcher that started it tells the same end, with no record to
    // hear it from.
    const std::string out = first->readAllStandardOutput().toStdString();
    const std::string err = first->readAllStandardError().toStdString();
    EXPECT_EQ(first->exitCode(), 0) << err;
    EXPECT_NE(out.find("info\tThe game was stopped.\n"), std::string::npos) << out << err;
    EXPECT_EQ(err.find("unexpectedly"), std::string::npos) << err;
}

TEST_F(StopCommandTest, ALauncherRunAfterTheFirstWasKilledFindsTheGame) {
    adopt_orphans();
    play_until_hung();
    first->kill();
    ASSERT_TRUE(first->waitForFinished(ms_left()));
    Outcome o = launcher({"--play"});
    expect_outcome("--play", o, 1,
                   {"quenfor-zq: The game is still running, started earlier from Quenfor: ZQ. "
                    "quenfor-zq --stop ends it.\n"},
                   {"ready\t1\n"});
    o = launcher({"--stop"});
    expect_outcome("--stop", o, 0, {}, {"info\tThe game was stopped.\n"});
    // The host, this test's orphan now, is reaped here once it has ended; a
    // stop that did not end it fails the test rather than hanging it.
    siginfo_t info{};
    ASSERT_TRUE(reap_ended(host, &info));
    host = 0;
    EXPECT_EQ(info.si_code, CLD_KILLED);
    EXPECT_EQ(info.si_status, SIGTERM);
    expect_free();
}

TEST_F(StopCommandTest, AHostKilledFromOutsideIsToldByItsSignal) {
    play_until_hung();
    ASSERT_EQ(::kill(host, SIGKILL), 0);
    host = 0;
    ASSERT_TRUE(first->waitForFinished(ms_left()));
    EXPECT_EQ(first->exitCode(), 1);
    EXPECT_EQ(first->readAllStandardError().toStdString(),
              kWindowless +
                  "quenfor-zq: The game stopped unexpectedly.\nIt was stopped by signal 9 "
                  "(Killed).\nIts log:\n" +
                  log.string() + "\n");
    expect_free();
}

// The lock where its file cannot be opened: a folder, a link or a pipe in
// its place, a state folder that is read-only or has no inodes left. The
// launchers fall back alike, so the second one is still refused, by the
// launcher or by the import tool run by hand, and never both act.
TEST_F(TwoLaunchersTest, TheLockNeverFailsOpen) {
    if (!have_demo()) GTEST_SKIP() << "the sample game is built with the guests";
    const std::string program = fake_install(FAKE_HOST_PROGRAM, real_tool());
    const fs::path folder = state / "Quenfor ZQ", lock = folder / "launcher.lock";
    const fs::path outside = temp.path() / "outside.txt";
    const char kNotKnown[] =
        "Another Quenfor: ZQ launcher is playing the game or changing its files (which one is "
        "not known).";
    const char kPlayed[] = "The game is already being played from another quenfor-zq command.";
    // A file system of our own over the state folder, where one can be
    // mounted (as root); the row is left out where not.
    auto mount = [&](const std::string& options) {
        fs::create_directories(folder);
        std::string out;
        ChildEnd end;
        int error = 0;
        return run_child("/bin/mount", {"-t", "tmpfs", "-o", options, "tmpfs", folder.string()},
                         &out, &end, &error) &&
               !end.by_signal && end.code == 0;
    };
    struct Row {
        const char* what;
        std::function<bool()> make;  // false: the row cannot be made here
        const char* refused;
        bool mounted;
        // What changes once the first holds the lock (the folder in the way
        // taken out): the second then sees the places otherwise.
        std::function<void()> after = [] {};
    };
    const Row rows[] = {
        {"the lock file as it is", [] { return true; }, kPlayed, false},
        {"a folder at the lock's path",
         [&] {
             put(lock / "in the way", "");
             return true;
         },
         kNotKnown, false},
        {"a link at the lock's path",
         [&] {
             fs::create_directories(folder);
             fs::create_symlink(outside, lock);
             return true;
         },
         kNotKnown, false},
        {"a pipe at the lock's path",
         [&] {
             fs::create_directories(folder);
             return ::mkfifo(lock.c_str(), 0644) == 0;
         },
         kNotKnown, false},
        {"a read-only state folder", [&] { return mount("ro,size=64k"); }, kNotKnown, true},
        {"no inodes left", [&] { return mount("nr_inodes=1,size=64k"); }, kNotKnown, true},
        {"a folder at the lock's path taken out while the first holds the fallback",
         [&] {
             put(lock / "in the way", "");
             return true;
         },
         kNotKnown, false, [&] { fs::remove_all(lock); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove_all(state);
        fs::remove_all(data);
        put(outside, "not the lock's\n");
        ASSERT_EQ(launch(program, {"--import", QZ_DEMO_FOLDER}).status, 0);
        fs::remove(lock);
        if (!row.make()) {
            std::cout << "left out here: " << row.what << "\n";
            continue;
        }
        // Gone again however the row ends, a failed assertion too.
        struct Unmount {
            fs::path at;
            ~Unmount() {
                if (at.empty()) return;
                std::string out;
                ChildEnd end;
                int error = 0;
                run_child("/bin/umount", {at.string()}, &out, &end, &error);
            }
        } unmount{row.mounted ? folder : fs::path()};
        put(fake / "host.end", "wait end-host\nexit 0\n");
        fs::remove(fake / "end-host");
        fs::remove(fake / "host.argv");
        first = start(program, {"--play"});
        ASSERT_TRUE(wait_until([&] { return fs::exists(fake / "host.argv"); }));
        row.after();
        const auto before = snapshot(store);
        for (const QStringList& args :
             {QStringList{"--play"}, QStringList{"--import", QZ_DEMO_FOLDER},
              QStringList{"--clear"}, QStringList{"--reset-window-settings"}}) {
            SCOPED_TRACE(args.join(' ').toStdString());
            Outcome o = launch(program, args);
            EXPECT_EQ(o.status, 1) << o.out << o.err;
            EXPECT_EQ(o.err, std::string("quenfor-zq: ") + row.refused + "\n");
        }
        // The import tool by hand takes the lock as a launcher does.
        for (const QStringList& args :
             {QStringList{"import", QZ_DEMO_FOLDER}, QStringList{"clear"}, QStringList{"sweep"}}) {
            SCOPED_TRACE(args.join(' ').toStdString());
            Outcome o = launch(real_tool(), args);
            EXPECT_EQ(o.status, 1) << o.out;
            EXPECT_NE(o.out.find(std::string("error\t") + row.refused + "\n"), std::string::npos)
                << o.out;
        }
        EXPECT_EQ(snapshot(store), before);
        EXPECT_EQ(slurp(outside), "not the lock's\n");
        touch("end-host");
        ASSERT_TRUE(first->waitForFinished(ms_left()));
        EXPECT_EQ(first->exitCode(), 0) << first->readAllStandardError().toStdString();
        first.reset();
        // Free again once the first has ended.
        EXPECT_EQ(launch(program, {"--reset-window-settings"}).status, 0);
    }
}

// A launcher killed while its start-up sweep runs takes its tool with it:
// no tool is left holding the lock.
TEST_F(TwoLaunchersTest, KillingTheLauncherInItsSweepEndsTheTool) {
    const std::string program = fake_install();
    put(fake / "sweep", "pid sweeping\nwait end-sweep\nwrite ready\t0\n\n");
    put(fake / "status", "write ready\t0\n\n");
    fs::create_directories(state / "Quenfor ZQ");  // the state folder of a launcher run before
    first = start(program, {"--reset-window-settings"});
    ASSERT_TRUE(wait_until([&] { return !slurp(fake / "sweeping").empty(); }));
    const pid_t sweeping = static_cast<pid_t>(std::stol(slurp(fake / "sweeping")));
    first->kill();
    ASSERT_TRUE(first->waitForFinished(ms_left()));
    EXPECT_TRUE(wait_until([&] {
        std::string stat = slurp(fs::path("/proc") / std::to_string(sweeping) / "stat");
        size_t close = stat.rfind(')');
        return stat.empty() || (close != std::string::npos && stat[close + 2] == 'Z');
    })) << "the sweep still runs";
    touch("end-sweep");
    // Nobody holds the game now.
    EXPECT_EQ(launch(program, {"--reset-window-settings"}).status, 0);
}

TEST_F(CommandLineTest, HelpAndVersion) {
    Outcome version = launcher({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("quenfor-zq ") + QZ_LAUNCHER_VERSION + "\n");
    Outcome help = launcher({"--play", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    for (const char* option : {"--import PATH...", "--play", "--clear", "--reset-window-settings",
                               "--help", "--version"})
        EXPECT_NE(help.out.find(std::string("  ") + option + " "), std::string::npos) << option;
    EXPECT_NE(help.out.find(log.string()), std::string::npos) << help.out;
    EXPECT_FALSE(fs::exists(store)) << "help runs nothing";
}

// Relative XDG folders are ignored, as the XDG rules say: the launcher and
// its import tool both use the home folder's instead.
TEST_F(CommandLineTest, RelativeXdgFoldersAreIgnored) {
    const fs::path home = temp.path() / "home";
    const std::map<QString, QString> env = {{"XDG_DATA_HOME", "relative/data"},
                                            {"XDG_STATE_HOME", "relative/state"},
                                            {"XDG_CONFIG_HOME", "relative/config"}};
    Outcome help = launcher({"--help"}, env);
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find((home / ".local/share/Quenfor ZQ").string()), std::string::npos)
        << help.out;
    EXPECT_NE(help.out.find((home / ".local/state/Quenfor ZQ/game.log").string()),
              std::string::npos)
        << help.out;
    if (!have_demo()) return;
    Outcome o = launcher({"--import", q(QZ_DEMO_FOLDER)}, env);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("ready\t1"), std::string::npos) << o.out;
    EXPECT_TRUE(fs::exists(home / ".local/share/Quenfor ZQ/imported.txt"));
    EXPECT_FALSE(fs::exists(fs::current_path() / "relative"));
}

// A path alone on the command line is not taken for an action.
TEST_F(CommandLineTest, APathBesideActionsIsNamed) {
    Outcome o = launcher({"--play", "disc.iso"});
    EXPECT_EQ(o.status, 2);
    EXPECT_NE(o.err.find("\"disc.iso\" is not an action: to import it, give it after --import"),
              std::string::npos)
        << o.err;
}

// The launcher started with a disc image's path, as a file manager's Open
// With starts it, opens its window and imports the image there.
TEST_F(CommandLineTest, TheWindowImportsADiscImageGivenOnItsCommandLine) {
    if (!have_demo()) GTEST_SKIP() << "the sample game is built with the guests";
    fs::path iso = temp.path() / "Sample Disc.iso";
    QProcess make;
    make.start(QZ_XORRISO, {"-as", "mkisofs", "-quiet", "-R", "-J", "-V", "SAMPLE", "-o", q(iso),
                            QZ_DEMO_FOLDER});
    ASSERT_TRUE(make.waitForFinished(120000) && make.exitCode() == 0)
        << make.readAllStandardError().toStdString();
    QProcess window;
    window.setProcessEnvironment(environment({{"QT_QPA_PLATFORM", "offscreen"}}));
    window.start(LAUNCHER_PROGRAM, {q(iso)});
    ASSERT_TRUE(window.waitForStarted(60000));
    // Done: the copied files and their list, and nothing staged beside them.
    auto done = [&] {
        std::set<std::string> names;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(store, ec))
            names.insert(entry.path().filename().string());
        return names == std::set<std::string>{"Game", "imported.txt"} &&
               fs::exists(store / "Game" / "DEMO.EXE");
    };
    EXPECT_TRUE(::launcher_test::wait_until(done)) << window.readAllStandardError().toStdString();
    EXPECT_EQ(window.state(), QProcess::Running) << "the window stays open";
    window.terminate();
    if (!window.waitForFinished(60000)) {
        window.kill();
        window.waitForFinished();
    }
    Outcome state = launcher({"--reset-window-settings"});
    EXPECT_EQ(state.status, 0) << state.err;
    EXPECT_NE(state.out.find("installed\tSample game"), std::string::npos) << state.out;
}

// The window without a display: a clear word and exit 1, never Qt's abort.
TEST_F(CommandLineTest, TheWindowWithoutADisplay) {
    ASSERT_FALSE(fs::exists("/tmp/.X11-unix/X197")) << "a display :197 is there";
    struct Case {
        std::map<QString, QString> env;
        std::string said;
    } cases[] = {
        {{},
         "quenfor-zq: no display: the window needs an X11 or Wayland display, and neither "
         "DISPLAY nor WAYLAND_DISPLAY is set.\n"},
        {{{"DISPLAY", ":197"}},
         "quenfor-zq: the window cannot be opened: no display could be reached (DISPLAY is "
         "\":197\", WAYLAND_DISPLAY is not set).\n"},
        {{{"QT_QPA_PLATFORM", "xcb"}},
         "quenfor-zq: the window cannot be opened: no display could be reached (DISPLAY is not "
         "set, WAYLAND_DISPLAY is not set).\n"},
    };
    for (const Case& c : cases) {
        Outcome o = launcher({}, c.env);
        EXPECT_EQ(o.status, 1) << c.said << o.err;
        EXPECT_NE(o.err.find(c.said), std::string::npos) << o.err;
        EXPECT_NE(o.err.find("Without a display, --import PATH... and --play work all the same"),
                  std::string::npos)
            << o.err;
        EXPECT_EQ(o.err.find("Reinstalling"), std::string::npos) << o.err;
        EXPECT_EQ(o.out, "");
    }
}

struct FakeCase {
    const char* name;
    std::map<std::string, std::string> scripts;  // the fake tool's, by command
    const char* host_end;
    QStringList args;
    int status;
    std::vector<std::string> said;        // on the standard error; empty: nothing there
    std::vector<std::string> shown = {};  // on the standard output
    std::vector<std::string> never = {};  // on the standard error
};

// Helpers that fail in every way the launcher must notice: a game host
// that cannot start or dies, an import tool that fails with or without its
// "error" line, or says one and exits 0.
TEST_F(CommandLineTest, HelpersThatFail) {
    std::string program = fake_install();
    fs::path chosen = temp.path() / "my disc";
    fs::create_directories(chosen);
    const std::string ready = "write any\\t1\\nversion\\tdemo\\nready\\t1\\n\n";
    const std::string where = "Its log:\n" + log.string() + "\n";
    const FakeCase cases[] = {
        {"the host cannot start the game",
         {{"sweep", ready}, {"prepare", "write arg\\t--run\\n\n"}},
         "say [pe] not MZ\\n\nexit 1",
         {"--play"},
         1,
         {"The game ended with an error (exit status 1).\n[pe] not MZ\n" + where}},
        {"the host dies",
         {{"sweep", ready}, {"prepare", "write arg\\t--run\\n\n"}},
         "say [host] signal 11 at host address 0x10\\n\nsignal 11",
         {"--play"},
         1,
         {"The game stopped unexpectedly.\n[host] signal 11 at host address 0x10\n" + where}},
        {"the host is killed after routine lines",
         {{"sweep", ready}, {"prepare", "write arg\\t--run\\n\n"}},
         "say [win32hle] ExitProcess(0)\\n"
         "[record] 1852071 ms frame 1 640x480 8 bpp checksum F198E43E\\n\nsignal 9",
         {"--play"},
         1,
         {"The game stopped unexpectedly.\n[win32hle] ExitProcess(0)\n" + where},
         {},
         {"[record]"}},
        {"the host is killed after frame lines only",
         {{"sweep", ready}, {"prepare", "write arg\\t--run\\n\n"}},
         "say [record] 1852071 ms frame 1 640x480 8 bpp checksum F198E43E\\n\nsignal 9",
         {"--play"},
         1,
         {"quenfor-zq: The game stopped unexpectedly.\nIt was stopped by signal 9 (Killed).\n" +
          where},
         {},
         {"[record]"}},
        {"the game ends well",
         {{"sweep", ready}, {"prepare", "write arg\\t--run\\n\n"}},
         "exit 0",
         {"--play"},
         0,
         {},
         {"ready\t1\n", "log\t" + log.string() + "\n"}},
        {"prepare fails without a word",
         {{"sweep", ready}, {"prepare", "exit 2\n"}},
         "exit 0",
         {"--play"},
         1,
         {"The game could not be prepared: the helper tool ended with exit status 2."}},
        {"the import fails without a word",
         {{"import", "write ready\\t0\\n\nexit 1\n"}},
         "exit 0",
         {"--import", q(chosen)},
         1,
         {"The import failed: the helper tool ended with exit status 1."}},
        {"the import dies",
         {{"import", "write ready\\t0\\n\nsignal 9\n"}},
         "exit 0",
         {"--import", q(chosen)},
         1,
         {"The import failed: the helper tool was stopped by signal 9."}},
        {"the import says error and exits 0",
         {{"import", "write ready\\t0\\nerror\\tmy disc: nothing of the game in it.\\n\n"}},
         "exit 0",
         {"--import", q(chosen)},
         1,
         {"quenfor-zq: my disc: nothing of the game in it.\n"}},
        {"the import's error and its exit status",
         {{"import",
           "write ready\\t0\\nerror\\tmy disc could not be read: Input/output error.\\n\nexit "
           "1\n"}},
         "exit 0",
         {"--import", q(chosen), "--play"},
         1,
         {"quenfor-zq: my disc could not be read: Input/output error.\n"}},
        {"the import goes well",
         {{"import", "write summary\\tCopied 1 file.\\n\n"}, {"status", ready}},
         "exit 0",
         {"--import", q(chosen)},
         0,
         {},
         {"info\tCopied 1 file.\n", "ready\t1\n"}},
        {"clear fails",
         {{"sweep", ready}, {"clear", "write any\\t1\\nerror\\tA file is in use.\\n\nexit 1\n"}},
         "exit 0",
         {"--clear"},
         1,
         {"quenfor-zq: A file is in use.\n"}},
    };
    for (const FakeCase& c : cases) {
        for (const char* command : {"sweep", "status", "import", "prepare", "clear"})
            fs::remove(fake / command);
        fs::remove(fake / "argv.log");
        fs::remove_all(state);
        for (const auto& [command, text] : c.scripts) script(command, text);
        put(fake / "host.end", std::string(c.host_end) + "\n");
        Outcome o = launch(program, c.args);
        expect_outcome(c.name, o, c.status, c.said, c.shown);
        for (const std::string& s : c.never)
            EXPECT_EQ(o.err.find(s), std::string::npos) << c.name << ": " << s << "\n" << o.err;
        EXPECT_EQ(count(o.out, "ready\t"), 1) << c.name << "\n" << o.out;
        // The command line has no menus to send the user to.
        EXPECT_EQ(o.err.find("Maintenance"), std::string::npos) << c.name;
        if (std::string(c.name) == "the import's error and its exit status") {
            EXPECT_EQ(count(slurp(fake / "argv.log"), "prepare"), 0) << "the failure ends the run";
        }
    }
}

// Runs `sh -c setup` in a mount namespace of its own (root's own, or as
// root of a user namespace), then the program there: a read-only folder or
// a full disk that only this run sees. The mount holding folder is made
// private first, so nothing the setup mounts reaches the machine's own;
// unshare's default does that for / only, which is no mount point in a
// chroot and is refused there.
QStringList sandboxed(const fs::path& folder, const std::string& setup, const QString& program) {
    QStringList args{geteuid() == 0 ? "-m" : "-rm",
                     "--propagation",
                     "unchanged",
                     "sh",
                     "-c",
                     "mount --make-rprivate \"$(findmnt -n -o TARGET -T \"$0\")\" && " +
                         QString::fromStdString(setup) + " && exec \"$@\"",
                     QString::fromStdString(folder.string())};
    return args << program;
}

// False when this machine gives no such namespace.
bool have_namespaces(const fs::path& folder) {
    static const bool have = [&] {
        QProcess p;
        p.start("unshare", sandboxed(folder, "true", "true"));
        return p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit &&
               p.exitCode() == 0;
    }();
    return have;
}

// On a full disk --play says at once, while the game runs, that no log is
// kept; and the game ended by the terminate signal, a stop that could
// leave no word in the full folder, is told as stopped, not as a crash.
TEST_F(StopCommandTest, PlayOnAFullDiskSaysSoAtOnceAndItsStopIsToldAsOne) {
    if (!have_namespaces(temp.path())) GTEST_SKIP() << "no mount namespace here";
    const std::string full_state = "mount -t tmpfs -o size=16k none '" + state.string() +
                                   "' && mkdir -p '" + (state / "Quenfor ZQ").string() +
                                   "' && { dd if=/dev/zero of='" + (state / "fill").string() +
                                   "' bs=4096 2>/dev/null; true; }";
    first = start("unshare", sandboxed(state, full_state, LAUNCHER_PROGRAM) << "--play");
    const pid_t player = static_cast<pid_t>(first->processId());
    const std::string no_log =
        "quenfor-zq: The game's log cannot be written: No space left on device. No log is kept "
        "of this game; it would be:\n" +
        log.string() + "\n";
    std::string err;
    ASSERT_TRUE(wait_until([&] {
        err += first->readAllStandardError().toStdString();
        return err.find(no_log) != std::string::npos;
    })) << err;
    // Said while the game runs: the game that hangs never ends by itself.
    host = child_running(player, "quenfor-zq-game", "--run");
    ASSERT_GT(host, 0) << err;
    ASSERT_EQ(::kill(host, SIGTERM), 0);
    ASSERT_TRUE(first->waitForFinished(ms_left()));
    host = 0;  // reaped by the launcher
    err += first->readAllStandardError().toStdString();
    const std::string out = first->readAllStandardOutput().toStdString();
    EXPECT_EQ(first->exitCode(), 0) << err;
    // Once, as the game started; the host's own lines, with no log to go
    // to, come after it.
    EXPECT_EQ(err.find(no_log), err.rfind(no_log)) << err;
    EXPECT_EQ(err.find("unexpectedly"), std::string::npos) << err;
    EXPECT_NE(out.find("info\tThe game was stopped.\n"), std::string::npos) << out;
}

struct TruthCase {
    const char* name;
    bool with_game;              // the sample game imported first
    bool without_tool;           // a copy of the launcher whose import tool is gone
    std::string sandbox;         // sh commands run in a namespace of its own first
    std::function<void()> make;  // what the test sets up beside it
    QStringList args;
    int status;
    std::vector<std::string> said;        // on the standard error; empty: nothing there
    std::vector<std::string> shown;       // on the standard output
    std::vector<std::string> never = {};  // on either
    bool without_host = false;            // a copy of the launcher whose game host is gone
    bool as_user = false;                 // run without root's power over file modes
};

// What the launcher says is what happened, through the real launcher, its
// import tool and the game host: a reset or a removal that had nothing to
// do or could not be done, an import tool that is not there, and a log
// that cannot be written.
TEST_F(CommandLineTest, TheTextsSayWhatHappened) {
    if (!have_demo()) GTEST_SKIP() << "the sample game is built with the guests";
    const std::string demo = QZ_DEMO_FOLDER;
    const std::string screen = (store / "screen.txt").string();
    const std::string logs = (state / "Quenfor ZQ").string();
    fs::path bare = temp.path() / "bare";
    const std::string missing_tool =
        missing_tool_text(q(bare / "libexec" / "quenfor-zq" / "zqtool")).toStdString();
    const std::string cannot_start = "The game cannot start yet";
    auto quoted = [](const std::string& path) { return "'" + path + "'"; };
    const std::string host_gone = (bare / "libexec" / "quenfor-zq" / "quenfor-zq-game").string();
    // A copy of the game closed to everyone, as another user's folder is to
    // this one; opened again at the end, for the test's folder to go.
    const fs::path closed = temp.path() / "closed";
    auto close_the_copy = [&] {
        std::error_code ec;
        fs::permissions(closed, fs::perms::owner_all, ec);
        put(closed / "DEMO.EXE", slurp(fs::path(demo) / "DEMO.EXE"));
        fs::permissions(closed, fs::perms::none);
    };
    const std::string unreadable = "quenfor-zq: " + closed.string() +
                                   " could not be read: Permission denied. Nothing was "
                                   "changed.\n";
    const std::string read_only_log =
        "quenfor-zq: The game's log cannot be written: Read-only file system. No log is kept of "
        "this game; it would be:\n" +
        log.string() + "\n";
    const std::string read_only_state = "mount --bind " + quoted(state.string()) + " " +
                                        quoted(state.string()) + " && mount -o remount,bind,ro " +
                                        quoted(state.string());
    const TruthCase cases[] = {
        {"reset with a settings file",
         false,
         false,
         "",
         [&] { put(screen, "scale sharp\n"); },
         {"--reset-window-settings"},
         0,
         {},
         {"info\tThe game's window settings are back to their defaults.\n"}},
        {"reset in a data folder that cannot be written",
         false,
         false,
         "mount --bind " + quoted(store.string()) + " " + quoted(store.string()) +
             " && mount -o remount,bind,ro " + quoted(store.string()),
         [&] { put(screen, "scale sharp\n"); },
         {"--reset-window-settings"},
         1,
         {"quenfor-zq: The game's window settings could not be reset: Read-only file system. "
          "They are kept in:\n" +
          screen + "\n"},
         {},
         {"back to their defaults"}},
        {"remove with nothing installed",
         false,
         false,
         "",
         {},
         {"--clear"},
         0,
         {},
         {"info\tThere were no copied game files to remove.\n"},
         {"were removed"}},
        {"remove the sample game",
         true,
         false,
         "",
         {},
         {"--clear"},
         0,
         {},
         {"info\tThe copied game files were removed. Saved games and settings were kept.\n"}},
        {"import without the import tool",
         false,
         true,
         "",
         {},
         {"--import", q(demo)},
         1,
         {"quenfor-zq: " + missing_tool + "\n"},
         {},
         {"No such file or directory"}},
        {"play without the import tool",
         false,
         true,
         "",
         {},
         {"--play"},
         1,
         {"quenfor-zq: " + missing_tool + "\n"},
         {},
         {cannot_start, "no game files"}},
        {"remove without the import tool",
         false,
         true,
         "",
         {},
         {"--clear"},
         1,
         {"quenfor-zq: " + missing_tool + "\n"},
         {},
         {"were removed"}},
        {"the log's place before the game ever ran",
         false,
         false,
         "",
         {},
         {"--reset-window-settings"},
         0,
         {},
         {"log\t" + log.string() + "\n"}},
        {"play with a file where the log folder would be",
         true,
         false,
         "",
         [&] {
             // The import has made the state folder for its lock.
             fs::remove_all(logs);
             put(logs, "not a folder\n");
         },
         {"--play"},
         0,
         {"quenfor-zq: The game's log cannot be written: Not a directory. No log is kept of this "
          "game; it would be:\n" +
          log.string() + "\n"},
         {"demo: finished", "ready\t1\n", "log\t" + log.string() + "\n"}},
        {"play with a full disk",
         true,
         false,
         "mount -t tmpfs -o size=16k none " + quoted(state.string()) + " && mkdir -p " +
             quoted(logs) + " && { dd if=/dev/zero of=" + quoted(state.string() + "/fill") +
             " bs=4096 2>/dev/null; true; }",
         {},
         {"--play"},
         0,
         {"quenfor-zq: The game's log cannot be written: No space left on device. No log is kept "
          "of this game; it would be:\n" +
          log.string() + "\n"},
         {"demo: finished", "ready\t1\n", "log\t" + log.string() + "\n"}},
        {"import a folder that cannot be read with nothing installed",
         false,
         false,
         "",
         close_the_copy,
         {"--import", q(closed)},
         1,
         {unreadable},
         {"ready\t0\n"},
         {"None of the game's files"},
         false,
         true},
        {"import a folder that cannot be read with the game installed",
         true,
         false,
         "",
         close_the_copy,
         {"--import", q(closed)},
         1,
         {unreadable},
         {"ready\t1\n"},
         {"None of the game's files", "in their way"},
         false,
         true},
        // A read-only home: the old log cannot be removed, and the reason is
        // that, not the new one's "File exists".
        {"play with a read-only home",
         true,
         false,
         read_only_state,
         [&] { put(log, "the last game's log\n"); },
         {"--play"},
         0,
         {read_only_log},
         {"demo: finished", "ready\t1\n"},
         {"File exists"}},
        {"play with a read-only home that has no log folder yet",
         true,
         false,
         read_only_state,
         [&] { fs::remove_all(logs); },
         {"--play"},
         0,
         {read_only_log},
         {"demo: finished", "ready\t1\n"},
         {"No such file or directory"}},
        // The player's sentence, and the archive library's own words only
        // on a details line after it.
        {"import a file named like an archive that is none",
         false,
         false,
         "",
         [&] { put(temp.path() / "game.zip", std::string(5000, '\x5a') + "not an archive"); },
         {"--import", q(temp.path() / "game.zip")},
         1,
         {"quenfor-zq: " + (temp.path() / "game.zip").string() +
          " could not be read as a disc image or an archive: it is damaged, or it is another "
          "kind of file. Nothing was changed.\nDetails: Unrecognized archive format\n"},
         {"ready\t0\n"},
         {"(Unrecognized"}},
        // A checkout moved after the build: the host is not where the
        // launcher looks, and the message says where that is.
        {"play without the game host",
         true,
         false,
         "",
         {},
         {"--play"},
         1,
         {"quenfor-zq: The game could not be started: " + host_gone +
          ": No such file or directory"},
         {"ready\t1\n"},
         {"demo: finished"},
         true},
    };
    const auto user = as_a_user();
    for (const TruthCase& c : cases) {
        fs::remove_all(data);
        fs::remove_all(state);
        fs::remove_all(bare);
        if (!c.sandbox.empty() && !have_namespaces(temp.path())) {
            ADD_FAILURE() << c.name << ": no mount namespace here (unshare -m or -rm)";
            continue;
        }
        if (c.as_user && !user) {
            std::cout << c.name << ": left out, root cannot give up its power over file modes\n";
            continue;
        }
        if (c.with_game) import_demo();
        fs::create_directories(store);
        fs::create_directories(state);
        if (c.make) c.make();
        std::string program = LAUNCHER_PROGRAM;
        if (c.without_tool) {
            fs::create_directories(bare / "bin");
            fs::create_directories(bare / "libexec" / "quenfor-zq");
            fs::copy_file(LAUNCHER_PROGRAM, bare / "bin" / "quenfor-zq");
            fs::create_symlink(HOST_PROGRAM, bare / "libexec" / "quenfor-zq" / "quenfor-zq-game");
            program = (bare / "bin" / "quenfor-zq").string();
        }
        if (c.without_host) {
            fs::create_directories(bare / "bin");
            fs::create_directories(bare / "libexec" / "quenfor-zq");
            fs::copy_file(LAUNCHER_PROGRAM, bare / "bin" / "quenfor-zq");
            fs::create_symlink(fs::path(LAUNCHER_PROGRAM).parent_path().parent_path() / "libexec" /
                                   "quenfor-zq" / "zqtool",
                               bare / "libexec" / "quenfor-zq" / "zqtool");
            program = (bare / "bin" / "quenfor-zq").string();
        }
        auto before = snapshot(store);
        Outcome o;
        if (c.as_user) {
            QStringList words;
            for (size_t i = 1; i < user->size(); ++i) words << QString::fromStdString((*user)[i]);
            o = user->empty()
                    ? launcher_at(program, c.args)
                    : launch(user->front(), words << QString::fromStdString(program) << c.args);
        } else if (c.sandbox.empty()) {
            o = launcher_at(program, c.args);
        } else {
            o = launch("unshare",
                       sandboxed(temp.path(), c.sandbox, QString::fromStdString(program)) + c.args);
        }
        expect_outcome(c.name, o, c.status, c.said, c.shown);
        for (const std::string& s : c.never)
            EXPECT_EQ((o.out + o.err).find(s), std::string::npos) << c.name << ": " << s;
        EXPECT_NE(o.out.find("log\t" + log.string() + "\n"), std::string::npos)
            << c.name << ": the log's place is always said\n"
            << o.out;
        if (c.status != 0) {
            EXPECT_EQ(snapshot(store), before) << c.name;
        }
    }
    std::error_code ec;
    fs::permissions(closed, fs::perms::owner_all, ec);
}

// The real game host given a program that is no program: the launcher
// shows the host's own last line and where its log is.
TEST_F(CommandLineTest, TheRealHostCannotStartAProgramThatIsNone) {
    std::string program = fake_install(HOST_PROGRAM);
    fs::path game = temp.path() / "game";
    put(game / "DEMO.EXE", "this is a text, not a program\n");
    script("sweep", "write any\\t1\\nversion\\tdemo\\nready\\t1\\n\n");
    script("prepare", "write arg\\t--run\\narg\\t--headless\\narg\\t--game\\narg\\t" +
                          game.string() + "\\narg\\t--exe\\narg\\tDEMO.EXE\\n\n");
    Outcome o = launch(program, {"--play"});
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    EXPECT_NE(o.err.find("quenfor-zq: The game ended with an error (exit status 1).\n"),
              std::string::npos)
        << o.err;
    // The host's own lines about it, its loader's reason and the program it
    // cannot map: the lines after them say nothing the user needs.
    std::string told;
    for (const std::string& line : lines_of(slurp(log)))
        if (line.rfind("[pe] ", 0) == 0) told = line;
    ASSERT_FALSE(told.empty()) << slurp(log);
    EXPECT_NE(o.err.find("\n" + told + "\ncannot map " + (game / "DEMO.EXE").string() +
                         "\nIts log:\n" + log.string() + "\n"),
              std::string::npos)
        << o.err;
}

}  // namespace
}  // namespace launcher_test
