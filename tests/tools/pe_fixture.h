// Test files made from real guest executables: Watcom debug trailers appended
// to them, PE fields patched, sizes padded.
#pragma once

#include <string>
#include <vector>

#include "runtime/types.h"

using Bytes = std::vector<u8>;

bool read_file(const std::string& path, Bytes* out);
bool write_file(const std::string& path, const Bytes& data, bool executable = false);

struct PeLayout {
    u32 pe_offset;
    u32 image_base;
    u32 entry_rva;
    u32 size_of_image;
    u16 section_count;
    u32 section_va[2];    // the first two sections: segments 1 and 2
    u32 section_size[2];  // their VirtualSize
};

bool read_pe_layout(const Bytes& file, PeLayout* layout);
// Segment (1 or 2) and offset of a guest address in the first two sections.
bool address_to_segment(const PeLayout& layout, u32 address, u16* segment, u32* offset);

struct TrailerName {
    std::string name;
    u16 segment;
    u32 offset;
};

// Watcom debug information: language and segment tables of the given sizes,
// one section header, the global table of the names, a small address table
// and the 14-byte header that ends the file.
Bytes build_debug_trailer(const std::vector<TrailerName>& names, u16 language_size = 8,
                          u16 segment_size = 8);

void put16(Bytes& b, u64 at, u16 v);
void put32(Bytes& b, u64 at, u32 v);
u32 get32(const Bytes& b, u64 at);
