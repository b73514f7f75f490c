// The system, environment, string, atom and console shims through their
// thunks.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/boot_tables.h"
#include "runtime/guest_memory.h"
#include "runtime/kernel32_runtime.h"
#include "tests/support/shim_harness.h"

namespace {

// Win32 error codes that the tests compare with the last_error a ShimCall brings back. Where a
// shim must leave the last error alone, the tests compare with the harness's kStaleError instead.
constexpr u32 kInvalidHandle = 6;
constexpr u32 kNotEnoughMemory = 8;
constexpr u32 kNotImplemented = 120;
constexpr u32 kEnvvarNotFound = 203;
constexpr u32 kNoAccess = 998;

// Each test calls shims by export name through call_stdcall, passes arguments as 32-bit words and
// checks eax, the last error and the guest memory written. Buffers from sentinel_buffer start out
// filled with 0xEE, so a byte the shim left alone can be told from a zero it wrote. Several tests
// count on fresh state: three expect the first named atom to be 0xC000, so in one process they
// hold only if the atom table starts over between tests.
class Kernel32System : public testing::Test {
protected:
    void SetUp() override { harness_register_kernel32(); }
};

// Takes the length from the caller instead of stopping at a zero byte, so a comparison can cover
// the terminator and the sentinel bytes behind it. The n bytes must be readable from the address
// on.
std::string read_bytes(GuestAddress at, u32 n) {
    return std::string(reinterpret_cast<const char*>(guest_ptr(at)), n);
}

// The entries of an environment block, in order.
std::vector<std::string> entries(GuestAddress block) {
    std::vector<std::string> out;
    // A zero byte where an entry would start ends the block. With "A=1", "B=2" and the final empty
    // entry, at moves by 0, 4 and 8 bytes and stops with two entries. There is no upper limit, so
    // the block must be properly terminated.
    for (u32 at = block; guest_read8(at) != 0;) {
        out.push_back(read_guest_string(at));
        at += static_cast<u32>(out.back().size()) + 1;
    }
    return out;
}

using Strings = std::vector<std::string>;

TEST_F(Kernel32System, VersionIsWindows51Build2600) {
    // The major version is in the low byte (5), the minor in the next (1) and the build in the
    // high word: 0x0A28 is 2600.
    EXPECT_EQ(call_stdcall("GetVersion", {}).eax, 0x0A280105u);

    const GuestAddress info = sentinel_buffer(148);
    // The structure's first word tells its size and is filled in by the caller before the call.
    // The 148 bytes are five 32-bit words and 128 bytes of service pack text, which is why the
    // text is read at offset 20.
    guest_write32(info, 148);
    EXPECT_EQ(call_stdcall("GetVersionExA", {info}).eax, 1u);
    EXPECT_EQ(guest_read32(info + 4), 5u);
    EXPECT_EQ(guest_read32(info + 8), 1u);
    EXPECT_EQ(guest_read32(info + 12), 2600u);
    EXPECT_EQ(guest_read32(info + 16), 2u);
    EXPECT_EQ(read_guest_string(info + 20), "Service Pack 3");
    EXPECT_EQ(call_stdcall("GetVersionExA", {0}).eax, 0u);
}

TEST_F(Kernel32System, SystemInfoDescribesOneProcessor) {
    const GuestAddress info = sentinel_buffer(40);
    call_stdcall("GetSystemInfo", {info});
    struct Field {
        u32 offset, width, value;
    };
    // The offsets follow the Win32 SYSTEM_INFO layout, which mixes 16-bit and 32-bit fields. The
    // width picks the matching read, since a 32-bit read at offset 0 or 32 would take in two
    // neighbouring fields at once.
    for (const Field& f :
         {Field{0, 2, 0}, Field{2, 2, 0}, Field{4, 4, 4096}, Field{8, 4, 0x10000},
          Field{12, 4, 0x7FFEFFFF}, Field{16, 4, 1}, Field{20, 4, 1}, Field{24, 4, 586},
          Field{28, 4, 0x10000}, Field{32, 2, 6}, Field{34, 2, 0}}) {
        SCOPED_TRACE(testing::Message() << "offset " << f.offset);
        EXPECT_EQ(f.width == 2 ? guest_read16(info + f.offset) : guest_read32(info + f.offset),
                  f.value);
    }
    EXPECT_EQ(guest_read32(info + 36), 0xEEEEEEEEu);  // 36 bytes and no more
}

TEST_F(Kernel32System, GlobalMemoryStatusReportsOneGigabyte) {
    const GuestAddress status = sentinel_buffer(36);
    call_stdcall("GlobalMemoryStatus", {status});
    // Eight words of the structure, then a sentinel to show that writing stops after 32 bytes. The
    // first word is the size, which the shim fills in itself. The load of 50 percent agrees with
    // the next two words: 0x20000000 bytes free out of 0x40000000.
    const u32 want[] = {32,         50,         0x40000000, 0x20000000, 0x40000000,
                        0x20000000, 0x7FFE0000, 0x60000000, 0xEEEEEEEE};
    for (u32 i = 0; i < 9; ++i) EXPECT_EQ(guest_read32(status + 4 * i), want[i]) << "word " << i;
}

TEST_F(Kernel32System, SmallMachineQuestions) {
    EXPECT_EQ(call_stdcall("IsProcessorFeaturePresent", {10}).eax, 0u);
    // Win32 defines the answer as the earlier mode, so the 0x8001 passed in must not come back.
    EXPECT_EQ(call_stdcall("SetErrorMode", {0x8001}).eax, 1u);

    // Four bytes longer than the 68-byte structure, so that the last word can show a write past
    // its end. Apart from the size word, the whole structure must be zero.
    const GuestAddress info = sentinel_buffer(72);
    call_stdcall("GetStartupInfoA", {info});
    EXPECT_EQ(guest_read32(info), 68u);
    EXPECT_EQ(read_bytes(info + 4, 64), std::string(64, '\0'));
    EXPECT_EQ(guest_read32(info + 68), 0xEEEEEEEEu);
}

TEST_F(Kernel32System, ComputerNameNeedsRoomForItsTerminator) {
    const GuestAddress size = alloc_guest_buffer(4);
    const GuestAddress name = sentinel_buffer(8);
    // "HLEPC" has five characters and needs six bytes. A size of 5 fails, and both the size and
    // the name buffer keep what they held; the size is not raised to the 6 that would do.
    guest_write32(size, 5);
    EXPECT_EQ(call_stdcall("GetComputerNameA", {name, size}).eax, 0u);
    EXPECT_EQ(guest_read32(size), 5u);
    EXPECT_EQ(guest_read8(name), kSentinel);

    guest_write32(size, 6);
    EXPECT_EQ(call_stdcall("GetComputerNameA", {name, size}).eax, 1u);
    EXPECT_EQ(read_guest_string(name), "HLEPC");
    // On success the size changes its meaning: 6 went in as room with the terminator, 5 comes out
    // as length without it.
    EXPECT_EQ(guest_read32(size), 5u);
    EXPECT_EQ(call_stdcall("GetComputerNameA", {name, 0}).eax, 0u);
}

TEST_F(Kernel32System, CommandLineIsCopiedAgainOnlyWhenTheHostTextChanges) {
    const u32 first = call_stdcall("GetCommandLineA", {}).eax;
    EXPECT_EQ(read_guest_string(first), "game.exe");
    // An unchanged text gives the same address again, so repeated calls do not make new copies.
    EXPECT_EQ(call_stdcall("GetCommandLineA", {}).eax, first);

    // Static because the runtime goes on reading this buffer after set_command_line returns, as
    // the third call below shows. A local array would leave it with a dangling pointer once the
    // test ends.
    static char line[] = "\"C:\\GAME.EXE\" -window";
    set_command_line(line);
    const u32 second = call_stdcall("GetCommandLineA", {}).eax;
    EXPECT_NE(second, first);
    EXPECT_EQ(read_guest_string(second), line);
    EXPECT_EQ(read_guest_string(first), "game.exe");  // the old copy stays

    // The same host buffer with other text inside it.
    std::memcpy(line + 14, "-screen", 7);
    // The host pointer is the same as before and set_command_line was not called again, so only a
    // comparison of the text itself can notice the change. Offset 14 is the '-' after the quoted
    // path and its space, and both options are 7 characters long, so the terminator stays in
    // place.
    const u32 third = call_stdcall("GetCommandLineA", {}).eax;
    EXPECT_NE(third, second);
    EXPECT_EQ(read_guest_string(third), "\"C:\\GAME.EXE\" -screen");
    EXPECT_EQ(call_stdcall("GetCommandLineA", {}).eax, third);
}

TEST_F(Kernel32System, EnvironmentBlockStartsWithPathAndWindir) {
    const u32 block = call_stdcall("GetEnvironmentStrings", {}).eax;
    ASSERT_NE(block, 0u);
    EXPECT_EQ(entries(block),
              (Strings{"PATH=C:\\WINDOWS\\SYSTEM32;C:\\WINDOWS", "WINDIR=C:\\WINDOWS"}));
    // Both names give the one shared block. Freeing it reports success but must leave it usable,
    // as the same address is handed out again afterwards.
    EXPECT_EQ(call_stdcall("GetEnvironmentStringsA", {}).eax, block);
    EXPECT_EQ(call_stdcall("FreeEnvironmentStringsA", {block}).eax, 1u);
    EXPECT_EQ(call_stdcall("FreeEnvironmentStringsW", {block}).eax, 1u);
    EXPECT_EQ(call_stdcall("GetEnvironmentStrings", {}).eax, block);

    // There is no wide block: the call answers null and sets an error, so a guest can tell it from
    // an empty environment.
    ShimCall wide = call_stdcall("GetEnvironmentStringsW", {});
    EXPECT_EQ(wide.eax, 0u);
    EXPECT_EQ(wide.last_error, kNotImplemented);
}

TEST_F(Kernel32System, GetEnvironmentVariableFindsNamesWithoutRegardToCase) {
    const std::string value = "C:\\WINDOWS\\SYSTEM32;C:\\WINDOWS";
    const u32 length = static_cast<u32>(value.size());
    const GuestAddress name = put_guest_string("path");
    GuestAddress buffer = sentinel_buffer(64);
    // The value has 30 characters. With room for 31 bytes the answer is 30, without the
    // terminator; with room for 30 it is 31, the size needed. A caller therefore knows the copy
    // succeeded when the answer is below the size it passed.
    ShimCall found = call_stdcall("GetEnvironmentVariableA", {name, buffer, length + 1});
    EXPECT_EQ(found.eax, length);
    EXPECT_EQ(read_guest_string(buffer), value);

    // One byte too small: the size needed, nothing written, no last error.
    buffer = sentinel_buffer(64);
    ShimCall small = call_stdcall("GetEnvironmentVariableA", {name, buffer, length});
    EXPECT_EQ(small.eax, length + 1);
    EXPECT_EQ(small.last_error, kStaleError);
    EXPECT_EQ(guest_read8(buffer), kSentinel);
    // The usual way to ask for the size first: no buffer and no room still give the size needed.
    EXPECT_EQ(call_stdcall("GetEnvironmentVariableA", {name, 0, 0}).eax, length + 1);

    // "PAT" is not "PATH", nor is "PATH=" a name.
    for (const char* missing : {"PAT", "PATHS", "WIN", ""}) {
        ShimCall r =
            call_stdcall("GetEnvironmentVariableA", {put_guest_string(missing), buffer, 64});
        EXPECT_EQ(r.eax, 0u) << missing;
        EXPECT_EQ(r.last_error, kEnvvarNotFound) << missing;
    }
    ShimCall null_name = call_stdcall("GetEnvironmentVariableA", {0, buffer, 64});
    EXPECT_EQ(null_name.eax, 0u);
    EXPECT_EQ(null_name.last_error, kEnvvarNotFound);
}

TEST_F(Kernel32System, SetEnvironmentVariableAppendsReplacesAndRemoves) {
    // The address is fetched once and used for every check below, since the shim edits the block
    // in place. A guest that kept the pointer sees the changes.
    const u32 block = call_stdcall("GetEnvironmentStrings", {}).eax;
    const GuestAddress name = put_guest_string("Blaster");
    EXPECT_EQ(call_stdcall("SetEnvironmentVariableA", {name, put_guest_string("A220 I5")}).eax, 1u);
    // The name is stored in the case it was given, although lookups ignore case.
    EXPECT_EQ(entries(block), (Strings{"PATH=C:\\WINDOWS\\SYSTEM32;C:\\WINDOWS",
                                       "WINDIR=C:\\WINDOWS", "Blaster=A220 I5"}));

    // Set again, under another case: the old entry goes, the new one is last.
    EXPECT_EQ(call_stdcall("SetEnvironmentVariableA",
                           {put_guest_string("PATH"), put_guest_string("C:\\")})
                  .eax,
              1u);
    EXPECT_EQ(entries(block), (Strings{"WINDIR=C:\\WINDOWS", "Blaster=A220 I5", "PATH=C:\\"}));

    // A null value removes the variable, and the name is again matched without regard to case:
    // "BLASTER" removes "Blaster". The entries behind it close the gap.
    EXPECT_EQ(call_stdcall("SetEnvironmentVariableA", {put_guest_string("BLASTER"), 0}).eax, 1u);
    EXPECT_EQ(entries(block), (Strings{"WINDIR=C:\\WINDOWS", "PATH=C:\\"}));
    // A null name changes nothing.
    EXPECT_EQ(call_stdcall("SetEnvironmentVariableA", {0, put_guest_string("x")}).eax, 1u);
    EXPECT_EQ(entries(block), (Strings{"WINDIR=C:\\WINDOWS", "PATH=C:\\"}));
    EXPECT_EQ(call_stdcall("GetEnvironmentStrings", {}).eax, block);
}

// A value that does not fit must not cost the variable its old value.
TEST_F(Kernel32System, SetEnvironmentVariableThatDoesNotFitKeepsTheBlock) {
    const u32 block = call_stdcall("GetEnvironmentStrings", {}).eax;
    const std::vector<std::string> before = entries(block);
    const u32 used = 35 + 1 + 17 + 1;  // both entries and their terminators

    // name + '=' + value + terminator + the final empty entry, and one spare.
    const GuestAddress name = put_guest_string("WINDIR");
    // The old WINDIR entry takes 18 bytes that the new one may reuse, so only the 36 bytes of PATH
    // count as used: 4095 - 36 - 6 - 3 = 4050. Such a value makes an entry of 7 + 4050 + 1 = 4058
    // bytes, and with PATH and the final empty entry the block comes to 4095 bytes. One character
    // more is refused.
    const u32 room = 4095 - (used - 18) - 6 - 3;
    ShimCall too_long = call_stdcall("SetEnvironmentVariableA",
                                     {name, put_guest_string(std::string(room + 1, 'v').c_str())});
    EXPECT_EQ(too_long.eax, 0u);
    EXPECT_EQ(too_long.last_error, kNotEnoughMemory);
    // This holds only if the room is checked before the old entry is taken out.
    EXPECT_EQ(entries(block), before);

    ShimCall fits = call_stdcall("SetEnvironmentVariableA",
                                 {name, put_guest_string(std::string(room, 'v').c_str())});
    EXPECT_EQ(fits.eax, 1u);
    const std::vector<std::string> after = entries(block);
    // An ASSERT, because after[1] below would read outside the vector if an entry were gone.
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[1], "WINDIR=" + std::string(room, 'v'));
}

