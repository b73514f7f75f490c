// The SDL presenter: one window, one renderer, the game's frame scaled into
// it, and SDL's events turned into the game's keyboard and mouse input.
//
// Everything runs with the big guest lock held, from the idle hook, the
// DirectDraw and GDI present hooks and the settings calls, so the presenter
// needs no lock of its own. Presents never wait for the display's vertical
// blank: the lock is held while presenting, and the interval throttle
// already paces the frames.
#include "winui/presenter.h"

#include <SDL.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "runtime/kernel32_runtime.h"
#include "runtime/log.h"
#include "runtime/mach.h"
#include "winui/ddraw.h"
#include "winui/gdi32.h"
#include "winui/presenter_internal.h"
#include "winui/user32.h"

void (*settings_changed_hook)(const char*, i32, i32) = nullptr;
i32 (*host_key_hook)(i32, i32) = nullptr;
i32 (*frame_width_hook)(i32) = nullptr;
void (*frame_crop_hook)(i32*, i32*) = nullptr;
void (*presenter_warp_seam)(i32, i32) = nullptr;
void (*presenter_key_sink)(bool, u32, u32) = inject_key;
void (*presenter_mouse_sink)(u32, i32, i32) = inject_mouse;

namespace {

constexpr u32 kWmMouseMove = 0x200, kWmLButtonDown = 0x201, kWmLButtonUp = 0x202,
              kWmRButtonDown = 0x204, kWmRButtonUp = 0x205, kWmMButtonDown = 0x207,
              kWmMButtonUp = 0x208;
constexpr i32 kScancodeReturn = 40, kScancodeF11 = 68, kScancodeF12 = 69;
constexpr u32 kThrottleDrawMs = 50, kThrottlePumpMs = 100, kPointerLeftMs = 300,
              kStatsPeriodMs = 5000;
// How long the events may wait when the game asks for no messages: its
// window's close and keys are answered within about twice that.
constexpr u32 kWatchMs = 50;
constexpr i32 kWindowWidth = 1280, kWindowHeight = 960;
// 4:3 steps of the smallest window: 320 x 240.
constexpr i32 kWindowSmallest = 80;
// Where the window fits with this much to spare on each side for a window
// manager's frame, it is not fitted and its frame is not asked for.
constexpr i32 kFrameAllowance = 64;
// How long an X window manager that says it tells a window's frame before
// the window is mapped is given to tell it. It takes a round trip or two,
// but on a busy machine it may answer seconds late, and a window shown
// before the answer is placed twice: once as the window manager guesses,
// then as it fits. The window is not on the screen meanwhile.
constexpr u32 kFrameAskMs = 5000;
// On Wayland the usable area is the output's whole size: room for the
// compositor's panel (top or bottom) and, until SDL tells the decoration's
// size, for a title bar.
constexpr i32 kPanelAllowance = 48, kTitleBarAllowance = 40;
// How long a window that left full screen is given to be framed before it
// is fitted without a frame.
constexpr u32 kFrameGraceMs = 300;

const char* const kModeNames[kScalingModes] = {"sharp", "smooth", "crt", "nearest", "integer"};

struct Settings {
    i32 mode = kSharp;
    i32 bars = 1;
    i32 full_screen = 0;
};
Settings settings;

struct Presenter {
    SDL_Window* window = nullptr;
    SDL_Renderer* renderer = nullptr;
    std::thread::id thread;
    bool wayland = false, x11 = false;
    u32 min_interval = 15;
    SDL_Texture* frame = nullptr;
    i32 frame_w = 0, frame_h = 0;
    u32 frame_format = 0;
    std::vector<u32> converted;
    SDL_Texture* intermediate = nullptr;
    i32 inter_w = 0, inter_h = 0;
    SDL_Texture* bars = nullptr;
    i64 last_counter = -1;
    i32 seen_w = 0, seen_h = 0;
    // Something visible changed since the last present: a new frame, an
    // expose, a resize, a setting or the menu. Nothing else presents.
    bool redraw_due = true;
    bool drawn_once = false;
    u32 last_draw = 0;
    u32 last_throttle_pump = 0;
    bool throttle_pumped = false;
    u32 last_pump = 0;
    bool pumping = false;
    // A window opened in full screen is fitted with its frame when it
    // first leaves it, at a pump once the window manager has framed it.
    WindowPlace usable{0, 0, 0, 0};
    bool fit_on_leaving = false, fit_due = false;
    u32 fit_due_since = 0;
    // Fitted without a frame while none was known: fitted again once it is.
    bool fit_unframed = false;
    // The size a window that opened in full screen has as a window, said
    // when it first leaves full screen (w 0: said already, or by a fit).
    WindowPlace untold{0, 0, 0, 0};
    i32 presented_w = 0, presented_h = 0;
    PictureRect picture{0, 0, 0, 0};
    i32 pointer_x = 0, pointer_y = 0;
    u32 buttons = 0;
    bool pointer_left_armed = false;
    u32 pointer_left_due = 0;
    bool cursor_shown = false;
    u32 pumps = 0, presents = 0, present_ms = 0, longest = 0, period_start = 0;
    bool period_started = false;
    int stats = -1;
    u32 total_presents = 0;
};
Presenter pr;

u32 real_clock() { return monotonic_ms(); }
u32 (*clock_ms)() = real_clock;

void sdl_sizes(i32* ow, i32* oh, i32* ww, i32* wh) {
    *ow = *oh = *ww = *wh = 0;
    if (pr.renderer) SDL_GetRendererOutputSize(pr.renderer, ow, oh);
    if (pr.window) SDL_GetWindowSize(pr.window, ww, wh);
}
void (*size_source)(i32*, i32*, i32*, i32*) = sdl_sizes;

void notify_settings() {
    if (settings_changed_hook)
        settings_changed_hook(kModeNames[settings.mode], settings.bars, settings.full_screen);
}

// The frame to show: DirectDraw's primary, else GDI's screen frame.
struct Frame {
    u8* pixels;
    i32 width, height, pitch, bits;
    u8* palette;
    u32 counter;
};

bool current_frame(Frame* f) {
    f->palette = nullptr;
    f->counter = 0;
    if (ddraw_primary_frame(&f->pixels, &f->width, &f->height, &f->pitch, &f->bits, &f->palette,
                            &f->counter))
        return true;
    f->palette = nullptr;
    return gdi_screen_frame(&f->pixels, &f->width, &f->height, &f->pitch, &f->bits, &f->counter);
}

void inject_mouse_at(u32 message, i32 x, i32 y) { presenter_mouse_sink(message, x, y); }

// The presented frame, or the display mode before any frame.
void frame_size_or_mode(i32* w, i32* h) {
    *w = pr.presented_w;
    *h = pr.presented_h;
    if (*w <= 0 || *h <= 0) {
        i32 bits;
        ddraw_display_mode(w, h, &bits);
    }
}

SDL_Texture* make_texture(u32 format, int access, i32 w, i32 h) {
    return SDL_CreateTexture(pr.renderer, format, access, w, h);
}

bool upload(const Frame& f, i32 w, i32 h) {
    const u32 format = f.bits == 16 ? SDL_PIXELFORMAT_RGB565 : SDL_PIXELFORMAT_RGB888;
    if (!pr.frame || pr.frame_w != w || pr.frame_h != h || pr.frame_format != format) {
        if (pr.frame) SDL_DestroyTexture(pr.frame);
        pr.frame = make_texture(format, SDL_TEXTUREACCESS_STREAMING, w, h);
        pr.frame_w = w, pr.frame_h = h, pr.frame_format = format;
        if (!pr.frame) return false;
    }
    if (f.bits == 16 || f.bits == 32) {
        SDL_UpdateTexture(pr.frame, nullptr, f.pixels, f.pitch);
        return true;
    }
    // 8-bit frames through the palette, and 24-bit ones widened: one buffer,
    // reused from frame to frame.
    const size_t n = size_t(w) * size_t(h);
    if (pr.converted.size() < n) pr.converted.resize(n);
    u32* out = pr.converted.data();
    if (f.bits == 8) {
        u32 lut[256];
        for (int i = 0; i < 256; ++i) {
            const u8* e = f.palette ? f.palette + 4 * i : nullptr;
            lut[i] = 0xFF000000u | (e ? u32(e[0]) << 16 | u32(e[1]) << 8 | e[2] : 0);
        }
        for (i32 y = 0; y < h; ++y) {
            const u8* row = f.pixels + i64{y} * f.pitch;
            u32* o = out + size_t(y) * size_t(w);
            for (i32 x = 0; x < w; ++x) o[x] = lut[row[x]];
        }
    } else {
        for (i32 y = 0; y < h; ++y) {
            const u8* row = f.pixels + i64{y} * f.pitch;
            u32* o = out + size_t(y) * size_t(w);
            for (i32 x = 0; x < w; ++x, row += 3)
                o[x] = 0xFF000000u | u32(row[2]) << 16 | u32(row[1]) << 8 | row[0];
        }
    }
    SDL_UpdateTexture(pr.frame, nullptr, out, w * 4);
    return true;
}

void draw_bars(const PictureRect& pic, i32 ow, i32 oh) {
    if (!settings.bars || (pic.w >= ow && pic.h >= oh)) return;
    if (!pr.bars) pr.bars = make_texture(SDL_PIXELFORMAT_RGB888, SDL_TEXTUREACCESS_TARGET, 24, 15);
    if (!pr.bars) return;
    SDL_SetTextureScaleMode(pr.frame, SDL_ScaleModeLinear);
    SDL_SetRenderTarget(pr.renderer, pr.bars);
    SDL_RenderCopy(pr.renderer, pr.frame, nullptr, nullptr);
    SDL_SetRenderTarget(pr.renderer, nullptr);
    SDL_SetTextureScaleMode(pr.bars, SDL_ScaleModeLinear);
    SDL_SetTextureColorMod(pr.bars, 90, 90, 90);
    SDL_RenderCopy(pr.renderer, pr.bars, nullptr, nullptr);
}

void draw_frame(const PictureRect& pic, i32 tw, i32 th) {
    const SDL_Rect dst{pic.x, pic.y, pic.w, pic.h};
    const i32 k = std::min(pic.w / tw, pic.h / th);
    const bool two_step = (settings.mode == kSharp || settings.mode == kCrt) && k >= 1 &&
                          !(pic.w == k * tw && pic.h == k * th);
    if (two_step) {
        if (!pr.intermediate || pr.inter_w != k * tw || pr.inter_h != k * th) {
            if (pr.intermediate) SDL_DestroyTexture(pr.intermediate);
            pr.intermediate =
                make_texture(SDL_PIXELFORMAT_RGB888, SDL_TEXTUREACCESS_TARGET, k * tw, k * th);
            pr.inter_w = k * tw, pr.inter_h = k * th;
        }
        if (pr.intermediate) {
            SDL_SetTextureScaleMode(pr.frame, SDL_ScaleModeNearest);
            SDL_SetRenderTarget(pr.renderer, pr.intermediate);
            SDL_RenderCopy(pr.renderer, pr.frame, nullptr, nullptr);
            SDL_SetRenderTarget(pr.renderer, nullptr);
            SDL_SetTextureScaleMode(pr.intermediate, SDL_ScaleModeLinear);
            SDL_RenderCopy(pr.renderer, pr.intermediate, nullptr, &dst);
            return;
        }
    }
    SDL_SetTextureScaleMode(pr.frame,
                            settings.mode == kSmooth ? SDL_ScaleModeLinear : SDL_ScaleModeNearest);
    SDL_RenderCopy(pr.renderer, pr.frame, nullptr, &dst);
}

void draw_scan_lines(const PictureRect& pic, i32 h) {
    if (settings.mode != kCrt || pic.h < 2 * h) return;
    SDL_SetRenderDrawBlendMode(pr.renderer, SDL_BLENDMODE_BLEND);
    SDL_SetRenderDrawColor(pr.renderer, 0, 0, 0, 96);
    for (i32 i = 0; i < h; ++i) {
        const PictureRect r = scan_line_rect(pic, h, i);
        const SDL_Rect line{r.x, r.y, r.w, r.h};
        SDL_RenderFillRect(pr.renderer, &line);
    }
    SDL_SetRenderDrawBlendMode(pr.renderer, SDL_BLENDMODE_NONE);
}

void stats_tick() {
    if (pr.stats < 0) pr.stats = std::getenv("HLE_SCREEN_STATS") ? 1 : 0;
    ++pr.pumps;
    if (!pr.stats) return;
    const u32 now = clock_ms();
    if (!pr.period_started) {
        pr.period_started = true;
        pr.period_start = now;
        pr.pumps = pr.presents = pr.present_ms = pr.longest = 0;
        return;
    }
    const u32 period = now - pr.period_start;
    if (period < kStatsPeriodMs) return;
    hle_log("[screen] %u pumps/s, %u presents/s, %u ms in present (longest %u)",
            u32(u64{pr.pumps} * 1000 / period), u32(u64{pr.presents} * 1000 / period),
            pr.present_ms, pr.longest);
    pr.period_start = now;
    pr.pumps = pr.presents = pr.present_ms = pr.longest = 0;
}

void toggle_full_screen() { presenter_set_fullscreen(settings.full_screen ? 0 : 1); }

void handle_key(const SDL_KeyboardEvent& key) {
    const bool down = key.type == SDL_KEYDOWN;
    const i32 scancode = key.keysym.scancode;
    if (host_key_hook && host_key_hook(scancode, down ? 1 : 0)) return;
    if (scancode == kScancodeF12) {
        if (!down) return;
        settings.mode = (settings.mode + 1) % kScalingModes;
        hle_log("[screen] scaling: %s", kModeNames[settings.mode]);
        presenter_force_upload();
        notify_settings();
        return;
    }
    const bool alt = (key.keysym.mod & (KMOD_LALT | KMOD_RALT)) != 0;
    if (scancode == kScancodeF11 || (scancode == kScancodeReturn && alt)) {
        if (down) toggle_full_screen();
        return;
    }
    const u32 vk = scancode_to_virtual_key(scancode);
    if (vk) presenter_key_sink(down, vk, scancode_to_scan_code(scancode));
}

void mouse_position(i32 x, i32 y, bool touch, i32* gx, i32* gy) {
    window_to_guest(x, y, gx, gy);
    if (!touch) return;
    i32 w, h;
    frame_size_or_mode(&w, &h);
    if (w >= 5 && h >= 5) {
        *gx = std::clamp(*gx, 2, w - 3);
        *gy = std::clamp(*gy, 2, h - 3);
    }
}

void handle_event(const SDL_Event& e) {
    switch (e.type) {
        case SDL_QUIT:
            hle_log("[screen] quit");
            orderly_exit(0);
        case SDL_WINDOWEVENT:
            switch (e.window.event) {
                case SDL_WINDOWEVENT_EXPOSED:
                    presenter_force_upload();
                    break;
                case SDL_WINDOWEVENT_SIZE_CHANGED:
                    menu_close();
                    presenter_force_upload();
                    break;
                case SDL_WINDOWEVENT_LEAVE:
                    pr.pointer_left_armed = true;
                    pr.pointer_left_due = clock_ms() + kPointerLeftMs;
                    break;
                default:
                    break;
            }
            return;
        case SDL_APP_DIDENTERFOREGROUND:
            presenter_force_upload();
            return;
        case SDL_RENDER_DEVICE_RESET:
            if (pr.frame) SDL_DestroyTexture(pr.frame);
            pr.frame = nullptr;
            [[fallthrough]];
        case SDL_RENDER_TARGETS_RESET:
            if (pr.intermediate) SDL_DestroyTexture(pr.intermediate);
            if (pr.bars) SDL_DestroyTexture(pr.bars);
            pr.intermediate = pr.bars = nullptr;
            presenter_force_upload();
            return;
        case SDL_KEYDOWN:
        case SDL_KEYUP:
            handle_key(e.key);
            return;
        case SDL_MOUSEMOTION: {
            i32 gx, gy;
            mouse_position(e.motion.x, e.motion.y, e.motion.which == SDL_TOUCH_MOUSEID, &gx, &gy);
            pr.pointer_x = gx, pr.pointer_y = gy;
            pr.pointer_left_armed = false;
            inject_mouse_at(kWmMouseMove, gx, gy);
            return;
        }
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP: {
            const bool down = e.type == SDL_MOUSEBUTTONDOWN;
            if (!down && menu_click_pending()) {
                menu_clear_click_pending();
                return;
            }
            i32 gx, gy;
            mouse_position(e.button.x, e.button.y, e.button.which == SDL_TOUCH_MOUSEID, &gx, &gy);
            const u32 bit = 1u << (e.button.button & 7);
            pr.buttons = down ? pr.buttons | bit : pr.buttons & ~bit;
            u32 message = down ? kWmLButtonDown : kWmLButtonUp;
            if (e.button.button == 2) message = down ? kWmMButtonDown : kWmMButtonUp;
            if (e.button.button == 3) message = down ? kWmRButtonDown : kWmRButtonUp;
            pr.pointer_x = gx, pr.pointer_y = gy;
            pr.pointer_left_armed = false;
            inject_mouse_at(message, gx, gy);
            return;
        }
        default:
            return;
    }
}

bool menu_takes(const SDL_Event& e) {
    switch (e.type) {
        case SDL_KEYDOWN:
        case SDL_KEYUP:
        case SDL_TEXTINPUT:
        case SDL_MOUSEWHEEL:
        case SDL_MOUSEMOTION:
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP:
            return true;
        default:
            return false;
    }
}

// A pointer that left the window near an edge of the game's screen is
// brought in, so the game does not keep scrolling towards that edge.
void pointer_left_tick() {
    if (!pr.pointer_left_armed || i32(clock_ms() - pr.pointer_left_due) < 0) return;
    pr.pointer_left_armed = false;
    i32 w, h;
    frame_size_or_mode(&w, &h);
    if (pr.buttons || w <= 80 || h <= 80) return;
    auto nudge = [](i32 c, i32 size) { return c < 24 ? 40 : c >= size - 24 ? size - 41 : c; };
    const i32 x = nudge(pr.pointer_x, w), y = nudge(pr.pointer_y, h);
    if (x == pr.pointer_x && y == pr.pointer_y) return;
    pr.pointer_x = x, pr.pointer_y = y;
    inject_mouse_at(kWmMouseMove, x, y);
}

void log_window_size(const WindowPlace& place, const WindowPlace& usable);

}  // namespace

