// Our import tool on folders, ISO images and archives made here, hostile
// archives among them, and its state commands.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>

#include "QuenforZQ/model/child_process.h"
#include "tests/QuenforZQ/launcher_fixture.h"

namespace launcher_test {
namespace {

// Runs a program of the test's own (xorriso, bsdtar, 7z) and expects it to
// succeed.
void make_with(const std::vector<std::string>& argv) {
    std::string out;
    ChildEnd end;
    int error = 0;
    ASSERT_TRUE(run_child(argv[0], {argv.begin() + 1, argv.end()}, &out, &end, &error))
        << argv[0] << ": " << std::strerror(error);
    ASSERT_FALSE(end.by_signal);
    ASSERT_EQ(end.code, 0) << argv[0] << " failed";
}

// A tar file written by hand, so that it can say what no archiver would.
class Tar {
public:
    void file(const std::string& name, const std::string& data) { entry(name, '0', "", data); }
    void link(const std::string& name, const std::string& target) { entry(name, '2', target, ""); }
    void hard_link(const std::string& name, const std::string& target) {
        entry(name, '1', target, "");
    }
    // Declares `declared` bytes and then holds only `data`.
    void lying_file(const std::string& name, const char* declared_octal, const std::string& data) {
        entry(name, '0', "", data, declared_octal);
    }
    void write(const fs::path& path) { put(path, bytes_ + std::string(1024, '\0')); }

private:
    void entry(const std::string& name, char type, const std::string& link, const std::string& data,
               const char* size_octal = nullptr) {
        std::string h(512, '\0');
        std::memcpy(&h[0], name.data(), std::min<size_t>(name.size(), 100));
        std::memcpy(&h[100], "0000644", 7);
        std::memcpy(&h[108], "0000000", 7);
        std::memcpy(&h[116], "0000000", 7);
        char size[13];
        std::snprintf(size, sizeof size, "%011o", static_cast<unsigned>(data.size()));
        std::memcpy(&h[124], size_octal ? size_octal : size, 11);
        std::memcpy(&h[136], "14000000000", 11);
        h[156] = type;
        std::memcpy(&h[157], link.data(), std::min<size_t>(link.size(), 100));
        std::memcpy(&h[257], "ustar", 6);
        std::memcpy(&h[263], "00", 2);
        std::memset(&h[148], ' ', 8);
        unsigned sum = 0;
        for (unsigned char c : h) sum += c;
        char check[8];
        std::snprintf(check, sizeof check, "%06o", sum);
        std::memcpy(&h[148], check, 7);
        bytes_ += h + data + std::string((512 - data.size() % 512) % 512, '\0');
    }
    std::string bytes_;
};

class ZqtoolTest : public LauncherTest {
protected:
    void SetUp() override {
        LauncherTest::SetUp();
        ::setenv("XDG_DATA_HOME", (temp.path() / "data").c_str(), 1);
        support = temp.path() / "data" / "Quenfor ZQ";
        game = support / "Game";
        outside = temp.path() / "outside";
        put(outside / "SECRET.TXT", "not the game's\n");
        big = std::string(3 << 20, 'z');  // several progress lines
        put(src / "ZQ95.EXE", "MZ the game");
        put(src / "DATA" / "SOUNDS.ZQF", big);
        put(src / "Movies" / "intro.mov", "moving pictures");
    }

    AppModel::ToolAnswer tool(const QStringList& args) {
        return AppModel::run(ZQTOOL_PROGRAM, args);
    }
    static QString q(const fs::path& p) { return QString::fromStdString(p.string()); }

