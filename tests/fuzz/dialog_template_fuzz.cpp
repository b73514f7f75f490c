// Feeds arbitrary bytes to the dialog-template parser as a template in guest
// memory that ends where its region ends: once with the input's own size (a
// dialog resource) and once unsized, as CreateDialogIndirectParamA and
// DialogBoxIndirectParamA hand it over. Every read must stay inside the
// size and the region (a read past the region is a host fault), and what is
// read must be what the template holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "runtime/guest_memory.h"
#include "winui/user32_internal.h"

namespace {

constexpr u32 kRegionSize = 0x10000;
constexpr u32 kUnsized = 0x7FFFFFFF;

void check(bool ok) {
    if (!ok) std::abort();
}

GuestAddress region() {
    static const GuestAddress start = [] {
        guest_memory_reserve();
        const GuestAddress at = guest_region_alloc(0, kRegionSize);
        check(at != 0);
        return at;
    }();
    return start;
}

void parse(GuestAddress at, u32 size, u32 length) {
    DialogTemplate t{};
    if (!parse_dialog_template(at, size, &t)) return;
    // Each item takes at least 18 bytes after the 18 of the header.
    check(t.items.size() <= length / 18);
    check(t.class_name.size() <= 63 && t.title.size() <= 255);
    for (const DialogItemTemplate& it : t.items) {
        check(it.class_name.size() <= 63 && it.title.size() <= 255);
        check(it.x >= INT16_MIN && it.x <= INT16_MAX && it.cx >= INT16_MIN && it.cx <= INT16_MAX);
        if (it.create_param) check(it.create_param > at && it.create_param < at + length);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kRegionSize) return 0;
    const u32 n = static_cast<u32>(size);
    const GuestAddress start = region();
    const GuestAddress at = start + kRegionSize - n;
    if (n) std::memcpy(guest_ptr(at), data, n);
    parse(at, n, n);
    parse(at, kUnsized, n);
    // A misaligned template: the items' alignment follows the address.
    if (n > 0) parse(at + 1, n - 1, n - 1);
    return 0;
}
