// The game adaptations through the real host on the synthetic game
// (guests/game_fixture): the summary line on the full game and on variants
// whose debug trailer lacks an anchor or points one outside the image, and a
// scripted run in which every request reaches the game.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/host_run.h"
#include "tests/support/script_run.h"
#include "tests/tools/pe_fixture.h"

namespace {

constexpr char kExe[] = "GAME.EXE";

// name -> address, as the build wrote them beside the named game.
std::vector<std::pair<std::string, u32>> fixture_names() {
    std::vector<std::pair<std::string, u32>> names;
    std::istringstream in(slurp(GAME_FIXTURE_NAMES));
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.rfind("=@");
        if (at == std::string::npos) continue;
        names.emplace_back(line.substr(0, at),
                           static_cast<u32>(std::stoul(line.substr(at + 2), nullptr, 16)));
    }
    return names;
}

// Names left out, and names whose entry says segment:offset instead.
struct TrailerEdit {
    std::vector<std::string> without;
    std::map<std::string, std::pair<u16, u32>> placed;
};

// The game with a debug trailer edited as asked, in the run's game folder.
void write_variant(const HostRun& run, const TrailerEdit& edit) {
    Bytes exe;
    PeLayout layout{};
    ASSERT_TRUE(read_file(GAME_FIXTURE_EXE, &exe));
    ASSERT_TRUE(read_pe_layout(exe, &layout));
    std::vector<TrailerName> trailer;
    for (const auto& [name, address] : fixture_names()) {
        bool left_out = false;
        for (const std::string& w : edit.without) left_out = left_out || w == name;
        if (left_out) continue;
        TrailerName n{name, 0, 0};
        if (auto p = edit.placed.find(name); p != edit.placed.end()) {
            n.segment = p->second.first;
            n.offset = p->second.second;
        } else {
            ASSERT_TRUE(address_to_segment(layout, address, &n.segment, &n.offset)) << name;
        }
        trailer.push_back(n);
    }
    const Bytes tail = build_debug_trailer(trailer);
    exe.insert(exe.end(), tail.begin(), tail.end());
    ASSERT_TRUE(write_file(run.root + "/game/" + kExe, exe));
}

std::string summary(const char* battle, const char* touch, const char* pointer, const char* movie,
                    const char* save) {
    return std::string("[host] program not in the table: battle state ") + battle +
           ", touch scrolling " + touch + ", pointer hiding " + pointer + ", movie skip " + movie +
           ", save on leaving " + save;
}

// The Map object lies where the build put it.
std::string map_line() {
    for (const auto& [name, address] : fixture_names()) {
        if (name != "W?Map$n$MouseClass$$") continue;
        char line[96];
        std::snprintf(line, sizeof line,
                      "[host] map %08X: view drawn +40, wanted +44, redraw slot C", address);
        return line;
    }
    return "(no Map object in the names)";
}
const std::string kMap = map_line();
const std::string kInternetOut = "[host] main menu: Internet Game left out (entry 2)";
const std::string kSkirmish = "[host] main menu: Multiplayer Game is Skirmish";
const std::string kMultiplayerStays = "[host] main menu: Multiplayer Game stays";

struct VariantCase {
    const char* what;
    TrailerEdit edit;
    std::vector<std::string> lines;  // every "[host]" line after the names line
};

void PrintTo(const VariantCase& c, std::ostream* out) { *out << c.what; }

class GameVariant : public ::testing::TestWithParam<VariantCase> {};

TEST_P(GameVariant, SaysWhichAdaptationsAreInPlace) {
    const VariantCase& c = GetParam();
    HostRun run(HOST_PROGRAM);
    run.prepare(GAME_FIXTURE_EXE);
    write_variant(run, c.edit);
    run.run_game = false;
    run.start(kExe, "", {});
    run.finish();
    const std::string err = run.err();
    ASSERT_EQ(run.exit_code, 0) << err;
    std::vector<std::string> got;
    for (const std::string& l : lines_with(err, "[host] "))
        if (l.find("is not a build in the table") == std::string::npos &&
            l.find("of its own addresses") == std::string::npos &&
            l.find("carries no names") == std::string::npos)
            got.push_back(l);
    EXPECT_EQ(got, c.lines) << err;
}

