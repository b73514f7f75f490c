// The file shims on a real game folder: opening, reading, writing, times,
// attributes, copying and renaming, the _lopen family and the standard
// handles; with the guest-buffer checks and the read-only disc.
#include "runtime/kernel32_file.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "runtime/guest_memory.h"
#include "runtime/handles.h"
#include "tests/runtime/kernel32_file_fixture.h"

namespace {

// Three FILETIMEs of some day in 2001 at times.
void put_filetime_words(u32 times) {
    // A FILETIME is eight bytes, low word first, so the three sit at offsets 0, 8 and 16. Callers
    // must pass a buffer of at least 24 bytes.
    for (u32 i = 0; i < 3; ++i) {
        guest_write32(times + 8 * i, 0xD53E8000);
        guest_write32(times + 8 * i + 4, 0x01C0A0A5);
    }
}

TEST(SharedHelpers, HostErrorsMapToWin32Errors) {
    // EEXIST gives 80, the answer CopyFileA and CREATE_NEW show below, while MoveFileA onto an
    // existing name has to answer 183. EISDIR gives the general error 1, which is also what
    // reading a folder handle reports later.
    const struct {
        int host;
        u32 win32;
    } cases[] = {{EPERM, 5},   {EACCES, 5},  {EROFS, 5},  {ENOENT, 2},
                 {EEXIST, 80}, {ENOTDIR, 3}, {EISDIR, 1}, {EIO, 1}};
    for (const auto& c : cases) EXPECT_EQ(win32_error_from_errno(c.host), c.win32) << c.host;
}

TEST(SharedHelpers, NotServedIsLoggedOncePerText) {
    // The repeated text must add no second line, while a different text still gets its own. The
    // expected output holds only if neither text was reported earlier in the same process.
    testing::internal::CaptureStderr();
    shim_not_served("CreateFileA of a pipe");
    shim_not_served("CreateFileA of a pipe");
    shim_not_served("a mailslot");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[win32hle] CreateFileA of a pipe: not served\n[win32hle] a mailslot: not served\n");
}

TEST_F(FileShims, CreateFileDispositionsAndTheirLastError) {
    // `existing` says whether the target is there before the call, and `error` is the last error
    // expected afterwards. That error can be set on success too: CREATE_ALWAYS and OPEN_ALWAYS
    // open an existing file and still report 183.
    const struct {
        u32 access;
        u32 disposition;
        bool existing;
        bool opens;
        u32 error;
    } cases[] = {
        {kGenericWrite, kCreateAlways, true, true, 183},
        {kGenericWrite, kCreateAlways, false, true, 0},
        {kGenericWrite, kCreateNew, true, false, 80},
        {kGenericWrite, kCreateNew, false, true, 0},
        {kGenericRead, kOpenExisting, true, true, 0},
        {kGenericRead, kOpenExisting, false, false, 2},
        {kGenericReadWrite, kOpenAlways, true, true, 183},
        {kGenericReadWrite, kOpenAlways, false, true, 0},
        {kGenericWrite, kTruncateExisting, true, true, 0},
        {kGenericWrite, kTruncateExisting, false, false, 2},
    };
    for (const auto& c : cases) {
        // Each row starts from an empty game folder, so its `existing` flag alone decides what the
        // shim finds. The plain remove is enough because the rows make files and no folders.
        for (const auto& e : std::filesystem::directory_iterator(game_)) std::filesystem::remove(e);
        if (c.existing) put("Target.Dat", "old text");
        // No row expects 12345, so the rows with error 0 pass only when this stale value has been
        // cleared.
        set_last_error(12345);
        ShimCall call = create("C:\\TARGET.DAT", c.access, c.disposition);
        SCOPED_TRACE(testing::Message()
                     << "disposition " << c.disposition << ", existing " << c.existing);
        EXPECT_EQ(call.eax != kBad, c.opens);
        EXPECT_EQ(call.last_error, c.error);
        // The handle is closed before the `continue` and the content checks, so no row leaves a
        // handle open that the next row's cleanup would have to work around.
        if (call.eax != kBad) close(call.eax);
        if (!c.opens) continue;
        // An existing file keeps its spelling; a new one takes the guest's.
        const char* host_name = c.existing ? "Target.Dat" : "TARGET.DAT";
        EXPECT_TRUE(exists(host_name));
        // Only these two dispositions must empty the file. For an existing target the eight bytes
        // of "old text" have to be gone although nothing was written.
        if (c.disposition == kCreateAlways || c.disposition == kTruncateExisting) {
            EXPECT_EQ(slurp(host_name), "");
        }
    }
}

TEST_F(FileShims, NamesMatchWithoutRegardToCase) {
    // The four spellings cover a full path, a path from the root of the current drive, a path
    // relative to the current folder, and forward slashes. The middle two rely on SetUp making the
    // game folder both drive C: and the current folder.
    put("Data/Save.Dat", "saved");
    for (const char* name :
         {"C:\\DATA\\SAVE.DAT", "\\data\\save.dat", "data\\SAVE.dat", "c:/Data/sAvE.dAt"}) {
        u32 h = open_read(name);
        u32 buffer = alloc_guest_buffer(16), got = alloc_guest_buffer(4);
        EXPECT_EQ(k32("ReadFile", {h, buffer, 16, got, 0}).eax, 1u) << name;
        // Five bytes are read into a buffer of 16, so the string compares equal only if the byte
        // after them is still zero. A buffer that is reused or not zeroed would need a terminator
        // first.
        EXPECT_EQ(read_guest_string(buffer), "saved") << name;
        close(h);
    }
    // A new file in an existing folder keeps the folder's host spelling.
    u32 h = create("C:\\DATA\\NEW.DAT", kGenericWrite, kCreateNew).eax;
    ASSERT_NE(h, kBad);
    close(h);
    // The two halves of the path follow different rules: "Data" is found on the host and keeps its
    // spelling, while "NEW.DAT" did not exist and takes the guest's.
    EXPECT_TRUE(exists("Data/NEW.DAT"));
}

TEST_F(FileShims, ReservedAndMalformedNames) {
    // A port name is refused even behind a folder and with an extension, as "C:\com3.txt" shows,
    // but "COM0" and "COMX" are ordinary file names. The nul device opens although no folder "sub"
    // exists. A missing folder on a known drive gives 2, while a letter without a drive and an
    // empty name give 3.
    const struct {
        const char* name;
        u32 error;  // 0: opens
    } cases[] = {
        {"LPT1", 2}, {"C:\\com3.txt", 2}, {"\\\\.\\PhysicalDrive0", 2},
        {"", 3},     {"Q:\\X.DAT", 3},    {"C:\\NoFolder\\X.DAT", 2},
        {"COM0", 0}, {"COMX", 0},         {"C:\\sub\\nul", 0},
    };
    for (const auto& c : cases) {
        ShimCall call = create(c.name, kGenericWrite, kCreateAlways);
        if (c.error) {
            EXPECT_EQ(call.eax, kBad) << c.name;
            EXPECT_EQ(call.last_error, c.error) << c.name;
        } else {
            EXPECT_NE(call.eax, kBad) << c.name << ": error " << call.last_error;
            close(call.eax);
        }
    }
    // A null name pointer counts as an empty name and gives 3. A pointer into uncommitted memory
    // is a different case and gives 998.
    EXPECT_EQ(k32("CreateFileA", {0, kGenericRead, 0, 0, kOpenExisting, 0, 0}).last_error, 3u);
}

TEST_F(FileShims, FoldersOpenOnlyWithBackupSemantics) {
    std::filesystem::create_directory(game_ + "/Maps");
    // Without the backup flag the folder is found but refused, hence error 5 and not 2.
    ShimCall plain = create("C:\\MAPS", kGenericRead, kOpenExisting);
    EXPECT_EQ(plain.eax, kBad);
    EXPECT_EQ(plain.last_error, 5u);
    ShimCall backup = create("C:\\MAPS", kGenericRead, kOpenExisting, kBackupSemantics);
    ASSERT_NE(backup.eax, kBad);
    // A host read error (a folder cannot be read) is a failure, not an empty read.
    u32 buffer = alloc_guest_buffer(16), got = alloc_guest_buffer(4);
    // The 77 shows that the failing read really stores a count of 0 and does not just leave the
    // word alone.
    guest_write32(got, 77);
    ShimCall read = k32("ReadFile", {backup.eax, buffer, 16, got, 0});
    EXPECT_EQ(read.eax, 0u);
    // The host answers EISDIR when a folder is read, and the error table maps that to 1.
    EXPECT_EQ(read.last_error, 1u);
    EXPECT_EQ(guest_read32(got), 0u);
    close(backup.eax);
}

TEST_F(FileShims, ReadOnlyFilesRefuseWritesEvenToRoot) {
    put("Locked.Txt", "keep me");
    ::chmod((game_ + "/Locked.Txt").c_str(), 0444);
    // 0x21 is the archive bit 0x20 plus the read-only bit 0x01, which here comes from the host
    // mode 0444 with no write permission.
    EXPECT_EQ(k32("GetFileAttributesA", {gs("C:\\LOCKED.TXT")}).eax, 0x21u);
    // The refusal has to come from the shim looking at the file's mode, because the host lets root
    // open a 0444 file for writing.
    for (u32 disposition : {kOpenExisting, kOpenAlways, kCreateAlways, kTruncateExisting}) {
        ShimCall call = create("C:\\LOCKED.TXT", kGenericWrite, disposition);
        EXPECT_EQ(call.eax, kBad) << disposition;
        EXPECT_EQ(call.last_error, 5u) << disposition;
    }
    // Access 0 asks for no writing, but CREATE_ALWAYS would still empty the file, so the
    // disposition alone is enough to refuse it.
    EXPECT_EQ(create("C:\\LOCKED.TXT", 0, kCreateAlways).last_error, 5u);
    close(open_read("C:\\LOCKED.TXT"));
    EXPECT_EQ(slurp("Locked.Txt"), "keep me");
}

// Deletion and the old-style creates refuse read-only files as CreateFileA
// does, also when the host runs as root and could change them.
TEST_F(FileShims, ReadOnlyFilesAreNeitherDeletedNorRecreated) {
    put("Locked.Txt", "keep me");
    ::chmod((game_ + "/Locked.Txt").c_str(), 0444);
    ShimCall c = k32("DeleteFileA", {gs("C:\\LOCKED.TXT")});
    EXPECT_EQ(c.eax, 0u);
    EXPECT_EQ(c.last_error, 5u);
    c = k32("_lcreat", {gs("C:\\LOCKED.TXT"), 0});
    EXPECT_EQ(c.eax, kBad);
    EXPECT_EQ(c.last_error, 5u);
    // Mode 1 asks for writing and mode 2 for both reading and writing; each must be refused. Mode
    // 0, reading only, is tried below and has to work.
    for (u32 mode : {1u, 2u}) {
        c = k32("_lopen", {gs("C:\\LOCKED.TXT"), mode});
        EXPECT_EQ(c.eax, kBad) << mode;
        EXPECT_EQ(c.last_error, 5u) << mode;
    }
    u32 h = k32("_lopen", {gs("C:\\LOCKED.TXT"), 0}).eax;
    ASSERT_NE(h, kBad) << "reading is fine";
    k32("_lclose", {h});
    EXPECT_EQ(slurp("Locked.Txt"), "keep me");
}

// A letter without a folder reaches nothing, Z: included: every call on a
// name there fails with error 3 instead of touching the host's root.
TEST_F(FileShims, NamesOnALetterWithoutAFolderFailWithError3) {
    u32 data = alloc_guest_buffer(320);
    // The last two names exist below the root of a Linux host. A shim that dropped the letter and
    // used the rest as a host path would open them, so the error 3 proves the letter is looked up
    // first.
    for (const char* name : {"Q:\\X.DAT", "Z:\\etc\\hosts", "z:/proc/self/mem"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(create(name, kGenericRead, kOpenExisting).last_error, 3u);
        EXPECT_EQ(create(name, kGenericWrite, kCreateAlways).last_error, 3u);
        EXPECT_EQ(k32("GetFileAttributesA", {gs(name)}).last_error, 3u);
        EXPECT_EQ(k32("DeleteFileA", {gs(name)}).last_error, 3u);
        EXPECT_EQ(k32("FindFirstFileA", {gs(name), data}).last_error, 3u);
        EXPECT_EQ(k32("_lopen", {gs(name), 0}).last_error, 3u);
    }
    // A search pattern on such a letter must fail as well, rather than list the host's root
    // folder.
    EXPECT_EQ(k32("FindFirstFileA", {gs("Z:\\*"), data}).last_error, 3u);
}

// A full handle table fails the create before the file is made or cut.
TEST_F(FileShims, AFullHandleTableChangesNoFile) {
    put("Save.Dat", "saved game");
    // Each slot gets the address of its own element, and the array is as long as the table, so the
    // index stays in range until handle_alloc answers 0.
    static int objects[kHandleSlots];
    std::vector<u32> taken;
    // The loop takes whatever slots are still free and keeps the handles, because they must be
    // given back by hand below.
    for (u32 h; (h = handle_alloc(kHandleEvent, &objects[taken.size()])) != 0;) taken.push_back(h);
    for (u32 disposition : {kCreateAlways, kTruncateExisting, kCreateNew, kOpenAlways}) {
        // CREATE_NEW and OPEN_ALWAYS would make a file, so they aim at a missing name. The other
        // two would cut one, so they aim at the saved game. Either kind of damage shows in the
        // checks at the end.
        const std::string name = disposition == kCreateNew || disposition == kOpenAlways
                                     ? "C:\\NEW.DAT"
                                     : "C:\\SAVE.DAT";
        ShimCall c = create(name, kGenericWrite, disposition);
        EXPECT_EQ(c.eax, kBad) << disposition;
        // Error 4 means too many open files. A slot must be secured before the host open, since
        // that open is what creates or truncates the file.
        EXPECT_EQ(c.last_error, 4u) << disposition;
    }
    EXPECT_EQ(k32("_lcreat", {gs("C:\\SAVE.DAT"), 0}).last_error, 4u);
    EXPECT_EQ(k32("_lcreat", {gs("C:\\NEW.DAT"), 0}).last_error, 4u);
    for (u32 h : taken) handle_close(h);
    EXPECT_EQ(slurp("Save.Dat"), "saved game");
    EXPECT_FALSE(exists("NEW.DAT"));
}

// The standard handles are the host's own streams: they read and write, and
// every other file call refuses them, so nothing cuts, grows, maps or
// re-times the host's output.
TEST_F(FileShims, StandardHandlesOnlyReadAndWrite) {
    // Standard output is a file here, so a change to it would show.
    const std::string log = game_ + "/host.log";
    // The file stands in for the host's output and already holds 14 bytes, so a cut, a growth or a
    // moved position changes the result below.
    int fd = ::open(log.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "host log line\n", 14), 14);
    // Text still waiting in the stdout buffer would otherwise be flushed into host.log after the
    // swap and spoil the size check.
    fflush(stdout);
    int saved = ::dup(1);
    ASSERT_EQ(::dup2(fd, 1), 1);
    u32 word = put_guest_word(0), times = alloc_guest_buffer(24), info = alloc_guest_buffer(52);
    put_filetime_words(times);
    // Handles 17, 18 and 19 are standard input, output and error. Apart from the handle the
    // arguments are plausible, such as a 1 MB mapping that would grow the file, so the refusal
    // must rest on the handle.
    const struct {
        const char* shim;
        std::vector<u32> args;
    } refused[] = {
        {"SetFilePointer", {18, 0, 0, 0}},
        {"SetFilePointer", {18, 0, word, 2}},
        {"SetEndOfFile", {18}},
        {"SetFileTime", {18, times, times + 8, times + 16}},
        {"GetFileTime", {18, times, 0, 0}},
        {"GetFileSize", {18, word}},
        {"GetFileInformationByHandle", {18, info}},
        {"FlushFileBuffers", {18}},
        {"CreateFileMappingA", {18, 0, 0x04, 0, 0x100000, 0}},
        {"CreateFileMappingA", {17, 0, 0x02, 0, 0, 0}},
        {"_llseek", {19, 0, 0}},
    };
    for (const auto& r : refused) {
        // The rows differ in length, so the arguments go in as pointer and count, and the pop
        // check of k32 is not made here. While descriptor 1 is swapped, a failure message from
        // these checks lands in host.log too.
        ShimCall c = run_shim(r.shim, r.args.data(), r.args.size());
        EXPECT_TRUE(c.eax == 0 || c.eax == kBad) << r.shim;
        EXPECT_EQ(c.last_error, 6u) << r.shim;
    }
    ShimCall w = k32("WriteFile", {18, gs("more\n"), 5, word, 0});
    ::dup2(saved, 1);
    ::close(saved);
    // The result is checked only after descriptor 1 is restored, so that a failure message reaches
    // the real output.
    EXPECT_EQ(w.eax, 1u) << "writing is what they are for";
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    ::close(fd);
    // The 14 bytes written first plus the 5 of "more\n" make 19. The duplicated descriptor shares
    // its position with `fd`, so the shim's write follows the first line.
    EXPECT_EQ(st.st_size, 19) << "neither cut nor grown";
    EXPECT_EQ(slurp("host.log"), "host log line\nmore\n");
}

// Every guest pointer of these shims, pointed into uncommitted memory and
// into the thunk area, answers the shim's failure with 998 and no host fault.
TEST_F(FileShims, BadGuestPointersAnswer998) {
    // SetUp registers only tables 2 and 3, and the rows below call shims beyond those.
    harness_register(kernel32_table_1);
    harness_register(module_shim_table);
    constexpr u32 P = 0xBAD0BAD0;  // stands for the bad pointer of each row
    put("File.Dat", "file data");
    put("Game.ini", "[A]\nK=v\n");
    // The handles, names and buffers prepared here are good ones, so in each row the placeholder
    // is the only reason to fail.
    const u32 file = open_read("C:\\FILE.DAT");
    // OPEN_EXISTING gives a handle that may write without emptying the file, whose content is
    // compared at the end.
    const u32 writer = create("C:\\FILE.DAT", kGenericWrite, kOpenExisting).eax;
    const u32 search = k32("FindFirstFileA", {gs("C:\\*"), alloc_guest_buffer(320)}).eax;
    ASSERT_NE(search, kBad);
    const u32 name = gs("C:\\FILE.DAT"), other = gs("C:\\OTHER.DAT"), buf = alloc_guest_buffer(64);
    const u32 ini = gs("C:\\GAME.INI"), sec = gs("A"), key = gs("K"), root = gs("C:\\");
    // `failure` is the value each shim returns when it fails: kBad for those that return a handle,
    // position, size or attributes, 0 for many others. GetPrivateProfileIntA falls back to the
    // default passed in, here 7.
    const struct {
        const char* shim;
        std::vector<u32> args;
        u32 failure;
    } rows[] = {
        {"CreateFileA", {P, kGenericRead, 0, 0, kOpenExisting, 0, 0}, kBad},
        {"ReadFile", {file, buf, 4, P, 0}, 0},
        {"ReadFile", {file, P, 4, 0, 0}, 0},
        {"WriteFile", {writer, buf, 4, P, 0}, 0},
        {"WriteFile", {writer, P, 4, 0, 0}, 0},
        {"SetFilePointer", {file, 0, P, 0}, kBad},
        {"GetFileSize", {file, P}, kBad},
        {"GetFileTime", {file, 0, 0, P}, 0},
        {"SetFileTime", {writer, 0, P, 0}, 0},
        {"GetFileInformationByHandle", {file, P}, 0},
        {"_lopen", {P, 0}, kBad},
        {"_lcreat", {P, 0}, kBad},
        {"_lread", {file, P, 4}, kBad},
        {"GetFileAttributesA", {P}, kBad},
        {"SetFileAttributesA", {P, 0}, 0},
        {"DeleteFileA", {P}, 0},
        {"MoveFileA", {P, other}, 0},
        {"MoveFileA", {name, P}, 0},
        {"CopyFileA", {P, other, 0}, 0},
        {"CopyFileA", {name, P, 0}, 0},
        {"CreateDirectoryA", {P, 0}, 0},
        {"RemoveDirectoryA", {P}, 0},
        {"FindFirstFileA", {P, buf}, kBad},
        {"FindFirstFileA", {gs("C:\\*"), P}, kBad},
        {"FindNextFileA", {search, P}, 0},
        {"GetFullPathNameA", {P, 64, buf, 0}, 0},
        {"GetFullPathNameA", {name, 64, P, 0}, 0},
        {"GetFullPathNameA", {name, 64, buf, P}, 0},
        {"GetTempFileNameA", {P, sec, 1, buf}, 0},
        {"GetTempFileNameA", {root, P, 1, buf}, 0},
        {"GetTempFileNameA", {root, sec, 1, P}, 0},
        {"GetWindowsDirectoryA", {P, 64}, 0},
        {"GetSystemDirectoryA", {P, 64}, 0},
        {"GetTempPathA", {64, P}, 0},
        {"GetLogicalDriveStringsA", {64, P}, 0},
        {"GetCurrentDirectoryA", {64, P}, 0},
        {"GetVolumeInformationA", {P, 0, 0, 0, 0, 0, 0, 0}, 0},
        {"GetVolumeInformationA", {root, P, 32, 0, 0, 0, 0, 0}, 0},
        {"GetVolumeInformationA", {root, 0, 0, P, 0, 0, 0, 0}, 0},
        {"GetVolumeInformationA", {root, 0, 0, 0, 0, 0, P, 8}, 0},
        {"GetDiskFreeSpaceA", {root, P, 0, 0, 0}, 0},
        {"GetDiskFreeSpaceA", {root, 0, 0, 0, P}, 0},
        {"GetPrivateProfileStringA", {P, key, 0, buf, 16, ini}, 0},
        {"GetPrivateProfileStringA", {sec, key, P, buf, 16, ini}, 0},
        {"GetPrivateProfileStringA", {sec, key, 0, P, 16, ini}, 0},
        {"GetPrivateProfileStringA", {sec, key, 0, buf, 16, P}, 0},
        {"GetPrivateProfileIntA", {sec, P, 7, ini}, 7},
        {"WritePrivateProfileStringA", {sec, key, P, ini}, 0},
        {"WritePrivateProfileStringA", {sec, key, gs("x"), P}, 0},
    };
    // The first address lies in uncommitted memory and the second in the thunk area.
    for (u32 bad : {0x00001000u, 0x7F000000u}) {
        for (const auto& r : rows) {
            std::vector<u32> args = r.args;
            // The arguments are copied first because the row is used again for the second address.
            // Any argument equal to P is replaced, so no real argument may have that value.
            for (u32& a : args)
                if (a == P) a = bad;
            // Without this reset, a shim that failed and set no error could pass on the 998 left
            // by the row before.
            set_last_error(0);
            ShimCall c = run_shim(r.shim, args.data(), args.size());
            EXPECT_EQ(c.eax, r.failure) << r.shim << " at " << std::hex << bad;
            EXPECT_EQ(c.last_error, 998u) << r.shim << " at " << std::hex << bad;
            // These calls go through run_shim directly, so the pop check that k32 would make is
            // repeated here.
            EXPECT_TRUE(pops_stdcall(c, static_cast<u32>(args.size()))) << r.shim;
        }
    }
    // The write rows had a good handle or a good section and key, so unchanged files show that the
    // pointer was checked before anything was stored.
    EXPECT_EQ(slurp("File.Dat"), "file data");
    EXPECT_EQ(slurp("Game.ini"), "[A]\nK=v\n");
    EXPECT_TRUE(exists("File.Dat"));
    EXPECT_FALSE(exists("OTHER.DAT"));
    close(file);
    close(writer);
    // FindNextFileA failed on this search with a bad buffer; closing it with success shows that
    // the failure did not end the search.
    EXPECT_EQ(k32("FindClose", {search}).eax, 1u);
}

TEST_F(FileShims, ReadWriteSeekAndSize) {
    u32 h = create("C:\\Round.Bin", kGenericReadWrite, kCreateAlways).eax;
    ASSERT_NE(h, kBad);
    u32 text = gs("0123456789"), done = alloc_guest_buffer(4);
    ShimCall w = k32("WriteFile", {h, text, 10, done, 0});
    EXPECT_EQ(w.eax, 1u);
    EXPECT_EQ(guest_read32(done), 10u);

    u32 high = alloc_guest_buffer(4);
    EXPECT_EQ(k32("GetFileSize", {h, high}).eax, 10u);
    EXPECT_EQ(guest_read32(high), 0u);

    // The ten bytes just written leave the position at 10. From there the rows go to 2 from the
    // start, 2 + 3 = 5 from the current position, 10 - 1 = 9 from the end, 9 again for a move of
    // 0, and back to 0.
    const struct {
        i32 distance;
        u32 method;
        u32 position;
    } seeks[] = {{2, 0, 2}, {3, 1, 5}, {-1, 2, 9}, {0, 1, 9}, {0, 0, 0}};
    for (const auto& s : seeks) {
        ShimCall c = k32("SetFilePointer", {h, static_cast<u32>(s.distance), 0, s.method});
        EXPECT_EQ(c.eax, s.position) << s.distance << " from " << s.method;
        EXPECT_EQ(c.last_error, 0u);
    }
    // A target before the start of the file is refused with 131. With a null high-word pointer the
    // distance is signed, so the same bits as 0xFFFFFFFB mean -5 and not a large offset.
    ShimCall negative = k32("SetFilePointer", {h, static_cast<u32>(-5), 0, 0});
    EXPECT_EQ(negative.eax, kBad);
    EXPECT_EQ(negative.last_error, 131u);

    // A 64-bit move: high word 1 puts the position at 4 GB + 4.
    guest_write32(high, 1);
    // The return value is just the low half of the position; the high half comes back through the
    // pointer. Here 4 and 1 together mean 0x100000004.
    EXPECT_EQ(k32("SetFilePointer", {h, 4, high, 0}).eax, 4u);
    EXPECT_EQ(guest_read32(high), 1u);
    guest_write32(high, 0);
    // The high word is set to 0 first, so this seek leaves the far position and lands on byte 4,
    // where the next read starts.
    EXPECT_EQ(k32("SetFilePointer", {h, 4, high, 0}).eax, 4u);

    u32 buffer = alloc_guest_buffer(16);
    EXPECT_EQ(k32("ReadFile", {h, buffer, 16, done, 0}).eax, 1u);
    // Sixteen bytes are asked for, but from position 4 of a ten-byte file only 6 are left. The
    // seek past 4 GB wrote nothing and so did not lengthen the file.
    EXPECT_EQ(guest_read32(done), 6u);
    EXPECT_EQ(read_guest_string(buffer), "456789");
    ShimCall at_end = k32("ReadFile", {h, buffer, 16, done, 0});
    EXPECT_EQ(at_end.eax, 1u) << "the end of the file is success with 0 bytes";
    EXPECT_EQ(guest_read32(done), 0u);

    k32("SetFilePointer", {h, 3, 0, 0});
    // The file is cut at the current position, so the seek to 3 has to come first; "012" remains.
    EXPECT_EQ(k32("SetEndOfFile", {h}).eax, 1u);
    EXPECT_EQ(k32("GetFileSize", {h, 0}).eax, 3u);
    EXPECT_EQ(k32("FlushFileBuffers", {h}).eax, 1u);
    // Type 1 is a disk file. The standard handles answer 2, the console type.
    EXPECT_EQ(k32("GetFileType", {h}).eax, 1u);
    close(h);
    EXPECT_EQ(slurp("Round.Bin"), "012");
}

TEST_F(FileShims, BadHandles) {
    const u32 garbage = 0x1234;
    u32 buffer = alloc_guest_buffer(8);
    EXPECT_EQ(k32("ReadFile", {garbage, buffer, 8, 0, 0}).last_error, 6u);
    EXPECT_EQ(k32("WriteFile", {garbage, buffer, 8, 0, 0}).last_error, 6u);
    EXPECT_EQ(k32("SetFilePointer", {garbage, 0, 0, 0}).last_error, 6u);
    EXPECT_EQ(k32("GetFileSize", {garbage, 0}).eax, kBad);
    EXPECT_EQ(k32("GetFileType", {garbage}).eax, 0u);
    EXPECT_EQ(k32("FlushFileBuffers", {garbage}).eax, 0u);
    EXPECT_EQ(k32("GetFileTime", {garbage, 0, 0, 0}).last_error, 6u);
    EXPECT_EQ(k32("SetEndOfFile", {garbage}).eax, 0u);
    ShimCall c = k32("CloseHandle", {garbage});
    EXPECT_EQ(c.eax, 0u);
    EXPECT_EQ(c.last_error, 6u);
    // These values are not entries of the handle table: the first two are the Win32 pseudo handles
    // of the current thread and process, the others the standard streams. Closing them reports
    // success, unlike closing garbage.
    for (u32 pseudo : {0xFFFFFFFEu, 0xFFFFFFFFu, 17u, 18u, 19u})
        EXPECT_EQ(k32("CloseHandle", {pseudo}).eax, 1u) << pseudo;
}

TEST_F(FileShims, StandardHandles) {
    // The guest asks with -10, -11 and -12 for input, output and error and gets 17, 18 and 19.
    // These fixed numbers are what the other tests pass directly.
    EXPECT_EQ(k32("GetStdHandle", {static_cast<u32>(-10)}).eax, 17u);
    EXPECT_EQ(k32("GetStdHandle", {static_cast<u32>(-11)}).eax, 18u);
    EXPECT_EQ(k32("GetStdHandle", {static_cast<u32>(-12)}).eax, 19u);
    // A number that names none of the three streams gets the same answer as standard error.
    EXPECT_EQ(k32("GetStdHandle", {5}).eax, 19u);
    EXPECT_EQ(k32("SetStdHandle", {static_cast<u32>(-11), 0x104}).eax, 1u);
    EXPECT_EQ(k32("SetHandleCount", {40}).eax, 40u);
    // The standard streams are the console, whatever the host made of them.
    for (u32 std_handle : {17u, 18u, 19u}) EXPECT_EQ(k32("GetFileType", {std_handle}).eax, 2u);

    // The standard error stream is descriptor 2.
    testing::internal::CaptureStderr();
    u32 done = alloc_guest_buffer(4);
    // The capture redirects descriptor 2, so the text is seen only if handle 19 writes to that
    // descriptor.
    EXPECT_EQ(k32("WriteFile", {19, gs("to stderr"), 9, done, 0}).eax, 1u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "to stderr");
}

// The guest names its buffers with 32-bit addresses and lengths: a range
// that leaves committed memory, or runs past 4 GB, fails with 998 before
// anything is read, and nothing outside guest memory is ever written.
TEST_F(FileShims, TransfersStayInsideCommittedGuestMemory) {
    put("Big.Bin", std::string(0x3000, 'x'));
    // This commits the last 64 KB of the 32-bit space, so the ranges that start there fail because
    // of their length and not because of their first byte.
    ASSERT_EQ(guest_region_alloc(0xFFFF0000, 0x10000), 0xFFFF0000u);
    u32 h = open_read("C:\\BIG.BIN");
    u32 done = alloc_guest_buffer(4);
    // The end of a range has to be worked out in more than 32 bits: 0xFFFFF000 + 0x2000 is
    // 0x100001000, which would wrap to the small address 0x1000.
    const struct {
        u32 buffer;
        u32 count;
    } refused[] = {
        {0xFFFFF000, 0x2000},      // runs past 2^32
        {0xFFFFFFFF, 0xFFFFFFFF},  // the longest request at the top
        {0xFFFF0000, 0xFFFFFFFF},
        {0x00001000, 16},  // never committed
    };
    for (const auto& r : refused) {
        // The 55 must turn into 0, so the count is stored even when the data buffer is refused.
        guest_write32(done, 55);
        ShimCall c = k32("ReadFile", {h, r.buffer, r.count, done, 0});
        EXPECT_EQ(c.eax, 0u) << std::hex << r.buffer << "+" << r.count;
        EXPECT_EQ(c.last_error, 998u);
        EXPECT_EQ(guest_read32(done), 0u);
        // This handle was opened for reading only, yet the answer is 998 and not 5, so the buffer
        // is checked before the access right.
        EXPECT_EQ(k32("WriteFile", {h, r.buffer, r.count, done, 0}).last_error, 998u);
        EXPECT_EQ(k32("_lread", {h, r.buffer, r.count}).eax, kBad);
        EXPECT_EQ(k32("_lwrite", {h, r.buffer, r.count}).eax, kBad);
    }
    // A move of 0 from the current position only asks where it is. Still 0 means that no refused
    // read consumed any of the file.
    EXPECT_EQ(k32("SetFilePointer", {h, 0, 0, 1}).eax, 0u) << "nothing was read";

    // Up to the last byte of the guest space is fine.
    ShimCall last = k32("ReadFile", {h, 0xFFFFF000, 0x1000, done, 0});
    // 0xFFFFF000 + 0x1000 is exactly 2^32, one past the last address, and must still be accepted.
    // A check that treats the wrapped end 0 as an error would fail here.
    EXPECT_EQ(last.eax, 1u);
    EXPECT_EQ(guest_read32(done), 0x1000u);
    EXPECT_EQ(guest_read8(0xFFFFFFFF), 'x');
    // A zero-length transfer needs no buffer at all.
    EXPECT_EQ(k32("ReadFile", {h, 0, 0, done, 0}).eax, 1u);
    close(h);
}

TEST_F(FileShims, BuffersMaySpanRegionsThatFollowOneAnother) {
    put("Two.Bin", std::string(0x2000, 'y'));
    // The second region begins exactly where the first ends, so together they form one unbroken
    // range although they were allocated separately.
    ASSERT_EQ(guest_region_alloc(0x20000000, 0x10000), 0x20000000u);
    ASSERT_EQ(guest_region_alloc(0x20010000, 0x10000), 0x20010000u);
    u32 h = open_read("C:\\TWO.BIN"), done = alloc_guest_buffer(4);
    // The buffer starts 0x1000 bytes before the border at 0x20010000, so half of the 0x2000 bytes
    // fall into each region and the last one lands at 0x20010FFF.
    EXPECT_EQ(k32("ReadFile", {h, 0x2000F000, 0x2000, done, 0}).eax, 1u);
    EXPECT_EQ(guest_read32(done), 0x2000u);
    EXPECT_EQ(guest_read8(0x20010FFF), 'y');
    close(h);
}

// The file size limit makes the host refuse writes past a size, as a full
// disk would; the signal it also sends is ignored.
void limit_file_size(rlim_t bytes) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Soft and hard limit are both lowered, and nothing here restores them or the signal setting.
    // They last as long as the process, so a caller must write its larger files before calling
    // this.
    rlimit limit{bytes, bytes};
    // A failed ASSERT returns from this helper only; the calling test would go on.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
}

