// The mmio shims on RIFF files made here: opening from the game folder and
// from the game's memory, the chunk walk, reads, seeks, the buffer view and
// malformed chunk sizes.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "runtime/drives.h"
#include "runtime/guest_access.h"
#include "runtime/guest_memory.h"
#include "runtime/kernel32_runtime.h"
#include "tests/support/shim_harness.h"
#include "tests/winui/riff_fixture.h"
#include "winui/winmm.h"

namespace {

using namespace riff_fixture;

// FOURCCs are little-endian: the first character is the lowest byte, so "WAVE" (57 41 56 45 in the
// file) reads as 0x45564157.
constexpr u32 kFourccWave = 0x45564157;
constexpr u32 kFourccFmt = 0x20746D66;
constexpr u32 kFourccData = 0x61746164;
constexpr u32 kReadWrite = 2;
constexpr u32 kSeekSet = 0, kSeekCur = 1, kSeekEnd = 2;
// Read, seek and write report failure as -1 in eax, while the descend, ascend and info calls
// answer an error code, with 0 for success.
constexpr u32 kFail = 0xFFFFFFFF;

class Mmio : public testing::Test {
protected:
    void SetUp() override {
        harness_register(winmm_table);
        // mkdtemp fills in the X's in place, so the pattern must be a writable array. Each test
        // gets a folder of its own.
        char pattern[] = "/tmp/mmio-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        drive_set('C', folder_.c_str());
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    // The temporary stream closes at the end of its statement, so the bytes are on disk before
    // mmioOpenA runs. The host file is t.wav and the guest asks for T.WAV, so the lookup has to
    // ignore case. A second open in one test overwrites the same file.
    u32 open(const std::string& bytes, u32 flags = 0, GuestAddress info = 0) {
        std::ofstream(folder_ + "/t.wav", std::ios::binary) << bytes;
        return call("mmioOpenA", {put_guest_string("C:\\T.WAV"), info, flags});
    }
    // Beyond returning eax, this checks that the shim pops exactly the arguments passed, so a
    // wrong stdcall count fails in whichever test makes the call.
    static u32 call(const char* name, std::initializer_list<u32> args) {
        ShimCall c = run_shim(name, args);
        EXPECT_TRUE(pops_stdcall(c, static_cast<u32>(args.size()))) << name;
        return c.eax;
    }
    // An MMCKINFO asking for id and type.
    static GuestAddress want(u32 id, u32 type = 0) {
        // The record is five 32-bit fields: id at 0, size at 4, form type at 8, data offset at 12
        // and flags at 16. Descend fills in what it finds over the request.
        GuestAddress ck = alloc_guest_buffer(20);
        guest_put<u32>(ck, id);
        guest_put<u32>(ck + 8, type);
        return ck;
    }
    static u32 field(GuestAddress record, u32 offset) {
        u32 v = 0;
        guest_get(record + offset, &v);
        return v;
    }
    // A seek of 0 from the current place moves nothing and answers the offset.
    static u32 position(u32 h) { return call("mmioSeek", {h, 0, kSeekCur}); }

    std::string folder_;
};

TEST_F(Mmio, StringToFourccPadsAndRaises) {
    // Short strings are padded with spaces and long ones cut at four characters. Flag 0x10 raises
    // letters only: "a1" becomes 'A' '1' and two spaces, 41 31 20 20, which reads as 0x20203141.
    const struct {
        const char* text;  // null: no string at all
        u32 flags;
        u32 fourcc;
    } cases[] = {{"wave", 0x10, kFourccWave}, {"fmt", 0, kFourccFmt},    {"", 0, 0x20202020},
                 {nullptr, 0, 0x20202020},    {"RIFFX", 0, kFourccRiff}, {"a1", 0x10, 0x20203141}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        EXPECT_EQ(call("mmioStringToFOURCCA", {c.text ? put_guest_string(c.text) : 0, c.flags}),
                  c.fourcc);
    }
}

TEST_F(Mmio, WritableOpensAreRefusedEvenWhenTheFileExists) {
    const GuestAddress info = alloc_guest_buffer(72);
    // The file is written before the open, so the refusal comes from the read-write flag and not
    // from a missing file. Offset 12 of the MMIOINFO is its error field.
    EXPECT_EQ(open(wave(1, 22050, 16, "ab"), kReadWrite, info), 0u);
    EXPECT_EQ(field(info, 12), kMmioErrCannotOpen);
    EXPECT_EQ(call("mmioOpenA", {put_guest_string("C:\\NONE.WAV"), info, 0}), 0u);
    EXPECT_EQ(field(info, 12), kMmioErrCannotOpen);
    // The same record still holds the earlier error, so the 0 read below shows that a successful
    // open clears it.
    EXPECT_NE(open(wave(1, 22050, 16, "ab"), 0, info), 0u);
    EXPECT_EQ(field(info, 12), 0u);
}

TEST_F(Mmio, DescendIntoAWaveReadsExactlyItsSamples) {
    const std::string samples = sine16(50, 22050, 441);
    const u32 h = open(wave(1, 22050, 16, samples));
    ASSERT_NE(h, 0u);
    const GuestAddress riff = want(0, kFourccWave);
    // Finding a RIFF chunk matches on the form type, so the id asked for may be 0 and is filled
    // in. The data offset is 8, after id and size, but the position is 12 because the form type
    // has been read too.
    ASSERT_EQ(call("mmioDescend", {h, riff, 0, kMmioFindRiff}), 0u);
    EXPECT_EQ(field(riff, 0), kFourccRiff);
    EXPECT_EQ(field(riff, 12), 8u);
    EXPECT_EQ(position(h), 12u);

    const GuestAddress fmt = want(kFourccFmt);
    ASSERT_EQ(call("mmioDescend", {h, fmt, riff, kMmioFindChunk}), 0u);
    EXPECT_EQ(field(fmt, 4), 16u);
    const GuestAddress format = alloc_guest_buffer(16);
    EXPECT_EQ(call("mmioRead", {h, format, 16}), 16u);
    EXPECT_EQ(guest_read16(format + 2), 1u);
    // The fmt data starts at 20 and holds 16 bytes, so the ascend leaves the position at 36. The
    // data chunk's header lies there, which puts its samples at 44.
    EXPECT_EQ(call("mmioAscend", {h, fmt, 0}), 0u);

    const GuestAddress data = want(kFourccData);
    ASSERT_EQ(call("mmioDescend", {h, data, riff, kMmioFindChunk}), 0u);
    EXPECT_EQ(field(data, 4), samples.size());
    EXPECT_EQ(field(data, 12), 44u);
    const GuestAddress out = alloc_guest_buffer(200);
    EXPECT_EQ(call("mmioRead", {h, out, field(data, 4)}), samples.size());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(guest_ptr(out)), samples.size()), samples);
    // At the end of the file a read answers 0 bytes, not a failure.
    EXPECT_EQ(call("mmioRead", {h, out, 10}), 0u);
    // A chunk that is not there, within the parent: not found, past the rest.
    EXPECT_EQ(call("mmioDescend", {h, want(0x4B4E554A), riff, kMmioFindChunk}),
              kMmioErrChunkNotFound);
    EXPECT_EQ(call("mmioClose", {h, 0}), 0u);
}

