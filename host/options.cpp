/*
 * Turns the command line into a HostOptions. parse_host_options walks the arguments from left to
 * right, offers each one to the script option parser first and then compares it with the host's
 * own names, consuming the values that follow. Numbers and sizes go through readers that do not
 * end the run: they store a usable value and log what became of odd input. The usage text, the
 * help list and the missing-value lines come from one table, but the parsing chain spells the
 * names again, so a new option needs an entry in both places.
 */
#include "host/options.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/script.h"
#include "runtime/log.h"
#include "runtime/shim.h"

namespace {

// The options in the order --help lists them; the usage text and the list
// are both made from this table, so neither can leave one out.
struct HostOption {
    const char* name;
    const char* values;  // as the user reads them; null when it takes none
    // One line, or more after line breaks, each to fit beside the column.
    const char* help;
    bool alone = false;  // given on its own (--help, --version)
};

// A line break inside a description starts a further line under the same column in make_help. The
// second field is also what values_of looks up when an argument arrives without its value.
const HostOption kHostOptions[] = {
    {"--run", nullptr, "run the program (without it: a dry run)"},
    {"--headless", nullptr, "no window, and no display needed"},
    {"--game", "DIR", "the game folder, drive C: (default: game)"},
    {"--exe", "NAME", "the program's file name on C: (default: ZQ95.EXE)"},
    {"--args", "TEXT", "appended to the program's command line"},
    {"--cd", "DIR LABEL",
     "a CD-ROM drive, D: to G: in order, with its volume\nlabel (a fifth is ignored)"},
    {"--mute", nullptr, "no sound"},
    {"--screen-settings", "FILE",
     "keep scaling, bars, full screen and the battlefield\nview in FILE: read at start, "
     "rewritten on a change"},
    {"--sizes", nullptr,
     "offer the battlefield sizes that suit the display,\nand the picture settings"},
    {"--wide", "W", "a battlefield W pixels wide, 641 to 1024"},
    {"--battlefield", "WxH[,WxH]",
     "a battlefield of that size (and the largest one),\n640x400 to 1648x1024; over --wide; "
     "either one\nturns --sizes off"},
    {"--watchdog", "S",
     "end a run that takes longer than S seconds (exit\nstatus 4; 0, the default: never)"},
    {"--trace", nullptr, "log every call of the program into the host"},
    {"--dump-ms", "N", "a \"[record]\" checksum line of the frame every N ms\n(default 2000)"},
    {"--dump-frames", "DIR", "also write each recorded frame into DIR as a BMP"},
    {"--help", nullptr, "show this text and exit", true},
    {"--version", nullptr, "show the version and exit", true},
};

constexpr const char kProgram[] = "quenfor-zq-game";
constexpr size_t kUsageWidth = 80;
// Each option's description starts in one column, two blanks or more after
// the longest option, so that help2man reads every line as an entry.
constexpr size_t kHelpColumn = 27;

std::string option_with_values(const HostOption& o) {
    return o.values ? std::string(o.name) + " " + o.values : std::string(o.name);
}

// Wraps while it builds: text gathers the whole result, and line holds just the current output
// line, whose length decides the next break. The start has 22 characters, so further lines are
// indented by 22 blanks and a word of up to 57 characters still fits after its separating blank.
std::string make_usage() {
    const std::string start = std::string("usage: ") + kProgram;
    const std::string indent(start.size(), ' ');
    std::string text = start, line = start, alone;
    auto add = [&](const std::string& word) {
        // The 1 counts the blank before the word; a line of exactly 80 characters is not broken.
        if (line.size() + 1 + word.size() > kUsageWidth) {
            text += "\n" + indent;
            line = indent;
        }
        text += " " + word;
        line += " " + word;
    };
    for (const HostOption& o : kHostOptions) {
        // Options given on their own stay out of the wrapped list and are joined as "--help |
        // --version" for a second form of the command.
        if (o.alone)
            alone += (alone.empty() ? "" : " | ") + option_with_values(o);
        else
            add("[" + option_with_values(o) + "]");
    }
    add("[script option]...");
    // Sets the program name of the second form under the first: 22 - 15 = 7 blanks, the length of
    // "usage: ". The text ends without a line break, so whoever prints it adds one.
    return text + "\n" + std::string(start.size() - std::strlen(kProgram), ' ') + kProgram + " " +
           alone;
}

std::string make_help() {
    std::string text =
        "Runs the game's own, unchanged 32-bit Windows program over the host's own\n"
        "versions of the Windows calls it makes, in a window. Without --run it maps\n"
        "the program and lists the imports it cannot serve (a dry run). The launcher,\n"
        "quenfor-zq, starts it; every path is taken from the folder it is started in.\n"
        "\n"
        "In the window: F12 the next scaling mode, F11 or Alt+Return full screen on\n"
        "and off, F10 or Ctrl+comma the picture settings (with --sizes).\n"
        "\n"
        "Exit status: 0 a dry run or a closed window, 1 a start-up error or a bad\n"
        "command line, 3 a fault, 4 the watchdog, else the program's own exit value.\n"
        "\n"
        "Options:\n";
    for (const HostOption& o : kHostOptions) {
        std::string entry = "  " + option_with_values(o);
        entry.resize(kHelpColumn, ' ');
        // One pass for each line of the description. On the last line end rests on the terminating
        // zero and at is set to it, which stops the loop; otherwise at moves one past the line
        // break.
        for (const char* at = o.help; *at;) {
            const char* end = std::strchr(at, '\n');
            if (!end) end = at + std::strlen(at);
            text += entry + std::string(at, end) + "\n";
            // The name is printed once; blanks of the same width replace it for the lines that
            // follow.
            entry.assign(kHelpColumn, ' ');
            at = *end ? end + 1 : end;
        }
    }
    // The script options have no entries in kHostOptions, so their forms are written out here and
    // have to be kept in step by hand.
    return text +
           "\n"
           "A value is taken as it stands, even one that begins with --, and a later\n"
           "option replaces an earlier one. S and N are decimal, 0x hexadecimal or\n"
           "0 octal.\n"
           "\n"
           "Script options, for tests and demonstrations (s: seconds after the start):\n"
           "  --key vk@s               press and release the virtual key vk (13 or 0x0D)\n"
           "  --click x,y@s            move the pointer there, press and release the\n"
           "                           left button\n"
           "  --rclick x,y@s           the same with the right button\n"
           "  --move x,y@s             move the pointer there\n"
           "  --tap x,y@s              a tap of the game's touch input there\n"
           "  --fingertap x,y@s        a finger tap there, then Enter\n"
           "  --view dx,dy@s           move the battlefield's view (256 to a map cell)\n"
           "  --group n,ctrl@s         select group n (with Ctrl when ctrl is not 0)\n"
           "  --size w,h@s             ask for a battlefield of w x h\n"
           "  --pointer n@s            0 hide the pointer, 1 show it, 2 ask for the save\n"
           "                           on leaving, 3 skip a movie, 4 toggle the sidebar\n"
           "  --poke address,value@s   write the 32-bit value (decimal) at the guest\n"
           "                           address (hexadecimal)\n"
           "  --stack s                log the code addresses found on the guest stack\n"
           "  --snap n@s               write 1 MiB of guest memory from 0x4F0000 to\n"
           "                           snap-n.bin\n"
           "\n"
           "At most 256 script events, run in time order whatever their order here;\n"
           "s may have a fraction (1.5).\n";
}

}  // namespace

