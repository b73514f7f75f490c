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

namespace fs = std::filesystem;

extern char** environ;

namespace {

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

void put(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// One ustar header and its data.
std::string tar_entry(const std::string& name, char type, const std::string& link,
                      const std::string& data) {
    std::string h(512, '\0');
    std::memcpy(&h[0], name.data(), std::min<size_t>(name.size(), 100));
    std::memcpy(&h[100], "0000644", 7);
    std::memcpy(&h[108], "0000000", 7);
    std::memcpy(&h[116], "0000000", 7);
    char size[13];
    std::snprintf(size, sizeof size, "%011o", static_cast<unsigned>(data.size()));
    std::memcpy(&h[124], size, 11);
    std::memcpy(&h[136], "14000000000", 11);
    h[156] = type;
    std::memcpy(&h[157], link.data(), std::min<size_t>(link.size(), 100));
    std::memcpy(&h[257], "ustar", 6);
    std::memcpy(&h[263], "00", 2);
    std::memset(&h[148], ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    char check[8];
    std::snprintf(check, sizeof check, "%06o", sum);
    std::memcpy(&h[148], check, 7);
    return h + data + std::string((512 - data.size() % 512) % 512, '\0');
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s corpus-folder\n", argv[0]);
        return 2;
    }
    const fs::path corpus = fs::absolute(argv[1]);
    char pattern[] = "/tmp/archive_staging_seed_XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const fs::path work = pattern;
    const fs::path game = work / "src" / "GAME";
    put(game / "ZQ95.EXE", std::string("MZ") + std::string(300, '\x90'));
    put(game / "DATA" / "SOUNDS.ZQF", std::string(3000, 'z'));
    put(game / "DATA" / "deeper" / "x.txt", "x");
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
        argv[argv.size() - 4] = (corpus / f.file).string();
        argv[argv.size() - 2] = (work / "src").string();
        run(argv);
    }
    run({"xorriso", "-as", "mkisofs", "-quiet", "-R", "-J", "-o", (corpus / "seed-rr.iso").string(),
         (work / "src").string()});

    std::string hostile =
        tar_entry("a\nnote\tINJECTED", '0', "", "forged") +
        tar_entry("../ESCAPE.TXT", '0', "", "out") + tar_entry("GAME/hard", '0', "", "data") +
        tar_entry("GAME/ZQ95.EXE", '1', "GAME/hard", "") + tar_entry("out", '2', "/tmp", "") +
        tar_entry("out/PLANTED.TXT", '0', "", "through the link?") + std::string(1024, '\0');
    std::ofstream(corpus / "seed-hostile.tar", std::ios::binary) << hostile;
    std::ofstream(corpus / "seed-early.tar", std::ios::binary)
        << tar_entry("GAME/early", '1', "GAME/later", "") + tar_entry("GAME/later", '0', "", "x") +
               std::string(1024, '\0');
    fs::remove_all(work, ec);
    return 0;
}
