// Read-only files are refused every change, as Windows refuses them, even
// though the host runs as a user who could change them: no delete, no new
// file in their place, no write, and the settings file keeps its text.
#include "../hostile.h"

int guest_main(void) {
    guest_print("attributes: 0x%02lX\n", GetFileAttributesA("C:\\LOCKED.DAT"));
    refused("DeleteFileA", !DeleteFileA("C:\\LOCKED.DAT"));
    refused("_lcreat", _lcreat("C:\\LOCKED.DAT", 0) == -1);
    refused("_lopen to write", _lopen("C:\\LOCKED.DAT", 1) == -1);
    refused("_lopen to read and write", _lopen("C:\\LOCKED.DAT", 2) == -1);
    static const DWORD dispositions[] = {OPEN_EXISTING, OPEN_ALWAYS, CREATE_ALWAYS,
                                         TRUNCATE_EXISTING};
    for (unsigned i = 0; i < 4; i++) {
        char what[64];
        guest_snprintf(what, sizeof what, "CreateFileA to write, disposition %lu", dispositions[i]);
        refused(what, open_file("C:\\LOCKED.DAT", GENERIC_WRITE, dispositions[i]) ==
                          INVALID_HANDLE_VALUE);
    }
    HANDLE mine = open_file("C:\\MINE.DAT", GENERIC_WRITE, CREATE_ALWAYS);
    CloseHandle(mine);
    refused("CopyFileA onto it", !CopyFileA("C:\\MINE.DAT", "C:\\LOCKED.DAT", FALSE));
    refused("WritePrivateProfileStringA",
            !WritePrivateProfileStringA("Options", "Speed", "9", "C:\\SETTINGS.INI"));
    IStorage* storage = 0;
    HRESULT hr = StgCreateDocfile(wide("C:\\LOCKED.DAT"),
                                  STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, &storage);
    guest_print("StgCreateDocfile: 0x%08lX\n", (DWORD)hr);
    CHECK(hr == STG_E_ACCESSDENIED);
    guest_print("C:\\LOCKED.DAT: %s", file_text("C:\\LOCKED.DAT"));
    guest_print("C:\\SETTINGS.INI: %s", file_text("C:\\SETTINGS.INI"));
    return guest_checks_failed();
}
