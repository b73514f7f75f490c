// The check a game makes for its disc: the drives there are, which is a
// CD-ROM, its label and file system, a data file read from it, and that the
// disc refuses every change.
#include "../files.h"
#include "guest.h"

// Finds the CD-ROM drive by walking the list of roots, then reads volume details and a data file
// from the disc and tries to change it. The drive loop stops at the first CD-ROM, so later drives
// are not printed, and it gives 0 when there is none, which fails the check for D. The paths after
// that check name D: outright instead of using the letter found. The one copy goes from the disc
// to C:, so the disc is only read.
static char cd_letter(void) {
    char roots[128];
    DWORD n = GetLogicalDriveStringsA(sizeof roots, roots);
    // A result of sizeof roots or more would mean the list did not fit and must not be walked.
    CHECK(n > 0 && n < sizeof roots);
    for (const char* root = roots; *root; root += strlen(root) + 1) {
        UINT type = GetDriveTypeA(root);
        guest_print("%s type %u\n", root, type);
        if (type == DRIVE_CDROM) return root[0];
    }
    return 0;
}

int guest_main(void) {
    // Bit 0 stands for A:, so C:, D: and Z: are bits 2, 3 and 25.
    DWORD drives = GetLogicalDrives();
    guest_print("drives:%s%s%s\n", drives & (1 << 2) ? " C" : "", drives & (1 << 3) ? " D" : "",
                drives & (1 << 25) ? " Z" : "");
    char letter = cd_letter();
    CHECK_EQ(letter, 'D');

    char label[32], file_system[16];
    DWORD serial = 0, length = 0, flags = 0;
    CHECK(GetVolumeInformationA("D:\\", label, sizeof label, &serial, &length, &flags, file_system,
                                sizeof file_system));
    guest_print("D: label %s, file system %s\n", label, file_system);
    // The label and file system buffers are reused here, so the D: values have to be printed
    // first.
    CHECK(GetVolumeInformationA("C:\\", label, sizeof label, 0, 0, 0, file_system,
                                sizeof file_system));
    guest_print("C: label %s, file system %s\n", label, file_system);
    CHECK_EQ(GetDriveTypeA("Q:\\"), (UINT)DRIVE_NO_ROOT_DIR);

    HANDLE h = CreateFileA("D:\\DATA\\LEVEL1.DAT", GENERIC_READ, 0, 0, OPEN_EXISTING, 0, 0);
    CHECK(h != INVALID_HANDLE_VALUE);
    // Zero filling, with one byte held back from the read, keeps the text terminated.
    char text[32] = {0};
    DWORD done = 0;
    CHECK(ReadFile(h, text, sizeof text - 1, &done, 0));
    CloseHandle(h);
    guest_print("D:\\DATA\\LEVEL1.DAT: %s\n", text);
    guest_print("D:\\README.TXT attributes 0x%02lX\n", GetFileAttributesA("D:\\README.TXT"));

    // A disc takes no changes.
    h = CreateFileA("D:\\README.TXT", GENERIC_WRITE, 0, 0, OPEN_EXISTING, 0, 0);
    CHECK(h == INVALID_HANDLE_VALUE);
    CHECK_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    h = CreateFileA("D:\\NEW.DAT", GENERIC_WRITE, 0, 0, CREATE_NEW, 0, 0);
    CHECK(h == INVALID_HANDLE_VALUE);
    CHECK_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CHECK(!DeleteFileA("D:\\README.TXT"));
    CHECK(!CreateDirectoryA("D:\\SAVES", 0));
    CHECK(!WritePrivateProfileStringA("Disc", "Seen", "1", "D:\\DISC.INI"));
    CHECK_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // Copying from it is fine.
    CHECK(CopyFileA("D:\\README.TXT", "C:\\README.TXT", FALSE));
    guest_print("C:\\README.TXT attributes 0x%02lX\n", GetFileAttributesA("C:\\README.TXT"));
    guest_print("the disc refused every change\n");
    return guest_checks_failed();
}
