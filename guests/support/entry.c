// The entry point of every guest .exe built with the default entry.
#include "guest.h"
#include "win32.h"

// Kept here rather than beside the CHECK reporting so that a guest without
// any CHECK links in nothing but this file.
int guest_check_failures;

void guest_entry(void) {
    int code = guest_main();
    if (code == 0 && guest_check_failures != 0) code = 1;
    ExitProcess((UINT)code);
}
