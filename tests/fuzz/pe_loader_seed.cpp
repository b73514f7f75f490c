// Writes the valid test image (imports, resources, relocations) as the first
// input of the PE loader's fuzz corpus.
#include <cstdio>
#include <string>

#include "tests/runtime/pe_builder.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s corpus-folder\n", argv[0]);
        return 2;
    }
    const pe_builder::Image image;
    const std::string path = std::string(argv[1]) + "/built.exe";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(image.bytes.data(), 1, image.bytes.size(), f) != image.bytes.size()) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
    }
    return std::fclose(f) == 0 ? 0 : 1;
}
