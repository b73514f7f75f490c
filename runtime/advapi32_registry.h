// advapi32 registry: an in-memory tree of keys and values that starts empty
// at every run. Opened keys are handles of kind 7; the six predefined roots
// are fixed values. Registry shims answer their Win32 error as the result
// and leave the thread's last error alone.
#pragma once

#include "runtime/types.h"

constexpr u32 kHkeyClassesRoot = 0x80000000;
constexpr u32 kHkeyCurrentUser = 0x80000001;
constexpr u32 kHkeyLocalMachine = 0x80000002;
constexpr u32 kHkeyUsers = 0x80000003;
constexpr u32 kHkeyPerformanceData = 0x80000004;
constexpr u32 kHkeyCurrentConfig = 0x80000005;

constexpr u32 kRegSz = 1;
constexpr u32 kRegBinary = 3;
constexpr u32 kRegDword = 4;

// Key and value names keep at most this many characters.
constexpr u32 kRegistryNameMax = 127;
// Value data larger than this is refused (the registry's 1 MB value limit).
constexpr u32 kRegistryValueMax = 0x100000;

// Shims (stdcall, arguments on the guest stack).
void RegOpenKeyExA();
void RegOpenKeyA();
void RegCreateKeyA();
void RegCreateKeyExA();
void RegCloseKey();
void RegQueryValueExA();
void RegSetValueExA();
void RegDeleteValueA();
void RegDeleteKeyA();
void RegEnumKeyExA();
void RegEnumKeyA();
void RegQueryInfoKeyA();
void GetUserNameA();

// Reads a registry text file into the store and makes path the file every
// later change is saved to, also when the file cannot be opened.
void registry_load(const char* path);
// Sets a string (type 1, with its terminator) or DWORD (type 4) value under
// a root or open key, creating the key path as needed; false for a bad key.
bool registry_set_string(u32 key, const char* path, const char* name, const char* text);
bool registry_set_dword(u32 key, const char* path, const char* name, u32 value);
