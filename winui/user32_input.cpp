// Host keyboard and mouse input as the window messages the game expects,
// the key table and pointer position the input shims read back, and the
// cursor questions of the presenter.
#include "winui/coord_math.h"
#include "winui/user32_internal.h"

// Turns host key and mouse events into records on the message ring and keeps the key table and
// pointer position behind them. An event updates this shared state first and picks its target
// window afterwards, so the state changes even when no window takes the message. In a key's byte,
// bit 7 means held and bit 0 is a toggle.
u8 key_state[256];
i32 pointer_x = 0;
i32 pointer_y = 0;

namespace {

constexpr u32 kVkShift = 0x10;
constexpr u32 kVkControl = 0x11;
constexpr u32 kVkMenu = 0x12;
constexpr u32 kVkCapital = 0x14;
constexpr u32 kVkF10 = 0x79;

void press(u32 vk) {
    const u8 old = key_state[vk];
    // The toggle flips on a fresh press but not on auto-repeat: 0x00 becomes 0x81, a repeat keeps
    // 0x81, release leaves 0x01, and the next press gives 0x80.
    key_state[vk] = static_cast<u8>(0x80 | ((old & 0x80) ? (old & 1) : ((old & 1) ^ 1)));
}

void release(u32 vk) { key_state[vk] &= 1; }

void set_generic(u32 vk, bool down) {
    if (down)
        key_state[vk] |= 0x80;
    else
        key_state[vk] &= 0x7F;
}

}  // namespace

void inject_key(bool down, u32 virtual_key, u32 scan_code) {
    const u32 vk = virtual_key & 0xFF;
    if (down)
        press(vk);
    else
        release(vk);
    // The modifier tests below read the generic codes, so a left or right key is mirrored there,
    // leaving the generic toggle bit alone.
    if (vk == 0xA0 || vk == 0xA1) set_generic(kVkShift, down);
    if (vk == 0xA2 || vk == 0xA3) set_generic(kVkControl, down);
    if (vk == 0xA4 || vk == 0xA5) set_generic(kVkMenu, down);
    const u32 target = focus_window ? focus_window : active_window;
    if (!target) return;
    // Repeat count 1 sits in the low word and the scan code in bits 16 to 23: scan 0x1E gives
    // 0x001E0001 down and 0xC01E0001 up.
    u32 lparam = 1 | ((scan_code & 0xFF) << 16);
    if (key_state[kVkMenu] & 0x80) lparam |= 1u << 29;
    if (!down) lparam |= 3u << 30;
    // When code 0x12 is released its held bit is already clear, so bit 29 is missing; the test on
    // vk still makes it a system key.
    const bool sys = (lparam & (1u << 29)) || vk == kVkF10 || vk == kVkMenu;
    const u32 message = sys ? (down ? kWmSysKeyDown : kWmSysKeyUp) : (down ? kWmKeyDown : kWmKeyUp);
    ring_append(target, message, vk, lparam, thread_for_window(target));
}

void inject_mouse(u32 message, i32 x, i32 y) {
    pointer_x = x;
    pointer_y = y;
    u32 button = 0;
    bool down = false;
    switch (message) {
        case 0x201:
            button = 1, down = true;
            break;
        case 0x202:
            button = 1;
            break;
        case 0x204:
            button = 2, down = true;
            break;
        case 0x205:
            button = 2;
            break;
        case 0x207:
            button = 4, down = true;
            break;
        case 0x208:
            button = 4;
            break;
    }
    if (button && down) key_state[button] = static_cast<u8>(0x80 | ((key_state[button] & 1) ^ 1));
    if (button && !down) key_state[button] &= 1;

    u32 target = 0;
    i32 cx = 0, cy = 0;
    // A live capture window takes the event wherever the pointer is, so its relative coordinates
    // may be negative.
    if (const WindowRecord* c = window_record(capture_window)) {
        target = capture_window;
        window_screen_origin(c, &cx, &cy);
        cx = wrap_sub(x, cx);
        cy = wrap_sub(y, cy);
    } else {
        target = hit_test(x, y, &cx, &cy);
    }
    if (!target) return;
    u32 wparam = 0;
    if (key_state[1] & 0x80) wparam |= 1;
    if (key_state[2] & 0x80) wparam |= 2;
    if (key_state[kVkShift] & 0x80) wparam |= 4;
    if (key_state[kVkControl] & 0x80) wparam |= 8;
    if (key_state[4] & 0x80) wparam |= 0x10;
    // Masking cx keeps a negative x out of the y half: x -5, y 10 packs to 0x000AFFFB.
    const u32 lparam = (static_cast<u32>(cy) << 16) | (static_cast<u32>(cx) & 0xFFFF);
    ring_append(target, message, wparam, lparam, thread_for_window(target));
}

u32 key_to_char(u32 vk, u32 shift) {
    if (vk >= 'A' && vk <= 'Z') {
        // Shift and the Caps Lock toggle cancel out, so letters are lower case when both or
        // neither are set. This needs shift to be 0 or 1.
        const bool lower = (shift & 1) == (key_state[kVkCapital] & 1u);
        return lower ? vk + 32 : vk;
    }
    if (vk >= '0' && vk <= '9') return shift ? static_cast<u8>(")!@#$%^&*("[vk - '0']) : vk;
    if (vk >= 0x60 && vk <= 0x69) return '0' + (vk - 0x60);
    switch (vk) {
        case 0x6A:
            return '*';
        case 0x6B:
            return '+';
        case 0x6D:
            return '-';
        case 0x6E:
            return '.';
        case 0x6F:
            return '/';
        case 8:
        case 9:
        case 13:
        case 27:
        case 32:
            return vk;
    }
    struct Oem {
        u8 vk;
        char plain, shifted;
    };
    static const Oem kOem[] = {{0xBA, ';', ':'}, {0xBB, '=', '+'}, {0xBC, ',', '<'},
                               {0xBD, '-', '_'}, {0xBE, '.', '>'}, {0xBF, '/', '?'},
                               {0xC0, '`', '~'}, {0xDB, '[', '{'}, {0xDC, '\\', '|'},
                               {0xDD, ']', '}'}, {0xDE, '\'', '"'}};
    for (const Oem& o : kOem)
        if (o.vk == vk) return static_cast<u8>(shift ? o.shifted : o.plain);
    return 0;
}

void set_pointer_position(i32 x, i32 y) {
    pointer_x = x;
    pointer_y = y;
}

// Sets the held bit without posting a message or flipping the toggle.
void set_key_state(u32 virtual_key, bool down) {
    u8& b = key_state[virtual_key & 0xFF];
    b = down ? static_cast<u8>(b | 0x80) : static_cast<u8>(b & 1);
}
