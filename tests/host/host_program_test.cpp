// Runs the game host program itself on real guest executables and checks
// its output line by line against the files in expected/.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/unreadable_settings.h"
#include "tests/tools/pe_fixture.h"

namespace {

// What one run of the host left behind. Both texts are read after the process has ended, so they
// are complete.
struct Result {
    int exit_code;  // -1 when the program did not exit normally
    std::string out;
    std::string err;
};

// Whether the file could be read is not told to the caller; the tests that depend on it call
// read_file themselves and assert on it.
std::string slurp(const std::string& path) {
    Bytes b;
    read_file(path, &b);
    return std::string(b.begin(), b.end());
}

// A newline at the very end starts no further line: \"a\\nb\\n\" and \"a\\nb\" both give two
// lines. Empty lines in between are kept.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The search goes on behind the inserted text, so a replacement that contains the placeholder is
// not replaced again. The text to find must not be empty: it would be found at every position and
// the loop would not end.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
}

// Gives a test its own folder under /tmp with an empty game folder in it, and the dry-run guest in
// memory. A test puts programs into the folder, runs the host there and compares exit code and
// output.
class HostProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp puts the chosen name in place of the six X.
        char pattern[] = "/tmp/host_program_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        // The host's messages contain full paths, and a working directory is reported with its
        // links resolved. Taking root in the same form keeps the comparisons right where /tmp is
        // itself a link. The buffer is allocated by realpath and freed here.
        char* real = realpath(pattern, nullptr);
        root = real;
        std::free(real);
        ASSERT_EQ(mkdir((root + "/game").c_str(), 0755), 0);
        // A failed assertion in SetUp keeps the test's body from running, so the tests can rely on
        // guest and layout being filled.
        ASSERT_TRUE(read_file(GUEST_HOST_DRY_RUN_PATH, &guest));
        ASSERT_TRUE(read_pe_layout(guest, &layout));
    }
    void TearDown() override {
        std::string command = "rm -rf '" + root + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }

    // The path is relative to root, not to the game folder, and an existing file is replaced. A
    // failed assertion here leaves just this function; the calling test goes on.
    void put_game(const std::string& rel, const Bytes& data) {
        ASSERT_TRUE(write_file(root + "/" + rel, data));
    }

    // Runs the host in root with args; env sets (or, with an empty value,
    // takes away) variables of the environment. A host that does not end
    // within a minute is killed and counts as not having exited.
    Result run(const std::vector<std::string>& args,
               const std::vector<std::pair<std::string, std::string>>& env = {}) {
        // Both files are cut to nothing at the start of a run, so a test that runs the host twice
        // sees the second run's output alone. They lie beside the game folder, not in it.
        std::string out_path = root + "/stdout.txt";
        std::string err_path = root + "/stderr.txt";
        pid_t pid = fork();
        if (pid == 0) {
            // These changes happen in the child, after the fork, so the test program's own
            // environment stays as it was for later runs.
            for (const auto& [name, value] : env) {
                if (value.empty())
                    unsetenv(name.c_str());
                else
                    setenv(name.c_str(), value.c_str(), 1);
            }
            // Relative folders among the arguments, such as \"Other\" or \"disc1\", are thereby
            // looked up in root. HOST_PROGRAM has to be an absolute path for the same reason. The
            // exit codes 120 and 121 tell a failed start from the host's own 0 and 1.
            if (chdir(root.c_str()) != 0) _exit(120);
            int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            dup2(err, 2);
            // execv wants a list that ends with a null pointer. The pointers lead into args, which
            // lives until the program is replaced.
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(HOST_PROGRAM));
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(HOST_PROGRAM, argv.data());
            // Reached just when execv fails. _exit ends the child without flushing the output
            // buffers it copied from the test program.
            _exit(121);
        }
        int status = 0;
        bool ended = false;
        // 6000 rounds of 10 ms make up the minute. With WNOHANG, waitpid returns 0 while the host
        // still runs and its pid once it has ended.
        for (int i = 0; i < 6000 && !ended; ++i) {
            ended = waitpid(pid, &status, WNOHANG) == pid;
            if (!ended) usleep(10000);
        }
        if (!ended) {
            kill(pid, SIGKILL);
            // Waits for the killed process, so that no dead child remains and nothing more is
            // written to the two files before they are read.
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "the host did not end within a minute";
        }
        Result r;
        // A host ended by a signal, whether its own crash or the kill above, gives -1, which no
        // test expects as an exit code.
        r.exit_code = ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = slurp(out_path);
        r.err = slurp(err_path);
        return r;
    }

    // The expected file with its placeholders filled in.
    std::string expected(const std::string& name, const std::string& exe, u64 size) {
        std::string text = slurp(std::string(HOST_EXPECTED_DIR) + "/" + name);
        char span[16];
        // The image size rounded up to whole pages of 4096 bytes: 0x5400 becomes 0x6000, while
        // 0x5000 stays. It is taken from the dry-run guest's layout, also when the test runs
        // another program.
        std::snprintf(span, sizeof span, "0x%X", (layout.size_of_image + 0xFFF) & ~0xFFFu);
        replace_all(text, "@EXE@", exe);
        replace_all(text, "@GAME@", root + "/game");
        replace_all(text, "@ROOT@", root);
        replace_all(text, "@SPAN@", span);
        replace_all(text, "@SIZE@", std::to_string(size));
        return text;
    }

    void expect_lines(const std::string& actual, const std::string& want, const char* stream) {
        std::vector<std::string> a = lines(actual), w = lines(want);
        // Runs to the end of the longer text, so missing and surplus lines both fail, and every
        // differing line is reported by its number.
        for (size_t i = 0; i < std::max(a.size(), w.size()); ++i) {
            EXPECT_EQ(i < a.size() ? a[i] : "(no line)", i < w.size() ? w[i] : "(no line)")
                << stream << " line " << i + 1;
        }
    }

    std::string root;
    // The dry-run guest as read from disk. Tests that need a damaged or disguised program change a
    // copy, so that layout keeps describing this one.
    Bytes guest;
    PeLayout layout{};
};

