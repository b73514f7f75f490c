/*
 * Checks the module table, the module and library calls built on it, the walk through PE resource
 * directories and the current directory. Most tests run a shim by name with arguments placed in
 * guest memory, then look at eax, the last error and how many arguments were popped. Resource
 * tests first map an image built in memory and enter it as the main module, which module handle 0
 * then stands for. The walker is also called directly on images with one damaged field. Exact
 * table counts and the remembered dialog id need a table and state that no earlier test has
 * filled.
 */
#include "runtime/modules.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "runtime/drives.h"
#include "runtime/guest_memory.h"
#include "runtime/kernel32_runtime.h"
#include "runtime/pe_loader.h"
#include "tests/runtime/pe_builder.h"
#include "tests/support/shim_harness.h"

namespace {

using namespace pe_builder;

// The same type as the string "#10". The built image has no resource of it, which makes it the "no
// such type" case; the DLL from windres has some.
constexpr u32 kRtRcdata = 10;

// Gives table entries a function to point at. The tests compare thunk addresses and do not call
// it.
void noop_shim() {}

// Maps a built image and enters it as the main module "C:\GAME.EXE".
PeImage map_main(const Image& file, int mode = kPeAtPreferredBase) {
    // Loading places the image in guest memory, so the range has to be reserved first.
    guest_memory_reserve();
    PeImage image{};
    testing::internal::CaptureStderr();
    const int result =
        pe_load_bytes(file.bytes.data(), file.bytes.size(), "game.exe", &image, mode);
    testing::internal::GetCapturedStderr();
    // EXPECT and not ASSERT, because ASSERT can only be used in functions that return void.
    EXPECT_EQ(result, 0);
    module_add("C:\\GAME.EXE", image.base, image.resource_rva, image.resource_size, true);
    return image;
}

struct LoggedCall {
    ShimCall call;
    std::string log;
};

// Captures just this call's stderr, so the log can be compared as a whole. Captures cannot be
// nested: the caller must not have one open.
LoggedCall run_logged(const char* name, std::initializer_list<u32> args) {
    testing::internal::CaptureStderr();
    ShimCall call = run_shim(name, args);
    return {call, testing::internal::GetCapturedStderr()};
}

class ModuleShims : public testing::Test {
protected:
    // Makes the shims findable by name for run_shim; a derived fixture that overrides this must
    // call it first.
    void SetUp() override { harness_register(module_shim_table); }

    std::string load_string(u32 module, u32 id, u32 size = 64) {
        // A size of 0 still gets one byte of buffer, to hold the mark written next.
        const GuestAddress buffer = alloc_guest_buffer(size ? size : 1);
        // The mark tells "wrote an empty string" from "wrote nothing": the first reads back as "",
        // the second as "X".
        guest_write8(buffer, 'X');
        last_ = run_shim("LoadStringA", {module, id, buffer, size});
        EXPECT_TRUE(pops_stdcall(last_, 4));
        return read_guest_string(buffer);
    }

