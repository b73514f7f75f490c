// The host's window under a window manager (openbox on a private Xvfb): it
// fits screens smaller than 1280 x 960 with its frame and title bar, shows
// the whole picture and the demo's own pointer; and its close button, F11
// and F12 answer a program that loops, waits or sleeps for ever without
// asking for messages. On Wayland (weston's desktop shell, its panel at the
// top, on its x11 back end in the Xvfb) the window fits with its title bar
// too and full screen shows the picture centred. Screenshots are kept under
// test_artefacts/host.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <utility>

#include "tests/support/host_run.h"
#include "tests/support/x_display.h"

extern char** environ;

namespace {

const std::string kArtefacts = QZ_ARTEFACT_DIR;

using Geometry = XWindowGeometry;
Geometry geometry_of(const std::string& id) { return x_window_geometry(id); }
Geometry frame_of(const std::string& id) { return x_frame_geometry(id); }

bool white(u32 c) { return (c >> 16) >= 230 && (c >> 8 & 0xFF) >= 230 && (c & 0xFF) >= 230; }

// Whether the guest rows top..bottom (of 480) of a picture filling the
// client area hold white text.
bool text_in_rows(const XDisplay::Shot& shot, const Geometry& client, int top, int bottom) {
    for (int y = client.y + top * client.h / 480; y < client.y + bottom * client.h / 480; ++y)
        for (int x = client.x; x < client.x + client.w / 2; ++x)
            if (white(shot.at(x, y))) return true;
    return false;
}

// The demo's top and bottom rows of text both shown in the picture.
void expect_whole_picture(const XDisplay::Shot& shot, const Geometry& picture,
                          const std::string& name) {
    EXPECT_TRUE(text_in_rows(shot, picture, 8, 30)) << name << ": the top row of text is cut off";
    EXPECT_TRUE(text_in_rows(shot, picture, 446, 468))
        << name << ": the bottom row of text is cut off";
}

struct Screen {
    int width, height;
    int window_width;  // the client area's, 0: only smaller than the screen
};

void PrintTo(const Screen& s, std::ostream* os) { *os << s.width << " x " << s.height; }

std::string describe(const std::vector<Geometry>& places) {
    std::string out;
    for (const Geometry& g : places)
        out += " " + std::to_string(g.w) + "x" + std::to_string(g.h) + "+" + std::to_string(g.x) +
               "+" + std::to_string(g.y);
    return out;
}

// The picture whole in a screenshot at path (its top and bottom text rows
// drawn), and the window's frame inside a screen of w x h.
void expect_whole_inside(XDisplay& display, const Geometry& client, const Geometry& frame,
                         const std::string& path, int w, int h, const std::string& name) {
    XDisplay::Shot shot;
    EXPECT_TRUE(wait_until([&] {
        return display.screenshot(path, &shot) && text_in_rows(shot, client, 8, 30) &&
               text_in_rows(shot, client, 446, 468);
    })) << name
        << ": the picture is not whole in " << path;
    EXPECT_GE(frame.x, 0) << name;
    EXPECT_GE(frame.y, 0) << name << ": the title bar is off the screen";
    EXPECT_LE(frame.x + frame.w, w) << name;
    EXPECT_LE(frame.y + frame.h, h) << name << ": the frame's bottom is off the screen";
}

class WindowFits : public ::testing::TestWithParam<Screen> {};

// The window is mapped once, at its size and place: from its first map on
// the X server never sees it, nor its frame, anywhere else; and the host
// says that size once.
TEST_P(WindowFits, FromItsFirstMapInsideTheScreenWithThePictureWholeAndThePointerShown) {
    const Screen screen = GetParam();
    const std::string name = std::to_string(screen.width) + "x" + std::to_string(screen.height);
    XDisplay display(screen.width, screen.height);
    ASSERT_TRUE(display.ok());
    ASSERT_TRUE(display.start_window_manager());
    std::filesystem::create_directories(kArtefacts);
    XMapWatch watch;
    ASSERT_TRUE(watch.ok());
    HostRun run(HOST_PROGRAM);
    run.headless = false;
    run.prepare(GUEST_DEMO_PATH);
    run.start("demo.exe", "window", {});
    const std::string id = ready_window(run.root + "/stdout.txt", "demo: in its window");
    ASSERT_FALSE(id.empty()) << run.err();

    // The first frame, as the player first sees the window.
    const Geometry client = geometry_of(id), frame = frame_of(id);
    expect_whole_inside(display, client, frame, kArtefacts + "/window-first-frame-" + name + ".png",
                        screen.width, screen.height, name);
    EXPECT_GT(frame.h, client.h) << name << ": no frame around the window";
    EXPECT_EQ(client.w * 3, client.h * 4) << name << ": not 4:3";
    if (screen.window_width) {
        EXPECT_EQ(client.w, screen.window_width) << name;
    } else {
        EXPECT_LT(client.w, 1280) << name;
    }
    const std::string size_line =
        "[screen] window " + std::to_string(client.w) + " x " + std::to_string(client.h) +
        (client.w < 1280 ? ", to fit" : " on") + " the screen's " + std::to_string(screen.width) +
        " x " + std::to_string(screen.height);
    EXPECT_EQ(lines_with(run.err(), "[screen] window "), std::vector<std::string>{size_line})
        << run.err();

    // The pointer in the sky, away from the text and the ship: the demo
    // draws its white arrow there.
    XDisplay::Shot shot;
    const int px = client.w * 300 / 640, py = client.h * 200 / 480;
    run_program({"xdotool", "mousemove", "--window", id, std::to_string(px), std::to_string(py)});
    const auto arrow_shown = [&] {
        for (int y = client.y + py; y < client.y + py + client.h * 19 / 480; ++y)
            for (int x = client.x + px; x < client.x + px + client.w * 12 / 640; ++x)
                if (white(shot.at(x, y))) return true;
        return false;
    };
    EXPECT_TRUE(wait_until([&] {
        return display.screenshot(kArtefacts + "/window-" + name + ".png", &shot) && arrow_shown();
    })) << name
        << ": no pointer drawn by the demo";
    expect_whole_picture(shot, client, name);

    // All the while since the map, one window with one size and one place.
    EXPECT_EQ(watch.framed(), 1) << name << ": the window was made anew and mapped again";
    const XMapWatch::History seen = watch.since_map(id);
    EXPECT_EQ(seen.sizes.size(), 1u)
        << name << ": the window's sizes since its map:" << describe(seen.sizes);
    EXPECT_EQ(seen.frames.size(), 1u)
        << name << ": its frame's places since its map:" << describe(seen.frames);
    if (!seen.sizes.empty()) {
        EXPECT_EQ(seen.sizes[0].w, client.w) << name;
        EXPECT_EQ(seen.sizes[0].h, client.h) << name;
    }
    if (!seen.frames.empty()) {
        EXPECT_EQ(describe({seen.frames[0]}), describe({frame})) << name;
    }
    std::cout << name << ": the window " << describe(seen.sizes) << ", its frame"
              << describe(seen.frames) << " since the map\n";

    run_program({"xdotool", "key", "Escape"});
    run.finish();
    EXPECT_EQ(run.exit_code, 0) << run.err();
}

INSTANTIATE_TEST_SUITE_P(Screens, WindowFits,
                         ::testing::Values(Screen{1280, 800, 0}, Screen{1024, 600, 0},
                                           Screen{1920, 1080, 1280}, Screen{2560, 1440, 1280}),
                         [](const auto& info) {
                             return std::to_string(info.param.width) + "x" +
                                    std::to_string(info.param.height);
                         });

// A window manager that frames the window only after the host stopped
// waiting for it (here: one that starts later) still gets the window
// fitted with its frame, at the first pump that knows it.
TEST(WindowFitsALateWindowManager, TheFrameIsInsideTheScreen) {
    XDisplay display(1280, 800);
    ASSERT_TRUE(display.ok());
    HostRun run(HOST_PROGRAM);
    run.headless = false;
    run.prepare(GUEST_DEMO_PATH);
    run.start("demo.exe", "window", {});
    ASSERT_TRUE(wait_until([&] {
        return run.err().find("[screen] window 1064 x 798, to fit the screen's 1280 x 800") !=
                   std::string::npos &&
               slurp(run.root + "/stdout.txt").find("demo: in its window") != std::string::npos;
    })) << run.err();
    ASSERT_TRUE(display.start_window_manager());
    const std::string id = ready_window(run.root + "/stdout.txt", "demo: in its window");
    ASSERT_FALSE(id.empty()) << run.err();
    EXPECT_TRUE(wait_until([&] {
        const Geometry frame = frame_of(id), client = geometry_of(id);
        return frame.h > client.h && frame.x >= 0 && frame.y >= 0 && frame.x + frame.w <= 1280 &&
               frame.y + frame.h <= 800 && client.w * 3 == client.h * 4;
    })) << "the frame is off the screen: "
        << run.err();
    run_program({"xdotool", "key", "Escape"});
    run.finish();
    EXPECT_EQ(run.exit_code, 0) << run.err();
}

// A window that opens in full screen is mapped once, straight in full
// screen, and F11 brings it out with its frame inside the screen.
TEST(WindowFitsAfterFullScreen, TheFrameIsInsideTheScreen) {
    XDisplay display(1280, 800);
    ASSERT_TRUE(display.ok());
    ASSERT_TRUE(display.start_window_manager());
    XMapWatch watch;
    ASSERT_TRUE(watch.ok());
    HostRun run(HOST_PROGRAM);
    run.headless = false;
    run.prepare(GUEST_HOST_HANG_PATH);
    const std::string settings = run.root + "/screen.txt";
    std::ofstream(settings) << "scale=sharp\nfullscreen=1\nview=auto\n";
    run.start("host_hang.exe", "sleep", {}, {"--screen-settings", settings});
    const std::string id = ready_window(run.root + "/stdout.txt", "hanging: sleep\n");
    ASSERT_FALSE(id.empty()) << run.err();
    EXPECT_TRUE(wait_until([&] { return geometry_of(id).w == 1280; })) << "no full screen";
    EXPECT_EQ(watch.framed(), 1) << "the window was made anew and mapped again";
    const std::vector<Geometry> sizes = watch.since_map(id).sizes;
    ASSERT_FALSE(sizes.empty());
    EXPECT_EQ(describe({sizes[0]}), " 1280x800+0+0")
        << "first mapped as a window:" << describe(sizes);

    run_program({"xdotool", "key", "F11"});
    EXPECT_TRUE(wait_until([&] {
        const Geometry frame = frame_of(id), client = geometry_of(id);
        return client.w < 1280 && frame.h > client.h && frame.x >= 0 && frame.y >= 0 &&
               frame.x + frame.w <= 1280 && frame.y + frame.h <= 800 &&
               client.w * 3 == client.h * 4;
    })) << "the window left full screen larger than the screen, or not 4:3";
    run_program({"xdotool", "key", "alt+F4"});
    run.finish();
    EXPECT_EQ(run.exit_code, 0) << run.err();
}

// The frame extents the window manager has set on a window (left, right,
// top, bottom), empty while none are set.
std::string frame_extents(const std::string& id) {
    std::string out;
    run_program_output({"xprop", "-id", id, "_NET_FRAME_EXTENTS"}, &out);
    const size_t at = out.find(" = ");
    return at == std::string::npos ? "" : out.substr(at + 3, out.find('\n') - at - 3);
}

struct Start {
    bool full_screen;
    int width, height;
    // The window manager answers the host's question about the frame only
    // after a while, as on a busy machine.
    bool slow_window_manager = false;
};

std::string start_name(const Start& s) {
    return std::string(s.full_screen ? "full-screen-" : "window-") + std::to_string(s.width) + "x" +
           std::to_string(s.height) + (s.slow_window_manager ? "-slow-window-manager" : "");
}

// The window manager this test started (openbox, a child of this process);
// 0 when there is none.
pid_t window_manager_pid() {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string pid, name;
        char state = 0;
        pid_t parent = 0;
        if (stat >> pid >> name >> state >> parent && parent == ::getpid() && name == "(openbox)")
            return static_cast<pid_t>(std::stoi(pid));
    }
    return 0;
}