// ---- settings ----

const char* scaling_mode_name(i32 mode) {
    return mode >= 0 && mode < kScalingModes ? kModeNames[mode] : nullptr;
}

i32 presenter_set_scaling(const char* name) {
    if (!name) return 0;
    for (i32 i = 0; i < kScalingModes; ++i) {
        if (std::strcmp(name, kModeNames[i]) == 0) {
            settings.mode = i;
            presenter_force_upload();
            return 1;
        }
    }
    return 0;
}

void presenter_set_bars(i32 flag) {
    settings.bars = flag ? 1 : 0;
    presenter_force_upload();
}

void presenter_set_fullscreen(i32 flag) {
    settings.full_screen = flag ? 1 : 0;
    menu_close();
    if (pr.window)
        SDL_SetWindowFullscreen(pr.window,
                                settings.full_screen ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
    if (pr.window && !settings.full_screen && pr.untold.w > 0) {
        log_window_size(pr.untold, pr.usable);
        pr.untold.w = 0;
    }
    if (pr.window && !settings.full_screen && pr.fit_on_leaving) {
        pr.fit_on_leaving = false;
        pr.fit_due = true;
        pr.fit_due_since = clock_ms();
        pr.fit_unframed = false;
    }
    presenter_force_upload();
    notify_settings();
}

const char* presenter_get_settings(i32* bars, i32* full_screen) {
    if (bars) *bars = settings.bars;
    if (full_screen) *full_screen = settings.full_screen;
    return kModeNames[settings.mode];
}

// ---- geometry ----

PictureRect picture_rect_for(i32 mode, i32 ow, i32 oh, i32 w, i32 h) {
    PictureRect r{0, 0, 0, 0};
    if (w <= 0 || h <= 0) return r;
    if (mode == kInteger) {
        i32 k = std::min(ow / w, oh / h);
        if (k < 2) k = 1;
        r.w = k * w, r.h = k * h;
    } else if (i64{ow} * h > i64{oh} * w) {
        r.w = i32(i64{oh} * w / h), r.h = oh;
    } else {
        r.w = ow, r.h = i32(i64{ow} * h / w);
    }
    r.x = (ow - r.w) / 2;
    r.y = (oh - r.h) / 2;
    return r;
}

WindowPlace window_place_for(const WindowPlace& usable, const WindowFrame& frame) {
    const i32 room_w = usable.w - frame.left - frame.right;
    const i32 room_h = usable.h - frame.top - frame.bottom;
    i32 w = kWindowWidth, h = kWindowHeight;
    if (room_w < w || room_h < h) {
        // The largest 4:3 that fits, never so small the picture is lost.
        const i32 k = std::max(kWindowSmallest, std::min(room_w / 4, room_h / 3));
        w = 4 * k, h = 3 * k;
    }
    // Too small even for the smallest: the title bar stays on the screen.
    return {usable.x + frame.left + std::max(0, (room_w - w) / 2),
            usable.y + frame.top + std::max(0, (room_h - h) / 2), w, h};
}

PictureRect scan_line_rect(const PictureRect& p, i32 h, i32 i) {
    const i32 top = p.y + (3 * i + 2) * p.h / (3 * h);
    i32 height = p.y + (i + 1) * p.h / h - top;
    if (height <= 0) height = 1;
    return {p.x, top, p.w, height};
}

u32 scancode_to_virtual_key(i32 sc) {
    if (sc >= 4 && sc <= 29) return u32(0x41 + sc - 4);
    if (sc >= 30 && sc <= 38) return u32(0x31 + sc - 30);
    if (sc >= 58 && sc <= 69) return u32(112 + sc - 58);
    if (sc >= 89 && sc <= 97) return u32(97 + sc - 89);
    switch (sc) {
        case 39:
            return 0x30;
        case 40:
        case 88:
            return 13;
        case 41:
            return 27;
        case 42:
            return 8;
        case 43:
            return 9;
        case 44:
            return 32;
        case 45:
            return 189;
        case 46:
            return 187;
        case 47:
            return 219;
        case 48:
            return 221;
        case 49:
            return 220;
        case 51:
            return 186;
        case 52:
            return 222;
        case 53:
            return 192;
        case 54:
            return 188;
        case 55:
            return 190;
        case 56:
            return 191;
        case 57:
            return 20;
        case 72:
            return 19;
        case 73:
            return 45;
        case 74:
            return 36;
        case 75:
            return 33;
        case 76:
            return 46;
        case 77:
            return 35;
        case 78:
            return 34;
        case 79:
            return 39;
        case 80:
            return 37;
        case 81:
            return 40;
        case 82:
            return 38;
        case 84:
            return 111;
        case 85:
            return 106;
        case 86:
            return 109;
        case 87:
            return 107;
        case 98:
            return 96;
        case 99:
            return 110;
        case 224:
        case 228:
            return 17;
        case 225:
        case 229:
            return 16;
        case 226:
        case 230:
            return 18;
        default:
            return 0;
    }
}

u32 scancode_to_scan_code(i32 sc) {
    // Set-1 make codes of the letters A-Z, in SDL's order.
    static const u8 kLetters[26] = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17,
                                    0x24, 0x25, 0x26, 0x32, 0x31, 0x18, 0x19, 0x10, 0x13,
                                    0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};
    if (sc >= 4 && sc <= 29) return kLetters[sc - 4];
    if (sc >= 30 && sc <= 39) return u32(0x02 + sc - 30);  // 1..9, 0
    if (sc >= 58 && sc <= 67) return u32(0x3B + sc - 58);  // F1..F10
    switch (sc) {
        case 40:
            return 0x1C;
        case 41:
            return 0x01;
        case 42:
            return 0x0E;
        case 43:
            return 0x0F;
        case 44:
            return 0x39;
        case 45:
            return 0x0C;
        case 46:
            return 0x0D;
        case 47:
            return 0x1A;
        case 48:
            return 0x1B;
        case 49:
            return 0x2B;
        case 51:
            return 0x27;
        case 52:
            return 0x28;
        case 53:
            return 0x29;
        case 54:
            return 0x33;
        case 55:
            return 0x34;
        case 56:
            return 0x35;
        case 57:
            return 0x3A;
        case 68:
            return 0x57;
        case 69:
            return 0x58;
        case 73:
            return 0x52;
        case 74:
            return 0x47;
        case 75:
            return 0x49;
        case 76:
            return 0x53;
        case 77:
            return 0x4F;
        case 78:
            return 0x51;
        case 79:
            return 0x4D;
        case 80:
            return 0x4B;
        case 81:
            return 0x50;
        case 82:
            return 0x48;
        case 224:
            return 0x1D;
        case 225:
            return 0x2A;
        case 226:
            return 0x38;
        case 229:
            return 0x36;
        default:
            return 0;
    }
}

