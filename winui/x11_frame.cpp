// What an X window manager is to know before the window is first mapped,
// so that it maps the window once as it stays: the frame it is going to put
// around it, asked for so that the window fits the screen with it, and full
// screen.
#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <algorithm>
#include <vector>

#include "runtime/kernel32_runtime.h"
#include "winui/presenter_internal.h"

namespace {

// A window's property of 32-bit items (Xlib hands them as longs); empty
// when it is not set or of another type.
std::vector<unsigned long> property(Display* display, Window window, Atom name, Atom type) {
    Atom actual = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> items;
    if (XGetWindowProperty(display, window, name, 0, 4096, False, type, &actual, &format, &n,
                           &after, &data) != Success)
        return items;
    if (actual == type && format == 32) {
        const auto* first = reinterpret_cast<const unsigned long*>(data);
        items.assign(first, first + n);
    }
    if (data) XFree(data);
    return items;
}

}  // namespace

namespace {

bool x_window(SDL_Window* window, Display** display, Window* xwindow) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return false;
    *display = info.info.x11.display;
    *xwindow = info.info.x11.window;
    return true;
}

}  // namespace

void x11_full_screen_before_map(SDL_Window* window) {
    Display* display = nullptr;
    Window xwindow = 0;
    if (!x_window(window, &display, &xwindow)) return;
    // Before the map the window's own state is the window manager's to read.
    const Atom state = XInternAtom(display, "_NET_WM_STATE_FULLSCREEN", False);
    XChangeProperty(display, xwindow, XInternAtom(display, "_NET_WM_STATE", False), XA_ATOM, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&state), 1);
    XFlush(display);
}

bool x11_frame_before_map(SDL_Window* window, u32 wait_ms, WindowFrame* frame) {
    Display* display = nullptr;
    Window xwindow = 0;
    if (!x_window(window, &display, &xwindow)) return false;
    const Atom request = XInternAtom(display, "_NET_REQUEST_FRAME_EXTENTS", False);
    const Atom extents = XInternAtom(display, "_NET_FRAME_EXTENTS", False);
    // Asked only of a window manager that says it answers.
    const std::vector<unsigned long> supported =
        property(display, DefaultRootWindow(display),
                 XInternAtom(display, "_NET_SUPPORTED", False), XA_ATOM);
    if (std::find(supported.begin(), supported.end(), request) == supported.end()) return false;
    XEvent ask{};
    ask.xclient.type = ClientMessage;
    ask.xclient.window = xwindow;
    ask.xclient.message_type = request;
    ask.xclient.format = 32;
    XSendEvent(display, DefaultRootWindow(display), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &ask);
    XFlush(display);
    // The answer is the property set on the window; its notice goes to
    // SDL's queue, which reads the same property from it.
    const u32 start = monotonic_ms();
    for (;;) {
        // left, right, top, bottom
        const std::vector<unsigned long> v = property(display, xwindow, extents, XA_CARDINAL);
        if (v.size() == 4) {
            *frame = WindowFrame{i32(v[2]), i32(v[0]), i32(v[3]), i32(v[1])};
            return true;
        }
        const u32 spent = monotonic_ms() - start;
        if (spent >= wait_ms) return false;
        // Short rounds: the notice may already lie in the library's queue,
        // where the connection shows nothing more to read.
        pollfd ready{ConnectionNumber(display), POLLIN, 0};
        poll(&ready, 1, int(std::min<u32>(wait_ms - spent, 5)));
    }
}