    static std::string value(const AppModel::ToolAnswer& a, const QString& key) {
        for (const auto& [k, v] : a.lines)
            if (k == key) return v.toStdString();
        return "<none>";
    }
    static std::vector<double> progress(const AppModel::ToolAnswer& a) {
        std::vector<double> out;
        for (const auto& [k, v] : a.lines)
            if (k == "progress") out.push_back(*read_progress_value(v).progress);
        return out;
    }
    // Every file under the folder, relative, with links marked.
    static std::vector<std::string> tree(const fs::path& root) {
        std::vector<std::string> out;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            std::string rel = fs::relative(it->path(), root).generic_string();
            if (it->is_symlink())
                out.push_back(rel + " (link)");
            else if (it->is_regular_file())
                out.push_back(rel);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    void expect_the_game_copied(const AppModel::ToolAnswer& a) {
        EXPECT_EQ(a.status, 0) << value(a, "error");
        EXPECT_EQ(value(a, "ready"), "1");
        EXPECT_EQ(value(a, "any"), "1");
        EXPECT_EQ(value(a, "version"), "Windows 95");
        EXPECT_EQ(value(a, "folder"), game.string());
        EXPECT_NE(value(a, "summary"), "<none>");
        EXPECT_EQ(tree(game),
                  (std::vector<std::string>{"DATA/SOUNDS.ZQF", "Movies/intro.mov", "ZQ95.EXE"}));
        EXPECT_EQ(slurp(game / "DATA" / "SOUNDS.ZQF"), big);
        std::vector<double> p = progress(a);
        ASSERT_GE(p.size(), 3u);
        for (size_t i = 0; i < p.size(); ++i) {
            EXPECT_GE(p[i], 0.0);
            EXPECT_LE(p[i], 1.0);
            if (i) {
                EXPECT_GE(p[i], p[i - 1]);
            }
        }
        EXPECT_EQ(p.back(), 1.0);
        EXPECT_FALSE(staging_left());
    }
    bool staging_left() {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(support, ec))
            if (e.path().filename().string().rfind(".import-", 0) == 0) return true;
        return false;
    }
    void expect_nothing_changed(const AppModel::ToolAnswer& a) {
        EXPECT_NE(a.status, 0);
        EXPECT_EQ(value(a, "ready"), "0");
        EXPECT_EQ(tree(game), std::vector<std::string>{});
        EXPECT_FALSE(staging_left());
        EXPECT_EQ(tree(outside), std::vector<std::string>{"SECRET.TXT"});
    }

