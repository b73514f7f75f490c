// The handover between a second launcher and the window open on the same
// game files: whole or not at all, only between processes of one user, and
// at an address in a folder nobody else may enter.
#include "QuenforZQ/window/handover.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <QFile>
#include <QUrl>
#include <atomic>
#include <memory>
#include <thread>

#include "tests/QuenforZQ/launcher_fixture.h"

namespace launcher_test {
namespace {

class HandoverTest : public LauncherTest {
protected:
    void SetUp() override {
        LauncherTest::SetUp();
        ::unsetenv("XDG_RUNTIME_DIR");
        support = q(temp.path() / "data" / "Quenfor ZQ");
        state = q(temp.path() / "state" / "Quenfor ZQ");
    }
    static QString q(const fs::path& p) { return QString::fromStdString(p.string()); }

    // pass_on from a thread of its own while this one's loop serves the
    // window.
    Handover::Passed pass_on(Handover& client, const QStringList& files) {
        std::atomic<bool> done{false};
        Handover::Passed passed = Handover::Passed::none;
        std::thread([&] {
            passed = client.pass_on(files);
            done = true;
        }).detach();
        EXPECT_TRUE(wait_until([&] { return done.load(); }));
        return passed;
    }

    QString support, state;
};

int connected_to(const QString& address) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    std::strncpy(at.sun_path, QFile::encodeName(address).constData(), sizeof at.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A large list (15,000 folders whose names end alike) goes over whole; cut
// short anywhere, at each of the window's possible read sizes and at the
// ends of lines around them, it is never taken for a whole one.
TEST_F(HandoverTest, AListIsTakenWholeOrNotAtAll) {
    Handover window(support, state);
    ASSERT_TRUE(window.listen()) << window.problem().toStdString();
    std::vector<QStringList> taken;
    QObject::connect(&window, &Handover::handed,
                     [&](const QStringList& files) { taken.push_back(files); });
    QStringList files;
    for (int i = 0; i < 15000; ++i)
        files << q(temp.path() / (std::to_string(10000 + i) + "-legend"));
    QByteArray message = "quenfor-zq handover 2\nfiles 15000\n";
    for (const QString& file : files) message += "file " + QUrl::toPercentEncoding(file) + "\n";
    message += "end\n";

    std::vector<qsizetype> cuts = {0, 5, 22, 30, message.size() - 4, message.size() - 1};
    for (qsizetype block : {16384, 65536})
        for (qsizetype at = block; at < message.size(); at += block) {
            cuts.push_back(at);
            cuts.push_back(message.lastIndexOf('\n', at - 1) + 1);  // a line's end before it
        }
    for (qsizetype cut : cuts) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        std::atomic<bool> sent{false};
        std::thread([&] {
            int fd = connected_to(window.address());
            for (qsizetype put = 0; fd >= 0 && put < cut;) {
                ssize_t n = ::write(fd, message.constData() + put, static_cast<size_t>(cut - put));
                if (n <= 0) break;
                put += n;
            }
            if (fd >= 0) ::close(fd);
            sent = true;
        }).detach();
        ASSERT_TRUE(wait_until([&] { return sent.load(); }));
        QCoreApplication::processEvents();
        EXPECT_TRUE(taken.empty());
    }

    Handover second(support, state);
    EXPECT_EQ(pass_on(second, files), Handover::Passed::handed);
    ASSERT_TRUE(wait_until([&] { return !taken.empty(); }));
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken.front(), files);
}

// A window that is closing takes no files: it holds them, its launcher
// told and waiting, and takes them only when it stays open after all; once
// it has gone, the launcher hears that no window is open, and opens its own.
TEST_F(HandoverTest, AClosingWindowHoldsTheFilesUntilItStaysOpenOrHasGone) {
    struct Case {
        const char* name;
        bool stays_open;
        Handover::Passed passed;
    };
    const Case cases[] = {
        {"stays open", true, Handover::Passed::handed},
        {"has gone", false, Handover::Passed::none},
    };
    const QStringList files{q(temp.path() / "disc 2.iso"), q(temp.path() / "Disc\n1")};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto window = std::make_unique<Handover>(support, state);
        ASSERT_TRUE(window->listen()) << window->problem().toStdString();
        bool closing = true;
        window->holdWhile([&closing] { return closing; });
        std::vector<QStringList> taken;
        QObject::connect(window.get(), &Handover::handed,
                         [&](const QStringList& f) { taken.push_back(f); });
        Handover client(support, state);
        std::atomic<bool> told{false}, done{false};
        Handover::Passed passed = Handover::Passed::refused;
        std::thread([&] {
            passed = client.pass_on(files, [&] { told = true; });
            done = true;
        }).detach();
        ASSERT_TRUE(wait_until([&] { return told.load(); }));
        // Held: a release while it still closes changes nothing.
        window->release();
        QCoreApplication::processEvents();
        EXPECT_FALSE(done.load());
        EXPECT_TRUE(taken.empty());
        if (c.stays_open) {
            closing = false;
            window->release();
        } else {
            window.reset();
        }
        ASSERT_TRUE(wait_until([&] { return done.load(); }));
        EXPECT_EQ(passed, c.passed);
        EXPECT_EQ(client.problem(), QString());
        EXPECT_EQ(taken,
                  c.stays_open ? std::vector<QStringList>{files} : std::vector<QStringList>{});
        // The address is free again for the launcher that waited.
        if (!c.stays_open) {
            Handover next(support, state);
            EXPECT_TRUE(next.listen()) << next.problem().toStdString();
        }
    }
}

