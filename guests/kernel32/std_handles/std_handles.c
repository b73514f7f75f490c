// Console output through the standard handles: text written in pieces to
// the output handle, a line to the error handle, and the handles' queries.
#include "../files.h"
#include "guest.h"

static void put(HANDLE handle, const char* text) {
    DWORD done = 0;
    DWORD length = (DWORD)strlen(text);
    CHECK(WriteFile(handle, text, length, &done, 0));
    CHECK_EQ(done, length);
}

int guest_main(void) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    CHECK(out != err);
    CHECK(GetStdHandle(STD_INPUT_HANDLE) != out);

    put(out, "one line ");
    put(out, "in three ");
    put(out, "writes\n");
    put(err, "std_handles: this line goes to the error stream\n");

    // An empty write succeeds and writes nothing.
    DWORD done = 99;
    CHECK(WriteFile(out, "", 0, &done, 0));
    CHECK_EQ(done, 0u);

    // The console is a character device or, redirected, a file.
    DWORD type = GetFileType(out);
    CHECK(type == 1 || type == 2);
    CHECK(SetStdHandle(STD_OUTPUT_HANDLE, out));
    CHECK_EQ(SetHandleCount(20), 20u);
    // Closing a standard handle is harmless; it still writes afterwards.
    CHECK(CloseHandle(err));
    put(out, "still writing after CloseHandle\n");

    guest_print("formatted: %d %s 0x%04X\n", 42, "text", 0xBEEF);
    return guest_checks_failed();
}
