#include "QuenforZQ/model/child_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

Child start_child(const std::string& program, const std::vector<std::string>& args,
                  ChildOutput output) {
    Child child;
    int pipe_fds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output.kind == ChildOutput::pipe_and_null) {
        if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
            child.error = errno;
            posix_spawn_file_actions_destroy(&actions);
            return child;
        }
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    } else if (output.kind == ChildOutput::file_for_both) {
        posix_spawn_file_actions_adddup2(&actions, output.file, 1);
        posix_spawn_file_actions_adddup2(&actions, output.file, 2);
    }
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int failed = posix_spawn(&child.pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
    if (failed != 0) {
        if (pipe_fds[0] >= 0) ::close(pipe_fds[0]);
        child.pid = -1;
        child.error = failed;
        return child;
    }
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
               std::string* output, ChildEnd* end, int* error) {
    Child child = start_child(program, args, {ChildOutput::pipe_and_null});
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

std::string error_text(int error) { return std::strerror(error); }
