// Output to the standard output handle and to the host's log.
#include "format.h"
#include "guest.h"
#include "win32.h"

void guest_write(const void* data, size_t size) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD written = 0;
    WriteFile(out, data, (DWORD)size, &written, NULL);
}

// Gathers the formatter's small pieces so that one guest_print needs few WriteFile calls.
typedef struct {
    char text[256];
    size_t used;
} Chunk;

static void chunk_sink(void* context, const char* data, size_t size) {
    Chunk* c = context;
    while (size) {
        size_t n = sizeof c->text - c->used;
        if (n > size) n = size;
        memcpy(c->text + c->used, data, n);
        c->used += n;
        data += n;
        size -= n;
        // Emptying a full chunk at once keeps used below 256 between rounds, so n is never 0 and
        // the loop always advances.
        if (c->used == sizeof c->text) {
            guest_write(c->text, c->used);
            c->used = 0;
        }
    }
}

void guest_print(const char* format, ...) {
    Chunk chunk;
    chunk.used = 0;
    va_list args;
    va_start(args, format);
    guest_format(chunk_sink, &chunk, format, args);
    va_end(args);
    if (chunk.used) guest_write(chunk.text, chunk.used);
}

static void log_line(const char* format, va_list args) {
    char line[1024];
    // The limit of 1023 includes the terminator, so at most 1022 characters are stored and a byte
    // stays free for the line end.
    int n = guest_vsnprintf(line, sizeof line - 1, format, args);
    // The answer is the full length, even of a cut text. Capped at 1022, the line end lands at
    // 1022 and the terminator at 1023, the last byte.
    if (n > (int)sizeof line - 2) n = (int)sizeof line - 2;
    line[n] = '\n';
    line[n + 1] = 0;
    OutputDebugStringA(line);
}

void guest_log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    log_line(format, args);
    va_end(args);
}
