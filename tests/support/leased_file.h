// A regular file that never gives its bytes while the test holds it: a
// write lease makes every other process's open of it wait (until released,
// or the system's lease-break-time, 45 s by default), as a source on a
// stalled disc or mount does. The open waits interruptibly, so a signal
// ends it as it ends a read.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>

class LeasedFile {
public:
    explicit LeasedFile(const std::string& path) {
        // The lease's break is told by SIGIO, whose default ends the process.
        ::signal(SIGIO, SIG_IGN);
        fd_ = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ >= 0 && ::fcntl(fd_, F_SETLEASE, F_WRLCK) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~LeasedFile() {
        if (fd_ < 0) return;
        ::fcntl(fd_, F_SETLEASE, F_UNLCK);
        ::close(fd_);
    }
    LeasedFile(const LeasedFile&) = delete;
    LeasedFile& operator=(const LeasedFile&) = delete;

    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};
