// Our import tool on folders, ISO images and archives made here, hostile
// archives among them, and its state commands.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "QuenforZQ/model/child_process.h"
#include "tests/QuenforZQ/launcher_fixture.h"
#include "tests/support/leased_file.h"
#include "tests/support/ustar_entry.h"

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

// What stands at path when it is there and not a regular file, or empty.
std::string odd_kind(const fs::path& path) {
    std::error_code ec;
    fs::file_status st = fs::symlink_status(path, ec);
    if (ec || !fs::exists(st) || fs::is_regular_file(st)) return "";
    return fs::is_symlink(st) ? "a link" : fs::is_directory(st) ? "a folder" : "something else";
}

// A whole 32-bit Windows program as the host's loader takes one: headers,
// one section holding `marker`; 1,024 bytes.
std::string program(const std::string& marker = "") {
    std::string f(1024, '\0');
    auto at16 = [&](size_t at, unsigned v) {
        f[at] = char(v & 0xFF);
        f[at + 1] = char(v >> 8 & 0xFF);
    };
    auto at32 = [&](size_t at, unsigned v) {
        at16(at, v & 0xFFFF);
        at16(at + 2, v >> 16);
    };
    f[0] = 'M', f[1] = 'Z';
    at32(0x3C, 0x40);
    std::memcpy(&f[0x40], "PE\0\0", 4);
    const size_t nt = 0x40;
    at16(nt + 4, 0x14C);      // i386
    at16(nt + 6, 1);          // one section
    at16(nt + 20, 224);       // the optional header's size
    at16(nt + 22, 0x0102);    // an executable for 32-bit machines
    at16(nt + 24, 0x10B);     // PE32
    at32(nt + 40, 0x1000);    // the entry point
    at32(nt + 52, 0x400000);  // the image base
    at32(nt + 56, 0x1000);    // section alignment
    at32(nt + 60, 0x200);     // file alignment
    at32(nt + 80, 0x2000);    // the image's size
    at32(nt + 84, 0x200);     // the headers' size
    at16(nt + 92, 2);         // a windowed program
    at32(nt + 116, 16);       // directories
    const size_t section = nt + 24 + 224;
    std::memcpy(&f[section], ".text", 5);
    at32(section + 8, 0x200);    // virtual size
    at32(section + 12, 0x1000);  // virtual address
    at32(section + 16, 0x200);   // raw size
    at32(section + 20, 0x200);   // raw data
    f[0x200] = '\xC3';           // ret
    std::memcpy(&f[0x201], marker.data(), std::min<size_t>(marker.size(), 0x1FF));
    return f;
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
        bytes_ += ustar_entry(name, type, link, data, size_octal);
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
        put(src / "ZQ95.EXE", program("the game"));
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
            std::string rel = it->path().lexically_relative(root).generic_string();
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

    // The tool's own bytes, for what parsing would hide.
    struct Raw {
        std::string out;
        int code = -1;
        std::vector<std::string> lines;
        std::string last() const { return lines.empty() ? "" : lines.back(); }
    };
    // `before` are words the tool is run with (as_a_user's).
    static Raw raw_tool(const std::vector<std::string>& args,
                        const std::vector<std::string>& before = {}) {
        Raw r;
        ChildEnd end;
        int error = 0;
        std::vector<std::string> argv = before;
        argv.push_back(ZQTOOL_PROGRAM);
        argv.insert(argv.end(), args.begin(), args.end());
        EXPECT_TRUE(run_child(argv[0], {argv.begin() + 1, argv.end()}, &r.out, &end, &error))
            << std::strerror(error);
        EXPECT_FALSE(end.by_signal);
        r.code = end.code;
        r.lines = lines_of(r.out);
        return r;
    }
    // Every line the launcher reads is a key it knows, a tab and a value.
    static void expect_protocol(const Raw& r) {
        static const std::set<std::string> keys = {
            "ready",  "any",     "version", "expansion", "brimholt", "selvane", "missing", "note",
            "folder", "summary", "error",   "progress",  "arg",      "changed", "detail"};
        EXPECT_TRUE(r.out.empty() || r.out.back() == '\n');
        for (const std::string& line : r.lines) {
            size_t tab = line.find('\t');
            ASSERT_NE(tab, std::string::npos) << line;
            EXPECT_TRUE(keys.count(line.substr(0, tab))) << line;
            for (unsigned char c : line.substr(tab + 1))
                EXPECT_TRUE(c >= 0x20 || c == '\t') << line;
        }
    }
    // Every file under root with its contents, the list of copied files
    // and the game folder's files among them.
    static std::map<std::string, std::string> contents(const fs::path& root) {
        std::map<std::string, std::string> out;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            std::string rel = it->path().lexically_relative(root).generic_string();
            if (it->is_symlink())
                out[rel] = "-> " + fs::read_symlink(it->path()).string();
            else if (it->is_regular_file())
                out[rel] = slurp(it->path());
        }
        return out;
    }

    // Runs `make`, with "{}" standing for the archive's path, to make the
    // archive `name` in the test's folder.
    fs::path made_archive(const std::string& name, std::vector<std::string> make) {
        fs::path archive = temp.path() / name;
        for (std::string& word : make)
            if (word == "{}") word = archive.string();
        make_with(make);
        return archive;
    }

    // The source with small files only, imported.
    void import_small_game() {
        big.clear();
        put(src / "DATA" / "SOUNDS.ZQF", "sounds");
        ASSERT_EQ(tool({"import", q(src)}).status, 0);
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
        // The launcher puts its own full stop after it.
        EXPECT_NE(value(a, "missing").back(), '.');
        EXPECT_EQ(a.lines.back().first, "ready");  // the last line: the answer is whole
    }
    auto a = tool({"prepare"});
    EXPECT_EQ(a.status, 2);
    EXPECT_EQ(value(a, "ready"), "0");
    EXPECT_NE(value(a, "error"), "<none>");
    EXPECT_EQ(value(a, "arg"), "<none>");
}

TEST_F(ZqtoolTest, HelpVersionAndUnknownCommands) {
    for (const char* help : {"--help", "-h"}) {
        Raw r = raw_tool({help});
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.out.rfind("usage: zqtool COMMAND", 0), 0u) << r.out;
        for (const char* word : {"import [--replace-changed] PATH", "status", "sweep", "clear",
                                 "prepare", "--version", "Exit status"})
            EXPECT_NE(r.out.find(word), std::string::npos) << word;
    }
    Raw v = raw_tool({"--version"});
    EXPECT_EQ(v.code, 0);
    EXPECT_EQ(v.out, std::string("zqtool ") + QZ_LAUNCHER_VERSION + "\n");
    for (const char* wrong : {"frobnicate", "--helpme", ""}) {
        Raw r = raw_tool({wrong});
        EXPECT_EQ(r.code, 2);
        expect_protocol(r);
        ASSERT_EQ(r.lines.size(), 1u) << r.out;  // the usage goes to the standard error
        EXPECT_EQ(r.last(), std::string("error\tzqtool: unknown command \"") + wrong +
                                "\" (zqtool --help lists them).");
    }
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

// A name that begins with two dots leads nowhere up: it is copied like any
// other, from a folder and from an archive.
TEST_F(ZqtoolTest, NamesBeginningWithTwoDotsAreCopied) {
    fs::create_directories(src / "..ME");
    put(src / "..ME" / "NOTES.TXT", "notes\n");
    put(src / "..README", "read me\n");
    fs::path tar = made_archive("dots.tar", {QZ_BSDTAR, "-cf", "{}", "-C", src.string(), "."});
    for (const std::string& source : {src.string(), tar.string()}) {
        SCOPED_TRACE(source);
        fs::remove_all(support);
        auto a = tool({"import", q(source)});
        EXPECT_EQ(a.status, 0) << value(a, "error");
        EXPECT_EQ(slurp(game / "..ME" / "NOTES.TXT"), "notes\n");
        EXPECT_EQ(slurp(game / "..README"), "read me\n");
    }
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
        fs::path archive = made_archive(c.name, c.make);
        expect_the_game_copied(tool({"import", q(archive)}));
    }
}

// A folder that holds nothing but one folder is that folder, however deep,
// as an archive of one folder is (a folder beside other files is only
// named: see AnImportWithoutTheGameIsRefusedUntilTheGameIsThere).
TEST_F(ZqtoolTest, AFolderOfOneFolderIsThatFolder) {
    for (const char* inner : {"Games/zq", "Games/old/zq"}) {
        SCOPED_TRACE(inner);
        fs::remove_all(support);
        const fs::path games = temp.path() / "Games";
        fs::remove_all(games);
        fs::create_directories((temp.path() / inner).parent_path());
        fs::copy(src, temp.path() / inner, fs::copy_options::recursive);
        expect_the_game_copied(tool({"import", q(games)}));
    }
}

TEST_F(ZqtoolTest, SeveralSourcesMergeInOrder) {
    put(temp.path() / "patch" / "ZQ95.EXE", program("patched"));
    put(temp.path() / "patch" / "EXTRA.ZQF", "more");
    auto a = tool({"import", q(src), q(temp.path() / "patch")});
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(slurp(game / "ZQ95.EXE"), program("patched"));
    EXPECT_EQ(slurp(game / "EXTRA.ZQF"), "more");
    EXPECT_EQ(slurp(game / "DATA" / "SOUNDS.ZQF"), big);
}

// Names that lead out of the folder and links are never made; absolute
// names land inside it.
TEST_F(ZqtoolTest, AHostileTarWritesNothingOutsideTheGameFolder) {
    Tar tar;
    tar.file("../ESCAPE.TXT", "out");
    tar.file("DATA/../../ESCAPE2.TXT", "out");
    tar.file("/ABSOLUTE.TXT", "inside after all");
    tar.link("out", outside.string());
    tar.file("out/PLANTED.TXT", "through the link?");
    tar.link("SECRET.TXT", (outside / "SECRET.TXT").string());
    tar.file("SECRET.TXT", "overwrite through the link?");
    tar.file("ZQ95.EXE", program());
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
    put(temp.path() / "program", program());
    make_with({QZ_PYTHON, "-c",
               "import sys, zipfile\n"
               "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
               "for name in ['../ESCAPE.TXT', '..\\\\ESCAPE3.TXT', '/ABSOLUTE.TXT']:\n"
               "    z.writestr(name, 'x')\n"
               "z.writestr('ZQ95.EXE', open(sys.argv[2], 'rb').read())\n",
               archive.string(), (temp.path() / "program").string()});
    auto a = tool({"import", q(archive)});
    EXPECT_EQ(a.status, 0) << value(a, "error");
    EXPECT_EQ(tree(game), (std::vector<std::string>{"ABSOLUTE.TXT", "ZQ95.EXE"}));
    EXPECT_EQ(tree(temp.path() / "hostile"), std::vector<std::string>{"hostile.zip"});
    EXPECT_FALSE(fs::exists(support / "ESCAPE.TXT"));
}

