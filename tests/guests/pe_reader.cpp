/*
 * Turns the bytes of a PE32 file into a PeFile, checking that a range lies in the buffer before
 * reading from it. pe_parse goes through the headers, the data directories and the section table,
 * then leaves the imports to parse_imports. That order is needed because pe_rva_to_offset maps
 * addresses through size_of_headers and the section list, which must be filled in first. Errors
 * come back as text, with "" for success, and after an error the PeFile keeps whatever had been
 * read by then.
 */
#include "tests/guests/pe_reader.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace {

constexpr u32 kMaxSections = 96;  // the Win32 loader's own limit
// This cap and the next end the walk through a table that has no terminating entry.
constexpr u32 kMaxImportedDlls = 1024;
constexpr u32 kMaxThunks = 65536;

// Comparing with what is left after offset avoids a sum that could wrap. For 100 bytes, offset 90
// with length 10 fits, and offset 101 is refused before the subtraction could go below zero.
bool in_file(const std::vector<u8>& bytes, u64 offset, u64 length) {
    return offset <= bytes.size() && length <= bytes.size() - offset;
}

// Little-endian, like get32. Neither checks the range, so callers do that first.
u16 get16(const std::vector<u8>& b, u64 at) { return static_cast<u16>(b[at] | b[at + 1] << 8); }

u32 get32(const std::vector<u8>& b, u64 at) {
    // Widened before the shift, since a byte promotes to int and 0x80 << 24 would reach its sign
    // bit.
    return static_cast<u32>(b[at]) | static_cast<u32>(b[at + 1]) << 8 |
           static_cast<u32>(b[at + 2]) << 16 | static_cast<u32>(b[at + 3]) << 24;
}

// A NUL-terminated string at an RVA; false when it runs off its section.
bool read_string(const PeFile& pe, const std::vector<u8>& b, u32 rva, std::string* out) {
    // The length is not known yet, so only the first byte is looked up; the loop then stops at the
    // end of the buffer.
    long at = pe_rva_to_offset(pe, b.size(), rva, 1);
    if (at < 0) return false;
    out->clear();
    for (u64 i = static_cast<u64>(at); i < b.size(); i++) {
        if (b[i] == 0) return true;
        // Tested after the NUL, so a string of exactly 4096 characters still passes.
        if (out->size() >= 4096) return false;
        out->push_back(static_cast<char>(b[i]));
    }
    return false;
}

// Two nested walks: 20-byte descriptors up to an empty one, and for each its 4-byte lookup entries
// up to a zero. A DLL is added only once its whole table has been read, so an error leaves just
// the DLLs before it.
std::string parse_imports(const std::vector<u8>& b, PeFile* pe) {
    const PeDirectory& dir = pe->directories[kPeDirImport];
    if (dir.rva == 0 && dir.size == 0) return "";
    for (u32 index = 0;; index++) {
        if (index == kMaxImportedDlls) return "import directory has no end";
        long at = pe_rva_to_offset(*pe, b.size(), dir.rva + index * 20, 20);
        if (at < 0) return "import descriptor outside the file";
        u32 lookup = get32(b, at);
        u32 name = get32(b, at + 12);
        u32 first_thunk = get32(b, at + 16);
        if (lookup == 0 && name == 0 && first_thunk == 0) return "";
        PeImportedDll dll;
        if (!read_string(*pe, b, name, &dll.name)) return "import DLL name outside the file";
        // Without a lookup table the address table holds the names until bound.
        u32 table = lookup ? lookup : first_thunk;
        for (u32 i = 0;; i++) {
            if (i == kMaxThunks) return "import lookup table has no end";
            long entry_at = pe_rva_to_offset(*pe, b.size(), table + i * 4, 4);
            if (entry_at < 0) return "import lookup table outside the file";
            u32 entry = get32(b, entry_at);
            if (entry == 0) break;
            // The top bit marks an import by ordinal, held in the low 16 bits: 0x80000011 is
            // ordinal 17.
            if (entry & 0x80000000u) {
                dll.ordinals.push_back(static_cast<u16>(entry));
                continue;
            }
            std::string function;
            // A 2-byte hint stands before the name.
            if (!read_string(*pe, b, entry + 2, &function)) return "import name outside the file";
            dll.functions.push_back(function);
        }
        pe->imports.push_back(dll);
    }
}

}  // namespace