    ShimCall last_{};
};

TEST(ModuleNames, ReduceToTheLowerCaseFileName) {
    const struct {
        const char* path;
        const char* name;
    } cases[] = {
        {"C:\\GAME\\ZQ95.EXE", "zq95.exe"},
        {"KERNEL32", "kernel32.dll"},
        {"a/b:c", "c.dll"},
        {"C:\\WINDOWS\\x.drv", "x.drv"},
    };
    char out[kModuleNameMax + 1];
    for (const auto& c : cases) {
        // Backslash, slash and colon all end a folder part, so "a/b:c" leaves "c". The suffix
        // ".dll" is added only to a name without an extension, which is why "x.drv" keeps its own.
        module_reduce_name(c.path, out);
        EXPECT_STREQ(out, c.name) << c.path;
    }
    // The longest name kept has 63 characters. 59 plus ".dll" makes exactly 63; 60 would make 64,
    // so the suffix is dropped whole and not cut; 70 letters are cut to 63.
    module_reduce_name(std::string(59, 'N').c_str(), out);
    EXPECT_EQ(std::string(out), std::string(59, 'n') + ".dll");
    module_reduce_name(std::string(60, 'N').c_str(), out);
    EXPECT_EQ(std::string(out), std::string(60, 'n')) << "no room for .dll";
    module_reduce_name(("C:\\" + std::string(70, 'A') + ".EXE").c_str(), out);
    EXPECT_EQ(std::string(out), std::string(63, 'a'));
}

TEST(ModuleTable, HoldsThirtyTwoEntries) {
    // The made-up bases lie 64 KB apart and each add returns the next index, so 0x10020000 is the
    // base of entry 2.
    for (u32 i = 0; i < kMaxModules; ++i)
        EXPECT_EQ(
            module_add(("M" + std::to_string(i)).c_str(), 0x10000000 + 0x10000 * i, 0, 0, false),
            static_cast<int>(i));
    EXPECT_EQ(module_add("one too many", 0x20000000, 0, 0, false), -1);
    EXPECT_EQ(system_module_handle("user32"), 0u) << "a full table adds no pseudo-module";
    EXPECT_EQ(module_index(0), -1) << "no main module";
    EXPECT_EQ(module_index(0x10020000), 2);
    // Searching reduces the name in the same way as adding does, so "m3" finds what was added as
    // "M3".
    EXPECT_EQ(module_find("m3"), 3);
}

TEST_F(ModuleShims, GetModuleHandleOfSystemNames) {
    const struct {
        const char* name;
        u32 answer;
    } cases[] = {
        {"KERNEL32", 0x7E000000},
        {"kernel32.dll", 0x7E000000},
        {"C:\\WINDOWS\\USER32.DLL", 0x7E010000},
        {"d3dim", 0x7E170000},
        {"dsound.dll", 0x7E0B0000},
        {"kernel32.drv", 0},
        {"notsystem", 0},
        {"notsystem.dll", 0},
    };
    // Handles depend on the name and not on the order of asking: d3dim is asked for before dsound
    // and has the higher handle. An extension other than .dll makes a known name unknown, as
    // "kernel32.drv" shows.
    for (const auto& c : cases) {
        // Cleared before each call, so a success can be seen to leave the last error alone.
        set_last_error(0);
        ShimCall call = run_shim("GetModuleHandleA", {put_guest_string(c.name)});
        EXPECT_EQ(call.eax, c.answer) << c.name;
        EXPECT_EQ(call.last_error, c.answer ? 0u : 126u) << c.name;
        EXPECT_TRUE(pops_stdcall(call, 1));
    }
    EXPECT_EQ(module_count(), 4u) << "kernel32, user32, d3dim and dsound, each once";
    EXPECT_EQ(module_entry(module_find("kernel32"))->system, 1u);
}

TEST_F(ModuleShims, GetModuleHandleOfTheMainModule) {
    // Handle 0 has an answer even before a main module is entered; after that it is the entered
    // base.
    EXPECT_EQ(run_shim("GetModuleHandleA", {0}).eax, kDefaultMainBase) << "none added yet";
    module_add("C:\\ZQ95.EXE", 0x00500000, 0, 0, true);
    EXPECT_EQ(run_shim("GetModuleHandleA", {0}).eax, 0x00500000u);
    EXPECT_EQ(run_shim("GetModuleHandleA", {put_guest_string("zq95.EXE")}).eax, 0x00500000u);
}

TEST_F(ModuleShims, GetModuleFileName) {
    module_add("C:\\ZQ95.EXE", 0x00400000, 0, 0, true);
    // Asking for the handle is what enters user32 in the table, so that the next call can find its
    // base.
    const u32 user32 = run_shim("GetModuleHandleA", {put_guest_string("USER32")}).eax;
    const GuestAddress buffer = alloc_guest_buffer(64);

    ShimCall call = run_shim("GetModuleFileNameA", {user32, buffer, 64});
    EXPECT_EQ(read_guest_string(buffer), "C:\\WINDOWS\\SYSTEM32\\user32.dll");
    // The count leaves out the terminator: 20 characters of folder and 10 of "user32.dll".
    EXPECT_EQ(call.eax, 30u);
    EXPECT_TRUE(pops_stdcall(call, 3));

    call = run_shim("GetModuleFileNameA", {user32, buffer, 5});
    // A size of 5 leaves room for four characters and the terminator, so the path is cut to "C:\W"
    // and the count is what was written.
    EXPECT_EQ(call.eax, 4u);
    EXPECT_EQ(read_guest_string(buffer), "C:\\W");

    call = run_shim("GetModuleFileNameA", {0, buffer, 64});
    EXPECT_EQ(read_guest_string(buffer), "C:\\ZQ95.EXE");
    EXPECT_EQ(call.eax, 11u);

    EXPECT_EQ(run_shim("GetModuleFileNameA", {0, 0, 64}).eax, 0u);
    EXPECT_EQ(run_shim("GetModuleFileNameA", {0, buffer, 0}).eax, 0u);
    call = run_shim("GetModuleFileNameA", {0x12340000, buffer, 64});
    EXPECT_EQ(call.eax, 0u);
    EXPECT_EQ(call.last_error, 126u);
}

TEST_F(ModuleShims, GetProcAddressAnswersOnlyForSystemModules) {
    static const ShimTable table[] = {
        {"dsound.dll#1", noop_shim}, {"DirectSoundCreate", noop_shim}, {nullptr, nullptr}};
    // Registered on top of the module shims, so the two made-up entries get thunks that can be
    // looked up by name.
    harness_register(table);
    module_add("C:\\GAME.EXE", 0x00400000, 0, 0, true);
    const u32 dsound = run_shim("GetModuleHandleA", {put_guest_string("DSOUND")}).eax;

    // A small integer in place of a string address is an ordinal. It is looked up under the
    // module's reduced name, here as "dsound.dll#1".
    ShimCall call = run_shim("GetProcAddress", {dsound, 1});
    EXPECT_EQ(call.eax, shim_thunk_by_name("dsound.dll#1"));
    EXPECT_TRUE(pops_stdcall(call, 2));
    EXPECT_EQ(run_shim("GetProcAddress", {dsound, put_guest_string("DirectSoundCreate")}).eax,
              shim_thunk_by_name("DirectSoundCreate"));

    const struct {
        u32 module;
        u32 proc;
        const char* line;
    } refused[] = {
        {dsound, put_guest_string("Missing"),
         "[module] GetProcAddress(dsound.dll, Missing): not answered\n"},
        {dsound, 2, "[module] GetProcAddress(dsound.dll, #): not answered\n"},
        {0, put_guest_string("DirectSoundCreate"),
         "[module] GetProcAddress(game.exe, DirectSoundCreate): not answered\n"},
        {0x12340000, 5, "[module] GetProcAddress(?, #): not answered\n"},
    };
    // The main module is refused even for a name the shim table holds. The log shows an ordinal
    // only as "#" and a base that is not in the table as "?".
    for (const auto& r : refused) {
        set_last_error(0);
        LoggedCall c = run_logged("GetProcAddress", {r.module, r.proc});
        EXPECT_EQ(c.call.eax, 0u);
        EXPECT_EQ(c.call.last_error, 127u);
        EXPECT_EQ(c.log, r.line);
    }
}

TEST_F(ModuleShims, FindResourceByIdNameAndType) {
    const PeImage image = map_main(Image{});
    // FindResourceA answers with the address of the resource's data entry inside the directory,
    // not of the data itself, so the expected values are offsets from the directory's start.
    const u32 root = image.base + kResRva;
    // A string that starts with "#" is taken as a number, so "#101" finds the dialog with id 101.
    // Other strings match stored names without regard to case, but only at full length.
    const struct {
        const char* what;
        u32 name;
        u32 type;
        u32 entry;
    } cases[] = {
        {"dialog by id", kDialogId, 5, root + kResDialogData},
        {"dialog by \"#101\"", put_guest_string("#101"), 5, root + kResDialogData},
        {"type by \"#5\"", kDialogId, put_guest_string("#5"), root + kResDialogData},
        {"named, other case", put_guest_string("level_ONE"), put_guest_string("mixed"),
         root + kResNamedData},
        {"named, stored case", put_guest_string("LeVeL_One"), put_guest_string("MiXeD"),
         root + kResNamedData},
        {"name too short", put_guest_string("LeVeL_On"), put_guest_string("MiXeD"), 0},
        {"name too long", put_guest_string("LeVeL_One_"), put_guest_string("MiXeD"), 0},
        {"an id is no name", 1, put_guest_string("MiXeD"), 0},
        {"a name is no id", put_guest_string("#3"), put_guest_string("MiXeD"), 0},
        {"no such type", kDialogId, kRtRcdata, 0},
    };
    for (const auto& c : cases) {
        set_last_error(0);
        ShimCall call = run_shim("FindResourceA", {0, c.name, c.type});
        EXPECT_EQ(call.eax, c.entry) << c.what;
        EXPECT_EQ(call.last_error, c.entry ? 0u : 1814u) << c.what;
        EXPECT_TRUE(pops_stdcall(call, 3));
    }
    EXPECT_EQ(run_shim("FindResourceA", {image.base, kDialogId, 5}).eax, root + kResDialogData)
        << "by the module's own base";
}

TEST_F(ModuleShims, TheLastDialogIsTheLastOneFoundByIntegerId) {
    map_main(Image{});
    // Comes first, while the remembered id is still 0; after a search by integer it could not be
    // seen that a string leaves it alone.
    run_shim("FindResourceA", {0, put_guest_string("#101"), 5});
    EXPECT_EQ(last_dialog_id(), 0u) << "found by a string";
    run_shim("FindResourceA", {0, kDialogId, 5});
    EXPECT_EQ(last_dialog_id(), kDialogId);
    run_shim("FindResourceA", {0, 102, 5});
    EXPECT_EQ(last_dialog_id(), kDialogId) << "a failed search keeps it";
}

TEST_F(ModuleShims, LoadLockAndSizeOfAResource) {
    const PeImage image = map_main(Image{});
    // The calls form a chain: the entry found here goes to LoadResource and SizeofResource, and
    // the address LoadResource returns goes to LockResource, which hands it back unchanged.
    const u32 entry =
        run_shim("FindResourceA", {0, put_guest_string("level_one"), put_guest_string("MIXED")})
            .eax;
    ASSERT_NE(entry, 0u);
    ShimCall loaded = run_shim("LoadResource", {0, entry});
    EXPECT_EQ(loaded.eax, image.base + kResRva + kResNamedBytes);
    EXPECT_TRUE(pops_stdcall(loaded, 2));
    ShimCall locked = run_shim("LockResource", {loaded.eax});
    EXPECT_EQ(locked.eax, loaded.eax);
    EXPECT_TRUE(pops_stdcall(locked, 1));
    EXPECT_EQ(read_guest_string(locked.eax), kNamedDataText);
    ShimCall size = run_shim("SizeofResource", {image.base, entry});
    // The stored data includes the text's terminator, so the size equals that of the array and not
    // the string length.
    EXPECT_EQ(size.eax, sizeof kNamedDataText);
    EXPECT_TRUE(pops_stdcall(size, 2));
    ShimCall freed = run_shim("FreeResource", {loaded.eax});
    EXPECT_EQ(freed.eax, 0u);
    EXPECT_TRUE(pops_stdcall(freed, 1));
    EXPECT_EQ(run_shim("LoadResource", {0, 0}).eax, 0u);
    EXPECT_EQ(run_shim("SizeofResource", {0, 0}).eax, 0u);
}

TEST_F(ModuleShims, LoadStringFromBlocksOfSixteen) {
    map_main(Image{});
    // Strings are stored 16 to a block: ids 32 to 47 share one, where 35 is slot 3. Each string
    // starts with its length, so reaching slot 3 means stepping over the three before it. A size
    // of 3 leaves two characters and the terminator, "ze".
    const struct {
        u32 id;
        u32 size;
        const char* text;
        u32 count;
    } cases[] = {
        {32, 64, "zero", 4}, {35, 64, "x?y", 3}, {33, 64, "", 0},  {32, 3, "ze", 2},
        {32, 1, "", 0},      {47, 64, "", 0},    {100, 64, "", 0}, {0xFFFFFFF0, 64, "", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(load_string(0, c.id, c.size), c.text) << c.id << " size " << c.size;
        EXPECT_EQ(last_.eax, c.count) << c.id;
    }
    // Without a buffer the answer is 0, although string 32 exists.
    EXPECT_EQ(run_shim("LoadStringA", {0, 32, 0, 64}).eax, 0u) << "no buffer";
    EXPECT_EQ(load_string(0, 32, 0), "X") << "size 0 writes nothing";
}

TEST_F(ModuleShims, ResourceCallsOnModulesWithoutResourcesOrBogusHandles) {
    // Enters kernel32 in the table, so the first case below is a known module without a resource
    // directory and not an unknown handle.
    const u32 kernel32 = run_shim("GetModuleHandleA", {put_guest_string("kernel32")}).eax;
    set_main_module_path("/nonexistent/GAME.EXE");
    const struct {
        const char* what;
        u32 module;
    } modules[] = {{"a system pseudo-module", kernel32},
                   {"a main module with nothing mapped", 0},
                   {"an unknown base", 0x12340000}};
    for (const auto& m : modules) {
        SCOPED_TRACE(m.what);
        ShimCall call = run_shim("FindResourceA", {m.module, kDialogId, 5});
        EXPECT_EQ(call.eax, 0u);
        EXPECT_EQ(call.last_error, 1814u);
        EXPECT_EQ(load_string(m.module, 32), "");
        EXPECT_EQ(last_.eax, 0u);
    }

    // Mapped wherever there is room, so the checks below cannot lean on the preferred base.
    const PeImage image = map_main(Image{}, kPeAnywhere);
    // The third value lies inside the directory but only 8 bytes before its end, too near for a
    // 16-byte data entry. The last one is mapped but lies before the directory.
    const u32 bogus[] = {0x12345678, kernel32, image.base + kResRva + kResSize - 8, image.base};
    for (u32 entry : bogus) {
        EXPECT_EQ(run_shim("LoadResource", {0, entry}).eax, 0u) << std::hex << entry;
        EXPECT_EQ(run_shim("SizeofResource", {0, entry}).eax, 0u) << std::hex << entry;
    }
    const u32 found = run_shim("FindResourceA", {image.base, kDialogId, 5}).eax;
    ASSERT_NE(found, 0u);
    // The handle passed is kernel32's, yet the data is found: the entry's address decides which
    // module is used, not the handle.
    EXPECT_EQ(run_shim("LoadResource", {kernel32, found}).eax,
              image.base + kResRva + kResDialogBytes)
        << "the module whose directory holds the entry";
}

// One way to spoil a built image, with the name and type to search for so that the walk meets the
// spoiled field.
struct DamagedDirectory {
    const char* what;
    std::function<void(Image&)> damage;
    u32 name;
    u32 type;
};

TEST(ResourceWalk, DamagedDirectoriesAnswerNotFound) {
    guest_memory_reserve();
    const GuestAddress mixed = put_guest_string("mixed");
    const GuestAddress level = put_guest_string("level_one");
    // A directory has a 16-byte header, with the count of id entries at offset 14, and then 8-byte
    // entries of an id or name and an offset. So kResRootEntries + 8 + 4 is the offset field of
    // the second root entry, the dialogs, and kResDialogLang + 20 that of the first language.
    // kSubdir marks an offset to another directory, or a name in place of an id. In the loop case
    // 5 leads to the root twice, and the third level then finds a directory where data must be.
    const DamagedDirectory cases[] = {
        {"root entry count past the directory", [](Image& f) { f.put_res16(14, 0xFFFF); },
         kDialogId, 5},
        {"subdirectory past the directory",
         [](Image& f) { f.put_res32(kResRootEntries + 8 + 4, kSubdir | 0x7FFFFFF0); }, kDialogId,
         5},
        {"subdirectory at the directory's last bytes",
         [](Image& f) { f.put_res32(kResRootEntries + 8 + 4, kSubdir | (kResSize - 8)); },
         kDialogId, 5},
        {"loop back to the root",
         [](Image& f) { f.put_res32(kResRootEntries + 8 + 4, kSubdir | 0); }, 5, 5},
        {"a type that is no subdirectory",
         [](Image& f) { f.put_res32(kResRootEntries + 8 + 4, kResDialogData); }, kDialogId, 5},
        {"language that is a subdirectory",
         [](Image& f) { f.put_res32(kResDialogLang + 20, kSubdir | kResDialogLang); }, kDialogId,
         5},
        {"empty language directory", [](Image& f) { f.put_res16(kResDialogLang + 14, 0); },
         kDialogId, 5},
        {"data entry past the directory",
         [](Image& f) { f.put_res32(kResDialogLang + 20, kResSize - 8); }, kDialogId, 5},
        {"type name past the directory",
         [](Image& f) { f.put_res32(kResRootEntries, kSubdir | 0x7FFFFF00); }, level, mixed},
        {"type name length past the directory",
         [](Image& f) {
             // Puts the name's length word 4 bytes before the directory's end. Length 5 equals
             // that of "mixed", so a comparison of lengths alone would let it pass, but its 10
             // bytes of characters do not fit in the 2 that remain.
             f.put_res32(kResRootEntries, kSubdir | (kResSize - 4));
             f.put_res16(kResSize - 4, 5);
         },
         level, mixed},
    };
    for (const DamagedDirectory& c : cases) {
        SCOPED_TRACE(c.what);
        // A new image for each case, so the damages do not add up.
        Image file;
        c.damage(file);
        PeImage image{};
        testing::internal::CaptureStderr();
        // The loader must still accept the image, since only its resource directory is damaged;
        // the search has to notice that by itself.
        ASSERT_EQ(pe_load_bytes(file.bytes.data(), file.bytes.size(), "x", &image, kPeAnywhere), 0);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(resource_find_in(image.base, kResRva, kResSize, c.name, c.type), 0u);
        // Frees the mapping, as each case maps an image of its own.
        pe_unload(image);
    }

    // The counter-check: the same search succeeds on an undamaged image, so the zeros above come
    // from the damage. The calls after it keep the image whole and pass a wrong directory size or
    // address instead.
    Image file;
    PeImage image{};
    testing::internal::CaptureStderr();
    ASSERT_EQ(pe_load_bytes(file.bytes.data(), file.bytes.size(), "x", &image, kPeAnywhere), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_NE(resource_find_in(image.base, kResRva, kResSize, kDialogId, 5), 0u)
        << "the undamaged one";
    EXPECT_EQ(resource_find_in(image.base, kResRva, 8, kDialogId, 5), 0u)
        << "smaller than a header";
    EXPECT_EQ(resource_find_in(image.base, kResRva, 0x100000, kDialogId, 5), 0u)
        << "past the region";
    // 0xFFFFFF00 plus 0x200 is 0x100 in 32 bits, so an end computed without regard to the wrap
    // would look small and valid.
    EXPECT_EQ(resource_find_in(image.base, 0xFFFFFF00, 0x200, kDialogId, 5), 0u) << "wraps 2^32";
}

TEST(ResourceWalk, DamagedStringTablesAnswerAnEmptyString) {
    guest_memory_reserve();
    // Each damage lies on the way to string 35, slot 3 of its block. Cut to 12 bytes, the block
    // holds "zero" with its length word (10 bytes) and one more length word, so the walk runs out
    // before slot 3. A length of 0xFFFF in slot 0 would carry the walk far beyond the block.
    const struct {
        const char* what;
        std::function<void(Image&)> damage;
    } cases[] = {
        {"data outside memory",
         [](Image& f) { f.put_res_data_entry(kResStringData, 0x7FFF0000, 64); }},
        {"data past 4 GB", [](Image& f) { f.put_res_data_entry(kResStringData, 0xFFFFFFF0, 64); }},
        {"block shorter than its strings", [](Image& f) { f.put_res32(kResStringData + 4, 12); }},
        {"length past the block", [](Image& f) { f.put_res16(kResStringBlock, 0xFFFF); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Image file;
        c.damage(file);
        PeImage image{};
        testing::internal::CaptureStderr();
        ASSERT_EQ(pe_load_bytes(file.bytes.data(), file.bytes.size(), "x", &image, kPeAnywhere), 0);
        testing::internal::GetCapturedStderr();
        // Filled beforehand, so the empty result proves that a terminator was written on failure
        // too.
        char buffer[16] = "untouched";
        EXPECT_EQ(load_string_in(image.base, kResRva, kResSize, 35, buffer, sizeof buffer), 0u);
        EXPECT_STREQ(buffer, "");
        pe_unload(image);
    }
}

// A game folder on the host with mixed-case names, as drive C: and the
// current folder.
class GameFolder : public ModuleShims {
protected:
    void SetUp() override {
        ModuleShims::SetUp();
        // An array and not a pointer to a literal, because mkdtemp writes the chosen name into it.
        char pattern[] = "/tmp/loader-modules-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        char real[4096];
        // Resolves symbolic links in the path, so that folder_ is spelled as the system reports
        // the current folder after the chdir below.
        ASSERT_NE(::realpath(pattern, real), nullptr);
        folder_ = real;
        std::filesystem::create_directory(folder_ + "/Sub");
        drive_set('C', folder_.c_str());
        // The guest's current directory follows the host's, so this makes it the root of drive C:.
        ASSERT_EQ(::chdir(folder_.c_str()), 0);
    }
    // Leaves the folder before removing it, so the process does not keep a deleted folder as its
    // current one.
    void TearDown() override {
        ::chdir("/");
        std::filesystem::remove_all(folder_);
    }
    std::string folder_;
};

TEST_F(GameFolder, CurrentDirectory) {
    ShimCall call = run_shim("GetCurrentDirectoryA", {0, 0});
    EXPECT_EQ(call.eax, 4u) << "C:\\ and its terminator";
    EXPECT_TRUE(pops_stdcall(call, 2));
    const GuestAddress buffer = alloc_guest_buffer(64);
    guest_write8(buffer, 'X');
    // The two kinds of answer count differently: a buffer that is too small gets the size needed
    // with the terminator, 4 for "C:\", and a successful call gets the length without it, 3.
    EXPECT_EQ(run_shim("GetCurrentDirectoryA", {3, buffer}).eax, 4u);
    EXPECT_EQ(read_guest_string(buffer), "X") << "too small: nothing written";
    EXPECT_EQ(run_shim("GetCurrentDirectoryA", {64, buffer}).eax, 3u);
    EXPECT_EQ(read_guest_string(buffer), "C:\\");

    call = run_shim("SetCurrentDirectoryA", {put_guest_string("C:\\SUB")});
    EXPECT_EQ(call.eax, 1u);
    EXPECT_TRUE(pops_stdcall(call, 1));
    EXPECT_EQ(run_shim("GetCurrentDirectoryA", {64, buffer}).eax, 6u);
    // The folder was asked for as "SUB" but comes back as "Sub", the way it is spelled on the
    // host.
    EXPECT_EQ(read_guest_string(buffer), "C:\\Sub");

    set_last_error(0);
    call = run_shim("SetCurrentDirectoryA", {put_guest_string("C:\\NotThere")});
    EXPECT_EQ(call.eax, 0u);
    EXPECT_EQ(call.last_error, 3u);
    EXPECT_EQ(run_shim("SetCurrentDirectoryA", {0}).last_error, 3u);
}

TEST_F(GameFolder, LoadLibraryOfSystemAndMissingNames) {
    // For a system name the handle is the one GetModuleHandleA gives. The second load adds no
    // entry; it raises the count to 2.
    EXPECT_EQ(run_shim("LoadLibraryA", {put_guest_string("KERNEL32")}).eax, 0x7E000000u);
    ShimCall again = run_shim("LoadLibraryA", {put_guest_string("kernel32.dll")});
    EXPECT_EQ(again.eax, 0x7E000000u);
    EXPECT_TRUE(pops_stdcall(again, 1));
    EXPECT_EQ(module_entry(module_find("kernel32"))->refcount, 2u);

    set_last_error(0);
    LoggedCall missing = run_logged("LoadLibraryA", {put_guest_string("missing.dll")});
    EXPECT_EQ(missing.call.eax, 0u);
    EXPECT_EQ(missing.call.last_error, 126u);
    EXPECT_EQ(missing.log, "[module] LoadLibraryA(\"missing.dll\"): not found\n");
    EXPECT_EQ(run_shim("LoadLibraryA", {0}).last_error, 126u);

    // A file that is there but is no PE image.
    FILE* f = std::fopen((folder_ + "/Text.dll").c_str(), "w");
    // The file is found in spite of the different case, but does not begin with "MZ". The loader's
    // complaint comes first in the log, and the call then ends as it does for a missing file.
    std::fputs("not a DLL", f);
    std::fclose(f);
    LoggedCall text = run_logged("LoadLibraryA", {put_guest_string("text.dll")});
    EXPECT_EQ(text.call.eax, 0u);
    EXPECT_EQ(text.log, "[pe] not MZ\n[module] LoadLibraryA(\"text.dll\"): not found\n");
}

#ifdef GUEST_LOADER_RES_PATH

// Puts a real DLL into the subfolder under a mixed-case name, so a load has to search beyond the
// root of C: and match names without regard to case.
class GuestDll : public GameFolder {
protected:
    void SetUp() override {
        GameFolder::SetUp();
        std::filesystem::copy_file(GUEST_LOADER_RES_PATH, folder_ + "/Sub/Loader_Res.DLL");
    }
};

TEST_F(GuestDll, LoadLibraryMapsItOnceAndCountsReferences) {
    // Only the folder of this path matters: it makes C:\Sub a place to search, while the current
    // folder is still the root.
    module_add("C:\\SUB\\GAME.EXE", 0x00400000, 0, 0, true);
    // Not in the current folder: found beside the main module.
    LoggedCall first = run_logged("LoadLibraryA", {put_guest_string("LOADER_RES.dll")});
    const u32 base = first.call.eax;
    ASSERT_NE(base, 0u) << first.log;
    char line[128];
    std::snprintf(line, sizeof line,
                  "[module] LoadLibraryA(\"LOADER_RES.dll\") -> 0x%08X (its code is not run)\n",
                  base);
    EXPECT_NE(first.log.find(line), std::string::npos) << first.log;
    // A position of 0 means the log starts with the mapping line, which also shows the file's
    // spelling on the host.
    EXPECT_EQ(first.log.find("[pe] " + folder_ + "/Sub/Loader_Res.DLL mapped at "), 0u)
        << first.log;

    // A full path in other letter case still leads to the entry already there, so the image is not
    // mapped a second time and only the count rises.
    EXPECT_EQ(run_shim("LoadLibraryA", {put_guest_string("C:\\Sub\\loader_res.dll")}).eax, base);
    const ModuleEntry* m = module_entry(module_index(base));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->refcount, 2u);
    EXPECT_STREQ(m->name, "loader_res.dll");
    const GuestAddress buffer = alloc_guest_buffer(64);
    run_shim("GetModuleFileNameA", {base, buffer, 64});
    EXPECT_EQ(read_guest_string(buffer), "C:\\Sub\\Loader_Res.DLL");

    ShimCall freed = run_shim("FreeLibrary", {base});
    EXPECT_EQ(freed.eax, 1u);
    EXPECT_TRUE(pops_stdcall(freed, 1));
    EXPECT_EQ(m->refcount, 1u);
    EXPECT_EQ(run_shim("FreeLibrary", {base}).eax, 1u);
    // The last reference is not given up, so the entry stays in the table. The pointer m is read
    // after both calls and relies on that.
    EXPECT_EQ(m->refcount, 1u) << "never below 1";
    EXPECT_EQ(run_shim("FreeLibrary", {0x12340000}).eax, 1u);
}

TEST_F(GuestDll, ResourcesFromWindres) {
    // No main module is entered here, so the DLL has to be found through the current folder.
    ASSERT_EQ(::chdir((folder_ + "/Sub").c_str()), 0);
    testing::internal::CaptureStderr();
    const u32 base = run_shim("LoadLibraryA", {put_guest_string("loader_res.dll")}).eax;
    testing::internal::GetCapturedStderr();
    ASSERT_NE(base, 0u);

    // Sizes include the terminator: "level bytes" has 11 characters and takes 12. Entries without
    // text are not strings, so only their size is checked.
    const struct {
        const char* what;
        u32 name;
        u32 type;
        const char* data;
        u32 size;
    } found[] = {
        {"named type and name", put_guest_string("LevelData"), put_guest_string("leveltype"),
         "level bytes", 12},
        {"a named RCDATA", put_guest_string("mixedCASE"), kRtRcdata, "mixed case data", 16},
        {"an RCDATA by id and type \"#10\"", 7, put_guest_string("#10"), nullptr, 4},
        {"a dialog", kDialogId, 5, nullptr, 0x52},
    };
    for (const auto& f : found) {
        SCOPED_TRACE(f.what);
        const u32 entry = run_shim("FindResourceA", {base, f.name, f.type}).eax;
        ASSERT_NE(entry, 0u);
        const u32 data = run_shim("LoadResource", {base, entry}).eax;
        // LoadResource has to return an address inside the mapped DLL, so it must lie above its
        // base.
        EXPECT_GT(data, base);
        EXPECT_EQ(run_shim("SizeofResource", {base, entry}).eax, f.size);
        if (f.data) {
            EXPECT_EQ(read_guest_string(data), f.data);
        }
    }
    // The dialog was searched for by integer id in a module other than the main one, and it is
    // remembered just the same.
    EXPECT_EQ(last_dialog_id(), kDialogId);

    // Id 15 is the last slot of the block for 0 to 15, and 35 and 36 lie in the block for 32 to
    // 47. Id 3 falls into the first block and 200 lies far beyond both; the two read as empty.
    const struct {
        u32 id;
        const char* text;
    } strings[] = {{1, "first string"},
                   {2, "second"},
                   {15, "last of block one"},
                   {35, "string thirty-five"},
                   {36, "smile ? here"},
                   {3, ""},
                   {200, ""}};
    for (const auto& s : strings) EXPECT_EQ(load_string(base, s.id), s.text) << s.id;
}

#endif

}  // namespace