TEST_F(FileShims, ShortWritesFailWithDiskFull) {
    u32 h = create("C:\\FULL.BIN", kGenericWrite, kCreateAlways).eax;
    ASSERT_NE(h, kBad);
    limit_file_size(1000);
    u32 data = alloc_guest_buffer(3000), done = alloc_guest_buffer(4);
    // The host accepts 1000 of the 3000 bytes and refuses the rest. The shim must report this
    // partial write as a failure with 112, disk full, and still store the 1000.
    ShimCall c = k32("WriteFile", {h, data, 3000, done, 0});
    EXPECT_EQ(c.eax, 0u);
    EXPECT_EQ(c.last_error, 112u);
    EXPECT_EQ(guest_read32(done), 1000u) << "the bytes written are still told";
    close(h);

    // The host's own full device, through a drive made for it.
    drive_set('Y', "/dev");
    // The name leads to /dev/full, which opens normally and answers every write with "no space
    // left".
    ShimCall full = create("Y:\\full", kGenericWrite, kOpenExisting);
    // The letter is taken away before the assertion, so a failed open cannot leave /dev reachable.
    // The handle already open goes on working without it.
    drive_set('Y', nullptr);
    ASSERT_NE(full.eax, kBad);
    c = k32("WriteFile", {full.eax, data, 10, done, 0});
    EXPECT_EQ(c.eax, 0u);
    EXPECT_EQ(c.last_error, 112u);
    close(full.eax);
}

