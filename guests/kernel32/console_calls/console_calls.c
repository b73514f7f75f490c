// The console calls: writes reach the host's error stream and report every
// character written; there is no console input, no mode and no port.
#include "guest.h"
#include "win32.h"

// Exercises the console calls on the standard handles and checks both their results and what they
// store. Output is expected to work and to count each character, while the input queries fail and
// still clear their out values. Where GetLastError is checked, it directly follows the failed call
// it belongs to. AllocConsole comes first and FreeConsole last.
__declspec(dllimport) BOOL WINAPI AllocConsole(void);
__declspec(dllimport) BOOL WINAPI FreeConsole(void);
__declspec(dllimport) BOOL WINAPI
    WriteConsoleA(HANDLE console, const void* text, DWORD count, DWORD* written, void* reserved);
__declspec(dllimport) BOOL WINAPI GetConsoleMode(HANDLE console, DWORD* mode);
__declspec(dllimport) BOOL WINAPI SetConsoleMode(HANDLE console, DWORD mode);
__declspec(dllimport) BOOL WINAPI GetNumberOfConsoleInputEvents(HANDLE console, DWORD* count);
__declspec(dllimport) BOOL WINAPI
    ReadConsoleInputA(HANDLE console, void* records, DWORD length, DWORD* read);
__declspec(dllimport) BOOL WINAPI SetConsoleCtrlHandler(void* handler, BOOL add);
__declspec(dllimport) BOOL WINAPI GetCommState(HANDLE port, void* dcb);
__declspec(dllimport) DWORD WINAPI GetLastError(void);

#define ERROR_INVALID_HANDLE 6

int guest_main(void) {
    CHECK(AllocConsole());
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);

    static const char line[] = "console guest: a line for the console\n";
    DWORD written = 0;
    CHECK(WriteConsoleA(out, line, sizeof line - 1, &written, 0));
    // The count leaves out the string's terminator, which is not written either.
    CHECK_EQ(written, (DWORD)(sizeof line - 1));
    guest_print("WriteConsoleA wrote %lu characters\n", written);

    // Starting from a nonzero value shows that the failing call itself stores the zero; events
    // starts at 99 for the same reason.
    DWORD mode = 0x1234;
    CHECK(!GetConsoleMode(in, &mode));
    CHECK_EQ(mode, 0u);
    CHECK(SetConsoleMode(in, 7));
    DWORD events = 99;
    CHECK(!GetNumberOfConsoleInputEvents(in, &events));
    CHECK_EQ(events, 0u);
    // Room for one input record, which takes 20 bytes on Win32.
    char record[20];
    DWORD read = 0;
    CHECK(!ReadConsoleInputA(in, record, 1, &read));
    CHECK_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    guest_print("no console input: mode %lu, %lu events\n", mode, events);

    CHECK(SetConsoleCtrlHandler(0, 1));
    char dcb[28];
    // An output handle is not a serial port, so the query fails and dcb is never read.
    CHECK(!GetCommState(out, dcb));
    CHECK_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    guest_print("no serial port\n");
    CHECK(FreeConsole());
    return guest_checks_failed();
}
