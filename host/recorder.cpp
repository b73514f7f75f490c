/*
 * Samples the primary surface at a fixed interval, logs a checksum and, when a folder is set,
 * writes the picture as a BMP. frame_recorder_start sets the interval, folder and first due time
 * in rec; each tick then pumps the presenter and lets frame_recorder_record_due compare the clock
 * with that time. A due frame is fetched through frame_source, cropped, summed and dumped in that
 * order, so the checksum and the file cover the same part.
 */
#include "host/recorder.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/options.h"
#include "runtime/file_write.h"
#include "runtime/kernel32_runtime.h"
#include "winui/ddraw.h"
#include "winui/presenter.h"
#include "winui/user32.h"

namespace {

u32 (*clock_now)() = monotonic_ms;

// The frame borrows the surface's pixel and palette pointers and owns nothing; on failure *f is
// left untouched.
bool primary_frame(RecorderFrame* f) {
    u8 *pixels = nullptr, *palette = nullptr;
    i32 width = 0, height = 0, pitch = 0, bits = 0;
    if (!ddraw_primary_frame(&pixels, &width, &height, &pitch, &bits, &palette)) return false;
    *f = {pixels, width, height, pitch, bits, palette};
    return true;
}

bool (*frame_source)(RecorderFrame*) = primary_frame;

struct Recorder {
    u32 interval_ms = 2000;
    char folder[kHostFolderMax + 1] = {};
    u32 due_ms = 0;
    long frame_number = 0;
} rec;

// Low byte first, as BMP fields need: 0x1234 is stored as 34 12. The string must already reach
// past at + 1.
void put16(std::string& s, size_t at, u32 v) {
    s[at] = static_cast<char>(v & 0xFF);
    s[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& s, size_t at, u32 v) {
    put16(s, at, v & 0xFFFF);
    put16(s, at + 2, v >> 16);
}

void pixel_bgr(const RecorderFrame& f, const u8* row, i32 x, u8* out) {
    if (f.bits == 16) {
        // 5-6-5 pixels. Shifting leaves the low bits zero, so full white 0xFFFF becomes 248, 252,
        // 248 and not 255.
        u32 p = row[2 * x] | (row[2 * x + 1] << 8);
        out[0] = static_cast<u8>((p & 0x1F) << 3);
        out[1] = static_cast<u8>(((p >> 5) & 0x3F) << 2);
        out[2] = static_cast<u8>(((p >> 11) & 0x1F) << 3);
    } else if (f.bits == 8) {
        u8 v = row[x];
        if (f.palette) {
            // The palette has red first and a BMP pixel blue first, so the order is turned round.
            out[0] = f.palette[4 * v + 2];
            out[1] = f.palette[4 * v + 1];
            out[2] = f.palette[4 * v];
        } else {
            out[0] = out[1] = out[2] = v;
        }
    } else {
        // 24-bit pixels are three bytes, blue first; 32-bit ones XRGB words.
        const u8* p = row + static_cast<i64>(x) * (f.bits == 24 ? 3 : 4);
        out[0] = p[0];
        out[1] = p[1];
        out[2] = p[2];
    }
}

void write_dump(const RecorderFrame& f) {
    char path[kHostFolderMax + 1];
    // The number is padded to five digits, so the files sort by name up to frame 99999.
    int n = std::snprintf(path, sizeof path, "%s/frame_%05ld.bmp", rec.folder, rec.frame_number);
    // A cut path would name another file.
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
        std::fprintf(stderr,
                     "[record] frame %ld not written: its path is longer than %u characters\n",
                     rec.frame_number, kHostFolderMax);
        return;
    }
    std::string bmp = frame_bmp(f);
    int error = write_file_whole(path, bmp.data(), bmp.size());
    if (error != 0)
        std::fprintf(stderr, "[record] frame %ld not written to %s: %s\n", rec.frame_number, path,
                     std::strerror(error));
}

}  // namespace