TEST_F(FileShims, CopyFile) {
    put("Src.Dat", "source bytes");
    put("Old.Dat", "old");
    // The last argument says whether an existing target is an error. It makes no difference here,
    // since COPY.DAT does not exist yet.
    EXPECT_EQ(k32("CopyFileA", {gs("C:\\SRC.DAT"), gs("C:\\COPY.DAT"), 1}).eax, 1u);
    EXPECT_EQ(slurp("COPY.DAT"), "source bytes");

    ShimCall refused = k32("CopyFileA", {gs("C:\\SRC.DAT"), gs("C:\\old.dat"), 1});
    EXPECT_EQ(refused.eax, 0u);
    EXPECT_EQ(refused.last_error, 80u);
    EXPECT_EQ(k32("CopyFileA", {gs("C:\\SRC.DAT"), gs("C:\\old.dat"), 0}).eax, 1u);
    // The target was named "old.dat", but the content must arrive in the file spelled "Old.Dat" on
    // the host, not in a second file beside it.
    EXPECT_EQ(slurp("Old.Dat"), "source bytes") << "the existing spelling is replaced";

    ShimCall missing = k32("CopyFileA", {gs("C:\\NONE.DAT"), gs("C:\\X.DAT"), 0});
    EXPECT_EQ(missing.eax, 0u);
    EXPECT_EQ(missing.last_error, 2u);
    // A missing source must be noticed before the target is made, or an empty X.DAT would stay
    // behind.
    EXPECT_FALSE(exists("X.DAT"));
    EXPECT_EQ(k32("CopyFileA", {gs("C:\\SRC.DAT"), gs("C:\\NoFolder\\X.DAT"), 0}).last_error, 2u);
}