TEST_F(Mmio, OddChunksCarryAPadByte) {
    const std::string file = chunk("odd ", "xyz") + chunk("next", "12");
    const u32 h = open(file);
    const GuestAddress ck = want(0);
    // With no find flag, descend takes whichever chunk starts at the position.
    ASSERT_EQ(call("mmioDescend", {h, ck, 0, 0}), 0u);
    EXPECT_EQ(field(ck, 4), 3u);
    // The size stays 3 as stored, but the ascend rounds up to an even offset: 8 + 3 = 11 becomes
    // 12.
    EXPECT_EQ(call("mmioAscend", {h, ck, 0}), 0u);
    EXPECT_EQ(position(h), 12u);
    call("mmioSeek", {h, 0, kSeekSet});
    // The id spells "next". The search has to skip the pad byte as well, or it would look for a
    // header at 11; the right one is at 12, with data at 20.
    const GuestAddress next = want(0x7478656E);
    ASSERT_EQ(call("mmioDescend", {h, next, 0, kMmioFindChunk}), 0u);
    EXPECT_EQ(field(next, 12), 20u);
}

TEST_F(Mmio, SeeksStayInsideTheFileAndReadsTakeWhatIsLeft) {
    // An 8-byte header and 92 bytes of data make a file of 100.
    const std::string file = chunk("abcd", std::string(92, 'q'));
    const u32 h = open(file);
    EXPECT_EQ(call("mmioSeek", {h, 0, kSeekEnd}), 100u);
    EXPECT_EQ(call("mmioSeek", {h, 10, kSeekSet}), 10u);
    EXPECT_EQ(call("mmioSeek", {h, 1, kSeekEnd}), kFail);
    // From 10, a step of -11 would land at -1. A refused seek leaves the position where it was, as
    // the next check shows.
    EXPECT_EQ(call("mmioSeek", {h, static_cast<u32>(-11), kSeekCur}), kFail);
    EXPECT_EQ(position(h), 10u);
    // The huge count is cut to the 90 bytes left after position 10 before anything is copied, so
    // the 100-byte buffer is enough.
    EXPECT_EQ(call("mmioRead", {h, alloc_guest_buffer(100), kFail}), 90u);
    EXPECT_EQ(call("mmioWrite", {h, alloc_guest_buffer(4), 4}), kFail);
    // A read into memory that is not there fails and keeps the position.
    call("mmioSeek", {h, 0, kSeekSet});
    EXPECT_EQ(call("mmioRead", {h, 0x1000, 4}), kFail);
    EXPECT_EQ(position(h), 0u);
}

