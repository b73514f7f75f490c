// Whether the Wayland compositor has an input seat. SDL's Wayland video
// driver sets up the mouse of the seat it expects at its start, and without
// one it faults there: the presenter asks the compositor first.
#include <wayland-client.h>

#include <cstring>

#include "winui/presenter_internal.h"

namespace {

void on_global(void* data, wl_registry*, uint32_t, const char* interface, uint32_t) {
    if (std::strcmp(interface, "wl_seat") == 0) *static_cast<bool*>(data) = true;
}
void on_global_remove(void*, wl_registry*, uint32_t) {}

const wl_registry_listener kListener = {on_global, on_global_remove};

}  // namespace

bool wayland_display_has_seat() {
    wl_display* display = wl_display_connect(nullptr);
    // Unreachable: SDL's own start says so.
    if (!display) return true;
    bool seat = false;
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &kListener, &seat);
    const bool answered = wl_display_roundtrip(display) >= 0;
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    return seat || !answered;
}