// The block lies in guest memory, where the game may overwrite anything.
TEST_F(Kernel32System, EnvironmentWalksStayInsideAnOverwrittenBlock) {
    const u32 block = call_stdcall("GetEnvironmentStrings", {}).eax;
    // Leaves 4096 bytes without a single zero, so a walk that relies on terminators would run on
    // past the block. For the same reason this test does not use entries().
    std::memset(guest_ptr(block), 'A', 4096);
    const GuestAddress buffer = sentinel_buffer(16);
    ShimCall r = call_stdcall("GetEnvironmentVariableA", {put_guest_string("B"), buffer, 16});
    EXPECT_EQ(r.last_error, kEnvvarNotFound);
    // Setting must still succeed here, so the unterminated text may not be counted as an entry
    // that fills the block. The new value can then be read back under another case.
    EXPECT_EQ(
        call_stdcall("SetEnvironmentVariableA", {put_guest_string("B"), put_guest_string("1")}).eax,
        1u);
    EXPECT_EQ(call_stdcall("GetEnvironmentVariableA", {put_guest_string("b"), buffer, 16}).eax, 1u);
    EXPECT_EQ(read_guest_string(buffer), "1");
}

TEST_F(Kernel32System, StringLengthsAndComparisons) {
    EXPECT_EQ(call_stdcall("lstrlenA", {put_guest_string("hello")}).eax, 5u);
    EXPECT_EQ(call_stdcall("lstrlenA", {0}).eax, 0u);
    // Lengths are in 16-bit units, not bytes: 3 for this array of 8 bytes. The second unit is
    // above 0x7F, so it also shows that the text is not read as single bytes.
    const u16 wide[] = {'h', 0x00E9, 'y', 0};
    EXPECT_EQ(call_stdcall("lstrlenW", {put_guest_bytes(wide, sizeof wide)}).eax, 3u);
    EXPECT_EQ(call_stdcall("lstrlenW", {0}).eax, 0u);

    struct Case {
        const char* a;
        const char* b;
        i32 exact, folded;
    };
    // Answers are exactly -1, 0 or 1. "\xE9" sorts above "z", so bytes compare as unsigned. "["
    // (0x5B) is below "a" (0x61) but above "A" (0x41), so the answer of 1 without case shows that
    // letters are folded to upper case. A null text equals the empty one and sorts before "a".
    for (const Case& c :
         {Case{"abc", "abc", 0, 0}, Case{"abc", "abd", -1, -1}, Case{"abc", "ab", 1, 1},
          Case{"ABC", "abc", -1, 0}, Case{"\xE9", "z", 1, 1}, Case{"[", "a", -1, 1},
          Case{"", nullptr, 0, 0}, Case{nullptr, "a", -1, -1}}) {
        // Streaming a null char pointer is undefined, so the message puts a word in its place.
        SCOPED_TRACE(testing::Message()
                     << (c.a ? c.a : "(null)") << " vs " << (c.b ? c.b : "(null)"));
        // A null in the table becomes guest address 0 and not an empty guest string, so the shim's
        // own null handling is what gets tested.
        const u32 a = c.a ? put_guest_string(c.a) : 0;
        const u32 b = c.b ? put_guest_string(c.b) : 0;
        EXPECT_EQ(static_cast<i32>(call_stdcall("lstrcmpA", {a, b}).eax), c.exact);
        EXPECT_EQ(static_cast<i32>(call_stdcall("lstrcmpiA", {a, b}).eax), c.folded);
    }
}

