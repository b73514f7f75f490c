// A small valid PE32 image made in memory, for tests that break one field.
//
// Four sections of 0x1000 bytes each, raw data at file 0x400 + 0x1000 x i:
//   .text  0x1000  words at 0x1000, 0x1008 and 0x1100 are relocation sites
//   .idata 0x2000  X.DLL!Foo by name, DSOUND.DLL ordinal 1, KERNEL32.dll!GetTickCount
//                  (the last without an OriginalFirstThunk)
//   .rsrc  0x3000  the directory described at kRes* below
//   .reloc 0x4000  two blocks for page 0x1000
#pragma once

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/types.h"

namespace pe_builder {

constexpr u32 kImageBase = 0x00400000;
// One 0x1000 page for the headers plus four sections of 0x1000 each.
constexpr u32 kSpan = 0x5000;
constexpr u32 kEntryRva = 0x1000;
constexpr u32 kTimestamp = 0x12345678;
constexpr u32 kNt = 0x80;  // e_lfanew
// The 24 bytes are the PE signature (4) and the file header (20); 224 is the optional header. The
// table starts at 0x178.
constexpr u32 kSectionTable = kNt + 24 + 224;
constexpr u32 kSectionCount = 4;
// The four section headers end at 0x178 + 160 = 0x218, so they fit. This is also the file offset
// of the first section's raw data.
constexpr u32 kHeadersSize = 0x400;
constexpr u32 kFileSize = kHeadersSize + 0x1000 * kSectionCount;

// NT header fields.
constexpr u32 kNumberOfSections = kNt + 6;
constexpr u32 kSizeOfOptionalHeader = kNt + 20;
constexpr u32 kMagic = kNt + 24;
constexpr u32 kSizeOfImage = kNt + 80;
constexpr u32 kSizeOfHeaders = kNt + 84;
// The directories start 120 bytes after kNt and take 8 bytes each: imports are entry 1 (128),
// resources entry 2 (136) and relocations entry 5 (160).
constexpr u32 kImportDir = kNt + 128;
constexpr u32 kResourceDir = kNt + 136;
constexpr u32 kRelocDir = kNt + 160;

// Headers are 40 bytes apart, so .idata has its header at 0x178 + 0x28 = 0x1A0.
inline u32 section_header(u32 i) { return kSectionTable + 40 * i; }

// Relocation sites, their values at the preferred base, and words that
// entries of other types name (they must stay as they are).
constexpr u32 kSite0 = 0x1000, kSite0Value = 0x00401234;
constexpr u32 kSite1 = 0x1008, kSite1Value = 0x00402000;
constexpr u32 kSite2 = 0x1100, kSite2Value = 0x00403000;
constexpr u32 kAbsoluteWord = 0x1010, kDir64Word = 0x1018, kOtherValue = 0x00405555;
constexpr u32 kRelocRva = 0x4000;
constexpr u32 kRelocBlock1 = 0x4000, kRelocBlock2 = 0x4010;
// The two block sizes added together, 16 + 12 = 28. Changing the entries of a block means changing
// its size field and this total.
constexpr u32 kRelocSize = 0x1C;

constexpr u32 kImportRva = 0x2000;
// Import descriptors are 20 (0x14) bytes apart. The zeros after the third one, at 0x203C, end the
// list.
constexpr u32 kDescriptor0 = 0x2000, kDescriptor1 = 0x2014, kDescriptor2 = 0x2028;
constexpr u32 kFooLookup = 0x2100, kFooSlot = 0x2200;
constexpr u32 kOrdinalLookup = 0x2120, kOrdinalSlot = 0x2220;
constexpr u32 kTickSlot = 0x2240;
constexpr u32 kFooHintName = 0x2400, kTickHintName = 0x2410;

// Resource directory offsets (from its root at 0x3000).
constexpr u32 kResRva = 0x3000;
// Reaches past the string block at 0x400, the last item in the section.
constexpr u32 kResSize = 0x500;
constexpr u32 kResRootEntries = 0x10;
constexpr u32 kResNamedTypeDir = 0x40, kResDialogDir = 0x80, kResStringDir = 0xC0;
constexpr u32 kResNamedLang = 0x100, kResDialogLang = 0x120, kResStringLang = 0x140;
constexpr u32 kResNamedData = 0x180, kResDialogData = 0x190, kResStringData = 0x1A0;
constexpr u32 kResTypeName = 0x200, kResItemName = 0x210;
constexpr u32 kResNamedBytes = 0x300, kResDialogBytes = 0x320, kResStringBlock = 0x400;
// In an entry's Name this bit marks an offset to a string instead of an id; in OffsetToData it
// marks another directory instead of a data entry.
constexpr u32 kSubdir = 0x80000000;
constexpr char kNamedDataText[] = "named data!";
constexpr u32 kDialogId = 101;

// The buffer is public and the put functions work on a finished image, so a test can build a valid
// one and then overwrite a single field.
struct Image {
    std::vector<u8> bytes;

    // The buffer starts as zeros, and build() relies on that: terminators, unused fields and
    // import hints are not written.
    Image() : bytes(kFileSize, 0) { build(); }

