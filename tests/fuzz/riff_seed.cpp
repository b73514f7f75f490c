// Writes hand-made RIFF files (a WAVE, nested LIST forms, odd chunks, sizes
// that run past the end) as the first inputs of the RIFF walk's corpus.
#include <cstdio>
#include <fstream>
#include <string>

#include "tests/winui/riff_fixture.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s corpus-folder\n", argv[0]);
        return 2;
    }
    using namespace riff_fixture;
    const std::string seeds[] = {
        wave(1, 22050, 16, sine16(64, 22050, 441)),
        wave(2, 11025, 8, std::string(40, '\x80')),
        form("RIFF", "AVI ",
             form("LIST", "hdrl", chunk("avih", std::string(56, '\0'))) +
                 form("LIST", "movi", chunk("00dc", "odd") + chunk("01wb", "xy"))),
        chunk("junk", "abcd", 0xFFFFFFF8),
        form("RIFF", "WAVE", chunk("fmt ", pcm_format(1, 8000, 8), 1000)),
    };
    int i = 0;
    for (const std::string& s : seeds)
        std::ofstream(std::string(argv[1]) + "/seed" + std::to_string(i++), std::ios::binary) << s;
    return 0;
}
