// File mappings: views mapped into guest memory, their limits, and their
// link to the file.
#include <unistd.h>

#include <cstring>
#include <string>

#include "runtime/guest_memory.h"
#include "runtime/kernel32_file.h"
#include "tests/runtime/kernel32_file_fixture.h"

namespace {

// Drives the file-mapping calls through k32 and checks them from three sides: the returned eax and
// last error, guest memory at the view's address, and the host file read back with slurp. The
// usual path is put to make a host file, an open by its guest path, mapping to turn that handle
// into a mapping, and view to turn the mapping into a guest address. File handle, mapping and view
// each hold the file on their own, so several tests close them early to see what the rest still
// keeps alive.
constexpr u32 kPageReadOnly = 0x02;
constexpr u32 kPageReadWrite = 0x04;
constexpr u32 kMapWrite = 2;
constexpr u32 kMapRead = 4;
constexpr u32 kMapCopy = 1;

class MappingShims : public FileShims {
protected:
    // Only an EXPECT guards the open: after a failure the test goes on with kBad, which mapping
    // takes as a request for paging memory.
    u32 open_rw(const std::string& name) {
        ShimCall c = create(name, kGenericReadWrite, kOpenExisting);
        EXPECT_NE(c.eax, kBad);
        return c.eax;
    }
    // The high half of the size is fixed at 0 and the name is null. Size 0 takes the file's
    // length; with kBad as the file there is no length to take, so a size must be given.
    ShimCall mapping(u32 file, u32 protection, u32 size) {
        return k32("CreateFileMappingA", {file, 0, protection, 0, size, 0});
    }
    // The high half of the offset is fixed at 0. Length 0 maps from the offset to the mapping's
    // end.
    ShimCall view(u32 map, u32 access, u32 offset, u32 length) {
        return k32("MapViewOfFile", {map, access, 0, offset, length});
    }
    std::string pread_all(const std::string& rel) { return slurp(rel); }
};

TEST_F(MappingShims, WritesThroughASharedViewReachTheFileAtOnce) {
    put("Map.Bin", std::string(8192, '.'));
    u32 file = open_rw("C:\\MAP.BIN");
    ShimCall m = mapping(file, kPageReadWrite, 0);
    ASSERT_NE(m.eax, 0u);
    EXPECT_EQ(m.last_error, 0u);
    close(file);  // the mapping keeps its own descriptor
    // Offset 4096 is no multiple of 64 KB and is still accepted, while the address handed back is
    // 64 KB aligned. Length 0 leaves the second 4096 bytes.
    ShimCall v = view(m.eax, kMapWrite, 4096, 0);
    ASSERT_NE(v.eax, 0u);
    EXPECT_EQ(v.eax % 0x10000, 0u);
    EXPECT_EQ(guest_read8(v.eax), '.');
    std::memcpy(guest_ptr(v.eax + 10), "seen", 4);
    // Nothing is flushed or unmapped before this read, so the view must share its pages with the
    // file. View offset 10 is file offset 4106.
    EXPECT_EQ(slurp("Map.Bin").substr(4096 + 10, 4), "seen");
    close(m.eax);
    EXPECT_EQ(guest_read8(v.eax + 10), 's') << "the view outlives its mapping handle";
    EXPECT_EQ(k32("UnmapViewOfFile", {v.eax}).eax, 1u);
    EXPECT_FALSE(guest_range_committed(v.eax, 1));
    ShimCall again = k32("UnmapViewOfFile", {v.eax});
    EXPECT_EQ(again.eax, 0u);
    EXPECT_EQ(again.last_error, 487u);
}

TEST_F(MappingShims, CopyOnWriteViewsLeaveTheFileAlone) {
    put("Ro.Bin", std::string(100, 'r'));
    u32 file = open_read("C:\\RO.BIN");
    ShimCall m = mapping(file, kPageReadOnly, 0);
    ASSERT_NE(m.eax, 0u);
    ShimCall v = view(m.eax, kMapCopy, 0, 0);
    ASSERT_NE(v.eax, 0u);
    guest_write8(v.eax, 'W');
    EXPECT_EQ(guest_read8(v.eax), 'W');
    EXPECT_EQ(slurp("Ro.Bin"), std::string(100, 'r'));
    // This view starts at the byte the first view changed to 'W' and must still read 'r': the copy
    // belongs to one view, not to the mapping.
    ShimCall plain = view(m.eax, kMapRead, 0, 50);
    ASSERT_NE(plain.eax, 0u);
    EXPECT_EQ(guest_read8(plain.eax), 'r');
    close(m.eax);
    close(file);
}

TEST_F(MappingShims, SizesAgainstTheFile) {
    put("Short.Bin", std::string(100, 's'));
    put("Empty.Bin", "");
    u32 file = open_rw("C:\\SHORT.BIN");
    // The handle may write, but a read-only mapping does not grow the file: 200 bytes over a file
    // of 100 is refused.
    ShimCall too_big = mapping(file, kPageReadOnly, 200);
    EXPECT_EQ(too_big.eax, 0u);
    EXPECT_EQ(too_big.last_error, 8u);
    // A read-write mapping extends the file when it is created, from 100 to 300 bytes, before any
    // view exists.
    ShimCall grown = mapping(file, kPageReadWrite, 300);
    ASSERT_NE(grown.eax, 0u);
    EXPECT_EQ(std::filesystem::file_size(game_ + "/Short.Bin"), 300u) << "extended to the size";
    close(grown.eax);
    close(file);

    u32 empty = open_rw("C:\\EMPTY.BIN");
    EXPECT_EQ(mapping(empty, kPageReadOnly, 0).last_error, 1006u);
    close(empty);
    EXPECT_EQ(mapping(kBad, kPageReadWrite, 0).last_error, 1006u) << "paging memory of size 0";
    // The size is valid here, so the error can only come from the handle.
    EXPECT_EQ(mapping(0x1234, kPageReadWrite, 10).last_error, 6u);
}

// A view is never longer than its mapping: the pages past the end of the
// file would kill the host with a bus error when touched.
TEST_F(MappingShims, ViewsStayInsideTheMapping) {
    put("Small.Bin", std::string(0x3000, 'm'));
    u32 file = open_rw("C:\\SMALL.BIN");
    u32 m = mapping(file, kPageReadWrite, 0).eax;
    ASSERT_NE(m, 0u);
    // The mapping is 0x3000 bytes long. 0x1000+0x2000 ends exactly at its end and is mapped;
    // 0x1000+0x2001 is one byte too long. 0x1000+0xFFFFFFFF would wrap to 0xFFF in 32 bits and
    // look as if it fitted. An offset at or past the end gives 6 instead of 5, even with length 0.
    const struct {
        u32 offset;
        u32 length;
        u32 error;  // 0: mapped
    } cases[] = {
        {0, 0x3000, 0},      {0x1000, 0x2000, 0},     {0x2000, 0, 0}, {0, 0x3001, 5},
        {0x1000, 0x2001, 5}, {0x1000, 0xFFFFFFFF, 5}, {0x3000, 1, 6}, {0x5000, 0, 6},
    };
    for (const auto& c : cases) {
        ShimCall v = view(m, kMapWrite, c.offset, c.length);
        SCOPED_TRACE(testing::Message() << std::hex << c.offset << "+" << c.length);
        if (c.error) {
            EXPECT_EQ(v.eax, 0u);
            EXPECT_EQ(v.last_error, c.error);
        } else {
            ASSERT_NE(v.eax, 0u);
            u32 length = c.length ? c.length : 0x3000 - c.offset;
            // Reads the last byte to show that the view reaches its full length: for offset 0x2000
            // and length 0 that is byte 0xFFF of the view.
            EXPECT_EQ(guest_read8(v.eax + length - 1), 'm');
            EXPECT_EQ(k32("UnmapViewOfFile", {v.eax}).eax, 1u);
        }
    }
    EXPECT_EQ(view(0x1234, kMapWrite, 0, 0).last_error, 6u);
    ShimCall ex = k32("MapViewOfFileEx", {m, kMapWrite, 0, 0, 16, 0x50000000});
    EXPECT_NE(ex.eax, 0u);
    close(m);
    close(file);
}

// Cutting a mapped file would make the next touch of a view kill the host
// with a bus error: while a mapping or a view lies over the range, the file
// is not cut, neither by SetEndOfFile nor by a truncating open.
TEST_F(MappingShims, AMappedFileIsNotCutBelowItsViews) {
    put("Map.Bin", std::string(8192, 'm'));
    u32 file = open_rw("C:\\MAP.BIN");
    u32 map = mapping(file, kPageReadWrite, 0).eax;
    ASSERT_NE(map, 0u);
    u32 address = view(map, kMapWrite, 0, 8192).eax;
    ASSERT_NE(address, 0u);
    ASSERT_EQ(k32("CloseHandle", {map}).eax, 1u) << "the view alone keeps the file mapped";

    // SetEndOfFile cuts at the file pointer, so byte 100 would take away nearly all of the 8192
    // mapped bytes.
    ASSERT_EQ(k32("SetFilePointer", {file, 100, 0, 0}).eax, 100u);
    ShimCall c = k32("SetEndOfFile", {file});
    EXPECT_EQ(c.eax, 0u);
    EXPECT_EQ(c.last_error, 1224u);
    for (u32 disposition : {kCreateAlways, kTruncateExisting}) {
        c = create("C:\\MAP.BIN", kGenericWrite, disposition);
        EXPECT_EQ(c.eax, kBad) << disposition;
        EXPECT_EQ(c.last_error, 1224u) << disposition;
    }
    EXPECT_EQ(k32("_lcreat", {gs("C:\\MAP.BIN"), 0}).last_error, 1224u);
    EXPECT_EQ(guest_read8(address + 8191), 'm') << "the view is still whole";

    ASSERT_EQ(k32("SetFilePointer", {file, 16384, 0, 0}).eax, 16384u);
    EXPECT_EQ(k32("SetEndOfFile", {file}).eax, 1u) << "growing cuts no view";
    ASSERT_EQ(k32("UnmapViewOfFile", {address}).eax, 1u);
    ASSERT_EQ(k32("SetFilePointer", {file, 100, 0, 0}).eax, 100u);
    EXPECT_EQ(k32("SetEndOfFile", {file}).eax, 1u) << "without views it may shrink";
    close(file);
    EXPECT_EQ(slurp("Map.Bin").size(), 100u);
}

// A writable mapping needs a handle that may write.
TEST_F(MappingShims, AWritableMappingOfAReadOnlyHandleIsRefused) {
    put("Map.Bin", std::string(100, 'm'));
    u32 file = open_read("C:\\MAP.BIN");
    // The size is above the file's 100 bytes on purpose: if the file were extended before access
    // is checked, it would end up 200 bytes long.
    ShimCall c = mapping(file, kPageReadWrite, 200);
    EXPECT_EQ(c.eax, 0u);
    EXPECT_EQ(c.last_error, 5u);
    close(file);
    EXPECT_EQ(slurp("Map.Bin").size(), 100u) << "not grown";
}

// A read-only view's host pages cannot be written: a shim asked to write
// into one answers 998 instead of faulting the host.
TEST_F(MappingShims, ShimsDoNotWriteIntoAReadOnlyView) {
    put("Ro.Bin", std::string(100, 'r'));
    put("Src.Bin", std::string(50, 's'));
    u32 file = open_read("C:\\RO.BIN");
    u32 m = mapping(file, kPageReadOnly, 0).eax;
    ASSERT_NE(m, 0u);
    u32 v = view(m, kMapRead, 0, 0).eax;
    ASSERT_NE(v, 0u);
    u32 src = open_read("C:\\SRC.BIN");
    u32 count = scratch_alloc(4);
    // The source holds 50 bytes and 10 are asked for, so only the destination can make this read
    // fail.
    ShimCall r = k32("ReadFile", {src, v, 10, count, 0});
    EXPECT_EQ(r.eax, 0u);
    EXPECT_EQ(r.last_error, 998u);
    EXPECT_EQ(guest_read8(v), 'r');
    EXPECT_EQ(k32("UnmapViewOfFile", {v}).eax, 1u);
    close(src);
    close(m);
    close(file);
}

TEST_F(MappingShims, PagingMemoryViewsAreZeroedAndNotShared) {
    u32 m = mapping(kBad, kPageReadWrite, 0x20000).eax;
    ASSERT_NE(m, 0u);
    // Both views come from one mapping, yet each gets its own zeroed memory, so the write through
    // a does not show in b.
    u32 a = view(m, kMapWrite, 0, 0).eax, b = view(m, kMapWrite, 0, 0).eax;
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    EXPECT_EQ(guest_read32(a + 0x1FFFC), 0u);
    guest_write32(a, 0xABCD);
    EXPECT_EQ(guest_read32(b), 0u);
    close(m);
}

TEST_F(MappingShims, AFullViewTableRefusesRatherThanLeaks) {
    u32 m = mapping(kBad, kPageReadWrite, 0x1000).eax;
    u32 first = 0;
    // The table holds 64 views. The loop needs it empty at the start: a view left over would make
    // it fail before i reaches 63.
    for (int i = 0; i < 64; ++i) {
        ShimCall v = view(m, kMapWrite, 0, 0);
        ASSERT_NE(v.eax, 0u) << i;
        if (i == 0) first = v.eax;
    }
    u32 regions = guest_region_count();
    ShimCall extra = view(m, kMapWrite, 0, 0);
    EXPECT_EQ(extra.eax, 0u);
    EXPECT_EQ(extra.last_error, 8u);
    // The refused call must give back any guest region it took on the way, so the count stays as
    // it was with 64 views.
    EXPECT_EQ(guest_region_count(), regions);
    EXPECT_EQ(k32("UnmapViewOfFile", {first}).eax, 1u);
    EXPECT_NE(view(m, kMapWrite, 0, 0).eax, 0u);
    close(m);
}

TEST_F(MappingShims, MemoryFileFromBytes) {
    u32 m = mapping_from_bytes("hello", 5);
    ASSERT_NE(m, 0u);
    u32 v = view(m, kMapWrite, 0, 0).eax;
    ASSERT_NE(v, 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(guest_ptr(v)), 5), "hello");
    // Unlike an empty file given to CreateFileMappingA, zero bytes from a null pointer still make
    // a mapping that can be viewed.
    u32 empty = mapping_from_bytes(nullptr, 0);
    EXPECT_NE(empty, 0u);
    EXPECT_NE(view(empty, kMapWrite, 0, 0).eax, 0u);
}

}  // namespace
