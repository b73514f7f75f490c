// The surface blitter: IDirectDrawSurface::Blt and BltFast and the one copy
// routine behind both. Pixel values are raw (no colour conversion); a
// destination that is the primary is presented once per call.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "runtime/guest_access.h"
#include "runtime/log.h"
#include "runtime/shim.h"
#include "winui/ddraw_surface.h"

namespace {

constexpr u32 kBltColorFill = 0x400;
constexpr u32 kBltKeySrc = 0x8000;
constexpr u32 kBltKeySrcOverride = 0x10000;
constexpr u32 kBltFastSrcColorKey = 1;
// Byte offsets from the guest address fx, each read as a u32 by Blt.
constexpr u32 kFxFillColor = 80, kFxSrcKeyLow = 92, kFxSrcKeyHigh = 96;

// Reused from blit to blit, so sprite-heavy loops make no allocation.
thread_local std::vector<u8> snapshot;
// Entry i is the source column for destination column k0 + i of the current blit. An entry may lie
// outside the source, so the copy loop checks each one before reading.
thread_local std::vector<i32> columns;

// Bytes are put together low byte first, so p needs no alignment: 34 12 at two bytes reads as
// 0x1234. Three-byte pixels take the default branch.
inline u32 read_pixel(const u8* p, int bytes) {
    switch (bytes) {
        case 1:
            return *p;
        case 2:
            return u32(p[0]) | u32(p[1]) << 8;
        case 4:
            return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24;
        default:
            return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16;
    }
}

// Writes only the low bytes of v, so a blit to a shallower surface cuts the value: 0x123456
// written at two bytes is stored as 0x3456.
inline void write_pixel(u8* p, int bytes, u32 v) {
    switch (bytes) {
        case 1:
            *p = u8(v);
            return;
        case 2:
            p[0] = u8(v), p[1] = u8(v >> 8);
            return;
        case 4:
            p[0] = u8(v), p[1] = u8(v >> 8), p[2] = u8(v >> 16), p[3] = u8(v >> 24);
            return;
        default:
            p[0] = u8(v), p[1] = u8(v >> 8), p[2] = u8(v >> 16);
    }
}

// right and bottom are exclusive. read_rect copies guest bytes straight over this struct, so the
// order and size of the four fields must stay as they are.
struct Rect {
    i32 left, top, right, bottom;
};

// A null guest address means the whole surface. A rectangle that is read is neither clipped nor
// checked for order here; fill and surface_blit do that. False means the guest memory could not be
// read.
bool read_rect(u32 at, const SurfaceRecord& s, Rect* r) {
    if (!at) {
        *r = {0, 0, s.width, s.height};
        return true;
    }
    return guest_copy_in(r, at, sizeof *r);
}

// Clips its own copy of r to the surface. A rectangle that ends up empty or inverted writes
// nothing, yet a primary is still presented.
void fill(SurfaceRecord& d, Rect r, u32 colour) {
    r.left = std::max(r.left, 0);
    r.top = std::max(r.top, 0);
    r.right = std::min(r.right, d.width);
    r.bottom = std::min(r.bottom, d.height);
    u8* pixels = surface_pixels(d);
    if (pixels && r.left < r.right && r.top < r.bottom) {
        const int bytes = d.bits / 8;
        for (i32 y = r.top; y < r.bottom; ++y) {
            u8* row = pixels + i64{y} * d.pitch + i64{r.left} * bytes;
            if (bytes == 1) {
                std::memset(row, u8(colour), size_t(r.right - r.left));
                continue;
            }
            for (i32 x = r.left; x < r.right; ++x, row += bytes) write_pixel(row, bytes, colour);
        }
    }
    if (surface_is_primary(&d)) ddraw_present_primary();
}

}  // namespace

