// The kernel32 file, folder, drive, mapping and profile calls the file
// guests use, with the few structures and constants they need.
#ifndef GUEST_KERNEL32_FILES_H
#define GUEST_KERNEL32_FILES_H

#include "win32.h"

#ifndef TRUE
// Declares the part of kernel32 that the file guests call, so they build without the Windows SDK
// headers. Constants, structure layouts and parameter lists have to agree with the Win32 ABI,
// because the calls are bound by name and nothing checks the types across that boundary. Failure
// is reported in several ways: INVALID_HANDLE_VALUE, zero, -1 or all ones, depending on the call,
// with the reason left in GetLastError.
#define TRUE 1
#define FALSE 0
#endif
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5
#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2
#define FILE_ATTRIBUTE_READONLY 0x01u
#define FILE_ATTRIBUTE_DIRECTORY 0x10u
#define FILE_ATTRIBUTE_ARCHIVE 0x20u
// All bits are set, so compare with this before testing single attributes; a missing file would
// otherwise look like a read-only directory.
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu
#define DRIVE_NO_ROOT_DIR 1u
#define DRIVE_FIXED 3u
#define DRIVE_CDROM 5u
#define PAGE_READWRITE 0x04
#define FILE_MAP_WRITE 2

// The error codes are unsigned to match the DWORD that GetLastError returns.
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_PATH_NOT_FOUND 3u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_NO_MORE_FILES 18u
#define ERROR_FILE_EXISTS 80u
#define ERROR_ALREADY_EXISTS 183u

// Two 32-bit halves need only 4-byte alignment. A single 64-bit member could be aligned to 8 and
// shift the fields of GuestFindData, where created begins at offset 4.
typedef struct {
    DWORD low;
    DWORD high;
} GuestFileTime;

// FindFirstFileA fills this in, so order and sizes are fixed: the high half of the size comes
// before the low one, name starts at offset 44 and short_name at 304.
typedef struct {
    DWORD attributes;
    GuestFileTime created, accessed, written;
    DWORD size_high, size_low;
    DWORD reserved[2];
    char name[260];
    char short_name[14];
} GuestFindData;

// Failure is INVALID_HANDLE_VALUE, not null, whereas CreateFileMappingA returns null.
__declspec(dllimport) HANDLE WINAPI
    CreateFileA(const char* name, DWORD access, DWORD share, void* security, DWORD disposition,
                DWORD flags, HANDLE template_file);
__declspec(dllimport) BOOL WINAPI
    ReadFile(HANDLE file, void* buffer, DWORD count, DWORD* done, struct _OVERLAPPED* overlapped);
// A null high makes distance a signed 32-bit offset. With high given, 0xFFFFFFFF can also be a
// valid low half, so GetLastError has to decide.
__declspec(dllimport) DWORD WINAPI
    SetFilePointer(HANDLE file, long distance, long* high, DWORD method);
__declspec(dllimport) BOOL WINAPI SetEndOfFile(HANDLE file);
__declspec(dllimport) DWORD WINAPI GetFileSize(HANDLE file, DWORD* high);
__declspec(dllimport) DWORD WINAPI GetFileType(HANDLE file);
__declspec(dllimport) BOOL WINAPI CloseHandle(HANDLE handle);
__declspec(dllimport) BOOL WINAPI SetStdHandle(DWORD which, HANDLE handle);
__declspec(dllimport) UINT WINAPI SetHandleCount(UINT count);
__declspec(dllimport) DWORD WINAPI GetFileAttributesA(const char* name);
__declspec(dllimport) BOOL WINAPI DeleteFileA(const char* name);
__declspec(dllimport) BOOL WINAPI MoveFileA(const char* from, const char* to);
__declspec(dllimport) BOOL WINAPI CopyFileA(const char* from, const char* to, BOOL fail_if_exists);
__declspec(dllimport) BOOL WINAPI CreateDirectoryA(const char* name, void* security);
__declspec(dllimport) BOOL WINAPI RemoveDirectoryA(const char* name);
__declspec(dllimport) HANDLE WINAPI FindFirstFileA(const char* name, GuestFindData* data);
__declspec(dllimport) BOOL WINAPI FindNextFileA(HANDLE search, GuestFindData* data);
__declspec(dllimport) BOOL WINAPI FindClose(HANDLE search);
// On success the result leaves out the terminator, and file_part points into buffer, so it lasts
// only as long as buffer does.
__declspec(dllimport) DWORD WINAPI
    GetFullPathNameA(const char* name, DWORD size, char* buffer, char** file_part);
// The _l calls take files as long and fail with -1, so HANDLE values need a cast to be used with
// them.
__declspec(dllimport) long WINAPI _lopen(const char* name, int mode);
__declspec(dllimport) long WINAPI _lcreat(const char* name, int attributes);
__declspec(dllimport) UINT WINAPI _lread(long file, void* buffer, UINT count);
__declspec(dllimport) UINT WINAPI _lwrite(long file, const void* buffer, UINT count);
__declspec(dllimport) long WINAPI _llseek(long file, long offset, int origin);
__declspec(dllimport) long WINAPI _lclose(long file);
__declspec(dllimport) HANDLE WINAPI
    CreateFileMappingA(HANDLE file, void* security, DWORD protect, DWORD size_high, DWORD size_low,
                       const char* name);
__declspec(dllimport) void* WINAPI
    MapViewOfFile(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low, DWORD length);
__declspec(dllimport) BOOL WINAPI UnmapViewOfFile(void* view);
__declspec(dllimport) DWORD WINAPI GetLogicalDrives(void);
// Fills buffer with terminated strings back to back, closed by an empty one.
__declspec(dllimport) DWORD WINAPI GetLogicalDriveStringsA(DWORD size, char* buffer);
__declspec(dllimport) UINT WINAPI GetDriveTypeA(const char* root);
__declspec(dllimport) BOOL WINAPI
    GetVolumeInformationA(const char* root, char* label, DWORD label_size, DWORD* serial,
                          DWORD* component_length, DWORD* flags, char* file_system,
                          DWORD file_system_size);
__declspec(dllimport) DWORD WINAPI
    GetPrivateProfileStringA(const char* section, const char* key, const char* fallback,
                             char* buffer, DWORD size, const char* file);
__declspec(dllimport) UINT WINAPI
    GetPrivateProfileIntA(const char* section, const char* key, int fallback, const char* file);
__declspec(dllimport) BOOL WINAPI WritePrivateProfileStringA(const char* section, const char* key,
                                                             const char* value, const char* file);
__declspec(dllimport) DWORD WINAPI GetLastError(void);
__declspec(dllimport) void WINAPI SetLastError(DWORD error);

#endif
