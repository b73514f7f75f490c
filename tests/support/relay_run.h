// The real relay program, quenfor-zq-relay, run as a child process on
// 127.0.0.1 (or another address of the test's, `listen`) for tests that
// need one: it chooses its port, its standard error goes to a file of its
// own.
//
//   RelayRun relay(RELAY_PROGRAM);
//   ASSERT_TRUE(relay.start({"--idle", "2"}));
//   ... "127.0.0.1:" + std::to_string(relay.port) ...
//   EXPECT_EQ(relay.stop(), 0);   // SIGTERM, then its exit status
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/deadline.h"
#include "tests/support/host_run.h"

struct RelayRun {
    std::string program;
    std::string folder;  // log.txt
    pid_t pid = -1;
    unsigned port = 0;
    std::string listen = "127.0.0.1";

    explicit RelayRun(const char* relay_program) : program(relay_program) {}
    RelayRun(const RelayRun&) = delete;
    RelayRun& operator=(const RelayRun&) = delete;
    ~RelayRun() {
        if (pid > 0) stop();
        if (!folder.empty()) std::system(("rm -rf '" + folder + "'").c_str());
    }

    std::string log_path() const { return folder + "/log.txt"; }
    std::string log() const { return slurp(log_path()); }

    // Starts it on `listen` with options added and waits for its first
    // line, which names the port.
    bool start(const std::vector<std::string>& options = {}) {
        char pattern[] = "/tmp/relay_run_XXXXXX";
        if (!mkdtemp(pattern)) return false;
        folder = pattern;
        std::vector<const char*> argv = {program.c_str(), "--listen", listen.c_str(), "--port",
                                         "0"};
        for (const std::string& o : options) argv.push_back(o.c_str());
        argv.push_back(nullptr);
        const std::string log_file = log_path();
        pid = fork();
        if (pid == 0) {
            const int e = open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (e < 0) _exit(120);
            dup2(e, 2);
            execv(program.c_str(), const_cast<char* const*>(argv.data()));
            _exit(121);
        }
        const std::string mark = "listening on UDP " + listen + ":";
        const bool up =
            wait_until([&] { return log().find(mark) != std::string::npos || ended(); });
        const std::string text = log();
        const size_t at = text.find(mark);
        if (!up || at == std::string::npos) return false;
        port = static_cast<unsigned>(std::stoul(text.substr(at + mark.size())));
        return port != 0;
    }

    std::string address() const { return listen + ":" + std::to_string(port); }

    bool ended() {
        if (pid <= 0) return true;
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) != pid) return false;
        exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid = -1;
        return true;
    }

    // SIGTERM, then waits: its exit status (128 + a signal that ended it).
    int stop() {
        if (pid > 0) kill(pid, SIGTERM);
        if (!wait_until([&] { return ended(); })) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
            return -1;
        }
        return exit_code;
    }

    // A number of kibibytes from /proc/<pid>/status ("VmRSS", "VmHWM"), or -1.
    long memory_kib(const std::string& field) const {
        const std::string text = slurp("/proc/" + std::to_string(pid) + "/status");
        const size_t at = text.find(field + ":");
        if (at == std::string::npos) return -1;
        return std::stol(text.substr(at + field.size() + 1));
    }

    int exit_code = -1;
};

// The number just before " what" in the relay's last count line, or -1.
inline long relay_count(const std::string& log, const std::string& what) {
    const std::vector<std::string> lines = lines_with(log, "count: ");
    if (lines.empty()) return -1;
    const std::string& line = lines.back();
    size_t end = line.find(" " + what);
    if (end == std::string::npos) return -1;
    size_t start = end;
    while (start > 0 && line[start - 1] >= '0' && line[start - 1] <= '9') --start;
    return start == end ? -1 : std::stol(line.substr(start, end - start));
}
