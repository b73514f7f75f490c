// Pointers a careless or hostile program hands the host: into the shim
// thunks (an imported function's address taken for data), into memory that
// was never there, and to the last bytes of a region where a string or a
// record runs past its end. Each call answers its failure and the program
// goes on; none of them may end the host.
#include "../hostile.h"

// Passes bad addresses to imported functions one at a time and checks that each call reports
// failure. guest_main prepares three kinds of address, thunk, nothing and edge, and hands most
// results to answer, which prints and checks them. The last error is thread state shared by these
// steps, so it is cleared before most calls and read straight after. The run ends with a proper
// critical section, to show that the host still works.
typedef struct {
    DWORD base, allocation_base, allocation_protect, region_size, state, protect, type;
} MemoryInfo;
// 24 bytes with 32-bit pointers, so one placed at edge has just its first 2 bytes in the region.
// The field order matters, as recursion_count is read back at the end.
typedef struct {
    void* debug_info;
    long lock_count, recursion_count;
    DWORD owning_thread;
    void* lock_semaphore;
    DWORD spin_count;
} CriticalSection;

__declspec(dllimport) DWORD WINAPI GetTickCount(void);
__declspec(dllimport) int WINAPI lstrlenA(const char* text);
__declspec(dllimport) char* WINAPI lstrcpyA(char* to, const char* from);
__declspec(dllimport) char* WINAPI lstrcatA(char* to, const char* from);
__declspec(dllimport) DWORD WINAPI
    GetEnvironmentVariableA(const char* name, char* buffer, DWORD size);
__declspec(dllimport) int WINAPI MultiByteToWideChar(UINT page, DWORD flags, const char* text,
                                                     int length, OLECHAR* out, int size);
__declspec(dllimport) void WINAPI GetSystemTime(void* time);
__declspec(dllimport) DWORD WINAPI
    VirtualQuery(const void* address, MemoryInfo* info, DWORD length);
__declspec(dllimport) long WINAPI InterlockedIncrement(long* word);
__declspec(dllimport) void WINAPI EnterCriticalSection(CriticalSection* section);
__declspec(dllimport) void WINAPI InitializeCriticalSection(CriticalSection* section);
__declspec(dllimport) void WINAPI LeaveCriticalSection(CriticalSection* section);
__declspec(dllimport) BOOL WINAPI IsBadReadPtr(const void* address, UINT length);
__declspec(dllimport) BOOL WINAPI IsBadWritePtr(void* address, UINT length);
__declspec(dllimport) BOOL WINAPI IsBadCodePtr(void* address);
__declspec(dllimport) HANDLE WINAPI
    CreateThread(void* attributes, DWORD stack, DWORD(WINAPI* start)(void*), void* parameter,
                 DWORD flags, DWORD* id);
__declspec(dllimport) void WINAPI Sleep(DWORD ms);
__declspec(dllimport) DWORD WINAPI GetModuleFileNameA(HANDLE module, char* name, DWORD size);
__declspec(dllimport) DWORD WINAPI
    WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL all, DWORD ms);

// Written by another thread if one starts, hence volatile.
static volatile long worker_ran;

static DWORD WINAPI worker(void* parameter) {
    (void)parameter;
    worker_ran = 1;
    return 0;
}

// One line per call: its answer and the last error it left (0 before).
static void answer(const char* what, DWORD got, DWORD want) {
    // Read before guest_print, whose own calls could replace it.
    DWORD error = GetLastError();
    guest_print("%s: %lu (error %lu)\n", what, got, error);
    CHECK_EQ(got, want);
}

