// The example systemd unit: it names the installed relay (under the prefix
// that the install fills in as it runs; launcher_install checks that),
// systemd-analyze verifies it cleanly, and its exposure is at most 2.0. The
// checks need systemd-analyze; without it they are skipped.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <string>

#include "tests/support/host_run.h"

namespace {

struct Ran {
    int status;
    std::string out;
};

Ran run(const std::string& command) {
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    Ran r{-1, ""};
    if (!p) return r;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
    const int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

bool have_analyze() { return run("command -v systemd-analyze").status == 0; }

TEST(RelayUnit, NamesTheInstalledRelay) {
    const std::string unit = slurp(UNIT_INSTALLED);
    EXPECT_NE(unit.find("\nExecStart=" INSTALLED_RELAY " --port 35510\n"), std::string::npos)
        << unit;
}

TEST(RelayUnit, VerifiesCleanly) {
    if (!have_analyze()) GTEST_SKIP() << "no systemd-analyze";
    const Ran r = run("systemd-analyze verify '" UNIT_IN_BUILD "'");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
}

TEST(RelayUnit, IsHardenedToAtMostTwo) {
    if (!have_analyze()) GTEST_SKIP() << "no systemd-analyze";
    const Ran r = run("systemd-analyze security --offline=true '" UNIT_IN_BUILD "'");
    const std::string mark = "Overall exposure level for quenfor-zq-relay.service: ";
    const size_t at = r.out.find(mark);
    ASSERT_NE(at, std::string::npos) << r.out;
    const double level = std::stod(r.out.substr(at + mark.size()));
    EXPECT_LE(level, 2.0) << r.out;
    RecordProperty("exposure", std::to_string(level));
}

}  // namespace
