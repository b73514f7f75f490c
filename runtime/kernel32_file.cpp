// Files: CreateFileA and the handle-based calls, the _lopen family, the
// standard handles, attributes, deletion, renaming and copying.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/drives.h"
#include "runtime/guest_memory.h"
#include "runtime/handles.h"
#include "runtime/kernel32_file_internal.h"
#include "runtime/kernel32_runtime.h"
#include "runtime/log.h"
#include "runtime/shim.h"

using namespace k32file;

namespace {

constexpr u32 kGenericWrite = 0x40000000;
constexpr u32 kGenericReadWrite = 0xC0000000;
constexpr u32 kCreateNew = 1;
constexpr u32 kCreateAlways = 2;
constexpr u32 kOpenExisting = 3;
constexpr u32 kOpenAlways = 4;
constexpr u32 kTruncateExisting = 5;
constexpr u32 kFlagBackupSemantics = 0x02000000;
constexpr u32 kInvalidHandle = 0xFFFFFFFF;
constexpr u32 kFileTypeDisk = 1;
constexpr u32 kFileTypeChar = 2;
constexpr u32 kCopyChunk = 65536;
constexpr u64 kFiletimeEpoch = 116444736000000000ull;  // 1970 in 100 ns since 1601

// What a file handle refers to. fd is -1 from file_handle_reserve until file_handle_fill, and the
// handle table owns the object.
struct FileObject {
    i32 fd;
};

void file_object_free(void* object) {
    auto* file = static_cast<FileObject*>(object);
    // Leaves the host's standard streams open, and skips the -1 of a handle that was reserved but
    // never filled.
    if (file->fd > 2) ::close(file->fd);
    delete file;
}

// A file handle taken before anything changes on disk, so a full table
// fails the call before a file was made or cut; 0 when the table is full.
u32 file_handle_reserve() {
    handle_set_destructor(kHandleFile, file_object_free);
    auto* file = new FileObject{-1};
    u32 handle = handle_alloc(kHandleFile, file);
    if (handle == 0) delete file;
    return handle;
}

// The handle must come straight from file_handle_reserve: the lookup is not checked, and a
// descriptor already stored would be overwritten without being closed.
void file_handle_fill(u32 handle, int fd) {
    static_cast<FileObject*>(handle_get(handle, kHandleFile))->fd = fd;
}

// Whether opening an existing file with these flags would cut a mapped file.
bool truncates_mapped(const struct stat& st, int flags) {
    // Cutting a file to nothing endangers a mapping of any length, hence the limit of 0. Device
    // and inode identify the file whichever name it was opened by.
    return (flags & O_TRUNC) && S_ISREG(st.st_mode) &&
           file_mapped_beyond(static_cast<u64>(st.st_dev), static_cast<u64>(st.st_ino), 0);
}

// The three values follow one another, input, output, error; file_descriptor_of relies on the same
// order.
bool is_std_handle(u32 handle) { return handle >= kStdInputHandle && handle <= kStdErrorHandle; }

// The owner's write bit decides: mode 0444 is read-only, 0644 is not.
bool read_only_mode(u32 mode) { return (mode & S_IWUSR) == 0; }

// The host path of a guest name that is only read (or changed in place), and
// whether every component was found; the Win32 error when none is usable.
PathStatus map_for_read(const char* name, char* out) {
    // The size is fixed here, so out must be a buffer of at least kHostPathMax bytes.
    return host_path_status_for_read(name, out, kHostPathMax);
}

// The part after the last '/', ':' or '\'.
const char* base_name(const char* name) {
    const char* base = name;
    for (const char* p = name; *p; ++p)
        if (*p == '/' || *p == ':' || *p == '\\') base = p + 1;
    return base;
}

// "COM1" and "lpt2.txt" are devices, while "COMMAND.COM" and "COM10" are not: the fourth character
// must be 1 to 9 and the name must end there or go on with a dot. Each index is read only after
// the characters before it are known to be there.
bool is_device_name(const char* base) {
    bool com = strncasecmp(base, "COM", 3) == 0, lpt = strncasecmp(base, "LPT", 3) == 0;
    if (!com && !lpt) return false;
    if (base[3] < '1' || base[3] > '9') return false;
    return base[4] == '\0' || base[4] == '.';
}

// Reads or writes until count bytes are done, the end of the file, or a host
// error other than an interrupted call. Answers the bytes done; *error is
// the host error number that ended it early, or 0.
template <bool kWrite>
u32 transfer(int fd, GuestAddress buffer, u32 count, int* error) {
    u32 done = 0;
    *error = 0;
    // The host may do less than it was asked, so the rest is requested again from where it
    // stopped. The caller must have checked the whole guest range, because guest_ptr is used here
    // without a test.
    while (done < count) {
        ssize_t n = kWrite ? ::write(fd, guest_ptr(buffer + done), count - done)
                           : ::read(fd, guest_ptr(buffer + done), count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = errno;
            break;
        }
        // For a read this is the end of the file. For a write it leaves done below count, which
        // read_or_write reports as a full disk.
        if (n == 0) break;
        done += static_cast<u32>(n);
    }
    return done;
}

void trace_open(const char* shim, const char* guest_name, const char* host_path, int error) {
    if (file_trace_on())
        file_trace("%s \"%s\" -> %s %s", shim, guest_name, host_path,
                   error == 0 ? "ok" : std::strerror(error));
}

// The arguments of CreateFileA that matter here; its share mode, security attributes and template
// handle are not passed on.
struct OpenRequest {
    u32 access;
    u32 disposition;
    u32 flags;
};

// Works in a fixed order: settle the host path, turn the disposition into open flags, refuse what
// Windows would refuse, reserve a handle, and only then open. Opening can create or cut the file,
// so each refusal has to come before it. Answers the handle, or kInvalidHandle with the last error
// set.
u32 create_file(const char* name, const OpenRequest& r) {
    if (!name || !name[0]) return win32_fail(kErrorPathNotFound, kInvalidHandle);
    const char* base = base_name(name);
    if (std::strncmp(name, "\\\\.\\", 4) == 0 || is_device_name(base))
        return win32_fail(kErrorFileNotFound, kInvalidHandle);

    char host[kHostPathMax];
    bool existed = false;
    bool device = false;
    struct stat st {};
    const bool write_access = (r.access & kGenericWrite) != 0;
    // Compared by base name, so "C:\GAME\NUL" is the null device too. device turns off the folder,
    // disc, read-only and mapping checks, which make sense only for files.
    if (strcasecmp(base, "NUL") == 0) {
        std::strcpy(host, "/dev/null");
        existed = device = true;
    } else if (strcasecmp(base, "CON") == 0) {
        std::strcpy(host, "/dev/tty");
        existed = device = true;
    } else if (write_access || r.disposition == kCreateNew || r.disposition == kCreateAlways ||
               r.disposition == kOpenAlways) {
        // Only a writer that keeps the old contents asks for copy_first; a file that is to be
        // emptied needs none of its old bytes.
        bool copy_first =
            write_access && (r.disposition == kOpenExisting || r.disposition == kOpenAlways);
        host_path_for_write(name, host, sizeof host, copy_first);
        if (!host[0])
            return win32_fail(path_status_error(map_for_read(name, host)), kInvalidHandle);
        existed = ::stat(host, &st) == 0;
    } else {
        PathStatus s = map_for_read(name, host);
        if (!path_status_usable(s)) return win32_fail(path_status_error(s), kInvalidHandle);
        // A mapping that did not find each component names no existing file, so stat is asked only
        // for kFound.
        existed = s == PathStatus::kFound && ::stat(host, &st) == 0;
    }

    // Write access is bit 30 and read access bit 31, so a value of at least 0xC0000000 has both.
    // 0x40000000 alone opens write-only, and without the write bit the file is opened for reading.
    int mode = r.access >= kGenericReadWrite ? O_RDWR : write_access ? O_WRONLY : O_RDONLY;
    switch (r.disposition) {
        case kCreateNew:
            // With O_EXCL the host makes the test for an existing file and the creation one step,
            // so no other process can get in between.
            mode |= O_CREAT | O_EXCL;
            break;
        case kCreateAlways:
            mode |= O_CREAT | O_TRUNC;
            break;
        case kOpenAlways:
            mode |= O_CREAT;
            break;
        case kTruncateExisting:
            mode |= O_TRUNC;
            break;
        // Opening an existing file adds no flag, so a missing one is reported by open itself.
        default:
            break;
    }
    if (!device && existed && S_ISDIR(st.st_mode) && !(r.flags & kFlagBackupSemantics))
        return win32_fail(kErrorAccessDenied, kInvalidHandle);
    // Discs and read-only files refuse changes as they do on Windows, also
    // when the host would let the (root) user through.
    const bool changes =
        write_access || r.disposition == kCreateAlways || r.disposition == kTruncateExisting ||
        (!existed && (r.disposition == kCreateNew || r.disposition == kOpenAlways));
    // kCreateNew is left out of the read-only test, so an existing read-only file is reported by
    // O_EXCL as already there and not as access denied.
    if (!device && changes &&
        (host_path_on_cdrom(host) || (existed && !S_ISDIR(st.st_mode) &&
                                      read_only_mode(st.st_mode) && r.disposition != kCreateNew)))
        return win32_fail(kErrorAccessDenied, kInvalidHandle);
    if (!device && existed && truncates_mapped(st, mode))
        return win32_fail(kErrorUserMappedFile, kInvalidHandle);

    u32 handle = file_handle_reserve();
    if (handle == 0) return win32_fail(kErrorTooManyOpenFiles, kInvalidHandle);
    // O_CLOEXEC keeps the descriptor out of programs the host process may start. The mode applies
    // only when the file is created.
    int fd = ::open(host, mode | O_CLOEXEC, 0644);
    // errno is saved at once, because tracing and closing the handle may change it.
    int error = fd < 0 ? errno : 0;
    trace_open("CreateFileA", name, host, error);
    if (fd < 0) {
        // The descriptor is still -1, so closing gives back the table entry without touching any
        // host file.
        handle_close(handle);
        return win32_fail(win32_error_from_errno(error), kInvalidHandle);
    }
    file_handle_fill(handle, fd);
    // The last error is set on success too: for these two dispositions it is how the guest learns
    // whether it got an existing file or a new one.
    set_last_error(existed && (r.disposition == kCreateAlways || r.disposition == kOpenAlways)
                       ? kErrorAlreadyExists
                       : 0);
    return handle;
}

// _lopen and _lcreat: the host file behind a guest name, opened with flags.
u32 open_old_style(const char* shim, GuestAddress name_at, int flags, bool writes) {
    if (!name_at) return win32_fail(kErrorPathNotFound, kInvalidHandle);
    std::string name;
    if (u32 error = guest_name(name_at, &name)) return win32_fail(error, kInvalidHandle);
    char host[kHostPathMax];
    PathStatus s = map_for_read(name.c_str(), host);
    if (!path_status_usable(s)) return win32_fail(path_status_error(s), kInvalidHandle);
    struct stat st {};
    const bool existed = s == PathStatus::kFound && ::stat(host, &st) == 0;
    // Discs and read-only files refuse changes as CreateFileA does, also
    // when the host would let the (root) user through.
    if (writes && (host_path_on_cdrom(host) ||
                   (existed && !S_ISDIR(st.st_mode) && read_only_mode(st.st_mode))))
        return win32_fail(kErrorAccessDenied, kInvalidHandle);
    if (existed && truncates_mapped(st, flags))
        return win32_fail(kErrorUserMappedFile, kInvalidHandle);
    u32 handle = file_handle_reserve();
    if (handle == 0) return win32_fail(kErrorTooManyOpenFiles, kInvalidHandle);
    int fd = ::open(host, flags | O_CLOEXEC, 0644);
    // Saved before the trace and handle_close can overwrite errno.
    int error = fd < 0 ? errno : 0;
    trace_open(shim, name.c_str(), host, error);
    if (fd < 0) {
        handle_close(handle);
        return win32_fail(win32_error_from_errno(error), kInvalidHandle);
    }
    file_handle_fill(handle, fd);
    return handle;
}

// False for the standard handles as well, since disk_descriptor_of knows only handles from the
// table; size and time queries on them therefore fail as invalid handles.
bool stat_of_handle(u32 handle, struct stat* st) {
    int fd = disk_descriptor_of(handle);
    return fd >= 0 && ::fstat(fd, st) == 0;
}

// Whether the descriptor was opened for writing: changing a file's size or
// times needs write access, as on Windows, however the host's permissions are.
bool opened_for_write(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    // The access mode is a small number within the flags and not a set of bits, so it is masked
    // out before the comparison.
    return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
}

// Copies source to a temporary file beside destination and renames it over
// destination, so a failed copy leaves no partial file and the old
// destination intact. Answers 0 or the Win32 error.
u32 copy_file(const char* source, const char* destination) {
    int in = ::open(source, O_RDONLY | O_CLOEXEC);
    if (in < 0) return win32_error_from_errno(errno);
    struct stat st {};
    // Opening a folder for reading succeeds on the host, so it has to be turned away here, before
    // a temporary file is made.
    if (::fstat(in, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(in);
        return kErrorAccessDenied;
    }
    // The temporary file lies in the destination's folder because rename works only within one
    // file system. mkostemp replaces the six X's in place with a unique ending, so temp then holds
    // the real name.
    std::string temp = std::string(destination) + ".copyXXXXXX";
    int out = ::mkostemp(temp.data(), O_CLOEXEC);
    if (out < 0) {
        u32 error = win32_error_from_errno(errno);
        ::close(in);
        return error;
    }
    ::fchmod(out, 0644);
    // Static to keep 64 KiB off the stack. All calls share it, so only one copy may run at a time.
    static char chunk[kCopyChunk];
    u32 error = 0;
    for (;;) {
        ssize_t n = ::read(in, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = win32_error_from_errno(errno);
            break;
        }
        if (n == 0) break;
        // A write may take only part of the chunk: if 40000 of 65536 bytes went out, the next
        // round writes the remaining 25536 from chunk + 40000.
        for (ssize_t done = 0; done < n && error == 0;) {
            ssize_t w = ::write(out, chunk + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            // A write that takes nothing counts as a full disk; trying it again could loop without
            // end.
            if (w <= 0)
                error = w < 0 ? write_error_from_errno(errno) : kErrorDiskFull;
            else
                done += w;
        }
        if (error) break;
    }
    ::close(in);
    // The data must reach the disk before the rename, or a crash could leave the destination's
    // name on an incomplete file.
    if (error == 0 && ::fsync(out) != 0) error = write_error_from_errno(errno);
    // The descriptor is closed whatever happened before, but its error counts only when no earlier
    // one explains the failure.
    if (::close(out) != 0 && error == 0) error = write_error_from_errno(errno);
    if (error == 0 && ::rename(temp.c_str(), destination) != 0)
        error = win32_error_from_errno(errno);
    // Covers a failed rename as well; after a successful one the temporary name no longer exists.
    if (error) ::unlink(temp.c_str());
    return error;
}

}  // namespace

// The start of 1970 gives 116444736000000000, and one second later is 10000000 more. Nanoseconds
// below a full 100 are dropped.
u64 filetime_from_host(const timespec& t) {
    return static_cast<u64>(t.tv_sec) * 10000000ull + static_cast<u64>(t.tv_nsec) / 100 +
           kFiletimeEpoch;
}

// The reverse of filetime_from_host; 11644473600 is the number of seconds from 1601 to 1970. The
// division is unsigned and the subtraction signed, so earlier dates give negative seconds while
// tv_nsec stays between 0 and 999999900. Five units after the start of 1970 become 0 seconds and
// 500 ns.
timespec host_from_filetime(u64 filetime) {
    timespec t{};
    t.tv_sec = static_cast<time_t>(static_cast<i64>(filetime / 10000000ull) - 11644473600ll);
    t.tv_nsec = static_cast<long>((filetime % 10000000ull) * 100);
    return t;
}

namespace k32file {

// Reports no failure, so the caller must check the eight bytes first, as GetFileTime does.
void put_filetime(u32 address, u64 filetime) { guest_put(address, filetime); }

// max counts characters without the terminator, hence the max + 1 bytes searched. Answers 0 or the
// Win32 error, which the caller still has to set.
u32 guest_name(GuestAddress address, std::string* out, u32 max) {
    if (guest_string(address, out, max + 1)) return 0;
    // No terminator within reach: a name too long when all of it is there.
    return guest_range_ok(address, max + 1) ? kErrorFilenameTooLong : kErrorNoAccess;
}

// Takes the host's st_mode, type bits included. A file of mode 0444 becomes archive and read-only.
// The folder searches use it too, so both ways of asking about a file agree.
u32 file_attributes_of(u32 mode) {
    u32 attributes = S_ISDIR(mode) ? kFileAttributeDirectory : kFileAttributeArchive;
    if (read_only_mode(mode)) attributes |= kFileAttributeReadOnly;
    return attributes;
}

// For calls that also work on the standard streams: subtracting the first handle value gives host
// descriptors 0, 1 and 2.
int file_descriptor_of(u32 handle) {
    if (is_std_handle(handle)) return static_cast<int>(handle - kStdInputHandle);
    return disk_descriptor_of(handle);
}

// Answers -1 for anything but a file handle, including the standard handles, so callers that seek,
// cut or stat refuse those.
int disk_descriptor_of(u32 handle) {
    auto* file = static_cast<FileObject*>(handle_get(handle, kHandleFile));
    return file ? file->fd : -1;
}

// Goes back from the host path to the guest's name, because being a disc is a property of the
// drive letter. A path without a drive in its guest form is not on one.
bool host_path_on_cdrom(const char* host_path) {
    char guest[kHostPathMax];
    path_to_guest(host_path, guest, sizeof guest);
    return guest[0] && guest[1] == ':' && drive_is_cdrom(guest[0]);
}

// Running out of space, exceeding a quota and reaching the file size limit all mean to the guest
// that the disk is full.
u32 write_error_from_errno(int host_errno) {
    if (host_errno == ENOSPC || host_errno == EDQUOT || host_errno == EFBIG) return kErrorDiskFull;
    return win32_error_from_errno(host_errno);
}

bool file_trace_on() {
    // The variable is read once, on the first call; changing it later has no effect.
    static const bool on = std::getenv("HLE_FILETRACE") != nullptr;
    return on;
}

void file_trace(const char* format, ...) {
    if (!file_trace_on()) return;
    // A longer line is cut to 1535 characters; vsnprintf still terminates it.
    char line[1536];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    hle_log("[file] %s", line);
}

}  // namespace k32file

void CreateFileA() {
    const u32 name_at = shim_arg(1);
    OpenRequest r{shim_arg(2), shim_arg(5), shim_arg(6)};
    std::string name;
    if (name_at) {
        if (u32 error = guest_name(name_at, &name))
            return shim_return(win32_fail(error, kInvalidHandle), 7);
    }
    // A null name goes on as nullptr, so create_file reports it in the same way as an empty one.
    shim_return(create_file(name_at ? name.c_str() : nullptr, r), 7);
}

namespace {

// ReadFile and WriteFile: the count goes to *done (when given), 0 first.
template <bool kWrite>
void read_or_write() {
    const u32 handle = shim_arg(1), buffer = shim_arg(2), count = shim_arg(3),
              done_at = shim_arg(4);
    // Storing the zero also proves the address is good before any data moves, so a transfer is not
    // made and then left unreported.
    if (done_at && !guest_put(done_at, u32{0}))
        return shim_return(win32_fail(kErrorNoAccess, 0), 5);
    int fd = file_descriptor_of(handle);
    if (fd < 0) return shim_return(win32_fail(kErrorInvalidHandle, 0), 5);
    // WriteFile only reads guest memory, while ReadFile fills it and so needs a range that may be
    // written.
    if (!(kWrite ? guest_range_ok(buffer, count) : guest_range_writable(buffer, count)))
        return shim_return(win32_fail(kErrorNoAccess, 0), 5);
    int error = 0;
    u32 done = transfer<kWrite>(fd, buffer, count, &error);
    // Stored before errors are looked at, so the guest learns how much was moved even when the
    // call then fails.
    if (done_at) guest_put(done_at, done);
    // A short write is a failure even without a host error. A short read is not: at the end of the
    // file ReadFile succeeds with a smaller count, or with 0.
    if (kWrite && done < count)
        return shim_return(win32_fail(error ? write_error_from_errno(error) : kErrorDiskFull, 0),
                           5);
    if (!kWrite && error) return shim_return(win32_fail(win32_error_from_errno(error), 0), 5);
    shim_return(1, 5);
}

}  // namespace

void ReadFile() { read_or_write<false>(); }
void WriteFile() { read_or_write<true>(); }

void SetFilePointer() {
    const u32 handle = shim_arg(1), low = shim_arg(2), high_at = shim_arg(3), method = shim_arg(4);
    int fd = disk_descriptor_of(handle);
    if (fd < 0) return shim_return(win32_fail(kErrorInvalidHandle, kInvalidHandle), 4);
    u32 high = 0;
    if (high_at && !guest_get(high_at, &high))
        return shim_return(win32_fail(kErrorNoAccess, kInvalidHandle), 4);
    // Without a high word the low one is signed, so 0xFFFFFFFF moves back by one byte. With a high
    // word of 0 the same value means 4294967295 bytes forward.
    i64 offset =
        high_at ? static_cast<i64>(u64{high} << 32 | low) : static_cast<i64>(static_cast<i32>(low));
    int whence = method == 1 ? SEEK_CUR : method == 2 ? SEEK_END : SEEK_SET;
    off_t at = ::lseek(fd, offset, whence);
    if (at < 0) return shim_return(win32_fail(kErrorNegativeSeek, kInvalidHandle), 4);
    if (high_at) guest_put(high_at, static_cast<u32>(static_cast<u64>(at) >> 32));
    // 0xFFFFFFFF can be the low half of a valid position, so a last error of 0 is what tells
    // success from failure.
    set_last_error(0);
    shim_return(static_cast<u32>(at), 4);
}

void SetEndOfFile() {
    int fd = disk_descriptor_of(shim_arg(1));
    if (fd < 0) return shim_return(win32_fail(kErrorInvalidHandle, 0), 1);
    if (!opened_for_write(fd)) return shim_return(win32_fail(kErrorAccessDenied, 0), 1);
    struct stat st {};
    // The file is to end at the current position, which may cut it or, past the old end, extend it
    // with zeros.
    off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at < 0 || ::fstat(fd, &st) != 0)
        return shim_return(win32_fail(win32_error_from_errno(errno), 0), 1);
    // Only a mapping that reaches beyond the new end stands in the way; one that lies wholly
    // before it does not.
    if (file_mapped_beyond(static_cast<u64>(st.st_dev), static_cast<u64>(st.st_ino),
                           static_cast<u64>(at)))
        return shim_return(win32_fail(kErrorUserMappedFile, 0), 1);
    if (::ftruncate(fd, at) != 0)
        return shim_return(win32_fail(write_error_from_errno(errno), 0), 1);
    shim_return(1, 1);
}

void FlushFileBuffers() {
    // Writes go straight to the host without a buffer in between, so there is nothing to hand on
    // and only the handle is checked.
    if (disk_descriptor_of(shim_arg(1)) < 0)
        return shim_return(win32_fail(kErrorInvalidHandle, 0), 1);
    shim_return(1, 1);
}

void GetFileSize() {
    const u32 high_at = shim_arg(2);
    struct stat st {};
    if (!stat_of_handle(shim_arg(1), &st))
        return shim_return(win32_fail(kErrorInvalidHandle, kInvalidHandle), 2);
    u64 size = static_cast<u64>(st.st_size);
    if (high_at && !guest_put(high_at, static_cast<u32>(size >> 32)))
        return shim_return(win32_fail(kErrorNoAccess, kInvalidHandle), 2);
    // A file of 4294967295 bytes has the same low half as the failure answer, so the last error
    // must be cleared for the guest to tell them apart.
    set_last_error(0);
    shim_return(static_cast<u32>(size), 2);
}

void GetFileType() {
    const u32 handle = shim_arg(1);
    u32 type = 0;
    // The standard streams are the console here, whatever the host made of them.
    if (is_std_handle(handle))
        type = kFileTypeChar;
    else if (handle_get(handle, kHandleFile))
        type = kFileTypeDisk;
    shim_return(type, 1);
}

void CloseHandle() {
    const u32 handle = shim_arg(1);
    // The table is asked first; only values it does not know are compared with the pseudo handles,
    // which own nothing and close successfully.
    if (handle_close(handle)) return shim_return(1, 1);
    // The pseudo handles of the process, the thread and the standard streams.
    if (handle == 0xFFFFFFFE || handle == 0xFFFFFFFF || is_std_handle(handle))
        return shim_return(1, 1);
    shim_return(win32_fail(kErrorInvalidHandle, 0), 1);
}

void GetFileTime() {
    const u32 created = shim_arg(2), accessed = shim_arg(3), written = shim_arg(4);
    struct stat st {};
    if (!stat_of_handle(shim_arg(1), &st))
        return shim_return(win32_fail(kErrorInvalidHandle, 0), 4);
    // All three addresses are checked first, so a failed call fills none of them.
    for (u32 at : {created, accessed, written})
        if (at && !guest_range_writable(at, 8)) return shim_return(win32_fail(kErrorNoAccess, 0), 4);
    if (created) put_filetime(created, filetime_from_host(st.st_mtim));
    if (accessed) put_filetime(accessed, filetime_from_host(st.st_atim));
    if (written) put_filetime(written, filetime_from_host(st.st_mtim));
    shim_return(1, 4);
}

void SetFileTime() {
    const u32 created = shim_arg(2), accessed = shim_arg(3), written = shim_arg(4);
    int fd = disk_descriptor_of(shim_arg(1));
    if (fd < 0) return shim_return(win32_fail(kErrorInvalidHandle, 0), 4);
    // Only a handle that may write may change the times (never one on a disc).
    if (!opened_for_write(fd)) return shim_return(win32_fail(kErrorAccessDenied, 0), 4);
    // All the given times are read before the file is touched, so a bad address changes nothing.
    u64 values[3] = {};
    const u32 at[3] = {created, accessed, written};
    for (u32 i = 0; i < 3; ++i)
        if (at[i] && !guest_get(at[i], &values[i]))
            return shim_return(win32_fail(kErrorNoAccess, 0), 4);
    auto time_of = [&](u32 i) {
        // A time the guest did not give is left as it is on the file.
        if (!at[i]) return timespec{0, UTIME_OMIT};
        return host_from_filetime(values[i]);
    };
    // futimens takes the access time first and the modification time second. The creation time was
    // read only to check its address and has no place here.
    timespec times[2] = {time_of(1), time_of(2)};
    if (::futimens(fd, times) != 0)
        return shim_return(win32_fail(win32_error_from_errno(errno), 0), 4);
    shim_return(1, 4);
}

void GetFileInformationByHandle() {
    const u32 info = shim_arg(2);
    struct stat st {};
    if (!stat_of_handle(shim_arg(1), &st))
        return shim_return(win32_fail(kErrorInvalidHandle, 0), 2);
    // The structure is 13 words, 52 bytes, built here and copied out at once, so the guest gets
    // all of it or none.
    u32 words[13] = {};
    u64 size = static_cast<u64>(st.st_size), index = static_cast<u64>(st.st_ino);
    // The times start at the odd words 1, 3 and 5, so each is stored as two halves, low first.
    auto put_time = [&words](u32 word, const timespec& t) {
        u64 ft = filetime_from_host(t);
        words[word] = static_cast<u32>(ft);
        words[word + 1] = static_cast<u32>(ft >> 32);
    };
    words[0] = file_attributes_of(st.st_mode);
    put_time(1, st.st_mtim);
    put_time(3, st.st_atim);
    put_time(5, st.st_mtim);
    words[7] = static_cast<u32>(st.st_dev);
    words[8] = static_cast<u32>(size >> 32);
    words[9] = static_cast<u32>(size);
    words[10] = static_cast<u32>(st.st_nlink);
    // The inode serves as the file index; together with the volume word from st_dev it lets the
    // guest see that two handles refer to the same file.
    words[11] = static_cast<u32>(index >> 32);
    words[12] = static_cast<u32>(index);
    if (!guest_copy_out(info, words, sizeof words))
        return shim_return(win32_fail(kErrorNoAccess, 0), 2);
    shim_return(1, 2);
}

void _lopen() {
    // The low two bits are the access; the share bits above them mean nothing here.
    const u32 access = shim_arg(2) & 3;
    int flags = access == 1 ? O_WRONLY : access == 2 ? O_RDWR : O_RDONLY;
    shim_return(open_old_style("_lopen", shim_arg(1), flags, access != 0), 2);
}

void _lcreat() {
    shim_return(open_old_style("_lopen", shim_arg(1), O_RDWR | O_CREAT | O_TRUNC, true), 2);
}

namespace {

template <bool kWrite>
void old_style_transfer() {
    const u32 buffer = shim_arg(2), count = shim_arg(3);
    int fd = file_descriptor_of(shim_arg(1));
    if (fd < 0) return shim_return(win32_fail(kErrorInvalidHandle, kInvalidHandle), 3);
    if (!(kWrite ? guest_range_ok(buffer, count) : guest_range_writable(buffer, count)))
        return shim_return(win32_fail(kErrorNoAccess, kInvalidHandle), 3);
    ssize_t n;
    do {
        // One host call, repeated only when a signal interrupted it. Unlike WriteFile, a short
        // write is answered as a smaller count and not as an error.
        n = kWrite ? ::write(fd, guest_ptr(buffer), count) : ::read(fd, guest_ptr(buffer), count);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        u32 error = kWrite ? write_error_from_errno(errno) : win32_error_from_errno(errno);
        return shim_return(win32_fail(error, kInvalidHandle), 3);
    }
    shim_return(static_cast<u32>(n), 3);
}

// The mapped host path of a guest name argument, or the Win32 error.
u32 map_name_arg(u32 name_at, std::string* name, char* host, PathStatus* status) {
    if (!name_at) {
        *status = PathStatus::kNoDrive;
        return 0;
    }
    if (u32 error = guest_name(name_at, name)) return error;
    *status = map_for_read(name->c_str(), host);
    return 0;
}

}  // namespace

void _lread() { old_style_transfer<false>(); }
void _lwrite() { old_style_transfer<true>(); }

void _llseek() {
    const u32 offset = shim_arg(2), origin = shim_arg(3);
    int fd = disk_descriptor_of(shim_arg(1));
    if (fd < 0) return shim_return(win32_fail(kErrorInvalidHandle, kInvalidHandle), 3);
    int whence = origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : SEEK_SET;
    // The offset is signed for each origin, so 0xFFFFFFF0 moves 16 bytes back.
    off_t at = ::lseek(fd, static_cast<i32>(offset), whence);
    if (at < 0) return shim_return(win32_fail(kErrorNegativeSeek, kInvalidHandle), 3);
    shim_return(static_cast<u32>(at), 3);
}

void _lclose() {
    handle_close(shim_arg(1));
    shim_return(0, 1);
}

void GetStdHandle() {
    const u32 which = shim_arg(1);
    // The guest asks with -10 for input and -11 for output; any other value gets the error stream.
    u32 handle = which == 0xFFFFFFF6   ? kStdInputHandle
                 : which == 0xFFFFFFF5 ? kStdOutputHandle
                                       : kStdErrorHandle;
    shim_return(handle, 1);
}

void SetStdHandle() { shim_return(1, 2); }
void SetHandleCount() { shim_return(shim_arg(1), 1); }

void GetFileAttributesA() {
    std::string name;
    char host[kHostPathMax];
    PathStatus s{};
    if (u32 error = map_name_arg(shim_arg(1), &name, host, &s))
        return shim_return(win32_fail(error, kInvalidHandle), 1);
    // A name that maps nowhere (no drive, a link out of it, too long) says so.
    if (!path_status_usable(s))
        return shim_return(win32_fail(path_status_error(s), kInvalidHandle), 1);
    struct stat st {};
    // A usable mapping may still lack some component, and the file may vanish before stat; both
    // answer "file not found".
    if (s != PathStatus::kFound || ::stat(host, &st) != 0)
        return shim_return(win32_fail(kErrorFileNotFound, kInvalidHandle), 1);
    shim_return(file_attributes_of(st.st_mode), 1);
}

void SetFileAttributesA() {
    std::string name;
    char host[kHostPathMax];
    PathStatus s{};
    if (u32 error = map_name_arg(shim_arg(1), &name, host, &s))
        return shim_return(win32_fail(error, 0), 2);
    if (s != PathStatus::kFound) return shim_return(win32_fail(path_status_error(s), 0), 2);
    shim_return(1, 2);
}

void DeleteFileA() {
    std::string name;
    char host[kHostPathMax];
    PathStatus s{};
    if (u32 error = map_name_arg(shim_arg(1), &name, host, &s))
        return shim_return(win32_fail(error, 0), 1);
    if (!path_status_usable(s)) return shim_return(win32_fail(path_status_error(s), 0), 1);
    // Comes after the test for a usable path, so a bad drive keeps its own error and only a
    // missing file gets this one.
    if (s != PathStatus::kFound) return shim_return(win32_fail(kErrorFileNotFound, 0), 1);
    struct stat st {};
    // A read-only file is refused as on Windows, also when the host's (root)
    // user could remove it.
    if (host_path_on_cdrom(host) ||
        (::lstat(host, &st) == 0 && S_ISREG(st.st_mode) && read_only_mode(st.st_mode)))
        return shim_return(win32_fail(kErrorAccessDenied, 0), 1);
    if (::unlink(host) != 0) return shim_return(win32_fail(kErrorFileNotFound, 0), 1);
    shim_return(1, 1);
}

void MoveFileA() {
    std::string from_name, to_name;
    char from[kHostPathMax], to[kHostPathMax];
    PathStatus s{}, t{};
    if (u32 error = map_name_arg(shim_arg(1), &from_name, from, &s))
        return shim_return(win32_fail(error, 0), 2);
    // A missing source is always reported as a missing file, while other mapping failures keep
    // their own error.
    if (s != PathStatus::kFound)
        return shim_return(
            win32_fail(s == PathStatus::kMissing ? kErrorFileNotFound : path_status_error(s), 0),
            2);
    if (u32 error = map_name_arg(shim_arg(2), &to_name, to, &t))
        return shim_return(win32_fail(error, 0), 2);
    if (!path_status_usable(t)) return shim_return(win32_fail(path_status_error(t), 0), 2);
    if (host_path_on_cdrom(from) || host_path_on_cdrom(to))
        return shim_return(win32_fail(kErrorAccessDenied, 0), 2);
    if (t == PathStatus::kFound) {
        // A host rename would replace the file there; Windows refuses, except
        // for a new spelling of the same file.
        struct stat a {
        }, b{};
        // Two names are the same file when device and inode agree. This happens when only the case
        // changes, because the mapping finds the old file under the new spelling.
        bool same = ::stat(from, &a) == 0 && ::stat(to, &b) == 0 && a.st_dev == b.st_dev &&
                    a.st_ino == b.st_ino;
        if (!same) return shim_return(win32_fail(kErrorAlreadyExists, 0), 2);
        // to still holds the old spelling, so its last component is replaced by the guest's:
        // "/g/save.dat" asked to become "SAVE.DAT" gives "/g/SAVE.DAT". Without this the rename
        // would change nothing. A path without a slash is replaced whole, since npos + 1 is 0.
        std::string spelled(to);
        spelled.resize(spelled.rfind('/') + 1);
        spelled += base_name(to_name.c_str());
        if (spelled.size() >= sizeof to)
            return shim_return(win32_fail(kErrorFilenameTooLong, 0), 2);
        std::strcpy(to, spelled.c_str());
    }
    // This is a plain rename: between two host file systems it fails, and no copy is tried
    // instead.
    if (::rename(from, to) != 0)
        return shim_return(win32_fail(win32_error_from_errno(errno), 0), 2);
    shim_return(1, 2);
}

void CopyFileA() {
    const u32 fail_if_exists = shim_arg(3);
    std::string from_name, to_name;
    char from[kHostPathMax], to[kHostPathMax];
    PathStatus s{}, t{};
    if (u32 error = map_name_arg(shim_arg(1), &from_name, from, &s))
        return shim_return(win32_fail(error, 0), 3);
    if (s != PathStatus::kFound) return shim_return(win32_fail(path_status_error(s), 0), 3);
    if (u32 error = map_name_arg(shim_arg(2), &to_name, to, &t))
        return shim_return(win32_fail(error, 0), 3);
    if (!path_status_usable(t)) return shim_return(win32_fail(path_status_error(t), 0), 3);
    // Recorded before the write mapping below overwrites to, so it tells whether the guest could
    // already see a file of that name.
    const bool exists = t == PathStatus::kFound;
    // No copy_first, because copy_file replaces the whole file and the old contents are not
    // needed.
    host_path_for_write(to_name.c_str(), to, sizeof to, false);
    if (!to[0]) return shim_return(win32_fail(kErrorPathNotFound, 0), 3);
    if (fail_if_exists && exists) return shim_return(win32_fail(kErrorFileExists, 0), 3);
    struct stat st {};
    // Renaming over a read-only file would succeed on the host, which asks only for rights to the
    // folder, so the refusal has to be made here.
    if (host_path_on_cdrom(to) ||
        (exists && ::stat(to, &st) == 0 && (S_ISDIR(st.st_mode) || read_only_mode(st.st_mode))))
        return shim_return(win32_fail(kErrorAccessDenied, 0), 3);
    if (u32 error = copy_file(from, to)) return shim_return(win32_fail(error, 0), 3);
    shim_return(1, 3);
}
