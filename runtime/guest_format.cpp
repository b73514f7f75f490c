// wsprintf-style formatting whose arguments are 32-bit slots in guest memory.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/guest_access.h"
#include "runtime/guest_memory.h"

namespace {

constexpr int kConvStop = 28;  // the conversion text stops growing here
constexpr int kMaxFlags = 19;
constexpr size_t kPieceSize = 512;  // each conversion is formatted on its own

// Output with room for size - 1 characters and the terminator.
struct Out {
    char* buf;
    u32 limit;
    u32 used;

    bool full() const { return used >= limit; }
    void put(const char* text, size_t n) {
        n = std::min<size_t>(n, limit - used);
        std::memcpy(buf + used, text, n);
        used += static_cast<u32>(n);
    }
};

// The host conversion text being rebuilt. Past kConvStop it only takes a
// "*" value (at most 11 characters), modifiers and the letter, so 48 is room.
struct ConvText {
    char text[48];
    int len;

    void add(char c) { text[len++] = c; }
    void add_int(i32 v) { len += std::snprintf(text + len, sizeof text - len, "%d", v); }
    bool stopped() const { return len >= kConvStop; }
    const char* with(const char* tail) {
        std::snprintf(text + len, sizeof text - len, "%s", tail);
        return text;
    }
};

struct Args {
    GuestAddress next;

    // A list that runs into memory that is not there reads as zeros.
    u32 slot() {
        u32 v = 0;
        guest_get(next, &v);
        next += 4;
        return v;
    }
    u64 slot64() {
        u64 lo = slot();
        return lo | (u64{slot()} << 32);
    }
};

bool is_flag(char c) { return c == ' ' || c == '#' || c == '+' || c == '-' || c == '0'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Width or precision: digits, or "*" taking a signed argument.
void take_number(const char*& f, ConvText& conv, Args& args) {
    if (*f == '*') {
        if (conv.stopped()) return;
        conv.add_int(static_cast<i32>(args.slot()));
        ++f;
        return;
    }
    while (is_digit(*f) && !conv.stopped()) conv.add(*f++);
}

}  // namespace

int guest_format(char* out, u32 size, const char* format, GuestAddress args_address) {
    if (size == 0) return 0;
    Out o{out, size - 1, 0};
    Args args{args_address};
    const char* f = format;
    char piece[kPieceSize];

    while (*f && !o.full()) {
        if (*f != '%') {
            o.put(f++, 1);
            continue;
        }
        ++f;
        if (*f == '\0') break;  // a lone "%" at the end is dropped
        if (*f == '%') {
            o.put(f++, 1);
            continue;
        }

        ConvText conv{};
        conv.add('%');
        int flags = 0;
        for (; is_flag(*f); ++f)
            if (flags++ < kMaxFlags) conv.add(*f);
        take_number(f, conv, args);
        if (!conv.stopped() && *f == '.') {
            conv.add(*f++);
            take_number(f, conv, args);
        }

        bool wide = false;
        bool unknown = false;
        if (!conv.stopped()) {
            for (;;) {
                if (*f == 'h' || *f == 'L') {
                    ++f;
                } else if (*f == 'l') {
                    ++f;
                    if (*f == 'l') {
                        wide = true;
                        ++f;
                    }
                } else if (*f == 'I') {
                    if (f[1] == '6' && f[2] == '4') {
                        wide = true;
                        f += 3;
                    } else if (f[1] == '3' && f[2] == '2') {
                        f += 3;
                    } else {
                        unknown = true;  // the "I" itself ends the conversion
                        break;
                    }
                } else {
                    break;
                }
            }
        }

        char letter = *f;
        if (letter != '\0') ++f;
        int n = 0;
        const char tail[2] = {letter, '\0'};
        if (!unknown) {
            switch (letter) {
                case 'd':
                case 'i':
                    if (wide) {
                        const char ll[4] = {'l', 'l', letter, '\0'};
                        n = std::snprintf(piece, sizeof piece, conv.with(ll),
                                          static_cast<long long>(args.slot64()));
                    } else {
                        n = std::snprintf(piece, sizeof piece, conv.with(tail),
                                          static_cast<int>(args.slot()));
                    }
                    break;
                case 'o':
                case 'u':
                case 'x':
                case 'X':
                    if (wide) {
                        const char ll[4] = {'l', 'l', letter, '\0'};
                        n = std::snprintf(piece, sizeof piece, conv.with(ll),
                                          static_cast<unsigned long long>(args.slot64()));
                    } else {
                        n = std::snprintf(piece, sizeof piece, conv.with(tail),
                                          static_cast<unsigned>(args.slot()));
                    }
                    break;
                case 'c': {
                    // The host has no 64-bit %c: both widths print the low byte.
                    u64 v = wide ? args.slot64() : args.slot();
                    n = std::snprintf(piece, sizeof piece, conv.with(tail),
                                      static_cast<int>(static_cast<u8>(v)));
                    break;
                }
                case 'e':
                case 'E':
                case 'f':
                case 'F':
                case 'g':
                case 'G': {
                    u64 bits = args.slot64();
                    double v;
                    std::memcpy(&v, &bits, sizeof v);
                    n = std::snprintf(piece, sizeof piece, conv.with(tail), v);
                    break;
                }
                case 's':
                case 'S': {
                    // No more of the string than can reach the output is read,
                    // and none past the end of committed memory.
                    GuestAddress s = args.slot();
                    std::string text = "(null)";
                    if (s) {
                        const u32 readable = guest_bytes_committed(s, sizeof piece - 1);
                        text.assign(readable ? guest_str(s) : "",
                                    readable ? strnlen(guest_str(s), readable) : 0);
                    }
                    n = std::snprintf(piece, sizeof piece, conv.with("s"), text.c_str());
                    break;
                }
                case 'p':
                    n = std::snprintf(piece, sizeof piece, "%08X", args.slot());
                    break;
                default:
                    unknown = true;
                    break;
            }
        }
        if (unknown) {
            // Unknown conversions (n among them) are copied as written.
            const char* text = conv.with(tail);
            o.put(text, std::strlen(text));
            continue;
        }
        if (n > 0) o.put(piece, std::min<size_t>(static_cast<size_t>(n), kPieceSize - 1));
    }
    out[o.used] = '\0';
    return static_cast<int>(o.used);
}