TEST_F(Mmio, HandlesOfOtherKindsAndClosedOnesAreInvalid) {
    const u32 h = open(chunk("abcd", "12"));
    EXPECT_EQ(call("mmioClose", {h, 0}), 0u);
    EXPECT_EQ(call("mmioClose", {h, 0}), 1u);
    const u32 event = event_create(nullptr, true);
    const GuestAddress ck = want(0);
    // Three ways to be invalid: a closed handle, a live handle of another kind, and 0. The event
    // shows that being a valid handle is not enough.
    for (u32 bad : {h, event, 0u}) {
        EXPECT_EQ(call("mmioRead", {bad, alloc_guest_buffer(4), 4}), kFail);
        EXPECT_EQ(call("mmioSeek", {bad, 0, kSeekSet}), kFail);
        EXPECT_EQ(call("mmioDescend", {bad, ck, 0, 0}), 1u);
        EXPECT_EQ(call("mmioAscend", {bad, ck, 0}), 1u);
        EXPECT_EQ(call("mmioGetInfo", {bad, alloc_guest_buffer(72), 0}), 1u);
        EXPECT_EQ(call("mmioSetInfo", {bad, alloc_guest_buffer(72), 0}), 1u);
        EXPECT_EQ(call("mmioAdvance", {bad, 0, 0}), 1u);
        EXPECT_EQ(call("mmioClose", {bad, 0}), 1u);
    }
}

TEST_F(Mmio, AMemoryFileReadsTheGamesBytesAndLeavesThemAlone) {
    std::string bytes(100, '\0');
    for (int i = 0; i < 100; ++i) bytes[i] = static_cast<char>(i);
    void* block = guest_heap_alloc(100, false);
    std::memcpy(block, bytes.data(), 100);
    const GuestAddress info = alloc_guest_buffer(72);
    // For a memory file the record carries the FOURCC at 4, the length at 20 and the guest address
    // at 24; the name is 0.
    guest_put<u32>(info + 4, kFourccMem);
    guest_put<u32>(info + 20, 100);
    guest_put<u32>(info + 24, to_guest(block));
    // A stale 99 in the error field makes the 0 after the open prove that it was written.
    guest_put<u32>(info + 12, 99);
    // Read-write is accepted here, though the same flag is refused for a file on disk.
    const u32 h = call("mmioOpenA", {0, info, kReadWrite});
    ASSERT_NE(h, 0u);
    EXPECT_EQ(field(info, 12), 0u);
    const GuestAddress out = alloc_guest_buffer(100);
    EXPECT_EQ(call("mmioRead", {h, out, 200}), 100u);
    EXPECT_EQ(std::memcmp(guest_ptr(out), bytes.data(), 100), 0);
    EXPECT_EQ(call("mmioClose", {h, 0}), 0u);
    // Closing the handle must not free the block: it still belongs to the caller, which frees it
    // below.
    EXPECT_TRUE(is_heap_block(block));
    EXPECT_EQ(std::memcmp(block, bytes.data(), 100), 0);
    guest_heap_free(block);
}

