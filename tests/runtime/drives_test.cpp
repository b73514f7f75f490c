/*
 * Checks how guest drive paths become host paths and back, using real files and links in a
 * temporary tree. The fixture builds the tree and gives C: and D: their folders; a test then calls
 * the path functions and compares the answers with paths built from root. The drive table and the
 * current folder belong to the whole process, so TearDown clears the letters and returns to the
 * starting folder before the tree goes. Later tests cover the reverse mapping, the drive table,
 * reuse of folder listings and the overlay that sends writes to a copy.
 */
#include "runtime/drives.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "runtime/drives_cache.h"

namespace {

// A temporary tree with mixed-case names:
//   g/Data/Save.dat, g/Data/Sub/, g/ReadMe.TXT, g/inlink -> Data,
//   g/OutLink -> ../outside, g/Data/up -> ../.. (the tree's root, outside g),
//   g/dangling -> nowhere, cd/Setup.exe, outside/secret.txt
class DrivesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the finished name over the X's, so this has to be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/drives_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        // Expected paths are compared as text, so root must hold no links of its own, as it would
        // where /tmp is one. With a null buffer realpath allocates the result, which is why it is
        // freed.
        char* real = realpath(pattern, nullptr);
        root = real;
        std::free(real);
        mkdir_p("g/Data/Sub");
        mkdir_p("cd");
        mkdir_p("outside");
        touch("g/Data/Save.dat", "saved");
        touch("g/ReadMe.TXT", "");
        touch("cd/Setup.exe", "");
        touch("outside/secret.txt", "secret");
        link("Data", "g/inlink");
        link("../outside", "g/OutLink");
        // A link's target is kept as text and read from the folder holding the link, so from
        // g/Data the two steps up reach the tree's root, one level above C:'s folder.
        link("../..", "g/Data/up");
        link("nowhere", "g/dangling");
        // Tests may change the current folder; this remembers where to return. On success getcwd
        // returns the buffer it was given, hence the pointer comparison.
        ASSERT_EQ(getcwd(start_folder, sizeof start_folder), start_folder);
        drive_set('C', at("g").c_str());
        drive_set_labelled('D', at("cd").c_str(), "ZQ_DISC1");
    }
    void TearDown() override {
        // Clearing all 26 letters also covers the ones a test added itself, such as E:, F: or Z:.
        for (char letter = 'A'; letter <= 'Z'; ++letter) drive_set(letter, nullptr);
        // This must come before the removal: a test may still stand inside the tree, and with its
        // current folder deleted the next SetUp's getcwd would fail.
        ASSERT_EQ(chdir(start_folder), 0);
        std::string command = "rm -rf '" + root + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }

    std::string at(const std::string& rel) const { return rel.empty() ? root : root + "/" + rel; }
    // A failed ASSERT returns from this helper alone, so the caller carries on with the failure
    // recorded.
    void mkdir_p(const std::string& rel) {
        std::string command = "mkdir -p '" + at(rel) + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    // The temporary stream is destroyed at the end of the statement, so the text is flushed and
    // the file closed before a test looks at it.
    void touch(const std::string& rel, const char* text) { std::ofstream(at(rel)) << text; }
    void link(const char* target, const std::string& rel) {
        ASSERT_EQ(symlink(target, at(rel).c_str()), 0);
    }

    std::string root;
    char start_folder[4096];
};

struct MapCase {
    const char* guest;
    const char* host;  // relative to the tree's root; absolute when it starts with '/'
    PathStatus status;
};

// An empty host stays empty instead of becoming root, so the refused cases also check that the
// output was cleared.
std::string expected_host(const std::string& root, const char* host) {
    if (host[0] == '\0') return "";
    if (host[0] == '/') return host;
    return root + "/" + host;
}