void PrintTo(const Start& s, std::ostream* os) { *os << start_name(s); }

class LeavingFullScreen : public ::testing::TestWithParam<Start> {};

// F11 into full screen and out, twice, from a window and from a start in
// full screen: from the first map on, the window is never mapped again, and
// it comes out of full screen each time straight at the one size and place
// it keeps as a window (the size the host names in its one line), inside
// the screen.
TEST_P(LeavingFullScreen, TheWindowComesOutOnceAtTheSizeAndPlaceItKeeps) {
    const Start start = GetParam();
    const std::string name = start_name(start);
    XDisplay display(start.width, start.height);
    ASSERT_TRUE(display.ok());
    ASSERT_TRUE(display.start_window_manager());
    std::filesystem::create_directories(kArtefacts);
    XMapWatch watch;
    ASSERT_TRUE(watch.ok());
    HostRun run(HOST_PROGRAM);
    run.headless = false;
    run.prepare(GUEST_DEMO_PATH);
    const std::string settings = run.root + "/screen.txt";
    std::ofstream(settings) << "scale=sharp\nfullscreen=" << start.full_screen << "\nview=auto\n";
    const pid_t window_manager = start.slow_window_manager ? window_manager_pid() : 0;
    if (start.slow_window_manager) {
        ASSERT_GT(window_manager, 0);
        ::kill(window_manager, SIGSTOP);
    }
    run.start("demo.exe", "window", {}, {"--screen-settings", settings});
    if (start.slow_window_manager) {
        // Held for a second once the host's window is there, far longer
        // than a window manager takes on an idle machine: what it answers
        // is late, not lost.
        std::string made;
        EXPECT_TRUE(wait_until([&] {
            made.clear();
            run_program_output({"xdotool", "search", "--name", "Quenfor: ZQ"}, &made);
            return !made.empty();
        }));
        std::this_thread::sleep_for(std::chrono::seconds(1));
        ::kill(window_manager, SIGCONT);
    }
    const std::string id = ready_window(run.root + "/stdout.txt", "demo: in its window");
    ASSERT_FALSE(id.empty()) << run.err();
    const Geometry full_screen{0, 0, start.width, start.height};
    const auto full = [&] {
        return describe({geometry_of(id)}) == describe({full_screen}) &&
               describe({frame_of(id)}) == describe({full_screen});
    };
    // A window in its frame, the window manager's extents set on it.
    const auto windowed = [&] {
        const Geometry frame = frame_of(id), client = geometry_of(id);
        const std::string extents = frame_extents(id);
        return client.w < start.width && frame.h > client.h && !extents.empty() &&
               extents != "0, 0, 0, 0";
    };
    if (start.full_screen) {
        ASSERT_TRUE(wait_until(full)) << name << ": no full screen";
    } else {
        ASSERT_TRUE(wait_until(windowed)) << name << ": " << run.err();
    }
    for (int round = 0; round < 2; ++round) {
        if (round > 0 || !start.full_screen) {
            run_program({"xdotool", "key", "F11"});
            ASSERT_TRUE(wait_until(full)) << name << ": no full screen";
        }
        run_program({"xdotool", "key", "F11"});
        ASSERT_TRUE(wait_until(windowed)) << name << ": still in full screen";
    }
    // Two rounds of F12, each answered at a later pump: a host that fitted
    // the window at a pump once it knew its frame has asked for it by then.
    run_program({"xdotool", "key", "F12"});
    EXPECT_TRUE(text_becomes([&] { return run.err(); }, "[screen] scaling: smooth\n", true));
    run_program({"xdotool", "key", "F12"});
    EXPECT_TRUE(text_becomes([&] { return run.err(); }, "[screen] scaling: crt\n", true));
    const Geometry client = geometry_of(id), frame = frame_of(id);
    expect_whole_inside(display, client, frame,
                        kArtefacts + "/window-out-of-full-screen-" + name + ".png", start.width,
                        start.height, name);
    EXPECT_EQ(client.w * 3, client.h * 4) << name << ": not 4:3";
    const std::string size_line =
        "[screen] window " + std::to_string(client.w) + " x " + std::to_string(client.h) +
        (client.w < 1280 ? ", to fit" : " on") + " the screen's " + std::to_string(start.width) +
        " x " + std::to_string(start.height);
    EXPECT_EQ(lines_with(run.err(), "[screen] window "), std::vector<std::string>{size_line})
        << run.err();

    // Since the first map: one window, mapped once, at one size and place
    // as a window, in full screen between.
    const Geometry size{0, 0, client.w, client.h};
    std::vector<Geometry> expected_sizes, expected_frames;
    if (!start.full_screen) {
        expected_sizes.push_back(size);
        expected_frames.push_back(frame);
    }
    for (int round = 0; round < 2; ++round) {
        expected_sizes.insert(expected_sizes.end(), {full_screen, size});
        expected_frames.insert(expected_frames.end(), {full_screen, frame});
    }
    const XMapWatch::History seen = watch.since_map(id);
    EXPECT_EQ(watch.framed(), 1) << name << ": the window was made anew and framed again";
    EXPECT_EQ(seen.maps, 1) << name << ": the window was mapped again";
    EXPECT_EQ(describe(seen.sizes), describe(expected_sizes))
        << name << ": the window's sizes since its map";
    EXPECT_EQ(describe(seen.frames), describe(expected_frames))
        << name << ": its frame's places since its map";
    std::cout << name << ": the window" << describe(seen.sizes) << ", its frame"
              << describe(seen.frames) << " since the map, mapped " << seen.maps << " time(s)\n";

    run_program({"xdotool", "key", "Escape"});
    run.finish();
    EXPECT_EQ(run.exit_code, 0) << run.err();
}

