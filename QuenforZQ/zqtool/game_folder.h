// Changes to the game folder, made only through its own folders: a link
// found inside it (one the user made) is never followed, so nothing outside
// the folder is written or removed, whatever the list of copied files says.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "QuenforZQ/zqtool/store.h"

// Still as it was copied: the same test decides what "clear" removes and
// what an import may replace; anything else is the game's own (settings,
// saves) and stays.
bool as_copied(const struct stat& st, const CopiedFile& file);

// Names as the game compares them: without regard to ASCII case.
std::string folded_name(const std::string& name);
// The entry of the open folder that the game takes for name: name itself
// when it is there, else the first whose name differs only in case. False
// with errno (ENOENT when there is none).
bool find_name(int folder, const std::string& name, std::string* actual);
// The list's line for rel: its own, else one that differs only in case;
// *listed_as, when given, is the line's spelling.
const CopiedFile* find_listed(const Manifest& list, const std::string& rel, std::string* listed_as);
// The list's line for the game folder's file rel, as find_listed finds it,
// unless the line's own spelling names another file there (two spellings
// an older import left side by side): each keeps its own line.
const CopiedFile* listed_file(const std::string& game, const Manifest& list,
                              const std::string& rel);

// Staged files moved into the game folder by one import, kept or undone as
// one: a failed import leaves every file as it was. What the move is about
// to do is written to a journal first, so that a move the tool did not live
// to end is ended or undone by the next "sweep" (recover_move).
class GameFolderMove {
public:
    GameFolderMove(std::string game, std::string journal, std::string list)
        : game_(std::move(game)), journal_(std::move(journal)), list_(std::move(list)) {}
    ~GameFolderMove();

    enum class Plan {
        move,
        replace,  // a copied file that changed, replaced as asked: kept aside
        kept,     // a file the game changed or made: never replaced
        skipped,  // a folder or link of the user's is in the way
        clash,    // a file and a folder of this import have one name: clash() says which
        failed,   // error() says where and why
    };
    // Decides, changing nothing, what becomes of the staged file at `from`
    // as rel in the game folder, which the game names without regard to
    // case: *named is the name it has there (the game folder's spelling),
    // and list the list of copied files. A later plan for the same name
    // takes its place.
    Plan plan(const std::string& from, const std::string& rel, const Manifest& list,
              std::string* named);
    // From now on a copied file that changed is replaced too (never one the
    // list does not name), the changed one first moved to the same path
    // under folder, not deleted.
    // A folder of that name that is there already (an earlier repair of the
    // same day) is left as it is: a new one beside it, "-2" and on, is used.
    // False with error() when no free name can be had there, or the folder
    // above it is not a folder.
    bool replace_changed_into(const std::string& folder);
    const std::string& replaced_folder() const { return replaced_folder_; }
    bool any_planned() const { return !files_.empty(); }
    size_t planned() const { return files_.size(); }
    // Of the planned files, those the game folder holds already, byte for
    // byte: put in place again, but not new.
    size_t unchanged() const;
    // Whether the file planned from the staged file at from is one of them.
    bool unchanged(const std::string& from) const;

    // Writes the journal, then makes the planned folders and moves the
    // planned files in, each described in *list. False with error() when a
    // step failed, or with stopped() when `stop` said so before a file or
    // during a copy: undo() then puts everything back.
    bool run(Manifest* list, const std::function<bool()>& stop = {});
    bool stopped() const { return stopped_; }
    // Every replaced file back in its place, every added file and folder gone.
    void undo();
    // The replaced files are given up; the list of copied files must be
    // written before.
    void commit();
    const std::string& error() const { return error_; }
    // After a plan that answered clash: what was left out and why.
    const std::string& clash() const { return clash_; }

private:
    struct File {
        std::string from, folder, leaf, rel;  // rel: folder and leaf as on disk
        std::string old;                      // the replaced file's hidden name, or empty
        std::string part;                     // the hidden name of a copy across file systems
        std::string keep;  // where the replaced file goes instead of away, or empty
        CopiedFile staged;
        bool set_aside = false, moved = false;
        bool unchanged = false;  // the game folder's file has these bytes already
    };
    int root();
    std::string hidden(const char* kind);
    void finish();

    std::string game_, journal_, list_, replaced_folder_;
    int root_ = -1;
    unsigned counter_ = 0;
    std::vector<File> files_;
    std::map<std::string, size_t> file_at_;           // folded rel -> its place in files_
    std::vector<std::string> folders_;                // to make, parents first
    std::map<std::string, std::string> folder_made_;  // folded -> as made
    std::vector<std::string> made_;
    std::string error_, clash_;
    bool stopped_ = false;
};

enum class Recovery {
    none,      // no journal
    finished,  // the list had been written: the move is ended
    undone,    // it had not: every file is back as it was
    busy,      // the import that wrote it still runs
    failed,
};
// Ends or undoes the move a killed import left in its journal, so that the
// game folder and the list of copied files agree and no file of the tool's
// stays.
Recovery recover_move(const std::string& game, const std::string& journal, const std::string& list);

// The test seam for killed imports: with ZQTOOL_STOP_AT_STEP=K in the
// environment the tool kills itself just before the K-th change its move
// makes to the game folder, the list or the journal (counted from 1);
// with "K:stop" it stops there instead, as a tool still at work.
void move_step();

// The game folder's file rel as the game finds it (any case, never through
// a link), spelled as it is on disk; empty when there is none.
std::string game_file_path(const std::string& game, const std::string& rel);
inline bool game_file_there(const std::string& game, const std::string& rel) {
    return !game_file_path(game, rel).empty();
}

// Whether the two open files hold the same bytes (the same file does).
bool same_content(int a, int b);

enum class Removal {
    removed,
    gone,     // not there, or only behind a link or file of the user's
    changed,  // the game's own now (settings, saves): it stays
    failed,
};
// Removes the copied file rel when it is still as it was copied (an error
// number in *error on failure), then the folders it leaves empty.
Removal remove_copied(const std::string& game, const std::string& rel, const CopiedFile& file,
                      int* error);