// A sparse sum over every 16th byte of every 4th row: 640 x 400 at 8 bits reads 40 bytes in each
// of 100 rows. A change between the samples does not show.
u32 frame_checksum(const RecorderFrame& f) {
    u32 h = 0;
    if (f.width <= 0 || f.height <= 0 || f.bits <= 0) return 0;
    // Counts the visible bytes of a row, so padding up to the pitch stays out of the sum.
    i64 n = static_cast<i64>(f.width) * f.bits / 8;
    if (n <= 0) return 0;
    for (i32 r = 0; r < f.height; r += 4) {
        const u8* row = f.pixels + static_cast<i64>(r) * f.pitch;
        for (i64 i = 0; i < n; i += 16) h = h * 31 + row[i];
    }
    return h;
}

std::string frame_bmp(const RecorderFrame& f) {
    i32 width = f.width > 0 ? f.width : 0, height = f.height > 0 ? f.height : 0;
    // BMP rows are padded to a multiple of 4 bytes: width 5 needs 15 and takes 16.
    size_t row_size = (3 * static_cast<size_t>(width) + 3) & ~static_cast<size_t>(3);
    // The zero fill also serves as the row padding and the header fields not set below.
    std::string bmp(54 + row_size * height, '\0');
    bmp[0] = 'B';
    bmp[1] = 'M';
    put32(bmp, 2, static_cast<u32>(bmp.size()));
    put32(bmp, 10, 54);
    put32(bmp, 14, 40);
    put32(bmp, 18, static_cast<u32>(width));
    put32(bmp, 22, static_cast<u32>(height));
    put16(bmp, 26, 1);
    put16(bmp, 28, 24);
    for (i32 y = 0; y < height; ++y) {
        // A positive height means the bottom row is stored first.
        const u8* row = f.pixels + static_cast<i64>(height - 1 - y) * f.pitch;
        u8* out = reinterpret_cast<u8*>(&bmp[54 + row_size * y]);
        for (i32 x = 0; x < width; ++x) pixel_bgr(f, row, x, out + 3 * x);
    }
    return bmp;
}

void frame_recorder_start(u32 interval_ms, const char* dump_folder) {
    rec.interval_ms = interval_ms;
    std::snprintf(rec.folder, sizeof rec.folder, "%s", dump_folder ? dump_folder : "");
    // Due now by the clock's own value: a zero would wait half the clock's
    // range while the clock is in its upper half.
    rec.due_ms = clock_now();
    rec.frame_number = 0;
}

void frame_recorder_record_due() {
    u32 now = clock_now();
    // The signed difference survives the clock's wrap: due 0xFFFFFFFB and now 5 give 10, which is
    // due. Intervals must stay below half the clock's range.
    if (static_cast<i32>(now - rec.due_ms) < 0) return;
    RecorderFrame f{};
    // The due time is not moved, so the next call tries again.
    if (!frame_source(&f)) return;
    if (frame_crop_hook) {
        i32 w = f.width, h = f.height;
        frame_crop_hook(&w, &h);
        // Only a part of the picture, as the presenter shows it.
        if (w > 0 && h > 0 && w <= f.width && h <= f.height) {
            // Pixels and pitch stay as they are, so the crop keeps the top left part.
            f.width = w;
            f.height = h;
        }
    }
    // Counted from now and not from the old due time, so a long stall is not followed by a burst
    // of records.
    rec.due_ms = now + rec.interval_ms;
    std::fprintf(stderr, "[record] %u ms frame %ld %dx%d %d bpp checksum %08X\n", now,
                 rec.frame_number, f.width, f.height, f.bits, frame_checksum(f));
    if (rec.folder[0]) write_dump(f);
    // Counts frames without a dump too, so a file's number matches its log line.
    ++rec.frame_number;
}

void frame_recorder_tick() {
    presenter_pump();
    frame_recorder_record_due();
}

void recorder_set_clock(u32 (*ms_clock)()) { clock_now = ms_clock ? ms_clock : monotonic_ms; }
void recorder_set_frame_source(bool (*source)(RecorderFrame*)) {
    frame_source = source ? source : primary_frame;
}