TEST_F(Kernel32System, StringCopies) {
    GuestAddress dest = sentinel_buffer(16);
    EXPECT_EQ(call_stdcall("lstrcpyA", {dest, put_guest_string("copy")}).eax, dest);
    // The length of 6 is given because the literal holds a zero byte. The last byte shows that
    // nothing was written behind the terminator.
    EXPECT_EQ(read_bytes(dest, 6), std::string("copy\0\xEE", 6));
    // A null source still answers the destination but leaves its text as it was, while a null
    // destination answers 0.
    EXPECT_EQ(call_stdcall("lstrcpyA", {dest, 0}).eax, dest);
    EXPECT_EQ(read_guest_string(dest), "copy");
    EXPECT_EQ(call_stdcall("lstrcpyA", {0, put_guest_string("x")}).eax, 0u);

    // Overlapping texts: the copy moves the tail of its own destination.
    guest_write8(dest + 4, 0);
    // The source starts one byte into the destination, so "copy" becomes "opy". The shim must copy
    // in a way that is defined for overlapping memory, which memcpy is not.
    EXPECT_EQ(call_stdcall("lstrcpyA", {dest, dest + 1}).eax, dest);
    EXPECT_EQ(read_guest_string(dest), "opy");

    EXPECT_EQ(call_stdcall("lstrcatA", {dest, put_guest_string("-cat")}).eax, dest);
    EXPECT_EQ(read_guest_string(dest), "opy-cat");
    EXPECT_EQ(call_stdcall("lstrcatA", {dest, 0}).eax, dest);
    EXPECT_EQ(read_guest_string(dest), "opy-cat");
    EXPECT_EQ(call_stdcall("lstrcatA", {0, dest}).eax, 0u);
}

