// What an X window manager is to know before the window is first mapped,
// so that it maps the window once as it stays: the frame it is going to put
// around it, asked for so that the window fits the screen with it, full
// screen, and for a window that opens in full screen the size and place it
// is given back when it leaves it.
//
// Xlib is taken from the library that SDL's X11 driver has loaded already:
// the host links no X library of its own, and on a display that is not X's
// nothing of it is loaded.
#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <dlfcn.h>
#include <poll.h>

#include <algorithm>
#include <type_traits>
#include <vector>

#include "runtime/kernel32_runtime.h"
#include "winui/presenter_internal.h"

namespace {

struct Xlib {
    decltype(&XInternAtom) intern_atom = nullptr;
    decltype(&XGetWindowProperty) get_window_property = nullptr;
    decltype(&XChangeProperty) change_property = nullptr;
    decltype(&XSendEvent) send_event = nullptr;
    decltype(&XMoveResizeWindow) move_resize = nullptr;
    decltype(&XFlush) flush = nullptr;
    decltype(&XFree) free = nullptr;
};

// Null when SDL has not loaded Xlib or a function is missing.
const Xlib* xlib() {
    static const Xlib* loaded = []() -> const Xlib* {
        void* library = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
        if (!library) return nullptr;
        static Xlib x;
        const auto take = [&](auto* slot, const char* name) {
            *slot =
                reinterpret_cast<std::remove_reference_t<decltype(*slot)>>(dlsym(library, name));
            return *slot != nullptr;
        };
        const bool all = take(&x.intern_atom, "XInternAtom") &&
                         take(&x.get_window_property, "XGetWindowProperty") &&
                         take(&x.change_property, "XChangeProperty") &&
                         take(&x.send_event, "XSendEvent") &&
                         take(&x.move_resize, "XMoveResizeWindow") && take(&x.flush, "XFlush") &&
                         take(&x.free, "XFree");
        return all ? &x : nullptr;
    }();
    return loaded;
}

// A window's property of 32-bit items (Xlib hands them as longs); empty
// when it is not set or of another type.
std::vector<unsigned long> property(const Xlib& x, Display* display, Window window, Atom name,
                                    Atom type) {
    Atom actual = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> items;
    if (x.get_window_property(display, window, name, 0, 4096, False, type, &actual, &format, &n,
                              &after, &data) != Success)
        return items;
    if (actual == type && format == 32) {
        const auto* first = reinterpret_cast<const unsigned long*>(data);
        items.assign(first, first + n);
    }
    if (data) x.free(data);
    return items;
}

bool x_window(SDL_Window* window, Display** display, Window* xwindow) {
    if (!xlib()) return false;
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
    const Xlib& x = *xlib();
    // Before the map the window's own state is the window manager's to read.
    const Atom state = x.intern_atom(display, "_NET_WM_STATE_FULLSCREEN", False);
    x.change_property(display, xwindow, x.intern_atom(display, "_NET_WM_STATE", False), XA_ATOM, 32,
                      PropModeReplace, reinterpret_cast<const unsigned char*>(&state), 1);
    x.flush(display);
}

void x11_geometry_before_map(SDL_Window* window, const WindowPlace& place) {
    Display* display = nullptr;
    Window xwindow = 0;
    if (!x_window(window, &display, &xwindow)) return;
    const Xlib& x = *xlib();
    x.move_resize(display, xwindow, place.x, place.y, u32(place.w), u32(place.h));
    x.flush(display);
}

bool x11_frame_before_map(SDL_Window* window, u32 wait_ms, WindowFrame* frame) {
    Display* display = nullptr;
    Window xwindow = 0;
    if (!x_window(window, &display, &xwindow)) return false;
    const Xlib& x = *xlib();
    const Atom request = x.intern_atom(display, "_NET_REQUEST_FRAME_EXTENTS", False);
    const Atom extents = x.intern_atom(display, "_NET_FRAME_EXTENTS", False);
    // Asked only of a window manager that says it answers.
    const std::vector<unsigned long> supported =
        property(x, display, DefaultRootWindow(display),
                 x.intern_atom(display, "_NET_SUPPORTED", False), XA_ATOM);
    if (std::find(supported.begin(), supported.end(), request) == supported.end()) return false;
    XEvent ask{};
    ask.xclient.type = ClientMessage;
    ask.xclient.window = xwindow;
    ask.xclient.message_type = request;
    ask.xclient.format = 32;
    x.send_event(display, DefaultRootWindow(display), False,
                 SubstructureRedirectMask | SubstructureNotifyMask, &ask);
    x.flush(display);
    // The answer is the property set on the window; its notice goes to
    // SDL's queue, which reads the same property from it.
    const u32 start = monotonic_ms();
    for (;;) {
        // left, right, top, bottom
        const std::vector<unsigned long> v = property(x, display, xwindow, extents, XA_CARDINAL);
        // A frame larger than any screen is no answer.
        if (v.size() == 4 && *std::max_element(v.begin(), v.end()) < 4096) {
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