INSTANTIATE_TEST_SUITE_P(Starts, LeavingFullScreen,
                         ::testing::Values(Start{false, 1280, 800}, Start{true, 1280, 800},
                                           Start{true, 1024, 600}, Start{true, 1920, 1080},
                                           Start{true, 1280, 800, true}),
                         [](const auto& info) {
                             std::string name = start_name(info.param);
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

class WindowAnswers : public ::testing::TestWithParam<const char*> {};

// F12, F11 and the close are answered by the presenter's watch alone: the
// program never asks for a message after its picture is up.
TEST_P(WindowAnswers, F12AndF11ActAndTheCloseEndsTheHost) {
    const std::string kind = GetParam();
    XDisplay display(1280, 800);
    ASSERT_TRUE(display.ok());
    ASSERT_TRUE(display.start_window_manager());
    std::filesystem::create_directories(kArtefacts);
    HostRun run(HOST_PROGRAM);
    run.headless = false;
    run.prepare(GUEST_HOST_HANG_PATH);
    run.start("host_hang.exe", kind, {});
    const std::string id = ready_window(run.root + "/stdout.txt", "hanging: " + kind + "\n");
    ASSERT_FALSE(id.empty()) << run.err();

    // Four steps, from sharp to integer: the frame is then drawn at its own
    // size in the middle of the window, with black beside it.
    run_program({"xdotool", "key", "F12"});
    EXPECT_TRUE(text_becomes([&] { return run.err(); }, "[screen] scaling: smooth\n", true))
        << run.err();
    run_program({"xdotool", "key", "F12", "F12", "F12"});
    EXPECT_TRUE(text_becomes([&] { return run.err(); }, "[screen] scaling: integer\n", true))
        << run.err();
    const Geometry client = geometry_of(id);
    XDisplay::Shot shot;
    EXPECT_TRUE(wait_until([&] {
        return display.screenshot(kArtefacts + "/hang-" + kind + ".png", &shot) &&
               shot.at(client.x + client.w / 2 - 100, client.y + client.h / 2) == 0x0000C8 &&
               shot.at(client.x + 20, client.y + client.h / 2) == 0;
    })) << "the picture was not drawn again in the integer mode";

    // F11: full screen, over the whole desktop; the close still answers.
    run_program({"xdotool", "key", "F11"});
    EXPECT_TRUE(wait_until([&] { return geometry_of(id).w == 1280; })) << "no full screen";
    EXPECT_TRUE(wait_until([&] {
        return display.screenshot(kArtefacts + "/hang-" + kind + "-fullscreen.png", &shot) &&
               shot.at(100, 400) == 0 && shot.at(540, 400) == 0x0000C8;
    })) << "the full-screen picture was not drawn";

    // Alt+F4 asks the window to close through openbox, as its close button
    // does.
    const auto asked = std::chrono::steady_clock::now();
    run_program({"xdotool", "key", "alt+F4"});
    run.finish();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - asked);
    std::cout << "the " << kind << " program ended " << took.count() << " ms after Alt+F4\n";
    EXPECT_EQ(run.exit_code, 0) << run.err();
    EXPECT_NE(run.err().find("[screen] quit\n"), std::string::npos) << run.err();
    EXPECT_EQ(run.guest_output(), "hanging: " + kind + "\n");
}

INSTANTIATE_TEST_SUITE_P(Hangs, WindowAnswers, ::testing::Values("loop", "event", "sleep"));

// ---- on Wayland ----

// weston on its x11 back end inside the test's Xvfb, one output the size of
// the screen, its desktop shell's panel at the top (or, headless, with no
// input seat at all); stopped when the object goes.
class Weston {
public:
    // The Xvfb under weston is this much wider and higher than weston's
    // output, so that the X pointer can leave weston's window: weston follows
    // it only once it has come in from outside (one under the pointer from
    // the start keeps its pointer at 0, 0).
    static constexpr int kRoomOutside = 8;

    Weston(int width, int height, bool headless = false) : width_(width), height_(height) {
        char pattern[] = "/tmp/weston_run_XXXXXX";
        if (!mkdtemp(pattern)) return;
        runtime_ = pattern;  // 0700, as Wayland wants it
        std::ofstream(runtime_ + "/weston.ini")
            << "[shell]\npanel-position=top\nanimation=none\nstartup-animation=none\n"
               "close-animation=none\n";
        // For the compositor, its screenshooter and the host alike.
        setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
        setenv("WAYLAND_DISPLAY", kSocket, 1);
        const std::vector<std::string> argv = {
            "weston",
            headless ? "--backend=headless-backend.so" : "--backend=x11-backend.so",
            "--use-pixman",
            "--socket=" + std::string(kSocket),
            "--width=" + std::to_string(width),
            "--height=" + std::to_string(height),
            "--idle-time=0",
            "--config=" + runtime_ + "/weston.ini",
            // the screenshooter's protocol
            "--debug"};
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string log = runtime_ + "/weston.log";
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const int spawned =
            posix_spawnp(&pid_, "weston", &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) pid_ = -1;
        ok_ = pid_ > 0 && wait_until([&] {
                  return access((runtime_ + "/" + kSocket).c_str(), F_OK) == 0 ||
                         waitpid(pid_, nullptr, WNOHANG) == pid_;
              }) && access((runtime_ + "/" + kSocket).c_str(), F_OK) == 0;
        // The panel first, as on a desktop: a window mapped before the shell
        // has placed its panel is placed as if there were none, its title
        // bar under the panel, where a click on its close button goes to
        // the panel.
        const std::string panel = "panel for output";
        std::string graph;
        ok_ = ok_ && wait_until([&] {
                  graph.clear();
                  return run_program_output({DEBUG_PROGRAM, "scene-graph"}, &graph) == 0 &&
                         graph.find(panel) != std::string::npos &&
                         graph.find("position: (0, 0) -> (" + std::to_string(width_),
                                    graph.find(panel)) != std::string::npos;
              });
    }
    ~Weston() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (!runtime_.empty()) std::system(("rm -rf '" + runtime_ + "'").c_str());
    }
    Weston(const Weston&) = delete;
    Weston& operator=(const Weston&) = delete;

    bool ok() const { return ok_; }
    std::string log() const { return slurp(runtime_ + "/weston.log"); }
    static constexpr const char* kSocket = "zq-host";

    // The compositor's picture of its output, kept as png_path.
    bool screenshot(const std::string& png_path, XDisplay::Shot* shot) {
        const std::string shots = runtime_ + "/shots";
        std::filesystem::remove_all(shots);
        std::filesystem::create_directories(shots);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, shots.c_str());
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        char* args[] = {const_cast<char*>(SCREENSHOOTER_PROGRAM), nullptr};
        pid_t pid;
        const int spawned = posix_spawn(&pid, SCREENSHOOTER_PROGRAM, &actions, nullptr, args,
                                        environ);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        if (spawned != 0 || waitpid(pid, &status, 0) != pid || status != 0) return false;
        for (const auto& file : std::filesystem::directory_iterator(shots)) {
            std::filesystem::copy_file(file.path(), png_path,
                                       std::filesystem::copy_options::overwrite_existing);
            return XDisplay::load(png_path, shot);
        }
        return false;
    }

    // Keys typed into the Xvfb reach the compositor's own window once it has
    // the X focus: there is no X window manager to give it.
    void take_keys() {
        std::string id;
        run_program_output({"xdotool", "search", "--name", "Weston Compositor"}, &id);
        if (!id.empty()) run_program({"xdotool", "windowfocus", id.substr(0, id.find('\n'))});
    }

    // Brings the pointer in from outside weston's window to x, y and waits
    // until the compositor's picture shows it there; a click before that
    // lands where weston last had the pointer (on the panel's terminal
    // launcher at 0, 0).
    bool point_at(int x, int y, const std::string& png_path) {
        XDisplay::Shot before, now;
        if (!screenshot(png_path, &before)) return false;
        return wait_until([&] {
            run_program({"xdotool", "mousemove", std::to_string(width_ + kRoomOutside / 2),
                         std::to_string(height_ + kRoomOutside / 2)});
            run_program({"xdotool", "mousemove", std::to_string(x), std::to_string(y)});
            if (!screenshot(png_path, &now)) return false;
            for (int dy = 0; dy < 12; ++dy)
                for (int dx = 0; dx < 8; ++dx)
                    if (now.at(x + dx, y + dy) != before.at(x + dx, y + dy)) return true;
            return false;
        });
    }