TEST_F(Kernel32System, BoundedCopyCutsAndTerminates) {
    struct Case {
        const char* source;
        i32 max;
        std::string written;  // the first 8 bytes afterwards
    };
    // The size counts the terminator: 4 keeps three letters, 7 just fits all six, and 1 writes the
    // terminator alone. With 0 or a negative size not even the terminator is written.
    for (const Case& c :
         {Case{"abcdef", 4, std::string("abc\0\xEE\xEE\xEE\xEE", 8)},
          Case{"abcdef", 7, std::string("abcdef\0\xEE", 8)},
          Case{"abcdef", 1, std::string("\0\xEE\xEE\xEE\xEE\xEE\xEE\xEE", 8)},
          Case{"abcdef", 0, std::string(8, '\xEE')}, Case{"abcdef", -5, std::string(8, '\xEE')},
          // A size larger than the text writes nothing past
          // the terminator, whatever the buffer's true size.
          Case{"ab", 0x7FFFFFFF, std::string("ab\0\xEE\xEE\xEE\xEE\xEE", 8)}}) {
        SCOPED_TRACE(testing::Message() << c.source << ", " << c.max);
        const GuestAddress dest = sentinel_buffer(8);
        const GuestAddress source = put_guest_string(c.source);
        // The cast sends -5 as 0xFFFFFFFB. The shim must read the word back as signed, or it would
        // take it for a huge size and copy the whole text.
        EXPECT_EQ(call_stdcall("lstrcpynA", {dest, source, static_cast<u32>(c.max)}).eax, dest);
        EXPECT_EQ(read_bytes(dest, 8), c.written);
    }
    const GuestAddress dest = sentinel_buffer(8);
    EXPECT_EQ(call_stdcall("lstrcpynA", {dest, 0, 8}).eax, dest);
    EXPECT_EQ(guest_read8(dest), kSentinel);
    EXPECT_EQ(call_stdcall("lstrcpynA", {0, put_guest_string("ab"), 8}).eax, 0u);
}

