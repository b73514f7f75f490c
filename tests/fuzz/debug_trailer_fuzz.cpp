// The Watcom debug information reader on arbitrary files: it must never read
// outside the file, whatever its headers and tables claim.
#include <cstddef>
#include <cstdint>

#include "host/guest_names.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    guest_symbols_clear();
    int count = load_watcom_names_from_memory(data, size);
    for (int i = 0; i < count; ++i) {
        const GuestSymbol* s = guest_symbol_at(static_cast<u32>(i));
        guest_symbol(s->name);
        guest_symbol_end(s->address);
    }
    return 0;
}
