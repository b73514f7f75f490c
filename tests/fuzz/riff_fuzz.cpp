// Feeds arbitrary bytes to the RIFF chunk walk of mmioDescend and
// mmioAscend: the whole tree is walked, descending into every RIFF and LIST
// form, and every walk must end, stay inside the file and never move back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "winui/winmm.h"

namespace {

// Forms whose sizes overlap are walked again at each level, as a reader of
// nested forms would; a budget keeps one input cheap.
u32 budget = 0;

void check(bool ok) {
    if (!ok) std::abort();
}

// Walks the chunks from position up to end, the way a reader of nested forms
// does: descend, look inside forms, ascend past the chunk.
void walk(const u8* data, u32 size, u32 position, u64 end, int depth) {
    // Each chunk found moves the walk at least 8 bytes on.
    for (u32 found = 0;; ++found) {
        check(found <= size / 8 + 1);
        if (budget == 0) return;
        --budget;
        const u32 before = position;
        RiffChunk chunk;
        if (!riff_descend(data, size, &position, end, 0, 0, 0, &chunk)) {
            check(position <= size);
            return;
        }
        check(position <= size && position > before && chunk.data_offset == before + 8);
        const u64 chunk_end = static_cast<u64>(chunk.data_offset) + chunk.cksize;
        if ((chunk.ckid == kFourccRiff || chunk.ckid == kFourccList) && depth < 16)
            walk(data, size, position, chunk_end, depth + 1);
        // mmioAscend: past the data and its pad byte, cut to the file.
        u64 next = chunk_end + (chunk_end & 1);
        position = static_cast<u32>(next < size ? next : size);
        check(position > before);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0xFFFFFF) return 0;
    const u32 n = static_cast<u32>(size);
    budget = 1 << 16;
    walk(data, n, 0, n, 0);
    // A search with each flag from the start, for an id and type the input names.
    if (n >= 8) {
        const u32 id = data[0] | data[1] << 8 | data[2] << 16 | static_cast<u32>(data[3]) << 24;
        for (u32 flags : {kMmioFindChunk, kMmioFindRiff, kMmioFindList}) {
            u32 position = 0;
            RiffChunk chunk;
            riff_descend(data, n, &position, UINT64_MAX, flags, id, id, &chunk);
            check(position <= n);
        }
    }
    return 0;
}
