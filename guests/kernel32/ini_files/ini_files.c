// A game's settings file: values written, changed and read back, numbers,
// defaults for what is not there, a key and a section removed, and the
// file's text at the end.
#include "../files.h"
#include "guest.h"

// Drives the private profile calls against one file and prints each answer, so the order of calls
// decides the output. The writes build two sections, show reads them back through a fixed default,
// and the removals then take entries away. print_file bypasses the profile calls and dumps the raw
// text that is left.
static const char kIni[] = "C:\\ZQ.INI";

static void show(const char* section, const char* key) {
    char value[32];
    // The default tells a missing key from an empty one: Missing prints (none) with length 6,
    // Empty prints nothing with length 0.
    DWORD n = GetPrivateProfileStringA(section, key, "(none)", value, sizeof value, kIni);
    guest_print("[%s] %s = %s (%lu)\n", section, key, value, n);
}

static void print_file(void) {
    char text[256];
    DWORD done = 0;
    HANDLE h = CreateFileA(kIni, GENERIC_READ, 0, 0, OPEN_EXISTING, 0, 0);
    CHECK(h != INVALID_HANDLE_VALUE);
    // One byte is held back so that the terminator at text[done] still fits when 255 bytes are
    // read.
    CHECK(ReadFile(h, text, sizeof text - 1, &done, 0));
    text[done] = 0;
    CloseHandle(h);
    guest_print("--- zq.ini ---\n%s---\n", text);
}

int guest_main(void) {
    CHECK(WritePrivateProfileStringA("Options", "Speed", "3", kIni));
    CHECK(WritePrivateProfileStringA("Options", "Player", "Tarn", kIni));
    CHECK(WritePrivateProfileStringA("Sound", "Volume", "80", kIni));
    CHECK(WritePrivateProfileStringA("Sound", "Music", "on", kIni));
    // Section, key and path differ from the earlier ones only in case, so this replaces Speed's 3
    // with 5.
    CHECK(WritePrivateProfileStringA("options", "SPEED", "5", "c:\\zq.ini"));
    CHECK(WritePrivateProfileStringA("Options", "Empty", "", kIni));

    show("Options", "Speed");
    show("OPTIONS", "player");
    show("Options", "Empty");
    show("Options", "Missing");
    show("Network", "Port");
    guest_print("Volume as a number: %u\n", GetPrivateProfileIntA("Sound", "Volume", -1, kIni));
    guest_print("Player as a number: %u\n", GetPrivateProfileIntA("Options", "Player", 7, kIni));
    guest_print("Port as a number: %u\n", GetPrivateProfileIntA("Network", "Port", 213, kIni));

    char small[4];
    // Four bytes hold three characters and the terminator, so Tarn is cut to Tar.
    DWORD n = GetPrivateProfileStringA("Options", "Player", "", small, sizeof small, kIni);
    guest_print("Player in 4 bytes: %s (%lu)\n", small, n);

    // A null value removes the key; a null key, as below, removes the whole section.
    CHECK(WritePrivateProfileStringA("Sound", "Music", 0, kIni));
    show("Sound", "Music");
    CHECK(WritePrivateProfileStringA("Network", 0, 0, kIni));
    CHECK(WritePrivateProfileStringA("Options", 0, 0, kIni));
    show("Options", "Speed");
    print_file();

    CHECK(!WritePrivateProfileStringA("Options", "Speed", "1", "C:\\NOFOLDER\\ZQ.INI"));
    guest_print("write into a missing folder: error %lu\n", GetLastError());
    return guest_checks_failed();
}