int guest_main(void) {
    char* thunk = (char*)GetTickCount;
    char* nothing = (char*)0x00020000;
    // Filled with 'A' and no zero byte, so a string read from anywhere inside runs to the end of
    // the region.
    char* region = VirtualAlloc(0, 0x10000, MEM_COMMIT, PAGE_READWRITE);
    CHECK(region != 0);
    memset(region, 'A', 0x10000);
    // Two bytes before the end: a 4-byte read here has half its bytes inside and half outside.
    char* edge = region + 0x10000 - 2;
    static char buffer[64] = "kept";

    // Not cleared again until after GetEnvironmentVariableA, so a line in this group can show an
    // error left by an earlier call.
    SetLastError(0);
    answer("lstrlenA of the thunks", lstrlenA(thunk), 0);
    answer("lstrlenA running off a region", lstrlenA(edge), 0);
    answer("lstrcpyA from nothing", (DWORD)lstrcpyA(buffer, nothing), 0);
    answer("lstrcatA onto the thunks", (DWORD)lstrcatA(thunk, "x"), 0);
    // Shows what the failed copy left in the buffer, which began as "kept".
    guest_print("  buffer: %s\n", buffer);
    answer("GetEnvironmentVariableA of a name running off a region",
           GetEnvironmentVariableA(edge, buffer, sizeof buffer), 0);
    SetLastError(0);
    // A length of -1 takes in the terminator, so four wide characters are due where one fits. The
    // size of 16 claims more room than there is.
    answer("MultiByteToWideChar into the end of a region",
           MultiByteToWideChar(0, 0, "abc", -1, (OLECHAR*)edge, 16), 0);
    SetLastError(0);
    GetSystemTime(thunk);
    // GetSystemTime returns nothing, so the zeros are placeholders and the printed error is what
    // tells the outcome. EnterCriticalSection below is handled alike.
    answer("GetSystemTime into the thunks", 0, 0);
    SetLastError(0);
    // 28 is the size of MemoryInfo, seven DWORDs.
    answer("VirtualQuery into nothing", VirtualQuery(region, (MemoryInfo*)nothing, 28), 0);
    SetLastError(0);
    answer("InterlockedIncrement of the thunks", InterlockedIncrement((long*)thunk), 0);
    SetLastError(0);
    EnterCriticalSection((CriticalSection*)edge);
    answer("EnterCriticalSection at the end of a region", 0, 0);
    SetLastError(0);
    // Two handles take 8 bytes, of which 2 are readable. The expected 0xFFFFFFFF is the wait's
    // failure value.
    answer("WaitForMultipleObjects of handles running off a region",
           WaitForMultipleObjects(2, (HANDLE*)edge, 0, 0), 0xFFFFFFFF);
    SetLastError(0);
    answer("GetModuleFileNameA into the end of a region", GetModuleFileNameA(0, edge, 64), 0);
    SetLastError(0);
    // The id cannot be stored, so the call must give no handle and start no thread either.
    answer("CreateThread telling its id to the thunks",
           (DWORD)CreateThread(0, 0, worker, 0, 0, (DWORD*)thunk), 0);
    // Gives a wrongly started worker time to set its flag; without the pause, a clear flag would
    // prove little.
    Sleep(50);
    guest_print("  worker ran: %s\n", worker_ran ? "yes" : "no");
    CHECK(!worker_ran);

    SetLastError(0);
    // These functions answer nonzero for a bad pointer, so 1 means unusable. The thunk counts as
    // bad to read, yet good as code further down.
    answer("IsBadReadPtr of the thunks", IsBadReadPtr(thunk, 4), 1);
    answer("IsBadReadPtr of the region", IsBadReadPtr(region, 0x10000), 0);
    answer("IsBadReadPtr past its end", IsBadReadPtr(edge, 4), 1);
    answer("IsBadWritePtr of nothing", IsBadWritePtr(nothing, 1), 1);
    answer("IsBadCodePtr of an imported function", IsBadCodePtr(thunk), 0);
    answer("IsBadCodePtr of nothing", IsBadCodePtr(nothing), 1);

    // The section and the heap still work after all of it.
    static CriticalSection section;
    InitializeCriticalSection(&section);
    EnterCriticalSection(&section);
    LeaveCriticalSection(&section);
    // Entering raises the count to 1 and leaving brings it back to 0.
    answer("a real critical section after all of it", (DWORD)section.recursion_count, 0);
    return guest_checks_failed();
}
