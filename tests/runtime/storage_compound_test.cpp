/*
 * Checks the compound file (OLE structured storage) writer and reader against each other and
 * against images made by other means. Writer tests mostly build a StorageNode tree with new_root
 * and add, turn it into bytes with image_of, look at fixed offsets through get32 and entry_at,
 * then read the bytes back and compare the sorted lines from describe. Reader tests take an image
 * from cfb_fixture or from the writer, often damage it, and expect a refusal or a tree of bounded
 * size. When QZ_GSF_PATH is defined, files made by that program are read too.
 */
#include "runtime/storage_compound.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tests/runtime/compound_fixture.h"

namespace {

namespace fs = std::filesystem;
using cfb_fixture::Entry;

// Lets a unique_ptr own a whole tree through its root. Nodes returned by add are plain pointers
// into that tree and must not be freed on their own.
struct TreeDeleter {
    void operator()(StorageNode* n) const { free_storage_tree(n); }
};
using Tree = std::unique_ptr<StorageNode, TreeDeleter>;

// Turns each byte into one UTF-16 unit, with no UTF-8 decoding, so it suits plain ASCII names
// only.
std::u16string wide(std::string_view s) { return std::u16string(s.begin(), s.end()); }

Tree new_root() { return Tree(storage_node_new(nullptr, 0, kNodeRoot)); }

// Makes a node, gives it a copy of the data and links it under parent, whose tree then owns it.
// The new child goes to the head of the list, so children come out newest first.
StorageNode* add(StorageNode* parent, std::string_view name, u32 type, std::string_view data = {}) {
    const std::u16string w = wide(name);
    StorageNode* n =
        storage_node_new(reinterpret_cast<const u16*>(w.data()), static_cast<u32>(w.size()), type);
    if (!data.empty()) {
        // The buffer comes from malloc because the tree releases it later, and one test grows it
        // with realloc. Empty data skips this step and keeps what storage_node_new set up.
        n->data = static_cast<u8*>(std::malloc(data.size()));
        std::memcpy(n->data, data.data(), data.size());
        n->size = n->capacity = static_cast<u32>(data.size());
    }
    storage_link_child(parent, n);
    return n;
}

// Units of 128 and above all become a question mark, so names that differ only in such units look
// the same in describe.
std::string name_of(const StorageNode* n) {
    std::string s;
    for (u32 i = 0; i < n->name_length; ++i)
        s += n->name[i] < 128 ? static_cast<char>(n->name[i]) : '?';
    return s;
}

// Every node below the root as "path type size hash", sorted, so trees
// compare whatever order their child lists are in. Iterative, as trees here
// may be thousands of levels deep.
std::vector<std::string> describe(const StorageNode* root) {
    std::vector<std::string> out;
    std::vector<std::pair<const StorageNode*, std::string>> stack;
    for (const StorageNode* c = root->child; c; c = c->sibling) stack.push_back({c, ""});
    while (!stack.empty()) {
        // The pair is copied out, not bound by reference, because pop_back destroys the element
        // and the loop still needs the prefix.
        auto [n, prefix] = stack.back();
        stack.pop_back();
        const std::string path = prefix + "/" + name_of(n);
        const std::string_view data(reinterpret_cast<const char*>(n->data), n->size);
        // The hash stands in for the contents and keeps failure messages short. The class id is
        // not part of the line, so a test that cares about it must check it separately.
        out.push_back(path + " " + std::to_string(n->type) + " " + std::to_string(n->size) + " " +
                      std::to_string(std::hash<std::string_view>{}(data)));
        // Besides listing nodes, the walk checks that the size stays within the capacity and that
        // the children it meets point back to their parent.
        EXPECT_LE(n->size, n->capacity);
        for (const StorageNode* c = n->child; c; c = c->sibling) {
            EXPECT_EQ(c->parent, n);
            stack.push_back({c, path});
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<u8> image_of(const StorageNode* root) {
    std::vector<u8> image;
    EXPECT_EQ(build_compound_image(root, &image), CompoundWrite::kOk);
    return image;
}

// The Tree is empty when the reader refuses the bytes, so callers test it before use.
Tree read_image(const std::vector<u8>& image) {
    return Tree(read_compound_image(image.data(), image.size()));
}

void expect_round_trip(const StorageNode* root) {
    const Tree back = read_image(image_of(root));
    ASSERT_TRUE(back);
    EXPECT_EQ(describe(back.get()), describe(root));
}

// Copies the bytes as they lie, which allows any alignment. The format is little-endian, so this
// gives the right value on a little-endian host. The caller must keep at + 4 within the image.
u32 get32(const std::vector<u8>& b, size_t at) {
    u32 v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
// Sector 0 follows the 512-byte header, hence the + 1: sector 2 starts at 3 * 512 = 1536. This
// holds for images with 512-byte sectors only.
size_t sector_at(u32 s) { return (size_t{s} + 1) * 512; }
// Offset 48 of the header names the first directory sector. Entries are 128 bytes, four to a
// sector, so ids 0 to 3 are within that sector and a larger id would rely on the next one lying
// right behind it.
size_t entry_at(const std::vector<u8>& b, u32 id) { return sector_at(get32(b, 48)) + 128 * id; }

// The bytes depend on the seed alone, and the standard fixes the output of mt19937, so a failure
// repeats with the same data on each run.
std::string pattern(size_t n, u32 seed) {
    std::string s(n, '\0');
    std::mt19937 rng(seed);
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}

struct TempDir {
    fs::path path;
    TempDir() {
        char name[] = "/tmp/storage-compound-XXXXXX";
        path = ::mkdtemp(name);
    }
    // Runs on an early return from a failed ASSERT as well, and removes whatever the test left in
    // the folder.
    ~TempDir() { fs::remove_all(path); }
};

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(CompoundWriter, TenByteStreamUsesOneMiniSector) {
    Tree root = new_root();
    add(root.get(), "Data", kNodeStream, "0123456789");
    const std::vector<u8> b = image_of(root.get());

    // Streams under 4096 bytes are kept in 64-byte mini sectors inside one shared mini stream,
    // chained by the mini FAT. Ten bytes need one of them, so the first mini FAT entry ends its
    // chain at once and the second is free.
    EXPECT_EQ(get32(b, 64), 1u);  // mini FAT sectors
    const u32 mini_fat = get32(b, 60);
    EXPECT_EQ(get32(b, sector_at(mini_fat)), kCfbEndOfChain);
    EXPECT_EQ(get32(b, sector_at(mini_fat) + 4), kCfbFreeSect);
    const size_t root_entry = entry_at(b, 0);
    // Offset 120 of an entry is its size. For the root that is the length of the mini stream, a
    // full 64 bytes, while the stream's own entry below keeps the exact 10.
    EXPECT_EQ(get32(b, root_entry + 120), 64u);
    EXPECT_EQ(b[root_entry + 66], kNodeRoot);
    // The name length is in bytes and counts the terminator: "Root Entry" is 10 units, so (10 + 1)
    // * 2 = 22.
    EXPECT_EQ(b[root_entry + 64], 22);
    EXPECT_EQ(get32(b, entry_at(b, 1) + 120), 10u);
    EXPECT_EQ(get32(b, 44), 1u);  // FAT sectors
    // One FAT sector fits in the header's own list, so there is no chain of DIFAT sectors.
    EXPECT_EQ(get32(b, 68), kCfbEndOfChain);
    expect_round_trip(root.get());
}

TEST(CompoundWriter, StreamsFromTheCutOffTakeRegularSectors) {
    struct Case {
        u32 size;
        u32 root_size;  // the mini stream's length
    } cases[] = {{4096, 0}, {4095, 4096}, {4097, 0}, {64, 64}, {65, 128}};
    // The mini stream grows by whole 64-byte units: 65 bytes take two, giving 128, and 4095 bytes
    // take 64, giving 4096. From 4096 bytes on the stream leaves the mini stream, whose length is
    // then 0.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        Tree root = new_root();
        add(root.get(), "S", kNodeStream, pattern(c.size, c.size));
        const std::vector<u8> b = image_of(root.get());
        EXPECT_EQ(get32(b, entry_at(b, 0) + 120), c.root_size);
        if (c.size >= 4096) {
            EXPECT_EQ(get32(b, entry_at(b, 1) + 116), 0u);  // sector 0
            // With no small stream there is neither a mini stream nor a mini FAT, so the root's
            // start sector and header offset 60 both hold the end mark.
            EXPECT_EQ(get32(b, entry_at(b, 0) + 116), kCfbEndOfChain);
            EXPECT_EQ(get32(b, 60), kCfbEndOfChain);
            // The stream's data starts right after the header.
            EXPECT_EQ(std::memcmp(b.data() + 512, root->child->data, c.size), 0);
        }
        expect_round_trip(root.get());
    }
}

TEST(CompoundWriter, ChildrenFormABalancedTreeByLengthThenFoldedCase) {
    Tree root = new_root();
    add(root.get(), "B", kNodeStream, "b");
    add(root.get(), "AA", kNodeStream, "aa");
    add(root.get(), "a", kNodeStream, "a");
    const std::vector<u8> b = image_of(root.get());
    // Pre-order follows the list, whose head is the newest child: a, AA, B.
    auto name_at = [&](u32 id) {
        std::string s;
        // Reads the low byte of each UTF-16 unit and stops at the terminator, which is enough for
        // these ASCII names.
        for (size_t i = entry_at(b, id); b[i]; i += 2) s += static_cast<char>(b[i]);
        return s;
    };
    // Offsets 68, 72 and 76 of an entry are its left, right and child ids. Shorter names sort
    // first and case is folded, so the order is a, B, AA. The middle one, B, becomes the top, with
    // a on its left and AA on its right.
    const u32 top = get32(b, entry_at(b, 0) + 76);
    // An id outside the four entries, such as the no-stream mark, would make name_at read past the
    // directory, so the test stops here.
    ASSERT_LT(top, 4u);
    EXPECT_EQ(name_at(top), "B");
    EXPECT_EQ(name_at(get32(b, entry_at(b, top) + 68)), "a");
    EXPECT_EQ(name_at(get32(b, entry_at(b, top) + 72)), "AA");
    for (u32 id = 0; id < 4; ++id) EXPECT_EQ(b[entry_at(b, id) + 67], 1) << id;  // black
    expect_round_trip(root.get());
}

TEST(CompoundWriter, EmptyStorageAndEmptyStream) {
    Tree root = new_root();
    add(root.get(), "Empty storage", kNodeStorage);
    add(root.get(), "Empty stream", kNodeStream);
    const std::vector<u8> b = image_of(root.get());
    // Which of the two nodes got id 1 depends on the order of the child list, so the type byte at
    // offset 66 decides which check applies.
    for (u32 id = 1; id <= 2; ++id) {
        const size_t e = entry_at(b, id);
        if (b[e + 66] == kNodeStorage) {
            EXPECT_EQ(get32(b, e + 76), kCfbNoStream);
        } else {
            EXPECT_EQ(get32(b, e + 116), kCfbEndOfChain);
            EXPECT_EQ(get32(b, e + 120), 0u);
        }
    }
    // The rest of the directory sector is empty entries.
    EXPECT_EQ(get32(b, entry_at(b, 3) + 76), kCfbNoStream);
    // Type 0 marks an unused entry. The root and two children fill three of the sector's four
    // places, leaving id 3.
    EXPECT_EQ(b[entry_at(b, 3) + 66], 0);
    expect_round_trip(root.get());
}

TEST(CompoundWriter, RoundTripsNestedTreesOfEverySize) {
    Tree root = new_root();
    // The sizes sit on both sides of the 64-byte mini sector and of the 4096-byte cut-off. 70000
    // bytes take 137 sectors, more than the 128 that one FAT sector maps, so that chain runs
    // across FAT sectors.
    const u32 sizes[] = {0, 1, 63, 64, 65, 4095, 4096, 4097, 70000};
    StorageNode* outer = add(root.get(), "Outer", kNodeStorage);
    StorageNode* inner = add(outer, "Inner", kNodeStorage);
    add(inner, "Deepest", kNodeStorage);
    u32 seed = 1;
    for (StorageNode* s : {root.get(), outer, inner})
        for (u32 size : sizes)
            add(s, "s" + std::to_string(size), kNodeStream, pattern(size, seed++));
    // describe leaves out the class id, so it is checked by hand below. Outer is the only storage
    // directly under the root, so the loop finds just that one.
    std::memset(outer->clsid, 0xAB, 16);
    expect_round_trip(root.get());
    const Tree back = read_image(image_of(root.get()));
    for (const StorageNode* c = back->child; c; c = c->sibling) {
        if (c->type == kNodeStorage) {
            EXPECT_EQ(c->clsid[15], 0xAB);
        }
    }
}

TEST(CompoundWriter, KeepsEveryChildOfAStorageWithThousandsOfThem) {
    Tree root = new_root();
    StorageNode* many = add(root.get(), "Many", kNodeStorage);
    // Each third child is an empty storage and the others are streams of up to 199 bytes. The
    // expected 2501 lines are these 2500 and Many itself.
    for (u32 i = 0; i < 2500; ++i)
        add(many, "child" + std::to_string(i), i % 3 ? kNodeStream : kNodeStorage,
            i % 3 ? pattern(i % 200, i) : "");
    const Tree back = read_image(image_of(root.get()));
    ASSERT_TRUE(back);
    EXPECT_EQ(describe(back.get()).size(), 2501u);
    EXPECT_EQ(describe(back.get()), describe(root.get()));
}

TEST(CompoundWriter, DeepNestingNeedsNoRecursion) {
    Tree root = new_root();
    StorageNode* at = root.get();
    // 20000 nested storages would put a heavy load on the stack if building, reading or freeing
    // took one call per level. The check below walks down in a loop for the same reason.
    for (u32 i = 0; i < 20000; ++i) at = add(at, "d", kNodeStorage);
    add(at, "leaf", kNodeStream, "bottom");
    const Tree back = read_image(image_of(root.get()));
    ASSERT_TRUE(back);
    const StorageNode* n = back.get();
    u32 depth = 0;
    // The walk ends at the leaf, which is a stream, so depth counts the storages alone.
    while (n->child && n->child->type == kNodeStorage) {
        EXPECT_EQ(n->child->sibling, nullptr);
        n = n->child;
        ++depth;
    }
    EXPECT_EQ(depth, 20000u);
    ASSERT_TRUE(n->child);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(n->child->data), n->child->size), "bottom");
}

TEST(CompoundWriter, TheLargestFileThatFitsWritesAndOneByteMoreFails) {
    // 109 FAT sectors map 13952 sectors: 13842 of data, one of directory
    // and the 109 of the FAT itself.
    const u32 fits = (13952 - 109 - 1) * 512;
    Tree root = new_root();
    // The stream is 13842 * 512 = 7087104 bytes. The limit comes from the header, which has room
    // for 109 FAT sectors of 128 entries each, and the writer adds no DIFAT sectors to go beyond
    // it.
    StorageNode* s = add(root.get(), "Big", kNodeStream, pattern(fits, 7));
    std::vector<u8> image;
    ASSERT_EQ(build_compound_image(root.get(), &image), CompoundWrite::kOk);
    EXPECT_EQ(get32(image, 44), 109u);
    const Tree back = read_image(image);
    ASSERT_TRUE(back);
    EXPECT_EQ(describe(back.get()), describe(root.get()));

    ASSERT_GT(fits + 512, s->size);
    // Growing by 512 bytes asks for one more data sector than the FAT can map. Size and capacity
    // are raised together so that the node stays consistent.
    s->data = static_cast<u8*>(std::realloc(s->data, fits + 512));
    s->size = s->capacity = fits + 512;
    EXPECT_EQ(build_compound_image(root.get(), &image), CompoundWrite::kTooLarge);

    TempDir dir;
    const std::string path = (dir.path / "big.stg").string();
    EXPECT_EQ(write_compound_file(path.c_str(), root.get()), CompoundWrite::kTooLarge);
    // A tree that is too large must leave nothing on disk, neither the target nor the ".part"
    // file.
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(fs::exists(path + ".part"));
}

TEST(CompoundWriter, WritesThroughAPartFileAndRename) {
    TempDir dir;
    const std::string path = (dir.path / "save.stg").string();
    std::ofstream(path) << "old contents";
    Tree root = new_root();
    add(root.get(), "New", kNodeStream, "fresh");
    ASSERT_EQ(write_compound_file(path.c_str(), root.get()), CompoundWrite::kOk);
    EXPECT_FALSE(fs::exists(path + ".part"));
    CompoundFile* file = nullptr;
    // Reading with the writable flag set must record the path and the flag, and a file just loaded
    // has no changes to save, so dirty is false.
    ASSERT_EQ(read_compound_file(path.c_str(), true, &file), CompoundRead::kOk);
    EXPECT_EQ(describe(file->root), describe(root.get()));
    EXPECT_STREQ(file->path, path.c_str());
    EXPECT_TRUE(file->writable);
    EXPECT_FALSE(file->dirty);
    // The root belongs to the CompoundFile here, so it is not put in a Tree, which would free it
    // as well.
    free_compound_file(file);
}

TEST(CompoundWriter, AFailedWriteLeavesTheOldFileAndNoPartFile) {
    TempDir dir;
    Tree root = new_root();
    add(root.get(), "S", kNodeStream, "x");

    // The rename fails: the path names a folder that is not empty.
    const fs::path folder = dir.path / "taken";
    fs::create_directory(folder);
    std::ofstream(folder / "keep") << "kept";
    // The ".part" file can be written, as its folder exists, and only the last step fails. The
    // writer then has to remove the ".part" file itself.
    EXPECT_EQ(write_compound_file(folder.c_str(), root.get()), CompoundWrite::kFailed);
    EXPECT_TRUE(fs::exists(folder / "keep"));
    EXPECT_FALSE(fs::exists(folder.string() + ".part"));

    // The ".part" file cannot be made: its folder is missing.
    const fs::path missing = dir.path / "no such folder" / "save.stg";
    EXPECT_EQ(write_compound_file(missing.c_str(), root.get()), CompoundWrite::kNoPath);

    // A full disk: the file size limit refuses the writes as one would (the
    // signal it also sends is ignored).
    const std::string target = (dir.path / "full.stg").string();
    std::ofstream(target) << "old";
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    // Copying the old limits keeps the hard limit as it was, so the soft one can be raised again
    // afterwards. 1024 bytes are too few even for this tree, whose image needs the header and
    // several sectors of 512 bytes.
    rlimit small = before;
    small.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The result is kept and checked only after the limit is restored, so that the low limit does
    // not also hit anything the test framework writes.
    const CompoundWrite full = write_compound_file(target.c_str(), root.get());
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
    EXPECT_EQ(full, CompoundWrite::kNoSpace);
    EXPECT_EQ(slurp(target), "old");
    EXPECT_FALSE(fs::exists(target + ".part"));
}

// A link planted as "<file>.part" is taken away, never written through:
// what it points at stays as it was, and the file becomes a plain file.
TEST(CompoundWriter, APlantedPartLinkIsNeverFollowed) {
    TempDir dir;
    Tree root = new_root();
    add(root.get(), "S", kNodeStream, "x");
    const fs::path victim = dir.path / "victim.txt";
    std::ofstream(victim) << "keep me";
    const fs::path link = dir.path / "save.stg.part";
    fs::create_symlink(victim, link);
    const std::string target = (dir.path / "save.stg").string();
    EXPECT_EQ(write_compound_file(target.c_str(), root.get()), CompoundWrite::kOk);
    EXPECT_EQ(slurp(victim.string()), "keep me");
    // symlink_status looks at the link itself. A plain exists would follow it and find the victim
    // file, whether or not that was wanted.
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
}

TEST(CompoundReader, ReadsFilesWithFourKilobyteSectors) {
    std::vector<Entry> entries = {
        {u"Root Entry", 5, kCfbNoStream, kCfbNoStream, 1},
        {u"Small", 2, kCfbNoStream, 2, kCfbNoStream, pattern(100, 1)},
        {u"Folder", 1, kCfbNoStream, kCfbNoStream, 3},
        {u"Large", 2, kCfbNoStream, kCfbNoStream, kCfbNoStream, pattern(20000, 2)},
    };
    // The first argument is the sector shift: 1 << 12 = 4096 bytes. Small's 100 bytes belong in
    // the mini stream, while Large needs five sectors of its own.
    const cfb_fixture::Image im = cfb_fixture::build(12, entries);
    EXPECT_EQ(im.bytes.size() % 4096, 0u);
    const Tree root = read_image(im.bytes);
    ASSERT_TRUE(root);
    Tree expected = new_root();
    add(expected.get(), "Small", kNodeStream, entries[1].data);
    add(add(expected.get(), "Folder", kNodeStorage), "Large", kNodeStream, entries[3].data);
    EXPECT_EQ(describe(root.get()), describe(expected.get()));
}

TEST(CompoundReader, FollowsDifatSectorsForALargeFat) {
    std::vector<Entry> entries = {
        {u"Root Entry", 5, kCfbNoStream, kCfbNoStream, 1},
        {u"Huge", 2, kCfbNoStream, kCfbNoStream, kCfbNoStream, pattern(7500000, 3)},
    };
    const cfb_fixture::Image im = cfb_fixture::build(9, entries);
    // Guards the test's premise. 7500000 bytes take 14649 sectors, which need at least 115 FAT
    // sectors at 128 entries each, and the header lists only 109. The rest can be found only
    // through DIFAT sectors.
    ASSERT_GT(im.fat_sectors.size(), 109u);
    const Tree root = read_image(im.bytes);
    ASSERT_TRUE(root);
    ASSERT_TRUE(root->child);
    ASSERT_EQ(root->child->size, 7500000u);
    EXPECT_EQ(std::memcmp(root->child->data, entries[1].data.data(), 7500000), 0);
}

TEST(CompoundReader, RefusesWhatIsNotACompoundFile) {
    Tree root = new_root();
    add(root.get(), "S", kNodeStream, "x");
    const std::vector<u8> good = image_of(root.get());
    struct Case {
        const char* what;
        std::function<void(std::vector<u8>&)> spoil;
    } cases[] = {
        {"short file", [](std::vector<u8>& b) { b.resize(511); }},
        {"bad signature", [](std::vector<u8>& b) { b[7] = 0; }},
        {"sector shift 10", [](std::vector<u8>& b) { b[30] = 10; }},
        {"FAT count beyond the file",
         [](std::vector<u8>& b) {
             cfb_fixture::put32(b, 44, static_cast<u32>(b.size() / 512 + 1));
         }},
        {"no directory", [](std::vector<u8>& b) { cfb_fixture::put32(b, 48, kCfbEndOfChain); }},
        {"first entry not the root",
         [](std::vector<u8>& b) { b[sector_at(get32(b, 48)) + 66] = kNodeStorage; }},
    };
    // The undamaged image must be readable, so that each refusal below is due to the one change
    // made to a fresh copy.
    ASSERT_TRUE(read_image(good));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<u8> b = good;
        c.spoil(b);
        EXPECT_FALSE(read_image(b));
    }

    TempDir dir;
    CompoundFile* file = nullptr;
    const std::string missing = (dir.path / "missing").string();
    EXPECT_EQ(read_compound_file(missing.c_str(), false, &file), CompoundRead::kUnreadable);
    const std::string junk = (dir.path / "junk").string();
    // 2048 bytes are longer than a header, so the file is refused for its contents and not for its
    // length. A missing file gives kUnreadable instead, and file stays null in both cases.
    std::ofstream(junk) << std::string(2048, 'j');
    EXPECT_EQ(read_compound_file(junk.c_str(), false, &file), CompoundRead::kInvalid);
    EXPECT_EQ(file, nullptr);
}

// Counts the nodes of a tree by walking it: a cycle would never end, so the
// walk gives up after limit nodes.
size_t count_nodes(const StorageNode* root, size_t limit) {
    size_t n = 0;
    std::vector<const StorageNode*> stack{root};
    while (!stack.empty() && n <= limit) {
        const StorageNode* at = stack.back();
        stack.pop_back();
        ++n;
        // The child loop needs the limit as well, since a ring of siblings would otherwise push
        // nodes without end. A result above limit means that the walk gave up.
        for (const StorageNode* c = at->child; c && n + stack.size() <= limit; c = c->sibling)
            stack.push_back(c);
    }
    return n;
}

TEST(CompoundReader, HostileLinksAndChainsEndInATreeOrARefusal) {
    // root -> A (storage) -> s1, s2 (a long stream and a short one); B is a
    // storage that only links to itself and to A.
    std::vector<Entry> entries = {
        {u"Root Entry", 5, kCfbNoStream, kCfbNoStream, 1},
        {u"A", 1, kCfbNoStream, kCfbNoStream, 2},
        {u"s1", 2, kCfbNoStream, 3, kCfbNoStream, pattern(9000, 4)},
        {u"s2", 2, kCfbNoStream, kCfbNoStream, kCfbNoStream, pattern(300, 5)},
        {u"B", 1, 4, 1, 4},
    };
    // Keeps the start sectors and offsets of the good image, which the changes below use to find
    // the field they damage.
    const cfb_fixture::Image good = cfb_fixture::build(9, entries);
    using Img = cfb_fixture::Image;
    struct Case {
        const char* what;
        std::function<void(Img&)> spoil;
    } cases[] = {
        {"as built", [](Img&) {}},
        {"a stream chain loops on itself",
         [](Img& im) { im.put32(im.fat_at(im.starts[2]), im.starts[2]); }},
        {"the directory chain loops",
         [](Img& im) { im.put32(im.fat_at(im.dir_first), im.dir_first); }},
        {"a storage is its own child", [](Img& im) { im.put32(im.entry_at(1) + 76, 1); }},
        {"a child links back to the root", [](Img& im) { im.put32(im.entry_at(2) + 72, 0); }},
        {"a child links to its parent", [](Img& im) { im.put32(im.entry_at(3) + 68, 1); }},
        {"a start sector far outside the file",
         [](Img& im) { im.put32(im.entry_at(2) + 116, 0xFFFFFF00); }},
        {"a size past the file's length",
         [](Img& im) { im.put32(im.entry_at(2) + 120, 0x7FFFFFFF); }},
        {"a size high word of garbage",
         [](Img& im) { im.put32(im.entry_at(3) + 124, 0xDEADBEEF); }},
        {"a mini chain loops",
         [](Img& im) {
             // Header offset 60 names the first mini FAT sector, and each mini sector has a 4-byte
             // entry there. s2 is 300 bytes, so it lives in the mini stream, and its first entry
             // is made to point to itself.
             const size_t mini_fat = im.sector_at(im.get32(60));
             im.put32(mini_fat + 4 * im.starts[3], im.starts[3]);
         }},
        {"a huge name length",
         [](Img& im) { cfb_fixture::put16(im.bytes, im.entry_at(1) + 64, 0xFFFF); }},
        {"ids past the directory",
         [](Img& im) {
             im.put32(im.entry_at(1) + 76, 5000);
             im.put32(im.entry_at(0) + 76, 0xFFFFFFF0);
         }},
        {"the DIFAT loops",
         [](Img& im) {
             // Offsets 68 and 72 are the first DIFAT sector and the DIFAT count, and 44 is the FAT
             // count. An ordinary FAT sector is passed off as DIFAT with a huge count, so a reader
             // that trusts the counts would go on far too long.
             im.put32(68, im.fat_sectors[0]);
             im.put32(72, 0xFFFFFFFF);
             im.put32(44, static_cast<u32>(im.bytes.size() / 512));
         }},
        {"the FAT sector lies past the end", [](Img& im) { im.put32(76, 0x00FFFFFF); }},
        {"the file is cut in the directory", [](Img& im) { im.bytes.resize(im.entry_at(2) + 20); }},
        {"the mini stream is shorter than its streams",
         [](Img& im) { im.put32(im.entry_at(0) + 120, 64); }},
    };
    // Three nodes are expected although the directory has five entries: describe leaves out the
    // root, and nothing links to B.
    const Tree sound = read_image(good.bytes);
    ASSERT_TRUE(sound);
    EXPECT_EQ(describe(sound.get()).size(), 3u);  // A, A/s1, A/s2
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Img im = good;
        c.spoil(im);
        const Tree root = read_image(im.bytes);
        // Refusing a damaged image is as good as reading it. Only a tree that was returned has to
        // meet the limits below.
        if (!root) continue;
        const size_t n = count_nodes(root.get(), 100);
        // The directory holds five entries, so more nodes than that would mean an entry was used
        // twice. A cycle would be counted as 101.
        EXPECT_LE(n, 5u);
        u64 total = 0;
        for (const std::string& line : describe(root.get())) {
            EXPECT_EQ(line.find("/B"), std::string::npos) << line;  // B is not reachable
            // The size is the third field of a describe line, found after the second space; for s1
            // as built it is 9000. This works because the names here contain no spaces.
            total += std::stoull(line.substr(line.find(' ', line.find(' ') + 1)));
        }
        EXPECT_LE(total, im.bytes.size());
    }
}

