// Every test program ends the processes it started, however it ends: passed,
// failed, or stopped by a signal. Each descendant carries a mark in its
// environment from this program's start (children inherit it, and so do a
// launcher's game and whatever outlives its parent), so the ones a failed
// test never stopped are found on the way out even when they were handed to
// init. Linked into every test program; it needs no call.
#include "tests/support/process_guard.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

char g_mark[64];  // "QZ_TEST_GUARD=<pid>.<nanoseconds>", set by the program that owns it
pid_t g_owner = -1;

// Only system calls and fixed buffers from here on: a signal handler runs it.

// Whether the NUL-separated file at path holds g_mark as a whole entry.
bool environment_holds_mark(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const size_t length = std::strlen(g_mark);
    size_t at = 0;  // how much of the mark the entry so far matches; length + 1: no match
    char buffer[4096];
    ssize_t n;
    bool found = false;
    while (!found && (n = ::read(fd, buffer, sizeof buffer)) > 0) {
        for (ssize_t i = 0; i < n && !found; ++i) {
            if (buffer[i] == '\0') {
                found = at == length;
                at = 0;
            } else if (at < length && buffer[i] == g_mark[at]) {
                ++at;
            } else {
                at = length + 1;
            }
        }
    }
    ::close(fd);
    return found;
}

// Sends sig to every marked process but this one; answers how many live ones
// (not yet ended) were marked.
int signal_marked(int sig) {
    const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return 0;
    int marked = 0;
    alignas(8) char entries[8192];
    long n;
    while ((n = ::syscall(SYS_getdents64, dir, entries, sizeof entries)) > 0) {
        for (long at = 0; at < n;) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(entries + at);
            at += entry->d_reclen;
            pid_t pid = 0;
            const char* name = entry->d_name;
            for (; *name >= '0' && *name <= '9'; ++name) pid = pid * 10 + (*name - '0');
            if (*name != '\0' || pid <= 0 || pid == g_owner) continue;
            char path[64];
            char state = 0;
            // /proc/<pid>/stat, for the state: an ended process waits there
            // as a zombie until its parent reaps it, and needs nothing more.
            std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
            const int stat = ::open(path, O_RDONLY | O_CLOEXEC);
            if (stat < 0) continue;
            char text[512];
            const ssize_t got = ::read(stat, text, sizeof text - 1);
            ::close(stat);
            if (got <= 0) continue;
            text[got] = '\0';
            if (const char* close = std::strrchr(text, ')'); close && close[1] == ' ')
                state = close[2];
            if (state == 'Z' || state == 'X') continue;
            std::snprintf(path, sizeof path, "/proc/%d/environ", pid);
            if (!environment_holds_mark(path)) continue;
            ++marked;
            ::kill(pid, sig);
        }
    }
    ::close(dir);
    return marked;
}

void nap_ms(long ms) {
    struct timespec t = {0, ms * 1000000L};
    while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

void end_marked() {
    if (g_owner != ::getpid()) return;  // a forked child (a death test) leaves them to us
    // Asked first, so an X server removes its socket and lock; then made.
    if (signal_marked(SIGTERM) == 0) return;
    for (int i = 0; i < 100; ++i) {
        nap_ms(20);
        if (signal_marked(0) == 0) return;
    }
    signal_marked(SIGKILL);
    for (int i = 0; i < 250 && signal_marked(0) > 0; ++i) nap_ms(20);
}

void on_signal(int sig) {
    end_marked();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// A process of its own, not a child, waits for this program's end however
// it comes (a SIGKILL at a time-out included: its pipe then closes), and
// ends what it left.
void start_watcher() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    const pid_t middle = ::fork();
    if (middle == 0) {
        if (::fork() == 0) {
            ::close(fds[1]);
            const int null = ::open("/dev/null", O_RDWR);
            for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
            for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE}) ::signal(sig, SIG_IGN);
            char c;
            while (::read(fds[0], &c, 1) < 0 && errno == EINTR) {
            }
            g_owner = ::getpid();
            end_marked();
        }
        ::_exit(0);
    }
    ::close(fds[0]);
    if (middle > 0)
        while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
        }
}

struct Guard {
    Guard() {
        // A program started by a test program is watched by that program.
        if (std::getenv(kProcessGuardVariable)) return;
        struct timespec now {};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        g_owner = ::getpid();
        std::snprintf(g_mark, sizeof g_mark, "%s=%d.%lld%09ld", kProcessGuardVariable, g_owner,
                      static_cast<long long>(now.tv_sec), now.tv_nsec);
        ::setenv(kProcessGuardVariable, std::strchr(g_mark, '=') + 1, 1);
        std::atexit(end_marked);
        for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
            struct sigaction action {};
            action.sa_handler = on_signal;
            sigemptyset(&action.sa_mask);
            ::sigaction(sig, &action, nullptr);
        }
        start_watcher();
    }
};

const Guard guard;

}  // namespace

bool process_guard_owns() { return g_owner == ::getpid(); }

int process_guard_marked() { return g_owner > 0 ? signal_marked(0) : 0; }
