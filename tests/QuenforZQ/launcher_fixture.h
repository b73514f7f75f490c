// Shared by the launcher's tests: a fresh folder per test, the event loop,
// and a model whose helpers are the scripted fakes (or the real programs).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <QCoreApplication>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "QuenforZQ/model/app_model.h"
#include "tests/support/deadline.h"

namespace launcher_test {

namespace fs = std::filesystem;

inline QCoreApplication& app() {
    // A window test makes its QApplication first.
    if (QCoreApplication* existing = QCoreApplication::instance()) return *existing;
    static int argc = 1;
    static char name[] = "launcher_test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* instance = new QCoreApplication(argc, argv);
    return *instance;
}

// Runs the event loop until done() holds, up to the test's deadline, which
// only keeps a broken test from hanging the suite; nothing is measured.
inline bool wait_until(const std::function<bool()>& done) {
    app();
    const auto deadline = test_deadline();
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

// The milliseconds left to the test, for Qt's own waits.
inline int ms_left() { return test_seconds_left() * 1000; }

inline std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void put(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The child of parent that runs program with command as its first
// argument ("zqtool", "import"), or 0.
inline pid_t child_running(pid_t parent, const std::string& program, const std::string& command) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        std::string stat = slurp(entry.path() / "stat");
        size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid != parent) continue;
        std::vector<std::string> argv;
        std::istringstream words(slurp(entry.path() / "cmdline"));
        for (std::string word; std::getline(words, word, '\0');) argv.push_back(word);
        if (argv.size() >= 2 && fs::path(argv[0]).filename() == program && argv[1] == command)
            return static_cast<pid_t>(std::stol(entry.path().filename().string()));
    }
    return 0;
}

// A file as large as the disk allows beside it (half its room, 8 GiB at
// most), made at once (sparse): an import checks for room before it copies,
// and is still copying it long after it began. False when the disk has not
// room enough for 512 MiB.
inline bool make_big_file(const fs::path& path) {
    const std::uintmax_t room = fs::space(path.parent_path()).available / 2;
    if (room < (std::uintmax_t{512} << 20)) return false;
    { std::ofstream(path, std::ios::binary); }
    fs::resize_file(path, std::min(room, std::uintmax_t{8} << 30));
    return true;
}

// Whether a file of that name under root has data yet: its copy has begun.
inline bool copy_begun(const fs::path& root, const std::string& name) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->path().filename() == name && fs::file_size(it->path(), ec) > 0) return true;
    return false;
}

// What the launcher says when its import tool is not where it looks.
inline QString missing_tool_text(const QString& tool) {
    return "The launcher's own import tool is missing. It was looked for at:\n" + tool +
           "\nBuild the launcher again (cmake --build build) or reinstall Quenfor: ZQ.";
}

// The words that run a program without root's power over file modes, so
// that what is closed to its owner is closed to it as to a user: none when
// the tests run as a user, nothing where root cannot give that power up.
inline std::optional<std::vector<std::string>> as_a_user() {
    if (::geteuid() != 0) return std::vector<std::string>{};
    const std::vector<std::string> words = {"/usr/bin/setpriv", "--bounding-set",
                                            "-dac_override,-dac_read_search", "--"};
    static const bool can =
        std::system(
            (words[0] + " " + words[1] + " " + words[2] + " -- true 2>/dev/null").c_str()) == 0;
    if (!can) return std::nullopt;
    return words;
}

// A fresh folder under the system's temporary folder, removed afterwards.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "launcher_test_XXXXXX").string();
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (!::mkdtemp(name.data())) std::abort();
        path_ = fs::canonical(name.data());
    }
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

class LauncherTest : public ::testing::Test {
protected:
    void SetUp() override {
        app();
        fake = temp.path() / "fake";
        helpers = temp.path() / "helpers";
        fs::create_directories(fake);
        fs::create_directories(helpers);
        ::setenv("ZQ_FAKE_DIR", fake.c_str(), 1);
        // The tool run by itself takes the lock in the state folder.
        ::setenv("XDG_STATE_HOME", (temp.path() / "state").c_str(), 1);
        paths =
            LauncherPaths::with_helpers(QString::fromStdString((temp.path() / "support").string()),
                                        QString::fromStdString((temp.path() / "logs").string()),
                                        QString::fromStdString(helpers.string()));
    }
    void TearDown() override { model.reset(); }

    // The helpers: the scripted fakes unless a test links others.
    void use_fakes() {
        fs::create_symlink(FAKE_TOOL_PROGRAM, helpers / "zqtool");
        fs::create_symlink(FAKE_HOST_PROGRAM, helpers / "quenfor-zq-game");
    }
    void script(const std::string& command, const std::string& text) { put(fake / command, text); }
    void touch(const std::string& name) { put(fake / name, ""); }
    std::vector<std::string> tool_runs() { return lines_of(slurp(fake / "argv.log")); }

    AppModel& start_model() {
        LauncherSeams seams;
        seams.choose_files = [this] {
            ++picker_calls;
            return picked;
        };
        seams.show_folder = [this](const QString& folder, OpenDone done) {
            shown.push_back(folder.toStdString());
            done({});
        };
        seams.bring_to_front = [this] { ++fronted; };
        seams.open_file = [this](const QString& file, OpenDone done) {
            opened_files.push_back(file.toStdString());
            done(files_open ? OpenOutcome{}
                            : OpenOutcome{OpenOutcome::Kind::no_program,
                                          "no program to show it was found"});
        };
        seams.clock = clock;
        model = std::make_unique<AppModel>(paths, seams);
        return *model;
    }
    // Every tool command asked for has answered, nothing runs and nothing
    // is due to.
    bool settle() {
        return wait_until([this] { return model->idle(); });
    }

    TempFolder temp;
    fs::path fake, helpers;
    LauncherPaths paths;
    std::unique_ptr<AppModel> model;
    // What a network game's news is timed by, when a test sets it.
    std::function<std::chrono::steady_clock::time_point()> clock;
    QStringList picked;
    int picker_calls = 0;
    std::vector<std::string> shown;
    int fronted = 0;
    std::vector<std::string> opened_files;
    bool files_open = true;  // whether open_file finds a program
};

}  // namespace launcher_test
