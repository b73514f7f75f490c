// Drawing with rectangles and lines across the whole coordinate range, as a
// hostile or careless game may ask: each GDI call into a 640 x 480 DC and
// each DirectDraw Blt onto a 640 x 480 surface, timed through its shim, with
// the most host memory it held at once. Each should take well under 10 ms
// and hold no more than the surface's own size.
//   huge_rect_bench [rounds per figure (default 5)]
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>

#include "runtime/boot_tables.h"
#include "runtime/guest_memory.h"
#include "tests/support/shim_harness.h"

namespace {

// Live host bytes from operator new, and their peak since the last reset.
size_t live_bytes = 0, peak_bytes = 0;

using Clock = std::chrono::steady_clock;

// The name must belong to a table already passed to harness_register. Only EAX comes back, so a
// result delivered through a pointer has to be read from guest memory afterwards.
u32 call(const char* name, std::initializer_list<u32> args) { return run_shim(name, args).eax; }
// Keeps the bit pattern of a negative coordinate: -64 becomes 0xFFFFFFC0. The cast is explicit
// because a braced list of u32 rejects a narrowing negative int.
u32 as_arg(i32 v) { return static_cast<u32>(v); }

struct Figure {
    double worst_ms;
    size_t peak_bytes;
};

Figure measure(int rounds, const std::function<void()>& step) {
    // The first call's time stays out (first-touch page faults of fresh
    // bitmaps), its memory not: buffers kept for later calls are made there.
    size_t before = live_bytes;
    // Lowering the peak to the current level makes the difference below belong to this step alone:
    // 1000 bytes live and a peak of 5000 give 4000.
    peak_bytes = live_bytes;
    step();
    Figure f{0, peak_bytes - before};
    for (int i = 0; i < rounds; ++i) {
        // The baseline is taken anew each round, so buffers an earlier round kept are not charged
        // to this one.
        before = live_bytes;
        peak_bytes = live_bytes;
        const auto t = Clock::now();
        step();
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
        f.worst_ms = std::max(f.worst_ms, ms);
        f.peak_bytes = std::max(f.peak_bytes, peak_bytes - before);
    }
    return f;
}

// Time alone decides the verdict, and exactly 10 ms already counts as slow; the bytes held are
// printed for the reader to judge.
bool report(const char* what, const Figure& f) {
    const bool fast = f.worst_ms < 10.0;
    std::printf("%-58s %8.3f ms  %9zu bytes held  %s\n", what, f.worst_ms, f.peak_bytes,
                fast ? "ok" : "SLOW");
    return fast;
}

GuestAddress word() { return alloc_guest_buffer(4); }

// Fills a 108-byte DDSURFACEDESC by offset, height before width. Flags 0x1007 declare caps,
// height, width and pixel format valid; offset 84 is the bit count and 104 the caps, 0x40 for an
// offscreen plain surface.
GuestAddress surface(GuestAddress dd, i32 w, i32 h) {
    const GuestAddress d = alloc_guest_buffer(108);
    guest_write32(d, 108);
    guest_write32(d + 4, 0x1007);
    guest_write32(d + 8, u32(h));
    guest_write32(d + 12, u32(w));
    guest_write32(d + 84, 16);
    guest_write32(d + 104, 0x40);
    const GuestAddress out = word();
    call("IDirectDraw::CreateSurface", {dd, d, out, 0});
    return guest_read32(out);
}

GuestAddress rect(i32 l, i32 t, i32 r, i32 b) {
    const i32 v[4] = {l, t, r, b};
    return put_guest_bytes(v, sizeof v);
}

}  // namespace

// Each block carries its size in front, so delete can subtract it. A request for 100 bytes
// allocates 116 and counts 100; a 16-byte header keeps the alignment malloc gave. Direct malloc
// calls are not counted.
void* operator new(size_t n) {
    void* p = std::malloc(n + 16);
    if (!p) throw std::bad_alloc();
    *static_cast<size_t*>(p) = n;
    live_bytes += n;
    peak_bytes = std::max(peak_bytes, live_bytes);
    return static_cast<char*>(p) + 16;
}
void operator delete(void* p) noexcept {
    if (!p) return;
    void* block = static_cast<char*>(p) - 16;
    live_bytes -= *static_cast<size_t*>(block);
    std::free(block);
}
// The size argument is ignored because the header already holds it.
void operator delete(void* p, size_t) noexcept { operator delete(p); }