TEST_F(ZqtoolTest, AHugeDeclaredSizeIsRefusedAndNothingChanges) {
    Tar tar;
    tar.file("ZQ95.EXE", program());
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
    tar.file("ZQ95.EXE", program());
    fs::path cut = temp.path() / "cut.tar";
    tar.write(cut);
    std::string bytes = slurp(cut);
    put(cut, bytes.substr(0, 600));  // the header, then the data cut short
    expect_nothing_changed(tool({"import", q(cut)}));

    expect_nothing_changed(tool({"import", q(temp.path() / "no such disc")}));
    fs::create_directories(temp.path() / "empty");
    expect_nothing_changed(tool({"import", q(temp.path() / "empty")}));

    // A folder closed to the user is named with the system's reason, not
    // taken for one without the game.
    if (const auto user = as_a_user()) {
        put(temp.path() / "closed" / "ZQ95.EXE", program());
        fs::permissions(temp.path() / "closed", fs::perms::none);
        Raw r = raw_tool({"import", (temp.path() / "closed").string()}, *user);
        fs::permissions(temp.path() / "closed", fs::perms::owner_all);
        EXPECT_EQ(r.code, 1) << r.out;
        EXPECT_EQ(r.last(), "error\t" + (temp.path() / "closed").string() +
                                " could not be read: Permission denied. Nothing was changed.");
        EXPECT_EQ(tree(game), std::vector<std::string>{});
        EXPECT_FALSE(staging_left());
    } else {
        std::cout << "a closed folder: left out, root cannot give up its power over file modes\n";
    }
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

// Cancelled while it waits on a source that gives nothing (a file whose
// open waits, as on a stalled disc): no answer, no staging left, the game
// folder as it was.
TEST_F(ZqtoolTest, TerminatedMidImportChangesNothing) {
    ASSERT_EQ(tool({"import", q(src)}).status, 0);
    std::vector<std::string> before = tree(game);
    fs::path slow = temp.path() / "slow.iso";
    LeasedFile held(slow.string());
    ASSERT_TRUE(held.held());
    Child child = start_child(ZQTOOL_PROGRAM, {"import", src.string(), slow.string()},
                              {ChildOutput::pipe_and_null});
    ASSERT_GT(child.pid, 0);
    // Under way (its staging folder made), on its way to the source or
    // waiting on it while it looks at what the sources hold.
    ASSERT_TRUE(wait_until([&] {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(support, ec))
            if (e.path().filename().string().rfind(".import-", 0) == 0) return true;
        return false;
    }));
    // The signal may come before the tool opens the source: each round
    // asks again.
    std::string out;
    char buffer[4096];
    siginfo_t info{};
    ::fcntl(child.output, F_SETFL, O_NONBLOCK);
    for (;;) {
        ::kill(child.pid, SIGTERM);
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

// What a user may hand the tool by mistake, into a store that holds a good
// copy: each is refused with its reason and the path, exit 1 and the error
// last, and every file of the store stays as it was.
TEST_F(ZqtoolTest, ABadImportSaysWhyAndChangesNothing) {
    put(src / "DEMO.EXE", program("the sample"));
    ASSERT_EQ(tool({"import", q(src)}).status, 0);
    const auto before = contents(support);
    const std::string whole = program("another");
    const fs::path bad = temp.path() / "bad";
    put(bad / "whole" / "ZQ95.EXE", whole);

    struct Case {
        const char* what;
        std::function<std::vector<std::string>()> make;  // the import's sources
        std::vector<std::string> says;
        bool as_user = false;  // run without root's power over file modes
    };
    // Closed to everyone, as a folder of another user's is to this one;
    // opened again at the end, for the test's folder to go.
    std::vector<fs::path> shut;
    auto closed = [&](const fs::path& path) {
        fs::permissions(path, fs::perms::none);
        shut.push_back(path);
        return path;
    };
    const Case cases[] = {
        {"a folder that cannot be read",
         [&] {
             put(bad / "closed" / "DEMO.EXE", whole);
             return std::vector<std::string>{closed(bad / "closed").string()};
         },
         {(bad / "closed").string() + " could not be read: Permission denied."},
         true},
        {"a folder inside it that cannot be read",
         [&] {
             put(bad / "inner" / "DEMO.EXE", whole);
             put(bad / "inner" / "SAVE" / "GAME01.SAV", "an old save");
             closed(bad / "inner" / "SAVE");
             return std::vector<std::string>{(bad / "inner").string()};
         },
         {(bad / "inner" / "SAVE").string() + " could not be read: Permission denied."},
         true},
        {"a file inside it that cannot be read",
         [&] {
             put(bad / "shut" / "DEMO.EXE", whole);
             put(bad / "shut" / "DATA" / "SOUNDS.ZQF", "sounds");
             closed(bad / "shut" / "DATA" / "SOUNDS.ZQF");
             return std::vector<std::string>{(bad / "shut").string()};
         },
         {(bad / "shut" / "DATA" / "SOUNDS.ZQF").string() +
          " could not be read: Permission denied."},
         true},
        {"an archive that cannot be read",
         [&] {
             Tar tar;
             tar.file("ZQ95.EXE", whole);
             tar.write(bad / "closed.tar");
             return std::vector<std::string>{closed(bad / "closed.tar").string()};
         },
         {(bad / "closed.tar").string() + " could not be read: Permission denied."},
         true},
        {"a program cut short",
         [&] {
             put(bad / "cut" / "DEMO.EXE", whole.substr(0, 700));
             return std::vector<std::string>{(bad / "cut").string()};
         },
         {"DEMO.EXE", (bad / "cut").string(), "is damaged: it is cut short at 700 bytes",
          "sections need 1.0 kB"}},
        {"a program whose headers are cut",
         [&] {
             put(bad / "head" / "DEMO.EXE", whole.substr(0, 100));
             return std::vector<std::string>{(bad / "head").string()};
         },
         {"DEMO.EXE", "cut short at 100 bytes, inside its headers"}},
        {"a text file named like the program",
         [&] {
             put(bad / "text" / "ZQ95.EXE", "This is not a program.\n");
             return std::vector<std::string>{(bad / "text").string()};
         },
         {"ZQ95.EXE", (bad / "text").string(), "it is not a 32-bit Windows program"}},
        {"a broken program after a good source",
         [&] {
             put(bad / "also" / "ZQ95.DAT", std::string("MZ") + std::string(200, 'x'));
             return std::vector<std::string>{(bad / "whole").string(), (bad / "also").string()};
         },
         {"ZQ95.DAT", (bad / "also").string(), "not a 32-bit Windows program"}},
        {"a path that is not there",
         [&] { return std::vector<std::string>{(bad / "no such disc.iso").string()}; },
         {(bad / "no such disc.iso").string() + " could not be read: No such file or directory."}},
        {"a relative path that is not there",
         [&] { return std::vector<std::string>{"./no such disc.iso"}; },
         {(fs::current_path() / "no such disc.iso").string() +
          " could not be read: No such file or directory."}},
        {"a damaged zip",
         [&] {
             put(bad / "program", whole);
             make_with({QZ_PYTHON, "-c",
                        "import sys, zipfile, random\n"
                        "random.seed(7)\n"
                        "text = ''.join(random.choice('abc de\\n') for _ in range(200000))\n"
                        "z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n"
                        "z.writestr('ZQ95.EXE', open(sys.argv[2], 'rb').read())\n"
                        "z.writestr('DATA/BIG.ZQF', text)\n"
                        "z.close()\n"
                        "b = bytearray(open(sys.argv[1], 'rb').read())\n"
                        "at = b.find(b'DATA/BIG.ZQF') + 40\n"
                        "b[at:at + 64] = bytes(range(64))\n"
                        "open(sys.argv[1], 'wb').write(bytes(b))\n",
                        (bad / "damaged.zip").string(), (bad / "program").string()});
             return std::vector<std::string>{(bad / "damaged.zip").string()};
         },
         {(bad / "damaged.zip").string() + " is damaged or cut short and could not be read."}},
        {"a hard link to what the archive does not hold",
         [&] {
             Tar tar;
             tar.hard_link("ZQ95.EXE", (bad / "whole" / "ZQ95.EXE").string());
             tar.write(bad / "link.tar");
             return std::vector<std::string>{(bad / "link.tar").string()};
         },
         {(bad / "link.tar").string() + " is damaged: ZQ95.EXE is a link to ",
          "which it does not hold before it."}},
        {"a 7z cut short",
         [&] {
             put(bad / "seven" / "ZQ95.EXE", whole);
             put(bad / "seven" / "DATA" / "BIG.ZQF", std::string(200000, 'q'));
             fs::remove(bad / "cut.7z");
             make_with({QZ_7Z, "a", "-bd", (bad / "cut.7z").string(),
                        (bad / "seven" / "ZQ95.EXE").string(), (bad / "seven" / "DATA").string()});
             fs::resize_file(bad / "cut.7z", fs::file_size(bad / "cut.7z") / 2);
             return std::vector<std::string>{(bad / "cut.7z").string()};
         },
         {(bad / "cut.7z").string() + " could not be read as a disc image or an archive: it is "
                                      "damaged, or it is another kind of file."}},
        {"a disc image of zeros",
         [&] {
             put(bad / "zeros.iso", std::string(1 << 16, '\0'));
             return std::vector<std::string>{(bad / "zeros.iso").string()};
         },
         {(bad / "zeros.iso").string() + " could not be read as a disc image or an archive: it "
                                         "is damaged, or it is another kind of file."}},
        // Refused at once: a pipe whose writer has gone would be read for
        // good, and neither a socket nor a character device has an end.
        {"a named pipe",
         [&] {
             EXPECT_EQ(::mkfifo((bad / "slow.tar").c_str(), 0600), 0);
             return std::vector<std::string>{(bad / "slow.tar").string()};
         },
         {(bad / "slow.tar").string() + " is a named pipe, not a folder, a disc image or an "
                                        "archive that can be read."}},
        {"a socket",
         [&] {
             const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
             sockaddr_un at{};
             at.sun_family = AF_UNIX;
             const std::string path = (bad / "game.sock").string();
             std::snprintf(at.sun_path, sizeof at.sun_path, "%s", path.c_str());
             EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << path;
             ::close(fd);
             return std::vector<std::string>{path};
         },
         {(bad / "game.sock").string() + " is a socket, not a folder, a disc image or an "
                                         "archive that can be read."}},
        {"a character device", [] { return std::vector<std::string>{"/dev/zero"}; },
         {"/dev/zero is a character device, not a folder, a disc image or an archive"}},
        // An mtree "archive" names files of this machine for the reader to
        // take: the game's program from beside it here.
        {"an mtree naming files on this machine",
         [&] {
             put(bad / "list.mtree", "#mtree\nZQ95.EXE type=file contents=" +
                                         (bad / "whole" / "ZQ95.EXE").string() + "\n");
             return std::vector<std::string>{(bad / "list.mtree").string()};
         },
         {(bad / "list.mtree").string() +
          " is not a folder, a disc image or an archive that can be read."}},
    };
    const auto user = as_a_user();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.as_user && !user) {
            std::cout << c.what << ": left out, root cannot give up its power over file modes\n";
            continue;
        }
        std::vector<std::string> args = {"import"};
        for (const std::string& source : c.make()) args.push_back(source);
        Raw r = raw_tool(args, c.as_user ? *user : std::vector<std::string>{});
        expect_protocol(r);
        EXPECT_EQ(r.code, 1) << r.out;
        ASSERT_EQ(r.last().rfind("error\t", 0), 0u) << r.out;
        for (const std::string& part : c.says)
            EXPECT_NE(r.last().find(part), std::string::npos) << part << "\n" << r.last();
        EXPECT_NE(r.last().find("Nothing was changed."), std::string::npos) << r.last();
        // The archive library's own words, where it gave any, stand on the
        // line before the sentence, never in it.
        if (r.lines.size() >= 2 && r.lines[r.lines.size() - 2].rfind("detail\t", 0) == 0) {
            const std::string words = r.lines[r.lines.size() - 2].substr(7);
            EXPECT_FALSE(words.empty());
            EXPECT_EQ(r.last().find(words), std::string::npos) << r.last();
        }
        EXPECT_NE(r.out.find("ready\t1\n"), std::string::npos);  // the good copy still counts
        EXPECT_EQ(contents(support), before);
        EXPECT_FALSE(staging_left());
    }
    for (const fs::path& path : shut) fs::permissions(path, fs::perms::owner_all);
}