TEST_F(DrivesTest, MapsGuestPathsMatchingCaseAndStayingInsideTheDrive) {
    // A missing path still yields the host name it would have, with the existing part in its real
    // spelling: \Data\New.dat gives g/Data/New.dat. Dots are resolved on the text before any
    // look-up, so C:\a\..\Data is found although there is no folder a.
    const MapCase cases[] = {
        {"C:\\DATA\\SAVE.DAT", "g/Data/Save.dat", PathStatus::kFound},
        {"c:/data/save.dat", "g/Data/Save.dat", PathStatus::kFound},
        {"C:DATA\\\\SAVE.DAT", "g/Data/Save.dat", PathStatus::kFound},
        {"\\Data\\New.dat", "g/Data/New.dat", PathStatus::kMissing},
        {"\\NoDir\\New.dat", "g/NoDir/New.dat", PathStatus::kMissing},
        {"C:\\readme.txt", "g/ReadMe.TXT", PathStatus::kFound},
        {"C:\\", "g", PathStatus::kFound},
        {"C:", "g", PathStatus::kFound},
        {"C:\\.\\DATA\\.", "g/Data", PathStatus::kFound},
        {"C:\\a\\..\\Data", "g/Data", PathStatus::kFound},
        // ".." stops at the drive's root, as on Windows.
        {"C:\\..", "g", PathStatus::kFound},
        {"C:\\..\\..\\DATA\\SAVE.DAT", "g/Data/Save.dat", PathStatus::kFound},
        {"C:\\Data\\..\\..\\outside\\secret.txt", "g/outside/secret.txt", PathStatus::kMissing},
        {"\\..\\outside", "g/outside", PathStatus::kMissing},
        // Links: inside the folder they are followed, out of it refused.
        {"C:\\INLINK\\SAVE.DAT", "g/inlink/Save.dat", PathStatus::kFound},
        {"C:\\OUTLINK", "", PathStatus::kEscapes},
        {"C:\\outlink\\secret.txt", "", PathStatus::kEscapes},
        {"C:\\DATA\\UP\\outside\\secret.txt", "", PathStatus::kEscapes},
        {"C:\\dangling", "", PathStatus::kEscapes},
        {"D:\\SETUP.EXE", "cd/Setup.exe", PathStatus::kFound},
        {"d:\\..\\g", "cd/g", PathStatus::kMissing},
        {"Q:\\x", "", PathStatus::kNoDrive},
        // Z: is no way to the host's root: without a folder it reaches nothing.
        {"Z:\\tmp", "", PathStatus::kNoDrive},
        {"Z:\\..\\tmp", "", PathStatus::kNoDrive},
        {"z:\\proc\\self\\mem", "", PathStatus::kNoDrive},
    };
    for (const MapCase& c : cases) {
        char out[kHostPathMax];
        EXPECT_EQ(path_map(c.guest, out, sizeof out), c.status) << c.guest;
        // The std::string on the right makes this compare the characters, not the array's address.
        // As out starts uninitialised, path_map has to write it for refusals too.
        EXPECT_EQ(out, expected_host(root, c.host)) << c.guest;
        // path_to_host folds the status into a bool, so a path that is merely missing counts as
        // false just like a refused one.
        EXPECT_EQ(path_to_host(c.guest, out, sizeof out), c.status == PathStatus::kFound)
            << c.guest;
    }
    // The old text shows that a null path empties the buffer rather than leaving it as it was.
    char out[16] = "junk";
    EXPECT_EQ(path_map(nullptr, out, sizeof out), PathStatus::kNoDrive);
    EXPECT_STREQ(out, "");
}

TEST_F(DrivesTest, RelativePathsStartAtTheCurrentFolderAndStayInItsDrive) {
    // The host process's current folder serves as the guest's. From g/Data the first ".." reaches
    // g and further ones stay there, so ..\..\..\DATA\SAVE.DAT still finds g/Data/Save.dat.
    ASSERT_EQ(chdir(at("g/Data").c_str()), 0);
    const MapCase cases[] = {
        {"SAVE.DAT", "g/Data/Save.dat", PathStatus::kFound},
        {".\\sub", "g/Data/Sub", PathStatus::kFound},
        {"..", "g", PathStatus::kFound},
        {"..\\..\\..\\DATA\\SAVE.DAT", "g/Data/Save.dat", PathStatus::kFound},
        {"new.txt", "g/Data/new.txt", PathStatus::kMissing},
    };
    for (const MapCase& c : cases) {
        char out[kHostPathMax];
        EXPECT_EQ(path_map(c.guest, out, sizeof out), c.status) << c.guest;
        EXPECT_EQ(out, expected_host(root, c.host)) << c.guest;
    }
    // Outside every drive a relative name reaches nothing.
    ASSERT_EQ(chdir(root.c_str()), 0);
    char out[kHostPathMax];
    // Without a colon G is a folder name, not a drive letter. The file is there below the current
    // folder, but no drive's folder contains that place.
    EXPECT_EQ(path_map("G\\DATA\\SAVE.DAT", out, sizeof out), PathStatus::kNoDrive);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(path_map("outside\\secret.txt", out, sizeof out), PathStatus::kNoDrive);
}

