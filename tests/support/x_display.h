// A private X server for window tests: Xvfb on a display number it picks
// itself (free at that moment), stopped when the object goes. Screenshots
// through ImageMagick's import, real input through xdotool.
#pragma once

#include <string>
#include <vector>

#include "runtime/types.h"

class XDisplay {
public:
    // Starts Xvfb with one screen of width x height x 24 and sets DISPLAY.
    XDisplay(int width, int height);
    ~XDisplay();
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;

    bool ok() const { return number_ >= 0; }
    const std::string& name() const { return name_; }
    // Starts a window manager (openbox), which full-screen windows need,
    // and answers once it has framed a window; false when it does not come
    // up by the test's deadline.
    bool start_window_manager();

    struct Shot {
        int width = 0, height = 0;
        std::vector<u8> rgb;           // width x height x 3
        u32 at(int x, int y) const;    // 0xRRGGBB, 0 outside
        bool holds(u32 colour) const;  // whether any pixel is 0xRRGGBB
    };
    // The whole screen, kept as png_path; false when import or convert fail.
    bool screenshot(const std::string& png_path, Shot* shot);
    // A picture file read into shot; false when identify or convert fail.
    static bool load(const std::string& png_path, Shot* shot);

private:
    int number_ = -1;
    int pid_ = -1;
    int wm_pid_ = -1;
    std::string name_;
};

// Runs a program (argv[0] looked up on PATH) and answers its exit status,
// -1 when it could not run.
int run_program(const std::vector<std::string>& argv);
// The same with its standard output.
int run_program_output(const std::vector<std::string>& argv, std::string* out);

// A window's place on the screen as the X server has it (xwininfo), all 0
// when there is no such window.
struct XWindowGeometry {
    int x = 0, y = 0, w = 0, h = 0;
};
XWindowGeometry x_window_geometry(const std::string& id);
// The window manager's frame around a window: its parent, since
// `xwininfo -frame -id` still reports the window itself when given an id.
XWindowGeometry x_frame_geometry(const std::string& id);

// Whether the window manager has framed the top-level window (an X id).
bool x_framed(unsigned long window);
// Unmaps the top-level window (an X id) and maps it again, which asks the
// window manager anew to frame it; false without a display.
bool x_map_again(unsigned long window);

// Waits (up to the test's deadline) until the host's window "Quenfor: ZQ" is
// mapped and has the focus and the file at output_path holds cue, so no input
// is sent before it can arrive. Answers the window's id, or "" on a time-out.
std::string ready_window(const std::string& output_path, const std::string& cue);

// Watches, on a connection and a thread of its own, every top-level window
// that is made on the display from now on, and keeps what the X server told
// of each in its events (never asked afterwards, so no change between two
// looks is missed): a window's sizes from its first map on, and the places
// of the window manager's frame around it from the frame's first map on.
class XMapWatch {
public:
    // Watches the display named by DISPLAY; ok() false when it cannot.
    XMapWatch();
    ~XMapWatch();
    XMapWatch(const XMapWatch&) = delete;
    XMapWatch& operator=(const XMapWatch&) = delete;

    bool ok() const { return ok_; }
    struct History {
        // The window's sizes (x, y 0), each unlike the one before, and its
        // frame's places on the screen, the same.
        std::vector<XWindowGeometry> sizes, frames;
        // How often the window was mapped (made visible).
        int maps = 0;
    };
    // What the window (a hexadecimal or decimal id, as xdotool prints it)
    // had since it was first mapped.
    History since_map(const std::string& id) const;
    // How many windows a window manager has put into a frame (a window made
    // anew and mapped again counts again).
    int framed() const;

private:
    struct State;
    State* state_ = nullptr;
    bool ok_ = false;
};