// ---- shared with the menu ----

SDL_Renderer* presenter_renderer() { return pr.renderer; }
SDL_Window* presenter_window() { return pr.window; }
void presenter_sizes(i32* ow, i32* oh, i32* ww, i32* wh) { size_source(ow, oh, ww, wh); }
void presenter_force_upload() { pr.redraw_due = true; }

// ---- the presenter ----

namespace {

const char kNoDisplayLine[] =
    "[screen] no window can be opened: there is no display (set DISPLAY, or use --headless)";

const char kUnreachableLine[] =
    "[screen] no window can be opened: the display %s cannot be reached (or use --headless)";

const char kNoSeatLine[] =
    "[screen] no window can be opened: the Wayland display %s has no input seat (or use "
    "--headless)";

bool env_set(const char* name) {
    const char* value = std::getenv(name);
    return value && value[0];
}

bool driver_asked() {
    const char* asked = SDL_GetHint(SDL_HINT_VIDEODRIVER);
    return asked && asked[0];
}

// Whether SDL tries its Wayland driver first: asked for, or the only
// display named (with an X display too, SDL takes X11).
bool wayland_first() {
    const char* asked = SDL_GetHint(SDL_HINT_VIDEODRIVER);
    if (asked && asked[0]) return std::strncmp(asked, "wayland", 7) == 0;
    return env_set("WAYLAND_DISPLAY") && !env_set("DISPLAY");
}

// The display named in the environment, or null.
const char* named_display() {
    for (const char* name : {"WAYLAND_DISPLAY", "DISPLAY"})
        if (env_set(name)) return std::getenv(name);
    return nullptr;
}

bool roomy(const WindowPlace& usable) {
    return usable.w >= kWindowWidth + 2 * kFrameAllowance &&
           usable.h >= kWindowHeight + 2 * kFrameAllowance;
}

// The room the window's frame and the desktop's panels take beside what the
// usable area leaves out: the window manager's frame on X11, whose usable
// area leaves the panels out already; on Wayland room for a panel too, and
// for a title bar while SDL does not tell the decoration.
WindowFrame frame_room(const WindowFrame& told, bool known) {
    if (!pr.wayland) return told;
    WindowFrame room = known ? told : WindowFrame{kTitleBarAllowance, 0, 0, 0};
    room.top += kPanelAllowance;
    return room;
}

// The window's frame room (frame_room): 1 when the frame is known, 0 while
// there is none yet, -1 when the driver cannot tell (then there is none to
// wait for).
int window_frame(WindowFrame* frame) {
    WindowFrame told{0, 0, 0, 0};
    int known = 0;
    if (SDL_GetWindowBordersSize(pr.window, &told.top, &told.left, &told.bottom, &told.right) !=
        0) {
        told = WindowFrame{0, 0, 0, 0};
        known = -1;
    } else {
        known = (told.top | told.left | told.bottom | told.right) != 0 ? 1 : 0;
    }
    *frame = frame_room(told, known == 1);
    return known;
}

// The one line that says the window's size, each time the presenter sets it.
void log_window_size(const WindowPlace& place, const WindowPlace& usable) {
    if (usable.w <= 0)
        hle_log("[screen] window %d x %d", place.w, place.h);
    else if (place.w < kWindowWidth)
        hle_log("[screen] window %d x %d, to fit the screen's %d x %d", place.w, place.h, usable.w,
                usable.h);
    else
        hle_log("[screen] window %d x %d on the screen's %d x %d", place.w, place.h, usable.w,
                usable.h);
}

// Sizes the window to fit the usable area with its frame, and places it
// (Wayland places windows itself): an X window manager puts the frame's
// corner where the window is asked to be, and SDL takes off the part of
// the frame it knows already.
void place_window(const WindowPlace& usable, const WindowFrame& frame) {
    const WindowPlace place = window_place_for(usable, frame);
    i32 w = 0, h = 0;
    SDL_GetWindowSize(pr.window, &w, &h);
    // SDL waits a while for a change that never comes when asked for the
    // size or place the window has.
    if (w != place.w || h != place.h) SDL_SetWindowSize(pr.window, place.w, place.h);
    if (!pr.wayland) {
        WindowFrame known{0, 0, 0, 0};
        SDL_GetWindowBordersSize(pr.window, &known.top, &known.left, &known.bottom, &known.right);
        const i32 x = place.x - frame.left + known.left, y = place.y - frame.top + known.top;
        i32 at_x = 0, at_y = 0;
        SDL_GetWindowPosition(pr.window, &at_x, &at_y);
        if (at_x != x || at_y != y) SDL_SetWindowPosition(pr.window, x, y);
    }
    log_window_size(place, usable);
}

// What the window's frame is going to be once it is mapped: on X11 as the
// window manager tells it, on Wayland room for a title bar and a panel,
// elsewhere none; false when an X window manager did not tell (none runs,
// or it cannot tell before the map).
bool frame_before_map(WindowFrame* frame) {
    *frame = frame_room(WindowFrame{0, 0, 0, 0}, false);
    return !pr.x11 || x11_frame_before_map(pr.window, kFrameAskMs, frame);
}

// Shows the window once, at the size and place it keeps: 1280 x 960 and
// centred where that fits with room to spare, else fitted to the usable
// area with the frame it is going to have. A frame that could not be known
// before is fitted to at the first pump that knows it.
void show_window(const WindowPlace* usable) {
    if (usable && !roomy(*usable)) {
        WindowFrame frame;
        const bool known = frame_before_map(&frame);
        place_window(*usable, frame);
        if (!known) {
            pr.fit_due = true;
            pr.fit_unframed = true;
        }
    } else {
        log_window_size(WindowPlace{0, 0, kWindowWidth, kWindowHeight},
                        usable ? *usable : WindowPlace{0, 0, 0, 0});
    }
    SDL_ShowWindow(pr.window);
}

// Gives a window that opens in full screen on X11, before its map, the size
// and place it keeps as a window: its window manager keeps the geometry a
// window had when it went full screen and gives that back as it leaves, and
// SDL moves it to its windowed place. False when the frame is not known
// before the map: the window is then fitted once it has left full screen.
bool place_before_full_screen(const WindowPlace& usable) {
    WindowFrame frame;
    if (!x11_frame_before_map(pr.window, kFrameAskMs, &frame)) return false;
    const WindowPlace place = window_place_for(usable, frame);
    x11_geometry_before_map(
        pr.window, WindowPlace{place.x - frame.left, place.y - frame.top, place.w, place.h});
    // SDL keeps these for a full-screen window as its windowed size and
    // place, the window's own place as a window (inside its frame).
    SDL_SetWindowSize(pr.window, place.w, place.h);
    SDL_SetWindowPosition(pr.window, place.x, place.y);
    pr.untold = place;
    return true;
}

// The fit of a window that opened in full screen, once it has left it, or
// of one that had no frame yet: at the first pump that knows its frame;
// meanwhile, after a while, without one.
void fit_when_framed() {
    WindowFrame frame;
    const int known = window_frame(&frame);
    if (known == 0) {
        if (pr.fit_unframed || clock_ms() - pr.fit_due_since < kFrameGraceMs)
            return;
        pr.fit_unframed = true;
    } else {
        pr.fit_due = false;
    }
    place_window(pr.usable, frame);
}

}  // namespace

