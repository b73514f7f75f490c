// The script driver through the game host on a guest with a window, a
// message loop and a DirectDraw primary: what the script sends is what the
// guest's "[guest]" lines say it received, and a poke and a snapshot round
// trip through its memory.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/host_run.h"
#include "tests/support/script_run.h"

namespace {

TEST(ScriptGuest, EveryInputAndDiagnosticReachesTheGuest) {
    // Each step once the guest shows the one before (the script's clock runs
    // from the host's start). Out of order on the command line, replayed in
    // time order; the move far outside the screen finds no window (or
    // arrives cut to 16 bits).
    ScriptRun script = run_script(
        HOST_PROGRAM,
        {{"--key", "0x1B", 3.0, ""},
         {"--snap", "7", 2.9, ""},
         {"--key", "0x41", 1.4, "[guest] ready"},
         {"--click", "100,200", 1.6, "[guest] key up 0x41"},
         {"--rclick", "300,50", 1.9, "[guest] left up 100,200"},
         {"--move", "10,20", 2.2, "[guest] right up 300,50"},
         {"--move", "70000,-70000", 2.3, "[guest] move 10,20"},
         {"--fingertap", "50,60", 2.4, ""},
         {"--poke", "4F0010,12345", 2.6, "[guest] move 50,94"},
         {"--stack", "", 2.7, "[guest] poked 12345"},
         {"--stack", "", 0, ""}},
        [](HostRun& run) { run.prepare(GUEST_HOST_SCRIPT_TARGET_PATH); },
        [](HostRun& run, const std::vector<std::string>& options) {
            run.start("host_script_target.exe", "", {}, options);
        });
    HostRun& run = *script.run;
    run.finish();
    const std::string err = run.err();
    ASSERT_EQ(run.exit_code, 0) << err;

    const std::vector<std::string> expected = {
        "[guest] key down 0x41",     "[guest] key up 0x41",     "[guest] move 100,200",
        "[guest] left down 100,200", "[guest] left up 100,200", "[guest] move 300,50",
        "[guest] right down 300,50", "[guest] right up 300,50", "[guest] move 10,20",
        "[guest] move 50,60",        "[guest] left down 50,60", "[guest] left up 50,60",
        "[guest] move 50,94",        "[guest] poked 12345",
    };
    std::vector<std::string> got;
    for (const std::string& l : lines_with(err, "[guest] "))
        if (l.find("ready") == std::string::npos && l.find("done") == std::string::npos &&
            l.find("4464") == std::string::npos && l.find("0x1B") == std::string::npos)
            got.push_back(l.substr(l.find("[guest] ")));
    EXPECT_EQ(got, expected) << err;

    const std::vector<std::string> lines = lines_with(err, "[script] ");
    ASSERT_GE(lines.size(), 3u) << err;
    EXPECT_EQ(lines[0], "[script] 0.0 s: K 0,0");
    EXPECT_EQ(lines_with(err, "[script] " + script.time(1.4) + " s: k 65,0").size(), 1u) << err;
    EXPECT_EQ(lines_with(err, "[script] " + script.time(2.6) + " s: P 5177360,12345").size(), 1u)
        << err;
    // The game thread's stack, walked while it waits in the guest's loop,
    // holds return addresses into the guest's code.
    const std::vector<std::string> stacks = lines_with(err, "[script] stack:");
    ASSERT_EQ(stacks.size(), 2u) << err;
    EXPECT_GT(stacks[1].size(), std::string("[script] stack:").size()) << err;

    // The snapshot: the guest's pattern with the poked word in it.
    const std::string snap = slurp(run.root + "/snap-7.bin");
    ASSERT_EQ(snap.size(), 0x100000u);
    bool pattern = true;
    for (unsigned i = 0; i < snap.size(); i += 61) {
        if (i >= 0x10 && i < 0x14) continue;
        pattern = pattern && static_cast<unsigned char>(snap[i]) ==
                                 static_cast<unsigned char>(i * 7 + i / 4096);
    }
    EXPECT_TRUE(pattern);
    unsigned poked = 0;
    std::memcpy(&poked, snap.data() + 0x10, 4);
    EXPECT_EQ(poked, 12345u);
}

// The watchdog ends the run while the script thread still waits for an
// event: the script keeps nothing alive. The watchdog's time runs from the
// host's start too: a run where it came before the guest was in its loop is
// tried again with twice the time.
TEST(ScriptGuest, TheWatchdogEndsARunWhoseScriptIsStillWaiting) {
    std::unique_ptr<HostRun> run;
    std::string err;
    for (int seconds = 1;; seconds *= 2) {
        run = std::make_unique<HostRun>(HOST_PROGRAM);
        run->prepare(GUEST_HOST_SCRIPT_TARGET_PATH);
        run->start("host_script_target.exe", "", {},
                   {"--stack", "0", "--key", "13@1000", "--watchdog", std::to_string(seconds)});
        run->finish();
        err = run->err();
        const size_t ready = err.find("[guest] ready"), watchdog = err.find("[host] watchdog");
        if (ready != std::string::npos && ready < watchdog) break;
        if (test_seconds_left() < 4 * seconds) break;
    }
    EXPECT_EQ(run->exit_code, 4) << err;
    EXPECT_EQ(lines_with(err, "[script] 0.0 s: K 0,0").size(), 1u) << err;
    EXPECT_TRUE(lines_with(err, "[script] 1000.0 s").empty()) << err;
    const std::vector<std::string> state = lines_with(err, "[host] watchdog: in sub_");
    ASSERT_EQ(state.size(), 1u) << err;
    // Every import the guest called went through an indirect CALL.
    EXPECT_EQ(state[0].find(", 0 indirect calls"), std::string::npos) << state[0];
    EXPECT_NE(state[0].find(" indirect calls"), std::string::npos) << state[0];
}

TEST(ScriptGuest, AHostileScriptGivesTheUsageText) {
    HostRun run(HOST_PROGRAM);
    run.prepare(GUEST_HOST_SCRIPT_TARGET_PATH);
    std::vector<std::string> options;
    for (int i = 0; i < 257; ++i) {
        options.push_back("--move");
        options.push_back("1,1@" + std::to_string(300 - i));
    }
    run.start("host_script_target.exe", "", {}, options);
    run.finish();
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(slurp(run.root + "/stdout.txt").rfind("usage: quenfor-zq-game", 0), 0u);
    for (const char* bad : {"1,2@nan", "1,2", "a,b@1"}) {
        HostRun again(HOST_PROGRAM);
        again.prepare(GUEST_HOST_SCRIPT_TARGET_PATH);
        again.start("host_script_target.exe", "", {}, {"--click", bad});
        again.finish();
        EXPECT_EQ(again.exit_code, 1) << bad;
        EXPECT_EQ(slurp(again.root + "/stdout.txt").rfind("usage: quenfor-zq-game", 0), 0u) << bad;
    }
}

}  // namespace