TEST_F(FileShims, AFailedCopyLeavesNoPartFileAndTheOldCopyIntact) {
    put("Big.Dat", std::string(200000, 'b'));
    put("Keep.Dat", "previous");
    // Both files are written before the limit is set, because it would stop the test's own 200000
    // bytes as well. The copy then breaks off at 100000.
    limit_file_size(100000);
    ShimCall c = k32("CopyFileA", {gs("C:\\BIG.DAT"), gs("C:\\NEW.DAT"), 0});
    EXPECT_EQ(c.eax, 0u);
    EXPECT_EQ(c.last_error, 112u);
    c = k32("CopyFileA", {gs("C:\\BIG.DAT"), gs("C:\\KEEP.DAT"), 0});
    EXPECT_EQ(c.eax, 0u);
    // The old content can survive only if the target stays untouched until the whole copy has been
    // written.
    EXPECT_EQ(slurp("Keep.Dat"), "previous");
    std::vector<std::string> names;
    // Listing the whole folder finds a leftover part file under any name. The names are sorted
    // because directory_iterator gives them in no fixed order.
    for (const auto& e : std::filesystem::directory_iterator(game_))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Big.Dat", "Keep.Dat"}));
}

TEST_F(FileShims, DeleteAndMove) {
    put("Gone.Dat", "x");
    put("A.Dat", "a");
    put("B.Dat", "b");
    EXPECT_EQ(k32("DeleteFileA", {gs("C:\\GONE.DAT")}).eax, 1u);
    EXPECT_FALSE(exists("Gone.Dat"));
    EXPECT_EQ(k32("DeleteFileA", {gs("C:\\GONE.DAT")}).last_error, 2u);

    ShimCall onto = k32("MoveFileA", {gs("C:\\A.DAT"), gs("C:\\b.dat")});
    EXPECT_EQ(onto.eax, 0u) << "Windows never replaces the target";
    // Moving onto an existing name gives 183, whereas CopyFileA gives 80 for the same situation.
    // Both files must keep their content.
    EXPECT_EQ(onto.last_error, 183u);
    EXPECT_EQ(slurp("B.Dat"), "b");
    EXPECT_EQ(k32("MoveFileA", {gs("C:\\A.DAT"), gs("C:\\C.DAT")}).eax, 1u);
    EXPECT_EQ(slurp("C.DAT"), "a");
    // A new spelling of the same name renames it.
    EXPECT_EQ(k32("MoveFileA", {gs("C:\\C.DAT"), gs("C:\\c.dat")}).eax, 1u);
    // Since lookups ignore case, the new name finds the source file itself. That match must not
    // count as an existing target, or the rename would fail with 183.
    EXPECT_EQ(slurp("c.dat"), "a");
    EXPECT_FALSE(exists("C.DAT"));
    EXPECT_EQ(k32("MoveFileA", {gs("C:\\NONE"), gs("C:\\X")}).last_error, 2u);
}

