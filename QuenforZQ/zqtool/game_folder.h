// Changes to the game folder, made only through its own folders: a link
// found inside it (one the user made) is never followed, so nothing outside
// the folder is written or removed, whatever the list of copied files says.
#pragma once

#include <string>
#include <vector>

#include "QuenforZQ/zqtool/store.h"

// Staged files moved into the game folder by one import, kept or undone as
// one: a failed import leaves every file as it was.
class GameFolderMove {
public:
    explicit GameFolderMove(std::string game) : game_(std::move(game)) {}
    ~GameFolderMove();

    enum class Result {
        moved,
        skipped,  // a folder or link of the user's is in the way
        failed,   // error() says where and why
    };
    // Moves the staged file at `from` to rel in the game folder, replacing
    // the file there; `now` describes it in its new place.
    Result move(const std::string& from, const std::string& rel, CopiedFile* now);
    // Every replaced file back in its place, every added file and folder gone.
    void undo();
    // The replaced files are given up.
    void commit();
    const std::string& error() const { return error_; }

private:
    struct Done {
        std::string folder, leaf, old;  // old: the replaced file's hidden name, or empty
    };
    int root();
    std::string hidden(const char* kind);

    std::string game_;
    int root_ = -1;
    unsigned counter_ = 0;
    std::vector<Done> done_;
    std::vector<std::string> made_;  // folders this import made, in order
    std::string error_;
};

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
