// Writes the first inputs of the debug-trailer reader's corpus: the head of a
// PE with two sections followed by Watcom debug information naming a few
// addresses, once with the usual table sizes and once with larger ones.
#include <cstdio>
#include <string>

#include "tests/tools/pe_fixture.h"

namespace {

Bytes pe_head() {
    Bytes b(4096, 0);
    b[0] = 'M';
    b[1] = 'Z';
    const u32 pe = 0x80;
    put32(b, 60, pe);
    put32(b, pe, 0x00004550);
    put16(b, pe + 6, 2);
    put16(b, pe + 20, 0xE0);
    put32(b, pe + 52, 0x00400000);
    const u32 sections = pe + 24 + 0xE0;
    put32(b, sections + 12, 0x1000);
    put32(b, sections + 40 + 12, 0x20000);
    return b;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s corpus-folder\n", argv[0]);
        return 2;
    }
    const std::vector<TrailerName> names = {
        {"W?Main_Loop$n()i", 1, 0x100},
        {"W?GameActive$ni", 2, 0x24},
        {"W?Frame$nl", 0x8001, 0x200},
        {"W?Third$n", 3, 0x10},
    };
    const struct {
        const char* file;
        u16 language_size;
        u16 segment_size;
    } seeds[] = {{"named.bin", 8, 8}, {"wide_tables.bin", 300, 40}};
    for (const auto& s : seeds) {
        Bytes f = pe_head();
        Bytes t = build_debug_trailer(names, s.language_size, s.segment_size);
        f.insert(f.end(), t.begin(), t.end());
        const std::string path = std::string(argv[1]) + "/" + s.file;
        if (!write_file(path, f)) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
