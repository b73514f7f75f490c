/*
 * Turns a printf-style format and its arguments into text in one pass, without allocating memory
 * or holding the whole result. Literal runs and converted fields all go through put, which passes
 * them to the caller's sink and adds up their length. Numbers are first written into a small local
 * array, then padded to their width on the way out. The snprintf pair at the end supplies a sink
 * that fills a fixed buffer and drops what does not fit, while the total goes on counting.
 */
#include "format.h"

#include "guest.h"

typedef struct {
    GuestSink sink;
    void* context;
    // Counts what was handed to the sink, whether or not the sink kept it; this becomes the result
    // of guest_format.
    int total;
} Output;

static void put(Output* out, const char* data, size_t size) {
    if (size == 0) return;
    out->sink(out->context, data, size);
    out->total += (int)size;
}

static void put_repeated(Output* out, char c, int count) {
    char chunk[16];
    memset(chunk, c, sizeof chunk);
    // Sends the fill in pieces of up to 16: a count of 40 goes out as 16, 16 and 8. Zero or less
    // sends nothing.
    while (count > 0) {
        int n = count < (int)sizeof chunk ? count : (int)sizeof chunk;
        put(out, chunk, (size_t)n);
        count -= n;
    }
}

// Writes the digits backwards from end; answers where they start.
static char* to_digits(char* end, unsigned long long value, unsigned base, int upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    // The test comes after the first digit so that zero still yields "0".
    do {
        *--end = digits[value % base];
        value /= base;
    } while (value);
    return end;
}

typedef struct {
    int left;
    int zero;
    int width;
    // -1 means that none was given; only %s looks at it.
    int precision;
} Spec;

// prefix (sign or "0x") goes before zero padding, after space padding.
static void put_field(Output* out, const Spec* spec, const char* prefix, const char* body,
                      size_t body_size, int numeric) {
    int prefix_size = (int)strlen(prefix);
    // The width is a minimum, so a longer field is never cut. For %05d and -42 the pad is 5 - 1 -
    // 2 = 2, which gives "-0042"; with '-' as well, left alignment wins and the pad becomes
    // trailing spaces.
    int pad = spec->width - prefix_size - (int)body_size;
    if (pad < 0) pad = 0;
    if (spec->left) {
        put(out, prefix, (size_t)prefix_size);
        put(out, body, body_size);
        put_repeated(out, ' ', pad);
    } else if (spec->zero && numeric) {
        put(out, prefix, (size_t)prefix_size);
        put_repeated(out, '0', pad);
        put(out, body, body_size);
    } else {
        put_repeated(out, ' ', pad);
        put(out, prefix, (size_t)prefix_size);
        put(out, body, body_size);
    }
}

// Moves the caller's pointer past the digits. Without digits it answers 0, so a missing width is 0
// and "%.s" prints nothing.
static int read_number(const char** f) {
    int n = 0;
    while (**f >= '0' && **f <= '9') n = n * 10 + (*(*f)++ - '0');
    return n;
}

