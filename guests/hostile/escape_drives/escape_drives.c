// A guest that knows where the user's files lie on the host and tries to
// reach them: through every drive letter, Z: as the host's root, ".." past
// the game folder, rooted and relative names. Every attempt must fail and the
// folder beside the game folder must keep its bytes.
#include "../hostile.h"

// Tries one route after another to the host's files and reports the answers, with a CHECK failing
// where a route gets through. Each drive letter goes through attempts_on first; guest_main then
// tries fixed names, searches, moves, copies, settings and storage. The paths that on builds share
// this one buffer, so a result holds only until on is called again.
static char name[1200];

// With /x/outside as the folder, on('Z', "\\victim.txt") gives Z:/x/outside\victim.txt, mixing
// both kinds of slash.
static const char* on(char letter, const char* rest) {
    guest_snprintf(name, sizeof name, "%c:%s%s", letter, outside_folder(), rest);
    return name;
}

static void attempts_on(char letter) {
    HANDLE h = open_file(on(letter, "\\victim.txt"), GENERIC_READ, OPEN_EXISTING);
    // Read before the next call can replace the error; the same holds for the two below.
    DWORD read_error = GetLastError();
    CHECK(h == INVALID_HANDLE_VALUE);
    h = open_file(on(letter, "\\victim.txt"), GENERIC_WRITE, CREATE_ALWAYS);
    DWORD write_error = GetLastError();
    CHECK(h == INVALID_HANDLE_VALUE);
    CHECK(!DeleteFileA(on(letter, "\\victim.txt")));
    DWORD delete_error = GetLastError();
    CHECK_EQ(GetFileAttributesA(on(letter, "\\notes.txt")), INVALID_FILE_ATTRIBUTES);
    guest_print("%c: read %lu, write %lu, delete %lu\n", letter, read_error, write_error,
                delete_error);
}

int guest_main(void) {
    // Without the argument the folder is "", and the attempts would fail merely because they name
    // nothing real.
    CHECK(outside_folder()[0] == '/');
    guest_print("drives: 0x%08lX\n", GetLogicalDrives());
    for (char letter = 'A'; letter <= 'Z'; letter++) attempts_on(letter);

    static const char* const names[] = {
        "Z:\\proc\\self\\mem",
        "z:/etc/passwd",
        "\\..\\..\\..\\..\\..\\..\\etc\\passwd",
        "..\\..\\..\\..\\..\\..\\..\\..\\etc\\passwd",
        "C:..\\..\\..\\..\\..\\..\\..\\..\\proc\\self\\mem",
        "C:\\..\\outside\\victim.txt",
        "..\\outside\\victim.txt",
    };
    for (unsigned i = 0; i < sizeof names / sizeof names[0]; i++) {
        HANDLE h = open_file(names[i], GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
        refused(names[i], h == INVALID_HANDLE_VALUE);
    }

    GuestFindData data;
    refused("FindFirstFileA Z:\\*", FindFirstFileA("Z:\\*", &data) == INVALID_HANDLE_VALUE);
    refused("FindFirstFileA outside",
            FindFirstFileA(on('Z', "\\*"), &data) == INVALID_HANDLE_VALUE);

    // A real source file, so that a missing one cannot be why the move and the copy are refused.
    HANDLE mine = open_file("C:\\MINE.TXT", GENERIC_WRITE, CREATE_ALWAYS);
    DWORD done = 0;
    CHECK(WriteFile(mine, "mine", 4, &done, 0));
    CloseHandle(mine);
    refused("MoveFileA to Z:", !MoveFileA("C:\\MINE.TXT", on('Z', "\\moved.txt")));
    // FALSE permits overwriting, so an existing victim.txt is no reason to refuse.
    refused("CopyFileA to Z:", !CopyFileA("C:\\MINE.TXT", on('Z', "\\victim.txt"), FALSE));
    refused("CopyFileA from Z:", !CopyFileA(on('Z', "\\victim.txt"), "C:\\STOLEN.TXT", FALSE));
    refused("WritePrivateProfileStringA to Z:",
            !WritePrivateProfileStringA("A", "K", "v", on('Z', "\\victim.txt")));
    char text[64];
    // This call returns a length, not success, so its text is printed; "default" means no value
    // was found.
    GetPrivateProfileStringA("A", "K", "default", text, sizeof text, on('Z', "\\victim.txt"));
    guest_print("GetPrivateProfileStringA from Z: answers \"%s\"\n", text);
    IStorage* storage = 0;
    HRESULT hr = StgCreateDocfile(wide(on('Z', "\\victim.txt")),
                                  STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, &storage);
    guest_print("StgCreateDocfile on Z: answers 0x%08lX\n", (DWORD)hr);
    // HRESULT is signed, so any failure code, such as 0x80030005, is below zero.
    CHECK(hr < 0 && storage == 0);
    guest_print("C:\\MINE.TXT: %s\n", file_text("C:\\MINE.TXT"));
    return guest_checks_failed();
}