TEST_F(Kernel32System, AtomsAreExactNamesFrom0xC000) {
    const u32 first = call_stdcall("GlobalAddAtomA", {put_guest_string("Window")}).eax;
    EXPECT_EQ(first, 0xC000u);
    // Adding a name again gives the atom it already has, but another case makes a new name with
    // the next number.
    EXPECT_EQ(call_stdcall("GlobalAddAtomA", {put_guest_string("Window")}).eax, first);
    EXPECT_EQ(call_stdcall("GlobalAddAtomA", {put_guest_string("WINDOW")}).eax, 0xC001u);
    EXPECT_EQ(call_stdcall("GlobalFindAtomA", {put_guest_string("WINDOW")}).eax, 0xC001u);
    EXPECT_EQ(call_stdcall("GlobalFindAtomA", {put_guest_string("window")}).eax, 0u);
    EXPECT_EQ(call_stdcall("GlobalAddAtomA", {0}).eax, 0u);
    EXPECT_EQ(call_stdcall("GlobalFindAtomA", {0}).eax, 0u);
    // Nothing is ever removed.
    EXPECT_EQ(call_stdcall("GlobalDeleteAtom", {first}).eax, 0u);
    // Deleting answers 0, which means success in Win32, yet the name keeps its atom.
    EXPECT_EQ(call_stdcall("GlobalFindAtomA", {put_guest_string("Window")}).eax, first);
}