TEST_F(Mmio, TheWholeFileIsOneBuffer) {
    const u32 h = open(chunk("abcd", std::string(12, 'z')));
    // The sentinel fill makes each field checked below one that mmioGetInfo must have written.
    const GuestAddress info = sentinel_buffer(72);
    call("mmioSeek", {h, 8, kSeekSet});
    ASSERT_EQ(call("mmioGetInfo", {h, info, 0}), 0u);
    const GuestAddress base = field(info, 24);
    EXPECT_EQ(field(info, 0), 0u);
    EXPECT_EQ(field(info, 20), 20u);
    // The next pointer is the buffer's base plus the position, 8 here. Both end pointers sit at
    // base + 20, the file's size.
    EXPECT_EQ(field(info, 28), base + 8);
    EXPECT_EQ(field(info, 32), base + 20);
    EXPECT_EQ(field(info, 36), base + 20);
    EXPECT_EQ(field(info, 44), 20u);
    EXPECT_EQ(field(info, 68), h);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(guest_ptr(base)), 4), "abcd");

    // Position and next pointer are tied both ways: storing base + 14 and calling mmioSetInfo
    // moves the file to 14. A pointer beyond the buffer is brought back to its end by mmioAdvance,
    // which also corrects the record.
    guest_put<u32>(info + 28, base + 14);
    EXPECT_EQ(call("mmioSetInfo", {h, info, 0}), 0u);
    EXPECT_EQ(position(h), 14u);
    guest_put<u32>(info + 28, base + 500);
    EXPECT_EQ(call("mmioAdvance", {h, info, 0}), 0u);
    EXPECT_EQ(position(h), 20u);
    EXPECT_EQ(field(info, 28), base + 20);
    EXPECT_EQ(call("mmioSetBuffer", {h, 0, 0, 0}), 0u);
}

// Sizes that wrap a 32-bit sum or run past the file end the walk and keep
// the position inside the file, so the next read cannot run past it.
TEST_F(Mmio, MalformedChunkSizesEndTheWalkInsideTheFile) {
    // In 32 bits, 8 + 0xFFFFFFF8 is 0, the same chunk again. In the second case the bad chunk
    // starts at 12, and 20 + 0xFFFFFFEC is also 0, the chunk before it. Either would loop forever.
    const struct {
        const char* what;
        std::string file;
    } cases[] = {
        {"size that wraps to the same chunk", chunk("junk", "abcdefgh", 0xFFFFFFF8)},
        {"size that wraps to an earlier chunk",
         chunk("aaaa", "1234") + chunk("junk", "abcdefgh", 0xFFFFFFEC)},
        {"size past the end", chunk("junk", "abcd", 1000)},
        {"odd size at the top", chunk("junk", "abcd", 0xFFFFFFFF)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const u32 h = open(c.file);
        ASSERT_NE(h, 0u);
        // No case holds a data chunk, so the walk has to get past the bad size or stop at it.
        EXPECT_EQ(call("mmioDescend", {h, want(kFourccData), 0, kMmioFindChunk}),
                  kMmioErrChunkNotFound);
        EXPECT_LE(position(h), c.file.size());
        EXPECT_EQ(call("mmioRead", {h, alloc_guest_buffer(64), 64}), c.file.size() - position(h));
        // An ascend from a chunk whose end lies past the file stops at its end.
        const GuestAddress ck = want(0);
        guest_put<u32>(ck + 4, 0xFFFFFFFF);
        guest_put<u32>(ck + 12, 0xFFFFFFF0);
        EXPECT_EQ(call("mmioAscend", {h, ck, 0}), 0u);
        EXPECT_EQ(position(h), c.file.size());
        EXPECT_EQ(call("mmioRead", {h, alloc_guest_buffer(64), 64}), 0u);
        call("mmioClose", {h, 0});
    }
}

TEST(RiffDescend, ParentEndsBoundTheWalk) {
    const std::string file = chunk("aaaa", "1234") + chunk("bbbb", "5678");
    const u8* bytes = reinterpret_cast<const u8*>(file.data());
    u32 position = 0;
    RiffChunk found;
    // With a parent end of 12 the second chunk's header lies outside, so the walk stops there,
    // although the file goes on to 24.
    EXPECT_FALSE(riff_descend(bytes, 24, &position, 12, kMmioFindChunk, 0x62626262, 0, &found));
    EXPECT_EQ(position, 12u);
    position = 0;
    EXPECT_TRUE(
        riff_descend(bytes, 24, &position, 1ull << 40, kMmioFindChunk, 0x62626262, 0, &found));
    EXPECT_EQ(found.data_offset, 20u);
    EXPECT_EQ(position, 20u);
    // A start already past the end finds nothing and stays.
    position = 22;
    EXPECT_FALSE(riff_descend(bytes, 24, &position, 24, 0, 0, 0, &found));
    EXPECT_EQ(position, 22u);
}

}  // namespace
