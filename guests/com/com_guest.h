// The COM types and ole32 and oleaut32 calls the COM guests use, declared here
// with their Win32 layouts.
#ifndef GUEST_COM_GUEST_H
#define GUEST_COM_GUEST_H

#include "guest.h"
#include "win32.h"

// Gives the COM guests their types, result codes, interface IDs and imports without the Windows
// SDK headers. The widths must match 32-bit Windows, because these values cross into ole32 and
// oleaut32.
typedef long HRESULT;
typedef unsigned long ULONG;
typedef unsigned short OLECHAR;
// Points at the first character; the byte length sits in the 4 bytes before it.
typedef OLECHAR* BSTR;

// 4 + 2 + 2 + 8 bytes make 16 with no padding, which lets guid_same compare raw memory.
typedef struct {
    unsigned long data1;
    unsigned short data2;
    unsigned short data3;
    unsigned char data4[8];
} GUID;

#define S_OK 0
// The top bit marks failure, so the cast makes the value negative.
#define E_NOINTERFACE ((HRESULT)0x80004002)
#define CLASS_E_NOAGGREGATION ((HRESULT)0x80040110)
#define REGDB_E_CLASSNOTREG ((HRESULT)0x80040154)
#define CO_E_OBJNOTREG ((HRESULT)0x80040011)
#define CLSCTX_INPROC_SERVER 1
#define REGCLS_MULTIPLEUSE 1

static const GUID IID_IUnknown = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
static const GUID IID_IClassFactory = {
    0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

static inline int guid_same(const GUID* a, const GUID* b) { return memcmp(a, b, sizeof *a) == 0; }

__declspec(dllimport) HRESULT WINAPI CoInitialize(void* reserved);
__declspec(dllimport) void WINAPI CoUninitialize(void);
// The cookie written here is what CoRevokeClassObject takes to end the registration.
__declspec(dllimport) HRESULT WINAPI
    CoRegisterClassObject(const GUID* clsid, void* object, DWORD context, DWORD flags,
                          DWORD* cookie);
__declspec(dllimport) HRESULT WINAPI CoRevokeClassObject(DWORD cookie);
__declspec(dllimport) HRESULT WINAPI
    CoCreateInstance(const GUID* clsid, void* outer, DWORD context, const GUID* iid, void** ppv);
__declspec(dllimport) int WINAPI StringFromGUID2(const GUID* guid, OLECHAR* text, int size);
__declspec(dllimport) HRESULT WINAPI CLSIDFromString(const OLECHAR* text, GUID* clsid);
// Allocates a copy that the caller must give to SysFreeString.
__declspec(dllimport) BSTR WINAPI SysAllocString(const OLECHAR* text);
__declspec(dllimport) void WINAPI SysFreeString(BSTR text);

#endif
