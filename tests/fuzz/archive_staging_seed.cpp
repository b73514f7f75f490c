// Writes the first inputs of the archive staging's corpus: one small game
// folder (a program, nested folders, a hard link, a symbolic link out of it)
// as tar, pax, cpio (newc and odc), zip, 7z, ISO 9660 and xar by bsdtar, and
// as a Rock Ridge ISO by xorriso, where those programs are installed; and a
// tar with hostile names written by hand either way.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/ustar_entry.h"

namespace fs = std::filesystem;

// Builds a small folder tree in a scratch directory, has outside archivers pack it once per format
// into the corpus folder, then writes two tar files assembled in memory. The archivers are
// optional: their results are ignored, so a missing one costs only its own seeds. The handwritten
// tars depend on no installed program. The scratch tree must outlive every archiver run, so it is
// removed last.
extern char** environ;

namespace {

// Looks the program up on PATH and waits for it to end, so its output is complete on return. False
// covers a failed start, a death by signal and a nonzero exit.
bool run(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int r = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (r != 0) return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The temporary stream closes at the end of its statement, so the bytes are on file before
// anything links or packs them.
void put(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s corpus-folder\n", argv[0]);
        return 2;
    }
    const fs::path corpus = fs::absolute(argv[1]);
    // A writable array, because mkdtemp replaces the X's in place.
    char pattern[] = "/tmp/archive_staging_seed_XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const fs::path work = pattern;
    const fs::path game = work / "src" / "GAME";
    put(game / "ZQ95.EXE", std::string("MZ") + std::string(300, '\x90'));
    put(game / "DATA" / "SOUNDS.ZQF", std::string(3000, 'z'));
    put(game / "DATA" / "deeper" / "x.txt", "x");
    // With an error code these calls do not throw: where links cannot be made, the seeds simply
    // lack them.
    std::error_code ec;
    fs::create_hard_link(game / "ZQ95.EXE", game / "DATA" / "COPY.EXE", ec);
    fs::create_symlink("/etc/passwd", game / "outside", ec);

    struct Format {
        const char* file;
        std::vector<std::string> flags;
    } formats[] = {
        {"seed.tar", {"--format", "ustar"}},       {"seed.pax", {"--format", "pax"}},
        {"seed.newc", {"--format", "newc"}},       {"seed.odc", {"--format", "odc"}},
        {"seed.zip", {"--format", "zip"}},         {"seed.7z", {"--format", "7zip"}},
        {"seed.iso", {"--format", "iso9660"}},     {"seed.xar", {"--format", "xar"}},
        {"seed.tgz", {"--format", "ustar", "-z"}},
    };
    for (const Format& f : formats) {
        std::vector<std::string> argv = {"bsdtar"};
        argv.insert(argv.end(), f.flags.begin(), f.flags.end());
        for (const char* a : {"-cf", "", "-C", "", "GAME"}) argv.push_back(a);
        // Counted from the end because the number of flags varies: with two flags there are 8
        // arguments, so the archive path goes to index 4, after -cf, and the source folder to
        // index 6, after -C.
        argv[argv.size() - 4] = (corpus / f.file).string();
        argv[argv.size() - 2] = (work / "src").string();
        run(argv);
    }
    run({"xorriso", "-as", "mkisofs", "-quiet", "-R", "-J", "-o", (corpus / "seed-rr.iso").string(),
         (work / "src").string()});

    // The last two entries work as a pair: a symbolic link to /tmp, then a file whose path runs
    // through it. The 1024 zero bytes are tar's end marker, two empty 512-byte blocks.
    std::string hostile =
        ustar_entry("a\nnote\tINJECTED", '0', "", "forged") +
        ustar_entry("../ESCAPE.TXT", '0', "", "out") + ustar_entry("GAME/hard", '0', "", "data") +
        ustar_entry("GAME/ZQ95.EXE", '1', "GAME/hard", "") + ustar_entry("out", '2', "/tmp", "") +
        ustar_entry("out/PLANTED.TXT", '0', "", "through the link?") + std::string(1024, '\0');
    std::ofstream(corpus / "seed-hostile.tar", std::ios::binary) << hostile;
    // Here the hard link comes before the file it names.
    std::ofstream(corpus / "seed-early.tar", std::ios::binary)
        << ustar_entry("GAME/early", '1', "GAME/later", "") + ustar_entry("GAME/later", '0', "", "x") +
               std::string(1024, '\0');
    // Removes the symbolic link itself, not what it points to.
    fs::remove_all(work, ec);
    return 0;
}
