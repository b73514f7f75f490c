// A game that hangs: one line to say it runs, then a loop that never ends
// and never calls anything, so only its launcher's Stop can end it.
#include "guest.h"
#include "win32.h"

int guest_main(void) {
    static const char line[] = "hung game: looping\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, sizeof line - 1, &written, 0);
    volatile unsigned turns = 0;
    for (;;) ++turns;
}
