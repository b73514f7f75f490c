/*
 * Keeps whole font files in memory and decides from a file's own bytes whether text of a given
 * size is smoothed. read_font_file loads a path once and hands out an index, and font_file_bytes
 * turns that index into a pointer and size that font_gasp_antialias can parse. Entries are
 * appended and never replaced, so indexes and byte pointers stay good until the process exits.
 */
#include "winui/gdi32_font_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

struct CachedFont {
    std::string path;
    std::vector<u8> bytes;
};

CachedFont cache[kFontFileCacheSize];
u32 cache_used = 0;

u32 be16(const u8* p) { return u32{p[0]} << 8 | p[1]; }
u32 be32(const u8* p) { return u32{p[0]} << 24 | u32{p[1]} << 16 | u32{p[2]} << 8 | p[3]; }

constexpr size_t kDirectoryHead = 12;
constexpr size_t kDirectoryEntry = 16;
constexpr u32 kGaspTag = 0x67617370;  // "gasp"
constexpr u32 kGaspGreyscale = 0x0002;

}  // namespace

bool font_gasp_antialias(const u8* data, size_t size, i32 pixel_size) {
    if (!data || size < kDirectoryHead) return true;
    const u64 tables = be16(data + 4);
    // The 64-bit sum cannot wrap. Ten tables need 12 + 10 * 16 = 172 bytes, and a shorter file
    // ends here.
    if (kDirectoryHead + tables * kDirectoryEntry > size) return true;
    for (u64 i = 0; i < tables; ++i) {
        const u8* entry = data + kDirectoryHead + i * kDirectoryEntry;
        const u64 offset = be32(entry + 8), length = be32(entry + 12);
        // A directory that points outside the file is not trusted at all.
        if (offset > size || length > size - offset) return true;
        if (be32(entry) != kGaspTag) continue;
        if (length < 4) return true;
        const u8* gasp = data + offset;
        const u64 ranges = be16(gasp + 2);
        if (4 + ranges * 4 > length) return true;
        for (u64 r = 0; r < ranges; ++r) {
            const u8* range = gasp + 4 + r * 4;
            // Ranges are taken in file order and the first limit that reaches the size decides.
            // With limits 8, 16 and 65535, size 11 skips the first and uses the flags of the
            // second.
            if (static_cast<i64>(be16(range)) >= pixel_size)
                return (be16(range + 2) & kGaspGreyscale) != 0;
        }
        return true;
    }
    return true;
}

int read_font_file(const char* path) {
    for (u32 i = 0; i < cache_used; ++i)
        if (cache[i].path == path) return static_cast<int>(i);
    // Checked after the lookup, so a full cache still answers for paths it already holds.
    if (cache_used == kFontFileCacheSize) return -1;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    std::vector<u8> bytes;
    bool whole = false;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
        static_cast<u64>(st.st_size) <= kFontFileMaxBytes) {
        bytes.resize(static_cast<size_t>(st.st_size));
        size_t done = 0;
        while (done < bytes.size()) {
            // One read may return less than asked, so the loop goes on until the buffer is full.
            const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        whole = done == bytes.size();
    }
    ::close(fd);
    if (!whole) return -1;
    cache[cache_used] = {path, std::move(bytes)};
    return static_cast<int>(cache_used++);
}

const u8* font_file_bytes(int index, size_t* size) {
    if (index < 0 || static_cast<u32>(index) >= cache_used) return nullptr;
    *size = cache[index].bytes.size();
    return cache[index].bytes.data();
}
