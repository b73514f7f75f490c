// Folder searches, DOS patterns, full and temporary names, the fixed
// folders, and the drive and volume queries behind the CD-ROM drives.
#include <chrono>
#include <string>
#include <vector>

#include "runtime/guest_memory.h"
#include "runtime/kernel32_file.h"
#include "tests/runtime/kernel32_file_fixture.h"

namespace {

// Matching ignores case. A star may take no characters at all ("A*" matches "A"), while a question
// mark needs exactly one, so "A?C" refuses both "ac" and "abcd". The DOS part is the dot: ".*"
// also matches a name with no extension, and a pattern ending in a dot matches only such names, so
// "ABC." takes "ABC" but not "ABC.D".
TEST(WildcardMatch, DosRules) {
    const struct {
        const char* pattern;
        const char* name;
        bool match;
    } cases[] = {
        {"*.*", "README", true},
        {"*.*", ".", true},
        {"*", "a.b.c", true},
        {"*.SHP", "unit.shp", true},
        {"*.SHP", "unit.shpx", false},
        {"*.SHP", ".", false},
        {"*.SHP", "..", false},
        {"ABC.", "ABC", true},
        {"ABC.", "ABC.D", false},
        {"README.*", "README", true},
        {"README.*", "readme.txt", true},
        {"A?C", "abc", true},
        {"A?C", "abcd", false},
        {"A?C", "ac", false},
        {"S*.DAT", "SAVE1.DAT", true},
        {"S*.DAT", "save.dat.bak", false},
        {"*1.DAT", "SAVE1.DAT", true},
        {"*1.DAT", "SAVE2.DAT", false},
        {"**A", "bA", true},
        {"A*", "A", true},
        {"A*B*C", "AxxBxxC", true},
        {"A*B*C", "AxxBxx", false},
        {"", "", true},
        {"", "a", false},
        {"*.", "NOEXT", true},
        {"A.*", "A", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(wildcard_match(c.pattern, c.name), c.match) << c.pattern << " vs " << c.name;
}

// The name is 250 times 'a', so the sixty "*a" pieces can be placed in a vast number of ways, yet
// the closing "*b" can never match. A matcher that retries each placement of each star would not
// finish; the two-second bound catches a change to that kind of backtracking.
TEST(WildcardMatch, ManyStarsStayFast) {
    std::string pattern, name(250, 'a');
    for (int i = 0; i < 60; ++i) pattern += "*a";
    pattern += "*b";
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(wildcard_match(pattern.c_str(), name.c_str()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// Adds a whole-search helper to the file fixture, so a test can compare the complete ordered list
// of names instead of stepping a handle itself.
class FindShims : public FileShims {
protected:
    // The names a search hands out, in order, and the last error at its end.
    std::vector<std::string> find_all(const std::string& spec, u32* end_error = nullptr) {
        std::vector<std::string> names;
        // The find data takes 318 bytes, rounded up here to 320. The long name starts at offset
        // 44, after the attributes, three times, two size words and two reserved words.
        u32 data = alloc_guest_buffer(320);
        ShimCall first = k32("FindFirstFileA", {gs(spec), data});
        // A failed first call gives no handle, so there is nothing to step or close. The list
        // stays empty and the caller gets the error of FindFirstFileA itself.
        if (first.eax == kBad) {
            if (end_error) *end_error = first.last_error;
            return names;
        }
        names.push_back(read_guest_string(data + 44));
        // FindFirstFileA has already delivered one entry, so the loop asks for the next before it
        // reads. The error is taken right at the failing call, before FindClose can change it.
        for (;;) {
            ShimCall next = k32("FindNextFileA", {first.eax, data});
            if (!next.eax) {
                if (end_error) *end_error = next.last_error;
                break;
            }
            names.push_back(read_guest_string(data + 44));
        }
        EXPECT_EQ(k32("FindClose", {first.eax}).eax, 1u);
        return names;
    }
};

using Names = std::vector<std::string>;

// The mixed case of the names is what tests the order: a plain byte sort would put "GAMMA.map"
// before "beta.map". The folder "Zone" is listed among the files.
TEST_F(FindShims, ListsDotsFirstThenNamesWithoutRegardToCase) {
    put("Maps/beta.map", "b");
    put("Maps/Alpha.MAP", "a");
    put("Maps/GAMMA.map", "g");
    put("Maps/readme", "r");
    std::filesystem::create_directory(game_ + "/Maps/Zone");
    u32 error = 0;
    EXPECT_EQ(find_all("C:\\MAPS\\*.*", &error),
              (Names{".", "..", "Alpha.MAP", "beta.map", "GAMMA.map", "readme", "Zone"}));
    // 18 is the "no more files" code, the normal end of a search that did find something.
    EXPECT_EQ(error, 18u);
    EXPECT_EQ(find_all("C:\\maps\\*.MAP"), (Names{"Alpha.MAP", "beta.map", "GAMMA.map"}));
    // A relative pattern with a forward slash works as well. The question mark stands for the 'b'
    // of "beta", and "Alpha" and "GAMMA" do not fit "?ETA".
    EXPECT_EQ(find_all("maps/?ETA.*"), (Names{"beta.map"}));
    EXPECT_EQ(find_all("C:\\MAPS\\README.*"), (Names{"readme"}));
}

TEST_F(FindShims, FindDataOfAnEntry) {
    put("Saves/Slot1.Sav", std::string(1234, 's'));
    ::chmod((game_ + "/Saves/Slot1.Sav").c_str(), 0444);
    std::filesystem::create_directory(game_ + "/Saves/Old");
    u32 data = alloc_guest_buffer(320);
    // Filling the block with 0xEE first means the zeros expected below, in the high size word and
    // the short name, must have been written by the call.
    std::memset(guest_ptr(data), 0xEE, 320);
    // "S*" leaves out the dot entries and "Old", so this search has exactly one result and the
    // next step must end it with 18.
    ShimCall first = k32("FindFirstFileA", {gs("C:\\SAVES\\S*"), data});
    ASSERT_NE(first.eax, kBad);
    // 0x20 for archive plus 0x01 for read-only gives 0x21; the read-only bit comes from the host
    // mode 0444 set above.
    EXPECT_EQ(guest_read32(data), 0x21u) << "archive and read-only";
    // The size is split, with the high half at offset 28 and the low half at 32.
    EXPECT_EQ(guest_read32(data + 28), 0u);
    EXPECT_EQ(guest_read32(data + 32), 1234u);
    EXPECT_EQ(read_guest_string(data + 44), "Slot1.Sav");
    EXPECT_EQ(guest_read8(data + 304), 0u) << "no short name";
    // Offset 20 holds the last write time and offset 4 the creation time. The two are expected to
    // be equal, and neither may be zero.
    EXPECT_NE(guest_read<u64>(data + 20), 0u);
    EXPECT_EQ(guest_read<u64>(data + 4), guest_read<u64>(data + 20));
    EXPECT_EQ(k32("FindNextFileA", {first.eax, data}).last_error, 18u);
    k32("FindClose", {first.eax});

    // Without a wildcard the one file is found by its host spelling.
    first = k32("FindFirstFileA", {gs("C:\\SAVES\\OLD"), data});
    ASSERT_NE(first.eax, kBad);
    EXPECT_EQ(guest_read32(data), 0x10u);
    EXPECT_EQ(read_guest_string(data + 44), "Old");
    EXPECT_EQ(k32("FindNextFileA", {first.eax, data}).last_error, 18u);
    k32("FindClose", {first.eax});
}

// A missing file, a pattern without matches and a missing folder all report 2, so a caller can't
// tell them apart by the error. A drive that does not exist is only required to yield no names.
TEST_F(FindShims, FailuresAndStrayHandles) {
    put("One.Txt", "1");
    u32 error = 0;
    EXPECT_EQ(find_all("C:\\NONE.TXT", &error), Names{});
    EXPECT_EQ(error, 2u);
    EXPECT_EQ(find_all("C:\\*.XYZ", &error), Names{});
    EXPECT_EQ(error, 2u);
    EXPECT_EQ(find_all("C:\\NoFolder\\*.*", &error), Names{});
    EXPECT_EQ(error, 2u);
    EXPECT_EQ(find_all("Q:\\*.*", &error), Names{});
    ShimCall null_name = k32("FindFirstFileA", {0, alloc_guest_buffer(320)});
    EXPECT_EQ(null_name.eax, kBad);

    // FindClose and FindNextFileA take nothing but searches.
    u32 file = open_read("C:\\ONE.TXT");
    // Given a file handle, FindNextFileA reports the end of a search (18), whereas FindClose
    // reports a bad handle (6) and must leave the file open.
    EXPECT_EQ(k32("FindNextFileA", {file, alloc_guest_buffer(320)}).last_error, 18u);
    ShimCall close_file = k32("FindClose", {file});
    EXPECT_EQ(close_file.eax, 0u);
    EXPECT_EQ(close_file.last_error, 6u);
    EXPECT_EQ(k32("GetFileSize", {file, 0}).eax, 1u) << "the file is still open";
    close(file);
}

TEST_F(FindShims, SearchesTheDisc) {
    put("Data/Level1.Dat", "1", disc_);
    put("Data/Level2.Dat", "2", disc_);
    EXPECT_EQ(find_all("D:\\DATA\\LEVEL*.DAT"), (Names{"Level1.Dat", "Level2.Dat"}));
}

TEST_F(FileShims, CreateAndRemoveFolders) {
    EXPECT_EQ(k32("CreateDirectoryA", {gs("C:\\SAVES"), 0}).eax, 1u);
    EXPECT_TRUE(std::filesystem::is_directory(game_ + "/SAVES"));
    // The same folder in another case counts as existing, hence 183, even though the host name is
    // "SAVES".
    ShimCall again = k32("CreateDirectoryA", {gs("C:\\saves"), 0});
    EXPECT_EQ(again.eax, 0u);
    EXPECT_EQ(again.last_error, 183u);
    // Three failures with three codes: 2 when the parent folder is missing, 3 when the drive is
    // unknown, and 5 because the disc can't be written.
    EXPECT_EQ(k32("CreateDirectoryA", {gs("C:\\NO\\DEEPER"), 0}).last_error, 2u);
    EXPECT_EQ(k32("CreateDirectoryA", {gs("Q:\\X"), 0}).last_error, 3u);
    EXPECT_EQ(k32("CreateDirectoryA", {gs("D:\\NEW"), 0}).last_error, 5u);
    put("SAVES/slot.sav", "s");
    EXPECT_EQ(k32("RemoveDirectoryA", {gs("C:\\Saves")}).eax, 0u) << "not empty";
    // The file is removed through the host, so the next call sees an empty folder and succeeds;
    // the one after that finds no folder and reports 2.
    std::filesystem::remove(game_ + "/SAVES/slot.sav");
    EXPECT_EQ(k32("RemoveDirectoryA", {gs("C:\\Saves")}).eax, 1u);
    EXPECT_EQ(k32("RemoveDirectoryA", {gs("C:\\Saves")}).last_error, 2u);
}

TEST_F(FileShims, FullPathNames) {
    std::filesystem::create_directory(game_ + "/Sub");
    // Relative names are resolved from the host's working directory, seen as "C:\Sub" by the
    // guest. The expected results below depend on this change of folder, so a failure here stops
    // the test.
    ASSERT_EQ(::chdir((game_ + "/Sub").c_str()), 0);
    u32 buffer = alloc_guest_buffer(64), part = alloc_guest_buffer(4);
    const struct {
        const char* name;
        const char* full;
        // Index of the first character after the last backslash. In "C:\GAME\A.DAT" the name
        // begins at 8, and the call must store the buffer address plus 8.
        u32 part_offset;
    } cases[] = {
        {"C:\\GAME\\A.DAT", "C:\\GAME\\A.DAT", 8}, {"\\x\\y.txt", "\\x\\y.txt", 3},
        {"save.dat", "C:\\Sub\\save.dat", 7},      {".\\..\\Data\\.\\x.dat", "C:\\Data\\x.dat", 8},
        {"..\\..\\..\\top.dat", "C:\\top.dat", 3},
    };
    // The dot parts are folded away: from "C:\Sub", ".\..\Data\.\x.dat" climbs to the root and
    // enters "Data". Surplus ".." parts stop at the root. A rooted name without a drive comes back
    // unchanged.
    for (const auto& c : cases) {
        ShimCall call = k32("GetFullPathNameA", {gs(c.name), 64, buffer, part});
        EXPECT_EQ(read_guest_string(buffer), c.full) << c.name;
        EXPECT_EQ(call.eax, std::strlen(c.full)) << c.name;
        EXPECT_EQ(guest_read32(part), buffer + c.part_offset) << c.name;
    }
    // Too small: nothing written, the size needed with its terminator.
    guest_write8(buffer, 'Q');
    // "C:\Sub\save.dat" has 15 characters. With room for 15 the call returns 16, counting the
    // terminator; with room for 16 it returns 15, not counting it. A result at or above the given
    // size therefore means failure.
    EXPECT_EQ(k32("GetFullPathNameA", {gs("save.dat"), 15, buffer, part}).eax, 16u);
    EXPECT_EQ(guest_read8(buffer), 'Q');
    EXPECT_EQ(k32("GetFullPathNameA", {gs("save.dat"), 16, buffer, 0}).eax, 15u);
    EXPECT_EQ(k32("GetFullPathNameA", {gs("save.dat"), 0, 0, 0}).eax, 16u);
}

TEST_F(FileShims, TemporaryNamesAndFixedFolders) {
    u32 out = alloc_guest_buffer(300);
    // Only the first three letters of the prefix are used, followed by the number in four hex
    // digits.
    EXPECT_EQ(k32("GetTempFileNameA", {gs("C:\\TEMP"), gs("ZQSAVE"), 0x1A2B, out}).eax, 0x1A2Bu);
    EXPECT_EQ(read_guest_string(out), "C:\\TEMP\\ZQS1A2B.TMP");
    // A zero number asks the shim to pick one, and it counts up: 1 here, 2 in the next call. The
    // order of these calls matters, and the explicit 0x1A2B above does not advance the count. A
    // null folder becomes "." and a null prefix adds nothing.
    EXPECT_EQ(k32("GetTempFileNameA", {0, 0, 0, out}).eax, 1u);
    EXPECT_EQ(read_guest_string(out), ".\\0001.TMP");
    EXPECT_EQ(k32("GetTempFileNameA", {gs("."), gs("a"), 0, out}).eax, 2u);
    EXPECT_FALSE(exists("a0002.TMP")) << "no file is made";

    u32 buffer = alloc_guest_buffer(64);
    const struct {
        const char* shim;
        // GetTempPathA takes the size before the buffer, the other two after it; the lambda below
        // hides the difference.
        bool size_first;
        const char* text;
    } folders[] = {
        {"GetWindowsDirectoryA", false, "C:\\WINDOWS"},
        {"GetSystemDirectoryA", false, "C:\\WINDOWS\\SYSTEM32"},
        {"GetTempPathA", true, "C:\\WINDOWS\\TEMP\\"},
    };
    for (const auto& f : folders) {
        u32 length = static_cast<u32>(std::strlen(f.text));
        auto call = [&](u32 size) {
            return f.size_first ? k32(f.shim, {size, buffer}) : k32(f.shim, {buffer, size});
        };
        EXPECT_EQ(call(64).eax, length) << f.shim;
        EXPECT_EQ(read_guest_string(buffer), f.text);
        guest_write8(buffer, 'Q');
        // "C:\WINDOWS" has 10 characters, so a size of 10 is one short: the call returns 11 and
        // leaves the buffer alone.
        EXPECT_EQ(call(length).eax, length + 1) << f.shim << ": no room for the terminator";
        EXPECT_EQ(guest_read8(buffer), 'Q');
    }
}

// A name that does not fit is refused with 206, never cut into another name
// (a cut pattern would match other files, a cut result name another file).
TEST_F(FileShims, NamesThatDoNotFitAreRefusedNotCut) {
    u32 data = sentinel_buffer(320);
    ShimCall c = k32("FindFirstFileA", {gs("C:\\" + std::string(259, '?') + "*"), data});
    EXPECT_EQ(c.eax, kBad);
    EXPECT_EQ(c.last_error, 206u);

    u32 buffer = sentinel_buffer(300);
    // The folder has 248 characters; a backslash and "PRE0001.TMP" add 12, making 260. With one
    // letter fewer the result is 259, which with its terminator just fills 260 bytes.
    const std::string folder = "C:\\" + std::string(245, 'f');  // a character too many
    c = k32("GetTempFileNameA", {gs(folder), gs("PRE"), 1, buffer});
    EXPECT_EQ(c.eax, 0u);
    EXPECT_EQ(c.last_error, 206u);
    EXPECT_EQ(guest_read8(buffer), kSentinel);
    const std::string fits = "C:\\" + std::string(244, 'f');  // 259 characters in all
    EXPECT_EQ(k32("GetTempFileNameA", {gs(fits), gs("PRE"), 1, buffer}).eax, 1u);
    EXPECT_EQ(read_guest_string(buffer), fits + "\\PRE0001.TMP");

    const std::string deep = "C:\\" + std::string(1100, 'd');
    // The buffer is too small for this name and the next, but the answers differ: a name over the
    // limit returns 0 with 206, while one of 1023 characters returns the 1024 bytes it needs.
    c = k32("GetFullPathNameA", {gs(deep), 300, buffer, 0});
    EXPECT_EQ(c.eax, 0u);
    EXPECT_EQ(c.last_error, 206u);
    const std::string longest = "C:\\" + std::string(1020, 'd');  // 1023 characters
    EXPECT_EQ(k32("GetFullPathNameA", {gs(longest), 300, buffer, 0}).eax, 1024u)
        << "the size it needs, nothing written";
}

TEST_F(FileShims, DrivesAndVolumes) {
    // Only drives with folders: Z: is no way to the host's root.
    EXPECT_EQ(k32("GetLogicalDrives", {}).eax, (1u << 2) | (1u << 3));
    const char list[] = "C:\\\0D:\\\0";  // and the final terminator
    u32 buffer = alloc_guest_buffer(64);
    guest_write8(buffer, 'Q');
    // The list takes 9 bytes: two roots of three characters, a terminator after each, and one more
    // at the end. Size 8 returns the 9 needed; size 9 succeeds and returns 8, leaving out the last
    // terminator.
    EXPECT_EQ(k32("GetLogicalDriveStringsA", {sizeof list - 1, buffer}).eax, sizeof list);
    EXPECT_EQ(guest_read8(buffer), 'Q') << "one byte short: nothing written";
    EXPECT_EQ(k32("GetLogicalDriveStringsA", {sizeof list, buffer}).eax, sizeof list - 1);
    // Compared as bytes, because a string compare would stop at the terminator after the first
    // root.
    EXPECT_EQ(std::memcmp(guest_ptr(buffer), list, sizeof list), 0);

    const struct {
        const char* root;  // null for a null pointer
        u32 type;
    } types[] = {{"D:\\", 5}, {"d:", 5}, {"C:\\", 3}, {"Z:\\", 1},
                 {"Q:\\", 1}, {"", 3},   {nullptr, 3}};
    // 5 is a CD-ROM drive, 3 a fixed disk and 1 a root that does not exist. The letter's case and
    // the trailing backslash don't matter, and a null root is answered like C:.
    for (const auto& t : types)
        EXPECT_EQ(k32("GetDriveTypeA", {t.root ? gs(t.root) : 0}).eax, t.type)
            << (t.root ? t.root : "null");

    u32 label = alloc_guest_buffer(32), serial = alloc_guest_buffer(4),
        length = alloc_guest_buffer(4), flags = alloc_guest_buffer(4), fs = alloc_guest_buffer(16);
    EXPECT_EQ(
        k32("GetVolumeInformationA", {gs("D:\\"), label, 32, serial, length, flags, fs, 16}).eax,
        1u);
    EXPECT_EQ(read_guest_string(label), "ZQ_DISC1");
    EXPECT_EQ(read_guest_string(fs), "CDFS");
    EXPECT_EQ(guest_read32(serial), 0x1234ABCDu);
    EXPECT_EQ(guest_read32(length), 255u);
    EXPECT_EQ(guest_read32(flags), 3u);
    // The serial, length and flags pointers may be null; the label and file system name are still
    // filled in.
    k32("GetVolumeInformationA", {gs("C:\\"), label, 32, 0, 0, 0, fs, 16});
    EXPECT_EQ(read_guest_string(label), "HLE");
    EXPECT_EQ(read_guest_string(fs), "NTFS");
    // Unlike paths, these texts are cut to fit: 4 bytes hold "ZQ_" and its terminator, 3 bytes
    // hold "CD".
    k32("GetVolumeInformationA", {gs("D:\\"), label, 4, 0, 0, 0, fs, 3});
    EXPECT_EQ(read_guest_string(label), "ZQ_");
    EXPECT_EQ(read_guest_string(fs), "CD");

    u32 words = alloc_guest_buffer(16);
    EXPECT_EQ(k32("GetDiskFreeSpaceA", {gs("C:\\"), words, words + 4, words + 8, words + 12}).eax,
              1u);
    // Clusters are 8 sectors of 512 bytes, or 4096 bytes. The free count then gives 0x7FFFF000
    // bytes and the total 0xFFFFF000, so a guest that multiplies in 32 bits does not overflow, and
    // the free space stays positive even when signed.
    EXPECT_EQ(guest_read32(words), 8u);
    EXPECT_EQ(guest_read32(words + 4), 512u);
    EXPECT_EQ(guest_read32(words + 8), 0x7FFFFu);
    EXPECT_EQ(guest_read32(words + 12), 0xFFFFFu);
}

}  // namespace