bool presenter_display_check() {
    if (driver_asked() || named_display()) return true;
    hle_log("%s", kNoDisplayLine);
    return false;
}

i32 presenter_start(const char* title, bool full_screen, bool headless) {
    settings.full_screen = full_screen ? 1 : 0;
    set_idle_hook(presenter_pump);
    gdi_present_hook = presenter_present;
    if (headless) return 0;
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    // Said before SDL probes its drivers: their libraries print their own
    // complaints about a missing session, which would come first.
    if (!presenter_display_check()) return -1;
    // With only an X display named, only X is tried: probing Wayland would
    // print its library's complaint about the session before the host's
    // line when the X display cannot be reached.
    const char* x_display = nullptr;
    if (!driver_asked() && !env_set("WAYLAND_DISPLAY")) {
        x_display = std::getenv("DISPLAY");
        SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11");
    }
    identity_before_video();
    // SDL's Wayland driver faults at its start on a compositor without an
    // input seat: there is no window to be had there.
    if (wayland_first() && !wayland_display_has_seat()) {
        const char* name = std::getenv("WAYLAND_DISPLAY");
        hle_log(kNoSeatLine, name && name[0] ? name : "wayland-0");
        return -1;
    }
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        if (x_display) {
            hle_log(kUnreachableLine, x_display);
        } else {
            hle_log("[screen] SDL: %s", SDL_GetError());
        }
        return -1;
    }
    // Without a display SDL falls back to a driver that shows nothing: the
    // game would run unseen. Such a driver is taken only when asked for.
    const char* driver = SDL_GetCurrentVideoDriver();
    if (driver && !driver_asked() &&
        (std::strcmp(driver, "offscreen") == 0 || std::strcmp(driver, "dummy") == 0)) {
        if (const char* display = named_display())
            hle_log(kUnreachableLine, display);
        else
            hle_log("%s", kNoDisplayLine);
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        return -1;
    }
    Uint32 flags = SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI;
    // A window is shown only once it has its renderer (which may make it
    // anew), its size and its place.
    flags |= SDL_WINDOW_HIDDEN;
    if (full_screen) flags |= SDL_WINDOW_FULLSCREEN_DESKTOP;
    // A centred window opens on the first display.
    SDL_Rect bounds{};
    const bool usable_known =
        SDL_GetDisplayUsableBounds(0, &bounds) == 0 && bounds.w > 0 && bounds.h > 0;
    const WindowPlace usable{bounds.x, bounds.y, bounds.w, bounds.h};
    pr.wayland = driver && std::strcmp(driver, "wayland") == 0;
    pr.x11 = driver && std::strcmp(driver, "x11") == 0;
    WindowPlace place{0, 0, kWindowWidth, kWindowHeight};
    if (usable_known) place = window_place_for(usable, frame_room(WindowFrame{0, 0, 0, 0}, false));
    pr.window = SDL_CreateWindow(title, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, place.w,
                                 place.h, flags);
    if (!pr.window) {
        hle_log("[screen] window: %s", SDL_GetError());
        return -1;
    }
    identity_to_window(pr.window);
    // No PRESENTVSYNC: a present that waited for the vertical blank would
    // hold the big guest lock for up to a refresh period.
    pr.renderer = SDL_CreateRenderer(pr.window, -1, 0);
    if (!pr.renderer) pr.renderer = SDL_CreateRenderer(pr.window, -1, SDL_RENDERER_SOFTWARE);
    if (!pr.renderer) {
        hle_log("[screen] renderer: %s", SDL_GetError());
        SDL_DestroyWindow(pr.window);
        pr.window = nullptr;
        return -1;
    }
    bool placed = false;
    if (full_screen) {
        // Elsewhere than on a small X screen the window is made at the size
        // it keeps (on Wayland with room for a title bar and a panel), and
        // SDL gives it that size back as it leaves full screen.
        if (usable_known && pr.x11 && !roomy(usable)) {
            placed = place_before_full_screen(usable);
        } else if (usable_known) {
            pr.untold = place;
            placed = true;
        }
        if (pr.x11) x11_full_screen_before_map(pr.window);
        SDL_ShowWindow(pr.window);
    } else {
        show_window(usable_known ? &usable : nullptr);
    }
    pr.usable = usable;
    pr.fit_on_leaving = usable_known && full_screen && !placed;
    SDL_DisplayMode mode;
    if (SDL_GetWindowDisplayMode(pr.window, &mode) == 0 && mode.refresh_rate >= 30 &&
        mode.refresh_rate <= 240)
        pr.min_interval = std::max<u32>(15, u32(1000 / mode.refresh_rate));
    SDL_ShowCursor(SDL_DISABLE);
    pr.cursor_shown = false;
    mouse_warp_hook = presenter_warp_mouse;
    pr.thread = std::this_thread::get_id();
    ddraw_present_hook = presenter_pump_throttled;
    pr.last_pump = clock_ms();
    watch_hook = presenter_watch;
    SDL_RendererInfo info{};
    SDL_GetRendererInfo(pr.renderer, &info);
    hle_log("[screen] %s, renderer %s, scaling %s (F12), fullscreen F11",
            SDL_GetCurrentVideoDriver(), info.name ? info.name : "?", kModeNames[settings.mode]);
    return 0;
}

