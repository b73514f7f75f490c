// XMapWatch: the root window's substructure events tell of every top-level
// window and every frame a window manager makes (both are the root's
// children) and of their places; each watched window's own structure events
// tell its size once it has been put into a frame.
#include <X11/Xlib.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "tests/support/x_display.h"

namespace {

struct Track {
    XWindowGeometry now;  // in its parent
    bool mapped = false;
    int maps = 0;
    Window parent = 0;
    // Since the first map: each place (in the parent) and each size, unlike
    // the one before.
    std::vector<XWindowGeometry> places, sizes;
};

void note(Track* t) {
    if (!t->mapped) return;
    const XWindowGeometry& g = t->now;
    if (t->places.empty() || t->places.back().x != g.x || t->places.back().y != g.y ||
        t->places.back().w != g.w || t->places.back().h != g.h)
        t->places.push_back(g);
    if (t->sizes.empty() || t->sizes.back().w != g.w || t->sizes.back().h != g.h)
        t->sizes.push_back({0, 0, g.w, g.h});
}

// A window can go before its events are read: what is asked of it then
// fails, and is of no matter to the watch.
int ignore_error(Display*, XErrorEvent*) { return 0; }

}  // namespace

struct XMapWatch::State {
    Display* display = nullptr;
    int stop[2] = {-1, -1};
    std::thread thread;
    mutable std::mutex lock;
    std::map<Window, Track> tracks;
    int framed = 0;

    void handle(const XEvent& e) {
        const std::lock_guard<std::mutex> hold(lock);
        const Window root = DefaultRootWindow(display);
        switch (e.type) {
            case CreateNotify: {
                const XCreateWindowEvent& c = e.xcreatewindow;
                if (c.parent != root) break;
                // Its size once it is inside a frame comes only to itself.
                if (!c.override_redirect) XSelectInput(display, c.window, StructureNotifyMask);
                Track& t = tracks[c.window];
                t.parent = root;
                t.now = {c.x, c.y, c.width, c.height};
                break;
            }
            case ConfigureNotify: {
                const XConfigureEvent& c = e.xconfigure;
                // A window manager's own notices give the place on the
                // screen, not in the parent: not the window's geometry.
                if (c.send_event) break;
                auto it = tracks.find(c.window);
                if (it == tracks.end()) break;
                it->second.now = {c.x, c.y, c.width, c.height};
                note(&it->second);
                break;
            }
            case MapNotify: {
                auto it = tracks.find(e.xmap.window);
                if (it == tracks.end()) break;
                it->second.mapped = true;
                ++it->second.maps;
                note(&it->second);
                break;
            }
            case UnmapNotify: {
                auto it = tracks.find(e.xunmap.window);
                if (it != tracks.end()) it->second.mapped = false;
                break;
            }
            case DestroyNotify:
                tracks.erase(e.xdestroywindow.window);
                break;
            case ReparentNotify: {
                auto it = tracks.find(e.xreparent.window);
                // Told both to the window and to the root it leaves.
                if (it == tracks.end() || it->second.parent == e.xreparent.parent) break;
                if (e.xreparent.parent != root) ++framed;
                it->second.parent = e.xreparent.parent;
                it->second.now.x = e.xreparent.x;
                it->second.now.y = e.xreparent.y;
                break;
            }
            default:
                break;
        }
    }

    void run() {
        const int fd = ConnectionNumber(display);
        for (;;) {
            while (XPending(display) > 0) {
                XEvent e;
                XNextEvent(display, &e);
                handle(e);
            }
            pollfd fds[2] = {{fd, POLLIN, 0}, {stop[0], POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents) return;
        }
    }
};

XMapWatch::XMapWatch() : state_(new State) {
    XSetErrorHandler(ignore_error);
    state_->display = XOpenDisplay(nullptr);
    if (!state_->display || pipe(state_->stop) != 0) return;
    XSelectInput(state_->display, DefaultRootWindow(state_->display), SubstructureNotifyMask);
    // Selected before anything is made that is to be watched.
    XSync(state_->display, False);
    state_->thread = std::thread([this] { state_->run(); });
    ok_ = true;
}

XMapWatch::~XMapWatch() {
    if (state_->thread.joinable()) {
        const char c = 0;
        (void)!write(state_->stop[1], &c, 1);
        state_->thread.join();
    }
    for (int fd : state_->stop)
        if (fd >= 0) close(fd);
    if (state_->display) XCloseDisplay(state_->display);
    delete state_;
}

XMapWatch::History XMapWatch::since_map(const std::string& id) const {
    const Window window = std::strtoul(id.c_str(), nullptr, 0);
    History h;
    const std::lock_guard<std::mutex> hold(state_->lock);
    const auto it = state_->tracks.find(window);
    if (it == state_->tracks.end()) return h;
    h.sizes = it->second.sizes;
    h.maps = it->second.maps;
    const auto frame = state_->tracks.find(it->second.parent);
    if (frame != state_->tracks.end()) h.frames = frame->second.places;
    return h;
}

int XMapWatch::framed() const {
    const std::lock_guard<std::mutex> hold(state_->lock);
    return state_->framed;
}