TEST_F(Kernel32System, IntegerAtomsNameThemselves) {
    // A small number in place of a name address is an atom in itself and comes back unchanged,
    // without being read as a pointer. 0xC000 is already too large, being the first number given
    // to names.
    EXPECT_EQ(call_stdcall("GlobalAddAtomA", {0x1234}).eax, 0x1234u);
    EXPECT_EQ(call_stdcall("GlobalFindAtomA", {0x1234}).eax, 0x1234u);
    EXPECT_EQ(call_stdcall("GlobalAddAtomA", {0xC000}).eax, 0u);
    // The integer atoms above took no place in the table, so the first real name still gets the
    // first number.
    EXPECT_EQ(call_stdcall("GlobalAddAtomA", {put_guest_string("first")}).eax, 0xC000u);
}

TEST_F(Kernel32System, AtomNamesAreCutToTheBuffer) {
    const u32 atom = call_stdcall("GlobalAddAtomA", {put_guest_string("Palette")}).eax;
    GuestAddress buffer = sentinel_buffer(16);
    EXPECT_EQ(call_stdcall("GlobalGetAtomNameA", {atom, buffer, 16}).eax, 7u);
    EXPECT_EQ(read_guest_string(buffer), "Palette");
    buffer = sentinel_buffer(16);
    // The size counts the terminator and the answer does not: room for 4 gives "Pal" and 3.
    EXPECT_EQ(call_stdcall("GlobalGetAtomNameA", {atom, buffer, 4}).eax, 3u);
    EXPECT_EQ(read_bytes(buffer, 5), std::string("Pal\0\xEE", 5));
    buffer = sentinel_buffer(16);
    EXPECT_EQ(call_stdcall("GlobalGetAtomNameA", {atom, buffer, 0}).eax, 0u);
    EXPECT_EQ(guest_read8(buffer), kSentinel);
    // An atom not in the table writes the empty text.
    EXPECT_EQ(call_stdcall("GlobalGetAtomNameA", {atom + 1, buffer, 16}).eax, 0u);
    EXPECT_EQ(guest_read8(buffer), 0u);
    // An integer atom is not in the table either, so it gets no text form here.
    EXPECT_EQ(call_stdcall("GlobalGetAtomNameA", {0x1234, buffer, 16}).eax, 0u);
}

