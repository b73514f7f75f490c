/*
 * Reads the few PE header fields the test tools need, turns guest addresses into segment and
 * offset pairs, and builds a Watcom debug trailer from such pairs. A caller loads a file into
 * Bytes, fills a PeLayout from it, resolves its names through that layout and appends the trailer
 * to the same bytes before writing them out. Numbers are stored low byte first, and the helpers
 * that get and put them rely on the caller for the bounds.
 */
#include "tests/tools/pe_fixture.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

bool read_file(const std::string& path, Bytes* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out->assign(std::istreambuf_iterator<char>(in), {});
    return true;
}

bool write_file(const std::string& path, const Bytes& data, bool executable) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
    // Closing flushes what is still buffered, so a write that fails only then shows in the stream
    // state answered below.
    out.close();
    if (executable) chmod(path.c_str(), 0755);
    return static_cast<bool>(out);
}

void put16(Bytes& b, u64 at, u16 v) {
    b[at] = static_cast<u8>(v);
    b[at + 1] = static_cast<u8>(v >> 8);
}

void put32(Bytes& b, u64 at, u32 v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<u8>(v >> (8 * i));
}

u32 get32(const Bytes& b, u64 at) {
    return static_cast<u32>(b[at]) | static_cast<u32>(b[at + 1]) << 8 |
           static_cast<u32>(b[at + 2]) << 16 | static_cast<u32>(b[at + 3]) << 24;
}

namespace {

u16 get16(const Bytes& b, u64 at) { return static_cast<u16>(b[at] | b[at + 1] << 8); }

}  // namespace

bool read_pe_layout(const Bytes& file, PeLayout* l) {
    if (file.size() < 64 || file[0] != 'M' || file[1] != 'Z') return false;
    u64 pe = get32(file, 60);
    // 248 is the 4-byte signature, the 20-byte file header and the 224-byte PE32 optional header,
    // so the fixed offsets below stay inside the file. The u64 sum cannot wrap.
    if (pe + 248 > file.size() || get32(file, pe) != 0x00004550) return false;
    l->pe_offset = static_cast<u32>(pe);
    l->section_count = get16(file, pe + 6);
    l->entry_rva = get32(file, pe + 40);
    l->image_base = get32(file, pe + 52);
    l->size_of_image = get32(file, pe + 80);
    // The section table follows the optional header, whose size the file header gives. Two entries
    // of 40 bytes must fit; when they do not, the layout is already partly filled, so use it only
    // after true.
    u64 sections = pe + 24 + get16(file, pe + 20);
    if (l->section_count < 2 || sections + 80 > file.size()) return false;
    for (int i = 0; i < 2; ++i) {
        l->section_size[i] = get32(file, sections + 40 * i + 8);
        l->section_va[i] = get32(file, sections + 40 * i + 12);
    }
    return true;
}

bool address_to_segment(const PeLayout& l, u32 address, u16* segment, u32* offset) {
    for (int i = 0; i < 2; ++i) {
        u32 start = l.image_base + l.section_va[i];
        // Testing the start first keeps the subtraction from wrapping. With base 0x400000 and a
        // first section at 0x1000 of size 0x200, 0x401010 gives 1:0x10, while 0x401200 is just
        // past its end.
        if (address >= start && address - start < l.section_size[i]) {
            *segment = static_cast<u16>(i + 1);
            *offset = address - start;
            return true;
        }
    }
    return false;
}

Bytes build_debug_trailer(const std::vector<TrailerName>& names, u16 language_size,
                          u16 segment_size) {
    Bytes globals;
    for (const TrailerName& n : names) {
        u64 at = globals.size();
        globals.resize(at + 10 + n.name.size());
        put32(globals, at, n.offset);
        put16(globals, at + 4, n.segment);
        put16(globals, at + 6, 0);  // module index
        globals[at + 8] = 0;        // kind
        // The length has one byte, so a name may have at most 255 characters.
        globals[at + 9] = static_cast<u8>(n.name.size());
        std::copy(n.name.begin(), n.name.end(), globals.begin() + static_cast<long>(at + 10));
    }
    const u32 kSectionHeader = 18;
    const u32 kAddressTable = 4;
    Bytes d(language_size + segment_size + kSectionHeader, 0);
    u64 section = language_size + segment_size;
    u32 global_offset = kSectionHeader;
    u32 address_offset = global_offset + static_cast<u32>(globals.size());
    d.insert(d.end(), globals.begin(), globals.end());
    d.resize(d.size() + kAddressTable, 0);
    // At least 64 bytes in all, header included.
    if (d.size() + 14 < 64) d.resize(64 - 14, 0);
    // Taken after the padding, which thus counts as part of the section. A single one-letter name
    // makes 49 bytes, padded to 50, and the section is 34 of them.
    u32 section_size = static_cast<u32>(d.size() - section);
    // These offsets count from the section's own start, not from the start of the trailer.
    put32(d, section, address_offset + kAddressTable);  // module table: empty, after the rest
    put32(d, section + 4, global_offset);
    put32(d, section + 8, address_offset);
    put32(d, section + 12, section_size);
    put16(d, section + 16, 0);
    u64 h = d.size();
    d.resize(h + 14, 0);
    put16(d, h, 0x8386);
    d[h + 2] = 3;  // version bytes, not read
    d[h + 3] = 0;
    put16(d, h + 6, language_size);
    put16(d, h + 8, segment_size);
    // The size covers the whole trailer with this header, as d has already grown by the 14 bytes:
    // 64 in the one-letter case.
    put32(d, h + 10, static_cast<u32>(d.size()));
    return d;
}
