// Opens each name its command line gives, as the game opens its files, and
// prints what it reads: the launcher's tests see which of two files that
// differ only in case the game would read.
#include "../../kernel32/files.h"
#include "guest.h"

__declspec(dllimport) char* WINAPI GetCommandLineA(void);

int guest_main(void) {
    const char* p = GetCommandLineA();
    if (*p == '"') {
        const char* close = strchr(p + 1, '"');
        p = close ? close + 1 : p + strlen(p);
    }
    for (;;) {
        while (*p == ' ') p++;
        if (!*p) break;
        char name[260];
        size_t n = 0;
        while (*p && *p != ' ') {
            if (n + 1 < sizeof name) name[n++] = *p;
            p++;
        }
        name[n] = '\0';
        HANDLE file = CreateFileA(name, GENERIC_READ, 1, 0, OPEN_EXISTING, 0, 0);
        if (file == (HANDLE)-1) {
            guest_print("%s: not found\n", name);
            continue;
        }
        char text[256];
        DWORD got = 0;
        if (!ReadFile(file, text, sizeof text - 1, &got, 0)) got = 0;
        text[got] = '\0';
        CloseHandle(file);
        guest_print("%s: %s\n", name, text);
    }
    return guest_checks_failed();
}
