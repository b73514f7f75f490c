// winmm multimedia files: read-only RIFF files, read whole into guest memory
// at open (or a block of the game's own memory), so every later call is
// arithmetic on one byte range.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "runtime/drives.h"
#include "runtime/guest_access.h"
#include "runtime/guest_memory.h"
#include "runtime/handles.h"
#include "winui/winmm.h"

namespace {

constexpr u32 kMmioToUpper = 0x10;
constexpr u32 kMmioWrite = 1;
constexpr u32 kMmioReadWrite = 2;
constexpr u32 kMmioCreate = 0x1000;
constexpr u32 kMmsyserrInvalParam = 11;
// Bounds both the guest's file name and the host path it is turned into.
constexpr u32 kHostPathSize = 1024;

// MMIOINFO and MMCKINFO offsets.
constexpr u32 kInfoSize = 72;
constexpr u32 kInfoIoProc = 4;
constexpr u32 kInfoErrorRet = 12;
constexpr u32 kInfoBufferLength = 20;
constexpr u32 kInfoBuffer = 24;
constexpr u32 kInfoNext = 28;
constexpr u32 kInfoEndRead = 32;
constexpr u32 kInfoEndWrite = 36;
constexpr u32 kInfoBufOffset = 40;
constexpr u32 kInfoDiskOffset = 44;
constexpr u32 kInfoHandle = 68;
// Five 32-bit fields: id, size, form type, data offset, flags. The first four follow the order of
// RiffChunk, so fields[1] is the size and fields[3] the data offset.
constexpr u32 kChunkSize = 20;

// Data and size stay as set at open; later calls move only position. Since position stays within
// size, size - position cannot wrap. owns_data is 1 for a heap block filled from disk and 0 for
// the game's own memory.
struct MmioFile {
    GuestAddress data;  // the file's bytes, or the game's block
    u32 size;
    u32 position;  // never beyond size
    u32 owns_data;
};

// Built byte by byte, so p needs no alignment, but four bytes must be readable. The bytes 52 49 46
// 46 give 0x46464952, which is kFourccRiff.
u32 le32(const u8* p) {
    return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
           static_cast<u32>(p[3]) << 24;
}

// The handle destructor, also called directly when no handle could be made. A memory file's block
// belongs to the game and is left alone.
void free_mmio_file(void* object) {
    auto* file = static_cast<MmioFile*>(object);
    if (file->owns_data) guest_heap_free(guest_ptr(file->data));
    delete file;
}

MmioFile* mmio_file(u32 handle) { return static_cast<MmioFile*>(handle_get(handle, kHandleMmio)); }

// The file's bytes; null only when a memory file's block has gone.
const u8* file_bytes(const MmioFile* file) {
    // An empty file has no bytes to span, yet callers take null as failure, so it gets a non-null
    // pointer that is not read through.
    if (file->size == 0) return reinterpret_cast<const u8*>("");
    return guest_span(file->data, file->size);
}

// Takes ownership of file: when no handle is to be had it is freed here and 0 is returned, so the
// caller must not use it afterwards. The destructor is registered before the handle exists.
u32 open_handle(MmioFile* file) {
    handle_set_destructor(kHandleMmio, free_mmio_file);
    const u32 handle = handle_alloc(kHandleMmio, file);
    if (!handle) free_mmio_file(file);
    return handle;
}

// Reads the host file whole into a new guest heap block, one byte longer.
MmioFile* read_disk_file(const char* host_path) {
    const int fd = ::open(host_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    MmioFile* file = nullptr;
    const off_t length = ::lseek(fd, 0, SEEK_END);
    // The upper limit keeps size + 1 from wrapping to 0 in the allocation below.
    if (length >= 0 && length < 0xFFFFFFFF && ::lseek(fd, 0, SEEK_SET) == 0) {
        const u32 size = static_cast<u32>(length);
        // The extra byte gives even an empty file a real block, so a file of 0 bytes opens instead
        // of failing.
        u8* block = static_cast<u8*>(guest_heap_alloc(size + 1, true));
        u32 got = 0;
        while (block && got < size) {
            const ssize_t n = ::read(fd, block + got, size - got);
            if (n < 0 && errno == EINTR) continue;
            // An error, or an end of file before size bytes, leaves got short. The open then fails
            // as a whole and no partly filled file gets out.
            if (n <= 0) break;
            got += static_cast<u32>(n);
        }
        if (block && got == size)
            file = new MmioFile{to_guest(block), size, 0, 1};
        else
            guest_heap_free(block);
    }
    ::close(fd);
    return file;
}

// Presents the whole file as one buffer that is already loaded. With data at 0x1000, size 100 and
// position 40, next is 0x1028 and both ends are 0x1064. The disk offset is the file size, as
// everything has been read. Fields not written here keep their values.
void write_buffer_view(GuestAddress info, const MmioFile& file, u32 handle) {
    guest_put<u32>(info + kInfoBufferLength, file.size);
    guest_put<u32>(info + kInfoBuffer, file.data);
    guest_put<u32>(info + kInfoNext, file.data + file.position);
    guest_put<u32>(info + kInfoEndRead, file.data + file.size);
    guest_put<u32>(info + kInfoEndWrite, file.data + file.size);
    guest_put<u32>(info + kInfoBufOffset, 0);
    guest_put<u32>(info + kInfoDiskOffset, file.size);
    guest_put<u32>(info + kInfoHandle, handle);
}

// pchNext of the record as a position, cut to the file.
bool position_from_info(GuestAddress info, MmioFile* file) {
    u32 next;
    if (!guest_get(info + kInfoNext, &next)) return false;
    // Unsigned arithmetic: a pointer below data wraps to a large number, so it is cut to the end
    // of the file like one past the end.
    file->position = std::min(next - file->data, file->size);
    return true;
}

}  // namespace

bool riff_descend(const u8* data, u32 size, u32* position, u64 end, u32 flags, u32 want_id,
                  u32 want_type, RiffChunk* out) {
    // A parent chunk may claim more bytes than the file has. With end cut to size, the header
    // checks below also bound the reads.
    end = std::min<u64>(end, size);
    u64 p = *position;
    while (p + 8 <= end) {
        const u32 ckid = le32(data + p);
        const u32 cksize = le32(data + p + 4);
        const bool form = ckid == kFourccRiff || ckid == kFourccList;
        // The form type is read only if its four bytes fit before end; otherwise it counts as 0.
        const u32 fcc_type = form && p + 12 <= end ? le32(data + p + 8) : 0;
        // With no find flag the first chunk matches, whatever its id. With several flags, the
        // chunk test wins over RIFF, and RIFF over LIST.
        bool match = true;
        if (flags & kMmioFindChunk)
            match = ckid == want_id;
        else if (flags & kMmioFindRiff)
            match = ckid == kFourccRiff && fcc_type == want_type;
        else if (flags & kMmioFindList)
            match = ckid == kFourccList && fcc_type == want_type;
        // The recorded data offset is just past the 8-byte header even for RIFF and LIST, whose
        // size counts the form type. A RIFF at 0 gives data offset 8 but position 12.
        if (match) {
            *out = {ckid, cksize, fcc_type, static_cast<u32>(p + 8)};
            *position = static_cast<u32>(std::min<u64>(p + 8 + (form ? 4 : 0), size));
            return true;
        }
        // 64-bit, so a size near 2^32 cannot wrap back to an earlier chunk.
        p += 8 + static_cast<u64>(cksize) + (cksize & 1);
    }
    *position = static_cast<u32>(std::min<u64>(p, size));
    return false;
}

void mmioStringToFOURCCA() {
    const GuestAddress text = shim_arg(1);
    const u32 flags = shim_arg(2);
    u32 fourcc = 0;
    // Once set, no further byte is read and the rest is spaces: "abc" gives 'a', 'b', 'c', ' ',
    // and a null text gives 0x20202020.
    bool ended = text == 0;
    for (u32 i = 0; i < 4; ++i) {
        u8 c = ' ';
        if (!ended) {
            u8 got;
            if (!guest_get(text + i, &got) || got == 0)
                ended = true;
            else
                c = got;
        }
        if ((flags & kMmioToUpper) && c >= 'a' && c <= 'z') c = static_cast<u8>(c - 'a' + 'A');
        fourcc |= static_cast<u32>(c) << (8 * i);
    }
    shim_return(fourcc, 2);
}

void mmioOpenA() {
    const GuestAddress name = shim_arg(1);
    const GuestAddress info = shim_arg(2);
    const u32 open_flags = shim_arg(3);

    u32 io_proc = 0, buffer = 0, buffer_length = 0;
    // A memory file is tried first and ignores name and open flags. If any of these conditions
    // fails, the call goes on to the disk path.
    if (info && guest_get(info + kInfoIoProc, &io_proc) && io_proc == kFourccMem &&
        guest_get(info + kInfoBuffer, &buffer) && buffer &&
        guest_get(info + kInfoBufferLength, &buffer_length) &&
        guest_range_ok(buffer, buffer_length)) {
        const u32 handle = open_handle(new MmioFile{buffer, buffer_length, 0, 0});
        guest_put<u32>(info + kInfoErrorRet, handle ? 0 : kMmioErrCannotOpen);
        shim_return(handle, 3);
        return;
    }

    u32 handle = 0;
    std::string windows_path;
    char host_path[kHostPathSize];
    // Files are read-only, so a request to write or create fails before the path is looked at.
    if (!(open_flags & (kMmioWrite | kMmioReadWrite | kMmioCreate)) && name &&
        guest_string(name, &windows_path, kHostPathSize) &&
        host_path_for_read(windows_path.c_str(), host_path, sizeof host_path)) {
        if (MmioFile* file = read_disk_file(host_path)) handle = open_handle(file);
    }
    if (info) guest_put<u32>(info + kInfoErrorRet, handle ? 0 : kMmioErrCannotOpen);
    shim_return(handle, 3);
}

void mmioClose() {
    const u32 handle = shim_arg(1);
    // The lookup comes first, so handle_close is reached only for a handle that stands for an mmio
    // file.
    shim_return(mmio_file(handle) && handle_close(handle) ? 0 : 1, 2);
}

void mmioRead() {
    MmioFile* file = mmio_file(shim_arg(1));
    const GuestAddress to = shim_arg(2);
    const u32 wanted = shim_arg(3);
    const u8* bytes = file ? file_bytes(file) : nullptr;
    if (!bytes) {
        shim_return(0xFFFFFFFF, 3);
        return;
    }
    // Near the end the read is short: size 100, position 90 and 64 wanted give 10 bytes, and at
    // the end 0.
    const u32 n = std::min(file->size - file->position, wanted);
    // The position moves only after the copy, so a failed read can be repeated from the same
    // place.
    if (!guest_copy_out(to, bytes + file->position, n)) {
        shim_return(0xFFFFFFFF, 3);
        return;
    }
    file->position += n;
    shim_return(n, 3);
}

void mmioWrite() { shim_return(0xFFFFFFFF, 3); }

void mmioSeek() {
    MmioFile* file = mmio_file(shim_arg(1));
    const i32 offset = static_cast<i32>(shim_arg(2));
    const u32 origin = shim_arg(3);
    if (!file) {
        shim_return(0xFFFFFFFF, 3);
        return;
    }
    // An origin other than SEEK_CUR or SEEK_END counts from the start. The sum is 64-bit, so it
    // cannot wrap: size 100 with offset -8 from the end gives 92. The end itself is a valid
    // target; a refused seek leaves the position as it was.
    const i64 base = origin == SEEK_CUR ? file->position : origin == SEEK_END ? file->size : 0;
    const i64 target = base + offset;
    if (target < 0 || target > file->size) {
        shim_return(0xFFFFFFFF, 3);
        return;
    }
    file->position = static_cast<u32>(target);
    shim_return(file->position, 3);
}

void mmioDescend() {
    MmioFile* file = mmio_file(shim_arg(1));
    const GuestAddress chunk = shim_arg(2);
    const GuestAddress parent = shim_arg(3);
    const u32 flags = shim_arg(4);
    const u8* bytes = file ? file_bytes(file) : nullptr;
    if (!bytes) {
        shim_return(1, 4);
        return;
    }
    u64 end = file->size;
    if (parent) {
        u32 fields[kChunkSize / 4];
        if (!guest_copy_in(fields, parent, kChunkSize)) {
            shim_return(kMmsyserrInvalParam, 4);
            return;
        }
        // The search stops where the parent's data ends: data offset 8 and size 92 give 100. The
        // sum is 64-bit because both numbers come from the game.
        end = static_cast<u64>(fields[3]) + fields[1];
    }
    // The chunk record is both input and output: its id and form type say what to look for, and
    // the chunk found overwrites it.
    u32 wanted[kChunkSize / 4] = {};
    if (!guest_copy_in(wanted, chunk, kChunkSize)) {
        shim_return(kMmsyserrInvalParam, 4);
        return;
    }
    RiffChunk found;
    // Works on the file's own position, so a failed search also moves it, past the chunks skipped.
    if (!riff_descend(bytes, file->size, &file->position, end, flags, wanted[0], wanted[2],
                      &found)) {
        shim_return(kMmioErrChunkNotFound, 4);
        return;
    }
    const u32 out[kChunkSize / 4] = {found.ckid, found.cksize, found.fcc_type, found.data_offset,
                                     0};
    guest_copy_out(chunk, out, kChunkSize);
    shim_return(0, 4);
}

void mmioAscend() {
    MmioFile* file = mmio_file(shim_arg(1));
    const GuestAddress chunk = shim_arg(2);
    if (!file) {
        shim_return(1, 3);
        return;
    }
    u32 fields[kChunkSize / 4];
    if (!guest_copy_in(fields, chunk, kChunkSize)) {
        shim_return(kMmsyserrInvalParam, 3);
        return;
    }
    // Computed from the record alone, so it does not matter how much of the chunk was read. Chunks
    // are padded to even length: data offset 20 and size 5 give 25, then 26, where the next header
    // starts.
    u64 end = static_cast<u64>(fields[3]) + fields[1];
    end += end & 1;
    file->position = static_cast<u32>(std::min<u64>(end, file->size));
    shim_return(0, 3);
}

void mmioGetInfo() {
    const u32 handle = shim_arg(1);
    MmioFile* file = mmio_file(handle);
    const GuestAddress info = shim_arg(2);
    if (!file) {
        shim_return(1, 3);
        return;
    }
    const u8 zeros[kInfoSize] = {};
    // Clears the whole record and at the same time proves it writable before the fields are filled
    // in.
    if (!guest_copy_out(info, zeros, kInfoSize)) {
        shim_return(kMmsyserrInvalParam, 3);
        return;
    }
    write_buffer_view(info, *file, handle);
    shim_return(0, 3);
}

void mmioSetInfo() {
    MmioFile* file = mmio_file(shim_arg(1));
    const GuestAddress info = shim_arg(2);
    if (!file) {
        shim_return(1, 3);
        return;
    }
    // Only the next pointer is taken over; the other fields of the record are ignored.
    shim_return(position_from_info(info, file) ? 0 : kMmsyserrInvalParam, 3);
}

void mmioAdvance() {
    const u32 handle = shim_arg(1);
    MmioFile* file = mmio_file(handle);
    const GuestAddress info = shim_arg(2);
    if (!file) {
        shim_return(1, 3);
        return;
    }
    // The buffer already holds the whole file, so there is nothing to load: the game's next
    // pointer is taken over and the view written afresh. Without a record the call just succeeds.
    if (info) {
        if (!position_from_info(info, file) || !guest_range_ok(info, kInfoSize)) {
            shim_return(kMmsyserrInvalParam, 3);
            return;
        }
        write_buffer_view(info, *file, handle);
    }
    shim_return(0, 3);
}

// Accepted without effect: the file's bytes stay in the block chosen at open.
void mmioSetBuffer() { shim_return(0, 4); }
