// The guests are built with a cross toolchain and no C runtime; these checks
// catch a toolchain or flag change that would hand the loader something else.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>

#include "tests/guests/pe_reader.h"

namespace {

// Lowers ASCII letters so DLL names compare without regard to case.
std::string lower(std::string s) {
    // Going through unsigned char matters: tolower is undefined for a negative value other than
    // EOF, and a plain char above 0x7F may be negative.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Rounds up by adding alignment - 1 and clearing the low bits, which works only when alignment is
// a power of two. With 0x1000, 0x1234 becomes 0x2233 and then 0x2000, while 0x2000 stays as it is.
u32 align_up(u32 value, u32 alignment) { return (value + alignment - 1) & ~(alignment - 1); }

// Reads and parses the guest afresh for each test. A fatal failure in SetUp keeps the test body
// from running, so the bodies may rely on a parsed pe_ with its 16 directory slots.
class TrivialGuest : public ::testing::Test {
protected:
    void SetUp() override {
        bytes_ = pe_read_file(GUEST_TRIVIAL_PATH);
        ASSERT_FALSE(bytes_.empty()) << "cannot read " << GUEST_TRIVIAL_PATH;
        std::string error = pe_parse(bytes_, &pe_);
        ASSERT_EQ(error, "");
    }

    // Kept beside the parsed form because the tests also need the file size, the raw text and a
    // sound original to damage.
    std::vector<u8> bytes_;
    PeFile pe_;
};

TEST_F(TrivialGuest, HeadersDescribeA32BitConsoleExecutableAtItsUsualBase) {
    EXPECT_EQ(pe_.machine, kPeMachineI386);
    EXPECT_EQ(pe_.magic, kPeMagicPe32);
    EXPECT_EQ(pe_.subsystem, kPeSubsystemConsole);
    EXPECT_EQ(pe_.image_base, 0x00400000u);
    EXPECT_TRUE(pe_.characteristics & kPeFileExecutable);
    EXPECT_TRUE(pe_.characteristics & kPeFile32Bit);
    EXPECT_FALSE(pe_.characteristics & kPeFileDll);
    // Fixed at its base like the game's executable: no relocations to apply.
    EXPECT_TRUE(pe_.characteristics & kPeFileRelocsStripped);
    EXPECT_EQ(pe_.directories[kPeDirBaseReloc].size, 0u);
}

TEST_F(TrivialGuest, SectionTableIsSane) {
    ASSERT_FALSE(pe_.sections.empty());
    // These two lower bounds also rule out zero, which would pass the power-of-two checks below
    // and then divide by zero in the loop.
    ASSERT_GE(pe_.section_alignment, 0x1000u);
    ASSERT_GE(pe_.file_alignment, 0x200u);
    // A power of two shares no bit with the number below it: 0x1000 & 0xFFF is 0, but 0x1800 &
    // 0x17FF is 0x1000.
    EXPECT_EQ(pe_.section_alignment & (pe_.section_alignment - 1), 0u);
    EXPECT_EQ(pe_.file_alignment & (pe_.file_alignment - 1), 0u);
    EXPECT_GE(pe_.sections[0].virtual_address, pe_.size_of_headers);

    // The lowest address at which the next section may start.
    u32 next_free = 0;
    bool entry_in_code = false;
    for (const PeSection& s : pe_.sections) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(s.virtual_address % pe_.section_alignment, 0u);
        EXPECT_GE(s.virtual_address, next_free) << "sections overlap or are out of order";
        EXPECT_EQ(s.raw_offset % pe_.file_alignment, 0u);
        EXPECT_LE(static_cast<u64>(s.raw_offset) + s.raw_size, bytes_.size());
        // Either size can be the larger: zero-filled data takes no room in the file, and file
        // alignment pads the raw data.
        u32 span = std::max(s.virtual_size, s.raw_size);
        // A section at 0x1000 with a span of 0x1234 ends at 0x3000 once aligned.
        next_free = s.virtual_address + align_up(span, pe_.section_alignment);
        if (pe_.entry_rva >= s.virtual_address && pe_.entry_rva < s.virtual_address + span) {
            entry_in_code = (s.characteristics & kPeScnExecute) && (s.characteristics & kPeScnCode);
        }
    }
    // After the loop next_free is the aligned end of the last section, which is what the image
    // size has to be.
    EXPECT_EQ(pe_.size_of_image, next_free);
    EXPECT_TRUE(entry_in_code) << "entry point 0x" << std::hex << pe_.entry_rva;
}

TEST_F(TrivialGuest, ImportsKernel32AloneAndNoRuntime) {
    ASSERT_EQ(pe_.imports.size(), 1u);
    EXPECT_EQ(lower(pe_.imports[0].name), "kernel32.dll");
    for (const PeImportedDll& dll : pe_.imports) {
        std::string name = lower(dll.name);
        for (const char* runtime : {"msvcr", "ucrt", "api-ms-win-crt", "libgcc", "libwinpthread"}) {
            EXPECT_EQ(name.find(runtime), std::string::npos) << dll.name;
        }
    }
    // Exactly what trivial.c and the entry point call: nothing of the support
    // library's output or CHECK code is linked in unless a guest uses it.
    std::set<std::string> functions(pe_.imports[0].functions.begin(),
                                    pe_.imports[0].functions.end());
    EXPECT_EQ(functions, (std::set<std::string>{"ExitProcess", "GetStdHandle", "WriteFile"}));
    // An import by ordinal has no name, so the set above would not show it.
    EXPECT_TRUE(pe_.imports[0].ordinals.empty());
}

TEST_F(TrivialGuest, ImageHoldsTheLineOfItsExpectedOutput) {
    std::vector<u8> expected = pe_read_file(GUEST_TRIVIAL_EXPECTED);
    // An empty needle is found at once by std::search, so the check below would then pass whatever
    // the guest held.
    ASSERT_FALSE(expected.empty());
    auto found = std::search(bytes_.begin(), bytes_.end(), expected.begin(), expected.end());
    EXPECT_NE(found, bytes_.end()) << "guests/trivial/expected.txt no longer matches trivial.c";
}

// A broken guest must fail the test with a message, never crash it.
TEST_F(TrivialGuest, DamagedCopiesAreRefused) {
    const u32 nt = pe_.header_offset;
    // The optional header follows the 4-byte signature and the 20-byte file header.
    const u32 opt = nt + 24;
    struct Case {
        const char* error;  // part of the answer that names the fault
        void (*damage)(std::vector<u8>& b, u32 nt, u32 opt, const PeFile& pe);
    };
    // Each damage must leave alone what pe_parse checks earlier, or another error would answer
    // first. For example, 0xFFFF sections are refused by the count before the table is looked for,
    // and opt + 104 is the address of directory 1, at 96 + 1 * 8.
    const Case cases[] = {
        {"shorter than a DOS header", [](auto& b, u32, u32, const PeFile&) { b.resize(0x20); }},
        {"no MZ", [](auto& b, u32, u32, const PeFile&) { b[0] = 'X'; }},
        {"PE header outside",
         [](auto& b, u32, u32, const PeFile&) { std::memset(&b[0x3C], 0x7F, 4); }},
        {"no PE signature", [](auto& b, u32 nt, u32, const PeFile&) { b[nt + 1] = 'X'; }},
        {"not a PE32", [](auto& b, u32, u32 opt, const PeFile&) { b[opt + 1] = 0x02; }},
        {"section table outside",
         [](auto& b, u32, u32 opt, const PeFile& pe) {
             // Cuts the file one byte short of the end of the section table. The two bytes at opt
             // - 4 are the optional header's size, and each section entry takes 40 bytes.
             b.resize(opt + (b[opt - 4] | b[opt - 3] << 8) + 40 * pe.sections.size() - 1);
         }},
        {"too many sections",
         [](auto& b, u32 nt, u32, const PeFile&) { b[nt + 6] = b[nt + 7] = 0xFF; }},
        {"import descriptor outside",
         [](auto& b, u32, u32 opt, const PeFile&) { std::memset(&b[opt + 104], 0x7F, 4); }},
        {"import DLL name outside",
         [](auto& b, u32, u32, const PeFile& pe) {
             long at = pe_rva_to_offset(pe, b.size(), pe.directories[kPeDirImport].rva, 20);
             std::memset(&b[at + 12], 0x7F, 4);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        // A fresh copy each time, so that one damage does not add to the next.
        std::vector<u8> copy = bytes_;
        c.damage(copy, nt, opt, pe_);
        PeFile parsed;
        // A copy that is accepted answers "", in which no message is found, so that fails here
        // too.
        EXPECT_NE(pe_parse(copy, &parsed).find(c.error), std::string::npos);
    }
}

}  // namespace