// Copies the source rectangle onto the destination one, stretching when their sizes differ. An
// empty or inverted rectangle returns before anything is drawn or presented. Destination pixels
// whose source falls outside S keep their old value. The key range is inclusive and in S's raw
// pixel values.
void surface_blit(SurfaceRecord& D, i32 dl, i32 dt, i32 dr, i32 db, SurfaceRecord& S, i32 sl,
                  i32 st, i32 sr, i32 sb, bool key, u32 key_low, u32 key_high) {
    // Widened first, as the difference of two i32 values can exceed 32 bits.
    const i64 dw = i64{dr} - dl, dh = i64{db} - dt, sw = i64{sr} - sl, sh = i64{sb} - st;
    if (dw <= 0 || dh <= 0 || sw <= 0 || sh <= 0) return;
    u8* dst = surface_pixels(D);
    const u8* src = surface_pixels(S);
    // Two records can share one pixel buffer, so the pointers are compared as well as the records.
    const bool same = &D == &S || (dst && dst == src);
    if (dst && src && dw == sw && dh == sh && !key && D.bits == S.bits) {
        const i64 bytes = D.bits / 8;
        // c and r count from the rectangles' own corners, so one range clips both surfaces. With
        // dl = -3, dr = 17, sl = 0, a source 16 wide and a destination of 640, c0 is 3 and c1 is
        // 16: source columns 3 to 15 land on 0 to 12.
        const i64 c0 = std::max({i64{0}, -i64{dl}, -i64{sl}});
        const i64 c1 = std::min(std::min(i64{dr}, i64{D.width}) - dl, i64{S.width} - sl);
        const i64 r0 = std::max({i64{0}, -i64{dt}, -i64{st}});
        const i64 r1 = std::min(std::min(i64{db}, i64{D.height}) - dt, i64{S.height} - st);
        if (c1 > c0 && r1 > r0) {
            const size_t length = size_t((c1 - c0) * bytes);
            auto copy_row = [&](i64 r) {
                std::memmove(dst + (dt + r) * D.pitch + (dl + c0) * bytes,
                             src + (st + r) * S.pitch + (sl + c0) * bytes, length);
            };
            // Moving down within one surface must go from the bottom up: with st = 0 and dt = 1,
            // going down would overwrite row 1 before it is copied to row 2. Overlap within a row
            // is left to memmove.
            if (same && dt > st) {
                for (i64 r = r1 - 1; r >= r0; --r) copy_row(r);
            } else {
                for (i64 r = r0; r < r1; ++r) copy_row(r);
            }
        }
    } else if (dst && src) {
        // Only the destination rows and columns inside the surface are
        // visited, so the column table is at most the surface's width.
        const i64 j0 = std::max(i64{0}, -i64{dt}), j1 = std::min(dh, i64{D.height} - dt);
        const i64 k0 = std::max(i64{0}, -i64{dl}), k1 = std::min(dw, i64{D.width} - dl);
        if (j1 <= j0 || k1 <= k0) {
            if (surface_is_primary(&D)) ddraw_present_primary();
            return;
        }
        // Without the host memory for the snapshot or the table the blit is
        // dropped: no exception leaves the shim.
        try {
            if (same) {
                // Reads come from the picture as it was before the first write.
                const i64 first = std::max(st, 0), last = std::min(sb, S.height);
                // Sized for the whole surface so that row offsets match the original and src can
                // simply be swapped. Only the rows the source rectangle covers are filled, and the
                // loop reads no others.
                snapshot.resize(size_t(i64{S.height} * S.pitch));
                if (last > first)
                    std::memcpy(snapshot.data() + first * S.pitch, src + first * S.pitch,
                                size_t((last - first) * S.pitch));
                src = snapshot.data();
            }
            // Both buffers are sized before the first pixel is written, so a failed allocation
            // leaves the destination as it was.
            columns.resize(size_t(k1 - k0));
        } catch (const std::bad_alloc&) {
            return;
        }
        // Source column of destination column k: sl + k sw / dw, below 2^64.
        for (i64 k = k0; k < k1; ++k)
            columns[size_t(k - k0)] = i32(sl + i64((u64(k) * u64(sw)) / u64(dw)));
        // A reversed range shrinks to the low value alone: low 5 and high 0 skip only pixels equal
        // to 5.
        if (key_high < key_low) key_high = key_low;
        const int db_ = D.bits / 8, sb_ = S.bits / 8;
        for (i64 j = j0; j < j1; ++j) {
            const i64 y = dt + j;
            // Rounds down to the nearest source row: 2 rows stretched to 4 read rows 0, 0, 1, 1.
            const i64 v = st + i64((u64(j) * u64(sh)) / u64(dh));
            if (v < 0 || v >= S.height) continue;
            const u8* srow = src + v * S.pitch;
            u8* drow = dst + y * D.pitch;
            for (i64 k = k0; k < k1; ++k) {
                const i32 u = columns[size_t(k - k0)];
                if (u < 0 || u >= S.width) continue;
                const u32 value = read_pixel(srow + i64{u} * sb_, sb_);
                // Tested before write_pixel can cut the value to the destination's depth.
                if (key && value >= key_low && value <= key_high) continue;
                write_pixel(drow + (dl + k) * db_, db_, value);
            }
        }
    }
    if (surface_is_primary(&D)) ddraw_present_primary();
}

