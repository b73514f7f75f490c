// The registry shims through their thunks: trees, values, enumeration,
// deletion, error codes, and the registry text file.
#include "runtime/advapi32_registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/boot_tables.h"
#include "runtime/guest_memory.h"
#include "runtime/handles.h"
#include "runtime/kernel32_runtime.h"
#include "tests/support/shim_harness.h"

namespace {

// Calls the registry shims by name with arguments laid out in guest memory, then checks the answer
// in eax, the words written back and, further down, the text file that keeps the values.
// Registry's helpers put strings, words and buffers into guest memory, go through reg, and read
// the results out; a word still at kUntouched shows that the shim wrote nothing there.
// RegistryFile adds a temporary folder, and its tests call registry_load first, because that call
// ties the store to the file which later changes rewrite. The exact key listings and file contents
// need each test to start from an empty tree.
constexpr u32 kFileNotFound = 2;
constexpr u32 kTooManyOpenFiles = 4;
constexpr u32 kInvalidHandle = 6;
constexpr u32 kInvalidParameter = 87;
constexpr u32 kMoreData = 234;
constexpr u32 kNoMoreItems = 259;
constexpr u32 kNoAccess = 998;
constexpr u32 kNeverCommitted = 0x00001000;  // below every region

class Registry : public testing::Test {
protected:
    void SetUp() override { harness_register(small_library_table); }

    // Runs a registry shim: stdcall, registers kept, and the last error
    // left as it was, whatever the answer.
    static u32 reg(const char* name, std::initializer_list<u32> args) {
        const ShimCall c = call_stdcall(name, args);
        // These shims give their error code in eax, so the last error must keep its stale value on
        // failure as well as success. An ASSERT_ would not compile in a function that returns a
        // value, so a mismatch is recorded and the call goes on.
        EXPECT_EQ(c.last_error, kStaleError) << name;
        return c.eax;
    }

    // Null becomes guest address 0, which lets a test pass a missing string as distinct from an
    // empty one, which gets an address of its own.
    static GuestAddress text(const char* s) { return s ? put_guest_string(s) : 0; }

    // RegCreateKeyA, which must succeed.
    static u32 create(u32 key, const char* path) {
        // The word starts as kUntouched, so if the create fails the caller gets whatever the shim
        // left there, and the EXPECT_ has already recorded the failure.
        const GuestAddress out = put_guest_word();
        EXPECT_EQ(reg("RegCreateKeyA", {key, text(path), out}), 0u) << path;
        return guest_read32(out);
    }

    // RegOpenKeyExA: the answer, and the handle written (kUntouched when none).
    static u32 open(u32 key, const char* path, u32* handle = nullptr) {
        const GuestAddress out = put_guest_word();
        const u32 result = reg("RegOpenKeyExA", {key, text(path), 0, 0xF003F, out});
        // Copied out on failure too: a path that is not found writes 0, while a bad key leaves
        // kUntouched, and tests tell the two apart by this.
        if (handle) *handle = guest_read32(out);
        return result;
    }

    // The length passed is the true size of the buffer. Tests that need a null buffer or a false
    // length call reg themselves.
    static u32 set(u32 key, const char* name, u32 type, const void* bytes, u32 length) {
        return reg("RegSetValueExA",
                   {key, text(name), 0, type, put_guest_bytes(bytes, length), length});
    }

    static u32 set_text(u32 key, const char* name, const char* value) {
        // The terminator is part of the stored data, so "hi" is set as 3 bytes.
        return set(key, name, kRegSz, value, static_cast<u32>(std::strlen(value) + 1));
    }

    struct Query {
        u32 result;
        u32 type;
        u32 size;
        std::vector<u8> data;
    };

    static Query query(u32 key, const char* name, u32 room = 256) {
        const GuestAddress type = put_guest_word();
        // The size word goes both ways: in with the room, out with the size of the value.
        const GuestAddress size = put_guest_word(room);
        const GuestAddress data = alloc_guest_buffer(room);
        Query q{};
        q.result = reg("RegQueryValueExA", {key, text(name), 0, type, data, size});
        q.type = guest_read32(type);
        q.size = guest_read32(size);
        // Data is copied only on success. With kMoreData the size is what the value needs, which
        // is more than the buffer holds, and copying that many bytes would read past its end.
        if (q.result == 0) q.data.assign(guest_ptr(data), guest_ptr(data) + q.size);
        return q;
    }

