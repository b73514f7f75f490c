// zqtool: finds and copies the user's game files and reports what is
// installed, in lines of a key, a tab and a value on the standard output.
//
//   zqtool sweep | status | clear | prepare | import PATH... | --help | --version
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "QuenforZQ/model/game_lock.h"
#include "QuenforZQ/model/paths.h"
#include "QuenforZQ/zqtool/game_folder.h"
#include "QuenforZQ/zqtool/import.h"
#include "QuenforZQ/zqtool/program_check.h"
#include "QuenforZQ/zqtool/store.h"

namespace fs = std::filesystem;

namespace {

const char kStagingPrefix[] = ".import-";

// How long a cancelled import has to undo what it staged: one caught in
// a read that does not end (a pipe as its source) ends all the same.
constexpr unsigned kCancelSeconds = 5;

void on_terminate(int) {
    import_cancelled = 1;
    ::alarm(kCancelSeconds);
}

// The signals that stop an import: the launcher's end or its Stop sends the
// terminate signal, a closed terminal the hang-up.
constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Whether a stop was asked for, also while the signals wait (blocked).
bool stop_asked() {
    if (import_cancelled) return true;
    sigset_t pending;
    if (::sigpending(&pending) != 0) return false;
    for (int signal : kStopSignals)
        if (::sigismember(&pending, signal) == 1) return true;
    return false;
}

// The launcher's game lock: inherited as descriptor 3 from the launcher that
// started the tool for an action of its own, or taken here, as the launcher
// takes it, when the tool is run by hand.
class ToolLock {
public:
    bool take(const Store& store) {
        if (inherited()) return true;
        const QString state = LauncherPaths::standard(QString()).logs;
        own_.fall_back_to(QString::fromStdString(store.support));
        bool got = own_.take_as(state, GameLock::Use::change, GameLock::Holder::tool) ==
                   GameLock::Result::taken;
        refusal_ = own_.refused().toStdString();
        return got;
    }
    const std::string& refusal() const { return refusal_; }

private:
    static bool inherited() {
        if (::fcntl(kInherited, F_GETFD) < 0 || !GameLock::is_lock(kInherited)) return false;
        int locked;
        while ((locked = ::flock(kInherited, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
        }
        if (locked != 0) return false;
        // Ours alone: no program we start (a decompressor) holds it on.
        ::fcntl(kInherited, F_SETFD, FD_CLOEXEC);
        return true;
    }
    static constexpr int kInherited = 3;
    GameLock own_;
    std::string refusal_;
};

// The tool's own files, as the tool would leave them: whatever is not a
// file is set aside under a name of its own with a line that says so, and
// the part files of a write that a killed tool never ended go.
void tidy_own_files(const Store& store) {
    for (const std::string& path :
         {store.manifest, store.journal, store.manifest + ".part", store.journal + ".part"}) {
        const SetAside odd = set_aside_odd(path);
        if (odd.kind.empty()) continue;
        if (odd.error.empty())
            say("note", path + " was " + odd.kind +
                            ", not a file of the import tool's: it was set aside as " + odd.aside +
                            ".");
        else
            say("note", path + " is " + odd.kind +
                            ", not a file of the import tool's, and could not be set aside: " +
                            odd.error + ".");
    }
}

void remove_parts(const Store& store) {
    for (const std::string& path : {store.manifest + ".part", store.journal + ".part"})
        ::unlink(path.c_str());
}

// Something a killed tool may have left that only the lock's holder may end.
bool left_behind(const Store& store) {
    struct stat st;
    for (const std::string& path :
         {store.manifest, store.journal, store.manifest + ".part", store.journal + ".part"})
        if (::lstat(path.c_str(), &st) == 0 && (path != store.manifest || !S_ISREG(st.st_mode)))
            return true;
    return false;
}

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

// A source's listed names as they are under its content root: while all
// lie in one folder, that folder is left out (and added to *prefix).
std::vector<std::string> under_content_root(std::vector<std::string> files,
                                            std::string* prefix = nullptr) {
    while (!files.empty()) {
        size_t slash = files.front().find('/');
        if (slash == std::string::npos) break;
        const std::string top = files.front().substr(0, slash + 1);
        for (const std::string& rel : files)
            if (rel.compare(0, top.size(), top) != 0) return files;
        for (std::string& rel : files) rel.erase(0, top.size());
        if (prefix) *prefix += top;
    }
    return files;
}

void collect_files(const fs::path& root, std::vector<std::string>* out) {
    std::error_code ec;
    fs::recursive_directory_iterator walk(root, ec);
    for (auto end = fs::recursive_directory_iterator(); !ec && walk != end; walk.increment(ec)) {
        std::error_code kind;
        if (fs::is_regular_file(walk->symlink_status(kind)))
            out->push_back(walk->path().lexically_relative(root).generic_string());
    }
    // In one order whatever the folder's: of a file and a folder whose
    // names differ only in case, the same one goes in each time.
    std::sort(out->begin(), out->end());
}

// detail: the words of a library behind the message, on a line of its own
// before it: the error line stays the player's sentence, and the last.
int fail(const Store& store, const std::string& message, int status,
         const std::string& detail = {}) {
    say_state(store);
    if (!detail.empty()) say("detail", detail);
    say("error", message);
    return status;
}

std::string plural(std::uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// "1 file that has changed since it was copied", "2 files that have ...".
std::string changed_since_copied(std::uint64_t n) {
    return plural(n, "file that has changed since it was copied",
                  "files that have changed since they were copied");
}

// The names the game's program goes by, for messages: "A, B or C".
std::string program_names() {
    std::string out;
    size_t count = std::size(kProgramNames);
    for (size_t i = 0; i < count; ++i)
        out += std::string(i == 0 ? "" : i + 1 == count ? " or " : ", ") + kProgramNames[i];
    return out;
}

std::string joined(const std::vector<std::string>& sources) {
    std::string out;
    for (size_t i = 0; i < sources.size(); ++i)
        out += std::string(i == 0 ? "" : i + 1 == sources.size() ? " and " : ", ") + sources[i];
    return out;
}

// The game folder's files, folded as the game folds names.
std::set<std::string> game_names(const Store& store) {
    std::set<std::string> out;
    std::error_code ec;
    fs::recursive_directory_iterator walk(store.game, ec);
    for (auto end = fs::recursive_directory_iterator(); !ec && walk != end; walk.increment(ec)) {
        std::error_code kind;
        if (fs::is_regular_file(walk->symlink_status(kind)))
            out.insert(folded_name(walk->path().lexically_relative(store.game).generic_string()));
    }
    return out;
}

// Whether a source's files are the game's: its program at the top, or a
// file the game folder or its list of copied files already has (a second
// disc, a patch, saves of an older install).
bool holds_the_games(const std::vector<std::string>& files, const Manifest& manifest,
                     const std::set<std::string>& in_game) {
    for (const std::string& rel : files) {
        if (rel.find('/') == std::string::npos && is_program_name(rel)) return true;
        if (in_game.count(folded_name(rel)) || find_listed(manifest, rel, nullptr)) return true;
    }
    return false;
}

// Where in a folder that is not the game the game may be: a disc image or
// archive at its top, or a folder with the game's program at its top.
std::string where_instead(const std::string& source) {
    std::error_code ec;
    std::vector<std::string> images, folders;
    for (const fs::directory_entry& entry : fs::directory_iterator(source, ec)) {
        std::error_code kind;
        const std::string path = entry.path().string();
        if (entry.is_regular_file(kind) && is_image_or_archive_name(path)) {
            images.push_back(path);
        } else if (entry.is_directory(kind) && !entry.is_symlink(kind)) {
            std::error_code inner;
            for (const fs::directory_entry& e : fs::directory_iterator(entry.path(), inner)) {
                std::error_code k;
                if (e.is_regular_file(k) && is_program_name(e.path().filename().string())) {
                    folders.push_back(path);
                    break;
                }
            }
        }
    }
    std::sort(images.begin(), images.end());
    std::sort(folders.begin(), folders.end());
    if (!folders.empty())
        return " The game is in the folder " + folders.front() + ": add that folder.";
    if (!images.empty())
        return " " + source + " holds " + images.front() +
               ": add that file if it is the game's disc.";
    return "";
}

// An import brings the game's program at the top of one of its sources,
// or adds to a game already in place (a second disc, a patch); a program
// it brings must be whole. Answers the refusal, or empty.
std::string check_programs(const Store& store, const std::vector<fs::path>& roots,
                           const std::vector<std::string>& sources) {
    bool found = false;
    for (size_t i = 0; i < roots.size(); ++i) {
        std::error_code ec;
        for (const fs::directory_entry& entry : fs::directory_iterator(roots[i], ec)) {
            std::error_code kind;
            std::string name = entry.path().filename().string();
            if (!entry.is_regular_file(kind) || !is_program_name(name)) continue;
            std::string why = program_damage(entry.path().string());
            if (!why.empty())
                return "The game's program " + name + " in " + sources[i] + " is damaged: " + why +
                       ".";
            found = true;
        }
    }
    if (found || look(store).ready) return "";
    return "None of the game's files were found in " + joined(sources) +
           " (looked for the game's program, " + program_names() +
           ", at the top of each folder, disc image or archive, or in the one folder it holds).";
}

// The names of the files an import kept, for its summary: the first few
// and how many more.
std::string kept_names(const std::vector<std::string>& names) {
    constexpr size_t kShown = 5;
    std::string out;
    for (size_t i = 0; i < names.size() && i < kShown; ++i) out += (i ? ", " : "") + names[i];
    if (names.size() > kShown) out += " and " + std::to_string(names.size() - kShown) + " more";
    return out;
}

// What a command says when the import whose move it has just ended (see
// main) was further than it knew: its files were all in place.
const char kLeftMoveFinished[] =
    "The import that was stopped had already copied all its files: they are in place.";

std::string still_under_way(const Store& store) {
    return "Another import into " + store.game + " is still under way.";
}

// The folder a repair moves the changed files it replaces to, for today.
std::string replaced_folder(const Store& store) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    char date[16] = "today";
    if (localtime_r(&now, &local)) std::strftime(date, sizeof date, "%Y-%m-%d", &local);
    return store.support + "/Replaced/" + date;
}

int command_import(const Store& store, const std::vector<std::string>& sources, Recovery left,
                   bool replace_changed) {
    if (sources.empty()) return fail(store, "Choose the game files to add.", 2);
    for (const std::string& source : sources) {
        std::string refusal = own_folder_refusal(store, source);
        if (!refusal.empty()) return fail(store, refusal + " Nothing was changed.", 1);
    }
    struct sigaction action {};
    action.sa_handler = on_terminate;
    for (int signal : kStopSignals) sigaction(signal, &action, nullptr);

    if (left == Recovery::busy)
        return fail(store, still_under_way(store) + " Nothing was changed.", 1);
    std::error_code ec;
    fs::create_directories(store.support, ec);
    std::string pattern =
        store.support + "/" + kStagingPrefix + std::to_string(::getpid()) + "-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!::mkdtemp(name.data()))
        return fail(store,
                    "The game files could not be copied into " + store.support + ": " +
                        std::strerror(errno) + ". Nothing was changed.",
                    1);
    fs::path staging = name.data();
    auto give_up = [&](const std::string& message, int status, const std::string& detail = {}) {
        std::error_code ignored;
        fs::remove_all(staging, ignored);
        if (import_cancelled) return 143;  // cancelled: no answer, nothing changed
        return fail(store, message + " Nothing was changed.", status, detail);
    };

    Manifest manifest;
    if (int error = read_manifest(store, &manifest))
        return give_up("The list of copied files " + store.manifest +
                           " could not be read: " + own_file_reason(error) + ".",
                       1);
    // Each source on its own, judged by its names before anything of it is
    // copied: one that holds none of the game's files is left out whole
    // and never read, the others go in.
    const std::set<std::string> in_game = game_names(store);
    const std::vector<OwnFolder> own = own_folders(store);
    std::vector<std::string> taken_sources, left_out, prefixes;
    std::string hints;
    for (const std::string& source : sources) {
        std::vector<std::string> files;
        StageResult listed = list_source(source, own, &files);
        if (!listed.ok) return give_up(listed.error, 1, listed.detail);
        std::string prefix;
        if (holds_the_games(under_content_root(std::move(files), &prefix), manifest, in_game)) {
            taken_sources.push_back(source);
            prefixes.push_back(prefix);
        } else {
            left_out.push_back(source);
            hints += where_instead(source);
        }
    }
    if (taken_sources.empty()) {
        if (!look(store).ready) return give_up(check_programs(store, {}, sources) + hints, 1);
        return give_up("None of the game's files are in " + joined(left_out) +
                           ": nothing of it was copied." + hints,
                       1);
    }

    std::uint64_t total = 0;
    for (const std::string& s : taken_sources) total += source_weight(s);
    ImportProgress progress(total);
    std::uint64_t skipped = 0;
    std::vector<fs::path> roots;
    std::vector<TwinSaid> twins;
    std::vector<std::string> clashes;
    std::string neither_whole;
    for (size_t i = 0; i < taken_sources.size(); ++i) {
        fs::path target = staging / std::to_string(i);
        if (!fs::create_directory(target, ec))
            return give_up("The game files could not be copied into " + store.support + ": " +
                               ec.message() + ".",
                           1);
        const std::string& prefix = prefixes[i];
        GameCopyOf game_copy = [&store, &prefix](const std::string& rel) {
            if (rel.compare(0, prefix.size(), prefix) != 0) return std::string();
            return game_file_path(store.game, rel.substr(prefix.size()));
        };
        StageResult staged = stage_source(taken_sources[i], target.string(), store.support, own,
                                          &progress, game_copy);
        if (!staged.ok) return give_up(staged.error, 1, staged.detail);
        progress.source_done(source_weight(taken_sources[i]));
        skipped += staged.skipped;
        for (const auto& [left, copied] : staged.twins)
            twins.push_back(
                {left + " and " + copied + " in " + taken_sources[i] + " differ only in case: ",
                 copied, ", the later", (target / copied).string()});
        for (TwinSaid& said : resolve_program_twins(staged, target.string(), prefix,
                                                    taken_sources[i], &neither_whole))
            twins.push_back(std::move(said));
        // The root the names were judged under: a file staged as a second
        // name of the game's lands where that file is.
        fs::path root = prefix.empty() ? target : target / prefix.substr(0, prefix.size() - 1);
        roots.push_back(fs::is_directory(root, ec) ? root : content_root(target));
    }
    progress.finish();

    std::string refusal = check_programs(store, roots, taken_sources);
    if (!refusal.empty()) return give_up(refusal + neither_whole + hints, 1);

    // What goes where is settled before anything moves: a file the game
    // changed or made (a save, its settings) is never replaced. A
    // terminate signal still ends the import here, changing nothing.
    GameFolderMove move(store.game, store.journal, store.manifest);
    if (replace_changed && !move.replace_changed_into(replaced_folder(store)))
        return give_up("The changed files cannot be kept aside: " + move.error() + ".", 1);
    std::vector<std::string> kept, changed, replaced;
    std::set<std::string> kept_staged;  // staged files whose place keeps its own
    for (const fs::path& root : roots) {
        std::vector<std::string> files;
        collect_files(root, &files);
        for (const std::string& rel : files) {
            if (import_cancelled) return give_up("", 1);
            std::string named;
            const std::string from = (root / rel).lexically_normal().string();
            switch (move.plan(from, rel, manifest, &named)) {
                case GameFolderMove::Plan::move:
                    break;
                case GameFolderMove::Plan::replace:
                    if (std::find(replaced.begin(), replaced.end(), named) == replaced.end())
                        replaced.push_back(named);
                    break;
                case GameFolderMove::Plan::kept:
                    kept_staged.insert(from);
                    if (std::find(kept.begin(), kept.end(), named) != kept.end()) break;
                    kept.push_back(named);
                    // One the tool copied: a repair may replace it.
                    if (listed_file(store.game, manifest, named)) changed.push_back(named);
                    break;
                case GameFolderMove::Plan::skipped:
                    ++skipped;  // never replace the user's folders or links
                    break;
                case GameFolderMove::Plan::clash:
                    if (std::find(clashes.begin(), clashes.end(), move.clash()) == clashes.end())
                        clashes.push_back(move.clash());
                    break;
                case GameFolderMove::Plan::failed:
                    return give_up("The game files could not be copied: " + move.error() + ".", 1);
            }
        }
    }
    if (!move.any_planned() && kept.empty())
        return give_up("None of the files in " + joined(taken_sources) +
                           " could be put in the game folder: folders or links of yours are in "
                           "their way in " +
                           store.game + ".",
                       1);
    std::sort(kept.begin(), kept.end());
    std::sort(changed.begin(), changed.end());
    std::sort(replaced.begin(), replaced.end());
    // The one taken of two names that differ only in case is not copied
    // where the game folder has it, byte for byte, or keeps its own.
    std::vector<std::string> twins_said;
    for (const TwinSaid& twin : twins) {
        const std::string staged = fs::path(twin.staged).lexically_normal().string();
        twins_said.push_back(twin.text(kept_staged.count(staged) || move.unchanged(staged)));
    }
    const std::uint64_t moved = move.planned();
    // A file that was there with the same bytes is put in place again (the
    // list of copied files names it from now on) but is not news.
    const std::uint64_t unchanged = move.unchanged();

    // From here on the files move into place: a stop interrupts no step of
    // it (the signals wait) and is looked for between the steps. Until the
    // list names the new files, a stop takes the whole import back through
    // the move's own undo; once it does, the import is done.
    sigset_t block, old;
    sigemptyset(&block);
    for (int signal : kStopSignals) sigaddset(&block, signal);
    sigprocmask(SIG_BLOCK, &block, &old);
    if (import_cancelled) {
        sigprocmask(SIG_SETMASK, &old, nullptr);
        return give_up("", 1);
    }
    std::string move_error;
    bool taken_back = false;
    if (moved) {
        bool ran = move.run(&manifest, stop_asked);
        taken_back = move.stopped();
        if (!ran && !taken_back) move_error = move.error();
        if (ran) {
            move_step();
            taken_back = stop_asked();
            if (!taken_back)
                if (int written = write_manifest(store, manifest))
                    move_error = own_write_failure(store.manifest, written);
        }
        if (taken_back || !move_error.empty())
            move.undo();
        else
            move.commit();
    } else if (stop_asked()) {
        taken_back = true;
    }
    fs::remove_all(staging, ec);
    if (taken_back) return 143;  // as a cancel: no answer, nothing changed
    sigprocmask(SIG_SETMASK, &old, nullptr);

    if (!move_error.empty())
        return fail(store,
                    "The game files could not be copied: " + move_error + ". Nothing was changed.",
                    1);
    for (const std::string& name : changed) say("changed", name);
    say_state(store);
    const std::uint64_t copied = moved - replaced.size() - unchanged;
    // The first words say what was done: a copy, a repair, or neither.
    const std::string replacing =
        replaced.empty()
            ? std::string()
            : plural(replaced.size(), "changed file", "changed files") + " (" +
                  kept_names(replaced) + "): " + (replaced.size() == 1 ? "it was" : "each was") +
                  " first moved to " + move.replaced_folder() + " with its path in the game folder";
    std::string summary = copied             ? "Copied " + plural(copied, "file", "files")
                          : replaced.empty() ? std::string("Nothing needed copying")
                                             : "Replaced " + replacing;
    if (unchanged)
        summary += std::string(copied || !replaced.empty() ? "; " : ": ") +
                   plural(unchanged, "file was", "files were") + " already there, unchanged";
    if (copied && !replaced.empty()) summary += "; replaced " + replacing;
    // Who changed a file is not known: the game (its settings, its saves)
    // or the player.
    if (!changed.empty())
        summary += "; kept " + changed_since_copied(changed.size()) +
                   " (by the game or by you): " + kept_names(changed);
    // Not copied by an import (a save, a setting, an old install's file,
    // or one whose list was lost): yours or the game's.
    std::vector<std::string> already_there;
    std::set_difference(kept.begin(), kept.end(), changed.begin(), changed.end(),
                        std::back_inserter(already_there));
    if (!already_there.empty())
        summary += "; kept " + plural(already_there.size(), "file", "files") +
                   " that the game folder already had, different from the source's: " +
                   kept_names(already_there);
    if (skipped)
        summary += "; skipped " +
                   plural(skipped, "link, device or unsafe name", "links, devices or unsafe names");
    for (const std::string& twin : twins_said) summary += "; " + twin;
    for (const std::string& clash : clashes) summary += "; left out " + clash + " in another case";
    if (!left_out.empty())
        summary += "; left out " + joined(left_out) + ", which " +
                   (left_out.size() == 1 ? "holds" : "hold") + " none of the game's files";
    say("summary", summary + "." + hints);
    return 0;
}

int command_clear(const Store& store, Recovery left) {
    if (left == Recovery::busy)
        return fail(store, still_under_way(store) + " Nothing was removed.", 1);
    Manifest manifest, kept;
    if (int error = read_manifest(store, &manifest))
        return fail(store,
                    "The list of copied files " + store.manifest +
                        " could not be read: " + own_file_reason(error) + ". Nothing was removed.",
                    1);
    std::uint64_t removed = 0, changed = 0;
    std::string error;
    for (const auto& [rel, file] : manifest) {
        int why = 0;
        switch (remove_copied(store.game, rel, file, &why)) {
            case Removal::removed:
                ++removed;
                break;
            case Removal::gone:
                break;
            case Removal::changed:
                ++changed;  // the game's own now (settings, saves): it stays
                break;
            case Removal::failed:
                if (error.empty()) error = store.game + "/" + rel + ": " + std::strerror(why);
                kept[rel] = file;
                break;
        }
    }
    int written = write_manifest(store, kept);
    if (written && error.empty()) error = own_write_failure(store.manifest, written);
    say_state(store);
    std::string done = removed || changed || !error.empty()
                           ? "Removed " + plural(removed, "file", "files")
                           : std::string("There were no copied game files to remove");
    if (changed) done += "; kept " + changed_since_copied(changed) + " (by the game or by you)";
    if (!error.empty()) {
        say("error", done + "; " + plural(kept.size(), "copied file", "copied files") +
                         " could not be removed, the first " + error + ".");
        return 1;
    }
    say("summary", done + ".");
    return 0;
}

int command_prepare(const Store& store) {
    Installed installed = look(store);
    if (!installed.ready && !installed.damaged.empty())
        return fail(store,
                    "The game's program " + installed.damaged + " in " + store.game +
                        " is damaged: " + installed.damage + ". Add the game files again.",
                    2);
    if (!installed.ready) return fail(store, "The game files are not all there yet.", 2);
    // An argument is one line: a folder whose name holds a line break
    // cannot be handed on.
    if (has_control_character(store.game))
        return fail(store, "The game folder's name holds a control character: " + store.game + ".",
                    2);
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

const char kUsage[] =
    "usage: zqtool COMMAND [PATH...]\n"
    "\n"
    "The import tool of the launcher quenfor-zq: it copies the game's files into\n"
    "the launcher's own folder and tells what is installed, one line each: a key,\n"
    "a tab and a value.\n"
    "\n"
    "Commands:\n"
    "  import [--replace-changed] PATH...\n"
    "                  copy the game from each folder, disc image (ISO) or archive\n"
    "                  (zip, 7z, rar, cab, tar, cpio, compressed or not), in order;\n"
    "                  the game's program (ZQ95.EXE, ZQ95.DAT or DEMO.EXE) must be\n"
    "                  among them, whole, or already in place; a source that holds\n"
    "                  none of the game's files is left out; files the game or you\n"
    "                  wrote or changed (saved games, settings) stay as they are,\n"
    "                  but with --replace-changed a copied file that changed is\n"
    "                  replaced, the changed one first moved to Replaced/<date>\n"
    "                  beside the game folder; the game folder and the folder\n"
    "                  around it are never taken from; names are compared without\n"
    "                  regard to case, as the game does (of two names of the\n"
    "                  game's program that differ only in case, the whole\n"
    "                  program is copied)\n"
    "  status          tell what is installed\n"
    "  sweep           end or undo what an import that was stopped left, then tell\n"
    "                  status\n"
    "  clear           remove the copied game files; files the game or you wrote or\n"
    "                  changed (saved games, settings) stay\n"
    "  prepare         print the game host's arguments as \"arg\" lines, or why the\n"
    "                  game cannot start\n"
    "  --help          show this text\n"
    "  --version       show the version\n"
    "\n"
    "import, clear and sweep take the launcher's lock (one launcher at a time acts\n"
    "on the game) and are refused while another holds it.\n"
    "\n"
    "The game files go to $XDG_DATA_HOME/Quenfor ZQ/Game (by default\n"
    "~/.local/share/Quenfor ZQ/Game).\n"
    "\n"
    "Exit status: 0 when the command did what it was asked; 1 when it failed: its\n"
    "last line is then \"error\", a tab and the reason (a failed import changes\n"
    "nothing), after a \"detail\" line with a library's own words where it gave\n"
    "any; 2 for an unknown command, \"import\" without a path, or \"prepare\"\n"
    "while the game is not ready.\n";

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    std::string command = argc > 1 ? argv[1] : "";
    if (command == "--help" || command == "-h") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (command == "--version") {
        std::printf("zqtool %s\n", QZ_LAUNCHER_VERSION);
        return 0;
    }
    Store store = Store::standard();
    // A move a killed import left is ended or undone before anything looks
    // at the game folder, so that every answer is about a folder and a list
    // that agree; the launcher asks for "status" after an import that gave
    // no answer. Only the lock's holder does it: the commands that change
    // the game files never run without the lock, and "status" and
    // "prepare" take it only when there is something to end. A move whose
    // tool still runs is left to it.
    const bool changes = command == "sweep" || command == "clear" || command == "import";
    const bool known = changes || command == "status" || command == "prepare";
    ToolLock lock;
    bool locked = false;
    if (changes)
        locked = lock.take(store);
    else if (known && left_behind(store))
        locked = lock.take(store);
    if (changes && !locked) return fail(store, lock.refusal(), 1);
    // Staging folders are named for their tools: those of tools no longer
    // running go whoever holds the lock.
    if (known) sweep_staging(store);
    Recovery left = Recovery::none;
    if (locked) {
        // An import names what is in the way instead (and changes nothing):
        // the sweep at the launcher's start sets it aside.
        if (command != "import") tidy_own_files(store);
        left = recover_move(store.game, store.journal, store.manifest);
        if (left != Recovery::busy) remove_parts(store);
    }
    if (command == "sweep" || command == "status") {
        say_state(store);
        if (left == Recovery::finished) say("summary", kLeftMoveFinished);
        return 0;
    }
    if (command == "clear") return command_clear(store, left);
    if (command == "prepare") return command_prepare(store);
    if (command == "import") {
        // Messages name each source in full, whatever folder the tool runs in;
        // its ".." are taken out only where that names the same place (after
        // a link, ".." leads up from where the link leads).
        std::vector<std::string> sources;
        int first = 2;
        const bool replace_changed = argc > 2 && std::string(argv[2]) == "--replace-changed";
        if (replace_changed) ++first;
        for (int i = first; i < argc; ++i) {
            std::error_code ec, ec2;
            fs::path full = fs::absolute(argv[i], ec);
            fs::path normal = full.lexically_normal();
            if (!ec && fs::weakly_canonical(full, ec) == fs::weakly_canonical(normal, ec2) && !ec &&
                !ec2)
                full = normal;
            // The game's program itself stands for the folder it lies in.
            std::error_code kind;
            if (!full.empty() && fs::is_regular_file(full, kind) &&
                is_program_name(full.filename().string()))
                full = full.parent_path();
            sources.push_back(!*argv[i] || full.empty() ? argv[i] : full.string());
        }
        return command_import(store, sources, left, replace_changed);
    }
    std::fputs(kUsage, stderr);
    say("error", "zqtool: unknown command \"" + command + "\" (zqtool --help lists them).");
    return 2;
}