TEST_F(FileShims, Attributes) {
    put("Plain.Txt", "p");
    std::filesystem::create_directory(game_ + "/Folder");
    // A plain file has the archive bit 0x20 and a folder, the drive's root included, the directory
    // bit 0x10.
    EXPECT_EQ(k32("GetFileAttributesA", {gs("C:\\PLAIN.TXT")}).eax, 0x20u);
    EXPECT_EQ(k32("GetFileAttributesA", {gs("C:\\FOLDER")}).eax, 0x10u);
    EXPECT_EQ(k32("GetFileAttributesA", {gs("C:\\")}).eax, 0x10u);
    ShimCall missing = k32("GetFileAttributesA", {gs("C:\\NO\\SUCH.TXT")});
    EXPECT_EQ(missing.eax, kBad);
    // The folder is missing too, but the answer is 2 as for a missing file, in line with the
    // CreateFileA tests.
    EXPECT_EQ(missing.last_error, 2u);
    // The call asks for the read-only bit and reports success without applying it. Only a name
    // that does not exist makes it fail.
    EXPECT_EQ(k32("SetFileAttributesA", {gs("C:\\PLAIN.TXT"), 1}).eax, 1u);
    EXPECT_EQ(k32("GetFileAttributesA", {gs("C:\\PLAIN.TXT")}).eax, 0x20u) << "nothing changes";
    EXPECT_EQ(k32("SetFileAttributesA", {gs("C:\\NONE.TXT"), 1}).eax, 0u);
}

