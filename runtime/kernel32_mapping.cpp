// File mappings: views of host files mapped straight into guest regions.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "runtime/guest_memory.h"
#include "runtime/handles.h"
#include "runtime/kernel32_file_internal.h"
#include "runtime/kernel32_runtime.h"
#include "runtime/shim.h"

using namespace k32file;

namespace {

constexpr u32 kWritableProtection = 0xCC;  // READWRITE, WRITECOPY and their EXECUTE forms
constexpr u32 kFileMapCopy = 1;
// A 65th view open at the same time is refused with a memory error.
constexpr u32 kMappedViews = 64;

// The file a mapping or view lies over, so that nothing cuts it below them.
struct MappedFile {
    u64 device = 0;
    u64 inode = 0;
    bool is_file = false;  // false for paging memory
};

// Owns fd, which mapping_free closes when the handle's object is destroyed.
struct FileMappingObject {
    i32 fd;  // -1: paging memory
    u64 size;
    u32 writable;
    MappedFile file;
};

// Carries its own copy of the file identity, because a view can outlast the mapping it was made
// from.
struct MappedView {
    u32 address;
    u32 length;
    u64 end;  // file offset just past the view
    MappedFile file;
};

// An address of 0 marks a free slot.
MappedView mapped_views[kMappedViews];
// Pointers are borrowed from the handle objects; mapping_enter adds them and mapping_free takes
// them out.
std::vector<const FileMappingObject*> live_mappings;

// The pointer leaves live_mappings before the delete, or file_mapped_beyond would read freed
// memory.
void mapping_free(void* object) {
    auto* mapping = static_cast<FileMappingObject*>(object);
    live_mappings.erase(std::remove(live_mappings.begin(), live_mappings.end(), mapping),
                        live_mappings.end());
    if (mapping->fd != -1) ::close(mapping->fd);
    delete mapping;
}

// Takes over fd on every path: a failure closes it, directly or through mapping_free, so callers
// must not close it again.
u32 mapping_enter(int fd, u64 size, bool writable) {
    if (size == 0) {
        if (fd != -1) ::close(fd);
        return win32_fail(kErrorFileInvalid, 0);
    }
    auto* mapping = new FileMappingObject{fd, size, writable ? 1u : 0u, {}};
    // If fstat fails, is_file stays false and same_file never matches this mapping.
    struct stat st {};
    if (fd != -1 && ::fstat(fd, &st) == 0)
        mapping->file = {static_cast<u64>(st.st_dev), static_cast<u64>(st.st_ino), true};
    live_mappings.push_back(mapping);
    u32 handle = handle_alloc(kHandleMapping, mapping);
    if (handle == 0) {
        mapping_free(mapping);
        return win32_fail(kErrorNotEnoughMemory, 0);
    }
    set_last_error(0);
    return handle;
}

// Paging memory has device and inode 0, so is_file is tested before they count.
bool same_file(const MappedFile& f, u64 device, u64 inode) {
    return f.is_file && f.device == device && f.inode == inode;
}

u32 create_mapping(u32 file, u32 protection, u64 size) {
    handle_set_destructor(kHandleMapping, mapping_free);
    const bool writable = (protection & kWritableProtection) != 0;
    if (file == 0xFFFFFFFF) return mapping_enter(-1, size, writable);
    // Never a standard stream: growing or mapping the host's own output is
    // not the guest's to do.
    int fd = disk_descriptor_of(file);
    if (fd < 0) return win32_fail(kErrorInvalidHandle, 0);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return win32_fail(kErrorInvalidHandle, 0);
    // Checked before any growth, since a descriptor opened read-only can carry no shared writable
    // view.
    const int access = ::fcntl(fd, F_GETFL) & O_ACCMODE;
    if (writable && access == O_RDONLY) return win32_fail(kErrorAccessDenied, 0);
    if (size == 0) size = static_cast<u64>(st.st_size);
    // Only a writable mapping may grow its file: with 100 bytes on disk and a size of 4096, a
    // writable request extends the file to 4096, while a read-only one fails.
    bool long_enough = static_cast<u64>(st.st_size) >= size ||
                       (writable && ::ftruncate(fd, static_cast<off_t>(size)) == 0);
    if (!long_enough) return win32_fail(writable ? kErrorDiskFull : kErrorNotEnoughMemory, 0);
    if (size == 0) return win32_fail(kErrorFileInvalid, 0);
    // The mapping gets its own descriptor, so it keeps working after the guest closes the file.
    // The floor of 3 keeps the copy off the standard streams.
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return win32_fail(kErrorNotEnoughMemory, 0);
    return mapping_enter(copy, size, writable);
}

u32 map_view(u32 handle, u32 access, u64 offset, u32 wanted_length) {
    auto* mapping = static_cast<FileMappingObject*>(handle_get(handle, kHandleMapping));
    // With offset below the size, the subtraction that follows can't wrap and gives at least 1.
    if (!mapping || offset >= mapping->size) return win32_fail(kErrorInvalidHandle, 0);
    // A length of 0 means up to the mapping's end: size 0x5000 and offset 0x4000 give 0x1000.
    // Asking for 0x2000 there would end at 0x6000 and is refused below.
    u64 length = wanted_length != 0 ? wanted_length : mapping->size - offset;
    if (length >= kGuestSpaceSize) return win32_fail(kErrorNotEnoughMemory, 0);
    // A view past the mapping's end would reach past the file, and touching
    // those pages kills the host with a bus error.
    if (offset + length > mapping->size) return win32_fail(kErrorAccessDenied, 0);

    // The slot is found before any memory is taken, so a full table leaves nothing to undo.
    MappedView* entry = nullptr;
    for (MappedView& v : mapped_views) {
        if (v.address == 0) {
            entry = &v;
            break;
        }
    }
    // A view that could not be entered could never be unmapped.
    if (!entry) return win32_fail(kErrorNotEnoughMemory, 0);

    u32 address = guest_region_alloc(0, static_cast<u32>(length));
    if (address == 0) return win32_fail(kErrorNotEnoughMemory, 0);
    if (mapping->fd != -1) {
        // Copy access must match exactly. Its writes stay private to the view, so it may have
        // PROT_WRITE even over a read-only mapping.
        bool copy = access == kFileMapCopy;
        int protection = PROT_READ | (mapping->writable || copy ? PROT_WRITE : 0);
        int flags = MAP_FIXED | (copy ? MAP_PRIVATE : MAP_SHARED);
        void* at = guest_ptr(address);
        // MAP_FIXED puts the file over the region just reserved. An offset that is not a multiple
        // of the host page size makes mmap fail, and the region is given back.
        if (::mmap(at, static_cast<size_t>(length), protection, flags, mapping->fd,
                   static_cast<off_t>(offset)) != at) {
            guest_region_free(address, static_cast<u32>(length));
            return win32_fail(kErrorNotEnoughMemory, 0);
        }
        // Shims must refuse to write here: the host pages are read-only.
        if (!(protection & PROT_WRITE)) guest_region_set_writable(address, false);
    }
    *entry = MappedView{address, static_cast<u32>(length), offset + length, mapping->file};
    return address;
}

}  // namespace

