// Hand-made compound file images for the reader's tests and fuzz seeds: any
// sector size, DIFAT sectors when the FAT needs them, and directory links
// exactly as given, so a test can build what our writer never would (links
// that loop, sizes past the file) or poke bytes into a sound image.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "runtime/types.h"

namespace cfb_fixture {

constexpr u32 kNone = 0xFFFFFFFF;
constexpr u32 kEnd = 0xFFFFFFFE;
constexpr u32 kFatSect = 0xFFFFFFFD;
constexpr u32 kDifSect = 0xFFFFFFFC;

struct Entry {
    std::u16string name;
    u8 type;  // 1 storage, 2 stream, 5 root
    u32 left, right, child;
    std::string data;    // streams
    u32 start = kNone;   // kNone: where the data went
    u64 size = ~u64{0};  // ~0: the data's length

    Entry(std::u16string name_, u8 type_, u32 left_ = kNone, u32 right_ = kNone, u32 child_ = kNone,
          std::string data_ = {})
        : name(std::move(name_)),
          type(type_),
          left(left_),
          right(right_),
          child(child_),
          data(std::move(data_)) {}
};

struct Image {
    std::vector<u8> bytes;
    u32 sector_size;
    u32 dir_first;
    std::vector<u32> fat_sectors;
    std::vector<u32> starts;  // per entry, as written

    u32 get32(size_t at) const {
        u32 v;
        std::memcpy(&v, bytes.data() + at, 4);
        return v;
    }
    void put32(size_t at, u32 v) { std::memcpy(bytes.data() + at, &v, 4); }
    size_t sector_at(u32 s) const { return (size_t{s} + 1) * sector_size; }
    size_t entry_at(u32 id) const { return sector_at(dir_first) + 128 * size_t{id}; }
    // The FAT entry of sector s (the FAT sectors are laid out in order).
    size_t fat_at(u32 s) const {
        const u32 per = sector_size / 4;
        return sector_at(fat_sectors[s / per]) + 4 * (s % per);
    }
};

inline void put32(std::vector<u8>& b, size_t at, u32 v) { std::memcpy(b.data() + at, &v, 4); }
inline void put16(std::vector<u8>& b, size_t at, u16 v) { std::memcpy(b.data() + at, &v, 2); }

// Lays out the entries' data (regular chains from the cut-off up, the rest
// in the mini stream), then the mini stream, mini FAT and directory, then
// the FAT and any DIFAT sectors; links and names are taken as given.
inline Image build(u32 shift, std::vector<Entry> entries, u32 cutoff = 4096) {
    Image im;
    const u32 S = 1u << shift;
    const u32 per = S / 4;
    im.sector_size = S;
    std::vector<u8> body;
    std::vector<u32> fat;
    auto alloc = [&](const std::string& data) -> u32 {
        if (data.empty()) return kEnd;
        const u32 first = static_cast<u32>(fat.size());
        const size_t n = (data.size() + S - 1) / S;
        body.resize(body.size() + n * S, 0);
        std::memcpy(body.data() + size_t{first} * S, data.data(), data.size());
        for (size_t i = 0; i < n; ++i)
            fat.push_back(i + 1 < n ? static_cast<u32>(first + i + 1) : kEnd);
        return first;
    };

    std::string mini;
    std::vector<u32> mini_fat;
    im.starts.assign(entries.size(), kEnd);
    for (size_t i = 1; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        if (e.type != 2 || e.data.empty()) continue;
        if (e.data.size() >= cutoff) {
            im.starts[i] = alloc(e.data);
        } else {
            const u32 first = static_cast<u32>(mini_fat.size());
            const size_t n = (e.data.size() + 63) / 64;
            mini += e.data;
            mini.resize(mini.size() + (n * 64 - e.data.size()), '\0');
            for (size_t k = 0; k < n; ++k)
                mini_fat.push_back(k + 1 < n ? static_cast<u32>(first + k + 1) : kEnd);
            im.starts[i] = first;
        }
    }
    const u32 mini_start = alloc(mini);
    std::string mini_fat_bytes(mini_fat.size() * 4, '\0');
    if (!mini_fat.empty())
        std::memcpy(mini_fat_bytes.data(), mini_fat.data(), mini_fat_bytes.size());
    const u32 mini_fat_start = alloc(mini_fat_bytes);

    std::string dir((entries.size() * 128 + S - 1) / S * S, '\0');
    for (size_t i = entries.size(); i < dir.size() / 128; ++i)
        std::memset(dir.data() + i * 128 + 68, 0xFF, 12);
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        u8* p = reinterpret_cast<u8*>(dir.data()) + i * 128;
        std::memcpy(p, e.name.data(), std::min<size_t>(e.name.size(), 31) * 2);
        const u16 length = e.name.empty() ? 0 : static_cast<u16>((e.name.size() + 1) * 2);
        std::memcpy(p + 64, &length, 2);
        p[66] = e.type;
        p[67] = 1;
        std::memcpy(p + 68, &e.left, 4);
        std::memcpy(p + 72, &e.right, 4);
        std::memcpy(p + 76, &e.child, 4);
        u32 start = i == 0 ? mini_start : e.type == 2 ? im.starts[i] : 0;
        u64 size = i == 0 ? mini.size() : e.type == 2 ? e.data.size() : 0;
        if (e.start != kNone) start = e.start;
        if (e.size != ~u64{0}) size = e.size;
        std::memcpy(p + 116, &start, 4);
        std::memcpy(p + 120, &size, 8);
    }
    im.dir_first = alloc(dir);