private:
    int width_, height_;
    std::string runtime_;
    pid_t pid_ = -1;
    bool ok_ = false;
};

bool title_dark(u32 c) { return (c >> 16) <= 40 && (c >> 8 & 0xFF) <= 40 && (c & 0xFF) <= 40; }
bool sky(u32 c) { return (c & 0xFF) >= 100 && (c & 0xFF) > (c >> 16) + 40; }
bool ground(u32 c) {
    const u32 r = c >> 16, g = c >> 8 & 0xFF, b = c & 0xFF;
    return g >= 80 && g > r + 30 && g > b + 30;
}

// The window of width w in the compositor's picture: its title bar (a dark
// band at least as wide as the window) and the picture below it; false
// while there is none.
bool find_window(const XDisplay::Shot& shot, int w, Geometry* title, Geometry* client) {
    for (int y = 0; y < shot.height; ++y) {
        int run = 0;
        for (int x = 0; x < shot.width; ++x) {
            run = title_dark(shot.at(x, y)) ? run + 1 : 0;
            if (run < w - 2) continue;
            const int left = x - run + 1;
            int bottom = y;
            while (bottom < shot.height && title_dark(shot.at(left + 1, bottom))) ++bottom;
            *title = {left, y, run, bottom - y};
            *client = {left, bottom, w, w * 3 / 4};
            return sky(shot.at(left + w / 2, bottom + 2));
        }
    }
    return false;
}