void presenter_pump_throttled() {
    if (!pr.renderer || std::this_thread::get_id() != pr.thread) return;
    const u32 now = clock_ms();
    if (pr.drawn_once && now - pr.last_draw < kThrottleDrawMs) return;
    if (!pr.throttle_pumped || now - pr.last_throttle_pump >= kThrottlePumpMs) {
        SDL_PumpEvents();
        pr.throttle_pumped = true;
        pr.last_throttle_pump = now;
        if (SDL_HasEvent(SDL_QUIT)) {
            hle_log("[screen] quit");
            orderly_exit(0);
        }
    }
    presenter_present();
}

void presenter_present() {
    Frame f;
    if (!current_frame(&f)) return;
    i32 w = f.width, h = f.height;
    if (frame_width_hook) w = std::min(frame_width_hook(w), f.width);
    if (frame_crop_hook) {
        i32 cw = w, ch = h;
        frame_crop_hook(&cw, &ch);
        if (cw > 0 && cw <= w && ch > 0 && ch <= h) w = cw, h = ch;
    }
    if (w <= 0 || h <= 0) return;
    if (pr.presented_w > 0 && (w < pr.presented_w || h < pr.presented_h) &&
        (pr.pointer_x >= w || pr.pointer_y >= h)) {
        if (pr.pointer_x >= w) pr.pointer_x = w - 41;
        if (pr.pointer_y >= h) pr.pointer_y = h - 41;
        hle_log("[screen] the frame shrank to %dx%d: cursor brought inside, to %d,%d", w, h,
                pr.pointer_x, pr.pointer_y);
        inject_mouse_at(kWmMouseMove, pr.pointer_x, pr.pointer_y);
    }
    pr.presented_w = w, pr.presented_h = h;
    if (i64{f.counter} != pr.last_counter || w != pr.seen_w || h != pr.seen_h) pr.redraw_due = true;
    pr.last_counter = f.counter;
    pr.seen_w = w, pr.seen_h = h;
    if (!pr.redraw_due) return;
    const u32 start = clock_ms();
    if (pr.drawn_once && start - pr.last_draw < pr.min_interval) return;
    ++pr.presents;
    ++pr.total_presents;
    pr.redraw_due = false;
    pr.last_draw = start;
    pr.drawn_once = true;
    if (!pr.renderer) return;

    SDL_SetRenderTarget(pr.renderer, nullptr);
    SDL_RenderSetViewport(pr.renderer, nullptr);
    SDL_RenderSetClipRect(pr.renderer, nullptr);
    if (!upload(f, w, h)) return;
    i32 ow, oh, ww, wh;
    presenter_sizes(&ow, &oh, &ww, &wh);
    const PictureRect pic = picture_rect_for(settings.mode, ow, oh, w, h);
    pr.picture = pic;
    SDL_SetRenderDrawColor(pr.renderer, 0, 0, 0, 255);
    SDL_RenderClear(pr.renderer);
    draw_bars(pic, ow, oh);
    draw_frame(pic, w, h);
    draw_scan_lines(pic, h);
    if (menu_depth() > 0) menu_draw(pr.renderer);
    SDL_RenderPresent(pr.renderer);
    const u32 spent = clock_ms() - start;
    pr.present_ms += spent;
    pr.longest = std::max(pr.longest, spent);
}