namespace k32file {

// Tells whether a file cut to size bytes would end below a live mapping or view. Both lists are
// searched, since either can exist without the other. A view ending at 0x3000 allows a cut to
// 0x3000 but not to 0x2000.
bool file_mapped_beyond(u64 device, u64 inode, u64 size) {
    for (const FileMappingObject* m : live_mappings)
        if (same_file(m->file, device, inode) && m->size > size) return true;
    for (const MappedView& v : mapped_views)
        if (v.address != 0 && same_file(v.file, device, inode) && v.end > size) return true;
    return false;
}

}  // namespace k32file

void CreateFileMappingA() {
    const u32 file = shim_arg(1), protection = shim_arg(3);
    // The high half comes first: 1 and 0 make 4 GB.
    const u64 size = u64{shim_arg(4)} << 32 | shim_arg(5);
    shim_return(create_mapping(file, protection, size), 6);
}

void MapViewOfFile() {
    shim_return(
        map_view(shim_arg(1), shim_arg(2), u64{shim_arg(3)} << 32 | shim_arg(4), shim_arg(5)), 5);
}

void MapViewOfFileEx() {
    shim_return(
        map_view(shim_arg(1), shim_arg(2), u64{shim_arg(3)} << 32 | shim_arg(4), shim_arg(5)), 6);
}

void UnmapViewOfFile() {
    const u32 address = shim_arg(1);
    for (MappedView& v : mapped_views) {
        // Only the exact start of a view matches. Without the test for 0, a null address would
        // match a free slot.
        if (address != 0 && v.address == address) {
            guest_region_free(v.address, v.length);
            v = MappedView{};
            return shim_return(1, 1);
        }
    }
    shim_return(win32_fail(kErrorInvalidAddress, 0), 1);
}

// Copies the bytes into an anonymous memory file, so the mapping does not depend on the caller's
// buffer. Returns 0 on failure.
u32 mapping_from_bytes(const void* bytes, u32 length) {
    handle_set_destructor(kHandleMapping, mapping_free);
    int fd = ::memfd_create("guest-bytes", MFD_CLOEXEC);
    if (fd < 0) return 0;
    const u8* p = static_cast<const u8*>(bytes);
    for (u32 done = 0; done < length;) {
        // A write may take only part of the bytes, so the loop resumes at done.
        ssize_t n = ::write(fd, p + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            return 0;
        }
        done += static_cast<u32>(n);
    }
    // mapping_enter refuses size 0, so empty input becomes a mapping of one zero byte.
    u64 size = length ? length : 1;
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        ::close(fd);
        return 0;
    }
    return mapping_enter(fd, size, true);
}
