#include "runtime/kernel32_console.h"

#include <unistd.h>

#include "runtime/guest_access.h"
#include "runtime/kernel32_runtime.h"
#include "runtime/shim.h"

namespace {

constexpr u32 kErrorInvalidHandle = 6;
constexpr u32 kErrorNoAccess = 998;

// A port, device or console input that is not there.
template <u32 ArgWords>
void no_such_handle() {
    shim_return(win32_fail(kErrorInvalidHandle, 0), ArgWords);
}

// Stores 0 at an optional output word and answers FALSE.
template <u32 ArgWords>
void zero_out_and_fail() {
    if (GuestAddress out = shim_arg(2)) {
        if (!guest_put<u32>(out, 0)) return shim_return(win32_fail(kErrorNoAccess, 0), ArgWords);
    }
    shim_return(0, ArgWords);
}

void write_all(int fd, const u8* bytes, u32 length) {
    while (length > 0) {
        ssize_t n = ::write(fd, bytes, length);
        if (n <= 0) return;
        bytes += n;
        length -= static_cast<u32>(n);
    }
}

}  // namespace

void AllocConsole() { shim_return(1, 0); }
void FreeConsole() { shim_return(1, 0); }
void SetConsoleMode() { shim_return(1, 2); }
void SetConsoleCtrlHandler() { shim_return(1, 2); }
void GetConsoleMode() { zero_out_and_fail<2>(); }
void GetNumberOfConsoleInputEvents() { zero_out_and_fail<2>(); }
void PeekConsoleInputA() { no_such_handle<4>(); }
void ReadConsoleInputA() { no_such_handle<4>(); }
void GetOverlappedResult() { no_such_handle<4>(); }

void WriteConsoleA() {
    const GuestAddress buffer = shim_arg(2);
    const u32 length = shim_arg(3);
    const GuestAddress written = shim_arg(4);
    // The text must lie in guest memory; the host writes straight from it.
    // The count is checked first, so a write is never left untold.
    const u8* text = guest_span(buffer, length);
    if ((length != 0 && !text) || !guest_optional_ok(written, 4)) {
        shim_return(win32_fail(kErrorNoAccess, 0), 5);
        return;
    }
    if (length) write_all(2, text, length);
    if (written) guest_put(written, length);
    shim_return(1, 5);
}

void SetupComm() { no_such_handle<3>(); }
void PurgeComm() { no_such_handle<2>(); }
void ClearCommBreak() { no_such_handle<1>(); }
void SetCommBreak() { no_such_handle<1>(); }
void ClearCommError() { no_such_handle<3>(); }
void EscapeCommFunction() { no_such_handle<2>(); }
void GetCommMask() { no_such_handle<2>(); }
void GetCommModemStatus() { no_such_handle<2>(); }
void GetCommState() { no_such_handle<2>(); }
void SetCommState() { no_such_handle<2>(); }
void SetCommTimeouts() { no_such_handle<2>(); }
void DeviceIoControl() { no_such_handle<8>(); }
