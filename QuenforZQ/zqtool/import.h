// Reading game files from folders, disc images and archives into a staging
// folder, never writing outside it.
#pragma once

#include <csignal>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "QuenforZQ/zqtool/store.h"

// Set by the terminate signal: the copy stops at the next block.
extern volatile std::sig_atomic_t import_cancelled;

// Weighs the sources and reports how far the work has come.
class ImportProgress {
public:
    explicit ImportProgress(std::uint64_t total) : total_(total ? total : 1) {}
    // Within the current source of `weight` bytes, `fraction` of it is done.
    void at(std::uint64_t weight, double fraction, const std::string& name);
    void source_done(std::uint64_t weight) { done_ += weight; }
    // All read: the last line says so.
    void finish();

private:
    void show(double overall, const std::string& name);

    std::uint64_t total_;
    std::uint64_t done_ = 0;
    double last_ = -1;
    std::string last_name_;
};

struct StageResult {
    bool ok = true;
    std::string error;  // the message when not ok
    // The archive library's own words behind the error, for a details line.
    std::string detail;
    std::uint64_t files = 0;
    // Links, devices, names leading out of the folder or holding control
    // characters: nothing of these is staged.
    std::uint64_t skipped = 0;
    // Names of one source that differ only in case: (left out, copied).
    // The later in an archive is copied, and in a folder the one that
    // sorts later; each whole.
    std::vector<std::pair<std::string, std::string>> twins;
    // The same for names the game's program goes by, (left out by that
    // rule, copied by it): both are staged, for the one that is a whole
    // program to be kept (resolve_program_twins).
    std::vector<std::pair<std::string, std::string>> program_twins;
};

// What became of two names of one source that differ only in case, for the
// import's answer: names, "copied" or "kept", the one taken, then rest.
struct TwinSaid {
    std::string names;   // "A and a in SOURCE differ only in case: "
    std::string taken;   // the name that goes in
    std::string rest;    // ", the later", or what was left out and why
    std::string staged;  // where the one taken is staged
    // Kept: the game folder has its bytes already, or keeps its own.
    std::string text(bool kept) const { return names + (kept ? "kept " : "copied ") + taken + rest; }
};

// Of each pair of program_twins staged under target (with the content
// root prefix, "" or "FOLDER/"), one stays: at the top, the one that is a
// whole program when the other is not, else the one the rule copies.
// Answers what was done with each, for the summary ("DEMO.EXE and demo.exe
// in SOURCE differ only in case: copied ..."); where neither is whole, a
// sentence naming the one left out is added to *neither, for the refusal.
std::vector<TwinSaid> resolve_program_twins(const StageResult& staged, const std::string& target,
                                            const std::string& prefix, const std::string& source,
                                            std::string* neither);

// The game folder's file that the staged file rel would replace, or empty:
// one that holds the same bytes is staged as a second name of it, which
// takes no room (a repair needs room only for what it changes).
using GameCopyOf = std::function<std::string(const std::string& rel)>;

// Whether a file's name says it is a disc image or an archive (.iso, .zip,
// .7z, .tar.gz, ...), without regard to case.
bool is_image_or_archive_name(const std::string& path);

// Bytes to weigh a source with: a folder's regular files, a file's size.
std::uint64_t source_weight(const std::string& path);

// Copies the source (a folder, or a disc image or archive) into the empty
// folder `target`, which this process made and nothing else writes to. What
// is staged is plain files and folders, all inside target. `into` names the
// store in messages; a folder source that holds one of the `own` folders
// is refused.
StageResult stage_source(const std::string& path, const std::string& target,
                         const std::string& into, const std::vector<OwnFolder>& own,
                         ImportProgress* progress, const GameCopyOf& game = {});
// The same for an archive already in memory; label names it in messages,
// and at most `room` bytes are written.
StageResult stage_archive_bytes(const void* data, size_t size, const std::string& label,
                                const std::string& target, const std::string& into,
                                ImportProgress* progress, std::uint64_t room);
// The names of the files stage_source would stage, relative to the
// source, from a folder's names or an archive's headers alone: no file's
// data is copied. A source that cannot be read fails as it would there.
StageResult list_source(const std::string& path, const std::vector<OwnFolder>& own,
                        std::vector<std::string>* names);