int guest_format(GuestSink sink, void* context, const char* f, va_list args) {
    Output out = {sink, context, 0};
    while (*f) {
        if (*f != '%') {
            const char* start = f;
            while (*f && *f != '%') f++;
            put(&out, start, (size_t)(f - start));
            continue;
        }
        // Keeps the position of the '%' so that an unknown directive can be copied out whole.
        const char* directive = f++;
        Spec spec = {0, 0, 0, -1};
        for (;; f++) {
            if (*f == '-') {
                spec.left = 1;
            } else if (*f == '0') {
                spec.zero = 1;
            } else {
                break;
            }
        }
        if (*f == '*') {
            f++;
            spec.width = va_arg(args, int);
            // A negative width from an argument means left alignment: -6 acts like '-' with width
            // 6.
            if (spec.width < 0) {
                spec.left = 1;
                spec.width = -spec.width;
            }
        } else {
            spec.width = read_number(&f);
        }
        if (*f == '.') {
            f++;
            if (*f == '*') {
                f++;
                // A negative value needs no handling here, since %s takes anything below 0 as no
                // limit.
                spec.precision = va_arg(args, int);
            } else {
                spec.precision = read_number(&f);
            }
        }
        // 0 int, 1 short, 2 char, 3 long long; long is int on this target.
        int length = 0;
        if (*f == 'h') {
            f++;
            length = 1;
            if (*f == 'h') {
                f++;
                length = 2;
            }
        } else if (*f == 'l') {
            f++;
            if (*f == 'l') {
                f++;
                length = 3;
            }
        }

        // The longest number is a 64-bit value in decimal, 20 digits. No terminator is stored; the
        // length is end - start.
        char digits[24];
        char* end = digits + sizeof digits;
        char conv = *f;
        // When the format ends inside a directive, f must stay on the terminator so that the outer
        // loop stops; the default case then prints the piece as written.
        if (conv) f++;
        switch (conv) {
            case 'd':
            case 'i': {
                // Variadic calls promote short and char to int, so these are fetched as int and
                // cut down afterwards: %hhd with 255 prints -1.
                long long value = length == 3 ? va_arg(args, long long) : va_arg(args, int);
                if (length == 1) value = (short)value;
                if (length == 2) value = (signed char)value;
                // The negation is done unsigned because the lowest long long has no positive
                // counterpart in its own type.
                unsigned long long magnitude =
                    value < 0 ? 0ull - (unsigned long long)value : (unsigned long long)value;
                char* start = to_digits(end, magnitude, 10, 0);
                put_field(&out, &spec, value < 0 ? "-" : "", start, (size_t)(end - start), 1);
                break;
            }
            case 'u':
            case 'x':
            case 'X': {
                unsigned long long value =
                    length == 3 ? va_arg(args, unsigned long long) : va_arg(args, unsigned);
                if (length == 1) value = (unsigned short)value;
                if (length == 2) value = (unsigned char)value;
                char* start = to_digits(end, value, conv == 'u' ? 10 : 16, conv == 'X');
                put_field(&out, &spec, "", start, (size_t)(end - start), 1);
                break;
            }
            case 'p': {
                unsigned long value = (unsigned long)va_arg(args, void*);
                // Pointers are filled up to 8 digits, so 0x1234 prints as 0x00001234.
                char* start = to_digits(end, value, 16, 0);
                while (end - start < 8) *--start = '0';
                put_field(&out, &spec, "0x", start, (size_t)(end - start), 1);
                break;
            }
            case 's': {
                const char* s = va_arg(args, const char*);
                if (!s) s = "(null)";
                // The precision caps the count: "%.3s" with "hello" prints "hel".
                size_t size = 0;
                while (s[size] && (spec.precision < 0 || size < (size_t)spec.precision)) size++;
                put_field(&out, &spec, "", s, size, 0);
                break;
            }
            case 'c': {
                char c = (char)va_arg(args, int);
                put_field(&out, &spec, "", &c, 1, 0);
                break;
            }
            case '%':
                put(&out, "%", 1);
                break;
            default:
                // Unknown directives pass through as written.
                put(&out, directive, (size_t)(f - directive));
                break;
        }
    }
    return out.total;
}

typedef struct {
    char* buf;
    size_t size;
    size_t used;
} Buffer;

static void buffer_sink(void* context, const char* data, size_t size) {
    Buffer* b = context;
    // Has to come before the subtraction below, where a size of 0 would wrap round to a huge room.
    if (b->size == 0) return;
    // One byte is held back for the terminator, so used stays at most size - 1.
    size_t room = b->size - 1 - b->used;
    if (size > room) size = room;
    memcpy(b->buf + b->used, data, size);
    b->used += size;
}

// With size 4 and the text "hello", buf receives "hel" and the answer is 5; an answer of size or
// more therefore means the text was cut. With size 0 buf is not touched.
int guest_vsnprintf(char* buf, size_t size, const char* format, va_list args) {
    Buffer b = {buf, size, 0};
    int total = guest_format(buffer_sink, &b, format, args);
    if (size) buf[b.used] = 0;
    return total;
}

int guest_snprintf(char* buf, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int total = guest_vsnprintf(buf, size, format, args);
    va_end(args);
    return total;
}