// The row of the picture's ground (guest row 384 of 480 in the demo), at
// guest column 100 of the picture in place.
int ground_row(const XDisplay::Shot& shot, const Geometry& picture) {
    const int x = picture.x + 100 * picture.w / 640;
    for (int y = picture.y + picture.h / 2; y < shot.height; ++y)
        if (ground(shot.at(x, y))) return y;
    return -1;
}

// The picture's left and right edges: the sky's first and last columns at
// guest row 100.
void sky_edges(const XDisplay::Shot& shot, int y, int* left, int* right) {
    *left = *right = -1;
    for (int x = 0; x < shot.width; ++x) {
        if (!sky(shot.at(x, y))) continue;
        if (*left < 0) *left = x;
        *right = x;
    }
}

class WaylandWindow : public ::testing::TestWithParam<Screen> {};

TEST_P(WaylandWindow, FitsWithItsTitleBarAndFullScreenIsCentred) {
    const Screen screen = GetParam();
    const std::string name = std::to_string(screen.width) + "x" + std::to_string(screen.height);
    XDisplay display(screen.width + Weston::kRoomOutside, screen.height + Weston::kRoomOutside);
    ASSERT_TRUE(display.ok());
    Weston weston(screen.width, screen.height);
    ASSERT_TRUE(weston.ok()) << weston.log();
    std::filesystem::create_directories(kArtefacts);
    HostRun run(HOST_PROGRAM);
    run.headless = false;
    run.prepare(GUEST_DEMO_PATH);
    run.start("demo.exe", "window", {{"SDL_VIDEODRIVER", "wayland"}});
    ASSERT_TRUE(text_becomes([&] { return slurp(run.root + "/stdout.txt"); },
                             "demo: in its window", true))
        << run.err();
    // The one size the window has: Wayland has no frame to tell, the
    // window is made at its size.
    int w = 0, h = 0;
    const std::vector<std::string> sized = lines_with(run.err(), "[screen] window ");
    ASSERT_EQ(sized.size(), 1u) << run.err();
    ASSERT_EQ(std::sscanf(sized[0].c_str(), "[screen] window %d x %d", &w, &h), 2);
    EXPECT_NE(
        sized[0].find(std::string(screen.window_width ? " on" : ", to fit") + " the screen's " +
                      std::to_string(screen.width) + " x " + std::to_string(screen.height)),
        std::string::npos)
        << sized[0];
    if (screen.window_width) {
        EXPECT_EQ(w, screen.window_width) << name;
    }
    EXPECT_EQ(w * 3, h * 4) << name << ": not 4:3";

    XDisplay::Shot shot;
    Geometry title, client;
    const std::string window_shot = kArtefacts + "/wayland-window-" + name + ".png";
    // A frame shot while the window is still being placed can show an
    // earlier picture: what is checked is the picture the window settles on.
    const auto settled = [&] {
        return std::abs(ground_row(shot, client) - (client.y + 384 * client.h / 480)) <= 3;
    };
    EXPECT_TRUE(wait_until([&] {
        return weston.screenshot(window_shot, &shot) && find_window(shot, w, &title, &client) &&
               settled();
    })) << name << ": no window with a title bar and the whole picture in " << window_shot << "\n"
        << run.err();
    EXPECT_GE(title.h, 10) << name << ": no title bar";
    EXPECT_GE(title.x, 0) << name;
    EXPECT_LE(title.x + title.w, screen.width) << name;
    EXPECT_LE(client.y + client.h, screen.height) << name << ": the window's bottom is cut off";
    expect_whole_picture(shot, client, name);
    EXPECT_NEAR(ground_row(shot, client), client.y + 384 * client.h / 480, 3) << name;

    // Full screen: the picture as high as the output, in its middle.
    // A click in the picture first, as a player's, makes sure of the
    // keyboard.
    weston.take_keys();
    ASSERT_TRUE(weston.point_at(client.x + client.w / 2, client.y + client.h / 4,
                                kArtefacts + "/wayland-pointed-" + name + ".png"))
        << name << ": weston never showed the pointer in the window";
    run_program({"xdotool", "click", "1"});
    run_program({"xdotool", "key", "F11"});
    const Geometry picture{(screen.width - screen.height * 4 / 3) / 2, 0, screen.height * 4 / 3,
                           screen.height};
    const std::string full_shot = kArtefacts + "/wayland-fullscreen-" + name + ".png";
    int left = -1, right = -1;
    EXPECT_TRUE(wait_until([&] {
        if (!weston.screenshot(full_shot, &shot)) return false;
        sky_edges(shot, 100 * screen.height / 480, &left, &right);
        return std::abs(left - picture.x) <= 2 && std::abs(right + 1 - picture.x - picture.w) <= 2;
    })) << name << ": the full-screen picture is not centred: " << left << " to " << right;
    EXPECT_NEAR(ground_row(shot, picture), 384 * screen.height / 480, 3)
        << name << ": the full-screen picture is not at the output's height";
    expect_whole_picture(shot, picture, name);

    run_program({"xdotool", "key", "Escape"});
    run.finish();
    EXPECT_EQ(run.exit_code, 0) << run.err();
}

