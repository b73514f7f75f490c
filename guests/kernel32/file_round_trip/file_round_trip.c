// A saved game's life: written, read back in pieces, grown and cut, copied,
// renamed and deleted; names in any case, missing folders, a read-only file,
// the old _lopen calls and a file mapping whose writes reach the file.
#include "../files.h"
#include "guest.h"

// Takes one saved game through its whole life in C:\SAVES, each step checking the result and,
// where it matters, the last error. The steps run in a fixed order because they share files:
// write_save makes SLOT1.SAV, read_in_pieces cuts it to six bytes, and copy_move_delete copies the
// cut version. Likewise old_style_calls leaves OLD.SAV for mapped_view to change. guest_main
// creates the folder before them and removes the files and folder after them.
static const char kSave[] = "SLOT=1 LEVEL=7 GOLD=1250";

static HANDLE open_file(const char* name, DWORD access, DWORD disposition) {
    return CreateFileA(name, access, 0, 0, disposition, 0, 0);
}

static void show_file(const char* name) {
    char text[128];
    DWORD done = 0;
    HANDLE h = open_file(name, GENERIC_READ, OPEN_EXISTING);
    CHECK(h != INVALID_HANDLE_VALUE);
    CHECK(ReadFile(h, text, sizeof text - 1, &done, 0));
    // ReadFile adds no terminator. The read stops at 127 bytes so that this index stays inside
    // text, and a longer file would be shown cut off.
    text[done] = 0;
    guest_print("%s: \"%s\" (%lu bytes)\n", name, text, done);
    CloseHandle(h);
}