TEST(CompoundReader, StreamsSharingOneChainGetNoMoreThanTheFileHolds) {
    // 400 entries all naming one 60000-byte chain: each would copy it whole.
    std::vector<Entry> entries = {
        {u"Root Entry", 5, kCfbNoStream, kCfbNoStream, 1},
        {u"s", 2, kCfbNoStream, kCfbNoStream, kCfbNoStream, pattern(60000, 9)}};
    // Each new entry hangs on the right of the one before, giving 399 streams in one long line.
    // They all start at sector 0, where the first stream's data lies, and each claims 60000 bytes.
    for (u32 i = 2; i < 400; ++i) {
        entries[i - 1].right = i;
        Entry e{u"t" + wide(std::to_string(i)), 2};
        e.start = 0;
        e.size = 60000;
        entries.push_back(e);
    }
    const cfb_fixture::Image im = cfb_fixture::build(9, entries);
    const Tree root = read_image(im.bytes);
    ASSERT_TRUE(root);
    u64 total = 0;
    u32 streams = 0;
    for (const StorageNode* c = root->child; c; c = c->sibling) {
        total += c->size;
        ++streams;
    }
    // The entries all stay in the tree, but their sizes together may not exceed the file. Copied
    // in full they would take 399 * 60000 = 23940000 bytes.
    EXPECT_EQ(streams, 399u);
    EXPECT_LE(total, im.bytes.size());
}

