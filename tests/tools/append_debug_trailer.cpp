// append_debug_trailer IN OUT NAME=SPEC...
//
// Copies the PE IN to OUT with Watcom debug information appended that names
// the given addresses. SPEC is "entry" (the entry point), "@ADDRESS" (a guest
// address in the first or second section, in hexadecimal) or
// "SEGMENT:OFFSET" (both hexadecimal, written as given).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/tools/pe_fixture.h"

namespace {

bool parse_spec(const PeLayout& layout, const std::string& spec, TrailerName* out) {
    u32 address = 0;
    if (spec == "entry") {
        address = layout.image_base + layout.entry_rva;
    } else if (spec[0] == '@') {
        address = static_cast<u32>(std::strtoul(spec.c_str() + 1, nullptr, 16));
    } else {
        size_t colon = spec.find(':');
        if (colon == std::string::npos) return false;
        out->segment = static_cast<u16>(std::strtoul(spec.substr(0, colon).c_str(), nullptr, 16));
        out->offset = static_cast<u32>(std::strtoul(spec.c_str() + colon + 1, nullptr, 16));
        return true;
    }
    return address_to_segment(layout, address, &out->segment, &out->offset);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: append_debug_trailer IN OUT NAME=SPEC...\n");
        return 2;
    }
    Bytes file;
    PeLayout layout{};
    if (!read_file(argv[1], &file) || !read_pe_layout(file, &layout)) {
        std::fprintf(stderr, "append_debug_trailer: %s is not a PE with two sections\n", argv[1]);
        return 1;
    }
    std::vector<TrailerName> names;
    for (int i = 3; i < argc; ++i) {
        std::string arg = argv[i];
        size_t eq = arg.rfind('=');
        TrailerName n{};
        if (eq == std::string::npos || eq == 0 || eq > 255 ||
            !parse_spec(layout, arg.substr(eq + 1), &n)) {
            std::fprintf(stderr, "append_debug_trailer: bad name %s\n", argv[i]);
            return 1;
        }
        n.name = arg.substr(0, eq);
        names.push_back(n);
    }
    Bytes trailer = build_debug_trailer(names);
    file.insert(file.end(), trailer.begin(), trailer.end());
    if (!write_file(argv[2], file)) {
        std::fprintf(stderr, "append_debug_trailer: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