// A file that is no archive at all is told in the player's words, by what
// its name claims; the library's own words come on the detail line before.
TEST_F(ZqtoolTest, AFileThatIsNoArchiveIsToldInThePlayersWords) {
    struct Case {
        const char* name;
        const char* said;
    } cases[] = {
        {"game.zip",
         " could not be read as a disc image or an archive: it is damaged, or it is another kind "
         "of file. Nothing was changed."},
        {"GAME.ISO",
         " could not be read as a disc image or an archive: it is damaged, or it is another kind "
         "of file. Nothing was changed."},
        {"notes.txt",
         " is not a folder, a disc image or an archive that can be read. Nothing was changed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = temp.path() / c.name;
        put(file, std::string(70000, 'z') + "\nnot an archive\n");
        Raw r = raw_tool({"import", file.string()});
        expect_protocol(r);
        EXPECT_EQ(r.code, 1) << r.out;
        ASSERT_GE(r.lines.size(), 2u) << r.out;
        EXPECT_EQ(r.last(), "error\t" + file.string() + c.said);
        EXPECT_EQ(r.lines[r.lines.size() - 2], "detail\tUnrecognized archive format");
    }
}

// An archive of other files (an installer, a read-me) is not the game:
// into a store without the game nothing is copied, and the answer says
// what was looked for. Once the game is there, an import may add to it (a
// second disc, a patch) without bringing the program again, but only what
// holds some of the game's files: each source is judged on its own.
TEST_F(ZqtoolTest, AnImportWithoutTheGameIsRefusedUntilTheGameIsThere) {
    fs::path other = temp.path() / "other";
    put(other / "README.TXT", "Read me.\n");
    put(other / "SETUP.EXE", program("an installer"));
    fs::path zip = temp.path() / "other.zip";
    make_with({QZ_BSDTAR, "-a", "-cf", zip.string(), "-C", other.string(), "."});
    for (const fs::path& source : {zip, other}) {
        SCOPED_TRACE(source);
        Raw r = raw_tool({"import", source.string()});
        expect_protocol(r);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.last(), "error\tNone of the game's files were found in " + source.string() +
                                " (looked for the game's program, ZQ95.EXE, ZQ95.DAT or DEMO.EXE, "
                                "at the top of each folder, disc image or archive, or in the one "
                                "folder it holds). Nothing was changed.");
        EXPECT_NE(r.out.find("any\t0\n"), std::string::npos);
        EXPECT_FALSE(fs::exists(game));
        EXPECT_FALSE(staging_left());
    }
    ASSERT_EQ(tool({"import", q(src)}).status, 0);
    const auto installed = contents(game);
    Raw r = raw_tool({"import", zip.string()});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_EQ(r.last(), "error\tNone of the game's files are in " + zip.string() +
                            ": nothing of it was copied. Nothing was changed.");
    EXPECT_EQ(contents(game), installed);

    // A patch (a file the game has) goes in beside a downloads folder,
    // which is left out whole and named: judged by its names, so a file
    // larger than the free space in it is never read nor refused for room.
    fs::path patch = temp.path() / "patch", downloads = temp.path() / "Downloads";
    put(patch / "data" / "sounds.zqf", "patched sounds");
    put(patch / "PATCH.TXT", "What the patch mends.\n");
    put(downloads / "family.mp4", "a film");
    put(downloads / "tax.pdf", "a form");
    put(downloads / "game.iso", "not looked into");
    put(downloads / "films" / "holiday.mkv", "");
    fs::resize_file(downloads / "films" / "holiday.mkv", std::uintmax_t{64} << 30);  // sparse
    Raw mixed = raw_tool({"import", patch.string(), downloads.string()});
    EXPECT_EQ(mixed.code, 0) << mixed.out;
    EXPECT_EQ(mixed.last(), "summary\tCopied 2 files; left out " + downloads.string() +
                                ", which holds none of the game's files. " + downloads.string() +
                                " holds " + (downloads / "game.iso").string() +
                                ": add that file if it is the game's disc.");
    EXPECT_EQ(slurp(game / "DATA" / "SOUNDS.ZQF"), "patched sounds");
    EXPECT_FALSE(fs::exists(game / "family.mp4"));
    EXPECT_FALSE(fs::exists(game / "tax.pdf"));
    // The same as an archive (the large file stored sparse, declaring more
    // than any of the game's files): judged by its headers, left out.
    fs::path downloads_tar = temp.path() / "Downloads.tar";
    make_with({QZ_BSDTAR, "-cf", downloads_tar.string(), "-C", downloads.string(), "."});
    Raw archived = raw_tool({"import", patch.string(), downloads_tar.string()});
    EXPECT_EQ(archived.code, 0) << archived.out;
    EXPECT_NE(archived.last().find("; left out " + downloads_tar.string() +
                                   ", which holds none of the game's files."),
              std::string::npos)
        << archived.last();
    EXPECT_FALSE(fs::exists(game / "films"));

    // The game one folder down is named; the program itself stands for its
    // folder.
    fs::remove_all(support);
    fs::path above = temp.path() / "above";
    put(above / "README.TXT", "Read me.\n");
    fs::create_directories(above);
    fs::rename(src, above / "zq");
    Raw down = raw_tool({"import", above.string()});
    EXPECT_EQ(down.code, 1);
    EXPECT_NE(down.last().find(" The game is in the folder " + (above / "zq").string() +
                               ": add that folder. Nothing was changed."),
              std::string::npos)
        << down.last();
    Raw program_file = raw_tool({"import", (above / "zq" / "ZQ95.EXE").string()});
    EXPECT_EQ(program_file.code, 0) << program_file.out;
    EXPECT_EQ(slurp(game / "ZQ95.EXE"), program("the game"));
    EXPECT_TRUE(fs::exists(game / "DATA" / "SOUNDS.ZQF"));
}

// A store the tool cannot write: the message names the folder in the way.
TEST_F(ZqtoolTest, AStoreThatCannotBeWrittenIsNamed) {
    struct Case {
        const char* what;
        std::function<void()> make;
        std::string says;
        fs::path stays;
    };
    const fs::path file = temp.path() / "a file";
    const Case cases[] = {
        {"the data folder is a file",
         [&] {
             put(file, "not a folder\n");
             ::setenv("XDG_DATA_HOME", file.c_str(), 1);
         },
         "The game files could not be copied into " + (file / "Quenfor ZQ").string() +
             ": Not a directory. Nothing was changed.",
         file},
        {"the game folder is a file",
         [&] {
             ::setenv("XDG_DATA_HOME", (temp.path() / "data").c_str(), 1);
             put(game, "not a folder\n");
         },
         "The game files could not be copied: " + game.string() +
             ": Not a directory. Nothing was changed.",
         game},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        Raw r = raw_tool({"import", src.string()});
        expect_protocol(r);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.last(), "error\t" + c.says);
        EXPECT_EQ(slurp(c.stays), "not a folder\n");
        EXPECT_FALSE(staging_left());
    }
}

// The list of copied files cannot be written at the end (a folder where its
// new version goes): every file moved in goes back, the old ones return.
TEST_F(ZqtoolTest, AnImportThatCannotFinishPutsEverythingBack) {
    ASSERT_EQ(tool({"import", q(src)}).status, 0);
    put(support / "imported.txt.part" / "in the way", "");
    const auto before = contents(support);
    fs::path update = temp.path() / "update";
    put(update / "ZQ95.EXE", program("newer"));
    put(update / "DATA" / "SOUNDS.ZQF", "newer sounds");
    put(update / "NEW" / "DEEP" / "MORE.ZQF", "more");
    Raw r = raw_tool({"import", update.string()});
    expect_protocol(r);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.last(), "error\tThe game files could not be copied: " +
                            (support / "imported.txt.part").string() +
                            ": a folder is in its place. Nothing was changed.");
    EXPECT_EQ(contents(support), before);
    EXPECT_FALSE(fs::exists(game / "NEW"));
    EXPECT_FALSE(staging_left());
}

// A program in the game folder that is damaged (cut short since) is not
// taken as ready, and the game is not started.
TEST_F(ZqtoolTest, ADamagedProgramInTheGameFolderIsNotReady) {
    ASSERT_EQ(tool({"import", q(src)}).status, 0);
    put(game / "ZQ95.EXE", program("the game").substr(0, 600));
    auto s = tool({"status"});
    EXPECT_EQ(value(s, "any"), "1");
    EXPECT_EQ(value(s, "ready"), "0");
    EXPECT_EQ(value(s, "missing"), "a whole copy of ZQ95.EXE (the one in " + game.string() +
                                       " is damaged: it is cut short at 600 bytes, where its "
                                       "sections need 1.0 kB)");
    Raw p = raw_tool({"prepare"});
    expect_protocol(p);
    EXPECT_EQ(p.code, 2);
    EXPECT_EQ(p.out.find("arg\t"), std::string::npos);
    EXPECT_EQ(p.last(), "error\tThe game's program ZQ95.EXE in " + game.string() +
                            " is damaged: it is cut short at 600 bytes, where its sections need "
                            "1.0 kB. Add the game files again.");

    // Only a program in another case where the copied one was: damaged,
    // not still needed. The list is the only copied file there is.
    fs::remove_all(game / "DATA");
    fs::remove_all(game / "Movies");
    fs::remove(game / "ZQ95.EXE");
    put(game / "zq95.exe", "This is not a program.\n");
    s = tool({"status"});
    EXPECT_EQ(value(s, "any"), "1");
    EXPECT_EQ(value(s, "missing"), "a whole copy of zq95.exe (the one in " + game.string() +
                                       " is damaged: it is not a 32-bit Windows program)");
}

// A name with a line break would end the tool's line early and start a
// forged one; such names are no Windows names and are skipped. Whatever
// the names, the answer and the list of copied files stay whole.
TEST_F(ZqtoolTest, NamesWithControlCharactersForgeNoLines) {
    Tar tar;
    tar.file("a\nnote\tINJECTED\nerror\tINJECTED", "forged");
    tar.file("b\n7\t8\t../OUTSIDE.TXT/x", "planted");
    tar.file("DATA/c\rd", "carriage return");
    tar.file("DATA/e\x7f", "delete");
    tar.file("ZQ95.EXE", program());
    fs::path archive = temp.path() / "names.tar";
    tar.write(archive);
    Raw r = raw_tool({"import", archive.string()});
    expect_protocol(r);
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out.find("INJECTED"), std::string::npos) << r.out;
    EXPECT_EQ(r.last(), "summary\tCopied 1 file; skipped 4 links, devices or unsafe names.");
    Tar one;
    one.file("f\nnote", "forged");
    one.file("ZQ95.EXE", program());
    one.write(temp.path() / "one.tar");
    EXPECT_EQ(raw_tool({"import", (temp.path() / "one.tar").string()}).last(),
              "summary\tNothing needed copying: 1 file was already there, unchanged; skipped 1 "
              "link, device or unsafe name.");
    EXPECT_EQ(tree(game), std::vector<std::string>{"ZQ95.EXE"});
    for (const std::string& line : lines_of(slurp(support / "imported.txt")))
        EXPECT_EQ(line.substr(line.rfind('\t') + 1), "ZQ95.EXE") << line;

    // A folder on disk may hold such names too; and a source's own path in
    // a message never breaks the line.
    fs::remove_all(support);
    put(src / "f\nerror\tFORGED", "forged");
    Raw f = raw_tool({"import", src.string(), (temp.path() / "gone\nerror\tFORGED").string()});
    expect_protocol(f);
    EXPECT_EQ(f.code, 1);
    EXPECT_EQ(f.out.find("\nerror\tFORGED"), std::string::npos) << f.out;
    EXPECT_NE(f.last().find("gone\xEF\xBF\xBD"
                            "error\tFORGED could not be read"),
              std::string::npos)
        << f.last();
    Raw g = raw_tool({"import", src.string()});
    expect_protocol(g);
    EXPECT_EQ(g.code, 0);
    EXPECT_EQ(tree(game),
              (std::vector<std::string>{"DATA/SOUNDS.ZQF", "Movies/intro.mov", "ZQ95.EXE"}));
}

// The list of copied files is trusted to name only files inside the game
// folder: lines naming others, and paths through a link the user made, are
// never removed; "clear" says what it removed and what it kept.
TEST_F(ZqtoolTest, ClearRemovesOnlyFilesInsideTheGameFolder) {
    ASSERT_EQ(tool({"import", q(src)}).status, 0);
    fs::path secret = outside / "SECRET.TXT";
    struct stat st;
    ASSERT_EQ(::lstat(secret.c_str(), &st), 0);
    std::string size_and_time =
        std::to_string(st.st_size) + "\t" +
        std::to_string(st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec) + "\t";
    fs::create_symlink(outside, game / "LINKED");
    std::string list = slurp(support / "imported.txt");
    for (const std::string& path :
         {fs::relative(secret, game).generic_string(), secret.string(),
          "DATA/../" + fs::relative(secret, game / "DATA").generic_string(),
          std::string("LINKED/SECRET.TXT"), std::string("LINKED\\SECRET.TXT")})
        list += size_and_time + path + "\n";
    put(support / "imported.txt", list);
    put(game / "Movies" / "intro.mov", "changed by the user");

    Raw r = raw_tool({"clear"});
    expect_protocol(r);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.last(),
              "summary\tRemoved 2 files; kept 1 file that has changed since it was copied (by the "
              "game or by you).");
    EXPECT_NE(r.out.find("any\t0\n"), std::string::npos);
    EXPECT_EQ(slurp(secret), "not the game's\n");
    EXPECT_EQ(tree(game), (std::vector<std::string>{"LINKED (link)", "Movies/intro.mov"}));
    EXPECT_FALSE(fs::exists(support / "imported.txt"));
}

