// Folder listings as a game scans for its saved games and data: the dots
// first, names in case-insensitive order, DOS patterns, a search of one
// name, and the full path of a relative name.
#include "../files.h"
#include "guest.h"

static void make(const char* name, const char* text) {
    HANDLE h = CreateFileA(name, GENERIC_WRITE, 0, 0, CREATE_NEW, 0, 0);
    CHECK(h != INVALID_HANDLE_VALUE);
    DWORD done = 0;
    WriteFile(h, text, (DWORD)strlen(text), &done, 0);
    CloseHandle(h);
}

static void list(const char* pattern) {
    GuestFindData data;
    guest_print("%s:\n", pattern);
    HANDLE search = FindFirstFileA(pattern, &data);
    if (search == INVALID_HANDLE_VALUE) {
        guest_print("  nothing (error %lu)\n", GetLastError());
        return;
    }
    do {
        guest_print("  %-12s %s %lu\n", data.name,
                    data.attributes & FILE_ATTRIBUTE_DIRECTORY ? "<DIR>" : "     ",
                    data.attributes & FILE_ATTRIBUTE_DIRECTORY ? 0 : data.size_low);
    } while (FindNextFileA(search, &data));
    CHECK_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    CHECK(FindClose(search));
}

int guest_main(void) {
    CHECK(CreateDirectoryA("C:\\Maps", 0));
    CHECK(CreateDirectoryA("C:\\MAPS\\Custom", 0));
    make("C:\\MAPS\\beta.map", "bb");
    make("C:\\MAPS\\Alpha.MAP", "a");
    make("C:\\MAPS\\GAMMA.map", "ggg");
    make("C:\\MAPS\\readme", "read me");
    make("C:\\MAPS\\notes.txt", "n");

    list("C:\\MAPS\\*.*");
    list("C:\\maps\\*.MAP");
    list("maps\\?ETA.*");
    list("C:\\MAPS\\README.*");
    list("C:\\MAPS\\CUSTOM");
    list("C:\\MAPS\\*.SAV");
    list("C:\\NOFOLDER\\*.*");

    char full[64];
    char* part = 0;
    DWORD n = GetFullPathNameA("maps\\beta.map", sizeof full, full, &part);
    CHECK_EQ(n, strlen(full));
    guest_print("full path: %s (file part %s)\n", full, part ? part : "none");
    return guest_checks_failed();
}
