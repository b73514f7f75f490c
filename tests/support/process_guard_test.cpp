// A test program that passes, fails, is stopped by a signal or killed (as at
// a time-out) leaves none of the processes it started running: a child of
// its own and one that left it for init (a game whose launcher went) alike.
#include "tests/support/process_guard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/deadline.h"

extern char** environ;

namespace {

constexpr const char* kScene = "QZ_GUARD_SCENE";  // "<how it ends>:<file for the pids>"

pid_t spawn_sleeper() {
    const char* argv[] = {"sleep", "600", nullptr};
    pid_t pid = -1;
    posix_spawnp(&pid, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ);
    return pid;
}

// A sleeper in a session of its own whose parent is gone: init's now.
pid_t spawn_orphan() {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t middle = fork();
    if (middle == 0) {
        setsid();
        const pid_t pid = spawn_sleeper();
        (void)!write(fds[1], &pid, sizeof pid);
        _exit(0);
    }
    close(fds[1]);
    pid_t pid = -1;
    if (read(fds[0], &pid, sizeof pid) != sizeof pid) pid = -1;
    close(fds[0]);
    waitpid(middle, nullptr, 0);
    return pid;
}

// The scene, run only in a program that the tests below start: a fixture
// that starts processes and never stops them, then ends as it was told.
class LeftBehind : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string scene = std::getenv(kScene);
        how = scene.substr(0, scene.find(':'));
        std::ofstream pids(scene.substr(scene.find(':') + 1));
        for (pid_t pid : {spawn_sleeper(), spawn_orphan()}) {
            ASSERT_GT(pid, 0);
            pids << pid << "\n";
        }
    }
    std::string how;
};

TEST_F(LeftBehind, DISABLED_Scene) {
    ASSERT_TRUE(process_guard_owns());
    if (how == "signal") raise(SIGTERM);
    if (how == "killed") raise(SIGKILL);
    if (how == "fails") FAIL() << "failed on purpose";
}

// Whether the process is gone or has ended (a zombie until reaped).
bool ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const size_t close = text.rfind(')');
    return close == std::string::npos || text.compare(close, 3, ") Z") == 0;
}

struct Ending {
    const char* how;
    bool by_signal;
    int code;  // exit code, or the signal
};

void PrintTo(const Ending& e, std::ostream* os) { *os << e.how; }

class ProcessGuardTest : public ::testing::TestWithParam<Ending> {};

TEST_P(ProcessGuardTest, NoProcessOfTheTestOutlivesIt) {
    const Ending& e = GetParam();
    char folder[] = "/tmp/process_guard_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string pid_file = std::string(folder) + "/pids";
    const std::string scene = std::string(kScene) + "=" + e.how + ":" + pid_file;
    // Its own mark, not ours: what it leaves is its guard's to end.
    std::vector<char*> env;
    for (char** v = environ; *v; ++v)
        if (std::string(*v).rfind(std::string(kProcessGuardVariable) + "=", 0) != 0)
            env.push_back(*v);
    env.push_back(const_cast<char*>(scene.c_str()));
    env.push_back(nullptr);
    const char* argv[] = {"/proc/self/exe", "--gtest_filter=LeftBehind.DISABLED_Scene",
                          "--gtest_also_run_disabled_tests", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t child = -1;
    ASSERT_EQ(posix_spawn(&child, argv[0], &actions, nullptr, const_cast<char**>(argv), env.data()),
              0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (e.by_signal) {
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), e.code);
    } else {
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), e.code);
    }
    std::vector<pid_t> pids;
    std::ifstream in(pid_file);
    for (pid_t pid; in >> pid;) pids.push_back(pid);
    ASSERT_EQ(pids.size(), 2u) << "the scene did not start its processes";
    // Ended as the program went, or (killed) by its watcher just after.
    for (pid_t pid : pids) {
        EXPECT_TRUE(wait_until([&] { return ended(pid); }))
            << e.how << ": process " << pid << " is still running";
        if (!ended(pid)) kill(pid, SIGKILL);
    }
    std::remove(pid_file.c_str());
    rmdir(folder);
}

INSTANTIATE_TEST_SUITE_P(Endings, ProcessGuardTest,
                         ::testing::Values(Ending{"passes", false, 0}, Ending{"fails", false, 1},
                                           Ending{"signal", true, SIGTERM},
                                           Ending{"killed", true, SIGKILL}),
                         [](const auto& info) { return std::string(info.param.how); });

}  // namespace
