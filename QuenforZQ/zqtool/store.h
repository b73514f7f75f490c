// Where zqtool keeps the copied game files, and what it knows of them.
#pragma once

#include <cstdint>
#include <map>
#include <string>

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
    std::string demo;      // the bundled sample game's folder, beside the tool

    static Store standard();
};

bool read_manifest(const Store& store, Manifest* manifest);
// Answers 0 or an error number.
int write_manifest(const Store& store, const Manifest& manifest);
CopiedFile describe(const struct stat& st);

// What is installed, as the launcher's state lines say it.
struct Installed {
    bool any = false;
    bool ready = false;
    bool demo = false;
    std::string exe;  // the executable's name as it is on disk
};
Installed look(const Store& store);

// Writes one key-tab-value line and flushes it, so that the launcher reads
// it as it comes.
void say(const std::string& key, const std::string& value);
// The state lines, "ready" among them.
void say_state(const Store& store);
