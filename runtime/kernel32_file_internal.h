// What the file, directory, mapping and profile shims share among
// themselves: error codes, handle values and small helpers.
#pragma once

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

// The host descriptor behind a file handle (17 to 19 or an open file), or -1.
int file_descriptor_of(u32 handle);

// Whether the guest may read or write [address, address + length): the range
// lies in committed regions that follow one another. A length of 0 is fine.
inline bool guest_buffer_ok(u32 address, u32 length) { return guest_range_ok(address, length); }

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
