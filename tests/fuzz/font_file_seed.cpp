// Writes the first inputs of the font-file reader's corpus: a table directory
// with a 'gasp' table of three ranges, one whose table lies at the end of the
// file, and the installed Liberation Sans when there is one.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes directory_with_gasp(unsigned tables_before) {
    const unsigned tables = tables_before + 1;
    Bytes f(12 + 16 * tables, 0);
    f[4] = static_cast<unsigned char>(tables >> 8);
    f[5] = static_cast<unsigned char>(tables);
    const unsigned offset = static_cast<unsigned>(f.size());
    for (unsigned i = 0; i < tables; ++i) {
        unsigned char* e = f.data() + 12 + 16 * i;
        const char* tag = i == tables_before ? "gasp" : "name";
        for (int k = 0; k < 4; ++k) e[k] = static_cast<unsigned char>(tag[k]);
        e[10] = static_cast<unsigned char>(offset >> 8);
        e[11] = static_cast<unsigned char>(offset);
        e[15] = 16;
    }
    const unsigned char gasp[16] = {0, 1, 0, 3, 0, 8, 0, 1, 0, 16, 0, 2, 0xFF, 0xFF, 0, 3};
    f.insert(f.end(), gasp, gasp + sizeof gasp);
    return f;
}

bool write(const std::string& path, const Bytes& b) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s corpus-folder\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    if (!write(folder + "/gasp.bin", directory_with_gasp(0)) ||
        !write(folder + "/gasp_after_name.bin", directory_with_gasp(3))) {
        std::fprintf(stderr, "cannot write into %s\n", folder.c_str());
        return 1;
    }
    std::ifstream font("/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf",
                       std::ios::binary);
    if (font) {
        const Bytes b((std::istreambuf_iterator<char>(font)), std::istreambuf_iterator<char>());
        if (!write(folder + "/liberation_sans.ttf", b)) return 1;
    }
    return 0;
}
