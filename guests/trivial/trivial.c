// The smallest guest: one line to the standard output handle, exit code 0.
#include "guest.h"
#include "win32.h"

int guest_main(void) {
    static const char line[] = "trivial guest: hello\n";
    DWORD written = 0;
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (!WriteFile(out, line, sizeof line - 1, &written, 0)) return 2;
    return written == sizeof line - 1 ? 0 : 3;
}