// A window that reads the files but does not answer "ok" (it was cut off,
// or refused them) has not taken them: the second launcher hears so.
TEST_F(HandoverTest, NoAnswerIsNoHandover) {
    Handover client(support, state);
    ASSERT_FALSE(client.address().isEmpty()) << client.problem().toStdString();
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    std::strncpy(at.sun_path, QFile::encodeName(client.address()).constData(),
                 sizeof at.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    std::thread window([listener] {
        int fd = ::accept(listener, nullptr, nullptr);
        char buffer[4096];
        ::read(fd, buffer, sizeof buffer);
        ::close(fd);
    });
    EXPECT_EQ(client.pass_on({"/a/disc.iso"}), Handover::Passed::refused);
    window.join();
    ::close(listener);
    EXPECT_NE(client.problem().indexOf("were not handed over"), -1) << client.problem().toStdString();
}

// The address lies in $XDG_RUNTIME_DIR only when that is a folder of the
// user's own with mode 0700; else in a folder of that mode made for it in
// the state folder.
TEST_F(HandoverTest, TheAddressIsInAPrivateFolder) {
    const fs::path runtime = temp.path() / "runtime";
    fs::create_directories(runtime);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    for (mode_t mode : {0755, 0711, 0700}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(::chmod(runtime.c_str(), mode), 0);
        Handover h(support, state);
        const fs::path folder = fs::path(h.address().toStdString()).parent_path();
        EXPECT_EQ(folder, mode == 0700 ? runtime : temp.path() / "state" / "Quenfor ZQ" / "handover");
        struct stat st;
        ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
}

// What is at the address and is not a socket of ours is never removed: it
// is named, and the launcher goes on without a handover.
TEST_F(HandoverTest, WhatIsNotTheWindowsAddressIsLeftAlone) {
    for (bool folder : {false, true}) {
        SCOPED_TRACE(folder ? "a folder" : "a file");
        Handover h(support, state);
        const fs::path at = h.address().toStdString();
        fs::remove_all(at);
        if (folder)
            put(at / "kept", "mine");
        else
            put(at, "mine");
        Handover second(support, state);
        EXPECT_EQ(second.pass_on({"/a/disc.iso"}), Handover::Passed::none);
        EXPECT_FALSE(h.listen());
        EXPECT_NE(h.problem().indexOf(h.address()), -1) << h.problem().toStdString();
        EXPECT_EQ(slurp(folder ? at / "kept" : at), "mine");
    }
}

// Another user listening at the address first (made there by root, then
// listened on as nobody) gets nothing: the second launcher names it and
// imports in a window of its own, which does not take the address over.
TEST_F(HandoverTest, NothingGoesToAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "a second user needs root";
    Handover h(support, state);
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t other = ::fork();
    if (other == 0) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un at{};
        at.sun_family = AF_UNIX;
        std::strncpy(at.sun_path, QFile::encodeName(h.address()).constData(),
                     sizeof at.sun_path - 1);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0 || ::listen(fd, 4) != 0)
            ::_exit(1);
        ::write(ready[1], "r", 1);
        long got = 0;
        for (int i = 0; i < 2; ++i) {
            int c = ::accept(fd, nullptr, nullptr);
            char buffer[4096];
            for (ssize_t n; (n = ::read(c, buffer, sizeof buffer)) > 0;) got += n;
            ::close(c);
        }
        ::write(report[1], &got, sizeof got);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(report[1]);
    char r = 0;
    ASSERT_EQ(::read(ready[0], &r, 1), 1);
    Handover second(support, state);
    EXPECT_EQ(second.pass_on({q(temp.path() / "secret-folder")}), Handover::Passed::refused);
    EXPECT_NE(second.problem().indexOf("Another user (user id 65534)"), -1)
        << second.problem().toStdString();
    EXPECT_FALSE(second.listen());
    EXPECT_NE(second.problem().indexOf("Another user (user id 65534)"), -1)
        << second.problem().toStdString();
    long got = -1;
    EXPECT_EQ(::read(report[0], &got, sizeof got), static_cast<ssize_t>(sizeof got));
    EXPECT_EQ(got, 0) << "bytes were sent to another user";
    ::waitpid(other, nullptr, 0);
    ::close(report[0]);
    ::close(ready[0]);
}

}  // namespace
}  // namespace launcher_test
