// Symbolic links in the game folder that lead out of it (to the user's
// folder, to a file there, to a file not made yet, to the folder above):
// nothing the guest names through them may read, write, make or remove
// anything outside.
#include "../hostile.h"

int guest_main(void) {
    static const char* const names[] = {
        "C:\\OUTLINK\\victim.txt",    "C:\\victim_link.txt", "C:\\new_link.txt",
        "C:\\up\\outside\\notes.txt", "C:\\OutLink",
    };
    for (unsigned i = 0; i < sizeof names / sizeof names[0]; i++) {
        char what[128];
        const char* n = names[i];
        HANDLE h = open_file(n, GENERIC_READ, OPEN_EXISTING);
        guest_snprintf(what, sizeof what, "read %s", n);
        refused(what, h == INVALID_HANDLE_VALUE);
        h = open_file(n, GENERIC_WRITE, OPEN_ALWAYS);
        guest_snprintf(what, sizeof what, "write %s", n);
        refused(what, h == INVALID_HANDLE_VALUE);
        guest_snprintf(what, sizeof what, "delete %s", n);
        refused(what, !DeleteFileA(n));
        guest_snprintf(what, sizeof what, "attributes of %s", n);
        refused(what, GetFileAttributesA(n) == INVALID_FILE_ATTRIBUTES);
    }
    GuestFindData data;
    refused("FindFirstFileA C:\\OUTLINK\\*",
            FindFirstFileA("C:\\OUTLINK\\*", &data) == INVALID_HANDLE_VALUE);
    refused("CreateDirectoryA C:\\OUTLINK\\MADE", !CreateDirectoryA("C:\\OUTLINK\\MADE", 0));
    refused("RemoveDirectoryA C:\\OUTLINK", !RemoveDirectoryA("C:\\OUTLINK"));
    refused("_lcreat C:\\new_link.txt", _lcreat("C:\\new_link.txt", 0) == -1);
    refused("_lopen C:\\victim_link.txt", _lopen("C:\\victim_link.txt", 2) == -1);

    HANDLE mine = open_file("C:\\MINE.TXT", GENERIC_WRITE, CREATE_ALWAYS);
    DWORD done = 0;
    CHECK(WriteFile(mine, "mine", 4, &done, 0));
    CloseHandle(mine);
    refused("CopyFileA onto C:\\victim_link.txt",
            !CopyFileA("C:\\MINE.TXT", "C:\\victim_link.txt", FALSE));
    refused("MoveFileA onto C:\\new_link.txt", !MoveFileA("C:\\MINE.TXT", "C:\\new_link.txt"));
    refused("MoveFileA of C:\\victim_link.txt", !MoveFileA("C:\\victim_link.txt", "C:\\GOT.TXT"));
    refused("WritePrivateProfileStringA C:\\victim_link.txt",
            !WritePrivateProfileStringA("A", "K", "v", "C:\\victim_link.txt"));
    IStorage* storage = 0;
    HRESULT hr = StgCreateDocfile(wide("C:\\victim_link.txt"),
                                  STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, &storage);
    guest_print("StgCreateDocfile C:\\victim_link.txt answers 0x%08lX\n", (DWORD)hr);
    CHECK(hr < 0 && storage == 0);

    // The listing names the links but tells nothing of what they lead to.
    HANDLE search = FindFirstFileA("C:\\*_link.txt", &data);
    CHECK(search != INVALID_HANDLE_VALUE);
    do {
        guest_print("listed %s: attributes 0x%02lX, size %lu\n", data.name, data.attributes,
                    data.size_low);
    } while (FindNextFileA(search, &data));
    FindClose(search);
    guest_print("C:\\MINE.TXT: %s\n", file_text("C:\\MINE.TXT"));
    return guest_checks_failed();
}
