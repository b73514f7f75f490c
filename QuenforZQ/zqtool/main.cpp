// zqtool: finds and copies the user's game files and reports what is
// installed, in lines of a key, a tab and a value on the standard output.
//
//   zqtool sweep | status | clear | prepare | import PATH...
#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "QuenforZQ/zqtool/import.h"
#include "QuenforZQ/zqtool/store.h"

namespace fs = std::filesystem;

namespace {

const char kStagingPrefix[] = ".import-";

void on_terminate(int) { import_cancelled = 1; }

// Staging folders are named for the process that made them: one whose
// process is gone was left by an import that was killed.
void sweep_staging(const Store& store) {
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(store.support, ec)) {
        std::string name = entry.path().filename().string();
        if (name.rfind(kStagingPrefix, 0) != 0) continue;
        long pid = std::strtol(name.c_str() + std::strlen(kStagingPrefix), nullptr, 10);
        if (pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM)) continue;
        std::error_code ignored;
        fs::remove_all(entry.path(), ignored);
    }
}

// The folder that holds a source's files: an archive of one folder holds
// the game in that folder.
fs::path content_root(fs::path root) {
    for (;;) {
        std::error_code ec;
        fs::path only;
        int count = 0;
        for (const fs::directory_entry& entry : fs::directory_iterator(root, ec)) {
            only = entry.path();
            ++count;
        }
        std::error_code kind;
        if (count != 1 || !fs::is_directory(fs::symlink_status(only, kind))) return root;
        root = only;
    }
}

void collect_files(const fs::path& root, std::vector<std::string>* out) {
    std::error_code ec;
    fs::recursive_directory_iterator walk(root, ec);
    for (auto end = fs::recursive_directory_iterator(); !ec && walk != end; walk.increment(ec)) {
        std::error_code kind;
        if (fs::is_regular_file(walk->symlink_status(kind)))
            out->push_back(walk->path().lexically_relative(root).generic_string());
    }
}

int fail(const Store& store, const std::string& message, int status) {
    say_state(store);
    say("error", message);
    return status;
}

int command_import(const Store& store, const std::vector<std::string>& sources) {
    if (sources.empty()) return fail(store, "Choose the game files to add.", 2);
    struct sigaction action {};
    action.sa_handler = on_terminate;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    std::error_code ec;
    fs::create_directories(store.support, ec);
    std::string pattern =
        store.support + "/" + kStagingPrefix + std::to_string(::getpid()) + "-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!::mkdtemp(name.data()))
        return fail(
            store, "The game files could not be copied: " + std::string(std::strerror(errno)) + ".",
            1);
    fs::path staging = name.data();
    auto give_up = [&](const std::string& message, int status) {
        std::error_code ignored;
        fs::remove_all(staging, ignored);
        if (import_cancelled) return 143;  // cancelled: no answer, nothing changed
        return fail(store, message, status);
    };

    std::uint64_t total = 0;
    for (const std::string& s : sources) total += source_weight(s);
    ImportProgress progress(total);
    std::uint64_t skipped = 0;
    std::vector<fs::path> roots;
    for (size_t i = 0; i < sources.size(); ++i) {
        fs::path target = staging / std::to_string(i);
        fs::create_directory(target, ec);
        StageResult staged = stage_source(sources[i], target.string(), &progress);
        if (!staged.ok) return give_up(staged.error, 1);
        progress.source_done(source_weight(sources[i]));
        skipped += staged.skipped;
        roots.push_back(content_root(target));
    }
    progress.finish();

    // From here on the files move into place: a terminate signal waits
    // until the game folder and its list agree again.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGINT);
    sigprocmask(SIG_BLOCK, &block, &old);
    if (import_cancelled) return give_up("", 1);

    Manifest manifest;
    read_manifest(store, &manifest);
    fs::create_directories(store.game, ec);
    std::uint64_t moved = 0;
    std::string move_error;
    for (const fs::path& root : roots) {
        std::vector<std::string> files;
        collect_files(root, &files);
        for (const std::string& rel : files) {
            fs::path to = fs::path(store.game) / rel;
            fs::create_directories(to.parent_path(), ec);
            struct stat st;
            if (::lstat(to.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
                ++skipped;  // never replace the user's folders or links
                continue;
            }
            if (::rename((root / rel).c_str(), to.c_str()) != 0) {
                move_error = std::strerror(errno);
                continue;
            }
            if (::lstat(to.c_str(), &st) == 0) manifest[rel] = describe(st);
            ++moved;
        }
    }
    int written = write_manifest(store, manifest);
    fs::remove_all(staging, ec);
    sigprocmask(SIG_SETMASK, &old, nullptr);

    if (moved == 0 && move_error.empty())
        return fail(store, "No game files were found in what you chose. Nothing was changed.", 1);
    say_state(store);
    if (!move_error.empty() || written != 0) {
        say("error", "Some game files could not be copied: " +
                         (move_error.empty() ? std::string(std::strerror(written)) : move_error) +
                         ".");
        return 1;
    }
    std::string summary = "Copied " + std::to_string(moved) + (moved == 1 ? " file" : " files");
    if (skipped)
        summary += "; skipped " + std::to_string(skipped) + " links, devices or unsafe names";
    say("summary", summary + ".");
    return 0;
}

int command_clear(const Store& store) {
    Manifest manifest, kept;
    read_manifest(store, &manifest);
    std::uint64_t removed = 0;
    std::string error;
    for (const auto& [rel, file] : manifest) {
        fs::path path = fs::path(store.game) / rel;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) continue;
        CopiedFile now = describe(st);
        // Changed since it was copied: the game's own (settings, saves).
        if (!S_ISREG(st.st_mode) || now.size != file.size || now.mtime_ns != file.mtime_ns)
            continue;
        if (::unlink(path.c_str()) != 0) {
            error = std::strerror(errno);
            kept[rel] = file;
            continue;
        }
        ++removed;
        std::error_code ec;
        for (fs::path up = path.parent_path(); up != fs::path(store.game) && fs::is_empty(up, ec);
             up = up.parent_path())
            if (::rmdir(up.c_str()) != 0) break;
    }
    int written = write_manifest(store, kept);
    say_state(store);
    if (!error.empty() || written != 0) {
        say("error", "Some game files could not be removed: " +
                         (error.empty() ? std::string(std::strerror(written)) : error) + ".");
        return 1;
    }
    say("summary", "Removed " + std::to_string(removed) + (removed == 1 ? " file." : " files."));
    return 0;
}

int command_prepare(const Store& store) {
    Installed installed = look(store);
    if (!installed.ready) return fail(store, "The game files are not all there yet.", 2);
    say("arg", "--run");
    // The sample game opens its window when asked to, and with no display
    // to show one on it runs headless.
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    bool shown = (display && *display) || (wayland && *wayland);
    if (installed.demo && !shown) say("arg", "--headless");
    say("arg", "--game");
    say("arg", store.game);
    say("arg", "--exe");
    say("arg", installed.exe);
    if (installed.demo && shown) {
        say("arg", "--args");
        say("arg", "window");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    Store store = Store::standard();
    std::string command = argc > 1 ? argv[1] : "";
    if (command == "sweep") {
        sweep_staging(store);
        say_state(store);
        return 0;
    }
    if (command == "status") {
        say_state(store);
        return 0;
    }
    if (command == "clear") return command_clear(store);
    if (command == "prepare") return command_prepare(store);
    if (command == "import")
        return command_import(store, std::vector<std::string>(argv + 2, argv + argc));
    say("error", "zqtool: unknown command \"" + command + "\".");
    return 2;
}
