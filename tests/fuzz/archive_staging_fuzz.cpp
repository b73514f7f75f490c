// Feeds arbitrary bytes to the import tool's archive staging, as a file of
// any archive or disc image format it reads: what is staged must be plain
// folders and files, each file with one name (no link of any kind), all
// inside the staging folder and none with a control character in its name;
// and every line the tool prints meanwhile must stay a key, a tab and a
// value.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "QuenforZQ/zqtool/import.h"
#include "QuenforZQ/zqtool/store.h"

namespace fs = std::filesystem;

namespace {

// No input needs more; a sparse entry or a crowd of hard links to one big
// file is refused past it, as past the free space in real use.
constexpr std::uint64_t kRoom = 64 << 20;

std::string folder;  // holds the staging folder and nothing else

void check(bool ok) {
    if (!ok) std::abort();
}

bool has_control(const std::string& s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

void check_lines(const char* text, size_t size) {
    std::string all(text, size);
    check(all.empty() || all.back() == '\n');
    size_t at = 0;
    while (at < all.size()) {
        size_t end = all.find('\n', at);
        std::string line = all.substr(at, end - at);
        at = end + 1;
        size_t tab = line.find('\t');
        check(tab != std::string::npos && line.substr(0, tab) == "progress");
        for (unsigned char c : line.substr(tab + 1)) check(c >= 0x20 || c == '\t');
    }
}

void check_staged(const fs::path& target) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(target, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st;
        check(::lstat(it->path().c_str(), &st) == 0);
        check(S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink == 1));
        std::string rel = it->path().lexically_relative(target).generic_string();
        // Inside: no way up, though a name may begin with two dots ("..ME").
        check(!rel.empty() && rel != ".." && rel.rfind("../", 0) != 0 && !has_control(rel));
    }
    check(!ec);
    // Nothing beside the staging folder.
    int entries = 0;
    for (const fs::directory_entry& e : fs::directory_iterator(folder, ec)) {
        check(e.path() == target);
        ++entries;
    }
    check(!ec && entries == 1);
}

}  // namespace

// libarchive asks for as much memory as a header declares (a cpio's name or
// link of up to 4 GB) before it finds the input too short: natively that is
// address space never touched, so it is allowed here too, beyond the
// resident limit (which still holds).
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static std::vector<char*> args;
    static char limit[] = "-malloc_limit_mb=16384";
    args.assign(*argv, *argv + *argc);
    args.insert(args.begin() + 1, limit);  // an explicit one after it wins
    args.push_back(nullptr);
    *argc = static_cast<int>(args.size() - 1);
    *argv = args.data();
    // libFuzzer ends without running exit handlers: each run's folder is
    // named for its process, and one left by a process that is gone goes.
    const fs::path temp = fs::temp_directory_path();
    const std::string prefix = "archive_staging_fuzz_";
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(temp, ec)) {
        std::string name = e.path().filename().string();
        if (name.rfind(prefix, 0) != 0) continue;
        long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
        if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            fs::remove_all(e.path(), ec);
    }
    folder = (temp / (prefix + std::to_string(::getpid()))).string();
    fs::remove_all(folder, ec);
    if (::mkdir(folder.c_str(), 0700) != 0) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    const fs::path target = fs::path(folder) / "staging";
    std::error_code ec;
    fs::remove_all(target, ec);
    check(::mkdir(target.c_str(), 0755) == 0);

    char* text = nullptr;
    size_t text_size = 0;
    FILE* out = ::open_memstream(&text, &text_size);
    check(out != nullptr);
    say_to(out);
    {
        ImportProgress progress(size);
        StageResult r =
            stage_archive_bytes(data, size, "input", target.string(), folder, &progress, kRoom);
        if (r.ok) progress.finish();
        check(r.ok || !r.error.empty());
    }
    say_to(nullptr);
    std::fclose(out);
    check_lines(text, text_size);
    std::free(text);

    check_staged(target);
    fs::remove_all(target, ec);
    return 0;
}