// Imported again, a folder says what the import did: a file already there
// byte for byte is not "copied" again, one that is new or differs is.
TEST_F(ZqtoolTest, AnImportAgainCountsOnlyWhatChanged) {
    const fs::path disc = temp.path() / "again";
    put(disc / "ZQ95.EXE", program("the game"));
    put(disc / "DATA" / "MAP.DAT", "the map");
    ASSERT_EQ(raw_tool({"import", disc.string()}).last(), "summary\tCopied 2 files.");
    const struct {
        const char* name;
        std::function<void()> change;
        std::string summary;
    } cases[] = {
        {"unchanged", [] {}, "Nothing needed copying: 2 files were already there, unchanged."},
        {"one changed", [&] { put(disc / "DATA" / "MAP.DAT", "another map"); },
         "Copied 1 file; 1 file was already there, unchanged."},
        {"one added", [&] { put(disc / "DATA" / "NEW.DAT", "new"); },
         "Copied 1 file; 2 files were already there, unchanged."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        Raw r = raw_tool({"import", disc.string()});
        expect_protocol(r);
        EXPECT_EQ(r.code, 0) << r.out;
        EXPECT_EQ(r.last(), "summary\t" + c.summary);
    }
    EXPECT_EQ(slurp(game / "DATA" / "MAP.DAT"), "another map");
}

// A hard-linked file is stored once with one name, the other names being
// links to it: each name gets its own plain copy, in every format that has
// them. A link to an entry the archive does not hold first is refused.
TEST_F(ZqtoolTest, HardLinkedEntriesAreCopiedUnderEachName) {
    fs::path linked = temp.path() / "linked";
    put(linked / "GAME" / "hard", program("linked"));
    fs::create_hard_link(linked / "GAME" / "hard", linked / "GAME" / "ZQ95.EXE");
    put(linked / "GAME" / "OTHER.TXT", "other");
    struct Case {
        const char* name;
        std::vector<std::string> make;  // {} around the archive's path
    } cases[] = {
        {"linked.tar", {QZ_BSDTAR, "-cf", "{}", "-C", linked.string(), "GAME"}},
        {"linked.cpio",
         {QZ_BSDTAR, "--format", "newc", "-cf", "{}", "-C", linked.string(), "GAME"}},
        {"linked-odc.cpio",
         {QZ_BSDTAR, "--format", "odc", "-cf", "{}", "-C", linked.string(), "GAME"}},
        {"linked.iso", {QZ_XORRISO, "-as", "mkisofs", "-quiet", "-R", "-o", "{}", linked.string()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(support);
        fs::path archive = made_archive(c.name, c.make);
        Raw r = raw_tool({"import", archive.string()});
        expect_protocol(r);
        EXPECT_EQ(r.code, 0) << r.out;
        EXPECT_EQ(r.last(), "summary\tCopied 3 files.");
        EXPECT_NE(r.out.find("ready\t1\n"), std::string::npos);
        EXPECT_EQ(tree(game), (std::vector<std::string>{"OTHER.TXT", "ZQ95.EXE", "hard"}));
        for (const char* name : {"ZQ95.EXE", "hard"}) {
            struct stat st;
            ASSERT_EQ(::lstat((game / name).c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_nlink, 1u) << name;
            EXPECT_EQ(slurp(game / name), program("linked")) << name;
        }
    }

    fs::remove_all(support);
    Tar tar;
    tar.hard_link("ZQ95.EXE", "LATER.EXE");
    tar.file("LATER.EXE", program());
    tar.write(temp.path() / "early.tar");
    Raw r = raw_tool({"import", (temp.path() / "early.tar").string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.last(), "error\t" + (temp.path() / "early.tar").string() +
                            " is damaged: ZQ95.EXE is a link to LATER.EXE, which it does not "
                            "hold before it. Nothing was changed.");
    EXPECT_FALSE(fs::exists(game));
}

// The launcher's own folders are never a source, however they are named:
// the game folder (its saves would become copied files, and "clear" would
// remove them), what lies inside the launcher's folder, and a folder that
// holds it (a home folder: the store would be copied into itself). Each is
// refused with its path and why, and nothing is copied or listed.
TEST_F(ZqtoolTest, TheLaunchersOwnFoldersAreRefusedAsSources) {
    const std::string why =
        ", where it keeps the copied game files and your saved games: add the game from its "
        "disc, a disc image, an archive or the folder it is installed in. Nothing was changed.";
    struct Case {
        const char* what;
        std::function<std::string()> source;  // made, with the store in place
        std::string says;                     // before `why`; {} for the source itself
    };
    const fs::path away = temp.path() / "away";
    const Case cases[] = {
        {"the game folder", [&] { return game.string(); }, "{} is the launcher's game folder"},
        {"the game folder by a link",
         [&] {
             fs::create_symlink(game, temp.path() / "linked");
             return (temp.path() / "linked").string();
         },
         "{} is the launcher's game folder"},
        // ".." after a link leads up from where the link leads.
        {"the game folder by a link and \"..\"",
         [&] {
             fs::create_symlink(game / "DATA", temp.path() / "linked");
             return (temp.path() / "linked" / "..").string();
         },
         "{} is the launcher's game folder"},
        {"a folder inside the game folder", [&] { return (game / "SAVE").string(); },
         "{} is inside the launcher's game folder " + game.string()},
        {"a disc image inside the launcher's folder",
         [&] {
             put(support / "disc.iso", "an image");
             return (support / "disc.iso").string();
         },
         "{} is inside the launcher's own folder " + support.string()},
        {"the launcher's folder", [&] { return support.string(); },
         "{} is the launcher's own folder"},
        {"a folder that holds the launcher's folder",
         [&] { return (temp.path() / "data").string(); },
         "{} holds the launcher's own folder " + support.string()},
        {"a home folder that holds it all", [&] { return temp.path().string(); },
         "{} holds the launcher's own folder " + support.string()},
        // The game folder put elsewhere by a link the user made.
        {"a folder that holds the game folder's real place",
         [&] {
             fs::rename(game, away / "Game");
             fs::create_symlink(away / "Game", game);
             return away.string();
         },
         "{} holds the launcher's game folder " + game.string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(support);
        fs::remove_all(away);
        fs::remove(temp.path() / "linked");
        fs::create_directories(away);
        ASSERT_EQ(tool({"import", q(src)}).status, 0);
        put(game / "SAVE" / "GAME01.SAV", "a saved game");
        const std::string source = c.source();
        const auto before = contents(support);
        const std::string list = slurp(support / "imported.txt");
        Raw r = raw_tool({"import", source});
        expect_protocol(r);
        EXPECT_EQ(r.code, 1) << r.out;
        std::string says = c.says;
        says.replace(says.find("{}"), 2, source);
        EXPECT_EQ(r.last(), "error\t" + says + why);
        EXPECT_EQ(r.out.find("progress\t"), std::string::npos) << "nothing is read";
        EXPECT_NE(r.out.find("ready\t1\n"), std::string::npos);
        EXPECT_EQ(contents(support), before);
        EXPECT_EQ(slurp(support / "imported.txt"), list);
        EXPECT_FALSE(staging_left());
    }
}

// A second import of a source, or a patch: the copies still as they were
// copied are replaced, a file the game changed or made (a save, its
// settings) stays the player's, and the summary names it. A program gone
// bad is no one's to keep: the player is told to add the files again.
TEST_F(ZqtoolTest, ASecondImportKeepsWhatTheGameChangedOrMade) {
    put(src / "SAVEGAME.002", "the save the source came with");
    put(src / "ZQ95.INI", "[Options]\nSpeed=3\n");
    ASSERT_EQ(tool({"import", q(src)}).status, 0);
    put(game / "SAVEGAME.002", "the player's progress");    // changed by the game
    put(game / "ZQ95.INI", "[Options]\nSpeed=5\n");         // changed by the game
    put(game / "SAVE" / "GAME01.SAV", "made by the game");  // never copied
    fs::remove(game / "Movies" / "intro.mov");              // removed by the player
    fs::path update = temp.path() / "update";
    put(update / "ZQ95.EXE", program("patched"));
    put(update / "SAVEGAME.002", "the save the source came with");
    put(update / "ZQ95.INI", "[Options]\nSpeed=3\n");
    put(update / "SAVE" / "GAME01.SAV", "the source's save");
    put(update / "DATA" / "SOUNDS.ZQF", "newer sounds");
    put(update / "Movies" / "intro.mov", "moving pictures");
    Raw r = raw_tool({"import", update.string()});
    expect_protocol(r);
    EXPECT_EQ(r.code, 0) << r.out;
    // Who changed a copied file is not known; a file never copied is the
    // game folder's own.
    EXPECT_EQ(r.last(),
              "summary\tCopied 3 files; kept 2 files that have changed since they were copied (by "
              "the game or by you): SAVEGAME.002, ZQ95.INI; kept 1 file that the game folder "
              "already had, different from the source's: SAVE/GAME01.SAV.");
    EXPECT_EQ(slurp(game / "ZQ95.EXE"), program("patched"));
    EXPECT_EQ(slurp(game / "DATA" / "SOUNDS.ZQF"), "newer sounds");
    EXPECT_EQ(slurp(game / "Movies" / "intro.mov"), "moving pictures");
    EXPECT_EQ(slurp(game / "SAVEGAME.002"), "the player's progress");
    EXPECT_EQ(slurp(game / "ZQ95.INI"), "[Options]\nSpeed=5\n");
    EXPECT_EQ(slurp(game / "SAVE" / "GAME01.SAV"), "made by the game");
    for (const std::string& line : lines_of(slurp(support / "imported.txt")))
        EXPECT_NE(line.substr(line.rfind('\t') + 1), "SAVE/GAME01.SAV") << "never listed";

    // Nothing but the player's files: nothing copied, and nothing failed.
    fs::path saves = temp.path() / "saves";
    put(saves / "SAVEGAME.002", "old");
    Raw only = raw_tool({"import", saves.string()});
    EXPECT_EQ(only.code, 0) << only.out;
    EXPECT_EQ(only.last(),
              "summary\tNothing needed copying; kept 1 file that has changed since it was copied "
              "(by the game or by you): SAVEGAME.002.");
    EXPECT_EQ(slurp(game / "SAVEGAME.002"), "the player's progress");

    // Many kept: the first names and how many more.
    fs::path many = temp.path() / "many";
    for (char c = 'A'; c <= 'G'; ++c) {
        put(many / (std::string("SAVE") + c + ".SAV"), "the source's");
        put(game / (std::string("SAVE") + c + ".SAV"), "the player's");
    }
    Raw more = raw_tool({"import", many.string()});
    EXPECT_EQ(more.last(),
              "summary\tNothing needed copying; kept 7 files that the game folder already had, "
              "different from the source's: SAVEA.SAV, SAVEB.SAV, SAVEC.SAV, SAVED.SAV, "
              "SAVEE.SAV and 2 more.");

    // A program cut short since it was copied is replaced.
    put(game / "ZQ95.EXE", program("patched").substr(0, 600));
    Raw again = raw_tool({"import", update.string()});
    EXPECT_EQ(again.code, 0) << again.out;
    EXPECT_EQ(slurp(game / "ZQ95.EXE"), program("patched"));
    EXPECT_NE(again.out.find("ready\t1\n"), std::string::npos) << again.out;

    // Remove then keeps every file of the player's.
    ASSERT_EQ(tool({"clear"}).status, 0);
    std::vector<std::string> left = tree(game);
    for (const char* players : {"SAVE/GAME01.SAV", "SAVEGAME.002", "ZQ95.INI", "SAVEA.SAV"})
        EXPECT_NE(std::find(left.begin(), left.end(), players), left.end()) << players;
    EXPECT_FALSE(fs::exists(game / "ZQ95.EXE"));
}

// zqtool run to its end with args, told to stop at a step of its move
// (ZQTOOL_STOP_AT_STEP: "N" kills itself there).
struct StoppedRun {
    bool ran = false;  // false: not started, error says why
    std::string out;
    ChildEnd end;
    int error = 0;
};
StoppedRun run_stopped_at(const std::string& step, const std::vector<std::string>& args) {
    StoppedRun r;
    ::setenv("ZQTOOL_STOP_AT_STEP", step.c_str(), 1);
    r.ran = run_child(ZQTOOL_PROGRAM, args, &r.out, &r.end, &r.error);
    ::unsetenv("ZQTOOL_STOP_AT_STEP");
    return r;
}

// A folder on a second file system (/dev/shm) apart from `beside`'s, where
// there is one; path is empty otherwise.
struct SecondFileSystem {
    explicit SecondFileSystem(const fs::path& beside) {
        struct stat here, shm;
        if (::stat(beside.c_str(), &here) == 0 && ::stat("/dev/shm", &shm) == 0 &&
            here.st_dev != shm.st_dev && ::access("/dev/shm", W_OK) == 0) {
            std::string pattern = "/dev/shm/zqtool_test_XXXXXX";
            if (::mkdtemp(pattern.data())) path = pattern;
        }
    }
    // The store made afresh, its game folder a link to a folder here.
    void hold_game(const fs::path& support, const fs::path& game) const {
        fs::remove_all(path / "Game");
        fs::create_directories(path / "Game");
        fs::create_directories(support);
        fs::create_symlink(path / "Game", game);
    }
    ~SecondFileSystem() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
    fs::path path;
};

// The tool killed at every step of its move into the game folder: the
// next "sweep" ends the move if the list was written and undoes it if not.
// Either way the game folder and the list agree, no file of the tool's
// stays, and the player's files are as they were.
TEST_F(ZqtoolTest, AMoveKilledAtEveryStepIsEndedOrUndoneBySweep) {
    SecondFileSystem shm(temp.path());
    fs::path update = temp.path() / "update";
    put(update / "ZQ95.EXE", program("newer"));
    put(update / "DATA" / "SOUNDS.ZQF", "newer sounds");
    put(update / "NEW" / "DEEP" / "MORE.ZQF", "more");
    put(update / "Movies" / "intro.mov", "the update's");      // changed by the player: kept
    put(update / "SAVE" / "GAME01.SAV", "the update's save");  // made by the game: kept
    const std::set<std::string> players = {"Movies/intro.mov", "SAVE/GAME01.SAV"};

    struct Case {
        const char* what;
        bool other_file_system;
        bool list_blocked;  // the list cannot be written: the move is undone
    };
    const Case cases[] = {
        {"into the game folder", false, false},
        {"the list cannot be written", false, true},
        {"into a game folder on another file system", true, false},
    };
    auto set_up = [&](const Case& c) {
        fs::remove_all(support);
        if (c.other_file_system) shm.hold_game(support, game);
        ASSERT_EQ(tool({"import", q(src)}).status, 0);
        put(game / "Movies" / "intro.mov", "changed by the player");
        put(game / "SAVE" / "GAME01.SAV", "made by the game");
        if (c.list_blocked) put(support / "imported.txt.part" / "in the way", "");
    };
    auto listed = [&] {
        std::map<std::string, std::string> out;  // path -> size and time
        for (const std::string& line : lines_of(slurp(support / "imported.txt"))) {
            size_t tab = line.rfind('\t');
            out[line.substr(tab + 1)] = line.substr(0, tab);
        }
        return out;
    };
    // Every listed file is there as it was copied (or is the player's), and
    // every file there is listed (or the player's).
    auto expect_agreement = [&] {
        auto list = listed();
        for (const auto& [path, size_and_time] : list) {
            if (players.count(path)) continue;
            struct stat st;
            ASSERT_EQ(::lstat((game / path).c_str(), &st), 0) << path;
            EXPECT_EQ(std::to_string(st.st_size) + "\t" +
                          std::to_string(st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec),
                      size_and_time)
                << path;
        }
        for (const std::string& path : tree(game))
            EXPECT_TRUE(list.count(path) || players.count(path)) << path << " is not listed";
        std::error_code ec;
        for (const fs::path& root : {support, game})
            for (auto it = fs::recursive_directory_iterator(root, ec);
                 !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
                std::string name = it->path().filename().string();
                EXPECT_NE(name.rfind(".zqtool-", 0), 0u) << it->path();
                EXPECT_NE(name, "imported.journal") << it->path();
            }
        EXPECT_FALSE(fs::exists(support / "imported.journal.part"));
        EXPECT_FALSE(staging_left());
        EXPECT_EQ(slurp(game / "Movies" / "intro.mov"), "changed by the player");
        EXPECT_EQ(slurp(game / "SAVE" / "GAME01.SAV"), "made by the game");
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.other_file_system && shm.path.empty()) {
            ADD_FAILURE() << "no second file system";  // the row needs /dev/shm apart from /tmp
            continue;
        }
        set_up(c);
        const auto before = contents(game);
        auto after = before;
        if (!c.list_blocked) {
            after["ZQ95.EXE"] = program("newer");
            after["DATA/SOUNDS.ZQF"] = "newer sounds";
            after["NEW/DEEP/MORE.ZQF"] = "more";
        }
        bool undone = false, finished = false;
        for (int step = 1;; ++step) {
            SCOPED_TRACE("killed at step " + std::to_string(step));
            set_up(c);
            const StoppedRun r = run_stopped_at(std::to_string(step), {"import", update.string()});
            ASSERT_TRUE(r.ran) << std::strerror(r.error);
            const bool killed = r.end.by_signal && r.end.code == SIGKILL;
            AppModel::ToolAnswer swept;
            if (killed) {
                swept = tool({"sweep"});
                EXPECT_EQ(swept.status, 0);
            } else {
                EXPECT_EQ(r.end.code, c.list_blocked ? 1 : 0) << r.out;
            }
            expect_agreement();
            const auto now = contents(game);
            EXPECT_TRUE(now == before || now == after);
            // The sweep says when the stopped import had in fact copied it all.
            if (killed) {
                EXPECT_EQ(value(swept, "summary"),
                          now == after && !c.list_blocked
                              ? "The import that was stopped had already copied all its files: "
                                "they are in place."
                              : "<none>");
            }
            (now == after && !c.list_blocked ? finished : undone) = true;
            if (!killed) {
                EXPECT_EQ(now, after);
                break;
            }
            ASSERT_LT(step, 100) << "the move never ends";
        }
        EXPECT_TRUE(undone);
        if (!c.list_blocked) {
            EXPECT_TRUE(finished) << "a kill after the list was written";
        }
    }
}

// A tool caught in its move (stopped, not dead) keeps its journal: another
// launcher's "sweep" leaves it, another import or "clear" is refused. When
// it goes on, its move ends well; when it is killed, the next "sweep" undoes
// the move even before the dead tool's parent has reaped it.
TEST_F(ZqtoolTest, AMoveUnderWayIsLeftToItsTool) {
    fs::path update = temp.path() / "update";
    put(update / "ZQ95.EXE", program("newer"));
    put(update / "NEW" / "MORE.ZQF", "more");
    struct Case {
        const char* what;
        int then;  // the signal the stopped tool gets
    };
    const Case cases[] = {{"the tool goes on", SIGCONT}, {"the tool is killed", SIGKILL}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(support);
        ASSERT_EQ(tool({"import", q(src)}).status, 0);
        const auto before = contents(game);
        ::setenv("ZQTOOL_STOP_AT_STEP", "3:stop", 1);
        Child child =
            start_child(ZQTOOL_PROGRAM, {"import", update.string()}, {ChildOutput::pipe_and_null});
        ::unsetenv("ZQTOOL_STOP_AT_STEP");
        ASSERT_GT(child.pid, 0);
        siginfo_t info{};
        ASSERT_EQ(::waitid(P_PID, child.pid, &info, WSTOPPED), 0);
        ASSERT_TRUE(fs::exists(support / "imported.journal"));
        const auto during = contents(support);

        // The stopped tool holds the game lock: every command that would
        // change the game files is refused in its name.
        for (const char* command : {"sweep", "import", "clear"}) {
            SCOPED_TRACE(command);
            std::vector<std::string> args{command};
            if (std::string(command) == "import") args.push_back(src.string());
            Raw r = raw_tool(args);
            EXPECT_EQ(r.code, 1);
            EXPECT_EQ(r.last(), "error\tA zqtool command is changing the game files.");
            EXPECT_EQ(contents(support), during);
        }
        // "status" ends nothing under it.
        EXPECT_EQ(tool({"status"}).status, 0);
        EXPECT_EQ(contents(support), during);

        ::kill(child.pid, c.then);
        std::string out;
        char buffer[4096];
        for (ssize_t n; (n = ::read(child.output, buffer, sizeof buffer)) > 0;)
            out.append(buffer, n);
        ::close(child.output);
        if (c.then == SIGKILL) {
            // Dead, and not yet reaped.
            info = {};
            ASSERT_EQ(::waitid(P_PID, child.pid, &info, WEXITED | WNOWAIT), 0);
            EXPECT_EQ(tool({"sweep"}).status, 0);
            EXPECT_EQ(contents(game), before);
        }
        ChildEnd end = reap_child(-1, child.pid);
        if (c.then == SIGCONT) {
            EXPECT_FALSE(end.by_signal);
            EXPECT_EQ(end.code, 0) << out;
            EXPECT_EQ(slurp(game / "ZQ95.EXE"), program("newer"));
            EXPECT_EQ(slurp(game / "NEW" / "MORE.ZQF"), "more");
        }
        EXPECT_FALSE(fs::exists(support / "imported.journal"));
        EXPECT_FALSE(fs::exists(game / "NEW") && c.then == SIGKILL);
    }
}

// Asked to stop (the terminate signal) at every step of its move into the
// game folder, the tool takes the whole import back through the move's own
// undo until the list names the new files: no answer, and the game folder
// and the list byte for byte as before, the player's files among them.
// Asked once the list is written, the import is done and says so.
TEST_F(ZqtoolTest, AStopDuringTheMoveTakesTheImportBack) {
    SecondFileSystem shm(temp.path());
    fs::path update = temp.path() / "update";
    put(update / "ZQ95.EXE", program("newer"));
    put(update / "DATA" / "SOUNDS.ZQF", big + "newer");
    put(update / "NEW" / "DEEP" / "MORE.ZQF", "more");
    put(update / "SAVE" / "GAME01.SAV", "the update's save");
    const bool other_file_systems[] = {false, true};
    for (bool other_file_system : other_file_systems) {
        SCOPED_TRACE(other_file_system ? "a game folder on another file system"
                                       : "into the game folder");
        if (other_file_system && shm.path.empty()) {
            ADD_FAILURE() << "no second file system";
            continue;
        }
        bool taken_back = false, done = false;
        for (int step = 1;; ++step) {
            SCOPED_TRACE("stopped at step " + std::to_string(step));
            fs::remove_all(support);
            if (other_file_system) shm.hold_game(support, game);
            ASSERT_EQ(tool({"import", q(src)}).status, 0);
            put(game / "SAVE" / "GAME01.SAV", "made by the game");
            const auto before = contents(support);
            const auto game_before = contents(game);

            ::setenv("ZQTOOL_STOP_AT_STEP", (std::to_string(step) + ":stop").c_str(), 1);
            Child child = start_child(ZQTOOL_PROGRAM, {"import", update.string()},
                                      {ChildOutput::pipe_and_null});
            ::unsetenv("ZQTOOL_STOP_AT_STEP");
            ASSERT_GT(child.pid, 0);
            siginfo_t info{};
            ASSERT_EQ(::waitid(P_PID, child.pid, &info, WSTOPPED | WEXITED | WNOWAIT), 0);
            const bool stopped = info.si_code == CLD_STOPPED;
            if (stopped) {
                ::kill(child.pid, SIGTERM);
                ::kill(child.pid, SIGCONT);
            }
            std::string out;
            char buffer[4096];
            for (ssize_t n; (n = ::read(child.output, buffer, sizeof buffer)) > 0;)
                out.append(buffer, n);
            ::close(child.output);
            ChildEnd end = reap_child(-1, child.pid);
            EXPECT_FALSE(end.by_signal);
            bool answered = false;
            for (const auto& [k, v] : AppModel::parse(QString::fromStdString(out)))
                answered |= k != "progress";
            if (answered) {
                EXPECT_EQ(end.code, 0) << out;
                EXPECT_NE(out.find("summary\tCopied 3 files; kept 1 file"), std::string::npos)
                    << out;
                EXPECT_EQ(slurp(game / "NEW" / "DEEP" / "MORE.ZQF"), "more");
                done = true;
            } else {
                EXPECT_EQ(end.code, 143) << out;
                EXPECT_EQ(contents(support), before);
                EXPECT_EQ(contents(game), game_before);
                taken_back = true;
            }
            EXPECT_EQ(slurp(game / "SAVE" / "GAME01.SAV"), "made by the game");
            EXPECT_FALSE(fs::exists(support / "imported.journal"));
            EXPECT_FALSE(staging_left());
            for (const std::string& name : tree(game))
                EXPECT_EQ(name.find(".zqtool-"), std::string::npos);
            if (!stopped) break;
            ASSERT_LT(step, 100) << "the move never ends";
        }
        EXPECT_TRUE(taken_back);
        EXPECT_TRUE(done) << "a stop after the list was written";
    }
}

}  // namespace
}  // namespace launcher_test

namespace launcher_test {
namespace {

// Every name under root folded as the game folds it: no two may meet.
std::vector<std::string> case_twins(const fs::path& root) {
    std::map<std::string, std::string> seen;
    std::vector<std::string> twins;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::string rel = it->path().lexically_relative(root).generic_string();
        std::string folded = rel;
        for (char& c : folded) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        auto [at, fresh] = seen.emplace(folded, rel);
        if (!fresh) twins.push_back(at->second + " and " + rel);
    }
    return twins;
}

// The game's drive takes names without regard to case: an import relates
// a source's names to the game folder's and the list's the same way. The
// game folder's spelling stays; what the game or the player changed or
// made is kept under any spelling; a copied, unchanged file is replaced in
// its place.
TEST_F(ZqtoolTest, NamesAreTheGamesWithoutRegardToCase) {
    struct Case {
        const char* what;
        std::map<std::string, std::string> players;  // written into the game folder first
        std::map<std::string, std::string> source;   // the second import's
        std::map<std::string, std::string> after;    // what the game folder then holds of these
        const char* kept;                            // the summary's kept names, or ""
    };
    const Case cases[] = {
        {"a save of the player's and an old install's",
         {{"SAVEGAME.000", "the player's"}},
         {{"savegame.000", "the old install's"}},
         {{"SAVEGAME.000", "the player's"}},
         "SAVEGAME.000"},
        {"settings the game changed",
         {{"ZQ95.INI", "[Options]\nSpeed=5\n"}},
         {{"zq95.ini", "[Options]\nSpeed=3\n"}},
         {{"ZQ95.INI", "[Options]\nSpeed=5\n"}},
         "ZQ95.INI"},
        {"a folder of saves in another case",
         {{"SAVE/GAME01.SAV", "the player's"}},
         {{"save/game01.sav", "the old install's"},
          {"save/new.dat", "new"},
          {"zq95.ini", "[Options]\nSpeed=3\n"}},
         {{"SAVE/GAME01.SAV", "the player's"}, {"SAVE/new.dat", "new"}},
         "SAVE/GAME01.SAV"},
        {"copied files in another case are replaced in their places",
         {},
         {{"data/sounds.zqf", "newer sounds"}, {"zq95.ini", "[Options]\nSpeed=4\n"}},
         {{"DATA/SOUNDS.ZQF", "newer sounds"}, {"ZQ95.INI", "[Options]\nSpeed=4\n"}},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(support);
        put(src / "ZQ95.INI", "[Options]\nSpeed=3\n");
        ASSERT_EQ(tool({"import", q(src)}).status, 0);
        for (const auto& [rel, text] : c.players) put(game / rel, text);
        fs::path old = temp.path() / "old";
        fs::remove_all(old);
        for (const auto& [rel, text] : c.source) put(old / rel, text);
        Raw r = raw_tool({"import", old.string()});
        EXPECT_EQ(r.code, 0) << r.out;
        if (*c.kept) {
            EXPECT_NE(r.last().find("; kept 1 file that "), std::string::npos) << r.last();
            EXPECT_NE(r.last().find(std::string(": ") + c.kept + "."), std::string::npos)
                << r.last();
        } else {
            EXPECT_EQ(r.last().find("kept"), std::string::npos) << r.last();
        }
        for (const auto& [rel, text] : c.after) EXPECT_EQ(slurp(game / rel), text) << rel;
        EXPECT_EQ(case_twins(game), std::vector<std::string>{});
        // The list names each file once, as it is spelled on disk.
        for (const std::string& line : lines_of(slurp(support / "imported.txt"))) {
            std::string rel = line.substr(line.rfind('\t') + 1);
            EXPECT_TRUE(fs::is_regular_file(game / rel)) << rel;
        }
        EXPECT_EQ(tool({"status"}).lines.empty(), false);
    }

    // Two sources of one import that differ only in case: one file, the
    // later source's, under the first source's name.
    fs::remove_all(support);
    fs::path second = temp.path() / "second";
    put(second / "zq95.exe", program("the second's"));
    put(second / "data" / "sounds.zqf", "the second's sounds");
    Raw both = raw_tool({"import", src.string(), second.string()});
    EXPECT_EQ(both.code, 0) << both.out;
    EXPECT_EQ(slurp(game / "ZQ95.EXE"), program("the second's"));
    EXPECT_EQ(slurp(game / "DATA" / "SOUNDS.ZQF"), "the second's sounds");
    EXPECT_EQ(case_twins(game), std::vector<std::string>{});

    // Remove finds a copied file whatever its spelling now.
    fs::rename(game / "Movies" / "intro.mov", game / "Movies" / "INTRO.MOV");
    ASSERT_EQ(tool({"clear"}).status, 0);
    EXPECT_FALSE(fs::exists(game / "Movies"));
}

}  // namespace
}  // namespace launcher_test

namespace launcher_test {
namespace {

// Runs the tool and waits for it under the test's deadline only: a tool
// that hangs is killed and the test fails, instead of waiting for ever.
struct Bounded {
    bool ended = false;
    ChildEnd end;
    std::string out;
};
Bounded bounded_tool(const std::vector<std::string>& args,
                     const std::vector<std::string>& before = {}) {
    Bounded b;
    std::vector<std::string> argv = before;
    argv.push_back(ZQTOOL_PROGRAM);
    argv.insert(argv.end(), args.begin(), args.end());
    Child child = start_child(argv[0], {argv.begin() + 1, argv.end()}, {ChildOutput::pipe_and_null});
    EXPECT_GT(child.pid, 0);
    if (child.pid <= 0) return b;
    ::fcntl(child.output, F_SETFL, O_NONBLOCK);
    char buffer[4096];
    b.ended = wait_until([&] {
        for (ssize_t n; (n = ::read(child.output, buffer, sizeof buffer)) > 0;)
            b.out.append(buffer, static_cast<size_t>(n));
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) ==
                   0 &&
               info.si_pid == child.pid;
    });
    if (!b.ended) ::kill(child.pid, SIGKILL);
    for (ssize_t n; (n = ::read(child.output, buffer, sizeof buffer)) > 0;)
        b.out.append(buffer, static_cast<size_t>(n));
    ::close(child.output);
    b.end = reap_child(-1, child.pid);
    return b;
}

// The list, the journal and their part files are the tool's own: a named
// pipe, a folder or a link in their place makes no command wait, follows
// no link, and is named; the commands that tidy set it aside.
TEST_F(ZqtoolTest, TheToolsOwnFilesAreOnlyFiles) {
    const char* const names[] = {"imported.txt", "imported.journal", "imported.txt.part",
                                 "imported.journal.part"};
    enum Kind { pipe, folder, link };
    const std::pair<Kind, const char*> kinds[] = {
        {pipe, "a named pipe"}, {folder, "a folder"}, {link, "a link"}};
    const char* const commands[] = {"status", "import", "clear", "sweep", "prepare"};
    fs::path update = temp.path() / "update";
    put(update / "ZQ95.EXE", program("newer"));
    put(update / "DATA" / "SOUNDS.ZQF", "newer sounds");
    for (const char* name : names) {
        for (const auto& [kind, said] : kinds) {
            for (const char* command : commands) {
                SCOPED_TRACE(std::string(name) + " is " + said + ", then " + command);
                fs::remove_all(support);
                ASSERT_EQ(tool({"import", q(src)}).status, 0);
                fs::path at = support / name;
                fs::remove(at);
                if (kind == pipe) {
                    ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0);
                }
                if (kind == folder) put(at / "in the way", "");
                if (kind == link) fs::create_symlink(outside / "SECRET.TXT", at);
                std::vector<std::string> args{command};
                if (std::string(command) == "import") args.push_back(update.string());
                Bounded b = bounded_tool(args);
                ASSERT_TRUE(b.ended) << "the tool hung";
                EXPECT_FALSE(b.end.by_signal);
                Raw r;
                r.out = b.out;
                r.lines = lines_of(b.out);
                expect_protocol(r);
                EXPECT_EQ(slurp(outside / "SECRET.TXT"), "not the game's\n");
                if (std::string(command) == "import") {
                    // It goes in, or it names what is in the way.
                    if (b.end.code != 0) {
                        EXPECT_NE(r.last().find(at.string()), std::string::npos) << r.last();
                    }
                    continue;
                }
                if (std::string(command) == "clear" && std::string(name) == "imported.txt") {
                    EXPECT_EQ(b.end.code, 0) << b.out;  // set aside first: nothing was listed
                }
                EXPECT_NE(b.out.find("note\t" + at.string() + " was " + said), std::string::npos)
                    << b.out;
                EXPECT_TRUE(odd_kind(at).empty()) << odd_kind(at);
                EXPECT_TRUE(
                    fs::exists(fs::symlink_status(support / (std::string(name) + ".not-a-file"))));
            }
        }
    }
}

// A tool killed at random moments of its import, 200 times: each time the
// next "status" leaves no part file and no staging folder, the game
// folder and the list agree, and the player's files are as they were.
TEST_F(ZqtoolTest, TwoHundredKillsLeaveNothingBehind) {
    big.clear();
    put(src / "DATA" / "SOUNDS.ZQF", "sounds");
    ASSERT_EQ(tool({"import", q(src)}).status, 0);
    const std::map<std::string, std::string> players = {
        {"SAVEGAME.000", "the player's first save"},
        {"SAVE/GAME01.SAV", "made by the game"},
    };
    for (const auto& [rel, text] : players) put(game / rel, text);
    fs::path updates[2] = {temp.path() / "one", temp.path() / "two"};
    for (int i = 0; i < 2; ++i) {
        const std::string mark = i ? "two" : "one";
        put(updates[i] / "ZQ95.EXE", program(mark));
        put(updates[i] / "data" / "sounds.zqf", "sounds " + mark);
        put(updates[i] / "NEW" / (mark + ".ZQF"), mark);
        put(updates[i] / "savegame.000", "an old install's save");
        put(updates[i] / "save" / "game01.sav", "an old install's");
    }
    std::mt19937 random(46);
    for (int kill = 0; kill < 200; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        const fs::path& update = updates[kill % 2];
        if (kill % 2 == 0) {
            // Killed by itself at one of its move's steps.
            const StoppedRun r =
                run_stopped_at(std::to_string(1 + random() % 24), {"import", update.string()});
            ASSERT_TRUE(r.ran) << std::strerror(r.error);
        } else {
            // Killed from outside after a moment of its run.
            Child child = start_child(ZQTOOL_PROGRAM, {"import", update.string()},
                                      {ChildOutput::pipe_and_null});
            ASSERT_GT(child.pid, 0);
            ::usleep(static_cast<useconds_t>(random() % 20000));
            ::kill(child.pid, SIGKILL);
            char buffer[4096];
            while (::read(child.output, buffer, sizeof buffer) > 0) {
            }
            ::close(child.output);
            reap_child(-1, child.pid);
        }
        ASSERT_EQ(tool({"status"}).status, 0);
        for (const auto& [rel, text] : players) ASSERT_EQ(slurp(game / rel), text) << rel;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(support, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            const std::string leaf = it->path().filename().string();
            ASSERT_EQ(leaf.find(".part"), std::string::npos) << it->path();
            ASSERT_NE(leaf.rfind(".zqtool-", 0), 0u) << it->path();
            ASSERT_NE(leaf.rfind(".import-", 0), 0u) << it->path();
            ASSERT_NE(leaf, "imported.journal") << it->path();
        }
        std::set<std::string> listed;
        for (const std::string& line : lines_of(slurp(support / "imported.txt"))) {
            std::string rel = line.substr(line.rfind('\t') + 1);
            ASSERT_TRUE(fs::is_regular_file(game / rel)) << rel << " is listed, not there";
            listed.insert(rel);
        }
        for (const std::string& rel : tree(game))
            ASSERT_TRUE(listed.count(rel) || players.count(rel)) << rel << " is not listed";
        ASSERT_EQ(case_twins(game), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace launcher_test

namespace launcher_test {
namespace {

// A repair: a plain import keeps the copied files the game or the player
// changed and names them; with --replace-changed those, and only those,
// are replaced, each first moved to Replaced/<date>/ beside the game
// folder. A repair killed at any step loses none of them.
TEST_F(ZqtoolTest, ARepairReplacesOnlyChangedCopiesAndKeepsThemAside) {
    put(src / "ZQ95.INI", "[Options]\nSpeed=3\n");
    put(src / "SAVEGAME.002", "the source's save");
    ASSERT_EQ(tool({"import", q(src)}).status, 0);
    auto damage = [&] {
        put(game / "ZQ95.INI", "[Options]\nSpeed=5\n");
        put(game / "DATA" / "SOUNDS.ZQF", "damaged");
        put(game / "SAVE" / "GAME01.SAV", "made by the game");
    };
    damage();
    fs::path update = temp.path() / "update";
    put(update / "zq95.ini", "[Options]\nSpeed=3\n");
    put(update / "DATA" / "SOUNDS.ZQF", big);
    put(update / "SAVE" / "GAME01.SAV", "the source's");
    Raw plain = raw_tool({"import", update.string()});
    EXPECT_EQ(plain.code, 0) << plain.out;
    std::vector<std::string> changed;
    for (const std::string& line : plain.lines)
        if (line.rfind("changed\t", 0) == 0) changed.push_back(line.substr(8));
    EXPECT_EQ(changed, (std::vector<std::string>{"DATA/SOUNDS.ZQF", "ZQ95.INI"}));

    const auto before = contents(game);
    Raw repair = raw_tool({"import", "--replace-changed", update.string()});
    EXPECT_EQ(repair.code, 0) << repair.out;
    const fs::path replaced = support / "Replaced";
    ASSERT_TRUE(fs::is_directory(replaced));
    const fs::path day = fs::directory_iterator(replaced)->path();
    EXPECT_EQ(repair.last(),
              "summary\tReplaced 2 changed files (DATA/SOUNDS.ZQF, "
              "ZQ95.INI): each was first moved to " +
                  day.string() +
                  " with its path in the game folder; kept 1 file that the game folder already "
                  "had, different from the source's: SAVE/GAME01.SAV.");
    EXPECT_EQ(slurp(game / "ZQ95.INI"), "[Options]\nSpeed=3\n");
    EXPECT_EQ(slurp(game / "DATA" / "SOUNDS.ZQF"), big);
    EXPECT_EQ(slurp(game / "SAVE" / "GAME01.SAV"), "made by the game");  // never listed
    EXPECT_EQ(slurp(game / "SAVEGAME.002"), "the source's save");
    EXPECT_EQ(slurp(day / "ZQ95.INI"), "[Options]\nSpeed=5\n");
    EXPECT_EQ(slurp(day / "DATA" / "SOUNDS.ZQF"), "damaged");
    EXPECT_EQ(case_twins(game), std::vector<std::string>{});
    (void)before;

    // A second repair the same day keeps the first one's files as they are.
    damage();
    put(game / "ZQ95.INI", "[Options]\nSpeed=7\n");
    Raw again = raw_tool({"import", "--replace-changed", update.string()});
    EXPECT_EQ(again.code, 0) << again.out;
    // (After midnight the new day's folder is a fresh one.)
    fs::path second = day.string() + "-2";
    for (const auto& entry : fs::directory_iterator(replaced))
        if (entry.path() != day && entry.path() != second) second = entry.path();
    EXPECT_NE(again.last().find("each was first moved to " + second.string() + " with its path"),
              std::string::npos)
        << again.last();
    EXPECT_EQ(slurp(day / "ZQ95.INI"), "[Options]\nSpeed=5\n");
    EXPECT_EQ(slurp(second / "ZQ95.INI"), "[Options]\nSpeed=7\n");

    // A folder an older tool left with two spellings side by side: the
    // list's line belongs to the copy it names, never to the player's file
    // of the other spelling, which is neither offered nor replaced.
    fs::remove_all(replaced);
    put(update / "SAVEGAME.000", "the source's");
    put(game / "savegame.000", "copied");
    struct stat st;
    ASSERT_EQ(::lstat((game / "savegame.000").c_str(), &st), 0);
    put(support / "imported.txt",
        slurp(support / "imported.txt") + std::to_string(st.st_size) + "\t" +
            std::to_string(st.st_mtim.tv_sec * 1000000000ll + st.st_mtim.tv_nsec) +
            "\tsavegame.000\n");
    put(game / "SAVEGAME.000", "the player's");
    Raw twins = raw_tool({"import", update.string()});
    EXPECT_EQ(twins.code, 0) << twins.out;
    for (const std::string& line : twins.lines) EXPECT_NE(line, "changed\tSAVEGAME.000");
    Raw asked = raw_tool({"import", "--replace-changed", update.string()});
    EXPECT_EQ(asked.code, 0) << asked.out;
    EXPECT_EQ(slurp(game / "SAVEGAME.000"), "the player's");
    // The copy of the other spelling, replaced in its place, is still
    // listed and goes with Remove; the player's file stays.
    put(update / "savegame.000", "the source's copy");
    fs::remove(update / "SAVEGAME.000");
    Raw copy = raw_tool({"import", update.string()});
    EXPECT_EQ(copy.code, 0) << copy.out;
    EXPECT_EQ(slurp(game / "savegame.000"), "the source's copy");
    put(game / "SAVEGAME.000", "copied as well");
    ASSERT_EQ(::lstat((game / "SAVEGAME.000").c_str(), &st), 0);
    put(support / "imported.txt",
        slurp(support / "imported.txt") + std::to_string(st.st_size) + "\t" +
            std::to_string(st.st_mtim.tv_sec * 1000000000ll + st.st_mtim.tv_nsec) +
            "\tSAVEGAME.000\n");
    ASSERT_EQ(raw_tool({"import", update.string()}).code, 0);
    ASSERT_EQ(tool({"clear"}).status, 0);
    EXPECT_FALSE(fs::exists(game / "savegame.000"));
    EXPECT_FALSE(fs::exists(game / "SAVEGAME.000")) << "its line was lost";
    fs::remove(update / "savegame.000");
    for (const std::string& rel : tree(replaced))
        EXPECT_EQ(rel.find("SAVEGAME.000"), std::string::npos) << rel;

    // Killed at every step: the changed files are in place or aside, whole.
    for (int step = 1;; ++step) {
        SCOPED_TRACE("killed at step " + std::to_string(step));
        fs::remove_all(replaced);
        damage();
        ASSERT_EQ(tool({"sweep"}).status, 0);
        const StoppedRun r =
            run_stopped_at(std::to_string(step), {"import", "--replace-changed", update.string()});
        ASSERT_TRUE(r.ran);
        const bool killed = r.end.by_signal && r.end.code == SIGKILL;
        ASSERT_EQ(tool({"status"}).status, 0);
        std::map<std::string, std::string> aside;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(replaced, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
            if (it->is_regular_file()) aside[it->path().filename().string()] = slurp(it->path());
        const bool ini_kept = slurp(game / "ZQ95.INI") == "[Options]\nSpeed=5\n" ||
                              aside["ZQ95.INI"] == "[Options]\nSpeed=5\n";
        const bool sounds_kept =
            slurp(game / "DATA" / "SOUNDS.ZQF") == "damaged" || aside["SOUNDS.ZQF"] == "damaged";
        EXPECT_TRUE(ini_kept && sounds_kept) << r.out;
        EXPECT_EQ(slurp(game / "SAVE" / "GAME01.SAV"), "made by the game");
        for (const std::string& rel : tree(game)) EXPECT_NE(rel.find(".zqtool-"), 0u) << rel;
        if (!killed) break;
        ASSERT_LT(step, 100) << "the move never ends";
    }
}

}  // namespace
}  // namespace launcher_test

namespace launcher_test {
namespace {

// The lock a launcher hands the tool is the tool's alone: a decompressor
// the archive library starts (lzop for a .tar.lzo) does not hold it on.
TEST_F(ZqtoolTest, NoDecompressorHoldsTheLock) {
    big.clear();
    put(src / "DATA" / "SOUNDS.ZQF", "sounds");
    fs::path archive =
        made_archive("game.tar.lzo", {QZ_BSDTAR, "--lzop", "-cf", "{}", "-C", src.string(), "."});
    fs::path bin = temp.path() / "bin";
    put(bin / "lzop", "#!/bin/sh\nls /proc/$$/fd > \"" + (temp.path() / "lzop.fds").string() +
                          "\"\nexec /usr/bin/lzop \"$@\"\n");
    fs::permissions(bin / "lzop", fs::perms::owner_all);
    GameLock lock;
    ASSERT_EQ(lock.take(q(temp.path() / "state" / "Quenfor ZQ"), GameLock::Use::change, true),
              GameLock::Result::taken);
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
    std::string out;
    ChildEnd end;
    int error = 0;
    bool ran =
        run_child(ZQTOOL_PROGRAM, {"import", archive.string()}, &out, &end, &error, lock.fd());
    ::setenv("PATH", path.c_str(), 1);
    ASSERT_TRUE(ran) << std::strerror(error);
    EXPECT_EQ(end.code, 0) << out;
    EXPECT_EQ(slurp(game / "ZQ95.EXE"), program("the game"));
    const std::vector<std::string> fds = lines_of(slurp(temp.path() / "lzop.fds"));
    ASSERT_FALSE(fds.empty()) << "the archive library ran no lzop";
    EXPECT_EQ(std::count(fds.begin(), fds.end(), "3"), 0) << "lzop holds descriptor 3";
}

}  // namespace
}  // namespace launcher_test

namespace launcher_test {
namespace {

// A repair meets something at Replaced that is not a folder it may use: a
// file, a named pipe, a link (never followed out of the launcher's
// folder), or for a plain user a folder it may not search. The tool ends
// at once with a message naming Replaced and why, changes nothing, and
// leaves the game's lock free.
TEST_F(ZqtoolTest, ARepairStopsAtAReplacedItCannotUse) {
    import_small_game();
    put(game / "DATA" / "SOUNDS.ZQF", "damaged");
    const fs::path replaced = support / "Replaced";
    const std::optional<std::vector<std::string>> user = as_a_user();
    const struct {
        const char* name;
        std::function<void()> make;
        std::string said;
        bool plain_user;
    } cases[] = {
        {"a file", [&] { put(replaced, "mine"); }, replaced.string() + " is a file, not a folder",
         false},
        {"a named pipe", [&] { ASSERT_EQ(::mkfifo(replaced.c_str(), 0644), 0); },
         replaced.string() + " is a named pipe, not a folder", false},
        {"a link", [&] { fs::create_symlink(outside, replaced); },
         replaced.string() + " is a link, not a folder", false},
        {"a folder that may not be searched",
         [&] {
             fs::create_directories(replaced);
             fs::permissions(replaced, fs::perms::owner_read | fs::perms::owner_write);
         },
         ": Permission denied", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.plain_user && !user) continue;
        c.make();
        Bounded b = bounded_tool({"import", "--replace-changed", src.string()},
                                 c.plain_user ? *user : std::vector<std::string>{});
        ASSERT_TRUE(b.ended) << "the repair never ended";
        EXPECT_EQ(b.end.code, 1) << b.out;
        const std::string last = lines_of(b.out).back();
        EXPECT_EQ(last.rfind("error\tThe changed files cannot be kept aside: ", 0), 0u) << last;
        EXPECT_NE(last.find(c.said), std::string::npos) << last;
        EXPECT_EQ(slurp(game / "DATA" / "SOUNDS.ZQF"), "damaged");
        EXPECT_EQ(tree(outside), std::vector<std::string>{"SECRET.TXT"});
        EXPECT_FALSE(staging_left());
        GameLock lock;
        EXPECT_EQ(lock.take(q(temp.path() / "state" / "Quenfor ZQ"), GameLock::Use::change, true),
                  GameLock::Result::taken);
        std::error_code ec;
        if (!fs::is_symlink(replaced)) fs::permissions(replaced, fs::perms::owner_all, ec);
        fs::remove_all(replaced);
    }
}

// The list of copied files lost, or something else in its place that the
// launcher's sweep sets aside: the next import or repair takes each game
// file that is byte for byte the source's back into the list, so the game
// is ready again; a file that differs stays the player's.
TEST_F(ZqtoolTest, ALostListHeals) {
    big.clear();
    put(src / "DATA" / "SOUNDS.ZQF", "sounds");
    const fs::path list = support / "imported.txt";
    const struct {
        const char* name;
        std::function<void()> make;
    } cases[] = {
        {"removed", [] {}},
        {"a folder", [&] { put(list / "x", ""); }},
        {"a named pipe", [&] { ASSERT_EQ(::mkfifo(list.c_str(), 0644), 0); }},
        {"a link", [&] { fs::create_symlink(outside / "SECRET.TXT", list); }},
    };
    for (bool repair : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (repair ? ", then a repair" : ", then an import"));
            fs::remove_all(support);
            ASSERT_EQ(tool({"import", q(src)}).status, 0);
            put(game / "SAVEGAME.000", "the player's");
            put(game / "DATA" / "SOUNDS.ZQF", "changed by the player");
            fs::remove(list);
            c.make();
            ASSERT_EQ(tool({"sweep"}).status, 0);
            QStringList args{"import"};
            if (repair) args << "--replace-changed";
            AppModel::ToolAnswer a = tool(args << q(src));
            EXPECT_EQ(a.status, 0) << value(a, "error");
            EXPECT_EQ(value(a, "ready"), "1") << value(a, "summary");
            EXPECT_EQ(value(a, "summary"),
                      "Nothing needed copying: 2 files were already there, unchanged; kept 1 file "
                      "that the game folder already had, different from the source's: "
                      "DATA/SOUNDS.ZQF.");
            EXPECT_EQ(slurp(game / "DATA" / "SOUNDS.ZQF"), "changed by the player");
            EXPECT_EQ(slurp(game / "SAVEGAME.000"), "the player's");
            EXPECT_EQ(slurp(outside / "SECRET.TXT"), "not the game's\n");
            const std::string listed = slurp(list);
            EXPECT_NE(listed.find("\tZQ95.EXE\n"), std::string::npos) << listed;
            EXPECT_NE(listed.find("\tMovies/intro.mov\n"), std::string::npos) << listed;
            EXPECT_EQ(listed.find("SOUNDS.ZQF"), std::string::npos) << listed;
        }
    }
}

// Two names in one archive that differ only in case: the later is copied
// whole (its name and its bytes) and both are named; a file and a folder
// whose names differ only in case are named as such.
TEST_F(ZqtoolTest, CaseTwinsInOneSourceAreNamedAndTheLaterIsCopiedWhole) {
    fs::path twins = temp.path() / "twins";
    put(twins / "ZQ95.EXE", program("the game"));
    put(twins / "Maps" / "A.DAT", "the first");
    put(twins / "maps" / "a.dat", "the second, longer");
    Tar tar;
    tar.file("ZQ95.EXE", program("the game"));
    tar.file("Maps/A.DAT", "the first");
    tar.file("maps/a.dat", "the second, longer");
    tar.file("SOUND", "a file");
    tar.file("Sound/x.wav", "in a folder");
    tar.write(temp.path() / "twins.tar");
    const fs::path zip = temp.path() / "twins.zip";
    make_with({QZ_BSDTAR, "--format", "zip", "-cf", zip.string(), "-C", twins.string(),
               "ZQ95.EXE", "Maps/A.DAT", "maps/a.dat"});
    for (const fs::path& source : {temp.path() / "twins.tar", zip}) {
        SCOPED_TRACE(source.filename().string());
        fs::remove_all(support);
        Raw r = raw_tool({"import", source.string()});
        ASSERT_EQ(r.code, 0) << r.out;
        EXPECT_EQ(tree(game / "maps"), std::vector<std::string>{"a.dat"});
        EXPECT_EQ(slurp(game / "maps" / "a.dat"), "the second, longer");
        EXPECT_NE(r.last().find("Maps/A.DAT and maps/a.dat in " + source.string() +
                                " differ only in case: copied maps/a.dat, the later"),
                  std::string::npos)
            << r.last();
        if (source.extension() == ".tar") {
            EXPECT_EQ(slurp(game / "SOUND"), "a file");
            EXPECT_NE(r.last().find("left out the folder Sound, as the file SOUND has its name "
                                    "in another case"),
                      std::string::npos)
                << r.last();
            EXPECT_EQ(r.last().find("skipped"), std::string::npos) << r.last();
        }
    }
}

// The game's program under two names that differ only in case, in a folder
// and in a zip: the one that is a whole program is copied, whichever the
// rule for two such names would take, and the answer says which is the
// program and what was left out; neither whole, the import is refused with
// both named.
TEST_F(ZqtoolTest, TheProgramNamedInTwoCasesIsTheWholeOne) {
    struct Case {
        const char* what;
        std::string upper, lower;  // DEMO.EXE's bytes, demo.exe's
        std::string said;          // after "DEMO.EXE and demo.exe in SOURCE "
        std::string kept;          // the game folder's program; empty: refused
    } cases[] = {
        {"the rule's choice is none", program("the game"), "not a program",
         "differ only in case: copied DEMO.EXE, the game's program, and left out demo.exe: it "
         "is not a 32-bit Windows program",
         "DEMO.EXE"},
        {"the rule's choice is the program", "not a program", program("the game"),
         "differ only in case: copied demo.exe, the game's program, and left out DEMO.EXE: it "
         "is not a 32-bit Windows program",
         "demo.exe"},
        {"both are", program("the game"), program("the game"),
         "differ only in case: copied demo.exe, the later", "demo.exe"},
        {"neither is", "not a program", program("the game").substr(0, 300), "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path folder = temp.path() / "two_cases";
        fs::remove_all(folder);
        put(folder / "DEMO.EXE", c.upper);
        put(folder / "demo.exe", c.lower);
        // The later in the archive, as the later by its name in the folder.
        const fs::path zip = temp.path() / "two_cases.zip";
        fs::remove(zip);
        make_with({QZ_BSDTAR, "--format", "zip", "-cf", zip.string(), "-C", folder.string(),
                   "DEMO.EXE", "demo.exe"});
        for (const fs::path& source : {folder, zip}) {
            SCOPED_TRACE(source.filename().string());
            fs::remove_all(support);
            Raw r = raw_tool({"import", source.string()});
            if (c.kept.empty()) {
                EXPECT_EQ(r.code, 1) << r.out;
                EXPECT_EQ(r.last(), "error\tThe game's program demo.exe in " + source.string() +
                                        " is damaged: it is cut short at 300 bytes, inside its "
                                        "headers. DEMO.EXE beside it, whose name differs only "
                                        "in case, is no whole program either: it is not a "
                                        "32-bit Windows program. Nothing was changed.");
                EXPECT_FALSE(fs::exists(game));
                continue;
            }
            ASSERT_EQ(r.code, 0) << r.out;
            EXPECT_EQ(tree(game), std::vector<std::string>{c.kept});
            EXPECT_EQ(slurp(game / c.kept), program("the game"));
            EXPECT_NE(r.last().find("DEMO.EXE and demo.exe in " + source.string() + " " + c.said),
                      std::string::npos)
                << r.last();
            // Again: the program is there, unchanged, and is kept, not copied.
            Raw again = raw_tool({"import", source.string()});
            ASSERT_EQ(again.code, 0) << again.out;
            EXPECT_EQ(tree(game), std::vector<std::string>{c.kept});
            std::string kept = c.said;
            kept.replace(kept.find("copied "), 7, "kept ");
            EXPECT_EQ(again.last(), "summary\tNothing needed copying: 1 file was already there, "
                                    "unchanged; DEMO.EXE and demo.exe in " +
                                        source.string() + " " + kept + ".")
                << again.last();
        }
    }
}

// F01.DAT, F02.DAT, ...
std::string numbered(int i) { return (i < 10 ? "F0" : "F") + std::to_string(i) + ".DAT"; }

// A repair on a small disk: 10 changed files of 2 MB among 21 of 4.2 MB,
// with 3 MB free, needs room only for the 10 it replaces.
TEST_F(ZqtoolTest, ARepairNeedsRoomOnlyForWhatItReplaces) {
    if (::geteuid() != 0) GTEST_SKIP() << "a small disk needs root to mount it";
    big.clear();
    fs::remove_all(src);
    put(src / "ZQ95.EXE", program("the game"));
    for (int i = 1; i <= 20; ++i) {
        put(src / "DATA" / numbered(i), std::string(210000, char('a' + i)));
    }
    const fs::path data = temp.path() / "data";
    fs::create_directories(data);
    std::string out;
    ChildEnd end;
    int error = 0;
    // 4.2 MB in place, and 3 MB free beside them.
    const std::string size = std::to_string(4200000 + 1024 + 3000000 + 200000);
    ASSERT_TRUE(run_child("/bin/mount", {"-t", "tmpfs", "-o", "size=" + size, "tmpfs", data.string()},
                          &out, &end, &error));
    if (end.code != 0) GTEST_SKIP() << "no tmpfs can be mounted here";
    struct Unmount {
        fs::path at;
        ~Unmount() {
            std::string o;
            ChildEnd e;
            int err = 0;
            run_child("/bin/umount", {at.string()}, &o, &e, &err);
        }
    } unmount{data};
    ASSERT_EQ(tool({"import", q(src)}).status, 0);
    for (int i = 1; i <= 10; ++i) {
        put(game / "DATA" / numbered(i), std::string(210000, 'x'));
    }
    EXPECT_LT(fs::space(data).available, std::uintmax_t{3200000});
    Raw repair = raw_tool({"import", "--replace-changed", src.string()});
    EXPECT_EQ(repair.code, 0) << repair.last();
    EXPECT_NE(repair.last().find("Replaced 10 changed files"), std::string::npos) << repair.last();
    EXPECT_EQ(slurp(game / "DATA" / "F01.DAT"), std::string(210000, 'b'));
    // Too little room says how much is needed.
    for (int i = 1; i <= 20; ++i) {
        put(src / "DATA" / numbered(i), std::string(210000, 'y'));
    }
    put(support / "filler", std::string(fs::space(data).available - 300000, 'f'));
    Raw full = raw_tool({"import", src.string()});
    EXPECT_EQ(full.code, 1);
    EXPECT_NE(full.last().find(": the files it replaces or adds need at least "),
              std::string::npos)
        << full.last();
}

}  // namespace
}  // namespace launcher_test

namespace launcher_test {
namespace {

// The kill storm: 200 seeded kill -9 of the launcher or of its tool during
// a repair and during a plain import. Every save and every changed copy
// (in its place or moved to Replaced) stays byte for byte, and no tool is
// left running once its launcher has gone.
TEST_F(ZqtoolTest, TwoHundredKillsOfTheLauncherOrItsToolLoseNothing) {
    import_small_game();
    const std::map<std::string, std::string> players = {
        {"SAVEGAME.000", "the player's first save"},
        {"SAVE/GAME01.SAV", "made by the game"},
    };
    for (const auto& [rel, text] : players) put(game / rel, text);
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    std::set<std::string> changed;  // every changed copy the storm made
    std::mt19937 random(56);
    for (int kill = 0; kill < 200; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        if (slurp(game / "DATA" / "SOUNDS.ZQF") == "sounds") {
            const std::string mine = "changed " + std::to_string(kill);
            put(game / "DATA" / "SOUNDS.ZQF", mine);
            changed.insert(mine);
        }
        std::vector<std::string> args{"--import"};
        if (kill % 2 == 0) args.push_back("--replace-changed");
        args.push_back(src.string());
        Child launcher = start_child(LAUNCHER_PROGRAM, args, {ChildOutput::pipe_and_null});
        ASSERT_GT(launcher.pid, 0);
        ::usleep(static_cast<useconds_t>(random() % 100000));
        pid_t victim = launcher.pid;
        if (kill % 4 >= 2) {
            // Its tool, when it runs by now; only the tool: a launcher built
            // with the leak checker has a child of the checker's own as it
            // exits, and killing that one leaves the launcher waiting for good.
            std::istringstream children(slurp("/proc/" + std::to_string(launcher.pid) + "/task/" +
                                              std::to_string(launcher.pid) + "/children"));
            for (pid_t child; children >> child;) {
                std::error_code ec;
                const fs::path exe = fs::read_symlink("/proc/" + std::to_string(child) + "/exe", ec);
                if (!ec && exe.filename() == "zqtool") {
                    victim = child;
                    break;
                }
            }
        }
        ::kill(victim, SIGKILL);
        char buffer[4096];
        while (::read(launcher.output, buffer, sizeof buffer) > 0) {
        }
        ::close(launcher.output);
        // The launcher, and a tool it left, end by themselves.
        ASSERT_TRUE(wait_until([] {
            while (::waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
        })) << "a tool outlived its launcher";
        ASSERT_EQ(tool({"sweep"}).status, 0);
        for (const auto& [rel, text] : players) ASSERT_EQ(slurp(game / rel), text) << rel;
        std::set<std::string> kept{slurp(game / "DATA" / "SOUNDS.ZQF")};
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(support / "Replaced", ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
            if (it->is_regular_file()) kept.insert(slurp(it->path()));
        for (const std::string& mine : changed) ASSERT_TRUE(kept.count(mine)) << mine << " lost";
        ASSERT_EQ(case_twins(game), std::vector<std::string>{});
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
}  // namespace launcher_test
