#include "QuenforZQ/model/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace {

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

// A descriptor of ours above the child's standard ones and its descriptor
// 3, which the child sets up by number.
int above_fixed(int fd) {
    if (fd < 0 || fd > 3) return fd;
    int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 4);
    ::close(fd);
    return high;
}

// In the child: the parent hears errno, then the child ends.
[[noreturn]] void report_and_exit(int report) {
    int error = errno;
    while (::write(report, &error, sizeof error) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

// In the child, between fork and exec: only calls that are safe there.
[[noreturn]] void become(const char* program, char* const* argv, char* const* envp,
                         const ChildOutput& output, int pipe_end, const ChildTies& ties,
                         pid_t launcher, int limit, int report) {
    auto fail = [report] { report_and_exit(report); };
    if (ties.end_with_launcher) {
        if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) fail();
        // The launcher ended before the tie was made: nobody would stop us.
        if (::getppid() != launcher) ::_exit(127);
    }
    if (output.kind == ChildOutput::pipe_and_null) {
        int null = ::open("/dev/null", O_WRONLY);
        if (null < 0 || ::dup2(pipe_end, 1) < 0 || ::dup2(null, 2) < 0) fail();
    } else if (output.kind == ChildOutput::file_for_both) {
        if (::dup2(output.file, 1) < 0 || ::dup2(output.file, 2) < 0) fail();
    }
    if (ties.keep == 3) {
        if (::fcntl(3, F_SETFD, 0) != 0) fail();
    } else if (ties.keep >= 0 && ::dup2(ties.keep, 3) < 0) {
        fail();
    }
    // Everything else of ours closes at the exec; the report pipe lives
    // until then, so a failed exec can still be told.
    int first = ties.keep >= 0 ? 4 : 3;
    if (::syscall(SYS_close_range, first, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
        for (int fd = first; fd < limit; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::execve(program, argv, envp);
    report_and_exit(report);
}

}  // namespace

Child start_child(const std::string& program, const std::vector<std::string>& args,
                  ChildOutput output, ChildTies ties, const std::vector<std::string>& environment) {
    Child child;
    int pipe_fds[2] = {-1, -1};
    int report[2] = {-1, -1};
    auto close_all = [&] {
        for (int fd : {pipe_fds[0], pipe_fds[1], report[0], report[1]})
            if (fd >= 0) ::close(fd);
    };
    if (output.kind == ChildOutput::pipe_and_null && pipe2(pipe_fds, O_CLOEXEC) != 0) {
        child.error = errno;
        return child;
    }
    if (pipe2(report, O_CLOEXEC) != 0) {
        child.error = errno;
        close_all();
        return child;
    }
    pipe_fds[1] = above_fixed(pipe_fds[1]);
    report[1] = above_fixed(report[1]);
    if ((output.kind == ChildOutput::pipe_and_null && pipe_fds[1] < 0) || report[1] < 0) {
        child.error = errno;
        close_all();
        return child;
    }

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Made before the fork: nothing may allocate between it and the exec.
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) {
        bool replaced = false;
        for (const std::string& added : environment) {
            const size_t name = added.find('=') + 1;
            replaced = replaced || std::strncmp(*e, added.c_str(), name) == 0;
        }
        if (!replaced) envp.push_back(*e);
    }
    for (const std::string& added : environment) envp.push_back(const_cast<char*>(added.c_str()));
    envp.push_back(nullptr);
    struct rlimit files {};
    int limit = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 65536
                    ? static_cast<int>(files.rlim_cur)
                    : 65536;
    // fork, not posix_spawn: the tie to the launcher is made in the child.
    pid_t launcher = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0)
        become(program.c_str(), argv.data(), envp.data(), output, pipe_fds[1], ties, launcher,
               limit, report[1]);
    if (pid < 0) {
        child.error = errno;
        close_all();
        return child;
    }
    ::close(report[1]);
    report[1] = -1;
    if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
    pipe_fds[1] = -1;
    int error = 0;
    ssize_t n;
    while ((n = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    if (n > 0) {
        siginfo_t info{};
        while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
        }
        child.error = error;
        close_all();
        return child;
    }
    ::close(report[0]);
    child.pid = pid;
    child.output = pipe_fds[0];
    return child;
}

namespace {

ChildEnd end_of(const siginfo_t& info) {
    ChildEnd end;
    end.by_signal = info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
    end.code = info.si_status;
    return end;
}

}  // namespace

bool run_child(const std::string& program, const std::vector<std::string>& args,
               std::string* output, ChildEnd* end, int* error, int keep) {
    // Tied to the thread that waits for it, which outlives it unless the
    // launcher itself ends: then the child goes too.
    Child child = start_child(program, args, {ChildOutput::pipe_and_null}, {keep, true});
    if (child.pid < 0) {
        *error = child.error;
        return false;
    }
    // To the end of the output first: a child that fills the pipe would
    // never exit while we waited for it.
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(child.output, buffer, sizeof buffer);
        if (n > 0) {
            output->append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(child.output);
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED) != 0 && errno == EINTR) {
    }
    *end = end_of(info);
    return true;
}

int open_child_end(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

ChildEnd reap_child(int pidfd, pid_t pid) {
    siginfo_t info{};
    int done;
    if (pidfd >= 0)
        done = waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED);
    else
        done = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED);
    if (done != 0) return {};
    return end_of(info);
}

int send_signal(int pidfd, pid_t pid, int signal) {
    // Through the descriptor the signal reaches the process it was opened
    // on, even if that one has ended and its id is another's.
    long sent = pidfd >= 0 ? ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0)
                           : ::kill(pid, signal);
    return sent == 0 ? 0 : errno;
}

std::string error_text(int error) { return std::strerror(error); }

std::string how_it_ended(const ChildEnd& end) {
    if (!end.by_signal) return "ended with exit status " + std::to_string(end.code);
    const char* name = ::strsignal(end.code);
    return "was stopped by signal " + std::to_string(end.code) + " (" +
           (name ? name : "unknown signal") + ")";
}
