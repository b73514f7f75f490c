// Writing a file whole: "<path>.part" (a stale one removed first, the new one
// made with O_EXCL | O_NOFOLLOW, so no planted link is followed), fsync, rename.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

// Answers 0 or the host error number. On failure the file at path is as it
// was and no part file is left. A path that is a symbolic link is replaced
// by the new file; the link's target is never written.
int write_file_whole(const char* path, const void* bytes, size_t size, mode_t mode = 0644);
inline int write_file_whole(const char* path, const std::string& text, mode_t mode = 0644) {
    return write_file_whole(path, text.data(), text.size(), mode);
}
