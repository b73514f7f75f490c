// The host run on a script whose steps need the guest somewhere. Script
// events fire at seconds from the host's start, and a loaded machine may not
// have the guest where a step needs it by then; such a run proves nothing. So
// each step names the line (the guest's or the host's) that must come before
// it is replayed, and a run where one came late is tried again from the
// start with every time twice as late, up to the test's deadline:
//
//   ScriptRun s = run_script(
//       HOST_PROGRAM, {{"--poke", "4F0000,0", 1.9, "[guest] ready"},
//        {"--view", "512,256", 2.3, "[guest] battle starts"}},
//       [](HostRun& run) { run.prepare(GAME); },
//       [](HostRun& run, const std::vector<std::string>& script) {
//           run.start("GAME.EXE", "", {}, script);
//       });
//   s.run->finish();
//   ... s.time(2.3) is "2.3", or "4.6" where the times were doubled.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/deadline.h"
#include "tests/support/host_run.h"

struct ScriptStep {
    std::string option;  // "--key", "--poke", ...
    std::string value;   // without "@time"
    double at;           // seconds from the host's start, first try
    std::string after;   // the line that must come before it, or ""
};

struct ScriptRun {
    std::unique_ptr<HostRun> run;
    double stretch = 1;  // every step's time was at x stretch

    // A step's time as the host prints it ("%.1f").
    std::string time(double at) const {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f", at * stretch);
        return text;
    }
};

// Where each replayed event's "[script] T s: ..." line begins in err, in the
// order the host replayed them.
inline std::vector<size_t> script_event_lines(const std::string& err) {
    static const std::regex event(R"(\[script\] [0-9]+\.[0-9] s: )");
    std::vector<size_t> at;
    for (auto i = std::sregex_iterator(err.begin(), err.end(), event); i != std::sregex_iterator();
         ++i)
        at.push_back(size_t(i->position()));
    return at;
}

// "" when every step with a line to follow came after it (in the steps'
// order); else which step came too early.
inline std::string late_step(const std::vector<ScriptStep>& steps, const std::string& err) {
    const std::vector<size_t> events = script_event_lines(err);
    size_t from = 0;
    for (size_t i = 0; i < steps.size(); ++i) {
        if (steps[i].after.empty()) continue;
        const std::string what = steps[i].option + " " + steps[i].value;
        if (i >= events.size()) return what + " was never replayed";
        const size_t cue = err.find(steps[i].after, from);
        if (cue == std::string::npos || cue > events[i])
            return what + " came before \"" + steps[i].after + "\"";
        from = cue + 1;
    }
    return "";
}

// Runs the host on the steps (sorted by time; prepare fills each try's fresh
// folder, start starts it with the script's options) until a try finds the
// guest where every step needs it. Answers once every step was replayed or
// the host ended: the host may still run.
template <class Prepare, class Start>
ScriptRun run_script(const char* host, std::vector<ScriptStep> steps, Prepare prepare,
                     Start start) {
    std::stable_sort(steps.begin(), steps.end(),
                     [](const ScriptStep& a, const ScriptStep& b) { return a.at < b.at; });
    ScriptRun s;
    for (;;) {
        s.run = std::make_unique<HostRun>(host);
        prepare(*s.run);
        std::vector<std::string> script;
        for (const ScriptStep& step : steps) {
            script.push_back(step.option);
            const std::string at = s.time(step.at);
            script.push_back(step.value.empty() ? at : step.value + "@" + at);
        }
        const auto began = std::chrono::steady_clock::now();
        start(*s.run, script);
        HostRun& run = *s.run;
        wait_until(
            [&] { return run.ended() || script_event_lines(run.err()).size() >= steps.size(); });
        const std::string late = late_step(steps, run.err());
        if (late.empty()) return s;
        // Another try takes about twice as long as this one.
        const auto took = std::chrono::steady_clock::now() - began;
        if (test_deadline() - std::chrono::steady_clock::now() < 3 * took) {
            ADD_FAILURE() << "the guest was late for the script even with its times x"
                          << s.stretch << ": " << late << "\n"
                          << run.err();
            return s;
        }
        std::printf("the guest was late with the times x%g (%s): again with them x%g\n", s.stretch,
                    late.c_str(), 2 * s.stretch);
        run.stop();
        s.stretch *= 2;
    }
}
