// A small, strict reader of 32-bit PE files for checking the guests we build.
// Test-only: it knows nothing of loading, and trusts nothing in the file.
#pragma once

#include <string>
#include <vector>

#include "runtime/types.h"

struct PeSection {
    std::string name;
    u32 virtual_size = 0;
    u32 virtual_address = 0;
    u32 raw_size = 0;
    u32 raw_offset = 0;
    u32 characteristics = 0;
};

struct PeImportedDll {
    std::string name;
    std::vector<std::string> functions;  // imported by name
    std::vector<u16> ordinals;           // imported by ordinal
};

struct PeDirectory {
    u32 rva = 0;
    u32 size = 0;
};

struct PeFile {
    u32 header_offset = 0;  // e_lfanew
    u16 machine = 0;
    u16 characteristics = 0;
    u32 timestamp = 0;
    u16 magic = 0;
    u32 entry_rva = 0;
    u32 image_base = 0;
    u32 section_alignment = 0;
    u32 file_alignment = 0;
    u32 size_of_image = 0;
    u32 size_of_headers = 0;
    u16 subsystem = 0;
    u16 dll_characteristics = 0;
    std::vector<PeDirectory> directories;
    std::vector<PeSection> sections;
    std::vector<PeImportedDll> imports;
};

constexpr u16 kPeMachineI386 = 0x14C;
constexpr u16 kPeMagicPe32 = 0x10B;
constexpr u16 kPeSubsystemGui = 2;
constexpr u16 kPeSubsystemConsole = 3;
constexpr u16 kPeFileRelocsStripped = 0x0001;
constexpr u16 kPeFileExecutable = 0x0002;
constexpr u16 kPeFile32Bit = 0x0100;
constexpr u16 kPeFileDll = 0x2000;
constexpr u32 kPeScnCode = 0x00000020;
constexpr u32 kPeScnExecute = 0x20000000;
constexpr int kPeDirImport = 1;
constexpr int kPeDirBaseReloc = 5;

std::vector<u8> pe_read_file(const std::string& path);

// Parses headers, sections and the import directory. Answers "" on success,
// otherwise what is wrong with the file.
std::string pe_parse(const std::vector<u8>& bytes, PeFile* pe);

// The file offset of an RVA with at least `length` bytes behind it in the
// file, or -1.
long pe_rva_to_offset(const PeFile& pe, u64 file_size, u32 rva, u32 length);
