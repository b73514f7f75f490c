/*
 * Exercises the guest-side structured storage shims the way a guest program would: docfiles are
 * created and opened by calling named shims, and the objects that come back are called through
 * their method-table slots. The fixture mounts a fresh temporary directory as drive C, so a guest
 * path such as C:\SAVE.STG is also a host file whose bytes, inode and element tree can be checked.
 * Names, buffers and out-values go through guest memory, and out-values are often seeded with
 * 0xDEADBEEF to show whether a call touched them. Host file changes are tied to Commit and to the
 * release of the last object on a file, so the order of releases matters throughout.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>

#include "runtime/boot_tables.h"
#include "runtime/com.h"
#include "runtime/drives.h"
#include "runtime/guest_memory.h"
#include "runtime/mach.h"
#include "runtime/storage_compound.h"
#include "tests/support/shim_harness.h"

namespace {

namespace fs = std::filesystem;

constexpr u32 kStgEFileNotFound = 0x80030002;
constexpr u32 kStgEPathNotFound = 0x80030003;
constexpr u32 kStgEAccessDenied = 0x80030005;
constexpr u32 kStgEInvalidHandle = 0x80030006;
constexpr u32 kStgEInvalidPointer = 0x80030009;
constexpr u32 kStgESeekError = 0x80030019;
constexpr u32 kStgEWriteFault = 0x8003001D;
constexpr u32 kStgEReadFault = 0x8003001E;
constexpr u32 kStgEFileAlreadyExists = 0x80030050;
constexpr u32 kStgEMediumFull = 0x80030070;
constexpr u32 kStgEInvalidHeader = 0x800300FB;

// These mode bits combine by OR, so kCreateMode is 0x1000 | 0x0002 | 0x0010 = 0x1012. Mode 0,
// passed by several tests, opens for reading only.
constexpr u32 kStgmReadWrite = 0x0002;
constexpr u32 kStgmShareExclusive = 0x0010;
constexpr u32 kStgmCreate = 0x1000;
constexpr u32 kCreateMode = kStgmCreate | kStgmReadWrite | kStgmShareExclusive;

// IStream slots.
constexpr u32 kQueryInterface = 0, kAddRef = 1, kRelease = 2;
// Slot numbers continue after the three IUnknown methods and overlap between the interfaces: slot
// 3 is Read on a stream but CreateStream on a storage. Commit differs too, 8 on a stream and 9 on
// a storage, so a constant must be used with its own kind of object.
constexpr u32 kRead = 3, kWrite = 4, kSeek = 5, kSetSize = 6, kCopyTo = 7, kStreamCommit = 8;
constexpr u32 kStreamStat = 12, kClone = 13;
// IStorage slots.
constexpr u32 kCreateStream = 3, kOpenStream = 4, kCreateStorage = 5, kOpenStorage = 6;
constexpr u32 kCommit = 9, kEnumElements = 11, kDestroyElement = 12, kSetClass = 15;
constexpr u32 kStat = 17;

constexpr Guid kIidIStorage = {0x0000000B, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr Guid kIidIStream = {0x0000000C, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// Widens char by char and copies the terminator as well: "Sub" takes (3 + 1) * 2 = 8 guest bytes.
// Meant for ASCII text only, since a char with its top bit set can be negative and would widen to
// a different code unit.
GuestAddress wide(const char* text) {
    std::u16string w(text, text + std::strlen(text));
    return put_guest_bytes(w.c_str(), static_cast<u32>((w.size() + 1) * 2));
}

u32 call(GuestAddress object, u32 slot, std::initializer_list<u32> args) {
    return com_call(object, slot, args);
}

// Binary mode keeps the bytes exact for comparison. A file that cannot be opened gives an empty
// string, not an error.
std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Serves as a write detector: replacing a file by renaming a new one over it changes the inode
// even when the contents stay equal. Answers 0 when the path cannot be examined.
ino_t inode_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// TearDown removes only the directory, so a test has to release its own objects; one left behind
// could still be counted by com_object_live_count() in a later test of the same process.
class Storage : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal. The result is then copied into dir, which outlives the array.
        char name[] = "/tmp/storage-shims-XXXXXX";
        dir = ::mkdtemp(name);
        drive_set('C', dir.c_str());
        harness_register(ole32_table);
        harness_register(storage_table);
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string host(const char* name) const { return dir + "/" + name; }

    // Answers the HRESULT from eax and always copies the out-slot to *object. After a refusal that
    // leaves the slot alone, *object is therefore 0xDEADBEEF. The call has four argument words,
    // which the shim must pop itself.
    u32 create_docfile(const char* name, u32 mode, GuestAddress* object) {
        const GuestAddress slot = alloc_guest_buffer(4);
        guest_write32(slot, 0xDEADBEEF);
        const ShimCall c = run_shim("StgCreateDocfile", {wide(name), mode, 0, slot});
        EXPECT_TRUE(pops_stdcall(c, 4));
        *object = guest_read32(slot);
        return c.eax;
    }

    // Works like create_docfile, but with six argument words, and the mode is the third of them: a
    // priority storage, passed as null, comes between the name and the mode.
    u32 open_storage(const char* name, u32 mode, GuestAddress* object) {
        const GuestAddress slot = alloc_guest_buffer(4);
        guest_write32(slot, 0xDEADBEEF);
        const ShimCall c = run_shim("StgOpenStorage", {wide(name), 0, mode, 0, 0, slot});
        EXPECT_TRUE(pops_stdcall(c, 6));
        *object = guest_read32(slot);
        return c.eax;
    }

    // Makes a docfile and answers its root storage.
    GuestAddress new_docfile(const char* name) {
        GuestAddress root = 0;
        // An EXPECT is used because gtest's ASSERT macros return without a value and so do not
        // compile in a function that returns one.
        EXPECT_EQ(create_docfile(name, kCreateMode, &root), kSOk);
        return root;
    }

    std::string dir;
};

// Opens or creates a child element, choosing the argument list by slot because the methods differ:
// OpenStorage takes six arguments after the object and the others five, and the mode comes third
// when opening but second when creating. The last branch serves CreateStream and CreateStorage
// alike.
u32 element(GuestAddress storage, u32 slot, const char* name, GuestAddress* object) {
    const GuestAddress out = alloc_guest_buffer(4);
    // The marker separates a call that leaves the out-value alone from one that clears it to 0,
    // which a zeroed slot could not show.
    guest_write32(out, 0xDEADBEEF);
    u32 hr;
    if (slot == kOpenStorage)
        hr = call(storage, slot, {wide(name), 0, kStgmReadWrite, 0, 0, out});
    else if (slot == kOpenStream)
        hr = call(storage, slot, {wide(name), 0, kStgmReadWrite, 0, out});
    else
        hr = call(storage, slot, {wide(name), kCreateMode, 0, 0, out});
    *object = guest_read32(out);
    return hr;
}

// For elements that must be had. The caller owns the reference it gets and has to release it,
// since an open child also keeps its file open.
GuestAddress child(GuestAddress storage, u32 slot, const char* name) {
    GuestAddress object = 0;
    EXPECT_EQ(element(storage, slot, name, &object), kSOk) << name;
    return object;
}

// Writes at the stream's current position and moves it on. The length comes from the string, so
// embedded zeros are written too and no terminator is added.
u32 write(GuestAddress stream, const std::string& data, u32* written = nullptr) {
    const GuestAddress buffer = put_guest_bytes(data.data(), static_cast<u32>(data.size()));
    const GuestAddress count = alloc_guest_buffer(4);
    const u32 hr = call(stream, kWrite, {buffer, static_cast<u32>(data.size()), count});
    if (written) *written = guest_read32(count);
    return hr;
}

std::string read(GuestAddress stream, u32 length, u32* hr = nullptr) {
    const GuestAddress buffer = alloc_guest_buffer(length);
    const GuestAddress count = alloc_guest_buffer(4);
    const u32 answer = call(stream, kRead, {buffer, length, count});
    if (hr) *hr = answer;
    // The string is built from the count the call reported, not from the length asked for, so a
    // short read gives a short string and zero bytes inside the data survive.
    return std::string(reinterpret_cast<const char*>(guest_ptr(buffer)), guest_read32(count));
}

// The 64-bit move travels as two words, low first: -1 becomes 0xFFFFFFFF, 0xFFFFFFFF. Origin 0
// counts from the start, 1 from the current position and 2 from the end. The new position comes
// back in the same word order.
u32 seek(GuestAddress stream, i64 move, u32 origin, u64* position = nullptr) {
    const GuestAddress out = alloc_guest_buffer(8);
    const u64 m = static_cast<u64>(move);
    const u32 hr =
        call(stream, kSeek, {static_cast<u32>(m), static_cast<u32>(m >> 32), origin, out});
    if (position) *position = u64{guest_read32(out + 4)} << 32 | guest_read32(out);
    return hr;
}

// Takes the size from the 72-byte STATSTG, where the low word lies at offset 8 and the high word
// at 12. Flag 1 asks for no name, so no name string is made for the guest.
u64 stream_size(GuestAddress stream) {
    const GuestAddress stat = alloc_guest_buffer(72);
    EXPECT_EQ(call(stream, kStreamStat, {stat, 1}), kSOk);
    return u64{guest_read32(stat + 12)} << 32 | guest_read32(stat + 8);
}

// The tree on disk as "path type size", sorted.
std::string disk_tree(const std::string& path) {
    CompoundFile* file = nullptr;
    // The fixed word keeps a broken or missing file apart from a valid one with an empty root,
    // which gives "".
    if (read_compound_file(path.c_str(), false, &file) != CompoundRead::kOk) return "unreadable";
    std::vector<std::string> lines;
    std::vector<std::pair<const StorageNode*, std::string>> stack{{file->root, ""}};
    while (!stack.empty()) {
        // The pair is copied, not referenced, because pop_back destroys the entry before the loop
        // below uses it.
        auto [n, prefix] = stack.back();
        stack.pop_back();
        // Siblings are followed along their list while each child is pushed to have its own
        // children visited later. The visiting order thus depends on how the tree is linked, which
        // is why the lines are sorted at the end.
        for (const StorageNode* c = n->child; c; c = c->sibling) {
            std::string name;
            // Keeps only the low byte of each UTF-16 unit, which is enough for the ASCII names
            // used here.
            for (u32 i = 0; i < c->name_length; ++i) name += static_cast<char>(c->name[i]);
            lines.push_back(prefix + "/" + name + " " + std::to_string(c->type) + " " +
                            std::to_string(c->size));
            stack.push_back({c, prefix + "/" + name});
        }
    }
    // The lines own copies of names and sizes by now, so the nodes can go.
    free_compound_file(file);
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    return out;
}

TEST_F(Storage, CreateCommitReopenAndReadBack) {
    GuestAddress root = new_docfile("C:\\SAVE.STG");
    ASSERT_NE(root, 0u);
    // Written at once, as an empty root storage.
    EXPECT_EQ(disk_tree(host("SAVE.STG")), "");

    // The compound file format keeps streams under 4096 bytes in a shared mini stream and larger
    // ones in sectors of their own. With 10000 and 12 bytes, this test goes through both layouts.
    const std::string big(10000, 'b');
    GuestAddress data = child(root, kCreateStream, "Data");
    EXPECT_EQ(write(data, big), kSOk);
    GuestAddress sub = child(root, kCreateStorage, "Sub");
    GuestAddress note = child(sub, kCreateStream, "Note");
    EXPECT_EQ(write(note, "a short note"), kSOk);
    GuestAddress empty = child(sub, kCreateStream, "Empty");
    EXPECT_EQ(call(root, kCommit, {0}), kSOk);
    // Type 1 is a storage and 2 a stream. "/Sub 1 0" sorts before "/Sub/Empty" because a space
    // comes before a slash.
    EXPECT_EQ(disk_tree(host("SAVE.STG")),
              "/Data 2 10000\n/Sub 1 0\n/Sub/Empty 2 0\n/Sub/Note 2 12\n");
    // Each object holds exactly one reference, so every Release answers 0, and the live count then
    // shows that nothing else kept an object alive.
    for (GuestAddress o : {empty, note, sub, data, root}) EXPECT_EQ(call(o, kRelease, {}), 0u);
    EXPECT_EQ(com_object_live_count(), 0u);

    // The host path is found although the guest spells it in lower case.
    ASSERT_EQ(open_storage("c:\\save.stg", 0, &root), kSOk);
    sub = child(root, kOpenStorage, "SUB");  // names match without regard to case
    note = child(sub, kOpenStream, "note");
    EXPECT_EQ(read(note, 100), "a short note");
    data = child(root, kOpenStream, "Data");
    // Asking for 20000 bytes of a 10000-byte stream gives just what is there.
    EXPECT_EQ(read(data, 20000), big);

    const GuestAddress stat = alloc_guest_buffer(72);
    // Flag 0 asks for the name as well, so the first word of the result is a guest pointer to a
    // UTF-16 string. The stream's Stat further down passes 1 and gets 0 there.
    EXPECT_EQ(call(root, kStat, {stat, 0}), kSOk);
    EXPECT_EQ(guest_read32(stat + 4), 1u);  // the root is a storage
    const GuestAddress name = guest_read32(stat);
    ASSERT_NE(name, 0u);
    EXPECT_EQ(guest_read16(name), 'R');  // "Root Entry"
    EXPECT_EQ(call(data, kStreamStat, {stat, 1}), kSOk);
    EXPECT_EQ(guest_read32(stat), 0u);  // STATFLAG_NONAME
    EXPECT_EQ(guest_read32(stat + 4), 2u);
    EXPECT_EQ(guest_read32(stat + 8), 10000u);
    for (GuestAddress o : {data, note, sub, root}) call(o, kRelease, {});
    EXPECT_EQ(com_object_live_count(), 0u);
}

TEST_F(Storage, CreatingOverAnExistingFileNeedsStgmCreate) {
    std::ofstream(host("OLD.STG")) << "not a docfile";
    GuestAddress root = 0;
    // The conflict is about the file's existence, not its content: a file that is no docfile is
    // refused in the same way and keeps its bytes.
    EXPECT_EQ(create_docfile("C:\\OLD.STG", kStgmReadWrite, &root), kStgEFileAlreadyExists);
    EXPECT_EQ(root, 0xDEADBEEFu);
    EXPECT_EQ(file_bytes(host("OLD.STG")), "not a docfile");

    // With the create flag the old content does not matter, and an empty docfile takes its place
    // at once, before any commit or release.
    EXPECT_EQ(create_docfile("C:\\OLD.STG", kCreateMode, &root), kSOk);
    EXPECT_EQ(disk_tree(host("OLD.STG")), "");
    call(root, kRelease, {});
}

TEST_F(Storage, OpeningRefusesMissingAndForeignFiles) {
    GuestAddress root = 0;
    EXPECT_EQ(open_storage("C:\\MISSING.STG", 0, &root), kStgEFileNotFound);
    EXPECT_EQ(root, 0xDEADBEEFu);
    // 4096 bytes are more than the format's 512-byte header, so the refusal comes from what the
    // header holds and not from a short file.
    std::ofstream(host("JUNK.STG")) << std::string(4096, 'j');
    EXPECT_EQ(open_storage("C:\\JUNK.STG", 0, &root), kStgEInvalidHeader);
    EXPECT_EQ(root, 0xDEADBEEFu);

    const GuestAddress slot = alloc_guest_buffer(4);
    EXPECT_EQ(run_shim("StgOpenStorage", {0, 0, 0, 0, 0, slot}).eax, kStgEInvalidPointer);
    // The name leads to a foreign file, yet the answer is the pointer error: a null out-pointer is
    // reported ahead of a bad header.
    EXPECT_EQ(run_shim("StgOpenStorage", {wide("C:\\JUNK.STG"), 0, 0, 0, 0, 0}).eax,
              kStgEInvalidPointer);
    EXPECT_EQ(run_shim("StgCreateDocfile", {0, kCreateMode, 0, slot}).eax, kStgEInvalidPointer);
}

TEST_F(Storage, ReadAnswersSFalseWhenShort) {
    GuestAddress root = new_docfile("C:\\R.STG");
    GuestAddress s = child(root, kCreateStream, "S");
    std::string hundred(100, '\0');
    // Every byte equals its own offset, so data read from a wrong position would show.
    for (int i = 0; i < 100; ++i) hundred[i] = static_cast<char>(i);
    ASSERT_EQ(write(s, hundred), kSOk);

    struct Case {
        u32 length;
        u32 hr;
        size_t got;
    } cases[] = {{100, kSFalse, 10}, {10, kSOk, 10}, {0, kSOk, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        ASSERT_EQ(seek(s, 90, 0), kSOk);
        u32 hr = 0;
        EXPECT_EQ(read(s, c.length, &hr), hundred.substr(90, c.got));
        EXPECT_EQ(hr, c.hr);
    }
    u32 hr = 0;
    // Seeking past the end is allowed and does not grow the stream; a read from there gets no
    // bytes and S_FALSE.
    ASSERT_EQ(seek(s, 500, 0), kSOk);
    EXPECT_EQ(read(s, 4, &hr), "");
    EXPECT_EQ(hr, kSFalse);
    call(s, kRelease, {});
    call(root, kRelease, {});
}

TEST_F(Storage, SeekRefusesPositionsBelowZeroAndPastFourGigabytes) {
    GuestAddress root = new_docfile("C:\\S.STG");
    GuestAddress s = child(root, kCreateStream, "S");
    ASSERT_EQ(write(s, std::string(50, 'x')), kSOk);
    // The cases build on each other, each starting where the one before left the position. From
    // 50, a move of -10 gives 40; -41 from there would be -1 and is refused, leaving 40.
    // 0xFFFFFFFF is the highest position accepted. The INT64 cases check that the sum is tested
    // without overflowing, as 50 + INT64_MAX does not fit in 64 signed bits.
    u64 at = 0;
    struct Case {
        i64 move;
        u32 origin;
        u32 hr;
        u64 position;  // afterwards
    } cases[] = {
        {-1, 0, kStgESeekError, 50},
        {0, 2, kSOk, 50},
        {-10, 1, kSOk, 40},
        {-41, 1, kStgESeekError, 40},
        {0xFFFFFFFF, 0, kSOk, 0xFFFFFFFF},
        {0x100000000, 0, kStgESeekError, 0xFFFFFFFF},
        {INT64_MAX, 2, kStgESeekError, 0xFFFFFFFF},
        {INT64_MIN, 1, kStgESeekError, 0xFFFFFFFF},
        {7, 9, kSOk, 7},  // an unknown origin counts from the start
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.move);
        EXPECT_EQ(seek(s, c.move, c.origin, &at), c.hr);
        // A move of 0 from the current position reads it back without changing it, which shows
        // that a refused seek left the stream where it was.
        EXPECT_EQ(seek(s, 0, 1, &at), kSOk);
        EXPECT_EQ(at, c.position);
    }
    call(s, kRelease, {});
    call(root, kRelease, {});
}

TEST_F(Storage, WritesAndSizesThatCannotBeHadFailWithoutTouchingTheStream) {
    GuestAddress root = new_docfile("C:\\W.STG");
    GuestAddress s = child(root, kCreateStream, "S");
    ASSERT_EQ(write(s, "keep"), kSOk);

    // A position near 4 GB: pos + cb wraps in 32 bits.
    ASSERT_EQ(seek(s, 0xFFFFFFF0, 0), kSOk);
    u32 written = 77;
    // 0xFFFFFFF0 + 0x20 is 0x100000010, which cut to 32 bits is 0x10. A check on the cut sum would
    // accept the write as a tiny one.
    EXPECT_EQ(write(s, std::string(0x20, 'w'), &written), kStgEMediumFull);
    EXPECT_EQ(stream_size(s), 4u);

    // Each pair is the low and then the high word. {0, 1} is 4 GB, whose low word alone would look
    // like a request to empty the stream; the next is one byte over the limit, and the last is the
    // largest 32-bit size.
    const u32 sizes[][2] = {{0, 1}, {kCompoundMaxBytes + 1, 0}, {0xFFFFFFFF, 0}};
    for (const auto& size : sizes) {
        EXPECT_EQ(call(s, kSetSize, {size[0], size[1]}), kStgEMediumFull);
        EXPECT_EQ(stream_size(s), 4u);
    }

    // A size that can be had grows with zeros, shrinks, and grows with zeros again.
    EXPECT_EQ(call(s, kSetSize, {1000, 0}), kSOk);
    EXPECT_EQ(stream_size(s), 1000u);
    EXPECT_EQ(call(s, kSetSize, {2, 0}), kSOk);
    // Growing from 2 back to 6 has to give zeros in bytes 2 to 5, not the "ep" that was cut off.
    EXPECT_EQ(call(s, kSetSize, {6, 0}), kSOk);
    ASSERT_EQ(seek(s, 0, 0), kSOk);
    // The explicit length is needed because a string made from the bare literal would stop at its
    // first zero.
    EXPECT_EQ(read(s, 10), std::string("ke\0\0\0\0", 6));

    // Writing past the end fills the gap with zeros.
    ASSERT_EQ(seek(s, 10, 0), kSOk);
    // The stream is 6 bytes long and the write starts at 10, so bytes 6 to 9 are the gap: "ke",
    // eight zeros and "Z" make 11 bytes.
    ASSERT_EQ(write(s, "Z"), kSOk);
    ASSERT_EQ(seek(s, 0, 0), kSOk);
    EXPECT_EQ(read(s, 20), std::string("ke\0\0\0\0\0\0\0\0Z", 11));
    call(s, kRelease, {});
    call(root, kRelease, {});
}

TEST_F(Storage, ReadOnlyFilesRefuseChanges) {
    GuestAddress root = new_docfile("C:\\RO.STG");
    // Releasing the stream object leaves the element in its storage; only the handle is given up.
    call(child(root, kCreateStream, "S"), kRelease, {});
    // This is the last object on the file, so its release writes the stream out and closes the
    // file before it is opened again.
    call(root, kRelease, {});
    const ino_t before = inode_of(host("RO.STG"));

    ASSERT_EQ(open_storage("C:\\RO.STG", 0, &root), kSOk);
    GuestAddress s = child(root, kOpenStream, "S");
    EXPECT_EQ(write(s, "x"), kStgEAccessDenied);
    GuestAddress other = 0;
    EXPECT_EQ(element(root, kCreateStream, "T", &other), kStgEAccessDenied);
    EXPECT_EQ(element(root, kCreateStorage, "U", &other), kStgEAccessDenied);
    // Commit succeeds on a read-only file because there is nothing to write. The inode check at
    // the end confirms that the file was not replaced.
    EXPECT_EQ(call(root, kCommit, {0}), kSOk);
    call(s, kRelease, {});
    call(root, kRelease, {});
    EXPECT_EQ(inode_of(host("RO.STG")), before);
}

// A disc and a read-only file refuse every write, as CreateFileA refuses
// them, also when the host's (root) user could write them.
TEST_F(Storage, DiscsAndReadOnlyFilesAreNeverWritten) {
    GuestAddress root = new_docfile("C:\\OLD.STG");
    call(child(root, kCreateStream, "S"), kRelease, {});
    call(root, kRelease, {});
    const std::string disc = dir + "/disc";
    fs::create_directory(disc);
    // The copy is made before the mode of the C: file is changed and so stays writable on the
    // host. The drive alone must then refuse D:, and the file's mode alone must refuse C:.
    fs::copy_file(host("OLD.STG"), disc + "/OLD.STG");
    drive_set_labelled('D', disc.c_str(), "ZQ_DISC1");
    ::chmod(host("OLD.STG").c_str(), 0444);
    const std::string before = file_bytes(host("OLD.STG"));

    for (const char* name : {"D:\\OLD.STG", "C:\\OLD.STG"}) {
        SCOPED_TRACE(name);
        GuestAddress object = 0;
        EXPECT_EQ(create_docfile(name, kCreateMode, &object), kStgEAccessDenied);
        EXPECT_EQ(object, 0xDEADBEEFu);
        EXPECT_EQ(open_storage(name, kStgmReadWrite, &object), kStgEAccessDenied);
        ASSERT_EQ(open_storage(name, 0, &object), kSOk) << "reading is fine";
        EXPECT_EQ(call(object, kCommit, {0}), kSOk);
        call(object, kRelease, {});
    }
    GuestAddress object = 0;
    // A name that does not exist yet is refused on a disc as well, and no file may appear.
    EXPECT_EQ(create_docfile("D:\\NEW.STG", kCreateMode, &object), kStgEAccessDenied);
    EXPECT_FALSE(fs::exists(disc + "/NEW.STG"));
    EXPECT_EQ(file_bytes(disc + "/OLD.STG"), before);
    EXPECT_EQ(file_bytes(host("OLD.STG")), before);
    // SetUp assigns only drive C, so D is taken away again here before its directory is removed.
    drive_set('D', nullptr);
}

// With no guest memory left for the storage object, StgCreateDocfile with
// STGM_CREATE fails before it replaces the old file. Run in a child process,
// whose guest memory may be used up.
TEST_F(Storage, ACreateWithoutGuestMemoryKeepsTheOldFile) {
    GuestAddress root = new_docfile("C:\\OLD.STG");
    call(child(root, kCreateStream, "S"), kRelease, {});
    call(root, kRelease, {});
    const std::string before = file_bytes(host("OLD.STG"));
    // The name and the out-slot are allocated before the fork, because the child has no guest
    // memory left for them when it makes the call.
    const GuestAddress name = wide("C:\\OLD.STG");
    const GuestAddress slot = alloc_guest_buffer(4);
    guest_write32(slot, 0xDEADBEEF);
    // Buffered output would otherwise be copied into the child and could be printed twice.
    fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Whole regions go first, from 1 GB down to 64 KB by halves so that ever smaller gaps are
        // filled. The 12-byte blocks after that use up what the heap still holds.
        for (u32 size = 1u << 30; size >= 0x10000; size /= 2)
            while (guest_region_alloc(0, size) != 0) {
            }
        while (guest_calloc(12)) {
        }
        const ShimCall c = run_shim("StgCreateDocfile", {name, kCreateMode, 0, slot});
        // Gtest assertions in the child would not reach the parent's result, so the verdict
        // travels as the exit status. Leaving through _exit also skips TearDown, which would
        // delete the directory the parent still needs.
        const bool ok = c.eax == 0x80030008u && guest_read32(slot) == 0xDEADBEEFu &&
                        file_bytes(host("OLD.STG")) == before;
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(file_bytes(host("OLD.STG")), before);
}

TEST_F(Storage, CreateReplacesOpenMatchesTypesDestroyRemoves) {
    GuestAddress root = new_docfile("C:\\E.STG");
    GuestAddress s = child(root, kCreateStream, "Item");
    ASSERT_EQ(write(s, "old"), kSOk);
    call(s, kRelease, {});
    // Creating over an element whose name differs only in case replaces it: the size drops from 3
    // to 0, and the new spelling is what the disk tree shows below.
    s = child(root, kCreateStream, "ITEM");
    EXPECT_EQ(stream_size(s), 0u);
    call(s, kRelease, {});
    call(child(root, kCreateStorage, "Folder"), kRelease, {});

    GuestAddress out = 0;
    // An element of the other type counts as not found. These methods clear the out-value to 0 on
    // failure, whereas StgCreateDocfile and StgOpenStorage leave the caller's value alone.
    EXPECT_EQ(element(root, kOpenStream, "Folder", &out), kStgEFileNotFound);
    EXPECT_EQ(out, 0u);
    EXPECT_EQ(element(root, kOpenStorage, "Item", &out), kStgEFileNotFound);
    EXPECT_EQ(out, 0u);
    EXPECT_EQ(element(root, kOpenStream, "Nothing", &out), kStgEFileNotFound);

    EXPECT_EQ(call(root, kDestroyElement, {wide("folder")}), kSOk);
    // The second attempt shows that the element went at once, without waiting for a commit.
    EXPECT_EQ(call(root, kDestroyElement, {wide("folder")}), kStgEFileNotFound);
    EXPECT_EQ(call(root, kCommit, {0}), kSOk);
    EXPECT_EQ(disk_tree(host("E.STG")), "/ITEM 2 0\n");
    EXPECT_EQ(call(root, kEnumElements, {0, 0, 0, alloc_guest_buffer(4)}), kENotImpl);
    call(root, kRelease, {});
}

TEST_F(Storage, ObjectsOnARemovedElementKeepWorkingUntilReleased) {
    GuestAddress root = new_docfile("C:\\D.STG");
    GuestAddress folder = child(root, kCreateStorage, "Folder");
    GuestAddress inner = child(folder, kCreateStream, "Inner");
    ASSERT_EQ(write(inner, "still here"), kSOk);
    GuestAddress s = child(root, kCreateStream, "S");
    ASSERT_EQ(write(s, "replaced"), kSOk);

    // folder and inner are still held, so the removed nodes have to outlive their place in the
    // tree until those objects are released.
    EXPECT_EQ(call(root, kDestroyElement, {wide("Folder")}), kSOk);
    call(child(root, kCreateStream, "S"), kRelease, {});  // replaces the open S
    ASSERT_EQ(seek(inner, 0, 0), kSOk);
    EXPECT_EQ(read(inner, 50), "still here");
    EXPECT_EQ(write(inner, "!"), kSOk);
    // Creating inside the detached folder still works, but the new stream has no path from the
    // root and does not reach the file.
    GuestAddress again = child(folder, kCreateStream, "New");
    ASSERT_EQ(seek(s, 0, 0), kSOk);
    EXPECT_EQ(read(s, 50), "replaced");
    for (GuestAddress o : {again, inner, folder, s}) call(o, kRelease, {});
    EXPECT_EQ(call(root, kCommit, {0}), kSOk);
    // The old S with its 8 bytes and everything under Folder are gone; what remains is the empty
    // stream that replaced S.
    EXPECT_EQ(disk_tree(host("D.STG")), "/S 2 0\n");
    call(root, kRelease, {});
    EXPECT_EQ(com_object_live_count(), 0u);
}

TEST_F(Storage, TheLastReleaseWritesOnceAndOnlyAfterAChange) {
    GuestAddress root = new_docfile("C:\\L.STG");
    call(child(root, kCreateStream, "S"), kRelease, {});
    call(root, kRelease, {});
    const std::string path = host("L.STG");

    // Three objects, nothing changed: nothing is written.
    ino_t before = inode_of(path);
    ASSERT_EQ(open_storage("C:\\L.STG", kStgmReadWrite, &root), kSOk);
    // Opening a stream and cloning it are not changes, even on a file opened for writing.
    GuestAddress s = child(root, kOpenStream, "S");
    GuestAddress clone = 0;
    const GuestAddress out = alloc_guest_buffer(4);
    ASSERT_EQ(call(s, kClone, {out}), kSOk);
    clone = guest_read32(out);
    for (GuestAddress o : {s, clone, root}) call(o, kRelease, {});
    EXPECT_EQ(inode_of(path), before);

    // A change through the clone: written by the last Release, not before.
    ASSERT_EQ(open_storage("C:\\L.STG", kStgmReadWrite, &root), kSOk);
    s = child(root, kOpenStream, "S");
    ASSERT_EQ(call(s, kClone, {out}), kSOk);
    clone = guest_read32(out);
    // The clone shares its bytes with s, so the 7 bytes written here are still saved after the
    // clone itself has been released.
    ASSERT_EQ(write(clone, "changed"), kSOk);
    // The root goes first on purpose: the file is tied to the last object of any kind, which here
    // is the stream s.
    call(root, kRelease, {});
    call(clone, kRelease, {});
    EXPECT_EQ(inode_of(path), before);
    call(s, kRelease, {});
    EXPECT_NE(inode_of(path), before);
    EXPECT_EQ(disk_tree(path), "/S 2 7\n");
}

TEST_F(Storage, AFailedCommitIsReportedAndTheDataKeptForTheNextOne) {
    GuestAddress root = new_docfile("C:\\F.STG");
    GuestAddress s = child(root, kCreateStream, "S");
    ASSERT_EQ(write(s, "precious"), kSOk);

    // The file's place is taken by a folder that the rename cannot replace.
    const std::string path = host("F.STG");
    fs::remove(path);
    fs::create_directory(path);
    // The content makes sure the folder cannot be replaced as an empty one might be.
    std::ofstream(path + "/blocker") << "x";
    // Capturing stderr keeps the expected message out of the test output and lets the test check
    // that it names the host path.
    testing::internal::CaptureStderr();
    EXPECT_EQ(call(s, kStreamCommit, {0}), kStgEWriteFault);
    // The second failure shows that the first did not mark the file as written; otherwise this
    // commit would have nothing to do and answer S_OK.
    EXPECT_EQ(call(root, kCommit, {0}), kStgEWriteFault);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[storage] cannot write " + path), std::string::npos) << log;
    // A failed write must not leave its partial file beside the target.
    EXPECT_FALSE(fs::exists(path + ".part"));

    fs::remove_all(path);
    EXPECT_EQ(call(root, kCommit, {0}), kSOk);  // still dirty, so written now
    EXPECT_EQ(disk_tree(path), "/S 2 8\n");

    // Too much data for 109 FAT sectors: the medium is full.
    ASSERT_EQ(call(s, kSetSize, {kCompoundMaxBytes, 0}), kSOk);
    testing::internal::CaptureStderr();
    // SetSize accepts one stream of kCompoundMaxBytes, while Commit has to fit the whole file and
    // is where the refusal comes. The earlier file on disk stays as it was.
    EXPECT_EQ(call(root, kCommit, {0}), kStgEMediumFull);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(disk_tree(path), "/S 2 8\n");
    // Shrinking back to 8 bytes leaves "precious" and makes the file fit again, so the commit
    // succeeds and the releases have no oversized data to write.
    ASSERT_EQ(call(s, kSetSize, {8, 0}), kSOk);
    EXPECT_EQ(call(root, kCommit, {0}), kSOk);
    call(s, kRelease, {});
    call(root, kRelease, {});
}

TEST_F(Storage, ACreationThatCannotWriteFailsAndHandsOutNothing) {
    struct Case {
        const char* name;
        // A missing parent folder is a path error, while a folder standing where the file should
        // go is a write fault. Both are logged, and neither may leave a live object or touch the
        // out-value.
        u32 hr;
    } cases[] = {{"C:\\NO FOLDER\\X.STG", kStgEPathNotFound}, {"C:\\TAKEN", kStgEWriteFault}};
    fs::create_directory(host("TAKEN"));
    std::ofstream(host("TAKEN") + "/blocker") << "x";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GuestAddress root = 0;
        testing::internal::CaptureStderr();
        EXPECT_EQ(create_docfile(c.name, kCreateMode, &root), c.hr);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("[storage] cannot create "), std::string::npos) << log;
        EXPECT_EQ(root, 0xDEADBEEFu);
    }
    EXPECT_EQ(com_object_live_count(), 0u);
}

TEST_F(Storage, QueryInterfaceAnswersOnlyTheObjectsOwnInterfaces) {
    GuestAddress root = new_docfile("C:\\Q.STG");
    GuestAddress s = child(root, kCreateStream, "S");
    const GuestAddress out = alloc_guest_buffer(4);
    struct Case {
        GuestAddress object;
        Guid iid;
        u32 hr;
    } cases[] = {
        {s, kIidIStream, kSOk},
        {s, kIidIUnknown, kSOk},
        {s, kIidIStorage, kENoInterface},
        {root, kIidIStorage, kSOk},
        {root, kIidIStream, kENoInterface},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.iid.data1);
        guest_write32(out, 0xDEADBEEF);
        const GuestAddress iid = put_guest_bytes(&c.iid, 16);
        testing::internal::CaptureStderr();
        EXPECT_EQ(call(c.object, kQueryInterface, {iid, out}), c.hr);
        testing::internal::GetCapturedStderr();
        // A supported interface answers the object's own address, also for IUnknown. An
        // unsupported one clears the out-value to 0 instead of leaving the marker.
        EXPECT_EQ(guest_read32(out), c.hr == kSOk ? c.object : 0u);
        // A successful query adds a reference. It is given back here so that the final releases
        // can reach 0.
        if (c.hr == kSOk) call(c.object, kRelease, {});
    }
    EXPECT_EQ(call(s, kRelease, {}), 0u);
    EXPECT_EQ(call(root, kRelease, {}), 0u);
}

TEST_F(Storage, StaleAndForgedObjectsAreRefused) {
    GuestAddress root = new_docfile("C:\\X.STG");
    GuestAddress s = child(root, kCreateStream, "S");
    ASSERT_EQ(write(s, "data"), kSOk);
    // AddRef and Release answer the new count, so 2 and then 1 show that the object began with one
    // reference.
    EXPECT_EQ(call(s, kAddRef, {}), 2u);
    EXPECT_EQ(call(s, kRelease, {}), 1u);

    // A copy of the object with its id: the id names another address.
    const GuestAddress forged = put_guest_bytes(guest_ptr(s), 12);
    // The copy includes the method-table pointer, so the call does reach the Read shim; it is
    // refused there because the id does not belong to this address.
    u32 hr = 0;
    EXPECT_EQ(read(forged, 4, &hr), "");
    EXPECT_EQ(hr, kStgEInvalidHandle);
    // A storage method on a stream object.
    EXPECT_EQ(run_shim("IStorage::DestroyElement", {s, wide("S")}).eax, kStgEInvalidHandle);

    // Released objects are gone; their memory may be the heap's again, so
    // they are reached by name, not through their method tables.
    EXPECT_EQ(call(s, kRelease, {}), 0u);
    // Release and AddRef return a count and not an HRESULT, so for an object that is gone they
    // answer 0, while Seek can answer an error code.
    EXPECT_EQ(run_shim("IStream::Release", {s}).eax, 0u);
    EXPECT_EQ(run_shim("IStream::AddRef", {s}).eax, 0u);
    EXPECT_EQ(run_shim("IStream::Seek", {s, 0, 0, 0, 0}).eax, kStgEInvalidHandle);
    // The file is still open through root, and the stream's data is there.
    GuestAddress again = child(root, kOpenStream, "S");
    EXPECT_EQ(read(again, 10), "data");
    call(again, kRelease, {});
    EXPECT_EQ(call(root, kRelease, {}), 0u);
    EXPECT_EQ(com_object_live_count(), 0u);
}

// An out-value in a read-only view cannot take the object: the call fails
// before it makes anything, so no element, file or object is left behind.
TEST_F(Storage, AnOutValueThatCannotBeWrittenLeavesNothingMade) {
    GuestAddress root = new_docfile("C:\\R.STG");
    call(child(root, kCreateStream, "Old"), kRelease, {});
    const GuestAddress view = guest_region_alloc(0, 0x10000);
    ASSERT_NE(view, 0u);
    // The marker has to be written while the view is still writable; afterwards it shows that none
    // of the calls changed it.
    guest_write32(view, 0xDEADBEEF);
    ASSERT_TRUE(guest_region_set_writable(view, false));
    // Taken with root open, so the comparison below finds any object that a refused call made and
    // did not give back.
    const u32 live = com_object_live_count();

    EXPECT_EQ(call(root, kCreateStream, {wide("New"), kCreateMode, 0, 0, view}),
              kStgEInvalidPointer);
    EXPECT_EQ(call(root, kCreateStorage, {wide("Folder"), kCreateMode, 0, 0, view}),
              kStgEInvalidPointer);
    EXPECT_EQ(call(root, kOpenStream, {wide("Old"), 0, kStgmReadWrite, 0, view}),
              kStgEInvalidPointer);
    EXPECT_EQ(run_shim("StgCreateDocfile", {wide("C:\\NEW.STG"), kCreateMode, 0, view}).eax,
              kStgEInvalidPointer);
    EXPECT_EQ(com_object_live_count(), live);
    EXPECT_EQ(guest_read32(view), 0xDEADBEEFu);
    EXPECT_FALSE(fs::exists(host("NEW.STG")));
    // The commit brings to disk whatever the refused calls may have added to the tree, so finding
    // Old alone proves that they added nothing.
    EXPECT_EQ(call(root, kCommit, {0}), kSOk);
    EXPECT_EQ(disk_tree(host("R.STG")), "/Old 2 0\n");

    guest_region_set_writable(view, true);
    guest_region_free(view, 0x10000);
    call(root, kRelease, {});
    EXPECT_EQ(com_object_live_count(), 0u);
}

TEST_F(Storage, EveryMethodChecksItsObjectAndPopsItsArguments) {
    GuestAddress root = new_docfile("C:\\P.STG");  // makes the method tables
    const GuestAddress bogus = alloc_guest_buffer(16);
    struct Case {
        const char* name;
        // The count includes the object itself, and a 64-bit argument takes two words: Seek has
        // the object, the move's two words, the origin and the out-pointer, which makes 5. A wrong
        // number would leave the guest's stack pointer off after the call.
        u32 words;
        u32 hr;
    } cases[] = {
        {"IStream::Read", 4, kStgEInvalidHandle},
        {"IStream::Write", 4, kStgEInvalidHandle},
        {"IStream::Seek", 5, kStgEInvalidHandle},
        {"IStream::SetSize", 3, kStgEInvalidHandle},
        {"IStream::CopyTo", 6, kStgEInvalidHandle},
        {"IStream::Commit", 2, kStgEInvalidHandle},
        {"IStream::Revert", 1, kStgEInvalidHandle},
        {"IStream::LockRegion", 6, kStgEInvalidHandle},
        {"IStream::UnlockRegion", 6, kStgEInvalidHandle},
        {"IStream::Stat", 3, kStgEInvalidHandle},
        {"IStream::Clone", 2, kStgEInvalidHandle},
        {"IStream::Release", 1, 0},
        {"IStorage::CreateStream", 6, kStgEInvalidHandle},
        {"IStorage::OpenStream", 6, kStgEInvalidHandle},
        {"IStorage::CreateStorage", 6, kStgEInvalidHandle},
        {"IStorage::OpenStorage", 7, kStgEInvalidHandle},
        {"IStorage::CopyTo", 5, kENotImpl},
        {"IStorage::MoveElementTo", 5, kENotImpl},
        {"IStorage::Commit", 2, kStgEInvalidHandle},
        {"IStorage::Revert", 1, kStgEInvalidHandle},
        {"IStorage::EnumElements", 5, kENotImpl},
        {"IStorage::DestroyElement", 2, kStgEInvalidHandle},
        {"IStorage::RenameElement", 3, kENotImpl},
        {"IStorage::SetElementTimes", 5, kENotImpl},
        {"IStorage::SetClass", 2, kStgEInvalidHandle},
        {"IStorage::SetStateBits", 3, kStgEInvalidHandle},
        {"IStorage::Stat", 3, kStgEInvalidHandle},
        {"IStorage::Release", 1, 0},
    };
    // The first word is an address that was never made an object. Methods that are not implemented
    // answer E_NOTIMPL without minding that, and Release answers a count of 0.
    u32 args[8] = {bogus, 0, 0, 0, 0, 0, 0, 0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ShimCall r = run_shim(c.name, args, c.words);
        EXPECT_EQ(r.eax, c.hr);
        EXPECT_TRUE(pops_stdcall(r, c.words));
        EXPECT_TRUE(r.regs_kept);
    }
    // The method tables hold the shims in their published slots.
    EXPECT_EQ(guest_read32(guest_read32(root) + 4 * kDestroyElement),
              shim_thunk_by_name("IStorage::DestroyElement"));
    call(root, kRelease, {});
}

TEST_F(Storage, CopyToMovesBytesBetweenStreamsAndWithinOne) {
    GuestAddress root = new_docfile("C:\\C.STG");
    GuestAddress a = child(root, kCreateStream, "A");
    GuestAddress b = child(root, kCreateStream, "B");
    ASSERT_EQ(write(a, "0123456789"), kSOk);
    ASSERT_EQ(seek(a, 2, 0), kSOk);
    // Holds two 64-bit counts, the bytes read at offset 0 and the bytes written at offset 8.
    const GuestAddress counts = alloc_guest_buffer(16);
    EXPECT_EQ(call(a, kCopyTo, {b, 5, 0, counts, counts + 8}), kSOk);
    EXPECT_EQ(guest_read32(counts), 5u);
    EXPECT_EQ(guest_read32(counts + 8), 5u);
    // A count with its high word set copies the rest.
    EXPECT_EQ(call(a, kCopyTo, {b, 0, 1, counts, 0}), kSOk);
    // The copy before took "23456" and left the position at 7 of 10, so 3 bytes remain. The count
    // passed here is 4 GB with a low word of 0, and looking at that word alone would copy nothing.
    EXPECT_EQ(guest_read32(counts), 3u);
    ASSERT_EQ(seek(b, 0, 0), kSOk);
    EXPECT_EQ(read(b, 50), "23456789");

    // Onto itself: the source is read before the target grows.
    ASSERT_EQ(seek(a, 0, 0), kSOk);
    // Both ends are the same stream at position 0, and the ten bytes land on themselves, not
    // behind what was just read. Null pointers for both counts are accepted.
    EXPECT_EQ(call(a, kCopyTo, {a, 10, 0, 0, 0}), kSOk);
    ASSERT_EQ(seek(a, 0, 0), kSOk);
    EXPECT_EQ(read(a, 50), "0123456789");
    // The target has to be a stream. A live object of the other kind is reported as a bad pointer,
    // not as a bad handle.
    EXPECT_EQ(call(a, kCopyTo, {root, 1, 0, 0, 0}), kStgEInvalidPointer);
    for (GuestAddress o : {a, b, root}) call(o, kRelease, {});
}

TEST_F(Storage, SetClassIsKeptInTheFile) {
    GuestAddress root = new_docfile("C:\\K.STG");
    const Guid clsid = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
    EXPECT_EQ(call(root, kSetClass, {put_guest_bytes(&clsid, 16)}), kSOk);
    // The null pointer is refused without clearing the class set before, as the check after
    // reopening shows. No Commit is made, so the release below is what writes it.
    EXPECT_EQ(call(root, kSetClass, {0}), kStgEInvalidPointer);
    call(root, kRelease, {});
    ASSERT_EQ(open_storage("C:\\K.STG", 0, &root), kSOk);
    const GuestAddress stat = alloc_guest_buffer(72);
    EXPECT_EQ(call(root, kStat, {stat, 1}), kSOk);
    // The class id lies at offset 48 of the STATSTG.
    EXPECT_EQ(std::memcmp(guest_ptr(stat + 48), &clsid, 16), 0);
    call(root, kRelease, {});
}

// A host-made stand-in for a game object with IPersistStream: its methods
// are shims of a test table, reached through call_guest like guest code.
constexpr Guid kTestClsid = {0xFEEDF00D, 0x1234, 0x5678, {9, 8, 7, 6, 5, 4, 3, 2}};
constexpr Guid kIidIPersistStream = {0x00000109, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
struct Persist {
    std::string text;
};
const ComObjectType kPersistType = {"TestPersist", {&kIidIPersistStream}, nullptr};
// Load puts its text here and not in an object's own state, so the test can read it without
// reaching into the object that OleLoadFromStream makes.
Persist loaded;
GuestAddress persist_vtable = 0;

// Argument 1 is the object, so the out-pointer is argument 2. The second value given to
// shim_return is the number of words to pop, the object included.
void persist_get_class_id() {
    guid_write(shim_arg(2), kTestClsid);
    shim_return(kSOk, 2);
}
void persist_load() {
    const GuestAddress buffer = alloc_guest_buffer(64);
    const GuestAddress count = alloc_guest_buffer(4);
    // Asks for more than was saved, which makes the 11-byte state end in a short read with
    // S_FALSE.
    const u32 hr = com_call(shim_arg(2), kRead, {buffer, 64, count});
    loaded.text.assign(reinterpret_cast<const char*>(guest_ptr(buffer)), guest_read32(count));
    shim_return(hr == kSFalse ? kSOk : hr, 2);  // a short read is the end of the state
}
void persist_save() {
    const GuestAddress text = put_guest_string("saved state");
    // 11 is the length of "saved state" without its terminator. Three words are popped: the
    // object, the stream and the clear-dirty flag, which is not looked at.
    shim_return(com_call(shim_arg(2), kWrite, {text, 11, 0}), 3);
}
void persist_stub() { shim_return(kENotImpl, 1); }

// The order of the rows is the slot order of IPersistStream, because com_make_vtable builds the
// method table from it: the IUnknown three, GetClassID, then the stream methods. The null row ends
// the table.
const ShimTable persist_methods[] = {
    {"TestPersist::QueryInterface", com_query_interface},
    {"TestPersist::AddRef", com_add_ref},
    {"TestPersist::Release", com_release},
    {"TestPersist::GetClassID", persist_get_class_id},
    {"TestPersist::IsDirty", persist_stub},
    {"TestPersist::Load", persist_load},
    {"TestPersist::Save", persist_save},
    {"TestPersist::GetSizeMax", persist_stub},
    {nullptr, nullptr},
};

GuestAddress new_persist() {
    // The method table is made once and reused. The state is static as well, so all these objects
    // share one Persist and none owns it.
    if (!persist_vtable) persist_vtable = com_make_vtable(persist_methods);
    static Persist state;
    return com_object_new(persist_vtable, &kPersistType, &state);
}

// Ignores the interface asked for and hands over a new object, whose first reference passes to the
// caller.
u32 persist_factory(const Guid*, GuestAddress ppv) {
    guest_write32(ppv, new_persist());
    return kSOk;
}

TEST_F(Storage, ObjectsRoundTripThroughOleSaveAndLoad) {
    // Has to come before the load, which finds the class only by the id stored in the stream.
    com_register_class(kTestClsid, persist_factory);
    GuestAddress root = new_docfile("C:\\O.STG");
    GuestAddress s = child(root, kCreateStream, "Object");
    const GuestAddress persist = new_persist();
    const ShimCall save = run_shim("OleSaveToStream", {persist, s});
    EXPECT_EQ(save.eax, kSOk);
    EXPECT_TRUE(pops_stdcall(save, 2));
    // The class id takes the first 16 bytes, and the 11 bytes from persist_save follow it, 27 in
    // all.
    EXPECT_EQ(stream_size(s), 16u + 11u);

    // Saving left the position at the end, and loading starts from the current position, so the
    // stream is rewound first.
    ASSERT_EQ(seek(s, 0, 0), kSOk);
    const GuestAddress out = alloc_guest_buffer(4);
    const GuestAddress iid = put_guest_bytes(&kIidIUnknown, 16);
    const ShimCall load = run_shim("OleLoadFromStream", {s, iid, out});
    EXPECT_EQ(load.eax, kSOk);
    EXPECT_TRUE(pops_stdcall(load, 3));
    EXPECT_EQ(loaded.text, "saved state");
    const GuestAddress made = guest_read32(out);
    ASSERT_NE(made, 0u);
    EXPECT_EQ(com_object_ref_count(made), 1u);  // the QueryInterface was released
    call(made, kRelease, {});
    call(persist, kRelease, {});

    // Without an object: 16 zero bytes, which name no class.
    ASSERT_EQ(call(s, kSetSize, {0, 0}), kSOk);
    // SetSize does not move the position, which would still lie past the new end; writing from
    // there would fill a gap with zeros first.
    ASSERT_EQ(seek(s, 0, 0), kSOk);
    EXPECT_EQ(run_shim("OleSaveToStream", {0, s}).eax, kSOk);
    EXPECT_EQ(stream_size(s), 16u);
    ASSERT_EQ(seek(s, 0, 0), kSOk);
    guest_write32(out, 0xDEADBEEF);
    testing::internal::CaptureStderr();
    // Sixteen bytes are there to read, so the failure comes from the class lookup, and the
    // out-value is cleared to 0.
    EXPECT_EQ(run_shim("OleLoadFromStream", {s, iid, out}).eax, kRegdbEClassNotReg);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(guest_read32(out), 0u);

    // A stream too short for a class id.
    ASSERT_EQ(call(s, kSetSize, {5, 0}), kSOk);
    // Only 5 of the 16 bytes are there, so this is a read fault and no class is looked up.
    ASSERT_EQ(seek(s, 0, 0), kSOk);
    EXPECT_EQ(run_shim("OleLoadFromStream", {s, iid, out}).eax, kStgEReadFault);
    EXPECT_EQ(guest_read32(out), 0u);
    call(s, kRelease, {});
    call(root, kRelease, {});
    EXPECT_EQ(com_object_live_count(), 0u);
}

}  // namespace
