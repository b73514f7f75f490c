// The default window procedure, the hle.* procedures of the built-in
// classes and the list-item helpers: only what windows, messages and
// painting need until the built-in controls come. Every built-in class is
// served by the default procedure for now.
#include <cstring>

#include "runtime/guest_access.h"
#include "runtime/shim.h"
#include "winui/user32_internal.h"
#include "winui/user32_shims.h"

namespace {

constexpr u32 kWmEraseBkgnd = 0x14;
constexpr u32 kWmSetFont = 0x30;
constexpr u32 kWmGetFont = 0x31;
constexpr u32 kWmMouseActivate = 0x21;
constexpr u32 kWmNcHitTest = 0x84;

void builtin_proc() {
    shim_return(default_window_proc(shim_arg(1), shim_arg(2), shim_arg(3), shim_arg(4)), 4);
}

}  // namespace

u32 default_window_proc(u32 window, u32 message, u32 wparam, u32 lparam) {
    WindowRecord* w = window_record(window);
    switch (message) {
        case kWmSetText: {
            if (!w) return 0;
            std::string text;
            if (lparam && !guest_string(lparam, &text, 0x10000)) return 0;
            std::strncpy(w->text, text.c_str(), sizeof w->text - 1);
            w->text[sizeof w->text - 1] = 0;
            return 1;
        }
        case kWmGetText: {
            if (!w || wparam == 0) return 0;
            u32 n = static_cast<u32>(std::strlen(w->text));
            if (n > wparam - 1) n = wparam - 1;
            u8* out = guest_span(lparam, n + 1);
            if (!out) return 0;
            std::memcpy(out, w->text, n);
            out[n] = 0;
            return n;
        }
        case kWmGetTextLength:
            return w ? static_cast<u32>(std::strlen(w->text)) : 0;
        case kWmPaint:
            if (w) w->paint_pending = 0;
            return 0;
        case kWmClose:
            destroy_window(window);
            return 0;
        case kWmEraseBkgnd:
        case kWmMouseActivate:
        case kWmNcCreate:
        case kWmNcHitTest:
            return 1;
        case kWmSetFont:
            if (w) w->font = wparam;
            return 0;
        case kWmGetFont:
            return w ? w->font : 0;
    }
    return 0;
}

void measure_list_items(WindowRecord*) {}

void free_list_items(WindowRecord* w) {
    for (u32 i = 0; i < w->list_count; ++i) delete[] w->list_items[i].text;
    delete[] w->list_items;
    w->list_items = nullptr;
    w->list_count = 0;
}

const ShimTable builtin_proc_table[] = {
    {"hle.DefWindowProc", builtin_proc},
    {"hle.Dialog", builtin_proc},
    {"hle.Button", builtin_proc},
    {"hle.Static", builtin_proc},
    {"hle.Edit", builtin_proc},
    {"hle.ListBox", builtin_proc},
    {"hle.ComboBox", builtin_proc},
    {"hle.Trackbar", builtin_proc},
    {"hle.Progress", builtin_proc},
    {"hle.Hotkey", builtin_proc},
    {"hle.ListView", builtin_proc},
    {"hle.MDIClient", builtin_proc},
    {nullptr, nullptr},
};