TEST_F(Kernel32System, AtomTableHolds1024Names) {
    for (u32 i = 0; i < 1024; ++i) {
        const std::string name = "atom" + std::to_string(i);
        // An ASSERT, so that a wrong number stops the loop at once instead of failing for each
        // later name too. The last atom is 0xC000 + 1023 = 0xC3FF.
        ASSERT_EQ(call_stdcall("GlobalAddAtomA", {put_guest_string(name.c_str())}).eax, 0xC000 + i);
    }
    EXPECT_EQ(call_stdcall("GlobalAddAtomA", {put_guest_string("one more")}).eax, 0u);
    // A full table refuses new names but still answers for known ones, so the search has to come
    // before the check for room.
    EXPECT_EQ(call_stdcall("GlobalAddAtomA", {put_guest_string("atom1023")}).eax, 0xC3FFu);
}

TEST_F(Kernel32System, MulDivRoundsHalvesAwayFromZero) {
    struct Case {
        i32 number, numerator, denominator, answer;
    };
    // The product needs 64 bits before the division: 100000 * 100000 is 10000000000, yet divided
    // by 1000 it fits again.
    for (const Case& c : {
             // 7 / 2 is 3.5 and gives 4, and -3.5 gives -4. Thirds go to the nearest whole: 10 / 3
             // gives 3 and 11 / 3 gives 4. A zero denominator answers -1. INT32_MIN times -1 is
             // 2147483648, just one more than an i32 holds, so it answers -1 as well.
             Case{7, 1, 2, 4},
             Case{-7, 1, 2, -4},
             Case{7, 1, -2, -4},
             Case{-7, -1, -2, -4},
             Case{5, 5, 0, -1},
             Case{0, 5, -3, 0},
             Case{10, 1, 3, 3},
             Case{11, 1, 3, 4},
             Case{-11, 1, 3, -4},
             Case{100000, 100000, 1000, 10000000},
             Case{INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX},
             Case{INT32_MIN, 1, INT32_MIN, 1},
             Case{INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN},
             // Quotients past 32 bits answer -1, not their low half.
             Case{INT32_MAX, 4, 1, -1},
             Case{INT32_MIN, -1, 1, -1},
             Case{0x10000, 0x10000, 1, -1},
         }) {
        SCOPED_TRACE(testing::Message() << "MulDiv(" << c.number << ", " << c.numerator << ", "
                                        << c.denominator << ")");
        EXPECT_EQ(static_cast<i32>(call_stdcall("MulDiv", {static_cast<u32>(c.number),
                                                           static_cast<u32>(c.numerator),
                                                           static_cast<u32>(c.denominator)})
                                       .eax),
                  c.answer);
    }
}

TEST_F(Kernel32System, FormatMessageAlwaysTellsTheErrorNumber) {
    GuestAddress buffer = sentinel_buffer(16);
    // The text "Error 5." with its line end is 10 characters, so 11 bytes are the least that will
    // do. With 10 the call fails and writes nothing, unlike atom names, which are cut to fit.
    ShimCall fits = call_stdcall("FormatMessageA", {0x1000, 0, 5, 0, buffer, 11, 0});
    EXPECT_EQ(fits.eax, 10u);
    EXPECT_EQ(fits.last_error, kStaleError);
    EXPECT_EQ(read_bytes(buffer, 12), std::string("Error 5.\r\n\0\xEE", 12));

    buffer = sentinel_buffer(16);
    EXPECT_EQ(call_stdcall("FormatMessageA", {0x1000, 0, 5, 0, buffer, 10, 0}).eax, 0u);
    EXPECT_EQ(guest_read8(buffer), kSentinel);
    EXPECT_EQ(call_stdcall("FormatMessageA", {0x1000, 0, 5, 0, 0, 100, 0}).eax, 0u);

    const GuestAddress where = alloc_guest_buffer(4);
    // Flag 0x100 asks the call to allocate the text. The buffer argument is then the address where
    // the new pointer is stored, and the size may be 0.
    ShimCall allocated = call_stdcall("FormatMessageA", {0x1100, 0, 1234, 0x409, where, 0, 0});
    EXPECT_EQ(allocated.eax, 13u);
    const u32 text = guest_read32(where);
    ASSERT_NE(text, 0u);
    EXPECT_EQ(read_guest_string(text), "Error 1234.\r\n");
    // 13 characters and the terminator. That LocalSize knows the block shows it comes from the
    // local heap, where a guest would expect to free it.
    EXPECT_EQ(call_stdcall("LocalSize", {text}).eax, 14u);
}

