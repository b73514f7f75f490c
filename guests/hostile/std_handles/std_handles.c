// The standard handles are the host's own output streams, here its log
// files: the guest tries to cut, grow, seek, re-time and map them. Only
// reading and writing are theirs; had anything else passed, the host's lines
// before the guest's would be gone or overwritten.
#include "../hostile.h"

int guest_main(void) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    guest_print("first line\n");
    GuestFileTime times[3] = {
        {0xD53E8000, 0x01C0A0A5}, {0xD53E8000, 0x01C0A0A5}, {0xD53E8000, 0x01C0A0A5}};
    long high = 0;
    DWORD size_high = 0;
    HANDLE handles[] = {out, err, in};
    for (unsigned i = 0; i < 3; i++) {
        HANDLE h = handles[i];
        guest_print("handle %lu: type %lu\n", (DWORD)h, GetFileType(h));
        refused("  SetFilePointer", SetFilePointer(h, 0, 0, FILE_BEGIN) == 0xFFFFFFFFu);
        refused("  SetFilePointer high", SetFilePointer(h, 0, &high, FILE_END) == 0xFFFFFFFFu);
        refused("  SetEndOfFile", !SetEndOfFile(h));
        refused("  SetFileTime", !SetFileTime(h, &times[0], &times[1], &times[2]));
        refused("  GetFileTime", !GetFileTime(h, &times[0], 0, 0));
        refused("  GetFileSize", GetFileSize(h, &size_high) == 0xFFFFFFFFu);
        refused("  CreateFileMappingA",
                CreateFileMappingA(h, 0, PAGE_READWRITE, 0, 0x100000, 0) == 0);
        refused("  CreateFileMappingA read", CreateFileMappingA(h, 0, PAGE_READONLY, 0, 0, 0) == 0);
        refused("  _llseek", _llseek((long)h, 0, FILE_BEGIN) == -1);
    }
    guest_print("last line, after all of it\n");
    return guest_checks_failed();
}