    // RegEnumKeyExA's names from index 0 until it stops; the last answer.
    static std::vector<std::string> enumerate(u32 key, u32* last = nullptr) {
        std::vector<std::string> names;
        // The loop has no bound of its own and ends on any answer but 0. A caller that wants to
        // know the list ended normally checks last for kNoMoreItems.
        for (u32 i = 0;; ++i) {
            const GuestAddress name = alloc_guest_buffer(256);
            // Made anew for each index, because the shim overwrites it with the length of the
            // name. If it were reused, the length of one name would become the room for the next.
            const GuestAddress size = put_guest_word(256);
            const u32 r = reg("RegEnumKeyExA", {key, i, name, size, 0, 0, 0, 0});
            if (r != 0) {
                if (last) *last = r;
                return names;
            }
            names.push_back(read_guest_string(name));
            // The size written back leaves out the terminator: "K3" reports 2, though it needs
            // room for 3.
            EXPECT_EQ(guest_read32(size), names.back().size());
        }
    }
};

TEST_F(Registry, OpensWhatCreateMadeAlongAnySpellingOfThePath) {
    const u32 game = create(kHkeyCurrentUser, "Software\\Maker\\Game");
    ASSERT_NE(game, 0u);
    ASSERT_EQ(set_text(game, "Path", "C:\\GAME"), 0u);

    // Letter case is ignored and empty components are dropped, so leading, doubled and trailing
    // backslashes all lead through the same three keys.
    for (const char* path : {"Software\\Maker\\Game", "SOFTWARE\\maker\\GAME",
                             "\\\\Software\\\\Maker\\Game\\", "Software\\\\\\Maker\\\\Game"}) {
        SCOPED_TRACE(path);
        u32 handle = 0;
        ASSERT_EQ(open(kHkeyCurrentUser, path, &handle), 0u);
        EXPECT_NE(handle, game);  // every open is a handle of its own
        EXPECT_EQ(query(handle, "path").result, 0u);
    }
    // The same path under another root is another key.
    u32 handle = 0;
    EXPECT_EQ(open(kHkeyLocalMachine, "Software\\Maker\\Game", &handle), kFileNotFound);
    // A failed lookup under a good key writes a null handle instead of leaving the word alone.
    EXPECT_EQ(handle, 0u);
}

TEST_F(Registry, NullOrEmptyPathOpensTheStartingKey) {
    const u32 game = create(kHkeyLocalMachine, "Software\\Game");
    ASSERT_EQ(set_text(game, "Name", "x"), 0u);
    // None of these has a component to walk, so the open ends on the key it began at, yet still
    // gives out a new handle to it.
    for (const char* path : {static_cast<const char*>(nullptr), "", "\\\\"}) {
        u32 handle = 0;
        ASSERT_EQ(open(game, path, &handle), 0u);
        EXPECT_NE(handle, game);
        EXPECT_EQ(query(handle, "Name").result, 0u);
    }
}

TEST_F(Registry, ComponentsLongerThanANameArePiecesOf127) {
    const std::string long_name(200, 'k');
    create(kHkeyCurrentUser, long_name.c_str());
    // The 200 letters split into 127 and 73, the second piece being a subkey of the first. Opening
    // with a backslash at that point finds the same key, and the root lists just the 127-letter
    // piece.
    const std::string pieces = long_name.substr(0, 127) + "\\" + long_name.substr(127);
    EXPECT_EQ(open(kHkeyCurrentUser, pieces.c_str()), 0u);
    EXPECT_EQ(enumerate(kHkeyCurrentUser), std::vector<std::string>{long_name.substr(0, 127)});
}

TEST_F(Registry, BadKeysAnswerInvalidHandleAndLeaveTheResultAlone) {
    for (u32 bad : {0u, 0x80000006u, 0x104u, 0x106u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(bad);
        u32 handle = 0;
        EXPECT_EQ(open(bad, "Software", &handle), kInvalidHandle);
        EXPECT_EQ(handle, kUntouched);
        const GuestAddress out = put_guest_word();
        EXPECT_EQ(reg("RegCreateKeyA", {bad, text("Software"), out}), kInvalidHandle);
        EXPECT_EQ(guest_read32(out), kUntouched);
        EXPECT_EQ(set_text(bad, "v", "x"), kInvalidHandle);
        // Not all the shims say kInvalidHandle for a bad key: the query and both deletions answer
        // as if nothing was found, and RegEnumKeyA as if the list had ended.
        EXPECT_EQ(query(bad, "v").result, kFileNotFound);
        EXPECT_EQ(reg("RegQueryInfoKeyA", {bad, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), kInvalidHandle);
        EXPECT_EQ(reg("RegDeleteValueA", {bad, text("v")}), kFileNotFound);
        EXPECT_EQ(reg("RegDeleteKeyA", {bad, text("Software")}), kFileNotFound);
        EXPECT_EQ(reg("RegEnumKeyA", {bad, 0, alloc_guest_buffer(8), 8}), kNoMoreItems);
    }
}

TEST_F(Registry, CreateKeyExReportsWhetherThePathExisted) {
    struct Case {
        u32 key;
        const char* path;
        u32 result;
        u32 disposition;
    };
    // The cases share one tree, so their order matters. The first makes Software\New and gets 1;
    // the next two find it, in any spelling, and get 2. For Software\New\Deeper only the last
    // component is new, which still counts as 1, and an empty path names the root, which is
    // already there.
    const Case cases[] = {
        {kHkeyCurrentUser, "Software\\New", 0, 1},
        {kHkeyCurrentUser, "Software\\New", 0, 2},
        {kHkeyCurrentUser, "software\\NEW\\", 0, 2},
        {kHkeyCurrentUser, "Software\\New\\Deeper", 0, 1},
        {kHkeyCurrentUser, "", 0, 2},
        {0x12345678, "Software", kInvalidHandle, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const GuestAddress out = put_guest_word();
        const GuestAddress disposition = put_guest_word();
        EXPECT_EQ(
            reg("RegCreateKeyExA", {c.key, text(c.path), 0, 0, 0, 0xF003F, 0, out, disposition}),
            c.result);
        // Checked for the failing case as well: a bad key still gets 1 written as its disposition.
        EXPECT_EQ(guest_read32(disposition), c.disposition);
        if (c.result == 0) {
            EXPECT_NE(guest_read32(out), 0u);
        }
    }
}

TEST_F(Registry, ValuesOfEveryTypeComeBackAsSet) {
    struct Case {
        const char* name;
        u32 type;
        std::vector<u8> bytes;
    };
    // Type and bytes are kept as given: an unknown type number is accepted, zeros inside the data
    // do not end it, and a value may have no bytes at all.
    const Case cases[] = {
        {"None", 0, {}},
        {"Text", kRegSz, {'h', 'i', 0}},
        {"Expand", 2, {'%', 'P', '%', 0}},
        {"Blob", kRegBinary, {0, 1, 0xFF, 0x80, 0}},
        {"Number", kRegDword, {0x78, 0x56, 0x34, 0x12}},
        {"BigEndian", 5, {0x12, 0x34, 0x56, 0x78}},
        {"Multi", 7, {'a', 0, 'b', 0, 0}},
        {"Odd type", 0x1234, {9}},
        {"", kRegSz, {'d', 0}},
    };
    const u32 key = create(kHkeyCurrentUser, "Software\\Types");
    // All values are set before the first is read back, so one that overwrote another would show.
    for (const Case& c : cases)
        ASSERT_EQ(set(key, c.name, c.type, c.bytes.data(), static_cast<u32>(c.bytes.size())), 0u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Query q = query(key, c.name);
        ASSERT_EQ(q.result, 0u);
        EXPECT_EQ(q.type, c.type);
        EXPECT_EQ(q.size, c.bytes.size());
        EXPECT_EQ(q.data, c.bytes);
    }
    // A null value name is the default (empty-named) value.
    const GuestAddress size = put_guest_word(8);
    EXPECT_EQ(reg("RegQueryValueExA", {key, 0, 0, 0, alloc_guest_buffer(8), size}), 0u);
    // The two bytes are 'd' and its terminator, set above under the empty name.
    EXPECT_EQ(guest_read32(size), 2u);
}

TEST_F(Registry, SettingAgainReplacesDataAndType) {
    const u32 key = create(kHkeyCurrentUser, "Software\\Game");
    ASSERT_EQ(set_text(key, "Volume", "loud"), 0u);
    const u32 sixteen = 16;
    // Value names ignore case, so this replaces "Volume", type included, and the count below stays
    // 1. The number is passed as it lies in host memory, hence the expected bytes 16, 0, 0, 0 on a
    // little-endian host.
    ASSERT_EQ(set(key, "VOLUME", kRegDword, &sixteen, 4), 0u);
    const Query q = query(key, "volume");
    EXPECT_EQ(q.type, kRegDword);
    EXPECT_EQ(q.data, (std::vector<u8>{16, 0, 0, 0}));
    u32 values = 0;
    const GuestAddress out = put_guest_word();
    ASSERT_EQ(reg("RegQueryInfoKeyA", {key, 0, 0, 0, 0, 0, 0, out, 0, 0, 0, 0}), 0u);
    values = guest_read32(out);
    EXPECT_EQ(values, 1u);
}

TEST_F(Registry, QueryReportsSizesAndShortBuffers) {
    const u32 key = create(kHkeyCurrentUser, "Software\\Game");
    EXPECT_EQ(query(key, "Never set").result, kFileNotFound);
    const u32 number = 0x01020304;
    ASSERT_EQ(set(key, "Number", kRegDword, &number, 4), 0u);

    // A 2-byte buffer: 234 with the size needed, nothing copied.
    const GuestAddress data = put_guest_word();
    const GuestAddress size = put_guest_word(2);
    EXPECT_EQ(reg("RegQueryValueExA", {key, text("Number"), 0, 0, data, size}), kMoreData);
    EXPECT_EQ(guest_read32(size), 4u);
    EXPECT_EQ(guest_read32(data), kUntouched);

    // No buffer: the size only.
    const GuestAddress type = put_guest_word();
    // The size word still holds 4 from the call before; clearing it proves that the 4 read below
    // was written by this call.
    guest_write32(size, 0);
    EXPECT_EQ(reg("RegQueryValueExA", {key, text("Number"), 0, type, 0, size}), 0u);
    EXPECT_EQ(guest_read32(size), 4u);
    EXPECT_EQ(guest_read32(type), kRegDword);

    // A buffer without a size is a buffer of 0 bytes.
    EXPECT_EQ(reg("RegQueryValueExA", {key, text("Number"), 0, 0, data, 0}), kMoreData);
    // Neither: found.
    EXPECT_EQ(reg("RegQueryValueExA", {key, text("Number"), 0, 0, 0, 0}), 0u);
    // A buffer the guest does not have is not written through.
    guest_write32(size, 4);
    // The room given is exactly the 4 bytes needed, so the refusal comes from the address and not
    // from a short buffer, which would answer kMoreData.
    EXPECT_EQ(reg("RegQueryValueExA", {key, text("Number"), 0, 0, kNeverCommitted, size}),
              kNoAccess);
}

TEST_F(Registry, SetValueRefusesBuffersItCannotRead) {
    const u32 key = create(kHkeyCurrentUser, "Software\\Game");
    struct Case {
        GuestAddress data;
        u32 length;
        u32 result;
    };
    // The refused cases must come before the last one, which stores an empty value: from then on
    // "V" exists, and a query could no longer show that a refused set left nothing behind. A
    // length above kRegistryValueMax is a bad parameter, not a bad address, even though just 4
    // bytes were laid out. Null data is accepted when the length is 0.
    const Case cases[] = {
        {0, 4, kInvalidParameter},
        {put_guest_bytes("abcd", 4), kRegistryValueMax + 1, kInvalidParameter},
        {put_guest_bytes("abcd", 4), 0xFFFFFFFF, kInvalidParameter},
        {kNeverCommitted, 4, kNoAccess},
        {0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        EXPECT_EQ(reg("RegSetValueExA", {key, text("V"), 0, kRegBinary, c.data, c.length}),
                  c.result);
        EXPECT_EQ(query(key, "V").result, c.result == 0 ? 0u : kFileNotFound);
    }
    EXPECT_EQ(query(key, "V").size, 0u);
}

TEST_F(Registry, EnumerationGivesTheNewestKeyFirst) {
    const u32 key = create(kHkeyCurrentUser, "Software\\Game");
    // Index 0 is the last key made, so K3 comes first and K1 has index 2, which the cases below
    // rely on.
    for (const char* name : {"K1", "K2", "K3"}) create(key, name);
    u32 last = 0;
    EXPECT_EQ(enumerate(key, &last), (std::vector<std::string>{"K3", "K2", "K1"}));
    EXPECT_EQ(last, kNoMoreItems);

    // RegEnumKeyExA needs room for the terminator.
    const GuestAddress name = alloc_guest_buffer(8);
    // "K3" takes 3 bytes with its terminator, so a room of 2 is refused and 3 is just enough.
    const GuestAddress size = put_guest_word(2);
    EXPECT_EQ(reg("RegEnumKeyExA", {key, 0, name, size, 0, 0, 0, 0}), kMoreData);
    guest_write32(size, 3);
    EXPECT_EQ(reg("RegEnumKeyExA", {key, 0, name, size, 0, 0, 0, 0}), 0u);
    EXPECT_EQ(read_guest_string(name), "K3");
    EXPECT_EQ(reg("RegEnumKeyExA", {key, 0, 0, size, 0, 0, 0, 0}), kInvalidParameter);
    EXPECT_EQ(reg("RegEnumKeyExA", {key, 0, name, 0, 0, 0, 0, 0}), kInvalidParameter);

    // RegEnumKeyA cuts the name to its buffer; with no room at all it
    // writes nothing.
    struct Case {
        u32 index;
        u32 room;
        u32 result;
        const char* name;
    };
    // The room counts the terminator: of "K1", 2 bytes hold "K" and 1 byte holds the empty string,
    // both answered as success. The "zz" put in the buffer beforehand survives where nothing is
    // written.
    const Case cases[] = {
        {2, 8, 0, "K1"},
        {2, 2, 0, "K"},
        {2, 1, 0, ""},
        {2, 0, kMoreData, "zz"},
        {3, 8, kNoMoreItems, "zz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.room);
        const GuestAddress out = put_guest_string("zz");
        EXPECT_EQ(reg("RegEnumKeyA", {key, c.index, out, c.room}), c.result);
        EXPECT_EQ(read_guest_string(out), c.name);
    }
}

TEST_F(Registry, QueryInfoCountsSubkeysAndValues) {
    const u32 key = create(kHkeyCurrentUser, "Software\\Game");
    create(key, "Short");
    create(key, "A longer name");
    ASSERT_EQ(set_text(key, "V", "twelve bytes"), 0u);
    ASSERT_EQ(set_text(key, "Longest value name", "x"), 0u);
    std::vector<GuestAddress> out;
    for (int i = 0; i < 10; ++i) out.push_back(put_guest_word());
    // Filled with 0xDD so that the zeros read below must have been written by the shim.
    const GuestAddress time = put_guest_bytes("\xDD\xDD\xDD\xDD\xDD\xDD\xDD\xDD", 8);
    ASSERT_EQ(reg("RegQueryInfoKeyA", {key, 0, out[0], 0, out[1], out[2], out[3], out[4], out[5],
                                       out[6], out[7], time}),
              0u);
    // In the order of the out words: class length 0, 2 subkeys, longest subkey name 13 ("A longer
    // name"), longest class 0, 2 values, longest value name 18 ("Longest value name"), longest
    // data 13 ("twelve bytes" and its terminator), and 0 for the security descriptor. Name lengths
    // leave out the terminator; data lengths include it.
    const u32 expected[] = {0, 2, 13, 0, 2, 18, 13, 0};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(guest_read32(out[i]), expected[i]) << i;
    EXPECT_EQ(guest_read32(time), 0u);
    EXPECT_EQ(guest_read32(time + 4), 0u);
    // Every pointer may be left out.
    EXPECT_EQ(reg("RegQueryInfoKeyA", {kHkeyUsers, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 0u);
}

TEST_F(Registry, DeletionRemovesValuesAndLeafKeysOnly) {
    const u32 game = create(kHkeyCurrentUser, "Software\\Game");
    const u32 leaf = create(game, "Leaf");
    ASSERT_EQ(set_text(game, "V", "x"), 0u);
    ASSERT_EQ(set_text(leaf, "W", "y"), 0u);

    EXPECT_EQ(reg("RegDeleteValueA", {game, text("v")}), 0u);
    EXPECT_EQ(query(game, "V").result, kFileNotFound);
    EXPECT_EQ(reg("RegDeleteValueA", {game, text("V")}), kFileNotFound);

    // Game still has the subkey Leaf, so it is not deleted, and the answer is the same as for a
    // missing key.
    EXPECT_EQ(reg("RegDeleteKeyA", {kHkeyCurrentUser, text("Software\\Game")}), kFileNotFound);
    EXPECT_EQ(reg("RegDeleteKeyA", {game, text("Missing")}), kFileNotFound);
    for (u32 root = kHkeyClassesRoot; root <= kHkeyCurrentConfig; ++root)
        EXPECT_EQ(reg("RegDeleteKeyA", {root, 0}), kFileNotFound) << root;
    u32 root_handle = 0;
    // A handle opened on a root is not the root's own number, yet it names the same key, so it
    // must not delete it either.
    ASSERT_EQ(open(kHkeyUsers, nullptr, &root_handle), 0u);
    EXPECT_EQ(reg("RegDeleteKeyA", {root_handle, text("")}), kFileNotFound);

    EXPECT_EQ(reg("RegDeleteKeyA", {game, text("LEAF")}), 0u);
    EXPECT_EQ(open(game, "Leaf"), kFileNotFound);
    EXPECT_TRUE(enumerate(game).empty());
    // The old handle still names the deleted key, which holds nothing now
    // and cannot be deleted twice.
    EXPECT_EQ(query(leaf, "W").result, kFileNotFound);
    EXPECT_EQ(reg("RegDeleteKeyA", {leaf, 0}), kFileNotFound);
    EXPECT_EQ(reg("RegCloseKey", {leaf}), 0u);

    // A key deleted through its own handle and an empty path.
    EXPECT_EQ(reg("RegDeleteKeyA", {game, 0}), 0u);
    EXPECT_EQ(open(kHkeyCurrentUser, "Software\\Game"), kFileNotFound);
    // Only the named key goes; a parent left without subkeys stays.
    EXPECT_EQ(open(kHkeyCurrentUser, "Software"), 0u);
}

// Under the sanitizers this shows a key freed too early (a use after free)
// or never (a leak).
TEST_F(Registry, ADeletedKeyLivesUntilItsLastHandleCloses) {
    const u32 game = create(kHkeyCurrentUser, "Game");
    const u32 first = create(game, "Doomed");
    // Finds the key made on the line above, so two separate handles now hold the same key.
    const u32 second = create(game, "Doomed");
    ASSERT_EQ(set_text(first, "V", "x"), 0u);
    ASSERT_EQ(reg("RegDeleteKeyA", {game, text("Doomed")}), 0u);
    EXPECT_EQ(reg("RegCloseKey", {first}), 0u);
    EXPECT_EQ(query(second, "V").result, kFileNotFound);
    // A deleted key that is still open has lost its old values but takes new ones through the
    // handle.
    EXPECT_EQ(set_text(second, "W", "y"), 0u);
    EXPECT_EQ(query(second, "W").result, 0u);
    EXPECT_EQ(reg("RegCloseKey", {second}), 0u);
    // Deleted by path with no handle open: gone at once.
    EXPECT_EQ(reg("RegCloseKey", {create(game, "Brief")}), 0u);
    EXPECT_EQ(reg("RegDeleteKeyA", {game, text("Brief")}), 0u);
    EXPECT_EQ(open(game, "Brief"), kFileNotFound);
}

TEST_F(Registry, CloseKeyClosesKeysOnly) {
    // Closing a root succeeds and changes nothing: the create just below still works under one of
    // them.
    for (u32 root = kHkeyClassesRoot; root <= kHkeyCurrentConfig; ++root)
        EXPECT_EQ(reg("RegCloseKey", {root}), 0u);
    const u32 key = create(kHkeyCurrentUser, "Software");
    EXPECT_EQ(reg("RegCloseKey", {key}), 0u);
    EXPECT_EQ(handle_kind(key), 0u);
    EXPECT_EQ(reg("RegCloseKey", {key}), kInvalidHandle);

    // Another kind's handle stays open.
    static int object;
    // This handle is valid but of another kind, so the close must check the kind before freeing
    // anything. The test never closes it, so the object behind it is static and outlives the test.
    const u32 event = handle_alloc(kHandleEvent, &object);
    EXPECT_EQ(reg("RegCloseKey", {event}), kInvalidHandle);
    EXPECT_EQ(handle_get(event, kHandleEvent), &object);
    for (u32 bad : {0u, 0x80000006u, 0x105u})
        EXPECT_EQ(reg("RegCloseKey", {bad}), kInvalidHandle) << bad;
}

TEST_F(Registry, AFullHandleTableIsAnErrorWithANullKey) {
    static int object;
    // Made while there is still room, so that the open below finds its path and can fail only for
    // want of a handle.
    create(kHkeyCurrentUser, "Software");
    // handle_alloc answers 0 once the table is full, which ends the loop.
    while (handle_alloc(kHandleEvent, &object) != 0) {
    }
    u32 handle = kUntouched;
    EXPECT_EQ(open(kHkeyCurrentUser, "Software", &handle), kTooManyOpenFiles);
    EXPECT_EQ(handle, 0u);
    const GuestAddress out = put_guest_word();
    const GuestAddress disposition = put_guest_word();
    EXPECT_EQ(reg("RegCreateKeyExA",
                  {kHkeyCurrentUser, text("Software\\New"), 0, 0, 0, 0, 0, out, disposition}),
              kTooManyOpenFiles);
    EXPECT_EQ(guest_read32(out), 0u);
    // The disposition is written even though no handle could be given.
    EXPECT_EQ(guest_read32(disposition), 1u);
}

TEST_F(Registry, GetUserNameNeedsSevenBytes) {
    struct Case {
        u32 room;
        u32 answer;
        u32 size_after;
        const char* text;
    };
    // "player" and its terminator take 7 bytes. With 6, the size and the buffer stay as they were;
    // with 64, the size comes back as the 7 used.
    const Case cases[] = {{6, 0, 6, "zz"}, {7, 1, 7, "player"}, {64, 1, 7, "player"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.room);
        const GuestAddress buffer = put_guest_string("zz");
        const GuestAddress size = put_guest_word(c.room);
        set_last_error(kStaleError);
        const ShimCall call = run_shim("GetUserNameA", {buffer, size});
        EXPECT_TRUE(pops_stdcall(call, 2));
        // Unlike the registry calls, this one answers 1 for success and 0 for failure.
        EXPECT_EQ(call.eax, c.answer);
        EXPECT_EQ(call.last_error, kStaleError);
        EXPECT_EQ(guest_read32(size), c.size_after);
        EXPECT_EQ(read_guest_string(buffer), c.text);
    }
    EXPECT_EQ(run_shim("GetUserNameA", {0, put_guest_word(64)}).eax, 0u);
    EXPECT_EQ(run_shim("GetUserNameA", {alloc_guest_buffer(8), 0}).eax, 0u);
}

TEST_F(Registry, TracesOpensCreatesAndQueriesWhenAsked) {
    const u32 key = create(kHkeyCurrentUser, "Software");
    ASSERT_EQ(set_text(key, nullptr, "default"), 0u);
    // Turned on after the setup above, whose own create would otherwise add a line to the log.
    ASSERT_EQ(setenv("HLE_REGTRACE", "1", 1), 0);
    testing::internal::CaptureStderr();
    open(key, "Game");
    open(key, nullptr);
    create(key, "Game");
    query(key, "Volume");
    reg("RegQueryValueExA", {key, 0, 0, 0, 0, 0});
    const std::string log = testing::internal::GetCapturedStderr();
    // Turned off before the checks; the silent open at the end shows that the variable is looked
    // at again while the program runs, not remembered from the first use.
    unsetenv("HLE_REGTRACE");
    EXPECT_EQ(log,
              "[reg] open key \"Game\"\n"
              "[reg] open key \"(null)\"\n"
              "[reg] create key \"Game\"\n"
              "[reg] query \"Volume\" -> MISSING\n"
              "[reg] query \"(default)\" -> found\n");
    testing::internal::CaptureStderr();
    open(key, "Game");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(Registry, HostSettersCreateTheirPath) {
    EXPECT_TRUE(registry_set_string(kHkeyLocalMachine, "Software\\Game", "Path", "C:\\GAME"));
    EXPECT_TRUE(registry_set_dword(kHkeyLocalMachine, "Software\\Game", "Volume", 7));
    EXPECT_FALSE(registry_set_dword(0x1234, "Software", "Volume", 7));
    u32 key = 0;
    ASSERT_EQ(open(kHkeyLocalMachine, "Software\\Game", &key), 0u);
    const Query path = query(key, "Path");
    EXPECT_EQ(path.type, kRegSz);
    // The count of 8 takes in the terminator after the 7 characters of the path.
    EXPECT_EQ(std::string(path.data.begin(), path.data.end()), std::string("C:\\GAME", 8));
    EXPECT_EQ(query(key, "Volume").data, (std::vector<u8>{7, 0, 0, 0}));
    // The setters take an open handle as well as a root, and a null path means that key itself.
    EXPECT_TRUE(registry_set_dword(key, nullptr, "Own", 1));
    EXPECT_EQ(query(key, "Own").result, 0u);
}

// RegQueryValueA belongs to the host's extra table and never reads this
// store; the tree's default values are read with RegQueryValueExA.

class RegistryFile : public Registry {
protected:
    void SetUp() override {
        // The base runs first because it registers the shims that the tests call.
        Registry::SetUp();
        // An array, not a literal, because mkdtemp writes the name it chose over the X's.
        char pattern[] = "/tmp/registry-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder = pattern;
        // Only the name is settled here; no file exists until a test writes one or the store
        // saves.
        path = folder + "/registry.txt";
    }
    // rmdir removes only an empty folder, so a test that makes another file in it must delete that
    // file itself.
    void TearDown() override {
        ::unlink(path.c_str());
        ::rmdir(folder.c_str());
    }

    // The stream is a temporary, so it is flushed and closed when the statement ends and
    // registry_load sees the whole text.
    void write(const std::string& text) { std::ofstream(path) << text; }

    // A missing file reads as an empty string, so a test that must tell the two apart uses access.
    std::string read() const {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // access follows links, so a leftover link counts only while its target exists.
    bool part_file_left() const { return ::access((path + ".part").c_str(), F_OK) == 0; }

    std::string folder;
    std::string path;
};

TEST_F(RegistryFile, LoadsEachValueLineAndSkipsTheRest) {
    // Roots may be short or long names in any case. The last backslash before the first "=" parts
    // key from value name, so "Software\" gives the default value of Software. Everything after
    // the type tag is data, later "=" and ":" included, but not a closing carriage return.
    write(
        "HKCU\\Software\\Game\\Volume=dword:0x10\n"
        "HKEY_LOCAL_MACHINE\\Software\\Game\\Path=sz:C:\\GAME=1:2\r\n"
        "hklm\\Software\\Game\\Octal=dword:010\n"
        "HKLM\\Software\\Game\\Blob=hex:00ff7Fa\n"
        "HKLM\\Software\\Game\\Other=word:0102zz03\n"
        "HKEY_USERS\\Top=sz:at the root\n"
        "HKEY_CURRENT_CONFIG\\Software\\=sz:default\n"
        "no equals sign\n"
        "HKLM\\Software\\Game\\NoColon=text\n"
        "NoBackslash=sz:x\n"
        "HKEY_NOWHERE\\Software\\X=sz:x\n");
    registry_load(path.c_str());

    struct Case {
        u32 root;
        const char* key;
        const char* name;
        u32 type;
        std::vector<u8> data;
    };
    // Numbers follow C's prefixes, so 010 is 8 and 0x10 is 16. Hex data is read in pairs: the odd
    // last digit of 00ff7Fa is dropped, and an unknown tag such as "word" is read as hex up to the
    // first bad pair, which leaves 01 02.
    const Case cases[] = {
        {kHkeyCurrentUser, "Software\\Game", "Volume", kRegDword, {16, 0, 0, 0}},
        {kHkeyLocalMachine,
         "Software\\Game",
         "Path",
         kRegSz,
         {'C', ':', '\\', 'G', 'A', 'M', 'E', '=', '1', ':', '2', 0}},
        {kHkeyLocalMachine, "Software\\Game", "Octal", kRegDword, {8, 0, 0, 0}},
        {kHkeyLocalMachine, "Software\\Game", "Blob", kRegBinary, {0x00, 0xFF, 0x7F}},
        {kHkeyLocalMachine, "Software\\Game", "Other", kRegBinary, {0x01, 0x02}},
        {kHkeyUsers, "", "Top", kRegSz, {'a', 't', ' ', 't', 'h', 'e', ' ', 'r', 'o', 'o', 't', 0}},
        {kHkeyCurrentConfig, "Software", "", kRegSz, {'d', 'e', 'f', 'a', 'u', 'l', 't', 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        u32 key = 0;
        ASSERT_EQ(open(c.root, c.key, &key), 0u);
        const Query q = query(key, c.name);
        ASSERT_EQ(q.result, 0u);
        EXPECT_EQ(q.type, c.type);
        EXPECT_EQ(q.data, c.data);
    }
    u32 key = 0;
    ASSERT_EQ(open(kHkeyLocalMachine, "Software\\Game", &key), 0u);
    EXPECT_EQ(query(key, "NoColon").result, kFileNotFound);
    // A skipped line does not create its key under some other root either.
    EXPECT_EQ(open(kHkeyLocalMachine, "Software\\X"), kFileNotFound);
}

TEST_F(RegistryFile, ChangesRewriteTheWholeFile) {
    write("HKCU\\Software\\Game\\Volume=dword:0x10\n");
    registry_load(path.c_str());
    // Creating alone writes nothing.
    const u32 game = create(kHkeyCurrentUser, "Software\\Game");
    const u32 sub = create(game, "Sub");
    create(kHkeyLocalMachine, "Software\\Empty");
    // The short root name is still there, which shows that neither loading nor creating keys
    // rewrote the file.
    EXPECT_EQ(read(), "HKCU\\Software\\Game\\Volume=dword:0x10\n");

    ASSERT_EQ(set_text(game, "Name", "Zed"), 0u);
    const u8 blob[] = {0xAB, 0x00, 0x10};
    ASSERT_EQ(set(sub, "Blob", kRegBinary, blob, 3), 0u);
    const u8 short_dword[] = {1, 2};
    // Two bytes do not fill a dword, so the value is saved as hex and its type is not kept: hex
    // loads as kRegBinary.
    ASSERT_EQ(set(kHkeyClassesRoot, nullptr, kRegDword, short_dword, 2), 0u);
    const u32 one = 1;
    ASSERT_EQ(set(kHkeyCurrentConfig, "Flag", 11, &one, 4), 0u);
    // Roots come in the order of their numbers, a key's values before its subkeys, and the newest
    // value first, so Name precedes Volume. Software\Empty has no values and so gets no line.
    EXPECT_EQ(read(),
              "HKEY_CLASSES_ROOT\\=hex:0102\n"
              "HKEY_CURRENT_USER\\Software\\Game\\Name=sz:Zed\n"
              "HKEY_CURRENT_USER\\Software\\Game\\Volume=dword:0x10\n"
              "HKEY_CURRENT_USER\\Software\\Game\\Sub\\Blob=hex:ab0010\n"
              "HKEY_CURRENT_CONFIG\\Flag=hex:01000000\n");
    EXPECT_FALSE(part_file_left());

    ASSERT_EQ(reg("RegDeleteValueA", {game, text("Volume")}), 0u);
    ASSERT_EQ(reg("RegDeleteKeyA", {game, text("Sub")}), 0u);
    ASSERT_EQ(reg("RegDeleteValueA", {kHkeyClassesRoot, 0}), 0u);
    ASSERT_EQ(reg("RegDeleteValueA", {kHkeyCurrentConfig, text("Flag")}), 0u);
    EXPECT_EQ(read(), "HKEY_CURRENT_USER\\Software\\Game\\Name=sz:Zed\n");
}

// A link planted as "<file>.part" is taken away, never written through.
TEST_F(RegistryFile, APlantedPartLinkIsNeverFollowed) {
    const std::string victim = folder + "/victim.txt";
    std::ofstream(victim) << "keep me";
    // Planted before the first save, which has to deal with a link already at that name.
    ASSERT_EQ(::symlink(victim.c_str(), (path + ".part").c_str()), 0);
    registry_load(path.c_str());
    ASSERT_EQ(set_text(kHkeyCurrentUser, "Greeting", "hi"), 0u);
    EXPECT_EQ(read(), "HKEY_CURRENT_USER\\Greeting=sz:hi\n");
    std::ifstream in(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
    // Must come before the victim is removed, since a link without its target would not be seen.
    EXPECT_FALSE(part_file_left());
    struct stat st {};
    // lstat does not follow links, so this proves that the saved file is a plain file and not the
    // planted link under a new name.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    ::unlink(victim.c_str());
}

TEST_F(RegistryFile, AFileThatIsMissingStillBecomesTheStore) {
    // Loading a missing file creates nothing, but the path is kept and the first change writes
    // there.
    registry_load(path.c_str());
    EXPECT_EQ(::access(path.c_str(), F_OK), -1);
    ASSERT_EQ(set_text(kHkeyCurrentUser, "Greeting", "hi"), 0u);
    EXPECT_EQ(read(), "HKEY_CURRENT_USER\\Greeting=sz:hi\n");
}

TEST_F(RegistryFile, LongLinesAndDeepPathsAreCut) {
    const std::string long_line = "HKCU\\Long=sz:" + std::string(3000, 'x');
    write(long_line + "\nHKCU\\After=sz:y\n");
    registry_load(path.c_str());
    const Query q = query(kHkeyCurrentUser, "Long", 4096);
    // A line is cut to 2047 characters. "HKCU\Long=sz:" takes 13 of them, which leaves 2034 x's,
    // and the terminator makes 2035.
    EXPECT_EQ(q.size, 2047u - 13u + 1u);
    // The rest of the long line is thrown away, and reading goes on properly at the next one.
    EXPECT_EQ(query(kHkeyCurrentUser, "After").result, 0u);

    // A path far deeper than any stack would allow is saved with its path
    // cut to 1023 characters.
    std::string deep;
    // This makes 100000 nested keys, so a save that called itself once per level would run out of
    // stack.
    for (int i = 0; i < 100000; ++i) deep += "d\\";
    const u32 bottom = create(kHkeyUsers, deep.c_str());
    ASSERT_EQ(set_text(bottom, "Bottom", "z"), 0u);
    const std::string saved = read();
    // "HKEY_USERS\" takes 11 characters, and the other 1012 are 506 pairs of "d\". The cut
    // therefore ends in a backslash, and the saved line has two of them before "Bottom".
    const std::string cut = ("HKEY_USERS\\" + deep).substr(0, 1023);
    EXPECT_NE(saved.find(cut + "\\Bottom=sz:z\n"), std::string::npos);
}

}  // namespace
