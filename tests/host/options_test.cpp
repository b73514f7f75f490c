/*
 * Runs parse_host_options on made-up command lines and checks its return code, the options it
 * filled in and what it printed. Each test goes through parse(), which builds an argv, captures
 * stdout and hands everything back in a Parsed. A code of -1 means the host goes on, 0 that help
 * was asked for, and 1 that the arguments were refused. Script events and the trace flag are
 * globals outside HostOptions, so parse() clears the event count before each run and the trace
 * test clears its own flag. Tests that expect a message on stderr capture that stream themselves
 * around the call.
 */
#include "host/options.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "host/script.h"
#include "runtime/shim.h"

namespace {

// Move a Parsed, never copy it. Moving the vector hands over its buffer, so the strings stay where
// the options point, while a copy's options would still point into the original's strings.
struct Parsed {
    int code;
    HostOptions options;
    std::string out;
    // The options point into these, as they point into argv in the host.
    std::vector<std::string> args;
};

Parsed parse(std::vector<std::string> args) {
    Parsed p{};
    p.args = std::move(args);
    p.args.insert(p.args.begin(), "quenfor-zq-game");
    // Pointers are taken only after the program name is inserted, since the insertion shifts or
    // reallocates the strings. This array dies on return, so the options may keep pointers to the
    // strings but not into the array.
    std::vector<char*> argv;
    for (std::string& a : p.args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The count is global and grows with each script option, so without this reset the events of
    // an earlier parse would add to this one's.
    script_event_count = 0;
    testing::internal::CaptureStdout();
    p.code = parse_host_options(static_cast<int>(p.args.size()), argv.data(), &p.options);
    p.out = testing::internal::GetCapturedStdout();
    return p;
}

// The usage text has no final newline of its own; the printed form adds one.
const std::string kUsage = std::string(host_usage_text()) + "\n";

TEST(HostOptions, NoArgumentsIsADryRunOfTheDefaultGame) {
    Parsed p = parse({});
    EXPECT_EQ(p.code, -1);
    EXPECT_FALSE(p.options.run_game);
    EXPECT_STREQ(p.options.game_folder, "game");
    EXPECT_STREQ(p.options.exe_file, "ZQ95.EXE");
    EXPECT_STREQ(p.options.guest_args, "");
    EXPECT_EQ(p.options.dump_interval_ms, 2000u);
    EXPECT_EQ(p.options.watchdog_seconds, 0u);
    EXPECT_EQ(p.options.disc_count, 0u);
    EXPECT_STREQ(p.options.dump_folder, "");
}

// The usage text names every option of --help's list, with its values, and
// the script options as one kind; it fits the terminal's 80 columns.
TEST(HostOptions, TheUsageTextNamesEveryListedOption) {
    EXPECT_STREQ(host_usage_text(),
                 "usage: quenfor-zq-game [--run] [--headless] [--game DIR] [--exe NAME]\n"
                 "                       [--args TEXT] [--cd DIR LABEL] [--mute]\n"
                 "                       [--screen-settings FILE] [--sizes] [--wide W]\n"
                 "                       [--battlefield WxH[,WxH]] [--watchdog S] [--trace]\n"
                 "                       [--dump-ms N] [--dump-frames DIR] [script option]...\n"
                 "       quenfor-zq-game --help | --version");
    const std::string help = host_help_text();
    const std::string usage = host_usage_text();
    // The list runs from its heading to the next blank line, so entries after that blank line are
    // not looked at here.
    const size_t from = help.find("\nOptions:\n"), to = help.find("\n\n", from + 1);
    ASSERT_NE(from, std::string::npos);
    int listed = 0;
    // A failed find gives npos, which is not below any value of to, so the loop also ends when no
    // further entry exists.
    for (size_t at = help.find("\n  --", from); at < to; at = help.find("\n  --", at + 1)) {
        // The entry's option and values, up to the two blanks before its words.
        const std::string entry = help.substr(at + 3, help.find("  ", at + 3) - at - 3);
        ++listed;
        const bool alone = entry == "--help" || entry == "--version";
        // Optional entries must stand in brackets, values included, as in "[--cd DIR LABEL]". The
        // two that stand alone are looked for after a blank instead.
        EXPECT_NE(usage.find(alone ? " " + entry : "[" + entry + "]"), std::string::npos) << entry;
    }
    // With no entry found the loop would check nothing and pass, so a minimum count is asked for.
    EXPECT_GT(listed, 10) << "the list of options was not found";
}

TEST(HostOptions, BadArgumentsPrintTheUsageAndEndWithOne) {
    // Covers an unknown name, a bare word, wrong case, missing values (one of two for --cd) and
    // malformed script values. A good option in front, as in "--run --exe", does not save the
    // line.
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"},        {"run"},          {"--RUN"},      {"--game"},
        {"--run", "--exe"}, {"--cd", "disc"}, {"--watchdog"}, {"--key", "13"},  // no time
        {"--click", "1@2"},  // one number where two are wanted
        {"--key"},
    };
    for (const auto& args : cases) {
        Parsed p = parse(args);
        EXPECT_EQ(p.code, 1) << args[0];
        EXPECT_EQ(p.out, kUsage) << args[0];
    }
}

// --help: the usage text, then a word on every option; a bad option gets the
// usage text alone.
TEST(HostOptions, HelpPrintsTheUsageAndEndsWithZero) {
    // Reading stops at --help, so the --bogus behind it is never refused and the code is 0 instead
    // of 1.
    Parsed p = parse({"--run", "--help", "--bogus"});
    EXPECT_EQ(p.code, 0);
    EXPECT_EQ(p.out, kUsage + "\n" + host_help_text());
    const char* options[] = {"--run",
                             "--headless",
                             "--game DIR",
                             "--exe NAME",
                             "--args TEXT",
                             "--cd DIR LABEL",
                             "--mute",
                             "--screen-settings FILE",
                             "--sizes",
                             "--wide W",
                             "--battlefield WxH[,WxH]",
                             "--watchdog S",
                             "--trace",
                             "--dump-ms N",
                             "--dump-frames DIR",
                             "--help",
                             "--version",
                             "--key vk@s",
                             "--click x,y@s",
                             "--rclick x,y@s",
                             "--move x,y@s",
                             "--tap x,y@s",
                             "--fingertap x,y@s",
                             "--view dx,dy@s",
                             "--group n,ctrl@s",
                             "--size w,h@s",
                             "--pointer n@s",
                             "--poke address,value@s",
                             "--stack s",
                             "--snap n@s"};
    for (const char* option : options) {
        // "  OPTION" and, two blanks or more later, a word on it.
        const std::string entry = std::string("\n  ") + option + "  ";
        const size_t at = p.out.find(entry);
        ASSERT_NE(at, std::string::npos) << option;
        // The left side is the first character after the padding, the right side the end of the
        // entry's line. They are equal when the option has no words beside it.
        EXPECT_NE(p.out.find_first_not_of(' ', at + entry.size()), p.out.find('\n', at + 1))
            << option;
    }
    // A value stays a value.
    p = parse({"--game", "--help"});
    EXPECT_EQ(p.code, -1);
    EXPECT_STREQ(p.options.game_folder, "--help");
}

TEST(HostOptions, ValuesAreReadAsTheOptionsSay) {
    // Numbers follow the C prefixes: 0x10 is 16 and 010 is octal 8. " -12abc" gives -12, as
    // leading blanks are skipped and reading ends at the first character that is no digit.
    Parsed p = parse({"--game", "--run", "--exe", "GAME.EXE", "--wide", " -12abc", "--watchdog",
                      "0x10", "--dump-ms", "010", "--args", "-quick", "--headless", "--sizes"});
    ASSERT_EQ(p.code, -1);
    EXPECT_STREQ(p.options.game_folder, "--run");  // a value even when it looks like an option
    EXPECT_FALSE(p.options.run_game);
    EXPECT_STREQ(p.options.exe_file, "GAME.EXE");
    EXPECT_EQ(p.options.wide_width, -12);
    EXPECT_EQ(p.options.watchdog_seconds, 16u);
    EXPECT_EQ(p.options.dump_interval_ms, 8u);
    EXPECT_STREQ(p.options.guest_args, "-quick");
    EXPECT_TRUE(p.options.headless);
    EXPECT_TRUE(p.options.offer_sizes);

    // Text without digits reads as 0 and is no error, and -1 wraps round to the largest unsigned
    // value.
    p = parse({"--wide", "abc", "--watchdog", "-1", "--exe", "A.EXE", "--exe", "B.EXE"});
    EXPECT_EQ(p.options.wide_width, 0);
    EXPECT_EQ(p.options.watchdog_seconds, 0xFFFFFFFFu);
    EXPECT_STREQ(p.options.exe_file, "B.EXE");  // the later one wins

    // Past 32 bits the largest value stands, not what the low bits happen to be.
    p = parse({"--watchdog", "0x100000010", "--dump-ms", "99999999999999999999999"});
    // The low 32 bits of 0x100000010 are 0x10, so plain truncation would give 16 here. The other
    // value does not even fit 64 bits.
    EXPECT_EQ(p.options.watchdog_seconds, 0xFFFFFFFFu);
    EXPECT_EQ(p.options.dump_interval_ms, 0xFFFFFFFFu);
}

TEST(HostOptions, BattlefieldRequests) {
    struct {
        std::vector<std::string> args;
        // Two width and height pairs; a single size fills both. A malformed request is no argument
        // error: the code stays -1 and all four become 0, even when the first pair was good or an
        // earlier request had succeeded.
        i32 want[4];
    } cases[] = {
        {{"--battlefield", "1024x640"}, {1024, 640, 1024, 640}},
        {{"--battlefield", "1024x640,1024x640"}, {1024, 640, 1024, 640}},
        {{"--battlefield", "1000x640,1648x1024"}, {1000, 640, 1648, 1024}},
        {{"--battlefield", "1000x640,1648"}, {0, 0, 0, 0}},
        {{"--battlefield", "1000"}, {0, 0, 0, 0}},
        {{"--battlefield", "1024x640", "--battlefield", "huge"}, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        Parsed p = parse(c.args);
        ASSERT_EQ(p.code, -1);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(p.options.battlefield_request[i], c.want[i]) << i;
    }
}

TEST(HostOptions, DiscsAreKeptInOrderUpToFour) {
    Parsed p = parse({"--cd", "d1", "L1", "--cd", "d2", "L2", "--cd", "d3", "L3", "--cd", "d4",
                      "L4", "--cd", "d5", "L5", "--run"});
    ASSERT_EQ(p.code, -1);
    // A fifth disc is dropped without an error, but its folder and label must still be consumed,
    // or "d5" would be refused as a bare word and --run never reached.
    ASSERT_EQ(p.options.disc_count, 4u);
    EXPECT_STREQ(p.options.discs[0].folder, "d1");
    EXPECT_STREQ(p.options.discs[3].label, "L4");
    EXPECT_TRUE(p.options.run_game);  // the fifth disc's two values were skipped
}

TEST(HostOptions, ImmediateOptions) {
    // parse() does not reset this global, so it is cleared here to show that --trace sets it.
    trace_flag = 0;
    Parsed p = parse({"--trace", "--mute", "--screen-settings", "screen.txt"});
    ASSERT_EQ(p.code, -1);
    EXPECT_EQ(trace_flag, 1);
    EXPECT_TRUE(p.options.mute);
    EXPECT_STREQ(p.options.screen_settings_path, "screen.txt");

    // The frame folder is resolved while reading, before anything else.
    testing::internal::CaptureStderr();
    p = parse({"--dump-frames", "/no/such/folder", "--game", "/also/missing"});
    EXPECT_EQ(p.code, 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "no folder /no/such/folder\n");
    // A missing folder ends with 1 like a bad option, but prints no usage text. The equally
    // missing --game folder goes unmentioned.
    EXPECT_EQ(p.out, "");

    p = parse({"--dump-frames", "/tmp/../tmp"});
    ASSERT_EQ(p.code, -1);
    EXPECT_STREQ(p.options.dump_folder, "/tmp");
}

TEST(ScriptOptions, AreOfferedFirstWhereverTheyStand) {
    Parsed p = parse({"--key", "0x0D@1.5", "--run", "--click", "10,20@2", "--poke", "4f0010,300@3",
                      "--stack", "4.25", "--pointer", "0@2", "--key", "13@1.5x"});
    ASSERT_EQ(p.code, -1);
    EXPECT_TRUE(p.options.run_game);
    ASSERT_EQ(script_event_count, 6u);
    // Events keep the order of the arguments, not of their times. Letters differ by case: 'k' is a
    // key and 'K' a stack request, 'p' a pointer and 'P' a poke. The poke address is hexadecimal
    // without a prefix while its value 300 is decimal, --stack takes a bare time, and the x after
    // 1.5 is ignored.
    struct {
        char letter;
        i32 first, second;
        double time;
    } want[] = {{'k', 13, 0, 1.5}, {'c', 10, 20, 2.0}, {'P', 0x4F0010, 300, 3.0},
                {'K', 0, 0, 4.25}, {'p', 0, 0, 2.0},   {'k', 13, 0, 1.5}};
    for (u32 i = 0; i < 6; ++i) {
        EXPECT_EQ(script_events[i].letter, want[i].letter) << i;
        EXPECT_EQ(script_events[i].first, want[i].first) << i;
        EXPECT_EQ(script_events[i].second, want[i].second) << i;
        EXPECT_DOUBLE_EQ(script_events[i].time, want[i].time) << i;
    }
}

TEST(ScriptOptions, A257thEventIsNoOption) {
    std::vector<std::string> args;
    for (int i = 0; i < 256; ++i) {
        args.push_back("--move");
        args.push_back("1,2@0");
    }
    Parsed p = parse(args);
    EXPECT_EQ(p.code, -1);
    EXPECT_EQ(script_event_count, 256u);
    args.push_back("--move");
    args.push_back("1,2@0");
    testing::internal::CaptureStderr();
    // The count starts again from zero, so all 257 events are read anew and the last one is
    // refused, with a message on stderr and the usage on stdout.
    p = parse(args);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[host] --move 1,2@0: more than 256 script events\n");
    EXPECT_EQ(p.code, 1);
    EXPECT_EQ(p.out, kUsage);
}

}  // namespace