TEST_F(DrivesTest, NamesReachOnlyDrivesWithFolders) {
    char out[kHostPathMax];
    // Z: with a folder of its own is an ordinary drive.
    drive_set('Z', at("outside").c_str());
    EXPECT_EQ(path_map("Z:\\SECRET.TXT", out, sizeof out), PathStatus::kFound);
    EXPECT_EQ(std::string(out), at("outside/secret.txt"));
    // The ".." stops at Z:'s own folder, so g is looked for inside outside and not beside it,
    // where it does exist.
    EXPECT_EQ(path_map("Z:\\..\\g", out, sizeof out), PathStatus::kMissing);
    EXPECT_EQ(std::string(out), at("outside/g"));
    // Bit 0 stands for A:, so C:, D: and Z: are bits 2, 3 and 25.
    EXPECT_EQ(drive_mask(), (1u << 2) | (1u << 3) | (1u << 25));
    drive_set('Z', nullptr);
    EXPECT_EQ(drive_mask(), (1u << 2) | (1u << 3));

    // A rooted name needs C:; without it, it reaches nothing either.
    drive_set('C', nullptr);
    // Either kind of leading slash means the root of C:, never the host's root, even when the host
    // has a file of that very name.
    EXPECT_EQ(path_map("\\etc\\hosts", out, sizeof out), PathStatus::kNoDrive);
    EXPECT_EQ(path_map("/etc/hosts", out, sizeof out), PathStatus::kNoDrive);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(path_status_error(PathStatus::kNoDrive), 3u);
}

TEST_F(DrivesTest, RefusesPathsThatDoNotFitInsteadOfCuttingThem) {
    const std::string full = at("g/Data/Save.dat");
    // Exactly the path's length plus one byte for the terminator, the smallest buffer that can
    // succeed. The second try below is one byte shorter and has to fail with an empty result.
    std::string buffer(full.size() + 1, 'x');
    EXPECT_EQ(path_map("C:\\DATA\\SAVE.DAT", buffer.data(), buffer.size()), PathStatus::kFound);
    EXPECT_EQ(std::string(buffer.c_str()), full);

    buffer.assign(full.size(), 'x');
    EXPECT_EQ(path_map("C:\\DATA\\SAVE.DAT", buffer.data(), buffer.size()), PathStatus::kTooLong);
    EXPECT_STREQ(buffer.c_str(), "");

    // A missing path that does not fit is refused too: a create would
    // otherwise act on the cut name.
    char out[kHostPathMax];
    // Seven characters are added per round, so the loop ends at 1101 characters in 157 short
    // names: the whole path is too long, not one of its parts.
    std::string deep = "C:";
    while (deep.size() < 1100) deep += "\\folder";
    EXPECT_EQ(path_map(deep.c_str(), out, sizeof out), PathStatus::kTooLong);
    EXPECT_STREQ(out, "");
    EXPECT_FALSE(path_to_host(deep.c_str(), out, sizeof out));
    // False can also mean a new file whose path was filled in, so the empty output is what marks
    // this as a refusal.
    EXPECT_FALSE(host_path_for_write(deep.c_str(), out, sizeof out, false));
    EXPECT_STREQ(out, "");

    // One character over the limit for a single name gives the same status as a whole path that is
    // too long.
    std::string long_name = "C:\\" + std::string(kPathComponentMax + 1, 'a');
    EXPECT_EQ(path_map(long_name.c_str(), out, sizeof out), PathStatus::kTooLong);
    EXPECT_EQ(path_status_error(PathStatus::kTooLong), 206u);
}

