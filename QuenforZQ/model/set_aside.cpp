/*
 * Looks at a path with lstat, so that a link is judged itself and not its target, and renames what
 * is there to a free name when it is not a regular file. The kind is taken first: an empty one
 * ends the work before a name is searched for.
 */
#include "QuenforZQ/model/set_aside.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

std::string odd_file_kind(const std::string& path) {
    struct stat st;
    // A path that lstat cannot look at gives the same empty kind as a regular file.
    if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return "";
    if (S_ISDIR(st.st_mode)) return "a folder";
    if (S_ISLNK(st.st_mode)) return "a link";
    if (S_ISFIFO(st.st_mode)) return "a named pipe";
    if (S_ISSOCK(st.st_mode)) return "a socket";
    return "a device";
}

std::string free_name(const std::string& base, int* error) {
    // Past this many the names are being taken faster than they are
    // looked at: the search ends there too.
    constexpr int kMostTries = 10000;
    std::string name = base;
    // n is the suffix of the next candidate: base itself is looked at while n is 2, base-2 while n
    // is 3.
    for (int n = 2; n <= kMostTries; ++n) {
        struct stat st;
        if (::lstat(name.c_str(), &st) != 0) {
            if (errno == ENOENT) return name;
            *error = errno;
            return "";
        }
        name = base + "-" + std::to_string(n);
    }
    *error = EEXIST;
    return "";
}

SetAside set_aside_odd(const std::string& path) {
    SetAside out;
    out.kind = odd_file_kind(path);
    if (out.kind.empty()) return out;
    int error = 0;
    std::string aside = free_name(path + ".not-a-file", &error);
    if (!aside.empty() && std::rename(path.c_str(), aside.c_str()) != 0) error = errno;
    if (aside.empty() || error)
        out.error = std::strerror(error);
    else
        out.aside = aside;
    return out;
}
