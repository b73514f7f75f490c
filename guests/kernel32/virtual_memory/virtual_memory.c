// Virtual memory: a reservation whose pages are usable at once, commits
// inside it, a decommit that clears pages, VirtualQuery before and after a
// release, and the requests the shims refuse.
#include "guest.h"
#include "win32.h"

// guest_main takes one four-page block through its whole life, and each step builds on the state
// the step before left. Returned values and error codes are checked on the spot, with GetLastError
// read straight after the call that was refused. The printed lines give places as offsets from
// base, so the output is the same wherever the block lands.
typedef struct {
    void* BaseAddress;
    void* AllocationBase;
    DWORD AllocationProtect;
    DWORD RegionSize;
    DWORD State;
    DWORD Protect;
    DWORD Type;
} MemoryInfo;

__declspec(dllimport) void* WINAPI
    VirtualAlloc(void* address, DWORD size, DWORD type, DWORD protect);
__declspec(dllimport) BOOL WINAPI VirtualFree(void* address, DWORD size, DWORD type);
__declspec(dllimport) BOOL WINAPI
    VirtualProtect(void* address, DWORD size, DWORD protect, DWORD* old_protect);
__declspec(dllimport) DWORD WINAPI
    VirtualQuery(const void* address, MemoryInfo* info, DWORD length);
__declspec(dllimport) DWORD WINAPI GetLastError(void);

#define MEM_COMMIT 0x1000
#define MEM_RESERVE 0x2000
#define MEM_DECOMMIT 0x4000
#define MEM_RELEASE 0x8000
#define MEM_FREE 0x10000
#define PAGE_NOACCESS 1
#define PAGE_READWRITE 4
#define ERROR_INVALID_PARAMETER 87
#define ERROR_INVALID_ADDRESS 487

static const char* state_name(DWORD state) {
    return state == MEM_COMMIT ? "committed" : state == MEM_FREE ? "free" : "other";
}

static void show(const char* what, const char* base, const char* at) {
    MemoryInfo m;
    CHECK_EQ(VirtualQuery(at, &m, sizeof m), (DWORD)sizeof m);
    guest_print("%s: page +0x%X, %lu bytes to the end, %s\n", what,
                (unsigned)((char*)m.BaseAddress - base), m.RegionSize, state_name(m.State));
}

int guest_main(void) {
    // Reserving is committing here: the memory is usable at once.
    char* base = VirtualAlloc(0, 4 * 4096, MEM_RESERVE, PAGE_NOACCESS);
    CHECK(base != 0);
    // The steps below write through base, so a failed reservation ends the run here.
    if (!base) return guest_checks_failed();
    // Reservations start on a 64 KB boundary, so the low 16 bits are zero.
    CHECK_EQ((unsigned)base & 0xFFFFu, 0u);
    // A non-zero fill lets the decommit check tell cleared bytes from kept ones.
    memset(base, 0x77, 4 * 4096);

    // The address is rounded down to its page: +0x1234 gives +0x1000.
    CHECK(VirtualAlloc(base + 0x1234, 0x100, MEM_COMMIT, PAGE_READWRITE) == base + 0x1000);
    // 0x3800 + 0x1000 is 0x4800, past the block's end at 0x4000.
    CHECK(VirtualAlloc(base + 0x3800, 0x1000, MEM_COMMIT, PAGE_READWRITE) == 0);
    CHECK_EQ(GetLastError(), (DWORD)ERROR_INVALID_ADDRESS);
    guest_print("commit inside the reservation: ok; past its end: refused\n");

    DWORD old = 0;
    CHECK(VirtualProtect(base, 4096, PAGE_NOACCESS, &old));
    CHECK_EQ(old, (DWORD)PAGE_READWRITE);

    show("query inside", base, base + 0x1800);

    // Covers the second and third pages, offsets 0x1000 to 0x2FFF.
    CHECK(VirtualFree(base + 0x1000, 0x2000, MEM_DECOMMIT));
    int cleared = 1, kept = 1;
    for (int i = 0; i < 4 * 4096; i++) {
        int in_range = i >= 0x1000 && i < 0x3000;
        if (in_range && base[i] != 0) cleared = 0;
        if (!in_range && base[i] != 0x77) kept = 0;
    }
    CHECK(cleared && kept);
    // A decommitted page must still take a write without a new commit.
    base[0x1000] = 1;
    guest_print("decommit cleared its pages and left the others\n");

    // An address inside the block releases all of it, which the query at base and the refused
    // second release confirm.
    CHECK(VirtualFree(base + 0x2000, 0, MEM_RELEASE));
    show("query after release", base, base);
    CHECK(!VirtualFree(base, 0, MEM_RELEASE));
    CHECK_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    guest_print("second release: refused\n");

    CHECK(VirtualAlloc(0, 0, MEM_COMMIT, PAGE_READWRITE) == 0);
    CHECK_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    return guest_checks_failed();
}
