// Where zqtool keeps the copied game files, and what it knows of them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "QuenforZQ/model/set_aside.h"

// One copied file as it was when it was copied: a file the game has changed
// since (its settings, a save) is the user's and is kept by "clear".
struct CopiedFile {
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
};
using Manifest = std::map<std::string, CopiedFile>;  // by path relative to the game folder

struct Store {
    std::string support;   // $XDG_DATA_HOME/Quenfor ZQ
    std::string game;      // support + "/Game": drive C: of the game host
    std::string manifest;  // support + "/imported.txt"
    std::string journal;   // support + "/imported.journal": a move under way
    std::string demo;      // the bundled sample game's folder, beside the tool

    static Store standard();
};

// The folders an import never takes from: the game folder, and the
// launcher's own folder around it (the list of copied files, staging).
struct OwnFolder {
    std::string path;
    const char* what;  // "game folder", "own folder"
};
std::vector<OwnFolder> own_folders(const Store& store);
// Why `source` may not be imported: it is one of the own folders, lies
// inside one or holds one (compared as the folders really are, through
// links and ".."); empty when it may.
std::string own_folder_refusal(const Store& store, const std::string& source);
// The refusal's text; relation is "is", "is inside" or "holds".
std::string own_folder_text(const std::string& source, const std::string& relation,
                            const OwnFolder& folder);

// The tool's own files (the list, the journal and their ".part" files) are
// read only as regular files: never through a link, never waiting on a pipe
// or a device. Answers 0, ENOENT, kNotAFile or another error number.
constexpr int kNotAFile = -1;
int read_own_file(const std::string& path, std::string* text);
// An error number of read_own_file in words.
std::string own_file_reason(int error);
// Why writing the tool's file at path whole failed: what stands in the way
// of its part file, or the error.
std::string own_write_failure(const std::string& path, int error);

// Answers 0 (also when there is no list yet) or the error number that kept
// it from being read. Lines that name nothing inside the game folder are
// left out: the list is only ever trusted to name files in it.
int read_manifest(const Store& store, Manifest* manifest);
// Answers 0 or an error number.
int write_manifest(const Store& store, const Manifest& manifest);
CopiedFile describe(const struct stat& st);

// The relative path an archive or the list names inside the game folder:
// separators "/" and "\\", empty and "." parts dropped, a leading "/"
// ignored; none for a name with "..", a control character (no Windows name
// holds one, and a line break would end the line it is written on) or
// nothing left.
bool safe_relative_path(const std::string& name, std::string* out);
bool has_control_character(const std::string& text);

// What is installed, as the launcher's state lines say it.
struct Installed {
    bool any = false;
    bool ready = false;
    bool demo = false;
    std::string exe;  // the executable's name as it is on disk
    // When not ready: a program that is there but damaged, and how.
    std::string damaged, damage;
};
Installed look(const Store& store);

// Writes one key-tab-value line and flushes it, so that the launcher reads
// it as it comes. Control characters in the value (a file name may hold a
// line break) are shown as U+FFFD: a value never ends its line early.
void say(const std::string& key, const std::string& value);
// Where say writes: the standard output unless a test or fuzzer says.
void say_to(std::FILE* stream);
// The state lines, "ready" among them.
void say_state(const Store& store);