// A file that cannot be opened gives an empty vector, the same as an empty file.
std::vector<u8> pe_read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<u8>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

long pe_rva_to_offset(const PeFile& pe, u64 file_size, u32 rva, u32 length) {
    u64 end = static_cast<u64>(rva) + length;
    // The headers are mapped at the start of the image as they lie in the file, so here the RVA is
    // the offset.
    if (end <= pe.size_of_headers) return end <= file_size ? static_cast<long>(rva) : -1;
    for (const PeSection& s : pe.sections) {
        if (rva < s.virtual_address) continue;
        u64 delta = rva - s.virtual_address;
        // Bytes past the raw data exist only in memory and have no file offset. Otherwise, with a
        // section at 0x2000 whose raw data is at 0x600, RVA 0x2010 gives 0x610.
        if (delta + length > s.raw_size) continue;
        u64 offset = s.raw_offset + delta;
        return offset + length <= file_size ? static_cast<long>(offset) : -1;
    }
    return -1;
}

std::string pe_parse(const std::vector<u8>& b, PeFile* pe) {
    *pe = PeFile{};
    // 64 bytes also cover the 4-byte read at 0x3C.
    if (!in_file(b, 0, 64)) return "shorter than a DOS header";
    if (b[0] != 'M' || b[1] != 'Z') return "no MZ signature";
    pe->header_offset = get32(b, 0x3C);
    u64 nt = pe->header_offset;
    if (!in_file(b, nt, 24)) return "PE header outside the file";
    if (std::memcmp(&b[nt], "PE\0\0", 4) != 0) return "no PE signature";
    pe->machine = get16(b, nt + 4);
    u32 section_count = get16(b, nt + 6);
    pe->timestamp = get32(b, nt + 8);
    u32 optional_size = get16(b, nt + 20);
    pe->characteristics = get16(b, nt + 22);

    u64 opt = nt + 24;
    // The fixed fields take 96 bytes, the last of them the directory count at 92, so the reads
    // below stay in range.
    if (optional_size < 96 || !in_file(b, opt, optional_size)) return "optional header too short";
    pe->magic = get16(b, opt);
    if (pe->magic != kPeMagicPe32) return "not a PE32 optional header";
    pe->entry_rva = get32(b, opt + 16);
    pe->image_base = get32(b, opt + 28);
    pe->section_alignment = get32(b, opt + 32);
    pe->file_alignment = get32(b, opt + 36);
    pe->size_of_image = get32(b, opt + 56);
    pe->size_of_headers = get32(b, opt + 60);
    pe->subsystem = get16(b, opt + 68);
    pe->dll_characteristics = get16(b, opt + 70);
    u32 directory_count = get32(b, opt + 92);
    // The count is limited first so that the product stays small: 16 directories need 96 + 128 =
    // 224 bytes.
    if (directory_count > 16 || 96 + directory_count * 8 > optional_size) {
        return "bad data directory count";
    }
    // Always 16 slots, so the kPeDir constants can index them; those the file does not declare
    // stay zero, which parse_imports takes as no imports.
    pe->directories.resize(16);
    for (u32 i = 0; i < directory_count; i++) {
        pe->directories[i] = {get32(b, opt + 96 + i * 8), get32(b, opt + 100 + i * 8)};
    }

    if (section_count > kMaxSections) return "too many sections";
    u64 table = opt + optional_size;
    if (!in_file(b, table, section_count * 40ull)) return "section table outside the file";
    for (u32 i = 0; i < section_count; i++) {
        u64 at = table + i * 40ull;
        PeSection s;
        const char* name = reinterpret_cast<const char*>(&b[at]);
        // An 8-character name fills its field and has no terminator.
        s.name.assign(name, strnlen(name, 8));
        s.virtual_size = get32(b, at + 8);
        s.virtual_address = get32(b, at + 12);
        s.raw_size = get32(b, at + 16);
        s.raw_offset = get32(b, at + 20);
        s.characteristics = get32(b, at + 36);
        // A section without raw data is let through whatever its offset says.
        if (s.raw_size && !in_file(b, s.raw_offset, s.raw_size)) {
            return "raw data of section " + s.name + " outside the file";
        }
        pe->sections.push_back(s);
    }
    return parse_imports(b, pe);
}
