// Names longer than a call can take are refused with 206, never cut into a
// shorter name that means another file: a search pattern, a temporary name
// and a full path name.
#include "../hostile.h"

static char name[1200];

int guest_main(void) {
    HANDLE h = open_file("C:\\A.DAT", GENERIC_WRITE, CREATE_ALWAYS);
    CloseHandle(h);

    // A pattern of 306 characters: cut, it would name another one.
    memset(name, 0, sizeof name);
    strcpy(name, "C:\\A.DAT");
    memset(name + 8, ' ', 300);
    strcat(name, "X");
    GuestFindData data;
    refused("FindFirstFileA with a 306-character pattern",
            FindFirstFileA(name, &data) == INVALID_HANDLE_VALUE);

    memset(name, 0, sizeof name);
    strcpy(name, "C:\\");
    memset(name + 3, 'f', 250);
    static char buffer[300];
    memset(buffer, '#', sizeof buffer);
    refused("GetTempFileNameA in a 253-character folder",
            GetTempFileNameA(name, "TMP", 1, buffer) == 0);
    guest_print("  buffer untouched: %s\n", buffer[0] == '#' ? "yes" : "no");

    memset(name + 3, 'p', 1100);
    refused("GetFullPathNameA of 1103 characters",
            GetFullPathNameA(name, sizeof buffer, buffer, 0) == 0);
    guest_print("  buffer untouched: %s\n", buffer[0] == '#' ? "yes" : "no");
    return guest_checks_failed();
}