const char kUnknownBanner[] = "Zelquor host (interpreted: no game code in the host)\n";
const char kKnownBanner[] = "Dravosk: Zelquor host (interpreted: no game code in the host)\n";

TEST_F(HostProgramTest, DryRunWithoutArgumentsListsTheUnresolvedImports) {
    // With no options the host looks for ZQ95.EXE in the folder game below its working directory.
    put_game("game/ZQ95.EXE", guest);
    Result r = run({});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, kUnknownBanner);
    expect_lines(r.err, expected("dry_run.err", root + "/game/ZQ95.EXE", guest.size()), "stderr");
}

TEST_F(HostProgramTest, GameAndExeOptionsFindAKnownBuildInAnyCase) {
    // The guest posing as a known build: its timestamp and exact size.
    Bytes known = guest;
    // The timestamp stands 8 bytes behind the PE signature's start. The zeros added below lie
    // after the program's contents and serve to reach the exact size.
    put32(known, layout.pe_offset + 8, 0x332D0FAF);
    known.resize(2211840, 0);
    ASSERT_EQ(mkdir((root + "/Other").c_str(), 0755), 0);
    put_game("Other/ZqGame.Exe", known);
    Result r = run({"--game", "Other", "--exe", "ZQGAME.EXE", "--watchdog", "5"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, kKnownBanner);
    // The expected path has the spelling found on disk, ZqGame.Exe, although the option asked for
    // ZQGAME.EXE.
    expect_lines(r.err, expected("known_build.err", root + "/Other/ZqGame.Exe", known.size()),
                 "stderr");

    // The same timestamp with another size: the title, but no names.
    known.resize(2211841, 0);
    put_game("Other/ZqGame.Exe", known);
    r = run({"--game", "Other", "--exe", "ZQGAME.EXE"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, kKnownBanner);
    EXPECT_NE(r.err.find("[host] the program carries no names; 0 known for this build (stamp "
                         "0x332D0FAF, 2211841 bytes)\n"),
              std::string::npos)
        << r.err;
}

TEST_F(HostProgramTest, NamesFromTheDebugTrailer) {
    Bytes named;
    ASSERT_TRUE(read_file(HOST_NAMED_GUEST, &named));
    put_game("game/ZQ95.EXE", named);
    Result r = run({"--exe", "zq95.exe"});
    EXPECT_EQ(r.exit_code, 0);
    // The names are expected in the host's messages on the standard error. The file is asked for
    // in small letters and reported under its name on disk.
    expect_lines(r.err, expected("named.err", root + "/game/ZQ95.EXE", named.size()), "stderr");
}

TEST_F(HostProgramTest, CdDrivesAreMappedFromD) {
    put_game("game/ZQ95.EXE", guest);
    for (const char* disc : {"disc1", "disc2", "disc3", "disc4"})
        ASSERT_EQ(mkdir((root + "/" + disc).c_str(), 0755), 0);
    // The folders are given in several spellings, yet the messages below show them without the
    // trailing slash or the \"./\". An empty label is allowed and leaves two spaces. The fifth
    // disc gets no drive and its folder is not even missed: the exit code stays 0, while a missing
    // folder for a first disc ends the host with 1.
    Result r = run({"--cd", "disc1", "ZQ_DISC1", "--cd", "disc2/", "ZQ_DISC2", "--cd", "disc3", "",
                    "--cd", "./disc4", "DISC4", "--cd", "missing", "FIFTH"});
    EXPECT_EQ(r.exit_code, 0);
    std::vector<std::string> err = lines(r.err);
    // The four lines are indexed below, so a shorter output has to stop the test here.
    ASSERT_GE(err.size(), 4u);
    EXPECT_EQ(err[0], "[host] D: is the CD-ROM ZQ_DISC1 (" + root + "/disc1)");
    EXPECT_EQ(err[1], "[host] E: is the CD-ROM ZQ_DISC2 (" + root + "/disc2)");
    EXPECT_EQ(err[2], "[host] F: is the CD-ROM  (" + root + "/disc3)");
    EXPECT_EQ(err[3], "[host] G: is the CD-ROM DISC4 (" + root + "/disc4)");
    EXPECT_EQ(r.err.find("FIFTH"), std::string::npos);
}

TEST_F(HostProgramTest, BrokenExecutablesCannotBeMapped) {
    const struct {
        const char* expected_file;
        // A plain function pointer, which a lambda can become as long as it captures nothing; that
        // is why the layout is handed in as an argument.
        void (*damage)(Bytes&, const PeLayout&);
    } cases[] = {
        {"not_pe32.err", [](Bytes& b, const PeLayout& l) { put16(b, l.pe_offset + 24, 0x20B); }},
        {"not_mz.err", [](Bytes& b, const PeLayout&) { b.resize(63); }},
        {"bad_headers.err", [](Bytes& b, const PeLayout& l) { put16(b, l.pe_offset + 6, 0xFFFF); }},
    };
    for (const auto& c : cases) {
        // 0x20B is the optional header's mark for a 64-bit program, 63 bytes are one short of the
        // 64-byte DOS header, and 65535 sections would need 2621400 bytes of headers.
        Bytes broken = guest;
        c.damage(broken, layout);
        put_game("game/ZQ95.EXE", broken);
        Result r = run({});
        EXPECT_EQ(r.exit_code, 1) << c.expected_file;
        // The banner is already out when mapping fails, unlike the errors about a missing folder
        // or file, which leave the standard output empty.
        EXPECT_EQ(r.out, kUnknownBanner) << c.expected_file;
        expect_lines(r.err, expected(c.expected_file, root + "/game/ZQ95.EXE", broken.size()),
                     c.expected_file);
    }
}

TEST_F(HostProgramTest, StartUpErrorsEndWithOne) {
    put_game("game/ZQ95.EXE", guest);
    const std::string usage = slurp(std::string(HOST_EXPECTED_DIR) + "/usage.out");
    // Two kinds of errors: a wrong argument prints the usage text, a missing folder or file prints
    // its one line alone. In \"--game --run\" the second word is taken as the folder's name. The
    // last case has two missing folders and shows that the one for the frames is checked first.
    const struct {
        std::vector<std::string> args;
        std::string out;
        std::string err;
    } cases[] = {
        {{"--bogus"}, usage, "[host] unknown option --bogus\n"},
        {{"--exe"}, usage, "[host] --exe: a value is missing (--exe NAME)\n"},
        {{"--cd", "disc"}, usage, "[host] --cd disc: a value is missing (--cd DIR LABEL)\n"},
        {{"--run", "--key", "enter@1"},
         usage,
         "[host] --key enter@1: not a value of the form vk@s\n"},
        {{"--game", "missing"}, "", "no game folder at missing\n"},
        {{"--game", "--run"}, "", "no game folder at --run\n"},
        {{"--cd", "nodisc", "LABEL"}, "", "no disc folder at nodisc\n"},
        {{"--exe", "NOPE.EXE"}, "", "no NOPE.EXE in " + root + "/game\n"},
        {{"--exe", std::string(77, 'A')},
         "",
         "no " + std::string(77, 'A') + " in " + root + "/game\n"},
        {{"--dump-frames", "nowhere", "--game", "missing"}, "", "no folder nowhere\n"},
    };
    for (const auto& c : cases) {
        Result r = run(c.args);
        EXPECT_EQ(r.exit_code, 1) << c.args[0];
        EXPECT_EQ(r.out, c.out) << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
    }
}

// Each value an option does not take is named on one line with what became
// of it; the outcome stays: the dry run goes on (exit 0), an argument that is
// no option ends the host with the usage text, a file where a folder belongs
// ends it with exit 1.
TEST_F(HostProgramTest, BadOptionValuesAreNamedWithWhatBecameOfThem) {
    put_game("game/ZQ95.EXE", guest);
    const std::string usage = slurp(std::string(HOST_EXPECTED_DIR) + "/usage.out");
    const std::string stays = "; the battlefield stays as the game has it";
    // The sizes are picked to get just as far as the check they are for. 1000x640 lies on the
    // grid, as 640 + 24 * 15 and 400 + 24 * 10, so it reaches the check of the height; 1001x640 is
    // one off and stops before it. For the watchdog, -1 becomes 4294967295, the same 32 bits read
    // without a sign.
    const struct {
        std::vector<std::string> args;
        int exit_code;
        std::string out;  // empty: the dry run's banner
        std::string line;
    } cases[] = {
        {{"--bogus"}, 1, usage, "[host] unknown option --bogus"},
        {{"run"}, 1, usage, "[host] unknown option run"},
        {{"--run", "--game"}, 1, usage, "[host] --game: a value is missing (--game DIR)"},
        {{"--cd", "g1"}, 1, usage, "[host] --cd g1: a value is missing (--cd DIR LABEL)"},
        {{"--key", "abc"}, 1, usage, "[host] --key abc: not a value of the form vk@s"},
        {{"--click", "1@2"}, 1, usage, "[host] --click 1@2: not a value of the form x,y@s"},
        {{"--poke"}, 1, usage, "[host] --poke: a value is missing (--poke address,value@s)"},
        {{"--watchdog", "abc"}, 0, "", "[host] --watchdog abc: not a number; no watchdog"},
        {{"--watchdog", "-1"},
         0,
         "",
         "[host] --watchdog -1: a negative number; a watchdog of 4294967295 seconds"},
        {{"--watchdog", "10s"},
         0,
         "",
         "[host] --watchdog 10s: \"s\" is not part of the number; a watchdog of 10 seconds"},
        {{"--watchdog", "0x100000000"},
         0,
         "",
         "[host] --watchdog 0x100000000: larger than 4294967295; a watchdog of 4294967295 "
         "seconds"},
        {{"--dump-ms", "abc"},
         0,
         "",
         "[host] --dump-ms abc: not a number; a record at every idle moment"},
        {{"--dump-ms", "5 ms"},
         0,
         "",
         "[host] --dump-ms 5 ms: \" ms\" is not part of the number; a record every 5 ms"},
        {{"--wide", "99999"}, 0, "", "[host] --wide 99999: not a width from 641 to 1024" + stays},
        {{"--wide", "-5"}, 0, "", "[host] --wide -5: not a width from 641 to 1024" + stays},
        {{"--wide", "640"}, 0, "", "[host] --wide 640: not a width from 641 to 1024" + stays},
        {{"--wide", "0"}, 0, "", "[host] --wide 0: not a width from 641 to 1024" + stays},
        {{"--wide", "abc"},
         0,
         "",
         "[host] --wide abc: not a number; no battlefield width asked for"},
        {{"--wide", "800px"},
         0,
         "",
         "[host] --wide 800px: \"px\" is not part of the number; read as 800"},
        {{"--battlefield", "99999x99999"},
         0,
         "",
         "[host] --battlefield 99999x99999: larger than 1648 x 1024" + stays},
        {{"--battlefield", "1024x640,1700x640"},
         0,
         "",
         "[host] --battlefield 1024x640,1700x640: larger than 1648 x 1024" + stays},
        {{"--battlefield", "100x100"},
         0,
         "",
         "[host] --battlefield 100x100: smaller than 640 x 400" + stays},
        // 2^32 + 1000: past 32 bits a number keeps the largest value, not its low bits.
        {{"--battlefield", "4294968296x400"},
         0,
         "",
         "[host] --battlefield 4294968296x400: larger than 1648 x 1024" + stays},
        {{"--battlefield", "1000x640,800x640"},
         0,
         "",
         "[host] --battlefield 1000x640,800x640: the largest size is smaller than the size" +
             stays},
        {{"--battlefield", "1001x640"},
         0,
         "",
         "[host] --battlefield 1001x640: not on the battlefield's grid (widths 640 + 24 n, "
         "heights 400 + 24 n)" +
             stays},
        // This program names nothing, so it cannot take pages taller than 400.
        {{"--battlefield", "1000x640"},
         0,
         "",
         "[host] --battlefield 1000x640: this program cannot be given a battlefield taller "
         "than 400" +
             stays},
        {{"--battlefield", "0x400"},
         0,
         "",
         "[host] --battlefield 0x400: smaller than 640 x 400; no battlefield request"},
        {{"--battlefield", "huge"},
         0,
         "",
         "[host] --battlefield huge: not a size WxH or WxH,WxH; no battlefield request"},
        {{"--battlefield", "1000x400!"},
         0,
         "",
         "[host] --battlefield 1000x400!: \"!\" is not part of the size; read as 1000 x 400, "
         "the largest 1000 x 400"},
        // A battlefield request with a width wins: --wide is not judged at all.
        {{"--wide", "5", "--battlefield", "100x100"},
         0,
         "",
         "[host] --battlefield 100x100: smaller than 640 x 400" + stays},
        {{"--game", "game/ZQ95.EXE"},
         1,
         "-",
         "no game folder at game/ZQ95.EXE: that is a file, not a folder"},
        {{"--cd", "game/ZQ95.EXE", "DISC"},
         1,
         "-",
         "no disc folder at game/ZQ95.EXE: that is a file, not a folder"},
        {{"--dump-frames", "game/ZQ95.EXE"},
         1,
         "-",
         "no folder game/ZQ95.EXE: that is a file, not a folder"},
    };
    for (const auto& c : cases) {
        std::string what;
        for (const std::string& a : c.args) what += a + " ";
        // Names the arguments in the report of a failure, since many cases share the same checks.
        SCOPED_TRACE(what);
        Result r = run(c.args);
        EXPECT_EQ(r.exit_code, c.exit_code);
        if (c.out.empty()) {
            EXPECT_EQ(r.out, kUnknownBanner);
            // The one line about the options, among the dry run's own.
            std::vector<std::string> about_options;
            // Takes the lines that start with an option's name and leaves the dry run's other
            // lines out. Comparing the whole list also catches a second line about the same
            // option.
            for (const std::string& line : lines(r.err))
                if (line.rfind("[host] --", 0) == 0) about_options.push_back(line);
            EXPECT_EQ(about_options, std::vector<std::string>{c.line}) << r.err;
        } else {
            // An empty field already stands for the banner, so \"-\" marks the cases that print
            // nothing at all.
            EXPECT_EQ(r.out, c.out == "-" ? "" : c.out);
            EXPECT_EQ(r.err, c.line + "\n");
        }
    }
}

// Where a section's raw data lies in the file.
struct RawData {
    // Offset from the start of the file, not an address in memory.
    u32 pointer;
    u32 size;
};

u32 section_table(const Bytes& file, const PeLayout& layout) {
    // 24 bytes cover the signature and the file header. The size of the optional header has 16
    // bits, so the mask drops the field that follows it in the 32-bit read. With a PE offset of
    // 0x80 and a size of 0xE0 the table is at 0x178.
    return layout.pe_offset + 24 + (get32(file, layout.pe_offset + 20) & 0xFFFF);
}

RawData section_raw_data(const Bytes& file, const PeLayout& layout, u32 index) {
    const u32 header = section_table(file, layout) + 40 * index;
    // In the header the size (+16) comes before the pointer (+20); the result has them the other
    // way round. The index is not checked against the number of sections.
    return {get32(file, header + 20), get32(file, header + 16)};
}

TEST_F(HostProgramTest, MalformedProgramsAreRefusedBeforeTheyRun) {
    Bytes demo;
    ASSERT_TRUE(read_file(GUEST_DEMO_PATH, &demo));
    // Makes sure that cutting the demo to 4000 bytes really shortens it.
    ASSERT_GT(demo.size(), 4000u);
    const RawData first = section_raw_data(guest, layout, 0);
    // With at least 3 bytes, half of the section is neither nothing nor the whole, so the cut
    // below falls inside its data.
    ASSERT_GT(first.size, 2u);
    const std::string text = "This is a text file under the program's name.\n";
    const u32 headers_size = get32(guest, layout.pe_offset + 84);
    const u32 table = section_table(guest, layout);

    const struct {
        const char* what;
        Bytes file;  // empty: the case makes its own
        const char* line;
    } cases[] = {
        {"a text file", Bytes(text.begin(), text.end()), "[pe] not MZ"},
        {"cut to 100 bytes", Bytes(guest.begin(), guest.begin() + 100), "[pe] bad e_lfanew"},
        {"cut inside the section table",
         Bytes(guest.begin(), guest.begin() + table + 20),
         "[pe] bad headers"},
        {"cut at the end of the headers", Bytes(guest.begin(), guest.begin() + headers_size),
         "[pe] a section lies past the end of the file"},
        {"cut inside the first section",
         Bytes(guest.begin(), guest.begin() + first.pointer + first.size / 2),
         "[pe] a section lies past the end of the file"},
        {"the demo cut to 4000 bytes", Bytes(demo.begin(), demo.begin() + 4000),
         "[pe] a section lies past the end of the file"},
        {"a section's data past the end", {}, "[pe] a section lies past the end of the file"},
        {"the entry point past the image", {},
         "[pe] the entry point lies outside the file's sections"},
        {"the entry point in the headers", {},
         "[pe] the entry point lies outside the file's sections"},
    };
    Bytes past_end = guest;
    // Moves the second section's data to the end of the file, where not one byte of it can be
    // read.
    put32(past_end, table + 40 + 20, static_cast<u32>(guest.size()));
    Bytes entry_past = guest;
    put32(entry_past, layout.pe_offset + 40, layout.size_of_image + 0x10000);
    Bytes entry_headers = guest;
    // 0x10 lies within the image but before the sections, so a check against the image's size
    // alone would let it through.
    put32(entry_headers, layout.pe_offset + 40, 0x10);
    // Has to keep the order of the cases above that have an empty file, because they are matched
    // by position.
    const Bytes* own[] = {&past_end, &entry_past, &entry_headers};

    const std::string exe = root + "/game/ZQ95.EXE";
    int own_index = 0;
    for (const auto& c : cases) {
        // The index moves on once per case with an empty file. This stands outside the inner loop,
        // so the dry run and the real run get the same program.
        const Bytes& file = c.file.empty() ? *own[own_index++] : c.file;
        put_game("game/ZQ95.EXE", file);
        // The dry run maps the program as the real run does: both refuse it.
        for (const bool real_run : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (real_run ? ", --run --headless" : ", dry run"));
            Result r = real_run ? run({"--run", "--headless", "--watchdog", "20"}) : run({});
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_EQ(r.out, kUnknownBanner);
            const std::string want = std::string(c.line) + "\ncannot map " + exe + "\n";
            // Only the end of the output is compared, as other lines may come first. Without this
            // check the subtraction below would wrap around for a shorter output.
            ASSERT_GE(r.err.size(), want.size()) << r.err;
            EXPECT_EQ(r.err.substr(r.err.size() - want.size()), want) << r.err;
            // The program must be turned down by the loader's checks, not by a crash that is
            // reported afterwards.
            EXPECT_EQ(r.err.find("signal"), std::string::npos) << r.err;
        }
    }
}

TEST_F(HostProgramTest, AFolderOrAFifoInTheProgramsPlaceIsRefusedAtOnce) {
    const std::string exe = root + "/game/ZQ95.EXE";
    for (const bool fifo : {false, true}) {
        SCOPED_TRACE(fifo ? "FIFO" : "folder");
        // Clears away the folder of the first round before the FIFO is made under the same name;
        // in the first round there is nothing to remove and -f accepts that.
        std::system(("rm -rf '" + exe + "'").c_str());
        // Opening a FIFO for reading normally waits for a writer, and here none ever comes. A host
        // that did so would hang until run() kills it.
        ASSERT_EQ(fifo ? mkfifo(exe.c_str(), 0644) : mkdir(exe.c_str(), 0755), 0);
        Result r = run({"--run", "--headless"});
        EXPECT_EQ(r.exit_code, 1);
        // Lines before the first \"[pe]\" are left out of the comparison; from there on the two
        // messages must be all there is.
        EXPECT_EQ(r.err.substr(r.err.find("[pe]")),
                  "[pe] cannot read " + exe + "\ncannot map " + exe + "\n")
            << r.err;
    }
}

TEST_F(HostProgramTest, VersionAndHelpAreAnsweredWithExitZero) {
    put_game("game/ZQ95.EXE", guest);
    const std::string version = std::string("quenfor-zq-game ") + HOST_VERSION + "\n";
    // The version must be the whole output: a banner in front of it would show that the host had
    // gone on to the game, which lies ready in its folder.
    const struct {
        std::vector<std::string> args;
        int exit_code;
        std::string out;
        std::string err;
    } cases[] = {
        {{"--version"}, 0, version, ""},
        {{"--run", "--headless", "--version"}, 0, version, ""},
        // Values stay values, whatever they look like.
        {{"--game", "--version"}, 1, "", "no game folder at --version\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        Result r = run(c.args);
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
    // --help: the usage text on the standard output, and nothing run.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, {"--run", "--headless", "--help"}}) {
        Result r = run(args);
        EXPECT_EQ(r.exit_code, 0);
        // Checks how the usage text begins, not its full wording; the tests for bad arguments
        // compare that with usage.out.
        EXPECT_EQ(r.out.rfind("usage: quenfor-zq-game [--run] [--headless]", 0), 0u) << r.out;
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(HostProgramTest, WithoutADisplayNoWindowIsOpenedAndTheRunEnds) {
    Bytes trivial;
    ASSERT_TRUE(read_file(GUEST_TRIVIAL_PATH, &trivial));
    put_game("game/TRIVIAL.EXE", trivial);
    // Without a session either: the display libraries' own complaints about
    // it must not come before the host's line, nor anything else.
    const std::vector<std::pair<std::string, std::string>> no_display = {
        {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"SDL_VIDEODRIVER", ""}, {"XDG_RUNTIME_DIR", ""}};
    // The watchdog's 20 seconds are shorter than the minute that run() waits, so a guest that
    // hangs is ended by the host itself.
    const std::vector<std::string> args = {"--run", "--exe", "TRIVIAL.EXE", "--watchdog", "20"};

    Result r = run(args, no_display);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err,
              "[screen] no window can be opened: there is no display (set DISPLAY, or use "
              "--headless)\n");
    EXPECT_EQ(r.out, "") << "the guest must not run unseen";

    // A display that is named but cannot be reached is named as such.
    auto unreachable = no_display;
    // Entries are changed by their position in no_display, here and for the video driver below, so
    // the order of that list matters.
    unreachable[0].second = ":8191";  // DISPLAY
    r = run(args, unreachable);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("[screen] no window can be opened: the display :8191 cannot be reached "
                         "(or use --headless)\n"),
              std::string::npos)
        << r.err;
    // Only the host's own lines: no display library says its piece first.
    std::istringstream lines(r.err);
    // An empty line fails here as well, because it does not start with a bracket.
    for (std::string line; std::getline(lines, line);) EXPECT_EQ(line.rfind('[', 0), 0u) << line;
    EXPECT_EQ(r.out.find("entering"), std::string::npos) << "the guest must not run unseen";

    // Headless, or with the invisible driver asked for by name, it runs.
    std::vector<std::string> headless = args;
    headless.push_back("--headless");
    auto offscreen = no_display;
    offscreen[2].second = "offscreen";  // SDL_VIDEODRIVER
    // Both runs take place while this list is being built, before the loop's first pass; the loop
    // just checks the stored results.
    for (const auto& [how, result] :
         {std::pair{"--headless", run(headless, no_display)},
          std::pair{"SDL_VIDEODRIVER=offscreen", run(args, offscreen)}}) {
        SCOPED_TRACE(how);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_NE(result.out.find("trivial guest: hello"), std::string::npos) << result.out;
    }
}

TEST_F(HostProgramTest, ScreenSettingsThatAreNoSmallRegularFileGiveTheDefaultsAtOnce) {
    Bytes trivial;
    ASSERT_TRUE(read_file(GUEST_TRIVIAL_PATH, &trivial));
    put_game("game/TRIVIAL.EXE", trivial);
    const std::string fifo = root + "/screen.fifo", folder = root + "/screen.d",
                      big = root + "/screen.txt";
    // The helper also sets up the FIFO and the folder at the given paths: the test does not make
    // them itself, yet finds them there at the end.
    const std::vector<UnreadableSettings> cases = unreadable_settings(fifo, folder, big);
    // With an empty list the loop below would pass without having tested anything.
    ASSERT_FALSE(cases.empty());
    // The line has 10 bytes, so the loop stops after 6554 of them, at 65540 bytes, the first
    // length above 65536.
    std::string big_text;
    while (big_text.size() <= 65536) big_text += "scale=crt\n";
    put_game("screen.txt", Bytes(big_text.begin(), big_text.end()));

    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Result r = run({"--run", "--headless", "--exe", "TRIVIAL.EXE", "--watchdog", "20",
                        "--screen-settings", c.path});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        // The message about the settings has to be the first thing on the standard error, ahead of
        // whatever the run itself reports.
        EXPECT_EQ(r.err.find(c.line), 0u) << r.err;
        EXPECT_NE(r.out.find("trivial guest: hello"), std::string::npos) << r.out;
    }
    // After the runs the FIFO, the folder and the big file must be as they were: the host may not
    // replace them with settings of its own.
    struct stat st;
    ASSERT_EQ(stat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(slurp(big), big_text);
}

}  // namespace
