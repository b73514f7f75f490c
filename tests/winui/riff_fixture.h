// Hand-made RIFF files for the mmio tests, the RIFF fuzz seeds and the
// sound guest's WAV.
#pragma once

#include <cmath>
#include <string>

#include "runtime/types.h"

namespace riff_fixture {

inline std::string u32le(u32 v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
    return s;
}

inline std::string u16le(u32 v) { return u32le(v).substr(0, 2); }

// A chunk: id, size (the data's length unless given) and data, padded to
// an even length.
inline std::string chunk(const char* id, const std::string& data, i64 size = -1) {
    std::string c = std::string(id, 4) +
                    u32le(size < 0 ? static_cast<u32>(data.size()) : static_cast<u32>(size));
    c += data;
    if (data.size() & 1) c.push_back('\0');
    return c;
}

inline std::string form(const char* id, const char* type, const std::string& body) {
    return chunk(id, std::string(type, 4) + body);
}

inline std::string pcm_format(u32 channels, u32 rate, u32 bits) {
    const u32 align = channels * bits / 8;
    return u16le(1) + u16le(channels) + u32le(rate) + u32le(rate * align) + u16le(align) +
           u16le(bits);
}

// A RIFF/WAVE file with a fmt chunk and the given samples.
inline std::string wave(u32 channels, u32 rate, u32 bits, const std::string& samples) {
    return form("RIFF", "WAVE",
                chunk("fmt ", pcm_format(channels, rate, bits)) + chunk("data", samples));
}

// frames of a 16-bit mono sine of the given frequency at amplitude 0.5.
inline std::string sine16(u32 frames, u32 rate, double frequency) {
    std::string s;
    for (u32 i = 0; i < frames; ++i) {
        const double v = 0.5 * std::sin(2 * M_PI * frequency * i / rate);
        s += u16le(static_cast<u32>(static_cast<i32>(std::lround(v * 32767))) & 0xFFFF);
    }
    return s;
}

}  // namespace riff_fixture
