// Feeds arbitrary bytes to the compound file reader: every file must read as
// a tree or be refused, without a host fault, a read outside the file or a
// walk that does not end; and whatever reads must write and read back the
// same.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/storage_compound.h"

namespace {

// A canonical text of the tree below the root: each node's name, type, size
// and bytes, then its children's texts sorted, so neither the order of the
// child lists nor siblings of one name matter. The root's own name is left
// out: once written it is "Root Entry", whatever it was.
std::string describe(const StorageNode* root) {
    std::vector<const StorageNode*> order{root};
    for (size_t i = 0; i < order.size(); ++i)
        for (const StorageNode* c = order[i]->child; c; c = c->sibling) order.push_back(c);
    std::unordered_map<const StorageNode*, std::string> text;
    for (size_t i = order.size(); i-- > 0;) {
        const StorageNode* n = order[i];
        std::string t;
        if (n != root) {
            t.push_back(static_cast<char>(n->name_length));
            t.append(reinterpret_cast<const char*>(n->name), 2 * n->name_length);
        }
        t.push_back(static_cast<char>(n->type));
        t.append(reinterpret_cast<const char*>(&n->size), 4);
        if (n->size) t.append(reinterpret_cast<const char*>(n->data), n->size);
        std::vector<std::string> kids;
        for (const StorageNode* c = n->child; c; c = c->sibling) {
            kids.push_back(std::move(text[c]));
            text.erase(c);
        }
        std::sort(kids.begin(), kids.end());
        t.push_back('(');
        for (const std::string& k : kids) t += k;
        t.push_back(')');
        text[n] = std::move(t);
    }
    return text[root];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    StorageNode* root = read_compound_image(data, size);
    if (!root) return 0;
    std::vector<u8> image;
    if (build_compound_image(root, &image) == CompoundWrite::kOk) {
        StorageNode* again = read_compound_image(image.data(), image.size());
        if (!again) std::abort();
        if (describe(root) != describe(again)) std::abort();
        free_storage_tree(again);
    }
    free_storage_tree(root);
    return 0;
}