INSTANTIATE_TEST_SUITE_P(Outputs, WaylandWindow,
                         ::testing::Values(Screen{1024, 600, 0}, Screen{1600, 1200, 1280}),
                         [](const auto& info) {
                             return std::to_string(info.param.width) + "x" +
                                    std::to_string(info.param.height);
                         });

// A window that opens in full screen on Wayland is made at the size it
// keeps as a window: F11 brings it out at that size, with its title bar,
// inside the output, and it stays there while the host pumps on.
TEST(WaylandLeavingFullScreen, TheWindowComesOutAtItsOneSizeWithItsTitleBar) {
    const int width = 1280, height = 800;
    XDisplay display(width + Weston::kRoomOutside, height + Weston::kRoomOutside);
    ASSERT_TRUE(display.ok());
    Weston weston(width, height);
    ASSERT_TRUE(weston.ok()) << weston.log();
    std::filesystem::create_directories(kArtefacts);
    HostRun run(HOST_PROGRAM);
    run.headless = false;
    run.prepare(GUEST_DEMO_PATH);
    const std::string settings = run.root + "/screen.txt";
    std::ofstream(settings) << "scale=sharp\nfullscreen=1\nview=auto\n";
    run.start("demo.exe", "window", {{"SDL_VIDEODRIVER", "wayland"}},
              {"--screen-settings", settings});
    ASSERT_TRUE(
        text_becomes([&] { return slurp(run.root + "/stdout.txt"); }, "demo: in its window", true))
        << run.err();
    XDisplay::Shot shot;
    const Geometry picture{(width - height * 4 / 3) / 2, 0, height * 4 / 3, height};
    int left = -1, right = -1;
    ASSERT_TRUE(wait_until([&] {
        if (!weston.screenshot(kArtefacts + "/wayland-full-screen-start.png", &shot)) return false;
        sky_edges(shot, 100 * height / 480, &left, &right);
        return std::abs(left - picture.x) <= 2 && std::abs(right + 1 - picture.x - picture.w) <= 2;
    })) << "no full-screen picture: "
        << left << " to " << right;

    weston.take_keys();
    ASSERT_TRUE(
        weston.point_at(width / 2, height / 4, kArtefacts + "/wayland-full-screen-pointed.png"))
        << "weston never showed the pointer in the window";
    run_program({"xdotool", "click", "1"});
    run_program({"xdotool", "key", "F11"});
    ASSERT_TRUE(text_becomes([&] { return slurp(settings); }, "fullscreen=0", true));
    // The window's size, said once as it comes out.
    std::vector<std::string> sized;
    ASSERT_TRUE(wait_until([&] {
        sized = lines_with(run.err(), "[screen] window ");
        return !sized.empty();
    })) << run.err();
    int w = 0, h = 0;
    ASSERT_EQ(std::sscanf(sized[0].c_str(), "[screen] window %d x %d", &w, &h), 2) << sized[0];
    EXPECT_NE(sized[0].find(", to fit the screen's 1280 x 800"), std::string::npos) << sized[0];
    EXPECT_EQ(w * 3, h * 4) << sized[0];
    Geometry title, client;
    const std::string window_shot = kArtefacts + "/wayland-out-of-full-screen.png";
    EXPECT_TRUE(wait_until([&] {
        return weston.screenshot(window_shot, &shot) && find_window(shot, w, &title, &client);
    })) << "no window of the size said, with a title bar, in "
        << window_shot << "\n"
        << run.err();
    EXPECT_GE(title.h, 10) << "no title bar";
    EXPECT_GE(title.x, 0);
    EXPECT_LE(title.x + title.w, width);
    EXPECT_LE(client.y + client.h, height) << "the window's bottom is cut off";
    expect_whole_picture(shot, client, "wayland");

    // Pumps later, the same window at the same place.
    run_program({"xdotool", "key", "F12"});
    EXPECT_TRUE(text_becomes([&] { return run.err(); }, "[screen] scaling: smooth\n", true));
    run_program({"xdotool", "key", "F12"});
    EXPECT_TRUE(text_becomes([&] { return run.err(); }, "[screen] scaling: crt\n", true));
    Geometry title_after, client_after;
    EXPECT_TRUE(wait_until([&] {
        return weston.screenshot(window_shot, &shot) &&
               find_window(shot, w, &title_after, &client_after);
    })) << window_shot;
    EXPECT_EQ(describe({title_after, client_after}), describe({title, client}));
    EXPECT_EQ(lines_with(run.err(), "[screen] window ").size(), 1u) << run.err();

    run_program({"xdotool", "key", "Escape"});
    run.finish();
    EXPECT_EQ(run.exit_code, 0) << run.err();
}