TEST_F(DrivesTest, PathToGuestPicksTheLongestDriveFolder) {
    // E: lies inside C:'s folder, so paths below g/Data match both drives and the longer folder
    // must win.
    drive_set('E', at("g/Data").c_str());
    struct {
        std::string host;
        const char* guest;
    } cases[] = {
        {at("g"), "C:\\"},
        {at("g/ReadMe.TXT"), "C:\\ReadMe.TXT"},
        {at("g/Data/Save.dat"), "E:\\Save.dat"},
        {at("g/Data/Sub/../Save.dat"), "E:\\Save.dat"},
        {at("g/NotThere/x"), "C:\\NotThere\\x"},
        {at("cd"), "D:\\"},
        {at("gx"), nullptr},  // a name that only starts like a drive folder
        {"/etc/hosts", "A:\\etc\\hosts"},
    };
    for (const auto& c : cases) {
        char out[kHostPathMax], back[kHostPathMax];
        // The call succeeds outside the drives as well: such a path comes back whole behind A:,
        // with its slashes turned round.
        EXPECT_TRUE(path_to_guest(c.host.c_str(), out, sizeof out)) << c.host;
        std::string want = c.guest ? c.guest : "A:" + at("gx");
        for (char& ch : want) ch = ch == '/' ? '\\' : ch;
        EXPECT_EQ(out, want) << c.host;
        // Outside every drive the name given maps nowhere.
        if (want[0] == 'A') {
            EXPECT_EQ(path_map(out, back, sizeof back), PathStatus::kNoDrive);
        }
    }

    drive_set('F', at("g").c_str());  // same folder as C:: the later letter wins
    char out[kHostPathMax];
    ASSERT_TRUE(path_to_guest(at("g").c_str(), out, sizeof out));
    EXPECT_STREQ(out, "F:\\");

    // A relative host name starts at the current folder, so ../Save.dat from g/Data/Sub is
    // g/Data/Save.dat, which belongs to E:.
    ASSERT_EQ(chdir(at("g/Data/Sub").c_str()), 0);
    ASSERT_TRUE(path_to_guest("../Save.dat", out, sizeof out));
    EXPECT_STREQ(out, "E:\\Save.dat");

    // Room for five characters and the terminator. Unlike path_map, which empties the buffer, this
    // direction leaves the cut text F:\Re and reports false.
    char small[6];
    EXPECT_FALSE(path_to_guest(at("g/ReadMe.TXT").c_str(), small, sizeof small));
    EXPECT_STREQ(small, "F:\\Re");
}

TEST_F(DrivesTest, DriveTableLabelsAndMask) {
    EXPECT_EQ(drive_mask(), (1u << 2) | (1u << 3));
    EXPECT_STREQ(drive_label('d'), "ZQ_DISC1");
    // D: was set with a label and C: without one, and that is what tells a CD-ROM from an ordinary
    // drive here.
    EXPECT_TRUE(drive_is_cdrom('D'));
    EXPECT_FALSE(drive_is_cdrom('C'));
    EXPECT_EQ(drive_label('C'), nullptr);
    EXPECT_EQ(drive_label('1'), nullptr);
    EXPECT_EQ(std::string(drive_folder('c')), at("g"));

    // The folder is kept in resolved form, so cd/../cd reads back as cd, and the label of 40
    // letters is cut to 31.
    drive_set_labelled('E', at("cd/../cd").c_str(), std::string(40, 'L').c_str());
    EXPECT_EQ(std::string(drive_folder('E')), at("cd"));
    EXPECT_EQ(std::string(drive_label('E')), std::string(31, 'L'));

    // A folder that does not exist leaves the letter unset, and the label is not kept either.
    drive_set_labelled('F', at("missing").c_str(), "LABEL");
    EXPECT_EQ(drive_folder('F'), nullptr);
    EXPECT_EQ(drive_label('F'), nullptr);
    EXPECT_FALSE(drive_is_cdrom('F'));

    drive_set('D', nullptr);
    // A character that is no letter changes nothing: with D: removed and F: never set, just C: and
    // E: remain, bits 2 and 4.
    drive_set('!', at("g").c_str());
    EXPECT_EQ(drive_mask(), (1u << 2) | (1u << 4));
}

// About 146 years in nanoseconds, still within a signed 64-bit value. Against such a clock a
// change made moments ago looks long past, so a listing may be kept and reused.
i64 far_future_ns() { return i64{1} << 62; }

