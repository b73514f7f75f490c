// The few Win32 functions the support library calls, declared here so that it
// needs no platform headers. The types match the Win32 ones exactly, so a
// guest may include <windows.h> before or after this header.
#ifndef GUEST_WIN32_H
#define GUEST_WIN32_H

typedef void* HANDLE;
typedef unsigned long DWORD;
typedef unsigned int UINT;
typedef int BOOL;
struct _OVERLAPPED;

#ifndef WINAPI
#define WINAPI __stdcall
#endif
#ifndef STD_INPUT_HANDLE
#define STD_INPUT_HANDLE ((DWORD)-10)
#define STD_OUTPUT_HANDLE ((DWORD)-11)
#define STD_ERROR_HANDLE ((DWORD)-12)
#endif
#ifndef INVALID_HANDLE_VALUE
#define INVALID_HANDLE_VALUE ((HANDLE)(long)-1)
#endif

// dllimport: calls go through the import table slot, as compiled games do.
__declspec(dllimport) HANDLE WINAPI GetStdHandle(DWORD nStdHandle);
__declspec(dllimport) BOOL WINAPI
    WriteFile(HANDLE hFile, const void* lpBuffer, DWORD nNumberOfBytesToWrite,
              DWORD* lpNumberOfBytesWritten, struct _OVERLAPPED* lpOverlapped);
__declspec(dllimport) __attribute__((noreturn)) void WINAPI ExitProcess(UINT uExitCode);
__declspec(dllimport) void WINAPI OutputDebugStringA(const char* lpOutputString);

#endif
