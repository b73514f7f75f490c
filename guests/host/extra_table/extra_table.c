// Imports that only the host's extra table serves: a key lookup, a process
// priority, a duplicated event handle that outlives its source, and DDE
// that finds no server.
#include "guest.h"
#include "win32.h"

// Calls a handful of Win32 functions in turn and compares their answers with fixed values,
// printing some of them as well. The parts are independent, but within the event and DDE parts
// each call uses handles from the ones before. The types, constants and imports that win32.h is
// not relied on for are declared here by hand.
typedef void* HKEY;
typedef long LONG;
typedef short SHORT;

#define NORMAL_PRIORITY_CLASS 32
#define DUPLICATE_SAME_ACCESS 2
#define WAIT_OBJECT_0 0
#define CP_WINANSI 1004

__declspec(dllimport) SHORT WINAPI VkKeyScanA(char ch);
__declspec(dllimport) DWORD WINAPI GetPriorityClass(HANDLE process);
__declspec(dllimport) HANDLE WINAPI GetCurrentProcess(void);
__declspec(dllimport) BOOL WINAPI
    DuplicateHandle(HANDLE source_process, HANDLE source, HANDLE target_process, HANDLE* target,
                    DWORD access, BOOL inherit, DWORD options);
__declspec(dllimport) HANDLE WINAPI
    CreateEventA(void* security, BOOL manual, BOOL initial, const char* name);
__declspec(dllimport) BOOL WINAPI SetEvent(HANDLE event);
__declspec(dllimport) DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD ms);
__declspec(dllimport) BOOL WINAPI CloseHandle(HANDLE handle);
__declspec(dllimport) LONG WINAPI
    RegQueryValueA(HKEY key, const char* subkey, char* data, LONG* size);
__declspec(dllimport) UINT WINAPI
    DdeInitializeA(DWORD* instance, void* callback, DWORD command, DWORD reserved);
__declspec(dllimport) void* WINAPI
    DdeCreateStringHandleA(DWORD instance, const char* text, int code_page);
__declspec(dllimport) void* WINAPI
    DdeConnect(DWORD instance, void* service, void* topic, void* context);
__declspec(dllimport) BOOL WINAPI DdeUninitialize(DWORD instance);

int guest_main(void) {
    // The cast to unsigned short stops sign extension: an answer of -1 would print as 0xFFFF, not
    // 0xFFFFFFFF.
    guest_print("keys: a=0x%X A=0x%X ?=0x%X\n", (unsigned)(unsigned short)VkKeyScanA('a'),
                (unsigned)(unsigned short)VkKeyScanA('A'),
                (unsigned)(unsigned short)VkKeyScanA('?'));
    // -1 is the answer for a character that no key of the layout types.
    CHECK_EQ(VkKeyScanA((char)0xE9), (SHORT)-1);
    CHECK_EQ(GetPriorityClass(GetCurrentProcess()), (DWORD)NORMAL_PRIORITY_CLASS);

    // Manual reset and unset at the start, so the later wait can succeed just through SetEvent.
    HANDLE event = CreateEventA(0, 1, 0, 0);
    HANDLE copy = 0;
    CHECK(event != 0);
    CHECK(DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &copy, 0, 0,
                          DUPLICATE_SAME_ACCESS));
    CHECK(copy != 0 && copy != event);
    // An event lives until its last handle is closed, so the copy must still work after this.
    CHECK(CloseHandle(event));
    CHECK(SetEvent(copy));
    // A timeout of 0 polls: the wait answers at once, whether or not the event is set.
    CHECK_EQ(WaitForSingleObject(copy, 0), (DWORD)WAIT_OBJECT_0);
    CHECK(CloseHandle(copy));
    guest_print("duplicate outlived its source\n");

    char data[8];
    LONG size = sizeof data;
    // The expected answer is an error code, so data and size are not used afterwards.
    CHECK_EQ(RegQueryValueA((HKEY)0x80000001, "Software", data, &size), 2L);

    // Must be 0 going in, which asks for a new instance; the string and connect calls then need
    // the value written here.
    DWORD instance = 0;
    CHECK_EQ(DdeInitializeA(&instance, 0, 0, 0), (UINT)0);
    void* service = DdeCreateStringHandleA(instance, "Service", CP_WINANSI);
    void* topic = DdeCreateStringHandleA(instance, "Topic", CP_WINANSI);
    guest_print("dde instance %lu, strings 0x%X 0x%X, conversation %u\n", instance,
                (unsigned)service, (unsigned)topic,
                (unsigned)DdeConnect(instance, service, topic, 0));
    CHECK(DdeUninitialize(instance));
    return guest_checks_failed();
}
