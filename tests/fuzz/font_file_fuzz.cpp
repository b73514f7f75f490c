// The font-file reader on arbitrary files: the 'gasp' look-up must never read
// outside the file, whatever its table directory and ranges claim.
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "winui/gdi32_font_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (i32 pixels : {0, 7, 11, 16, 65535, 70000}) font_gasp_antialias(data, size, pixels);
    return 0;
}
