// The frame recorder: every dump interval a checksum line of the primary
// surface's picture, and with a dump folder the picture as a 24-bit BMP.
#pragma once

#include <string>

#include "runtime/types.h"

struct RecorderFrame {
    const u8* pixels;
    i32 width, height, pitch, bits;
    const u8* palette;  // 256 entries of red, green, blue, flags; or null
};

// Starts the recorder: a record is due at once, by the clock's current value.
void frame_recorder_start(u32 interval_ms, const char* dump_folder);
// The idle hook: the presenter's pump, then a record when one is due.
void frame_recorder_tick();
// Records now when due, without the pump; the tick's second half.
void frame_recorder_record_due();

u32 frame_checksum(const RecorderFrame& frame);
// The whole BMP file of a picture.
std::string frame_bmp(const RecorderFrame& frame);

// Test seams: the millisecond clock (null restores monotonic_ms) and the
// picture source (null restores DirectDraw's primary).
void recorder_set_clock(u32 (*ms_clock)());
void recorder_set_frame_source(bool (*source)(RecorderFrame* frame));
