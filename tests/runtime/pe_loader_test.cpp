/*
 * Checks that PE images are mapped, relocated and bound to their imports, and that damaged ones
 * are refused with an exact message. Most tests build a valid image in memory, patch or truncate
 * its bytes, pass it through load, and hand the resulting PeImage to bind when imports matter.
 * Results are judged by return code, by the whole captured stderr text and by words read back from
 * guest memory. Another group repeats the checks on real binaries whose paths are defined at build
 * time. Guest regions, registered shims and the list of asked names are shared by the whole
 * process.
 */
#include "runtime/pe_loader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "runtime/guest_memory.h"
#include "runtime/shim.h"
#include "tests/runtime/pe_builder.h"

namespace {

using namespace pe_builder;

// Outcome of one load attempt. The image starts zero-filled, and its fields mean something only
// when result is 0.
struct Load {
    int result;
    std::string log;
    PeImage image;
};

// Captures stderr around the loader call alone, so tests can compare the log as a whole. gtest
// allows one stderr capture at a time: a test that captures on its own must end that capture
// before it calls this or bind.
Load load(const Image& file, int mode, const char* label = "test.exe") {
    guest_memory_reserve();
    Load out{};
    testing::internal::CaptureStderr();
    out.result = pe_load_bytes(file.bytes.data(), file.bytes.size(), label, &out.image, mode);
    out.log = testing::internal::GetCapturedStderr();
    return out;
}

// Outcome of one binding pass. With result 0 every import got a value; otherwise result matches
// the unresolved count that the log's summary line prints.
struct Bind {
    int result;
    std::string log;
    PeBindCounts counts;
};

// Needs an image that load has already mapped, because the import tables are walked and the slots
// written in guest memory.
Bind bind(const PeImage& image, PeResolver resolver) {
    Bind out{};
    testing::internal::CaptureStderr();
    out.result = pe_bind_imports(image, resolver, &out.counts);
    out.log = testing::internal::GetCapturedStderr();
    return out;
}

// Serves only as a non-null function to register; these tests look at its thunk and do not run it.
void noop_shim() {}

// A resolver that answers a distinct thunk-like value for every name it is
// asked, and records the names in order.
std::vector<std::string> asked;
// The size is taken after the push, so the first name gets 0x7F100010 and the second 0x7F100020. A
// slot's value therefore tells which request filled it, provided the list was cleared before
// binding.
u32 recording_resolver(const char* name) {
    asked.push_back(name);
    return 0x7F100000 + 16 * static_cast<u32>(asked.size());
}

// Zero is the answer for a name that nothing serves.
u32 null_resolver(const char*) { return 0; }

TEST(PeLoad, MapsAValidImageAtItsPreferredBase) {
    Image file;
    Load l = load(file, kPeAtPreferredBase);
    ASSERT_EQ(l.result, 0) << l.log;
    EXPECT_EQ(l.log, "[pe] test.exe mapped at 0x00400000, span 0x5000\n");
    const PeImage& im = l.image;
    EXPECT_EQ(im.base, kImageBase);
    EXPECT_EQ(im.preferred_base, kImageBase);
    EXPECT_EQ(im.span, kSpan);
    EXPECT_EQ(im.entry, kImageBase + kEntryRva);
    EXPECT_EQ(im.import_rva, kImportRva);
    EXPECT_EQ(im.resource_rva, kResRva);
    EXPECT_EQ(im.resource_size, kResSize);
    EXPECT_EQ(im.timestamp, kTimestamp);
    EXPECT_EQ(guest_read16(im.base), 0x5A4D);
    EXPECT_STREQ(guest_str(im.base + 0x2310), "DSOUND.DLL");
    // Base and preferred base are equal, so the relocation delta is 0 and the word must still be
    // what the file holds.
    EXPECT_EQ(guest_read32(im.base + kSite0), kSite0Value)
        << "nothing to relocate at the preferred base";
}

TEST(PeLoad, SpanIsRoundedUpToAPage) {
    Image file;
    // 0x5000 - 0x123 is 0x4EDD, which must round up to the next 4 KB boundary, 0x5000.
    file.put32(kSizeOfImage, kSpan - 0x123);
    Load l = load(file, kPeAnywhere);
    ASSERT_EQ(l.result, 0) << l.log;
    EXPECT_EQ(l.image.span, kSpan);
}

// One way to break a valid file, and the message expected for it without its newline.
struct DamagedFile {
    const char* what;
    std::function<void(Image&)> damage;
    const char* line;
};

// Each case damages a fresh image in one respect, so the message shows which check caught it.
// Comparing the full log also proves that no second line follows the refusal.
TEST(PeLoad, RefusesDamagedFilesWithOneLineAndNothingMapped) {
    // Several values sit on a boundary. A PE32 NT header block takes 248 bytes, so a cut at kNt +
    // 247 is one byte short. An e_lfanew of 0xFFFFFF80 plus 248 wraps to 0x78 in 32 bits and would
    // look valid if the sum were not made wider. A SizeOfImage of 0xFFFFF001 rounds up to 2^32,
    // which is 0 in 32 bits.
    const DamagedFile cases[] = {
        {"63 bytes", [](Image& f) { f.truncate(63); }, "[pe] not MZ"},
        {"no MZ", [](Image& f) { f.put16(0, 0x4D5A); }, "[pe] not MZ"},
        {"cut inside the NT headers", [](Image& f) { f.truncate(kNt + 247); }, "[pe] bad e_lfanew"},
        {"e_lfanew 100 bytes before the end",
         [](Image& f) { f.put32(0x3C, static_cast<u32>(f.bytes.size() - 100)); },
         "[pe] bad e_lfanew"},
        {"e_lfanew past the end", [](Image& f) { f.put32(0x3C, 0x10000000); }, "[pe] bad e_lfanew"},
        {"e_lfanew that wraps in 32 bits", [](Image& f) { f.put32(0x3C, 0xFFFFFF80); },
         "[pe] bad e_lfanew"},
        {"no PE signature", [](Image& f) { f.put16(kNt, 0x4550 + 1); }, "[pe] not a PE32"},
        {"PE32+", [](Image& f) { f.put16(kMagic, 0x20B); }, "[pe] not a PE32"},
        {"SizeOfImage 0", [](Image& f) { f.put32(kSizeOfImage, 0); }, "[pe] bad headers"},
        {"SizeOfImage rounding past 4 GB", [](Image& f) { f.put32(kSizeOfImage, 0xFFFFF001); },
         "[pe] bad headers"},
        {"SizeOfHeaders past the file", [](Image& f) { f.put32(kSizeOfHeaders, 0x10000); },
         "[pe] bad headers"},
        {"SizeOfHeaders past the span",
         [](Image& f) {
             // Headers of 0x2000 bytes fit in the file but not in an image of 0x1000, so this
             // reaches the check against the span rather than the one against the file size.
             f.put32(kSizeOfImage, 0x1000);
             f.put32(kSizeOfHeaders, 0x2000);
         },
         "[pe] bad headers"},
        {"huge NumberOfSections", [](Image& f) { f.put16(kNumberOfSections, 0xFFFF); },
         "[pe] bad headers"},
        {"section table past the file", [](Image& f) { f.put16(kSizeOfOptionalHeader, 0xFFFF); },
         "[pe] bad headers"},
        {"section past the span", [](Image& f) { f.put32(section_header(3) + 12, 0x4800); },
         "[pe] a section lies outside the image"},
        {"last section cut short", [](Image& f) { f.truncate(kFileSize - 0x800); },
         "[pe] a section lies past the end of the file"},
        {"section data that starts past the file",
         [](Image& f) { f.put32(section_header(1) + 20, kFileSize); },
         "[pe] a section lies past the end of the file"},
        {"section data that wraps 2^32",
         [](Image& f) { f.put32(section_header(1) + 20, 0xFFFFF000); },
         "[pe] a section lies past the end of the file"},
        {"section address that wraps 2^32",
         [](Image& f) { f.put32(section_header(3) + 12, 0xFFFFF800); },
         "[pe] a section lies outside the image"},
        {"relocation directory past the image",
         [](Image& f) {
             // 0x4F00 + 0x200 is 0x5100, past the image end at 0x5000, although the directory
             // starts inside.
             f.put32(kRelocDir, 0x4F00);
             f.put32(kRelocDir + 4, 0x200);
         },
         "[pe] bad relocations"},
        {"relocation block of odd size", [](Image& f) { f.put32_rva(kRelocBlock1 + 4, 15); },
         "[pe] bad relocations"},
        {"relocation block past the directory",
         [](Image& f) { f.put32_rva(kRelocBlock2 + 4, 0x100); }, "[pe] bad relocations"},
        {"relocation site past the image",
         [](Image& f) {
             // The entry 0x3FFE is type 3 (HIGHLOW) with offset 0xFFE. On page 0x4800 the site is
             // 0x57FE, outside the image even though the page address is inside.
             f.put32_rva(kRelocBlock2, 0x4800);
             f.put16_rva(kRelocBlock2 + 8, 0x3FFE);
         },
         "[pe] bad relocations"},
        {"relocation page that wraps 2^32 back into the image",
         [](Image& f) {
             // 0xFFFFF800 + 0xFF0 wraps to 0x7F0, an address within the image. Checking just the
             // wrapped sum would accept it and patch a word in the wrong place.
             f.put32_rva(kRelocBlock2, 0xFFFFF800);
             f.put16_rva(kRelocBlock2 + 8, 0x3FF0);
         },
         "[pe] bad relocations"},
    };
    // The region count is read before load makes its own reservation, so guest memory has to exist
    // before the loop.
    guest_memory_reserve();
    for (const DamagedFile& c : cases) {
        SCOPED_TRACE(c.what);
        Image file;
        c.damage(file);
        const u32 regions = guest_region_count();
        // Loading anywhere keeps an occupied preferred base from being the reason for a refusal.
        Load l = load(file, kPeAnywhere);
        EXPECT_EQ(l.result, 1);
        EXPECT_EQ(l.log, std::string(c.line) + "\n");
        // A refusal must leave no region behind, including one made before a late check such as
        // the relocation walk failed.
        EXPECT_EQ(guest_region_count(), regions);
    }
}

TEST(PeLoad, ASectionCutOnlyInItsAlignmentPaddingLoads) {
    // Raw data beyond VirtualSize is padding: the file may end inside it.
    Image file;
    // Offset 8 of a section header is VirtualSize. With 0x800 there, the 0x800 bytes cut from the
    // file are all padding; the same cut without this change is refused as a section past the end
    // of the file.
    file.put32(section_header(3) + 8, 0x800);
    file.truncate(kFileSize - 0x800);
    Load l = load(file, kPeAtPreferredBase);
    ASSERT_EQ(l.result, 0) << l.log;
    u32 first_word = 0;
    std::memcpy(&first_word, file.bytes.data() + kHeadersSize + 0x3000, 4);
    // Guards the next comparison: if the word were 0, memory that was mapped but left unfilled
    // would pass too.
    EXPECT_NE(first_word, 0u);
    EXPECT_EQ(guest_read32(l.image.base + kRelocBlock1), first_word);
    pe_unload(l.image);
}

TEST(PeLoad, TheProgramsEntryPointMustBeCodeTheFileHolds) {
    // The accepted range is half-open: 0x4FFF, the last byte of section data, passes and 0x5000,
    // the image end, does not. The headers are mapped but belong to no section, so an entry point
    // there is refused as well.
    const struct {
        const char* what;
        u32 entry_rva;
        bool maps;
    } cases[] = {
        {"start of .text", kEntryRva, true},
        {"last byte of .reloc's data", 0x4FFF, true},
        {"0 (the headers)", 0, false},
        {"inside the headers", 0x10, false},
        {"the end of the image", kSpan, false},
        {"far past the image", 0xFFFFFFF0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Image file;
        // Offset 40 from the PE signature is AddressOfEntryPoint: 4 bytes of signature, 20 of file
        // header and 16 into the optional header.
        file.put32(kNt + 40, c.entry_rva);
        guest_memory_reserve();
        const u32 regions = guest_region_count();
        Load main = load(file, kPeAtPreferredBase);
        EXPECT_EQ(main.result, c.maps ? 0 : 1) << main.log;
        if (c.maps) {
            // Frees the preferred base, which the next case needs again.
            pe_unload(main.image);
        } else {
            EXPECT_EQ(main.log, "[pe] the entry point lies outside the file's sections\n");
            EXPECT_EQ(guest_region_count(), regions);
        }
        // A library's code is never run: its entry point is not looked at.
        Load library = load(file, kPeAnywhere);
        EXPECT_EQ(library.result, 0) << library.log;
        pe_unload(library.image);
    }
}

TEST(PeLoad, ARangeInUseOrABaseOffTheRegionGridIsNotMapped) {
    guest_memory_reserve();
    // Occupies the preferred base first. The test relies on this region surviving the
    // guest_memory_reserve call inside load.
    ASSERT_EQ(guest_region_alloc(0x00400000, 0x10000), 0x00400000u);
    const u32 regions = guest_region_count();
    Load taken = load(Image{}, kPeAtPreferredBase);
    EXPECT_EQ(taken.result, 1);
    EXPECT_EQ(taken.log, "[pe] map @ 0x00400000 failed (the range is in use)\n");

    Image off_grid;
    // Offset 52 is ImageBase. 0x00801000 is page-aligned but not a multiple of 64 KB, and it gets
    // the same message as an occupied range although nothing was placed there.
    off_grid.put32(kNt + 52, 0x00801000);
    Load l = load(off_grid, kPeAtPreferredBase);
    EXPECT_EQ(l.result, 1);
    EXPECT_EQ(l.log, "[pe] map @ 0x00801000 failed (the range is in use)\n");
    EXPECT_EQ(guest_region_count(), regions);
}

TEST(PeLoad, RelocationMovesEveryHighLowSiteAndNothingElse) {
    Load l = load(Image{}, kPeAnywhere);
    ASSERT_EQ(l.result, 0) << l.log;
    const u32 base = l.image.base;
    // If the image landed at its preferred base the delta would be 0, and the checks below would
    // pass without any relocation.
    ASSERT_NE(base, kImageBase);
    // Unsigned arithmetic wraps, so the delta also works when the image moves to a lower address.
    const u32 delta = base - kImageBase;
    EXPECT_EQ(l.image.preferred_base, kImageBase);
    EXPECT_EQ(l.image.entry, base + kEntryRva);
    EXPECT_EQ(guest_read32(base + kSite0), kSite0Value + delta);
    EXPECT_EQ(guest_read32(base + kSite1), kSite1Value + delta);
    EXPECT_EQ(guest_read32(base + kSite2), kSite2Value + delta);
    // These two words must keep their built value; a loader that added the delta for every
    // relocation type would change them.
    EXPECT_EQ(guest_read32(base + kAbsoluteWord), kOtherValue);
    EXPECT_EQ(guest_read32(base + kDir64Word), kOtherValue);
}

TEST(PeLoad, ARelocationBlockOfSizeZeroEndsTheWalk) {
    Image file;
    // A zero size cannot advance the walk to a next block. It counts as the end of the table, not
    // as damage: the first block's site is moved, the second block's is not, and the load
    // succeeds.
    file.put32_rva(kRelocBlock2 + 4, 0);
    Load l = load(file, kPeAnywhere);
    ASSERT_EQ(l.result, 0) << l.log;
    EXPECT_EQ(guest_read32(l.image.base + kSite0), kSite0Value + l.image.base - kImageBase);
    EXPECT_EQ(guest_read32(l.image.base + kSite2), kSite2Value);
}

TEST(PeLoad, UnreadableFiles) {
    PeImage image{};
    testing::internal::CaptureStderr();
    EXPECT_EQ(pe_load("/nonexistent/game.exe", &image, kPeAtPreferredBase), 1);
    // On Linux a directory can be opened for reading and fails only at the read, so this covers a
    // different failure from the missing file.
    EXPECT_EQ(pe_load("/tmp", &image, kPeAtPreferredBase), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[pe] cannot read /nonexistent/game.exe\n[pe] cannot read /tmp\n");
}

TEST(PeBind, DryRunListsWhatNoShimServesAndLeavesItsSlotZero) {
    static const ShimTable table[] = {{"GetTickCount", noop_shim}, {nullptr, nullptr}};
    shim_register_table(table);
    // Loaded at the preferred base so that the slots can be addressed as kImageBase plus an
    // offset.
    Load l = load(Image{}, kPeAtPreferredBase);
    ASSERT_EQ(l.result, 0);
    Bind b = bind(l.image, shim_thunk_by_name);
    EXPECT_EQ(b.result, 2);
    // A named import is reported with the DLL name as the image spells it, while an ordinal import
    // uses the lower-case form, which is also the name the resolver is asked for: DSOUND.DLL
    // becomes dsound.dll#1.
    EXPECT_EQ(b.log,
              "[pe] unresolved import X.DLL!Foo\n"
              "[pe] unresolved import dsound.dll#1\n"
              "[pe] bound 1 imports, 2 unresolved\n");
    EXPECT_EQ(guest_read32(kImageBase + kFooSlot), 0u);
    EXPECT_EQ(guest_read32(kImageBase + kOrdinalSlot), 0u);
    EXPECT_EQ(guest_read32(kImageBase + kTickSlot), shim_thunk_by_name("GetTickCount"));
    EXPECT_EQ(b.counts.bound, 1);
    EXPECT_EQ(b.counts.stubbed, 0);
}

TEST(PeBind, AsksForBareNamesAndLowerCaseOrdinalNames) {
    Image file;
    // The 100-letter DLL name must come back lower-cased and cut to 80 letters, still followed by
    // the full ordinal suffix.
    std::string long_dll(100, 'Q');
    file.put32_rva(kDescriptor1 + 12, 0x4800);
    file.put_text_rva(0x4800, long_dll.c_str());
    // The top bit marks an import by ordinal and the low 16 bits hold the number. The set bits
    // between them must be ignored, giving #7.
    file.put32_rva(kOrdinalLookup, 0xFFFF0007);
    Load l = load(file, kPeAtPreferredBase);
    ASSERT_EQ(l.result, 0);
    asked.clear();
    Bind b = bind(l.image, recording_resolver);
    EXPECT_EQ(b.result, 0);
    const std::vector<std::string> expected = {"Foo", std::string(80, 'q') + "#7", "GetTickCount"};
    EXPECT_EQ(asked, expected);
    EXPECT_EQ(guest_read32(kImageBase + kFooSlot), 0x7F100010u);
    EXPECT_EQ(guest_read32(kImageBase + kOrdinalSlot), 0x7F100020u);
    EXPECT_EQ(guest_read32(kImageBase + kTickSlot), 0x7F100030u);
    EXPECT_EQ(b.log, "[pe] bound 3 imports, 0 unresolved\n");
}

TEST(PeBind, CountsTheImportsBoundToTheStoppingStub) {
    static const ShimTable table[] = {{"GetTickCount", noop_shim}, {nullptr, nullptr}};
    shim_register_table(table);
    Load first = load(Image{}, kPeAtPreferredBase);
    ASSERT_EQ(first.result, 0);
    Bind b = bind(first.image, shim_bind_or_stub);
    EXPECT_EQ(b.result, 0);
    EXPECT_EQ(b.log, "[pe] bound 3 imports, 0 unresolved\n");
    // Stubs count as bound, so 3 bound includes the 2 stubbed ones and leaves nothing unresolved.
    EXPECT_EQ(b.counts.bound, 3);
    EXPECT_EQ(b.counts.unresolved, 0);
    EXPECT_EQ(b.counts.stubbed, 2);
    EXPECT_TRUE(shim_thunk_is_stub(guest_read32(kImageBase + kFooSlot)));
    EXPECT_FALSE(shim_thunk_is_stub(guest_read32(kImageBase + kTickSlot)));

    // A second image with the same unknown names binds to the stubs the first
    // binding registered; they are still stubs.
    Load second = load(Image{}, kPeAnywhere);
    ASSERT_EQ(second.result, 0);
    Bind again = bind(second.image, shim_bind_or_stub);
    EXPECT_EQ(again.counts.stubbed, 2);
    EXPECT_EQ(guest_read32(second.image.base + kFooSlot), guest_read32(kImageBase + kFooSlot));
}

TEST(PeBind, AnImageWithoutImportsPrintsNothing) {
    Image file;
    // An import directory address of 0 means the image has no imports; even the summary line is
    // left out.
    file.put32(kImportDir, 0);
    Load l = load(file, kPeAnywhere);
    ASSERT_EQ(l.result, 0);
    // Any name looked up by mistake would come back unresolved and show in both the result and the
    // log.
    Bind b = bind(l.image, null_resolver);
    EXPECT_EQ(b.result, 0);
    EXPECT_EQ(b.log, "");
}

struct DamagedImports {
    const char* what;
    std::function<void(Image&)> damage;
    int resolved_before;  // imports the walk got through before the damage
};

// Import damage does not stop the load, so each image is mapped first. The binder must then check
// every table address against the span before it reads or writes there.
TEST(PeBind, DamagedImportTablesAreReportedNotFollowed) {
    const DamagedImports cases[] = {
        {"directory past the image", [](Image& f) { f.put32(kImportDir, 0x4FF0); }, 0},
        {"directory far outside", [](Image& f) { f.put32(kImportDir, 0xFFFFFFF0); }, 0},
        {"descriptors run off the image end",
         [](Image& f) {
             // A descriptor takes 20 bytes, so one at 0x4FEC ends exactly at 0x5000. It is
             // complete and its import is bound; the terminating descriptor that should follow
             // would lie outside.
             f.put32(kImportDir, 0x4FEC);
             f.put32_rva(0x4FEC, kFooLookup);
             f.put32_rva(0x4FEC + 12, 0x2300);
             f.put32_rva(0x4FEC + 16, kFooSlot);
         },
         1},
        {"DLL name outside", [](Image& f) { f.put32_rva(kDescriptor0 + 12, 0x6000); }, 0},
        {"DLL name unterminated at the image end",
         [](Image& f) {
             // Fills the tail of the image with letters so that the name meets no zero byte before
             // the image ends.
             for (u32 rva = 0x4F00; rva < kSpan; rva += 4) f.put32_rva(rva, 0x41414141);
             f.put32_rva(kDescriptor0 + 12, 0x4F00);
         },
         0},
        {"lookup table outside", [](Image& f) { f.put32_rva(kDescriptor0, 0x7000); }, 0},
        {"address table at the image end", [](Image& f) { f.put32_rva(kDescriptor0 + 16, 0x4FFE); },
         0},
        {"FirstThunk 0", [](Image& f) { f.put32_rva(kDescriptor0 + 16, 0); }, 0},
        {"hint/name outside", [](Image& f) { f.put32_rva(kFooLookup, 0x00100000); }, 0},
        {"hint/name at the last byte", [](Image& f) { f.put32_rva(kFooLookup, kSpan - 1); }, 0},
        {"lookup list runs off the image",
         [](Image& f) {
             // Two ordinal entries fill the last 8 bytes of the image and leave no room for a
             // terminator. Both are resolved before the third read would leave the image.
             f.put32_rva(kDescriptor0, 0x4FF8);
             f.put32_rva(0x4FF8, 0x80000005);
             f.put32_rva(0x4FFC, 0x80000006);
         },
         2},
    };
    for (const DamagedImports& c : cases) {
        SCOPED_TRACE(c.what);
        Image file;
        c.damage(file);
        Load l = load(file, kPeAnywhere);
        ASSERT_EQ(l.result, 0) << l.log;
        asked.clear();
        Bind b = bind(l.image, recording_resolver);
        // Damage ends the walk and counts as one unresolved import, however many entries were
        // still to come.
        EXPECT_EQ(b.result, 1);
        EXPECT_EQ(b.counts.bound, c.resolved_before);
        EXPECT_EQ(b.log, "[pe] bad imports\n[pe] bound " + std::to_string(c.resolved_before) +
                             " imports, 1 unresolved\n");
        pe_unload(l.image);
    }
}

#if defined(GUEST_LOADER_IMPORTS_PATH) && defined(GUEST_LOADER_RELOC_PATH)

// Yields an empty vector when the file cannot be opened; the tag search on it then finds nothing
// and the caller's assertion fails.
std::vector<u8> read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Offsets of the aligned words of the image that equal value.
std::vector<u32> words_equal(const PeImage& image, u32 value) {
    std::vector<u32> at;
    for (u32 off = 0; off + 4 <= image.span; off += 4)
        if (guest_read32(image.base + off) == value) at.push_back(off);
    return at;
}

TEST(PeGuest, AnExeImportsByNameAndByOrdinal) {
    guest_memory_reserve();
    PeImage image{};
    testing::internal::CaptureStderr();
    ASSERT_EQ(pe_load_main(GUEST_LOADER_IMPORTS_PATH, &image), 0);
    EXPECT_EQ(
        testing::internal::GetCapturedStderr(),
        std::string("[pe] ") + GUEST_LOADER_IMPORTS_PATH + " mapped at 0x00400000, span 0x" +
            [&] {
                // The span depends on how the executable was linked, so the expected text is built
                // from the loaded value.
                char hex[16];
                std::snprintf(hex, sizeof hex, "%X", image.span);
                return std::string(hex);
            }() +
            "\n");
    EXPECT_GT(image.entry, image.base);
    EXPECT_LT(image.entry, image.base + image.span);

    asked.clear();
    Bind b = bind(image, recording_resolver);
    EXPECT_EQ(b.result, 0);
    const std::vector<std::string> expected = {"ExitProcess", "GetTickCount", "loader_ord.dll#1",
                                               "ord_named", "loader_ord.dll#2"};
    EXPECT_EQ(asked, expected);
    // Each resolver answer is unique, so scanning the image for it finds the written slot without
    // knowing the import layout. Counting from 1 matches the resolver, whose first answer is
    // 0x7F100010.
    for (u32 k = 1; k <= asked.size(); ++k)
        EXPECT_EQ(words_equal(image, 0x7F100000 + 16 * k).size(), 1u)
            << asked[k - 1] << " is written to exactly one slot";
}

TEST(PeGuest, DryRunOfARealExe) {
    static const ShimTable table[] = {
        {"GetTickCount", noop_shim}, {"loader_ord.dll#1", noop_shim}, {nullptr, nullptr}};
    shim_register_table(table);
    guest_memory_reserve();
    PeImage image{};
    testing::internal::CaptureStderr();
    ASSERT_EQ(pe_load_main(GUEST_LOADER_IMPORTS_PATH, &image), 0);
    // Ends the capture and drops the load message, so that bind can start a capture of its own.
    testing::internal::GetCapturedStderr();
    Bind b = bind(image, shim_thunk_by_name);
    EXPECT_EQ(b.result, 3);
    EXPECT_EQ(b.log,
              "[pe] unresolved import KERNEL32.dll!ExitProcess\n"
              "[pe] unresolved import loader_ord.dll!ord_named\n"
              "[pe] unresolved import loader_ord.dll#2\n"
              "[pe] bound 2 imports, 3 unresolved\n");
}

TEST(PeGuest, ADllLinkedAtATakenBaseIsRelocated) {
    guest_memory_reserve();
    ASSERT_EQ(guest_region_alloc(0x00400000, 0x10000), 0x00400000u);
    PeImage image{};
    testing::internal::CaptureStderr();
    // The same file on the same occupied base: loading it as the main program fails, while loading
    // it as a library moves it.
    EXPECT_EQ(pe_load_main(GUEST_LOADER_RELOC_PATH, &image), 1);
    ASSERT_EQ(pe_load_library(GUEST_LOADER_RELOC_PATH, &image), 0);
    const std::string log = testing::internal::GetCapturedStderr();
    // Only the refusal is compared; the library's own message contains a base chosen at run time.
    EXPECT_EQ(log.substr(0, log.find('\n')), "[pe] map @ 0x00400000 failed (the range is in use)");
    EXPECT_EQ(image.preferred_base, 0x00400000u);
    ASSERT_NE(image.base, 0x00400000u);

    const u8* at = guest_ptr(image.base);
    const u8* end = at + image.span;
    // The tag is matched as 8 bytes, seven letters and the terminating zero.
    const u8* table = std::search(at, end, "RELOCTB", "RELOCTB" + 8);
    ASSERT_NE(table, end) << "the pointer table is in the image";
    // Subtracting the host address of guest address 0 turns the host pointer into a guest address.
    const u32 t = static_cast<u32>(table - guest_ptr(0));
    const u32 count = guest_read32(t + 8);
    ASSERT_EQ(count, 6u);
    for (u32 i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        // After the tag come the count at +8, the pointers from +12 and then one expected value
        // per pointer. With 6 pointers the values start at +36.
        const u32 pointer = guest_read32(t + 12 + 4 * i);
        const u32 value = guest_read32(t + 12 + 4 * count + 4 * i);
        ASSERT_GE(pointer, image.base);
        ASSERT_LT(pointer, image.base + image.span);
        // A value of 0 means there is no number to compare for this pointer; entry 3, for one,
        // points to text and is checked below.
        if (value) {
            EXPECT_EQ(guest_read32(pointer), value);
        }
    }
    EXPECT_STREQ(guest_str(guest_read32(t + 12 + 4 * 3)), "reloc text");

    // The file's own words differ from the image's by the delta at each site.
    const std::vector<u8> file = read_file(GUEST_LOADER_RELOC_PATH);
    const u8* in_file =
        std::search(file.data(), file.data() + file.size(), "RELOCTB", "RELOCTB" + 8);
    ASSERT_NE(in_file, file.data() + file.size());
    for (u32 i = 0; i < count; ++i) {
        u32 original;
        // The table may lie at any offset in the file, so the word is copied instead of read
        // through a possibly misaligned pointer.
        std::memcpy(&original, in_file + 12 + 4 * i, 4);
        EXPECT_EQ(guest_read32(t + 12 + 4 * i) - original, image.base - image.preferred_base);
    }
}

#endif

}  // namespace
