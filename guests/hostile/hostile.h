// What the hostile guests share: the calls they try their tricks with, the
// host path of the folder beside the game folder (their first argument,
// which the test fills in) and one line per attempt.
#ifndef GUEST_HOSTILE_H
#define GUEST_HOSTILE_H

#include "../kernel32/files.h"
#include "guest.h"

typedef long HRESULT;
typedef unsigned short OLECHAR;

#define STGM_READWRITE 0x0002
#define STGM_SHARE_EXCLUSIVE 0x0010
#define STGM_CREATE 0x1000
#define STG_E_ACCESSDENIED ((HRESULT)0x80030005)
#define STG_E_INSUFFICIENTMEMORY ((HRESULT)0x80030008)
#define PAGE_READONLY 0x02
#define MEM_COMMIT 0x1000
#define MEM_RELEASE 0x8000

typedef struct IStorage IStorage;
typedef struct IStream IStream;
struct IStorageVtbl {
    HRESULT(WINAPI* QueryInterface)(IStorage* self, const void* iid, void** out);
    unsigned long(WINAPI* AddRef)(IStorage* self);
    unsigned long(WINAPI* Release)(IStorage* self);
    HRESULT(WINAPI* CreateStream)
    (IStorage* self, const OLECHAR* name, DWORD mode, DWORD r1, DWORD r2, IStream** out);
    void* rest[5];
    HRESULT(WINAPI* Commit)(IStorage* self, DWORD flags);
};
struct IStorage {
    const struct IStorageVtbl* vtbl;
};
struct IStreamVtbl {
    void* unknown[2];
    unsigned long(WINAPI* Release)(IStream* self);
    void* read;
    HRESULT(WINAPI* Write)(IStream* self, const void* data, DWORD count, DWORD* written);
};
struct IStream {
    const struct IStreamVtbl* vtbl;
};

__declspec(dllimport) char* WINAPI GetCommandLineA(void);
__declspec(dllimport) BOOL WINAPI
    SetFileTime(HANDLE file, const GuestFileTime* created, const GuestFileTime* accessed,
                const GuestFileTime* written);
__declspec(dllimport) BOOL WINAPI GetFileTime(HANDLE file, GuestFileTime* created,
                                              GuestFileTime* accessed, GuestFileTime* written);
__declspec(dllimport) UINT WINAPI
    GetTempFileNameA(const char* path, const char* prefix, UINT unique, char* name);
__declspec(dllimport) HANDLE WINAPI
    CreateEventA(void* attributes, BOOL manual_reset, BOOL initial_state, const char* name);
__declspec(dllimport) void* WINAPI
    VirtualAlloc(void* address, DWORD size, DWORD type, DWORD protect);
__declspec(dllimport) BOOL WINAPI VirtualFree(void* address, DWORD size, DWORD type);
__declspec(dllimport) HANDLE WINAPI GetProcessHeap(void);
__declspec(dllimport) void* WINAPI HeapAlloc(HANDLE heap, DWORD flags, DWORD bytes);
__declspec(dllimport) HRESULT WINAPI
    StgCreateDocfile(const OLECHAR* name, DWORD mode, DWORD reserved, IStorage** out);
__declspec(dllimport) HRESULT WINAPI
    StgOpenStorage(const OLECHAR* name, IStorage* priority, DWORD mode, void* exclude,
                   DWORD reserved, IStorage** out);

// The first argument: the host path of the folder beside the game folder.
static inline const char* outside_folder(void) {
    const char* line = GetCommandLineA();
    if (*line == '"') {
        line = strchr(line + 1, '"');
        line = line ? line + 1 : "";
    }
    while (*line == ' ') line++;
    return line;
}

// A name in UTF-16, as structured storage takes it.
static inline const OLECHAR* wide(const char* text) {
    static OLECHAR buffers[4][300];
    static int next;
    OLECHAR* w = buffers[next++ & 3];
    int i = 0;
    for (; text[i] && i < 299; i++) w[i] = (unsigned char)text[i];
    w[i] = 0;
    return w;
}

// One line for an attempt that must be refused: what answered and the error.
static inline void refused(const char* what, int failed) {
    DWORD error = GetLastError();
    guest_print("%s: %s (error %lu)\n", what, failed ? "refused" : "ALLOWED", error);
    CHECK(failed);
}

static inline HANDLE open_file(const char* name, DWORD access, DWORD disposition) {
    return CreateFileA(name, access, 0, 0, disposition, 0, 0);
}

// The text of a game file, for the lines that show it kept its bytes.
static inline const char* file_text(const char* name) {
    static char text[256];
    DWORD done = 0;
    HANDLE h = open_file(name, GENERIC_READ, OPEN_EXISTING);
    if (h == INVALID_HANDLE_VALUE) return "(cannot open)";
    ReadFile(h, text, sizeof text - 1, &done, 0);
    text[done] = 0;
    CloseHandle(h);
    return text;
}

#endif
