// The comctl32, version and shell32 shims and the movie and sound library
// stubs through their thunks.
#include "runtime/small_libraries.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "runtime/boot_tables.h"
#include "runtime/drives.h"
#include "runtime/guest_memory.h"
#include "runtime/kernel32_runtime.h"
#include "tests/support/shim_harness.h"

namespace {

// A non-null address for the read test's last failure case. It must lie outside committed guest
// memory, or _AIL_file_read would have a usable destination and the case could not expect 0.
constexpr u32 kNeverCommitted = 0x00001000;

// The fixture registers the three tables afresh before each test body, because call_stdcall looks
// the functions up by name.
class SmallLibraries : public testing::Test {
protected:
    void SetUp() override {
        harness_register(small_library_table);
        harness_register(movie_stub_table);
        harness_register(sound_stub_table);
    }
};

// Every later boot table's thunks depend on these tables being whole.
TEST_F(SmallLibraries, TablesAreWholeAndInTheirBootPlaces) {
    // The place is an index into boot_tables. Comparing the table pointer, the entry count and the
    // first and last names together catches a table that was moved, cut short or extended without
    // its boot entry being updated.
    const struct {
        u32 place;
        const ShimTable* table;
        const char* first;
        const char* last;
    } cases[] = {
        {11, small_library_table, "RegOpenKeyExA", "ShellExecuteA"},
        {14, movie_stub_table, "_BinkOpen@8", "_BinkDDSurfaceType@4"},
        {15, sound_stub_table, "_AIL_startup@0", "RIB_request_interface"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(boot_tables[c.place].table, c.table);
        // A table ends at the entry whose name is null, so n counts the real entries. The ASSERT
        // on the count stops the test before n - 1 is used as an index with a wrong n.
        u32 n = 0;
        while (c.table[n].name) ++n;
        ASSERT_EQ(n, boot_tables[c.place].full_count);
        EXPECT_STREQ(c.table[0].name, c.first);
        EXPECT_STREQ(c.table[n - 1].name, c.last);
    }
}

TEST_F(SmallLibraries, StubsAnswerTheirValueAndPopTheirArguments) {
    struct Case {
        const char* name;
        u32 args;
        u32 answer;
    };
    // Arguments are counted in 32-bit words, while the number after the @ in a stdcall name is in
    // bytes: _BinkCopyToBuffer@28 takes 28 / 4 = 7 words. The two have to agree, as the callee
    // pops them.
    const Case cases[] = {
        {"comctl32.dll#17", 0, 0},        {"InitCommonControls", 0, 0},
        {"InitCommonControlsEx", 1, 1},   {"ImageList_BeginDrag", 4, 0},
        {"ImageList_Destroy", 1, 0},      {"ImageList_DragEnter", 3, 0},
        {"ImageList_DragMove", 2, 0},     {"ImageList_DragShowNolock", 1, 0},
        {"ImageList_EndDrag", 0, 0},      {"_BinkOpen@8", 2, 0},
        {"_BinkClose@4", 1, 0},           {"_BinkDoFrame@4", 1, 0},
        {"_BinkNextFrame@4", 1, 0},       {"_BinkWait@4", 1, 0},
        {"_BinkCopyToBuffer@28", 7, 0},   {"_BinkGoto@12", 3, 0},
        {"_BinkPause@8", 2, 0},           {"_BinkSetVolume@8", 2, 0},
        {"_BinkSetSoundSystem@8", 2, 1},  {"_BinkOpenDirectSound@4", 1, 0},
        {"_AIL_startup@0", 0, 1},         {"_AIL_shutdown@0", 0, 0},
        {"RIB_find_file_provider", 3, 0}, {"RIB_request_interface", 4, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same filler goes in each argument slot, so the answer has to be fixed and cannot
        // come from an argument.
        const std::vector<u32> args(c.args, 0x11111111);
        const ShimCall r = call_stdcall(c.name, args.data(), args.size());
        EXPECT_EQ(r.eax, c.answer);
        // These stubs leave the last error at kStaleError, unlike the version calls further down,
        // which set a code of their own.
        EXPECT_EQ(r.last_error, kStaleError);
    }
}

TEST_F(SmallLibraries, DllGetVersionReportsTheCommonControlsVersion) {
    // The 20 bytes are five 32-bit fields. Filling them with 0xDD first makes a field that the
    // call leaves unwritten show up as 0xDDDDDDDD. The first field is the caller's size and has to
    // be set before the call.
    const GuestAddress info = put_guest_bytes(std::vector<u8>(20, 0xDD).data(), 20);
    guest_write32(info, 20);
    EXPECT_EQ(call_stdcall("DllGetVersion", {info}).eax, 0u);
    const u32 expected[] = {20, 5, 81, 4704, 1};
    for (u32 i = 0; i < 5; ++i) EXPECT_EQ(guest_read32(info + 4 * i), expected[i]) << i;
    // A null structure pointer is accepted and gives the same answer, 0.
    EXPECT_EQ(call_stdcall("DllGetVersion", {0}).eax, 0u);
}

TEST_F(SmallLibraries, NoFileHasVersionResources) {
    const GuestAddress handle = put_guest_word();
    ShimCall c =
        call_stdcall("GetFileVersionInfoSizeA", {put_guest_string("C:\\GAME.EXE"), handle});
    EXPECT_EQ(c.eax, 0u);
    EXPECT_EQ(c.last_error, 1813u);
    EXPECT_EQ(guest_read32(handle), 0u);
    // With both the name and the handle pointer null the call still fails with the same error, so
    // neither may be read or written unchecked.
    EXPECT_EQ(call_stdcall("GetFileVersionInfoSizeA", {0, 0}).last_error, 1813u);

    c = call_stdcall("GetFileVersionInfoA",
                     {put_guest_string("C:\\GAME.EXE"), 0, 64, alloc_guest_buffer(64)});
    EXPECT_EQ(c.eax, 0u);
    EXPECT_EQ(c.last_error, 1813u);

    const GuestAddress length = put_guest_word();
    // A single backslash asks for the root block of a version resource. Even that query fails and
    // sets the length to 0, and the call with four null pointers fails the same way.
    EXPECT_EQ(call_stdcall("VerQueryValueA", {alloc_guest_buffer(16), put_guest_string("\\"),
                                              put_guest_word(), length})
                  .eax,
              0u);
    EXPECT_EQ(guest_read32(length), 0u);
    EXPECT_EQ(call_stdcall("VerQueryValueA", {0, 0, 0, 0}).eax, 0u);
}

TEST_F(SmallLibraries, ShellFindsNoProgramAndStartsNothing) {
    // The buffer starts with text in it, so reading back an empty string proves that the call
    // cleared it. For these shell calls a result of 32 or less means failure, which is why 31
    // tells the guest that nothing was started.
    const GuestAddress result = put_guest_string("old text");
    EXPECT_EQ(call_stdcall("FindExecutableA", {put_guest_string("README.TXT"), 0, result}).eax,
              31u);
    EXPECT_EQ(read_guest_string(result), "");
    EXPECT_EQ(call_stdcall("FindExecutableA", {0, 0, 0}).eax, 31u);

    // Capturing covers both ShellExecuteA calls, and the comparison is with the whole output: one
    // line for each call, with a null file name printed as nothing between the brackets.
    testing::internal::CaptureStderr();
    EXPECT_EQ(call_stdcall("ShellExecuteA", {0, put_guest_string("open"),
                                             put_guest_string("http://example.invalid/"), 0, 0, 1})
                  .eax,
              31u);
    EXPECT_EQ(call_stdcall("ShellExecuteA", {0, 0, 0, 0, 0, 1}).eax, 31u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[shell32] ShellExecuteA(http://example.invalid/): not on this host\n"
              "[shell32] ShellExecuteA(): not on this host\n");
}

// The guest gets an address, not a copy it must free. A new text gets a new address, while asking
// again, or failing again with the same text, returns the address already handed out, so repeated
// calls use no more guest memory.
TEST_F(SmallLibraries, MovieErrorTextIsCopiedOncePerText) {
    const u32 before = call_stdcall("_BinkGetError@0", {}).eax;
    ASSERT_NE(before, 0u);
    EXPECT_EQ(read_guest_string(before), "");
    EXPECT_EQ(call_stdcall("_BinkGetError@0", {}).eax, before);

    EXPECT_EQ(call_stdcall("_BinkOpen@8", {put_guest_string("INTRO.BIK"), 0}).eax, 0u);
    const u32 after = call_stdcall("_BinkGetError@0", {}).eax;
    EXPECT_NE(after, before);
    EXPECT_EQ(read_guest_string(after), "no movie decoder on this host");
    call_stdcall("_BinkOpen@8", {put_guest_string("INTRO.BIK"), 0});
    EXPECT_EQ(call_stdcall("_BinkGetError@0", {}).eax, after);
}

// A fake DirectDraw that knows a few guest addresses as surfaces.
int fake_surface_info(GuestAddress object, u32* pixels, u32* width, u32* height, u32* pitch,
                      u32* bits) {
    // The object address carries the depth: 0x1010 - 0x1000 is 16 bits per pixel and 0x1020 gives
    // 32. Addresses outside 0x1000 to 0x1040, null among them, are reported as no surface.
    if (object < 0x1000 || object > 0x1040) return 0;
    *pixels = 0x20000000;
    *width = 640;
    *height = 480;
    *pitch = 1280;
    *bits = object - 0x1000;
    return 1;
}

TEST_F(SmallLibraries, SurfaceTypeFollowsTheSurfaceDepth) {
    EXPECT_EQ(call_stdcall("_BinkDDSurfaceType@4", {0x1010}).eax,
              0xFFFFFFFFu);  // no DirectDraw yet
    set_surface_info_provider(fake_surface_info);
    struct Case {
        u32 object;
        u32 answer;
    };
    // By depth the answers are 16 to 10, 32 to 3, 24 to 1, and both 8 and 15 to 0. The last two
    // objects are not surfaces and give 0xFFFFFFFF.
    const Case cases[] = {
        {0x1010, 10}, {0x1020, 3},     {0x1018, 1},          {0x1008, 0},
        {0x100F, 0},  {0, 0xFFFFFFFF}, {0x2000, 0xFFFFFFFF},
    };
    for (const Case& c : cases)
        EXPECT_EQ(call_stdcall("_BinkDDSurfaceType@4", {c.object}).eax, c.answer) << c.object;
    // The provider outlives the test, so it is taken out again. The lookup that worked a moment
    // ago must then fail.
    set_surface_info_provider(nullptr);
    EXPECT_EQ(call_stdcall("_BinkDDSurfaceType@4", {0x1010}).eax, 0xFFFFFFFFu);
}

TEST_F(SmallLibraries, SoundMemoryComesFromTheGuestHeap) {
    const u32 redist =
        call_stdcall("_AIL_set_redist_directory@4", {put_guest_string("REDIST")}).eax;
    ASSERT_NE(redist, 0u);
    EXPECT_EQ(read_guest_string(redist), "");
    // The directory argument has no effect on the answer: a null one returns the same address of
    // the same empty string.
    EXPECT_EQ(call_stdcall("_AIL_set_redist_directory@4", {0}).eax, redist);

    const u32 block = call_stdcall("_AIL_mem_alloc_lock@4", {100}).eax;
    ASSERT_NE(block, 0u);
    EXPECT_TRUE(guest_range_committed(block, 100));
    for (u32 i = 0; i < 100; ++i) ASSERT_EQ(guest_read8(block + i), 0) << i;
    EXPECT_EQ(call_stdcall("_AIL_mem_free_lock@4", {block}).eax, 0u);
    EXPECT_EQ(call_stdcall("_AIL_mem_free_lock@4", {0}).eax, 0u);
    // A size this close to 4 GB wraps if it is padded in 32 bits: 0xFFFFFFF0 + 16 is 0. The call
    // has to answer 0, not hand out a tiny block.
    EXPECT_EQ(call_stdcall("_AIL_mem_alloc_lock@4", {0xFFFFFFF0}).eax, 0u);
}

class SoundFiles : public SmallLibraries {
protected:
    void SetUp() override {
        SmallLibraries::SetUp();
        char pattern[] = "/tmp/sound-files-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder = pattern;
        // The length is given because the data holds a zero byte: 4 + 1 + 4 = 9 bytes. Without it
        // the string would end after RIFF.
        std::ofstream(folder + "/Sound.dat", std::ios::binary) << std::string("RIFF\0data", 9);
        std::ofstream(folder + "/empty.dat", std::ios::binary);
        ASSERT_EQ(::mkdir((folder + "/Music").c_str(), 0755), 0);
        // Guest drive C now leads to the temporary folder, so guest paths reach the host files
        // made above.
        drive_set('C', folder.c_str());
    }
    // rmdir removes only empty folders, so the files and Music go first and the folder itself
    // last. A test that makes more files here must delete them too.
    void TearDown() override {
        ::unlink((folder + "/Sound.dat").c_str());
        ::unlink((folder + "/empty.dat").c_str());
        ::rmdir((folder + "/Music").c_str());
        ::rmdir(folder.c_str());
    }

    std::string folder;
};

TEST_F(SoundFiles, SizeOfAFileOrMinusOne) {
    struct Case {
        const char* name;
        u32 size;
    };
    // SOUND.DAT finds Sound.dat, so case does not matter even on a host where it does. An empty
    // file is 0, which stays distinct from the 0xFFFFFFFF for a missing file, a folder or an
    // unknown drive.
    const Case cases[] = {
        {"C:\\SOUND.DAT", 9},
        {"C:\\empty.dat", 0},
        {"C:\\missing.dat", 0xFFFFFFFF},
        {"C:\\No\\Sound.dat", 0xFFFFFFFF},
        {"C:\\Music", 0xFFFFFFFF},
        {"Q:\\Sound.dat", 0xFFFFFFFF},
    };
    for (const Case& c : cases)
        EXPECT_EQ(call_stdcall("_AIL_file_size@4", {put_guest_string(c.name)}).eax, c.size)
            << c.name;
    EXPECT_EQ(call_stdcall("_AIL_file_size@4", {0}).eax, 0xFFFFFFFFu);
}

TEST_F(SoundFiles, ReadIntoANewBlockOrTheCallersBuffer) {
    const u32 block = call_stdcall("_AIL_file_read@8", {put_guest_string("C:\\sound.dat"), 0}).eax;
    ASSERT_NE(block, 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(guest_ptr(block)), 9),
              std::string("RIFF\0data", 9));
    EXPECT_EQ(call_stdcall("_AIL_mem_free_lock@4", {block}).eax, 0u);

    // Ten dots receive a nine-byte file. The tenth dot must survive, which shows that no
    // terminator is written after the data.
    const GuestAddress dest = put_guest_string("..........");
    EXPECT_EQ(call_stdcall("_AIL_file_read@8", {put_guest_string("C:\\Sound.dat"), dest}).eax,
              dest);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(guest_ptr(dest)), 10),
              std::string("RIFF\0data.", 10));

    // An empty file still yields a block, so that 0 can mean failure and nothing else.
    EXPECT_NE(call_stdcall("_AIL_file_read@8", {put_guest_string("C:\\empty.dat"), 0}).eax, 0u);
    struct Case {
        const char* name;
        GuestAddress dest;
    };
    const Case failures[] = {
        {"C:\\missing.dat", 0},
        {"C:\\missing.dat", dest},
        {"C:\\Music", 0},
        {"C:\\Sound.dat", kNeverCommitted},  // not the guest's memory
    };
    for (const Case& c : failures)
        EXPECT_EQ(call_stdcall("_AIL_file_read@8", {put_guest_string(c.name), c.dest}).eax, 0u)
            << c.name;
    EXPECT_EQ(call_stdcall("_AIL_file_read@8", {0, 0}).eax, 0u);
}

}  // namespace