TEST_F(FileShims, TimesAndInformation) {
    put("Dated.Txt", "12345");
    // 2000-01-01 00:00:00.5 UTC, and a day later for the access time.
    timespec times[2] = {{946684800 + 86400, 0}, {946684800, 500000000}};
    // utimensat takes the access time first and the write time second, so times[1] is the one with
    // the half second.
    ASSERT_EQ(::utimensat(AT_FDCWD, (game_ + "/Dated.Txt").c_str(), times, 0), 0);
    // FILETIME counts 100 ns steps from 1601, which is 11644473600 seconds before 1970. So
    // (946684800 + 11644473600) * 10000000, plus 5000000 for the half second, gives
    // 125911584005000000.
    const u64 written = 125911584005000000ull, accessed = 125912448000000000ull;
    EXPECT_EQ(filetime_from_host(times[1]), written);

    u32 h = create("C:\\DATED.TXT", kGenericReadWrite, kOpenExisting).eax;
    ASSERT_NE(h, kBad);
    u32 ft = alloc_guest_buffer(24);
    // The three pointers are for creation, access and write time, in that order.
    EXPECT_EQ(k32("GetFileTime", {h, ft, ft + 8, ft + 16}).eax, 1u);
    EXPECT_EQ(guest_read<u64>(ft), written) << "creation time is the write time";
    EXPECT_EQ(guest_read<u64>(ft + 8), accessed);
    EXPECT_EQ(guest_read<u64>(ft + 16), written);

    u32 info = alloc_guest_buffer(52);
    EXPECT_EQ(k32("GetFileInformationByHandle", {h, info}).eax, 1u);
    struct stat st {};
    ::stat((game_ + "/Dated.Txt").c_str(), &st);
    // The fields checked are the attributes at 0, write time at 20, volume number at 28, low size
    // word at 36, link count at 40 and low index word at 48. The volume number and index come from
    // the host's device and inode numbers, cut to 32 bits.
    EXPECT_EQ(guest_read32(info), 0x20u);
    EXPECT_EQ(guest_read<u64>(info + 20), written);
    EXPECT_EQ(guest_read32(info + 28), static_cast<u32>(st.st_dev));
    EXPECT_EQ(guest_read32(info + 36), 5u);
    EXPECT_EQ(guest_read32(info + 40), 1u);
    EXPECT_EQ(guest_read32(info + 48), static_cast<u32>(st.st_ino));

    // Only the write time is given: the access time stays.
    const u64 later = written + 3 * 10000000ull + 1234500;
    // The new time is 31234500 steps, or 3.12345 seconds, after the old one. The fraction shows
    // that the shim sets more than whole seconds.
    guest_write<u64>(ft, later);
    EXPECT_EQ(k32("SetFileTime", {h, 0, 0, ft}).eax, 1u);
    ::stat((game_ + "/Dated.Txt").c_str(), &st);
    EXPECT_EQ(filetime_from_host(st.st_mtim), later);
    EXPECT_EQ(filetime_from_host(st.st_atim), accessed);
    close(h);
}

