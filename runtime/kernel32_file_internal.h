// What the file, directory, mapping and profile shims share among
// themselves: error codes, handle values and small helpers.
#pragma once

#include <string>

#include "runtime/guest_access.h"
#include "runtime/kernel32_file.h"
#include "runtime/types.h"

namespace k32file {

// Win32 error codes of these shims.
constexpr u32 kErrorFileNotFound = 2;
constexpr u32 kErrorPathNotFound = 3;
constexpr u32 kErrorTooManyOpenFiles = 4;
constexpr u32 kErrorAccessDenied = 5;
constexpr u32 kErrorInvalidHandle = 6;
constexpr u32 kErrorNotEnoughMemory = 8;
constexpr u32 kErrorNoMoreFiles = 18;
constexpr u32 kErrorFileExists = 80;
constexpr u32 kErrorInvalidParameter = 87;
constexpr u32 kErrorDiskFull = 112;
constexpr u32 kErrorNegativeSeek = 131;
constexpr u32 kErrorAlreadyExists = 183;
constexpr u32 kErrorInvalidAddress = 487;
constexpr u32 kErrorNoAccess = 998;
constexpr u32 kErrorFileInvalid = 1006;
constexpr u32 kErrorFilenameTooLong = 206;
constexpr u32 kErrorUserMappedFile = 1224;

// Pseudo handles for the host's standard descriptors 0, 1 and 2.
constexpr u32 kStdInputHandle = 17;
constexpr u32 kStdOutputHandle = 18;
constexpr u32 kStdErrorHandle = 19;

constexpr u32 kFileAttributeReadOnly = 0x01;
constexpr u32 kFileAttributeDirectory = 0x10;
constexpr u32 kFileAttributeArchive = 0x20;

// Writes a FILETIME at a guest address, low 32 bits first.
void put_filetime(u32 address, u64 filetime);

// The attribute rule: a folder 0x10, anything else 0x20, plus 0x01 when the
// owner may not write it.
u32 file_attributes_of(u32 mode);

// The host descriptor behind a file handle that reads and writes: 17 to 19
// (the host's own standard streams) or an open file; else -1.
int file_descriptor_of(u32 handle);
// The host descriptor of an open file, never a standard stream: every call
// that seeks, sizes, stats, times or maps a file takes only these, so the
// guest cannot cut, grow or map the host's own output.
int disk_descriptor_of(u32 handle);

// A name the guest passes (a path, a prefix, a section): 0, or 998 for a
// pointer into memory that is not there, or 206 for a name longer than max
// characters; never a cut name.
u32 guest_name(GuestAddress address, std::string* out, u32 max = 1023);

// Whether shrinking the file (device, inode) to size would cut a live file
// mapping or view of it; touching a view past the file's end kills the host.
bool file_mapped_beyond(u64 device, u64 inode, u64 size);

// Whether a mapped host path lies on a CD-ROM drive (a labelled drive):
// those are read-only, as discs are.
bool host_path_on_cdrom(const char* host_path);

// The Win32 error of a failed host write: a full disk is 112, the rest as
// win32_error_from_errno.
u32 write_error_from_errno(int host_errno);

// The HLE_FILETRACE switch, read once on first use; file_trace writes one
// "[file] ..." line to the standard error stream when it is on.
bool file_trace_on();
void file_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace k32file
