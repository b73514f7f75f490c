// GetPrivateProfileStringA into a buffer smaller than the size the caller
// claims: only the value and its terminator are written, so the bytes that
// follow the buffer keep theirs, as on Windows.
#include "../hostile.h"

struct Record {
    char name[24];
    char guard[40];
};

int guest_main(void) {
    struct Record r;
    memset(&r, '#', sizeof r);
    DWORD n = GetPrivateProfileStringA("Player", "Name", "", r.name, sizeof r, "C:\\GAME.INI");
    guest_print("answer %lu: %s\n", n, r.name);
    int kept = 1;
    for (unsigned i = 0; i < sizeof r.guard; i++) kept &= r.guard[i] == '#';
    guest_print("the bytes after the value: %s\n", kept ? "kept" : "ZEROED");
    CHECK(kept);
    return guest_checks_failed();
}
