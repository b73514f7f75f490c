#include "host/guest_names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "host/builds.h"

namespace {

constexpr size_t kFirstCapacity = 4096;

std::vector<GuestSymbol> symbols;
std::vector<std::unique_ptr<char[]>> name_blocks;
bool sorted = false;

u16 le16(const u8* p) { return static_cast<u16>(p[0] | p[1] << 8); }
u32 le32(const u8* p) {
    return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
           static_cast<u32>(p[3]) << 24;
}

struct PendingName {
    u32 address;
    u64 at;  // offset of the name in the debug information
    u8 length;
};

// Segment bases from the PE headers in the file's head: segment 1 is the
// first section, segment 2 the second.
bool segment_bases(const u8* head, u64 head_len, u32 bases[3]) {
    if (head_len < 64) return false;
    u64 pe = le32(head + 60);
    if (pe + 264 > head_len) return false;
    if (std::memcmp(head + pe, "PE\0\0", 4) != 0) return false;
    if (le16(head + pe + 6) < 2) return false;
    u64 sections = pe + 24 + le16(head + pe + 20);
    if (sections + 2 * 40 > head_len) return false;
    u32 image_base = le32(head + pe + 52);
    bases[0] = 0;
    bases[1] = image_base + le32(head + sections + 12);
    bases[2] = image_base + le32(head + sections + 40 + 12);
    return true;
}

bool fd_read(void* context, u64 offset, void* out, u64 n) {
    int fd = *static_cast<int*>(context);
    u8* p = static_cast<u8*>(out);
    while (n > 0) {
        ssize_t got = ::pread(fd, p, n, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        offset += static_cast<u64>(got);
        n -= static_cast<u64>(got);
    }
    return true;
}

struct Memory {
    const u8* data;
    u64 size;
};

bool memory_read(void* context, u64 offset, void* out, u64 n) {
    const Memory* m = static_cast<const Memory*>(context);
    if (offset > m->size || n > m->size - offset) return false;
    std::memcpy(out, m->data + offset, n);
    return true;
}

}  // namespace

int load_watcom_names_from(const ByteSource& file) {
    if (file.size < kWatcomHeadMin) return 0;
    u8 head[kWatcomHeadSize];
    u64 head_len = std::min<u64>(file.size, kWatcomHeadSize);
    if (!file.read(file.context, 0, head, head_len)) return 0;

    u8 header[kWatcomDebugHeaderSize];
    if (!file.read(file.context, file.size - kWatcomDebugHeaderSize, header, sizeof header))
        return 0;
    if (le16(header) != kWatcomDebugSignature) return 0;
    u64 language_size = le16(header + 6);
    u64 segment_size = le16(header + 8);
    u64 debug_size = le32(header + 10);
    if (debug_size < kWatcomDebugMin || debug_size > file.size || debug_size > kWatcomDebugMax)
        return 0;

    u32 bases[3];
    if (!segment_bases(head, head_len, bases)) return 0;

    std::unique_ptr<u8[]> debug(new (std::nothrow) u8[debug_size]);
    if (!debug || !file.read(file.context, file.size - debug_size, debug.get(), debug_size))
        return 0;

    u64 section = language_size + segment_size;
    if (section + kWatcomSectionHeaderSize > debug_size) return 0;
    u64 global_offset = le32(debug.get() + section + 4);
    u64 address_offset = le32(debug.get() + section + 8);
    if (global_offset >= address_offset || section + address_offset > debug_size) return 0;
    const u64 table = section + global_offset;
    const u64 table_end = section + address_offset;

    std::vector<PendingName> pending;
    try {
        for (u64 at = table;;) {
            if (at + kWatcomGlobalEntryFixed > table_end) break;
            const u8* e = debug.get() + at;
            u8 length = e[9];
            if (at + kWatcomGlobalEntryFixed + length > table_end) break;
            u32 segment = le16(e + 4) & 0x7FFF;
            u32 address = (segment == 1 || segment == 2) ? le32(e) + bases[segment] : 0;
            pending.push_back({address, at + kWatcomGlobalEntryFixed, length});
            at += kWatcomGlobalEntryFixed + length;
        }
    } catch (const std::bad_alloc&) {
        return 0;
    }
    if (pending.empty()) return 0;

    // One block holds every name, each with its terminator.
    u64 block_size = (table_end - table) + pending.size() + 1;
    std::unique_ptr<char[]> block(new (std::nothrow) char[block_size]);
    if (!block) return 0;
    size_t first = symbols.size();
    char* out = block.get();
    for (const PendingName& p : pending) {
        std::memcpy(out, debug.get() + p.at, p.length);
        out[p.length] = '\0';
        if (!guest_symbol_add(p.address, out)) {
            symbols.resize(first);
            return 0;
        }
        out += p.length + 1;
    }
    try {
        name_blocks.push_back(std::move(block));
    } catch (const std::bad_alloc&) {
        symbols.resize(first);
        return 0;
    }
    return static_cast<int>(pending.size());
}

int load_watcom_names(const char* host_path) {
    // Non-blocking: a FIFO is refused below, not waited on.
    int fd = ::open(host_path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return 0;
    struct stat st;
    int count = 0;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        ByteSource file{static_cast<u64>(st.st_size), fd_read, &fd};
        count = load_watcom_names_from(file);
    }
    ::close(fd);
    return count;
}

int load_watcom_names_from_memory(const u8* data, u64 size) {
    Memory m{data, size};
    ByteSource file{size, memory_read, &m};
    return load_watcom_names_from(file);
}

bool guest_symbol_add(u32 address, const char* name) {
    try {
        if (symbols.capacity() == 0) symbols.reserve(kFirstCapacity);
        symbols.push_back({address, name});
    } catch (const std::bad_alloc&) {
        return false;
    }
    sorted = false;
    return true;
}

u32 guest_symbol(const char* name) {
    for (const GuestSymbol& s : symbols) {
        if (std::strcmp(s.name, name) == 0) return s.address;
    }
    return 0;
}

u32 guest_symbol_end(u32 address) {
    if (!sorted) {
        std::stable_sort(
            symbols.begin(), symbols.end(),
            [](const GuestSymbol& a, const GuestSymbol& b) { return a.address < b.address; });
        sorted = true;
    }
    if (builtin_names_in_use) return builtin_name_end(address);
    auto next = std::upper_bound(symbols.begin(), symbols.end(), address,
                                 [](u32 a, const GuestSymbol& s) { return a < s.address; });
    return next == symbols.end() ? 0 : next->address;
}

u32 guest_symbol_count() { return static_cast<u32>(symbols.size()); }

const GuestSymbol* guest_symbol_at(u32 index) {
    return index < symbols.size() ? &symbols[index] : nullptr;
}

void guest_symbols_clear() {
    symbols.clear();
    symbols.shrink_to_fit();
    name_blocks.clear();
    sorted = false;
    builtin_names_in_use = false;
}