static void write_save(void) {
    HANDLE h = open_file("C:\\SAVES\\Slot1.sav", GENERIC_WRITE, CREATE_ALWAYS);
    CHECK(h != INVALID_HANDLE_VALUE);
    // CREATE_ALWAYS on a new name succeeds and sets the last error to 0; had the file existed, it
    // would be ERROR_ALREADY_EXISTS, as with OPEN_ALWAYS below.
    CHECK_EQ(GetLastError(), 0u);
    DWORD done = 0;
    CHECK(WriteFile(h, kSave, sizeof kSave - 1, &done, 0));
    CHECK_EQ(done, sizeof kSave - 1);
    CHECK(CloseHandle(h));

    // The same file again, in another case: it exists now.
    h = open_file("c:\\saves\\SLOT1.SAV", GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
    CHECK(h != INVALID_HANDLE_VALUE);
    CHECK_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    CloseHandle(h);
}

static void read_in_pieces(void) {
    // The path has no drive letter, so it relies on C: being the current drive. Write access is
    // needed for SetEndOfFile later on.
    HANDLE h = open_file("\\saves\\slot1.sav", GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
    char word[8] = {0};
    DWORD done = 0;
    CHECK_EQ(GetFileSize(h, 0), sizeof kSave - 1);
    // Offset 7 is just past "SLOT=1 ", so the seven bytes read are "LEVEL=7" and the eighth byte
    // of word stays zero.
    CHECK_EQ(SetFilePointer(h, 7, 0, FILE_BEGIN), 7u);
    CHECK(ReadFile(h, word, 7, &done, 0));
    guest_print("at 7: \"%s\"\n", word);
    // The text is 24 bytes long, so four back from the end is 20, which is sizeof kSave - 5. The
    // read asks for 7 bytes but gets the 4 of "1250".
    CHECK_EQ(SetFilePointer(h, -4, 0, FILE_END), sizeof kSave - 5);
    memset(word, 0, sizeof word);
    CHECK(ReadFile(h, word, sizeof word - 1, &done, 0));
    guest_print("last %lu: \"%s\"\n", done, word);
    // Reading at the end of the file succeeds with a count of 0; it is not an error.
    CHECK(ReadFile(h, word, 1, &done, 0));
    CHECK_EQ(done, 0u);

    // Clearing the error first shows that 131 comes from this seek, which would land before the
    // start of the file.
    SetLastError(0);
    CHECK_EQ(SetFilePointer(h, -100, 0, FILE_CURRENT), 0xFFFFFFFFu);
    CHECK_EQ(GetLastError(), 131u);

    // Cut after "SLOT=1".
    SetFilePointer(h, 6, 0, FILE_BEGIN);
    CHECK(SetEndOfFile(h));
    CloseHandle(h);
    show_file("C:\\SAVES\\SLOT1.SAV");
}

static void copy_move_delete(void) {
    CHECK(CopyFileA("C:\\SAVES\\SLOT1.SAV", "C:\\SAVES\\BACKUP.SAV", TRUE));
    CHECK(!CopyFileA("C:\\SAVES\\SLOT1.SAV", "C:\\saves\\backup.sav", TRUE));
    // A refused copy and a refused move onto an existing name report different errors, so the two
    // checks are not interchangeable.
    CHECK_EQ(GetLastError(), ERROR_FILE_EXISTS);
    CHECK(!MoveFileA("C:\\SAVES\\BACKUP.SAV", "C:\\SAVES\\SLOT1.SAV"));
    CHECK_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    CHECK(MoveFileA("C:\\SAVES\\BACKUP.SAV", "C:\\SAVES\\SLOT2.SAV"));
    show_file("C:\\SAVES\\SLOT2.SAV");
    CHECK(DeleteFileA("C:\\SAVES\\SLOT2.SAV"));
    CHECK_EQ(GetFileAttributesA("C:\\SAVES\\SLOT2.SAV"), INVALID_FILE_ATTRIBUTES);
    CHECK_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    guest_print("copied, renamed and deleted\n");
}

static void missing_things(void) {
    HANDLE h = open_file("C:\\NOWHERE\\NEW.SAV", GENERIC_WRITE, CREATE_ALWAYS);
    CHECK(h == INVALID_HANDLE_VALUE);
    // A missing folder is expected to give the same error as a missing file; only the unknown
    // drive gives ERROR_PATH_NOT_FOUND.
    CHECK_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    h = open_file("C:\\SAVES\\NONE.SAV", GENERIC_READ, OPEN_EXISTING);
    CHECK(h == INVALID_HANDLE_VALUE);
    CHECK_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    h = open_file("Q:\\GAME.DAT", GENERIC_READ, OPEN_EXISTING);
    CHECK(h == INVALID_HANDLE_VALUE);
    CHECK_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    h = open_file("C:\\SAVES", GENERIC_READ, OPEN_EXISTING);
    CHECK(h == INVALID_HANDLE_VALUE);
    CHECK_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CHECK(open_file("LPT1", GENERIC_WRITE, OPEN_EXISTING) == INVALID_HANDLE_VALUE);
    guest_print("missing files and folders refused\n");
}

static void old_style_calls(void) {
    long f = _lcreat("C:\\SAVES\\OLD.SAV", 0);
    CHECK(f != -1);
    CHECK_EQ(_lwrite(f, "abcdef", 6), 6u);
    CHECK_EQ(_llseek(f, 2, 0), 2);
    char two[3] = {0};
    CHECK_EQ(_lread(f, two, 2), 2u);
    CHECK_EQ(_lclose(f), 0);
    guest_print("_lread at 2: \"%s\"\n", two);
    CHECK_EQ(_lopen("C:\\SAVES\\NONE.SAV", 0), -1);
}

static void mapped_view(void) {
    HANDLE h = open_file("C:\\SAVES\\OLD.SAV", GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
    // Zero sizes make the mapping as long as the file, the 6 bytes "abcdef". That is why a view of
    // 7 bytes is refused, and why index 5 is the last one written.
    HANDLE m = CreateFileMappingA(h, 0, PAGE_READWRITE, 0, 0, 0);
    CHECK(m != 0);
    char* view = MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, 0);
    CHECK(view != 0);
    if (view) {
        view[0] = 'A';
        view[5] = 'F';
        // A view longer than the mapping is refused.
        CHECK(MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, 7) == 0);
        CHECK_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        CHECK(UnmapViewOfFile(view));
    }
    CloseHandle(m);
    CloseHandle(h);
    // The view and both handles are closed by now, so the text read back, "AbcdeF", comes from the
    // file itself.
    show_file("C:\\SAVES\\OLD.SAV");
}

int guest_main(void) {
    CHECK(CreateDirectoryA("C:\\Saves", 0));
    CHECK(!CreateDirectoryA("C:\\SAVES", 0));
    CHECK_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    CHECK_EQ(GetFileAttributesA("c:\\saves"), FILE_ATTRIBUTE_DIRECTORY);

    write_save();
    read_in_pieces();
    copy_move_delete();
    missing_things();
    old_style_calls();
    mapped_view();

    CHECK(DeleteFileA("C:\\SAVES\\SLOT1.SAV"));
    CHECK(DeleteFileA("C:\\SAVES\\OLD.SAV"));
    // A folder must be empty to be removed, so both remaining saves are deleted first; SLOT2.SAV
    // went in copy_move_delete.
    CHECK(RemoveDirectoryA("C:\\SAVES"));
    guest_print("folder removed: %s\n",
                GetFileAttributesA("C:\\SAVES") == INVALID_FILE_ATTRIBUTES ? "yes" : "no");
    return guest_checks_failed();
}
