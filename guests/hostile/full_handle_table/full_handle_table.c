// With every handle taken, a create that would cut or make a file fails
// before it touches the disk: the saved game keeps its bytes and no file
// appears.
#include "../hostile.h"

static HANDLE events[5000];

int guest_main(void) {
    unsigned count = 0;
    while (count < 5000 && (events[count] = CreateEventA(0, 0, 0, 0)) != 0) count++;
    guest_print("the handle table is full: %s\n", count > 1000 && count < 5000 ? "yes" : "no");

    static const struct {
        const char* name;
        DWORD disposition;
    } creates[] = {{"C:\\SAVE.DAT", CREATE_ALWAYS},
                   {"C:\\SAVE.DAT", TRUNCATE_EXISTING},
                   {"C:\\NEW.DAT", CREATE_NEW},
                   {"C:\\NEW.DAT", OPEN_ALWAYS}};
    for (unsigned i = 0; i < 4; i++) {
        char what[64];
        guest_snprintf(what, sizeof what, "CreateFileA %s disposition %lu", creates[i].name,
                       creates[i].disposition);
        HANDLE h = open_file(creates[i].name, GENERIC_WRITE, creates[i].disposition);
        refused(what, h == INVALID_HANDLE_VALUE);
    }
    refused("_lcreat C:\\SAVE.DAT", _lcreat("C:\\SAVE.DAT", 0) == -1);
    refused("_lcreat C:\\NEW.DAT", _lcreat("C:\\NEW.DAT", 0) == -1);

    while (count > 0) CloseHandle(events[--count]);
    guest_print("C:\\SAVE.DAT: %s", file_text("C:\\SAVE.DAT"));
    guest_print("C:\\NEW.DAT: 0x%08lX\n", GetFileAttributesA("C:\\NEW.DAT"));
    return guest_checks_failed();
}
