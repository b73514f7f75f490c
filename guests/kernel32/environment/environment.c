// The guest's own environment block: the two variables it starts with,
// names found without regard to case, a variable set, changed and removed,
// and the block walked entry by entry.
#include "guest.h"
#include "win32.h"

__declspec(dllimport) DWORD WINAPI
    GetEnvironmentVariableA(const char* name, char* buffer, DWORD size);
__declspec(dllimport) BOOL WINAPI SetEnvironmentVariableA(const char* name, const char* value);
__declspec(dllimport) char* WINAPI GetEnvironmentStringsA(void);
__declspec(dllimport) BOOL WINAPI FreeEnvironmentStringsA(char* block);
__declspec(dllimport) DWORD WINAPI GetLastError(void);

#define ERROR_ENVVAR_NOT_FOUND 203

static void print_block(const char* title) {
    char* block = GetEnvironmentStringsA();
    CHECK(block != 0);
    if (!block) return;
    guest_print("%s:\n", title);
    for (const char* entry = block; *entry; entry += strlen(entry) + 1)
        guest_print("  %s\n", entry);
    CHECK(FreeEnvironmentStringsA(block));
}

int guest_main(void) {
    char value[64];
    DWORD n = GetEnvironmentVariableA("windir", value, sizeof value);
    CHECK_EQ(n, 10u);
    guest_print("windir=%s\n", value);

    // Asking with no room answers the room needed, terminator included.
    DWORD need = GetEnvironmentVariableA("Path", 0, 0);
    CHECK_EQ(need, 31u);
    guest_print("PATH needs %lu bytes\n", need);

    print_block("at start");

    CHECK(SetEnvironmentVariableA("BLASTER", "A220 I5 D1"));
    CHECK(SetEnvironmentVariableA("windir", "D:\\WIN95"));
    n = GetEnvironmentVariableA("blaster", value, sizeof value);
    CHECK_EQ(n, 10u);
    guest_print("blaster=%s\n", value);
    print_block("after two sets");

    CHECK(SetEnvironmentVariableA("BLASTER", 0));
    CHECK_EQ(GetEnvironmentVariableA("BLASTER", value, sizeof value), 0u);
    CHECK_EQ(GetLastError(), (DWORD)ERROR_ENVVAR_NOT_FOUND);
    print_block("after removing BLASTER");
    return guest_checks_failed();
}
