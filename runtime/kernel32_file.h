// kernel32 file, directory, drive and file-mapping shims, and the helpers
// they share. Guest paths reach the host only through the drive table's
// mapping (runtime/drives.h); open files are host descriptors behind handles.
#pragma once

#include <ctime>

#include "runtime/types.h"

// Opening, reading and writing.
void CreateFileA();
void ReadFile();
void WriteFile();
void SetFilePointer();
void SetEndOfFile();
void FlushFileBuffers();
void GetFileSize();
void GetFileType();
void CloseHandle();
void GetFileTime();
void SetFileTime();
void GetFileInformationByHandle();
void _lopen();
void _lcreat();
void _lread();
void _lwrite();
void _llseek();
void _lclose();
void GetStdHandle();
void SetStdHandle();
void SetHandleCount();

// Names and attributes.
void GetFileAttributesA();
void SetFileAttributesA();
void DeleteFileA();
void MoveFileA();
void CopyFileA();

// Folders, searches, fixed folders, drives and volumes (kernel32_dir.cpp).
void CreateDirectoryA();
void RemoveDirectoryA();
void FindFirstFileA();
void FindNextFileA();
void FindClose();
void GetFullPathNameA();
void GetTempFileNameA();
void GetWindowsDirectoryA();
void GetSystemDirectoryA();
void GetTempPathA();
void GetLogicalDrives();
void GetLogicalDriveStringsA();
void GetDriveTypeA();
void GetVolumeInformationA();
void GetDiskFreeSpaceA();

// File mappings (kernel32_mapping.cpp).
void CreateFileMappingA();
void MapViewOfFile();
void MapViewOfFileEx();
void UnmapViewOfFile();
// A writable mapping of an anonymous host file holding a copy of bytes (of
// length 1 when there are none): its handle, or 0.
u32 mapping_from_bytes(const void* bytes, u32 length);

// DOS pattern matching as FindFirstFileA does it: "*" and "*.*" match every
// name, '?' any one character, letters without regard to case, and a
// pattern ending in "." or ".*" also matches a name without an extension.
bool wildcard_match(const char* pattern, const char* name);

// FILETIME (100 ns units since 1601) of a host time, and back.
u64 filetime_from_host(const timespec& t);
timespec host_from_filetime(u64 filetime);
