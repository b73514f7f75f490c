/*
 * Checks that registered shim tables get consecutive registry slots and thunk addresses, and that
 * a real executable can be booted against them. Registry and booted image are process-wide state:
 * the slot test expects an empty registry at its start, and the boot test expects that no image
 * has been booted. A small executable is written to a temporary file, booted, and then looked up
 * in the module list.
 */
#include "runtime/boot_tables.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "runtime/guest_memory.h"
#include "runtime/modules.h"
#include "tests/runtime/pe_builder.h"

namespace {

void noop_shim() {}

u32 table_length(const ShimTable* table) {
    u32 n = 0;
    while (table[n].name) ++n;
    return n;
}

TEST(BootTables, FollowATableRegisteredFirstInTheirFixedOrder) {
    static std::string names[26];
    // Static storage keeps the rows and the name strings they point to valid after the test body
    // ends; the extra row is the null terminator.
    static ShimTable extra[27];
    for (u32 i = 0; i < 26; ++i) {
        names[i] = "extra" + std::to_string(i);
        extra[i] = {names[i].c_str(), noop_shim};
    }
    extra[26] = {nullptr, nullptr};
    ASSERT_EQ(shim_register_table(extra), 26u);
    EXPECT_EQ(shim_thunk_by_name("extra0"), 0x7F000000u);
    // Thunks lie 16 bytes apart, so entry 25 is at 0x7F000000 + 25 * 16 = 0x7F000190.
    EXPECT_EQ(shim_thunk_by_name("extra25"), 0x7F000190u);

    const u32 added = shim_register_all();
    EXPECT_EQ(shim_count(), 26 + added);
    u32 index = 26;
    for (const BootTable& t : boot_tables) {
        SCOPED_TRACE(t.label);
        const u32 n = table_length(t.table);
        // A table may still be shorter than its full count, so the running index advances by the
        // actual length.
        EXPECT_LE(n, t.full_count);
        for (u32 i = 0; i < n; ++i) {
            const ShimEntry* e = shim_entry(index + i);
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->name, t.table[i].name);
            EXPECT_EQ(e->thunk, 0x7F0001A0u + 16 * (index - 26 + i));
        }
        index += n;
    }
    EXPECT_EQ(index, shim_count());
}

TEST(BootTables, FullCountsEndAtRegistryIndex684) {
    u32 total = 26;
    for (const BootTable& t : boot_tables) total += t.full_count;
    EXPECT_EQ(total - 1, 684u);
    EXPECT_EQ(boot_tables[3].table, module_shim_table);
    EXPECT_EQ(table_length(module_shim_table), boot_tables[3].full_count);
}

TEST(GuestBoot, MapsEntersAndBindsTheExecutable) {
    char path[] = "/tmp/loader-boot-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    pe_builder::Image file;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the boot reads it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.bytes.data()),
               static_cast<std::streamsize>(file.bytes.size()));

    EXPECT_EQ(booted_image(), nullptr);
    testing::internal::CaptureStderr();
    const int unresolved = guest_boot(path, shim_thunk_by_name);
    const std::string log = testing::internal::GetCapturedStderr();
    ::unlink(path);
    EXPECT_EQ(unresolved, 3);
    // Only the end of the log is compared, so other lines may come before the boot message.
    const std::string last =
        "[host] " + std::string(path) + " booted: entry 0x00401000, 3 unresolved imports\n";
    ASSERT_GE(log.size(), last.size());
    EXPECT_EQ(log.substr(log.size() - last.size()), last);
    ASSERT_NE(booted_image(), nullptr);
    EXPECT_EQ(booted_image()->base, pe_builder::kImageBase);
    const ModuleEntry* main = module_entry(main_module_index());
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main->base, pe_builder::kImageBase);
    // Outside every drive: on the first letter without a folder, a name
    // that maps nowhere.
    EXPECT_EQ(std::string(main->path), "A:\\tmp\\" + std::string(path + 5));
}

}  // namespace