// The text is built on the first call and then kept until the program exits, so the returned
// pointer can be stored and must not be freed.
const char* host_usage_text() {
    static const std::string text = make_usage();
    return text.c_str();
}

const char* host_help_text() {
    static const std::string text = make_help();
    return text.c_str();
}

#ifndef QZ_VERSION
// A build may define the version from outside; this fallback lets the code compile when it does
// not.
#define QZ_VERSION ""
#endif

const char kHostVersion[] = QZ_VERSION;

namespace {

// Lies outside the exit codes, so that the caller can tell "go on" from the 0 that --help and
// --version answer.
constexpr int kGoOn = -1;

// Null stands both for an unknown name and for an option that takes no value, so usage reaches its
// missing-value line just for options that need one.
const char* values_of(const char* name) {
    for (const HostOption& o : kHostOptions)
        if (o.values && std::strcmp(name, o.name) == 0) return o.values;
    return nullptr;
}

// argv[i] is no option: one line on why, then the usage text.
int usage(int argc, char** argv, int i) {
    // Known options arrive here too: their branches in parse_host_options also test for a value,
    // so one that comes last without it matches none of them. The tests below sort out which
    // reason to print.
    const char* a = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    // For a script option the full event table is tested before the form, so once it is full even
    // a malformed value is reported as one event too many.
    if (const char* form = script_option_form(a)) {
        if (!value)
            hle_log("[host] %s: a value is missing (%s %s)", a, a, form);
        else if (script_event_count >= kMaxScriptEvents)
            hle_log("[host] %s %s: more than %u script events", a, value, kMaxScriptEvents);
        else
            hle_log("[host] %s %s: not a value of the form %s", a, value, form);
    } else if (const char* values = values_of(a)) {
        // Only "--cd" can be short by one of two values.
        hle_log("[host] %s%s%s: a value is missing (%s %s)", a, value ? " " : "",
                value ? value : "", a, values);
    } else {
        hle_log("[host] unknown option %s", a);
    }
    std::printf("%s\n", host_usage_text());
    return 1;
}

// Gives the reports of all the readers one shape, for example: [host] --wide 700px: "px" is not
// part of the number; read as 700.
void say_read_as(const char* option, const char* text, const char* problem, const char* outcome) {
    hle_log("[host] %s %s: %s; %s", option, text, problem, outcome);
}

// What follows the number, quoted, when there is anything.
std::string rest_problem(const char* rest, const char* of) {
    return std::string("\"") + rest + "\" is not part of the " + of;
}

// A number past 32 bits keeps the largest value of its sign.
i32 clamped(long v) { return static_cast<i32>(v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : v); }

// Decimal with leading blanks and a sign, stopping at the first other
// character; no digits give 0, and *read false.
i32 read_decimal(const char* option, const char* text, bool* read) {
    char* end = nullptr;
    // Where long has 64 bits, 3000000000 becomes 2147483647 here; a plain cast would keep its low
    // bits and turn it negative.
    const i32 v = clamped(std::strtol(text, &end, 10));
    *read = end != text;
    // strtol leaves end at the start when it finds no digits. The caller then stores a width of 0
    // and wide_asked false, which also cancels a width from an earlier --wide.
    if (end == text) {
        say_read_as(option, text, "not a number", "no battlefield width asked for");
    } else if (*end) {
        say_read_as(option, text, rest_problem(end, "number").c_str(),
                    ("read as " + std::to_string(v)).c_str());
    }
    return v;
}

// Unsigned with a base prefix (0x hexadecimal, 0 octal), kept in 32 bits
// (a larger number as the largest); outcome says what a value does.
u32 read_unsigned(const char* option, const char* text, std::string (*outcome)(u32)) {
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an ERANGE left by an
    // earlier call would be taken for one of this call.
    errno = 0;
    // With base 0 the prefix decides: 30, 0x1E and 036 all give 30.
    const unsigned long long v = std::strtoull(text, &end, 0);
    // strtoull skips leading blanks itself, so the sign has to be looked for behind them.
    const char* first = text;
    while (std::isspace(static_cast<unsigned char>(*first))) ++first;
    const bool negative = *first == '-';
    // strtoull takes a sign: a negative number is its 32-bit complement.
    u32 value = static_cast<u32>(v);
    // Without the cap 4294967297 would be read as 1. Negative numbers are left out because their
    // 64-bit complement exceeds the limit anyway; -5 stays 4294967291.
    if (!negative && (errno == ERANGE || v > UINT32_MAX)) value = UINT32_MAX;
    // One line names one problem, the first that applies: "-5s" is reported as negative, and its
    // "s" is not mentioned.
    const char* problem = nullptr;
    // Owns the quoted text that problem may point to, so it must outlive the call that logs it.
    std::string rest;
    if (end == text) {
        problem = "not a number";
    } else if (negative) {
        problem = "a negative number";
    } else if (value == UINT32_MAX && v != UINT32_MAX) {
        // Reached when the number was capped above; 4294967295 written out fits and passes without
        // a line.
        problem = "larger than 4294967295";
    } else if (*end) {
        rest = rest_problem(end, "number");
        problem = rest.c_str();
    }
    // The outcome is worded from the final value: for --watchdog, "abc" ends with "no watchdog"
    // and "90s" with "a watchdog of 90 seconds".
    if (problem) say_read_as(option, text, problem, outcome(value).c_str());
    return value;
}

std::string watchdog_outcome(u32 seconds) {
    return seconds ? "a watchdog of " + std::to_string(seconds) + " seconds" : "no watchdog";
}

std::string dump_interval_outcome(u32 ms) {
    return ms ? "a record every " + std::to_string(ms) + " ms" : "a record at every idle moment";
}

void read_battlefield(const char* text, i32 request[4]) {
    // Read wide and then clamped, as --wide is: a number past 32 bits must not
    // become its low bits.
    long wl = 0, hl = 0, largest_wl = 0, largest_hl = 0;
    int end2 = -1, end4 = -1;
    // %n stores the characters consumed so far and is not counted in the result. "800x600" gives 2
    // with end2 at 7; "800x600,1024x768" gives 4 with end4 at 16.
    int n =
        std::sscanf(text, "%ldx%ld%n,%ldx%ld%n", &wl, &hl, &end2, &largest_wl, &largest_hl, &end4);
    i32 w = clamped(wl), h = clamped(hl), largest_w = clamped(largest_wl),
        largest_h = clamped(largest_hl);
    const char* rest = "";
    // A single size is also its own largest: "800x600" requests 800, 600, 800, 600.
    if (n == 2) {
        largest_w = w;
        largest_h = h;
        rest = text + end2;
    } else if (n == 4) {
        rest = text + end4;
    } else {
        // A count of 3, as from "800x600,900", ends up here as well: the value is dropped whole
        // rather than its first size being used.
        w = h = largest_w = largest_h = 0;
        say_read_as("--battlefield", text, "not a size WxH or WxH,WxH", "no battlefield request");
    }
    // A width of 0 stands for no request, so it is never judged later.
    if ((n == 2 || n == 4) && w == 0)
        say_read_as("--battlefield", text, "smaller than 640 x 400", "no battlefield request");
    // "800x600 px" keeps its size and has " px" reported. After a rejected value rest is still
    // empty, so no second line follows.
    if (*rest) {
        // Four numbers of at most 11 characters and 28 characters of fixed text make 72, plus the
        // zero, so the line is never cut.
        char read_as[96];
        std::snprintf(read_as, sizeof read_as, "read as %d x %d, the largest %d x %d", w, h,
                      largest_w, largest_h);
        say_read_as("--battlefield", text, rest_problem(rest, "size").c_str(), read_as);
    }
    // Written in every case, so a later --battlefield that cannot be read also wipes the request
    // of an earlier one.
    request[0] = w;
    request[1] = h;
    request[2] = largest_w;
    request[3] = largest_h;
}

// Resolved at once, so that a missing frame folder ends the host before
// the game folder is looked at; a file in the folder's place is refused
// here rather than at every frame.
bool read_dump_folder(const char* value, char* folder) {
    const Folder found = resolve_folder(value, folder, kHostFolderMax + 1);
    if (found == Folder::kMissing) hle_log("no folder %s", value);
    if (found == Folder::kNotAFolder) hle_log("no folder %s: that is a file, not a folder", value);
    return found == Folder::kResolved;
}

}  // namespace