// A place outside the image: segment 1 far beyond the code's end.
constexpr std::pair<u16, u32> kOutside{1, 0x7FFF0000};

const std::string kAllYes = summary("yes", "yes", "yes", "yes", "yes");
const std::string kAllNo = summary("no", "no", "no", "no", "no");

INSTANTIATE_TEST_SUITE_P(
    Anchors, GameVariant,
    ::testing::Values(
        VariantCase{"full", {}, {kInternetOut, kSkirmish, kAllYes, kMap}},
        VariantCase{"no Call_Back", {{"W?Call_Back$n()v"}, {}}, {kAllNo}},
        VariantCase{"Main_Game outside", {{}, {{"W?Main_Game$n(ipnpna)v", kOutside}}}, {kAllNo}},
        VariantCase{"Map outside", {{}, {{"W?Map$n$MouseClass$$", kOutside}}}, {kAllNo}},
        VariantCase{"no Display Set_Tactical_Position",
                    {{"W?Set_Tactical_Position$:DisplayClass$n(ul)v"}, {}},
                    {kInternetOut, kSkirmish, summary("yes", "no", "yes", "yes", "yes")}},
        VariantCase{"no Hide_Mouse",
                    {{"W?Hide_Mouse$n()v"}, {}},
                    {kInternetOut, kSkirmish, summary("yes", "yes", "no", "yes", "yes"), kMap}},
        // Without the mouse's own process hook the pointer is hidden by
        // calls of Hide_Mouse and Show_Mouse.
        VariantCase{"no Process_Mouse",
                    {{"W?Process_Mouse$:WWMouseClass$n()v"}, {}},
                    {kInternetOut, kSkirmish, kAllYes, kMap}},
        VariantCase{"no VQ_Call_Back",
                    {{"W?VQ_Call_Back$n(pnucl)l"}, {}},
                    {kInternetOut, kSkirmish, summary("yes", "yes", "yes", "no", "yes"), kMap}},
        VariantCase{"VQ_Call_Back outside",
                    {{}, {{"W?VQ_Call_Back$n(pnucl)l", kOutside}}},
                    {kInternetOut, kSkirmish, summary("yes", "yes", "yes", "no", "yes"), kMap}},
        VariantCase{"no Save_Game",
                    {{"W?Save_Game$n(ipnxai)i"}, {}},
                    {kInternetOut, kSkirmish, summary("yes", "yes", "yes", "yes", "no"), kMap}},
        // Without the Session object the save could never happen.
        VariantCase{
            "no Session",
            {{"W?Session$n$SessionClass$$"}, {}},
            {kInternetOut, kMultiplayerStays, summary("yes", "yes", "yes", "yes", "no"), kMap}},
        VariantCase{"no Main_Menu",
                    {{"W?Main_Menu$n(ul)i"}, {}},
                    {"[host] main menu not found: left as it is", kAllYes, kMap}},
        VariantCase{"Main_Menu outside",
                    {{}, {{"W?Main_Menu$n(ul)i", kOutside}}},
                    {"[host] main menu not found: left as it is", kAllYes, kMap}},
        VariantCase{"no Select_MPlayer_Game",
                    {{"W?Select_MPlayer_Game$n()$GameEnum$$"}, {}},
                    {kInternetOut, kMultiplayerStays, kAllYes, kMap}}),
    [](const ::testing::TestParamInfo<VariantCase>& info) {
        std::string name;
        for (const char* p = info.param.what; *p; ++p)
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

TEST(GameVariant, AGameWithoutNamesGetsOnlyTheSummary) {
    HostRun run(HOST_PROGRAM);
    run.prepare(GAME_FIXTURE_EXE);
    ASSERT_EQ(std::rename((run.root + "/game/game_fixture.exe").c_str(),
                          (run.root + "/game/" + kExe).c_str()),
              0);
    run.run_game = false;
    run.start(kExe, "", {});
    run.finish();
    const std::string err = run.err();
    ASSERT_EQ(run.exit_code, 0) << err;
    EXPECT_EQ(lines_with(err, "[host] program"), std::vector<std::string>{kAllNo}) << err;
    EXPECT_TRUE(lines_with(err, "[host] main menu").empty()) << err;
}

// The named game in a fresh folder, as GAME.EXE.
void prepare_named(HostRun& run) {
    run.prepare(GAME_FIXTURE_NAMED);
    ASSERT_EQ(std::rename((run.root + "/game/game_fixture_named.exe").c_str(),
                          (run.root + "/game/" + kExe).c_str()),
              0);
}

// Runs the game on the script (each step once the game shows what it
// needs) to its end.
template <class Prepare>
std::unique_ptr<HostRun> run_game(const std::vector<ScriptStep>& steps, Prepare prepare,
                                  const std::vector<std::pair<std::string, std::string>>& env = {}) {
    ScriptRun s = run_script(HOST_PROGRAM, steps, prepare,
                             [&](HostRun& run, const std::vector<std::string>& script) {
                                 run.start(kExe, "", env, script);
                             });
    s.run->finish();
    return std::move(s.run);
}

// One scripted run through the movie, the main menu, a battle and the
// skirmish choice: each request shows in what the game logs.
TEST(GameRun, EveryRequestReachesTheGame) {
    // The skip asked three times: it is refused when the game has shown no
    // movie frame for half a second, as a loaded machine may make it.
    const auto run = run_game(
        {{"--pointer", "3", 1.3, ""},
         {"--pointer", "3", 1.4, ""},
         {"--pointer", "3", 1.5, ""},
         {"--poke", "4F0000,0", 1.9, "[guest] movie left at a frame"},
         {"--view", "512,256", 2.3, "[guest] battle starts"},
         {"--view", "-100000,0", 2.4, "[host] view asked to move 512,256"},
         {"--group", "3,1", 2.6, "[host] view asked to move -100000,0"},
         {"--tap", "100,120", 2.9, "[guest] key up 0x11"},
         {"--pointer", "0", 3.2, "[guest] left up 100,120"},
         {"--pointer", "1", 3.5, "[guest] pointer not drawn"},
         {"--pointer", "4", 3.8, "[guest] pointer drawn"},
         {"--poke", "4F000C,83", 3.9, "[host] sidebar closed"},
         {"--pointer", "4", 4.0, "[guest] sidebar key 83"},
         {"--poke", "4F000C,83", 4.1, "[host] sidebar opened"},
         {"--pointer", "2", 4.2, "[guest] sidebar activate 2"},
         {"--poke", "4F0004,1", 4.5, "[host] save on leaving: written"},
         {"--pointer", "2", 4.7, "[guest] main menu: "},
         {"--poke", "4F0000,1", 4.9, "[host] save on leaving: not written"},
         {"--poke", "4F0000,99", 5.3, "[guest] multiplayer answered"}},
        prepare_named);
    const std::string err = run->err();
    ASSERT_EQ(run->exit_code, 0) << err;

    std::vector<std::string> got;
    for (const std::string& l : lines_with(err, "] "))
        if (l.rfind("[guest] ", 0) == 0 || l.rfind("[host] view", 0) == 0 ||
            l.rfind("[host] sidebar", 0) == 0 || l.rfind("[host] save", 0) == 0)
            got.push_back(l);
    const std::vector<std::string> expected = {
        "[guest] ready",
        "[guest] movie starts",
        "[guest] movie left at a frame",
        // Internet Game is not counted, Multiplayer Game shows Skirmish.
        "[guest] main menu: 6 entries, the second 482",
        "[guest] menu answer 0",
        "[guest] battle starts",
        "[guest] map drawn (16777728) at 0200,0100",
        "[host] view asked to move 512,256 (256 to a cell): was 0000,0000, now 0200,0100",
        "[guest] map drawn (16777216) at 0000,0100",
        "[host] view asked to move -100000,0 (256 to a cell): was 0200,0100, now 0000,0100",
        "[guest] key down 0x11",
        "[guest] key down 0x33",
        "[guest] key up 0x33",
        "[guest] key up 0x11",
        "[guest] left down 100,120",
        "[guest] left up 100,120",
        // Hidden: the pointer's own drawing is skipped.
        "[guest] Hide_Mouse",
        "[guest] Show_Mouse",
        "[guest] pointer not drawn",
        "[guest] pointer drawn",
        "[guest] sidebar activate 0",
        "[host] sidebar closed",
        // The sidebar's own input reaches Activate only while it is open.
        "[guest] sidebar key 83",
        "[guest] sidebar activate 1",
        "[host] sidebar opened",
        "[guest] sidebar key 83",
        "[guest] sidebar activate 2",
        "[guest] saved slot 900",
        "[host] save on leaving: written",
        "[guest] mission ends (win)",
        "[guest] battle over",
        "[guest] main menu: 6 entries, the second 482",
        // No battle runs: nothing is saved.
        "[host] save on leaving: not written",
        "[guest] menu answer 1",
        "[guest] skirmish set-up 1: 1",
        "[guest] multiplayer answered 5, session 5",
        "[guest] main menu: 6 entries, the second 482",
        "[guest] menu answer 99",
        "[guest] done",
    };
    EXPECT_EQ(got, expected) << err;
    EXPECT_EQ(lines_with(err, "[script] battle 1 steps ").size(), 1u) << err;
    EXPECT_FALSE(lines_with(err, "[script] skip: 1").empty()) << err;

    const std::string saved = slurp(run->root + "/game/SAVEGAME.900");
    EXPECT_EQ(saved.rfind("Saved on leaving\nframe ", 0), 0u) << saved;
}

// A game lacking the movie skip's and the sidebar's anchors: the skip is
// refused, the toggle does nothing, the rest still works.
TEST(GameRun, AdaptationsWithoutTheirAnchorsStayOff) {
    const auto run = run_game(
        {{"--pointer", "3", 1.3, ""},
         {"--key", "0x1B", 1.5, "[guest] movie starts"},
         {"--poke", "4F0000,0", 1.8, "[guest] movie left at a frame"},
         {"--pointer", "4", 2.1, "[guest] battle starts"},
         {"--poke", "4F000C,83", 2.2, ""},
         {"--pointer", "2", 2.4, "[guest] sidebar activate 2"},
         {"--poke", "4F0004,2", 2.7, "[host] save on leaving: written"},
         {"--poke", "4F0000,99", 3.0, ""}},
        [](HostRun& run) {
            run.prepare(GAME_FIXTURE_EXE);
            write_variant(run, {{"W?VQ_Call_Back$n(pnucl)l",
                                 "W?AI$:SidebarClass$n(rn$KeyNumType$$ii)v"},
                                {}});
        });
    const std::string err = run->err();
    ASSERT_EQ(run->exit_code, 0) << err;
    EXPECT_EQ(lines_with(err, "[script] skip: 0").size(), 1u) << err;
    EXPECT_EQ(lines_with(err, "[guest] movie left at a frame").size(), 1u) << err;
    EXPECT_TRUE(lines_with(err, "[host] sidebar").empty()) << err;
    EXPECT_EQ(lines_with(err, "[guest] sidebar activate 2").size(), 1u) << err;
    EXPECT_EQ(lines_with(err, "[host] save on leaving: written").size(), 1u) << err;
    EXPECT_EQ(lines_with(err, "[guest] mission ends (lose)").size(), 1u) << err;
}

// The Exit Game test: the answer left out is raised past the Internet Game
// entry, and the exit answer runs the notice and reads as -1.
TEST(GameRun, TheExitTestTurnsExitGameIntoANotice) {
    const auto run = run_game({{"--key", "0x1B", 1.3, "[guest] movie starts"},
                               {"--poke", "4F0000,2", 1.7, ""},
                               {"--poke", "4F0000,6", 2.0, "[guest] menu answer 3"},
                               {"--poke", "4F0000,99", 2.3, "[guest] menu answer -1"}},
                              prepare_named, {{"ZQ_EXIT_TEST", ""}});
    const std::string err = run->err();
    ASSERT_EQ(run->exit_code, 0) << err;
    std::vector<std::string> got;
    for (const std::string& l : lines_with(err, "] "))
        if (l.rfind("[guest] menu answer", 0) == 0 ||
            l.rfind("[host] main menu answered", 0) == 0 || l.rfind("[host] Exit Game", 0) == 0)
            got.push_back(l);
    const std::vector<std::string> expected = {
        "[host] main menu answered 3", "[guest] menu answer 3",
        "[host] main menu answered 6", "[host] Exit Game: the launcher would open here",
        "[guest] menu answer -1",      "[host] main menu answered 99",
        "[guest] menu answer 99",
    };
    EXPECT_EQ(got, expected) << err;
}

}  // namespace