    // The bytes [offset, offset + n) of the file; throws when they are not in it.
    u8* span(u64 offset, u64 n) {
        if (offset + n > bytes.size()) throw std::out_of_range("pe_builder offset");
        return bytes.data() + offset;
    }
    // memcpy allows any alignment. The value is stored in host byte order, so the image is correct
    // only on a little-endian host.
    void put16(u64 at, u16 v) { std::memcpy(span(at, 2), &v, 2); }
    void put32(u64 at, u32 v) { std::memcpy(span(at, 4), &v, 4); }
    u32 get32(u64 at) {
        u32 v;
        std::memcpy(&v, span(at, 4), 4);
        return v;
    }
    // Takes addresses from 0x1000 up. One formula serves all four sections because raw and virtual
    // sizes are equal: 0x2000 maps to file offset 0x1400.
    static u64 file_of(u32 rva) { return kHeadersSize + (rva - 0x1000); }
    void put16_rva(u32 rva, u16 v) { put16(file_of(rva), v); }
    void put32_rva(u32 rva, u32 v) { put32(file_of(rva), v); }
    void put_text_rva(u32 rva, const char* text) {
        std::memcpy(span(file_of(rva), std::strlen(text) + 1), text, std::strlen(text) + 1);
    }
    void put_res16(u32 offset, u16 v) { put16_rva(kResRva + offset, v); }
    void put_res32(u32 offset, u32 v) { put32_rva(kResRva + offset, v); }
    // A resource directory table with its entries {Name, OffsetToData}.
    void put_res_dir(u32 offset, u16 named, u16 ids, std::vector<std::pair<u32, u32>> entries) {
        put_res16(offset + 12, named);
        put_res16(offset + 14, ids);
        for (size_t i = 0; i < entries.size(); ++i) {
            // Entries follow the 16-byte table header and take 8 bytes each, so entry 1 has its
            // Name at offset + 24 and its target at offset + 28.
            put_res32(offset + 16 + 8 * static_cast<u32>(i), entries[i].first);
            put_res32(offset + 20 + 8 * static_cast<u32>(i), entries[i].second);
        }
    }
    // Writes a length in units and then the text with no terminator. Directory names and
    // string-table entries share this form; an empty string is just a zero length.
    void put_res_string(u32 offset, const std::u16string& text) {
        put_res16(offset, static_cast<u16>(text.size()));
        for (size_t i = 0; i < text.size(); ++i)
            put_res16(offset + 2 + 2 * static_cast<u32>(i), static_cast<u16>(text[i]));
    }
    // The data is located by its RVA in the image, while the directory links are offsets from the
    // resource root.
    void put_res_data_entry(u32 offset, u32 rva, u32 size) {
        put_res32(offset, rva);
        put_res32(offset + 4, size);
    }
    // Later writes past the new end throw, since span() checks the current size. A larger size
    // extends the file with zeros.
    void truncate(u64 size) { bytes.resize(size); }

private:
    void build() {
        bytes[0] = 'M';
        bytes[1] = 'Z';
        put32(0x3C, kNt);
        std::memcpy(&bytes[kNt], "PE\0\0", 4);
        put16(kNt + 4, 0x14C);
        put16(kNumberOfSections, kSectionCount);
        put32(kNt + 8, kTimestamp);
        put16(kSizeOfOptionalHeader, 224);
        put16(kNt + 22, 0x0102);
        put16(kMagic, 0x10B);
        put32(kNt + 40, kEntryRva);
        put32(kNt + 52, kImageBase);
        // Section and file alignment. Section addresses are multiples of 0x1000, and raw offsets
        // from 0x400 up are multiples of 0x200.
        put32(kNt + 56, 0x1000);
        put32(kNt + 60, 0x200);
        put32(kSizeOfImage, kSpan);
        put32(kSizeOfHeaders, kHeadersSize);
        put16(kNt + 92, 3);
        // Sixteen directories of 8 bytes after the 96 fixed bytes give the 224 declared as the
        // optional header's size.
        put32(kNt + 116, 16);
        put32(kImportDir, kImportRva);
        // Covers the three descriptors of 20 bytes but not the zero one that follows.
        put32(kImportDir + 4, 60);
        put32(kResourceDir, kResRva);
        put32(kResourceDir + 4, kResSize);
        put32(kRelocDir, kRelocRva);
        put32(kRelocDir + 4, kRelocSize);

        const char* names[kSectionCount] = {".text", ".idata", ".rsrc", ".reloc"};
        for (u32 i = 0; i < kSectionCount; ++i) {
            const u32 h = section_header(i);
            // Copies the name without a terminator; the zeroed buffer pads the 8-byte field.
            std::memcpy(&bytes[h], names[i], std::strlen(names[i]));
            put32(h + 8, 0x1000);
            put32(h + 12, 0x1000 * (i + 1));
            put32(h + 16, 0x1000);
            // For i = 2, .rsrc has address 0x3000 and raw data at 0x2400. file_of() depends on
            // this layout.
            put32(h + 20, kHeadersSize + 0x1000 * i);
        }

        put32_rva(kSite0, kSite0Value);
        put32_rva(kSite1, kSite1Value);
        put32_rva(kSite2, kSite2Value);
        put32_rva(kAbsoluteWord, kOtherValue);
        put32_rva(kDir64Word, kOtherValue);
        put32_rva(kRelocBlock1, 0x1000);
        put32_rva(kRelocBlock1 + 4, 16);
        // The top 4 bits are the type and the low 12 the offset in the page, so kSite1 becomes
        // 0x3008. Type 3 asks for a 32-bit fix-up.
        put16_rva(kRelocBlock1 + 8, 0x3000 | (kSite0 & 0xFFF));
        put16_rva(kRelocBlock1 + 10, 0x3000 | (kSite1 & 0xFFF));
        // Types 0 and 10 point at real words holding kOtherValue, so a loader that ignored the
        // type would visibly change them.
        put16_rva(kRelocBlock1 + 12, 0x0000 | (kAbsoluteWord & 0xFFF));
        put16_rva(kRelocBlock1 + 14, 0xA000 | (kDir64Word & 0xFFF));
        put32_rva(kRelocBlock2, 0x1000);
        put32_rva(kRelocBlock2 + 4, 12);
        put16_rva(kRelocBlock2 + 8, 0x3000 | (kSite2 & 0xFFF));
        // A type 0 entry pads the block to 12 bytes, a multiple of 4.
        put16_rva(kRelocBlock2 + 10, 0);

        put32_rva(kDescriptor0, kFooLookup);
        put32_rva(kDescriptor0 + 12, 0x2300);
        put32_rva(kDescriptor0 + 16, kFooSlot);
        put_text_rva(0x2300, "X.DLL");
        // The lookup entry and the slot hold the same value until a loader replaces the slot with
        // an address.
        put32_rva(kFooLookup, kFooHintName);
        put32_rva(kFooSlot, kFooHintName);
        // The name follows a 2-byte hint, which stays zero.
        put_text_rva(kFooHintName + 2, "Foo");
        put32_rva(kDescriptor1, kOrdinalLookup);
        put32_rva(kDescriptor1 + 12, 0x2310);
        put32_rva(kDescriptor1 + 16, kOrdinalSlot);
        put_text_rva(0x2310, "DSOUND.DLL");
        // The high bit marks an import by ordinal; the low bits give ordinal 1.
        put32_rva(kOrdinalLookup, 0x80000001);
        put32_rva(kOrdinalSlot, 0x80000001);
        // The lookup field at offset 0 stays zero, so a reader has to find this import's name
        // through the slot table.
        put32_rva(kDescriptor2 + 12, 0x2320);
        put32_rva(kDescriptor2 + 16, kTickSlot);
        put_text_rva(0x2320, "KERNEL32.dll");
        put32_rva(kTickSlot, kTickHintName);
        put_text_rva(kTickHintName + 2, "GetTickCount");

        // The levels run type, item, language. The three language tables lack kSubdir in their
        // targets, which makes those the data entries.
        put_res_dir(0, 1, 2,
                    {{kSubdir | kResTypeName, kSubdir | kResNamedTypeDir},
                     {5, kSubdir | kResDialogDir},
                     {6, kSubdir | kResStringDir}});
        put_res_dir(kResNamedTypeDir, 1, 0, {{kSubdir | kResItemName, kSubdir | kResNamedLang}});
        put_res_dir(kResDialogDir, 0, 1, {{kDialogId, kSubdir | kResDialogLang}});
        // Block 3 covers ids from (3 - 1) * 16 = 32.
        put_res_dir(kResStringDir, 0, 1, {{3, kSubdir | kResStringLang}});
        put_res_dir(kResNamedLang, 0, 1, {{0x409, kResNamedData}});
        put_res_dir(kResDialogLang, 0, 1, {{0x409, kResDialogData}});
        put_res_dir(kResStringLang, 0, 1, {{0x409, kResStringData}});
        put_res_string(kResTypeName, u"MiXeD");
        put_res_string(kResItemName, u"LeVeL_One");
        put_res_data_entry(kResNamedData, kResRva + kResNamedBytes, sizeof kNamedDataText);
        // The 8 dialog bytes are left as zeros.
        put_res_data_entry(kResDialogData, kResRva + kResDialogBytes, 8);
        std::memcpy(span(file_of(kResRva + kResNamedBytes), sizeof kNamedDataText), kNamedDataText,
                    sizeof kNamedDataText);
        // Block 3 holds ids 32 to 47: "zero" (32), two empty ones, then 35.
        u32 at = kResStringBlock;
        // The twelve strings not listed are empty but still take a length word each.
        const std::u16string strings[16] = {u"zero", u"", u"", u"x\u263Ay"};
        for (const std::u16string& s : strings) {
            put_res_string(at, s);
            at += 2 + 2 * static_cast<u32>(s.size());
        }
        // Written after the loop because the size is known only then: 16 length words plus 7 units
        // make 46 bytes.
        put_res_data_entry(kResStringData, kResRva + kResStringBlock, at - kResStringBlock);
    }
};

}  // namespace pe_builder