// out is left untouched for kMissing, but for kNotAFolder it already holds the path of what was
// found, so callers have to go by the answer and not by the buffer.
Folder resolve_folder(const char* folder, char* out, size_t size) {
    // Given a null buffer, realpath allocates the result, so a path of any length arrives whole
    // and must be freed on each way out.
    char* resolved = ::realpath(folder, nullptr);
    if (!resolved) return Folder::kMissing;
    size_t n = std::strlen(resolved);
    // Strictly less, because the terminating zero needs a byte too: a size of 1024 takes up to
    // 1023 characters.
    bool fits = n < size;
    if (fits) std::memcpy(out, resolved, n + 1);
    std::free(resolved);
    if (!fits) return Folder::kMissing;
    struct stat st;
    // A path that disappears between realpath and stat is answered as kNotAFolder too.
    if (::stat(out, &st) != 0 || !S_ISDIR(st.st_mode)) return Folder::kNotAFolder;
    return Folder::kResolved;
}

// The first argument that ends the run decides the result, so --help after an unknown option is
// not reached. Most repeated options overwrite their field, but --cd appends a disc, and --trace
// sets a global instead of a field.
int parse_host_options(int argc, char** argv, HostOptions* o) {
    for (int i = 1; i < argc; ++i) {
        int taken = parse_script_option(argc, argv, i);
        // The count includes the option itself: for an option with one value taken is 2, so i
        // moves by one here and by one more in the loop.
        if (taken > 0) {
            i += taken - 1;
            continue;
        }
        const char* a = argv[i];
        // Part of the branch tests below, so that a final "--game" with nothing after it falls
        // through to usage instead of reading past the arguments.
        bool has_value = i + 1 < argc;
        const char* value = has_value ? argv[i + 1] : nullptr;
        if (std::strcmp(a, "--run") == 0) {
            o->run_game = true;
        } else if (std::strcmp(a, "--headless") == 0) {
            o->headless = true;
        } else if (std::strcmp(a, "--mute") == 0) {
            o->mute = true;
        } else if (std::strcmp(a, "--game") == 0 && has_value) {
            o->game_folder = value;
            ++i;
        } else if (std::strcmp(a, "--exe") == 0 && has_value) {
            o->exe_file = value;
            ++i;
        } else if (std::strcmp(a, "--wide") == 0 && has_value) {
            o->wide_width = read_decimal(a, value, &o->wide_asked);
            // The range is judged later, in install_battlefield, whose refusal quotes the value as
            // it was written.
            o->wide_text = value;
            ++i;
        } else if (std::strcmp(a, "--battlefield") == 0 && has_value) {
            read_battlefield(value, o->battlefield_request);
            o->battlefield_text = value;
            ++i;
        } else if (std::strcmp(a, "--screen-settings") == 0 && has_value) {
            o->screen_settings_path = value;
            ++i;
        } else if (std::strcmp(a, "--sizes") == 0) {
            o->offer_sizes = true;
        } else if (std::strcmp(a, "--args") == 0 && has_value) {
            o->guest_args = value;
            ++i;
        } else if (std::strcmp(a, "--cd") == 0 && i + 2 < argc) {
            // A fifth disc is skipped with its two values.
            if (o->disc_count < kMaxDiscs) o->discs[o->disc_count++] = {argv[i + 1], argv[i + 2]};
            i += 2;
        } else if (std::strcmp(a, "--watchdog") == 0 && has_value) {
            o->watchdog_seconds = read_unsigned(a, value, watchdog_outcome);
            ++i;
        } else if (std::strcmp(a, "--trace") == 0) {
            trace_flag = 1;
        } else if (std::strcmp(a, "--dump-ms") == 0 && has_value) {
            o->dump_interval_ms = read_unsigned(a, value, dump_interval_outcome);
            ++i;
        } else if (std::strcmp(a, "--dump-frames") == 0 && has_value) {
            // The reason has been logged by then, so the run ends with 1 and without the usage
            // text.
            if (!read_dump_folder(value, o->dump_folder)) return 1;
            ++i;
        } else if (std::strcmp(a, "--version") == 0) {
            std::printf("quenfor-zq-game %s\n",
                        kHostVersion[0] ? kHostVersion : "(version unknown)");
            return 0;
        } else if (std::strcmp(a, "--help") == 0) {
            // The first line break ends the usage text and the second leaves a blank line; the
            // help text brings its own last one.
            std::printf("%s\n\n%s", host_usage_text(), host_help_text());
            return 0;
        } else {
            return usage(argc, argv, i);
        }
    }
    return kGoOn;
}
