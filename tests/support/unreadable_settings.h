// Screen settings paths that the host must neither read nor write, each
// with the line it logs for it: a FIFO and a folder (made here), /dev/zero,
// and big, a file over the size bound that the test writes itself. Empty
// when the FIFO or the folder cannot be made.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

struct UnreadableSettings {
    std::string path;
    std::string line;
};

inline std::vector<UnreadableSettings> unreadable_settings(const std::string& fifo,
                                                           const std::string& folder,
                                                           const std::string& big) {
    if (mkfifo(fifo.c_str(), 0644) != 0 || mkdir(folder.c_str(), 0755) != 0) return {};
    const auto irregular = [](const std::string& path) {
        return "screen settings " + path + " is not a regular file: not read or written\n";
    };
    return {
        {fifo, irregular(fifo)},
        {"/dev/zero", irregular("/dev/zero")},
        {folder, irregular(folder)},
        {big, "screen settings " + big + " is larger than 65536 bytes: not read or written\n"},
    };
}
