// Shared pieces of the gdi32 tests: the tables registered, shims called by
// name, and device contexts over host buffers and over DIB sections.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "runtime/boot_tables.h"
#include "runtime/guest_access.h"
#include "tests/support/shim_harness.h"
#include "winui/gdi32.h"

// GetStockObject ids.
constexpr u32 kWhiteBrushId = 0, kBlackBrushId = 4, kNullBrushId = 5, kBlackPenId = 7,
              kNullPenId = 8, kAnsiFixedFontId = 11, kSystemFontId = 13;

class Gdi : public testing::Test {
protected:
    void SetUp() override {
        harness_register(gdi32_table);
        harness_register(gdi32_dib_table);
    }

    // A shim's answer; it must pop its arguments and keep the registers.
    static u32 gdi(const char* name, std::initializer_list<u32> args) {
        return run_stdcall(name, args).eax;
    }
};

// A DC over a host buffer of width x height pixels, rows of `pitch` bytes.
struct HostDc {
    std::vector<u8> bytes;
    i32 width, height, pitch, bits;
    u32 hdc;

    HostDc(i32 w, i32 h, i32 b, u8 fill = 0)
        : bytes(static_cast<size_t>(w * h * (b / 8)), fill),
          width(w),
          height(h),
          pitch(w * (b / 8)),
          bits(b) {
        hdc = dc_on_pixels(bytes.data(), w, h, pitch, b);
    }
    u32 at(i32 x, i32 y) const {
        const u8* p = bytes.data() + y * pitch + x * (bits / 8);
        if (bits == 8) return *p;
        if (bits == 16) return u32{p[0]} | u32{p[1]} << 8;
        return u32{p[0]} | u32{p[1]} << 8 | u32{p[2]} << 16 | u32{p[3]} << 24;
    }
    void set(i32 x, i32 y, u32 v) {
        u8* p = bytes.data() + y * pitch + x * (bits / 8);
        for (i32 i = 0; i < bits / 8; ++i) p[i] = static_cast<u8>(v >> (8 * i));
    }
};

// A DIB section selected into a new memory DC.
struct DibDc {
    u32 hdc = 0, bitmap = 0;
    GuestAddress bits = 0;
};

// BITMAPINFO with its colour table (0x00RRGGBB words) in guest memory.
inline GuestAddress put_bitmap_info(i32 width, i32 height, u16 bits, u32 compression = 0,
                                    const std::vector<u32>& colours = {}) {
    std::vector<u8> info(40 + 4 * std::max<size_t>(colours.size(), 3), 0);
    auto put32 = [&info](size_t at, u32 v) {
        for (int i = 0; i < 4; ++i) info[at + i] = static_cast<u8>(v >> (8 * i));
    };
    put32(0, 40);
    put32(4, static_cast<u32>(width));
    put32(8, static_cast<u32>(height));
    info[12] = 1;
    info[14] = static_cast<u8>(bits);
    put32(16, compression);
    put32(32, static_cast<u32>(colours.size()));
    for (size_t i = 0; i < colours.size(); ++i) put32(40 + 4 * i, colours[i]);
    return put_guest_bytes(info.data(), static_cast<u32>(info.size()));
}

inline DibDc make_dib_dc(i32 width, i32 height, u16 bits, const std::vector<u32>& colours = {},
                         u32 compression = 0) {
    DibDc d;
    const GuestAddress out = put_guest_word(0);
    d.bitmap =
        run_stdcall("CreateDIBSection",
                    {0, put_bitmap_info(width, height, bits, compression, colours), 0, out, 0, 0})
            .eax;
    guest_get(out, &d.bits);
    d.hdc = run_stdcall("CreateCompatibleDC", {0}).eax;
    run_stdcall("SelectObject", {d.hdc, d.bitmap});
    return d;
}

inline GuestAddress put_rect(i32 l, i32 t, i32 r, i32 b) {
    const i32 rect[4] = {l, t, r, b};
    return put_guest_bytes(rect, sizeof rect);
}