    fs::path support, game, outside;
    fs::path src = temp.path() / "src";
    std::string big;
};

TEST_F(ZqtoolTest, NothingInstalled) {
    for (const char* command : {"status", "sweep"}) {
        auto a = tool({command});
        EXPECT_EQ(a.status, 0);
        EXPECT_EQ(value(a, "ready"), "0");
        EXPECT_EQ(value(a, "any"), "0");
        EXPECT_EQ(value(a, "version"), "");
        EXPECT_NE(value(a, "missing").find("sample game"), std::string::npos);
        EXPECT_EQ(a.lines.back().first, "ready");  // the last line: the answer is whole
    }
    auto a = tool({"prepare"});
    EXPECT_EQ(a.status, 2);
    EXPECT_EQ(value(a, "ready"), "0");
    EXPECT_NE(value(a, "error"), "<none>");
    EXPECT_EQ(value(a, "arg"), "<none>");
    EXPECT_EQ(tool({"frobnicate"}).status, 2);
}

TEST_F(ZqtoolTest, ImportsAFolderWithoutFollowingItsLinks) {
    fs::create_symlink(outside / "SECRET.TXT", src / "SECRET.TXT");
    fs::create_symlink(outside, src / "DATA" / "elsewhere");
    auto a = tool({"import", q(src)});
    expect_the_game_copied(a);
    EXPECT_NE(value(a, "summary").find("skipped 2"), std::string::npos) << value(a, "summary");

    auto p = tool({"prepare"});
    EXPECT_EQ(p.status, 0);
    QStringList args;
    for (const auto& [k, v] : p.lines)
        if (k == "arg") args << v;
    EXPECT_EQ(args, (QStringList{"--run", "--game", q(game), "--exe", "ZQ95.EXE"}));
}

TEST_F(ZqtoolTest, ImportsAnIsoImage) {
    fs::path iso = temp.path() / "disc1.iso";
    make_with({QZ_XORRISO, "-as", "mkisofs", "-quiet", "-R", "-J", "-V", "ZQ_DISC1", "-o",
               iso.string(), src.string()});
    expect_the_game_copied(tool({"import", q(iso)}));
}

TEST_F(ZqtoolTest, ImportsArchives) {
    struct Case {
        const char* name;
        std::vector<std::string> make;  // {} around the archive's path
    } cases[] = {
        {"game.zip", {QZ_BSDTAR, "-a", "-cf", "{}", "-C", src.string(), "."}},
        {"game.tar", {QZ_BSDTAR, "-cf", "{}", "-C", src.string(), "."}},
        {"game.tar.gz", {QZ_BSDTAR, "-czf", "{}", "-C", src.string(), "."}},
        // One folder around everything: the game is in that folder.
        {"wrapped.tar.xz", {QZ_BSDTAR, "-cJf", "{}", "-C", temp.path().string(), "src"}},
        {"game.7z", {QZ_7Z, "a", "-bd", "-bso0", "{}", (src / "*").string()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(support);
        fs::path archive = temp.path() / c.name;
        std::vector<std::string> make = c.make;
        for (std::string& word : make)
            if (word == "{}") word = archive.string();
        make_with(make);
        expect_the_game_copied(tool({"import", q(archive)}));
    }
}

TEST_F(ZqtoolTest, SeveralSourcesMergeInOrder) {
    put(temp.path() / "patch" / "ZQ95.EXE", "MZ patched");
    put(temp.path() / "patch" / "EXTRA.ZQF", "more");
    auto a = tool({"import", q(src), q(temp.path() / "patch")});
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(slurp(game / "ZQ95.EXE"), "MZ patched");
    EXPECT_EQ(slurp(game / "EXTRA.ZQF"), "more");
    EXPECT_EQ(slurp(game / "DATA" / "SOUNDS.ZQF"), big);
}

// Names that lead out of the folder, links and hard links are never made;
// absolute names land inside it.
TEST_F(ZqtoolTest, AHostileTarWritesNothingOutsideTheGameFolder) {
    Tar tar;
    tar.file("../ESCAPE.TXT", "out");
    tar.file("DATA/../../ESCAPE2.TXT", "out");
    tar.file("/ABSOLUTE.TXT", "inside after all");
    tar.link("out", outside.string());
    tar.file("out/PLANTED.TXT", "through the link?");
    tar.link("SECRET.TXT", (outside / "SECRET.TXT").string());
    tar.hard_link("HARD.TXT", (outside / "SECRET.TXT").string());
    tar.file("SECRET.TXT", "overwrite through the link?");
    tar.file("ZQ95.EXE", "MZ");
    fs::path archive = temp.path() / "hostile" / "hostile.tar";
    tar.write(archive);
    auto a = tool({"import", q(archive)});
    EXPECT_EQ(a.status, 0) << value(a, "error");
    EXPECT_EQ(tree(game), (std::vector<std::string>{"ABSOLUTE.TXT", "SECRET.TXT", "ZQ95.EXE",
                                                    "out/PLANTED.TXT"}));
    EXPECT_EQ(tree(outside), std::vector<std::string>{"SECRET.TXT"});
    EXPECT_EQ(slurp(outside / "SECRET.TXT"), "not the game's\n");
    EXPECT_EQ(tree(temp.path() / "hostile"), std::vector<std::string>{"hostile.tar"});
    EXPECT_FALSE(fs::exists(temp.path() / "ESCAPE.TXT"));
    EXPECT_FALSE(fs::exists(support / "ESCAPE.TXT"));
    EXPECT_FALSE(fs::exists(support / "ESCAPE2.TXT"));
}

TEST_F(ZqtoolTest, AHostileZipWritesNothingOutsideTheGameFolder) {
    fs::path archive = temp.path() / "hostile" / "hostile.zip";
    fs::create_directories(archive.parent_path());
    make_with({QZ_PYTHON, "-c",
               "import sys, zipfile\n"
               "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
               "for name in ['../ESCAPE.TXT', '..\\\\ESCAPE3.TXT', '/ABSOLUTE.TXT', 'ZQ95.EXE']:\n"
               "    z.writestr(name, 'x')\n",
               archive.string()});
    auto a = tool({"import", q(archive)});
    EXPECT_EQ(a.status, 0) << value(a, "error");
    EXPECT_EQ(tree(game), (std::vector<std::string>{"ABSOLUTE.TXT", "ZQ95.EXE"}));
    EXPECT_EQ(tree(temp.path() / "hostile"), std::vector<std::string>{"hostile.zip"});
    EXPECT_FALSE(fs::exists(support / "ESCAPE.TXT"));
}

TEST_F(ZqtoolTest, AHugeDeclaredSizeIsRefusedAndNothingChanges) {
    Tar tar;
    tar.file("ZQ95.EXE", "MZ");
    tar.lying_file("DATA/HUGE.ZQF", "77777777777", "only a little");  // 8 GiB
    fs::path archive = temp.path() / "huge.tar";
    tar.write(archive);
    auto a = tool({"import", q(archive)});
    expect_nothing_changed(a);
    EXPECT_NE(value(a, "error").find("too large"), std::string::npos) << value(a, "error");
}

TEST_F(ZqtoolTest, WhatCannotBeReadChangesNothing) {
    put(temp.path() / "notes.txt", "just some text\n");
    auto a = tool({"import", q(temp.path() / "notes.txt")});
    expect_nothing_changed(a);
    EXPECT_NE(value(a, "error").find("not a folder, a disc image or an archive"),
              std::string::npos);

    Tar tar;
    tar.file("ZQ95.EXE", "MZ");
    fs::path cut = temp.path() / "cut.tar";
    tar.write(cut);
    std::string bytes = slurp(cut);
    put(cut, bytes.substr(0, 600));  // the header, then the data cut short
    expect_nothing_changed(tool({"import", q(cut)}));

    expect_nothing_changed(tool({"import", q(temp.path() / "no such disc")}));
    fs::create_directories(temp.path() / "empty");
    expect_nothing_changed(tool({"import", q(temp.path() / "empty")}));
}

TEST_F(ZqtoolTest, ClearKeepsSavesAndChangedSettings) {
    put(src / "ZQ95.INI", "[Options]\nSpeed=3\n");
    ASSERT_EQ(tool({"import", q(src)}).status, 0);
    put(game / "SAVE" / "GAME01.SAV", "a saved game");  // written by the game
    put(game / "ZQ95.INI", "[Options]\nSpeed=5\n");     // changed by the game
    auto a = tool({"clear"});
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(value(a, "any"), "0");
    EXPECT_EQ(value(a, "ready"), "0");
    EXPECT_EQ(tree(game), (std::vector<std::string>{"SAVE/GAME01.SAV", "ZQ95.INI"}));
    EXPECT_FALSE(fs::exists(game / "DATA"));
    auto s = tool({"status"});
    EXPECT_EQ(value(s, "any"), "0");
    EXPECT_EQ(tool({"clear"}).status, 0);  // nothing left to remove
}

TEST_F(ZqtoolTest, TheSampleGame) {
    fs::path demo = fs::path(ZQTOOL_PROGRAM).parent_path() / "demo";
    ASSERT_TRUE(fs::exists(demo / "DEMO.EXE"));
    auto a = tool({"import", q(demo)});
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(value(a, "version"), "demo");
    EXPECT_EQ(value(a, "ready"), "1");
    EXPECT_NE(value(a, "note"), "<none>");
    auto prepare = [&] {
        QStringList args;
        for (const auto& [k, v] : tool({"prepare"}).lines)
            if (k == "arg") args << v;
        return args;
    };
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    EXPECT_EQ(prepare(),
              (QStringList{"--run", "--headless", "--game", q(game), "--exe", "DEMO.EXE"}));
    ::setenv("DISPLAY", ":99", 1);
    EXPECT_EQ(prepare(),
              (QStringList{"--run", "--game", q(game), "--exe", "DEMO.EXE", "--args", "window"}));
    ::unsetenv("DISPLAY");
    // The real game beside it wins.
    ASSERT_EQ(tool({"import", q(src)}).status, 0);
    EXPECT_EQ(value(tool({"status"}), "version"), "Windows 95");
}

TEST_F(ZqtoolTest, SweepRemovesWhatAKilledImportLeft) {
    // A process that has ended, and this one, which still runs.
    Child gone = start_child("/bin/true", {}, {});
    ASSERT_GT(gone.pid, 0);
    ::waitpid(gone.pid, nullptr, 0);
    fs::path dead = support / (".import-" + std::to_string(gone.pid) + "-abcdef");
    fs::path alive = support / (".import-" + std::to_string(::getpid()) + "-abcdef");
    put(dead / "0" / "HALF.ZQF", "half");
    put(alive / "0" / "BUSY.ZQF", "busy");
    EXPECT_EQ(tool({"sweep"}).status, 0);
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_TRUE(fs::exists(alive));
}

// Cancelled while it waits on a source that gives nothing (a pipe nobody
// writes): no answer, no staging left, the game folder as it was.
TEST_F(ZqtoolTest, TerminatedMidImportChangesNothing) {
    ASSERT_EQ(tool({"import", q(src)}).status, 0);
    std::vector<std::string> before = tree(game);
    fs::path fifo = temp.path() / "slow.iso";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Child child = start_child(ZQTOOL_PROGRAM, {"import", src.string(), fifo.string()},
                              {ChildOutput::pipe_and_null});
    ASSERT_GT(child.pid, 0);
    // Past the first source and blocked on the second.
    ASSERT_TRUE(wait_until([&] {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(support, ec))
            if (e.path().filename().string().rfind(".import-", 0) == 0 &&
                fs::exists(e.path() / "1"))
                return true;
        return false;
    }));
    // The signal may come before the tool opens the pipe: each round asks
    // again and opens the pipe's other end, which lets a waiting open go on
    // to an empty read.
    std::string out;
    char buffer[4096];
    siginfo_t info{};
    ::fcntl(child.output, F_SETFL, O_NONBLOCK);
    for (;;) {
        ::kill(child.pid, SIGTERM);
        int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
        for (ssize_t n; (n = ::read(child.output, buffer, sizeof buffer)) > 0;)
            out.append(buffer, n);
        info = {};
        if (::waitid(P_PID, child.pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == child.pid)
            break;
        ::usleep(5000);
    }
    for (ssize_t n; (n = ::read(child.output, buffer, sizeof buffer)) > 0;) out.append(buffer, n);
    ::close(child.output);
    ChildEnd gone = reap_child(-1, child.pid);
    EXPECT_FALSE(gone.by_signal);
    EXPECT_NE(gone.code, 0);
    for (const auto& [k, v] : AppModel::parse(QString::fromStdString(out)))
        EXPECT_EQ(k, "progress") << v.toStdString();
    EXPECT_FALSE(staging_left());
    EXPECT_EQ(tree(game), before);
}

}  // namespace
}  // namespace launcher_test
