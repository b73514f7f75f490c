// A file is cut under a live view of it: on the host the next touch of the
// view past the new end would kill the process with a bus error. The cut is
// refused (1224) while the view lives, and allowed once it is gone.
#include "../hostile.h"

int guest_main(void) {
    HANDLE h = open_file("C:\\MAP.DAT", GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
    static char page[8192];
    memset(page, 'm', sizeof page);
    DWORD done = 0;
    CHECK(WriteFile(h, page, sizeof page, &done, 0));
    HANDLE mapping = CreateFileMappingA(h, 0, PAGE_READWRITE, 0, 0, 0);
    CHECK(mapping != 0);
    volatile char* view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0);
    CHECK(view != 0);
    CloseHandle(mapping);

    SetFilePointer(h, 0, 0, FILE_BEGIN);
    refused("SetEndOfFile under the view", !SetEndOfFile(h));
    refused("CreateFileA TRUNCATE_EXISTING",
            open_file("C:\\MAP.DAT", GENERIC_WRITE, TRUNCATE_EXISTING) == INVALID_HANDLE_VALUE);
    refused("CreateFileA CREATE_ALWAYS",
            open_file("C:\\MAP.DAT", GENERIC_WRITE, CREATE_ALWAYS) == INVALID_HANDLE_VALUE);
    refused("_lcreat", _lcreat("C:\\MAP.DAT", 0) == -1);
    guest_print("the view's last byte: %c\n", view[8191]);
    view[8191] = 'z';

    CHECK(UnmapViewOfFile((void*)view));
    SetFilePointer(h, 100, 0, FILE_BEGIN);
    guest_print("SetEndOfFile without a view: %s\n", SetEndOfFile(h) ? "done" : "refused");
    guest_print("size now %lu\n", GetFileSize(h, 0));
    CloseHandle(h);
    return guest_checks_failed();
}
