#include "runtime/file_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

int write_file_whole(const char* path, const void* bytes, size_t size, mode_t mode) {
    if (!path || !path[0]) return ENOENT;
    const std::string part = std::string(path) + ".part";
    // Whatever lies there (a file left by a crash, or a link someone
    // planted) goes; only then is the part file made, and made new.
    if (::unlink(part.c_str()) != 0 && errno != ENOENT) return errno;
    const int fd =
        ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777);
    if (fd < 0) return errno;
    int error = 0;
    // The umask must not take bits the caller asked for (an INI keeps its mode).
    if (::fchmod(fd, mode & 07777) != 0) error = errno;
    const char* p = static_cast<const char*>(bytes);
    for (size_t done = 0; !error && done < size;) {
        const ssize_t n = ::write(fd, p + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            error = n < 0 ? errno : ENOSPC;
        else
            done += static_cast<size_t>(n);
    }
    if (!error && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && !error) error = errno;
    if (!error && ::rename(part.c_str(), path) != 0) error = errno;
    if (error) ::unlink(part.c_str());
    return error;
}
