// A disc is read-only: structured storage made or opened for writing on it,
// and file times set through a handle on it, are refused as CreateFileA
// refuses a write there (error 5, STG_E_ACCESSDENIED); reading still works.
#include "../hostile.h"

#define STG_MODE (STGM_READWRITE | STGM_SHARE_EXCLUSIVE)

int guest_main(void) {
    IStorage* storage = 0;
    HRESULT hr = StgCreateDocfile(wide("D:\\NEW.STG"), STGM_CREATE | STG_MODE, 0, &storage);
    guest_print("StgCreateDocfile D:\\NEW.STG: 0x%08lX\n", (DWORD)hr);
    CHECK(hr == STG_E_ACCESSDENIED && storage == 0);
    hr = StgCreateDocfile(wide("D:\\GAME.STG"), STGM_CREATE | STG_MODE, 0, &storage);
    guest_print("StgCreateDocfile D:\\GAME.STG: 0x%08lX\n", (DWORD)hr);
    CHECK(hr == STG_E_ACCESSDENIED && storage == 0);
    hr = StgOpenStorage(wide("D:\\GAME.STG"), 0, STG_MODE, 0, 0, &storage);
    guest_print("StgOpenStorage D:\\GAME.STG to write: 0x%08lX\n", (DWORD)hr);
    CHECK(hr == STG_E_ACCESSDENIED && storage == 0);
    hr = StgOpenStorage(wide("D:\\GAME.STG"), 0, STGM_SHARE_EXCLUSIVE, 0, 0, &storage);
    guest_print("StgOpenStorage D:\\GAME.STG to read: 0x%08lX\n", (DWORD)hr);
    CHECK(hr == 0 && storage != 0);
    if (storage) {
        guest_print("  Commit: 0x%08lX\n", (DWORD)storage->vtbl->Commit(storage, 0));
        storage->vtbl->Release(storage);
    }

    HANDLE h = open_file("D:\\LEVEL.DAT", GENERIC_READ, OPEN_EXISTING);
    CHECK(h != INVALID_HANDLE_VALUE);
    GuestFileTime times[3];
    CHECK(GetFileTime(h, &times[0], &times[1], &times[2]));
    times[2].high -= 0x100000;  // some years earlier
    refused("SetFileTime D:\\LEVEL.DAT", !SetFileTime(h, 0, 0, &times[2]));
    refused("SetEndOfFile D:\\LEVEL.DAT", !SetEndOfFile(h));
    refused("CreateFileMappingA D:\\LEVEL.DAT to write",
            CreateFileMappingA(h, 0, PAGE_READWRITE, 0, 4096, 0) == 0);
    CloseHandle(h);
    guest_print("D:\\LEVEL.DAT: %s", file_text("D:\\LEVEL.DAT"));
    return guest_checks_failed();
}
