// StgCreateDocfile with STGM_CREATE over a saved storage, when no guest
// memory is left for the storage object: the call fails before it replaces
// the old file, which keeps its size and its data.
#include "../hostile.h"

#define MODE (STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE)

static DWORD size_of(const char* name) {
    HANDLE h = open_file(name, GENERIC_READ, OPEN_EXISTING);
    if (h == INVALID_HANDLE_VALUE) return 0;
    DWORD size = GetFileSize(h, 0);
    CloseHandle(h);
    return size;
}

static void* regions[4096];

int guest_main(void) {
    IStorage* storage = 0;
    CHECK(StgCreateDocfile(wide("C:\\SAVE.STG"), MODE, 0, &storage) == 0);
    IStream* stream = 0;
    CHECK(storage->vtbl->CreateStream(storage, wide("Slot"), MODE, 0, 0, &stream) == 0);
    DWORD done = 0;
    static char data[5000];
    memset(data, 'g', sizeof data);
    CHECK(stream->vtbl->Write(stream, data, sizeof data, &done) == 0);
    stream->vtbl->Release(stream);
    storage->vtbl->Release(storage);
    const DWORD before = size_of("C:\\SAVE.STG");
    guest_print("C:\\SAVE.STG: %lu bytes\n", before);

    // All guest memory taken: first in large regions, then the heap's last blocks.
    unsigned count = 0;
    for (DWORD size = 1u << 28; size >= 0x10000; size /= 2)
        while (count < 4096 && (regions[count] = VirtualAlloc(0, size, MEM_COMMIT, PAGE_READWRITE)))
            count++;
    void** blocks = 0;
    void** block;
    while ((block = HeapAlloc(GetProcessHeap(), 0, 16)) != 0) {
        *block = blocks;
        blocks = block;
    }
    HRESULT hr = StgCreateDocfile(wide("C:\\SAVE.STG"), MODE, 0, &storage);
    while (count > 0) VirtualFree(regions[--count], 0, MEM_RELEASE);
    guest_print("StgCreateDocfile without memory: 0x%08lX\n", (DWORD)hr);
    CHECK(hr == STG_E_INSUFFICIENTMEMORY);
    guest_print("C:\\SAVE.STG: %lu bytes, %s\n", size_of("C:\\SAVE.STG"),
                size_of("C:\\SAVE.STG") == before ? "as before" : "CHANGED");
    return guest_checks_failed();
}
