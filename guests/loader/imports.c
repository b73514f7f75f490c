// Imports from kernel32 by name and from loader_ord.dll by ordinal and by
// name; the loader's tests bind it without running it.
#include "guest.h"
#include "win32.h"

__declspec(dllimport) int ord_first(void);
__declspec(dllimport) int ord_second(void);
__declspec(dllimport) int ord_named(void);
__declspec(dllimport) DWORD WINAPI GetTickCount(void);

int guest_main(void) {
    int sum = ord_first() + ord_second() + ord_named();
    return sum == 6 && GetTickCount() != 0 ? 0 : 1;
}
