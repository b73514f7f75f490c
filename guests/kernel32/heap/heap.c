// Heap, Local and Global memory, all served by the one guest heap: zeroed
// blocks, recorded sizes, growing and shrinking, and handles that are the
// blocks' own addresses.
#include "guest.h"
#include "win32.h"

// Checks that the Heap, Local and Global calls agree on one heap, using blocks that are filled,
// resized, measured and freed. Each resize is followed by a look at the bytes, old contents first
// and then the newly added part. HeapCreate is expected to hand back the process heap, so the
// HeapDestroy at the end is given that same heap and comes after the last block is freed. Global
// and Local handles are used directly as pointers.
__declspec(dllimport) HANDLE WINAPI GetProcessHeap(void);
__declspec(dllimport) HANDLE WINAPI HeapCreate(DWORD options, DWORD initial, DWORD maximum);
__declspec(dllimport) BOOL WINAPI HeapDestroy(HANDLE heap);
__declspec(dllimport) void* WINAPI HeapAlloc(HANDLE heap, DWORD flags, DWORD bytes);
__declspec(dllimport) void* WINAPI HeapReAlloc(HANDLE heap, DWORD flags, void* block, DWORD bytes);
__declspec(dllimport) BOOL WINAPI HeapFree(HANDLE heap, DWORD flags, void* block);
__declspec(dllimport) DWORD WINAPI HeapSize(HANDLE heap, DWORD flags, const void* block);
__declspec(dllimport) HANDLE WINAPI GlobalAlloc(UINT flags, DWORD bytes);
__declspec(dllimport) void* WINAPI GlobalLock(HANDLE memory);
__declspec(dllimport) BOOL WINAPI GlobalUnlock(HANDLE memory);
__declspec(dllimport) DWORD WINAPI GlobalSize(HANDLE memory);
__declspec(dllimport) HANDLE WINAPI GlobalFree(HANDLE memory);
__declspec(dllimport) HANDLE WINAPI LocalAlloc(UINT flags, DWORD bytes);
// Here bytes comes before flags, the reverse of LocalAlloc; both are integers, so a swap would
// compile unnoticed.
__declspec(dllimport) HANDLE WINAPI LocalReAlloc(HANDLE memory, DWORD bytes, UINT flags);
__declspec(dllimport) DWORD WINAPI LocalSize(HANDLE memory);
__declspec(dllimport) HANDLE WINAPI LocalFree(HANDLE memory);
__declspec(dllimport) DWORD WINAPI GetLastError(void);

#define HEAP_ZERO_MEMORY 0x8
#define HEAP_REALLOC_IN_PLACE_ONLY 0x10
#define GMEM_MOVEABLE 0x2
#define LMEM_ZEROINIT 0x40
#define ERROR_NOT_ENOUGH_MEMORY 8

// Returns 1 when the first n bytes all equal value, and also when n is 0.
static int all_bytes(const unsigned char* p, unsigned char value, DWORD n) {
    for (DWORD i = 0; i < n; i++)
        if (p[i] != value) return 0;
    return 1;
}

// A list of 200 nodes, built and summed, then freed.
static void heap_list(HANDLE heap) {
    struct Node {
        struct Node* next;
        int value;
    };
    struct Node* head = 0;
    for (int i = 1; i <= 200; i++) {
        struct Node* n = HeapAlloc(heap, 0, sizeof *n);
        CHECK(n != 0);
        if (!n) return;
        n->value = i;
        // Nodes go on the front, so the list runs from 200 down to 1; the sum is 200 * 201 / 2 =
        // 20100.
        n->next = head;
        head = n;
    }
    int sum = 0;
    while (head) {
        // The link has to be read before the node is freed, since the node's memory is gone
        // afterwards.
        struct Node* next = head->next;
        sum += head->value;
        CHECK(HeapFree(heap, 0, head));
        head = next;
    }
    guest_print("list of 200 nodes sums to %d\n", sum);
}

int guest_main(void) {
    HANDLE heap = GetProcessHeap();
    CHECK(heap != 0);
    CHECK(HeapCreate(0, 0x10000, 0) == heap);

    unsigned char* block = HeapAlloc(heap, HEAP_ZERO_MEMORY, 1000);
    CHECK(block != 0);
    if (!block) return guest_checks_failed();
    CHECK(all_bytes(block, 0, 1000));
    guest_print("HeapSize of a 1000-byte block: %lu\n", HeapSize(heap, 0, block));
    // A nonzero fill tells the kept bytes apart from the 99000 zeroed ones that the growth adds.
    memset(block, 0x5A, 1000);

    // Growing past 32 KB moves the block into a region of its own.
    unsigned char* grown = HeapReAlloc(heap, HEAP_ZERO_MEMORY, block, 100000);
    CHECK(grown != 0);
    if (!grown) return guest_checks_failed();
    CHECK(all_bytes(grown, 0x5A, 1000));
    CHECK(all_bytes(grown + 1000, 0, 99000));
    grown[99999] = 1;
    guest_print("grown to %lu bytes, contents kept\n", HeapSize(heap, 0, grown));

    // Growing by even one byte in place must fail, and the failure leaves grown valid, so the next
    // call can still shrink it.
    CHECK(HeapReAlloc(heap, HEAP_REALLOC_IN_PLACE_ONLY, grown, 100001) == 0);
    CHECK_EQ(GetLastError(), (DWORD)ERROR_NOT_ENOUGH_MEMORY);
    CHECK(HeapReAlloc(heap, HEAP_REALLOC_IN_PLACE_ONLY, grown, 10) == grown);
    guest_print("shrunk in place to %lu bytes\n", HeapSize(heap, 0, grown));
    CHECK(HeapFree(heap, 0, grown));

    heap_list(heap);

    HANDLE global = GlobalAlloc(GMEM_MOVEABLE, 300);
    char* locked = GlobalLock(global);
    // A moveable block's handle need not be its address in Win32; this guest expects the two to be
    // equal.
    CHECK(locked == (char*)global);
    strcpy(locked, "held in global memory");
    CHECK(GlobalUnlock(global));
    guest_print("GlobalSize %lu: %s\n", GlobalSize(global), (char*)GlobalLock(global));
    // GlobalFree and LocalFree return null on success, the opposite sense of HeapFree.
    CHECK(GlobalFree(global) == 0);

    char* local = LocalAlloc(LMEM_ZEROINIT, 16);
    CHECK(local != 0 && all_bytes((unsigned char*)local, 0, 16));
    strcpy(local, "local");
    local = LocalReAlloc(local, 4000, LMEM_ZEROINIT);
    CHECK(local != 0);
    if (!local) return guest_checks_failed();
    // Only the bytes past the original 16 are new, and LMEM_ZEROINIT must have cleared them; the
    // string sits in the old part.
    CHECK(all_bytes((unsigned char*)local + 16, 0, 4000 - 16));
    guest_print("LocalSize %lu: %s\n", LocalSize(local), local);
    CHECK(LocalFree(local) == 0);

    CHECK(HeapDestroy(heap));
    return guest_checks_failed();
}
