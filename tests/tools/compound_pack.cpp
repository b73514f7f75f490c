// Packs a host folder into a compound file with our writer: folders become
// storages, files streams (names taken as UTF-8). The olefile check runs it
// to see our files through a reader that nobody here wrote.
//
//   compound_pack <folder> <file>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "runtime/storage_compound.h"

namespace fs = std::filesystem;

namespace {

// The lead byte's high bits tell how many continuation bytes follow, and each of those adds six
// bits to the code point. For F0 9F 98 80 that gives 0x1F600; less 0x10000 it is 0xF600, which
// splits into the surrogates D83D and DE00.
std::vector<u16> utf16(const std::string& s) {
    std::vector<u16> out;
    for (size_t i = 0; i < s.size();) {
        const u8 c = static_cast<u8>(s[i]);
        u32 cp = c, extra = 0;
        if (c >= 0xF0)
            cp = c & 0x07, extra = 3;
        else if (c >= 0xE0)
            cp = c & 0x0F, extra = 2;
        else if (c >= 0xC0)
            cp = c & 0x1F, extra = 1;
        // Also stops at the end of the name, so a sequence cut short there does not read past it.
        for (++i; extra && i < s.size(); --extra, ++i) cp = cp << 6 | (s[i] & 0x3F);
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<u16>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<u16>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<u16>(cp));
        }
    }
    return out;
}

// Goes depth first, one node for each directory entry. The first failure ends the whole walk with
// false, and the nodes linked until then stay in the tree.
bool pack(const fs::path& folder, StorageNode* storage) {
    for (const fs::directory_entry& e : fs::directory_iterator(folder)) {
        const std::vector<u16> name = utf16(e.path().filename().string());
        const bool is_folder = e.is_directory();
        StorageNode* node = storage_node_new(name.data(), static_cast<u32>(name.size()),
                                             is_folder ? kNodeStorage : kNodeStream);
        storage_link_child(storage, node);
        if (is_folder) {
            if (!pack(e.path(), node)) return false;
            continue;
        }
        std::ifstream in(e.path(), std::ios::binary);
        const std::string data((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        // The iterators read the stream's buffer directly and leave its state alone, so it is a
        // file that did not open that fails here.
        if (!in.good() && !in.eof()) return false;
        // An empty file still becomes a stream; its node just keeps the data and size it was made
        // with.
        if (!data.empty()) {
            node->data = static_cast<u8*>(std::malloc(data.size()));
            std::memcpy(node->data, data.data(), data.size());
            node->size = node->capacity = static_cast<u32>(data.size());
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s folder file\n", argv[0]);
        return 2;
    }
    StorageNode* root = storage_node_new(nullptr, 0, kNodeRoot);
    if (!pack(argv[1], root)) {
        std::fprintf(stderr, "compound_pack: cannot read %s\n", argv[1]);
        return 1;
    }
    // The writer works from the tree, so its result is kept first and the tree is freed on success
    // and failure alike.
    const CompoundWrite result = write_compound_file(argv[2], root);
    free_storage_tree(root);
    if (result != CompoundWrite::kOk) {
        std::fprintf(stderr, "compound_pack: cannot write %s (%u)\n", argv[2],
                     static_cast<unsigned>(result));
        return 1;
    }
    return 0;
}
