// Starting inputs for relay_core_fuzz: records of address and flags, a
// time step, a length and the bytes; a hello, a probe, sealed data between
// the two players and a keep-alive, each from its place.
#include <cstdio>
#include <string>
#include <vector>

namespace {

void record(std::vector<unsigned char>& out, int flags, int step,
            const std::vector<unsigned char>& bytes) {
    out.push_back(static_cast<unsigned char>(flags));
    out.push_back(static_cast<unsigned char>(step));
    out.push_back(static_cast<unsigned char>(bytes.size() >> 8));
    out.push_back(static_cast<unsigned char>(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    std::vector<unsigned char> hello(28, 0), probe = {0, 0, 0, 0, 'p', 'r', 'o', 'b', 'e', 1, 2, 3, 4, 5, 6, 7, 8};
    hello[2] = 'q';
    hello[3] = 'h';
    const std::vector<std::vector<unsigned char>> inputs = [&] {
        std::vector<std::vector<unsigned char>> all(3);
        record(all[0], 2, 1, hello);
        record(all[0], 3, 1, probe);
        record(all[1], 4, 1, {0, 2, 'h', 'i'});
        record(all[1], 5 | 8, 200, {0, 1, 'y', 'o'});
        record(all[1], 6, 1, {0, 2, 'm', 'o', 'v', 'e'});
        // Sealed end to end: player 1 to 2, and 2 to 1.
        record(all[1], 4 | 0x20, 1, {0, 2, 'o', 'w', 'n'});
        record(all[1], 5 | 0x10 | 0x20, 1, {0, 1, 'o', 'w', 'n', 's'});
        record(all[2], 2, 1, {0, 1, 0, 2, 'o', 'p', 'e', 'n'});
        record(all[2], 3 | 8, 255, {0, 2, 0, 1, 'b', 'a', 'c', 'k'});
        return all;
    }();
    for (size_t i = 0; i < inputs.size(); ++i) {
        const std::string path = std::string(argv[1]) + "/seed" + std::to_string(i);
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f) return 1;
        std::fwrite(inputs[i].data(), 1, inputs[i].size(), f);
        std::fclose(f);
    }
    return 0;
}
