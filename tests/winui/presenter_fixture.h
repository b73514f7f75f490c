// Shared set-up of the presenter tests: a DirectDraw primary with a test
// card, a fake injection sink in place of user32's, and a settable clock.
#pragma once

#include <SDL.h>

#include <vector>

#include "tests/winui/ddraw_fixture.h"
#include "winui/presenter.h"

namespace prtest {

struct Injected {
    bool key;  // else a mouse message
    bool down;
    u32 code;  // virtual key or message
    u32 scan;
    i32 x, y;
};
inline std::vector<Injected> injected;
inline void key_sink(bool down, u32 vk, u32 scan) {
    injected.push_back({true, down, vk, scan, 0, 0});
}
inline void mouse_sink(u32 message, i32 x, i32 y) {
    injected.push_back({false, false, message, 0, x, y});
}

inline u32 now_ms = 1000;
inline u32 test_clock() { return now_ms; }

// Test card colours (palette indices).
constexpr u8 kBorder = 1, kLeft = 2, kRight = 3, kSprite = 4, kKey = 5, kStripe = 6;

class Presenting : public ddtest::DirectDraw {
protected:
    void SetUp() override {
        ddtest::DirectDraw::SetUp();
        injected.clear();
        presenter_key_sink = key_sink;
        presenter_mouse_sink = mouse_sink;
        presenter_set_clock(test_clock);
    }
    void TearDown() override {
        presenter_set_clock(nullptr);
        presenter_set_size_source(nullptr);
    }

    // A 640 x 480 x 8 primary with a back buffer: a border, two halves, a
    // striped band and a colour-keyed sprite BltFast'ed at (sprite_x,
    // sprite_y), flipped to the front.
    GuestAddress test_card(i32 sprite_x = 100, i32 sprite_y = 120) {
        set_mode(640, 480, 8);
        const GuestAddress p = primary(true);
        u8 colours[1024] = {};
        auto set = [&](int i, u8 r, u8 g, u8 b) {
            colours[4 * i] = r, colours[4 * i + 1] = g, colours[4 * i + 2] = b;
        };
        set(kBorder, 255, 255, 255);
        set(kLeft, 0, 0, 200);
        set(kRight, 0, 160, 0);
        set(kSprite, 255, 0, 255);
        set(kKey, 255, 255, 0);
        set(kStripe, 200, 0, 0);
        call("IDirectDrawSurface::SetPalette", {p, palette(colours)});
        const GuestAddress back = attached(p);
        const GuestAddress pixels = pixels_of(back);
        for (i32 y = 0; y < 480; ++y)
            for (i32 x = 0; x < 640; ++x) {
                u8 c = x < 320 ? kLeft : kRight;
                if (y >= 400 && y < 440) c = (y & 1) ? kStripe : kBorder;
                if (x < 4 || y < 4 || x >= 636 || y >= 476) c = kBorder;
                guest_write8(pixels + u32(y * 640 + x), c);
            }
        // The sprite: 32 x 32 magenta with a keyed (yellow) 16 x 16 hole.
        const GuestAddress sprite = offscreen(32, 32, 8);
        const GuestAddress sp = pixels_of(sprite);
        for (i32 y = 0; y < 32; ++y)
            for (i32 x = 0; x < 32; ++x)
                guest_write8(sp + u32(y * 32 + x),
                             (x >= 8 && x < 24 && y >= 8 && y < 24) ? kKey : kSprite);
        const u32 key[2] = {kKey, kKey};
        call("IDirectDrawSurface::SetColorKey", {sprite, 8, put_guest_bytes(key, 8)});
        call("IDirectDrawSurface::BltFast", {back, u32(sprite_x), u32(sprite_y), sprite, 0, 1});
        call("IDirectDrawSurface::Flip", {p, 0, 0});
        return p;
    }

    static void push_key(SDL_Scancode sc, bool down, Uint16 mod = 0, bool repeat = false) {
        SDL_Event e{};
        e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
        e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
        e.key.repeat = repeat;
        e.key.keysym.scancode = sc;
        e.key.keysym.mod = mod;
        SDL_PushEvent(&e);
    }
    static void push_button(i32 x, i32 y, Uint8 button, bool down) {
        SDL_Event e{};
        e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
        e.button.button = button;
        e.button.x = x, e.button.y = y;
        SDL_PushEvent(&e);
    }
    static void push_motion(i32 x, i32 y, u32 which = 0) {
        SDL_Event e{};
        e.type = SDL_MOUSEMOTION;
        e.motion.x = x, e.motion.y = y;
        e.motion.which = which;
        SDL_PushEvent(&e);
    }
    // One pump with the clock moved past the present interval.
    static void pump() {
        now_ms += 100;
        presenter_pump();
    }
};

}  // namespace prtest