TEST_F(FileShims, OldStyleFileCalls) {
    put("Old.Txt", "abcdef");
    ShimCall open = k32("_lopen", {gs("C:\\OLD.TXT"), 0x20 | 2});  // read-write, shared
    ASSERT_NE(open.eax, kBad);
    u32 h = open.eax, buffer = alloc_guest_buffer(8);
    EXPECT_EQ(k32("_lread", {h, buffer, 3}).eax, 3u);
    EXPECT_EQ(read_guest_string(buffer), "abc");
    // One byte before the end of the six-byte file is position 5. The two bytes written there
    // replace "f" and add one more, which leaves the position and the size at 7.
    EXPECT_EQ(k32("_llseek", {h, static_cast<u32>(-1), 2}).eax, 5u);
    EXPECT_EQ(k32("_lwrite", {h, gs("XY"), 2}).eax, 2u);
    EXPECT_EQ(k32("_llseek", {h, 0, 1}).eax, 7u);
    // _lclose answers 0 for success, the opposite of CloseHandle, which answers 1.
    EXPECT_EQ(k32("_lclose", {h}).eax, 0u);
    EXPECT_EQ(slurp("Old.Txt"), "abcdeXY");

    ShimCall missing = k32("_lopen", {gs("C:\\NONE.TXT"), 0});
    EXPECT_EQ(missing.eax, kBad);
    EXPECT_EQ(missing.last_error, 2u);

    ShimCall made = k32("_lcreat", {gs("C:\\Made.Txt"), 0});
    ASSERT_NE(made.eax, kBad);
    EXPECT_EQ(k32("_lwrite", {made.eax, gs("new"), 3}).eax, 3u);
    k32("_lclose", {made.eax});
    EXPECT_EQ(slurp("Made.Txt"), "new");
    EXPECT_EQ(k32("_lread", {0x1234, buffer, 3}).eax, kBad);
}