void presenter_pump() {
    // A host hook that waits inside a pump would otherwise pump again.
    if (pr.pumping) return;
    pr.pumping = true;
    pr.last_pump = clock_ms();
    stats_tick();
    if (pr.window) {
        const bool show = menu_depth() > 0;
        if (show != pr.cursor_shown) {
            pr.cursor_shown = show;
            SDL_ShowCursor(show ? SDL_ENABLE : SDL_DISABLE);
            hle_log("[screen] cursor: %s", show ? "the system arrow" : "drawn by the game");
        }
        SDL_Event e;
        while (pr.window && SDL_PollEvent(&e)) {
            if (menu_depth() > 0 && menu_takes(e))
                menu_handle_event(e);
            else
                handle_event(e);
        }
        if (pr.fit_due && !settings.full_screen) fit_when_framed();
    }
    pointer_left_tick();
    presenter_present();
    pr.pumping = false;
}

void presenter_watch() {
    if (!pr.window || pr.pumping || std::this_thread::get_id() != pr.thread) return;
    if (clock_ms() - pr.last_pump < kWatchMs) return;
    presenter_pump();
}

void window_to_guest(i32 x, i32 y, i32* gx, i32* gy) {
    i32 fw, fh;
    frame_size_or_mode(&fw, &fh);
    i32 ow, oh, ww, wh;
    presenter_sizes(&ow, &oh, &ww, &wh);
    if (pr.renderer && pr.window && ww > 0 && wh > 0) {
        x = x * ow / ww;
        y = y * oh / wh;
    }
    const PictureRect& r = pr.picture;
    if (r.w > 0 && r.h > 0) {
        *gx = std::clamp(i32(i64{x - r.x} * fw / r.w), 0, fw - 1);
        *gy = std::clamp(i32(i64{y - r.y} * fh / r.h), 0, fh - 1);
    } else {
        *gx = x, *gy = y;
    }
}

