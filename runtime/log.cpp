#include "runtime/log.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Formats into a stack buffer and leaves in one write(2): no stdio state,
// no allocation, so it works from any thread and with no lock held.
void write_line(const char* prefix, const char* format, va_list args) {
    char line[2048];
    size_t used = 0;
    if (prefix) {
        used = std::strlen(prefix);
        std::memcpy(line, prefix, used);
    }
    int n = std::vsnprintf(line + used, sizeof line - used - 1, format, args);
    if (n > 0) used += std::min(static_cast<size_t>(n), sizeof line - used - 2);
    line[used++] = '\n';
    const char* p = line;
    while (used > 0) {
        ssize_t w = ::write(2, p, used);
        if (w <= 0) break;
        p += w;
        used -= static_cast<size_t>(w);
    }
}

}  // namespace

void hle_vlog(const char* format, va_list args) { write_line(nullptr, format, args); }

void hle_log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    write_line(nullptr, format, args);
    va_end(args);
}

void win32hle_fatal(const char* format, ...) {
    va_list args;
    va_start(args, format);
    write_line("[win32hle] FATAL: ", format, args);
    va_end(args);
    std::abort();
}