// A colour fill is settled before the source is looked at, so it needs no source surface. Without
// a fill or a usable source the call succeeds and draws nothing.
void IDirectDrawSurface_Blt() {
    SurfaceRecord* d = surface_of(shim_arg(1));
    const u32 dest_rect = shim_arg(2), src_object = shim_arg(3), src_rect = shim_arg(4),
              flags = shim_arg(5), fx = shim_arg(6);
    if (!d) return shim_return(kDdErrInvalidParams, 6);
    Rect dr;
    if (!read_rect(dest_rect, *d, &dr)) return shim_return(kDdErrInvalidParams, 6);
    SurfaceRecord* s = src_object ? surface_of(src_object) : nullptr;
    if (ddraw_tracing())
        hle_log("[ddraw] Blt -> 0x%08X (%dx%d%s) %d,%d-%d,%d%s", d->object, d->width, d->height,
                surface_is_primary(d) ? " primary" : "", dr.left, dr.top, dr.right, dr.bottom,
                (flags & kBltColorFill) ? " fill" : "");
    if (flags & kBltColorFill) {
        // With no fx the fill uses 0.
        u32 colour = 0;
        if (fx && !guest_get(fx + kFxFillColor, &colour))
            return shim_return(kDdErrInvalidParams, 6);
        fill(*d, dr, colour);
        return shim_return(kDdOk, 6);
    }
    if (!s) return shim_return(kDdOk, 6);
    Rect sr;
    if (!read_rect(src_rect, *s, &sr)) return shim_return(kDdErrInvalidParams, 6);
    bool key = false;
    u32 low = 0, high = 0;
    // A key given in fx wins over the surface's own; with a null fx the surface's key can still
    // apply.
    if ((flags & kBltKeySrcOverride) && fx) {
        if (!guest_get(fx + kFxSrcKeyLow, &low) || !guest_get(fx + kFxSrcKeyHigh, &high))
            return shim_return(kDdErrInvalidParams, 6);
        key = true;
    } else if ((flags & kBltKeySrc) && s->key_set) {
        key = true, low = s->key_low, high = s->key_high;
    }
    surface_blit(*d, dr.left, dr.top, dr.right, dr.bottom, *s, sr.left, sr.top, sr.right, sr.bottom,
                 key, low, high);
    shim_return(kDdOk, 6);
}

// Takes only a position, so the destination gets the source rectangle's size and nothing is
// stretched. Unlike Blt, a missing source is an error.
void IDirectDrawSurface_BltFast() {
    SurfaceRecord* d = surface_of(shim_arg(1));
    const i32 x = i32(shim_arg(2)), y = i32(shim_arg(3));
    SurfaceRecord* s = surface_of(shim_arg(4));
    const u32 src_rect = shim_arg(5), trans = shim_arg(6);
    if (!d || !s) return shim_return(kDdErrInvalidParams, 6);
    Rect sr;
    if (!read_rect(src_rect, *s, &sr)) return shim_return(kDdErrInvalidParams, 6);
    // Asking for the key on a surface that has none gives a plain copy.
    const bool key = (trans & kBltFastSrcColorKey) && s->key_set;
    const i64 w = i64{sr.right} - sr.left, h = i64{sr.bottom} - sr.top;
    if (ddraw_tracing())
        hle_log("[ddraw] BltFast -> 0x%08X (%dx%d%s) at %d,%d %lldx%lld", d->object, d->width,
                d->height, surface_is_primary(d) ? " primary" : "", x, y, (long long)w,
                (long long)h);
    // Summed in 64 bits and then clamped, since x near the i32 limit would wrap: x = 2147483000
    // with w = 1000 gives right = 2147483647.
    const i64 right = x + w, bottom = y + h;
    surface_blit(*d, x, y, i32(std::clamp<i64>(right, INT32_MIN, INT32_MAX)),
                 i32(std::clamp<i64>(bottom, INT32_MIN, INT32_MAX)), *s, sr.left, sr.top, sr.right,
                 sr.bottom, key, s->key_low, s->key_high);
    shim_return(kDdOk, 6);
}