// The picture rectangle is in output pixels and SDL warps in window points:
// on a high-density display the two differ by the output-to-window ratio.
void presenter_warp_mouse(i32 x, i32 y) {
    i32 w, h, bits;
    ddraw_display_mode(&w, &h, &bits);
    const PictureRect& r = pr.picture;
    if (!pr.window || r.w <= 0 || w <= 0 || h <= 0) return;
    i32 px = x * r.w / w + r.x, py = y * r.h / h + r.y;
    i32 ow, oh, ww, wh;
    presenter_sizes(&ow, &oh, &ww, &wh);
    if (ow > 0 && oh > 0 && ww > 0 && wh > 0) {
        px = i32(i64{px} * ww / ow);
        py = i32(i64{py} * wh / oh);
    }
    if (presenter_warp_seam)
        presenter_warp_seam(px, py);
    else
        SDL_WarpMouseInWindow(pr.window, px, py);
}

bool desktop_size(i32* width, i32* height) {
    if (const char* text = std::getenv("HLE_DESKTOP")) {
        int w = 0, h = 0;
        if (std::sscanf(text, "%dx%d", &w, &h) == 2 && w > 0 && h > 0) {
            *width = w;
            *height = h;
            return true;
        }
    }
    if (!SDL_WasInit(SDL_INIT_VIDEO)) return false;
    int display = pr.window ? SDL_GetWindowDisplayIndex(pr.window) : 0;
    if (display < 0) display = 0;
    SDL_DisplayMode mode;
    if (SDL_GetDesktopDisplayMode(display, &mode) != 0) return false;
    *width = mode.w;
    *height = mode.h;
    return true;
}

