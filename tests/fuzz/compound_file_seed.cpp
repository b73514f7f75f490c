// Writes hand-made compound files (512- and 4096-byte sectors, nested
// storages, mini and regular streams) as the first inputs of the compound
// file reader's fuzz corpus.
#include <cstdio>
#include <string>

#include "tests/runtime/compound_fixture.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s corpus-folder\n", argv[0]);
        return 2;
    }
    using cfb_fixture::Entry;
    using cfb_fixture::kNone;
    const std::vector<Entry> entries = {
        {u"Root Entry", 5, kNone, kNone, 2},
        {u"small", 2, kNone, kNone, kNone, std::string(100, 's')},
        {u"Folder", 1, 1, 3, 4},
        {u"empty", 2},
        {u"large", 2, kNone, kNone, kNone, std::string(5000, 'L')},
    };
    int status = 0;
    for (unsigned shift : {9u, 12u}) {
        const cfb_fixture::Image im = cfb_fixture::build(shift, entries);
        const std::string path = std::string(argv[1]) + "/seed" + std::to_string(shift) + ".stg";
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f || std::fwrite(im.bytes.data(), 1, im.bytes.size(), f) != im.bytes.size()) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            status = 1;
        }
        if (f && std::fclose(f) != 0) status = 1;
    }
    return status;
}
