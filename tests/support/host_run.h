// The game host run on a guest as a child process, for end-to-end tests
// that need more than add_guest_run_test: their own environment, options or
// peers. Each run gets a fresh temporary folder:
//
//   HostRun run(HOST_PROGRAM);
//   run.prepare(GUEST_NET_INET_PATH);          // game/ with the guest in it
//   run.start("net_inet.exe", "args", {{"NAME", "value"}});
//   run.finish();                  // waits, up to the test's deadline
//   EXPECT_EQ(run.exit_code, 0) << run.err();
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/deadline.h"

inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The lines of text that hold needle, in order.
inline std::vector<std::string> lines_with(const std::string& text, const std::string& needle) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find(needle) != std::string::npos) out.push_back(line);
    return out;
}

// Waits, up to the test's deadline, for read() to answer wanted (or, with
// contains, a text holding it).
template <class Read>
bool text_becomes(Read read, const std::string& wanted, bool contains) {
    return wait_until([&] {
        const std::string text = read();
        return contains ? text.find(wanted) != std::string::npos : text == wanted;
    });
}

struct HostRun {
    std::string host;
    std::string root;  // game/, stdout.txt, stderr.txt
    pid_t pid = -1;
    int exit_code = -1;
    bool headless = true;  // false: the host opens its window
    bool run_game = true;  // false: a dry run, which installs and binds only
    int network = -1;      // a network namespace to run in (its fd), else the test's

    explicit HostRun(const char* host_program) : host(host_program) {}
    HostRun(const HostRun&) = delete;
    HostRun& operator=(const HostRun&) = delete;

    void prepare(const char* guest_path) {
        char pattern[] = "/tmp/host_run_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        ASSERT_EQ(mkdir((root + "/game").c_str(), 0755), 0);
        const std::string guest = guest_path;
        std::ofstream(root + "/game/" + guest.substr(guest.rfind('/') + 1), std::ios::binary)
            << slurp(guest);
    }

    // Runs `host --run --game <root>/game --exe exe --args args --watchdog S
    // [--headless] options...` with env added to the environment; S, the
    // seconds left to the test, ends a host that hangs.
    void start(const std::string& exe, const std::string& args,
               const std::vector<std::pair<std::string, std::string>>& env,
               const std::vector<std::string>& options = {}) {
        const std::string out = root + "/stdout.txt", err = root + "/stderr.txt";
        const std::string game = root + "/game";
        const std::string watchdog = std::to_string(test_seconds_left());
        std::vector<const char*> argv = {host.c_str(), "--game",     game.c_str(),
                                         "--exe",      exe.c_str(),  "--args",
                                         args.c_str(), "--watchdog", watchdog.c_str()};
        if (run_game) argv.insert(argv.begin() + 1, "--run");
        if (headless) argv.push_back("--headless");
        for (const std::string& o : options) argv.push_back(o.c_str());
        argv.push_back(nullptr);
        pid = fork();
        if (pid == 0) {
            for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
            const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (o < 0 || e < 0 || chdir(root.c_str()) != 0) _exit(120);
            if (network >= 0 && setns(network, CLONE_NEWNET) != 0) _exit(122);
            dup2(o, 1);
            dup2(e, 2);
            execv(host.c_str(), const_cast<char* const*>(argv.data()));
            _exit(121);
        }
    }

    // Whether the host has ended; then exit_code holds its exit status.
    bool ended() {
        if (pid <= 0) return true;
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) != pid) return false;
        exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        pid = -1;
        return true;
    }

    // Waits for the host, up to the test's deadline (its watchdog ends it
    // then, a few seconds are left for that).
    void finish() {
        const auto limit = test_deadline() + std::chrono::seconds(10);
        while (!ended()) {
            if (std::chrono::steady_clock::now() >= limit) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
                pid = -1;
                ADD_FAILURE() << "the host did not end before the test's deadline";
                return;
            }
            usleep(10000);
        }
    }

    // Ends a host that is still running (SIGTERM, as a user would).
    void stop() {
        if (pid > 0) kill(pid, SIGTERM);
        finish();
    }

    std::string err() const { return slurp(root + "/stderr.txt"); }

    // The guest's part of the standard output: after the host's "entering"
    // line and its blank line.
    std::string guest_output() const {
        const std::string out = slurp(root + "/stdout.txt");
        const size_t at = out.find("  entering 0x");
        if (at == std::string::npos) return "(the host never entered the guest)\n" + out;
        const size_t start = out.find("\n\n", at);
        return start == std::string::npos ? "" : out.substr(start + 2);
    }

    ~HostRun() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (!root.empty()) std::system(("rm -rf '" + root + "'").c_str());
    }
};