    // FAT and DIFAT sizes depend on each other; grow until they fit.
    u32 k = 1, d = 0;
    for (;;) {
        d = k > 109 ? (k - 109 + per - 2) / (per - 1) : 0;
        if (u64{per} * k >= fat.size() + k + d) break;
        ++k;
    }
    const u32 fat_first = static_cast<u32>(fat.size());
    for (u32 i = 0; i < k; ++i) im.fat_sectors.push_back(fat_first + i);
    const u32 difat_first = fat_first + k;
    fat.insert(fat.end(), k, kFatSect);
    fat.insert(fat.end(), d, kDifSect);
    fat.resize(size_t{per} * k, 0xFFFFFFFF);
    body.resize(body.size() + size_t{k + d} * S, 0);
    std::memcpy(body.data() + size_t{fat_first} * S, fat.data(), size_t{k} * S);
    for (u32 j = 0; j < d; ++j) {
        u8* p = body.data() + size_t{difat_first + j} * S;
        std::memset(p, 0xFF, S);
        for (u32 i = 0; i < per - 1; ++i) {
            const u32 n = 109 + j * (per - 1) + i;
            if (n < k) std::memcpy(p + 4 * i, &im.fat_sectors[n], 4);
        }
        const u32 next = j + 1 < d ? difat_first + j + 1 : kEnd;
        std::memcpy(p + 4 * (per - 1), &next, 4);
    }

    std::vector<u8>& b = im.bytes;
    b.assign(S, 0);  // a 4096-byte header sector is the 512-byte header and zeros
    const u8 sig[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    std::memcpy(b.data(), sig, 8);
    put16(b, 24, 0x3E);
    put16(b, 26, shift == 12 ? 4 : 3);
    put16(b, 28, 0xFFFE);
    put16(b, 30, static_cast<u16>(shift));
    put16(b, 32, 6);
    put32(b, 44, k);
    put32(b, 48, im.dir_first);
    put32(b, 56, cutoff);
    put32(b, 60, mini_fat_start);
    put32(b, 64, static_cast<u32>((mini_fat_bytes.size() + S - 1) / S));
    put32(b, 68, d ? difat_first : kEnd);
    put32(b, 72, d);
    for (u32 i = 0; i < 109; ++i) put32(b, 76 + 4 * i, i < k ? im.fat_sectors[i] : 0xFFFFFFFF);
    b.insert(b.end(), body.begin(), body.end());
    return im;
}

}  // namespace cfb_fixture
