#include "tests/support/x_display.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "tests/support/deadline.h"

// Last: Xlib's macros (None, Status) would rename what GoogleTest declares.
#include <X11/Xlib.h>

extern char** environ;

namespace {

std::vector<char*> c_argv(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    for (const std::string& a : argv) out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

int wait_status(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Ends a child we started: the terminate signal, given again each second
// while it runs (an X server that resets as its last client leaves loses
// one that comes meanwhile), and the kill signal after ten.
void end_child(pid_t pid) {
    for (int tick = 0; tick < 1000; ++tick) {
        if (tick % 100 == 0) kill(pid, SIGTERM);
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    wait_status(pid);
}

}  // namespace

int run_program(const std::vector<std::string>& argv) {
    std::vector<char*> args = c_argv(argv);
    pid_t pid;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    return wait_status(pid);
}

int run_program_output(const std::vector<std::string>& argv, std::string* out) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> args = c_argv(argv);
    pid_t pid;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (spawned != 0) {
        close(fds[0]);
        return -1;
    }
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) out->append(buffer, size_t(n));
    close(fds[0]);
    return wait_status(pid);
}

XDisplay::XDisplay(int width, int height) {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    const std::string fd = std::to_string(fds[1]);
    // -displayfd: the server takes the first free display number and tells it.
    // -noreset: the last client's leaving resets nothing, so no signal is
    // lost to a reset.
    std::vector<std::string> argv = {"Xvfb", "-displayfd", fd,    "-screen",   "0",
                                     screen, "-nolisten",  "tcp", "-nocursor", "-noreset"};
    std::vector<char*> args = c_argv(argv);
    pid_t pid;
    const int spawned = posix_spawnp(&pid, "Xvfb", &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (spawned != 0) {
        close(fds[0]);
        return;
    }
    pid_ = pid;
    std::string text;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') text += c;
    close(fds[0]);
    if (text.empty()) return;
    number_ = std::atoi(text.c_str());
    name_ = ":" + text;
    setenv("DISPLAY", name_.c_str(), 1);
}

namespace {

pid_t spawn_window_manager() {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> argv = {"openbox", "--sm-disable"};
    std::vector<char*> args = c_argv(argv);
    pid_t pid;
    const int spawned = posix_spawnp(&pid, "openbox", &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

}  // namespace

namespace {

// Whether the window manager has put the window into a frame: given it
// frame extents, or made it a child of a frame of its own.
bool framed(Display* x, Window w) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (XQueryTree(x, w, &root, &parent, &children, &count) && children) XFree(children);
    if (parent != 0 && parent != root) return true;
    const Atom extents = XInternAtom(x, "_NET_FRAME_EXTENTS", False);
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    const bool has = XGetWindowProperty(x, w, extents, 0, 4, False, AnyPropertyType, &type, &format,
                                        &items, &after, &data) == Success &&
                     items == 4;
    if (data) XFree(data);
    return has;
}

}  // namespace

bool XDisplay::start_window_manager() {
    // The manager names itself on the root window before it manages what
    // is mapped, and on a loaded machine a window mapped in between may
    // stay unmanaged for good: it is up once it has framed a window of our
    // own. It can also take long to come up, or give up early: wait under
    // the test's deadline, and start it again if it has gone.
    Display* x = XOpenDisplay(name_.c_str());
    if (!x) return false;
    const Window probe = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 16, 16, 0, 0, 0);
    XStoreName(x, probe, "window manager probe");
    XMapWindow(x, probe);
    XFlush(x);
    int starts = 0;
    bool gave_up = false;
    const bool up = wait_until([&] {
        if (wm_pid_ <= 0 || waitpid(wm_pid_, nullptr, WNOHANG) == wm_pid_) {
            wm_pid_ = ++starts > 3 ? -1 : spawn_window_manager();
            if (wm_pid_ <= 0) return gave_up = true;
        }
        return framed(x, probe);
    });
    XDestroyWindow(x, probe);
    XSync(x, False);
    XCloseDisplay(x);
    return up && !gave_up;
}

bool x_framed(unsigned long window) {
    Display* x = XOpenDisplay(nullptr);
    if (!x) return false;
    const bool out = framed(x, window);
    XCloseDisplay(x);
    return out;
}

bool x_map_again(unsigned long window) {
    Display* x = XOpenDisplay(nullptr);
    if (!x) return false;
    // Withdrawn as a client withdraws a window (its unmap told to the root
    // too, for a manager that missed the first), then mapped anew, which
    // asks the manager to manage it.
    XUnmapWindow(x, window);
    XEvent unmap{};
    unmap.xunmap.type = UnmapNotify;
    unmap.xunmap.event = DefaultRootWindow(x);
    unmap.xunmap.window = window;
    XSendEvent(x, DefaultRootWindow(x), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &unmap);
    XSync(x, False);
    XMapWindow(x, window);
    XSync(x, False);
    XCloseDisplay(x);
    return true;
}

XDisplay::~XDisplay() {
    if (wm_pid_ > 0) end_child(wm_pid_);
    if (pid_ > 0) end_child(pid_);
}

u32 XDisplay::Shot::at(int x, int y) const {
    if (x < 0 || y < 0 || x >= width || y >= height) return 0;
    const u8* p = rgb.data() + (size_t(y) * size_t(width) + size_t(x)) * 3;
    return u32(p[0]) << 16 | u32(p[1]) << 8 | p[2];
}

bool XDisplay::Shot::holds(u32 colour) const {
    for (size_t i = 0; i + 2 < rgb.size(); i += 3)
        if ((u32(rgb[i]) << 16 | u32(rgb[i + 1]) << 8 | rgb[i + 2]) == colour) return true;
    return false;
}

bool XDisplay::screenshot(const std::string& png_path, Shot* shot) {
    if (run_program({"import", "-display", name_, "-window", "root", png_path}) != 0) return false;
    return load(png_path, shot);
}

bool XDisplay::load(const std::string& png_path, Shot* shot) {
    std::string size;
    if (run_program_output({"identify", "-format", "%w %h", png_path}, &size) != 0) return false;
    if (std::sscanf(size.c_str(), "%d %d", &shot->width, &shot->height) != 2) return false;
    std::string raw;
    // Debian's own convert, not whatever else answers to the name on PATH.
    const char* convert = access("/usr/bin/convert", X_OK) == 0 ? "/usr/bin/convert" : "convert";
    if (run_program_output({convert, png_path, "-depth", "8", "rgb:-"}, &raw) != 0) return false;
    shot->rgb.assign(raw.begin(), raw.end());
    return shot->rgb.size() == size_t(shot->width) * size_t(shot->height) * 3;
}

namespace {

std::string read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

std::string ready_window(const std::string& output_path, const std::string& cue) {
    std::string id;
    // Searched again each time: the first window can go before it is used
    // (a renderer that needs another kind of window makes a new one), and
    // the window manager may still be busy with it (mapping it, or its
    // switch to full screen): ask until the focus is the window's.
    const bool focused = wait_until([&] {
        id.clear();
        run_program_output({"xdotool", "search", "--onlyvisible", "--name", "Quenfor: ZQ"}, &id);
        if (id.empty()) return false;
        id = id.substr(0, id.find('\n'));
        run_program({"xdotool", "windowactivate", "--sync", id});
        run_program({"xdotool", "windowfocus", "--sync", id});
        std::string focus;
        run_program_output({"xdotool", "getwindowfocus"}, &focus);
        return focus.substr(0, focus.find('\n')) == id;
    });
    if (!focused) return "";
    if (!wait_until([&] { return read_whole(output_path).find(cue) != std::string::npos; }))
        return "";
    return id;
}

XWindowGeometry x_window_geometry(const std::string& id) {
    std::string out;
    XWindowGeometry g;
    if (run_program_output({"xwininfo", "-id", id}, &out) != 0) return g;
    const auto field = [&](const char* name, int* value) {
        const size_t at = out.find(name);
        if (at != std::string::npos) std::sscanf(out.c_str() + at + std::strlen(name), "%d", value);
    };
    field("Absolute upper-left X:", &g.x);
    field("Absolute upper-left Y:", &g.y);
    field("Width:", &g.w);
    field("Height:", &g.h);
    return g;
}

XWindowGeometry x_frame_geometry(const std::string& id) {
    std::string tree;
    run_program_output({"xwininfo", "-tree", "-id", id}, &tree);
    const size_t at = tree.find("Parent window id: ");
    if (at == std::string::npos) return {};
    const std::string parent = tree.substr(at + 18, tree.find(' ', at + 18) - at - 18);
    return x_window_geometry(parent);
}
