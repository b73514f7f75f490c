// kernel32 system services: the version and machine the guest sees (a
// single-processor Windows 5.1 with 1 GB), its command line and its own
// environment block, string functions, atoms, MulDiv, FormatMessageA, the
// debug output and the last error.
#pragma once

#include "runtime/types.h"

constexpr u32 kEnvironmentBlockSize = 4096;
constexpr u32 kAtomSlots = 1024;
constexpr u32 kFirstAtom = 0xC000;

// Shims (stdcall, arguments on the guest stack).
void GetVersion();
void GetVersionExA();
void GetSystemInfo();
void GlobalMemoryStatus();
void IsProcessorFeaturePresent();
void GetComputerNameA();
void GetCommandLineA();
void GetStartupInfoA();
void SetErrorMode();

void GetEnvironmentStrings();
void GetEnvironmentStringsA();
void GetEnvironmentStringsW();
void FreeEnvironmentStringsA();
void FreeEnvironmentStringsW();
void GetEnvironmentVariableA();
void SetEnvironmentVariableA();

void lstrlenA();
void lstrlenW();
void lstrcpyA();
void lstrcpynA();
void lstrcatA();
void lstrcmpA();
void lstrcmpiA();

void GlobalAddAtomA();
void GlobalFindAtomA();
void GlobalDeleteAtom();
void GlobalGetAtomNameA();

void MulDiv();
void FormatMessageA();
void OutputDebugStringA();
void GetLastError();
void SetLastError();
