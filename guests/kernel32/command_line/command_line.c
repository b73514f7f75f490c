// The command line the host hands over: the quoted program path, then the
// arguments given to the host with --args, the same text on every call.
#include "guest.h"
#include "win32.h"

__declspec(dllimport) char* WINAPI GetCommandLineA(void);

// The text after the quoted program path and the blanks that follow it.
static const char* arguments_of(const char* line) {
    if (*line != '"') return 0;
    const char* close = strchr(line + 1, '"');
    if (!close) return 0;
    const char* rest = close + 1;
    while (*rest == ' ') rest++;
    return rest;
}

int guest_main(void) {
    const char* line = GetCommandLineA();
    CHECK(line != 0);
    if (!line) return guest_checks_failed();
    CHECK(GetCommandLineA() == line);

    const char* args = arguments_of(line);
    CHECK(args != 0);
    if (!args) return guest_checks_failed();
    // The program part names this executable.
    const char* close = args;
    while (close > line && close[-1] != '"') close--;
    static const char exe[] = "kernel32_command_line.exe\"";
    size_t n = sizeof exe - 1;
    CHECK((size_t)(close - line) >= n && memcmp(close - n, exe, n) == 0);

    guest_print("arguments: [%s]\n", args);
    int words = 0;
    for (const char* p = args; *p;) {
        while (*p == ' ') p++;
        if (!*p) break;
        const char* start = p;
        while (*p && *p != ' ') p++;
        guest_print("word %d: %.*s\n", ++words, (int)(p - start), start);
    }
    return guest_checks_failed();
}
