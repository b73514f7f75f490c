// Feeds arbitrary bytes to the PE loader, the import binder and the resource
// walk: every file must be mapped, bound and searched, or refused, without
// a host fault or a read outside the file or the image.
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "runtime/guest_memory.h"
#include "runtime/modules.h"
#include "runtime/pe_loader.h"

namespace {

u32 resolve_nothing(const char*) { return 0; }

struct Keys {
    GuestAddress names[4];
};

const Keys& keys() {
    static const Keys k = [] {
        guest_memory_reserve();
        return Keys{{guest_strdup("#101"), guest_strdup("LEVELDATA"), guest_strdup("mixed"),
                     guest_strdup("#")}};
    }();
    return k;
}

void walk_resources(const PeImage& image) {
    const u32 ids[] = {1, 5, 6, 10, 101, 0xFFFF};
    for (u32 type : ids)
        for (u32 name : ids)
            resource_find_in(image.base, image.resource_rva, image.resource_size, name, type);
    for (GuestAddress name : keys().names)
        for (GuestAddress type : keys().names)
            resource_find_in(image.base, image.resource_rva, image.resource_size, name, type);
    char text[64];
    const u32 strings[] = {0, 1, 15, 35, 0xFFEF, 0xFFFFF};
    for (u32 id : strings)
        load_string_in(image.base, image.resource_rva, image.resource_size, id, text, sizeof text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    keys();
    for (int mode : {kPeAtPreferredBase, kPeAnywhere}) {
        PeImage image{};
        if (pe_load_bytes(data, size, "fuzz", &image, mode) != 0) continue;
        pe_bind_imports(image, resolve_nothing);
        walk_resources(image);
        pe_unload(image);
    }
    return 0;
}