bool display_size_pixels(i32* width, i32* height) {
    if (!desktop_size(width, height)) return false;
    if (std::getenv("HLE_DESKTOP")) return true;
    i32 ow, oh, ww, wh;
    presenter_sizes(&ow, &oh, &ww, &wh);
    if (pr.renderer && pr.window && ww > 0 && wh > 0 && ow > ww) {
        *width = i32(i64{*width} * ow / ww);
        *height = i32(i64{*height} * oh / wh);
    }
    return true;
}

void presenter_set_window_title(const char* title) {
    if (pr.window && title) SDL_SetWindowTitle(pr.window, title);
}

u32 presenter_key_modifiers() {
    return SDL_WasInit(SDL_INIT_VIDEO) ? static_cast<u32>(SDL_GetModState()) : 0;
}

bool presenter_menu_is_open() { return menu_depth() > 0; }

void presenter_set_clock(u32 (*ms)()) { clock_ms = ms ? ms : real_clock; }
void presenter_set_size_source(void (*sizes)(i32*, i32*, i32*, i32*)) {
    size_source = sizes ? sizes : sdl_sizes;
}
PictureRect presenter_picture_rect() { return pr.picture; }
u32 presenter_renderer_flags() {
    SDL_RendererInfo info{};
    if (!pr.renderer || SDL_GetRendererInfo(pr.renderer, &info) != 0) return 0;
    return info.flags;
}
u32 presenter_present_count() { return pr.total_presents; }
