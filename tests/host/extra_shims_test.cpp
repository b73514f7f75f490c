// The host's extra shim table: its place before the boot tables, and its
// shims through their thunks.
#include "host/extra_shims.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/advapi32_registry.h"
#include "runtime/boot_tables.h"
#include "runtime/guest_memory.h"
#include "runtime/kernel32_runtime.h"
#include "tests/support/shim_harness.h"

namespace {

// The pseudo handle that Windows uses for the calling process, so no real process handle is
// needed.
constexpr u32 kPseudoProcess = 0xFFFFFFFF;
// With this option DuplicateHandle ignores the access argument, which is why the test can pass 0
// there.
constexpr u32 kDuplicateSameAccess = 2;

class ExtraShims : public testing::Test {
protected:
    // The start-up order of the host: the extra table, then the boot tables.
    void SetUp() override {
        // Thunks are handed out in the order of registration, so this call must come first for the
        // extra shims to get the lowest addresses.
        register_extra_shims();
        shim_register_all();
    }

    // Keeps only eax. Tests that also look at the last error, the stack or the registers use the
    // harness calls directly.
    static u32 stdcall(const char* name, std::initializer_list<u32> args) {
        return run_stdcall(name, args).eax;
    }
};

TEST_F(ExtraShims, TakeTheFirst26ThunksAndTheBootTablesFollow) {
    u32 count = 0;
    while (extra_shim_table[count].name) ++count;
    // The table ends at a null name, and the number of rows before it must agree with the
    // constant.
    ASSERT_EQ(count, kExtraShimCount);
    for (u32 i = 0; i < count; ++i) {
        const ShimEntry* e = shim_entry(i);
        ASSERT_NE(e, nullptr);
        EXPECT_STREQ(e->name, extra_shim_table[i].name);
        EXPECT_EQ(e->thunk, 0x7F000000u + 16 * i);
    }
    EXPECT_EQ(shim_thunk_by_name("VkKeyScanA"), 0x7F000000u);
    // Thunks lie 16 bytes apart. The last extra shim is entry 25, and 25 * 16 is 400, or 0x190.
    // The first boot shim is entry 26, at 0x1A0.
    EXPECT_EQ(shim_thunk_by_name("DdeUninitialize"), 0x7F000190u);
    EXPECT_EQ(shim_thunk_by_name("GlobalAddAtomA"), 0x7F0001A0u);
    ASSERT_NE(shim_entry(26), nullptr);
    EXPECT_STREQ(shim_entry(26)->name, "GlobalAddAtomA");
}

TEST_F(ExtraShims, VkKeyScanFollowsTheUnitedStatesKeyboard) {
    struct Case {
        u32 ch;
        u32 answer;
    };
    // The low byte of an answer is the virtual key and 0x100 means Shift: 'a' gives 0x41 and 'A'
    // gives 0x141, while ')' is Shift with the '0' key, 0x130. A character without a key gives -1
    // across all 32 bits, not just the low 16.
    const Case cases[] = {
        {'a', 0x41},
        {'z', 0x5A},
        {'A', 0x141},
        {'Z', 0x15A},
        {'0', 0x30},
        {'9', 0x39},
        {8, 8},
        {9, 9},
        {27, 27},
        {' ', 0x20},
        {'\n', 13},
        {'\r', 13},
        {')', 0x130},
        {'!', 0x131},
        {'@', 0x132},
        {'(', 0x139},
        {';', 0xBA},
        {'=', 0xBB},
        {',', 0xBC},
        {'-', 0xBD},
        {'.', 0xBE},
        {'/', 0xBF},
        {'`', 0xC0},
        {':', 0x1BA},
        {'+', 0x1BB},
        {'<', 0x1BC},
        {'_', 0x1BD},
        {'>', 0x1BE},
        {'?', 0x1BF},
        {'~', 0x1C0},
        {'[', 0xDB},
        {'\\', 0xDC},
        {']', 0xDD},
        {'\'', 0xDE},
        {'{', 0x1DB},
        {'|', 0x1DC},
        {'}', 0x1DD},
        {'"', 0x1DE},
        {0, 0xFFFFFFFF},
        {1, 0xFFFFFFFF},
        {11, 0xFFFFFFFF},
        {31, 0xFFFFFFFF},
        {0x7F, 0xFFFFFFFF},
        {0xE9, 0xFFFFFFFF},
        {0xFF, 0xFFFFFFFF},
        // Only the low byte is the character.
        {0x1261, 0x41},
        {0xFFFFFF00, 0xFFFFFFFF},
    };
    for (const Case& c : cases) EXPECT_EQ(stdcall("VkKeyScanA", {c.ch}), c.answer) << c.ch;
}

TEST_F(ExtraShims, StragglersAndDdeAnswerTheirFixedValues) {
    struct Case {
        const char* name;
        u32 args;
        u32 answer;
    };
    const Case cases[] = {
        {"GetPriorityClass", 1, 32}, {"GetThreadContext", 2, 0},     {"TerminateThread", 2, 1},
        {"RegQueryValueA", 4, 2},    {"DdeNameService", 4, 1},       {"DdeConnect", 4, 0},
        {"DdeDisconnect", 1, 1},     {"DdeClientTransaction", 8, 0}, {"DdeUnaccessData", 1, 1},
        {"DdeQueryStringA", 5, 0},   {"DdeUninitialize", 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each argument is zero, so args only says how many words the shim is given;
        // DdeClientTransaction gets eight.
        const std::vector<u32> args(c.args, 0);
        const ShimCall r = call_stdcall(c.name, args.data(), args.size());
        EXPECT_EQ(r.eax, c.answer);
        // These shims leave the last error as it was, even those whose answer means failure.
        EXPECT_EQ(r.last_error, kStaleError);
    }
}

TEST_F(ExtraShims, DdeHandsOutItsFewValues) {
    // The instance number comes back through the pointer while the answer 0 means success. The
    // call with a null pointer must succeed too, without a write.
    const GuestAddress instance = put_guest_word();
    EXPECT_EQ(stdcall("DdeInitializeA", {instance, 0x00401000, 0, 0}), 0u);
    EXPECT_EQ(guest_read32(instance), 1u);
    EXPECT_EQ(stdcall("DdeInitializeA", {0, 0, 0, 0}), 0u);

    // String handles count up from 0x1000 whatever the text is, so the expected values depend on
    // the order of these two calls.
    EXPECT_EQ(stdcall("DdeCreateStringHandleA", {1, put_guest_string("Service"), 1004}), 0x1000u);
    EXPECT_EQ(stdcall("DdeCreateStringHandleA", {1, put_guest_string("Topic"), 1004}), 0x1001u);

    const GuestAddress size = put_guest_word();
    EXPECT_EQ(stdcall("DdeAccessData", {0x1234, size}), 0u);
    EXPECT_EQ(guest_read32(size), 0u);
    // The size pointer may be null; the answer stays 0, meaning no data.
    EXPECT_EQ(stdcall("DdeAccessData", {0x1234, 0}), 0u);

    // The buffer of 5 bytes has room for "keep" and its end, so finding the text unchanged shows
    // that the shim wrote nothing into it.
    const GuestAddress text = put_guest_string("keep");
    EXPECT_EQ(stdcall("DdeQueryStringA", {1, 0x1000, text, 5, 1004}), 0u);
    EXPECT_EQ(read_guest_string(text), "keep");
}

TEST_F(ExtraShims, IpxLibraryStubsAreCdecl) {
    // Picks the ten IPX stubs by their place in the table. Moving rows there means changing these
    // bounds, and the check of the name prefix catches a mismatch.
    for (u32 i = 6; i < 16; ++i) {
        const char* name = extra_shim_table[i].name;
        SCOPED_TRACE(name);
        ASSERT_EQ(std::string(name).rfind("_IPX_", 0), 0u);
        const ShimCall c = run_shim(name, {0x1111, 0x2222, 0x3333});
        EXPECT_EQ(c.eax, 0u);
        // A cdecl function leaves its arguments for the caller to pop. If a stub popped these
        // three itself, the caller's stack would end up 12 bytes off.
        EXPECT_TRUE(pops_cdecl(c));
        EXPECT_TRUE(c.regs_kept);
    }
}

TEST_F(ExtraShims, RegQueryValueFindsNothingEvenWhereTheRegistryHasAValue) {
    const GuestAddress text = put_guest_string("default");
    ASSERT_EQ(stdcall("RegSetValueExA", {kHkeyCurrentUser, 0, 0, kRegSz, text, 8}), 0u);
    const GuestAddress size = put_guest_word(64);
    // With a null data pointer the call only reports the size: 8, for the seven letters of
    // "default" and the closing null. This proves that the value exists.
    ASSERT_EQ(stdcall("RegQueryValueExA", {kHkeyCurrentUser, 0, 0, 0, 0, size}), 0u);
    EXPECT_EQ(guest_read32(size), 8u);
    const GuestAddress data = alloc_guest_buffer(64);
    // The default value was just found through RegQueryValueExA, so the answer 2, file not found,
    // comes from this shim and not from an empty registry.
    EXPECT_EQ(stdcall("RegQueryValueA", {kHkeyCurrentUser, 0, data, size}), 2u);
    EXPECT_EQ(read_guest_string(data), "");
}

// A duplicate is a handle of its own on the same object: closing the
// source leaves it usable.
TEST_F(ExtraShims, DuplicateHandleGivesASecondHandleOnTheObject) {
    // A manual-reset event that starts unsignalled, so the wait below can succeed only if SetEvent
    // reached the object.
    const u32 event = stdcall("CreateEventA", {0, 1, 0, 0});
    ASSERT_NE(event, 0u);
    const GuestAddress out = put_guest_word();
    ASSERT_EQ(stdcall("DuplicateHandle",
                      {kPseudoProcess, event, kPseudoProcess, out, 0, 0, kDuplicateSameAccess}),
              1u);
    const u32 duplicate = guest_read32(out);
    EXPECT_NE(duplicate, 0u);
    EXPECT_NE(duplicate, event);
    EXPECT_EQ(stdcall("CloseHandle", {event}), 1u);
    EXPECT_EQ(stdcall("SetEvent", {duplicate}), 1u);
    // A timeout of 0 makes this a test of the state without blocking; 0 means signalled. The
    // source handle is closed by now, so the duplicate alone keeps the event alive.
    EXPECT_EQ(stdcall("WaitForSingleObject", {duplicate, 0}), 0u);
    EXPECT_EQ(stdcall("CloseHandle", {duplicate}), 1u);
}

}  // namespace
