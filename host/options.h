// The game host's command line.
#pragma once

#include <cstddef>

#include "runtime/types.h"

constexpr u32 kMaxDiscs = 4;
constexpr u32 kHostFolderMax = 1023;

struct DiscOption {
    const char* folder;
    const char* label;
};

// Texts point into the argument vector, which lives for the whole run.
struct HostOptions {
    bool run_game = false;
    bool headless = false;
    bool mute = false;  // "--mute": master volume 0
    const char* game_folder = "game";
    const char* exe_file = "ZQ95.EXE";
    const char* guest_args = "";
    DiscOption discs[kMaxDiscs] = {};
    u32 disc_count = 0;
    i32 wide_width = 0;
    bool wide_asked = false;     // a number was given, 0 too
    const char* wide_text = "";  // as written, for the line that refuses it
    // width, height, largest width, largest height; width 0 = no request
    i32 battlefield_request[4] = {};
    const char* battlefield_text = "";
    bool offer_sizes = false;
    u32 watchdog_seconds = 0;
    u32 dump_interval_ms = 2000;
    char dump_folder[kHostFolderMax + 1] = {};  // empty = none
    const char* screen_settings_path = nullptr;
};

// The usage text names every option that --help lists.
const char* host_usage_text();
const char* host_help_text();      // what "--help" prints after the usage text
extern const char kHostVersion[];  // the release's a.b.c, empty when the build has none

// A folder option's value through realpath into out (size bytes); a result
// that does not fit counts as missing rather than being cut.
enum class Folder { kResolved, kMissing, kNotAFolder };
Folder resolve_folder(const char* folder, char* out, size_t size);

// Reads the options into *options. Answers -1 to go on, or the exit code
// after printing the usage text (standard output) or a folder error
// (standard error); "--version" prints the version and answers 0. Each
// value that is not what its option takes gets a "[host]" line on the
// standard error stream naming it and what became of it, and so does the
// argument that ends the host with the usage text.
int parse_host_options(int argc, char** argv, HostOptions* options);