TEST_F(DrivesTest, FolderListingsAreReusedUntilTheFolderChanges) {
    folder_cache_set_clock(far_future_ns);
    char out[kHostPathMax];
    // The counter runs on between tests, so the checks compare with its value at this point.
    u32 scans = folder_cache_scan_count();
    ASSERT_TRUE(path_to_host("C:\\README.TXT", out, sizeof out));
    ASSERT_TRUE(path_to_host("C:\\readme.txt", out, sizeof out));
    // Two look-ups in the same folder cost one scan: the second is answered from the listing the
    // first one kept.
    EXPECT_EQ(folder_cache_scan_count(), scans + 1);

    // A file made after the listing was kept must still be found.
    touch("g/Later.Dat", "");
    EXPECT_TRUE(path_to_host("C:\\LATER.DAT", out, sizeof out));
    EXPECT_EQ(std::string(out), at("g/Later.Dat"));
    EXPECT_EQ(folder_cache_scan_count(), scans + 2);
    ASSERT_EQ(unlink(at("g/Later.Dat").c_str()), 0);
    // Removing the file changes the folder again, so the listing that still names it must not be
    // used.
    EXPECT_EQ(path_map("C:\\LATER.DAT", out, sizeof out), PathStatus::kMissing);

    // A listing taken right after a change is not trusted: with the real
    // clock every look-up scans again.
    folder_cache_set_clock(nullptr);
    touch("g/Fresh.dat", "");
    scans = folder_cache_scan_count();
    EXPECT_TRUE(path_to_host("C:\\FRESH.DAT", out, sizeof out));
    EXPECT_TRUE(path_to_host("C:\\FRESH.DAT", out, sizeof out));
    EXPECT_EQ(folder_cache_scan_count(), scans + 2);
}

TEST_F(DrivesTest, ExactSpellingWinsOverACaseInsensitiveMatch) {
    // This needs a host file system that tells case apart: g now holds ReadMe.TXT and readme.txt,
    // and a match that ignores case could return either, depending on the order of the listing.
    touch("g/readme.txt", "");
    char out[kHostPathMax];
    ASSERT_TRUE(path_to_host("C:\\ReadMe.TXT", out, sizeof out));
    EXPECT_EQ(std::string(out), at("g/ReadMe.TXT"));
    ASSERT_TRUE(path_to_host("C:\\readme.txt", out, sizeof out));
    EXPECT_EQ(std::string(out), at("g/readme.txt"));
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(DrivesTest, WriteOverlayRedirectsWritesBelowTheGameFolder) {
    mkdir_p("copy");
    char out[kHostPathMax];
    EXPECT_EQ(overlay_map(at("g/Data").c_str(), out, sizeof out), -1);  // off

    set_write_overlay(at("g").c_str(), at("copy").c_str());
    // Copy first: the game's file is copied, and the copy is the answer.
    ASSERT_TRUE(host_path_for_write("C:\\DATA\\SAVE.DAT", out, sizeof out, true));
    // The copy keeps the spelling of the game's folder, Data/Save.dat, not the capitals the guest
    // used.
    EXPECT_EQ(std::string(out), at("copy/Data/Save.dat"));
    EXPECT_EQ(read_file(out), "saved");
    ASSERT_TRUE(host_path_for_read("c:\\data\\save.dat", out, sizeof out));
    EXPECT_EQ(std::string(out), at("copy/Data/Save.dat"));
    // The answer is 1 now that the copy holds this file; -1 means the overlay does not apply to
    // the path.
    EXPECT_EQ(overlay_map(at("g/Data/Save.dat").c_str(), out, sizeof out), 1);

    // A new file: parents made in the copy, the answer false.
    EXPECT_FALSE(host_path_for_write("C:\\NEWDIR\\X.TXT", out, sizeof out, true));
    // No existing name matches, so the guest's own spelling is used, and the path is filled in
    // although the call returned false.
    EXPECT_EQ(std::string(out), at("copy/NEWDIR/X.TXT"));
    struct stat st;
    EXPECT_EQ(stat(at("copy/NEWDIR").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    // Folders in the copy are not files to read instead.
    ASSERT_TRUE(host_path_for_read("C:\\DATA", out, sizeof out));
    EXPECT_EQ(std::string(out), at("g/Data"));

    // Paths already in the copy are not redirected a second time, and those outside the game
    // folder, such as D:'s, are left alone.
    EXPECT_EQ(overlay_map(at("copy/Data").c_str(), out, sizeof out), -1);
    EXPECT_EQ(overlay_map(at("cd/Setup.exe").c_str(), out, sizeof out), -1);
    ASSERT_TRUE(host_path_for_write("D:\\SETUP.EXE", out, sizeof out, true));
    EXPECT_EQ(std::string(out), at("cd/Setup.exe"));

    // An overlay folder that does not exist turns redirection off, so the write goes to the game's
    // own file even though the earlier copy is still there.
    set_write_overlay(at("g").c_str(), at("nope").c_str());
    ASSERT_TRUE(host_path_for_write("C:\\DATA\\SAVE.DAT", out, sizeof out, true));
    EXPECT_EQ(std::string(out), at("g/Data/Save.dat"));
}

}  // namespace