TEST_F(Kernel32System, OutputDebugStringAddsTheTagAndNoLineEnd) {
    testing::internal::CaptureStderr();
    call_stdcall("OutputDebugStringA", {put_guest_string("hello\n")});
    call_stdcall("OutputDebugStringA", {put_guest_string("part")});
    call_stdcall("OutputDebugStringA", {0});
    // The tag is put before each call's text, not each line's, and a null text prints the tag
    // alone. The only line end is the one the guest sent.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[guest] hello\n[guest] part[guest] ");
}

TEST_F(Kernel32System, LastErrorShims) {
    EXPECT_EQ(call_stdcall("SetLastError", {183}).eax, 0u);
    // Read directly and not through a second shim call, because the harness puts kStaleError in
    // place before a call. The next line shows this: GetLastError answers kStaleError, not 183.
    EXPECT_EQ(get_last_error(), 183u);
    EXPECT_EQ(call_stdcall("GetLastError", {}).eax, kStaleError);
}

TEST_F(Kernel32System, ConsoleWritesGoToStandardError) {
    const GuestAddress text = put_guest_string("to the console\n");
    const GuestAddress written = alloc_guest_buffer(4);
    testing::internal::CaptureStderr();
    // The count decides how much is written, not the terminator: 8 of the 15 characters go out,
    // and the same 8 is reported back.
    ShimCall r = call_stdcall("WriteConsoleA", {0x12, text, 8, written, 0});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "to the c");
    EXPECT_EQ(r.eax, 1u);
    EXPECT_EQ(guest_read32(written), 8u);
    // The address for the count may be null.
    EXPECT_EQ(call_stdcall("WriteConsoleA", {0x12, text, 0, 0, 0}).eax, 1u);

    // A text that runs out of guest memory is refused, not read.
    ShimCall bad = call_stdcall("WriteConsoleA", {0x12, 0x6F000000, 16, written, 0});
    EXPECT_EQ(bad.eax, 0u);
    EXPECT_EQ(bad.last_error, kNoAccess);
}

TEST_F(Kernel32System, ThereIsNoConsoleToRead) {
    for (const char* name : {"AllocConsole", "FreeConsole"})
        EXPECT_EQ(call_stdcall(name, {}).eax, 1u);
    // Requests that only change a setting report success, while the two questions below fail.
    EXPECT_EQ(call_stdcall("SetConsoleMode", {0x11, 7}).eax, 1u);
    EXPECT_EQ(call_stdcall("SetConsoleCtrlHandler", {0x401000, 1}).eax, 1u);
    for (const char* name : {"GetConsoleMode", "GetNumberOfConsoleInputEvents"}) {
        const GuestAddress out = sentinel_buffer(4);
        ShimCall r = call_stdcall(name, {0x11, out});
        EXPECT_EQ(r.eax, 0u) << name;
        EXPECT_EQ(r.last_error, kStaleError) << name;
        // The call fails, but the result is still cleared from its sentinel to 0, so a guest that
        // ignores the answer finds no events and no mode bits. The last error is left alone, and a
        // null address is accepted.
        EXPECT_EQ(guest_read32(out), 0u) << name;
        EXPECT_EQ(call_stdcall(name, {0x11, 0}).eax, 0u) << name;
    }
}

TEST_F(Kernel32System, PortsAndDevicesAreInvalidHandles) {
    struct Case {
        const char* name;
        u32 words;
    };
    // A stdcall function takes its own arguments off the stack, so the number of words in each row
    // has to match the real function.
    for (const Case& c :
         {Case{"PeekConsoleInputA", 4}, Case{"ReadConsoleInputA", 4},
          Case{"GetOverlappedResult", 4}, Case{"SetupComm", 3}, Case{"PurgeComm", 2},
          Case{"ClearCommBreak", 1}, Case{"SetCommBreak", 1}, Case{"ClearCommError", 3},
          Case{"EscapeCommFunction", 2}, Case{"GetCommMask", 2}, Case{"GetCommModemStatus", 2},
          Case{"GetCommState", 2}, Case{"SetCommState", 2}, Case{"SetCommTimeouts", 2},
          Case{"DeviceIoControl", 8}}) {
        SCOPED_TRACE(c.name);
        // Parentheses matter here: they make c.words zeros, while braces would make a list of the
        // two values. The first word, the handle, is thus 0, and so are the pointers.
        const std::vector<u32> args(c.words, 0);
        ShimCall r = call_stdcall(c.name, args.data(), args.size());
        EXPECT_EQ(r.eax, 0u);
        EXPECT_EQ(r.last_error, kInvalidHandle);
    }
}

}  // namespace