TEST(CompoundNames, CompareByLengthThenWithoutCaseForLettersOnly) {
    auto cmp = [](std::u16string a, std::u16string b) {
        return storage_name_compare(
            reinterpret_cast<const u16*>(a.data()), static_cast<u32>(a.size()),
            reinterpret_cast<const u16*>(b.data()), static_cast<u32>(b.size()));
    };
    EXPECT_EQ(cmp(u"abc", u"ABC"), 0);
    // Length decides before any letter is compared, so the two-unit name comes first even though z
    // is after a.
    EXPECT_LT(cmp(u"zz", u"aaa"), 0);
    // Compared as raw units, a (0x61) would come after B (0x42). Folding puts it first.
    EXPECT_LT(cmp(u"a", u"B"), 0);
    EXPECT_NE(cmp(u"\u00e9", u"\u00c9"), 0);  // only a to z fold
    // These two differ by 0x20, just as a letter and its capital do, so folding by that bit
    // without a check for letters would make them equal.
    EXPECT_NE(cmp(u"[", u"{"), 0);
}

// Files that libgsf's own writer made, read by ours.
#ifdef QZ_GSF_PATH
void put_file(const fs::path& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

TEST(CompoundInterop, ReadsWhatAnIndependentWriterMade) {
    TempDir dir;
    const fs::path tree = dir.path / "tree";
    fs::create_directories(tree / "sub" / "deeper");
    fs::create_directories(tree / "many");
    fs::create_directories(tree / "empty folder");
    // The expected tree is built side by side with the folders on disk, from the same names and
    // data, so the two must be changed together.
    Tree expected = new_root();
    StorageNode* sub = add(expected.get(), "sub", kNodeStorage);
    StorageNode* deeper = add(sub, "deeper", kNodeStorage);
    StorageNode* many = add(expected.get(), "many", kNodeStorage);
    add(expected.get(), "empty folder", kNodeStorage);
    u32 seed = 100;
    const u32 sizes[] = {0, 1, 4095, 4096, 100000};
    for (u32 size : sizes) {
        const std::string name = "s" + std::to_string(size);
        const std::string data = pattern(size, seed++);
        put_file(tree / "sub" / name, data);
        add(sub, name, kNodeStream, data);
        const std::string data2 = pattern(size, seed++);
        put_file(tree / "sub" / "deeper" / name, data2);
        add(deeper, name, kNodeStream, data2);
    }
    for (u32 i = 0; i < 1100; ++i) {
        const std::string name = "m" + std::to_string(i);
        const std::string data = pattern(i % 97, seed++);
        put_file(tree / "many" / name, data);
        add(many, name, kNodeStream, data);
    }
    const std::string top = pattern(10, seed++);
    put_file(tree / "top", top);
    add(expected.get(), "top", kNodeStream, top);

    const std::string out = (dir.path / "made.ole").string();
    // The macro has to be a string literal, as it is joined to its neighbours at compile time. The
    // command changes into the tree so that the names given are relative, and the quotes keep
    // "empty folder" as one argument.
    const std::string command = "cd '" + tree.string() + "' && '" QZ_GSF_PATH "' createole '" +
                                out + "' sub many 'empty folder' top >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    CompoundFile* file = nullptr;
    ASSERT_EQ(read_compound_file(out.c_str(), false, &file), CompoundRead::kOk);
    EXPECT_EQ(describe(file->root), describe(expected.get()));
    free_compound_file(file);
}

TEST(CompoundInterop, ReadsAnIndependentWritersFileWithDifatSectors) {
    TempDir dir;
    const std::string data = pattern(8000000, 77);
    put_file(dir.path / "huge", data);
    const std::string out = (dir.path / "huge.ole").string();
    const std::string command = "cd '" + dir.path.string() + "' && '" QZ_GSF_PATH "' createole '" +
                                out + "' huge >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream in(out, std::ios::binary);
    // The extra brackets keep this from being parsed as the declaration of a function.
    std::vector<u8> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Offset 72 is the number of DIFAT sectors. 8000000 bytes take 15625 sectors and so at least
    // 123 FAT sectors, more than the header's 109. If the count were 0, the test would not reach
    // the code it is for.
    ASSERT_GT(get32(bytes, 72), 0u) << "the writer made no DIFAT sector";
    const Tree root = read_image(bytes);
    ASSERT_TRUE(root);
    ASSERT_TRUE(root->child);
    ASSERT_EQ(root->child->size, data.size());
    EXPECT_EQ(std::memcmp(root->child->data, data.data(), data.size()), 0);
}
#endif

}  // namespace
