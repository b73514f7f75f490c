// The picture's benchmark: BltFast and Blt throughput through the surface
// shims, and upload + scale + present of a 640 x 480 8-bit frame in each
// scaling mode (with a window when SDL can make one, e.g. under Xvfb; run
// through bench/run_screen_bench). Also counts the host allocations made
// while presenting, which should be none.
#include <SDL.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "runtime/boot_tables.h"
#include "runtime/guest_memory.h"
#include "tests/support/shim_harness.h"
#include "winui/ddraw.h"
#include "winui/presenter.h"

namespace {

// Times blits first and presents second, running the DirectDraw shims by name on surfaces built in
// guest memory. A null present hook keeps presenting out of the blit loops. The present loops run
// only when the first presenter start gave a window, one pass for each scaling mode. This counter
// is raised by the operator new below, and a loop's allocations are the difference between two
// readings of it.
std::atomic<u64> allocations{0};

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Yields the shim's eax. Objects a shim creates come back through a guest word passed as an
// argument, never through this result.
u32 call(const char* name, std::initializer_list<u32> args) { return run_shim(name, args).eax; }

GuestAddress word() { return alloc_guest_buffer(4); }

// Fills a DDSURFACEDESC by byte offset, height (8) before width (12), and returns the surface that
// the shim writes to the out word.
GuestAddress surface(GuestAddress dd, i32 w, i32 h, bool primary) {
    const GuestAddress d = alloc_guest_buffer(108);
    guest_write32(d, 108);
    // These bits say which fields count. A primary flags only its caps and back-buffer count, so
    // the w and h written below are not marked valid for it.
    guest_write32(d + 4, primary ? 0x21 : 0x1007);
    guest_write32(d + 8, u32(h));
    guest_write32(d + 12, u32(w));
    guest_write32(d + 20, 1);
    guest_write32(d + 84, 8);
    guest_write32(d + 104, primary ? 0x218 : 0x40);
    const GuestAddress out = word();
    call("IDirectDraw::CreateSurface", {dd, d, out, 0});
    return guest_read32(out);
}

u32 fake_now = 0;
// Each read moves time on by 100, so successive reads give 100, 200, 300 whatever the real speed.
u32 fake_clock() { return fake_now += 100; }

}  // namespace

// Counts what goes through new; a direct malloc is not seen. A request for 0 bytes asks for 1, so
// a null from malloc can only mean failure.
void* operator new(size_t n) {
    ++allocations;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// Has to be free, since the memory came from malloc above.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

int main() {
    guest_memory_reserve();
    mach_enter();
    harness_register(ddraw_table);
    const GuestAddress out = word();
    call("DirectDrawCreate", {0, out, 0});
    const GuestAddress dd = guest_read32(out);
    call("IDirectDraw::SetDisplayMode", {dd, 640, 480, 8});
    // Zero means started. Only this first attempt decides windowed, and the second start leaves it
    // false.
    const bool windowed = presenter_start("Quenfor: ZQ bench", false, false) == 0;
    if (!windowed) presenter_start("Quenfor: ZQ bench", false, true);
    const GuestAddress primary = surface(dd, 640, 480, true);
    const GuestAddress back = surface(dd, 640, 480, false);
    const GuestAddress sprite = surface(dd, 32, 32, false);
    const GuestAddress small = surface(dd, 320, 240, false);
    u8 colours[1024];
    // The cast wraps at 256: entry 37 is 259, stored as 3.
    for (int i = 0; i < 1024; ++i) colours[i] = u8(i * 7);
    const GuestAddress pal_out = word();
    // 1024 bytes make 256 entries of 4 bytes each.
    call("IDirectDraw::CreatePalette", {dd, 0x44, put_guest_bytes(colours, 1024), pal_out, 0});
    call("IDirectDrawSurface::SetPalette", {primary, guest_read32(pal_out)});
    // Low and high ends are equal, so palette index 5 alone is transparent.
    const u32 key[2] = {5, 5};
    call("IDirectDrawSurface::SetColorKey", {sprite, 8, put_guest_bytes(key, 8)});
    ddraw_present_hook = nullptr;  // blits alone below

    const int copies = 2000;
    auto t = Clock::now();
    for (int i = 0; i < copies; ++i) call("IDirectDrawSurface::BltFast", {back, 0, 0, small, 0, 0});
    double s = seconds_since(t);
    // At 8 bits a pixel, pixels are bytes: one copy is 76,800 bytes, so 2000 copies in 0.1 s give
    // 1536 MB/s.
    std::printf("BltFast 320x240 copy:         %8.0f blits/s  %7.0f MB/s\n", copies / s,
                copies * 320.0 * 240 / s / 1e6);
    t = Clock::now();
    // Null rectangles take both surfaces whole, which makes this a stretch by two each way.
    for (int i = 0; i < copies; ++i) call("IDirectDrawSurface::Blt", {back, 0, small, 0, 0, 0});
    s = seconds_since(t);
    std::printf("Blt 320x240 -> 640x480:       %8.0f blits/s  %7.0f Mpx/s\n", copies / s,
                copies * 640.0 * 480 / s / 1e6);
    const int sprites = 200000;
    t = Clock::now();
    // The remainders keep the sprite inside the surface: at most 599 + 32 = 631 of 640 across and
    // 439 + 32 = 471 of 480 down. So no blit needs clipping.
    for (int i = 0; i < sprites; ++i)
        call("IDirectDrawSurface::BltFast", {back, u32(i % 600), u32(i % 440), sprite, 0, 1});
    s = seconds_since(t);
    // Counts all 1024 pixels of a sprite, transparent or not.
    std::printf("BltFast 32x32 keyed sprite:   %8.0f blits/s  %7.0f Mpx/s\n", sprites / s,
                sprites * 32.0 * 32 / s / 1e6);

    presenter_set_clock(fake_clock);
    if (windowed) {
        ddraw_present_hook = nullptr;
        const int frames = 300;
        for (i32 mode = 0; mode < kScalingModes; ++mode) {
            presenter_set_scaling(scaling_mode_name(mode));
            // Textures, and the renderer's own first-use work, outside the count.
            for (int i = 0; i < 10; ++i) {
                call("IDirectDrawSurface::Unlock", {primary, 0});
                presenter_present();
            }
            // Read after the warm-up, so the difference printed below covers the timed frames
            // alone.
            const u64 before = allocations.load();
            t = Clock::now();
            for (int i = 0; i < frames; ++i) {
                call("IDirectDrawSurface::Unlock", {primary, 0});  // a new frame to upload
                presenter_present();
            }
            s = seconds_since(t);
            std::printf("present %-8s upload+scale+present: %6.2f ms/frame, %llu allocations\n",
                        scaling_mode_name(mode), s * 1000 / frames,
                        (unsigned long long)(allocations.load() - before));
        }
    } else {
        std::printf("present: no window (%s); run under Xvfb for the present figures\n",
                    SDL_GetError());
    }
    return 0;
}
