/*
 * Checks that a guest program is recognised by its timestamp, and that a built-in table of symbol
 * names is picked by timestamp and size together. The functions under test share global state:
 * find_build leaves its answer in current_build, while load_builtin_names fills the table that
 * guest_symbol and guest_symbol_end read and sets builtin_names_in_use. A load adds nothing while
 * the symbol table already holds names, so the loading tests clear it first and only the
 * debug-name test fills it beforehand.
 */
#include "host/builds.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host/guest_names.h"

namespace {

TEST(BuildTable, KnowsFourBuildsByTimestamp) {
    for (u32 stamp : {0x34159303u, 0x65D7ED3Du, 0x32858179u, 0x332D0FAFu}) {
        const GuestBuild* b = find_build(stamp);
        ASSERT_NE(b, nullptr) << std::hex << stamp;
        EXPECT_EQ(b, current_build);
        EXPECT_STREQ(b->title, "Dravosk: Zelquor");
    }
    EXPECT_STREQ(find_build(0x65D7ED3D)->exe_name, "ZQ95.DAT");
    EXPECT_EQ(find_build(0x34159304), nullptr);
    // The line before looked up a stamp one above a known one. The miss must also drop the build
    // that the last successful lookup left in current_build.
    EXPECT_EQ(current_build, nullptr);
    EXPECT_EQ(find_build(0), nullptr);
}

struct BuiltinCase {
    u32 stamp;
    u64 size;
    int rows;
    const char* name;  // null: a name this build's table lacks is checked below
    u32 start;
    u32 end;
};

const BuiltinCase kCases[] = {
    {0x65D7ED3D, 2547760, 48, "W?Main_Loop$n()i", 0x004A7C74, 0x004A85B8},
    {0x65D7ED3D, 2547760, 48, "W?$ct:SBGadgetClass$:SidebarClass$n()_", 0x0054F5D0, 0x0054F690},
    {0x32858179, 2181632, 49, "W?Adjust_Variables_For_Resolution$:GameOptionsClass$n()v",
     0x004D53BC, 0x004D5460},
    {0x32858179, 2181632, 49, "W?VQ_Call_Back$n(pnucl)l", 0x004B5944, 0x004B5B94},
    {0x332D0FAF, 2211840, 52, "W?Low_Show_Mouse$:WWMouseClass$n(ii)v", 0x005AED00, 0x005AEDD0},
    {0x332D0FAF, 2211840, 52, "W?Frame$nl", 0x00664FE4, 0x00664FE8},
};

TEST(BuiltinNames, ChosenByTimestampAndSizeTogether) {
    for (const BuiltinCase& c : kCases) {
        guest_symbols_clear();
        ASSERT_EQ(load_builtin_names(c.stamp, c.size), c.rows) << c.name;
        EXPECT_TRUE(builtin_names_in_use);
        EXPECT_EQ(guest_symbol(c.name), c.start) << c.name;
        EXPECT_EQ(guest_symbol_end(c.start), c.end) << c.name;
    }
    const struct {
        u32 stamp;
        // In turn: a size one byte off, another build's size, a stamp find_build knows but with a
        // size belonging to another, and zeros.
        u64 size;
    } none[] = {{0x65D7ED3D, 2547761}, {0x65D7ED3D, 2181632}, {0x34159303, 2547760}, {0, 0}};
    for (const auto& n : none) {
        guest_symbols_clear();
        EXPECT_EQ(load_builtin_names(n.stamp, n.size), 0);
        EXPECT_EQ(guest_symbol_count(), 0u);
        EXPECT_FALSE(builtin_names_in_use);
    }
}

TEST(BuiltinNames, EndOnlyForTheStartOfARow) {
    guest_symbols_clear();
    ASSERT_EQ(load_builtin_names(0x332D0FAF, 2211840), 52);
    EXPECT_EQ(guest_symbol_end(0x004B62B4), 0x004B6B60u);
    EXPECT_EQ(guest_symbol_end(0x004B62B8), 0u);  // inside Main_Loop, not its start
    EXPECT_EQ(guest_symbol("W?Process$:GameOptionsClass$n()v"), 0x004D742Cu);

    guest_symbols_clear();
    ASSERT_EQ(load_builtin_names(0x65D7ED3D, 2547760), 48);
    // This name is in the 0x332D0FAF table loaded above, so an answer of 0 also shows that
    // clearing dropped the earlier rows.
    EXPECT_EQ(guest_symbol("W?Low_Show_Mouse$:WWMouseClass$n(ii)v"), 0u);
    EXPECT_EQ(guest_symbol("W?Process_Mouse$:WWMouseClass$n()v"), 0u);
}

TEST(BuiltinNames, DebugNamesComeFirst) {
    guest_symbols_clear();
    ASSERT_TRUE(guest_symbol_add(0x00401000, "W?Main_Loop$n()i"));
    EXPECT_EQ(load_builtin_names(0x65D7ED3D, 2547760), 0);
    EXPECT_FALSE(builtin_names_in_use);
    EXPECT_EQ(guest_symbol_count(), 1u);
    EXPECT_EQ(guest_symbol("W?Main_Loop$n()i"), 0x00401000u);
}

TEST(BuiltinNames, TablesAreInByteOrderWithEndsPastStarts) {
    for (const BuiltinNameTable& t : kBuiltinNameTables) {
        const BuiltinName* prev = nullptr;
        for (const BuiltinName* r = t.rows; r->name; ++r) {
            EXPECT_LT(r->start, r->end) << r->name;
            if (prev) {
                // Strictly less, so a duplicate name fails as well as a misplaced one. strcmp
                // compares bytes, which puts '$' (0x24) before the letters.
                EXPECT_LT(std::strcmp(prev->name, r->name), 0) << r->name;
            }
            prev = r;
        }
    }
}

}  // namespace