// Gives an input that a busy compositor or host may lose (a click, a key)
// until the host has ended, each time waiting twice as long as before for
// it to; false at the test's deadline, run.exit_code set otherwise.
bool given_until_ended(HostRun& run, const std::function<void()>& give) {
    auto patience = std::chrono::seconds(2);
    for (;;) {
        give();
        const auto until = std::min(std::chrono::steady_clock::now() + patience, test_deadline());
        while (!run.ended()) {
            if (std::chrono::steady_clock::now() >= until) break;
            usleep(10000);
        }
        if (run.pid <= 0) return true;
        if (std::chrono::steady_clock::now() >= test_deadline()) return false;
        patience *= 2;
    }
}

class WaylandClose : public ::testing::TestWithParam<bool> {};

// With its title bar the window closes from the title bar's close button;
// without one (no libdecor plugin to draw it) the program's own Escape
// still ends it.
TEST_P(WaylandClose, FromTheTitleBarOrWithoutOneByEscape) {
    const bool decorated = GetParam();
    XDisplay display(1024 + Weston::kRoomOutside, 600 + Weston::kRoomOutside);
    ASSERT_TRUE(display.ok());
    Weston weston(1024, 600);
    ASSERT_TRUE(weston.ok()) << weston.log();
    HostRun run(HOST_PROGRAM);
    run.headless = false;
    run.prepare(GUEST_DEMO_PATH);
    std::filesystem::create_directories(run.root + "/no-plugins");
    std::vector<std::pair<std::string, std::string>> env = {{"SDL_VIDEODRIVER", "wayland"}};
    if (!decorated) env.emplace_back("LIBDECOR_PLUGIN_DIR", run.root + "/no-plugins");
    run.start("demo.exe", "window", env);
    ASSERT_TRUE(text_becomes([&] { return slurp(run.root + "/stdout.txt"); },
                             "demo: in its window", true))
        << run.err();
    XDisplay::Shot shot;
    Geometry title, client;
    const std::string picture = kArtefacts + "/wayland-close-" +
                                (decorated ? "title-bar" : "no-title-bar") + ".png";
    if (decorated) {
        ASSERT_TRUE(wait_until([&] {
            return weston.screenshot(picture, &shot) && find_window(shot, 680, &title, &client);
        })) << run.err();
        // The close button: the title bar's last one, at its right end.
        const int x = title.x + title.w - title.h / 2, y = title.y + title.h / 2;
        ASSERT_TRUE(weston.point_at(x, y, kArtefacts + "/wayland-close-pointed.png"))
            << "weston never showed the pointer on the close button";
        // Clicked again while the host runs: a busy compositor or title bar
        // may take a click before it knows the pointer is over the button.
        bool again = false;
        EXPECT_TRUE(given_until_ended(run, [&] {
            if (std::exchange(again, true)) {
                run_program({"xdotool", "mousemove", std::to_string(x - 1), std::to_string(y)});
                run_program({"xdotool", "mousemove", std::to_string(x), std::to_string(y)});
            }
            run_program({"xdotool", "click", "1"});
        })) << "the host did not end from its close button";
    } else {
        EXPECT_TRUE(wait_until([&] {
            if (!weston.screenshot(picture, &shot) || find_window(shot, 680, &title, &client))
                return false;
            for (int y = 0; y < shot.height; y += 4)
                if (ground(shot.at(shot.width / 2 - 100, y))) return true;
            return false;
        })) << "a title bar without the plugin";
        EXPECT_NE(run.err().find("No plugins found, falling back on no decorations"),
                  std::string::npos)
            << run.err();
        EXPECT_TRUE(given_until_ended(run, [&] {
            weston.take_keys();
            run_program({"xdotool", "key", "Escape"});
        })) << "the host did not end by Escape";
    }
    run.finish();
    EXPECT_EQ(run.exit_code, 0) << run.err();
    EXPECT_EQ(run.err().find("[screen] quit\n") != std::string::npos, decorated) << run.err();
    if (!decorated) {
        EXPECT_NE(run.guest_output().find("demo: finished"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Decorations, WaylandClose, ::testing::Bool(),
                         [](const auto& info) {
                             return info.param ? "TitleBar" : "NoTitleBar";
                         });

// A compositor without an input seat (weston's headless back end): SDL's
// Wayland driver would fault at its start there, so the host says that no
// window can be opened, as for no display at all.
TEST(WaylandWithoutASeat, NoWindowCanBeOpenedAndNothingCrashes) {
    Weston weston(1024, 768, true);
    ASSERT_TRUE(weston.ok()) << weston.log();
    HostRun run(HOST_PROGRAM);
    run.headless = false;
    run.prepare(GUEST_DEMO_PATH);
    run.start("demo.exe", "window", {{"SDL_VIDEODRIVER", "wayland"}});
    run.finish();
    EXPECT_EQ(run.exit_code, 1) << run.err();
    EXPECT_NE(run.err().find("[screen] no window can be opened: the Wayland display zq-host has "
                             "no input seat (or use --headless)\n"),
              std::string::npos)
        << run.err();
    EXPECT_EQ(run.err().find("crashed"), std::string::npos) << run.err();
}

}  // namespace
