// The wider battlefield through the real host on the synthetic game
// (guests/game_fixture with its battlefield parts): "--wide" and
// "--battlefield" with their lines, the game's own code computing its layout
// from the rewritten places, a size asked for by the script taken over at
// the next battle frame, and the display sizes of "--sizes".
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/host_run.h"
#include "tests/support/script_run.h"

namespace {

constexpr char kExe[] = "GAME.EXE";

std::vector<std::string> lines_starting(const std::string& text,
                                        const std::vector<std::string>& prefixes) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        for (const std::string& p : prefixes)
            if (line.rfind(p, 0) == 0) {
                out.push_back(line);
                break;
            }
    return out;
}

void prepare_game(HostRun& run) {
    run.prepare(GAME_FIXTURE_WIDE);
    ASSERT_EQ(std::rename((run.root + "/game/game_fixture_wide.exe").c_str(),
                          (run.root + "/game/" + kExe).c_str()),
              0);
}

// The movie skipped (asked again in case it started late; else it plays to
// its end), into a battle once the control block is there, a mission won,
// out of the game; more steps in the battle.
std::vector<ScriptStep> battle_script(std::vector<ScriptStep> more) {
    std::vector<ScriptStep> s = {{"--pointer", "3", 1.5, ""},
                                 {"--pointer", "3", 1.8, ""},
                                 {"--pointer", "3", 2.1, ""},
                                 {"--poke", "4F0000,0", 2.4, "[guest] ready"},
                                 {"--poke", "4F0004,1", 3.6, ""},
                                 // The quit waits in the control block until the menu reads it.
                                 {"--poke", "4F0000,99", 4.0, ""}};
    s.insert(s.end(), more.begin(), more.end());
    return s;
}

// Runs the game on the script with options beside it, to its end.
std::unique_ptr<HostRun> run_game(const std::vector<ScriptStep>& steps,
                                  const std::vector<std::string>& options,
                                  const std::vector<std::pair<std::string, std::string>>& env = {}) {
    ScriptRun s = run_script(HOST_PROGRAM, steps, prepare_game,
                             [&](HostRun& run, std::vector<std::string> script) {
                                 script.insert(script.end(), options.begin(), options.end());
                                 run.start(kExe, "", env, script);
                             });
    s.run->finish();
    return std::move(s.run);
}

TEST(BattlefieldGame, WideRewritesTheLayoutForOneWidth) {
    const auto run =
        run_game(battle_script({{"--size", "712,400", 3.0, "[guest] power bar at "}}),
                 {"--wide", "800"});
    const std::string err = run->err();
    ASSERT_EQ(run->exit_code, 0) << err;
    EXPECT_EQ(lines_starting(err, {"[host] wider", "[host] battlefield", "[guest] power",
                                   "[script] size", "[guest] battle"}),
              (std::vector<std::string>{
                  "[host] wider battlefield: 784 across, 26 cells beside the sidebar",
                  "[guest] battle starts",
                  "[guest] power bar at 624, radar at 784",
                  // The fixed width cannot change.
                  "[script] size 712 x 400: refused",
                  "[guest] battle over",
              }))
        << err;
}

TEST(BattlefieldGame, BattlefieldWithPagesFollowsTheSizeAskedFor) {
    const auto run = run_game(
        battle_script({{"--size", "712,448", 3.0, "[guest] power bar at 696"},
                       {"--size", "650,400", 3.2, "[guest] power bar at 552"}}),
        {"--battlefield", "856x496,1000x640"});
    const std::string err = run->err();
    ASSERT_EQ(run->exit_code, 0) << err;
    EXPECT_EQ(lines_starting(err, {"[host] wider", "[host] battlefield", "[guest] power",
                                   "[script] size", "[guest] battle", "[host] cells"}),
              (std::vector<std::string>{
                  "[host] battlefield 856 x 496, pages 1000 x 640",
                  "[host] wider battlefield: 856 across, 29 cells beside the sidebar",
                  "[guest] battle starts",
                  "[guest] power bar at 696, radar at 856",
                  "[script] size 712 x 448: asked",
                  "[host] battlefield 712 x 448",
                  "[guest] power bar at 552, radar at 856",
                  "[script] size 650 x 400: refused",
                  "[guest] battle over",
              }))
        << err;
}

// On a game that takes sizes, a size it cannot take is named with its
// reason and changes nothing (the dry run installs the battlefield as the
// run does).
TEST(BattlefieldGame, ASizeOutOfRangeIsNamedAndChangesNothing) {
    const std::string stays = "; the battlefield stays as the game has it";
    const struct {
        std::vector<std::string> options;
        std::string line;
    } cases[] = {
        {{"--battlefield", "99999x99999"},
         "[host] --battlefield 99999x99999: larger than 1648 x 1024" + stays},
        {{"--battlefield", "100x100"},
         "[host] --battlefield 100x100: smaller than 640 x 400" + stays},
        {{"--wide", "99999"}, "[host] --wide 99999: not a width from 641 to 1024" + stays},
        {{"--wide", "-5"}, "[host] --wide -5: not a width from 641 to 1024" + stays},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options[0] + " " + c.options[1]);
        HostRun run(HOST_PROGRAM);
        run.run_game = false;
        prepare_game(run);
        run.start(kExe, "", {}, c.options);
        run.finish();
        const std::string err = run.err();
        EXPECT_EQ(run.exit_code, 0) << err;
        EXPECT_EQ(lines_starting(err, {"[host] --", "[host] wider", "[host] battlefield"}),
                  std::vector<std::string>{c.line})
            << err;
    }
}

TEST(BattlefieldGame, SizesForTheDisplay) {
    const struct {
        const char* desktop;
        const char* line;
        const char* battlefield;
    } cases[] = {
        {"1920x1080", "[host] display 1920 x 1080 pixels: 4 sizes, automatic 952 x 520",
         "[host] battlefield 952 x 520, pages 1648 x 1024"},
        // A small screen: the game is offered the sizes the display allows.
        {"1024x600", "[host] display 1024 x 600 pixels: 3 sizes, automatic 664 x 400",
         "[host] battlefield 664 x 400, pages 1024 x 592"},
        // No size at all: as if unknown, never a division by zero.
        {"1920x0", "[host] display 1280 x 800 pixels: 2 sizes, automatic 640 x 400",
         "[host] battlefield 640 x 400, pages 1264 x 784"},
    };
    for (const auto& c : cases) {
        // The quit waits in the control block until the menu reads it.
        const auto run = run_game({{"--poke", "4F0000,99", 0.4, "[guest] ready"},
                                   {"--pointer", "3", 1.5, ""},
                                   {"--pointer", "3", 1.8, ""},
                                   {"--pointer", "3", 2.1, ""}},
                                  {"--sizes"}, {{"HLE_DESKTOP", c.desktop}});
        const std::string err = run->err();
        EXPECT_EQ(run->exit_code, 0) << err;
        EXPECT_NE(err.find(std::string(c.line) + "\n"), std::string::npos) << err;
        EXPECT_NE(err.find(std::string(c.battlefield) + "\n"), std::string::npos) << err;
        EXPECT_NE(err.find("[host] F10 or Ctrl+comma for the picture's settings\n"),
                  std::string::npos)
            << err;
    }
}

}  // namespace
