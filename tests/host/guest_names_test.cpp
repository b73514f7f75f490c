/*
 * Checks the reader that takes names and their addresses out of the debug information at the end
 * of a guest program. A small PE head and a trailer built from a list of names are joined in
 * memory, loaded, and then looked up by name or by address. A name's address is the image base
 * plus its section's start plus its own offset. The damage tests change a well-formed file before
 * loading it and expect no names, or just those before the bad entry. The table of names is shared
 * by the whole process, so it is cleared ahead of a load that must start empty.
 */
#include "host/guest_names.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "host/builds.h"
#include "tests/tools/pe_fixture.h"

namespace {

constexpr u32 kImageBase = 0x00400000;
constexpr u32 kFirstSectionVa = 0x1000;
constexpr u32 kSecondSectionVa = 0x20000;
constexpr u32 kPeOffset = 0x80;

// The first 4096 bytes of a PE with two sections, as the reader sees them.
Bytes pe_head() {
    Bytes b(4096, 0);
    b[0] = 'M';
    b[1] = 'Z';
    put32(b, 60, kPeOffset);
    put32(b, kPeOffset, 0x00004550);
    put16(b, kPeOffset + 6, 2);
    put16(b, kPeOffset + 20, 0xE0);
    put32(b, kPeOffset + 52, kImageBase);
    // The table follows the signature and file header (24 bytes) and the optional header: 0x80 +
    // 24 + 0xE0 = 0x178. Headers are 40 bytes long, with the section's address at +12.
    u32 sections = kPeOffset + 24 + 0xE0;
    put32(b, sections + 12, kFirstSectionVa);
    put32(b, sections + 40 + 12, kSecondSectionVa);
    return b;
}

// The offsets are deliberately out of order: Main_Loop at 0x100 comes before Call_Back at 0x80, so
// finding the next address needs a sorted table.
const std::vector<TrailerName> kNames = {
    {"W?Main_Loop$n()i", 1, 0x100}, {"W?Call_Back$n()v", 1, 0x80}, {"W?GameActive$ni", 2, 0x24},
    {"W?Frame$nl", 0x8001, 0x200},  {"W?Third$n", 3, 0x10},
};

Bytes named_file(const std::vector<TrailerName>& names = kNames) {
    Bytes f = pe_head();
    Bytes t = build_debug_trailer(names);
    f.insert(f.end(), t.begin(), t.end());
    return f;
}

int load(const Bytes& f) {
    guest_symbols_clear();
    return load_watcom_names_from_memory(f.data(), f.size());
}

TEST(GuestNames, ReadsTheGlobalTableOfTheDebugInformation) {
    // The return value counts the entries read, including W?Third$n, whose segment 3 gives it no
    // address.
    ASSERT_EQ(load(named_file()), 5);
    EXPECT_EQ(guest_symbol("W?Main_Loop$n()i"), kImageBase + kFirstSectionVa + 0x100);
    EXPECT_EQ(guest_symbol("W?GameActive$ni"), kImageBase + kSecondSectionVa + 0x24);
    // The segment's top bit does not count; segments other than 1 and 2 give 0.
    EXPECT_EQ(guest_symbol("W?Frame$nl"), kImageBase + kFirstSectionVa + 0x200);
    EXPECT_EQ(guest_symbol("W?Third$n"), 0u);
    EXPECT_EQ(guest_symbol_count(), 5u);
    // Look-ups take the exact, whole name: neither another case nor a leading part of it matches.
    EXPECT_EQ(guest_symbol("w?main_loop$n()i"), 0u);
    EXPECT_EQ(guest_symbol("W?Main_Loop"), 0u);
}

TEST(GuestNames, EndIsTheNextNamedAddress) {
    ASSERT_EQ(load(named_file()), 5);
    const u32 call_back = kImageBase + kFirstSectionVa + 0x80;
    EXPECT_EQ(guest_symbol_end(call_back), kImageBase + kFirstSectionVa + 0x100);
    // An address inside a function gives the same end as its start: the answer is the next named
    // address above the one asked for.
    EXPECT_EQ(guest_symbol_end(call_back + 1), kImageBase + kFirstSectionVa + 0x100);
    EXPECT_EQ(guest_symbol_end(kImageBase + kSecondSectionVa + 0x24), 0u);  // the last one
    // Look-ups by name still work once the table is sorted.
    EXPECT_EQ(guest_symbol("W?Call_Back$n()v"), call_back);
}

using Mutation = std::function<void(Bytes&)>;

// The file's last four bytes hold the size of the debug information, counted back from the end of
// the file.
u64 debug_start(const Bytes& f) { return f.size() - get32(f, f.size() - 4); }

TEST(GuestNames, DamagedDebugInformationGivesNoNames) {
    const struct {
        const char* what;
        Mutation damage;
    } cases[] = {
        {"no signature", [](Bytes& f) { put16(f, f.size() - 14, 0x8387); }},
        {"size 63", [](Bytes& f) { put32(f, f.size() - 4, 63); }},
        {"size past the file",
         [](Bytes& f) { put32(f, f.size() - 4, static_cast<u32>(f.size() + 1)); }},
        {"size 4 GB - 1", [](Bytes& f) { put32(f, f.size() - 4, 0xFFFFFFFF); }},
        {"PE header past the head", [](Bytes& f) { put32(f, 60, 4096 - 263); }},
        {"PE offset that wraps in 32 bits", [](Bytes& f) { put32(f, 60, 0xFFFFFFF8); }},
        {"no PE signature", [](Bytes& f) { f[kPeOffset + 1] = 'X'; }},
        {"one section", [](Bytes& f) { put16(f, kPeOffset + 6, 1); }},
        {"section headers past the head",
         [](Bytes& f) { put16(f, kPeOffset + 20, 4096 - kPeOffset - 24 - 79); }},
        {"section header past the debug information",
         [](Bytes& f) { put16(f, f.size() - 8, 0xFFFF); }},
        {"global table after the address table",
         [](Bytes& f) {
             // The word at +8 is the address table's offset. Copying it to +4 leaves no room
             // between the two tables.
             u64 s = debug_start(f) + 16;
             put32(f, s + 4, get32(f, s + 8));
         }},
        {"address table offset that wraps in 32 bits",
         [](Bytes& f) { put32(f, debug_start(f) + 16 + 8, 0xFFFFFFF0); }},
        {"address table past the debug information",
         [](Bytes& f) { put32(f, debug_start(f) + 16 + 8, get32(f, f.size() - 4)); }},
        {"a file of 511 bytes", [](Bytes& f) { f.erase(f.begin(), f.end() - 511); }},
    };
    for (const auto& c : cases) {
        // A fresh file for each case, so that one damage cannot hide another.
        Bytes f = named_file();
        c.damage(f);
        EXPECT_EQ(load(f), 0) << c.what;
        EXPECT_EQ(guest_symbol_count(), 0u) << c.what;
    }
}

TEST(GuestNames, AnEntryRunningPastTheTableEndsTheWalk) {
    Bytes f = named_file({{"W?A$n", 1, 0}, {"W?B$n", 1, 4}});
    // Past 16 and 18 bytes of headers lies the first entry, 10 fixed bytes and the five of W?A$n.
    // The second thus starts 49 bytes in, and its byte 9 is the length of its name.
    u64 second = debug_start(f) + 16 + 18 + 10 + 5;
    f[second + 9] = 6;  // one byte more than the table holds
    EXPECT_EQ(load(f), 1);
    EXPECT_EQ(guest_symbol("W?A$n"), kImageBase + kFirstSectionVa);

    // A name that ends exactly at the table's end is read.
    f[second + 9] = 5;
    EXPECT_EQ(load(f), 2);
}

#ifdef HOST_NAMED_GUEST
TEST(GuestNames, ReadsARealGuestWithAnAppendedTrailer) {
    Bytes f;
    PeLayout layout{};
    ASSERT_TRUE(read_file(HOST_NAMED_GUEST, &f));
    // The expected addresses come from the file's own layout, so they hold when the guest is built
    // with other section addresses.
    ASSERT_TRUE(read_pe_layout(f, &layout));
    guest_symbols_clear();
    ASSERT_EQ(load_watcom_names(HOST_NAMED_GUEST), 4);
    EXPECT_EQ(guest_symbol("W?Main_Loop$n()i"), layout.image_base + layout.entry_rva);
    EXPECT_EQ(guest_symbol("W?GameActive$ni"), layout.image_base + layout.section_va[1] + 0x10);
    EXPECT_EQ(guest_symbol("W?Frame$nl"), layout.image_base + layout.section_va[0] + 0x40);
    EXPECT_EQ(guest_symbol("W?Third$n"), 0u);

    // The guest as built carries no names.
    guest_symbols_clear();
    EXPECT_EQ(load_watcom_names(GUEST_HOST_DRY_RUN_PATH), 0);
    EXPECT_EQ(load_watcom_names("/no/such/file"), 0);
}
#endif

}  // namespace