TEST_F(FileShims, TheDiscIsReadOnly) {
    put("Movies/Intro.Mov", "movie", disc_);
    u32 h = open_read("D:\\MOVIES\\INTRO.MOV");
    close(h);
    const std::string intro = "D:\\MOVIES\\INTRO.MOV";
    EXPECT_EQ(create(intro, kGenericWrite, kOpenExisting).last_error, 5u);
    EXPECT_EQ(create("D:\\NEW.DAT", kGenericWrite, kCreateNew).last_error, 5u);
    // Only reading is asked for, but the file does not exist and OPEN_ALWAYS would have to create
    // it, so the disc refuses.
    EXPECT_EQ(create("D:\\NEW.DAT", kGenericRead, kOpenAlways).last_error, 5u);
    EXPECT_NE(create(intro, kGenericRead, kOpenAlways).eax, kBad)
        << "opening an existing file to read changes nothing";
    EXPECT_EQ(k32("DeleteFileA", {gs(intro)}).last_error, 5u);
    EXPECT_EQ(k32("MoveFileA", {gs(intro), gs("D:\\X.MOV")}).last_error, 5u);
    // The source is looked at before the target: with C:\X missing the answer is 2, and only with
    // a source that exists, as below, does the read-only disc give 5.
    EXPECT_EQ(k32("CopyFileA", {gs("C:\\X"), gs("D:\\X.MOV"), 0}).last_error, 2u);
    put("Game.Dat", "g");
    EXPECT_EQ(k32("CopyFileA", {gs("C:\\GAME.DAT"), gs("D:\\GAME.DAT"), 0}).last_error, 5u);
    EXPECT_EQ(k32("_lcreat", {gs("D:\\NEW.DAT"), 0}).last_error, 5u);
    // Times change only through a handle that may write, which a disc never gives.
    struct stat before {};
    ASSERT_EQ(::stat((disc_ + "/Movies/Intro.Mov").c_str(), &before), 0);
    u32 times = alloc_guest_buffer(24);
    put_filetime_words(times);
    h = open_read(intro);
    // The pointers are good and the handle is valid, so the error 5 can only come from the missing
    // write access.
    ShimCall t = k32("SetFileTime", {h, times, times + 8, times + 16});
    EXPECT_EQ(t.eax, 0u);
    EXPECT_EQ(t.last_error, 5u);
    close(h);
    struct stat after {};
    ASSERT_EQ(::stat((disc_ + "/Movies/Intro.Mov").c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(slurp("Movies/Intro.Mov", disc_), "movie");
    EXPECT_FALSE(std::filesystem::exists(disc_ + "/NEW.DAT"));
}

TEST_F(FileShims, TraceLinesWithTheSwitch) {
    ::setenv("HLE_FILETRACE", "1", 1);
    put("T.Txt", "t");
    testing::internal::CaptureStderr();
    close(open_read("C:\\t.txt"));
    create("C:\\NONE\\X", kGenericRead, kOpenExisting);
    std::string err = testing::internal::GetCapturedStderr();
    // Each line shows the name as the guest gave it, the host path it led to, and "ok" or the
    // host's error text. The first path has the host spelling T.Txt; the second keeps the guest's,
    // as nothing there matched. Closing the handle adds no line.
    EXPECT_EQ(err, "[file] CreateFileA \"C:\\t.txt\" -> " + game_ + "/T.Txt ok\n" +
                       "[file] CreateFileA \"C:\\NONE\\X\" -> " + game_ +
                       "/NONE/X No such file or directory\n");
}

TEST_F(FileShims, NoTraceWithoutTheSwitch) {
    ::unsetenv("HLE_FILETRACE");
    put("T.Txt", "t");
    testing::internal::CaptureStderr();
    close(open_read("C:\\t.txt"));
    // The same successful open as in the test before must now print nothing at all.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
