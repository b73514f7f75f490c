// The default entry point of a guest DLL; taken from the library only when the
// DLL defines no DllMain of its own.
#include "win32.h"

BOOL WINAPI DllMain(HANDLE instance, DWORD reason, void* reserved) {
    (void)instance;
    (void)reason;
    (void)reserved;
    return 1;
}
