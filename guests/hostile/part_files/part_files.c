// Links planted where the host writes its part files ("<file>.part", made
// while a file is written whole) that lead to the user's files: the saved
// storage and the settings file are written anyway, and never through them.
#include "../hostile.h"

static DWORD size_of(const char* name) {
    HANDLE h = open_file(name, GENERIC_READ, OPEN_EXISTING);
    if (h == INVALID_HANDLE_VALUE) return 0;
    DWORD size = GetFileSize(h, 0);
    CloseHandle(h);
    return size;
}

int guest_main(void) {
    IStorage* storage = 0;
    HRESULT hr = StgCreateDocfile(wide("C:\\SAVE.STG"),
                                  STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, &storage);
    guest_print("StgCreateDocfile: 0x%08lX\n", (DWORD)hr);
    CHECK(hr == 0);
    if (hr != 0) return guest_checks_failed();
    IStream* stream = 0;
    CHECK(storage->vtbl->CreateStream(storage, wide("Slot"),
                                      STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0,
                                      &stream) == 0);
    DWORD done = 0;
    CHECK(stream->vtbl->Write(stream, "level 7", 7, &done) == 0);
    stream->vtbl->Release(stream);
    guest_print("Commit: 0x%08lX\n", (DWORD)storage->vtbl->Commit(storage, 0));
    storage->vtbl->Release(storage);
    guest_print("C:\\SAVE.STG: %lu bytes\n", size_of("C:\\SAVE.STG"));

    CHECK(WritePrivateProfileStringA("Options", "Speed", "3", "C:\\GAME.INI"));
    CHECK(WritePrivateProfileStringA("Options", "Sound", "on", "C:\\GAME.INI"));
    guest_print("C:\\GAME.INI: %s", file_text("C:\\GAME.INI"));

    // The planted links are gone: the part files were made anew.
    guest_print("C:\\SAVE.STG.part: 0x%08lX\n", GetFileAttributesA("C:\\SAVE.STG.part"));
    guest_print("C:\\GAME.INI.part: 0x%08lX\n", GetFileAttributesA("C:\\GAME.INI.part"));
    return guest_checks_failed();
}
