#include "QuenforZQ/zqtool/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QStandardPaths>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "runtime/file_write.h"

namespace fs = std::filesystem;

namespace {

const char kFolderName[] = "Quenfor ZQ";
// The game's executable under both names its builds ship with, and ours.
const char* const kGameExes[] = {"ZQ95.EXE", "ZQ95.DAT"};
const char kDemoExe[] = "DEMO.EXE";

std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

std::string tool_folder() {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(".") : self.parent_path().string();
}

}  // namespace

Store Store::standard() {
    std::string data =
        QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation).toStdString();
    if (data.empty()) {
        const char* home = std::getenv("HOME");
        data = std::string(home ? home : "") + "/.local/share";
    }
    Store store;
    store.support = data + "/" + kFolderName;
    store.game = store.support + "/Game";
    store.manifest = store.support + "/imported.txt";
    store.demo = tool_folder() + "/demo";
    return store;
}

CopiedFile describe(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_size),
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// One line per file: size, tab, modification time in nanoseconds, tab, path.
bool read_manifest(const Store& store, Manifest* manifest) {
    manifest->clear();
    std::ifstream in(store.manifest);
    if (!in) return false;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        CopiedFile file;
        std::string path;
        char tab1 = 0, tab2 = 0;
        if (!(fields >> file.size) || !fields.get(tab1) || !(fields >> file.mtime_ns) ||
            !fields.get(tab2) || tab1 != '\t' || tab2 != '\t' || !std::getline(fields, path) ||
            path.empty())
            continue;
        (*manifest)[path] = file;
    }
    return true;
}

int write_manifest(const Store& store, const Manifest& manifest) {
    if (manifest.empty()) {
        if (::unlink(store.manifest.c_str()) != 0 && errno != ENOENT) return errno;
        return 0;
    }
    std::string text;
    for (const auto& [path, file] : manifest)
        text +=
            std::to_string(file.size) + "\t" + std::to_string(file.mtime_ns) + "\t" + path + "\n";
    return write_file_whole(store.manifest.c_str(), text);
}

Installed look(const Store& store) {
    Installed installed;
    Manifest manifest;
    read_manifest(store, &manifest);
    for (const auto& [path, file] : manifest) {
        struct stat st;
        if (::lstat((store.game + "/" + path).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            installed.any = true;
            break;
        }
    }
    if (!installed.any) return installed;
    std::error_code ec;
    std::string demo;
    for (const fs::directory_entry& entry : fs::directory_iterator(store.game, ec)) {
        std::error_code kind;
        if (!entry.is_regular_file(kind) || entry.is_symlink(kind)) continue;
        std::string name = entry.path().filename().string();
        std::string key = upper(name);
        for (const char* exe : kGameExes)
            if (key == exe && (installed.exe.empty() || key == kGameExes[0])) installed.exe = name;
        if (key == kDemoExe) demo = name;
    }
    if (installed.exe.empty() && !demo.empty()) {
        installed.exe = demo;
        installed.demo = true;
    }
    installed.ready = !installed.exe.empty() && manifest.count(installed.exe) != 0;
    if (!installed.ready) {
        installed.exe.clear();
        installed.demo = false;
    }
    return installed;
}

void say(const std::string& key, const std::string& value) {
    std::string line = key + "\t" + value + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

void say_state(const Store& store) {
    Installed installed = look(store);
    say("any", installed.any ? "1" : "0");
    say("version", installed.demo ? "demo" : installed.ready ? "Windows 95" : "");
    say("expansion", "0");
    say("brimholt", "0");
    say("selvane", "0");
    if (installed.ready) {
        say("missing", "");
    } else {
        std::string missing = "Your Zelquor discs, their disc images or an installed copy's folder";
        struct stat st;
        if (::stat(store.demo.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            missing += " (or, to try it first, the sample game in " + store.demo + ")";
        say("missing", missing + ".");
    }
    if (installed.demo)
        say("note",
            "This is the sample game: add your own copy of Zelquor to play the game itself.");
    say("folder", store.game);
    say("ready", installed.ready ? "1" : "0");
}
