// The host's window belongs to the launcher's menu entry: on X11 its class
// is the entry's StartupWMClass, and it carries the launcher's icon, as a
// task bar reads them (xprop on a private Xvfb with openbox, whose title
// bar shows the icon: test_artefacts/host/window_icon.png).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "host/game_icon.h"
#include "tests/support/host_run.h"
#include "tests/support/x_display.h"

namespace {

// The 32-bit values of a CARDINAL property: "NAME = 1, 2, 3".
std::vector<u32> cardinals(const std::string& id, const char* property) {
    std::string out;
    run_program_output({"xprop", "-id", id, "-notype", "-f", property, "32c", property}, &out);
    std::vector<u32> values;
    const size_t at = out.find(" = ");
    if (at == std::string::npos) return values;
    std::istringstream in(out.substr(at + 3));
    for (std::string item; std::getline(in, item, ',');) values.push_back(u32(std::stoul(item)));
    return values;
}

TEST(HostWindowIdentity, ClassAndIconAreTheMenuEntrys) {
    unsetenv("SDL_VIDEO_X11_WMCLASS");
    XDisplay display(1280, 1024);
    ASSERT_TRUE(display.ok());
    ASSERT_TRUE(display.start_window_manager());
    HostRun run(HOST_PROGRAM);
    run.headless = false;
    run.prepare(GUEST_DEMO_PATH);
    run.start("demo.exe", "window", {});
    const std::string id = ready_window(run.root + "/stdout.txt", "demo: in its window");
    ASSERT_FALSE(id.empty()) << run.err();

    std::string wm_class;
    run_program_output({"xprop", "-id", id, "-notype", "WM_CLASS"}, &wm_class);
    EXPECT_EQ(wm_class, "WM_CLASS = \"quenfor-zq\", \"quenfor-zq\"\n");

    // Width, height, then ARGB pixels row by row: the launcher's icon.
    const std::vector<u32> icon = cardinals(id, "_NET_WM_ICON");
    ASSERT_EQ(icon.size(), 2u + QZ_GAME_ICON_SIZE * QZ_GAME_ICON_SIZE);
    EXPECT_EQ(icon[0], u32(QZ_GAME_ICON_SIZE));
    EXPECT_EQ(icon[1], u32(QZ_GAME_ICON_SIZE));
    int differing = 0;
    for (int i = 0; i < QZ_GAME_ICON_SIZE * QZ_GAME_ICON_SIZE; ++i) {
        const unsigned char* p = kGameIcon + i * 4;
        const u32 argb = u32(p[3]) << 24 | u32(p[0]) << 16 | u32(p[1]) << 8 | p[2];
        differing += icon[2 + i] != argb;
    }
    EXPECT_EQ(differing, 0) << "pixels unlike the launcher's icon";
    std::filesystem::create_directories(QZ_ARTEFACT_DIR);
    XDisplay::Shot shot;
    EXPECT_TRUE(display.screenshot(std::string(QZ_ARTEFACT_DIR) + "/window_icon.png", &shot));

    run_program({"xdotool", "key", "Escape"});
    run.finish();
    EXPECT_EQ(run.exit_code, 0) << run.err();
}

}  // namespace