int main(int argc, char** argv) {
    // Text that is no number gives 0, raised to 1: without a timed round the worst time would stay
    // 0 and pass as ok.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    guest_memory_reserve();
    mach_enter();
    harness_register(gdi32_table);
    harness_register(gdi32_dib_table);
    harness_register(ddraw_table);
    constexpr i32 kMin = INT_MIN, kMax = INT_MAX;
    const u32 dc = call("CreateCompatibleDC", {0});
    call("SelectObject", {dc, call("CreateCompatibleBitmap", {0, 640, 480})});
    const u32 src = call("CreateCompatibleDC", {0});
    call("SelectObject", {src, call("CreateCompatibleBitmap", {0, 64, 64})});
    const u32 src16 = call("CreateCompatibleDC", {0});
    call("SelectObject", {src16, call("CreateBitmap", {64, 64, 1, 16, 0})});
    // The solid red pen, one pixel wide, that the LineTo figures draw with.
    call("SelectObject", {dc, call("CreatePen", {0, 1, 0xFF})});
    // Combined with &= rather than &&, so a slow figure does not keep the later ones from running.
    bool all = true;

    std::printf("GDI into a 640 x 480 32-bit DC (worst of %d):\n", rounds);
    all &= report("StretchBlt 0,0 0x7FFFFFFF x 480 from 64 x 64", measure(rounds, [&] {
                      call("StretchBlt", {dc, 0, 0, 0x7FFFFFFF, 480, src, 0, 0, 64, 64, 0xCC0020});
                  }));
    all &=
        report("StretchBlt INT_MIN,INT_MIN INT_MAX square, mirrored", measure(rounds, [&] {
                   // INT_MIN + INT_MAX is -1, so the square ends before the DC begins. Source
                   // start 63 with extent -64 runs from 63 down to 0, which mirrors both axes.
                   call("StretchBlt", {dc, as_arg(kMin), as_arg(kMin), as_arg(kMax), as_arg(kMax),
                                       src, 63, 63, as_arg(-64), as_arg(-64), 0xCC0020});
               }));
    all &=
        report("StretchBlt -1000,-1000 INT_MAX square, mirrored", measure(rounds, [&] {
                   // This square covers the whole DC: its far edge is -1000 + INT_MAX =
                   // 2147482647, still within 32 bits. Each source pixel stretches over about 33.5
                   // million columns.
                   call("StretchBlt", {dc, as_arg(-1000), as_arg(-1000), as_arg(kMax), as_arg(kMax),
                                       src, 63, 63, as_arg(-64), as_arg(-64), 0xCC0020});
               }));
    all &= report("StretchBlt -1000,-1000 INT_MAX square, 16 to 32 bits", measure(rounds, [&] {
                      call("StretchBlt", {dc, as_arg(-1000), as_arg(-1000), as_arg(kMax),
                                          as_arg(kMax), src16, 0, 0, 64, 64, 0xCC0020});
                  }));
    all &= report("BitBlt -10,-20 INT_MAX x INT_MAX", measure(rounds, [&] {
                      // Source and destination start at the same offset, so pixel x,y comes from
                      // x,y, and only the 64 x 64 source has pixels to give.
                      call("BitBlt", {dc, as_arg(-10), as_arg(-20), as_arg(kMax), as_arg(kMax), src,
                                      as_arg(-10), as_arg(-20), 0xCC0020});
                  }));
    all &= report("BitBlt INT_MIN,INT_MIN INT_MAX x INT_MAX", measure(rounds, [&] {
                      call("BitBlt", {dc, as_arg(kMin), as_arg(kMin), as_arg(kMax), as_arg(kMax),
                                      src, as_arg(kMin), as_arg(kMin), 0xCC0020});
                  }));
    all &= report(
        "PatBlt INT_MIN,INT_MIN INT_MAX x INT_MAX, then -1,-1", measure(rounds, [&] {
            call("PatBlt", {dc, as_arg(kMin), as_arg(kMin), as_arg(kMax), as_arg(kMax), 0xFF0062});
            // Unlike the call before it, which ends at -1, this one reaches 2147483646 and covers
            // the DC.
            call("PatBlt", {dc, as_arg(-1), as_arg(-1), as_arg(kMax), as_arg(kMax), 0x42});
        }));
    all &= report("LineTo INT_MIN,INT_MIN to INT_MAX,INT_MAX", measure(rounds, [&] {
                      // LineTo leaves the current position at its end point, so every round must
                      // move back first. The span of 2^32 - 1 does not fit a signed 32-bit int.
                      call("MoveToEx", {dc, as_arg(kMin), as_arg(kMin), 0});
                      call("LineTo", {dc, as_arg(kMax), as_arg(kMax)});
                  }));
    all &= report("LineTo INT_MIN,7 to INT_MAX,300 (shallow)", measure(rounds, [&] {
                      // The line rises 293 rows over the full range, so it crosses the DC near row
                      // 153.
                      call("MoveToEx", {dc, as_arg(kMin), 7, 0});
                      call("LineTo", {dc, as_arg(kMax), 300});
                  }));
    all &= report("LineTo INT_MAX,INT_MIN to INT_MIN,INT_MAX (beside the DC)", measure(rounds, [&] {
                      // On this diagonal x + y is always -1, so no point has both coordinates at 0
                      // or above.
                      call("MoveToEx", {dc, as_arg(kMax), as_arg(kMin), 0});
                      call("LineTo", {dc, as_arg(kMin), as_arg(kMax)});
                  }));

    const GuestAddress out = word();
    call("DirectDrawCreate", {0, out, 0});
    const GuestAddress dd = guest_read32(out);
    const GuestAddress back = surface(dd, 640, 480), sprite = surface(dd, 64, 64);
    const u32 key[2] = {0, 0};
    // Flag 8 sets the source key, with 0 as both its low and high colour; it matters only to a Blt
    // that asks for keying.
    call("IDirectDrawSurface::SetColorKey", {sprite, 8, put_guest_bytes(key, 8)});
    const GuestAddress everything = rect(kMin, kMin, kMax, kMax);
    std::printf("DirectDraw onto a 640 x 480 16-bit surface (614400 bytes; worst of %d):\n",
                rounds);
    all &= report("Blt INT_MIN,INT_MIN-INT_MAX,INT_MAX from 64 x 64", measure(rounds, [&] {
                      call("IDirectDrawSurface::Blt", {back, everything, sprite, 0, 0, 0});
                  }));
    all &= report("Blt the same, keyed", measure(rounds, [&] {
                      // 0x8000 asks for the source colour key set on the sprite above.
                      call("IDirectDrawSurface::Blt", {back, everything, sprite, 0, 0x8000, 0});
                  }));
    all &= report(
        "Blt -5,0-400000000,480 (400 million columns)", measure(rounds, [&] {
            // The rectangle is 400000005 columns wide, of which 640 lie on the surface.
            call("IDirectDrawSurface::Blt", {back, rect(-5, 0, 400000000, 480), sprite, 0, 0, 0});
        }));
    all &= report("Blt of the surface onto itself, whole range", measure(rounds, [&] {
                      call("IDirectDrawSurface::Blt", {back, everything, back, everything, 0, 0});
                  }));
    all &= report(
        "Blt of 64 x 64 of the surface onto itself, whole range", measure(rounds, [&] {
            // The source square lies inside the destination, so the stretch overwrites pixels it
            // also reads.
            call("IDirectDrawSurface::Blt", {back, everything, back, rect(0, 0, 64, 64), 0, 0});
        }));
    all &= report("Blt colour fill, whole range", measure(rounds, [&] {
                      call("IDirectDrawSurface::Blt", {back, everything, 0, 0, 0x400, 0});
                  }));
    std::printf("%s\n", all ? "every call under 10 ms" : "some calls took 10 ms or more");
    return all ? 0 : 1;
}
